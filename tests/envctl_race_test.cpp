// create --force against concurrent runs, and creates killed part-way: no
// write that reported success is lost, and no file is left but the old
// image or the complete new one.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "envctl_run.h"

namespace {

using namespace envctl_test;
using Bytes = std::vector<std::uint8_t>;
using EnvctlRace = envctl_test::Fixture;
using Clock = std::chrono::steady_clock;

void sleep_ms(long ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// A writer opens the image, create --force replaces it, then the writer
// takes its lock: it must write the new image, not the replaced file.
TEST_F(EnvctlRace, WriterThatOpenedTheOldImageWritesTheNewOne) {
    ok({"create", "--from", "-"}, "gen=0\n");
    pid_t w = start({"set", "late=1"}, {"ENVCTL_TEST_HOOK=pause-before-lock=700"});
    ASSERT_GE(wait_until_open(w, img_), 0);
    ok({"create", "--force", "--from", "-"}, "gen=1\n");
    EXPECT_EQ(wait_for(w), 0);
    EXPECT_EQ(ok({"print"}), "gen=1\nlate=1\n");
}

// Two creates of one new image at once: one makes it, the other is refused
// (status 9) and leaves the winner's image whole.
TEST_F(EnvctlRace, ConcurrentCreatesOneWins) {
    write_file(file("a.env"), "who=a\n");
    write_file(file("b.env"), "who=b\n");
    pid_t a = start({"create", "--from", "a.env"}, {"ENVCTL_TEST_HOOK=pause-in-create=300"});
    pid_t b = start({"create", "--from", "b.env"}, {"ENVCTL_TEST_HOOK=pause-in-create=300"});
    const int sa = wait_for(a), sb = wait_for(b);
    EXPECT_TRUE((sa == 0 && sb == 9) || (sa == 9 && sb == 0)) << sa << " " << sb;
    EXPECT_EQ(ok({"print"}), sa == 0 ? "who=a\n" : "who=b\n");
    EXPECT_EQ(list_dir(dir_), (std::vector<std::string>{"a.env", "b.env", "env.img"}));
}

// Writers with random delays between open and lock, racing create --force:
// a writer that reports success either saved into the image before it was
// replaced (its variable is in the replaced file) or into the new image.
TEST_F(EnvctlRace, CreateForceNeverLosesAReportedWrite) {
    std::mt19937 rng(42);
    std::uniform_int_distribution<int> pause(0, 250), when(0, 150);
    int reported = 0, in_new = 0;
    for (int round = 0; round < 8; ++round) {
        ok({"create", "--force", "--from", "-"}, "gen=0\n");
        // The file about to be replaced, kept open to see what lands in it.
        int old = open(img_.c_str(), O_RDONLY);
        ASSERT_GE(old, 0);
        std::vector<pid_t> writers;
        for (int k = 0; k < 4; ++k)
            writers.push_back(start({"set", "w" + std::to_string(k) + "=1"},
                                    {"ENVCTL_TEST_HOOK=pause-before-lock=" + std::to_string(pause(rng))}));
        sleep_ms(when(rng));
        Outcome c;
        for (int tries = 0; tries < 200; ++tries) {
            c = envctl({"create", "--force", "--from", "-"}, "gen=1\n");
            if (c.status != 7)
                break;
            sleep_ms(2);
        }
        ASSERT_EQ(c.status, 0) << c.err;
        // What the replaced file held when create finished.
        Bytes snapshot(static_cast<std::size_t>(lseek(old, 0, SEEK_END)));
        ASSERT_EQ(pread(old, snapshot.data(), snapshot.size(), 0), static_cast<ssize_t>(snapshot.size()));
        std::vector<int> status;
        for (pid_t w : writers)
            status.push_back(wait_for(w));
        Bytes after(snapshot.size());
        ASSERT_EQ(pread(old, after.data(), after.size(), 0), static_cast<ssize_t>(after.size()));
        close(old);
        EXPECT_EQ(after, snapshot) << "round " << round << ": a run wrote the replaced file";
        write_bytes(file("old.img"), snapshot);
        const std::string now = ok({"print"});
        const std::string before = ok({"--image", "old.img", "print"});
        EXPECT_EQ(now.rfind("gen=1\n", 0), 0u) << now;
        for (std::size_t k = 0; k < writers.size(); ++k) {
            const std::string var = "w" + std::to_string(k) + "=1\n";
            EXPECT_TRUE(status[k] == 0 || status[k] == 7) << "writer " << k << " status " << status[k];
            if (status[k] != 0)
                continue;
            ++reported;
            const bool kept = now.find(var) != std::string::npos;
            in_new += kept;
            EXPECT_TRUE(kept || before.find(var) != std::string::npos)
                << "round " << round << ": " << var << " reported saved, found nowhere";
        }
    }
    // The race was run: writes landed on both sides of the replacement.
    EXPECT_GT(in_new, 0);
    EXPECT_GT(reported, in_new);
}

// create --force killed at random moments (SIGKILL too, with the unnamed
// temporary; SIGINT, SIGTERM and SIGHUP with the named one): the folder
// holds the old image or the complete new one, and nothing else.
TEST_F(EnvctlRace, KilledCreateLeavesOldOrNewImageOnly) {
    const std::vector<std::string> create = {"create", "--force", "--size", "8M", "--from", "in.env"};
    write_file(file("in.env"), "gen=new\n");
    // The complete new image, and how long a create takes here.
    ASSERT_EQ(mkdir(file("ref").c_str(), 0700), 0);
    Invocation ref;
    ref.cwd = file("ref");
    ref.args = {"--image", "../ref.img", "create", "--size", "8M", "--from", "../in.env"};
    const auto t0 = Clock::now();
    ASSERT_EQ(run(ref).status, 0);
    const long took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
    const Bytes fresh = read_file(file("ref.img"));
    ASSERT_EQ(unlink(file("ref.img").c_str()), 0);
    ASSERT_EQ(rmdir(file("ref").c_str()), 0);

    ok({"create", "--from", "-"}, "gen=old\n");
    const Bytes old = read_file(img_);
    std::mt19937 rng(7);
    std::uniform_int_distribution<long> at(0, took + took / 4 + 1);
    struct Mode {
        const char *hook;
        std::vector<int> signals;
    };
    int replaced = 0, kept = 0;
    for (const Mode &m : {Mode{"", {SIGKILL, SIGTERM, SIGINT, SIGHUP}}, Mode{"no-tmpfile", {SIGTERM, SIGINT, SIGHUP}}}) {
        std::uniform_int_distribution<std::size_t> sig(0, m.signals.size() - 1);
        for (int round = 0; round < 12; ++round) {
            pid_t pid = start(create, {std::string("ENVCTL_TEST_HOOK=") + m.hook});
            sleep_ms(at(rng));
            kill(pid, m.signals[sig(rng)]);
            int st = wait_for(pid);
            EXPECT_EQ(list_dir(dir_), (std::vector<std::string>{"env.img", "in.env"}))
                << m.hook << " round " << round << " status " << st;
            const Bytes now = read_file(img_);
            EXPECT_TRUE(now == old || now == fresh) << m.hook << " round " << round << " status " << st;
            if (now == fresh) {
                ++replaced;
                write_bytes(img_, old);
            } else {
                ++kept;
            }
        }
    }
    EXPECT_GT(kept, 0);

    // Killed while the named temporary is surely there.
    pid_t pid = start(create, {"ENVCTL_TEST_HOOK=no-tmpfile,pause-in-create=2000"});
    for (int i = 0; i < 2000 && list_dir(dir_).size() < 3; ++i)
        sleep_ms(5);
    EXPECT_EQ(list_dir(dir_).size(), 3u);
    kill(pid, SIGTERM);
    EXPECT_EQ(wait_for(pid), 128 + SIGTERM);
    EXPECT_EQ(list_dir(dir_), (std::vector<std::string>{"env.img", "in.env"}));
    EXPECT_EQ(read_file(img_), old);
}

}  // namespace
