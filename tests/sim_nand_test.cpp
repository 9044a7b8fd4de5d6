// sim_nand_test.cpp - the simulated NAND (platform/sim/nand.cpp): the
// medium, its fault rules and its power cuts.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "simtest.h"

namespace {

using namespace simtest;

// ---------------------------------------------------------------------
// Nand: geometry and the basic medium
// ---------------------------------------------------------------------

TEST_F(SimTest, NandStartsErasedWithItsGeometry) {
    // Geometry is given in bytes as chip size, erase block size and page size. The name comes last
    // and can be left out, as the other tests do.
    sim::Nand n(kSize, kEs, kPs, "boot");
    EXPECT_EQ(n.size(), kSize);
    EXPECT_EQ(n.erasesize(), kEs);
    EXPECT_EQ(n.pagesize(), kPs);
    EXPECT_EQ(n.num_blocks(), kBlocks);
    EXPECT_EQ(n.name(), "boot");
    // A new medium holds 0xFF throughout, the erased state of flash. Later tests lean on this when
    // they check for 0xFF to show that a block or page was left alone.
    EXPECT_TRUE(all_are(n.raw(), kSize, 0xFF));
    EXPECT_EQ(n.block_ptr(2), n.raw() + 2 * kEs);
    // A size that is not a whole number of blocks drops the remainder.
    sim::Nand odd(kEs * 2 + 100, kEs, kPs);
    EXPECT_EQ(odd.num_blocks(), 2);
    // Bad geometry is refused by throwing from the constructor, so no half-built object is left to
    // call. An erase size of 0 in particular could not be divided into the chip size to give a
    // block count.
    EXPECT_THROW(sim::Nand(kSize, kEs, 3000), std::invalid_argument);
    EXPECT_THROW(sim::Nand(kSize, 0, kPs), std::invalid_argument);
}

TEST_F(SimTest, ProgrammingOnlyClearsBits) {
    struct Row {
        // expect is old & data, because programming can turn a 1 into a 0 but not back. For the
        // last row, 0xF3 & 0x3F is 1111 0011 & 0011 1111 = 0011 0011, or 0x33.
        std::uint8_t old, data, expect;
    } rows[] = {
        {0xFF, 0x0F, 0x0F}, {0x0F, 0xF0, 0x00}, {0xAA, 0xFF, 0xAA}, {0x00, 0xFF, 0x00}, {0xF3, 0x3F, 0x33},
    };
    for (const Row &r : rows) {
        // The casts to int matter: a std::uint8_t would be streamed as a character instead of a
        // hex number.
        SCOPED_TRACE(testing::Message() << std::hex << int(r.old) << " & " << int(r.data));
        sim::Nand n(kSize, kEs, kPs);
        std::vector<std::uint8_t> old(kPs, r.old), data(kPs, r.data), out(kPs);
        // The old bytes are put in place with poke, so that the write below is the one call whose
        // effect on page 0 of block 1 is measured.
        n.poke(kEs, old.data(), old.size());
        std::size_t retlen = 0;
        // ASSERT leaves the whole test, not just this row, since the byte checks below mean
        // nothing if the write itself failed.
        ASSERT_EQ(n.write(kEs, kPs, &retlen, data.data()), 0);
        EXPECT_EQ(retlen, kPs);
        ASSERT_EQ(n.read(kEs, kPs, &retlen, out.data()), 0);
        EXPECT_EQ(retlen, kPs);
        EXPECT_TRUE(all_are(out.data(), kPs, r.expect));
        EXPECT_TRUE(all_are(n.raw() + kEs + kPs, kEs - kPs, 0xFF));  // the rest untouched
    }
}

TEST_F(SimTest, WriteAndReadArgumentChecks) {
    // A write must start on a page boundary but may have any length, while a read may start
    // anywhere. Both must end inside the chip: kSize - kPs plus kPs + 1 ends one byte past it and
    // is refused. The last row shows that a start beyond the end is refused even when the length
    // is 0.
    struct Row {
        bool write;
        std::int64_t off;
        std::size_t len;
        int expect;
    } rows[] = {
        {true, 0, kPs, 0},
        {true, kPs, 100, 0},  // page-aligned start, partial length
        {true, kEs - kPs, 2 * kPs, 0},  // across a block boundary
        {true, 1, 10, -ENV_EINVAL},
        {true, kPs / 2, 10, -ENV_EINVAL},
        {true, kSize - kPs, kPs, 0},
        {true, kSize - kPs, kPs + 1, -ENV_EINVAL},
        {true, kSize, 1, -ENV_EINVAL},
        {true, -std::int64_t(kPs), 10, -ENV_EINVAL},
        {false, 0, kSize, 0},
        {false, 3, 5, 0},  // reads need no alignment
        {false, kSize - 1, 1, 0},
        {false, kSize - 1, 2, -ENV_EINVAL},
        {false, -1, 1, -ENV_EINVAL},
        {false, kSize + 10, 0, -ENV_EINVAL},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(testing::Message() << (r.write ? "write " : "read ") << r.off << "+" << r.len);
        sim::Nand n(kSize, kEs, kPs);
        // The extra byte keeps data() pointing at real storage in the row whose length is 0. The
        // bytes are zeros so that anything a refused write programmed would stand out against the
        // erased 0xFF.
        std::vector<std::uint8_t> buf(r.len + 1, 0x00);
        // The odd starting value shows that the call itself sets retlen: a refused call has to
        // bring it to 0, not leave it as it was.
        std::size_t retlen = 12345;
        int rc = r.write ? n.write(r.off, r.len, &retlen, buf.data()) : n.read(r.off, r.len, &retlen, buf.data());
        EXPECT_EQ(rc, r.expect);
        if (rc == 0) {
            EXPECT_EQ(retlen, r.len);
        } else {
            EXPECT_EQ(retlen, 0u);
            EXPECT_TRUE(all_are(n.raw(), kSize, 0xFF));
        }
    }
}

TEST_F(SimTest, EraseCoversWholeBlocksOnly) {
    // Start and length must both be multiples of the erase size, the length must not be 0, and the
    // range must end inside the chip. The last row starts in the final block but runs one block
    // past the end.
    struct Row {
        std::uint64_t addr, len;
        int expect;
    } rows[] = {
        {0, kEs, 0},
        {kEs, 2 * kEs, 0},
        {0, kSize, 0},
        {1, kEs, -ENV_EINVAL},
        {0, kEs / 2, -ENV_EINVAL},
        {0, kEs + kPs, -ENV_EINVAL},
        {0, 0, -ENV_EINVAL},
        {kSize, kEs, -ENV_EINVAL},
        {kSize - kEs, 2 * kEs, -ENV_EINVAL},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(testing::Message() << "erase " << r.addr << "+" << r.len);
        sim::Nand n(kSize, kEs, kPs);
        std::vector<std::uint8_t> zeros(kSize, 0);
        // Blocks start as zeros because an erase of an already erased block would leave no trace.
        n.poke(0, zeros.data(), kSize);
        EXPECT_EQ(n.erase(r.addr, r.len), r.expect);
        for (int b = 0; b < kBlocks; ++b) {
            // A block should be erased when the call succeeds and the block's start lies in [addr,
            // addr + len). For addr kEs and len 2 * kEs that is blocks 1 and 2, since block 3
            // starts exactly at the excluded end. In refused rows each block must keep its zeros.
            bool erased = r.expect == 0 && b * std::uint64_t(kEs) >= r.addr && b * std::uint64_t(kEs) < r.addr + r.len;
            EXPECT_TRUE(all_are(n.block_ptr(b), kEs, erased ? 0xFF : 0x00)) << "block " << b;
        }
    }
}

TEST_F(SimTest, BadBlocks) {
    sim::Nand n(kSize, kEs, kPs);
    // 0x55 differs from both the programmed 0x00 and the erased 0xFF, so a buffer the failed read
    // filled from the medium cannot pass for an untouched one.
    std::vector<std::uint8_t> zeros(kEs, 0), buf(kEs, 0x55);
    n.poke(2 * kEs, zeros.data(), kEs);
    n.set_bad(2);
    EXPECT_TRUE(n.is_bad(2));
    EXPECT_FALSE(n.is_bad(1));
    EXPECT_EQ(n.block_isbad(2 * kEs), 1);
    EXPECT_EQ(n.block_isbad(2 * kEs + 100), 1);  // any offset inside the block
    EXPECT_EQ(n.block_isbad(kEs), 0);
    // An address outside the chip gets a negative error, distinct from the answers 0 (good) and 1
    // (bad). kSize is the first offset past the end.
    EXPECT_EQ(n.block_isbad(kSize), -ENV_EINVAL);
    EXPECT_EQ(n.block_isbad(-1), -ENV_EINVAL);
    std::size_t retlen = 7;
    EXPECT_EQ(n.read(2 * kEs, kEs, &retlen, buf.data()), -ENV_EIO);
    EXPECT_EQ(retlen, 0u);
    EXPECT_TRUE(all_are(buf.data(), kEs, 0x55));
    // The range starts 10 bytes before block 2 and ends 10 bytes into it. One bad block anywhere
    // in the range fails the entire read.
    EXPECT_EQ(n.read(2 * kEs - 10, 20, &retlen, buf.data()), -ENV_EIO);  // spans into it
    EXPECT_EQ(n.write(2 * kEs, kPs, &retlen, buf.data()), -ENV_EIO);
    EXPECT_EQ(n.erase(2 * kEs, kEs), -ENV_EIO);
    EXPECT_EQ(n.erase(kEs, 2 * kEs), -ENV_EIO);
    EXPECT_TRUE(all_are(n.block_ptr(1), kEs, 0xFF));  // a refused multi-block erase does nothing
    EXPECT_TRUE(all_are(n.block_ptr(2), kEs, 0x00));
    // The mark can be taken off again, after which the same erase that returned -ENV_EIO goes
    // through.
    n.set_bad(2, false);
    EXPECT_EQ(n.block_isbad(2 * kEs), 0);
    EXPECT_EQ(n.erase(2 * kEs, kEs), 0);
    // Valid block numbers run from 0 to kBlocks - 1. This setup call reports a wrong one with an
    // exception, where the flash operations return negative codes.
    EXPECT_THROW(n.set_bad(kBlocks), std::out_of_range);

    // Without bad-block support: block_isbad says 0 even for a marked block.
    n.set_bad(3);
    n.set_has_block_isbad(false);
    EXPECT_FALSE(n.has_block_isbad());
    EXPECT_EQ(n.block_isbad(3 * kEs), 0);
}

TEST_F(SimTest, CountersCountEveryCallAndTheBytesMoved) {
    sim::Nand n(kSize, kEs, kPs);
    std::vector<std::uint8_t> buf(kEs, 0);
    std::size_t retlen;
    n.block_isbad(0);
    n.read(0, 100, &retlen, buf.data());
    n.read(1, 100, &retlen, buf.data());
    n.read(kSize, 1, &retlen, buf.data());  // refused, still counted
    n.write(0, kEs, &retlen, buf.data());
    n.erase(0, kEs);
    // A length of 1 is not a whole block, so this erase is refused, yet it still adds to the erase
    // count.
    n.erase(0, 1);
    // The copy keeps its values when the counters are reset below. Of the three reads, two moved
    // 100 bytes each and the refused one moved none, which gives 200 bytes read.
    sim::Counters c = n.counters();
    EXPECT_EQ(c.isbad, 1);
    EXPECT_EQ(c.read, 3);
    EXPECT_EQ(c.write, 1);
    EXPECT_EQ(c.erase, 2);
    EXPECT_EQ(c.bytes_read, 200u);
    EXPECT_EQ(c.bytes_written, kEs);
    n.reset_counters();
    EXPECT_EQ(n.counters().read, 0);
    EXPECT_EQ(n.counters().bytes_written, 0u);
}

// ---------------------------------------------------------------------
// Fault rules
// ---------------------------------------------------------------------

struct Call {
    sim::Op op;
    int block;
    // For BlockIsBad a result of 1 is a normal answer meaning bad. For the other operations 0 is
    // success and a negative value is an error.
    int expect;
};

// Builds a rule for one kind of operation. A block of -1 matches any block. An nth of 0 fires on
// each matching call, and a positive nth fires on that one matching call. err is what the call
// then returns, and once retires the rule after it has fired. Fields not set here, such as
// short_len and times, keep the defaults of sim::Fault.
sim::Fault fault(sim::Op op, int block, long nth, int err, bool once = false) {
    sim::Fault f;
    f.op = op;
    f.block = block;
    f.nth = nth;
    f.err = err;
    f.once = once;
    return f;
}

TEST_F(SimTest, FaultRules) {
    using sim::Op;
    const int kEio = -ENV_EIO;
    // Calls of another kind, or on another block when the rule names one, do not advance the nth
    // count. In the second row the read between the writes is skipped, so the write to block 2 is
    // the third write and fails, while the fourth succeeds.
    struct Row {
        const char *what;
        int calls_before;  // reads of block 0 before the rule is added
        sim::Fault rule;
        std::vector<Call> calls;
    } rows[] = {
        {"by block, every call", 0, fault(Op::Read, 1, 0, kEio),
         {{Op::Read, 0, 0}, {Op::Read, 1, kEio}, {Op::Read, 1, kEio}, {Op::Read, 2, 0}, {Op::Write, 1, 0}}},
        {"nth of any block", 0, fault(Op::Write, -1, 3, kEio),
         {{Op::Write, 0, 0}, {Op::Read, 0, 0}, {Op::Write, 1, 0}, {Op::Write, 2, kEio}, {Op::Write, 2, 0}}},
        {"nth of one block", 0, fault(Op::Read, 2, 2, -ENV_EINVAL),
         {{Op::Read, 0, 0}, {Op::Read, 2, 0}, {Op::Read, 0, 0}, {Op::Read, 2, -ENV_EINVAL}, {Op::Read, 2, 0}}},
        {"nth counts from when the rule is added", 5, fault(Op::Read, -1, 1, kEio),
         {{Op::Read, 0, kEio}, {Op::Read, 0, 0}}},
        {"once", 0, fault(Op::Erase, -1, 0, kEio, true),
         {{Op::Erase, 3, kEio}, {Op::Erase, 3, 0}, {Op::Erase, 3, 0}}},
        {"once on a block", 0, fault(Op::Erase, 1, 0, -117, true),
         {{Op::Erase, 0, 0}, {Op::Erase, 1, -117}, {Op::Erase, 1, 0}}},
        {"block_isbad reporting bad", 0, fault(Op::BlockIsBad, 3, 0, 1),
         {{Op::BlockIsBad, 2, 0}, {Op::BlockIsBad, 3, 1}, {Op::Read, 3, 0}}},
        {"err 0 hides a bad block", 0, fault(Op::BlockIsBad, -1, 0, 0), {{Op::BlockIsBad, 1, 0}}},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        sim::Nand n(kSize, kEs, kPs);
        // Block 1 is marked bad just for the last row, so that the rule's 0 hides a real 1. The
        // text here must stay equal to that row's label: without the mark, block_isbad would
        // return 0 anyway and the row would prove nothing.
        n.set_bad(1, std::string(r.what) == "err 0 hides a bad block");
        for (int i = 0; i < r.calls_before; ++i)
            ASSERT_EQ(do_call(n, Op::Read, 0), 0);
        // The rule goes in after the earlier reads, so they must not count towards its nth: after
        // five reads, the next one is still number 1.
        n.add_fault(r.rule);
        for (std::size_t i = 0; i < r.calls.size(); ++i)
            EXPECT_EQ(do_call(n, r.calls[i].op, r.calls[i].block), r.calls[i].expect) << "call " << i;
        n.clear_faults();
        // A rule for any block has no block number to call, so block 0 stands in. That block is
        // good in each row, including the last, where block 1 is the marked one.
        EXPECT_EQ(do_call(n, r.rule.op, r.rule.block < 0 ? 0 : r.rule.block), 0) << "after clear_faults";
    }
}

// Three rules of different kinds are active together, and each answers just its own operation.
// Block 0 is programmed so that a stray erase would show, and block 1 is left erased so that a
// stray write would show.
TEST_F(SimTest, FailedCallsDoNoWork) {
    sim::Nand n(kSize, kEs, kPs);
    std::vector<std::uint8_t> zeros(kEs, 0), buf(kEs, 0x55);
    n.poke(0, zeros.data(), kEs);
    n.add_fault(fault(sim::Op::Read, -1, 0, -ENV_EIO));
    n.add_fault(fault(sim::Op::Write, -1, 0, -ENV_EIO));
    n.add_fault(fault(sim::Op::Erase, -1, 0, -ENV_EIO));
    std::size_t retlen = 9;
    EXPECT_EQ(n.read(0, kEs, &retlen, buf.data()), -ENV_EIO);
    EXPECT_EQ(retlen, 0u);
    EXPECT_TRUE(all_are(buf.data(), kEs, 0x55));
    EXPECT_EQ(n.write(kEs, kEs, &retlen, zeros.data()), -ENV_EIO);
    EXPECT_TRUE(all_are(n.block_ptr(1), kEs, 0xFF));
    EXPECT_EQ(n.erase(0, kEs), -ENV_EIO);
    EXPECT_TRUE(all_are(n.block_ptr(0), kEs, 0x00));
}

TEST_F(SimTest, ShortAndSilentWrites) {
    sim::Nand n(kSize, kEs, kPs);
    std::vector<std::uint8_t> zeros(kEs, 0);
    sim::Fault f = fault(sim::Op::Write, -1, 0, -ENV_EIO, true);
    // Setting short_len overrides err: the call returns 0 rather than -ENV_EIO, programs the first
    // 3000 bytes and reports that length. A caller that looks at the return code alone would miss
    // the shortfall.
    f.short_len = 3000;
    n.add_fault(f);
    std::size_t retlen = 0;
    EXPECT_EQ(n.write(0, kEs, &retlen, zeros.data()), 0);
    EXPECT_EQ(retlen, 3000u);
    EXPECT_TRUE(all_are(n.raw(), 3000, 0x00));
    EXPECT_TRUE(all_are(n.raw() + 3000, kEs - 3000, 0xFF));
    EXPECT_EQ(n.counters().bytes_written, 3000u);
    // once: the next write is whole.
    EXPECT_EQ(n.write(kEs, kEs, &retlen, zeros.data()), 0);
    EXPECT_EQ(retlen, kEs);
    EXPECT_TRUE(all_are(n.block_ptr(1), kEs, 0x00));

    // err 0 without short_len: success reported, nothing programmed.
    n.add_fault(fault(sim::Op::Write, 2, 0, 0, true));
    // Here even retlen gives the full length, so the lost write can be noticed only by reading the
    // block back.
    EXPECT_EQ(n.write(2 * kEs, kEs, &retlen, zeros.data()), 0);
    EXPECT_EQ(retlen, kEs);
    EXPECT_TRUE(all_are(n.block_ptr(2), kEs, 0xFF));
}

// The failures real flash reports: what the call returns, what it leaves
// on the medium, and what the next call of the same kind does.
TEST_F(SimTest, FailuresRealFlashReports) {
    using sim::Op;
    // Which bytes block 1 must hold after the first call: those poked in, those being written, or
    // 0xFF.
    enum Medium { kOld, kNew, kErased };
    struct Row {
        const char *what;
        sim::Fault rule;
        int expect;             // the first call's result
        // Stays 0 in the erase rows, where it is not compared because erase has no length result.
        std::size_t retlen;     // read and write
        bool buffer_filled;     // read: the buffer holds the stored bytes
        Medium after;           // the block after the first call
        // Tells a lasting rule from a passing one: read_fails_once gives 0 the second time, while
        // the rules that return an error after doing the work return it again.
        int next;               // a second call of the same kind
    } rows[] = {
        {"write programs everything, then fails", sim::write_fails_after_programming(1), -ENV_EIO, kEs, false,
         kNew, -ENV_EIO},
        {"write programs everything, -EROFS", sim::write_fails_after_programming(1, -sim::kEROFS), -sim::kEROFS,
         kEs, false, kNew, -sim::kEROFS},
        {"write complete, short length", sim::write_returns_short(1, 100), 0, 100, false, kNew, 0},
        {"write complete, length 0", sim::write_returns_short(1, 0), 0, 0, false, kNew, 0},
        {"erase erases, then fails", sim::erase_fails_after_erasing(1), -ENV_EIO, 0, false, kErased, -ENV_EIO},
        {"erase fails, old bytes stay", sim::erase_fails_leaving_data(1), -ENV_EIO, 0, false, kOld, -ENV_EIO},
        {"read fails once", sim::read_fails_once(1), -ENV_EIO, 0, false, kOld, 0},
        {"read corrected", sim::read_corrected(1), -sim::kEUCLEAN, kEs, true, kOld, -sim::kEUCLEAN},
        {"read uncorrectable", sim::read_uncorrectable(1), -sim::kEBADMSG, kEs, true, kOld, -sim::kEBADMSG},
    };
    const std::vector<std::uint8_t> old_bytes(kEs, 0x0F);
    std::vector<std::uint8_t> new_bytes(kEs);
    // Masking with 0x0F keeps to bits that are still 1 in old_bytes, so programming over them
    // leaves exactly new_bytes. For i = 5, 65 is 0x41, masked to 0x01, and 0x0F & 0x01 is 0x01. A
    // byte needing a higher bit would be stored as something else and the kNew comparison would
    // fail.
    for (std::size_t i = 0; i < kEs; ++i)
        new_bytes[i] = std::uint8_t(i * 13) & 0x0F;  // can be programmed over old_bytes
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        sim::Nand n(kSize, kEs, kPs);
        n.poke(kEs, old_bytes.data(), kEs);
        n.add_fault(r.rule);
        std::vector<std::uint8_t> buf(kEs, 0x55);
        std::size_t retlen = 12345;
        // Makes the same call on block 1 each time it is run, chosen by the rule's operation. It
        // captures by reference, so both runs share retlen and buf, and the checks on the first
        // run have to come before the second.
        auto call = [&] {
            switch (r.rule.op) {
            case Op::Write:
                return n.write(kEs, kEs, &retlen, new_bytes.data());
            case Op::Erase:
                return n.erase(kEs, kEs);
            default:
                return n.read(kEs, kEs, &retlen, buf.data());
            }
        };
        EXPECT_EQ(call(), r.expect);
        if (r.rule.op != Op::Erase) {
            EXPECT_EQ(retlen, r.retlen);
        }
        if (r.rule.op == Op::Read) {
            // The buffer starts as 0x55 and the block holds 0x0F, so the two are equal only if the
            // read really delivered the stored bytes, whatever code it returned.
            EXPECT_EQ(buf == old_bytes, r.buffer_filled);
        }
        const std::uint8_t *b = n.block_ptr(1);
        switch (r.after) {
        case kOld:
            EXPECT_EQ(0, std::memcmp(b, old_bytes.data(), kEs));
            break;
        case kNew:
            EXPECT_EQ(0, std::memcmp(b, new_bytes.data(), kEs));
            // The byte counter follows what reached the medium, not what the caller was told: it
            // is a full block even when the call failed or reported a length of 100 or 0.
            EXPECT_EQ(n.counters().bytes_written, kEs);
            break;
        case kErased:
            EXPECT_TRUE(all_are(b, kEs, 0xFF));
            break;
        }
        EXPECT_TRUE(all_are(n.block_ptr(0), kEs, 0xFF));  // the other blocks untouched
        EXPECT_TRUE(all_are(n.block_ptr(2), kEs, 0xFF));
        // The second call comes after the medium checks because it may change the block again.
        // Repeating a write of the same bytes does no harm, since it clears bits that are already
        // 0.
        EXPECT_EQ(call(), r.next);
    }
}

