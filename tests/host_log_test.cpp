// host_log_test.cpp - the log (platform/host/log.cpp): the captured text
// and the sink.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "simtest.h"

namespace {

using namespace simtest;

// ---------------------------------------------------------------------
// Log
// ---------------------------------------------------------------------

TEST_F(HostTest, LogCaptureAndLines) {
    // Each write is a format string given the one argument 3; lines is what log_lines() must make
    // of the joined text. A line may span writes: "a\nb" then "c\n" gives "a" and "bc". Text after
    // the last newline counts as a line, but a final newline starts no empty one, so "\n\n" is two
    // lines, not three.
    struct Row {
        std::vector<std::string> writes;
        std::vector<std::string> lines;
    } rows[] = {
        {{}, {}},
        {{"read_env: ", "block %d ok\n"}, {"read_env: block 3 ok"}},
        {{"a\nb", "c\n", "d"}, {"a", "bc", "d"}},
        {{"\n\n"}, {"", ""}},
        {{"open"}, {"open"}},
    };
    for (const Row &r : rows) {
        sim::clear_log();
        std::string all;
        for (const std::string &w : r.writes) {
            int n = env_printk(w.c_str(), 3);
            EXPECT_GE(n, 0);
            all += w == "block %d ok\n" ? "block 3 ok\n" : w;
        }
        EXPECT_EQ(sim::log_text(), all);
        EXPECT_EQ(sim::log_lines(), r.lines);
    }
    sim::clear_log();
    // The count is 10000 + 1 + 1 = 10002 and the text must match in full, so a long message may
    // not be cut at some buffer size.
    std::string big(10000, 'x');
    EXPECT_EQ(env_printk("%s|%c", big.c_str(), 'e'), 10002);
    EXPECT_EQ(sim::log_text(), big + "|e");
    sim::reset();
    EXPECT_EQ(sim::log_text(), "");
}

TEST_F(HostTest, LogSinkSeesEveryWrite) {
    std::vector<std::string> seen;
    sim::set_log_sink([&](const std::string &s) {
        seen.push_back(s);
        if (s == "nested")
            env_printk("from the sink");  // recorded, not sent back to the sink
    });
    env_printk("%s: ", "env_open");
    env_printk("nested");
    // The sink holds a reference to the local seen, so it must not outlive this test.
    sim::set_log_sink(nullptr);
    env_printk("after");
    EXPECT_EQ(seen, (std::vector<std::string>{"env_open: ", "nested"}));
    EXPECT_EQ(sim::log_text(), "env_open: nestedfrom the sinkafter");
}

}  // namespace
