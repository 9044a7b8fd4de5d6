// envctl where a provisioning line trips: a file system that fails under a
// save, an allocation that fails inside a flash call, an image whose erase
// size was not given, create --force over an image of another owner or
// through a symlink, locks held while waiting, long names, huge images.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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

}  // namespace
