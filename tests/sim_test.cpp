// sim_test.cpp - unit tests of the simulation backend itself (platform/sim):
// the simulated NAND, its fault rules and power cuts, file backing, the
// pass-through device, and the simulated kernel services behind the seam.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "sim.h"

namespace {

constexpr std::uint32_t kEs = 16384;  // erase block
constexpr std::uint32_t kPs = 2048;   // page
// The geometry works out as four blocks of eight pages, 65536 bytes in all. The loops over power
// cuts and the expected work units below are derived from these constants.
constexpr std::uint32_t kPagesPerBlock = kEs / kPs;
constexpr int kBlocks = 4;
// The cast makes the product 64 bits wide, the width in which the device sizes are compared.
constexpr std::uint64_t kSize = std::uint64_t(kBlocks) * kEs;

// The sim:: functions act on state shared by the whole process: log, allocation counters, armed
// failures and registrations. Each test therefore starts and ends with a reset.
class SimTest : public ::testing::Test {
protected:
    void SetUp() override { sim::reset(); }
    // Some tests end with a region or the character device still registered, and many install a
    // device that lives on the test's own stack. All of these are taken out here so that the next
    // test starts with none.
    void TearDown() override {
        sim::reset();
        sim::install_mtd(1, nullptr);
        for (const sim::Region &r : sim::chrdev().regions)
            env_unregister_chrdev_region(r.major, r.minor, r.count);
        env_cdev_del();
    }
};

// The copy is taken from raw() and not through read(), so counters, fault rules and power cuts
// play no part in it. The caller must keep off + len within the device.
std::vector<std::uint8_t> bytes(const sim::Nand &n, std::uint64_t off, std::size_t len) {
    return std::vector<std::uint8_t>(n.raw() + off, n.raw() + off + len);
}

// An empty range gives true. The power-cut tests rely on that when no page, or every page, has
// been done and one of the two ranges they check has length 0.
bool all_are(const std::uint8_t *p, std::size_t len, std::uint8_t v) {
    return std::all_of(p, p + len, [v](std::uint8_t b) { return b == v; });
}

// ---------------------------------------------------------------------
// Nand: geometry and the basic medium
// ---------------------------------------------------------------------

TEST_F(SimTest, NandStartsErasedWithItsGeometry) {
    sim::Nand n(kSize, kEs, kPs, "boot");
    EXPECT_EQ(n.size(), kSize);
    EXPECT_EQ(n.erasesize(), kEs);
    EXPECT_EQ(n.pagesize(), kPs);
    EXPECT_EQ(n.num_blocks(), kBlocks);
    EXPECT_EQ(n.name(), "boot");
    EXPECT_TRUE(all_are(n.raw(), kSize, 0xFF));
    EXPECT_EQ(n.block_ptr(2), n.raw() + 2 * kEs);
    // A size that is not a whole number of blocks drops the remainder.
    sim::Nand odd(kEs * 2 + 100, kEs, kPs);
    // 2 * 16384 + 100 is 32868 bytes, which holds two whole blocks.
    EXPECT_EQ(odd.num_blocks(), 2);
    // Unlike the total size, a bad page or erase size is not rounded: 3000 does not divide 16384,
    // and the constructor throws.
    EXPECT_THROW(sim::Nand(kSize, kEs, 3000), std::invalid_argument);
    EXPECT_THROW(sim::Nand(kSize, 0, kPs), std::invalid_argument);
}

// Programming NAND can turn a 1 into a 0 but not back, so the stored byte becomes old & data. For
// the last row, 0xF3 & 0x3F is 0x33. Only an erase brings bits back to 1.
TEST_F(SimTest, ProgrammingOnlyClearsBits) {
    struct Row {
        std::uint8_t old, data, expect;
    } rows[] = {
        {0xFF, 0x0F, 0x0F}, {0x0F, 0xF0, 0x00}, {0xAA, 0xFF, 0xAA}, {0x00, 0xFF, 0x00}, {0xF3, 0x3F, 0x33},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(testing::Message() << std::hex << int(r.old) << " & " << int(r.data));
        sim::Nand n(kSize, kEs, kPs);
        std::vector<std::uint8_t> old(kPs, r.old), data(kPs, r.data), out(kPs);
        // poke() puts the old bytes in place without a write() call, so the write below is the one
        // program being tested.
        n.poke(kEs, old.data(), old.size());
        std::size_t retlen = 0;
        ASSERT_EQ(n.write(kEs, kPs, &retlen, data.data()), 0);
        EXPECT_EQ(retlen, kPs);
        ASSERT_EQ(n.read(kEs, kPs, &retlen, out.data()), 0);
        EXPECT_EQ(retlen, kPs);
        EXPECT_TRUE(all_are(out.data(), kPs, r.expect));
        EXPECT_TRUE(all_are(n.raw() + kEs + kPs, kEs - kPs, 0xFF));  // the rest untouched
    }
}

// A write must start on a page boundary but may have any length; a read may start anywhere. Both
// must lie inside the device: kPs + 1 bytes from the last page run one byte over and are refused
// whole. Length 0 does not excuse an offset past the end, as the last row shows.
TEST_F(SimTest, WriteAndReadArgumentChecks) {
    struct Row {
        bool write;
        // Offsets are signed so that rows can hold negative ones. kPs is cast before it is
        // negated, because negating the unsigned value would wrap to 4294965248.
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
        // The extra byte keeps the vector from being empty in the zero-length row, so data() is a
        // real pointer there too.
        std::vector<std::uint8_t> buf(r.len + 1, 0x00);
        // No row has this length, so finding r.len or 0 afterwards proves that the call set
        // retlen, on failure as well.
        std::size_t retlen = 12345;
        int rc = r.write ? n.write(r.off, r.len, &retlen, buf.data()) : n.read(r.off, r.len, &retlen, buf.data());
        EXPECT_EQ(rc, r.expect);
        if (rc == 0) {
            EXPECT_EQ(retlen, r.len);
        } else {
            EXPECT_EQ(retlen, 0u);
            // The buffer holds zeros, so even a partly performed write would show against the
            // erased 0xFF.
            EXPECT_TRUE(all_are(n.raw(), kSize, 0xFF));
        }
    }
}

// Address and length must both be multiples of the erase block, the length must not be 0, and the
// range must end inside the device. A request that breaks one of these is refused, not rounded or
// clipped.
TEST_F(SimTest, EraseCoversWholeBlocksOnly) {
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
        // With the whole device at 0x00, each block shows plainly whether it was erased.
        n.poke(0, zeros.data(), kSize);
        EXPECT_EQ(n.erase(r.addr, r.len), r.expect);
        for (int b = 0; b < kBlocks; ++b) {
            // A block should be erased if the call succeeds and the block starts inside [addr,
            // addr + len). For address 16384 and length 32768 the starts 16384 and 32768 qualify,
            // while 0 and 49152 do not.
            bool erased = r.expect == 0 && b * std::uint64_t(kEs) >= r.addr && b * std::uint64_t(kEs) < r.addr + r.len;
            EXPECT_TRUE(all_are(n.block_ptr(b), kEs, erased ? 0xFF : 0x00)) << "block " << b;
        }
    }
}

TEST_F(SimTest, BadBlocks) {
    sim::Nand n(kSize, kEs, kPs);
    std::vector<std::uint8_t> zeros(kEs, 0), buf(kEs, 0x55);
    // Block 2 holds zeros before it is marked bad, so that the refused erases below can be seen to
    // have left it alone.
    n.poke(2 * kEs, zeros.data(), kEs);
    n.set_bad(2);
    EXPECT_TRUE(n.is_bad(2));
    EXPECT_FALSE(n.is_bad(1));
    EXPECT_EQ(n.block_isbad(2 * kEs), 1);
    EXPECT_EQ(n.block_isbad(2 * kEs + 100), 1);  // any offset inside the block
    EXPECT_EQ(n.block_isbad(kEs), 0);
    EXPECT_EQ(n.block_isbad(kSize), -ENV_EINVAL);
    EXPECT_EQ(n.block_isbad(-1), -ENV_EINVAL);
    std::size_t retlen = 7;
    EXPECT_EQ(n.read(2 * kEs, kEs, &retlen, buf.data()), -ENV_EIO);
    EXPECT_EQ(retlen, 0u);
    // A read refused for a bad block sets retlen to 0 and leaves the caller's buffer as it was.
    EXPECT_TRUE(all_are(buf.data(), kEs, 0x55));
    // Ten bytes lie in good block 1 and ten in bad block 2. One bad block in the range fails the
    // whole call.
    EXPECT_EQ(n.read(2 * kEs - 10, 20, &retlen, buf.data()), -ENV_EIO);  // spans into it
    EXPECT_EQ(n.write(2 * kEs, kPs, &retlen, buf.data()), -ENV_EIO);
    EXPECT_EQ(n.erase(2 * kEs, kEs), -ENV_EIO);
    EXPECT_EQ(n.erase(kEs, 2 * kEs), -ENV_EIO);
    EXPECT_TRUE(all_are(n.block_ptr(1), kEs, 0xFF));  // a refused multi-block erase does nothing
    EXPECT_TRUE(all_are(n.block_ptr(2), kEs, 0x00));
    // The mark can be taken away again, after which the block answers as good and can be erased.
    n.set_bad(2, false);
    EXPECT_EQ(n.block_isbad(2 * kEs), 0);
    EXPECT_EQ(n.erase(2 * kEs, kEs), 0);
    // Valid block numbers run from 0 to 3. A wrong one given to set_bad() throws, where the device
    // operations return an error code.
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
    n.erase(0, 1);
    // counters() is stored in a local object, so the values checked below belong to this one
    // moment.
    sim::Counters c = n.counters();
    EXPECT_EQ(c.isbad, 1);
    EXPECT_EQ(c.read, 3);
    EXPECT_EQ(c.write, 1);
    // Both erases count, including the one refused for its length of 1.
    EXPECT_EQ(c.erase, 2);
    // Calls are counted even when refused, but bytes only when moved: two reads of 100 give 200,
    // and the refused read adds nothing.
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
    // This is the exact return value: 0, a negative error code, or the 1 with which block_isbad
    // reports a bad block.
    int expect;
};

