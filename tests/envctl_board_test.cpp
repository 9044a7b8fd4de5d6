// envctl on the board, beside a loaded module: --device opens nothing but
// an MTD character device (major 90), refuses to be a second writer of the
// partition the module holds (its sysfs attribute mtd, from a stand-in
// sysfs here), and --module runs the commands through the module's nodes
// (a folder of stand-in files here; the QEMU suite has the real ones).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "envctl_run.h"

namespace {

namespace fs = std::filesystem;
using namespace envctl_test;

class EnvctlBoard : public Fixture {
protected:
    // A character device node of the test's own (needs root).
    bool node(const std::string &name, unsigned int maj, unsigned int min) {
        return ::mknod(file(name).c_str(), S_IFCHR | 0600, makedev(maj, min)) == 0;
    }
    // The stand-in sysfs: a loaded env module holding flash device `num`.
    std::string sysfs_holding(int num) {
        fs::create_directories(file("sys/class/env/env"));
        write_file(file("sys/class/env/env/mtd"), std::to_string(num) + "\n");
        return "ENVCTL_TEST_SYSFS=" + file("sys");
    }
};

// Whether `path` was opened while `run` ran (inotify's IN_OPEN).
template <typename Run>
bool opened_during(const std::string &path, Run run) {
    int in = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    EXPECT_GE(in, 0);
    EXPECT_GE(inotify_add_watch(in, path.c_str(), IN_OPEN), 0) << path;
    run();
    char buf[4096];
    ssize_t n = ::read(in, buf, sizeof buf);
    ::close(in);
    return n > 0;
}

// ---- --device: only an MTD character device is opened ----------------

struct NotMtd {
    const char *name;
    const char *command;
};

class DeviceKind : public EnvctlBoard, public ::testing::WithParamInterface<NotMtd> {};

// A regular file, a FIFO and character devices of other majors (the null
// device, a terminal) are refused with status 3 before any open, so that a
// device that acts on an open (a watchdog) is never touched.
TEST_P(DeviceKind, RefusedWithoutBeingOpened) {
    const NotMtd &c = GetParam();
    const std::string kind = c.name;
    const std::string path = file("target");
    if (kind == "regular file") {
        write_file(path, std::string(256 * 1024, '\xff'));
    } else if (kind == "fifo") {
        ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    } else {
        if (::geteuid() != 0)
            GTEST_SKIP() << "mknod needs root";
        ASSERT_TRUE(node("target", kind == "null device (1:3)" ? 1 : 5, kind == "null device (1:3)" ? 3 : 0));
    }
    std::vector<std::string> args = {"--device", path};
    args.push_back(c.command);
    if (std::string(c.command) == "set")
        args.push_back("a=1");
    Outcome r;
    EXPECT_FALSE(opened_during(path, [&] { r = envctl(args); }));
    EXPECT_EQ(r.status, 3) << r.err;
    EXPECT_NE(r.err.find("not an MTD character device"), std::string::npos) << r.err;
}

INSTANTIATE_TEST_SUITE_P(Table, DeviceKind, ::testing::Values(
    NotMtd{"regular file", "set"}, NotMtd{"regular file", "print"}, NotMtd{"fifo", "set"},
    NotMtd{"null device (1:3)", "set"}, NotMtd{"null device (1:3)", "scan"},
    NotMtd{"terminal (5:0)", "set"}, NotMtd{"terminal (5:0)", "create"}),
    [](const auto &info) {
        std::string n = std::string(info.param.name) + "_" + info.param.command;
        for (char &ch : n)
            if (!std::isalnum(static_cast<unsigned char>(ch)))
                ch = '_';
        return n;
    });

// ---- --device on the partition a loaded module holds -------------------

struct HeldCase {
    const char *name;
    int held;          // the module's mtd attribute (-1: no module)
    unsigned int min;  // minor of the node given (mtdchar: 2N, 2N + 1 read-only)
    const char *command;
    bool force;
    bool refused;      // status 7 before the open
};

class Held : public EnvctlBoard, public ::testing::WithParamInterface<HeldCase> {};

// Writers of the module's partition are refused (7) and never open it;
// readers, other partitions and --force-device go on to the open (which
// fails here, status 3: the host has no MTD driver behind the node).
TEST_P(Held, OneWriterPerPartition) {
    const HeldCase &c = GetParam();
    if (::geteuid() != 0)
        GTEST_SKIP() << "mknod needs root";
    ASSERT_TRUE(node("mtd", 90, c.min));
    std::vector<std::string> env;
    if (c.held >= 0)
        env.push_back(sysfs_holding(c.held));
    else
        env.push_back("ENVCTL_TEST_SYSFS=" + file("nosys"));
    std::vector<std::string> args = {"--device", file("mtd")};
    if (c.force)
        args.push_back("--force-device");
    args.push_back(c.command);
    if (std::string(c.command) == "set" || std::string(c.command) == "delete")
        args.push_back(std::string(c.command) == "set" ? "a=1" : "a");
    if (std::string(c.command) == "create")
        args.push_back("--force");
    if (std::string(c.command) == "import")
        args.push_back("-");
    Outcome r;
    bool opened = opened_during(file("mtd"), [&] { r = envctl(args, "a=1\n", env); });
    if (c.refused) {
        EXPECT_EQ(r.status, 7) << r.err;
        EXPECT_FALSE(opened);
        EXPECT_NE(r.err.find("the env module holds mtd" + std::to_string(c.held)), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("/dev/env, /dev/env-set and /dev/env-bulk"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("--force-device"), std::string::npos) << r.err;
    } else {
        // The open was tried (a node without a driver: ENXIO, so no
        // IN_OPEN either).
        EXPECT_EQ(r.status, 3) << r.err;
        EXPECT_NE(r.err.find("cannot open"), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("holds"), std::string::npos) << r.err;
    }
}

INSTANTIATE_TEST_SUITE_P(Table, Held, ::testing::Values(
    HeldCase{"SetOnTheModulesPartition", 3, 6, "set", false, true},
    HeldCase{"DeleteOnTheModulesPartition", 3, 6, "delete", false, true},
    HeldCase{"CreateOnTheModulesPartition", 3, 6, "create", false, true},
    HeldCase{"ImportOnTheModulesPartition", 0, 0, "import", false, true},
    HeldCase{"SetThroughTheReadOnlyNode", 3, 7, "set", false, true},
    HeldCase{"PrintOnTheModulesPartition", 3, 6, "print", false, false},
    HeldCase{"ScanOnTheModulesPartition", 3, 6, "scan", false, false},
    HeldCase{"SetOnAnotherPartition", 2, 6, "set", false, false},
    HeldCase{"SetWithoutAModule", -1, 6, "set", false, false},
    HeldCase{"SetWithForceDevice", 3, 6, "set", true, false}),
    [](const auto &info) { return std::string(info.param.name); });

// ---- --module: through the module's nodes ------------------------------

class ModuleNodes : public EnvctlBoard {
protected:
    void SetUp() override {
        EnvctlBoard::SetUp();
        fs::create_directories(file("dev"));
        write_file(file("dev/env"), "a=1\nb=x=y\nempty=\nlast=z\n");
        write_file(file("dev/env-bulk"), "");
        // Regular files stand in for the module's character devices.
        env_ = {"ENVCTL_TEST_NODES=" + file("dev"), "ENVCTL_TEST_HOOK=module-nodes-plain"};
    }
    Outcome run(const std::vector<std::string> &args, const std::string &input = "") {
        std::vector<std::string> a = {"--module"};
        a.insert(a.end(), args.begin(), args.end());
        return envctl(a, input, env_);
    }
    std::string bulk() {
        auto b = read_file(file("dev/env-bulk"));
        return std::string(b.begin(), b.end());
    }
    std::vector<std::string> env_;
};

TEST_F(ModuleNodes, PrintIsTheReadNodesText) {
    Outcome r = run({"print"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "a=1\nb=x=y\nempty=\nlast=z\n");
}

TEST_F(ModuleNodes, GetTakesTheFirstLineOfThatName) {
    struct {
        const char *name;
        int status;
        const char *out;
    } cases[] = {{"a", 0, "1\n"}, {"b", 0, "x=y\n"}, {"last", 0, "z\n"}, {"x", 1, ""}, {"b=x", 2, ""}};
    for (const auto &c : cases) {
        Outcome r = run({"get", c.name});
        EXPECT_EQ(r.status, c.status) << c.name << ": " << r.err;
        EXPECT_EQ(r.out, c.out) << c.name;
    }
}

// set, delete and import hand the bulk node every line in one write (the
// module's one save); nothing is written for a refused command.
TEST_F(ModuleNodes, ChangesGoToTheBulkNodeInOneWrite) {
    EXPECT_EQ(run({"set", "a=2", "c=3"}).status, 0);
    EXPECT_EQ(bulk(), "a=2\nc=3\n");
    write_file(file("dev/env-bulk"), "");
    EXPECT_EQ(run({"delete", "a", "b"}).status, 0);
    EXPECT_EQ(bulk(), "a=\nb=\n");
    write_file(file("dev/env-bulk"), "");
    EXPECT_EQ(run({"import", "-"}, "# comment\nd=4\r\n\ne=5\n").status, 0);
    EXPECT_EQ(bulk(), "d=4\ne=5\n");
    write_file(file("dev/env-bulk"), "");
    EXPECT_EQ(run({"set", "novalue"}).status, 6);
    EXPECT_EQ(run({"set", "big=" + std::string(70000, 'v')}).status, 5);
    EXPECT_EQ(bulk(), "");
}

TEST_F(ModuleNodes, RefusalsOfTheCommandLine) {
    struct {
        std::vector<std::string> args;
        const char *says;
    } cases[] = {
        {{"scan"}, "scan works on the partition itself"},
        {{"create", "--force"}, "create works on the partition itself"},
        {{"--image", "x.img", "print"}, "--module works through the module's nodes"},
        {{"--device", "/dev/mtd1", "print"}, "--module works through the module's nodes"},
    };
    for (const auto &c : cases) {
        Outcome r = run(c.args);
        EXPECT_EQ(r.status, 2) << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    }
}

TEST_F(ModuleNodes, NoModuleNoNodes) {
    fs::remove(file("dev/env"));
    fs::remove(file("dev/env-bulk"));
    for (const std::vector<std::string> &args :
         {std::vector<std::string>{"print"}, {"get", "a"}, {"set", "a=1"}}) {
        Outcome r = run(args);
        EXPECT_EQ(r.status, 3) << r.err;
        EXPECT_NE(r.err.find("is the env module loaded"), std::string::npos) << r.err;
    }
    EXPECT_FALSE(fs::exists(file("dev/env-bulk"))) << "a missing node is never made as a file";
}

// Only the module's own character devices (major 67) are read or written:
// a regular file left at a node's path (an early "echo ... > /dev/env-bulk")
// would take every set with status 0, a FIFO would hang the run, the null
// device would read as an empty environment.  Each is refused (3) before
// it is opened; a node of major 67 is opened, which fails here (no driver
// behind it: ENXIO, "is the env module loaded").
struct NodeKind {
    const char *name;
    unsigned int maj, min;  // the character device's number (by name otherwise)
};

void PrintTo(const NodeKind &c, std::ostream *os) { *os << c.name; }

class ModuleNodeKinds : public EnvctlBoard, public ::testing::WithParamInterface<NodeKind> {};

TEST_P(ModuleNodeKinds, OnlyTheModulesDevices) {
    const NodeKind &c = GetParam();
    fs::create_directories(file("dev"));
    for (const char *n : {"env", "env-bulk"}) {
        const std::string path = file(std::string("dev/") + n);
        if (std::string(c.name) == "regular_file") {
            write_file(path, "a=1\n");
        } else if (std::string(c.name) == "fifo") {
            ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
        } else {
            if (::geteuid() != 0)
                GTEST_SKIP() << "mknod needs root";
            ASSERT_TRUE(node(std::string("dev/") + n, c.maj, c.min + (n[3] == '-' ? 2 : 0)));
        }
    }
    const std::vector<std::string> env = {"ENVCTL_TEST_NODES=" + file("dev")};
    for (const std::vector<std::string> &args :
         {std::vector<std::string>{"--module", "print"}, {"--module", "get", "a"}, {"--module", "set", "a=2"}}) {
        const std::string node_path = file(args[1] == "set" ? "dev/env-bulk" : "dev/env");
        Outcome r;
        EXPECT_FALSE(opened_during(node_path, [&] { r = envctl(args, "", env); })) << args[1];
        EXPECT_EQ(r.status, 3) << args[1] << ": " << r.err;
        EXPECT_EQ(r.out, "") << args[1];
        EXPECT_NE(r.err.find("is the env module loaded"), std::string::npos) << r.err;
    }
    if (std::string(c.name) == "regular_file") {
        auto b = read_file(file("dev/env-bulk"));
        EXPECT_EQ(std::string(b.begin(), b.end()), "a=1\n");
    }
}

INSTANTIATE_TEST_SUITE_P(Table, ModuleNodeKinds,
                         ::testing::Values(NodeKind{"regular_file", 0, 0}, NodeKind{"fifo", 0, 0},
                                           NodeKind{"null_device", 1, 3},
                                           NodeKind{"env_major_without_driver", 67, 1}),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
