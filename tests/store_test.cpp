// The store's own calls, without a started module: the geometry check and
// block helpers, the block judge and the first copy, each over a store
// record of the test's own making (as the host tool uses them).
#include "envtest.h"

#include <climits>

using namespace envtest;

namespace {

// One row of geometry. blocks is compared only when fault is ENV_GEOMETRY_OK, so the 0 in failing
// rows has no meaning; in BelowOneBlock it is a real count, as such a device passes with no whole
// block.
struct GeometryCase {
    const char *name;
    std::uint64_t size;
    std::uint32_t erasesize;
    int fault;
    env_s32 blocks;  // when the geometry passes
};

class StoreGeometry : public ::testing::TestWithParam<GeometryCase> {};

TEST_P(StoreGeometry, ChecksAndCountsAsStartUpDoes)
{
    const auto &c = GetParam();
    EXPECT_EQ(env_check_geometry(c.size, c.erasesize), c.fault);
    if (c.fault == ENV_GEOMETRY_OK) {
        EXPECT_EQ(env_block_count(c.size, c.erasesize), c.blocks);
    }
}

// The count is a whole-number division: 1 MiB + 5000 bytes over 128 KiB still gives 8, and
// 0xFFFE0000 / 0x20000 gives 32767. The last row is both too large and too small in its erase
// size, and the erase size is the fault that must be reported.
INSTANTIATE_TEST_SUITE_P(
    Table, StoreGeometry,
    ::testing::Values(GeometryCase{"OneMiBIn128K", 1u << 20, 128u << 10, ENV_GEOMETRY_OK, 8},
                      GeometryCase{"SmallestErase", 64u << 10, 16u << 10, ENV_GEOMETRY_OK, 4},
                      GeometryCase{"EraseBelowAnImage", 1u << 20, (16u << 10) - 1, ENV_GEOMETRY_ERASE_TOO_SMALL, 0},
                      GeometryCase{"EraseZero", 1u << 20, 0, ENV_GEOMETRY_ERASE_TOO_SMALL, 0},
                      GeometryCase{"RemainderDropped", (1u << 20) + 5000, 128u << 10, ENV_GEOMETRY_OK, 8},
                      GeometryCase{"BelowOneBlock", 100u << 10, 128u << 10, ENV_GEOMETRY_OK, 0},
                      GeometryCase{"JustBelow4GiB", 0xFFFE0000ull, 128u << 10, ENV_GEOMETRY_OK, 32767},
                      GeometryCase{"Exactly4GiB", 1ull << 32, 128u << 10, ENV_GEOMETRY_TOO_LARGE, 0},
                      GeometryCase{"SmallEraseReportedFirst", 1ull << 33, 8u << 10, ENV_GEOMETRY_ERASE_TOO_SMALL, 0}),
    [](const auto &info) { return std::string(info.param.name); });

// Offsets above 2 GiB must not turn negative: block 32766 of 128 KiB starts at 4294705152, which
// exceeds INT32_MAX. The last check takes block 131071 of 16 KiB, at 2147467264, just under that
// value.
TEST(StoreGeometry, BlockOffsetIsTheUnsigned32BitProduct)
{
    EXPECT_EQ(env_block_offset(128u << 10, 0), 0);
    EXPECT_EQ(env_block_offset(128u << 10, 3), 3 * (128 << 10));
    // The last block of the largest accepted device still fits.
    EXPECT_EQ(env_block_offset(128u << 10, 32766), static_cast<env_s64>(32766ull * (128u << 10)));
    EXPECT_GT(env_block_offset(16u << 10, INT32_MAX / (16 << 10)), 0);
}

class Store : public EnvTest {
protected:
    // A store over flash device 1 as the host tool fills one: no start-up.
    void open_store(int blocks)
    {
        make_flash(blocks);
        st_.mtd = env_get_mtd_device(1);
        ASSERT_NE(st_.mtd, nullptr);
        st_.num_blocks = env_block_count(env_mtd_size(st_.mtd), env_mtd_erasesize(st_.mtd));
        st_.block_seq = nullptr;
    }
    // The handle goes back before the base class stops a started module, removes device 1 and
    // counts what is left.
    void TearDown() override
    {
        env_put_mtd_device(st_.mtd);
        EnvTest::TearDown();
    }
    struct env_store st_ = {};
    std::vector<env_u8> image_ = std::vector<env_u8>(ENV_IMAGE_SIZE, 0);
};

struct JudgeCase {
    const char *name;
    std::function<void(Store &, sim::Nand &)> setup;  // on block 1
    unsigned how;
    int state;
    int err;
    int seq;
    long isbad_calls, reads;
    bool handed = false;   // a failed read that handed out every byte
    bool garbled = false;  // and those bytes differ from the stored ones
};

class StoreJudge : public Store, public ::testing::WithParamInterface<JudgeCase> {
public:
    using Store::plant_copy;
    using Store::put_raw;
    using Store::image_;
};

TEST_P(StoreJudge, ReadsOneBlockAndSaysWhatItHolds)
{
    const auto &c = GetParam();
    open_store(3);
    c.setup(*this, *nand_);
    nand_->reset_counters();
    set_level(2);
    struct env_block_verdict v;
    EXPECT_EQ(env_judge_block(st_.mtd, 1, image_.data(), c.how, &v), c.state);
    EXPECT_EQ(v.state, c.state);
    EXPECT_EQ(v.err, c.err);
    EXPECT_EQ(v.seq, c.seq);
    EXPECT_EQ(nand_->counters().isbad, c.isbad_calls);
    EXPECT_EQ(nand_->counters().read, c.reads);
    // The CRCs of the bytes handed out: after a read that worked, and after
    // an uncorrectable one that handed out every byte.
    const bool read_ok = c.state >= ENV_BLOCK_ERASED && c.err == 0;
    if (read_ok || c.handed) {
        EXPECT_EQ(v.stored, env_image_crc(image_.data()));
        EXPECT_EQ(v.computed, ref_crc(image_.data() + ENV_DATA_OFFSET, ENV_DATA_SIZE));
        if (!c.garbled)
            EXPECT_EQ(image_, block_bytes(1));
        else
            EXPECT_NE(image_, block_bytes(1));
    } else {
        EXPECT_EQ(v.stored, 0u);
        EXPECT_EQ(v.computed, 0u);
    }
    // The trace lines only on request, and nothing else but crc32's own.
    bool traced = (c.how & ENV_JUDGE_TRACE) != 0;
    bool asked = (c.how & ENV_JUDGE_ASK_BAD) != 0;
    EXPECT_EQ(log_has("read_env: blk 1 not bad"), traced && asked && c.state != ENV_BLOCK_BAD);
    EXPECT_EQ(log_has("read_env: blk 1 read OK, retlen 16384 erasesize 131072"), traced && read_ok);
    for (const auto &l : log_lines())
        EXPECT_TRUE(l.rfind("crc32: ", 0) == 0 || l.rfind("read_env: blk 1 ", 0) == 0) << l;
}

const unsigned kScan = ENV_JUDGE_ASK_BAD | ENV_JUDGE_TRACE;

INSTANTIATE_TEST_SUITE_P(
    Table, StoreJudge,
    ::testing::Values(
        JudgeCase{"Valid", [](Store &s, sim::Nand &) { static_cast<StoreJudge &>(s).plant_copy(1, {"a=1"}, 7); },
                  kScan, ENV_BLOCK_VALID, 0, 7, 1, 1},
        JudgeCase{"ValidUnasked", [](Store &s, sim::Nand &) { static_cast<StoreJudge &>(s).plant_copy(1, {"a=1"}, 7); },
                  0, ENV_BLOCK_VALID, 0, 7, 0, 1},
        JudgeCase{"Erased", [](Store &, sim::Nand &) {}, kScan, ENV_BLOCK_ERASED, 0, 0xFF, 1, 1},
        JudgeCase{"Zeros", [](Store &s, sim::Nand &) {
                      static_cast<StoreJudge &>(s).put_raw(1, std::vector<std::uint8_t>(ENV_IMAGE_SIZE, 0)); },
                  kScan, ENV_BLOCK_CRC_MISMATCH, 0, 0, 1, 1},
        JudgeCase{"OneByteDamaged", [](Store &s, sim::Nand &n) {
                      static_cast<StoreJudge &>(s).plant_copy(1, {"a=1"}, 9);
                      n.raw()[kErase128K + ENV_DATA_OFFSET + 2] ^= 0x40; },
                  ENV_JUDGE_TRACE, ENV_BLOCK_CRC_MISMATCH, 0, 9, 0, 1},
        JudgeCase{"OnlyTheSequenceByteDamaged", [](Store &s, sim::Nand &n) {
                      static_cast<StoreJudge &>(s).plant_copy(1, {"a=1"}, 9);
                      n.raw()[kErase128K + ENV_SEQ_OFFSET] = 0x33; },
                  kScan, ENV_BLOCK_VALID, 0, 0x33, 1, 1},
        JudgeCase{"Bad", [](Store &, sim::Nand &n) { n.set_bad(1); }, kScan, ENV_BLOCK_BAD, 0, -1, 1, 0},
        JudgeCase{"Unreadable", [](Store &, sim::Nand &n) { n.add_fault({sim::Op::Read, 1, 0, -ENV_EIO}); },
                  kScan, ENV_BLOCK_UNREADABLE, -ENV_EIO, -1, 1, 1},
        JudgeCase{"UncorrectableEcc", [](Store &, sim::Nand &n) { n.add_fault({sim::Op::Read, 1, 0, -sim::kEBADMSG}); },
                  0, ENV_BLOCK_UNREADABLE, -sim::kEBADMSG, -1, 0, 1},
        // An uncorrectable read is judged on the bytes it hands out: an
        // intact copy is a copy; torn bytes, or an erased block, are not.
        JudgeCase{"UncorrectableEccIntactCopy", [](Store &s, sim::Nand &n) {
                      static_cast<StoreJudge &>(s).plant_copy(1, {"a=1"}, 7);
                      n.add_fault(sim::read_uncorrectable(1)); },
                  kScan, ENV_BLOCK_VALID, -sim::kEBADMSG, 7, 1, 1, true},
        JudgeCase{"UncorrectableEccTornCopy", [](Store &s, sim::Nand &n) {
                      static_cast<StoreJudge &>(s).plant_copy(1, {"a=1"}, 7);
                      n.add_fault(sim::read_garbled_for(1, 0)); },
                  kScan, ENV_BLOCK_UNREADABLE, -sim::kEBADMSG, -1, 1, 1, true, true},
        JudgeCase{"UncorrectableEccErased", [](Store &, sim::Nand &n) { n.set_torn(1); },
                  kScan, ENV_BLOCK_UNREADABLE, -sim::kEBADMSG, -1, 1, 1, true},
        JudgeCase{"UncorrectableEccShortRead", [](Store &s, sim::Nand &n) {
                      // Nothing handed out, a valid copy left in the buffer
                      // from before: not judged.
                      auto img = make_image({"a=1"}, 7);
                      static_cast<StoreJudge &>(s).image_.assign(img.begin(), img.end());
                      n.add_fault({sim::Op::Read, 1, 0, -sim::kEBADMSG}); },
                  0, ENV_BLOCK_UNREADABLE, -sim::kEBADMSG, -1, 0, 1}),
    [](const auto &info) { return std::string(info.param.name); });

// A prepared image as the host tool's create makes it: the editor's list
// in a zeroed buffer, then the first copy.
class StoreFirstCopy : public Store {
protected:
    // Only the data area is filled; CRC and sequence are left for env_store_first_copy().
    void prepare(const char *line)
    {
        ASSERT_EQ(set_env(env_image_data(image_.data()), line), 0);
    }
};

TEST_F(StoreFirstCopy, WritesSequenceZeroToTheFirstGoodBlock)
{
    open_store(4);
    nand_->set_bad(0);
    prepare("a=1");
    for (std::uint8_t seq : {0x00, 0x41, 0xFF}) {
        env_image_set_seq(image_.data(), seq);  // whatever the buffer held
        env_s32 block = 99;
        ASSERT_EQ(env_store_first_copy(&st_, image_.data(), -1, &block), 0) << int(seq);
        EXPECT_EQ(block, 1);
        EXPECT_EQ(block_seq_byte(1), 0);
        EXPECT_EQ(env_image_seq(image_.data()), 0);
        EXPECT_EQ(env_image_crc(block_bytes(1).data()), ref_crc(block_bytes(1).data() + ENV_DATA_OFFSET, ENV_DATA_SIZE));
        EXPECT_EQ(block_entries(1), (std::vector<std::string>{"a=1"}));
    }
}

TEST_F(StoreFirstCopy, AfterABlockGoesToTheNextGoodOneAndWraps)
{
    open_store(4);
    nand_->set_bad(2);
    prepare("b=2");
    env_s32 block = -1;
    // The search starts one past the given block: after 1 it meets 2, which is bad, and takes 3.
    // After 3, the last of four, it goes on at 0. The -1 passed by other tests thus starts at
    // block 0.
    ASSERT_EQ(env_store_first_copy(&st_, image_.data(), 1, &block), 0);
    EXPECT_EQ(block, 3);  // 2 is bad
    ASSERT_EQ(env_store_first_copy(&st_, image_.data(), 3, &block), 0);
    EXPECT_EQ(block, 0);
    EXPECT_EQ(block_seq_byte(3), 0);
    EXPECT_EQ(block_seq_byte(0), 0);
}

TEST_F(StoreFirstCopy, AFailedWriteLeavesTheImageAsGivenAndSaysWhere)
{
    open_store(3);
    prepare("c=3");
    env_image_set_seq(image_.data(), 0x80);
    // The write to block 0 fails and the search does not move on to block 1. The call returns the
    // error and names the block, and the buffer still has sequence 0x80, where a successful copy
    // would have left 0.
    nand_->add_fault({sim::Op::Write, 0, 0, -ENV_EIO});
    env_s32 block = -1;
    EXPECT_EQ(env_store_first_copy(&st_, image_.data(), -1, &block), -ENV_EIO);
    EXPECT_EQ(block, 0);
    EXPECT_EQ(env_image_seq(image_.data()), 0x80);
    EXPECT_TRUE(log_has("save_env: write to block 0 failed, err -5"));
}

TEST_F(StoreFirstCopy, EveryBlockBadIsMinusOneAndTouchesNothing)
{
    open_store(2);
    nand_->set_bad(0);
    nand_->set_bad(1);
    prepare("d=4");
    env_s32 block = -1;
    nand_->reset_counters();
    EXPECT_EQ(env_store_first_copy(&st_, image_.data(), -1, &block), -1);
    EXPECT_EQ(block, 1);  // the last block tried
    EXPECT_EQ(nand_->counters().erase + nand_->counters().write, 0);
    EXPECT_TRUE(log_has("save_env: could not find good block"));
}

// A first copy and then a save of the started module: the copy it writes
// loads, and the next save follows it with sequence 1.
TEST_F(StoreFirstCopy, TheCopyLoadsAndTheNextSaveFollowsIt)
{
    open_store(3);
    prepare("e=5");
    env_s32 block = -1;
    ASSERT_EQ(env_store_first_copy(&st_, image_.data(), -1, &block), 0);
    // The module starts over flash that already holds the copy in block 0; its save then goes to
    // block 1 with both entries.
    start();
    EXPECT_EQ(read_text(), "e=5\n");
    EXPECT_EQ(WriteEnvVar("f=6"), 0);
    EXPECT_EQ(block_seq_byte(1), 1);
    EXPECT_EQ(block_entries(1), (std::vector<std::string>{"e=5", "f=6"}));
}

}  // namespace