// Runs one operation at the start of a block and returns its result; retlen is dropped. Reads and
// writes move one page, while an erase takes the whole block because a smaller length would be
// refused. The block number must not be negative, so callers replace the -1 of a fault rule.
int do_call(sim::Nand &n, sim::Op op, int block) {
    std::vector<std::uint8_t> buf(kPs, 0xF0);
    std::size_t retlen;
    std::int64_t off = std::int64_t(block) * kEs;
    switch (op) {
    case sim::Op::BlockIsBad:
        return n.block_isbad(off);
    case sim::Op::Read:
        return n.read(off, kPs, &retlen, buf.data());
    case sim::Op::Write:
        return n.write(off, kPs, &retlen, buf.data());
    case sim::Op::Erase:
        return n.erase(off, kEs);
    }
    // No test expects this value, so an operation missing from the switch would show up as a
    // mismatch.
    return 999;
}

// Builds a rule that matches one operation. Block -1 stands for any block, and nth 0 for every
// matching call; a higher nth picks that one matching call, counted from 1. With once set, the
// rule is spent after it has fired. The remaining fields, such as short_len, keep their defaults.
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
    struct Row {
        const char *what;
        // These reads come before the rule exists. With five of them and nth 1, the sixth read is
        // the one that fails, which shows that counting starts when the rule is added.
        int calls_before;  // reads of block 0 before the rule is added
        sim::Fault rule;
        // Only calls that match the rule advance its count. In "nth of any block" the read between
        // the writes is not counted, so the third write fails and the fourth succeeds. In "nth of
        // one block" the reads of block 0 are skipped in the same way.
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
        // Only the row with this text starts with block 1 bad; for the others the call just leaves
        // it good. Rewording the row means changing this comparison too.
        n.set_bad(1, std::string(r.what) == "err 0 hides a bad block");
        for (int i = 0; i < r.calls_before; ++i)
            ASSERT_EQ(do_call(n, Op::Read, 0), 0);
        n.add_fault(r.rule);
        for (std::size_t i = 0; i < r.calls.size(); ++i)
            EXPECT_EQ(do_call(n, r.calls[i].op, r.calls[i].block), r.calls[i].expect) << "call " << i;
        n.clear_faults();
        // Block -1 is not a real position, so block 0 stands in for it. Block 0 is good in every
        // row, which is why 0 is expected even after the row that hid bad block 1.
        EXPECT_EQ(do_call(n, r.rule.op, r.rule.block < 0 ? 0 : r.rule.block), 0) << "after clear_faults";
    }
}

TEST_F(SimTest, FailedCallsDoNoWork) {
    sim::Nand n(kSize, kEs, kPs);
    std::vector<std::uint8_t> zeros(kEs, 0), buf(kEs, 0x55);
    // Zeros in block 0 differ both from the 0x55 in the read buffer and from the 0xFF of an erased
    // block, so a read or erase that did its work despite the error would be noticed.
    n.poke(0, zeros.data(), kEs);
    // Each rule matches one kind of operation, so the three do not interfere with one another.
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
    // short_len takes precedence over err: the rule carries -ENV_EIO, yet the write returns 0 and
    // reports 3000 bytes. Since 3000 is 2048 + 952, the program stops inside the second page.
    f.short_len = 3000;
    n.add_fault(f);
    std::size_t retlen = 0;
    EXPECT_EQ(n.write(0, kEs, &retlen, zeros.data()), 0);
    EXPECT_EQ(retlen, 3000u);
    EXPECT_TRUE(all_are(n.raw(), 3000, 0x00));
    EXPECT_TRUE(all_are(n.raw() + 3000, kEs - 3000, 0xFF));
    // The counter follows the bytes programmed, not the kEs bytes asked for.
    EXPECT_EQ(n.counters().bytes_written, 3000u);
    // once: the next write is whole.
    EXPECT_EQ(n.write(kEs, kEs, &retlen, zeros.data()), 0);
    EXPECT_EQ(retlen, kEs);
    EXPECT_TRUE(all_are(n.block_ptr(1), kEs, 0x00));

    // err 0 without short_len: success reported, nothing programmed.
    n.add_fault(fault(sim::Op::Write, 2, 0, 0, true));
    EXPECT_EQ(n.write(2 * kEs, kEs, &retlen, zeros.data()), 0);
    // The caller sees a full length and a success, so only a look at the medium reveals that
    // nothing was stored.
    EXPECT_EQ(retlen, kEs);
    EXPECT_TRUE(all_are(n.block_ptr(2), kEs, 0xFF));
}

// The failures real flash reports: what the call returns, what it leaves
// on the medium, and what the next call of the same kind does.
TEST_F(SimTest, FailuresRealFlashReports) {
    using sim::Op;
    // What block 1 should hold after the first call: the bytes poked at the start, the bytes
    // passed to write(), or 0xFF throughout.
    enum Medium { kOld, kNew, kErased };
    struct Row {
        const char *what;
        sim::Fault rule;
        int expect;             // the first call's result
        std::size_t retlen;     // read and write
        bool buffer_filled;     // read: the buffer holds the stored bytes
        Medium after;           // the block after the first call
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
    // Old bytes are 0x0F and new ones use only the low four bits, so old & new equals new and the
    // stored result can be compared directly. For i = 5, 65 is 0x41, masked to 0x01, and 0x0F &
    // 0x01 is 0x01.
    for (std::size_t i = 0; i < kEs; ++i)
        new_bytes[i] = std::uint8_t(i * 13) & 0x0F;  // can be programmed over old_bytes
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        sim::Nand n(kSize, kEs, kPs);
        n.poke(kEs, old_bytes.data(), kEs);
        n.add_fault(r.rule);
        std::vector<std::uint8_t> buf(kEs, 0x55);
        std::size_t retlen = 12345;
        // The same call on block 1 is made twice, once for expect and once for next. retlen and
        // buf are captured by reference so that the checks in between see what the first call
        // left.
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
        // erase() has no retlen argument, so the variable still holds its starting value there and
        // the row's 0 means nothing.
        if (r.rule.op != Op::Erase) {
            EXPECT_EQ(retlen, r.retlen);
        }
        if (r.rule.op == Op::Read) {
            // This works in both directions: a failed read must not deliver the stored bytes,
            // while a corrected or uncorrectable one must.
            EXPECT_EQ(buf == old_bytes, r.buffer_filled);
        }
        const std::uint8_t *b = n.block_ptr(1);
        switch (r.after) {
        case kOld:
            EXPECT_EQ(0, std::memcmp(b, old_bytes.data(), kEs));
            break;
        case kNew:
            EXPECT_EQ(0, std::memcmp(b, new_bytes.data(), kEs));
            // The whole block is counted as written even where the call returned an error or
            // reported a length of 100 or 0, because the rule acts after the programming.
            EXPECT_EQ(n.counters().bytes_written, kEs);
            break;
        case kErased:
            EXPECT_TRUE(all_are(b, kEs, 0xFF));
            break;
        }
        EXPECT_TRUE(all_are(n.block_ptr(0), kEs, 0xFF));  // the other blocks untouched
        EXPECT_TRUE(all_are(n.block_ptr(2), kEs, 0xFF));
        // Rules without once fire again here, and the one for a single failed read is spent. A
        // repeated write needs no erase first, as programming the same bytes changes nothing.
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
        // The rule's -EFAULT differs from the -EIO of a bad block, so the result tells which came
        // first: the bad block is met before the rule can apply its own error.
        n.add_fault(sim::write_fails_after_programming(1, -ENV_EFAULT));
        EXPECT_EQ(n.write(kEs, kEs, &retlen, zeros.data()), -ENV_EIO);
        EXPECT_TRUE(all_are(n.block_ptr(1), kEs, 0xFF));
    }
    {
        sim::Nand n(kSize, kEs, kPs);
        n.add_fault(sim::write_fails_after_programming(-1, -ENV_EFAULT));
        n.arm_power_cut(3);  // the boundary and two pages
        EXPECT_EQ(n.write(kEs, kEs, &retlen, zeros.data()), -ENV_EIO);
        // The error is the one from the cut, not the rule's -EFAULT, and retlen covers the two
        // finished pages, 4096 bytes.
        EXPECT_EQ(retlen, 2 * kPs);
        EXPECT_TRUE(all_are(n.block_ptr(1), 2 * kPs, 0x00));
        EXPECT_TRUE(all_are(n.block_ptr(1) + 2 * kPs, kEs - 2 * kPs, 0xFF));
    }
    {
        sim::Nand n(kSize, kEs, kPs);
        n.poke(kEs, zeros.data(), kEs);
        n.add_fault(sim::erase_fails_after_erasing(1));
        n.arm_power_cut(2);  // the boundary and one page
        // The rule and the cut both give -EIO, so the medium has to tell them apart: without the
        // cut the whole block would be erased, with it just the first page.
        EXPECT_EQ(n.erase(kEs, kEs), -ENV_EIO);
        EXPECT_TRUE(all_are(n.block_ptr(1), kPs, 0xFF));
        EXPECT_TRUE(all_are(n.block_ptr(1) + kPs, kEs - kPs, 0x00));
    }
    {
        // Narrowed to one call: the second read of block 2 is corrected,
        // the others are clean.
        sim::Nand n(kSize, kEs, kPs);
        // The helper returns an ordinary rule, whose fields can be narrowed further before it is
        // added.
        sim::Fault f = sim::read_corrected(2);
        f.nth = 2;
        n.add_fault(f);
        std::vector<std::uint8_t> buf(kPs);
        EXPECT_EQ(n.read(2 * kEs, kPs, &retlen, buf.data()), 0);
        EXPECT_EQ(n.read(2 * kEs, kPs, &retlen, buf.data()), -sim::kEUCLEAN);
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
        // The lambdas capture the device and buffers by reference and run in table order on the
        // same device.
        std::function<int()> op;
        // Each call costs one unit at its boundary, even if it is then refused, and one more for
        // each page it programs or erases. A whole block costs 9 units and two erased blocks 17. A
        // write of kPs + 1 bytes touches two pages and costs 3.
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
        // The unit count keeps growing over the life of the device, so each row looks at the
        // difference.
        long before = n.work_units();
        r.op();
        EXPECT_EQ(n.work_units() - before, r.units) << r.what;
    }
}

