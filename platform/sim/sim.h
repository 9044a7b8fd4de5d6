// sim.h - the simulation backend: a simulated NAND flash device and
// simulated kernel services behind the platform seam, for host tools,
// tests, benchmarks and fuzzers.
//
// Everything here is process-global, like the kernel it stands in for.
// Tests call sim::reset() between cases; it drops every fault rule, the
// captured log and the counters, but never frees what the module holds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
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

// ---------------------------------------------------------------------
// Simulated NAND
// ---------------------------------------------------------------------

enum class Op { BlockIsBad, Read, Write, Erase };

struct Counters {
    long isbad = 0, read = 0, write = 0, erase = 0;
    std::uint64_t bytes_read = 0, bytes_written = 0;
};

// What a firing rule does.
//  - Refuse: the call stops before any work (read leaves the buffer
//    untouched with *retlen 0, write programs nothing, erase erases
//    nothing) and returns err.  With err == 0 the call "succeeds" without
//    doing anything (read and write report *retlen = len, block_isbad
//    says good).
//  - AfterWork: the call does its whole work as if no rule had fired (read
//    fills the buffer, write programs every byte, erase erases the block),
//    then returns err.  A write reports *retlen = short_len when short_len
//    >= 0, else len.  For block_isbad it is the same as Refuse.
// These cover what real flash reports: a program-status failure after the
// pages took the data, an erase that reports failure but erased (or, with
// Refuse, one that left the old bytes), a read whose ECC corrected bit
// flips (-kEUCLEAN, the buffer holds the stored data) or found more than it
// could correct (-kEBADMSG, the buffer holds what was read).  The helpers
// after Fault build each of them.
enum class Effect { Refuse, AfterWork };

// Error numbers the MTD layer returns for reads that needed ECC: corrected
// bit flips (the data is good) and uncorrectable ones.  The seam's
// env_mtd_read turns -kEUCLEAN into 0, as the Linux backend does.
constexpr int kEUCLEAN = 117;
constexpr int kEBADMSG = 74;

// What a fault rule matches: an operation, optionally a block (-1: any) and
// optionally the n-th matching call counted from when the rule was added
// (0: every matching call).  A rule with once=true is dropped after firing.
struct Fault {
    Op op = Op::Read;
    int block = -1;
    long nth = 0;
    int err = -ENV_EIO;
    bool once = false;
    // Write only.  With Refuse: when short_len >= 0 the write returns 0
    // with this retlen, programming only short_len bytes, instead of
    // failing with err.  With AfterWork: the retlen reported after the
    // whole write was programmed.
    long short_len = -1;
    Effect effect = Effect::Refuse;
};
// Details of the fault rules (sim additions):
//  - a rule with a block matches a call whose range touches that block;
//  - a call is counted by a rule only when it reaches the device: not when
//    the power is off and not when its arguments are refused (-EINVAL);
//    rules are applied before bad blocks (so an AfterWork rule on a bad
//    block still fails -EIO without work);
//  - when several rules fire on one call, the first added decides (the
//    others still count the call); an nth rule is dropped once it fires;
//  - the work an AfterWork rule lets through counts units and can be cut
//    by the power like any other (the cut's -EIO then decides).

// The failures real flash reports, as rules on `block` (-1: any) that fire
// on every matching call; set nth or once on the result to narrow them.
// A write that programs every byte, then reports a program failure.
Fault write_fails_after_programming(int block, int err = -ENV_EIO);
// A write that programs every byte and returns 0 with *retlen = retlen.
Fault write_returns_short(int block, long retlen);
// An erase that erases the block, then reports failure.
Fault erase_fails_after_erasing(int block, int err = -ENV_EIO);
// An erase that fails and leaves the old bytes in place.
Fault erase_fails_leaving_data(int block, int err = -ENV_EIO);
// A read that fails once (nothing read), after which reads succeed.
Fault read_fails_once(int block, int err = -ENV_EIO);
// A read that hands out the stored data and -kEUCLEAN.
Fault read_corrected(int block);
// A read that hands out the stored data and -kEBADMSG.
Fault read_uncorrectable(int block);

