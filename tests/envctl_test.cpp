// envctl driven as a process over image files: round trips, the image a
// create writes byte for byte, bad blocks, the scan table, and the errors
// with their exit statuses (nothing written when a command fails).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "envctl_run.h"
#include "envtest.h"

namespace {

namespace fs = std::filesystem;

using envctl_test::Outcome;
using envctl_test::read_file;
using envctl_test::write_bytes;
using envctl_test::write_file;

// Used for input too long to spell out: the 12-byte line "a=123456789\n" taken 6000 times is 72000
// bytes, past the 65536 that the write_over_limit case names. A zero or negative n gives an empty
// string.
std::string repeat(const std::string &s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i)
        out += s;
    return out;
}

// Counts newline characters, so a last line without its newline is not counted. A count of 1 for
// an error therefore also proves that the message ends its line.
int count_lines(const std::string &s) {
    int n = 0;
    for (char c : s)
        n += c == '\n';
    return n;
}

// An image of `blocks` erase blocks, erased, with sealed copies put in.
std::vector<std::uint8_t> erased_image(int blocks, std::uint32_t erase = envtest::kErase128K) {
    // The cast comes before the multiplication so that the product is worked out as std::size_t.
    // With the default erase size, four blocks make 4 * 131072 = 524288 bytes.
    return std::vector<std::uint8_t>(static_cast<std::size_t>(blocks) * erase, 0xFF);
}

// Lays a copy at the start of a block and leaves the bytes after it as they were, so on an erased
// image the rest stays 0xFF. Nothing is resized or checked here: the caller must pass an image
// that reaches past block * erase + copy.size(). The erase size must be the one the image was
// built with, or the copy lands in the middle of another block.
void put(std::vector<std::uint8_t> *img, int block, const std::vector<std::uint8_t> &copy,
         std::uint32_t erase = envtest::kErase128K) {
    std::copy(copy.begin(), copy.end(), img->begin() + static_cast<std::ptrdiff_t>(block) * erase);
}

// The per-test folder and runner, and the block a scan says a load takes.
class EnvctlTest : public envctl_test::Fixture {
protected:
    // The block a load would choose, from the JSON scan.
    int chosen(const std::vector<std::string> &extra = {}) {
        // Options go before the command word, so a test can pass --bad-blocks here and ask what a
        // load under the same list would take.
        std::vector<std::string> a = extra;
        a.push_back("scan");
        a.push_back("--json");
        std::string out = ok(a);
        // The first match has to be the top-level key, because each block's row carries a "chosen"
        // of its own that is true or false. Output without the key gives -2, which no test
        // expects, so it cannot be mistaken for "no copy" (-1).
        std::size_t p = out.find("\"chosen\":");
        if (p == std::string::npos)
            return -2;
        // Skips the 9 characters of "chosen": with its quotes and colon, and takes at most four
        // more. For 3,"b the atoi stops at the comma and gives 3; null becomes -1. Block numbers
        // of up to four digits fit.
        std::string v = out.substr(p + 9, 4);
        return v.compare(0, 4, "null") == 0 ? -1 : std::atoi(v.c_str());
    }
};

// ---------------------------------------------------------------------
// Round trips
// ---------------------------------------------------------------------

TEST_F(EnvctlTest, CreateSetGetDeleteImportPrint) {
    // Comments, empty lines and a last line without its newline.
    write_file(file("board.env"), "# a comment\nbootcmd=run boot\n\nbaudrate=115200\nurl=tftp://h/a=b");
    // The file's last entry has no newline and must still be kept, and its value holds a "=", so a
    // line has to be split at the first one.
    ok({"create", "--from", "board.env"});
    EXPECT_EQ(ok({"print"}), "bootcmd=run boot\nbaudrate=115200\nurl=tftp://h/a=b\n");

    // A name that exists is taken out and added again at the end: baudrate moves from second place
    // to behind the two new names.
    ok({"set", "ipaddr=10.0.0.2", "serverip=10.0.0.1", "baudrate=9600"});
    EXPECT_EQ(ok({"print"}), "bootcmd=run boot\nurl=tftp://h/a=b\nipaddr=10.0.0.2\nserverip=10.0.0.1\nbaudrate=9600\n");
    EXPECT_EQ(ok({"get", "baudrate"}), "9600\n");
    EXPECT_EQ(ok({"get", "url"}), "tftp://h/a=b\n");

    // An absent variable is status 1 with nothing on standard output, so a script can tell it from
    // a variable that has a value. The message names the image that was searched.
    Outcome missing = envctl({"get", "nothere"});
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.out, "");
    EXPECT_NE(missing.err.find("env.img"), std::string::npos) << missing.err;

    // Deleting a name that is not there is no error, and the names beside it on the command line
    // are still deleted.
    ok({"delete", "ipaddr", "nothere", "bootcmd"});
    EXPECT_EQ(ok({"print"}), "url=tftp://h/a=b\nserverip=10.0.0.1\nbaudrate=9600\n");

    // "serverip=" with nothing after the "=" removes the variable instead of storing an empty
    // value, which is why it is gone from the print below.
    ok({"import", "-"}, "# from a pipe\nbootdelay=3\nserverip=\n");
    write_file(file("more.env"), "ethaddr=02:00:00:00:00:01\n");
    ok({"import", "more.env"});
    EXPECT_EQ(ok({"print"}), "url=tftp://h/a=b\nbaudrate=9600\nbootdelay=3\nethaddr=02:00:00:00:00:01\n");

}

