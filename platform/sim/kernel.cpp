// kernel.cpp - the platform seam (env_platform.h) for user space, and the
// simulated kernel services behind it: flash device table, memory, log,
// user copies, the table lock, file objects and the character device.
//
// All state is process-global and guarded by mutexes.  It lives in one
// object that is never destroyed, so module code (or a test) may still use
// the seam while the process exits.
#include "sim.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <unordered_map>

// The seam's flash handle: one per env_get_mtd_device call, freed by
// env_put_mtd_device (so AddressSanitizer catches a use after the put).
struct env_mtd {
    // Borrowed, not owned: deleting the handle leaves the device alone, so a device must outlive
    // the handles opened on it.
    sim::FlashDevice *dev;
    int num;
};

namespace {

// One mutex per service, so unrelated calls do not contend. Apart from sink_mu before log_mu, the
// functions here take one of these mutexes at a time, which leaves no lock order to get wrong.
// Keep it so when adding a call made under a lock.
struct State {
    // Flash devices.
    std::mutex mtd_mu;
    // Ordered by number; env_mtd_find_by_name relies on that to report the lowest match.
    std::map<int, sim::FlashDevice *> mtds;
    // Handles obtained and not yet put, summed over the devices.
    int mtd_users = 0;

    // Memory.
    std::mutex mem_mu;
    // Block address to requested size. env_kfree needs the size to poison the block and uses a
    // missing key to detect a bad free.
    std::unordered_map<const void *, std::size_t> live;
    std::size_t live_bytes = 0;
    long kmalloc_calls = 0;
    // Requested sizes in call order, including calls that were made to fail.
    std::vector<std::size_t> kmalloc_sizes;
    long fail_nth = 0;  // 0: disarmed
    long nth_seen = 0;  // calls since fail_kmalloc_nth
    bool fail_every = false;

    // Log.  sink_mu is taken first and held while the sink runs, so the
    // sink sees the writes one at a time and in log order.
    std::mutex sink_mu;
    // Guards both the text and the sink pointer, and is released before the sink runs.
    std::mutex log_mu;
    std::string log;
    std::function<void(const std::string &)> sink;

    // User memory.
    std::mutex user_mu;
    std::uintptr_t fault_begin = 0, fault_end = 0;  // empty when equal

    // The table lock.
    std::mutex table_mu;
    // Atomic because it is read and reset without holding table_mu.
    std::atomic<long> lock_acquisitions{0};

    // Character device.
    std::mutex dev_mu;
    std::vector<sim::Region> regions;
    // One-shot errors: 0 means disarmed, and the call that returns the value also clears it.
    int fail_region = 0;
    int fail_cdev = 0;
    bool cdev_added = false;
    const env_file_ops *cdev_ops = nullptr;
    unsigned int cdev_major = 0, cdev_minor = 0, cdev_count = 0;
    // Successful opens minus releases.
    int open_files = 0;
};

State &st() {
    // Initialisation of a function-local static is thread-safe and happens on first use, so static
    // constructors in other sources can call in as well.
    static State *s = new State;  // never destroyed (see above)
    return *s;
}

// Set while this thread runs the log sink, so that a nested env_printk knows sink_mu is already
// held by its own thread.
thread_local bool tl_in_sink = false;
// Ownership is tracked per thread because std::mutex cannot report its owner, and relocking or
// wrongly unlocking one is undefined behaviour.
thread_local bool tl_holds_table = false;

constexpr std::uintptr_t kLowFaultEnd = 4096;  // the NULL page always faults

// Aborts rather than exits, so the process stops at the misuse with its stack intact for a
// debugger or core dump.
[[noreturn]] void die(const char *what) {
    std::fprintf(stderr, "sim: %s\n", what);
    std::fflush(stderr);
    std::abort();
}

// Offset of the first faulting byte of [addr, addr + n), or n.
std::size_t first_fault(const void *addr, std::size_t n) {
    if (n == 0)
        return 0;
    // Works on integers, since ordering or offsetting pointers into unrelated objects is not
    // defined. With a fault range of [8200, 8300), addr 8192 and n 100, the range is reached after
    // 8 bytes and the result is 8; from addr 8250 it is 0.
    std::uintptr_t a = reinterpret_cast<std::uintptr_t>(addr);
    if (a < kLowFaultEnd)
        return 0;
    std::size_t limit = n;
    // Clamping first also keeps a + (limit - 1) below from wrapping, which would make a range near
    // the top look as if it missed the fault range.
    if (n - 1 > UINTPTR_MAX - a)  // runs past the top of the address space
        limit = static_cast<std::size_t>(UINTPTR_MAX - a) + 1;
    State &s = st();
    std::uintptr_t b, e;
    {
        std::lock_guard<std::mutex> g(s.user_mu);
        b = s.fault_begin;
        e = s.fault_end;
    }
    // Both ranges are half-open: an access starting at e, or whose last byte is b - 1, does not
    // fault.
    if (b < e && a < e && a + (limit - 1) >= b)
        limit = std::min<std::size_t>(limit, a >= b ? 0 : b - a);
    return limit;
}

}  // namespace