TEST_F(SimTest, PowerCutAtACallBoundaryPersistsUntilRestored) {
    sim::Nand n(kSize, kEs, kPs);
    std::vector<std::uint8_t> buf(kEs, 0);
    std::size_t retlen;
    // The argument is the number of units still allowed. block_isbad() uses this one, so power
    // fails when the following write asks for its boundary unit.
    n.arm_power_cut(1);
    EXPECT_EQ(n.block_isbad(0), 0);  // the one unit allowed
    EXPECT_TRUE(n.powered());
    EXPECT_EQ(n.write(0, kEs, &retlen, buf.data()), -ENV_EIO);  // cut at its boundary
    EXPECT_FALSE(n.powered());
    EXPECT_TRUE(all_are(n.raw(), kSize, 0xFF));
    // Taken after the cut, to show that the calls refused below add no work.
    long units = n.work_units();
    EXPECT_EQ(n.block_isbad(0), -ENV_EIO);
    EXPECT_EQ(n.read(0, 10, &retlen, buf.data()), -ENV_EIO);
    EXPECT_EQ(n.erase(0, kEs), -ENV_EIO);
    EXPECT_EQ(n.work_units(), units);  // no work without power
    EXPECT_EQ(n.counters().read, 1);   // but the calls are counted
    // Nothing but this call brings the power back here; the failed calls above did not.
    n.restore_power();
    EXPECT_TRUE(n.powered());
    EXPECT_EQ(n.read(0, 10, &retlen, buf.data()), 0);
    EXPECT_EQ(n.write(0, kEs, &retlen, buf.data()), 0);  // the cut fired once only

    n.arm_power_cut(3);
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
        // The boundary takes one unit, so k = 4 leaves 3 pages erased, 6144 bytes, and both k = 0
        // and k = 1 leave none. The type is spelled out because k is long and the page count is
        // unsigned, from which the compiler could not deduce a common type.
        long erased_pages = std::min<long>(std::max<long>(k - 1, 0), kPagesPerBlock);
        if (k >= long(kPagesPerBlock) + 1) {
            EXPECT_EQ(rc, 0);
            // Nine units pay for exactly one erase. The device stays powered when the budget
            // reaches zero and loses power at the next unit asked for.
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
        // The neighbours on both sides are checked because an erase that strayed outside its block
        // would leave the same return code.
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
            for (std::size_t i = 0; i < kEs; ++i)
                data[i] = std::uint8_t(i * 7 + 1) & 0x7F;  // every byte clears bit 7 at least
            // With tearing on, the page being programmed when power fails is left half written;
            // without it, that page stays untouched.
            n.arm_power_cut(k, torn);
            std::size_t retlen = 99;
            int rc = n.write(kEs, kEs, &retlen, data.data());
            long full = std::min<long>(std::max<long>(k - 1, 0), kPagesPerBlock);
            if (k >= long(kPagesPerBlock) + 1) {
                EXPECT_EQ(rc, 0);
                EXPECT_EQ(retlen, kEs);
            } else {
                EXPECT_EQ(rc, -ENV_EIO);
                // Only finished pages are reported. Under a torn cut with k = 3, retlen is 4096
                // although 5120 bytes have changed on the medium.
                EXPECT_EQ(retlen, std::size_t(full) * kPs);
            }
            std::size_t programmed = full * kPs;
            // A page is in progress only if the boundary was paid and the block is not yet
            // complete. At k = 0 the cut comes before any page, and at k = 9 no page is left, so
            // neither adds a half.
            if (torn && k >= 1 && k <= long(kPagesPerBlock))
                programmed += kPs / 2;  // the page under program: half done
            const std::uint8_t *b = n.block_ptr(1);
            EXPECT_EQ(0, std::memcmp(b, data.data(), programmed));
            // Every data byte is below 0x80, so a byte programmed beyond the expected point could
            // not pass for an erased 0xFF.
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
        // With k = 3 the boundary and two pages are paid for. A program is then cut halfway
        // through its third page, 4096 + 1024 = 5120 bytes, whereas an erase has done whole pages
        // only, 4096 bytes.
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
        // The erase rows start with data to remove and with a tear already present. This separates
        // an erase cut at its boundary, which keeps the tear, from a finished one, which clears
        // it.
        if (r.erase) {
            n.poke(kEs, zeros.data(), kEs);
            n.set_torn(1);  // a finished erase clears an earlier tear
        }
        n.arm_power_cut(r.k, sim::Nand::Tear::Ecc);
        int rc = r.erase ? n.erase(kEs, kEs) : n.write(kEs, kEs, nullptr, zeros.data());
        // Nine or more units are enough for the operation to finish; with fewer the cut falls
        // inside it or at its boundary.
        EXPECT_EQ(rc, r.k > long(kPagesPerBlock) ? 0 : -ENV_EIO);
        n.restore_power();
        // In the finished row all units are spent but the cut has not fired yet. Left armed, it
        // would hit the reads below.
        n.arm_power_cut(-1);
        EXPECT_EQ(n.is_torn(1), r.torn);
        // An erase moves bytes from 0x00 to 0xFF and a program from 0xFF to 0x00, so the two
        // expected values swap with the row's operation.
        const std::uint8_t done = r.erase ? 0xFF : 0x00, left = r.erase ? 0x00 : 0xFF;
        EXPECT_TRUE(all_are(n.block_ptr(1), std::size_t(r.programmed_or_erased), done));
        EXPECT_TRUE(all_are(n.block_ptr(1) + r.programmed_or_erased, kEs - std::size_t(r.programmed_or_erased), left));
        for (int i = 0; i < 3; ++i) {  // not once: every read
            std::size_t retlen = 0;
            // Refilling the buffer each round shows that every single read delivers the bytes,
            // including those that return -EBADMSG.
            std::fill(buf.begin(), buf.end(), 0x55);
            EXPECT_EQ(n.read(kEs, kEs, &retlen, buf.data()), r.torn ? -sim::kEBADMSG : 0);
            EXPECT_EQ(retlen, kEs);
            EXPECT_EQ(0, std::memcmp(buf.data(), n.block_ptr(1), kEs));
        }
        // The tear belongs to the block that was being worked on; its neighbours still read
        // normally.
        EXPECT_FALSE(n.is_torn(0));
        EXPECT_FALSE(n.is_torn(2));
        // Power is back and no cut is armed, so this erase completes and removes the tear,
        // whatever state the row left behind.
        EXPECT_EQ(n.erase(kEs, kEs), 0);
        EXPECT_FALSE(n.is_torn(1));
        std::size_t retlen = 0;
        EXPECT_EQ(n.read(kEs, kEs, &retlen, buf.data()), 0);
    }
}
// ---------------------------------------------------------------------
// File backing
// ---------------------------------------------------------------------

