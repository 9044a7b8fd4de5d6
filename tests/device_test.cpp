/*
 * Drives the device's open, read, write and release through simulated files, on a flash that
 * starts with the list a=1, b=2. Tables cover the open modes and the write cases, while single
 * tests cover faults, failed allocations, size limits and logging. Results are judged by return
 * codes, by the fields of the one shared record and by what is on flash afterwards. That last
 * check uses read_text, which opens the device itself, so the test's own file must be released
 * first.
 */
#include <cstring>

#include "envtest.h"

using namespace envtest;

namespace {

class Device : public EnvTest {
protected:
    void SetUp() override
    {
        EnvTest::SetUp();
        make_flash(4);
        // Planted before start(), with sequence number 3, so a test can supersede it by planting a
        // copy with a higher one.
        plant_copy(0, {"a=1", "b=2"}, 3);
        start();
    }
};

// ---- open and release ---------------------------------------------------

struct ModeCase {
    unsigned minor;
    unsigned mode;
    int result;
    const char *line;  // level-0 message, or nullptr
};

// Device already brings in the test base class, so the parameter comes from WithParamInterface;
// TestWithParam would add a second copy of that base.
class OpenModes : public Device, public ::testing::WithParamInterface<ModeCase> {};

TEST_P(OpenModes, KindAndAccessModeDecide)
{
    const auto &c = GetParam();
    env_file f;
    env_inode in;
    in.minor = c.minor;
    f.mode = c.mode;
    struct env_device *d = nullptr;
    // Calls the module's opening step directly with a hand-filled inode and file, so the table's
    // minor and mode reach it unaltered.
    int r = env_open_minor(&env_mod, c.minor, c.mode, &in, &f, &d);
    EXPECT_EQ(r, c.result);
    if (c.line) {
        EXPECT_TRUE(log_has(std::string("env_open: ") + c.line)) << sim::log_text();
    } else {
        EXPECT_EQ(sim::log_text().find("env_open:"), std::string::npos) << sim::log_text();
    }
    if (r == 0) {
        EXPECT_EQ(rec().open_count, 1);
        EXPECT_NE(rec().image, nullptr);
        EXPECT_NE(rec().buf, nullptr);  // every kind takes a line buffer
        EXPECT_EQ(rec().buflen, 0);
        env_close_minor(&env_mod, c.minor, &in, &f);
        EXPECT_EQ(rec().image, nullptr);
        EXPECT_EQ(rec().buf, nullptr);
    }
    // Holds on both paths: after the close of a successful open, and after a refusal, which must
    // not leave the record taken.
    EXPECT_EQ(rec().open_count, 0);
}

constexpr unsigned R = ENV_FMODE_READ, W = ENV_FMODE_WRITE, RW = R | W;

// A refusal depends on a forbidden bit being set, not on a needed one being absent. Minor 1
// therefore opens with mode 0 but not with R|W, and minor 3 with R|W is refused for its read bit.
// Minor 0 and those above 3 give ENODEV.
INSTANTIATE_TEST_SUITE_P(Table, OpenModes, ::testing::Values(
    ModeCase{0, R, -ENV_ENODEV, "raw access no longer supported through this device - use mtdchar"},
    ModeCase{0, RW, -ENV_ENODEV, "raw access no longer supported through this device - use mtdchar"},
    ModeCase{1, R, 0, nullptr},
    ModeCase{1, 0, 0, nullptr},
    ModeCase{1, W, -ENV_EINVAL, "minor=1 not available for write"},
    ModeCase{1, RW, -ENV_EINVAL, "minor=1 not available for write"},
    ModeCase{2, W, 0, nullptr},
    ModeCase{2, 0, 0, nullptr},
    ModeCase{2, R, -ENV_EINVAL, "minor=2 not available for read"},
    ModeCase{3, RW, -ENV_EINVAL, "minor=3 not available for read"},
    ModeCase{3, W, 0, nullptr},
    ModeCase{4, R, -ENV_ENODEV, nullptr},
    ModeCase{15, W, -ENV_ENODEV, nullptr},
    ModeCase{64, R, -ENV_ENODEV, nullptr},
    ModeCase{0xFFFFF, R, -ENV_ENODEV, nullptr}));

TEST_F(Device, BusyTestComesFirstAndChangesNothing)
{
    env_file f;
    env_inode in;
    ASSERT_EQ(sim::open(2, W, f, in), 0);
    for (unsigned minor : {0u, 1u, 2u, 3u}) {
        env_file g;
        env_inode gi;
        set_level(2);
        sim::clear_log();
        // Minor 0 shows the order of the tests: on a free record it gives ENODEV, but here the
        // busy answer comes first.
        EXPECT_EQ(sim::open(minor, minor == 1 ? R : W, g, gi), -ENV_EBUSY);
        // The kind must still be that of the file holding the record, or its later writes would be
        // handled by the wrong rules.
        EXPECT_EQ(rec().kind, ENV_KIND_WRITE_SINGLE);
        // The attempt is still traced at level 2.
        auto lines = log_lines();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_NE(lines[0].find("env_open: ("), std::string::npos);
        EXPECT_NE(lines[0].find(") minor=" + std::to_string(minor)), std::string::npos);
    }
    set_level(1);
    sim::clear_log();
    sim::release(f, in);
    auto lines = log_lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind("env_close: (", 0), 0u);
    EXPECT_EQ(rec().open_count, 0);
}