// A rule that lets the work through still meets bad blocks and power cuts.
TEST_F(SimTest, FailuresAfterWorkMeetBadBlocksAndCuts) {
    std::vector<std::uint8_t> zeros(kEs, 0);
    std::size_t retlen = 0;
    {
        sim::Nand n(kSize, kEs, kPs);
        n.set_bad(1);
        // The rule's -ENV_EFAULT differs from the -ENV_EIO of a bad block, so the result shows
        // which of the two answered. The bad block wins and nothing is programmed.
        n.add_fault(sim::write_fails_after_programming(1, -ENV_EFAULT));
        EXPECT_EQ(n.write(kEs, kEs, &retlen, zeros.data()), -ENV_EIO);
        EXPECT_TRUE(all_are(n.block_ptr(1), kEs, 0xFF));
    }
    {
        sim::Nand n(kSize, kEs, kPs);
        n.add_fault(sim::write_fails_after_programming(-1, -ENV_EFAULT));
        // Of the 3 units, one pays for the start of the call and two for pages, so power goes at
        // the third page. The call then returns the cut's -ENV_EIO, not the rule's -ENV_EFAULT,
        // and retlen reports the two finished pages.
        n.arm_power_cut(3);  // the boundary and two pages
        EXPECT_EQ(n.write(kEs, kEs, &retlen, zeros.data()), -ENV_EIO);
        EXPECT_EQ(retlen, 2 * kPs);
        EXPECT_TRUE(all_are(n.block_ptr(1), 2 * kPs, 0x00));
        EXPECT_TRUE(all_are(n.block_ptr(1) + 2 * kPs, kEs - 2 * kPs, 0xFF));
    }
    {
        sim::Nand n(kSize, kEs, kPs);
        n.poke(kEs, zeros.data(), kEs);
        n.add_fault(sim::erase_fails_after_erasing(1));
        // Rule and cut both return -ENV_EIO here, so the return code cannot tell them apart. The
        // medium does: one page is erased, where the rule alone would have let the whole block be
        // erased.
        n.arm_power_cut(2);  // the boundary and one page
        EXPECT_EQ(n.erase(kEs, kEs), -ENV_EIO);
        EXPECT_TRUE(all_are(n.block_ptr(1), kPs, 0xFF));
        EXPECT_TRUE(all_are(n.block_ptr(1) + kPs, kEs - kPs, 0x00));
    }
    {
        // Narrowed to one call: the second read of block 2 is corrected,
        // the others are clean.
        sim::Nand n(kSize, kEs, kPs);
        sim::Fault f = sim::read_corrected(2);
        // By itself the rule applies to each read of the block. Setting nth leaves just the second
        // one.
        f.nth = 2;
        n.add_fault(f);
        std::vector<std::uint8_t> buf(kPs);
        EXPECT_EQ(n.read(2 * kEs, kPs, &retlen, buf.data()), 0);
        EXPECT_EQ(n.read(2 * kEs, kPs, &retlen, buf.data()), -sim::kEUCLEAN);
        EXPECT_EQ(n.read(2 * kEs, kPs, &retlen, buf.data()), 0);
    }
}