class TempDir {
public:
    TempDir() {
        // mkdtemp() replaces the X characters in place, so the name must be a writable array and
        // not a pointer to a literal.
        char tmpl[] = "/tmp/sim_test.XXXXXX";
        char *d = mkdtemp(tmpl);
        // This has to be EXPECT and not ASSERT, because ASSERT returns from the function with a
        // value expression that a constructor does not allow.
        EXPECT_NE(d, nullptr);
        path_ = d ? d : "/tmp";
    }
    ~TempDir() { std::system(("rm -rf '" + path_ + "'").c_str()); }
    std::string file(const std::string &name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// Reads the file afresh through the file system, so it shows what the device has already written
// out while still open. A file that cannot be opened gives an empty vector, which the size and
// content checks then reject.
std::vector<std::uint8_t> file_bytes(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    return std::vector<std::uint8_t>((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// Replaces any earlier content. A length of 0 still creates the file, which is how the empty image
// is made.
void write_file(const std::string &path, std::size_t len, std::uint8_t v) {
    std::ofstream f(path, std::ios::binary);
    std::vector<char> b(len, char(v));
    f.write(b.data(), std::streamsize(len));
}

TEST_F(SimTest, FileBackingWritesThroughAndRoundTrips) {
    TempDir dir;
    std::string path = dir.file("flash.img");
    std::string err;
    // The pattern counts from 0 to 255 and repeats, so data written at a wrong offset would not
    // match, unlike a run of equal bytes.
    std::vector<std::uint8_t> zeros(kEs, 0), pattern(kPs);
    for (std::size_t i = 0; i < kPs; ++i)
        pattern[i] = std::uint8_t(i);
    {
        auto n = sim::Nand::create_file(path, kSize, kEs, kPs, &err);
        ASSERT_NE(n, nullptr) << err;
        std::vector<std::uint8_t> f = file_bytes(path);
        ASSERT_EQ(f.size(), kSize);
        // A new image is filled with 0xFF to its full size at once, just as a new device starts
        // out erased.
        EXPECT_TRUE(all_are(f.data(), kSize, 0xFF));

        std::size_t retlen;
        ASSERT_EQ(n->write(kEs, kEs, &retlen, zeros.data()), 0);
        EXPECT_EQ(file_bytes(path), bytes(*n, 0, kSize));  // at once, device still open
        ASSERT_EQ(n->erase(kEs, kEs), 0);
        EXPECT_EQ(file_bytes(path), bytes(*n, 0, kSize));
        // poke() is held to the same rule as write() and erase(). The odd offset makes the change
        // start in the middle of a page and run into the next.
        n->poke(3 * kEs + 5, pattern.data(), pattern.size());
        EXPECT_EQ(file_bytes(path), bytes(*n, 0, kSize));
        ASSERT_EQ(n->write(0, kPs, &retlen, pattern.data()), 0);

        // A cut part-way through an erase leaves the file as the flash.
        ASSERT_EQ(n->write(2 * kEs, kEs, &retlen, zeros.data()), 0);
        // Four units are the boundary and three pages, so 6144 bytes of block 2 become 0xFF in the
        // file and the rest stay 0x00.
        n->arm_power_cut(4);
        EXPECT_EQ(n->erase(2 * kEs, kEs), -ENV_EIO);
        f = file_bytes(path);
        EXPECT_EQ(f, bytes(*n, 0, kSize));
        EXPECT_TRUE(all_are(f.data() + 2 * kEs, 3 * kPs, 0xFF));
        EXPECT_TRUE(all_are(f.data() + 2 * kEs + 3 * kPs, kEs - 3 * kPs, 0x00));
    }
    // The first device has been destroyed by now, so this is the content that outlives it.
    std::vector<std::uint8_t> saved = file_bytes(path);
    // No size is passed: it follows from the file, 65536 bytes or four blocks of 16384. The power
    // cut belonged to the first object, and the reopened device works normally.
    auto n = sim::Nand::open_file(path, kEs, kPs, &err);
    ASSERT_NE(n, nullptr) << err;
    EXPECT_EQ(n->size(), kSize);
    EXPECT_EQ(n->num_blocks(), kBlocks);
    EXPECT_EQ(bytes(*n, 0, kSize), saved);
    EXPECT_EQ(0, std::memcmp(n->raw(), pattern.data(), kPs));
    EXPECT_EQ(0, std::memcmp(n->raw() + 3 * kEs + 5, pattern.data(), kPs));
    // The reopened device writes through as well.
    ASSERT_EQ(n->erase(0, kEs), 0);
    EXPECT_EQ(file_bytes(path), bytes(*n, 0, kSize));
}

TEST_F(SimTest, FileBackingErrors) {
    TempDir dir;
    write_file(dir.file("odd.img"), kEs + 1, 0xFF);
    write_file(dir.file("empty.img"), 0, 0xFF);
    // Two blocks long: valid with the usual erase size, but too short for one block in the row
    // that quadruples it.
    write_file(dir.file("ok.img"), kEs * 2, 0xFF);
    mkdir(dir.file("adir").c_str(), 0755);
    struct Row {
        bool create;
        std::string path;
        // Opening takes its size from the file, so those rows put 0 here.
        std::uint64_t size;  // create only
        std::uint32_t erasesize;
        // Only a fragment of the message is matched. "irectory" leaves out the first letter so
        // that either upper or lower case is accepted.
        std::string cause;  // in the message, next to the path
    } rows[] = {
        {false, dir.file("missing.img"), 0, kEs, "No such file"},
        {false, dir.file("odd.img"), 0, kEs, "not a whole number"},
        {false, dir.file("empty.img"), 0, kEs, "not a whole number"},
        {false, dir.file("ok.img"), 0, kEs * 4, "not a whole number"},
        {false, dir.file("adir"), 0, kEs, "irectory"},
        {false, dir.file("ok.img"), 0, kPs + 1, "geometry"},
        {true, dir.file("nodir/new.img"), kSize, kEs, "No such file"},
        {true, dir.file("new.img"), kSize + 1, kEs, "not a whole number"},
        {true, dir.file("new.img"), 0, kEs, "not a whole number"},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.path);
        std::string err;
        // Size 0 is refused like a size with a remainder, for creating and opening alike. An erase
        // size of kPs + 1 fails differently, as a geometry error, because it is not made of whole
        // pages.
        auto n = r.create ? sim::Nand::create_file(r.path, r.size, r.erasesize, kPs, &err)
                          : sim::Nand::open_file(r.path, r.erasesize, kPs, &err);
        EXPECT_EQ(n, nullptr);
        // The message must name the path as well as the cause, so that a user can tell which image
        // was refused.
        EXPECT_NE(err.find(r.path), std::string::npos) << err;
        EXPECT_NE(err.find(r.cause), std::string::npos) << err;
        // No error pointer is fine too.
        EXPECT_EQ(r.create ? sim::Nand::create_file(r.path, r.size, r.erasesize, kPs, nullptr)
                           : sim::Nand::open_file(r.path, r.erasesize, kPs, nullptr),
                  nullptr);
    }
}

// ---------------------------------------------------------------------
// The flash part of the seam
// ---------------------------------------------------------------------

TEST_F(SimTest, MtdSeamDispatchesToTheInstalledDevice) {
    // With nothing installed, the lookup gives null and does not count as a user.
    EXPECT_EQ(env_get_mtd_device(1), nullptr);
    EXPECT_EQ(sim::mtd_users(), 0);
    sim::Nand n(kSize, kEs, kPs, "envflash");
    sim::install_mtd(1, &n);
    // The device is found only under the number it was installed with.
    EXPECT_EQ(env_get_mtd_device(0), nullptr);
    env_mtd *m = env_get_mtd_device(1);
    ASSERT_NE(m, nullptr);
    env_mtd *m2 = env_get_mtd_device(1);
    // Each successful get adds a user, even for the same device, and each needs its own put.
    EXPECT_EQ(sim::mtd_users(), 2);
    EXPECT_EQ(env_mtd_size(m), kSize);
    EXPECT_EQ(env_mtd_erasesize(m), kEs);
    EXPECT_STREQ(env_mtd_name(m), "envflash");
    n.set_bad(3);
    EXPECT_EQ(env_mtd_block_isbad(m, 3 * kEs), 1);
    EXPECT_EQ(env_mtd_block_isbad(m, 0), 0);

    std::vector<std::uint8_t> data(kEs, 0x3C), out(kEs);
    std::size_t retlen = 0;
    EXPECT_EQ(env_mtd_write(m, kEs, kEs, &retlen, data.data()), 0);
    EXPECT_EQ(retlen, kEs);
    // Data written through one handle is read through the other, since both lead to the same
    // device.
    EXPECT_EQ(env_mtd_read(m2, kEs, kEs, &retlen, out.data()), 0);
    EXPECT_EQ(out, data);
    // The braces zero the whole structure, so any field not set below has a defined value.
    env_erase_info ei{};
    ei.addr = kEs;
    ei.len = kEs;
    EXPECT_EQ(env_mtd_erase(m, &ei), 0);
    EXPECT_TRUE(all_are(n.block_ptr(1), kEs, 0xFF));
    EXPECT_EQ(n.counters().erase, 1);

    env_put_mtd_device(m);
    env_put_mtd_device(m2);
    // Putting null is allowed and does not lower the count, which reaches 0 through the two real
    // handles alone.
    env_put_mtd_device(nullptr);
    EXPECT_EQ(sim::mtd_users(), 0);
    sim::install_mtd(1, nullptr);
    EXPECT_EQ(env_get_mtd_device(1), nullptr);
}

// The seam reads as the Linux backend does: corrected bit flips are a good
// read, an uncorrectable read is a failure (with the bytes in the buffer).
TEST_F(SimTest, MtdSeamReadTakesCorrectedDataAsGood) {
    sim::Nand n(kSize, kEs, kPs);
    std::vector<std::uint8_t> data(kPs, 0x3C);
    n.poke(kEs, data.data(), kPs);
    n.poke(2 * kEs, data.data(), kPs);
    n.add_fault(sim::read_corrected(1));
    n.add_fault(sim::read_uncorrectable(2));
    sim::install_mtd(1, &n);
    env_mtd *m = env_get_mtd_device(1);
    ASSERT_NE(m, nullptr);
    struct Row {
        int block, expect;
    } rows[] = {{1, 0}, {2, -sim::kEBADMSG}, {0, 0}};
    for (const Row &r : rows) {
        SCOPED_TRACE(r.block);
        std::vector<std::uint8_t> out(kPs, 0);
        std::size_t retlen = 0;
        // The device returns -EUCLEAN for block 1, and the seam turns it into 0. The -EBADMSG of
        // block 2 comes through unchanged, and block 0 has no rule.
        EXPECT_EQ(env_mtd_read(m, std::int64_t(r.block) * kEs, kPs, &retlen, out.data()), r.expect);
        EXPECT_EQ(retlen, kPs);
        // All three reads deliver data, including the failed one: 0x3C from the poked blocks and
        // 0xFF from block 0, which was left erased.
        EXPECT_TRUE(all_are(out.data(), kPs, r.block ? 0x3C : 0xFF));
    }
    env_put_mtd_device(m);
}

// A device without block_isbad support whose block_isbad must not be called.
class NorLike : public sim::FlashDevice {
public:
    std::uint64_t size() const override { return kSize; }
    std::uint32_t erasesize() const override { return kEs; }
    const std::string &name() const override { return name_; }
    bool has_block_isbad() const override { return false; }
    // It answers "bad" on purpose: a seam that asked without checking has_block_isbad() would
    // return 1 as well as raise the count.
    int block_isbad(std::int64_t) override {
        ++isbad_calls;
        return 1;
    }
    // The remaining operations must exist for the class to be usable, but the test does not call
    // them, so they simply fail.
    int read(std::int64_t, std::size_t, std::size_t *, std::uint8_t *) override { return -ENV_EIO; }
    int write(std::int64_t, std::size_t, std::size_t *, const std::uint8_t *) override { return -ENV_EIO; }
    int erase(std::uint64_t, std::uint64_t) override { return -ENV_EIO; }
    int isbad_calls = 0;

private:
    // name() returns a reference, so the string has to live as long as the device.
    std::string name_ = "nor";
};

TEST_F(SimTest, MtdWithoutBadBlockSupportSaysGood) {
    NorLike nor;
    sim::install_mtd(1, &nor);
    env_mtd *m = env_get_mtd_device(1);
    ASSERT_NE(m, nullptr);
    // The seam answers 0 by itself when the device reports no bad-block support.
    EXPECT_EQ(env_mtd_block_isbad(m, 0), 0);
    EXPECT_EQ(nor.isbad_calls, 0);
    env_put_mtd_device(m);
}

// ---------------------------------------------------------------------
// PassThrough
// ---------------------------------------------------------------------

TEST_F(SimTest, PassThroughForwardsEverythingUntilToldOtherwise) {
    sim::Nand n(kSize, kEs, kPs, "below");
    n.set_bad(3);
    sim::PassThrough p(n);
    EXPECT_EQ(&p.below(), &n);
    EXPECT_EQ(p.size(), kSize);
    EXPECT_EQ(p.erasesize(), kEs);
    EXPECT_EQ(p.name(), "below");
    EXPECT_TRUE(p.has_block_isbad());
    for (sim::Op op : {sim::Op::BlockIsBad, sim::Op::Read, sim::Op::Write, sim::Op::Erase})
        for (int b = 0; b < kBlocks; ++b) {
            // Two identical devices are compared, one reached through the wrapper and one
            // directly, and both are new in each round so that earlier writes and erases have no
            // influence.
            sim::Nand m(kSize, kEs, kPs), direct(kSize, kEs, kPs);
            m.set_bad(3);
            direct.set_bad(3);
            sim::PassThrough q(m);
            std::vector<std::uint8_t> buf(kPs, 0xF0);
            std::size_t retlen;
            std::int64_t off = std::int64_t(b) * kEs;
            int got = op == sim::Op::BlockIsBad ? q.block_isbad(off)
                      : op == sim::Op::Read     ? q.read(off, kPs, &retlen, buf.data())
                      : op == sim::Op::Write    ? q.write(off, kPs, &retlen, buf.data())
                                                : q.erase(std::uint64_t(off), kEs);
            // Taking the expected value from do_call() keeps the test right for good and bad
            // blocks without a table. The operation appears as a number in the failure text.
            EXPECT_EQ(got, do_call(direct, op, b)) << int(op) << " block " << b;
            EXPECT_EQ(bytes(m, 0, kSize), bytes(direct, 0, kSize));
        }
    // Null retlen is accepted, as by the device below.
    std::uint8_t b[4];
    // n is still erased here, so the read fills b with 0xFF, and programming those bytes changes
    // nothing. Reversing the two lines would write uninitialised bytes.
    EXPECT_EQ(p.read(0, 4, nullptr, b), 0);
    EXPECT_EQ(p.write(0, 4, nullptr, b), 0);

    // The overrides change only what the wrapper reports about itself. 1 << 32 is also too large
    // for 32 bits, so a narrowed size would come back as 0.
    p.set_size(1ull << 32);
    p.set_erasesize(kEs / 2);
    p.set_name("front");
    p.set_has_block_isbad(false);
    EXPECT_EQ(p.size(), 1ull << 32);
    EXPECT_EQ(p.erasesize(), kEs / 2);
    EXPECT_EQ(p.name(), "front");
    EXPECT_FALSE(p.has_block_isbad());
    EXPECT_EQ(n.size(), kSize);  // the device below is unchanged
}

TEST_F(SimTest, PassThroughHooksChangeAnyAnswer) {
    using Call = sim::PassThrough::Call;
    using Forward = sim::PassThrough::Forward;
    sim::Nand n(kSize, kEs, kPs);
    std::vector<std::uint8_t> zeros(kEs, 0);
    n.poke(kEs, zeros.data(), kEs);
    sim::PassThrough p(n);
    std::vector<Call> seen;

    // An erase that claims success and does nothing.
    p.on(sim::Op::Erase, [&](Call &c, const Forward &) {
        seen.push_back(c);
        return 0;
    });
    EXPECT_EQ(p.erase(kEs, kEs), 0);
    EXPECT_TRUE(all_are(n.block_ptr(1), kEs, 0x00));
    // The zeros still in block 1 and the count of 0 both show that the erase stopped in the hook.
    EXPECT_EQ(n.counters().erase, 0);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].op, sim::Op::Erase);
    EXPECT_EQ(seen[0].offset, std::int64_t(kEs));
    EXPECT_EQ(seen[0].len, kEs);

    // A read whose bytes, length and result change after the device below.
    p.on(sim::Op::Read, [](Call &c, const Forward &forward) {
        // The order matters: the device writes the buffer and length during forward(), so the hook
        // can alter them only afterwards. Byte 7 then goes from 0x00 to 0x01.
        int e = forward();
        c.buf[7] ^= 0x01;
        *c.retlen = 5;
        return e ? e : -sim::kEUCLEAN;
    });
    std::vector<std::uint8_t> buf(kPs, 0x55);
    std::size_t retlen = 0;
    EXPECT_EQ(p.read(kEs, kPs, &retlen, buf.data()), -sim::kEUCLEAN);
    EXPECT_EQ(retlen, 5u);
    EXPECT_EQ(buf[7], 0x01);
    EXPECT_TRUE(all_are(buf.data(), 7, 0x00));

    // A write sent elsewhere: the hook changes the call before forwarding.
    p.on(sim::Op::Write, [](Call &c, const Forward &forward) {
        // Changing the call in place redirects it: offset 32768 becomes 49152, so block 2 stays
        // erased and the zeros land in block 3.
        c.offset += kEs;
        return forward();
    });
    EXPECT_EQ(p.write(2 * kEs, kPs, &retlen, zeros.data()), 0);
    EXPECT_TRUE(all_are(n.block_ptr(2), kEs, 0xFF));
    EXPECT_TRUE(all_are(n.block_ptr(3), kPs, 0x00));

    // block_isbad says bad for one block.
    p.on(sim::Op::BlockIsBad, [](Call &c, const Forward &forward) { return c.offset == 0 ? 1 : forward(); });
    // For offset 0 the hook answers alone; for other offsets the device's own answer, here "good",
    // comes back.
    EXPECT_EQ(p.block_isbad(0), 1);
    EXPECT_EQ(p.block_isbad(kEs), 0);

    // An empty hook forwards again.
    p.on(sim::Op::Erase, nullptr);
    // Without its hook the read returns 0 and a full page length again, where it gave -EUCLEAN and
    // 5 before.
    p.on(sim::Op::Read, nullptr);
    EXPECT_EQ(p.erase(kEs, kEs), 0);
    EXPECT_TRUE(all_are(n.block_ptr(1), kEs, 0xFF));
    EXPECT_EQ(p.read(kEs, kPs, &retlen, buf.data()), 0);
    EXPECT_EQ(retlen, kPs);
}

// A derived device overrides an operation and forwards through the base,
// hooks included; the seam sees it like any device.
TEST_F(SimTest, PassThroughDerivedAndThroughTheSeam) {
    // The inherited constructor lets this type wrap a device just as its base does. A write passes
    // through the override, then the base with its hook, and then n.
    struct Counting : sim::PassThrough {
        using PassThrough::PassThrough;
        int write(std::int64_t to, std::size_t len, std::size_t *retlen, const std::uint8_t *buf) override {
            ++writes;
            // Naming the base class avoids the virtual call, which would lead straight back here.
            return PassThrough::write(to, len, retlen, buf);
        }
        int writes = 0;
    };
    sim::Nand n(kSize, kEs, kPs);
    Counting c(n);
    c.on(sim::Op::Write, [](sim::PassThrough::Call &, const sim::PassThrough::Forward &forward) {
        int e = forward();
        return e ? e : -ENV_EIO;  // stored, then reported failed
    });
    sim::install_mtd(1, &c);
    env_mtd *m = env_get_mtd_device(1);
    ASSERT_NE(m, nullptr);
    std::vector<std::uint8_t> zeros(kPs, 0);
    std::size_t retlen = 0;
    EXPECT_EQ(env_mtd_write(m, 0, kPs, &retlen, zeros.data()), -ENV_EIO);
    // The result and the length do not depend on each other: the hook turns success into -EIO,
    // while retlen and the stored zeros remain from the completed write.
    EXPECT_EQ(retlen, kPs);
    EXPECT_EQ(c.writes, 1);
    EXPECT_TRUE(all_are(n.raw(), kPs, 0x00));
    env_put_mtd_device(m);
}

// ---------------------------------------------------------------------
// Memory
// ---------------------------------------------------------------------

TEST_F(SimTest, KmallocCountsAndDoesNotClear) {
    // Other allocations may already be live in the process, so the test compares against these
    // starting values and not against 0.
    long live0 = sim::live_allocations();
    std::size_t bytes0 = sim::memory().live_bytes;
    auto *p = static_cast<std::uint8_t *>(env_kmalloc(100));
    // A request for 0 bytes still gives a pointer that counts as live and has to be freed.
    void *q = env_kmalloc(0);
    ASSERT_NE(p, nullptr);
    EXPECT_NE(q, nullptr);
    // New memory comes filled with 0xA5, so code that assumes cleared memory shows itself.
    EXPECT_TRUE(all_are(p, 100, 0xA5));
    EXPECT_EQ(sim::kmalloc_calls(), 2);
    EXPECT_EQ(sim::live_allocations(), live0 + 2);
    EXPECT_EQ(sim::memory().live_bytes, bytes0 + 100);
    EXPECT_EQ(sim::kmalloc_sizes(), (std::vector<std::size_t>{100, 0}));
    sim::reset();  // counters go, live counts stay
    EXPECT_EQ(sim::kmalloc_calls(), 0);
    EXPECT_TRUE(sim::kmalloc_sizes().empty());
    // reset() must not forget live memory: both blocks are still to be freed, and the counts have
    // to fall back to their starting values when that happens.
    EXPECT_EQ(sim::live_allocations(), live0 + 2);
    env_kfree(p);
    env_kfree(q);
    env_kfree(nullptr);
    EXPECT_EQ(sim::live_allocations(), live0);
    EXPECT_EQ(sim::memory().live_bytes, bytes0);
    EXPECT_EQ(env_kmalloc(sim::kKmallocMax + 1), nullptr);
    // A request over the limit counts as a call but leaves no live allocation. It is the only call
    // since the reset.
    EXPECT_EQ(sim::kmalloc_calls(), 1);
    EXPECT_EQ(sim::live_allocations(), live0);
}

TEST_F(SimTest, KmallocFailureInjection) {
    struct Row {
        // Counted from 1, starting when the failure is armed; 0 means none. It fires once, so with
        // nth 3 the first two calls succeed, the third fails and the following ones succeed again.
        long nth;
        // This fails each call whatever nth says: with nth 2 and every set, the first call fails
        // as well.
        bool every;
        std::vector<bool> ok;  // the next calls
    } rows[] = {
        {1, false, {false, true, true}},
        {3, false, {true, true, false, true, true}},
        {0, false, {true, true}},
        {0, true, {false, false, false}},
        {2, true, {false, false, false}},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(testing::Message() << "nth " << r.nth << " every " << r.every);
        // Clears what the previous row armed and brings the call count back to 0.
        sim::reset();
        env_kfree(env_kmalloc(8));  // calls before arming do not count
        sim::fail_kmalloc_nth(r.nth);
        sim::fail_kmalloc_every(r.every);
        for (std::size_t i = 0; i < r.ok.size(); ++i) {
            void *p = env_kmalloc(16);
            EXPECT_EQ(p != nullptr, bool(r.ok[i])) << "call " << i + 1;
            // p is null for a failed call, which env_kfree() accepts.
            env_kfree(p);
        }
        // The extra one is the allocation made before arming.
        EXPECT_EQ(sim::kmalloc_calls(), long(r.ok.size()) + 1);  // failures count
    }
    sim::reset();
    sim::fail_kmalloc_nth(2);
    sim::fail_kmalloc_nth(0);  // disarmed before firing
    for (int i = 0; i < 3; ++i) {
        void *p = env_kmalloc(1);
        EXPECT_NE(p, nullptr);
        env_kfree(p);
    }
    sim::fail_kmalloc_every(true);
    sim::reset();  // reset disarms
    // The setting made just before the reset would have failed this call.
    void *p = env_kmalloc(1);
    EXPECT_NE(p, nullptr);
    env_kfree(p);
}

TEST_F(SimTest, KfreeOfAForeignPointerOrTwiceAborts) {
    // Death tests run their statement in a child process. In this style the child starts the test
    // program anew instead of continuing from a plain fork, which suits a program that also uses
    // threads. The abort stays in the child, and its error output is matched against the given
    // text.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            void *p = env_kmalloc(4);
            env_kfree(p);
            env_kfree(p);
        },
        "double free");
    EXPECT_DEATH(
        {
            int x;
            env_kfree(&x);
        },
        "did not return");
}

