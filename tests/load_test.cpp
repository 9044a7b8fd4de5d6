/*
 * Tests which copy of the environment is chosen and how an open loads it. Tables of sequence
 * numbers are first given straight to select_block. The other tests plant copies in a simulated
 * flash, start the module and open minor 1, which scans the blocks into env_mod.store.block_seq,
 * chooses one and reads it again into the record. Faults and read hooks change what that scan or
 * second read sees, and the last tests compare the short cut for erased blocks with the full CRC.
 */
#include <algorithm>
#include "envtest.h"

using namespace envtest;

namespace {

// seq holds one sequence number per block, -1 for a block without a valid copy; chosen is the
// expected index, or -1 for none.
struct SelectCase {
    std::vector<int> seq;
    int chosen;
};

class SelectBlock : public ::testing::TestWithParam<SelectCase> {};

TEST_P(SelectBlock, FollowsTheChainOfCopies)
{
    const auto &c = GetParam();
    std::vector<env_s32> t(c.seq.begin(), c.seq.end());
    EXPECT_EQ(select_block(t.data(), static_cast<env_s32>(t.size())), c.chosen);
}

// The rows fit one rule: a later block takes over when its number is 0 to 8 ahead of the current
// choice, counted modulo 256. From 5, 13 is 8 ahead and wins, while 14 is 9 ahead and does not; 0
// is 1 ahead of 255, and 6 is 255 ahead of 7. Equal numbers go to the later block, and -1 entries
// are passed over.
INSTANTIATE_TEST_SUITE_P(Examples, SelectBlock,
    ::testing::Values(
        SelectCase{{}, -1},
        SelectCase{{-1, -1, -1}, -1},
        SelectCase{{5}, 0},
        SelectCase{{5, 6, 7, 3}, 2},
        SelectCase{{5, 5}, 1},
        SelectCase{{255, 0, 1}, 2},
        SelectCase{{5, 13}, 1},
        SelectCase{{5, 14}, 0},
        SelectCase{{5, -1, 6}, 2},
        SelectCase{{10, 11, 2, 3}, 1},
        SelectCase{{16, 17, 18, 11, 12, 13, 14, 15}, 2},
        SelectCase{{-1, 9, 10, 11, 12, 13, 14, 15}, 7},
        SelectCase{{7, 6}, 0}));

// The table holds usable numbers, so only the count can lead to -1.
TEST(SelectBlockCount, ZeroOrNegativeCountFindsNothing)
{
    env_s32 t[] = {1, 2};
    EXPECT_EQ(select_block(t, 0), -1);
    EXPECT_EQ(select_block(t, -3), -1);
}

class Load : public EnvTest {
protected:
    // Leaves the file open, so rec() can be examined until close().
    int open_read() { return open_held(1, ENV_FMODE_READ); }
    void close() { release_held(); }
};

TEST_F(Load, ChoosesTheNewestCopyAndHoldsItAsRead)
{
    make_flash(8);
    // Block 1 follows block 0 by one step. The 1 in block 2 is 252 ahead of 5 modulo 256, so it
    // counts as old.
    plant_copy(0, {"a=1"}, 4);
    plant_copy(1, {"a=2"}, 5);
    plant_copy(2, {"a=old"}, 1);
    start();
    ASSERT_EQ(open_read(), 0);
    EXPECT_EQ(rec().block, 1);
    EXPECT_EQ(rec().rpos, 0u);
    // data points into image, past the header, and is not a buffer of its own.
    EXPECT_EQ(rec().data, reinterpret_cast<char *>(rec().image) + ENV_DATA_OFFSET);
    EXPECT_EQ(std::vector<std::uint8_t>(rec().image, rec().image + ENV_IMAGE_SIZE), block_bytes(1));
    EXPECT_EQ(env_mod.store.block_seq[0], 4);
    EXPECT_EQ(env_mod.store.block_seq[1], 5);
    EXPECT_EQ(env_mod.store.block_seq[3], -1);
    close();
}

TEST_F(Load, PassesOverBadUnreadableAndDamagedBlocks)
{
    auto &nand = make_flash(6);
    plant_copy(0, {"v=0"}, 4);
    plant_copy(1, {"v=1"}, 5);  // damaged below
    plant_copy(2, {"v=2"}, 5);
    plant_copy(3, {"v=3"}, 6);  // read fails
    plant_copy(4, {"v=4"}, 6);  // bad
    // The sequence byte is untouched, so only the CRC can rule this copy out.
    nand.raw()[1 * kErase128K + 100] ^= 0x01;
    // Blocks 3 and 4 carry the highest number, so either would be chosen if it were not passed
    // over.
    nand.add_fault({sim::Op::Read, 3, 0, -ENV_EIO});
    nand.set_bad(4);
    set_level(1);
    start();
    ASSERT_EQ(open_read(), 0);
    EXPECT_EQ(rec().block, 2);
    std::vector<int> seq(env_mod.store.block_seq, env_mod.store.block_seq + 6);
    // The choice alone would not show that block 1 was dropped, since blocks 1 and 2 both carry 5
    // and the later one wins a tie. The -1 in the table does.
    EXPECT_EQ(seq, (std::vector<int>{4, -1, 5, -1, -1, -1}));
    EXPECT_TRUE(log_has("read_env: skipping bad block 4"));
    EXPECT_TRUE(log_has("read_env: failed to read env blk 3 err -5"));
    EXPECT_TRUE(log_has("read_env: selected blk 2 seq 0x05"));
    EXPECT_TRUE(log_has("read_env: selected block 2"));
    close();
}

TEST_F(Load, MismatchLineGivesComputedThenStoredCrc)
{
    make_flash(2);
    auto img = make_image({"a=1"}, 0);
    // Only the header changes, so the CRC computed over the data area stays right and the two
    // printed values differ.
    img[0] ^= 0xFF;  // stored CRC wrong
    put_raw(0, img);
    // A valid copy elsewhere lets the open succeed despite the mismatch.
    plant_copy(1, {"a=1"}, 0);
    start();
    ASSERT_EQ(open_read(), 0);
    close();
    std::uint32_t calc = ref_crc(img.data() + ENV_DATA_OFFSET, ENV_DATA_SIZE);
    std::uint32_t stored = env_image_crc(img.data());
    char want[128];
    std::snprintf(want, sizeof want, "read_env: blk 0 CRC MISMATCH calc: %08X device: %08X", calc, stored);
    EXPECT_TRUE(log_has(want));
}

struct FailCase {
    const char *name;
    int blocks;
    // Runs after start(), so the failures it arms meet the open and not the start-up.
    std::function<void(sim::Nand &)> setup;
    int err;
    std::vector<std::string> lines;  // expected among the log
};

class LoadFailure : public Load, public ::testing::WithParamInterface<FailCase> {};

TEST_P(LoadFailure, LeavesNoImageAndTheNextOpenScansAgain)
{
    const auto &c = GetParam();
    auto &nand = make_flash(c.blocks, kErase16K);
    if (c.blocks > 1)
        plant_copy(1, {"x=1"}, 9);
    set_level(1);
    start();
    c.setup(nand);
    EXPECT_EQ(open_read(), c.err);
    EXPECT_EQ(rec().image, nullptr);
    EXPECT_EQ(rec().open_count, 0);
    for (const auto &l : c.lines)
        EXPECT_TRUE(log_has(l)) << l;
    // Same flash, faults cleared: the next open loads afresh.
    nand.clear_faults();
    for (int b = 0; b < c.blocks; b++)
        nand.set_bad(b, false);
    // Planted again because a setup may have damaged the copy in the flash itself, which clearing
    // faults does not undo.
    if (c.blocks > 1)
        plant_copy(1, {"x=1"}, 9);
    sim::fail_kmalloc_nth(0);
    if (c.blocks > 1) {
        long reads = nand.counters().read;
        ASSERT_EQ(open_read(), 0);
        // More reads prove that the flash was scanned again and no result of the failed load was
        // reused.
        EXPECT_GT(nand.counters().read, reads);
        close();
    }
}

// In NoValidCopy block 0 is erased and block 1 damaged, so nothing is left to choose. In
// SecondReadFails the scan reads block 1 well and the repeat read of the chosen block fails; that
// error reaches the caller as it is, and its log line says "block" where the scan's says "blk".
INSTANTIATE_TEST_SUITE_P(Table, LoadFailure, ::testing::Values(
    FailCase{"NoMemory", 2, [](sim::Nand &) { sim::fail_kmalloc_nth(1); }, -ENV_ENOMEM, {}},
    FailCase{"NoValidCopy", 2, [](sim::Nand &n) { n.raw()[kErase16K + 10] ^= 1; }, -ENV_EINVAL,
             {"read_env: couldn't determine environment block"}},
    FailCase{"AllBad", 3, [](sim::Nand &n) { for (int b = 0; b < 3; b++) n.set_bad(b); }, -ENV_EINVAL,
             {"read_env: skipping bad block 0", "read_env: skipping bad block 1", "read_env: skipping bad block 2",
              "read_env: couldn't determine environment block"}},
    FailCase{"SecondReadFails", 2,
             [](sim::Nand &n) { n.add_fault({sim::Op::Read, 1, 2, -ENV_EIO, true}); }, -ENV_EIO,
             {"read_env: failed to read env block 1 err -5"}}),
    [](const auto &info) { return std::string(info.param.name); });

// A flash in front of `n` that lets `hook` change what each read hands out
// (its count from 1, the buffer, the returned length).
using ReadHook = std::function<void(long nth, std::uint8_t *buf, std::size_t *retlen)>;
// The returned device forwards to n, so n must outlive it.
std::unique_ptr<sim::PassThrough> hooked_reads(sim::Nand &n, ReadHook hook)
{
    auto dev = std::make_unique<sim::PassThrough>(n);
    // Shared because std::function may copy the lambda, and the copies must go on with one count.
    auto reads = std::make_shared<long>(0);
    dev->on(sim::Op::Read, [hook, reads](sim::PassThrough::Call &c, const sim::PassThrough::Forward &forward) {
        // The real read comes first, so the hook can overwrite the filled buffer and the length.
        // The result code is passed on unchanged.
        int e = forward();
        hook(++*reads, c.buf, c.retlen);
        return e;
    });
    return dev;
}

// The second read of the chosen copy is taken as read, as the board's
// bootloader takes it: a byte that changed between the two reads is handed
// out, and the trace goes straight from the choice to "selected block".
TEST_F(Load, SecondReadIsTakenAsRead)
{
    make_flash(2);
    plant_copy(0, {"a=1"}, 1);
    // Reads: block 0, block 1, then the chosen block again, changed.
    auto flaky = hooked_reads(*nand_, [](long n, std::uint8_t *b, std::size_t *) {
        // In "a=1" the value is the third character, at offset 2, so the entry becomes "a=2".
        if (n == 3)
            b[ENV_DATA_OFFSET + 2] = '2';
    });
    sim::install_mtd(1, flaky.get());
    set_level(2);
    start();
    sim::clear_log();
    ASSERT_EQ(open_read(), 0);
    EXPECT_EQ(rec().block, 0);
    EXPECT_EQ(entries_of(reinterpret_cast<const char *>(rec().data)), std::vector<std::string>{"a=2"});
    close();
    const auto lines = log_lines();
    auto at = std::find(lines.begin(), lines.end(), "read_env: selected blk 0 seq 0x01");
    ASSERT_NE(at, lines.end());
    // Guards the next line, which reads the entry after the one found.
    ASSERT_NE(at + 1, lines.end());
    EXPECT_EQ(*(at + 1), "read_env: selected block 0");
    // What the bootloader would choose on the same flash.
    env_s32 seq[2] = {1, -1};
    EXPECT_EQ(select_block(seq, 2), rec().block);
    // The module holds the hooked device until it stops, so this must happen before flaky goes out
    // of scope.
    stop();
}

TEST_F(Load, ZeroBlocksCannotBeLoaded)
{
    // A device smaller than one erase block.
    nand_ = std::make_unique<sim::Nand>(kErase128K / 2, kErase128K / 4);
    sim::install_mtd(1, nand_.get());
    start();
    // 64 KiB in blocks of 32 KiB.
    EXPECT_EQ(env_mod.store.num_blocks, 2);
    // Must come before nand_ is replaced, which destroys the device the module is holding.
    stop();
    nand_ = std::make_unique<sim::Nand>(kErase16K / 2 * 3, kErase16K * 2);
    sim::install_mtd(1, nand_.get());
    start();
    // 24 KiB is less than one 32 KiB block. The start accepts this, and the open is what fails.
    EXPECT_EQ(env_mod.store.num_blocks, 0);
    EXPECT_EQ(open_read(), -ENV_EINVAL);
    EXPECT_TRUE(log_has("read_env: couldn't determine environment block"));
}

TEST_F(Load, ShortReadIsJudgedByItsCrc)
{
    make_flash(2);
    plant_copy(0, {"a=1"}, 1);
    // The buffer is filled completely and only the reported length is false, so the CRC still
    // matches and the copy is accepted.
    auto shortish = hooked_reads(*nand_, [](long, std::uint8_t *, std::size_t *r) { *r = 100; });
    sim::install_mtd(1, shortish.get());
    start();
    ASSERT_EQ(open_read(), 0);
    EXPECT_EQ(rec().block, 0);
    close();
    stop();
}

TEST_F(Load, TraceAtLevelTwo)
{
    make_flash(1);
    plant_copy(0, {"a=1"}, 0x2a);
    set_level(2);
    start();
    sim::clear_log();
    ASSERT_EQ(open_read(), 0);
    close();
    for (const char *l : {"read_env: blk 0", "read_env: blk 0 not bad", "read_env: blk 0 CRC OK",
                          "read_env: blk 0 seq 0x2a", "read_env: selected blk 0 seq 0x2a"})
        EXPECT_TRUE(log_has(l)) << l;
    // Only the 16 KiB image is read, not the whole 128 KiB block.
    EXPECT_TRUE(log_has("read_env: blk 0 read OK, retlen 16384 erasesize 131072"));
}

}  // namespace