TEST_F(EnvctlTest, OptionLikeWordsNeedTheSeparator) {
    ok({"create"});
    // A word that starts with "-" is read as an option even where an assignment is expected, hence
    // a usage error (2) until "--" ends the options.
    Outcome r = envctl({"set", "-x=1"});
    EXPECT_EQ(r.status, 2) << r.err;
    ok({"set", "--", "-x=1"});
    EXPECT_EQ(ok({"get", "--", "-x"}), "1\n");
    // Options are also accepted after the command word.
    ok({"print", "--image", "env.img"});
}

TEST_F(EnvctlTest, EveryWriteCommandIsOneSave) {
    ok({"create"});
    EXPECT_EQ(chosen(), 0);
    // Each save moves the chosen block on by one, so the block number counts the saves. Three
    // assignments saved one at a time would end on block 3; one save for the lot ends on block 1.
    ok({"set", "a=1", "b=2", "c=3"});
    EXPECT_EQ(chosen(), 1);
    ok({"delete", "a", "b"});
    EXPECT_EQ(chosen(), 2);
    ok({"import", "-"}, "d=4\ne=5\nf=6\n");
    EXPECT_EQ(chosen(), 3);
    EXPECT_EQ(ok({"print"}), "c=3\nd=4\ne=5\nf=6\n");
    // Read-only commands write nothing.
    std::vector<std::uint8_t> before = read_file(img_);
    ok({"print"});
    ok({"get", "c"});
    ok({"scan"});
    EXPECT_EQ(read_file(img_), before);
}

TEST_F(EnvctlTest, SavesGoRoundTheRingPastOldCopies) {
    // 512K is four blocks of 128K. The create puts sequence 0 in block 0, so set number i lands in
    // block i % 4 with sequence i; the ninth is in block 1, over the copies of sets 1 and 5.
    ok({"create", "--size", "512K"});
    for (int i = 1; i <= 9; ++i)
        ok({"set", "n=" + std::to_string(i)});
    // Nine saves on four blocks: the ring wrapped twice, the newest wins.
    EXPECT_EQ(chosen(), 9 % 4);
    EXPECT_EQ(ok({"get", "n"}), "9\n");
    // Reads the sequence byte straight from the file, so the check does not rest on envctl's own
    // reading of it.
    std::vector<std::uint8_t> img = read_file(img_);
    EXPECT_EQ(img[static_cast<std::size_t>(9 % 4) * envtest::kErase128K + ENV_SEQ_OFFSET], 9);
}

TEST_F(EnvctlTest, EmptyEnvironmentPrintsOneNewline) {
    ok({"create"});
    EXPECT_EQ(ok({"print"}), "\n");
    // An environment emptied by deleting its last variable must print the same as one that was
    // created empty.
    ok({"set", "a=1"});
    ok({"delete", "a"});
    EXPECT_EQ(ok({"print"}), "\n");
}

TEST_F(EnvctlTest, ImportOfNothingWritesNothing) {
    ok({"create"});
    // Comparing the bytes shows a save even where the variables stay the same, since a save would
    // put a new copy in the next block.
    std::vector<std::uint8_t> before = read_file(img_);
    ok({"import", "-"}, "# only a comment\n\n");
    EXPECT_EQ(read_file(img_), before);
}

TEST_F(EnvctlTest, DefaultImageIsEnvImgInTheCurrentFolder) {
    ok({"create"});
    EXPECT_TRUE(fs::exists(img_));
    EXPECT_EQ(fs::file_size(img_), 1u << 20);
    ok({"--image", "other.img", "create", "--size", "256K"});
    EXPECT_EQ(fs::file_size(file("other.img")), 256u * 1024);
    ok({"--image", "other.img", "set", "x=1"});
    EXPECT_EQ(ok({"--image", "other.img", "get", "x"}), "1\n");
    // The variable set in other.img must not show up in the default image, so this get ends with
    // status 1.
    EXPECT_EQ(envctl({"get", "x"}).status, 1);
}

// ---------------------------------------------------------------------
// The image a create writes
// ---------------------------------------------------------------------

struct GoldenCase {
    // Becomes part of the test's name, so it may hold letters, digits and underscores but no
    // spaces or dashes.
    const char *name;
    std::vector<std::string> args;
    std::string from;  // contents of the --from file ("" : none given)
    // The entries expected in the copy, in their stored order, which can differ from the input:
    // a=1, b=2, a=3 is expected as b=2, a=3.
    std::vector<std::string> entries;
    std::uint64_t size;
    std::uint32_t erase;
    // The block expected to hold the single copy, which is the first one not listed as bad. It is
    // multiplied by erase to find the copy's offset, so erase must match the --erase-size in args,
    // or the 128K default.
    int copy_block;
};

class GoldenImage : public EnvctlTest, public ::testing::WithParamInterface<GoldenCase> {};

TEST_P(GoldenImage, ByteForByte) {
    const GoldenCase &c = GetParam();
    std::vector<std::string> args = c.args;
    if (!c.from.empty()) {
        write_file(file("in.env"), c.from);
        args.push_back("--from");
        args.push_back("in.env");
    }
    ok(args);
    // The expected image is built apart from envctl: erased bytes throughout, then one copy with
    // sequence 0. A stray byte anywhere else, a bad block included, is then a difference.
    std::vector<std::uint8_t> want(c.size, 0xFF);
    std::vector<std::uint8_t> copy = envtest::make_image(c.entries, 0);
    std::copy(copy.begin(), copy.end(), want.begin() + static_cast<std::ptrdiff_t>(c.copy_block) * c.erase);
    std::vector<std::uint8_t> got = read_file(img_);
    // The sizes must agree before the loop, which indexes both vectors by the length of one.
    ASSERT_EQ(got.size(), want.size());
    // Stops at the first wrong byte and gives its offset. Comparing whole vectors would print long
    // runs of bytes and hide the place.
    for (std::size_t i = 0; i < got.size(); ++i)
        ASSERT_EQ(got[i], want[i]) << "first difference at offset " << i;
}