// ---------------------------------------------------------------------
// User memory
// ---------------------------------------------------------------------

TEST_F(SimTest, CopyFromUserStopsAtTheFirstFaultingByte) {
    struct Row {
        // The range is half open, so a copy that starts at fault_end succeeds and one that ends at
        // fault_begin does too.
        int fault_begin, fault_end;  // offsets into src; equal: no fault
        int from, n;
        // Everything from the first faulting byte on counts as not copied. With a fault at [16,
        // 20), ten bytes from 10 stop after six and leave 4. With [0, 8), sixteen bytes from 0
        // leave all 16, although the last eight are readable.
        std::size_t not_copied;
    } rows[] = {
        {0, 0, 0, 64, 0},   {32, 64, 0, 64, 32}, {0, 8, 0, 16, 16}, {16, 20, 20, 10, 0},
        {16, 20, 0, 16, 0}, {16, 20, 10, 10, 4}, {16, 20, 17, 2, 2}, {16, 20, 0, 0, 0},
    };
    char src[64];
    // The source holds 1 to 64, so it contains neither the 0 used to fill the uncopied part nor
    // the 0x77 that marks untouched bytes.
    for (int i = 0; i < 64; ++i)
        src[i] = char(i + 1);
    for (const Row &r : rows) {
        SCOPED_TRACE(testing::Message() << "fault [" << r.fault_begin << "," << r.fault_end << ") copy " << r.from
                                        << "+" << r.n);
        sim::clear_user_fault();
        if (r.fault_begin != r.fault_end)
            sim::set_user_fault(src + r.fault_begin, src + r.fault_end);
        char dst[64];
        std::memset(dst, 0x77, sizeof dst);
        EXPECT_EQ(env_copy_from_user(dst, src + r.from, r.n), r.not_copied);
        std::size_t copied = r.n - r.not_copied;
        EXPECT_EQ(0, std::memcmp(dst, src + r.from, copied));
        // The part that could not be copied is cleared, so the caller does not go on with old
        // contents of its buffer.
        EXPECT_TRUE(all_are(reinterpret_cast<std::uint8_t *>(dst) + copied, r.not_copied, 0));
        // Nothing past the requested length may change.
        EXPECT_TRUE(all_are(reinterpret_cast<std::uint8_t *>(dst) + r.n, 64 - r.n, 0x77));
    }
    // The NULL page always faults.
    sim::clear_user_fault();
    char dst[4] = {1, 2, 3, 4};
    EXPECT_EQ(env_copy_from_user(dst, nullptr, 4), 4u);
    EXPECT_TRUE(all_are(reinterpret_cast<std::uint8_t *>(dst), 4, 0));
    // A copy of 0 bytes touches no address, so even a null source leaves nothing uncopied.
    EXPECT_EQ(env_copy_from_user(dst, nullptr, 0), 0u);
}

