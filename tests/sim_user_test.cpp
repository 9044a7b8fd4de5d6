// sim_user_test.cpp - the simulator's user memory (platform/sim/user.cpp):
// copies that stop at a faulting byte.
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
// User memory
// ---------------------------------------------------------------------

TEST_F(SimTest, CopyFromUserStopsAtTheFirstFaultingByte) {
    // Each fault range is half open. Row {16, 20, 10, 10, 4} asks for offsets 10 to 19: 10 to 15
    // arrive and the 4 from 16 on are reported. The row that starts at 20 sees no fault, because
    // 20 lies just past the range.
    struct Row {
        int fault_begin, fault_end;  // offsets into src; equal: no fault
        int from, n;
        std::size_t not_copied;
    } rows[] = {
        {0, 0, 0, 64, 0},   {32, 64, 0, 64, 32}, {0, 8, 0, 16, 16}, {16, 20, 20, 10, 0},
        {16, 20, 0, 16, 0}, {16, 20, 10, 10, 4}, {16, 20, 17, 2, 2}, {16, 20, 0, 0, 0},
    };
    char src[64];
    // Values 1 to 64 contain no zero, so a copied byte cannot be mistaken for the zeroed tail
    // checked below.
    for (int i = 0; i < 64; ++i)
        src[i] = char(i + 1);
    for (const Row &r : rows) {
        SCOPED_TRACE(testing::Message() << "fault [" << r.fault_begin << "," << r.fault_end << ") copy " << r.from
                                        << "+" << r.n);
        sim::clear_user_fault();
        if (r.fault_begin != r.fault_end)
            sim::set_user_fault(src + r.fault_begin, src + r.fault_end);
        char dst[64];
        std::memset(dst, 0x77, sizeof dst);
        EXPECT_EQ(env_copy_from_user(dst, src + r.from, r.n), r.not_copied);
        std::size_t copied = r.n - r.not_copied;
        EXPECT_EQ(0, std::memcmp(dst, src + r.from, copied));
        // The part that could not be copied must be cleared, not left at its old contents, and the
        // bytes past the n asked for must keep the 0x77 fill.
        EXPECT_TRUE(all_are(reinterpret_cast<std::uint8_t *>(dst) + copied, r.not_copied, 0));
        EXPECT_TRUE(all_are(reinterpret_cast<std::uint8_t *>(dst) + r.n, 64 - r.n, 0x77));
    }
    // The NULL page always faults.
    sim::clear_user_fault();
    char dst[4] = {1, 2, 3, 4};
    EXPECT_EQ(env_copy_from_user(dst, nullptr, 4), 4u);
    EXPECT_TRUE(all_are(reinterpret_cast<std::uint8_t *>(dst), 4, 0));
    // A length of zero touches no byte, so even the null pointer gives no fault.
    EXPECT_EQ(env_copy_from_user(dst, nullptr, 0), 0u);
}

TEST_F(SimTest, PutUserFaults) {
    char buf[8] = {};
    // Offset 3 is the last writable byte and 4 the first faulting one; a failed put must leave its
    // target at 0.
    sim::set_user_fault(buf + 4, buf + 8);
    EXPECT_EQ(env_put_user_u8('x', buf + 3), 0);
    EXPECT_EQ(buf[3], 'x');
    EXPECT_EQ(env_put_user_u8('y', buf + 4), -ENV_EFAULT);
    EXPECT_EQ(buf[4], 0);
    EXPECT_EQ(env_put_user_u8('y', nullptr), -ENV_EFAULT);
    sim::reset();  // drops the fault range
    EXPECT_EQ(env_put_user_u8('y', buf + 4), 0);
    EXPECT_EQ(buf[4], 'y');
}

}  // namespace
