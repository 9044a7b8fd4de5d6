/*
 * Calls ReadEnv, ReadEnvVar and WriteEnvVar as in-kernel callers would, against a simulated
 * four-block flash. The fixture plants one copy of the list in block 0 and then starts the module,
 * so a test begins with a list to load. Results are judged by the return value and the caller's
 * buffer, and where needed by the flash counters, the log and the device record, which must be
 * free again after a call.
 */
#include <cstring>

#include "envtest.h"

using namespace envtest;

namespace {

class Exports : public EnvTest {
protected:
    void SetUp() override
    {
        EnvTest::SetUp();
        make_flash(4);
        // "a" and "ab" share a prefix, so a lookup must compare whole names. "x=foo=bar" holds a
        // second equals sign: the value starts after the first, and "foo" is not a name.
        plant_copy(0, {"a=1", "ab=1", "b=2", "x=foo=bar"}, 3);
        start();
    }
    // The '#' fill shows which bytes the call wrote. A size of 0 still gets a one-byte buffer, and
    // strnlen stops at its end if no NUL was stored.
    std::string var(const char *name, unsigned size = 256, int *r = nullptr)
    {
        std::vector<char> buf(size ? size : 1, '#');
        int got = ReadEnvVar(name, buf.data(), size);
        if (r)
            *r = got;
        return std::string(buf.data(), strnlen(buf.data(), buf.size()));
    }
};

TEST_F(Exports, ReadEnvGivesTheTextFormWithoutANul)
{
    char buf[64];
    std::memset(buf, '#', sizeof buf);
    const std::string text = "a=1\nab=1\nb=2\nx=foo=bar\n";
    set_level(2);
    EXPECT_EQ(ReadEnv(buf, sizeof buf), static_cast<int>(text.size()));
    EXPECT_EQ(std::string(buf, text.size()), text);
    // The text is 4 + 5 + 4 + 10 = 23 bytes, so buf[23] must keep its fill.
    EXPECT_EQ(buf[text.size()], '#');
    EXPECT_TRUE(log_has("ReadEnv: 1 read: EOF"));
    EXPECT_EQ(env_mod.env_devices[0].open_count, 0);
    EXPECT_EQ(env_mod.env_devices[0].image, nullptr);
}

TEST_F(Exports, ReadEnvShortAndZeroAndNegativeLengths)
{
    char buf[8];
    set_level(2);
    EXPECT_EQ(ReadEnv(buf, 5), 5);
    EXPECT_EQ(std::string(buf, 5), "a=1\na");
    EXPECT_FALSE(log_has("ReadEnv: 1 read: EOF"));
    long reads = nand_->counters().read;
    EXPECT_EQ(ReadEnv(buf, 0), 0);
    EXPECT_GT(nand_->counters().read, reads);  // still opened and loaded
    std::memset(buf, '#', sizeof buf);
    reads = nand_->counters().read;
    EXPECT_EQ(ReadEnv(buf, -1), -1);  // a count or -1, as the call promises
    // A negative length is refused before the load, so no flash read is counted.
    EXPECT_EQ(nand_->counters().read, reads);
    EXPECT_EQ(buf[0], '#');
}

TEST_F(Exports, ReadEnvOnAnEmptyList)
{
    // Sequence 4 beats the 3 in block 0, so the load picks this empty list, which reads as one
    // newline.
    plant_copy(1, {}, 4);
    char buf[4];
    EXPECT_EQ(ReadEnv(buf, sizeof buf), 1);
    EXPECT_EQ(buf[0], '\n');
}

struct VarCase {
    const char *name;
    unsigned size;
    std::string value;
};

class ReadVar : public Exports, public ::testing::WithParamInterface<VarCase> {};

TEST_P(ReadVar, LooksUpOneVariable)
{
    const auto &c = GetParam();
    int r = 99;
    EXPECT_EQ(var(c.name, c.size, &r), c.value);
    // A missing name and a value that does not fit both give 0 with an empty string.
    EXPECT_EQ(r, 0);
}

INSTANTIATE_TEST_SUITE_P(Table, ReadVar, ::testing::Values(
    VarCase{"b", 256, "2"},
    VarCase{"a", 256, "1"},
    VarCase{"foo", 256, ""},
    VarCase{"missing", 256, ""},
    VarCase{"x", 7, ""},         // value of 7 does not fit with its NUL
    VarCase{"x", 8, "foo=bar"},
    VarCase{"a", 1, ""}));

TEST_F(Exports, ReadEnvVarWithNoRoomWritesNothing)
{
    char c = '#';
    EXPECT_EQ(ReadEnvVar("a", &c, 0), -1);  // 0 or -1, as the call promises
    EXPECT_EQ(c, '#');
}

TEST_F(Exports, WriteEnvVarSetsDeletesAndSaves)
{
    const char text[] = "b=9";
    EXPECT_EQ(WriteEnvVar(text), 0);
    EXPECT_STREQ(text, "b=9");
    EXPECT_EQ(var("b"), "9");
    EXPECT_EQ(WriteEnvVar("a="), 0);
    EXPECT_EQ(var("a"), "");
    // The newline stays in the value here, whereas the write minors take it as the end of a line.
    EXPECT_EQ(WriteEnvVar("nl=v\n"), 0);
    EXPECT_EQ(var("nl"), "v\n");
    // A save erases one block, so the erase count tells whether a save was tried.
    long erases = nand_->counters().erase;
    EXPECT_EQ(WriteEnvVar("noequals"), -ENV_EINVAL);
    EXPECT_EQ(nand_->counters().erase, erases);
    EXPECT_EQ(WriteEnvVar(""), 0);  // an empty text still saves a copy
    EXPECT_EQ(nand_->counters().erase, erases + 1);
    EXPECT_EQ(env_mod.env_devices[0].open_count, 0);
}

TEST_F(Exports, WriteEnvVarPassesSaveFailuresOn)
{
    // Every block gets the fault, so the save fails whichever one it picks.
    for (int b = 0; b < 4; b++)
        nand_->add_fault({sim::Op::Erase, b, 0, -ENV_EIO, true});
    EXPECT_EQ(WriteEnvVar("c=3"), -ENV_EIO);
    EXPECT_EQ(env_mod.env_devices[0].open_count, 0);
    EXPECT_EQ(var("c"), "");
}

TEST_F(Exports, UserSpaceAndKernelCallersExcludeEachOther)
{
    for (unsigned minor : {1u, 2u, 3u}) {
        env_file f;
        env_inode in;
        ASSERT_EQ(sim::open(minor, minor == 1 ? ENV_FMODE_READ : ENV_FMODE_WRITE, f, in), 0);
        char buf[16] = "#";
        long erases = nand_->counters().erase;
        EXPECT_EQ(ReadEnv(buf, sizeof buf), -1);
        EXPECT_EQ(ReadEnvVar("a", buf, sizeof buf), -1);
        // ReadEnvVar empties the value buffer even when its open is refused.
        EXPECT_EQ(buf[0], '\0');
        EXPECT_EQ(WriteEnvVar("c=3"), -1);
        EXPECT_EQ(nand_->counters().erase, erases);
        sim::release(f, in);
    }
    EXPECT_EQ(WriteEnvVar("c=3"), 0);
    EXPECT_EQ(var("c"), "3");
}

TEST_F(Exports, LoadFailureGivesMinusOne)
{
    for (int b = 0; b < 4; b++)
        nand_->set_bad(b);
    char buf[8];
    // The open itself fails with -ENV_EINVAL when no copy is found; the exported calls turn that
    // into -1.
    EXPECT_EQ(ReadEnv(buf, sizeof buf), -1);
    EXPECT_EQ(ReadEnvVar("a", buf, sizeof buf), -1);
    EXPECT_EQ(WriteEnvVar("a=2"), -1);
}

}  // namespace