// A flash device as the seam sees it: geometry plus four operations.
// Nand below is the simulated one; host tools add others (a real MTD
// character device).  Results follow the seam: 0 or a negative error.
class FlashDevice {
public:
    virtual ~FlashDevice() = default;
    virtual std::uint64_t size() const = 0;
    virtual std::uint32_t erasesize() const = 0;
    virtual const std::string &name() const = 0;
    virtual bool has_block_isbad() const = 0;
    virtual int block_isbad(std::int64_t ofs) = 0;
    virtual int read(std::int64_t from, std::size_t len, std::size_t *retlen,
                     std::uint8_t *buf) = 0;
    virtual int write(std::int64_t to, std::size_t len, std::size_t *retlen,
                      const std::uint8_t *buf) = 0;
    virtual int erase(std::uint64_t addr, std::uint64_t len) = 0;
};

// Error of a program or erase on an image file that could only be opened
// read-only (the kernel's EROFS).
constexpr int kEROFS = 30;

class Nand : public FlashDevice {
public:
    // A device of `size` bytes, erased (0xFF), with erase blocks of
    // `erasesize` bytes and program pages of `pagesize` bytes.
    Nand(std::uint64_t size, std::uint32_t erasesize,
         std::uint32_t pagesize = 2048, std::string name = "simnand");
    ~Nand();
    Nand(const Nand &) = delete;
    Nand &operator=(const Nand &) = delete;

    // A device backed by a raw image file (block i at i * erasesize).  The
    // file is read whole; every program and erase is written through to the
    // file at once, so a killed process leaves it as the flash would be.
    // Returns nullptr and sets *err when the file cannot be used (missing,
    // unreadable, not a whole number of blocks).  A file without write
    // permission is opened read-only: reads work, programs and erases fail
    // with -kEROFS before doing anything.
    static std::unique_ptr<Nand> open_file(const std::string &path,
                                           std::uint32_t erasesize,
                                           std::uint32_t pagesize,
                                           std::string *err);
    // Creates (or truncates) `path` as an erased image of `size` bytes.
    static std::unique_ptr<Nand> create_file(const std::string &path,
                                             std::uint64_t size,
                                             std::uint32_t erasesize,
                                             std::uint32_t pagesize,
                                             std::string *err);

    std::uint64_t size() const override;
    std::uint32_t erasesize() const override;
    std::uint32_t pagesize() const;
    int num_blocks() const;
    const std::string &name() const override;

    // Raw contents, for setting up and inspecting (no counters, no faults).
    std::uint8_t *raw();
    const std::uint8_t *raw() const;
    std::uint8_t *block_ptr(int block);
    // Overwrite bytes directly (as a programmer would), written through to
    // the backing file.
    void poke(std::uint64_t offset, const void *data, std::size_t len);

    // Bad blocks (reported by block_isbad; reads, writes and erases of a
    // bad block fail with -EIO).
    void set_bad(int block, bool bad = true);
    bool is_bad(int block) const;
    // A device without bad-block support: block_isbad always says 0.
    void set_has_block_isbad(bool has);
    bool has_block_isbad() const override;

    // Fault rules.
    void add_fault(const Fault &f);
    void clear_faults();

    // Power cut.  After `units` more units of work the device loses power:
    // the operation under way stops where it is and fails with -EIO, and
    // so does every later operation until restore_power().  A unit is one
    // operation call boundary, one programmed page or one erased page, so
    // a cut can land before or after an erase, part-way through an erase
    // (the first pages erased, the rest untouched) or part-way through a
    // write (the first pages programmed).  When `torn` is set, the page
    // being programmed at the cut is left half-programmed: only some of its
    // bytes are cleared as the write wanted.  units < 0 disarms.
    void arm_power_cut(long units, bool torn = false);
    bool powered() const;
    void restore_power();
    // Units of work done since the device was made (for planning cuts).
    // Counting: every call of block_isbad/read/write/erase is one unit at
    // its start (a cut there fails the call with nothing done); a write adds
    // one unit per page it programs (a partial last page counts as one), an
    // erase one unit per page of every block.  So with w = work_units()
    // before a sequence of operations taking N units, arm_power_cut(k) for
    // k in [0, N) cuts inside the sequence after exactly k units, and
    // arm_power_cut(N) lets it finish and cuts at the next call.  A torn
    // cut programs the first half of the bytes the cut page was to get;
    // erases are never torn.  restore_power() does not disarm a cut that
    // has not fired yet.
    // The backing file (if any) gets every programmed or erased page as it
    // is done, so it matches the memory image after a cut too.
    long work_units() const;