// For first_blocks_bad, blocks 0 and 1 are passed over and the copy is expected at 2 * 131072 =
// 262144, with the bytes before it still 0xFF. The empty_default case gives no --size and so fixes
// the default at 1 MiB, eight blocks.
INSTANTIATE_TEST_SUITE_P(
    Create, GoldenImage,
    ::testing::Values(
        GoldenCase{"empty_default", {"create"}, "", {}, 1u << 20, envtest::kErase128K, 0},
        GoldenCase{"entries", {"create"}, "a=1\nbb=22\n", {"a=1", "bb=22"}, 1u << 20, envtest::kErase128K, 0},
        // A name set twice keeps the last value, moved to the end.
        GoldenCase{"repeat", {"create"}, "a=1\nb=2\na=3\n", {"b=2", "a=3"}, 1u << 20, envtest::kErase128K, 0},
        GoldenCase{"small_blocks",
                   {"--erase-size", "16K", "create", "--size", "64K"},
                   "x=y\n",
                   {"x=y"},
                   64u * 1024,
                   envtest::kErase16K,
                   0},
        GoldenCase{"first_blocks_bad",
                   {"--bad-blocks", "0,1", "create", "--size", "1M"},
                   "k=v\n",
                   {"k=v"},
                   1u << 20,
                   envtest::kErase128K,
                   2},
        GoldenCase{"suffix_m", {"--erase-size", "1M", "create", "--size", "2M"}, "", {}, 2u << 20, 1u << 20, 0}),
    [](const ::testing::TestParamInfo<GoldenCase> &i) { return std::string(i.param.name); });

TEST_F(EnvctlTest, CreateForceReplacesAWholeImage) {
    ok({"create"});
    // Two more saves leave copies in blocks 1 and 2 with higher sequences than a fresh create
    // writes. If create --force left them in place, a load would prefer them to the new copy.
    ok({"set", "old=1"});
    ok({"set", "old=2"});
    std::vector<std::uint8_t> before = read_file(img_);
    Outcome r = envctl({"create"});
    EXPECT_EQ(r.status, 9) << r.err;
    EXPECT_NE(r.err.find("--force"), std::string::npos) << r.err;
    EXPECT_EQ(read_file(img_), before);

    // The new image is also smaller, 256K in place of the default 1 MiB, so the file has to be
    // replaced and not written over from its start. The wanted bytes hold sequence 0 in block 0
    // and nothing from before.
    ok({"create", "--force", "--size", "256K", "--from", "-"}, "new=1\n");
    std::vector<std::uint8_t> want(256u * 1024, 0xFF);
    put(&want, 0, envtest::make_image({"new=1"}, 0));
    EXPECT_EQ(read_file(img_), want);
    // No temporary file left beside it.
    int files = 0;
    // The input came through standard input, so the image is the one regular file that should be
    // in the folder.
    for (const auto &e : fs::directory_iterator(dir_))
        files += e.is_regular_file();
    EXPECT_EQ(files, 1);
}

// ---------------------------------------------------------------------
// Bad blocks
// ---------------------------------------------------------------------

TEST_F(EnvctlTest, BadBlocksArePassedOverBySavesAndLoads) {
    const std::vector<std::string> bad = {"--bad-blocks", "0,2,3"};
    // Puts the bad-block list in front of a command. Each run needs it again: for an image file
    // the list lives on the command line and is not stored in the image.
    auto with = [&](std::vector<std::string> a) {
        a.insert(a.begin(), bad.begin(), bad.end());
        return a;
    };
    // 768K is six blocks, of which 1, 4 and 5 are good. The create takes block 1, the saves that
    // follow take 4 and 5, and the last comes round to 1 again.
    ok(with({"create", "--size", "768K", "--from", "-"}), "a=1\n");
    EXPECT_EQ(chosen(with({})), 1);
    ok(with({"set", "b=2"}));
    EXPECT_EQ(chosen(with({})), 4);
    ok(with({"set", "c=3"}));
    ok(with({"set", "d=4"}));
    EXPECT_EQ(chosen(with({})), 1);  // 5, then round past 0 to 1
    EXPECT_EQ(ok(with({"print"})), "a=1\nb=2\nc=3\nd=4\n");
    std::vector<std::uint8_t> img = read_file(img_);
    // Checks that the listed blocks were left alone through a create and three saves, one of which
    // passed the end of the ring.
    for (int b : {0, 2, 3})
        for (std::size_t i = 0; i < envtest::kErase128K; ++i)
            ASSERT_EQ(img[static_cast<std::size_t>(b) * envtest::kErase128K + i], 0xFF) << "bad block " << b;

    // Block 1 now holds the fourth copy. Counting from sequence 0 at the create, that is 0x03, and
    // its offset is 131072, or 0x00020000.
    std::string table = ok(with({"scan"}));
    EXPECT_NE(table.find("    0  0x00000000  bad"), std::string::npos) << table;
    EXPECT_NE(table.find("    1  0x00020000  valid         0x03"), std::string::npos) << table;
    EXPECT_NE(table.find("<- load"), std::string::npos) << table;

    // The same image without the list: the blocks read as erased.
    table = ok({"scan"});
    EXPECT_NE(table.find("    0  0x00000000  erased"), std::string::npos) << table;
}

// ---------------------------------------------------------------------
// Scan
// ---------------------------------------------------------------------

