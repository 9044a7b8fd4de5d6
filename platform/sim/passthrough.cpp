// passthrough.cpp - sim::PassThrough, a flash device in front of another.
#include "passthrough.h"

namespace sim {

// Keeps a reference and takes no ownership, so the device below must outlive this object.
PassThrough::PassThrough(FlashDevice &below) : below_(below) {}

void PassThrough::on(Op op, Hook hook) {
    std::lock_guard<std::mutex> g(mu_);
    // Replaces any earlier hook for this operation; an empty one brings back plain forwarding. A
    // call that has already copied the old hook in dispatch() still runs it.
    hooks_[static_cast<int>(op)] = std::move(hook);
}

void PassThrough::set_size(std::uint64_t size) {
    std::lock_guard<std::mutex> g(mu_);
    size_ = size;
    // A separate flag lets 0 count as an override too.
    size_set_ = true;
}

void PassThrough::set_erasesize(std::uint32_t erasesize) {
    std::lock_guard<std::mutex> g(mu_);
    erasesize_ = erasesize;
    erasesize_set_ = true;
}

void PassThrough::set_name(std::string name) {
    std::lock_guard<std::mutex> g(mu_);
    name_ = std::move(name);
    name_set_ = true;
}

void PassThrough::set_has_block_isbad(bool has) {
    std::lock_guard<std::mutex> g(mu_);
    has_isbad_ = has;
    isbad_set_ = true;
}

std::uint64_t PassThrough::size() const {
    std::lock_guard<std::mutex> g(mu_);
    // The override changes only the size reported; forward() passes offsets and lengths on without
    // checking them against it.
    return size_set_ ? size_ : below_.size();
}

std::uint32_t PassThrough::erasesize() const {
    std::lock_guard<std::mutex> g(mu_);
    return erasesize_set_ ? erasesize_ : below_.erasesize();
}

const std::string &PassThrough::name() const {
    // The name is set before use (see on()), so the reference stays valid.
    std::lock_guard<std::mutex> g(mu_);
    return name_set_ ? name_ : below_.name();
}

bool PassThrough::has_block_isbad() const {
    std::lock_guard<std::mutex> g(mu_);
    // Answers this query only: block_isbad() calls still go through dispatch() whatever was set.
    return isbad_set_ ? has_isbad_ : below_.has_block_isbad();
}

int PassThrough::forward(const Call &c) {
    switch (c.op) {
    case Op::BlockIsBad:
        return below_.block_isbad(c.offset);
    case Op::Read:
        return below_.read(c.offset, static_cast<std::size_t>(c.len), c.retlen, c.buf);
    case Op::Write:
        return below_.write(c.offset, static_cast<std::size_t>(c.len), c.retlen, c.data);
    case Op::Erase:
        break;
    }
    // Erase leaves the switch to end here, so every path returns a value.
    return below_.erase(static_cast<std::uint64_t>(c.offset), c.len);
}

int PassThrough::dispatch(Call &c) {
    Hook hook;
    {
        // Copied so that the hook runs without the lock: it may forward,
        // take its own locks or run on several threads at once.
        std::lock_guard<std::mutex> g(mu_);
        hook = hooks_[static_cast<int>(c.op)];
    }
    if (!hook)
        return forward(c);
    // The hook's result becomes the call's result, and the device below is reached only if the
    // hook invokes the callable. That callable refers to c on the caller's stack, so it must not
    // be kept after the hook returns.
    return hook(c, [this, &c] { return forward(c); });
}

int PassThrough::block_isbad(std::int64_t ofs) {
    Call c{Op::BlockIsBad, ofs, 0, nullptr, nullptr, nullptr};
    return dispatch(c);
}

int PassThrough::read(std::int64_t from, std::size_t len, std::size_t *retlen, std::uint8_t *buf) {
    // Stands in for a null retlen, so hooks and the device below get a valid pointer for the
    // length of the call.
    std::size_t dummy = 0;
    Call c{Op::Read, from, len, retlen ? retlen : &dummy, buf, nullptr};
    return dispatch(c);
}

int PassThrough::write(std::int64_t to, std::size_t len, std::size_t *retlen, const std::uint8_t *buf) {
    std::size_t dummy = 0;
    Call c{Op::Write, to, len, retlen ? retlen : &dummy, nullptr, buf};
    return dispatch(c);
}

int PassThrough::erase(std::uint64_t addr, std::uint64_t len) {
    // The address travels as signed and forward() casts it back, so its bits survive; a hook sees
    // addresses from 2^63 up as negative offsets.
    Call c{Op::Erase, static_cast<std::int64_t>(addr), len, nullptr, nullptr, nullptr};
    return dispatch(c);
}

}  // namespace sim
