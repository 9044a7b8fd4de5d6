// The cost of every operation, counted: the flash calls a load, a save and
// each whole use of the device make, and every allocation along the way.
// A load on n blocks of which g are good asks n bad-block questions, reads
// the g good blocks and the chosen one once more; a save asks one question
// per candidate block, erases one block and writes one image (and reads it
// back only at debug_level 3 or more).  Nothing else touches the flash, and
// the only allocations are the image and line buffers of an open, the copy
// of a bulk write, set_env's search key, the block table at start-up and
// the read-back buffer.
#include <functional>

#include "envtest.h"

using namespace envtest;

namespace {

struct Expect {
    long isbad, read, erase, write;
    std::vector<std::size_t> sizes;  // every allocation, in order
    long failed_reads = 0;           // reads that fail move no bytes
};

class FlashOps : public EnvTest {
protected:
    // Counters and allocation log start afresh (the module stays started).
    void zero()
    {
        nand_->reset_counters();
        sim::reset();
    }
    void expect(const Expect &e, const std::string &what)
    {
        const auto &c = nand_->counters();
        EXPECT_EQ(c.isbad, e.isbad) << what;
        EXPECT_EQ(c.read, e.read) << what;
        EXPECT_EQ(c.erase, e.erase) << what;
        EXPECT_EQ(c.write, e.write) << what;
        // Whole images only: nothing reads or writes more than a copy.
        EXPECT_EQ(c.bytes_read, static_cast<std::uint64_t>(e.read - e.failed_reads) * ENV_IMAGE_SIZE)
            << what;
        EXPECT_EQ(c.bytes_written, static_cast<std::uint64_t>(e.write) * ENV_IMAGE_SIZE) << what;
        EXPECT_EQ(sim::kmalloc_sizes(), e.sizes) << what;
    }
};

TEST_F(FlashOps, StartUpTakesTheBlockTableAndTouchesNoFlash)
{
    make_flash(24);
    plant_copy(0, {"a=1"}, 1);
    zero();
    start();
    expect({0, 0, 0, 0, {24 * 4}}, "start-up");
    stop();
    expect({0, 0, 0, 0, {24 * 4}}, "shut-down");
}

struct LoadCase {
    const char *name;
    int blocks;
    std::vector<int> copies;      // blocks holding valid copies
    std::vector<int> bad;         // blocks reported bad
    std::vector<int> damaged;     // blocks whose copy fails its CRC
    std::vector<int> unreadable;  // blocks whose read fails
    int open_result;
};

void PrintTo(const LoadCase &c, std::ostream *os)
{
    *os << c.name;
}

class LoadOps : public FlashOps, public ::testing::WithParamInterface<LoadCase> {};

TEST_P(LoadOps, OneQuestionPerBlockOneReadPerGoodBlockAndOneMore)
{
    const auto &c = GetParam();
    auto &nand = make_flash(c.blocks, kErase16K);
    std::uint8_t seq = 10;
    for (int b : c.copies)
        plant_copy(b, {"a=1", "bb=22"}, seq++);
    for (int b : c.damaged) {
        auto img = make_image({"x=1"}, 3);
        img[100] ^= 1;
        put_raw(b, img);
    }
    start();
    for (int b : c.bad)
        nand.set_bad(b);
    for (int b : c.unreadable)
        nand.add_fault({sim::Op::Read, b, 0, -ENV_EIO, false});
    zero();

    env_file f;
    env_inode in;
    int r = sim::open(1, ENV_FMODE_READ, f, in);
    ASSERT_EQ(r, c.open_result);
    const long good = c.blocks - static_cast<long>(c.bad.size());
    const long failed = static_cast<long>(c.unreadable.size());
    if (r == 0) {
        expect({c.blocks, good + 1, 0, 0, {ENV_IMAGE_SIZE, LINE_BUF_SIZE}, failed}, c.name);
        sim::release(f, in);
    } else {
        // No copy chosen: no second read, the image buffer given back and
        // no line buffer taken.
        expect({c.blocks, good, 0, 0, {ENV_IMAGE_SIZE}, failed}, c.name);
    }
}

INSTANTIATE_TEST_SUITE_P(Table, LoadOps, ::testing::Values(
    LoadCase{"OneBlock", 1, {0}, {}, {}, {}, 0},
    LoadCase{"EveryBlockACopy", 16, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}, {}, {}, {}, 0},
    LoadCase{"BadBlocksAreNotRead", 12, {0, 4, 9}, {2, 3, 7, 11}, {}, {}, 0},
    LoadCase{"DamagedAndErasedBlocksAreRead", 8, {6}, {}, {1, 2}, {}, 0},
    LoadCase{"FailedReadsCountAsReads", 8, {1, 5}, {3}, {}, {5, 6}, 0},
    LoadCase{"LargeDevice", 1024, {0, 511, 1023}, {17, 600}, {300}, {}, 0},
    LoadCase{"NoValidCopy", 6, {}, {4}, {0, 1}, {}, -ENV_EINVAL},
    LoadCase{"EveryBlockBad", 3, {}, {0, 1, 2}, {}, {}, -ENV_EINVAL}),
    [](const auto &info) { return std::string(info.param.name); });