TEST_F(EnvctlTest, ScanShowsEveryStateAndTheLoadsChoice) {
    std::vector<std::uint8_t> img = erased_image(6);
    put(&img, 0, envtest::make_image({"a=1"}, 7));
    put(&img, 1, envtest::make_image({"a=2"}, 8));
    // One flipped bit spoils the CRC but leaves the sequence byte readable, so scan can still show
    // 0x09 next to the mismatch. The load must pass over this block and go on to sequence 10 in
    // block 3.
    std::vector<std::uint8_t> damaged = envtest::make_image({"a=3"}, 9);
    damaged[100] ^= 1;
    put(&img, 2, damaged);
    put(&img, 3, envtest::make_image({"a=4"}, 10));
    put(&img, 4, envtest::make_image({"a=0"}, 2));  // older: ends the chain
    write_bytes(img_, img);

    std::string table = ok({"--bad-blocks", "5", "scan"});
    std::istringstream in(table);
    std::vector<std::string> lines;
    for (std::string l; std::getline(in, l);)
        lines.push_back(l);
    // Two lines stand before the rows and one after them: 2 + 6 + 1 = 9. Block b is therefore at
    // lines[b + 2]. This must be an ASSERT, because the fixed indexes below would otherwise run
    // past the end.
    ASSERT_EQ(lines.size(), 9u) << table;
    EXPECT_EQ(lines[0], "env.img: 6 blocks of 131072 bytes");
    // The reference CRC is taken over the data alone, without the sequence, so copies with the
    // same entries share a CRC whatever their sequence. In a valid row the stored and computed
    // values are equal, hence c1 twice. The CRC digits are upper case, while offsets and sequences
    // are lower case.
    const std::uint32_t c1 = envtest::ref_crc(envtest::make_data({"a=2"}).data(), ENV_DATA_SIZE);
    char want1[120];
    std::snprintf(want1, sizeof want1, "    1  0x00020000  valid         0x08  0x%08X  0x%08X", c1, c1);
    EXPECT_EQ(lines[3], want1);
    EXPECT_NE(lines.at(4).find("CRC mismatch  0x09"), std::string::npos) << lines.at(4);
    EXPECT_NE(lines[5].find("valid         0x0a"), std::string::npos) << lines[5];
    EXPECT_NE(lines[5].find("<- load"), std::string::npos) << lines[5];
    EXPECT_EQ(lines[6].find("<- load"), std::string::npos) << lines[6];
    EXPECT_EQ(lines[7], "    5  0x000a0000  bad           -     -           -");
    EXPECT_EQ(lines[8], "a load chooses block 3 (sequence 0x0a)");
    // Block 3 holds a=4, so a real load agrees with the choice scan reported.
    EXPECT_EQ(ok({"--bad-blocks", "5", "get", "a"}), "4\n");

    std::string json = ok({"--bad-blocks", "5", "scan", "--json"});
    // In JSON the offsets and CRCs are plain decimal numbers: block 2 is at 2 * 131072 = 262144
    // and block 5 at 655360. A bad block has null for its sequence and both CRCs.
    EXPECT_NE(json.find("\"chosen\":3,"), std::string::npos) << json;
    EXPECT_NE(json.find("{\"block\":2,\"offset\":262144,\"state\":\"crc_mismatch\",\"seq\":9,"), std::string::npos)
        << json;
    EXPECT_NE(json.find("{\"block\":5,\"offset\":655360,\"state\":\"bad\",\"seq\":null,\"stored_crc\":null,"
                        "\"computed_crc\":null,\"chosen\":false}"),
              std::string::npos)
        << json;
    EXPECT_NE(json.find("\"stored_crc\":" + std::to_string(c1) + ",\"computed_crc\":" + std::to_string(c1)),
              std::string::npos)
        << json;
}

TEST_F(EnvctlTest, ScanOfAnErasedImage) {
    write_bytes(img_, erased_image(2));
    std::string table = ok({"scan"});
    // An erased block shows the 0xFF bytes it is made of: sequence 0xff and stored CRC 0xFFFFFFFF.
    // Its state is "erased" and not a CRC mismatch.
    EXPECT_NE(table.find("    1  0x00020000  erased        0xff  0xFFFFFFFF"), std::string::npos) << table;
    EXPECT_NE(table.find("no valid copy: a load fails"), std::string::npos) << table;
    EXPECT_EQ(chosen(), -1);
    // Scan quotes the source safely in JSON.
    ASSERT_EQ(rename(img_.c_str(), file("we\"ird.img").c_str()), 0);
    // The quote in the file name must come out with a backslash, or the JSON string would end
    // there. Calling rfind with position 0 tests that the output starts with this text.
    std::string json = ok({"--image", "we\"ird.img", "scan", "--json"});
    EXPECT_EQ(json.rfind("{\"source\":\"we\\\"ird.img\",", 0), 0u) << json;
}

// ---------------------------------------------------------------------
// The module's log
// ---------------------------------------------------------------------

TEST_F(EnvctlTest, ModuleLogOnlyWhenAskedFor) {
    ok({"create"});  // seven erased blocks: a load logs a CRC mismatch for each
    Outcome quiet = envctl({"print"});
    EXPECT_EQ(quiet.status, 0);
    EXPECT_EQ(quiet.err, "");

    // The log goes to standard error, so standard output stays the same at a raised level and
    // scripts can still read it.
    Outcome loud = envctl({"--debug-level", "1", "print"});
    EXPECT_EQ(loud.status, 0);
    EXPECT_NE(loud.err.find("env_init: got mtd1 "), std::string::npos) << loud.err;
    EXPECT_NE(loud.err.find("read_env: blk 1 CRC MISMATCH calc: "), std::string::npos) << loud.err;
    EXPECT_NE(loud.err.find("read_env: selected block 0\n"), std::string::npos) << loud.err;
    EXPECT_EQ(loud.out, "\n");

    // The value is joined with "=" here and given as a separate word above; both forms must work.
    // The create used block 0, so this save names block 1.
    Outcome save = envctl({"--debug-level=3", "set", "a=1"});
    EXPECT_EQ(save.status, 0);
    EXPECT_NE(save.err.find("save_env: saving environment to block 1 ...\n"), std::string::npos) << save.err;
    EXPECT_NE(save.err.find("save_env: dev_crc 0x"), std::string::npos) << save.err;  // read back at 3

    // "-1" after an option that takes a value is that value, not another option. Even at this
    // level envctl's own one-line message for the absent variable must appear.
    Outcome silent = envctl({"--debug-level", "-1", "get", "nothere"});
    EXPECT_EQ(silent.status, 1);
    EXPECT_EQ(count_lines(silent.err), 1) << silent.err;
}

