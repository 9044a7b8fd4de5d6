/*
 * Checks that env_init() takes its resources in a fixed order, that env_exit() returns them in
 * reverse, and that a start-up failing part way undoes the steps before it. The wrapped calls
 * append to one shared record, opened by calls::start() and closed by calls::stop(), and
 * undone_in_reverse() replays that record as a stack. Tables of cases drive the failure, geometry
 * and message-level tests. The last tests cover a level change at run time, a reload after use,
 * and many threads competing to open the device.
 */
#include <mutex>
#include <set>
#include <thread>

#include "envtest.h"

using namespace envtest;

// What start-up and shut-down take from the platform and give back, in
// the order of the calls: the link wraps these calls (--wrap, see
// tests/CMakeLists.txt) and, while a test records, each notes "+what" when
// it took something and "-what" when it gave it back.  Failed calls take
// nothing and note nothing.
namespace calls {

// Guards on, seen and blocks. It is not recursive, so code that already holds it must call
// note_locked() and not note().
std::mutex mu;
bool on = false;
std::string seen;
std::set<const void *> blocks;  // allocations made while recording

// The caller must hold mu. Steps are joined by single spaces with none at the front, which is the
// form undone_in_reverse() splits on.
void note_locked(const char *what)
{
    if (on)
        seen += seen.empty() ? what : std::string(" ") + what;
}

void note(const char *what)
{
    std::lock_guard<std::mutex> g(mu);
    note_locked(what);
}

// A fresh record; `keep` keeps the allocations of the last one (to see
// them given back).
void start(bool keep = false)
{
    // The flag, the text and the set change under one lock, so a wrapped call on another thread
    // sees either the old record or the fresh one.
    std::lock_guard<std::mutex> g(mu);
    on = true;
    seen.clear();
    if (!keep)
        blocks.clear();
}

// Returns a copy of the text and leaves blocks as it is, so that a following start(true) can still
// recognise the allocations made in this record.
std::string stop()
{
    std::lock_guard<std::mutex> g(mu);
    on = false;
    return seen;
}

}  // namespace calls

extern "C" {

// With the linker's --wrap, a call to env_x lands in __wrap_env_x, and __real_env_x names the
// wrapped function itself. The linker matches plain symbol names, so these declarations and the
// wrappers need C linkage. Each pair must keep the same signature, as the linker does not compare
// types.
struct env_mtd *__real_env_get_mtd_device(int num);
void __real_env_put_mtd_device(struct env_mtd *mtd);
void *__real_env_kmalloc(env_size_t size);
void __real_env_kfree(const void *ptr);
int __real_env_register_chrdev_region(unsigned int major, unsigned int minor, unsigned int count, const char *name);
void __real_env_unregister_chrdev_region(unsigned int major, unsigned int minor, unsigned int count);
int __real_env_nodes_add(unsigned int major, const char *const *names, unsigned int count, int mtd_num);
void __real_env_nodes_del(void);
int __real_env_cdev_add(const struct env_file_ops *ops, unsigned int major, unsigned int minor, unsigned int count);
void __real_env_cdev_del(void);

struct env_mtd *__wrap_env_get_mtd_device(int num)
{
    struct env_mtd *m = __real_env_get_mtd_device(num);
    if (m)
        calls::note("+mtd");
    return m;
}

// Noted before the real call, as the other "-what" steps are, so the step stands ahead of anything
// noted while that call runs.
void __wrap_env_put_mtd_device(struct env_mtd *mtd)
{
    calls::note("-mtd");
    __real_env_put_mtd_device(mtd);
}

void *__wrap_env_kmalloc(env_size_t size)
{
    void *p = __real_env_kmalloc(size);
    if (p) {
        // The lock is held over both the insert and the note, so the set and the text agree; hence
        // note_locked() here.
        std::lock_guard<std::mutex> g(calls::mu);
        if (calls::on) {
            calls::blocks.insert(p);
            calls::note_locked("+memory");
        }
    }
    return p;
}

void __wrap_env_kfree(const void *ptr)
{
    {
        std::lock_guard<std::mutex> g(calls::mu);
        // erase() returns 1 only for a block allocated while recording. Freeing a null pointer or
        // an older block therefore passes through without a note.
        if (calls::on && calls::blocks.erase(ptr))
            calls::note_locked("-memory");
    }
    // The address leaves the set before the memory is freed. In the other order another thread
    // could be handed the same address and enter it, and this call would then erase the new entry.
    // The lock is already released here.
    __real_env_kfree(ptr);
}

int __wrap_env_register_chrdev_region(unsigned int major, unsigned int minor, unsigned int count, const char *name)
{
    int r = __real_env_register_chrdev_region(major, minor, count, name);
    if (r == 0)
        calls::note("+region");
    return r;
}

void __wrap_env_unregister_chrdev_region(unsigned int major, unsigned int minor, unsigned int count)
{
    calls::note("-region");
    __real_env_unregister_chrdev_region(major, minor, count);
}

int __wrap_env_nodes_add(unsigned int major, const char *const *names, unsigned int count, int mtd_num)
{
    int r = __real_env_nodes_add(major, names, count, mtd_num);
    if (r == 0)
        calls::note("+nodes");
    return r;
}

void __wrap_env_nodes_del(void)
{
    calls::note("-nodes");
    __real_env_nodes_del();
}

int __wrap_env_cdev_add(const struct env_file_ops *ops, unsigned int major, unsigned int minor, unsigned int count)
{
    int r = __real_env_cdev_add(ops, major, minor, count);
    if (r == 0)
        calls::note("+cdev");
    return r;
}

void __wrap_env_cdev_del(void)
{
    calls::note("-cdev");
    __real_env_cdev_del();
}

}  // extern "C"