TEST_F(SimTest, PutUserFaults) {
    char buf[8] = {};
    // The last four bytes fault. Offset 3 is the last one that works and offset 4 the first that
    // fails.
    sim::set_user_fault(buf + 4, buf + 8);
    EXPECT_EQ(env_put_user_u8('x', buf + 3), 0);
    EXPECT_EQ(buf[3], 'x');
    EXPECT_EQ(env_put_user_u8('y', buf + 4), -ENV_EFAULT);
    // A failed store leaves the target byte unchanged.
    EXPECT_EQ(buf[4], 0);
    EXPECT_EQ(env_put_user_u8('y', nullptr), -ENV_EFAULT);
    sim::reset();  // drops the fault range
    EXPECT_EQ(env_put_user_u8('y', buf + 4), 0);
    EXPECT_EQ(buf[4], 'y');
}

// ---------------------------------------------------------------------
// Log
// ---------------------------------------------------------------------

TEST_F(SimTest, LogCaptureAndLines) {
    struct Row {
        std::vector<std::string> writes;
        // Lines end at newlines, not at the end of a write: "a\nb" and "c\n" give "a" and "bc". A
        // final piece without a newline counts as a line, but a final newline does not open
        // another, empty one.
        std::vector<std::string> lines;
    } rows[] = {
        {{}, {}},
        {{"read_env: ", "block %d ok\n"}, {"read_env: block 3 ok"}},
        {{"a\nb", "c\n", "d"}, {"a", "bc", "d"}},
        {{"\n\n"}, {"", ""}},
        {{"open"}, {"open"}},
    };
    for (const Row &r : rows) {
        sim::clear_log();
        std::string all;
        for (const std::string &w : r.writes) {
            // Each piece is used as the format with 3 as its argument. Only one contains %d; for
            // the rest the surplus argument is ignored.
            int n = env_printk(w.c_str(), 3);
            EXPECT_GE(n, 0);
            all += w == "block %d ok\n" ? "block 3 ok\n" : w;
        }
        EXPECT_EQ(sim::log_text(), all);
        EXPECT_EQ(sim::log_lines(), r.lines);
    }
    sim::clear_log();
    std::string big(10000, 'x');
    // 10000 characters plus "|" and "e" make 10002. The full text must be logged, so a message of
    // this length may not be cut to a fixed buffer.
    EXPECT_EQ(env_printk("%s|%c", big.c_str(), 'e'), 10002);
    EXPECT_EQ(sim::log_text(), big + "|e");
    sim::reset();
    EXPECT_EQ(sim::log_text(), "");
}