// =====================================================================
// The seam
// =====================================================================

extern "C" {

// ---- flash ----------------------------------------------------------

struct env_mtd *env_get_mtd_device(int num) {
    State &s = st();
    std::lock_guard<std::mutex> g(s.mtd_mu);
    auto it = s.mtds.find(num);
    if (it == s.mtds.end() || !it->second)
        return nullptr;
    // Counted under the same lock as the lookup, and only on success, so a failed lookup needs no
    // put.
    ++s.mtd_users;
    return new env_mtd{it->second, num};
}

// Returns how many devices carry the name, so a caller can tell an ambiguous name from a unique
// one. *num is written for the first match only and left untouched when the result is 0.
int env_mtd_find_by_name(const char *name, int *num) {
    State &s = st();
    std::lock_guard<std::mutex> g(s.mtd_mu);
    int count = 0;
    for (const auto &[n, dev] : s.mtds) {  // in ascending order of number
        if (!dev || dev->name() != name)
            continue;
        if (!count++)
            *num = n;
    }
    return count;
}

// NULL is ignored and does not change the count. A handle may be put once; it is freed here.
void env_put_mtd_device(struct env_mtd *mtd) {
    if (!mtd)
        return;
    State &s = st();
    {
        std::lock_guard<std::mutex> g(s.mtd_mu);
        --s.mtd_users;
    }
    delete mtd;
}

env_u64 env_mtd_size(const struct env_mtd *mtd) { return mtd->dev->size(); }
env_u32 env_mtd_erasesize(const struct env_mtd *mtd) { return mtd->dev->erasesize(); }
const char *env_mtd_name(const struct env_mtd *mtd) { return mtd->dev->name().c_str(); }
int env_mtd_has_block_isbad(const struct env_mtd *mtd) { return mtd->dev->has_block_isbad() ? 1 : 0; }

// A device without the bad-block query reports each block as good instead of failing;
// env_mtd_has_block_isbad tells the two cases apart.
int env_mtd_block_isbad(struct env_mtd *mtd, env_s64 ofs) {
    if (!mtd->dev->has_block_isbad())
        return 0;
    return mtd->dev->block_isbad(ofs);
}

int env_mtd_read(struct env_mtd *mtd, env_s64 from, env_size_t len, env_size_t *retlen, env_u8 *buf) {
    return mtd->dev->read(from, len, retlen, buf);
}

int env_mtd_write(struct env_mtd *mtd, env_s64 to, env_size_t len, env_size_t *retlen, const env_u8 *buf) {
    return mtd->dev->write(to, len, retlen, buf);
}

int env_mtd_erase(struct env_mtd *mtd, struct env_erase_info *instr) {
    // The request names its device separately from the argument, so a mismatch is refused before
    // the flash is touched.
    if (instr->mtd != mtd) {
        std::fprintf(stderr, "sim: env_mtd_erase: instr->mtd is not the handle erased through\n");
        return -ENV_EINVAL;
    }
    return mtd->dev->erase(instr->addr, instr->len);
}

// ---- memory ---------------------------------------------------------

void *env_kmalloc(env_size_t size) {
    // The bookkeeping comes first, so a call that is then refused is still counted and its size
    // recorded. mem_mu is dropped around malloc and the fill, then retaken to record the block.
    State &s = st();
    bool fail;
    {
        std::lock_guard<std::mutex> g(s.mem_mu);
        ++s.kmalloc_calls;
        s.kmalloc_sizes.push_back(size);
        fail = s.fail_every || size > sim::kKmallocMax;
        // Calls are counted only while armed. After fail_kmalloc_nth(3) two calls pass, the third
        // makes nth_seen 3 and fails, and the rule disarms itself so the fourth passes. A call
        // refused for its size or by fail_every still uses up a place in the count.
        if (s.fail_nth > 0 && ++s.nth_seen == s.fail_nth) {
            fail = true;
            s.fail_nth = 0;
        }
    }
    if (fail)
        return nullptr;
    // A zero-size request gets one real byte, so it has a unique non-null address to serve as its
    // key in the live map. It counts as one live block of 0 bytes.
    void *p = std::malloc(size ? size : 1);
    if (!p)
        return nullptr;
    std::memset(p, 0xA5, size);  // not cleared, like kmalloc
    std::lock_guard<std::mutex> g(s.mem_mu);
    s.live.emplace(p, size);
    s.live_bytes += size;
    return p;
}

void env_kfree(const void *ptr) {
    if (!ptr)
        return;
    State &s = st();
    std::size_t size;
    {
        std::lock_guard<std::mutex> g(s.mem_mu);
        auto it = s.live.find(ptr);
        if (it == s.live.end())
            die("env_kfree of a pointer that env_kmalloc did not return, or a double free");
        size = it->second;
        // The entry must go before free(): once freed, the address may be handed to another
        // thread's env_kmalloc, whose emplace would find the stale key and record nothing.
        s.live.erase(it);
        s.live_bytes -= size;
    }
    void *p = const_cast<void *>(ptr);
    std::memset(p, 0x6B, size);  // the kernel's free poison
    std::free(p);
}

// ---- log ------------------------------------------------------------

int env_printk(const char *fmt, ...) {
    char small[512];
    std::string text;
    va_list ap;
    va_start(ap, fmt);
    va_list ap2;
    // The first vsnprintf consumes ap, so a second pass over the same arguments needs its own
    // copy.
    va_copy(ap2, ap);
    int n = std::vsnprintf(small, sizeof small, fmt, ap);
    va_end(ap);
    if (n < 0) {
        va_end(ap2);
        return 0;
    }
    // n excludes the terminating NUL: 511 characters fit in the 512-byte buffer, while 512 take
    // the second pass with a 513-byte string that is then trimmed to 512.
    if (static_cast<std::size_t>(n) < sizeof small) {
        text.assign(small, static_cast<std::size_t>(n));
    } else {
        text.resize(static_cast<std::size_t>(n) + 1);
        std::vsnprintf(&text[0], text.size(), fmt, ap2);
        text.resize(static_cast<std::size_t>(n));
    }
    va_end(ap2);

    State &s = st();
    // Taking sink_mu again on this thread would deadlock. The nested text reaches the log but is
    // not passed to the sink.
    if (tl_in_sink) {  // a sink that logs: record it, do not recurse
        std::lock_guard<std::mutex> g(s.log_mu);
        s.log += text;
        return n;
    }
    std::lock_guard<std::mutex> sg(s.sink_mu);
    std::function<void(const std::string &)> sink;
    {
        std::lock_guard<std::mutex> g(s.log_mu);
        s.log += text;
        // The sink is copied so that it runs without log_mu and may itself call log_text,
        // clear_log or set_log_sink. A sink replaced meanwhile still finishes its current call.
        sink = s.sink;
    }
    if (sink) {
        tl_in_sink = true;
        sink(text);
        tl_in_sink = false;
    }
    return n;
}

// ---- user memory ----------------------------------------------------

env_size_t env_copy_from_user(void *to, const void *from, env_size_t n) {
    // Bytes before the fault are copied, the rest of the destination is zeroed so no stale data
    // remains, and the count not copied is returned. With 100 bytes asked and a fault at offset 8,
    // 8 are copied, 92 zeroed and 92 returned; 0 means full success.
    std::size_t ok = first_fault(from, n);
    if (ok)
        std::memcpy(to, from, ok);
    if (n - ok)
        std::memset(static_cast<char *>(to) + ok, 0, n - ok);
    return n - ok;
}

int env_put_user_u8(env_u8 value, void *to) {
    if (first_fault(to, 1) != 1)
        return -ENV_EFAULT;
    *static_cast<env_u8 *>(to) = value;
    return 0;
}

// ---- the table lock -------------------------------------------------

void env_table_lock(void) {
    // Checked before touching the mutex, so the mistake ends in a message instead of a hang.
    if (tl_holds_table)
        die("env_table_lock taken recursively (the kernel would deadlock)");
    State &s = st();
    s.table_mu.lock();
    tl_holds_table = true;
    // Relaxed order is enough: the counter is a statistic and publishes no other data.
    s.lock_acquisitions.fetch_add(1, std::memory_order_relaxed);
}

void env_table_unlock(void) {
    if (!tl_holds_table)
        die("env_table_unlock by a thread that does not hold the lock");
    tl_holds_table = false;
    st().table_mu.unlock();
}

// ---- file objects ---------------------------------------------------

unsigned int env_inode_minor(const struct env_inode *inode) { return inode->minor & 0xFFFFFu; }
unsigned int env_file_mode(const struct env_file *file) { return file->mode & (ENV_FMODE_READ | ENV_FMODE_WRITE); }
void *env_file_private(const struct env_file *file) { return file->private_data; }
void env_file_set_private(struct env_file *file, void *data) { file->private_data = data; }

// ---- character device -----------------------------------------------

int env_register_chrdev_region(unsigned int major, unsigned int minor, unsigned int count, const char *name) {
    State &s = st();
    std::lock_guard<std::mutex> g(s.dev_mu);
    // An armed error is tested before the arguments, so it is used up even by a call that would
    // have failed anyway.
    if (s.fail_region) {
        int e = s.fail_region;
        s.fail_region = 0;
        return e;
    }
    // With minors 0 to 3 taken (minor 0, count 4), a request for minor 4 is accepted as 4 < 4 is
    // false, while minor 3 with count 1 is busy. The same minors under another major do not clash.
    for (const sim::Region &r : s.regions) {
        // Overlap of [minor, minor + count) with the region's minors.
        if (r.major == major && minor < r.minor + r.count && r.minor < minor + count)
            return -ENV_EBUSY;
    }
    s.regions.push_back(sim::Region{major, minor, count, name ? name : ""});
    return 0;
}

void env_unregister_chrdev_region(unsigned int major, unsigned int minor, unsigned int count) {
    State &s = st();
    std::lock_guard<std::mutex> g(s.dev_mu);
    // The triple must match a registration exactly; part of a region cannot be released.
    for (auto it = s.regions.begin(); it != s.regions.end(); ++it) {
        if (it->major == major && it->minor == minor && it->count == count) {
            s.regions.erase(it);
            return;
        }
    }
    // Like the kernel: an unknown region is ignored.
}

int env_cdev_add(const struct env_file_ops *ops, unsigned int major, unsigned int minor, unsigned int count) {
    State &s = st();
    std::lock_guard<std::mutex> g(s.dev_mu);
    if (s.fail_cdev) {
        int e = s.fail_cdev;
        s.fail_cdev = 0;
        return e;
    }
    // There is a single device slot, so a second add is busy until env_cdev_del, and this is
    // reported ahead of a null ops table.
    if (s.cdev_added)
        return -ENV_EBUSY;
    if (!ops)
        return -ENV_EINVAL;
    // The ops table is kept by pointer, so it must stay valid until env_cdev_del.
    s.cdev_added = true;
    s.cdev_ops = ops;
    s.cdev_major = major;
    s.cdev_minor = minor;
    s.cdev_count = count;
    return 0;
}

// Harmless to repeat. Regions are left registered; they are released by their own call.
void env_cdev_del(void) {
    State &s = st();
    std::lock_guard<std::mutex> g(s.dev_mu);
    s.cdev_added = false;
    s.cdev_ops = nullptr;
    s.cdev_major = s.cdev_minor = s.cdev_count = 0;
}

}  // extern "C"

