// Running envctl as a process in tests: its output, its status, the files
// it leaves.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace envctl_test {

// The envctl the tests run: this build's test binary, with the test hooks
// and the log's record (tools/envctl_hooked; $ENVCTL overrides).
std::string envctl_path();

struct Outcome {
    int status = -1;
    std::string out, err;
    long max_rss_kb = 0;  // peak resident memory of the run
};

struct Invocation {
    std::string cwd;
    std::vector<std::string> args;
    std::string input;             // fed on standard input
    std::vector<std::string> env;  // NAME=VALUE added to the environment
    std::vector<int> closed;       // standard streams (0-2) left closed
    long long file_size_limit = -1;  // RLIMIT_FSIZE in bytes (-1: as inherited)
};

// Runs envctl and waits for it.  A sanitizer report fails the test.
Outcome run(const Invocation &r);

// Starts envctl with standard streams on /dev/null (none fed, none read);
// wait_for() gives its exit status (128 + signal when killed).
pid_t spawn(const Invocation &r);
int wait_for(pid_t pid);

// Waits (up to 5 s) until process `pid` has `path` open; the descriptor's
// number, or -1.
int wait_until_open(pid_t pid, const std::string &path);

std::vector<std::uint8_t> read_file(const std::string &path);
void write_file(const std::string &path, const std::string &text);
void write_bytes(const std::string &path, const std::vector<std::uint8_t> &bytes);

// The names in folder `dir`, sorted.
std::vector<std::string> list_dir(const std::string &dir);

// A fresh folder per test holding env.img; envctl runs in it.
class Fixture : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    Outcome envctl(const std::vector<std::string> &args, const std::string &input = "",
                   const std::vector<std::string> &env = {}, const std::vector<int> &closed = {});
    // Runs a command that must succeed, quietly; its output.
    std::string ok(const std::vector<std::string> &args, const std::string &input = "");
    pid_t start(const std::vector<std::string> &args, const std::vector<std::string> &env = {});
    std::string file(const std::string &name) const { return dir_ + "/" + name; }

    std::string dir_, img_;
};

}  // namespace envctl_test