// ---------------------------------------------------------------------
// Errors: one line naming what failed, a distinct status, nothing written
// ---------------------------------------------------------------------

struct ErrorCase {
    const char *name;
    // Given without --image, a case runs on the small default image that SetUp writes; create
    // cases mostly name new.img, which must not come into being.
    std::vector<std::string> args;
    std::string input;
    int status;
    const char *says;  // part of the error line
};

class Errors : public EnvctlTest, public ::testing::WithParamInterface<ErrorCase> {
protected:
    void SetUp() override {
        // The base set-up goes first, since the lines after it write into the per-test folder.
        EnvctlTest::SetUp();
        // A small image holding a=1 in block 0 (4 blocks of 128K), a file
        // that is no whole number of blocks, an erased image, input files.
        std::vector<std::uint8_t> img = erased_image(4);
        put(&img, 0, envtest::make_image({"a=1"}, 0));
        write_bytes(img_, img);
        write_bytes(file("odd.img"), std::vector<std::uint8_t>(100000, 0xFF));
        write_bytes(file("blank.img"), erased_image(2));
        // The faulty line is the third. Comment lines count towards the number in the message, so
        // the expected place is noeq.env:3.
        write_file(file("noeq.env"), "x=1\n# fine\njust text\n");
        write_file(file("emptyname.env"), "=1\n");
        write_file(file("nul.env"), std::string("x=1\ny=2\0z=3\n", 12));
        // 17000 bytes of value is more than a whole 16K block (16384), so it cannot fit whatever
        // else the environment holds.
        write_file(file("huge.env"), "big=" + std::string(17000, 'v') + "\n");
    }
};

TEST_P(Errors, StatusAndOneLineAndNothingWritten) {
    const ErrorCase &c = GetParam();
    // Taken before the run, so that a failing command is caught if it changes the default image,
    // also in cases that point --image somewhere else.
    std::vector<std::uint8_t> before = read_file(img_);
    Outcome r = envctl(c.args, c.input);
    EXPECT_EQ(r.status, c.status) << r.err;
    // Together with the prefix check below, this allows one message that starts with "envctl: ",
    // with no usage text or module log around it.
    EXPECT_EQ(count_lines(r.err), 1) << r.err;
    EXPECT_EQ(r.err.rfind("envctl: ", 0), 0u) << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(read_file(img_), before);
    // A create has to find its errors before it makes the file, or a failed run would leave a
    // new.img that blocks the next create with status 9.
    EXPECT_FALSE(fs::exists(file("new.img")));
}

