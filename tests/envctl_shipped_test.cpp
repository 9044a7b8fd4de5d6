// The envctl that is installed (tools/envctl) holds no test hook and no log
// record: given every variable the test build reacts to, each command does
// exactly what it does without them (status, output, image bytes), and no
// file named by ENV_LOG_RECORD appears.  The test build (tools/envctl_hooked)
// given the same variables must react, so the comparison can fail.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <string>
#include <vector>

#include "envctl_run.h"

namespace {

using envctl_test::Invocation;
using envctl_test::Outcome;

// Every variable a test build reads, each set to what would change the run.
std::vector<std::string> test_variables(const std::string &dir) {
    return {"ENVCTL_TEST_HOOK=fail-write=28,fail-sync=5,unreadable-block=0,bad-alloc,flash-bad-alloc,no-tmpfile,"
            "pause-before-lock=1,pause-in-create=1,read-fail=0:0:eio/1:2:torn,erase-fail=1",
            "ENV_LOG_RECORD=" + dir + "/record.txt",
            "ENVCTL_TEST_NODES=" + dir + "/nodes",
            "ENVCTL_TEST_SYSFS=" + dir + "/sys"};
}

// The log with its addresses (which differ from run to run) blanked: every
// hexadecimal number of six digits or more (a static build's heap sits low).
std::string without_addresses(const std::string &log) {
    std::string out;
    for (std::size_t i = 0; i < log.size();) {
        std::size_t j = i + 2;
        while (j < log.size() && std::isxdigit(static_cast<unsigned char>(log[j])))
            ++j;
        if (log.compare(i, 2, "0x") == 0 && j - i >= 8) {
            out += "0xADDR";
            i = j;
        } else {
            out += log[i++];
        }
    }
    return out;
}

bool exists(const std::string &path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

class EnvctlShipped : public envctl_test::Fixture {
protected:
    // Runs BIN in the fixture's folder on a fresh image holding a=1 (made
    // by the shipped envctl without the variables), with ENV added.
    Outcome run_on_fresh_image(const std::string &bin, const std::vector<std::string> &args,
                               const std::vector<std::string> &env, const std::string &input,
                               std::vector<std::uint8_t> *image) {
        ::unlink(img_.c_str());
        Invocation make;
        make.cwd = dir_;
        make.args = {"create", "--size", "256K", "--erase-size", "16K", "--from", "-"};
        make.input = "a=1\nb=2\n";
        ::setenv("ENVCTL", ENVCTL_SHIPPED_BINARY, 1);
        Outcome made = envctl_test::run(make);
        EXPECT_EQ(made.status, 0) << made.err;

        Invocation r;
        r.cwd = dir_;
        r.args = args;
        r.env = env;
        r.input = input;
        ::setenv("ENVCTL", bin.c_str(), 1);
        Outcome out = envctl_test::run(r);
        ::unsetenv("ENVCTL");
        *image = envctl_test::read_file(img_);
        return out;
    }
};

struct Case {
    const char *what;
    std::vector<std::string> args;
    std::string input;
};

const std::vector<Case> kCases = {
    {"set", {"--debug-level", "2", "set", "c=3"}, ""},
    {"delete", {"--debug-level", "1", "delete", "a"}, ""},
    {"import", {"--debug-level", "1", "import", "-"}, "d=4\n"},
    {"print", {"--debug-level", "2", "print"}, ""},
    {"get", {"--debug-level", "1", "get", "b"}, ""},
    {"scan", {"scan"}, ""},
    {"create --force", {"--debug-level", "1", "create", "--force", "--from", "-"}, "e=5\n"},
    {"--module print", {"--module", "print"}, ""},
};

TEST_F(EnvctlShipped, IgnoresTheTestVariables) {
    const std::string record = dir_ + "/record.txt";
    for (const Case &c : kCases) {
        SCOPED_TRACE(c.what);
        std::vector<std::uint8_t> plain_image, given_image;
        Outcome plain = run_on_fresh_image(ENVCTL_SHIPPED_BINARY, c.args, {}, c.input, &plain_image);
        Outcome given =
            run_on_fresh_image(ENVCTL_SHIPPED_BINARY, c.args, test_variables(dir_), c.input, &given_image);
        EXPECT_EQ(given.status, plain.status) << given.err;
        EXPECT_EQ(given.out, plain.out);
        EXPECT_EQ(without_addresses(given.err), without_addresses(plain.err));
        EXPECT_TRUE(given_image == plain_image);
        EXPECT_FALSE(exists(record));
    }
}

// Not even the names: the shipped binary holds none of the variables'
// names, the test build each of them.
TEST_F(EnvctlShipped, HoldsNoNameOfThem) {
    const std::vector<std::uint8_t> shipped = envctl_test::read_file(ENVCTL_SHIPPED_BINARY);
    const std::vector<std::uint8_t> hooked = envctl_test::read_file(ENVCTL_TEST_BINARY);
    ASSERT_FALSE(shipped.empty());
    const std::string a(shipped.begin(), shipped.end()), b(hooked.begin(), hooked.end());
    for (const char *name : {"ENVCTL_TEST_HOOK", "ENV_LOG_RECORD", "ENVCTL_TEST_NODES", "ENVCTL_TEST_SYSFS"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(a.find(name), std::string::npos);
        EXPECT_NE(b.find(name), std::string::npos);
    }
}

// The control: the test build honours the same variables (a failing write
// refuses the set, the log goes to the record), so the comparison above
// would see a shipped binary that had them.
TEST_F(EnvctlShipped, TheTestBuildHonoursThem) {
    const std::string record = dir_ + "/record.txt";
    std::vector<std::uint8_t> image;
    Outcome hooked = run_on_fresh_image(ENVCTL_TEST_BINARY, {"--debug-level", "1", "set", "c=3"},
                                        {"ENVCTL_TEST_HOOK=fail-write=28", "ENV_LOG_RECORD=" + record}, "", &image);
    EXPECT_EQ(hooked.status, 8) << hooked.err;
    EXPECT_NE(hooked.err.find("No space left on device"), std::string::npos) << hooked.err;
    EXPECT_TRUE(exists(record));
}

}  // namespace
