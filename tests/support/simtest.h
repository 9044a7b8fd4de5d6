// simtest.h - what the tests of the backends themselves share: a small
// NAND geometry and a fixture that leaves the process-global services as it
// found them.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "sim.h"

namespace simtest {

constexpr std::uint32_t kEs = 16384;  // erase block
constexpr std::uint32_t kPs = 2048;   // page
constexpr std::uint32_t kPagesPerBlock = kEs / kPs;
constexpr int kBlocks = 4;
constexpr std::uint64_t kSize = std::uint64_t(kBlocks) * kEs;

class SimTest : public ::testing::Test {
protected:
    void SetUp() override { sim::reset(); }
    void TearDown() override {
        sim::reset();
        sim::install_mtd(1, nullptr);
        for (const sim::Region &r : sim::chrdev().regions)
            env_unregister_chrdev_region(r.major, r.minor, r.count);
        env_cdev_del();
    }
};
// The same fixture for the tests of what the host backend holds.
using HostTest = SimTest;

inline std::vector<std::uint8_t> bytes(const sim::Nand &n, std::uint64_t off, std::size_t len) {
    return std::vector<std::uint8_t>(n.raw() + off, n.raw() + off + len);
}

inline bool all_are(const std::uint8_t *p, std::size_t len, std::uint8_t v) {
    return std::all_of(p, p + len, [v](std::uint8_t b) { return b == v; });
}

// One call of `op` on `block`: a page read or programmed at its start, the
// block erased, its bad-block answer.
inline int do_call(sim::FlashDevice &n, sim::Op op, int block) {
    std::vector<std::uint8_t> buf(kPs, 0xF0);
    std::size_t retlen;
    std::int64_t off = std::int64_t(block) * kEs;
    switch (op) {
    case sim::Op::BlockIsBad:
        return n.block_isbad(off);
    case sim::Op::Read:
        return n.read(off, kPs, &retlen, buf.data());
    case sim::Op::Write:
        return n.write(off, kPs, &retlen, buf.data());
    case sim::Op::Erase:
        return n.erase(off, kEs);
    }
    return 999;
}

}  // namespace simtest