// Failures that come and go: k reads of block 1 fail, then reads work.  What
// each read returns and hands out, with the block good, bad or torn, and the
// medium never changed by a read.
TEST_F(SimTest, ReadFailuresThatComeAndGo) {
    // What one read hands to the caller. kNothing means length 0 and an untouched buffer, kStored
    // the exact bytes at full length, and kGarbled full length with some bytes altered.
    enum Hand { kNothing, kStored, kGarbled };
    struct Row {
        const char *what;
        sim::Fault rule;
        // The state of block 1 before the rule is added. It shows through once the rule has run
        // out: -ENV_EIO for a bad block, and -EBADMSG with the stored bytes for a torn one.
        bool bad, torn;
        std::vector<std::pair<int, Hand>> reads;  // result and buffer, one per read
    } rows[] = {
        {"EIO twice", sim::read_fails_for(1, 2), false, false,
         {{-ENV_EIO, kNothing}, {-ENV_EIO, kNothing}, {0, kStored}, {0, kStored}}},
        {"timeout once", sim::read_fails_for(1, 1, -110), false, false, {{-110, kNothing}, {0, kStored}}},
        {"EIO on every read", sim::read_fails_for(1, 0), false, false,
         {{-ENV_EIO, kNothing}, {-ENV_EIO, kNothing}, {-ENV_EIO, kNothing}}},
        {"uncorrectable, intact, 3 reads", sim::read_uncorrectable_for(1, 3), false, false,
         {{-sim::kEBADMSG, kStored}, {-sim::kEBADMSG, kStored}, {-sim::kEBADMSG, kStored}, {0, kStored}}},
        {"uncorrectable, garbled, twice", sim::read_garbled_for(1, 2), false, false,
         {{-sim::kEBADMSG, kGarbled}, {-sim::kEBADMSG, kGarbled}, {0, kStored}}},
        {"garbled on every read", sim::read_garbled_for(1, 0), false, false,
         {{-sim::kEBADMSG, kGarbled}, {-sim::kEBADMSG, kGarbled}, {-sim::kEBADMSG, kGarbled}}},
        // Rules come before bad blocks and tears: once they are over, the
        // block's own state answers.
        {"EIO twice on a bad block", sim::read_fails_for(1, 2, -110), true, false,
         {{-110, kNothing}, {-110, kNothing}, {-ENV_EIO, kNothing}}},
        {"EIO once on a torn block", sim::read_fails_for(1, 1), false, true,
         {{-ENV_EIO, kNothing}, {-sim::kEBADMSG, kStored}}},
        {"garbled once on a torn block", sim::read_garbled_for(1, 1), false, true,
         {{-sim::kEBADMSG, kGarbled}, {-sim::kEBADMSG, kStored}}},
    };
    std::vector<std::uint8_t> stored(kEs);
    // The values change from byte to byte and repeat only every 256 bytes, so data delivered from
    // a slightly wrong offset would not match.
    for (std::size_t i = 0; i < kEs; ++i)
        stored[i] = std::uint8_t(i * 7 + 1);
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        sim::Nand n(kSize, kEs, kPs);
        n.poke(kEs, stored.data(), kEs);
        if (r.bad)
            n.set_bad(1);
        if (r.torn)
            n.set_torn(1);
        n.add_fault(r.rule);
        for (std::size_t i = 0; i < r.reads.size(); ++i) {
            SCOPED_TRACE("read " + std::to_string(i + 1));
            // A fresh buffer for each read keeps bytes from an earlier successful read from
            // passing as the result of this one.
            std::vector<std::uint8_t> buf(kEs, 0x55);
            std::size_t retlen = 12345;
            EXPECT_EQ(n.read(kEs, kEs, &retlen, buf.data()), r.reads[i].first);
            switch (r.reads[i].second) {
            case kNothing:
                EXPECT_EQ(retlen, 0u);
                EXPECT_TRUE(all_are(buf.data(), kEs, 0x55));
                break;
            case kStored:
                EXPECT_EQ(retlen, kEs);
                EXPECT_EQ(buf, stored);
                break;
            case kGarbled: {
                EXPECT_EQ(retlen, kEs);
                std::size_t differ = 0;
                // Each mismatch adds 1, so differ is the number of altered bytes. An erase size of
                // 131072 bytes, for example, would call for 256 of them.
                for (std::size_t j = 0; j < kEs; ++j)
                    differ += buf[j] != stored[j];
                EXPECT_EQ(differ, kEs / 512);  // one byte of every 512-byte step
                EXPECT_NE(buf[5], stored[5]);  // the first byte of a copy's data area
                break;
            }
            }
            // Compared after each read, garbled ones included: the altered bytes exist in the
            // caller's buffer while the medium keeps the stored ones.
            EXPECT_EQ(0, std::memcmp(n.block_ptr(1), stored.data(), kEs));
        }
    }
}

