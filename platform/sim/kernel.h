// kernel.h - the simulated kernel services behind the seam: the host
// backend's log, device table and character-device layer (re-exported here,
// so a test names everything sim::), with checked, counted and faulting
// memory, user memory and table lock in place of the plain ones, and fault
// rules on the character-device registrations.  What a test can arm,
// inspect or drive.
//
// Everything here is process-global, like the kernel it stands in for.
// Tests call sim::reset() between cases.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "host.h"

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
using host::kKmallocMax;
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

// ---- flash devices and the device table (the host's flash.h, mtd.cpp) --
using host::FlashDevice;
using host::install_mtd;
using host::kEBADMSG;
using host::kEROFS;
using host::kEUCLEAN;
using host::mtd_users;
using host::Op;

// ---- log (the host's log.cpp) -----------------------------------------
using host::clear_log;
using host::log_lines;
using host::log_text;
using host::set_log_limit;
using host::set_log_sink;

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

// ---- the character-device layer (the host's chrdev.cpp) ---------------
// The next register_chrdev_region / cdev_add fails with `err` (0
// disarms); so does the next env_nodes_add() (chrdev.cpp).
void fail_register_region(int err);
void fail_cdev_add(int err);
void fail_nodes_add(int err);

using host::cdev_added;
using host::cdev_ops;
using host::Chrdev;
using host::chrdev;
using host::kEBADF;
using host::kEEXIST;
using host::nodes_added;
using host::open;
using host::open_files;
using host::read;
using host::region_registered;
using host::Region;
using host::release;
using host::write;

}  // namespace sim
