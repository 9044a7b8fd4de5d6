// The commands through the loaded module's nodes.  No lock of envctl's own:
// the module lets one open at a time hold its environment and refuses the
// others (EBUSY), whoever they are.
#include "module_nodes.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "env.h"
#include "hooks.h"
#include "image_file.h"
#include "status.h"
#include "text.h"

namespace envctl {

namespace {

// Closes the descriptor when dropped.
struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0)
            ::close(fd);
    }
};

// The env module's character major.
constexpr unsigned int kEnvMajor = 67;

bool is_module_node(const struct stat &st) {
    if (S_ISCHR(st.st_mode) && major(st.st_rdev) == kEnvMajor)
        return true;
    return host::hooks::module_nodes_plain() && S_ISREG(st.st_mode);
}

// Only the module's own character device is read or written: a regular
// file left at the node's path would take every change with success, a
// FIFO would hang, /dev/null would read as an empty list.  Checked before
// the open (a device of another kind may act on an open alone), and again
// on what was opened (never waiting in open()).
int open_node(const std::string &node, int flags, Fd *fd) {
    struct stat named;
    if (::stat(node.c_str(), &named) != 0)
        return module_error(node, errno, true);
    const std::string not_node = "not the env module's node (a character device of major " +
                                 std::to_string(kEnvMajor) + "): is the env module loaded (modprobe env)?";
    if (!is_module_node(named))
        return report(kUnusable, node, not_node);
    fd->fd = host::open_no_wait(node, flags);
    if (fd->fd < 0)
        return module_error(node, errno, true);
    struct stat st;
    if (::fstat(fd->fd, &st) != 0 || !is_module_node(st) || st.st_rdev != named.st_rdev ||
        st.st_ino != named.st_ino || st.st_dev != named.st_dev)
        return report(kUnusable, node, not_node);
    return kOk;
}

// The whole text of the read node.
int read_text(std::string *text) {
    const std::string node = module_node_dir() + "/env";
    Fd fd;
    int r = open_node(node, O_RDONLY, &fd);
    if (r)
        return r;
    char buf[4096];
    for (;;) {
        ssize_t n = ::read(fd.fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return module_error(node, errno, false);
        if (n == 0)
            return kOk;
        text->append(buf, static_cast<std::size_t>(n));
    }
}

}  // namespace

std::string module_node_dir() {
#ifdef ENVCTL_TEST_HOOKS
    if (const char *d = std::getenv("ENVCTL_TEST_NODES"))
        return d;
#endif
    return "/dev";
}

int module_error(const std::string &node, int err, bool opening) {
    switch (err) {
    case ENOENT:
    case ENXIO:
    case ENODEV:
        return report(kUnusable, node, with_errno("cannot open: is the env module loaded (modprobe env)?", err));
    case EBUSY:
        return report(kBusy, node, "busy: the environment is held by another user of the module");
    case EINVAL:
        if (opening)
            return report(kNoCopy, node, "no valid environment copy on the module's partition (or no good block)");
        return report(kBadLine, node, "a line without \"=\"");
    case ENOSPC:
        return report(kNoFit, node,
                      "the environment does not fit in its " + std::to_string(ENV_DATA_SIZE) + "-byte data area");
    case EFBIG:
        return report(kNoFit, node, "more than " + std::to_string(ENV_BULK_WRITE_MAX) + " bytes in one write");
    case ENOMEM:
        return report(kInternal, node, "out of memory in the module");
    case EFAULT:
        return report(kInternal, node, "the module could not copy the data");
    case EACCES:
    case EPERM:
    case EROFS:
        return report(kUnusable, node, with_errno("cannot open", err));
    default:
        // The load's or the save's flash failure (EIO and the like).
        return report(kFlash, node, with_errno(opening ? "flash failure while loading" : "flash failure while saving",
                                               err));
    }
}

int module_print() {
    std::string text;
    int r = read_text(&text);
    return r ? r : write_stdout(text);
}

int module_get(const std::string &name) {
    std::string text;
    int r = read_text(&text);
    if (r)
        return r;
    // The first line that starts with NAME= (the module's own lookup takes
    // the first entry of that name, too).
    const std::string key = name + "=";
    for (std::size_t at = 0; at < text.size();) {
        std::size_t end = text.find('\n', at);
        if (end == std::string::npos)
            end = text.size();
        if (text.compare(at, key.size(), key) == 0)
            return write_stdout(text.substr(at + key.size(), end - at - key.size()) + "\n");
        at = end + 1;
    }
    return report(kNotSet, module_node_dir() + "/env", name + " is not set");
}

int module_bulk_write(const std::string &payload) {
    const std::string node = module_node_dir() + "/env-bulk";
    if (payload.size() > ENV_BULK_WRITE_MAX)
        return report(kNoFit, node,
                      "more than " + std::to_string(ENV_BULK_WRITE_MAX) + " bytes of assignments in one write");
    Fd fd;
    int r = open_node(node, O_WRONLY, &fd);
    if (r)
        return r;
    if (payload.empty())
        return kOk;
    // One write: the module applies every line and saves once.
    ssize_t n;
    do
        n = ::write(fd.fd, payload.data(), payload.size());
    while (n < 0 && errno == EINTR);
    if (n < 0)
        return module_error(node, errno, false);
    if (static_cast<std::size_t>(n) != payload.size())
        return report(kInternal, node,
                      "the module took " + std::to_string(n) + " of " + std::to_string(payload.size()) + " bytes");
    return kOk;
}

}  // namespace envctl