// times counts from nth when both are set, and a rule whose last call an
// earlier rule decided is over all the same.
TEST_F(SimTest, ReadFailuresForKCallsCountLikeOtherRules) {
    std::vector<std::uint8_t> buf(kPs);
    std::size_t retlen = 0;
    {
        sim::Nand n(kSize, kEs, kPs);
        sim::Fault f = sim::read_fails_for(2, 2);
        f.nth = 2;
        n.add_fault(f);
        // The first read comes before nth and passes. Reads 2 and 3 use up the two failures, and
        // from read 4 on the rule is over.
        const int want[] = {0, -ENV_EIO, -ENV_EIO, 0, 0};
        for (int w : want)
            EXPECT_EQ(n.read(2 * kEs, kPs, &retlen, buf.data()), w);
    }
    {
        // Any operation: an erase that fails twice leaving the data, then
        // erases.
        sim::Nand n(kSize, kEs, kPs);
        std::vector<std::uint8_t> zeros(kEs, 0);
        n.poke(2 * kEs, zeros.data(), kEs);
        sim::Fault f = sim::erase_fails_leaving_data(2);
        // The field can be set on a rule whose helper takes no count. Without it this erase would
        // go on failing, as the same helper does in the test of real flash failures.
        f.times = 2;
        n.add_fault(f);
        EXPECT_EQ(n.erase(2 * kEs, kEs), -ENV_EIO);
        EXPECT_EQ(n.erase(2 * kEs, kEs), -ENV_EIO);
        EXPECT_TRUE(all_are(n.block_ptr(2), kEs, 0x00));
        EXPECT_EQ(n.erase(2 * kEs, kEs), 0);
        EXPECT_TRUE(all_are(n.block_ptr(2), kEs, 0xFF));
    }
    {
        sim::Nand n(kSize, kEs, kPs);
        n.add_fault(sim::read_fails_for(2, 1, -110));  // decides the first read
        n.add_fault(sim::read_fails_for(2, 1));        // fired on it too: over
        EXPECT_EQ(n.read(2 * kEs, kPs, &retlen, buf.data()), -110);
        // Had the second rule been saved for later, this read would return -ENV_EIO. Its single
        // use was spent on the read that the first rule decided.
        EXPECT_EQ(n.read(2 * kEs, kPs, &retlen, buf.data()), 0);
    }
}

