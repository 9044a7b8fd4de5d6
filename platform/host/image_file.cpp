// The image file backend.  Errors come back as negative errno values, as
// the kernel's MTD layer gives them to the module.
#include "image_file.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/sysmacros.h>
#include <sys/stat.h>
#include <unistd.h>

#include "env_image.h"
#include "hooks.h"
#include "../store/store.h"  // crc32(), the module's own

namespace host {

int open_no_wait(const std::string &path, int flags) {
    int fd = ::open(path.c_str(), flags | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0)
        return -1;
    // F_SETFL changes only the status flags (O_APPEND, O_NONBLOCK, ...),
    // of which `flags` (an access mode) sets none: this clears O_NONBLOCK.
    if (::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) < 0) {
        int e = errno;
        ::close(fd);
        errno = e;
        return -1;
    }
    return fd;
}

namespace {

// All `len` bytes through `io` (pread or pwrite) at `ofs`.
template <class Buf, class Io>
int transfer_full(int fd, Buf *buf, std::size_t len, std::uint64_t ofs, Io io) {
    std::size_t done = 0;
    while (done < len) {
        ssize_t n = io(fd, buf + done, len - done, static_cast<off_t>(ofs + done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return -errno;
        if (n == 0)
            return -EIO;
        done += static_cast<std::size_t>(n);
    }
    return 0;
}

}  // namespace

int pread_full(int fd, std::uint8_t *buf, std::size_t len, std::uint64_t ofs) {
    return transfer_full(fd, buf, len, ofs, ::pread);
}

int pwrite_full(int fd, const std::uint8_t *buf, std::size_t len, std::uint64_t ofs) {
    return transfer_full(fd, buf, len, ofs, ::pwrite);
}

int lock_and_verify(int fd, const std::string &path, bool exclusive, const struct stat *opened) {
    hooks::pause_before_lock();
    if (::flock(fd, (exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB) != 0)
        return errno == EWOULDBLOCK ? EWOULDBLOCK : errno;
    struct stat held, named;
    if (opened)
        held = *opened;  // the descriptor's file does not change
    else if (::fstat(fd, &held) != 0)
        return errno;
    if (::stat(path.c_str(), &named) != 0)
        return errno == ENOENT ? ESTALE : errno;
    if (held.st_dev != named.st_dev || held.st_ino != named.st_ino)
        return ESTALE;
    return 0;
}

namespace {

// Where the block device `dev` is mounted ("" when it is not), from
// /proc/self/mountinfo: its third field is the device number of the file
// system's device.
std::string mount_point(dev_t dev) {
    std::FILE *in = std::fopen("/proc/self/mountinfo", "re");
    if (!in)
        return "";
    const std::string want = std::to_string(major(dev)) + ":" + std::to_string(minor(dev));
    std::string found;
    char line[4096];
    while (found.empty() && std::fgets(line, sizeof line, in)) {
        char number[64], at[4096];
        if (std::sscanf(line, "%*s %*s %63s %*s %4095s", number, at) == 2 && want == number)
            found = at;
    }
    std::fclose(in);
    return found;
}

// Opens `path` with O_EXCL: a block device that a file system, block2mtd,
// a RAID or device-mapper set (or a writing envctl) holds fails with
// EBUSY.  Another run's brief claim (a reader's check) is waited out.
int open_exclusive(const std::string &path, int flags) {
    for (int attempt = 0;; ++attempt) {
        int fd = open_no_wait(path, flags | O_EXCL);
        if (fd >= 0 || errno != EBUSY || attempt == 20)
            return fd;
        struct timespec ts = {0, 5 * 1000 * 1000};
        ::nanosleep(&ts, nullptr);
    }
}

}  // namespace

ImageFile::Result ImageFile::claim_block_device(const std::string &path, const struct stat &st, std::string *err) {
    err->clear();
    const std::string at = mount_point(st.st_rdev);
    if (!at.empty()) {
        *err = path + ": the block device is mounted on " + at + " (a file system, not an environment)";
        return Result::Unusable;
    }
    // A writer keeps its claim for the run; a reader only checks that no
    // one holds the device, so that readers share it as they share a file.
    int fd = open_exclusive(path, writable_ ? O_RDWR : O_RDONLY);
    if (fd < 0) {
        const int e = errno;
        *err = e == EBUSY ? "busy: the block device is in use (a file system, block2mtd, another envctl writing, a "
                            "RAID or device-mapper set)"
                          : path + ": cannot open the block device: " + std::strerror(e);
        return e == EBUSY ? Result::Busy : Result::Unusable;
    }
    struct stat now;
    if (::fstat(fd, &now) != 0 || !S_ISBLK(now.st_mode) || now.st_rdev != st.st_rdev) {
        ::close(fd);
        return Result::Busy;  // replaced in between: opened again (err empty)
    }
    if (!writable_) {
        ::close(fd);
    } else {
        ::close(fd_);
        fd_ = fd;
    }
    // One lock per device, whatever node reached it: the device's sysfs
    // folder, one inode per device while held open (else a lock file).
    // Without either (early boot: no /sys, no /run/lock) only the node's
    // own lock and a writer's exclusive claim keep runs apart.
    std::string lock = "/sys/dev/block/" + std::to_string(major(st.st_rdev)) + ":" + std::to_string(minor(st.st_rdev));
    lock_fd_ = ::open(lock.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (lock_fd_ < 0) {
        lock = "/run/lock/envctl-block" + std::to_string(major(st.st_rdev)) + "-" + std::to_string(minor(st.st_rdev)) +
               ".lock";
        lock_fd_ = ::open(lock.c_str(), O_RDONLY | O_CREAT | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK | O_CLOEXEC, 0644);
    }
    if (lock_fd_ < 0)
        return Result::Ok;
    if (::flock(lock_fd_, (writable_ ? LOCK_EX : LOCK_SH) | LOCK_NB) != 0) {
        const int e = errno;
        *err = e == EWOULDBLOCK ? "busy: another envctl is using it"
                                : path + ": cannot lock the block device (" + lock + "): " + std::strerror(e);
        return e == EWOULDBLOCK ? Result::Busy : Result::Unusable;
    }
    return Result::Ok;
}

ImageFile::Result ImageFile::open(const std::string &path, std::uint32_t erasesize, bool writable,
                                  std::unique_ptr<ImageFile> *out, std::string *err) {
    // A file replaced between our open and our lock (create --force) is
    // opened again; a path replaced over and over gives up in the end.
    for (int attempt = 0; attempt < 100; ++attempt) {
        int fd = open_no_wait(path, writable ? O_RDWR : O_RDONLY);
        if (fd < 0) {
            int e = errno;
            *err = path + ": cannot open flash image" + (writable && (e == EACCES || e == EROFS) ? " for writing" : "") +
                   ": " + std::strerror(e) + (e == ENOENT ? " (make one with envctl create)" : "");
            return Result::Unusable;
        }
        std::unique_ptr<ImageFile> f(new ImageFile);
        f->fd_ = fd;
        f->writable_ = writable;
        struct stat st;
        if (::fstat(fd, &st) != 0) {
            *err = path + ": cannot stat flash image: " + std::strerror(errno);
            return Result::Unusable;
        }
        const bool block = S_ISBLK(st.st_mode);
        if (!S_ISREG(st.st_mode) && !block) {
            *err = path + ": flash image is not a regular file or a block device" +
                   (S_ISCHR(st.st_mode) ? " (use --device for an MTD device)" : "");
            return Result::Unusable;
        }
        if (block) {
            Result b = f->claim_block_device(path, st, err);
            if (b == Result::Busy && err->empty())
                continue;  // the path names another device now
            if (b != Result::Ok)
                return b;
            fd = f->fd_;
        }
        int r = lock_and_verify(fd, path, writable, &st);
        if (r == ESTALE)
            continue;
        if (r == EWOULDBLOCK) {
            *err = "busy: another envctl is using it";
            return Result::Busy;
        }
        if (r) {
            *err = path + ": cannot lock: " + std::strerror(r);
            return Result::Unusable;
        }
        // Checked on the locked file: the one that was there before a
        // replacement may have had another size.
        if (::fstat(fd, &st) != 0) {
            *err = path + ": cannot stat flash image: " + std::strerror(errno);
            return Result::Unusable;
        }
        std::uint64_t size = static_cast<std::uint64_t>(st.st_size);
        if (block) {
            // A block device's inode has no size of its own.
            if (::ioctl(fd, BLKGETSIZE64, &size) != 0) {
                *err = path + ": cannot read the block device's size: " + std::strerror(errno);
                return Result::Unusable;
            }
            const std::uint64_t least = std::max<std::uint64_t>(ENV_IMAGE_SIZE, erasesize);
            if (size < least) {
                *err = path + ": block device of " + std::to_string(size) + " bytes is smaller than one erase block (" +
                       std::to_string(least) + " bytes)";
                return Result::Unusable;
            }
        }
        if (erasesize != 0 && (size == 0 || size % erasesize != 0)) {
            *err = path + ": flash image size " + std::to_string(size) + " is not a whole number of " +
                   std::to_string(erasesize) + "-byte erase blocks";
            return Result::Unusable;
        }
        f->size_ = size;
        f->holes_ = !block && static_cast<std::uint64_t>(st.st_blocks) * 512 < size;
        if (erasesize != 0)
            f->set_erasesize(erasesize);
        *out = std::move(f);
        return Result::Ok;
    }
    *err = path + ": replaced again and again while being opened";
    return Result::Busy;
}

std::unique_ptr<ImageFile> ImageFile::create(int fd, std::uint64_t size, std::uint32_t erasesize, std::string *err) {
    std::unique_ptr<ImageFile> f(new ImageFile);
    f->fd_ = fd;
    f->writable_ = true;
    f->size_ = size;
    f->erasesize_ = erasesize;
    f->bad_.assign(static_cast<std::size_t>(size / erasesize), false);
    int e = ::ftruncate(fd, 0) != 0 ? errno : 0;
    if (e || f->fill_erased(0, size, "write") != 0) {
        *err = std::string("flash failure: cannot ") + (e ? "truncate" : "write") + " the image: " +
               std::strerror(e ? e : f->file_errno());
        f->fd_ = -1;  // the caller keeps the descriptor
        return nullptr;
    }
    return f;
}

ImageFile::~ImageFile() {
    if (fd_ >= 0)
        ::close(fd_);
    if (lock_fd_ >= 0)
        ::close(lock_fd_);
}

namespace {

// True when every one of the `n` bytes is 0xFF: the first eight are, and
// every byte equals the one eight before it (one memcmp of the buffer with
// itself, the C library's vector loop: about a fifth of the time of a word
// loop here, with no buffer of 0xFF bytes to fault in).
bool all_ff(const std::uint8_t *p, std::size_t n) {
    const std::size_t head = n < 8 ? n : 8;
    for (std::size_t i = 0; i < head; ++i)
        if (p[i] != 0xFF)
            return false;
    return n <= 8 || std::memcmp(p, p + 8, n - 8) == 0;
}

// The 0xFF bytes at the end of the `n` bytes at p.
std::uint64_t trailing_ff(const std::uint8_t *p, std::size_t n) {
    std::size_t k = 0;
    while (k < n && p[n - 1 - k] == 0xFF)
        ++k;
    return k;
}

}  // namespace

int ImageFile::scan_slots(std::vector<Slot> *slots, std::vector<std::uint64_t> *between, bool stop_on_fine_ring) {
    slots->clear();
    between->clear();
    if (size_ < ENV_IMAGE_SIZE)
        return 0;
    const std::uint64_t n = size_ / kSlot;  // a last piece short of a slot starts no copy
    constexpr std::uint64_t per_copy = ENV_IMAGE_SIZE / kSlot;
    // Read in pieces of kChunk slots (and the three after, for the windows
    // that start near a piece's end) into one buffer: a call a piece, not
    // a call a slot.  64 KiB a piece: judged while in the cache (pieces of
    // 140 KiB made a print of a 1 MiB image 1.7x one of main's reading
    // only a word a slot; of 64 KiB, 1.2x).  Read, not mapped: a mapping costs a page table entry
    // for every page (and a hole would need a page, which a full tmpfs
    // answers with SIGBUS).
    constexpr std::uint64_t kChunk = 13;
    slots->assign(static_cast<std::size_t>(n), Slot::Unread);
    // Given back when the look ends: the load's buffers, allocated next,
    // then reuse its pages instead of faulting in new ones.
    std::unique_ptr<std::uint8_t[]> chunk(new std::uint8_t[(kChunk + per_copy - 1) * kSlot]);
    std::uint8_t *buf = chunk.get();
    bool ff[kChunk + per_copy - 1];
    std::uint64_t skip_to = 0;    // windows inside a valid copy hold none
    std::uint64_t inside_to = 0;  // the end of the last copy found between slots
    std::uint64_t erased_before = 0;  // 0xFF bytes just before the slot looked at
    std::uint64_t data_end = 0;  // the end of the data the file was last asked about
    for (std::uint64_t base = 0; base < n;) {
        // Holes read as zeros: skip to the file's next data, keeping the
        // windows that reach into it.  Asked once a stretch of data, not
        // once a piece (a whole image is one stretch).
        std::uint64_t next = base;
        if (base * kSlot >= data_end) {
            const off_t data = ::lseek(fd_, static_cast<off_t>(base * kSlot), SEEK_DATA);
            if (data < 0) {
                next = errno == ENXIO ? n : base;
            } else {
                next = static_cast<std::uint64_t>(data) / kSlot;
                const off_t hole = ::lseek(fd_, data, SEEK_HOLE);
                data_end = hole > data ? static_cast<std::uint64_t>(hole) : 0;
            }
        }
        if (next > base + per_copy - 1) {
            const std::uint64_t to = std::min(n, next - (per_copy - 1));
            for (std::uint64_t i = base; i < to; ++i)
                (*slots)[static_cast<std::size_t>(i)] = Slot::Other;
            erased_before = 0;  // a hole reads as zeros
            base = to;
            continue;
        }
        const std::uint64_t units = std::min(n - base, kChunk + per_copy - 1);
        int r = pread_full(fd_, buf, static_cast<std::size_t>(units * kSlot), base * kSlot);
        if (r)
            return r;
        for (std::uint64_t u = 0; u < units; ++u)
            ff[u] = all_ff(buf + u * kSlot, kSlot);
        const std::uint64_t end = std::min(n, base + kChunk);
        for (std::uint64_t i = base; i < end; ++i) {
            Slot &slot = (*slots)[static_cast<std::size_t>(i)];
            const std::uint64_t u = i - base;
            std::uint8_t *w = buf + u * kSlot;
            const std::uint64_t before = erased_before;
            erased_before = ff[u] ? before + kSlot : trailing_ff(w, kSlot);
            if (i + per_copy > n || i < skip_to) {
                slot = Slot::Other;  // no whole copy fits, or one overlaps it
                continue;
            }
            // All 0xFF is no copy (their CRC is not 0xFFFFFFFF); anything
            // else is one when its CRC matches, whatever its first word, as
            // the module's judge decides.
            bool erased = true;
            for (std::uint64_t k = 0; k < per_copy; ++k)
                erased = erased && ff[u + k];
            slot = erased ? Slot::Erased
                          : crc32(0, env_image_data(w), ENV_DATA_SIZE) == env_image_crc(w) ? Slot::Valid : Slot::Other;
            // A slot with data in it that starts no copy and lies in none:
            // a copy may start inside it (an erase size that is no
            // multiple of a slot).
            if (slot == Slot::Other && !ff[u] && (i + 1) * kSlot > inside_to &&
                (r = find_between(w, i * kSlot, before, between, &inside_to)))
                return r;
            if (slot != Slot::Valid)
                continue;
            skip_to = i + per_copy;
            // Copies at 0 and 16K: a 16K ring.  Nothing finer fits, and no
            // coarser geometry can have left the second one in the tail of
            // block 0, which it erased whole before writing the first.
            if (stop_on_fine_ring && i == per_copy && (*slots)[0] == Slot::Valid && between->empty())
                return 0;
        }
        base = end;
    }
    return 0;
}

int ImageFile::find_between(const std::uint8_t *slot, std::uint64_t at, std::uint64_t erased_before,
                            std::vector<std::uint64_t> *between, std::uint64_t *inside_to) {
    // The module writes a copy at a block start after erasing the block,
    // so erased bytes lie before it (the tail of the block before: at
    // least kMinTail of them, which a stretch of data seldom holds): only
    // where data follows such a run is a copy looked for, starting there
    // or up to five bytes before (its CRC and sequence byte may be 0xFF
    // themselves).
    constexpr std::size_t kHeader = ENV_DATA_OFFSET;
    constexpr std::uint64_t kMinTail = 64;
    std::uint64_t run = erased_before;  // erased bytes just before byte q
    for (std::size_t q = 0; q < kSlot; ++q) {
        if (slot[q] == 0xFF) {
            ++run;
            continue;
        }
        const std::uint64_t ran = run;
        run = 0;
        for (std::size_t k = 0; k <= kHeader && k <= at + q && ran >= k + kMinTail; ++k) {
            const std::uint64_t ofs = at + q - k;
            if (ofs % kSlot == 0 || ofs < *inside_to || ofs + ENV_IMAGE_SIZE > size_)
                continue;  // a slot's own window, inside a copy found, or past the end
            std::uint8_t *w = scratch();
            if (int r = pread_full(fd_, w, ENV_IMAGE_SIZE, ofs))
                return r;
            if (crc32(0, env_image_data(w), ENV_DATA_SIZE) != env_image_crc(w))
                continue;
            between->push_back(ofs);
            *inside_to = ofs + ENV_IMAGE_SIZE;
            return 0;  // the rest of the slot lies inside the copy found
        }
    }
    return 0;
}

std::uint8_t *ImageFile::scratch() {
    if (!scratch_)
        scratch_.reset(new std::uint8_t[ENV_IMAGE_SIZE]);
    return scratch_.get();
}

void ImageFile::set_erasesize(std::uint32_t erasesize) {
    erasesize_ = erasesize;
    bad_.assign(static_cast<std::size_t>(size_ / erasesize), false);
}

void ImageFile::set_bad(int block) {
    if (block >= 0 && static_cast<std::size_t>(block) < bad_.size())
        bad_[static_cast<std::size_t>(block)] = true;
}

bool ImageFile::in_range(std::uint64_t ofs, std::uint64_t len) const {
    return ofs <= size_ && len <= size_ - ofs;
}

bool ImageFile::any_bad(std::uint64_t ofs, std::uint64_t len) const {
    if (len == 0)
        return false;
    for (std::uint64_t b = ofs / erasesize_; b <= (ofs + len - 1) / erasesize_; ++b)
        if (bad_[static_cast<std::size_t>(b)])
            return true;
    return false;
}

int ImageFile::block_isbad(std::int64_t ofs) {
    if (ofs < 0 || static_cast<std::uint64_t>(ofs) >= size_)
        return -EINVAL;
    return bad_[static_cast<std::size_t>(static_cast<std::uint64_t>(ofs) / erasesize_)] ? 1 : 0;
}

int ImageFile::read(std::int64_t from, std::size_t len, std::size_t *retlen, std::uint8_t *buf) {
    *retlen = 0;
    if (from < 0 || !in_range(static_cast<std::uint64_t>(from), len))
        return -EINVAL;
    if (any_bad(static_cast<std::uint64_t>(from), len))
        return -EIO;
    int r = pread_full(fd_, buf, len, static_cast<std::uint64_t>(from));  // -EIO: the file shrank under us
    if (r)
        return file_error("read", -r);
    *retlen = len;
    return 0;
}

int ImageFile::file_error(const char *op, int err) {
    if (!file_errno_) {
        file_errno_ = err;
        file_op_ = op;
    }
    return -EIO;
}

int ImageFile::pwrite_all(const std::uint8_t *buf, std::size_t len, std::uint64_t ofs, const char *op) {
    dirty_ = true;
    int r = hooks::fail_write() ? -hooks::fail_write() : pwrite_full(fd_, buf, len, ofs);
    return r ? file_error(op, -r) : 0;
}

int ImageFile::write(std::int64_t to, std::size_t len, std::size_t *retlen, const std::uint8_t *buf) {
    *retlen = 0;
    if (to < 0 || !in_range(static_cast<std::uint64_t>(to), len))
        return -EINVAL;
    if (!writable_)
        return -kEROFS;
    if (any_bad(static_cast<std::uint64_t>(to), len))
        return -EIO;
    if (len == 0)
        return 0;
    const std::uint64_t at = static_cast<std::uint64_t>(to);
    const std::int64_t block = static_cast<std::int64_t>(at / erasesize_);
    const bool one_block = (at + len - 1) / erasesize_ == at / erasesize_;
    int r;
    if (one_block && block == clean_) {
        // Erased by this run and not programmed since: nothing to keep.
        clean_ = -1;
        if ((r = pwrite_all(buf, len, at, "write")))
            return r;
    } else {
        clean_ = -1;
        // Programming only clears bits, as on the flash the image stands for.
        std::vector<std::uint8_t> now(len);
        std::size_t got = 0;
        if ((r = read(to, len, &got, now.data())))
            return r;
        for (std::size_t i = 0; i < len; ++i)
            now[i] &= buf[i];
        if ((r = pwrite_all(now.data(), len, at, "write")))
            return r;
    }
    *retlen = len;
    return 0;
}

int ImageFile::reserve(std::uint64_t ofs, std::uint64_t len, const char *op) {
    // Space for the bytes about to be written, before any is: on a full
    // file system (or over a size limit) the erase then fails as a whole
    // and the block keeps what it held.  Not every file system can.  A
    // file with no holes needs no space for an overwrite.
    if (!holes_)
        return 0;
    if (::fallocate(fd_, 0, static_cast<off_t>(ofs), static_cast<off_t>(len)) == 0)
        return 0;
    const int e = errno;
    if (e == EOPNOTSUPP || e == ENOSYS || e == EINVAL || e == EINTR)
        return 0;
    return file_error(op, e);
}

int ImageFile::fill_erased(std::uint64_t ofs, std::uint64_t len, const char *op) {
    int r = reserve(ofs, len, op);
    if (r)
        return r;
    // The 0xFF bytes come from the scratch buffer, which the erase has
    // just read the block through, when the fill is a few copies' size (an
    // erase after a save fills one copy: a buffer of its own would cost a
    // page fault a page, and filling 64 KiB, at every set); a whole image
    // is written from one of 64 KiB.
    const std::uint8_t *ff;
    std::size_t piece;
    if (len <= 4 * ENV_IMAGE_SIZE) {
        piece = static_cast<std::size_t>(std::min<std::uint64_t>(len, ENV_IMAGE_SIZE));
        std::memset(scratch(), 0xFF, piece);
        ff = scratch();
    } else {
        static const std::vector<std::uint8_t> erased(1u << 16, 0xFF);
        ff = erased.data();
        piece = erased.size();
    }
    for (std::uint64_t done = 0; done < len;) {
        std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(piece, len - done));
        if ((r = pwrite_all(ff, n, ofs + done, op)))
            return r;
        done += n;
    }
    return 0;
}

int ImageFile::erase_block(std::uint64_t base) {
    int r;
    hooks::maybe_flash_bad_alloc();
    // Only the bytes that are not 0xFF yet need writing (after an erase
    // most of a block is): found by reading the block, which costs far
    // less than writing it, a copy's size at a time into the scratch buffer.
    std::uint8_t *buf = scratch();
    std::uint64_t lo = erasesize_, hi = 0;
    for (std::uint64_t done = 0; done < erasesize_;) {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(ENV_IMAGE_SIZE, erasesize_ - done));
        if ((r = pread_full(fd_, buf, n, base + done)))
            return file_error("read", -r);
        if (!all_ff(buf, n)) {
            std::size_t first = 0;
            while (buf[first] == 0xFF)
                ++first;
            std::size_t last = n;
            while (buf[last - 1] == 0xFF)
                --last;
            lo = std::min<std::uint64_t>(lo, done + first);
            hi = done + last;
        }
        done += n;
    }
    clean_ = static_cast<std::int64_t>(base / erasesize_);
    if (lo >= hi)
        return 0;  // erased already
    // Written now, so that a failure is this erase's own, as the module
    // sees a flash's (a failed erase leaves the block as it was where the
    // space could not be had: fill_erased reserves it first).
    return fill_erased(base + lo, hi - lo, "erase");
}

int ImageFile::erase(std::uint64_t addr, std::uint64_t len) {
    if (len == 0 || addr % erasesize_ != 0 || len % erasesize_ != 0 || !in_range(addr, len))
        return -EINVAL;
    if (!writable_)
        return -kEROFS;
    if (any_bad(addr, len))
        return -EIO;
    for (std::uint64_t done = 0; done < len; done += erasesize_) {
        int r = erase_block(addr + done);
        if (r)
            return r;
    }
    return 0;
}

int ImageFile::sync() {
    if (!dirty_)
        return 0;
    if (hooks::fail_sync() || ::fdatasync(fd_) != 0) {
        int e = hooks::fail_sync() ? hooks::fail_sync() : errno;
        file_error("sync", e);
        return -e;
    }
    dirty_ = false;
    return 0;
}

}  // namespace host