TEST_F(Device, LineBufferFailureLeavesTheRecordFree)
{
    env_file f;
    env_inode in;
    sim::fail_kmalloc_nth(2);  // the image is the first allocation, the line buffer the second
    EXPECT_EQ(sim::open(1, R, f, in), -ENV_ENOMEM);
    EXPECT_EQ(rec().open_count, 0);
    EXPECT_EQ(rec().image, nullptr);
    EXPECT_EQ(rec().buf, nullptr);
    EXPECT_EQ(rec().buflen, 0);
    // A fresh open and read must work at once, which shows that the failed open left nothing held.
    EXPECT_EQ(read_text(), "a=1\nb=2\n");
}

TEST_F(Device, UnsavedChangesAreGoneAfterRelease)
{
    env_file f;
    env_inode in;
    ASSERT_EQ(sim::open(3, W, f, in), 0);
    // Changes only the image in memory. No write call follows to save it, so the release discards
    // it and the next open loads the old list from flash.
    ASSERT_EQ(set_env(rec().data, "c=3"), 0);
    sim::release(f, in);
    EXPECT_EQ(read_text(), "a=1\nb=2\n");
}

// ---- reading ------------------------------------------------------------

class Reading : public Device {
protected:
    void SetUp() override
    {
        Device::SetUp();
        ASSERT_EQ(sim::open(1, R, f_, in_), 0);
    }
    void TearDown() override
    {
        sim::release(f_, in_);
        Device::TearDown();
    }
    // Returns just the bytes read. End of file and an error both give an empty string, so a caller
    // that must tell them apart passes r to get the raw result.
    std::string rd(std::size_t n, env_ssize_t *r = nullptr)
    {
        std::string s(n, '\0');
        env_ssize_t got = sim::read(f_, s.data(), n);
        if (r)
            *r = got;
        s.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
        return s;
    }
    env_file f_;
    env_inode in_;
};

TEST_F(Reading, WholeListThenEndOfFile)
{
    set_level(2);
    EXPECT_EQ(rd(100), "a=1\nb=2\n");
    EXPECT_EQ(f_.pos, 8);
    // The end is logged by the read that reaches it, even though that read returns data. The next
    // read returns 0 and logs only its own entry line, which the exact comparison below confirms.
    EXPECT_TRUE(log_has("env_read: EOF"));
    EXPECT_TRUE(log_has("env_read: len=100, offset=0"));
    sim::clear_log();
    env_ssize_t r;
    EXPECT_EQ(rd(100, &r), "");
    EXPECT_EQ(r, 0);
    EXPECT_EQ(sim::log_text(), "env_read: len=100, offset=8\n");
}

TEST_F(Reading, SplitReadsAndZeroCount)
{
    set_level(2);
    // A zero count moves neither the record's position nor the file's, so the next read still
    // starts at the first byte.
    EXPECT_EQ(rd(0), "");
    EXPECT_EQ(rec().rpos, 0u);
    EXPECT_EQ(f_.pos, 0);
    EXPECT_EQ(rd(3), "a=1");
    EXPECT_FALSE(log_has("env_read: EOF"));
    EXPECT_EQ(rd(5), "\nb=2\n");  // ends exactly on the last newline
    EXPECT_TRUE(log_has("env_read: EOF"));
    EXPECT_EQ(rd(5), "");
}

