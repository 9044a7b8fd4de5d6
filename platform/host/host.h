// host.h - the host backend: the seam's services for a user-space program
// over real flash, as envctl ships them.
//
//   flash.h        a flash device as the seam sees it; the device table
//   image_file.h   a raw flash image file as the flash
//   mtd_device.h   a real MTD character device as the flash
//   (below)        the log and the character-device layer
//
// Memory is malloc's (requests above kKmallocMax fail, as kmalloc's do),
// user memory is the process's own, the table lock a plain mutex.  The
// simulator (platform/sim) stands on this backend for tests, fuzzers and
// benchmarks: it keeps the device table, the log and the character-device
// layer, and puts checked, counted and faulting services in place of the
// plain ones.
//
// Everything here is process-global, like the kernel it stands in for.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "../../include/env_platform.h"
#include "flash.h"

// The backend's inode and file: only what the module's seam reads.
struct env_inode {
    unsigned int minor = 0;
};
struct env_file {
    unsigned int mode = 0;
    void *private_data = nullptr;
    env_loff_t pos = 0;
};

namespace host {

// The largest env_kmalloc request that can succeed (the kernel's kmalloc
// refuses larger ones).
constexpr std::size_t kKmallocMax = std::size_t(4) << 20;

// ---- log (log.cpp) -----------------------------------------------------
// Every env_printk write is appended to the captured text.
std::string log_text();
std::vector<std::string> log_lines();  // split at '\n'; an open last line is included
void clear_log();
// Also copy every write to this function as it happens (nullptr: off).
// The sink sees the writes one at a time, in log order; a write the sink
// itself makes is captured but not sent back to it.
void set_log_sink(std::function<void(const std::string &)> sink);
// Keep only about the last `bytes` of captured text (whole lines; 0: keep
// everything, the default), so a long run's memory does not grow with it.
void set_log_limit(std::size_t bytes);

// ---- the character-device layer (chrdev.cpp) ---------------------------
// Registering a region that overlaps a registered one fails with -EBUSY;
// so does adding a device object while one is added; adding nodes while
// nodes are added fails with -EEXIST, as a second class "env" would.
struct Region {
    unsigned int major = 0, minor = 0, count = 0;
    std::string name;
};
struct Chrdev {
    std::vector<Region> regions;          // registered, in order
    Region cdev;                          // the added device object's range (count 0: none; name unused)
    const env_file_ops *ops = nullptr;    // its operations (nullptr: none added)
    int open_files = 0;                   // opened with open() and not yet released
    std::vector<std::string> nodes;       // the device nodes' names, by minor (empty: no class)
    unsigned int nodes_major = 0;
    int nodes_mtd = -1;                   // the class devices' "mtd" attribute
};
Chrdev chrdev();  // one consistent snapshot
inline bool region_registered() { return !chrdev().regions.empty(); }
inline bool cdev_added() { return chrdev().ops != nullptr; }
inline const env_file_ops *cdev_ops() { return chrdev().ops; }
inline int open_files() { return chrdev().open_files; }
inline bool nodes_added() { return !chrdev().nodes.empty(); }

// Open, read, write and release a minor of the added device as the
// character-device layer would.  open() fails with -ENODEV (-19) when no
// device object is added or the minor is outside the added range.
// open() sets inode.minor, file.mode, clears file.private_data and
// file.pos, then calls ops->open (none: success).  Like the VFS, read()
// on a file without ENV_FMODE_READ and write() without ENV_FMODE_WRITE
// fail with -kEBADF without calling the module, a missing operation gives
// -EINVAL, and with no device object added all four give -ENODEV.  read
// and write pass &file.pos; the operation moves it.
constexpr int kEBADF = 9;
constexpr int kEEXIST = 17;  // a second class of one name
int open(unsigned int minor, unsigned int mode, env_file &file, env_inode &inode);
env_ssize_t read(env_file &file, void *buf, std::size_t count);
env_ssize_t write(env_file &file, const void *buf, std::size_t count);
int release(env_file &file, env_inode &inode);

}  // namespace host
