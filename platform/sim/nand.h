// nand.h - the simulated NAND flash device: an erased medium that only
// clears bits when programmed, whole-block erases, bad blocks, fault rules
// for the failures real flash reports and power cuts (torn pages included).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "kernel.h"

namespace sim {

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

// What a fault rule matches: an operation, optionally a block (-1: any) and
// optionally the n-th matching call counted from when the rule was added
// (0: every matching call).  A rule with once=true is dropped after firing.
// With times = k > 0 the rule fires on k matching calls in a row (from the
// nth on when nth is set, else from the first) and is then dropped: a
// failure that comes and goes.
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
    long times = 0;
    // Read with AfterWork only: the buffer handed out differs from the
    // stored bytes (two bits of every 512-byte step flipped, the medium
    // untouched), as the data of a read whose ECC failed does: a copy read
    // so fails its CRC.
    bool garble = false;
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
// Failures that come and go: the first k matching reads fail, the later
// ones work (k 0: every read fails).  Nothing read and err; the stored
// data handed out intact with -kEBADMSG (a copy read so passes its CRC);
// the data handed out damaged with -kEBADMSG (a copy read so fails it).
Fault read_fails_for(int block, long k, int err = -ENV_EIO);
Fault read_uncorrectable_for(int block, long k);
Fault read_garbled_for(int block, long k);

class Nand : public FlashDevice {
public:
    // A device of `size` bytes, erased (0xFF), with erase blocks of
    // `erasesize` bytes and program pages of `pagesize` bytes.
    Nand(std::uint64_t size, std::uint32_t erasesize,
         std::uint32_t pagesize = 2048, std::string name = "simnand");
    ~Nand();
    Nand(const Nand &) = delete;
    Nand &operator=(const Nand &) = delete;

    std::uint64_t size() const override;
    std::uint32_t erasesize() const override;
    std::uint32_t pagesize() const;
    int num_blocks() const;
    const std::string &name() const override;

    // Raw contents, for setting up and inspecting (no counters, no faults).
    std::uint8_t *raw();
    const std::uint8_t *raw() const;
    std::uint8_t *block_ptr(int block);
    // Overwrite bytes directly (as a programmer would).
    void poke(std::uint64_t offset, const void *data, std::size_t len);

    // Bad blocks (reported by block_isbad; reads, writes and erases of a
    // bad block fail with -EIO).
    void set_bad(int block, bool bad = true);
    bool is_bad(int block) const;
    // A torn block: what a power cut in the middle of programming leaves on
    // NAND.  Every read that touches it hands out the stored bytes and
    // fails with -kEBADMSG (after the fault rules and the bad-block test),
    // until an erase of the block completes.
    void set_torn(int block, bool torn = true);
    bool is_torn(int block) const;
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
    // How a cut leaves the page or block under way.
    enum class Tear {
        None,  // the pages done are done, the rest untouched
        Half,  // as torn above: the page under program half programmed,
               // and it reads back without an ECC error, wrong bytes and
               // all (so real NAND with software Hamming ECC reads a page
               // of zeros cut part-way or left without its ECC bytes: any
               // mix of 0x00 and 0xFF bytes has the ECC 0xFF of an erased
               // page)
        Ecc,   // what a cut page program or erase usually leaves on real
               // NAND: the page half programmed, or the block's first pages
               // erased, and every read of the block fails with -kEBADMSG
               // (the bytes handed out) until an erase of it completes,
               // across any number of reads and opens
    };
    void arm_power_cut(long units, Tear tear);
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
    // erases are torn only with Tear::Ecc.  restore_power() does not
    // disarm a cut that has not fired yet.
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

}  // namespace sim