TEST_F(SimTest, LogSinkSeesEveryWrite) {
    std::vector<std::string> seen;
    // The sink itself prints when it sees "nested". Such a call must neither reach the sink again,
    // which could recurse, nor wait on something held while the sink runs.
    sim::set_log_sink([&](const std::string &s) {
        seen.push_back(s);
        if (s == "nested")
            env_printk("from the sink");  // recorded, not sent back to the sink
    });
    env_printk("%s: ", "env_open");
    env_printk("nested");
    // The sink refers to the local vector, so it has to be removed before the test returns.
    sim::set_log_sink(nullptr);
    env_printk("after");
    EXPECT_EQ(seen, (std::vector<std::string>{"env_open: ", "nested"}));
    // "nested" is recorded before the sink is called, since the text printed by the sink comes
    // after it.
    EXPECT_EQ(sim::log_text(), "env_open: nestedfrom the sinkafter");
}

// ---------------------------------------------------------------------
// Registration and the character-device layer
// ---------------------------------------------------------------------

TEST_F(SimTest, ChrdevRegionRegistration) {
    EXPECT_FALSE(sim::region_registered());
    EXPECT_EQ(env_register_chrdev_region(67, 0, 4, "env"), 0);
    EXPECT_TRUE(sim::region_registered());
    ASSERT_EQ(sim::chrdev().regions.size(), 1u);
    EXPECT_EQ(sim::chrdev().regions[0].major, 67u);
    EXPECT_EQ(sim::chrdev().regions[0].count, 4u);
    EXPECT_EQ(sim::chrdev().regions[0].name, "env");
    EXPECT_EQ(env_register_chrdev_region(67, 0, 4, "env"), -ENV_EBUSY);
    // Numbers 3 and 4 are asked for, and 3 belongs to the first region, which holds 0 to 3. One
    // shared number is enough for a refusal.
    EXPECT_EQ(env_register_chrdev_region(67, 3, 2, "other"), -ENV_EBUSY);
    // Starting at 4 only touches the first region, and the same numbers under another major are
    // independent, so both registrations succeed.
    EXPECT_EQ(env_register_chrdev_region(67, 4, 2, "next"), 0);
    EXPECT_EQ(env_register_chrdev_region(68, 0, 4, "env"), 0);
    env_unregister_chrdev_region(67, 4, 2);
    env_unregister_chrdev_region(68, 0, 4);
    env_unregister_chrdev_region(67, 0, 4);
    env_unregister_chrdev_region(67, 0, 4);  // unknown: ignored
    EXPECT_FALSE(sim::region_registered());

    // The injected failure leaves no region behind, and it applies to one call.
    sim::fail_register_region(-ENV_EBUSY);
    EXPECT_EQ(env_register_chrdev_region(67, 0, 4, "env"), -ENV_EBUSY);
    EXPECT_FALSE(sim::region_registered());
    EXPECT_EQ(env_register_chrdev_region(67, 0, 4, "env"), 0);  // the next one only
    env_unregister_chrdev_region(67, 0, 4);
    sim::fail_register_region(-ENV_ENOMEM);
    sim::reset();
    // The reset dropped the failure that was armed. TearDown() removes the region left here.
    EXPECT_EQ(env_register_chrdev_region(67, 0, 4, "env"), 0);
}

// A fake module: records what the character-device layer hands it.
struct Fake {
    // The operations table holds plain functions with no object to work on, so all of the state is
    // static. It lasts across tests, and a test that counts has to set it back first.
    static int opens, releases, open_result;
    static unsigned int minor, mode;
    // Only its address matters: open() stores it as the file's private data, and read() and
    // release() check that the same pointer comes back.
    static int token;
    // Hands out eight letters starting at *pos and advances the position. From position 5, a
    // request for 16 bytes returns 3, and the next one returns 0 as end of file.
    static env_ssize_t read(env_file *f, char *ubuf, env_size_t count, env_loff_t *pos) {
        EXPECT_EQ(env_file_private(f), &token);
        const char text[] = "abcdefgh";
        env_size_t n = 0;
        while (n < count && *pos < 8)
            ubuf[n++] = text[(*pos)++];
        return env_ssize_t(n);
    }
    // Discards the data and only moves the position, which is enough to see that the layer passes
    // its count and position on.
    static env_ssize_t write(env_file *, const char *, env_size_t count, env_loff_t *pos) {
        *pos += env_loff_t(count);
        return env_ssize_t(count);
    }
    static int open(env_inode *i, env_file *f) {
        ++opens;
        minor = env_inode_minor(i);
        mode = env_file_mode(f);
        // The private pointer must be null on entry, even if the file object was used before. It
        // is then set whether or not open_result reports a failure.
        EXPECT_EQ(env_file_private(f), nullptr);
        env_file_set_private(f, &token);
        return open_result;
    }
    static int release(env_inode *, env_file *f) {
        EXPECT_EQ(env_file_private(f), &token);
        ++releases;
        return 0;
    }
};
// Static members need a definition outside the class, and these start at zero.
int Fake::opens, Fake::releases, Fake::open_result, Fake::token;
unsigned int Fake::minor, Fake::mode;
// The entries are matched by position: read, write, open, release.
const env_file_ops kFakeOps = {Fake::read, Fake::write, Fake::open, Fake::release};

TEST_F(SimTest, CdevAddAndItsFailures) {
    EXPECT_FALSE(sim::cdev_added());
    EXPECT_EQ(sim::cdev_ops(), nullptr);
    // Like the region failure, this applies to the next call only, so the second attempt succeeds.
    sim::fail_cdev_add(-ENV_ENOMEM);
    EXPECT_EQ(env_cdev_add(&kFakeOps, 67, 0, 4), -ENV_ENOMEM);
    EXPECT_FALSE(sim::cdev_added());
    EXPECT_EQ(env_cdev_add(&kFakeOps, 67, 0, 4), 0);
    EXPECT_TRUE(sim::cdev_added());
    // The layer keeps the pointer it was given, so the table has to stay alive while the device is
    // added.
    EXPECT_EQ(sim::cdev_ops(), &kFakeOps);
    EXPECT_EQ(sim::chrdev().cdev.major, 67u);
    EXPECT_EQ(sim::chrdev().cdev.count, 4u);
    // There is room for one character device at a time, and a second add is refused even with the
    // same arguments.
    EXPECT_EQ(env_cdev_add(&kFakeOps, 67, 0, 4), -ENV_EBUSY);
    env_cdev_del();
    EXPECT_FALSE(sim::cdev_added());
    EXPECT_EQ(sim::cdev_ops(), nullptr);
    sim::fail_cdev_add(-ENV_EIO);
    sim::reset();
    EXPECT_EQ(env_cdev_add(&kFakeOps, 67, 0, 4), 0);
}