// ---------------------------------------------------------------------
// Power cuts
// ---------------------------------------------------------------------

TEST_F(SimTest, WorkUnitsPerOperation) {
    sim::Nand n(kSize, kEs, kPs);
    std::vector<std::uint8_t> buf(kEs, 0);
    std::size_t retlen;
    struct Row {
        const char *what;
        std::function<int()> op;
        // A call costs one unit at its start, plus one for each page it programs or erases. A
        // partly filled page costs as much as a full one: kPs + 1 bytes touch two pages, so 1 + 2
        // = 3. A read costs one unit even for a whole block, and a refused call still pays for its
        // start.
        long units;
    } rows[] = {
        {"isbad", [&] { return n.block_isbad(0); }, 1},
        {"read", [&] { return n.read(0, kEs, &retlen, buf.data()); }, 1},
        {"write block", [&] { return n.write(0, kEs, &retlen, buf.data()); }, 1 + kPagesPerBlock},
        {"write partial page", [&] { return n.write(kEs, kPs + 1, &retlen, buf.data()); }, 1 + 2},
        {"erase block", [&] { return n.erase(0, kEs); }, 1 + kPagesPerBlock},
        {"erase two", [&] { return n.erase(0, 2 * kEs); }, 1 + 2 * kPagesPerBlock},
        {"refused erase", [&] { return n.erase(1, kEs); }, 1},
    };
    for (const Row &r : rows) {
        // The rows share one chip and the count keeps running, so the cost of a call is the
        // difference around it.
        long before = n.work_units();
        r.op();
        EXPECT_EQ(n.work_units() - before, r.units) << r.what;
    }
}