// The default image is 4 * 128K = 524288 bytes, so blocks run from 0 to 3 and bad block 4 is the
// first past the end. 126K is 129024 bytes, large enough for an erase size but not a divisor of
// that size: status 3, where 8K is refused as usage with 2. For a create without --size the 1 MiB
// default has blocks 0 to 7, so 8 is past the end. A size of 1000K is 7.8 blocks.
INSTANTIATE_TEST_SUITE_P(
    Image, Errors,
    ::testing::Values(
        // The command line.
        ErrorCase{"no_command", {}, "", 2, "no command"},
        ErrorCase{"unknown_command", {"frob"}, "", 2, "unknown command frob"},
        ErrorCase{"unknown_option", {"--frob", "print"}, "", 2, "unknown option --frob"},
        ErrorCase{"option_of_another_command", {"print", "--json"}, "", 2, "--json"},
        // A flag is there or not: "--force=false" must not replace the image.
        ErrorCase{"flag_given_false", {"--image", "new.img", "create", "--force=false"}, "", 2,
                  "--force takes no value"},
        ErrorCase{"flag_given_a_value", {"--module=1", "print"}, "", 2, "--module takes no value"},
        ErrorCase{"help_given_a_value", {"--help=1"}, "", 2, "--help takes no value"},
        ErrorCase{"value_after_eq_empty", {"--bad-blocks=", "print"}, "", 2, "--bad-blocks needs"},
        ErrorCase{"unknown_command_before_bad_value", {"--erase-size", "8K", "frob"}, "", 2, "unknown command frob"},
        ErrorCase{"image_and_device", {"--image", "env.img", "--device", "/dev/mtd1", "print"}, "", 2, "exclude"},
        ErrorCase{"device_with_bad_blocks", {"--device", "/dev/mtd1", "--bad-blocks", "1", "print"}, "", 2,
                  "--bad-blocks"},
        ErrorCase{"get_name_with_eq", {"get", "a=1"}, "", 2, "\"a=1\" holds \"=\""},
        ErrorCase{"get_empty_name", {"get", ""}, "", 2, "empty variable name"},
        ErrorCase{"get_two_names", {"get", "a", "b"}, "", 2, "one NAME"},
        ErrorCase{"empty_set", {"set"}, "", 2, "at least one"},
        ErrorCase{"empty_delete", {"delete"}, "", 2, "at least one"},
        ErrorCase{"delete_name_with_eq", {"delete", "a=1"}, "", 2, "holds \"=\""},
        ErrorCase{"bad_block_past_end", {"--bad-blocks", "1,4", "print"}, "", 2, "bad block 4 is past the end"},
        ErrorCase{"bad_block_list_syntax", {"--bad-blocks", "1,,2", "print"}, "", 2, "--bad-blocks"},
        ErrorCase{"negative_bad_block", {"--bad-blocks", "-1", "print"}, "", 2, "--bad-blocks"},
        ErrorCase{"erase_size_too_small", {"--erase-size", "8K", "print"}, "", 2, "smaller than the 16K"},
        ErrorCase{"erase_size_syntax", {"--erase-size", "12Q", "print"}, "", 2, "--erase-size"},
        ErrorCase{"erase_size_one_byte_short", {"--erase-size", "16383", "print"}, "", 2, "smaller than the 16K"},
        ErrorCase{"erase_size_too_large", {"--erase-size", "2049M", "print"}, "", 2, "erase size 2049M is too large"},
        ErrorCase{"erase_size_not_dividing", {"--erase-size", "126K", "print"}, "", 3, "not a whole number of 129024-byte"},
        ErrorCase{"debug_level_syntax", {"--debug-level", "x", "print"}, "", 2, "--debug-level"},
        ErrorCase{"create_size_not_blocks", {"--image", "new.img", "create", "--size", "1000K"}, "", 2,
                  "not a whole number of 131072-byte erase blocks"},
        ErrorCase{"create_size_zero", {"--image", "new.img", "create", "--size", "0"}, "", 2, "--size"},
        ErrorCase{"create_bad_past_end", {"--image", "new.img", "--bad-blocks", "8", "create"}, "", 2,
                  "bad block 8 is past the end"},
        ErrorCase{"create_all_bad", {"--image", "new.img", "--bad-blocks", "0,1", "create", "--size", "256K"}, "",
                  2, "every block is bad"},
        ErrorCase{"create_device_size", {"--device", "/dev/null", "create", "--size", "1M"}, "", 2, "--size"},
        // Files and devices that cannot be used.
        ErrorCase{"missing_image", {"--image", "nope.img", "print"}, "", 3, "nope.img: cannot open flash image"},
        ErrorCase{"image_not_whole_blocks", {"--image", "odd.img", "print"}, "", 3,
                  "odd.img: flash image size 100000 is not a whole number"},
        ErrorCase{"wrong_erase_size_for_image", {"--erase-size", "384K", "print"}, "", 3, "not a whole number"},
        ErrorCase{"missing_import_file", {"import", "nope.env"}, "", 3, "nope.env: cannot open"},
        ErrorCase{"missing_from_file", {"--image", "new.img", "create", "--from", "nope.env"}, "", 3,
                  "nope.env: cannot open"},
        ErrorCase{"device_not_mtd", {"--device", "env.img", "print"}, "", 3, "not an MTD character device"},
        ErrorCase{"device_missing", {"--device", "/dev/nonexistent-mtd", "print"}, "", 3, "cannot open"},
        ErrorCase{"create_over_directory", {"--image", ".", "create", "--force"}, "", 3, "not a regular file"},
        // No valid copy.
        ErrorCase{"no_copy_print", {"--image", "blank.img", "print"}, "", 4, "blank.img: no valid environment copy"},
        ErrorCase{"no_copy_get", {"--image", "blank.img", "get", "a"}, "", 4, "no valid environment copy"},
        ErrorCase{"no_copy_set", {"--image", "blank.img", "set", "a=1"}, "", 4, "no valid environment copy"},
        // Every block bad: no create can help, so not "no valid copy".
        ErrorCase{"every_block_bad", {"--bad-blocks", "0,1,2,3", "print"}, "", 8, "no good block"},
        ErrorCase{"every_block_bad_set", {"--bad-blocks", "0,1,2,3", "set", "a=2"}, "", 8, "no good block"},
        // Does not fit.
        ErrorCase{"set_too_big", {"set", "big=" + std::string(17000, 'v')}, "", 5, "does not fit"},
        ErrorCase{"import_too_big", {"import", "huge.env"}, "", 5, "does not fit"},
        ErrorCase{"create_too_big", {"--image", "new.img", "create", "--from", "huge.env"}, "", 5, "does not fit"},
        // Over the bulk minor's limit for one write, though short enough to read.
        ErrorCase{"write_over_limit", {"import", "-"}, repeat("a=123456789\n", 6000), 5, "65536"},
        // Bad input lines.
        ErrorCase{"set_without_eq", {"set", "a=2", "b"}, "", 6, "\"b\": no \"=\""},
        ErrorCase{"set_empty_name", {"set", "=2"}, "", 6, "empty variable name"},
        ErrorCase{"set_value_with_newline", {"set", "a=2\nb=3"}, "", 6, "newline"},
        ErrorCase{"import_without_eq", {"import", "noeq.env"}, "", 6, "noeq.env:3: no \"=\""},
        ErrorCase{"import_empty_name", {"import", "emptyname.env"}, "", 6, "emptyname.env:1: empty variable name"},
        ErrorCase{"import_nul", {"import", "nul.env"}, "", 6, "nul.env:2: NUL byte"},
        ErrorCase{"import_stdin_without_eq", {"import", "-"}, "a=2\nnope\n", 6, "standard input:2"},
        ErrorCase{"create_from_without_eq", {"--image", "new.img", "create", "--from", "noeq.env"}, "", 6,
                  "noeq.env:3"},
        // Refused create.
        ErrorCase{"create_over_image", {"create"}, "", 9, "env.img: exists already"},
        ErrorCase{"create_over_image_with_input", {"create", "--from", "-"}, "b=1\n", 9, "--force"}),
    [](const ::testing::TestParamInfo<ErrorCase> &i) { return std::string(i.param.name); });