// =====================================================================
// The simulation's own interface
// =====================================================================

namespace sim {

// A null dev removes the entry. Handles already obtained hold their own device pointer, so
// replacing or removing an entry affects later lookups only.
void install_mtd(int num, FlashDevice *dev) {
    State &s = st();
    std::lock_guard<std::mutex> g(s.mtd_mu);
    if (dev)
        s.mtds[num] = dev;
    else
        s.mtds.erase(num);
}

int mtd_users() {
    State &s = st();
    std::lock_guard<std::mutex> g(s.mtd_mu);
    return s.mtd_users;
}

void reset() {
    State &s = st();
    {
        // live and live_bytes are kept, because blocks still out must remain known to env_kfree
        // and visible as leaks. The groups are reset under separate locks, so other threads can
        // observe a half-finished reset.
        std::lock_guard<std::mutex> g(s.mem_mu);
        s.kmalloc_calls = 0;
        s.kmalloc_sizes.clear();
        s.fail_nth = 0;
        s.nth_seen = 0;
        s.fail_every = false;
    }
    clear_log();
    clear_user_fault();
    {
        std::lock_guard<std::mutex> g(s.dev_mu);
        s.fail_region = 0;
        s.fail_cdev = 0;
    }
    s.lock_acquisitions.store(0);
}

// ---- memory ---------------------------------------------------------

void fail_kmalloc_nth(long n) {
    State &s = st();
    std::lock_guard<std::mutex> g(s.mem_mu);
    s.fail_nth = n > 0 ? n : 0;
    // Restarts the count, so n is relative to this call even when an earlier rule was still
    // pending.
    s.nth_seen = 0;
}

void fail_kmalloc_every(bool on) {
    State &s = st();
    std::lock_guard<std::mutex> g(s.mem_mu);
    s.fail_every = on;
}

long kmalloc_calls() {
    State &s = st();
    std::lock_guard<std::mutex> g(s.mem_mu);
    return s.kmalloc_calls;
}

long live_allocations() {
    State &s = st();
    std::lock_guard<std::mutex> g(s.mem_mu);
    return static_cast<long>(s.live.size());
}

std::size_t live_bytes() {
    State &s = st();
    std::lock_guard<std::mutex> g(s.mem_mu);
    return s.live_bytes;
}

// Returns a copy, which later allocations cannot change or invalidate.
std::vector<std::size_t> kmalloc_sizes() {
    State &s = st();
    std::lock_guard<std::mutex> g(s.mem_mu);
    return s.kmalloc_sizes;
}

// ---- log ------------------------------------------------------------

std::string log_text() {
    State &s = st();
    std::lock_guard<std::mutex> g(s.log_mu);
    return s.log;
}

std::vector<std::string> log_lines() {
    // Splits a snapshot, so logging may continue meanwhile. "a\n\nb" gives "a", "" and "b"; a
    // final newline adds no empty line, so "a\n" gives just "a".
    std::string text = log_text();
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t nl = text.find('\n', start);
        if (nl == std::string::npos) {
            lines.push_back(text.substr(start));  // the open last line
            break;
        }
        lines.push_back(text.substr(start, nl - start));
        start = nl + 1;
    }
    return lines;
}