TEST_F(SimTest, PowerCutAtACallBoundaryPersistsUntilRestored) {
    sim::Nand n(kSize, kEs, kPs);
    std::vector<std::uint8_t> buf(kEs, 0);
    std::size_t retlen;
    // The argument is how many units may still be done before power goes. With 1, the next call
    // completes and the one after it is stopped before it touches the medium.
    n.arm_power_cut(1);
    EXPECT_EQ(n.block_isbad(0), 0);  // the one unit allowed
    EXPECT_TRUE(n.powered());
    EXPECT_EQ(n.write(0, kEs, &retlen, buf.data()), -ENV_EIO);  // cut at its boundary
    EXPECT_FALSE(n.powered());
    EXPECT_TRUE(all_are(n.raw(), kSize, 0xFF));
    // Taken after the cut, so that the three calls below can be shown to add nothing to it.
    long units = n.work_units();
    EXPECT_EQ(n.block_isbad(0), -ENV_EIO);
    EXPECT_EQ(n.read(0, 10, &retlen, buf.data()), -ENV_EIO);
    EXPECT_EQ(n.erase(0, kEs), -ENV_EIO);
    EXPECT_EQ(n.work_units(), units);  // no work without power
    EXPECT_EQ(n.counters().read, 1);   // but the calls are counted
    n.restore_power();
    EXPECT_TRUE(n.powered());
    EXPECT_EQ(n.read(0, 10, &retlen, buf.data()), 0);
    EXPECT_EQ(n.write(0, kEs, &retlen, buf.data()), 0);  // the cut fired once only

    n.arm_power_cut(3);
    // A negative count cancels the pending cut. The ten reads below need ten units, well over the
    // three armed before, so a cut left in place would show.
    n.arm_power_cut(-1);  // disarmed
    for (int i = 0; i < 10; ++i)
        EXPECT_EQ(n.read(0, 10, &retlen, buf.data()), 0);
}