TEST_F(Reading, OffsetAtTheEraseSizeMeansEndOfFile)
{
    set_level(2);
    // Nothing has been read yet, so the empty result comes from the offset alone and not from rpos
    // having reached the end.
    f_.pos = kErase128K;
    env_ssize_t r;
    EXPECT_EQ(rd(10, &r), "");
    EXPECT_EQ(r, 0);
    EXPECT_TRUE(log_has("env_read: EOF"));
    f_.pos = 0;
    EXPECT_EQ(rd(10), "a=1\nb=2\n");  // below it the reads go on from rpos
}

TEST_F(Reading, FaultAtEveryBytePosition)
{
    const std::string text = "a=1\nb=2\n";
    for (std::size_t at = 0; at < text.size(); at++) {
        // Both positions are rewound by hand because a fault moves them apart: rpos advances past
        // the bytes delivered while the file offset stays.
        rec().rpos = 0;
        f_.pos = 0;
        std::vector<char> ubuf(64, '#');
        // The fault begins at byte number at. With 3, the read delivers a=1 and then fails,
        // leaving rpos at 3 and the offset at 0, and the next read returns the newline and b=2.
        sim::set_user_fault(ubuf.data() + at, ubuf.data() + ubuf.size());
        EXPECT_EQ(sim::read(f_, ubuf.data(), ubuf.size()), -ENV_EFAULT);
        sim::clear_user_fault();
        EXPECT_EQ(std::string(ubuf.data(), at), text.substr(0, at));
        EXPECT_EQ(f_.pos, 0) << at;
        EXPECT_EQ(rec().rpos, at);
        // The next read goes on after the bytes already written.
        EXPECT_EQ(rd(64), text.substr(at)) << at;
    }
}

TEST_F(Reading, EmptyListReadsAsOneNewline)
{
    // The open file works on the list it loaded earlier, so it has to be released and reopened to
    // see the new copy. Its sequence number 4 beats the 3 of the first copy.
    sim::release(f_, in_);
    plant_copy(1, {}, 4);
    ASSERT_EQ(sim::open(1, R, f_, in_), 0);
    EXPECT_EQ(rd(10), "\n");
    EXPECT_EQ(rd(10), "");
}

TEST_F(Device, ReadAndWriteOnOtherKindsDoNothing)
{
    env_file f;
    env_inode in;
    ASSERT_EQ(sim::open(2, W, f, in), 0);
    char b[8];
    // Called past the simulated file layer, so it is the module itself that answers 0 and leaves
    // both positions alone.
    EXPECT_EQ(env_read(&f, b, sizeof b, &f.pos), 0);
    EXPECT_EQ(rec().rpos, 0u);
    EXPECT_EQ(f.pos, 0);
    sim::release(f, in);
    ASSERT_EQ(sim::open(1, R, f, in), 0);
    EXPECT_EQ(env_write(&f, "x=1\n", 4, &f.pos), 0);
    sim::release(f, in);
}

// ---- writing ------------------------------------------------------------

struct WriteCase {
    // One case writes its pieces in turn through one open file. results has one entry per piece,
    // and saves is the expected number of block erases.
    const char *name;
    unsigned minor;
    std::vector<std::string> pieces;
    std::vector<long> results;
    std::vector<std::string> stored;  // list on flash afterwards
    int saves;
};

class Writing : public Device, public ::testing::WithParamInterface<WriteCase> {};

TEST_P(Writing, LinesAreSetAndSaved)
{
    const auto &c = GetParam();
    // Each save erases one block, so the rise in the erase counter gives the number of saves,
    // including those that leave the list unchanged.
    long erases = nand_->counters().erase;
    EXPECT_EQ(write_pieces(c.minor, c.pieces), c.results);
    EXPECT_EQ(nand_->counters().erase - erases, c.saves);
    std::string want;
    for (const auto &e : c.stored)
        want += e + "\n";
    EXPECT_EQ(read_text(), want);
}

// Takes an explicit length because a string built from a plain literal would stop at the first
// NUL; s("c=1\0", 4) keeps it as the fourth byte.
std::string s(const char *p, std::size_t n) { return std::string(p, n); }

