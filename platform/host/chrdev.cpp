// chrdev.cpp - the character-device layer: device number regions, the one
// device object with its operations, the file-object accessors, and the
// open / read / write / release envctl (or a test) makes as the VFS would.
#include <mutex>

#include "chrdev.h"
#include "host.h"
#include "state.h"

namespace {

struct Registry {
    std::mutex mu;
    host::Chrdev now;  // what chrdev() hands out
};

Registry &reg() { return host::detail::state<Registry>(); }

// The ops table of the added device object, or nullptr.  (The kernel
// copies it into the file at open; as the module cannot go away while a
// file is open, the added table is the same thing.)
const env_file_ops *current_ops() {
    Registry &r = reg();
    std::lock_guard<std::mutex> g(r.mu);
    return r.now.ops;
}

void count_open(int delta) {
    Registry &r = reg();
    std::lock_guard<std::mutex> g(r.mu);
    r.now.open_files += delta;
}

}  // namespace

extern "C" {

// ---- file objects ---------------------------------------------------

unsigned int env_inode_minor(const struct env_inode *inode) { return inode->minor & 0xFFFFFu; }
unsigned int env_file_mode(const struct env_file *file) { return file->mode & (ENV_FMODE_READ | ENV_FMODE_WRITE); }
void *env_file_private(const struct env_file *file) { return file->private_data; }
void env_file_set_private(struct env_file *file, void *data) { file->private_data = data; }

}  // extern "C"

namespace host {

Chrdev chrdev() {
    Registry &r = reg();
    std::lock_guard<std::mutex> g(r.mu);
    return r.now;
}

namespace detail {

// ---- device numbers and the device object -----------------------------

int add_region(unsigned int major, unsigned int minor, unsigned int count, const char *name) {
    Registry &r = reg();
    std::lock_guard<std::mutex> g(r.mu);
    for (const Region &x : r.now.regions) {
        // Overlap of [minor, minor + count) with the region's minors.
        if (x.major == major && minor < x.minor + x.count && x.minor < minor + count)
            return -ENV_EBUSY;
    }
    r.now.regions.push_back(Region{major, minor, count, name ? name : ""});
    return 0;
}

void remove_region(unsigned int major, unsigned int minor, unsigned int count) {
    Registry &r = reg();
    std::lock_guard<std::mutex> g(r.mu);
    auto &v = r.now.regions;
    for (auto it = v.begin(); it != v.end(); ++it) {
        if (it->major == major && it->minor == minor && it->count == count) {
            v.erase(it);
            return;
        }
    }
    // Like the kernel: an unknown region is ignored.
}

int add_cdev(const env_file_ops *ops, unsigned int major, unsigned int minor, unsigned int count) {
    Registry &r = reg();
    std::lock_guard<std::mutex> g(r.mu);
    if (r.now.ops)
        return -ENV_EBUSY;
    if (!ops)
        return -ENV_EINVAL;
    r.now.ops = ops;
    r.now.cdev = Region{major, minor, count, ""};
    return 0;
}

void remove_cdev() {
    Registry &r = reg();
    std::lock_guard<std::mutex> g(r.mu);
    r.now.ops = nullptr;
    r.now.cdev = Region{};
}

// ---- the device nodes ---------------------------------------------------

int add_nodes(unsigned int major, const char *const *names, unsigned int count, int mtd_num) {
    Registry &r = reg();
    std::lock_guard<std::mutex> g(r.mu);
    if (!r.now.nodes.empty())
        return -kEEXIST;
    if (count == 0 || count > ENV_NODES_MAX)
        return -ENV_EINVAL;
    for (unsigned int i = 0; i < count; ++i)
        r.now.nodes.emplace_back(names[i]);
    r.now.nodes_major = major;
    r.now.nodes_mtd = mtd_num;
    return 0;
}

void remove_nodes() {
    Registry &r = reg();
    std::lock_guard<std::mutex> g(r.mu);
    r.now.nodes.clear();
    r.now.nodes_major = 0;
    r.now.nodes_mtd = -1;
}

}  // namespace detail

// ---- the files ------------------------------------------------------

int open(unsigned int minor, unsigned int mode, env_file &file, env_inode &inode) {
    const env_file_ops *ops;
    {
        Registry &r = reg();
        std::lock_guard<std::mutex> g(r.mu);
        const Region &c = r.now.cdev;
        if (!r.now.ops || minor < c.minor || minor - c.minor >= c.count)
            return -ENV_ENODEV;
        ops = r.now.ops;
    }
    inode.minor = minor;
    file.mode = mode;
    file.private_data = nullptr;
    file.pos = 0;
    int ret = ops->open ? ops->open(&inode, &file) : 0;
    if (ret == 0)
        count_open(1);
    return ret;
}

namespace {

// What the VFS checks before a read or write reaches the module: 0, or
// the error the caller gets instead.
env_ssize_t refused(const env_file_ops *ops, const env_file &file, unsigned int mode, bool has_op,
                    std::size_t count) {
    if (!ops)
        return -ENV_ENODEV;
    if (!(file.mode & mode))
        return -kEBADF;
    if (!has_op)
        return -ENV_EINVAL;
    if (static_cast<env_ssize_t>(count) < 0 || file.pos < 0)
        return -ENV_EINVAL;
    return 0;
}

}  // namespace

env_ssize_t read(env_file &file, void *buf, std::size_t count) {
    const env_file_ops *ops = current_ops();
    if (env_ssize_t e = refused(ops, file, ENV_FMODE_READ, ops && ops->read, count))
        return e;
    return ops->read(&file, static_cast<char *>(buf), count, &file.pos);
}

env_ssize_t write(env_file &file, const void *buf, std::size_t count) {
    const env_file_ops *ops = current_ops();
    if (env_ssize_t e = refused(ops, file, ENV_FMODE_WRITE, ops && ops->write, count))
        return e;
    return ops->write(&file, static_cast<const char *>(buf), count, &file.pos);
}

int release(env_file &file, env_inode &inode) {
    const env_file_ops *ops = current_ops();
    if (!ops)
        return -ENV_ENODEV;
    int ret = ops->release ? ops->release(&inode, &file) : 0;
    count_open(-1);
    return ret;
}

}  // namespace host
