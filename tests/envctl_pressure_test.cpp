// envctl where a provisioning line trips: a file system that fails under a
// save, an allocation that fails inside a flash call, an image whose erase
// size was not given, create --force over an image of another owner or
// through a symlink, locks held while waiting, long names, huge images.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "envctl_run.h"
#include "envtest.h"

namespace {

namespace fs = std::filesystem;
using namespace envctl_test;
using Bytes = std::vector<std::uint8_t>;

class EnvctlPressure : public Fixture {
protected:
    Outcome with_env(const std::vector<std::string> &args, const std::vector<std::string> &env,
                     const std::string &input = "") {
        return envctl(args, input, env);
    }
};

// ---------------------------------------------------------------------
// A file system that fails under a save: status 8 with its own words
// ---------------------------------------------------------------------

struct FileFault {
    const char *name;
    std::vector<std::string> args;
    std::string hook;  // ENVCTL_TEST_HOOK
    int status;
    const char *says;
    bool unchanged;  // the image is as it was
};

void PrintTo(const FileFault &c, std::ostream *os) { *os << c.name; }

class FileFaults : public EnvctlPressure, public ::testing::WithParamInterface<FileFault> {};

TEST_P(FileFaults, StatusAndTheSystemsWords) {
    const FileFault &c = GetParam();
    ok({"create"});
    ok({"set", "a=1"});
    const Bytes before = read_file(img_);
    Outcome r = with_env(c.args, {"ENVCTL_TEST_HOOK=" + c.hook}, "b=2\n");
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("does not fit"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("terminate"), std::string::npos) << r.err;
    if (c.unchanged) {
        EXPECT_EQ(read_file(img_), before);
    }
    EXPECT_EQ(ok({"get", "a"}), "1\n");
}

INSTANTIATE_TEST_SUITE_P(
    Image, FileFaults,
    ::testing::Values(
        FileFault{"set_enospc", {"set", "b=2"}, "fail-write=28", 8, "No space left on device", true},
        FileFault{"set_efbig", {"set", "b=2"}, "fail-write=27", 8, "File too large", true},
        FileFault{"set_edquot", {"set", "b=2"}, "fail-write=122", 8, "Disk quota exceeded", true},
        FileFault{"set_eio", {"set", "b=2"}, "fail-write=5", 8, "Input/output error", true},
        FileFault{"delete_enospc", {"delete", "a"}, "fail-write=28", 8, "No space left on device", true},
        FileFault{"import_enospc", {"import", "-"}, "fail-write=28", 8, "No space left on device", true},
        FileFault{"set_sync_eio", {"set", "b=2"}, "fail-sync=5", 8, "cannot sync the image: Input/output error",
                  false},
        FileFault{"create_force_enospc", {"create", "--force"}, "fail-write=28", 8, "No space left on device",
                  true},
        FileFault{"create_force_sync", {"create", "--force"}, "fail-sync=28", 8, "cannot sync", true},
        FileFault{"create_new_enospc", {"--image", "new.img", "create"}, "fail-write=28", 8,
                  "No space left on device", true},
        // An allocation failing inside the module's flash call.
        FileFault{"set_bad_alloc", {"set", "b=2"}, "flash-bad-alloc", 10, "out of memory", true},
        FileFault{"delete_bad_alloc", {"delete", "a"}, "flash-bad-alloc", 10, "out of memory", true},
        FileFault{"import_bad_alloc", {"import", "-"}, "flash-bad-alloc", 10, "out of memory", true}),
    [](const ::testing::TestParamInfo<FileFault> &i) { return std::string(i.param.name); });

// A real size limit (ulimit -f): every write past it fails with EFBIG.
TEST_F(EnvctlPressure, FileSizeLimitIsAFlashFailure) {
    ok({"create"});
    const Bytes before = read_file(img_);
    Invocation inv;
    inv.cwd = dir_;
    inv.args = {"set", "a=1"};
    inv.file_size_limit = 0;
    Outcome r = run(inv);
    EXPECT_EQ(r.status, 8) << r.err;
    EXPECT_NE(r.err.find("File too large"), std::string::npos) << r.err;
    EXPECT_EQ(read_file(img_), before);
    // The limit past the copy's block: the save's block lies beyond it.
    inv.file_size_limit = 128 * 1024;
    r = run(inv);
    EXPECT_EQ(r.status, 8) << r.err;
    EXPECT_NE(r.err.find("File too large"), std::string::npos) << r.err;
    EXPECT_EQ(ok({"print"}), "\n");
}

// ---------------------------------------------------------------------
// The erase size: found from the copies, or checked against them
// ---------------------------------------------------------------------

struct Geometry {
    const char *name;
    std::uint32_t erase;
    int sets;            // saves made with the right --erase-size after create
    const char *found;   // what envctl finds without --erase-size
    const char *wrong;   // a --erase-size that must be refused ("": none)
};

void PrintTo(const Geometry &c, std::ostream *os) { *os << c.name; }

class Geometries : public EnvctlPressure, public ::testing::WithParamInterface<Geometry> {};

TEST_P(Geometries, NeverSilentlyWrong) {
    const Geometry &c = GetParam();
    const std::string e = std::to_string(c.erase / 1024) + "K";
    ok({"--erase-size", e, "create"});
    std::string want;
    for (int i = 1; i <= c.sets; ++i) {
        ok({"--erase-size", e, "set", "v" + std::to_string(i) + "=" + std::to_string(i)});
        want += "v" + std::to_string(i) + "=" + std::to_string(i) + "\n";
    }
    if (*c.wrong) {
        const Bytes before = read_file(img_);
        Outcome r = envctl({"--erase-size", c.wrong, "set", "x=1"});
        EXPECT_EQ(r.status, 2) << r.err;
        EXPECT_NE(r.err.find("--erase-size " + e), std::string::npos) << r.err;
        EXPECT_EQ(read_file(img_), before);
    }
    // Forgotten --erase-size: the one the copies show (the default where
    // no copy past the first tells), said at level 1.
    Outcome r = envctl({"--debug-level", "1", "set", "mac=aa:bb"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find(std::string("erase size ") + c.found + (c.sets ? ", from the copies" : ", the default")),
              std::string::npos)
        << r.err;
    want += "mac=aa:bb\n";
    // Read with the right size and without one: the same list.  After a
    // first save in the default size the copies lie on its grid, which a
    // read in the finer, given one is warned of.
    Outcome p = envctl({"--erase-size", e, "print"});
    EXPECT_EQ(p.status, 0) << p.err;
    EXPECT_EQ(p.out, want);
    EXPECT_EQ(p.err.empty(), c.sets != 0 || c.erase == 128 * 1024) << p.err;
    EXPECT_EQ(ok({"print"}), want);
}

INSTANTIATE_TEST_SUITE_P(
    Image, Geometries,
    ::testing::Values(Geometry{"k16_one_copy", 16 * 1024, 0, "128K", ""},
                      Geometry{"k16_many", 16 * 1024, 5, "16K", "128K"},
                      Geometry{"k64_one_copy", 64 * 1024, 0, "128K", ""},
                      Geometry{"k64_many", 64 * 1024, 5, "64K", "128K"},
                      Geometry{"k128_one_copy", 128 * 1024, 0, "128K", ""},
                      Geometry{"k128_many", 128 * 1024, 5, "128K", "256K"}),
    [](const ::testing::TestParamInfo<Geometry> &i) { return std::string(i.param.name); });

// An image smaller than the default block: the size itself tells.
TEST_F(EnvctlPressure, SmallImageFindsItsBlockSize) {
    ok({"--erase-size", "16K", "create", "--size", "48K"});
    ok({"set", "a=1"});
    ok({"set", "b=2"});
    EXPECT_EQ(ok({"--erase-size", "16K", "print"}), "a=1\nb=2\n");
}

// ---------------------------------------------------------------------
// create --force keeps what it replaces; symlinks are followed
// ---------------------------------------------------------------------

TEST_F(EnvctlPressure, CreateForceKeepsModeOwnerAndGroup) {
    ok({"create"});
    ASSERT_EQ(chmod(img_.c_str(), 0600), 0);
    const bool root = geteuid() == 0;
    if (root) {
        ASSERT_EQ(chown(img_.c_str(), 1234, 2345), 0);
    }
    write_file(file("secret.env"), "key=s3cret\n");
    ok({"create", "--force", "--from", "secret.env"});
    struct stat st;
    ASSERT_EQ(stat(img_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    if (root) {
        EXPECT_EQ(st.st_uid, 1234u);
        EXPECT_EQ(st.st_gid, 2345u);
    }
    EXPECT_EQ(ok({"get", "key"}), "s3cret\n");
    // A new image is made as any new file is.
    const mode_t old = umask(027);
    Outcome r = envctl({"--image", "new.img", "create"});
    umask(old);
    EXPECT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(stat(file("new.img").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
}

TEST_F(EnvctlPressure, CreateFollowsASymlink) {
    fs::create_directory(file("store"));
    const std::string target = file("store/real.img");
    ok({"--image", "store/real.img", "create"});
    ok({"--image", "store/real.img", "set", "a=1"});
    fs::create_symlink(target, file("link.img"));
    Outcome r = envctl({"--image", "link.img", "create"});
    EXPECT_EQ(r.status, 9) << r.err;
    write_file(file("new.env"), "b=2\n");
    ok({"--image", "link.img", "create", "--force", "--from", "new.env"});
    EXPECT_TRUE(fs::is_symlink(file("link.img")));
    EXPECT_EQ(ok({"--image", "store/real.img", "print"}), "b=2\n");
    EXPECT_EQ(ok({"--image", "link.img", "print"}), "b=2\n");
    EXPECT_EQ(list_dir(file("store")), std::vector<std::string>{"real.img"});
}

// create --force without --size keeps the size of what it replaces.
TEST_F(EnvctlPressure, CreateForceKeepsTheSize) {
    struct Case {
        std::vector<std::string> made, force;
        std::uintmax_t size;
    };
    for (const Case &c : std::vector<Case>{
             {{"create", "--size", "4M"}, {"create", "--force"}, 4u << 20},
             {{"--erase-size", "16K", "create", "--size", "48K"}, {"create", "--force"}, 48u << 10},
             {{"create", "--size", "4M"}, {"create", "--force", "--size", "256K"}, 256u << 10}}) {
        fs::remove(img_);
        ok(c.made);
        ok(c.force);
        EXPECT_EQ(fs::file_size(img_), c.size);
        EXPECT_EQ(ok({"print"}), "\n");
    }
}

// ---------------------------------------------------------------------
// No lock held while waiting for input or output
// ---------------------------------------------------------------------

TEST_F(EnvctlPressure, SlowInputHoldsNoLock) {
    ok({"create"});
    ok({"set", "a=1"});
    int in[2];
    ASSERT_EQ(pipe(in), 0);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(in[0], 0);
        close(in[0]);
        close(in[1]);
        if (chdir(dir_.c_str()) != 0)
            _exit(126);
        execl(envctl_path().c_str(), "envctl", "create", "--force", "--from", "-", nullptr);
        _exit(127);
    }
    close(in[0]);
    usleep(500 * 1000);  // envctl now waits for its input
    EXPECT_EQ(ok({"get", "a"}), "1\n");
    ok({"set", "c=3"});
    ASSERT_EQ(write(in[1], "b=2\n", 4), 4);
    close(in[1]);
    EXPECT_EQ(wait_for(pid), 0);
    EXPECT_EQ(ok({"print"}), "b=2\n");
}

TEST_F(EnvctlPressure, StalledReaderHoldsNoLock) {
    // 2,048 blocks: the table is far more than a pipe holds.
    ok({"--erase-size", "16K", "create", "--size", "32M"});
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], 1);
        close(out[0]);
        close(out[1]);
        if (chdir(dir_.c_str()) != 0)
            _exit(126);
        execl(envctl_path().c_str(), "envctl", "--erase-size", "16K", "scan", nullptr);
        _exit(127);
    }
    close(out[1]);
    // Until the pipe is full: the reader (a pager) stalls.
    char c;
    ASSERT_EQ(read(out[0], &c, 1), 1);
    usleep(500 * 1000);
    Outcome r = envctl({"--erase-size", "16K", "set", "a=1"});
    EXPECT_EQ(r.status, 0) << r.err;
    std::string rest;
    char buf[65536];
    for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;)
        rest.append(buf, static_cast<std::size_t>(n));
    close(out[0]);
    EXPECT_EQ(wait_for(pid), 0);
    EXPECT_NE(rest.find("a load chooses block"), std::string::npos);
}

// ---------------------------------------------------------------------
// Temporary names and the signals that end a create
// ---------------------------------------------------------------------

TEST_F(EnvctlPressure, LongImageNames) {
    for (const std::string &hook : {std::string(), std::string("ENVCTL_TEST_HOOK=no-tmpfile")}) {
        for (std::size_t len : {245u, 249u, 255u}) {
            const std::string name = std::string(len - 4, 'n') + ".img";
            std::vector<std::string> env;
            if (!hook.empty())
                env.push_back(hook);
            Outcome r = envctl({"--image", name, "create"}, "", env);
            EXPECT_EQ(r.status, 0) << len << " " << hook << ": " << r.err;
            r = envctl({"--image", name, "create", "--force"}, "", env);
            EXPECT_EQ(r.status, 0) << len << " " << hook << ": " << r.err;
            EXPECT_EQ(list_dir(dir_), std::vector<std::string>{name});
            fs::remove(file(name));
        }
    }
}

class CreateSignals : public EnvctlPressure, public ::testing::WithParamInterface<int> {};

TEST_P(CreateSignals, LeaveNoTemporary) {
    pid_t pid = start({"--image", "new.img", "create"}, {"ENVCTL_TEST_HOOK=no-tmpfile,pause-in-create=5000"});
    // Wait until the named temporary exists.
    for (int i = 0; i < 500 && list_dir(dir_).empty(); ++i)
        usleep(10 * 1000);
    ASSERT_FALSE(list_dir(dir_).empty());
    usleep(100 * 1000);
    kill(pid, GetParam());
    EXPECT_EQ(wait_for(pid), 128 + GetParam());
    EXPECT_EQ(list_dir(dir_), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Image, CreateSignals,
                         ::testing::Values(SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM, SIGPIPE,
                                           SIGVTALRM, SIGPROF, SIGXCPU, SIGRTMIN + 1),
                         [](const ::testing::TestParamInfo<int> &i) { return "sig" + std::to_string(i.param); });

// ---------------------------------------------------------------------
// Smaller ones
// ---------------------------------------------------------------------

// 262,080 blocks of 16 KiB (a sparse file just under 4 GiB): memory as for
// a small image.  Under the sanitizers a load of that many blocks takes
// minutes, so there 16,384 blocks (ENVCTL_TEST_HUGE=1: the full size);
// their quarantine, which keeps freed memory, is off.
TEST_F(EnvctlPressure, MemoryIndependentOfTheImagesSize) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    const long long blocks = std::getenv("ENVCTL_TEST_HUGE") ? 262080 : 16384;
    const long long kSanitizerSlack = 768 * 1024;
#else
    const long long blocks = 262080;
    const long long kSanitizerSlack = 0;
#endif
    const Bytes copy = envtest::make_image({"a=1"}, 0);
    auto make = [&](const std::string &path, long long n) {
        int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(ftruncate(fd, static_cast<off_t>(n * 16384)), 0);
        ASSERT_EQ(pwrite(fd, copy.data(), copy.size(), 0), static_cast<ssize_t>(copy.size()));
        close(fd);
    };
    // The peak counted by a small parent (python3): a child of this test
    // would count the test's own memory in its peak.
    auto peak_kb = [&](const std::string &image, const std::vector<std::string> &cmd) -> long {
        std::string line = "python3 -c 'import os,sys\n"
                           "pid = os.fork()\n"
                           "if pid == 0:\n"
                           "    fd = os.open(\"/dev/null\", os.O_WRONLY); os.dup2(fd, 1)\n"
                           "    os.execve(sys.argv[1], sys.argv[1:], {\"ASAN_OPTIONS\": \"quarantine_size_mb=0:"
                           "thread_local_quarantine_size_kb=0:malloc_context_size=0\"})\n"
                           "_, st, ru = os.wait4(pid, 0)\n"
                           "print(ru.ru_maxrss if os.WIFEXITED(st) and os.WEXITSTATUS(st) == 0 else -1)' " +
                           envctl_path() + " --image " + image + " --erase-size 16K";
        for (const std::string &c : cmd)
            line += " " + c;
        FILE *p = popen(line.c_str(), "r");
        long kb = -1;
        if (p) {
            if (std::fscanf(p, "%ld", &kb) != 1)
                kb = -1;
            pclose(p);
        }
        EXPECT_GT(kb, 0) << image << " " << cmd[0];
        return kb;
    };
    make(file("small.img"), 64);
    make(file("huge.img"), blocks);
    for (const std::vector<std::string> &cmd : std::vector<std::vector<std::string>>{{"print"}, {"scan", "--json"}}) {
        const long small = peak_kb(file("small.img"), cmd), huge = peak_kb(file("huge.img"), cmd);
        // The module's table of sequence bytes and scan's verdicts: under
        // 40 bytes a block (about 130 before, from the captured log). A
        // sanitizer's allocator maps its size classes in regions of its own,
        // which moves the peak by up to about half a megabyte from run to run
        // at this size: it gets that much on top, still far below the 2 MB
        // that 130 bytes a block would take here.
        EXPECT_LT((huge - small) * 1024, 40 * blocks + kSanitizerSlack) << cmd[0] << " " << blocks << " blocks";
    }
}

TEST_F(EnvctlPressure, SeparatorAnywhere) {
    ok({"create"});
    ok({"set", "a=1", "--", "-b=2", "--image=x"});
    EXPECT_EQ(ok({"print"}), "a=1\n-b=2\n--image=x\n");
    EXPECT_EQ(ok({"get", "--", "-b"}), "2\n");
    ok({"delete", "a", "--", "-b"});
    EXPECT_EQ(ok({"print"}), "--image=x\n");
}

TEST_F(EnvctlPressure, UnchangedListWritesNothing) {
    ok({"create"});
    ok({"set", "a=1", "b=2"});
    const Bytes before = read_file(img_);
    for (const std::vector<std::string> &cmd : std::vector<std::vector<std::string>>{
             {"delete", "nothere"}, {"set", "b=2"}, {"set", "nothere="}, {"import", "-"},
             // The lines in order: each moves its variable to the end, the
             // last puts the list back as it was.
             {"set", "b=9", "b=2"}, {"set", "a=1", "b=2"}}) {
        std::vector<std::string> args = {"--debug-level", "1"};
        args.insert(args.end(), cmd.begin(), cmd.end());
        Outcome r = envctl(args, "b=2\n");
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.err.find("the list is unchanged: nothing written"), std::string::npos) << cmd[0] << r.err;
        EXPECT_EQ(read_file(img_), before) << cmd[0];
    }
    // A set that moves a variable to the end changes the list, as does
    // one whose last line gives the list's last variable its own value
    // after an earlier line moved another behind it.
    ok({"set", "a=1"});
    EXPECT_EQ(ok({"print"}), "b=2\na=1\n");
    ok({"set", "a=1", "b=2"});
    EXPECT_EQ(ok({"print"}), "a=1\nb=2\n");
    ok({"set", "b=2", "a=1"});
    EXPECT_EQ(ok({"print"}), "b=2\na=1\n");
}

TEST_F(EnvctlPressure, Version) {
    Outcome r = envctl({"--version"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out.rfind("envctl ", 0), 0u) << r.out;
    EXPECT_EQ(r.err, "");
}

TEST_F(EnvctlPressure, ScanHeaderWholeForALongPath) {
    const std::string deep = std::string(100, 'd') + "/" + std::string(100, 'e');
    fs::create_directories(file(deep));
    const std::string img = deep + "/env.img";
    ok({"--image", img, "create"});
    const std::string out = ok({"--image", img, "scan"});
    EXPECT_EQ(out.substr(0, out.find('\n')), img + ": 8 blocks of 131072 bytes");
}

}  // namespace
