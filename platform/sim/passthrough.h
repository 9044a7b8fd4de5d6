// passthrough.h - a flash device in front of another.  Every call goes to
// the device below unless the test changed that answer, either with a hook
// per operation (on()) or with a geometry setting, or by deriving a class
// and overriding the operation (call PassThrough's own to forward).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "kernel.h"

namespace sim {

class PassThrough : public FlashDevice {
public:
    explicit PassThrough(FlashDevice &below);
    PassThrough(const PassThrough &) = delete;
    PassThrough &operator=(const PassThrough &) = delete;

    FlashDevice &below() const { return below_; }

    // One operation as it reaches this device.  The hook may change the
    // fields before forwarding, and *retlen and (for a read) the bytes in
    // buf after; what it returns is the caller's result.
    struct Call {
        Op op;
        std::int64_t offset;        // ofs, from, to or addr
        std::uint64_t len;          // 0 for block_isbad
        std::size_t *retlen;        // read and write (never null); else null
        std::uint8_t *buf;          // read: the caller's buffer; else null
        const std::uint8_t *data;   // write: the caller's bytes; else null
    };
    // forward() passes the call, as it is then, to the device below and
    // returns that device's result; a hook may also not call it.
    using Forward = std::function<int()>;
    using Hook = std::function<int(Call &call, const Forward &forward)>;

    // What `op` does from now on (an empty hook forwards again).  Set hooks
    // before the device is in use by other threads; a hook itself may run
    // on several threads at once.
    void on(Op op, Hook hook);

    // Geometry answers in place of the device below's.
    void set_size(std::uint64_t size);
    void set_erasesize(std::uint32_t erasesize);
    void set_name(std::string name);
    void set_has_block_isbad(bool has);

    std::uint64_t size() const override;
    std::uint32_t erasesize() const override;
    const std::string &name() const override;
    bool has_block_isbad() const override;
    int block_isbad(std::int64_t ofs) override;
    int read(std::int64_t from, std::size_t len, std::size_t *retlen, std::uint8_t *buf) override;
    int write(std::int64_t to, std::size_t len, std::size_t *retlen, const std::uint8_t *buf) override;
    int erase(std::uint64_t addr, std::uint64_t len) override;

private:
    int dispatch(Call &call);
    int forward(const Call &call);

    FlashDevice &below_;
    mutable std::mutex mu_;  // the hooks and the settings
    static constexpr int kOps = static_cast<int>(Op::Erase) + 1;
    Hook hooks_[kOps];
    bool size_set_ = false, erasesize_set_ = false, name_set_ = false, isbad_set_ = false;
    std::uint64_t size_ = 0;
    std::uint32_t erasesize_ = 0;
    std::string name_;
    bool has_isbad_ = true;
};

}  // namespace sim