TEST_F(SimTest, PowerCutInsideAnErase) {
    // k units: the boundary, then k - 1 pages erased; k = 1 + pages lets it finish.
    for (long k = 0; k <= long(kPagesPerBlock) + 1; ++k) {
        SCOPED_TRACE(testing::Message() << "cut after " << k << " units");
        sim::Nand n(kSize, kEs, kPs);
        std::vector<std::uint8_t> zeros(kSize, 0);
        n.poke(0, zeros.data(), kSize);
        n.arm_power_cut(k);
        int rc = n.erase(kEs, kEs);
        // The first unit pays for the start of the call, hence k - 1, held between 0 and the pages
        // in a block. k = 0 gives 0 pages instead of -1, k = 1 also gives 0, and k = 3 gives 2.
        long erased_pages = std::min<long>(std::max<long>(k - 1, 0), kPagesPerBlock);
        // The budget covers the erase exactly, so it succeeds with no units left. The cut stays
        // armed and hits the next call, here a read of one byte.
        if (k >= long(kPagesPerBlock) + 1) {
            EXPECT_EQ(rc, 0);
            EXPECT_TRUE(n.powered());
            std::size_t retlen;
            std::uint8_t b;
            EXPECT_EQ(n.read(0, 1, &retlen, &b), -ENV_EIO);  // cut at the next call
        } else {
            EXPECT_EQ(rc, -ENV_EIO);
            EXPECT_FALSE(n.powered());
        }
        EXPECT_TRUE(all_are(n.block_ptr(1), erased_pages * kPs, 0xFF));
        EXPECT_TRUE(all_are(n.block_ptr(1) + erased_pages * kPs, kEs - erased_pages * kPs, 0x00));
        // The neighbours on both sides must keep their zeros, whichever page of block 1 the cut
        // falls on.
        EXPECT_TRUE(all_are(n.block_ptr(0), kEs, 0x00));
        EXPECT_TRUE(all_are(n.block_ptr(2), kEs, 0x00));
    }
}

