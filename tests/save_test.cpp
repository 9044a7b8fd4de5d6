#include "envtest.h"

using namespace envtest;

namespace {

class Save : public EnvTest {
protected:
    void open_write() { ASSERT_EQ(open_held(3, ENV_FMODE_WRITE), 0); }
    void close() { release_held(); }
    int save() { return save_env(&env_mod.store, rec().image, &rec().block); }
    int set_and_save(const char *text)
    {
        EXPECT_EQ(set_env(rec().data, text), 0);
        return save();
    }
};

TEST_F(Save, WritesTheNextBlockWithTheNextSequence)
{
    make_flash(4);
    plant_copy(1, {"a=1"}, 7);
    start();
    open_write();
    ASSERT_EQ(set_env(rec().data, "b=2"), 0);
    ASSERT_EQ(save(), 0);
    EXPECT_EQ(rec().block, 2);
    EXPECT_EQ(block_seq_byte(2), 8);
    EXPECT_EQ(block_entries(2), (std::vector<std::string>{"a=1", "b=2"}));
    EXPECT_EQ(block_entries(1), (std::vector<std::string>{"a=1"}));  // previous copy kept
    auto img = block_bytes(2);
    EXPECT_EQ(env_image_crc(img.data()), ref_crc(img.data() + ENV_DATA_OFFSET, ENV_DATA_SIZE));
    // The rest of the block stays erased.
    auto whole = block_bytes(2, kErase128K);
    for (std::size_t i = ENV_IMAGE_SIZE; i < whole.size(); i += 997)
        ASSERT_EQ(whole[i], 0xFF);
    close();
}

struct RingCase {
    const char *name;
    int blocks;
    int copy_at;
    std::vector<int> bad;
    int written;  // -1: nothing written
};

class Ring : public Save, public ::testing::WithParamInterface<RingCase> {};

TEST_P(Ring, ChoosesTheNextGoodBlock)
{
    const auto &c = GetParam();
    auto &nand = make_flash(c.blocks);
    plant_copy(c.copy_at, {"a=1"}, 255);
    start();
    open_write();
    for (int b : c.bad)
        nand.set_bad(b);
    nand.reset_counters();
    int r = save();
    if (c.written < 0) {
        EXPECT_EQ(r, -1);
        EXPECT_EQ(nand.counters().erase, 0);
        EXPECT_EQ(nand.counters().write, 0);
        EXPECT_EQ(rec().block, c.copy_at);
        EXPECT_TRUE(log_has("save_env: could not find good block"));
    } else {
        EXPECT_EQ(r, 0);
        EXPECT_EQ(rec().block, c.written);
        EXPECT_EQ(block_seq_byte(c.written), 0);  // 255 wraps to 0
        EXPECT_EQ(nand.counters().erase, 1);
        EXPECT_EQ(nand.counters().write, 1);
    }
    close();
}

INSTANTIATE_TEST_SUITE_P(Table, Ring, ::testing::Values(
    RingCase{"WrapsFromTheLastBlock", 4, 3, {}, 0},
    RingCase{"SkipsBadBlocks", 5, 0, {1, 2}, 3},
    RingCase{"WrapsPastBadBlocks", 4, 2, {3, 0}, 1},
    RingCase{"OnlyTheCurrentBlockIsGood", 3, 1, {0, 2}, 1},
    RingCase{"EveryBlockBad", 3, 1, {0, 1, 2}, -1}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(Save, NoBlocksAtAllFindsNothing)
{
    make_flash(2);
    plant_copy(0, {"a=1"}, 1);
    start();
    open_write();
    env_s32 saved = env_mod.store.num_blocks;
    env_mod.store.num_blocks = 0;
    EXPECT_EQ(save(), -1);
    env_mod.store.num_blocks = saved;
    EXPECT_TRUE(log_has("save_env: could not find good block"));
    close();
}

struct FailCase {
    const char *name;
    sim::Fault fault;
    int result;
    const char *line;
};

class SaveFailure : public Save, public ::testing::WithParamInterface<FailCase> {};

// The failed block is passed over and the save takes the next good one,
// with the sequence byte right after the last stored copy.
TEST_P(SaveFailure, PassesTheBlockOverAndTheNextBlockTakesTheCopy)
{
    const auto &c = GetParam();
    auto &nand = make_flash(4);
    plant_copy(0, {"a=1"}, 10);
    start();
    open_write();
    ASSERT_EQ(set_env(rec().data, "a=2"), 0);
    nand.add_fault(c.fault);
    EXPECT_EQ(save(), 0);
    EXPECT_TRUE(log_has(c.line)) << c.line;
    EXPECT_EQ(rec().block, 2);
    EXPECT_EQ(block_seq_byte(2), 11);
    EXPECT_EQ(block_entries(0), (std::vector<std::string>{"a=1"}));
    ASSERT_EQ(set_env(rec().data, "b=3"), 0);
    ASSERT_EQ(save(), 0);
    EXPECT_EQ(rec().block, 3);
    EXPECT_EQ(block_seq_byte(3), 12);
    close();
    EXPECT_EQ(read_text(), "a=2\nb=3\n");
}

// With no other block to take the copy the save fails with the flash's
// result and the previous copy stays the one a load takes; the next save
// goes on with the block after the failed one and the sequence byte right
// after the last stored copy.
TEST_P(SaveFailure, WithNoOtherBlockKeepsThePreviousCopyAndTheNextSaveFollowsIt)
{
    const auto &c = GetParam();
    auto &nand = make_flash(2);
    plant_copy(0, {"a=1"}, 10);
    start();
    open_write();
    ASSERT_EQ(set_env(rec().data, "a=2"), 0);
    nand.add_fault(c.fault);
    EXPECT_EQ(save(), c.result);
    EXPECT_TRUE(log_has(c.line)) << c.line;
    EXPECT_EQ(rec().block, 1);
    EXPECT_EQ(block_entries(0), (std::vector<std::string>{"a=1"}));
    EXPECT_EQ(select_block(env_mod.store.block_seq, 2), 0);
    ASSERT_EQ(save(), 0);
    EXPECT_EQ(rec().block, 1);
    EXPECT_EQ(block_seq_byte(1), 11);
    close();
    // A fresh load takes the new copy.
    EXPECT_EQ(read_text(), "a=2\n");
}

sim::Fault short_write()
{
    sim::Fault f{sim::Op::Write, 1, 0, 0, true};
    f.short_len = 2048;
    return f;
}

INSTANTIATE_TEST_SUITE_P(Table, SaveFailure, ::testing::Values(
    FailCase{"Erase", {sim::Op::Erase, 1, 0, -ENV_EIO, true}, -ENV_EIO,
             "save_env: erase of block 1 failed, err -5"},
    FailCase{"Write", {sim::Op::Write, 1, 0, -ENV_EIO, true}, -ENV_EIO,
             "save_env: write to block 1 failed, err -5"},
    FailCase{"WriteOtherCode", {sim::Op::Write, 1, 0, -117, true}, -117,
             "save_env: write to block 1 failed, err -117"},
    FailCase{"ShortWrite", short_write(), -1, "save_env: MTD reported 2048 bytes written"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(Save, ManyFailedSavesInARowStillLeaveTheNewCopyLoadable)
{
    // Eight failed attempts used to push the sequence byte past the window
    // a load follows, so the copy finally written was never chosen.  Every
    // other block's erase fails for nine saves: each save tries each of
    // them once and fails; then the erases work.
    auto &nand = make_flash(12);
    plant_copy(0, {"a=1"}, 50);
    start();
    open_write();
    ASSERT_EQ(set_env(rec().data, "a=2"), 0);
    for (int b = 1; b <= 11; b++)
        nand.add_fault({sim::Op::Erase, b, 0, -ENV_EIO, false});
    for (int i = 0; i < 9; i++) {
        nand.reset_counters();
        ASSERT_EQ(save(), -ENV_EIO) << "save " << i;
        EXPECT_EQ(nand.counters().erase, 11) << "save " << i << ": each block once";
        EXPECT_EQ(nand.counters().write, 0);
    }
    nand.clear_faults();
    ASSERT_EQ(save(), 0);
    EXPECT_EQ(block_seq_byte(rec().block), 51);
    close();
    EXPECT_EQ(read_text(), "a=2\n");
}

// Nine blocks whose erase fails once, one save: it passes over each in
// turn and block 10 takes the copy, one byte above the stored copy's.
TEST_F(Save, OneSavePassesOverEveryFailingBlock)
{
    auto &nand = make_flash(12);
    plant_copy(0, {"a=1"}, 50);
    start();
    open_write();
    ASSERT_EQ(set_env(rec().data, "a=2"), 0);
    for (int b = 1; b <= 9; b++)
        nand.add_fault({sim::Op::Erase, b, 0, -ENV_EIO, true});
    ASSERT_EQ(save(), 0);
    EXPECT_EQ(rec().block, 10);
    EXPECT_EQ(block_seq_byte(10), 51);
    for (int b = 1; b <= 9; b++)
        EXPECT_TRUE(log_has("save_env: erase of block " + std::to_string(b) + " failed, err -5")) << b;
    close();
    EXPECT_EQ(read_text(), "a=2\n");
}

// A block that failed in an earlier save of the open is passed over while
// another is left; when the save's own target fails too, it is tried again.
TEST_F(Save, ABlockFailedInAnEarlierSaveIsTriedAgainWhenNoOtherIsLeft)
{
    auto &nand = make_flash(3);
    plant_copy(0, {"a=1"}, 10);
    start();
    open_write();
    nand.add_fault({sim::Op::Erase, 1, 0, -ENV_EIO, true});
    ASSERT_EQ(set_and_save("b=2"), 0);
    EXPECT_EQ(rec().block, 2);
    EXPECT_EQ(block_seq_byte(2), 11);
    nand.add_fault({sim::Op::Erase, 0, 0, -ENV_EIO, true});
    ASSERT_EQ(set_and_save("c=3"), 0);
    EXPECT_TRUE(log_has("save_env: erase of block 0 failed, err -5"));
    EXPECT_EQ(rec().block, 1);
    EXPECT_EQ(block_seq_byte(1), 12);
    close();
    EXPECT_EQ(read_text(), "a=1\nb=2\nc=3\n");
}

// A block whose erase always fails: the saves of one open try it once and
// then pass it over; the next open's first save that comes to it tries it
// again.  Every save succeeds on the other blocks.
TEST_F(Save, AnOpenTriesAFailingBlockOnceAndTheNextOpenAgain)
{
    auto &nand = make_flash(3);
    plant_copy(0, {"a=1"}, 10);
    start();
    nand.add_fault({sim::Op::Erase, 1, 0, -ENV_EIO, false});
    auto failures = [&] {
        long n = 0;
        for (const auto &l : log_lines())
            n += l == "save_env: erase of block 1 failed, err -5";
        return n;
    };
    open_write();
    ASSERT_EQ(set_and_save("b=2"), 0);  // block 1 fails, block 2 takes it
    EXPECT_EQ(rec().block, 2);
    ASSERT_EQ(set_and_save("c=3"), 0);  // block 0
    ASSERT_EQ(set_and_save("d=4"), 0);  // block 1 passed over: block 2
    EXPECT_EQ(rec().block, 2);
    EXPECT_EQ(failures(), 1);
    close();
    EXPECT_EQ(read_text(), "a=1\nb=2\nc=3\nd=4\n");
    open_write();
    ASSERT_EQ(set_and_save("e=5"), 0);  // after block 2: block 0
    ASSERT_EQ(set_and_save("f=6"), 0);  // block 1 tried again, then block 2
    EXPECT_EQ(rec().block, 2);
    EXPECT_EQ(failures(), 2);
    close();
    EXPECT_EQ(read_text(), "a=1\nb=2\nc=3\nd=4\ne=5\nf=6\n");
}

// The cases where a load used to choose an older copy than the last save
// that succeeded, each on a small flash.
class Newest : public Save {};

TEST_F(Newest, AWriteThatStoresThenFailsIsFollowed)
{
    // Block 0 a=1 (sequence 5); a=2 reaches block 1 but the write says -5;
    // the retry follows it (block 0, 7), and so does a=3.  They used to
    // carry sequence 6 too, and the higher block won.
    auto &nand = make_flash(2);
    plant_copy(0, {"a=1"}, 5);
    start();
    open_write();
    nand.add_fault([] { auto f = sim::write_fails_after_programming(1); f.once = true; return f; }());
    EXPECT_EQ(set_and_save("a=2"), 0);
    EXPECT_EQ(rec().block, 0);
    EXPECT_EQ(block_seq_byte(0), 7);
    EXPECT_EQ(block_seq_byte(1), 6);
    close();
    EXPECT_EQ(read_text(), "a=2\n");
    open_write();
    EXPECT_EQ(set_and_save("a=3"), 0);
    close();
    EXPECT_EQ(read_text(), "a=3\n");
}

TEST_F(Newest, AShortLengthAfterAWholeWriteIsFollowed)
{
    auto &nand = make_flash(3);
    plant_copy(0, {"a=1"}, 5);
    start();
    open_write();
    nand.add_fault([] { auto f = sim::write_returns_short(1, 2048); f.once = true; return f; }());
    EXPECT_EQ(set_and_save("a=2"), 0);
    EXPECT_TRUE(log_has("save_env: MTD reported 2048 bytes written"));
    EXPECT_EQ(rec().block, 2);
    EXPECT_EQ(block_seq_byte(2), 7);
    close();
    EXPECT_EQ(read_text(), "a=2\n");
    open_write();
    EXPECT_EQ(set_and_save("a=3"), 0);
    close();
    EXPECT_EQ(read_text(), "a=3\n");
}

TEST_F(Newest, AnOldCopyLeftByAFailedEraseHidesNothing)
{
    // Block 1 holds an old copy whose erase fails twice: as the save's
    // target, then as the stale copy that keeps block 2 from being chosen,
    // so no block may take the copy.  The saves after it must still be
    // what a load chooses.
    auto &nand = make_flash(6);
    plant_copy(0, {"a=1"}, 40);
    plant_copy(1, {"a=old"}, 200);
    plant_copy(2, {"a=older"}, 199);
    start();
    ASSERT_EQ(read_text(), "a=1\n");
    open_write();
    nand.add_fault([] { auto f = sim::erase_fails_leaving_data(1); f.times = 2; return f; }());
    EXPECT_EQ(set_and_save("a=2"), -ENV_EIO);
    EXPECT_TRUE(log_has("save_env: cannot save: stale copy in block 1 could not be erased"));
    EXPECT_EQ(block_entries(1), (std::vector<std::string>{"a=old"}));
    for (int i = 3; i <= 12; i++) {
        std::string t = "a=" + std::to_string(i);
        ASSERT_EQ(set_and_save(t.c_str()), 0) << t;
        close();
        ASSERT_EQ(read_text(), t.substr(0) + "\n") << "after " << t;
        open_write();
    }
    close();
}

TEST_F(Newest, ACopyUnreadableInTheLoadIsNotErasedNorWrittenOver)
{
    // The read of the newest copy (block 2) fails in the load, so the
    // previous one (block 1) is loaded.  The load's walk reaches block 2,
    // which may go on with the chain: a save of the loaded list would drop
    // a=2, so it refuses, erasing and writing nothing, and a later load
    // chooses a=2.
    auto &nand = make_flash(4);
    plant_copy(1, {"a=1"}, 9);
    plant_copy(2, {"a=2"}, 10);
    start();
    nand.add_fault({sim::Op::Read, 2, 1, -ENV_EIO, true});
    open_write();
    ASSERT_EQ(rec().block, 1);
    nand.add_fault({sim::Op::Read, 2, 0, -ENV_EIO, false});  // and for the whole open
    nand.add_fault({sim::Op::Erase, 2, 0, -ENV_EIO, false});  // (it must not be tried)
    nand.reset_counters();
    EXPECT_EQ(set_and_save("b=3"), ENV_RING_REFUSED);
    EXPECT_EQ(nand.counters().erase + nand.counters().write, 0);
    EXPECT_TRUE(log_has("save_env: cannot save: block 2 could not be read and may hold a newer copy"));
    close();
    nand.clear_faults();
    EXPECT_EQ(block_entries(2), (std::vector<std::string>{"a=2"}));
    EXPECT_EQ(read_text(), "a=2\n");
}

TEST_F(Newest, ARingOf256BlocksComesRound)
{
    // 256 saves on 256 blocks used to leave the load on the copy of save
    // 255 for ever; at most 248 blocks now take copies.
    make_flash(256, kErase16K);
    plant_copy(0, {"k=0"}, 0);
    start();
    open_write();
    for (int i = 1; i <= 300; i++) {
        std::string t = "k=" + std::to_string(i);
        ASSERT_EQ(set_and_save(t.c_str()), 0) << t;
        ASSERT_LT(rec().block, ENV_RING_MAX);
    }
    close();
    EXPECT_EQ(read_text(), "k=300\n");
}

TEST_F(Save, LogLinesAtLevelTwo)
{
    make_flash(2);
    plant_copy(0, {"a=1"}, 1);
    start();
    open_write();
    set_level(2);
    sim::clear_log();
    ASSERT_EQ(save(), 0);
    std::uint32_t crc = ref_crc(rec().data, ENV_DATA_SIZE);
    char buf[64];
    std::snprintf(buf, sizeof buf, "save_env: new CRC = %08X", crc);
    EXPECT_TRUE(log_has(buf));
    // The revised CRC's prefix comes before the CRC routine's own line,
    // then its text follows on a line of its own.
    auto lines = log_lines();
    auto it = std::find_if(lines.begin(), lines.end(), [](const std::string &l) {
        return l.rfind("save_env: crc32: initial crc", 0) == 0;
    });
    ASSERT_NE(it, lines.end()) << sim::log_text();
    std::snprintf(buf, sizeof buf, "revised CRC = 0x%08X", crc);
    ASSERT_NE(it + 1, lines.end());
    EXPECT_EQ(*(it + 1), buf);
    EXPECT_TRUE(log_has("save_env: saving environment to block 1 ..."));
    // No read-back below level 3.
    EXPECT_EQ(sim::log_text().find("dev_crc"), std::string::npos);
    close();
}

class ReadBack : public Save {
protected:
    // A device that damages what it is asked to write, to make the
    // read-back differ.
    void SetUp() override
    {
        Save::SetUp();
        make_flash(3);
        plant_copy(0, {"a=1"}, 1);
        start();
        open_write();
        set_level(3);
        sim::clear_log();
    }
    void TearDown() override
    {
        close();
        Save::TearDown();
    }
};

TEST_F(ReadBack, MatchingCopyLogsTheTwoCrcs)
{
    ASSERT_EQ(save(), 0);
    std::uint32_t crc = ref_crc(rec().data, ENV_DATA_SIZE);
    char buf[80];
    std::snprintf(buf, sizeof buf, "save_env: dev_crc 0x%08X calc_crc 0x%08X", crc, crc);
    EXPECT_TRUE(log_has(buf)) << sim::log_text();
    EXPECT_EQ(nand_->counters().read, 0 + 3 + 1 + 1);  // load: 3 + 1, read-back: 1
}

TEST_F(ReadBack, FailureOrNoMemoryStillSucceeds)
{
    nand_->add_fault({sim::Op::Read, 1, 0, -ENV_EIO, true});
    EXPECT_EQ(save(), 0);
    EXPECT_TRUE(log_has("save_env: failed to read env blk 1 err -5"));
    sim::clear_log();
    sim::fail_kmalloc_nth(1);
    EXPECT_EQ(save(), 0);
    EXPECT_EQ(sim::log_text().find("dev_crc"), std::string::npos);
}

TEST_F(Save, ReadBackMismatchNamesTheFirstDifferingDataByte)
{
    make_flash(3);
    plant_copy(0, {"a=1"}, 1);
    std::vector<std::uint8_t> stuck(ENV_IMAGE_SIZE, 0xFF);
    stuck[5 + 2] = 0x00;  // a data byte whose bits cannot be set again
    put_raw(1, stuck);
    // Erases report success without erasing, so that what the block held
    // before shows through the new copy.
    sim::PassThrough dev(*nand_);
    dev.on(sim::Op::Erase, [](sim::PassThrough::Call &, const sim::PassThrough::Forward &) { return 0; });
    sim::install_mtd(1, &dev);
    start();
    open_write();
    set_level(3);
    ASSERT_EQ(save(), 0);
    char buf[80];
    std::snprintf(buf, sizeof buf, "save_env: mismatch at offset 7 0x%02X 0x00", rec().image[7]);
    EXPECT_TRUE(log_has(buf)) << sim::log_text();
    close();
    stop();
}

}  // namespace
