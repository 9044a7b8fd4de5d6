// mtd_device.h - a real MTD character device (/dev/mtdN) as a flash device
// for the module: geometry from MEMGETINFO, bad blocks from MEMGETBADBLOCK
// (NAND only), erases with MEMERASE64, plain reads and writes.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "flash.h"

namespace host {

// Locks MTD partition `num` (exclusive or shared, never waiting) on what
// stands for the partition itself, not a node of it: its sysfs folder
// (/sys/dev/char/90:2N), or where sysfs lacks it /run/lock/envctl-mtdN.lock.
// The descriptor holding the lock, or -errno (-EWOULDBLOCK when another
// holds it); *what names what was locked.
int lock_mtd_partition(unsigned int num, bool exclusive, std::string *what);

class MtdDevice : public FlashDevice {
public:
    // Why open() failed: Held, a loaded env module holds the partition.
    enum class OpenError { None, Busy, Held, Unusable };

    // The character major of mtdchar's /dev/mtdN nodes.
    static constexpr unsigned int kMtdCharMajor = 90;

    // Opens `path` (read-only unless `writable`) and reads its geometry.
    // Anything but a character device of major 90 is refused before it is
    // opened; so is a partition that a loaded env module holds, when
    // `writable` and `writer_check` (one writer per partition).  On failure
    // returns nullptr, sets *why and puts the cause in *err.
    static std::unique_ptr<MtdDevice> open(const std::string &path, bool writable, std::string *err,
                                           OpenError *why, bool writer_check = true);
    ~MtdDevice() override;
    MtdDevice(const MtdDevice &) = delete;
    MtdDevice &operator=(const MtdDevice &) = delete;

    std::uint64_t size() const override { return size_; }
    std::uint32_t erasesize() const override { return erasesize_; }
    std::uint32_t writesize() const { return writesize_; }
    const std::string &name() const override { return name_; }
    bool has_block_isbad() const override { return nand_; }
    bool writeable() const { return writeable_; }
    int fd() const { return fd_; }

    // Locks the partition itself (exclusive or shared, never waiting),
    // whichever node reached it: mtdN and mtdNro, a second node of the
    // same number or a copy of one elsewhere all take the one lock, held
    // on the device's sysfs folder (/sys/dev/char/90:2N), or where sysfs
    // is missing on /run/lock/envctl-mtdN.lock.  0, EWOULDBLOCK when
    // another run holds it, or another errno (*what: what was locked).
    int lock_partition(bool exclusive, std::string *what);

    int block_isbad(std::int64_t ofs) override;
    int read(std::int64_t from, std::size_t len, std::size_t *retlen, std::uint8_t *buf) override;
    int write(std::int64_t to, std::size_t len, std::size_t *retlen, const std::uint8_t *buf) override;
    int erase(std::uint64_t addr, std::uint64_t len) override;

private:
    MtdDevice() = default;

    int fd_ = -1;
    int lock_fd_ = -1;
    unsigned int num_ = 0;  // the partition's number (mtdN)
    std::uint64_t size_ = 0;
    std::uint32_t erasesize_ = 0;
    std::uint32_t writesize_ = 1;
    bool nand_ = false;
    bool writeable_ = false;
    std::string name_;
};

}  // namespace host