    // Every call is counted, failed ones too; bytes are the bytes actually
    // read or programmed.  (The reference is not locked: read it when no
    // other thread is using the device.)
    const Counters &counters() const;
    void reset_counters();

    // The seam's operations (what env_mtd_* call), with counters, fault
    // rules, bad blocks and power cuts applied.
    int block_isbad(std::int64_t ofs) override;
    int read(std::int64_t from, std::size_t len, std::size_t *retlen,
             std::uint8_t *buf) override;
    int write(std::int64_t to, std::size_t len, std::size_t *retlen,
              const std::uint8_t *buf) override;
    int erase(std::uint64_t addr, std::uint64_t len) override;

private:
    struct Impl;
    std::unique_ptr<Impl> p_;
};

// Make `dev` flash device `num` (nullptr removes it).  The caller keeps
// ownership; the device must outlive its use by the module.
void install_mtd(int num, FlashDevice *dev);
// Handles taken with env_get_mtd_device and not yet given back.  Every
// env_get_mtd_device returns a fresh handle that env_put_mtd_device frees,
// so a use after the put shows under AddressSanitizer.  env_mtd_erase
// refuses (-EINVAL) a request whose instr->mtd is not the handle.
int mtd_users();

// ---------------------------------------------------------------------
// Simulated kernel services
// ---------------------------------------------------------------------

// Drop every fault rule (memory, user copies, registration), the captured
// log and the allocation and lock counters.  Live allocations stay
// counted; installed flash devices, registrations, the log sink and the
// open-file count stay as they are.
void reset();

// Memory.  Every env_kmalloc is counted; the n-th call from now (1-based)
// returns NULL (0 disarms).  fail_kmalloc_every makes every call fail.
// New blocks are filled with 0xA5, freed ones with 0x6B before free();
// env_kfree of a pointer env_kmalloc did not hand out (or a double free)
// aborts the process with a message.  Requests above kKmallocMax fail like
// the kernel's kmalloc (counted as calls all the same).
constexpr std::size_t kKmallocMax = std::size_t(4) << 20;
void fail_kmalloc_nth(long n);
void fail_kmalloc_every(bool on);
long kmalloc_calls();
long live_allocations();
std::size_t live_bytes();
// Sizes of the calls since reset(), in order.
std::vector<std::size_t> kmalloc_sizes();

// Log.  Every env_printk write is appended to the captured text.
std::string log_text();
std::vector<std::string> log_lines();  // split at '\n'; an open last line is included
void clear_log();
// Also copy every write to this function as it happens (nullptr: off).
void set_log_sink(std::function<void(const std::string &)> sink);

// User memory.  Bytes in [begin, end) fault for copy_from_user and
// put_user; copy_from_user copies up to the first faulting byte,
// zero-fills the rest and returns the count not copied.  The first page of
// the address space ([0, 4096), so NULL) always faults, as in the kernel.
void set_user_fault(const void *begin, const void *end);
void clear_user_fault();

// Registration.  The next register_chrdev_region / cdev_add fails with
// `err` (0 disarms).
void fail_register_region(int err);
void fail_cdev_add(int err);
// Registering a region that overlaps a registered one fails with -EBUSY;
// so does adding a device object while one is added.
bool region_registered();
bool cdev_added();

// The registered regions, in order, and the added device object's range
// (count 0 when none is added; name unused).
struct Region {
    unsigned int major = 0, minor = 0, count = 0;
    std::string name;
};
std::vector<Region> regions();
Region cdev_region();

// The operations table of the added device object (nullptr when none).
const env_file_ops *cdev_ops();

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
int open(unsigned int minor, unsigned int mode, env_file &file, env_inode &inode);
env_ssize_t read(env_file &file, void *buf, std::size_t count);
env_ssize_t write(env_file &file, const void *buf, std::size_t count);
int release(env_file &file, env_inode &inode);
// Files opened with open() (successfully) and not yet released.
int open_files();

// Lock statistics (for contention tests): times the table lock was taken.
// Taking the lock recursively, or unlocking it from a thread that does not
// hold it, aborts the process with a message.
long lock_acquisitions();

}  // namespace sim
