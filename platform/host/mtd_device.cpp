// The MTD character device backend.  Errors come back as negative errno
// values, as the kernel's MTD layer would give them to the module.
#include "mtd_device.h"

#include "image_file.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <vector>

#include <mtd/mtd-user.h>

namespace host {

namespace {

// The partition's name from sysfs (/sys/class/mtd/mtdN/name), else "".
std::string sysfs_name(int fd) {
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode))
        return "";
    // mtdchar gives mtdN the minor 2N (and mtdNro 2N+1).
    std::string p = "/sys/class/mtd/mtd" + std::to_string(minor(st.st_rdev) / 2) + "/name";
    int nfd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
    if (nfd < 0)
        return "";
    char buf[128];
    ssize_t n = ::read(nfd, buf, sizeof buf - 1);
    ::close(nfd);
    if (n <= 0)
        return "";
    std::string s(buf, static_cast<std::size_t>(n));
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r'))
        s.pop_back();
    return s;
}

// Where the kernel's sysfs is (a test build may point it elsewhere).
std::string sysfs_root() {
#ifdef ENVCTL_TEST_HOOKS
    if (const char *r = std::getenv("ENVCTL_TEST_SYSFS"))
        return r;
#endif
    return "/sys";
}

// The number of the flash device a loaded env module holds (the "mtd"
// attribute of its devices, /sys/class/env/NAME/mtd), or -1 when none is
// loaded (or it is a module without the attribute).
int module_mtd() {
    const std::string dir = sysfs_root() + "/class/env/";
    for (const char *node : {"env", "env0", "env-set", "env-bulk"}) {
        int fd = ::open((dir + node + "/mtd").c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            continue;
        char buf[32];
        ssize_t n = ::read(fd, buf, sizeof buf - 1);
        ::close(fd);
        if (n <= 0)
            continue;
        buf[n] = '\0';
        char *end = nullptr;
        errno = 0;
        long v = std::strtol(buf, &end, 10);
        if (errno || end == buf || (*end && *end != '\n') || v < 0 || v > INT_MAX)
            continue;
        return static_cast<int>(v);
    }
    return -1;
}

}  // namespace

std::unique_ptr<MtdDevice> MtdDevice::open(const std::string &path, bool writable, std::string *err,
                                           OpenError *why, bool writer_check) {
    *why = OpenError::Unusable;
    // What the path names, before it is opened: a device of another kind
    // may act on an open alone (a watchdog starts counting), so only an
    // MTD character device is opened at all.
    struct stat named;
    if (::stat(path.c_str(), &named) != 0) {
        *err = std::string("cannot open: ") + std::strerror(errno);
        return nullptr;
    }
    if (!S_ISCHR(named.st_mode) || major(named.st_rdev) != kMtdCharMajor) {
        *err = "not an MTD character device (use --image for an image file)";
        return nullptr;
    }
    // mtdchar gives mtdN the minors 2N (read-write) and 2N+1 (read-only).
    const int num = static_cast<int>(minor(named.st_rdev) / 2);
    if (writable && writer_check && module_mtd() == num) {
        *why = OpenError::Held;
        *err = "busy: the env module holds mtd" + std::to_string(num) +
               " (its nodes /dev/env, /dev/env-set and /dev/env-bulk): use envctl --module, or "
               "--force-device if nothing uses them";
        return nullptr;
    }
    // Not blocking in open(): a FIFO put in the device's place is refused
    // below.
    int fd = open_no_wait(path, writable ? O_RDWR : O_RDONLY);
    if (fd < 0) {
        int e = errno;
        if (e == EBUSY)
            *why = OpenError::Busy;
        *err = std::string("cannot open: ") + std::strerror(e);
        return nullptr;
    }
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode) || st.st_rdev != named.st_rdev) {
        *err = "not an MTD character device (use --image for an image file)";
        ::close(fd);
        return nullptr;
    }
    struct mtd_info_user info;
    std::memset(&info, 0, sizeof info);
    if (::ioctl(fd, MEMGETINFO, &info) != 0) {
        *err = std::string("not an MTD character device: MEMGETINFO failed: ") + std::strerror(errno);
        ::close(fd);
        return nullptr;
    }
    std::unique_ptr<MtdDevice> d(new MtdDevice);
    d->fd_ = fd;
    d->num_ = static_cast<unsigned int>(num);
    d->size_ = info.size;
    d->erasesize_ = info.erasesize;
    d->writesize_ = info.writesize ? info.writesize : 1;
    d->nand_ = info.type == MTD_NANDFLASH || info.type == MTD_MLCNANDFLASH;
    d->writeable_ = (info.flags & MTD_WRITEABLE) != 0;
    d->name_ = sysfs_name(fd);
    if (d->name_.empty())
        d->name_ = path;
    *why = OpenError::None;
    return d;
}