// Whole uses of the device and of the exported calls, on 8 blocks with the
// copy in block 2 and block 5 bad: the load costs 8 questions and 7 + 1
// reads; a save asks about each block after the current one until a good
// one, then erases and writes it once.
struct UseCase {
    const char *name;
    int copy_at;
    int level;
    std::function<void(FlashOps &)> use;
    Expect expect;
};

void PrintTo(const UseCase &c, std::ostream *os)
{
    *os << c.name;
}

constexpr std::size_t kImg = ENV_IMAGE_SIZE, kLine = LINE_BUF_SIZE;

class UseOps : public FlashOps, public ::testing::WithParamInterface<UseCase> {
public:
    void read_all() { EXPECT_EQ(read_text(), "a=1\n"); }
    void write(unsigned minor, const std::string &text)
    {
        EXPECT_EQ(write_pieces(minor, {text}), std::vector<long>{static_cast<long>(text.size())});
    }
};

TEST_P(UseOps, CountsOfAWholeUse)
{
    const auto &c = GetParam();
    auto &nand = make_flash(8);
    plant_copy(c.copy_at, {"a=1"}, 40);
    start();
    nand.set_bad(5);
    set_level(c.level);
    zero();
    c.use(*this);
    set_level(0);
    expect(c.expect, c.name);
}

INSTANTIATE_TEST_SUITE_P(Table, UseOps, ::testing::Values(
    UseCase{"ReadTheList", 2, 0, [](FlashOps &t) { static_cast<UseOps &>(t).read_all(); },
            {8, 8, 0, 0, {kImg, kLine}}},
    UseCase{"ReadEnv", 2, 0,
            [](FlashOps &) { char buf[64]; EXPECT_GT(ReadEnv(buf, sizeof buf), 0); },
            {8, 8, 0, 0, {kImg, kLine}}},
    UseCase{"ReadEnvVar", 2, 0,
            [](FlashOps &) { char v[16]; EXPECT_GE(ReadEnvVar("a", v, sizeof v), 0); },
            {8, 8, 0, 0, {kImg, kLine}}},
    // The search key: name length + 2.
    UseCase{"WriteEnvVar", 2, 0, [](FlashOps &) { EXPECT_EQ(WriteEnvVar("abc=1"), 0); },
            {8 + 1, 8, 1, 1, {kImg, kLine, 5}}},
    UseCase{"SingleLineMinor", 2, 0,
            [](FlashOps &t) { static_cast<UseOps &>(t).write(2, "abc=1\n"); },
            {8 + 1, 8, 1, 1, {kImg, kLine, 5}}},
    // The bulk copy (count + 1), one key per line, one save per write.
    UseCase{"BulkMinorOneSavePerWrite", 2, 0,
            [](FlashOps &t) { static_cast<UseOps &>(t).write(3, "a=2\nbcd=4\nx=\n"); },
            {8 + 1, 8, 1, 1, {kImg, kLine, 14, 3, 5, 3}}},
    // From block 4 the save asks about 5 (bad) and 6.
    UseCase{"SaveSkipsABadBlock", 4, 0, [](FlashOps &) { EXPECT_EQ(WriteEnvVar("abc=1"), 0); },
            {8 + 2, 8, 1, 1, {kImg, kLine, 5}}},
    // From the last block the save wraps to block 0.
    UseCase{"SaveWraps", 7, 0, [](FlashOps &) { EXPECT_EQ(WriteEnvVar("abc=1"), 0); },
            {8 + 1, 8, 1, 1, {kImg, kLine, 5}}},
    UseCase{"DebugLevelTwoHasNoReadBack", 2, 2, [](FlashOps &) { EXPECT_EQ(WriteEnvVar("abc=1"), 0); },
            {8 + 1, 8, 1, 1, {kImg, kLine, 5}}},
    // Level 3: one more read and its buffer.
    UseCase{"DebugLevelThreeReadsBack", 2, 3, [](FlashOps &) { EXPECT_EQ(WriteEnvVar("abc=1"), 0); },
            {8 + 1, 8 + 1, 1, 1, {kImg, kLine, 5, kImg}}}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(FlashOps, EverySaveOfAnOpenCostsTheSame)
{
    auto &nand = make_flash(4);
    plant_copy(0, {"a=1"}, 1);
    start();
    env_file f;
    env_inode in;
    ASSERT_EQ(sim::open(3, ENV_FMODE_WRITE, f, in), 0);
    for (int round = 0; round < 6; round++) {
        zero();
        ASSERT_EQ(sim::write(f, "a=2\n", 4), 4);
        expect({1, 0, 1, 1, {5, 3}}, "save " + std::to_string(round));
    }
    (void)nand;
    sim::release(f, in);
}

}  // namespace
