// nand.cpp - the simulated NAND flash device (sim::Nand).
//
// Model:
//  - contents start erased (0xFF); programming only clears bits
//    (new = old & data); an erase sets whole blocks back to 0xFF;
//  - writes start on a page boundary; erases cover whole blocks; nothing
//    may run past the end of the device (all -EINVAL);
//  - bad blocks report 1 from block_isbad and fail read/write/erase -EIO;
//  - fault rules, power cuts and counters as documented in nand.h.
//
// Order of the checks in every operation:
//   1. count the call;
//   2. power already off -> -EIO;
//   3. the call boundary is one unit of work (a cut here -> -EIO, nothing
//      done);
//   4. argument checks (-EINVAL);
//   5. fault rules (every rule that matches counts the call; the first rule
//      added that fires decides; a Refuse rule ends the call here);
//   6. bad blocks (-EIO);
//   7. the work itself, one unit per programmed or erased page;
//   8. an AfterWork rule's result replaces the call's own.
//
// Every public member takes the device's mutex, so one device may be used
// from several threads (raw() / block_ptr() are the exception: they hand
// out the bytes themselves).
#include "nand.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <vector>

namespace sim {

struct Nand::Impl {
    std::uint64_t size = 0;
    std::uint32_t erasesize = 0;
    std::uint32_t pagesize = 0;
    std::string name;
    std::vector<std::uint8_t> data;
    std::vector<bool> bad;  // one per (possibly partial) block
    std::vector<bool> torn_blocks;  // reads fail -EBADMSG until erased
    bool has_isbad = true;

    struct Rule {
        Fault f;
        long seen = 0;  // matching calls since the rule was added
    };
    std::vector<Rule> rules;

    long cut_remaining = -1;  // units still allowed before the cut; -1: disarmed
    bool torn = false;        // the page under program half programmed
    bool tear_ecc = false;    // and the block of the cut left reading -EBADMSG
    bool powered = true;
    long work = 0;

    Counters ctr;

    mutable std::mutex mu;

    // One unit of work.  False = the power goes now (the unit is not done).
    bool step() {
        if (cut_remaining == 0) {
            cut_remaining = -1;
            powered = false;
            return false;
        }
        if (cut_remaining > 0)
            --cut_remaining;
        ++work;
        return true;
    }

    // Steps 2 and 3 of every operation.
    int begin() {
        if (!powered)
            return -ENV_EIO;
        if (!step())
            return -ENV_EIO;
        return 0;
    }

    // Blocks [first, last] touched by [off, off + len) (len 0: the block of off).
    void blocks_of(std::uint64_t off, std::uint64_t len, int *first, int *last) const {
        *first = static_cast<int>(off / erasesize);
        std::uint64_t end = len ? off + len - 1 : off;
        *last = static_cast<int>(end / erasesize);
    }

    bool any_torn(int first, int last) const {
        for (int b = first; b <= last; ++b)
            if (b >= 0 && static_cast<std::size_t>(b) < torn_blocks.size() && torn_blocks[b])
                return true;
        return false;
    }

    void mark_torn(int block) {
        if (torn_blocks.size() < bad.size())
            torn_blocks.resize(bad.size());
        torn_blocks[static_cast<std::size_t>(block)] = true;
    }

    bool any_bad(int first, int last) const {
        for (int b = first; b <= last; ++b)
            if (b >= 0 && static_cast<std::size_t>(b) < bad.size() && bad[b])
                return true;
        return false;
    }

    // Step 5: the rule that fires on this call, if any (copied, since a
    // `once` rule is dropped here).
    bool match(Op op, int first, int last, Fault *out) {
        bool fired = false;
        for (std::size_t i = 0; i < rules.size();) {
            Rule &r = rules[i];
            bool matches = r.f.op == op && (r.f.block < 0 || (r.f.block >= first && r.f.block <= last));
            bool fires = false;
            bool last = false;  // the rule can never fire again
            if (matches) {
                ++r.seen;
                const long from = r.f.nth > 0 ? r.f.nth : 1;
                if (r.f.times > 0) {
                    fires = r.seen >= from && r.seen < from + r.f.times;
                    last = r.seen >= from + r.f.times - 1;
                } else {
                    fires = r.f.nth <= 0 || r.seen == r.f.nth;
                    last = r.f.nth > 0;
                }
            }
            if (fires && !fired) {
                fired = true;
                *out = r.f;
                // An nth rule or a rule whose k calls are over can never
                // fire again; a once rule is done.
                if (r.f.once || last) {
                    rules.erase(rules.begin() + static_cast<long>(i));
                    continue;
                }
            } else if (last && r.f.times > 0 && matches) {
                // Its last call was decided by an earlier rule: done all
                // the same.
                rules.erase(rules.begin() + static_cast<long>(i));
                continue;
            }
            ++i;
        }
        return fired;
    }