TEST_F(EnvctlTest, BusyWhileAnotherRunHoldsTheImage) {
    ok({"create"});
    std::vector<std::uint8_t> before = read_file(img_);
    // Opening for reading is enough, since flock does not ask for write access. The lock belongs
    // to this open of the file, so it conflicts with the one envctl takes through its own open.
    int fd = open(img_.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(flock(fd, LOCK_EX), 0);
    // Readers are on the list too: they take a shared lock, which an exclusive one keeps out. The
    // command reports status 7 at once instead of waiting, as the lock is held here until after
    // the loop.
    for (auto args : std::vector<std::vector<std::string>>{
             {"set", "a=1"}, {"print"}, {"scan"}, {"create", "--force"}}) {
        Outcome r = envctl(args);
        EXPECT_EQ(r.status, 7) << r.err;
        EXPECT_NE(r.err.find("env.img: busy"), std::string::npos) << r.err;
    }
    // Readers share: a reader's lock keeps writers out, not readers.
    ASSERT_EQ(flock(fd, LOCK_SH), 0);
    EXPECT_EQ(ok({"print"}), "\n");
    EXPECT_EQ(envctl({"set", "a=1"}).status, 7);
    // Closing the descriptor gives up the lock, which lets the set at the end of the test succeed.
    close(fd);
    EXPECT_EQ(read_file(img_), before);
    ok({"set", "a=1"});
}

TEST_F(EnvctlTest, HelpListsTheExitStatuses) {
    Outcome r = envctl({"--help"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    std::size_t table = r.out.find("Exit status:");
    ASSERT_NE(table, std::string::npos);
    // Runs through 12, the highest status, so a new status needs a row in the help and a higher
    // bound here.
    for (int s = 0; s <= 12; ++s) {
        char row[8];
        // The newline, the padded number and the two spaces tie the match to the start of a row,
        // so 1 is not found inside 10 or 11. The text is 6 characters and its end mark, which fits
        // the 8-byte buffer.
        std::snprintf(row, sizeof row, "\n %2d  ", s);
        EXPECT_NE(r.out.find(row, table), std::string::npos) << "status " << s;
    }
    EXPECT_NE(r.out.find("--force"), std::string::npos);
    EXPECT_EQ(envctl({"help"}).out, r.out);
}

// Every option the manual page lists is read as the page says: a flag
// refuses a value, an option with a value refuses an empty one after "="
// and a missing one at the end, each with its own usage words.  The list
// comes from the page, so a row of the option table whose kind went wrong
// fails here.
TEST_F(EnvctlTest, EveryOptionTakesItsValueAsTheManualPageSays) {
    const std::string man = envctl({"--man-page"}).out;
    // Keeps just the text between the two headings, so entries for commands or statuses that use
    // the same .TP markup are not taken for options.
    const std::string opts = man.substr(man.find(".SH OPTIONS"), man.find(".SH COMMANDS") - man.find(".SH OPTIONS"));
    std::size_t flags = 0, valued = 0;
    for (std::size_t at = opts.find(".TP\n\\fB"); at != std::string::npos; at = opts.find(".TP\n\\fB", at + 1)) {
        const std::size_t from = at + 7;  // past ".TP\n\\fB"
        const std::string line = opts.substr(from, opts.find('\n', from) - from);
        std::string name;
        // Copies the characters up to the end of the bold part and drops the backslash of each
        // escaped dash: \-\-force becomes --force.
        for (std::size_t i = 0; i < line.find("\\fR"); ++i)
            if (line.compare(i, 2, "\\-") != 0)
                name += line[i];
        // \fI starts the italic placeholder for a value, so an entry without one is a flag.
        const bool flag = line.find("\\fI") == std::string::npos;
        SCOPED_TRACE(name);
        ASSERT_EQ(name.compare(0, 2, "--"), 0) << line;
        if (flag) {
            ++flags;
            Outcome r = envctl({name + "=1", "print"});
            EXPECT_EQ(r.status, 2);
            EXPECT_NE(r.err.find(name + " takes no value"), std::string::npos) << r.err;
        } else {
            ++valued;
            // The first form gives an empty value after "="; the second puts the option last on
            // the line, with no word left to be its value.
            for (const std::vector<std::string> &args :
                 {std::vector<std::string>{name + "=", "print"}, std::vector<std::string>{"print", name}}) {
                Outcome r = envctl(args);
                EXPECT_EQ(r.status, 2);
                EXPECT_NE(r.err.find(name + " needs "), std::string::npos) << r.err;
            }
        }
    }
    // Without these counts a change in the page's markup that made the loop find nothing would
    // pass unnoticed. Adding an option to the page means raising the count of its kind.
    EXPECT_EQ(flags, 4u);
    EXPECT_EQ(valued, 7u);
}

// The manual page's table holds every status, a refused save (11) with its
// words: no copy written, though stale copies may have been erased.
TEST_F(EnvctlTest, ManualPageListsTheExitStatuses) {
    Outcome r = envctl({"--man-page"});
    EXPECT_EQ(r.status, 0) << r.err;
    std::size_t table = r.out.find(".SH \"EXIT STATUS\"");
    ASSERT_NE(table, std::string::npos);
    for (int s = 0; s <= 12; ++s)
        EXPECT_NE(r.out.find(".TP\n.B " + std::to_string(s) + "\n", table), std::string::npos) << "status " << s;
    // Starts the search at the status table, because the same words could stand elsewhere on the
    // page.
    const std::size_t refused = r.out.find(".B 11\nsave refused, no copy written", table);
    ASSERT_NE(refused, std::string::npos);
    // Cuts out the row for status 11, up to the next .TP, so the two checks below do not match
    // words from another status.
    const std::string row = r.out.substr(refused, r.out.find(".TP", refused + 1) - refused);
    EXPECT_NE(row.find("stale copies may have been erased"), std::string::npos) << row;
    EXPECT_EQ(row.find("nothing written"), std::string::npos) << row;
}

}  // namespace

namespace {

// An image of 16 KiB blocks, block i holding a copy with sequence byte
// seq[i] (-1: erased).
std::vector<std::uint8_t> history_image(const std::vector<int> &seq) {
    std::vector<std::uint8_t> img;
    for (int s : seq) {
        std::vector<std::uint8_t> b(envtest::kErase16K, 0xFF);
        if (s >= 0)
            b = envtest::make_image({"k=old"}, static_cast<std::uint8_t>(s));
        // A copy shorter than a block is filled up with 0xFF to exactly 16 KiB. Without this the
        // next block would start too early and every later offset would be wrong.
        b.resize(envtest::kErase16K, 0xFF);
        img.insert(img.end(), b.begin(), b.end());
    }
    return img;
}

// ENV_ENVCTL_SETS: that many sets on every image; without it 60, and a
// share of them on a large image (each load reads it all).
long proof_sets(int share) {
    const char *v = std::getenv("ENV_ENVCTL_SETS");
    // An unset variable gives 0, and so does text that is not a number; both, like a negative
    // number, fall through to the default below.
    long n = v ? std::atol(v) : 0;
    // With share 6 the default is 60 / 6 = 10 sets, and max keeps at least one for a share above
    // 60. The share must not be 0. A count from the variable is used whole, whatever the share.
    return n > 0 ? n : std::max(1, 60 / share);
}

struct EnvctlHistory {
    const char *name;
    // One sequence byte per block in block order, with -1 for an erased block; its length sets the
    // size of the image.
    std::vector<int> seq;
    int share = 1;  // without ENV_ENVCTL_SETS, 1/share of the sets
};

class EnvctlHistories : public envctl_test::Fixture, public ::testing::WithParamInterface<EnvctlHistory> {};

// Partitions whose history envctl did not write (the plain ring's lap, a
// chain of stale copies past the next block): every set exits 0, and get
// gives the last.  ENV_ENVCTL_SETS sets the number of sets (scripts/prove.sh:
// 600).
TEST_P(EnvctlHistories, EverySetExitsZero) {
    write_bytes(img_, history_image(GetParam().seq));
    const long sets = proof_sets(GetParam().share);
    for (long i = 1; i <= sets; ++i) {
        // Each set stores a different number, and the blocks start out with k=old, so a load that
        // picked a stale copy would show in the final get. The assertion stops at the first set
        // that fails and names it.
        Outcome r = envctl({"--erase-size", "16K", "set", "k=" + std::to_string(i)});
        ASSERT_EQ(r.status, 0) << "set " << i << ": " << r.err;
    }
    EXPECT_EQ(ok({"--erase-size", "16K", "get", "k"}), std::to_string(sets) + "\n");
}

// The sequence byte wraps after 255. With 256 blocks each value occurs once; with 1024 it occurs
// four times, as blocks 0, 256, 512 and 768 all hold 0, so the byte alone does not tell which copy
// is newest.
std::vector<int> plain_ring(int blocks) {
    std::vector<int> seq;
    for (int i = 0; i < blocks; ++i)
        seq.push_back(i % 256);
    return seq;
}

// NineBlocks repeats 126 and 127 in several blocks and leaves the last one erased. The rings are 4
// MiB and 16 MiB at 16 KiB a block, and the larger one gets a sixth of the default sets.
INSTANTIATE_TEST_SUITE_P(Histories, EnvctlHistories, ::testing::Values(
    EnvctlHistory{"NineBlocks", {126, 125, 126, 126, 127, 127, 127, 126, -1}},
    EnvctlHistory{"PlainRing256", plain_ring(256)},
    EnvctlHistory{"PlainRing1024", plain_ring(1024), 6}),
    [](const auto &info) { return std::string(info.param.name); });

// A save that cannot prove its copy would be loaded (the only other block
// cannot be read) is refused with status 11 and its reason; the image is
// left as it was, and reading still works, naming the block it could not
// read (status 12: the copy loaded may not be the newest).
TEST_F(EnvctlTest, ARefusedSaveHasItsOwnStatus) {
    // 256K is two blocks: the copy is in block 0, which leaves block 1 as the one place a newer
    // copy could be.
    ok({"create", "--size", "256K", "--from", "-"}, "a=1\n");
    const std::vector<std::uint8_t> before = read_file(img_);
    // The hook makes block 1 unreadable for this run alone. The file itself stays readable, so the
    // test can still compare its bytes.
    Outcome r = envctl({"set", "b=2"}, "", {"ENVCTL_TEST_HOOK=unreadable-block=1"});
    EXPECT_EQ(r.status, 11) << r.err;
    EXPECT_NE(r.err.find("save refused, no copy written"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("cannot save: block 1 could not be read and may hold a newer copy"), std::string::npos)
        << r.err;
    EXPECT_EQ(read_file(img_), before);
    // The value is still printed, and status 12 with a message on standard error marks it as
    // doubtful. A script that looks at the output alone would miss that.
    Outcome g = envctl({"get", "a"}, "", {"ENVCTL_TEST_HOOK=unreadable-block=1"});
    EXPECT_EQ(g.status, 12) << g.err;
    EXPECT_EQ(g.out, "1\n");
    EXPECT_NE(g.err.find("block 1 could not be read"), std::string::npos) << g.err;
}

}  // namespace