// The kinds differ in when they save: an empty write saves nothing in single mode but once in bulk
// mode. A bad bulk line returns an error before the save, yet the lines ahead of it stay set in
// memory. A release then loses them, while a further good write on the same file saves them too,
// as with c=3 followed by d=4.
INSTANTIATE_TEST_SUITE_P(Table, Writing, ::testing::Values(
    WriteCase{"SingleOneLine", 2, {"c=3\n"}, {4}, {"a=1", "b=2", "c=3"}, 1},
    WriteCase{"SingleInPieces", 2, {"c=", "3", "\n"}, {2, 1, 1}, {"a=1", "b=2", "c=3"}, 1},
    WriteCase{"SingleReplaceMovesToTheEnd", 2, {"a=9\n"}, {4}, {"b=2", "a=9"}, 1},
    WriteCase{"SingleDelete", 2, {"a=\n"}, {3}, {"b=2"}, 1},
    WriteCase{"SingleLoneNewlineStillSaves", 2, {"\n"}, {1}, {"a=1", "b=2"}, 1},
    WriteCase{"SingleZeroBytes", 2, {""}, {0}, {"a=1", "b=2"}, 0},
    WriteCase{"SingleWithoutEquals", 2, {"junk\n"}, {-ENV_EINVAL}, {"a=1", "b=2"}, 0},
    WriteCase{"SingleSecondLineRefused", 2, {"c=3\n", "d=4\n"}, {4, -ENV_EINVAL},
              {"a=1", "b=2", "c=3"}, 1},
    WriteCase{"SingleNoNewlineNeverSets", 2, {"c=3"}, {3}, {"a=1", "b=2"}, 0},
    WriteCase{"SingleInnerNewlineKeepsGathering", 2, {"c=1\nd=2", "x"}, {7, 1},
              {"a=1", "b=2", "c=1", "d=2x"}, 2},
    // A write that ends in a NUL has handled no line: the newline after it
    // sets the text before the NUL, and only then is the line done.
    WriteCase{"SingleNulThenNewlineSets", 2, {s("c=1\0", 4), "\n", "d=2\n"}, {4, 1, -ENV_EINVAL},
              {"a=1", "b=2", "c=1"}, 1},
    WriteCase{"SingleNulInsideTheLine", 2, {s("c=1\0zz\n", 7)}, {7}, {"a=1", "b=2", "c=1"}, 1},
    WriteCase{"BulkTwoLines", 3, {"c=3\nd=4\n"}, {8}, {"a=1", "b=2", "c=3", "d=4"}, 1},
    WriteCase{"BulkTrailingTextIgnored", 3, {"c=3\nd=4"}, {7}, {"a=1", "b=2", "c=3"}, 1},
    WriteCase{"BulkNothingCompleteStillSaves", 3, {"", "c=3"}, {0, 3}, {"a=1", "b=2"}, 2},
    WriteCase{"BulkBadLineStopsWithoutSaving", 3, {"c=3\nbad\nd=4\n"}, {-ENV_EINVAL}, {"a=1", "b=2"}, 0},
    WriteCase{"BulkLaterWriteSavesEarlierLines", 3, {"c=3\nbad\n", "d=4\n"}, {-ENV_EINVAL, 4},
              {"a=1", "b=2", "c=3", "d=4"}, 1},
    WriteCase{"BulkEmptyLineSkipped", 3, {"c=3\n\nd=4\n"}, {9}, {"a=1", "b=2", "c=3", "d=4"}, 1},
    WriteCase{"BulkNulEndsTheText", 3, {s("c=3\n\0d=4\n", 9)}, {9}, {"a=1", "b=2", "c=3"}, 1},
    WriteCase{"BulkOrderOfLines", 3, {"a=5\nb=\na=6\n"}, {11}, {"a=6"}, 1}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(Device, SingleLineLimits)
{
    // The longest line that can be set: 4,094 characters and its newline.
    std::string longest = "k=" + std::string(4092, 'v');
    EXPECT_EQ(write_pieces(2, {longest + "\n"}), (std::vector<long>{4095}));
    EXPECT_NE(read_text().find(longest + "\n"), std::string::npos);
    // One more character does not fit: refused, not silently dropped.
    std::string over = "k=" + std::string(4093, 'w');
    // Two characters of name and sign plus 4,093 of value make 4,095, and the newline would be the
    // 4,096th. In two pieces the first 4,095 are accepted, and it is the newline that gets
    // refused.
    EXPECT_EQ(write_pieces(2, {over + "\n"}), (std::vector<long>{-ENV_ENOSPC}));
    EXPECT_EQ(write_pieces(2, {over, "\n"}), (std::vector<long>{4095, -ENV_ENOSPC}));
    EXPECT_EQ(read_text().find("w"), std::string::npos);
}

TEST_F(Device, SingleTraceIsPrintedWhateverTheLevel)
{
    // A level of -1 holds back even level-0 messages, so the two lines found below can only be the
    // unconditional trace, one per write and also for a length of 0.
    set_level(-1);
    env_file f;
    env_inode in;
    ASSERT_EQ(sim::open(2, W, f, in), 0);
    EXPECT_EQ(sim::write(f, "x", 0), 0);
    EXPECT_EQ(sim::write(f, "q=1", 3), 3);
    sim::release(f, in);
    auto lines = log_lines();
    ASSERT_EQ(lines.size(), 2u) << sim::log_text();
    EXPECT_EQ(lines[0].rfind("write single len 0, buf ", 0), 0u);
    EXPECT_NE(lines[0].find(", buflen 0"), std::string::npos);
    EXPECT_NE(lines[1].find("write single len 3"), std::string::npos);
}

TEST_F(Device, WriteFaultsAndMemory)
{
    env_file f;
    env_inode in;
    char ubuf[8];
    std::memcpy(ubuf, "c=3\n", 4);
    // Single: a fault leaves buflen as it was, a later write goes on.
    ASSERT_EQ(sim::open(2, W, f, in), 0);
    // The copy fails at the third byte. As buflen is still 0, the retry must send the whole line
    // again, not just the rest.
    sim::set_user_fault(ubuf + 2, ubuf + 8);
    EXPECT_EQ(sim::write(f, ubuf, 4), -ENV_EFAULT);
    EXPECT_EQ(rec().buflen, 0);
    sim::clear_user_fault();
    EXPECT_EQ(sim::write(f, ubuf, 4), 4);
    sim::release(f, in);
    EXPECT_EQ(read_text(), "a=1\nb=2\nc=3\n");
    // Bulk: a fault or no memory applies nothing and saves nothing.
    long erases = nand_->counters().erase;
    ASSERT_EQ(sim::open(3, W, f, in), 0);
    std::memcpy(ubuf, "d=4\n", 4);
    sim::set_user_fault(ubuf + 3, ubuf + 8);
    EXPECT_EQ(sim::write(f, ubuf, 4), -ENV_EFAULT);
    sim::clear_user_fault();
    // The open has already made its two allocations, so the next one to fail is the write's own
    // text buffer.
    sim::fail_kmalloc_nth(1);
    EXPECT_EQ(sim::write(f, ubuf, 4), -ENV_ENOMEM);
    sim::release(f, in);
    EXPECT_EQ(nand_->counters().erase, erases);
    EXPECT_EQ(read_text(), "a=1\nb=2\nc=3\n");
}

TEST_F(Device, BulkWriteOverTheLimitIsRefused)
{
    std::string big(ENV_BULK_WRITE_MAX + 1, 'x');
    long calls = sim::kmalloc_calls();
    EXPECT_EQ(write_pieces(3, {big}), (std::vector<long>{-ENV_EFBIG}));
    // Nothing was allocated for it: only the open's image and line buffer.
    EXPECT_EQ(sim::kmalloc_calls() - calls, 2);
    // The largest allowed size is taken.
    std::string ok = "z=1\n" + std::string(ENV_BULK_WRITE_MAX - 4, '\n');
    // Four bytes of z=1 and its newline plus the padding come to exactly the limit. The padding is
    // empty lines, which are skipped, so only z=1 is added.
    EXPECT_EQ(write_pieces(3, {ok}), (std::vector<long>{ENV_BULK_WRITE_MAX}));
    EXPECT_EQ(read_text(), "a=1\nb=2\nz=1\n");
    // A count near the top of the range must not wrap the allocation.
    env_file f;
    env_inode in;
    ASSERT_EQ(sim::open(3, W, f, in), 0);
    // The source holds a single character and its NUL, so the refusal must come before anything is
    // copied.
    EXPECT_EQ(env_write(&f, "x", static_cast<env_size_t>(-1), &f.pos), -ENV_EFBIG);
    sim::release(f, in);
}

TEST_F(Device, WriteLeavesTheOffsetAndLogsAtLevelOne)
{
    set_level(1);
    env_file f;
    env_inode in;
    ASSERT_EQ(sim::open(3, W, f, in), 0);
    // An arbitrary offset shows that a write logs the position but neither uses nor moves it.
    f.pos = 5;
    EXPECT_EQ(sim::write(f, "c=3\n", 4), 4);
    EXPECT_EQ(f.pos, 5);
    EXPECT_TRUE(log_has("env_write: write: len=4, offset=5"));
    sim::release(f, in);
}

}  // namespace