void clear_log() {
    State &s = st();
    std::lock_guard<std::mutex> g(s.log_mu);
    s.log.clear();
}

void set_log_sink(std::function<void(const std::string &)> sink) {
    State &s = st();
    // Takes log_mu and not sink_mu, so a running sink can replace itself. An empty function turns
    // the sink off.
    std::lock_guard<std::mutex> g(s.log_mu);
    s.sink = std::move(sink);
}

// ---- user memory ----------------------------------------------------

void set_user_fault(const void *begin, const void *end) {
    // There is one range, and a new call replaces it. The addresses are only compared, never
    // dereferenced; begin at or after end means no range.
    State &s = st();
    std::lock_guard<std::mutex> g(s.user_mu);
    s.fault_begin = reinterpret_cast<std::uintptr_t>(begin);
    s.fault_end = reinterpret_cast<std::uintptr_t>(end);
}

void clear_user_fault() {
    State &s = st();
    std::lock_guard<std::mutex> g(s.user_mu);
    // Equal bounds make the range empty; the first page keeps faulting, as that test is separate.
    s.fault_begin = s.fault_end = 0;
}

// ---- registration ---------------------------------------------------

void fail_register_region(int err) {
    State &s = st();
    std::lock_guard<std::mutex> g(s.dev_mu);
    s.fail_region = err;
}

