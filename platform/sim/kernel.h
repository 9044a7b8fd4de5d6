// kernel.h - the simulated kernel services behind the seam, each with its
// own state and lock: memory, the log, user memory, the table lock, and
// the character-device layer (device numbers, the device object and the
// files opened through it).  What a test can arm, inspect or drive.
//
// Everything here is process-global, like the kernel it stands in for.
// Tests call sim::reset() between cases.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "../env_platform.h"

// The backend's inode and file: only what the module's seam reads.
struct env_inode {
    unsigned int minor = 0;
};
struct env_file {
    unsigned int mode = 0;
    void *private_data = nullptr;
    env_loff_t pos = 0;
};

namespace sim {

// Drop every fault rule (memory, user copies, registration), the captured
// log and the allocation and lock counters.  Live allocations stay
// counted; installed flash devices, registrations, the log sink and the
// open-file count stay as they are.
void reset();

// ---- memory (memory.cpp) ----------------------------------------------
// Every env_kmalloc is counted; the n-th call from now (1-based) returns
// NULL (0 disarms).  fail_kmalloc_every makes every call fail.  New blocks
// are filled with 0xA5, freed ones with 0x6B before free(); env_kfree of a
// pointer env_kmalloc did not hand out (or a double free) aborts the
// process with a message.  Requests above kKmallocMax fail like the
// kernel's kmalloc (counted as calls all the same).
constexpr std::size_t kKmallocMax = std::size_t(4) << 20;
void fail_kmalloc_nth(long n);
void fail_kmalloc_every(bool on);

struct MemoryStats {
    long calls = 0;            // env_kmalloc calls since reset()
    long live = 0;             // blocks handed out and not yet freed
    std::size_t live_bytes = 0;
};
MemoryStats memory();  // one consistent snapshot
// Sizes of the calls since reset(), in order.
std::vector<std::size_t> kmalloc_sizes();
inline long kmalloc_calls() { return memory().calls; }
inline long live_allocations() { return memory().live; }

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

// ---- user memory (user.cpp) --------------------------------------------
// Bytes in [begin, end) fault for copy_from_user, copy_to_user and
// put_user; copy_from_user copies up to the first faulting byte,
// zero-fills the rest and returns the count not copied; copy_to_user
// stops at the start of the destination's 8-byte word that holds the
// first faulting byte (as a copy by words may) and returns the count not
// copied.  The first page of the address space
// ([0, 4096), so NULL) always faults, as in the kernel.
void set_user_fault(const void *begin, const void *end);
void clear_user_fault();

// ---- the table lock (lock.cpp) -----------------------------------------
// Times the table lock was taken (for contention tests).  Taking the lock
// recursively, or unlocking it from a thread that does not hold it, aborts
// the process with a message.
long lock_acquisitions();

// ---- the character-device layer (chrdev.cpp) ---------------------------
// The next register_chrdev_region / cdev_add fails with `err` (0
// disarms).  Registering a region that overlaps a registered one fails
// with -EBUSY; so does adding a device object while one is added.
void fail_register_region(int err);
void fail_cdev_add(int err);
// The next env_nodes_add() fails with `err` (0 disarms); adding nodes
// while nodes are added fails with -EEXIST, as a second class "env" would.
void fail_nodes_add(int err);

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

}  // namespace sim