MtdDevice::~MtdDevice() {
    if (fd_ >= 0)
        ::close(fd_);
    if (lock_fd_ >= 0)
        ::close(lock_fd_);
}

int lock_mtd_partition(unsigned int num, bool exclusive, std::string *what) {
    // The lock of a node's descriptor covers only that node's inode: two
    // nodes of one partition would let two savers interleave.  The
    // device's sysfs folder is one inode per partition for as long as it
    // is held open.
    *what = sysfs_root() + "/dev/char/" + std::to_string(MtdDevice::kMtdCharMajor) + ":" + std::to_string(2 * num);
    int fd = ::open(what->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0 && (errno == ENOENT || errno == ENOTDIR)) {
        std::string dir = "/run/lock";
#ifdef ENVCTL_TEST_HOOKS
        if (const char *d = std::getenv("ENVCTL_TEST_LOCK_DIR"))
            dir = d;
#endif
        *what = dir + "/envctl-mtd" + std::to_string(num) + ".lock";
        fd = ::open(what->c_str(), O_RDONLY | O_CREAT | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK | O_CLOEXEC, 0644);
        struct stat st;
        if (fd >= 0 && (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))) {
            ::close(fd);
            errno = EINVAL;
            fd = -1;
        }
    }
    if (fd < 0)
        return -errno;
    if (::flock(fd, (exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB) != 0) {
        int e = errno;
        ::close(fd);
        return e == EWOULDBLOCK ? -EWOULDBLOCK : -e;
    }
    return fd;
}

int MtdDevice::lock_partition(bool exclusive, std::string *what) {
    int fd = lock_mtd_partition(num_, exclusive, what);
    if (fd < 0)
        return -fd;
    if (lock_fd_ >= 0)
        ::close(lock_fd_);
    lock_fd_ = fd;
    return 0;
}

int MtdDevice::block_isbad(std::int64_t ofs) {
    // NOR, RAM and the like have no bad blocks.
    if (!nand_)
        return 0;
    loff_t o = ofs;
    int r = ::ioctl(fd_, MEMGETBADBLOCK, &o);
    if (r < 0)
        return -errno;
    return r > 0 ? 1 : 0;
}

int MtdDevice::read(std::int64_t from, std::size_t len, std::size_t *retlen, std::uint8_t *buf) {
    *retlen = 0;
    // read() on an MTD character device hands out the data of a NAND page
    // whose ECC could not correct it and reports success; the kernel's
    // mtd_read() returns -EBADMSG for it, and a load passes such a block
    // over.  The partition's count of uncorrectable errors tells them apart.
    // (Corrected bitflips leave good data and count as success, as they do
    // for the module.)
    struct mtd_ecc_stats before;
    const bool ecc = nand_ && ::ioctl(fd_, ECCGETSTATS, &before) == 0;
    int r = pread_full(fd_, buf, len, static_cast<std::uint64_t>(from));  // -EIO: past the end of the partition
    if (r)
        return r;
    *retlen = len;
    struct mtd_ecc_stats after;
    if (ecc && ::ioctl(fd_, ECCGETSTATS, &after) == 0 && after.failed != before.failed)
        return -EBADMSG;
    return 0;
}

int MtdDevice::write(std::int64_t to, std::size_t len, std::size_t *retlen, const std::uint8_t *buf) {
    *retlen = 0;
    // NAND programs whole pages: round the write up to the page size with
    // erased bytes, which leaves the rest of the block as the erase left it.
    std::vector<std::uint8_t> padded;
    const std::uint8_t *src = buf;
    std::size_t total = len;
    if (writesize_ > 1 && len % writesize_ != 0) {
        total = (len / writesize_ + 1) * writesize_;
        if (total > erasesize_)
            return -EINVAL;
        padded.assign(total, 0xFF);
        std::memcpy(padded.data(), buf, len);
        src = padded.data();
    }
    int r = pwrite_full(fd_, src, total, static_cast<std::uint64_t>(to));
    if (r)
        return r;
    *retlen = len;
    return 0;
}

int MtdDevice::erase(std::uint64_t addr, std::uint64_t len) {
    struct erase_info_user64 e64;
    std::memset(&e64, 0, sizeof e64);
    e64.start = addr;
    e64.length = len;
    if (::ioctl(fd_, MEMERASE64, &e64) == 0)
        return 0;
    if (errno != ENOTTY && errno != EINVAL)
        return -errno;
    // Older kernels: the 32-bit request.
    if (addr > 0xffffffffu || len > 0xffffffffu)
        return -EINVAL;
    struct erase_info_user e32;
    e32.start = static_cast<std::uint32_t>(addr);
    e32.length = static_cast<std::uint32_t>(len);
    if (::ioctl(fd_, MEMERASE, &e32) == 0)
        return 0;
    return -errno;
}

}  // namespace host