void fail_cdev_add(int err) {
    State &s = st();
    std::lock_guard<std::mutex> g(s.dev_mu);
    s.fail_cdev = err;
}

bool region_registered() {
    State &s = st();
    std::lock_guard<std::mutex> g(s.dev_mu);
    return !s.regions.empty();
}

bool cdev_added() {
    State &s = st();
    std::lock_guard<std::mutex> g(s.dev_mu);
    return s.cdev_added;
}

const env_file_ops *cdev_ops() {
    State &s = st();
    std::lock_guard<std::mutex> g(s.dev_mu);
    return s.cdev_ops;
}

std::vector<Region> regions() {
    State &s = st();
    std::lock_guard<std::mutex> g(s.dev_mu);
    return s.regions;
}

Region cdev_region() {
    State &s = st();
    std::lock_guard<std::mutex> g(s.dev_mu);
    // Without a device the result is a default Region. With one, the name is blank because
    // env_cdev_add receives none.
    if (!s.cdev_added)
        return Region{};
    return Region{s.cdev_major, s.cdev_minor, s.cdev_count, ""};
}

int open_files() {
    State &s = st();
    std::lock_guard<std::mutex> g(s.dev_mu);
    return s.open_files;
}

// ---- the character-device layer -------------------------------------

namespace {

// The ops table of the added device object, or nullptr.  (The kernel
// copies it into the file at open; as the module cannot go away while a
// file is open, the added table is the same thing.)
const env_file_ops *current_ops() {
    State &s = st();
    std::lock_guard<std::mutex> g(s.dev_mu);
    return s.cdev_added ? s.cdev_ops : nullptr;
}

}  // namespace