    void program(std::uint64_t off, const std::uint8_t *src, std::size_t len) {
        std::uint8_t *dst = data.data() + off;
        std::size_t i = 0;
        for (; i + 8 <= len; i += 8) {  // a word at a time: the same bits, fewer checked accesses
            std::uint64_t a, b;
            std::memcpy(&a, dst + i, 8);
            std::memcpy(&b, src + i, 8);
            a &= b;
            std::memcpy(dst + i, &a, 8);
        }
        for (; i < len; ++i)
            dst[i] &= src[i];
        ctr.bytes_written += len;
    }

    bool in_range(std::int64_t off, std::size_t len) const {
        if (off < 0)
            return false;
        std::uint64_t o = static_cast<std::uint64_t>(off);
        return o <= size && len <= size - o;
    }
};

Nand::Nand(std::uint64_t size, std::uint32_t erasesize, std::uint32_t pagesize, std::string name)
    : p_(new Impl) {
    if (erasesize == 0 || pagesize == 0 || erasesize % pagesize != 0)
        throw std::invalid_argument("sim::Nand: erasesize must be a non-zero multiple of a non-zero pagesize");
    p_->size = size;
    p_->erasesize = erasesize;
    p_->pagesize = pagesize;
    p_->name = std::move(name);
    p_->data.assign(size, 0xFF);
    p_->bad.assign((size + erasesize - 1) / erasesize, false);
}

Nand::~Nand() = default;

std::uint64_t Nand::size() const { return p_->size; }
std::uint32_t Nand::erasesize() const { return p_->erasesize; }
std::uint32_t Nand::pagesize() const { return p_->pagesize; }
int Nand::num_blocks() const { return static_cast<int>(p_->size / p_->erasesize); }
const std::string &Nand::name() const { return p_->name; }

std::uint8_t *Nand::raw() { return p_->data.data(); }
const std::uint8_t *Nand::raw() const { return p_->data.data(); }

std::uint8_t *Nand::block_ptr(int block) {
    if (block < 0 || static_cast<std::size_t>(block) >= p_->bad.size())
        throw std::out_of_range("sim::Nand::block_ptr: no block " + std::to_string(block));
    return p_->data.data() + static_cast<std::uint64_t>(block) * p_->erasesize;
}

void Nand::poke(std::uint64_t offset, const void *data, std::size_t len) {
    std::lock_guard<std::mutex> g(p_->mu);
    if (offset > p_->size || len > p_->size - offset)
        throw std::out_of_range("sim::Nand::poke: range past the end of the device");
    if (len)
        std::memcpy(p_->data.data() + offset, data, len);
}

void Nand::set_bad(int block, bool bad) {
    std::lock_guard<std::mutex> g(p_->mu);
    if (block < 0 || static_cast<std::size_t>(block) >= p_->bad.size())
        throw std::out_of_range("sim::Nand::set_bad: no block " + std::to_string(block));
    p_->bad[block] = bad;
}

bool Nand::is_bad(int block) const {
    std::lock_guard<std::mutex> g(p_->mu);
    return block >= 0 && static_cast<std::size_t>(block) < p_->bad.size() && p_->bad[block];
}

void Nand::set_torn(int block, bool torn) {
    std::lock_guard<std::mutex> g(p_->mu);
    if (block < 0 || static_cast<std::size_t>(block) >= p_->bad.size())
        throw std::out_of_range("sim::Nand::set_torn: no block " + std::to_string(block));
    if (torn)
        p_->mark_torn(block);
    else if (static_cast<std::size_t>(block) < p_->torn_blocks.size())
        p_->torn_blocks[block] = false;
}

bool Nand::is_torn(int block) const {
    std::lock_guard<std::mutex> g(p_->mu);
    return p_->any_torn(block, block);
}

void Nand::set_has_block_isbad(bool has) {
    std::lock_guard<std::mutex> g(p_->mu);
    p_->has_isbad = has;
}

bool Nand::has_block_isbad() const {
    std::lock_guard<std::mutex> g(p_->mu);
    return p_->has_isbad;
}

void Nand::add_fault(const Fault &f) {
    std::lock_guard<std::mutex> g(p_->mu);
    p_->rules.push_back(Impl::Rule{f, 0});
}

void Nand::clear_faults() {
    std::lock_guard<std::mutex> g(p_->mu);
    p_->rules.clear();
}

void Nand::arm_power_cut(long units, bool torn) {
    arm_power_cut(units, torn ? Tear::Half : Tear::None);
}

void Nand::arm_power_cut(long units, Tear tear) {
    std::lock_guard<std::mutex> g(p_->mu);
    p_->cut_remaining = units < 0 ? -1 : units;
    p_->torn = tear != Tear::None;
    p_->tear_ecc = tear == Tear::Ecc;
}

bool Nand::powered() const {
    std::lock_guard<std::mutex> g(p_->mu);
    return p_->powered;
}

void Nand::restore_power() {
    std::lock_guard<std::mutex> g(p_->mu);
    p_->powered = true;
}

long Nand::work_units() const {
    std::lock_guard<std::mutex> g(p_->mu);
    return p_->work;
}

const Counters &Nand::counters() const { return p_->ctr; }

void Nand::reset_counters() {
    std::lock_guard<std::mutex> g(p_->mu);
    p_->ctr = Counters{};
}

int Nand::block_isbad(std::int64_t ofs) {
    Impl &d = *p_;
    std::lock_guard<std::mutex> g(d.mu);
    ++d.ctr.isbad;
    if (int r = d.begin())
        return r;
    if (ofs < 0 || static_cast<std::uint64_t>(ofs) >= d.size)
        return -ENV_EINVAL;
    int b = static_cast<int>(static_cast<std::uint64_t>(ofs) / d.erasesize);
    Fault f;
    if (d.match(Op::BlockIsBad, b, b, &f))
        return f.err;
    if (!d.has_isbad)
        return 0;
    return d.bad[b] ? 1 : 0;
}

int Nand::read(std::int64_t from, std::size_t len, std::size_t *retlen, std::uint8_t *buf) {
    Impl &d = *p_;
    std::size_t dummy;
    if (!retlen)
        retlen = &dummy;
    *retlen = 0;
    std::lock_guard<std::mutex> g(d.mu);
    ++d.ctr.read;
    if (int r = d.begin())
        return r;
    if (!d.in_range(from, len))
        return -ENV_EINVAL;
    int first, last;
    d.blocks_of(static_cast<std::uint64_t>(from), len, &first, &last);
    Fault f;
    const bool fired = d.match(Op::Read, first, last, &f);
    if (fired && f.effect == Effect::Refuse) {
        if (f.err == 0)
            *retlen = len;  // claims success, buffer untouched
        return f.err;
    }
    if (d.any_bad(first, last))
        return -ENV_EIO;
    if (len)
        std::memcpy(buf, d.data.data() + from, len);
    d.ctr.bytes_read += len;
    *retlen = len;
    if (fired) {
        if (f.garble)
            for (std::size_t i = 5; i < len; i += 512)
                buf[i] ^= 0x03;
        return f.err;
    }
    return d.any_torn(first, last) ? -kEBADMSG : 0;
}

int Nand::write(std::int64_t to, std::size_t len, std::size_t *retlen, const std::uint8_t *buf) {
    Impl &d = *p_;
    std::size_t dummy;
    if (!retlen)
        retlen = &dummy;
    *retlen = 0;
    std::lock_guard<std::mutex> g(d.mu);
    ++d.ctr.write;
    if (int r = d.begin())
        return r;
    if (!d.in_range(to, len) || static_cast<std::uint64_t>(to) % d.pagesize != 0)
        return -ENV_EINVAL;
    const std::uint64_t off = static_cast<std::uint64_t>(to);
    int first, last;
    d.blocks_of(off, len, &first, &last);
    std::size_t todo = len;
    Fault f;
    const bool fired = d.match(Op::Write, first, last, &f);
    const bool after = fired && f.effect == Effect::AfterWork;
    if (fired && !after) {
        if (f.short_len >= 0) {
            todo = std::min(len, static_cast<std::size_t>(f.short_len));
        } else {
            if (f.err == 0)
                *retlen = len;  // claims success, nothing programmed
            return f.err;
        }
    }
    if (d.any_bad(first, last))
        return -ENV_EIO;
    std::size_t done = 0;
    while (done < todo) {
        std::size_t n = std::min<std::size_t>(d.pagesize, todo - done);
        if (!d.step()) {
            if (d.torn)
                d.program(off + done, buf + done, n / 2);
            if (d.tear_ecc)
                d.mark_torn(static_cast<int>((off + done) / d.erasesize));
            *retlen = done;
            return -ENV_EIO;
        }
        d.program(off + done, buf + done, n);
        done += n;
    }
    if (after) {
        // Everything is programmed; the device reports otherwise.
        *retlen = f.short_len >= 0 ? static_cast<std::size_t>(f.short_len) : len;
        return f.err;
    }
    *retlen = todo;
    return 0;
}

int Nand::erase(std::uint64_t addr, std::uint64_t len) {
    Impl &d = *p_;
    std::lock_guard<std::mutex> g(d.mu);
    ++d.ctr.erase;
    if (int r = d.begin())
        return r;
    if (len == 0 || addr % d.erasesize != 0 || len % d.erasesize != 0 || addr > d.size || len > d.size - addr)
        return -ENV_EINVAL;
    int first, last;
    d.blocks_of(addr, len, &first, &last);
    Fault f;
    const bool fired = d.match(Op::Erase, first, last, &f);
    if (fired && f.effect == Effect::Refuse)
        return f.err;
    if (d.any_bad(first, last))
        return -ENV_EIO;
    for (std::uint64_t pg = addr; pg < addr + len; pg += d.pagesize) {
        if (!d.step()) {
            if (d.tear_ecc)
                d.mark_torn(static_cast<int>(pg / d.erasesize));
            return -ENV_EIO;
        }
        std::memset(d.data.data() + pg, 0xFF, d.pagesize);
        // A block whose erase completed reads cleanly again.
        const std::size_t b = static_cast<std::size_t>(pg / d.erasesize);
        if ((pg + d.pagesize) % d.erasesize == 0 && b < d.torn_blocks.size())
            d.torn_blocks[b] = false;
    }
    return fired ? f.err : 0;
}

// ---- the failures real flash reports ----------------------------------

namespace {

Fault rule(Op op, int block, int err, Effect effect) {
    Fault f;
    f.op = op;
    f.block = block;
    f.err = err;
    f.effect = effect;
    return f;
}

}  // namespace

Fault write_fails_after_programming(int block, int err) {
    return rule(Op::Write, block, err, Effect::AfterWork);
}

Fault write_returns_short(int block, long retlen) {
    Fault f = rule(Op::Write, block, 0, Effect::AfterWork);
    f.short_len = retlen;
    return f;
}

Fault erase_fails_after_erasing(int block, int err) {
    return rule(Op::Erase, block, err, Effect::AfterWork);
}

Fault erase_fails_leaving_data(int block, int err) {
    return rule(Op::Erase, block, err, Effect::Refuse);
}

Fault read_fails_once(int block, int err) {
    Fault f = rule(Op::Read, block, err, Effect::Refuse);
    f.once = true;
    return f;
}

Fault read_corrected(int block) {
    return rule(Op::Read, block, -kEUCLEAN, Effect::AfterWork);
}

Fault read_uncorrectable(int block) {
    return rule(Op::Read, block, -kEBADMSG, Effect::AfterWork);
}

Fault read_fails_for(int block, long k, int err) {
    Fault f = rule(Op::Read, block, err, Effect::Refuse);
    f.times = k;
    return f;
}

Fault read_uncorrectable_for(int block, long k) {
    Fault f = read_uncorrectable(block);
    f.times = k;
    return f;
}

Fault read_garbled_for(int block, long k) {
    Fault f = read_uncorrectable(block);
    f.times = k;
    f.garble = true;
    return f;
}

}  // namespace sim
