// sim_lock_test.cpp - the simulator's table lock (platform/sim/lock.cpp)
// and every service used from many threads at once (run under
// ThreadSanitizer too).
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
// Threads (run under ThreadSanitizer too)
// ---------------------------------------------------------------------

TEST_F(SimTest, TableLockExcludesAndCounts) {
    constexpr int kThreads = 8, kRounds = 2000;
    long shared = 0;  // guarded only by the table lock
    std::vector<std::thread> ts;
    for (int t = 0; t < kThreads; ++t)
        ts.emplace_back([&] {
            for (int i = 0; i < kRounds; ++i) {
                env_table_lock();
                // With the load and the store apart, two threads inside the lock at once would
                // read the same value and lose an increment, so the total would fall below 8 *
                // 2000 = 16000.
                long v = shared;
                shared = v + 1;
                env_table_unlock();
            }
        });
    for (auto &t : ts)
        t.join();
    EXPECT_EQ(shared, long(kThreads) * kRounds);
    // The equality is exact, so the count has to start at zero here and rise by one for each lock
    // call, whether or not the caller had to wait.
    EXPECT_EQ(sim::lock_acquisitions(), long(kThreads) * kRounds);
}

TEST_F(SimTest, ServicesFromManyThreads) {
    constexpr int kThreads = 8, kRounds = 300;
    sim::Nand n(kSize, kEs, kPs);
    sim::install_mtd(1, &n);
    // Taken after the Nand and the mtd are set up, so whatever is live by then belongs to the
    // baseline and not to the threads.
    long live0 = sim::live_allocations();
    std::atomic<int> sunk{0};
    sim::set_log_sink([&](const std::string &) { sunk.fetch_add(1); });
    std::vector<std::thread> ts;
    for (int t = 0; t < kThreads; ++t)
        ts.emplace_back([&, t] {
            // Thread t fills its page with the byte t, so data from another thread's page makes
            // out differ from page. Programming the same bytes again clears no further bits, so
            // the 300 rounds need no erase.
            std::vector<std::uint8_t> page(kPs, std::uint8_t(t)), out(kPs);
            for (int i = 0; i < kRounds; ++i) {
                void *p = env_kmalloc(32);
                char src[8] = "abcdefg", dst[8];
                EXPECT_EQ(env_copy_from_user(dst, src, 8), 0u);
                env_kfree(p);
                env_printk("thread %d round %d\n", t, i);
                env_mtd *m = env_get_mtd_device(1);
                std::size_t retlen;
                // Each thread owns one page of its own.
                std::int64_t off = std::int64_t(t) * kPs;
                EXPECT_EQ(env_mtd_write(m, off, kPs, &retlen, page.data()), 0);
                EXPECT_EQ(env_mtd_read(m, off, kPs, &retlen, out.data()), 0);
                EXPECT_EQ(out, page);
                env_put_mtd_device(m);
                // Reads the log and the call count while other threads add to them, at rounds 0,
                // 50 and so on up to 250; only the concurrent access matters, not the results.
                if (i % 50 == 0) {
                    sim::log_lines();
                    sim::kmalloc_calls();
                }
            }
        });
    for (auto &t : ts)
        t.join();
    // The sink holds a reference to sunk, so it is removed before that local goes away.
    sim::set_log_sink(nullptr);
    EXPECT_EQ(sim::kmalloc_calls(), long(kThreads) * kRounds);
    EXPECT_EQ(sim::live_allocations(), live0);
    EXPECT_EQ(sim::log_lines().size(), std::size_t(kThreads) * kRounds);
    EXPECT_EQ(sunk.load(), kThreads * kRounds);
    EXPECT_EQ(sim::mtd_users(), 0);
    EXPECT_EQ(n.counters().write, long(kThreads) * kRounds);
}

}  // namespace
