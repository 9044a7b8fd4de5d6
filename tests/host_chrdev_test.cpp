// host_chrdev_test.cpp - the character-device layer
// (platform/host/chrdev.cpp) and the simulator's fault rules on its
// registrations (platform/sim/chrdev.cpp).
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
// Registration and the character-device layer
// ---------------------------------------------------------------------

TEST_F(HostTest, ChrdevRegionRegistration) {
    EXPECT_FALSE(sim::region_registered());
    EXPECT_EQ(env_register_chrdev_region(67, 0, 4, "env"), 0);
    EXPECT_TRUE(sim::region_registered());
    ASSERT_EQ(sim::chrdev().regions.size(), 1u);
    EXPECT_EQ(sim::chrdev().regions[0].major, 67u);
    EXPECT_EQ(sim::chrdev().regions[0].count, 4u);
    EXPECT_EQ(sim::chrdev().regions[0].name, "env");
    EXPECT_EQ(env_register_chrdev_region(67, 0, 4, "env"), -ENV_EBUSY);
    // Minors 3 and 4 overlap the registered 0 to 3 at minor 3, and the different name does not
    // help. The range 4 to 5 below only touches it and is accepted, as is the same range under
    // another major.
    EXPECT_EQ(env_register_chrdev_region(67, 3, 2, "other"), -ENV_EBUSY);
    EXPECT_EQ(env_register_chrdev_region(67, 4, 2, "next"), 0);
    EXPECT_EQ(env_register_chrdev_region(68, 0, 4, "env"), 0);
    env_unregister_chrdev_region(67, 4, 2);
    env_unregister_chrdev_region(68, 0, 4);
    env_unregister_chrdev_region(67, 0, 4);
    env_unregister_chrdev_region(67, 0, 4);  // unknown: ignored
    EXPECT_FALSE(sim::region_registered());

    // The armed failure is used up by one call, which must leave nothing registered.
    sim::fail_register_region(-ENV_EBUSY);
    EXPECT_EQ(env_register_chrdev_region(67, 0, 4, "env"), -ENV_EBUSY);
    EXPECT_FALSE(sim::region_registered());
    EXPECT_EQ(env_register_chrdev_region(67, 0, 4, "env"), 0);  // the next one only
    env_unregister_chrdev_region(67, 0, 4);
    // reset() drops a failure that is armed but not yet used, so the next registration succeeds.
    sim::fail_register_region(-ENV_ENOMEM);
    sim::reset();
    EXPECT_EQ(env_register_chrdev_region(67, 0, 4, "env"), 0);
}

// A fake module: records what the character-device layer hands it.
struct Fake {
    // The operations table holds plain function pointers, so the state is static. It outlives a
    // test, and a test that counts calls must zero it first.
    static int opens, releases, open_result;
    static unsigned int minor, mode;
    // Only its address matters: open stores it as the private pointer, and read and release check
    // that the same pointer comes back.
    static int token;
    // Serves eight letters from *pos and moves *pos on. From position 0 a count of 5 gives 5, then
    // a count of 16 gives the remaining 3, then 0 for end of file. The limit of 8 keeps the
    // array's NUL out.
    static env_ssize_t read(env_file *f, char *ubuf, env_size_t count, env_loff_t *pos) {
        EXPECT_EQ(env_file_private(f), &token);
        const char text[] = "abcdefgh";
        env_size_t n = 0;
        while (n < count && *pos < 8)
            ubuf[n++] = text[(*pos)++];
        return env_ssize_t(n);
    }
    // Stores nothing; it accepts the full count and advances the position, so the caller can check
    // that the position is carried back to the file.
    static env_ssize_t write(env_file *, const char *, env_size_t count, env_loff_t *pos) {
        *pos += env_loff_t(count);
        return env_ssize_t(count);
    }
    static int open(env_inode *i, env_file *f) {
        ++opens;
        minor = env_inode_minor(i);
        mode = env_file_mode(f);
        // The layer must clear the private pointer before calling open, even when the file object
        // is reused.
        EXPECT_EQ(env_file_private(f), nullptr);
        env_file_set_private(f, &token);
        // The counter and private pointer are set even when this is an error, so a refused open
        // still reaches the driver.
        return open_result;
    }
    static int release(env_inode *, env_file *f) {
        EXPECT_EQ(env_file_private(f), &token);
        ++releases;
        return 0;
    }
};
int Fake::opens, Fake::releases, Fake::open_result, Fake::token;
unsigned int Fake::minor, Fake::mode;
// The entries are positional, so they must stay in the order read, write, open, release.
const env_file_ops kFakeOps = {Fake::read, Fake::write, Fake::open, Fake::release};

