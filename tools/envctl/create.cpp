// create: a new image file, or a provisioned device, holding a first copy.
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <csignal>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>
#include <vector>

#include "flash.h"
#include "hooks.h"
#include "options.h"
#include "scan.h"
#include "status.h"
#include "text.h"

namespace envctl {

namespace {

// A fresh image of our own: every line set by the module's editor into an
// empty list, then written as the first copy of a ring by the store.
class NewCopy {
public:
    NewCopy() : image_(ENV_IMAGE_SIZE, 0) {}
    int fill(const Options &o, const std::string &label, const std::vector<std::string> &lines) {
        for (const std::string &l : lines) {
            int e = set_env(env_image_data(image_.data()), l.c_str());
            if (e == -ENV_ENOSPC)
                return report(kNoFit, label,
                              "does not fit in the " + std::to_string(ENV_DATA_SIZE) + "-byte data area");
            if (e)
                return write_error(o, e);
        }
        return kOk;
    }
    // Writes the copy, sequence 0, to the first good block after `after`
    // (-1: the first good one) of the installed flash; block() is where.
    int save_after(int after) {
        StoreView v;
        if (!v.st.mtd)
            return -ENV_ENODEV;
        return env_store_first_copy(&v.st, image_.data(), after, &block_);
    }
    int block() const { return block_; }

private:
    std::vector<env_u8> image_;
    env_s32 block_ = -1;
};

int create_input(const Options &o, NewCopy *copy) {
    if (!o.from_set)
        return kOk;
    std::string content;
    std::vector<std::string> lines;
    int r = read_input(o.from, &content);
    if (r || (r = parse_assignments(o.from, content, &lines)))
        return r;
    return copy->fill(o, o.from == "-" ? "standard input" : o.from, lines);
}

// ---- the new file -------------------------------------------------------

// A named temporary (only where O_TMPFILE cannot be had) is removed when
// any signal whose default is to end the process ends the run.
char g_temp[PATH_MAX];
volatile std::sig_atomic_t g_temp_set = 0;

extern "C" void remove_temp_and_die(int sig) {
    if (g_temp_set)
        ::unlink(g_temp);
    ::signal(sig, SIG_DFL);
    ::raise(sig);
}

// Every signal whose default action ends the process (the real-time ones
// are added where they are used).
const int kCleanupSignals[] = {SIGHUP,  SIGINT,  SIGQUIT,   SIGILL,  SIGTRAP, SIGABRT, SIGBUS,
                               SIGFPE,  SIGUSR1, SIGSEGV,   SIGUSR2, SIGPIPE, SIGALRM, SIGTERM,
#ifdef SIGSTKFLT
                               SIGSTKFLT,
#endif
#ifdef SIGPWR
                               SIGPWR,
#endif
                               SIGXCPU, SIGXFSZ, SIGVTALRM, SIGPROF, SIGIO,   SIGSYS};

template <typename F> void each_cleanup_signal(F f) {
    for (int s : kCleanupSignals)
        f(s);
    for (int s = SIGRTMIN; s <= SIGRTMAX; ++s)
        f(s);
}

// Blocks the signals above while held (a name being made or moved must
// not be half-handled by the handler).
class SignalBlock {
public:
    SignalBlock() {
        sigset_t set;
        sigemptyset(&set);
        each_cleanup_signal([&set](int s) { sigaddset(&set, s); });
        sigprocmask(SIG_BLOCK, &set, &old_);
    }
    ~SignalBlock() { sigprocmask(SIG_SETMASK, &old_, nullptr); }

private:
    sigset_t old_;
};

// The handler for every such signal that is not ignored (an ignored one,
// as nohup leaves SIGHUP, stays ignored).
void catch_cleanup_signals() {
    each_cleanup_signal([](int s) {
        struct sigaction now;
        if (::sigaction(s, nullptr, &now) != 0 || now.sa_handler == SIG_IGN)
            return;
        struct sigaction sa;
        std::memset(&sa, 0, sizeof sa);
        sa.sa_handler = remove_temp_and_die;
        sigemptyset(&sa.sa_mask);
        ::sigaction(s, &sa, nullptr);
    });
}

void set_temp(const std::string &name) {
    std::strncpy(g_temp, name.c_str(), sizeof g_temp - 1);
    g_temp_set = !name.empty();
}

struct NewFile {
    int fd = -1;
    std::string named;  // the temporary's name; "" for an unnamed one
    ~NewFile() {
        if (!named.empty()) {
            SignalBlock b;
            ::unlink(named.c_str());
            set_temp("");
        }
    }
};

std::string folder_of(const std::string &path) {
    std::size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string proc_fd(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

// A name beside `path` ending in `suffix`, within the folder's limit on a
// name's length however long the image's own name is.
std::string temp_name(const std::string &path, const std::string &suffix) {
    const std::string folder = folder_of(path);
    const std::size_t slash = path.rfind('/');
    std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    // The file system's limit (what pathconf's _PC_NAME_MAX reads, without
    // the mount table parser it links in).
    struct statfs fs;
    long max = ::statfs(folder.c_str(), &fs) == 0 ? static_cast<long>(fs.f_namelen) : 0;
    if (max <= 0)
        max = NAME_MAX;
    const std::size_t room = static_cast<std::size_t>(max) > suffix.size() + 1 ? static_cast<std::size_t>(max) - suffix.size() : 1;
    if (base.size() > room)
        base.resize(room);
    return (slash == std::string::npos ? std::string() : path.substr(0, slash + 1)) + base + suffix;
}

// An unnamed file in the image's folder (linked in by name at the end), or
// else a named temporary beside the image.
int make_new_file(const Options &o, const std::string &path, NewFile *nf) {
    if (!host::hooks::no_tmpfile()) {
        nf->fd = ::open(folder_of(path).c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0666);
        // Linking it in goes through /proc (not mounted early on a board).
        if (nf->fd >= 0 && ::access(proc_fd(nf->fd).c_str(), F_OK) == 0)
            return kOk;
        if (nf->fd >= 0)
            ::close(nf->fd);
        nf->fd = -1;
    }
    catch_cleanup_signals();
    std::string tmp = temp_name(path, ".XXXXXX");
    std::vector<char> tmpl(tmp.begin(), tmp.end());
    tmpl.push_back('\0');
    {
        SignalBlock b;
        nf->fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
        if (nf->fd < 0)
            return report(kUnusable, o.image, with_errno("cannot create", errno));
        nf->named = tmpl.data();
        set_temp(nf->named);
    }
    mode_t mask = ::umask(0);
    ::umask(mask);
    ::fchmod(nf->fd, 0666 & ~mask);
    return kOk;
}

// Makes sure a new name in the image's folder survives a power cut: 0 or
// the errno of the failure.
int sync_folder(const std::string &image) {
    int d = ::open(folder_of(image).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (d < 0)
        return errno;
    int e = host::hooks::fail_dir_sync();
    if (!e && ::fsync(d) != 0)
        e = errno;
    ::close(d);
    // A folder's fsync is not supported everywhere; that is no failure.
    return e == EINVAL ? 0 : e;
}

const char kExistsText[] = "exists already; --force replaces it (its environment is lost)";

// Puts the finished file in place as the image: whole, in one step.
int publish(const Options &o, const std::string &path, NewFile *nf) {
    SignalBlock b;
    int status = kOk;
    if (nf->named.empty() && !o.force) {
        if (::linkat(AT_FDCWD, proc_fd(nf->fd).c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) != 0)
            status = errno == EEXIST ? report(kExists, o.image, kExistsText)
                                     : report(kUnusable, o.image, with_errno("cannot create", errno));
    } else if (nf->named.empty()) {
        // A name can only be given to a new file, so a name of its own
        // first, then moved over the old image.
        for (int i = 0; i < 100; ++i) {
            std::string name = temp_name(path, ".new-" + std::to_string(::getpid()) + "-" + std::to_string(i));
            if (::linkat(AT_FDCWD, proc_fd(nf->fd).c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0) {
                nf->named = name;
                set_temp(name);
                break;
            }
            if (errno != EEXIST)
                return report(kUnusable, o.image, with_errno("cannot create", errno));
        }
    }
    if (status == kOk && !nf->named.empty()) {
        if (o.force) {
            if (::rename(nf->named.c_str(), path.c_str()) != 0)
                status = report(kUnusable, o.image, with_errno("cannot replace", errno));
            else {
                nf->named.clear();
                set_temp("");
            }
        } else if (::link(nf->named.c_str(), path.c_str()) != 0) {
            status = errno == EEXIST ? report(kExists, o.image, kExistsText)
                                     : report(kUnusable, o.image, with_errno("cannot create", errno));
        }
    }
    // Status 0 promises the image survives a power cut.
    if (status == kOk)
        if (int e = sync_folder(path))
            status = report(kFlash, o.image, with_errno("flash failure: cannot sync the image's folder", e));
    return status;
}

int create_image(const Options &given) {
    // --force without --size keeps the size of the image it replaces, in
    // blocks of the size given, else of the default for that size
    // (decide_erase_size(): the largest power of two up to the default
    // that divides it).
    Options o = given;
    struct stat old_st;
    if (o.force && !o.size_set && ::stat(o.image.c_str(), &old_st) == 0 && S_ISREG(old_st.st_mode) &&
        old_st.st_size > 0) {
        o.size = static_cast<std::uint64_t>(old_st.st_size);
        EraseSizeAsk ask;
        ask.given = o.erase_size_set ? o.erase_size : 0;
        ask.size = o.size;
        const EraseSize d = decide_erase_size(ask);
        // No default fits: the size check below refuses it in 16K blocks.
        o.erase_size = d.status == kOk ? d.bytes : ENV_IMAGE_SIZE;
    }
    const std::uint64_t size = o.size;
    if (size % o.erase_size != 0 || size < o.erase_size)
        return usage_error("size " + std::to_string(size) + " is not a whole number of " +
                           std::to_string(o.erase_size) + "-byte erase blocks");
    if (size >> 32)
        return usage_error("size " + std::to_string(size) + " is 4 GiB or more");
    const int blocks = static_cast<int>(size / o.erase_size);
    int r = check_bad_blocks(o, blocks);
    if (r)
        return r;
    if (static_cast<int>(o.bad_blocks.size()) >= blocks) {
        std::vector<bool> bad(static_cast<std::size_t>(blocks), false);
        for (long b : o.bad_blocks)
            bad[static_cast<std::size_t>(b)] = true;
        bool any_good = false;
        for (bool b : bad)
            any_good = any_good || !b;
        if (!any_good)
            return usage_error("every block is bad: no room for a copy");
    }

    // An image reached through a symlink is replaced in place, where the
    // link leads.
    std::string path = o.image;
    struct stat st;
    bool exists = ::lstat(path.c_str(), &st) == 0;
    if (!exists && errno != ENOENT)
        return report(kUnusable, o.image, with_errno("cannot check", errno));
    if (exists && S_ISLNK(st.st_mode)) {
        char *real = ::realpath(o.image.c_str(), nullptr);
        if (!real)
            return report(kUnusable, o.image, with_errno("cannot follow the symbolic link", errno));
        path = real;
        std::free(real);
        if (::stat(path.c_str(), &st) != 0)
            return report(kUnusable, o.image, with_errno("cannot check", errno));
    }

    // The old image stays locked until the new one is in place: a run that
    // opened it meanwhile finds, once it has the lock, that the path names
    // another file, and opens that one.
    if (exists && !S_ISREG(st.st_mode))
        return report(kUnusable, o.image, "exists and is not a regular file (use --device for an MTD device)");
    if (exists && !o.force)
        return report(kExists, o.image, kExistsText);
    // The input is read before the lock is taken.
    NewCopy copy;
    if ((r = create_input(o, &copy)))
        return r;
    int old = -1;
    if (exists) {
        for (int attempt = 0; attempt < 100 && old < 0; ++attempt) {
            old = open_no_wait(path, O_RDONLY);
            if (old < 0)
                return report(kUnusable, o.image, with_errno("cannot open", errno));
            int e = lock_and_verify(old, path, true);
            if (e == 0)
                break;
            ::close(old);
            old = -1;
            if (e == EWOULDBLOCK)
                return report(kBusy, o.image, "busy: another envctl is using it");
            if (e != ESTALE)
                return report(kUnusable, o.image, with_errno("cannot lock", e));
        }
        if (old < 0)
            return report(kBusy, o.image, "replaced again and again while being opened");
    }
    struct CloseOld {
        int fd;
        ~CloseOld() {
            if (fd >= 0)
                ::close(fd);
        }
    } close_old{old};

    NewFile nf;
    if ((r = make_new_file(o, path, &nf)))
        return r;
    // The replaced image's owner, group and mode (a new one has the umask's).
    if (old >= 0) {
        struct stat held;
        if (::fstat(old, &held) != 0)
            return report(kUnusable, o.image, with_errno("cannot stat", errno));
        if (::fchown(nf.fd, held.st_uid, held.st_gid) != 0)
            return report(kUnusable, o.image, with_errno("cannot keep the image's owner and group", errno));
        if (::fchmod(nf.fd, held.st_mode & 07777) != 0)
            return report(kUnusable, o.image, with_errno("cannot keep the image's mode", errno));
    }
    Flash f;
    std::string err;
    f.image = ImageFile::create(nf.fd, size, o.erase_size, &err);
    if (!f.image) {
        ::close(nf.fd);
        return report(kFlash, o.image, err);
    }
    for (long b : o.bad_blocks)
        f.image->set_bad(static_cast<int>(b));
    f.dev = f.image.get();
    f.install();
    {
        Module m;
        if ((r = start_module(o, &m)))
            return r;
        int e = copy.save_after(-1);
        if (e)
            return flash_failure(o, "while writing the first copy", e);
    }
    int e = f.sync();
    if (e)
        return report(kFlash, o.image, with_errno("flash failure: cannot sync the image", -e));
    host::hooks::pause_in_create();
    return publish(o, path, &nf);
}

// Provisions a device (an MTD partition, or a block device named by
// --image): the first copy in the first good block, every other good block
// erased.  No moment leaves the device without a valid copy: a
// load finds the old environment or the new one.
int create_device(const Options &o) {
    if (o.size_set)
        return usage_error("--size is for images; a device has its own size");
    NewCopy copy;
    int r = create_input(o, &copy);
    if (r)
        return r;

    Session s;
    if ((r = s.open(o, true)))
        return r;
    std::vector<Row> rows;
    int chosen = -1;
    if ((r = scan_blocks(o, &rows, &chosen)))
        return r;
    std::vector<int> good, valid, unread;
    for (const Row &row : rows) {
        if (row.state != BlockState::Bad)
            good.push_back(row.block);
        if (row.state == BlockState::Valid)
            valid.push_back(row.block);
        if (row.state == BlockState::Unreadable)
            unread.push_back(row.block);
    }
    if (!valid.empty() && !o.force)
        return report(kExists, o.target(),
                      "holds a valid environment copy (a load chooses block " + std::to_string(chosen) +
                          "); --force replaces it (its environment is lost)");
    // A block that could not be read may hold the environment.
    if (!unread.empty() && !o.force)
        return report(kExists, o.target(),
                      "block " + std::to_string(unread[0]) +
                          " could not be read and may hold an environment copy; --force replaces it "
                          "(an environment there is lost)");
    if (good.empty())
        return report(kFlash, o.target(), "no good block: every erase block is bad");
    const int first = good[0];

    // The only valid copy sits where the new one goes: put the new one
    // elsewhere first, so that erasing the first block loses nothing.
    if (valid.size() == 1 && valid[0] == first && good.size() > 1) {
        int e = copy.save_after(first);
        if (e)
            return flash_failure(o, "while writing the new copy", e);
    }
    int e = copy.save_after(-1);
    if (e)
        return flash_failure(o, "while writing the new copy", e);
    if (copy.block() != first)
        return report(kInternal, o.target(), "the first copy went to block " + std::to_string(copy.block()));

    int failed = -1, failed_err = 0;
    {
        StoreView v;
        if (!v.st.mtd)
            return report(kInternal, o.target(), "flash device not installed");
        for (int b : good) {
            if (b == first)
                continue;
            struct env_erase_info ei;
            std::memset(&ei, 0, sizeof ei);
            ei.addr = static_cast<env_u64>(v.offset(b));
            ei.len = v.erasesize();
            int x = env_mtd_erase(v.st.mtd, &ei);
            if (x && failed < 0) {
                failed = b;
                failed_err = x;
            }
        }
    }
    if (failed >= 0)
        return report(kFlash, o.target(),
                      "flash failure: erase of block " + std::to_string(failed) + " failed (err " +
                          std::to_string(failed_err) + "); an old copy there may still be loaded");

    if ((r = scan_blocks(o, &rows, &chosen)))
        return r;
    if (chosen != first)
        return report(kFlash, o.target(), "flash failure: the new copy in block " + std::to_string(first) +
                                            " does not read back as the one a load chooses");
    return kOk;
}

}  // namespace

int cmd_create(const Options &o) {
    if (!o.args.empty())
        return usage_error("create takes no arguments besides its options");
    // A block device is provisioned in place, as an MTD partition is.
    struct stat st;
    const bool block = !o.device_set && ::stat(o.image.c_str(), &st) == 0 && S_ISBLK(st.st_mode);
    return o.device_set || block ? create_device(o) : create_image(o);
}

}  // namespace envctl
