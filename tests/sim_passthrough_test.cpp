// sim_passthrough_test.cpp - the pass-through device
// (platform/sim/passthrough.cpp), from one thread and from many.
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
// PassThrough
// ---------------------------------------------------------------------

TEST_F(SimTest, PassThroughForwardsEverythingUntilToldOtherwise) {
    sim::Nand n(kSize, kEs, kPs, "below");
    n.set_bad(3);
    sim::PassThrough p(n);
    // Comparing addresses shows that the wrapper refers to n itself and not to a copy, so n has to
    // outlive p.
    EXPECT_EQ(&p.below(), &n);
    EXPECT_EQ(p.size(), kSize);
    EXPECT_EQ(p.erasesize(), kEs);
    EXPECT_EQ(p.name(), "below");
    EXPECT_TRUE(p.has_block_isbad());
    for (sim::Op op : {sim::Op::BlockIsBad, sim::Op::Read, sim::Op::Write, sim::Op::Erase})
        for (int b = 0; b < kBlocks; ++b) {
            // Each operation and block gets a fresh pair: m is driven through the wrapper, direct
            // without it. A write or erase from one round therefore cannot affect the comparison
            // in the next.
            sim::Nand m(kSize, kEs, kPs), direct(kSize, kEs, kPs);
            m.set_bad(3);
            direct.set_bad(3);
            sim::PassThrough q(m);
            std::vector<std::uint8_t> buf(kPs, 0xF0);
            std::size_t retlen;
            // b is widened before the multiplication so that the byte offset is computed in 64
            // bits.
            std::int64_t off = std::int64_t(b) * kEs;
            int got = op == sim::Op::BlockIsBad ? q.block_isbad(off)
                      : op == sim::Op::Read     ? q.read(off, kPs, &retlen, buf.data())
                      : op == sim::Op::Write    ? q.write(off, kPs, &retlen, buf.data())
                                                : q.erase(std::uint64_t(off), kEs);
            // The expected result is whatever the bare device answers, so block 3, marked bad on
            // both, needs no special case here.
            EXPECT_EQ(got, do_call(direct, op, b)) << int(op) << " block " << b;
            // Equal return codes are not enough: this catches a wrapper that reports the right
            // result but drops the data or puts it elsewhere.
            EXPECT_EQ(bytes(m, 0, kSize), bytes(direct, 0, kSize));
        }
    // Null retlen is accepted, as by the device below.
    std::uint8_t b[4];
    // The read comes first because it fills b, which the write then uses as its source.
    EXPECT_EQ(p.read(0, 4, nullptr, b), 0);
    EXPECT_EQ(p.write(0, 4, nullptr, b), 0);

    // This size needs 33 bits, so a setter or getter that narrowed it to 32 would give back 0.
    p.set_size(1ull << 32);
    p.set_erasesize(kEs / 2);
    p.set_name("front");
    p.set_has_block_isbad(false);
    EXPECT_EQ(p.size(), 1ull << 32);
    EXPECT_EQ(p.erasesize(), kEs / 2);
    EXPECT_EQ(p.name(), "front");
    EXPECT_FALSE(p.has_block_isbad());
    EXPECT_EQ(n.size(), kSize);  // the device below is unchanged
}