TEST_F(HostTest, CdevAddAndItsFailures) {
    EXPECT_FALSE(sim::cdev_added());
    EXPECT_EQ(sim::cdev_ops(), nullptr);
    sim::fail_cdev_add(-ENV_ENOMEM);
    // The failed add must leave no device behind, and the armed failure is spent, so the same call
    // then succeeds.
    EXPECT_EQ(env_cdev_add(&kFakeOps, 67, 0, 4), -ENV_ENOMEM);
    EXPECT_FALSE(sim::cdev_added());
    EXPECT_EQ(env_cdev_add(&kFakeOps, 67, 0, 4), 0);
    EXPECT_TRUE(sim::cdev_added());
    EXPECT_EQ(sim::cdev_ops(), &kFakeOps);
    EXPECT_EQ(sim::chrdev().cdev.major, 67u);
    EXPECT_EQ(sim::chrdev().cdev.count, 4u);
    // Only one device can be added at a time; a second add is refused until env_cdev_del().
    EXPECT_EQ(env_cdev_add(&kFakeOps, 67, 0, 4), -ENV_EBUSY);
    env_cdev_del();
    EXPECT_FALSE(sim::cdev_added());
    EXPECT_EQ(sim::cdev_ops(), nullptr);
    sim::fail_cdev_add(-ENV_EIO);
    sim::reset();
    EXPECT_EQ(env_cdev_add(&kFakeOps, 67, 0, 4), 0);
}

TEST_F(HostTest, CharacterDeviceLayer) {
    env_file f;
    env_inode ino;
    EXPECT_EQ(sim::open(1, ENV_FMODE_READ, f, ino), -ENV_ENODEV);  // nothing added
    // Two minors from 2 on, so only 2 and 3 exist. The loop tries both neighbours, 1 and 4, and
    // values further out.
    ASSERT_EQ(env_cdev_add(&kFakeOps, 67, 2, 2), 0);
    Fake::opens = Fake::releases = Fake::open_result = 0;
    for (unsigned int minor : {0u, 1u, 4u, 100u})
        EXPECT_EQ(sim::open(minor, ENV_FMODE_READ, f, ino), -ENV_ENODEV) << minor;
    // Minors outside the range are turned away by the layer, without calling the driver's open.
    EXPECT_EQ(Fake::opens, 0);

    // Stale values on purpose: open must reset the position to 0 and the private pointer to null,
    // which Fake::open checks.
    f.pos = 77;
    f.private_data = &f;
    ASSERT_EQ(sim::open(3, ENV_FMODE_READ, f, ino), 0);
    EXPECT_EQ(Fake::opens, 1);
    EXPECT_EQ(Fake::minor, 3u);
    EXPECT_EQ(Fake::mode, ENV_FMODE_READ);
    EXPECT_EQ(f.pos, 0);
    EXPECT_EQ(sim::open_files(), 1);
    char buf[16] = {};
    EXPECT_EQ(sim::read(f, buf, 5), 5);
    EXPECT_EQ(f.pos, 5);
    EXPECT_EQ(sim::read(f, buf + 5, 16), 3);
    EXPECT_EQ(sim::read(f, buf, 16), 0);
    // Fake::read stores no NUL; the string ends because buf was zeroed and only eight bytes were
    // filled.
    EXPECT_STREQ(buf, "abcdefgh");
    EXPECT_EQ(sim::write(f, "x", 1), -sim::kEBADF);  // not open for writing
    EXPECT_EQ(sim::release(f, ino), 0);
    EXPECT_EQ(Fake::releases, 1);
    EXPECT_EQ(sim::open_files(), 0);

    ASSERT_EQ(sim::open(2, ENV_FMODE_WRITE, f, ino), 0);
    EXPECT_EQ(sim::write(f, "hello", 5), 5);
    EXPECT_EQ(f.pos, 5);
    // The mode check works both ways: a file opened for writing cannot be read.
    EXPECT_EQ(sim::read(f, buf, 1), -sim::kEBADF);
    EXPECT_EQ(sim::release(f, ino), 0);

    // An error from the driver's open is passed on and the file does not count as open, so no
    // release follows.
    Fake::open_result = -ENV_EBUSY;
    EXPECT_EQ(sim::open(2, ENV_FMODE_READ | ENV_FMODE_WRITE, f, ino), -ENV_EBUSY);
    EXPECT_EQ(sim::open_files(), 0);
}

TEST_F(HostTest, FileObjectAccessors) {
    env_inode ino;
    ino.minor = (5u << 20) | 3u;  // only the low 20 bits are the minor
    EXPECT_EQ(env_inode_minor(&ino), 3u);
    env_file f;
    // Five bits are set, but only the read and write bits may come back.
    f.mode = 0x1Fu;
    EXPECT_EQ(env_file_mode(&f), ENV_FMODE_READ | ENV_FMODE_WRITE);
    int x;
    env_file_set_private(&f, &x);
    EXPECT_EQ(env_file_private(&f), &x);
}

}  // namespace