TEST_F(SimTest, PowerCutInsideAWriteWithAndWithoutTearing) {
    for (bool torn : {false, true}) {
        for (long k = 0; k <= long(kPagesPerBlock) + 1; ++k) {
            SCOPED_TRACE(testing::Message() << "cut after " << k << " units, torn " << torn);
            sim::Nand n(kSize, kEs, kPs);
            std::vector<std::uint8_t> data(kEs);
            // With bit 7 cleared no data byte can be 0xFF, so a programmed byte cannot be mistaken
            // for an erased one and the end of the programmed part can be checked to the byte.
            for (std::size_t i = 0; i < kEs; ++i)
                data[i] = std::uint8_t(i * 7 + 1) & 0x7F;  // every byte clears bit 7 at least
            n.arm_power_cut(k, torn);
            std::size_t retlen = 99;
            int rc = n.write(kEs, kEs, &retlen, data.data());
            long full = std::min<long>(std::max<long>(k - 1, 0), kPagesPerBlock);
            if (k >= long(kPagesPerBlock) + 1) {
                EXPECT_EQ(rc, 0);
                EXPECT_EQ(retlen, kEs);
            } else {
                EXPECT_EQ(rc, -ENV_EIO);
                // retlen counts finished pages only. A torn page leaves bytes on the medium that
                // the caller is not told about.
                EXPECT_EQ(retlen, std::size_t(full) * kPs);
            }
            std::size_t programmed = full * kPs;
            // A cut with k = 0 falls at the start of the call, and one beyond the last page lets
            // the write finish, so neither has a page in progress. With k = 3 two pages are
            // complete and the third is half done, giving 2 * kPs + kPs / 2 bytes.
            if (torn && k >= 1 && k <= long(kPagesPerBlock))
                programmed += kPs / 2;  // the page under program: half done
            const std::uint8_t *b = n.block_ptr(1);
            EXPECT_EQ(0, std::memcmp(b, data.data(), programmed));
            EXPECT_TRUE(all_are(b + programmed, kEs - programmed, 0xFF));
            EXPECT_TRUE(all_are(n.block_ptr(0), kEs, 0xFF));
        }
    }
}

// A cut with Tear::Ecc leaves the block of the cut program or erase reading
// -EBADMSG (its bytes handed out) on every read until an erase of it
// completes, as a torn page or a half-erased block reads on real NAND; a
// cut at a call boundary tears nothing.
TEST_F(SimTest, PowerCutWithEccTearLeavesTheBlockUncorrectableUntilErased) {
    struct Row {
        const char *what;
        bool erase;  // else a write of block 1
        long k;      // units before the cut
        bool torn;   // block 1 reads -EBADMSG afterwards
        // Counted from the start of the block. A cut program includes half of the page in
        // progress, while a cut erase counts whole pages: k = 3 is the start of the call plus two
        // pages, so 2 * kPs.
        long programmed_or_erased;  // bytes of block 1 done
    } rows[] = {
        {"program cut at its boundary", false, 0, false, 0},
        {"program cut in its first page", false, 1, true, kPs / 2},
        {"program cut in its third page", false, 3, true, 2 * kPs + kPs / 2},
        {"erase cut at its boundary (the earlier tear stays)", true, 0, true, 0},
        {"erase cut after two pages", true, 3, true, 2 * kPs},
        {"erase finished", true, 1 + long(kPagesPerBlock), false, kEs},
    };
    std::vector<std::uint8_t> zeros(kEs, 0), buf(kEs);
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        sim::Nand n(kSize, kEs, kPs);
        // Erase rows begin with a programmed block, so that progress is visible, and with a tear,
        // so that the rows can tell a finished erase, which clears it, from one cut at its start,
        // which does not.
        if (r.erase) {
            n.poke(kEs, zeros.data(), kEs);
            n.set_torn(1);  // a finished erase clears an earlier tear
        }
        n.arm_power_cut(r.k, sim::Nand::Tear::Ecc);
        int rc = r.erase ? n.erase(kEs, kEs) : n.write(kEs, kEs, nullptr, zeros.data());
        // Finishing takes one unit more than the block has pages, so any k up to the page count
        // ends in a cut.
        EXPECT_EQ(rc, r.k > long(kPagesPerBlock) ? 0 : -ENV_EIO);
        n.restore_power();
        // Needed for the row whose erase finishes: its cut has not fired yet and no units are
        // left, so the first read below would otherwise lose power.
        n.arm_power_cut(-1);
        EXPECT_EQ(n.is_torn(1), r.torn);
        // An erase turns zeros into 0xFF from the front of the block, and a program of zeros does
        // the reverse, so the finished and unfinished parts swap values between the two kinds of
        // row.
        const std::uint8_t done = r.erase ? 0xFF : 0x00, left = r.erase ? 0x00 : 0xFF;
        EXPECT_TRUE(all_are(n.block_ptr(1), std::size_t(r.programmed_or_erased), done));
        EXPECT_TRUE(all_are(n.block_ptr(1) + r.programmed_or_erased, kEs - std::size_t(r.programmed_or_erased), left));
        for (int i = 0; i < 3; ++i) {  // not once: every read
            std::size_t retlen = 0;
            std::fill(buf.begin(), buf.end(), 0x55);
            EXPECT_EQ(n.read(kEs, kEs, &retlen, buf.data()), r.torn ? -sim::kEBADMSG : 0);
            EXPECT_EQ(retlen, kEs);
            // Even with -EBADMSG the read gives the full length and the bytes as they lie on the
            // medium, both the finished part and the rest. Refilling the buffer before each read
            // keeps an earlier copy from satisfying this.
            EXPECT_EQ(0, std::memcmp(buf.data(), n.block_ptr(1), kEs));
        }
        EXPECT_FALSE(n.is_torn(0));
        EXPECT_FALSE(n.is_torn(2));
        // An erase that runs to its end is what clears the tear: the flag drops and the read below
        // returns 0 again.
        EXPECT_EQ(n.erase(kEs, kEs), 0);
        EXPECT_FALSE(n.is_torn(1));
        std::size_t retlen = 0;
        EXPECT_EQ(n.read(kEs, kEs, &retlen, buf.data()), 0);
    }
}

}  // namespace