// On failure nothing is counted, so release belongs only to an open that returned 0. file and
// inode are the caller's and must be passed to the later calls.
int open(unsigned int minor, unsigned int mode, env_file &file, env_inode &inode) {
    State &s = st();
    const env_file_ops *ops;
    {
        std::lock_guard<std::mutex> g(s.dev_mu);
        // The minor is tested against the start before subtracting, which keeps the difference
        // from wrapping, and comparing the difference avoids overflow in start + count. With start
        // 4 and count 4, minor 7 gives 3 and is accepted; minor 8 gives 4 and is refused.
        if (!s.cdev_added || minor < s.cdev_minor || minor - s.cdev_minor >= s.cdev_count)
            return -ENV_ENODEV;
        ops = s.cdev_ops;
    }
    inode.minor = minor;
    file.mode = mode;
    file.private_data = nullptr;
    file.pos = 0;
    // Runs without dev_mu, which is not recursive: a handler that called back into the
    // registration functions would deadlock. A missing open handler counts as success.
    int r = ops->open ? ops->open(&inode, &file) : 0;
    if (r == 0) {
        std::lock_guard<std::mutex> g(s.dev_mu);
        ++s.open_files;
    }
    return r;
}

env_ssize_t read(env_file &file, void *buf, std::size_t count) {
    const env_file_ops *ops = current_ops();
    if (!ops)
        return -ENV_ENODEV;
    // The checks run in a fixed order: no device, then wrong mode, then no handler, then bad count
    // or offset. A file not opened for reading therefore gets -kEBADF even when the driver has no
    // read handler.
    if (!(file.mode & ENV_FMODE_READ))
        return -kEBADF;
    if (!ops->read)
        return -ENV_EINVAL;
    // A count whose top bit is set turns negative as env_ssize_t, and the return value could not
    // express that many bytes.
    if (static_cast<env_ssize_t>(count) < 0 || file.pos < 0)
        return -ENV_EINVAL;
    // The handler gets the address of file.pos and is the one to advance it; nothing here moves
    // the offset.
    return ops->read(&file, static_cast<char *>(buf), count, &file.pos);
}

env_ssize_t write(env_file &file, const void *buf, std::size_t count) {
    const env_file_ops *ops = current_ops();
    if (!ops)
        return -ENV_ENODEV;
    if (!(file.mode & ENV_FMODE_WRITE))
        return -kEBADF;
    if (!ops->write)
        return -ENV_EINVAL;
    // The same limits as in read, so a handler sees neither a count beyond env_ssize_t nor a
    // negative offset.
    if (static_cast<env_ssize_t>(count) < 0 || file.pos < 0)
        return -ENV_EINVAL;
    return ops->write(&file, static_cast<const char *>(buf), count, &file.pos);
}

int release(env_file &file, env_inode &inode) {
    const env_file_ops *ops = current_ops();
    if (!ops)
        return -ENV_ENODEV;
    // The handler's result is passed on but does not stop the close: the open-file count drops
    // even when it reports an error.
    int r = ops->release ? ops->release(&inode, &file) : 0;
    State &s = st();
    std::lock_guard<std::mutex> g(s.dev_mu);
    --s.open_files;
    return r;
}

long lock_acquisitions() { return st().lock_acquisitions.load(); }

}  // namespace sim