namespace {

using namespace envtest;

// An erased block is recognised before its CRC is computed: the table, the
// choice and the log lines at every level are those of the load that
// computes every block's CRC (the store's full_crc switch), buffer
// addresses aside.
class ErasedBlocks : public EnvTest, public ::testing::WithParamInterface<int> {
protected:
    // Does one load with full_crc as given, and returns its log with the table and the chosen
    // block. The switch is set before the open, which does the scan, and put back to 0 afterwards.
    std::vector<std::string> load_log(int full_crc, std::vector<env_s32> *table, env_s32 *chosen)
    {
        env_mod.store.full_crc = full_crc;
        sim::clear_log();
        env_file f;
        env_inode in;
        EXPECT_EQ(sim::open(1, ENV_FMODE_READ, f, in), 0);
        *chosen = rec().block;
        sim::release(f, in);
        env_mod.store.full_crc = 0;
        table->assign(env_mod.store.block_seq, env_mod.store.block_seq + env_mod.store.num_blocks);
        std::vector<std::string> lines;
        for (auto l : sim::log_lines()) {
            auto p = l.find("buf 0x");
            // Replaces the address, which may differ between loads: "buf 0x12ab len" becomes "buf
            // PTR len". The address must be followed by a space, or substr throws.
            if (p != std::string::npos)
                l = l.substr(0, p + 4) + "PTR" + l.substr(l.find(' ', p + 4));
            lines.push_back(l);
        }
        return lines;
    }
};

TEST_P(ErasedBlocks, SameTableChoiceAndLogAsComputingTheCrc)
{
    make_flash(5, kErase16K);
    plant_copy(1, {"a=1"}, 7);
    plant_copy(2, {"a=2"}, 8);
    auto damaged = make_image({"a=3"}, 9);
    // Block 3 has the number that follows block 2's, so it would be chosen if its CRC were not
    // checked.
    damaged[100] ^= 1;
    put_raw(3, damaged);
    set_level(GetParam());
    start();
    std::vector<env_s32> t_full, t_fast;
    env_s32 c_full = -1, c_fast = -1;
    const auto full = load_log(1, &t_full, &c_full);
    // Runs last, so the log checks further down see the lines of the short cut and not those of
    // the full computation.
    const auto fast = load_log(0, &t_fast, &c_fast);
    EXPECT_EQ(fast, full);
    EXPECT_EQ(t_fast, t_full);
    EXPECT_EQ(c_fast, 2);
    EXPECT_EQ(c_full, 2);
    if (GetParam() >= 0) {
        // The short cut must print the same computed value as the full load. The device side is
        // all F because the stored CRC is erased as well.
        EXPECT_TRUE(log_has("read_env: blk 0 CRC MISMATCH calc: 5FBDA239 device: FFFFFFFF"));
        EXPECT_TRUE(log_has("read_env: blk 4 CRC MISMATCH calc: 5FBDA239 device: FFFFFFFF"));
    }
    stop();
}

INSTANTIATE_TEST_SUITE_P(Levels, ErasedBlocks, ::testing::Values(-1, 0, 1, 2, 3));

// Ties the constant to ENV_DATA_SIZE: if the data area changes size, the CRC of an erased one
// changes too and ENV_CRC_ERASED must follow.
TEST(ErasedCrc, IsTheCrcOfAnErasedDataArea)
{
    const std::vector<std::uint8_t> ff(ENV_DATA_SIZE, 0xFF);
    EXPECT_EQ(ref_crc(ff.data(), ff.size()), ENV_CRC_ERASED);
}

}  // namespace
