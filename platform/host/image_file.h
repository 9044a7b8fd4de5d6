// image_file.h - a raw flash image file as a flash device for the module:
// block i at offset i x erase size, read from the file only when the module
// asks for it (memory stays at what the module holds, whatever the image's
// size), programs and erases written to the file as they are made (each
// failure the call's own).
//
// The descriptor the device reads and writes through is the one that holds
// the lock, so a lock can never cover another file than the one written.
#pragma once

#include <cstdint>
#include <sys/stat.h>
#include <memory>
#include <string>
#include <vector>

#include "flash.h"

namespace host {

class ImageFile : public FlashDevice {
public:
    enum class Result { Ok, Busy, Unusable };

    // Opens the existing image `path` (read-only unless `writable`): a
    // regular file or a block device (an eMMC partition, a loop device),
    // never blocking in open() (a FIFO is refused, not waited on).  A
    // block device takes its size from the device (BLKGETSIZE64); one that
    // is mounted, held by another user (O_EXCL: a file system, block2mtd,
    // a writing envctl) or smaller than one erase block is refused, and a
    // writer holds it exclusively for the run.  The descriptor is locked (exclusive when writable, else shared)
    // and the path checked to still name the locked file; a file replaced
    // in between is opened again.  `erasesize` 0: decided by the caller
    // once the image is open (from its copies, scan_slots()), and set with
    // set_erasesize() before any other use; else the size must be a whole
    // number of such blocks.  On failure *err holds the cause, led by the
    // path where the message names the file itself.
    static Result open(const std::string &path, std::uint32_t erasesize, bool writable,
                       std::unique_ptr<ImageFile> *out, std::string *err);
    // Takes `fd` (open read-write, already locked by the caller) as a new
    // image of `size` bytes, every block erased.  On failure *err holds
    // the cause, a failed write of the file (a flash failure).
    static std::unique_ptr<ImageFile> create(int fd, std::uint64_t size, std::uint32_t erasesize, std::string *err);
    ~ImageFile() override;
    ImageFile(const ImageFile &) = delete;
    ImageFile &operator=(const ImageFile &) = delete;

    std::uint64_t size() const override { return size_; }
    std::uint32_t erasesize() const override { return erasesize_; }
    const std::string &name() const override { return name_; }
    bool has_block_isbad() const override { return true; }
    int num_blocks() const { return static_cast<int>(size_ / erasesize_); }
    int fd() const { return fd_; }

    // Blocks reported bad (not stored in the file).
    void set_bad(int block);

    // What a copy starting at each 4 KiB of the file (a slot) would be, as
    // the module's judge finds it at a block start: 16 KiB of 0xFF bytes
    // (Erased), a copy whose CRC matches (Valid), anything else (Other: a
    // torn copy, zeros, a hole, the inside of a valid copy).  With
    // `stop_on_fine_ring` the look ends at valid copies at 0 and 16 KiB,
    // a 16 KiB ring (the rest stay Unread).
    static constexpr std::uint32_t kSlot = 4096;
    // Copies may also start inside a slot, as on a flash whose erase size
    // is no multiple of a slot (126K: UBI's logical block on NAND with
    // sub-pages; 65408: on NOR).
    enum class Slot : std::uint8_t { Unread, Erased, Valid, Other };
    // Fills *slots (size / kSlot entries, a last piece short of a slot
    // left out; none when the image is smaller than a copy) and *between:
    // the offsets of valid copies that start inside a slot, after 64
    // erased bytes at least (as the module leaves them), in order.
    // 0, or a negative errno when the file cannot be read.
    int scan_slots(std::vector<Slot> *slots, std::vector<std::uint64_t> *between, bool stop_on_fine_ring);
    // Takes `erasesize` (which divides the size) as the image's block size.
    void set_erasesize(std::uint32_t erasesize);

    int block_isbad(std::int64_t ofs) override;
    int read(std::int64_t from, std::size_t len, std::size_t *retlen, std::uint8_t *buf) override;
    int write(std::int64_t to, std::size_t len, std::size_t *retlen, const std::uint8_t *buf) override;
    int erase(std::uint64_t addr, std::uint64_t len) override;

    // Puts what was programmed or erased on stable storage (fdatasync);
    // nothing to do when nothing was.  0 or a negative errno.
    int sync();

    // The first failure of the file underneath a read, program, erase or
    // sync (its errno; 0: none) and what failed ("write", ...).  The module
    // is given -EIO for every one of them, as for a flash that fails: a
    // full file system is no "does not fit" of the environment.
    int file_errno() const { return file_errno_; }
    const char *file_op() const { return file_op_; }

private:
    ImageFile() = default;
    bool in_range(std::uint64_t ofs, std::uint64_t len) const;
    bool any_bad(std::uint64_t ofs, std::uint64_t len) const;
    int pwrite_all(const std::uint8_t *buf, std::size_t len, std::uint64_t ofs, const char *op);
    int file_error(const char *op, int err);
    int reserve(std::uint64_t ofs, std::uint64_t len, const char *op);
    int fill_erased(std::uint64_t ofs, std::uint64_t len, const char *op);
    int erase_block(std::uint64_t base);
    // scan_slots(): the copies starting at a sector of the slot at `at`.
    int find_between(const std::uint8_t *slot, std::uint64_t at, std::uint64_t erased_before,
                     std::vector<std::uint64_t> *between, std::uint64_t *inside_to);
    // A buffer of one copy (16 KiB) for looking at the file, made on first use.
    std::uint8_t *scratch();

    // open(): a block device's checks, its exclusive claim (a writer's
    // descriptor replaces fd_) and the lock of the device whatever node
    // names it.  Busy with *err empty: `path` names another device now.
    Result claim_block_device(const std::string &path, const struct stat &st, std::string *err);

    int fd_ = -1;
    int lock_fd_ = -1;  // a block device's lock (its sysfs folder)
    bool writable_ = false;
    bool dirty_ = false;
    std::uint64_t size_ = 0;
    std::uint32_t erasesize_ = 0;
    std::vector<bool> bad_;
    // The block erased last and not programmed since (-1: none).
    std::int64_t clean_ = -1;
    bool holes_ = true;  // the file may have holes (space to reserve before an erase)
    int file_errno_ = 0;
    const char *file_op_ = "";
    std::string name_ = "image";
    std::unique_ptr<std::uint8_t[]> scratch_;
};

// Opens `path` for locking or use without blocking in open() and without a
// controlling terminal, close-on-exec; -1 with errno on failure.  The
// descriptor is back in blocking mode when returned.
int open_no_wait(const std::string &path, int flags);

// All `len` bytes at `ofs` of `fd`, across short transfers and EINTR: 0,
// -errno, or -EIO when the file or device ends first.
int pread_full(int fd, std::uint8_t *buf, std::size_t len, std::uint64_t ofs);
int pwrite_full(int fd, const std::uint8_t *buf, std::size_t len, std::uint64_t ofs);

// Locks `fd` (exclusive or shared, never waiting) and checks that `path`
// still names the file `fd` is open on.  Returns 0, EWOULDBLOCK when someone
// else holds it, ESTALE when the path names another file (or none) now, or
// another errno.  `opened`: the descriptor's fstat, when the caller has it.
int lock_and_verify(int fd, const std::string &path, bool exclusive, const struct stat *opened = nullptr);

}  // namespace host