TEST_F(SimTest, PassThroughHooksChangeAnyAnswer) {
    using Call = sim::PassThrough::Call;
    using Forward = sim::PassThrough::Forward;
    sim::Nand n(kSize, kEs, kPs);
    std::vector<std::uint8_t> zeros(kEs, 0);
    // Block 1 is filled with zeros so that an erase reaching the device would show up as 0xFF.
    n.poke(kEs, zeros.data(), kEs);
    sim::PassThrough p(n);
    std::vector<Call> seen;

    // An erase that claims success and does nothing.
    p.on(sim::Op::Erase, [&](Call &c, const Forward &) {
        // The call is copied because it is examined after the hook has returned. The hook does not
        // call its Forward, so the device below sees nothing.
        seen.push_back(c);
        return 0;
    });
    EXPECT_EQ(p.erase(kEs, kEs), 0);
    EXPECT_TRUE(all_are(n.block_ptr(1), kEs, 0x00));
    EXPECT_EQ(n.counters().erase, 0);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].op, sim::Op::Erase);
    EXPECT_EQ(seen[0].offset, std::int64_t(kEs));
    EXPECT_EQ(seen[0].len, kEs);

    // A read whose bytes, length and result change after the device below.
    p.on(sim::Op::Read, [](Call &c, const Forward &forward) {
        // Forwarding has to come first: the device fills the buffer and the length, and would
        // overwrite changes made before it ran.
        int e = forward();
        c.buf[7] ^= 0x01;
        *c.retlen = 5;
        // A real error from below is passed on; only a success is turned into -EUCLEAN.
        return e ? e : -sim::kEUCLEAN;
    });
    std::vector<std::uint8_t> buf(kPs, 0x55);
    std::size_t retlen = 0;
    EXPECT_EQ(p.read(kEs, kPs, &retlen, buf.data()), -sim::kEUCLEAN);
    EXPECT_EQ(retlen, 5u);
    EXPECT_EQ(buf[7], 0x01);
    EXPECT_TRUE(all_are(buf.data(), 7, 0x00));

    // A write sent elsewhere: the hook changes the call before forwarding.
    p.on(sim::Op::Write, [](Call &c, const Forward &forward) {
        // The hook gets the call by reference and forward() uses the changed fields, so the write
        // aimed at block 2 lands in block 3.
        c.offset += kEs;
        return forward();
    });
    EXPECT_EQ(p.write(2 * kEs, kPs, &retlen, zeros.data()), 0);
    EXPECT_TRUE(all_are(n.block_ptr(2), kEs, 0xFF));
    EXPECT_TRUE(all_are(n.block_ptr(3), kPs, 0x00));

    // block_isbad says bad for one block.
    p.on(sim::Op::BlockIsBad, [](Call &c, const Forward &forward) { return c.offset == 0 ? 1 : forward(); });
    EXPECT_EQ(p.block_isbad(0), 1);
    EXPECT_EQ(p.block_isbad(kEs), 0);

    // An empty hook forwards again.
    p.on(sim::Op::Erase, nullptr);
    // Only the erase and read hooks are removed; the write and block_isbad hooks stay. The erase
    // now reaches n, and retlen is a whole page again instead of 5.
    p.on(sim::Op::Read, nullptr);
    EXPECT_EQ(p.erase(kEs, kEs), 0);
    EXPECT_TRUE(all_are(n.block_ptr(1), kEs, 0xFF));
    EXPECT_EQ(p.read(kEs, kPs, &retlen, buf.data()), 0);
    EXPECT_EQ(retlen, kPs);
}

// A derived device overrides an operation and forwards through the base,
// hooks included; the seam sees it like any device.
TEST_F(SimTest, PassThroughDerivedAndThroughTheSeam) {
    struct Counting : sim::PassThrough {
        using PassThrough::PassThrough;
        int write(std::int64_t to, std::size_t len, std::size_t *retlen, const std::uint8_t *buf) override {
            ++writes;
            // The qualified name bypasses virtual dispatch; a plain write() would call this
            // override again without end. The base then runs the hook, which forwards to n.
            return PassThrough::write(to, len, retlen, buf);
        }
        int writes = 0;
    };
    sim::Nand n(kSize, kEs, kPs);
    Counting c(n);
    c.on(sim::Op::Write, [](sim::PassThrough::Call &, const sim::PassThrough::Forward &forward) {
        int e = forward();
        return e ? e : -ENV_EIO;  // stored, then reported failed
    });
    sim::install_mtd(1, &c);
    env_mtd *m = env_get_mtd_device(1);
    ASSERT_NE(m, nullptr);
    std::vector<std::uint8_t> zeros(kPs, 0);
    std::size_t retlen = 0;
    EXPECT_EQ(env_mtd_write(m, 0, kPs, &retlen, zeros.data()), -ENV_EIO);
    EXPECT_EQ(retlen, kPs);
    EXPECT_EQ(c.writes, 1);
    EXPECT_TRUE(all_are(n.raw(), kPs, 0x00));
    env_put_mtd_device(m);
}


TEST_F(SimTest, PassThroughFromManyThreads) {
    constexpr int kThreads = 8, kRounds = 300;
    sim::Nand n(kSize, kEs, kPs);
    sim::PassThrough p(n);
    // The hook runs on the worker threads, so its counter is atomic.
    std::atomic<long> hooked{0};
    p.on(sim::Op::Read, [&](sim::PassThrough::Call &, const sim::PassThrough::Forward &forward) {
        hooked.fetch_add(1);
        return forward();
    });
    std::vector<std::thread> ts;
    for (int t = 0; t < kThreads; ++t)
        ts.emplace_back([&, t] {
            std::vector<std::uint8_t> page(kPs, std::uint8_t(t)), out(kPs);
            std::size_t retlen;
            for (int i = 0; i < kRounds; ++i) {
                // Each thread keeps to its own page. It programs the same bytes every round, which
                // clears no further bits, so no erase is needed between rounds.
                std::int64_t off = std::int64_t(t) * kPs;
                EXPECT_EQ(p.write(off, kPs, &retlen, page.data()), 0);
                EXPECT_EQ(p.read(off, kPs, &retlen, out.data()), 0);
                EXPECT_EQ(p.size(), kSize);
            }
        });
    for (auto &t : ts)
        t.join();
    EXPECT_EQ(hooked.load(), long(kThreads) * kRounds);
    EXPECT_EQ(n.counters().write, long(kThreads) * kRounds);
}

}  // namespace
