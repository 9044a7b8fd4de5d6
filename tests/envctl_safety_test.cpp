// envctl as factory scripts and init scripts run it: standard streams
// closed, hostile file types, huge sparse images, concurrent runs racing a
// create --force, creates killed part-way, text that must read back as it
// was written.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "envctl_run.h"
#include "envtest.h"

namespace {

namespace fs = std::filesystem;
using namespace envctl_test;
using Bytes = std::vector<std::uint8_t>;

using EnvctlSafety = envctl_test::Fixture;

// The open flags of descriptor `fd` of `pid`, from /proc.
long fd_flags(pid_t pid, int fd) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/fdinfo/" + std::to_string(fd));
    for (std::string line; std::getline(in, line);)
        if (line.compare(0, 6, "flags:") == 0)
            return std::strtol(line.c_str() + 6, nullptr, 8);
    return -1;
}

// ---------------------------------------------------------------------
// Standard streams and descriptors
// ---------------------------------------------------------------------

struct StreamCase {
    const char *name;
    std::vector<std::string> args;
    std::string input;
};

void PrintTo(const StreamCase &c, std::ostream *os) { *os << c.name; }


class ClosedStreams : public EnvctlSafety, public ::testing::WithParamInterface<StreamCase> {};

// Whatever standard stream is closed, the command does to the image exactly
// what it does with all three open: nothing, or its one intended save.
TEST_P(ClosedStreams, ImageAsWithStreamsOpen) {
    const StreamCase &c = GetParam();
    // Four 16 KiB blocks; block 0 holds a nearly full environment.
    Bytes base(4 * envtest::kErase16K, 0xFF);
    Bytes copy = envtest::make_image({"a=1", "big=" + std::string(16300, 'x')}, 0);
    std::copy(copy.begin(), copy.end(), base.begin());
    write_file(file("in.env"), "c=3\nd=4\n");

    write_bytes(img_, base);
    Outcome ref = envctl(c.args, c.input);
    const Bytes want = read_file(img_);
    for (const std::vector<int> &closed : std::vector<std::vector<int>>{{0}, {1}, {2}, {1, 2}, {0, 1, 2}}) {
        write_bytes(img_, base);
        Outcome r = envctl(c.args, c.input, {}, closed);
        std::string which;
        for (int fd : closed)
            which += std::to_string(fd) + " ";
        EXPECT_EQ(r.status, ref.status) << "closed " << which;
        EXPECT_EQ(read_file(img_), want) << "closed " << which;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Commands, ClosedStreams,
    ::testing::Values(
        StreamCase{"get_missing", {"--erase-size", "16K", "get", "nosuch"}, ""},
        StreamCase{"get", {"--erase-size", "16K", "get", "a"}, ""},
        StreamCase{"print", {"--erase-size", "16K", "print"}, ""},
        StreamCase{"print_debug", {"--erase-size", "16K", "--debug-level", "2", "print"}, ""},
        StreamCase{"scan_json", {"--erase-size", "16K", "scan", "--json"}, ""},
        StreamCase{"set_full_debug", {"--erase-size", "16K", "--debug-level", "2", "set", "b=" + std::string(100, 'y')}, ""},
        StreamCase{"set_debug", {"--erase-size", "16K", "--debug-level", "2", "set", "b=2"}, ""},
        StreamCase{"delete", {"--erase-size", "16K", "delete", "a"}, ""},
        StreamCase{"import_file", {"--erase-size", "16K", "import", "in.env"}, ""},
        StreamCase{"import_stdin", {"--erase-size", "16K", "import", "-"}, ""},
        StreamCase{"create_force", {"--erase-size", "16K", "create", "--force", "--size", "64K", "--from", "in.env"}, ""},
        StreamCase{"bad_line", {"--erase-size", "16K", "set", "novalue"}, ""},
        StreamCase{"help", {"--help"}, ""}),
    [](const ::testing::TestParamInfo<StreamCase> &i) { return std::string(i.param.name); });

// The image is opened past the standard streams, close-on-exec, and for
// writing only by a command that saves.
TEST_F(EnvctlSafety, ImageDescriptorFlags) {
    ok({"create"});
    struct Want {
        std::vector<std::string> args;
        long access;
    };
    for (const Want &w : {Want{{"print"}, O_RDONLY}, Want{{"get", "x"}, O_RDONLY}, Want{{"scan"}, O_RDONLY},
                          Want{{"set", "x=1"}, O_RDWR}, Want{{"import", "-"}, O_RDWR}}) {
        Invocation r;
        r.cwd = dir_;
        r.args = w.args;
        r.env = {"ENVCTL_TEST_HOOK=pause-before-lock=300"};
        r.closed = {0, 1, 2};
        pid_t pid = spawn(r);
        int fd = wait_until_open(pid, img_);
        long flags = fd >= 0 ? fd_flags(pid, fd) : -1;
        wait_for(pid);
        ASSERT_GE(fd, 3) << w.args[0];
        EXPECT_EQ(flags & O_ACCMODE, w.access) << w.args[0];
        EXPECT_NE(flags & O_CLOEXEC, 0) << w.args[0];
    }
}

TEST_F(EnvctlSafety, OnlyRegularFilesAndMtdDevices) {
    ok({"create"});
    ASSERT_EQ(mkfifo(file("fifo").c_str(), 0600), 0);
    ASSERT_EQ(mkdir(file("folder").c_str(), 0700), 0);
    struct Case {
        std::vector<std::string> args;
        const char *says;
    };
    for (const Case &c : std::vector<Case>{
             {{"--image", "fifo", "print"}, "not a regular file"},
             {{"--image", "fifo", "set", "a=1"}, "not a regular file"},
             {{"--image", "fifo", "scan"}, "not a regular file"},
             {{"--image", "/dev/null", "get", "a"}, "not a regular file"},
             {{"--image", "folder", "print"}, "not a regular file"},
             {{"--image", "folder", "set", "a=1"}, "folder"},
             {{"--device", "fifo", "print"}, "not an MTD character device"},
             {{"--device", "fifo", "set", "a=1"}, "not an MTD character device"},
             {{"--device", "/dev/null", "print"}, "not an MTD character device"},
         }) {
        Outcome r = envctl(c.args);
        EXPECT_EQ(r.status, 3) << c.args[1] << " " << c.args[2] << ": " << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    }
}

TEST_F(EnvctlSafety, OutOfMemoryIsStatus10) {
    ok({"create"});
    const Bytes before = read_file(img_);
    Outcome r = envctl({"set", "a=1"}, "", {"ENVCTL_TEST_HOOK=bad-alloc"});
    EXPECT_EQ(r.status, 10);
    EXPECT_EQ(r.err, "envctl: out of memory\n");
    EXPECT_EQ(read_file(img_), before);
}

// A 2 GiB sparse image: only the blocks a load reads are read, so memory
// stays small whatever the image's size.
TEST_F(EnvctlSafety, HugeSparseImageReadInBlocks) {
    int fd = open(img_.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, off_t(2) << 30), 0);
    Bytes copy = envtest::make_image({"a=1", "b=2"}, 0);
    ASSERT_EQ(pwrite(fd, copy.data(), copy.size(), 0), static_cast<ssize_t>(copy.size()));
    close(fd);
    Outcome r = envctl({"print"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "a=1\nb=2\n");
    // The whole image would be 2,097,152 KiB; sanitizers take their share.
    EXPECT_LT(r.max_rss_kb, 256 * 1024);
}

}  // namespace
