// The image file backend.  Errors come back as negative errno values, as
// the kernel's MTD layer gives them to the module.
#include "image_file.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "hooks.h"

namespace envctl {

// Returns an open descriptor, or -1 with errno set. O_NONBLOCK keeps the open from hanging on
// something like a FIFO with no peer, so the caller gets a descriptor whose type it can check, and
// O_NOCTTY stops a terminal from becoming the controlling one.
int open_no_wait(const std::string &path, int flags) {
    int fd = ::open(path.c_str(), flags | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0)
        return -1;
    // The flag was needed for the open alone, so it is cleared again and later reads and writes
    // block as usual.
    int fl = ::fcntl(fd, F_GETFL);
    if (fl < 0 || ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) < 0) {
        // close() may overwrite errno, and the caller reports the fcntl failure from it.
        int e = errno;
        ::close(fd);
        errno = e;
        return -1;
    }
    return fd;
}

// Reads exactly len bytes or fails. A short read carries on where it stopped: if 6 of 10 bytes
// arrive, the next call asks for 4 at ofs + 6. A len of 0 succeeds without a system call.
int pread_full(int fd, std::uint8_t *buf, std::size_t len, std::uint64_t ofs) {
    std::size_t done = 0;
    while (done < len) {
        ssize_t n = ::pread(fd, buf + done, len - done, static_cast<off_t>(ofs + done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return -errno;
        // End of file before len bytes is an error here, not a short count.
        if (n == 0)
            return -EIO;
        done += static_cast<std::size_t>(n);
    }
    return 0;
}

int pwrite_full(int fd, const std::uint8_t *buf, std::size_t len, std::uint64_t ofs) {
    std::size_t done = 0;
    while (done < len) {
        ssize_t n = ::pwrite(fd, buf + done, len - done, static_cast<off_t>(ofs + done));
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

// Returns 0 or a positive errno value, unlike the negative ones elsewhere in this file. ESTALE
// means that the lock was obtained on a file that the path no longer names, which open() takes as
// the signal to start again.
int lock_and_verify(int fd, const std::string &path, bool exclusive) {
    hooks::pause_before_lock();
    if (::flock(fd, (exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB) != 0)
        return errno == EWOULDBLOCK ? EWOULDBLOCK : errno;
    // flock() locks the open file and not its name, so device and inode are compared only once the
    // lock is held. Compared earlier, the path could still be replaced before the lock was taken.
    struct stat held, named;
    if (::fstat(fd, &held) != 0)
        return errno;
    if (::stat(path.c_str(), &named) != 0)
        return errno == ENOENT ? ESTALE : errno;
    if (held.st_dev != named.st_dev || held.st_ino != named.st_ino)
        return ESTALE;
    return 0;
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
        // From here the object owns the descriptor, so each early return and each retry closes it,
        // and that also drops a lock already taken.
        f->fd_ = fd;
        f->writable_ = writable;
        struct stat st;
        if (::fstat(fd, &st) != 0) {
            *err = path + ": cannot stat flash image: " + std::strerror(errno);
            return Result::Unusable;
        }
        // Tested before locking, so a device or a FIFO is refused without being locked.
        if (!S_ISREG(st.st_mode)) {
            *err = path + ": flash image is not a regular file" +
                   (S_ISCHR(st.st_mode) ? " (use --device for an MTD device)" : "");
            return Result::Unusable;
        }
        // Writers take the exclusive lock and readers the shared one, so several readers can hold
        // an image together but a writer holds it alone.
        int r = lock_and_verify(fd, path, writable);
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
        const std::uint64_t size = static_cast<std::uint64_t>(st.st_size);
        // Zero needs its own test because 0 % erasesize is 0. With 131072-byte blocks, 1048576
        // bytes make 8 blocks, while 1000000 bytes leave a remainder of 82496 and are refused.
        if (size == 0 || size % erasesize != 0) {
            *err = path + ": flash image size " + std::to_string(size) + " is not a whole number of " +
                   std::to_string(erasesize) + "-byte erase blocks";
            return Result::Unusable;
        }
        f->size_ = size;
        f->erasesize_ = erasesize;
        f->bad_.assign(static_cast<std::size_t>(size / erasesize), false);
        *out = std::move(f);
        return Result::Ok;
    }
    *err = path + ": replaced again and again while being opened";
    return Result::Busy;
}

// On success the returned object owns fd and will close it; on failure fd stays open and belongs
// to the caller.
std::unique_ptr<ImageFile> ImageFile::create(int fd, std::uint64_t size, std::uint32_t erasesize, std::string *err) {
    std::unique_ptr<ImageFile> f(new ImageFile);
    f->fd_ = fd;
    f->writable_ = true;
    f->size_ = size;
    f->erasesize_ = erasesize;
    f->bad_.assign(static_cast<std::size_t>(size / erasesize), false);
    // erase() checks writable_, size_, erasesize_ and bad_, so all four are set before this call.
    // Truncating first discards the old contents, and the erase then grows the file to size bytes
    // of 0xFF.
    if (::ftruncate(fd, 0) != 0 || f->erase(0, size) != 0) {
        *err = std::string("cannot write: ") + std::strerror(errno);
        f->fd_ = -1;  // the caller keeps the descriptor
        return nullptr;
    }
    return f;
}

ImageFile::~ImageFile() {
    if (fd_ >= 0)
        ::close(fd_);
}

// A block number outside the image is ignored.
void ImageFile::set_bad(int block) {
    if (block >= 0 && static_cast<std::size_t>(block) < bad_.size())
        bad_[static_cast<std::size_t>(block)] = true;
}

bool ImageFile::in_range(std::uint64_t ofs, std::uint64_t len) const {
    // Written as a subtraction because ofs + len could wrap around. With size_ 100 and ofs 90, len
    // may be at most 10; ofs 100 passes only with len 0.
    return ofs <= size_ && len <= size_ - ofs;
}

// The range must have passed in_range() first, since bad_ is indexed unchecked. With 131072-byte
// blocks, 2 bytes at offset 131071 touch blocks 0 and 1.
bool ImageFile::any_bad(std::uint64_t ofs, std::uint64_t len) const {
    // For a zero len at offset 0, ofs + len - 1 would wrap to a huge block number.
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
    // One bad block anywhere in the range fails the whole read before a byte is fetched.
    if (any_bad(static_cast<std::uint64_t>(from), len))
        return -EIO;
    int r = pread_full(fd_, buf, len, static_cast<std::uint64_t>(from));  // -EIO: the file shrank under us
    if (r)
        return r;
    *retlen = len;
    return 0;
}

int ImageFile::pwrite_all(const std::uint8_t *buf, std::size_t len, std::uint64_t ofs) {
    // Set before the write, because a write that fails may already have changed part of the file.
    dirty_ = true;
    return pwrite_full(fd_, buf, len, ofs);
}

int ImageFile::write(std::int64_t to, std::size_t len, std::size_t *retlen, const std::uint8_t *buf) {
    *retlen = 0;
    if (to < 0 || !in_range(static_cast<std::uint64_t>(to), len))
        return -EINVAL;
    if (!writable_)
        return -sim::kEROFS;
    if (any_bad(static_cast<std::uint64_t>(to), len))
        return -EIO;
    // Programming only clears bits, as on the flash the image stands for.
    std::vector<std::uint8_t> now(len);
    std::size_t got = 0;
    int r = read(to, len, &got, now.data());
    if (r)
        return r;
    // A bit that is already 0 stays 0: writing 0x3C over 0xF0 stores 0x30. Only bytes that hold
    // 0xFF take the new value unchanged.
    for (std::size_t i = 0; i < len; ++i)
        now[i] &= buf[i];
    if ((r = pwrite_all(now.data(), len, static_cast<std::uint64_t>(to))))
        return r;
    *retlen = len;
    return 0;
}

int ImageFile::erase(std::uint64_t addr, std::uint64_t len) {
    // Only whole blocks can be erased, so both the start and the length must be multiples of the
    // erase size.
    if (len == 0 || addr % erasesize_ != 0 || len % erasesize_ != 0 || !in_range(addr, len))
        return -EINVAL;
    if (!writable_)
        return -sim::kEROFS;
    if (any_bad(addr, len))
        return -EIO;
    // One shared 64 KiB buffer serves every erase, so a 131072-byte block takes two writes and
    // memory use does not grow with len.
    static const std::vector<std::uint8_t> erased(1u << 16, 0xFF);
    for (std::uint64_t done = 0; done < len;) {
        std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(erased.size(), len - done));
        int r = pwrite_all(erased.data(), n, addr + done);
        if (r)
            return r;
        done += n;
    }
    return 0;
}

int ImageFile::sync() {
    if (!dirty_)
        return 0;
    // On failure dirty_ stays set, so a later sync() tries again instead of reporting success.
    if (::fdatasync(fd_) != 0)
        return -errno;
    dirty_ = false;
    return 0;
}

}  // namespace envctl
