// host_mtd_test.cpp - the flash part of the seam (platform/host/mtd.cpp):
// the device table and the handles over it.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "mtd_device.h"
#include "simtest.h"

namespace {

using namespace simtest;

// ---------------------------------------------------------------------
// The flash part of the seam
// ---------------------------------------------------------------------

TEST_F(HostTest, MtdSeamDispatchesToTheInstalledDevice) {
    // An empty slot gives no handle and counts no user, so a failed lookup needs no put.
    EXPECT_EQ(env_get_mtd_device(1), nullptr);
    EXPECT_EQ(sim::mtd_users(), 0);
    sim::Nand n(kSize, kEs, kPs, "envflash");
    sim::install_mtd(1, &n);
    EXPECT_EQ(env_get_mtd_device(0), nullptr);
    env_mtd *m = env_get_mtd_device(1);
    ASSERT_NE(m, nullptr);
    // A second handle on the same device counts as a second user, and each needs its own put.
    env_mtd *m2 = env_get_mtd_device(1);
    EXPECT_EQ(sim::mtd_users(), 2);
    EXPECT_EQ(env_mtd_size(m), kSize);
    EXPECT_EQ(env_mtd_erasesize(m), kEs);
    EXPECT_STREQ(env_mtd_name(m), "envflash");
    n.set_bad(3);
    // The query takes a byte offset, not a block number: block 3 starts at 3 * kEs.
    EXPECT_EQ(env_mtd_block_isbad(m, 3 * kEs), 1);
    EXPECT_EQ(env_mtd_block_isbad(m, 0), 0);

    std::vector<std::uint8_t> data(kEs, 0x3C), out(kEs);
    std::size_t retlen = 0;
    EXPECT_EQ(env_mtd_write(m, kEs, kEs, &retlen, data.data()), 0);
    EXPECT_EQ(retlen, kEs);
    // Written through one handle and read through the other: both reach the same device.
    EXPECT_EQ(env_mtd_read(m2, kEs, kEs, &retlen, out.data()), 0);
    EXPECT_EQ(out, data);
    env_erase_info ei{};
    ei.addr = kEs;
    ei.len = kEs;
    EXPECT_EQ(env_mtd_erase(m, &ei), 0);
    EXPECT_TRUE(all_are(n.block_ptr(1), kEs, 0xFF));
    EXPECT_EQ(n.counters().erase, 1);

    env_put_mtd_device(m);
    env_put_mtd_device(m2);
    // Putting null is accepted and leaves the count alone: two gets and two real puts make 0
    // users.
    env_put_mtd_device(nullptr);
    EXPECT_EQ(sim::mtd_users(), 0);
    // Installing null empties the slot, and lookups fail again as they did at the start.
    sim::install_mtd(1, nullptr);
    EXPECT_EQ(env_get_mtd_device(1), nullptr);
}

// The seam reads as the Linux backend does: corrected bit flips are a good
// read, an uncorrectable read is a failure (with the bytes in the buffer).
TEST_F(HostTest, MtdSeamReadTakesCorrectedDataAsGood) {
    sim::Nand n(kSize, kEs, kPs);
    std::vector<std::uint8_t> data(kPs, 0x3C);
    // poke sets the contents directly, so both faulty blocks hold 0x3C while the untouched block 0
    // stays erased at 0xFF.
    n.poke(kEs, data.data(), kPs);
    n.poke(2 * kEs, data.data(), kPs);
    n.add_fault(sim::read_corrected(1));
    n.add_fault(sim::read_uncorrectable(2));
    sim::install_mtd(1, &n);
    env_mtd *m = env_get_mtd_device(1);
    ASSERT_NE(m, nullptr);
    struct Row {
        int block, expect;
    } rows[] = {{1, 0}, {2, -sim::kEBADMSG}, {0, 0}};
    for (const Row &r : rows) {
        SCOPED_TRACE(r.block);
        std::vector<std::uint8_t> out(kPs, 0);
        std::size_t retlen = 0;
        // out starts as zeros, so the bytes checked below can only come from this read, even when
        // it fails; retlen is a full page in every row.
        EXPECT_EQ(env_mtd_read(m, std::int64_t(r.block) * kEs, kPs, &retlen, out.data()), r.expect);
        EXPECT_EQ(retlen, kPs);
        EXPECT_TRUE(all_are(out.data(), kPs, r.block ? 0x3C : 0xFF));
    }
    env_put_mtd_device(m);
}

// A device without block_isbad support whose block_isbad must not be called.
class NorLike : public sim::FlashDevice {
public:
    std::uint64_t size() const override { return kSize; }
    std::uint32_t erasesize() const override { return kEs; }
    const std::string &name() const override { return name_; }
    bool has_block_isbad() const override { return false; }
    // Answering "bad" and counting the call makes a wrong dispatch show twice: as a 1 from the
    // seam and in isbad_calls.
    int block_isbad(std::int64_t) override {
        ++isbad_calls;
        return 1;
    }
    // Data access fails with -ENV_EIO; the test below makes none.
    int read(std::int64_t, std::size_t, std::size_t *, std::uint8_t *) override { return -ENV_EIO; }
    int write(std::int64_t, std::size_t, std::size_t *, const std::uint8_t *) override { return -ENV_EIO; }
    int erase(std::uint64_t, std::uint64_t) override { return -ENV_EIO; }
    int isbad_calls = 0;

private:
    std::string name_ = "nor";
};

TEST_F(HostTest, MtdWithoutBadBlockSupportSaysGood) {
    NorLike nor;
    sim::install_mtd(1, &nor);
    env_mtd *m = env_get_mtd_device(1);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(env_mtd_block_isbad(m, 0), 0);
    EXPECT_EQ(nor.isbad_calls, 0);
    env_put_mtd_device(m);
}

// One lock per partition, whatever node reached it: mtdN and mtdNro, a
// second node or a copy of one all lock the partition's sysfs folder
// (/sys/dev/char/90:2N), or without it a file of its number in the lock
// folder.  Two runs (two open files) exclude each other; shared locks
// share.
TEST_F(HostTest, MtdLockIsThePartitions) {
    char tmpl[] = "/tmp/host_mtd_lock.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl;
    ASSERT_EQ(::mkdir((dir + "/dev").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((dir + "/dev/char").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((dir + "/dev/char/90:4").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((dir + "/lock").c_str(), 0755), 0);
    ::setenv("ENVCTL_TEST_SYSFS", dir.c_str(), 1);
    ::setenv("ENVCTL_TEST_LOCK_DIR", (dir + "/lock").c_str(), 1);
    for (unsigned int num : {2u, 3u}) {
        SCOPED_TRACE(num);
        std::string what;
        int held = host::lock_mtd_partition(num, true, &what);
        ASSERT_GE(held, 0) << what;
        EXPECT_EQ(what, num == 2 ? dir + "/dev/char/90:4" : dir + "/lock/envctl-mtd3.lock");
        EXPECT_EQ(host::lock_mtd_partition(num, true, &what), -EWOULDBLOCK);
        EXPECT_EQ(host::lock_mtd_partition(num, false, &what), -EWOULDBLOCK);
        int other = host::lock_mtd_partition(num == 2 ? 5 : 6, true, &what);
        EXPECT_GE(other, 0) << "another partition's lock";
        ::close(other);
        ::close(held);
        int a = host::lock_mtd_partition(num, false, &what), b = host::lock_mtd_partition(num, false, &what);
        EXPECT_GE(a, 0);
        EXPECT_GE(b, 0);
        EXPECT_EQ(host::lock_mtd_partition(num, true, &what), -EWOULDBLOCK);
        ::close(a);
        ::close(b);
    }
    ::unsetenv("ENVCTL_TEST_SYSFS");
    ::unsetenv("ENVCTL_TEST_LOCK_DIR");
    std::system(("rm -rf '" + dir + "'").c_str());
}

}  // namespace