TEST_F(SimTest, CharacterDeviceLayer) {
    env_file f;
    env_inode ino;
    EXPECT_EQ(sim::open(1, ENV_FMODE_READ, f, ino), -ENV_ENODEV);  // nothing added
    // Two minors starting at 2, so only 2 and 3 can be opened.
    ASSERT_EQ(env_cdev_add(&kFakeOps, 67, 2, 2), 0);
    Fake::opens = Fake::releases = Fake::open_result = 0;
    for (unsigned int minor : {0u, 1u, 4u, 100u})
        EXPECT_EQ(sim::open(minor, ENV_FMODE_READ, f, ino), -ENV_ENODEV) << minor;
    // Minors on either side of the range are turned away before the module's open() is called.
    EXPECT_EQ(Fake::opens, 0);

    // The file object is filled with leftovers on purpose: opening must set the position to 0 and
    // clear the private pointer before the module sees it.
    f.pos = 77;
    f.private_data = &f;
    ASSERT_EQ(sim::open(3, ENV_FMODE_READ, f, ino), 0);
    EXPECT_EQ(Fake::opens, 1);
    EXPECT_EQ(Fake::minor, 3u);
    EXPECT_EQ(Fake::mode, ENV_FMODE_READ);
    EXPECT_EQ(f.pos, 0);
    EXPECT_EQ(sim::open_files(), 1);
    char buf[16] = {};
    EXPECT_EQ(sim::read(f, buf, 5), 5);
    EXPECT_EQ(f.pos, 5);
    EXPECT_EQ(sim::read(f, buf + 5, 16), 3);
    EXPECT_EQ(sim::read(f, buf, 16), 0);
    // The buffer began as zeros, so the ninth byte ends the string. The last read returned 0 and
    // left the letters alone.
    EXPECT_STREQ(buf, "abcdefgh");
    EXPECT_EQ(sim::write(f, "x", 1), -sim::kEBADF);  // not open for writing
    EXPECT_EQ(sim::release(f, ino), 0);
    EXPECT_EQ(Fake::releases, 1);
    EXPECT_EQ(sim::open_files(), 0);

    ASSERT_EQ(sim::open(2, ENV_FMODE_WRITE, f, ino), 0);
    EXPECT_EQ(sim::write(f, "hello", 5), 5);
    EXPECT_EQ(f.pos, 5);
    // The check works both ways: a file opened only for writing cannot be read.
    EXPECT_EQ(sim::read(f, buf, 1), -sim::kEBADF);
    EXPECT_EQ(sim::release(f, ino), 0);

    Fake::open_result = -ENV_EBUSY;
    EXPECT_EQ(sim::open(2, ENV_FMODE_READ | ENV_FMODE_WRITE, f, ino), -ENV_EBUSY);
    // A failed open does not count as an open file, so it has no release to match it.
    EXPECT_EQ(sim::open_files(), 0);
}

TEST_F(SimTest, FileObjectAccessors) {
    env_inode ino;
    ino.minor = (5u << 20) | 3u;  // only the low 20 bits are the minor
    EXPECT_EQ(env_inode_minor(&ino), 3u);
    env_file f;
    // The value has more bits set than the two for reading and writing, and env_file_mode()
    // returns only those two.
    f.mode = 0x1Fu;
    EXPECT_EQ(env_file_mode(&f), ENV_FMODE_READ | ENV_FMODE_WRITE);
    int x;
    env_file_set_private(&f, &x);
    EXPECT_EQ(env_file_private(&f), &x);
}

// ---------------------------------------------------------------------
// Threads (run under ThreadSanitizer too)
// ---------------------------------------------------------------------

TEST_F(SimTest, TableLockExcludesAndCounts) {
    constexpr int kThreads = 8, kRounds = 2000;
    long shared = 0;  // guarded only by the table lock
    std::vector<std::thread> ts;
    for (int t = 0; t < kThreads; ++t)
        ts.emplace_back([&] {
            for (int i = 0; i < kRounds; ++i) {
                env_table_lock();
                // Reading and storing are separate steps, so two threads inside the lock together
                // would lose an increment and the final sum would fall short.
                long v = shared;
                shared = v + 1;
                env_table_unlock();
            }
        });
    for (auto &t : ts)
        t.join();
    EXPECT_EQ(shared, long(kThreads) * kRounds);
    // Each lock call counts once: 8 threads with 2000 rounds make 16000.
    EXPECT_EQ(sim::lock_acquisitions(), long(kThreads) * kRounds);
}

TEST_F(SimTest, ServicesFromManyThreads) {
    constexpr int kThreads = 8, kRounds = 300;
    sim::Nand n(kSize, kEs, kPs);
    sim::install_mtd(1, &n);
    long live0 = sim::live_allocations();
    // The sink runs on the worker threads, so what it counts has to be atomic.
    std::atomic<int> sunk{0};
    sim::set_log_sink([&](const std::string &) { sunk.fetch_add(1); });
    std::vector<std::thread> ts;
    for (int t = 0; t < kThreads; ++t)
        ts.emplace_back([&, t] {
            // Each page is filled with its thread's number, so data from another thread would be
            // recognised when read back.
            std::vector<std::uint8_t> page(kPs, std::uint8_t(t)), out(kPs);
            for (int i = 0; i < kRounds; ++i) {
                void *p = env_kmalloc(32);
                char src[8] = "abcdefg", dst[8];
                EXPECT_EQ(env_copy_from_user(dst, src, 8), 0u);
                env_kfree(p);
                env_printk("thread %d round %d\n", t, i);
                env_mtd *m = env_get_mtd_device(1);
                std::size_t retlen;
                // Each thread owns one page of its own.
                std::int64_t off = std::int64_t(t) * kPs;
                // The eight pages together fill block 0. Each round programs the same bytes again,
                // which leaves them as they are without an erase.
                EXPECT_EQ(env_mtd_write(m, off, kPs, &retlen, page.data()), 0);
                EXPECT_EQ(env_mtd_read(m, off, kPs, &retlen, out.data()), 0);
                EXPECT_EQ(out, page);
                env_put_mtd_device(m);
                // Six times per thread, the log and counters are read while others are changing
                // them. The results do not matter; the point is to run readers against writers.
                if (i % 50 == 0) {
                    sim::log_lines();
                    sim::kmalloc_calls();
                }
            }
        });
    for (auto &t : ts)
        t.join();
    // Done after the threads have ended and before the counter the sink refers to goes away.
    sim::set_log_sink(nullptr);
    EXPECT_EQ(sim::kmalloc_calls(), long(kThreads) * kRounds);
    EXPECT_EQ(sim::live_allocations(), live0);
    // Each message is one call ending in a newline, so lines from different threads may come in
    // any order but cannot mix, and there are 2400 of them.
    EXPECT_EQ(sim::log_lines().size(), std::size_t(kThreads) * kRounds);
    EXPECT_EQ(sunk.load(), kThreads * kRounds);
    // Every get in the loop has its put, so no user may remain.
    EXPECT_EQ(sim::mtd_users(), 0);
    EXPECT_EQ(n.counters().write, long(kThreads) * kRounds);
}

TEST_F(SimTest, PassThroughFromManyThreads) {
    constexpr int kThreads = 8, kRounds = 300;
    sim::Nand n(kSize, kEs, kPs);
    sim::PassThrough p(n);
    std::atomic<long> hooked{0};
    // The hook is installed before the threads start and stays the same while they run.
    p.on(sim::Op::Read, [&](sim::PassThrough::Call &, const sim::PassThrough::Forward &forward) {
        hooked.fetch_add(1);
        return forward();
    });
    std::vector<std::thread> ts;
    for (int t = 0; t < kThreads; ++t)
        ts.emplace_back([&, t] {
            std::vector<std::uint8_t> page(kPs, std::uint8_t(t)), out(kPs);
            std::size_t retlen;
            for (int i = 0; i < kRounds; ++i) {
                // Eight threads on eight different pages do not write over one another, so every
                // call is expected to succeed.
                std::int64_t off = std::int64_t(t) * kPs;
                EXPECT_EQ(p.write(off, kPs, &retlen, page.data()), 0);
                EXPECT_EQ(p.read(off, kPs, &retlen, out.data()), 0);
                EXPECT_EQ(p.size(), kSize);
            }
        });
    for (auto &t : ts)
        t.join();
    // Each read passes the hook exactly once, 8 * 300 = 2400 times. The writes have no hook and
    // are counted by the device below.
    EXPECT_EQ(hooked.load(), long(kThreads) * kRounds);
    EXPECT_EQ(n.counters().write, long(kThreads) * kRounds);
}

}  // namespace

// An image without write permission can still be inspected; programs and
// erases fail before touching it.
TEST(SimReadOnlyImage, ReadsWorkWritesFail)
{
    // Permission bits do not stop root, so the write below would succeed and the test would fail
    // for a reason of its own.
    if (::geteuid() == 0)
        GTEST_SKIP() << "root ignores file permissions";
    char path[] = "/tmp/sim-ro-XXXXXX";
    // mkstemp() fills in the name and creates an empty file. Only the path is needed from here on,
    // and create_file() accepts that it already exists.
    int fd = ::mkstemp(path);
    ASSERT_GE(fd, 0);
    ::close(fd);
    std::string err;
    {
        // The inner scope ends the device that could write before the permission is removed. Two
        // blocks are enough here.
        auto n = sim::Nand::create_file(path, 2 * 16384, 16384, 2048, &err);
        ASSERT_TRUE(n) << err;
    }
    // Permissions are checked when a file is opened, so this has to come before open_file().
    ASSERT_EQ(::chmod(path, 0444), 0);
    auto n = sim::Nand::open_file(path, 16384, 2048, &err);
    ASSERT_TRUE(n) << err;
    std::uint8_t buf[16];
    std::size_t ret = 0;
    EXPECT_EQ(n->read(0, sizeof buf, &ret, buf), 0);
    // The offset is aligned and the range valid, so -EROFS can come only from the read-only image.
    // buf was filled by the read above.
    EXPECT_EQ(n->write(0, sizeof buf, &ret, buf), -sim::kEROFS);
    EXPECT_EQ(n->erase(0, 16384), -sim::kEROFS);
    ::unlink(path);
}
