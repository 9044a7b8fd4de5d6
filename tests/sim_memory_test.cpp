// sim_memory_test.cpp - the simulator's env_kmalloc / env_kfree
// (platform/sim/memory.cpp): counted, poisoned, failing on request.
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
// Memory
// ---------------------------------------------------------------------

TEST_F(SimTest, KmallocCountsAndDoesNotClear) {
    // Live counts are compared with these baselines and need not start at zero; kmalloc_calls() is
    // compared with plain numbers and must.
    long live0 = sim::live_allocations();
    std::size_t bytes0 = sim::memory().live_bytes;
    auto *p = static_cast<std::uint8_t *>(env_kmalloc(100));
    // A zero-byte request still gives a non-null pointer that has to be freed: it adds one live
    // allocation and no bytes.
    void *q = env_kmalloc(0);
    ASSERT_NE(p, nullptr);
    EXPECT_NE(q, nullptr);
    EXPECT_TRUE(all_are(p, 100, 0xA5));
    EXPECT_EQ(sim::kmalloc_calls(), 2);
    EXPECT_EQ(sim::live_allocations(), live0 + 2);
    EXPECT_EQ(sim::memory().live_bytes, bytes0 + 100);
    EXPECT_EQ(sim::kmalloc_sizes(), (std::vector<std::size_t>{100, 0}));
    sim::reset();  // counters go, live counts stay
    EXPECT_EQ(sim::kmalloc_calls(), 0);
    EXPECT_TRUE(sim::kmalloc_sizes().empty());
    EXPECT_EQ(sim::live_allocations(), live0 + 2);
    env_kfree(p);
    env_kfree(q);
    env_kfree(nullptr);
    EXPECT_EQ(sim::live_allocations(), live0);
    EXPECT_EQ(sim::memory().live_bytes, bytes0);
    // Above the size limit the result is null, yet the call is counted: 0 after the reset, 1 here,
    // with the live count unchanged.
    EXPECT_EQ(env_kmalloc(sim::kKmallocMax + 1), nullptr);
    EXPECT_EQ(sim::kmalloc_calls(), 1);
    EXPECT_EQ(sim::live_allocations(), live0);
}

TEST_F(SimTest, KmallocFailureInjection) {
    // nth counts from the moment it is armed and fails a single call: nth 3 lets calls 1 and 2
    // pass, fails call 3 and passes 4 and 5. With nth 0 no single call is picked, and every fails
    // all calls whatever nth says.
    struct Row {
        long nth;
        bool every;
        std::vector<bool> ok;  // the next calls
    } rows[] = {
        {1, false, {false, true, true}},
        {3, false, {true, true, false, true, true}},
        {0, false, {true, true}},
        {0, true, {false, false, false}},
        {2, true, {false, false, false}},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(testing::Message() << "nth " << r.nth << " every " << r.every);
        sim::reset();
        env_kfree(env_kmalloc(8));  // calls before arming do not count
        sim::fail_kmalloc_nth(r.nth);
        sim::fail_kmalloc_every(r.every);
        for (std::size_t i = 0; i < r.ok.size(); ++i) {
            void *p = env_kmalloc(16);
            EXPECT_EQ(p != nullptr, bool(r.ok[i])) << "call " << i + 1;
            // For a failed call p is null, and freeing null does nothing.
            env_kfree(p);
        }
        // The extra 1 is the call made before arming.
        EXPECT_EQ(sim::kmalloc_calls(), long(r.ok.size()) + 1);  // failures count
    }
    sim::reset();
    sim::fail_kmalloc_nth(2);
    sim::fail_kmalloc_nth(0);  // disarmed before firing
    for (int i = 0; i < 3; ++i) {
        void *p = env_kmalloc(1);
        EXPECT_NE(p, nullptr);
        env_kfree(p);
    }
    sim::fail_kmalloc_every(true);
    sim::reset();  // reset disarms
    void *p = env_kmalloc(1);
    EXPECT_NE(p, nullptr);
    env_kfree(p);
}

TEST_F(SimTest, KfreeOfAForeignPointerOrTwiceAborts) {
    // In this style the child process starts the test binary afresh instead of carrying on from a
    // bare fork, which matters once a process has several threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            void *p = env_kmalloc(4);
            env_kfree(p);
            env_kfree(p);
        },
        "double free");
    EXPECT_DEATH(
        {
            int x;
            env_kfree(&x);
        },
        "did not return");
}

}  // namespace