namespace {

// "" when every "-what" of the record gives back the newest thing still
// held and nothing is held at the end; else what went wrong.
std::string undone_in_reverse(const std::string &record)
{
    // A stack of what is held, newest at the back. For "+a +b -a -b" it holds a, b when "-a"
    // arrives; the back is b, so the result is "-a while holding b".
    std::vector<std::string> held;
    std::size_t at = 0;
    while (at < record.size()) {
        std::size_t end = record.find(' ', at);
        if (end == std::string::npos)
            end = record.size();
        std::string step = record.substr(at, end - at);
        // Steps over the space. After the last step this is size() + 1, which ends the loop.
        at = end + 1;
        if (step[0] == '+') {
            held.push_back(step.substr(1));
        } else if (held.empty() || held.back() != step.substr(1)) {
            return step + " while holding " + (held.empty() ? "nothing" : held.back());
        } else {
            held.pop_back();
        }
    }
    return held.empty() ? "" : "still held: " + held.back();
}

class Lifecycle : public EnvTest {};

// A plain TEST, as the check works on strings alone and needs no flash or module.
TEST(LifecycleRecord, TheOrderCheckCatchesWrongOrders)
{
    EXPECT_EQ(undone_in_reverse("+a +b -b -a"), "");
    EXPECT_EQ(undone_in_reverse(""), "");
    EXPECT_EQ(undone_in_reverse("+a +b -a -b"), "-a while holding b");
    EXPECT_EQ(undone_in_reverse("+a +b -b"), "still held: a");
    EXPECT_EQ(undone_in_reverse("-a"), "-a while holding nothing");
}

// Shut-down gives back what start-up took, last first: the device object
// goes before anything an open could reach, the flash device last.
TEST_F(Lifecycle, ShutdownUndoesStartupInReverse)
{
    make_flash(8);
    calls::start();
    ASSERT_EQ(env_init(), 0);
    std::string taken = calls::stop();
    EXPECT_EQ(taken, "+mtd +memory +region +nodes +cdev");
    // Keeps the set of blocks: with a cleared one the free in env_exit() would not be recognised,
    // and "-memory" would be absent from the record.
    calls::start(true);
    env_exit();
    std::string given = calls::stop();
    EXPECT_EQ(given, "-cdev -nodes -region -memory -mtd");
    // Neither half balances alone; joined by a space they form one record that must end with
    // nothing held.
    EXPECT_EQ(undone_in_reverse(taken + " " + given), "");
    expect_nothing_held();
}

TEST_F(Lifecycle, StartupAndShutdownGiveEverythingBack)
{
    make_flash(8);
    // The three start-up lines checked below are expected at level 1.
    set_level(1);
    ASSERT_EQ(env_init(), 0);
    EXPECT_EQ(env_mod.store.num_blocks, 8);
    EXPECT_EQ(sim::mtd_users(), 1);
    EXPECT_TRUE(sim::region_registered());
    EXPECT_TRUE(sim::cdev_added());
    EXPECT_EQ(sim::cdev_ops(), &env_fops);
    // One node per minor, named as /dev shows them, with the flash
    // device the module holds.
    sim::Chrdev c = sim::chrdev();
    EXPECT_EQ(c.nodes, (std::vector<std::string>{"env0", "env", "env-set", "env-bulk"}));
    EXPECT_EQ(c.nodes_major, 67u);
    EXPECT_EQ(c.nodes_mtd, 1);
    auto lines = log_lines();
    ASSERT_EQ(lines.size(), 3u) << sim::log_text();
    EXPECT_EQ(lines[0], "env_init: got mtd1 simnand size 0x100000 erase 0x20000");
    EXPECT_EQ(lines[1], "env_init: environment uses 8 blocks");
    EXPECT_EQ(lines[2], "env_init: The major device number is 67.");
    EXPECT_EQ(nand_->counters().read + nand_->counters().isbad, 0);  // no flash I/O
    sim::clear_log();
    env_exit();
    EXPECT_TRUE(sim::log_text().empty());
    expect_nothing_held();
}

// One way for start-up to fail. arrange runs after the flash is made and before env_init(); a null
// line means that no log message is checked.
struct StartFailure {
    const char *name;
    std::function<void()> arrange;
    int result;
    const char *line;
    const char *calls;  // what was taken and given back, in order
};

class StartupFailure : public Lifecycle, public ::testing::WithParamInterface<StartFailure> {};

TEST_P(StartupFailure, LeavesNothingBehind)
{
    const auto &c = GetParam();
    make_flash(4);
    c.arrange();
    calls::start();
    EXPECT_EQ(env_init(), c.result);
    std::string record = calls::stop();
    EXPECT_EQ(record, c.calls);
    // Checked apart from the exact comparison above, so a row whose expected calls are themselves
    // out of order fails too.
    EXPECT_EQ(undone_in_reverse(record), "") << record;
    if (c.line) {
        EXPECT_TRUE(log_has(c.line)) << sim::log_text();
    }
    expect_nothing_held();
    // And a clean start-up works afterwards.
    sim::reset();
    // The flash is made again because the NoDevice row took mtd1 away.
    make_flash(4);
    ASSERT_EQ(env_init(), 0);
    env_exit();
}

// The step that fails leaves no "+what": CdevAdd shows nodes, region, memory and mtd going back,
// but no cdev. Errors from the region and cdev calls come out as -ENV_EBUSY whatever was injected.
INSTANTIATE_TEST_SUITE_P(Table, StartupFailure, ::testing::Values(
    StartFailure{"NoDevice", [] { sim::install_mtd(1, nullptr); }, -ENV_ENODEV,
                 "env_init: failed to get MTD device 1", ""},
    StartFailure{"NoMemory", [] { sim::fail_kmalloc_nth(1); }, -ENV_ENOMEM, nullptr, "+mtd -mtd"},
    StartFailure{"RegionTaken", [] { sim::fail_register_region(-ENV_EINVAL); }, -ENV_EBUSY,
                 "env_init: failed to reserve major 67", "+mtd +memory -memory -mtd"},
    StartFailure{"CdevAdd", [] { sim::fail_cdev_add(-ENV_ENOMEM); }, -ENV_EBUSY,
                 "env_init: failed to register major 67",
                 "+mtd +memory +region +nodes -nodes -region -memory -mtd"},
    // The kernel's own error is passed on for the nodes.
    StartFailure{"NodesNoMemory", [] { sim::fail_nodes_add(-ENV_ENOMEM); }, -ENV_ENOMEM,
                 "env_init: failed to create the device nodes, err -12", "+mtd +memory +region -region -memory -mtd"},
    StartFailure{"NodesClassTaken", [] { sim::fail_nodes_add(-sim::kEEXIST); }, -sim::kEEXIST,
                 "env_init: failed to create the device nodes, err -17", "+mtd +memory +region -region -memory -mtd"}),
    [](const auto &info) { return std::string(info.param.name); });

// blocks is compared only when result is 0.
struct GeometryCase {
    const char *name;
    std::uint64_t size;
    std::uint32_t erasesize;
    int result;
    int blocks;
};

class Geometry : public Lifecycle, public ::testing::WithParamInterface<GeometryCase> {};

TEST_P(Geometry, CountsWholeBlocksAndRefusesWhatCannotHoldAnImage)
{
    const auto &c = GetParam();
    nand_ = std::make_unique<sim::Nand>(c.size, c.erasesize, 512);
    sim::install_mtd(1, nand_.get());
    int r = env_init();
    EXPECT_EQ(r, c.result);
    if (r == 0) {
        EXPECT_EQ(env_mod.store.num_blocks, c.blocks);
        env_exit();
    } else {
        // The text holds the sizes of the one refused row, 8 KiB (0x2000) against 16 KiB (0x4000).
        // Another refused row with a different erase size would need its own text.
        EXPECT_TRUE(log_has("env_init: mtd1 erase size 0x2000 is smaller than the 0x4000-byte environment"))
            << sim::log_text();
    }
    expect_nothing_held();
}

// A partial block at the end is not counted: Remainder has 1088 KiB, which is 8.5 blocks of 128
// KiB, and gives 8. A device smaller than one block still starts, with 0 blocks.
INSTANTIATE_TEST_SUITE_P(Table, Geometry, ::testing::Values(
    GeometryCase{"OneMiB", 1 << 20, 128 << 10, 0, 8},
    GeometryCase{"Remainder", (1 << 20) + (64 << 10), 128 << 10, 0, 8},
    GeometryCase{"SmallerThanABlock", 64 << 10, 128 << 10, 0, 0},
    GeometryCase{"SixteenKiB", 64 << 10, 16 << 10, 0, 4},
    GeometryCase{"BlocksTooSmall", 64 << 10, 8 << 10, -ENV_EINVAL, 0}),
    [](const auto &info) { return std::string(info.param.name); });

// A device that reports a size of 4 GiB without holding it.
struct Huge : sim::FlashDevice {
    std::string n = "huge";
    // The smallest size that does not fit in 32 bits; cut to 32 bits it would read as 0. The ull
    // suffix makes the shift 64 bits wide.
    std::uint64_t size() const override { return 1ull << 32; }
    std::uint32_t erasesize() const override { return 128 << 10; }
    const std::string &name() const override { return n; }
    bool has_block_isbad() const override { return true; }
    int block_isbad(std::int64_t) override { return 0; }
    int read(std::int64_t, std::size_t, std::size_t *, std::uint8_t *) override { return -ENV_EIO; }
    int write(std::int64_t, std::size_t, std::size_t *, const std::uint8_t *) override { return -ENV_EIO; }
    int erase(std::uint64_t, std::uint64_t) override { return -ENV_EIO; }
};

TEST_F(Lifecycle, FourGiBDeviceIsRefused)
{
    Huge h;
    sim::install_mtd(1, &h);
    EXPECT_EQ(env_init(), -ENV_EINVAL);
    EXPECT_TRUE(log_has("env_init: mtd1 is 4 GiB or larger"));
    expect_nothing_held();
}

class Levels : public Lifecycle, public ::testing::WithParamInterface<int> {};

TEST_P(Levels, MessagesFollowTheLevel)
{
    int level = GetParam();
    make_flash(2);
    // Only block 0 gets a copy, so block 1 is the one expected to fail its CRC check when the
    // environment is read.
    plant_copy(0, {"a=1"}, 1);
    set_level(level);
    ASSERT_EQ(env_init(), 0);
    // Set by hand, as env_init() was called directly here and not through the fixture's start().
    started_ = true;
    auto text = sim::log_text();
    EXPECT_EQ(text.find("env_init: got mtd1") != std::string::npos, level >= 1);
    sim::clear_log();
    env_file f;
    env_inode in;
    // Minor 0 is refused at every level; only the messages about it differ. The refusal shows from
    // level 0, the trace with the minor from level 2.
    EXPECT_EQ(sim::open(0, ENV_FMODE_READ, f, in), -ENV_ENODEV);
    EXPECT_EQ(log_has("env_open: raw access no longer supported through this device - use mtdchar"), level >= 0);
    EXPECT_EQ(sim::log_text().find(") minor=0") != std::string::npos, level >= 2);
    sim::clear_log();
    EXPECT_EQ(read_text(), "a=1\n");
    text = sim::log_text();
    EXPECT_EQ(text.find("read_env: blk 1 CRC MISMATCH") != std::string::npos, level >= 0);
    EXPECT_EQ(text.find("read_env: selected block 0") != std::string::npos, level >= 1);
    EXPECT_EQ(text.find("env_read: EOF") != std::string::npos, level >= 2);
    EXPECT_EQ(text.find("crc32: initial crc") != std::string::npos, level >= 2);
    // The single-line writer's trace ignores the level.
    sim::clear_log();
    write_pieces(2, {"z"});
    EXPECT_NE(sim::log_text().find("write single len 1"), std::string::npos);
}

// -1 silences even the messages of level 0, and 3 lies above the highest threshold tested, so it
// must behave as 2 does.
INSTANTIATE_TEST_SUITE_P(Table, Levels, ::testing::Values(-1, 0, 1, 2, 3));

TEST_F(Lifecycle, LevelChangeTakesEffectAtTheNextMessage)
{
    make_flash(2);
    plant_copy(0, {"a=1"}, 1);
    set_level(2);
    start();
    sim::clear_log();
    // Lowered while the module is running, with no restart before the read.
    set_level(0);
    EXPECT_EQ(read_text(), "a=1\n");
    auto text = sim::log_text();
    EXPECT_EQ(text.find("read_env: blk 0\n"), std::string::npos);
    EXPECT_EQ(text.find("env_close"), std::string::npos);
}

TEST_F(Lifecycle, UnloadAfterUseLeavesNoAllocation)
{
    make_flash(3);
    plant_copy(0, {"a=1"}, 1);
    start();
    EXPECT_EQ(read_text(), "a=1\n");
    // Minor 3 is env-bulk and minor 2 is env-set, so both ways of writing are used before the
    // unload, and ReadEnv() adds a read from the kernel side.
    write_pieces(3, {"b=2\n"});
    write_pieces(2, {"c=3\n"});
    char buf[32];
    ReadEnv(buf, sizeof buf);
    stop();
    EXPECT_EQ(sim::live_allocations(), allocations_at_start_);
    // The environment persists across a reload.
    start();
    EXPECT_EQ(read_text(), "a=1\nb=2\nc=3\n");
}

// Many threads opening and releasing at once: never two holders.
TEST_F(Lifecycle, ContentionOpensNeverShareTheRecord)
{
    make_flash(4, kErase16K);
    plant_copy(0, {"a=1"}, 1);
    start();
    std::atomic<int> holders{0}, max_holders{0}, opened{0}, busy{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; t++) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 200; i++) {
                env_file f;
                env_inode in;
                // Each thread cycles through minors 1 to 3 from its own starting point: thread 0
                // goes 1, 2, 3 and thread 1 goes 2, 3, 1. The opens thus compete across different
                // nodes as well as on the same one.
                unsigned minor = 1 + (t + i) % 3;
                int r = sim::open(minor, minor == 1 ? ENV_FMODE_READ : ENV_FMODE_WRITE, f, in);
                if (r == -ENV_EBUSY) {
                    busy++;
                    continue;
                }
                // Any result but success or -ENV_EBUSY ends only this thread's loop, since ASSERT
                // returns from the lambda.
                ASSERT_EQ(r, 0);
                int now = ++holders;
                int prev = max_holders.load();
                // Raises the maximum without a lock. A failed exchange loads the current value
                // into prev, so the loop ends once now is stored or another thread has stored at
                // least as much.
                while (now > prev && !max_holders.compare_exchange_weak(prev, now)) {
                }
                opened++;
                // Must come before the release. Afterwards another thread could open and count
                // itself while this one was still counted, and the maximum would read 2 with no
                // real overlap.
                --holders;
                sim::release(f, in);
            }
        });
    }
    for (auto &th : threads)
        th.join();
    EXPECT_EQ(max_holders.load(), 1);
    EXPECT_GT(opened.load(), 0);
    // Every attempt ends as opened or busy, 1600 in all, so none was lost or ended in another
    // error.
    EXPECT_EQ(opened + busy, 8 * 200);
    EXPECT_EQ(env_mod.env_devices[0].open_count, 0);
}

}  // namespace
