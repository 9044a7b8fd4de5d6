// The open flash and module, and the error mapping.
#include "flash.h"

#include <algorithm>
#include <cerrno>
#include <sys/stat.h>
#include <cstdio>
#include <cstring>
#include <exception>
#include <new>
#include <vector>

#include "hooks.h"
#include "status.h"

namespace envctl {

namespace {

// The flash installed under the module (one a run).
const Flash *g_installed = nullptr;

}  // namespace

// The edge is taken out of the host's MTD table before the backend goes, since edge_.dev points
// into image or mtd. A Flash that was not installed leaves the table and g_installed alone.
Flash::~Flash() {
    if (installed_) {
        host::install_mtd(ENV_MTD_NUM, nullptr);
        g_installed = nullptr;
    }
    image.reset();
    mtd.reset();
}

// The host gets the address of edge_, and g_installed the address of this object, so a Flash must
// stay where it is until its destructor runs. dev must be set by then: each Edge call forwards to
// it.
void Flash::install() {
#ifdef ENVCTL_TEST_HOOKS
    // The hooks name blocks, the edge compares byte offsets: block 3 with 128K blocks becomes
    // 393216. A negative number leaves the fault off.
    const int unreadable = host::hooks::unreadable_block();
    if (unreadable >= 0 && dev)
        edge_.unreadable = static_cast<std::int64_t>(unreadable) * dev->erasesize();
    edge_.nfaults = host::hooks::read_faults(edge_.faults);
    const int erase_fails = host::hooks::erase_fail_block();
    if (erase_fails >= 0 && dev)
        edge_.erase_fails = static_cast<std::int64_t>(erase_fails) * dev->erasesize();
#endif
    edge_.dev = dev;
    host::install_mtd(ENV_MTD_NUM, &edge_);
    g_installed = this;
    installed_ = true;
}

// Must be called from inside a catch handler: the bare throw raises the current exception again to
// sort it by type, and with none in flight it would end the program. The module above gets just an
// error code; what happened is kept in out_of_memory and failure, where backend_failure() finds it
// later.
int Flash::Edge::caught(const char *op) {
    try {
        throw;
    } catch (const std::bad_alloc &) {
        out_of_memory = true;
        return -ENV_ENOMEM;
    } catch (const std::exception &e) {
        // The first text stays, so the report names the call that failed first and not one that
        // failed after it.
        if (failure.empty())
            failure = std::string(op) + ": " + e.what();
    } catch (...) {
        if (failure.empty())
            failure = op;
    }
    return -ENV_EIO;
}

// An exception comes back as a negative code, neither good (0) nor a plain yes; any_good_block()
// counts such a block as not good.
int Flash::Edge::block_isbad(std::int64_t ofs) {
    try {
        return dev->block_isbad(ofs);
    } catch (...) {
        return caught("bad block query");
    }
}

#ifdef ENVCTL_TEST_HOOKS
// Two kinds of fault. The unreadable block fails just the read that starts exactly at its first
// byte. A listed fault matches a read starting anywhere in its block, each time when reads is 0,
// else for the first reads calls: with reads 2 the first two fail and the third passes. For a
// failure other than Eio the result is 0 with *fault set, and read() goes on to fetch the bytes
// first.
int Flash::Edge::injected_read(std::int64_t from, host::hooks::ReadFault **fault) {
    *fault = nullptr;
    if (unreadable >= 0 && from == unreadable)
        return -ENV_EIO;
    for (int i = 0; i < nfaults && dev; ++i)
        if (from >= 0 && from / dev->erasesize() == faults[i].block &&
            (faults[i].reads == 0 || failed_reads[i] < faults[i].reads)) {
            ++failed_reads[i];
            *fault = &faults[i];
        }
    return *fault && (*fault)->how == host::hooks::ReadFailure::Eio ? -ENV_EIO : 0;
}
#endif

int Flash::Edge::read(std::int64_t from, std::size_t len, std::size_t *retlen, std::uint8_t *buf) {
#ifdef ENVCTL_TEST_HOOKS
    host::hooks::ReadFault *fault = nullptr;
    if (int e = injected_read(from, &fault)) {
        *retlen = 0;
        return e;
    }
#endif
    int r;
    // A throw may come after the device has counted some bytes, so *retlen is put back to 0 and
    // the caller sees nothing as read.
    try {
        r = dev->read(from, len, retlen, buf);
    } catch (...) {
        *retlen = 0;
        return caught("read");
    }
#ifdef ENVCTL_TEST_HOOKS
    // A real error goes out as it is. The injected verdict is for a read that worked, because it
    // hands out the bytes along with the error.
    if (!fault || r)
        return r;
    // The bytes handed out as the read found them (a torn page's: some
    // bits of the data area lost), and the ECC's verdict.
    if (fault->how == host::hooks::ReadFailure::BadMsgTorn && len > ENV_IMAGE_SIZE / 2)
        buf[ENV_IMAGE_SIZE / 2] ^= 0x5A;
    return -host::kEBADMSG;
#else
    return r;
#endif
}

int Flash::Edge::write(std::int64_t to, std::size_t len, std::size_t *retlen, const std::uint8_t *buf) {
    try {
        return dev->write(to, len, retlen, buf);
    } catch (...) {
        *retlen = 0;
        return caught("write");
    }
}

int Flash::Edge::erase(std::uint64_t addr, std::uint64_t len) {
#ifdef ENVCTL_TEST_HOOKS
    // Fails when the marked offset lies in addr up to, but not including, addr + len: with the
    // mark at 262144, erasing 131072 bytes from 131072 passes and from 262144 fails. The device is
    // not called, so the block keeps its contents.
    if (erase_fails >= 0 && static_cast<std::int64_t>(addr) <= erase_fails &&
        erase_fails < static_cast<std::int64_t>(addr + len))
        return -ENV_EIO;
#endif
    try {
        return dev->erase(addr, len);
    } catch (...) {
        return caught("erase");
    }
}

// Asked before a module error is put into words, because the module saw just the code from
// caught() and would be blamed for a fault below it. kOk means that nothing was recorded here and
// the caller should explain the code itself. Memory comes first, then an exception's text, then
// the image file's errno, which a device run does not have.
int backend_failure(const Options &o) {
    const Flash *f = g_installed;
    if (!f)
        return kOk;
    if (f->edge_.out_of_memory)
        return report(kInternal, o.target(), "out of memory");
    if (!f->edge_.failure.empty())
        return report(kInternal, o.target(), "internal error in the flash " + f->edge_.failure);
    if (f->image && f->image->file_errno())
        return report(kFlash, o.target(),
                      with_errno(std::string("flash failure: cannot ") + f->image->file_op() + " the image",
                                 f->image->file_errno()));
    return kOk;
}

// A device has no image file to flush, so this is 0 there; for an image a failure is a negative
// errno, which sync_flash() turns round.
int Flash::sync() { return image ? image->sync() : 0; }

// env_exit() pairs with an env_init() that worked; after a failed start there is nothing to take
// down.
Module::~Module() {
    if (up_)
        env_exit();
}

int Module::start() {
    int r = env_init();
    up_ = r == 0;
    return r;
}

int Minor::open(unsigned int minor, unsigned int mode) {
    int r = host::open(minor, mode, file, inode);
    open_ = r == 0;
    return r;
}

// Clearing open_ makes a second call harmless, and a minor whose open failed is not released.
void Minor::close() {
    if (open_)
        host::release(file, inode);
    open_ = false;
}

// Holds its own reference to the device for as long as the view lives, and the destructor gives it
// back. With no device st.mtd is null, which users must test before using the block count.
StoreView::StoreView() {
    st.mtd = env_get_mtd_device(ENV_MTD_NUM);
    if (st.mtd)
        st.num_blocks = env_block_count(env_mtd_size(st.mtd), env_mtd_erasesize(st.mtd));
}

StoreView::~StoreView() {
    if (st.mtd)
        env_put_mtd_device(st.mtd);
}

namespace {

// The module's latest log line (its own words for a failure), or "".
std::string last_module_line() {
    std::vector<std::string> lines = host::log_lines();
    // Newest first, passing over empty lines and those that start with the 13 characters of "write
    // single ", so that a cause logged before such a line is still found.
    for (auto it = lines.rbegin(); it != lines.rend(); ++it)
        if (!it->empty() && it->compare(0, 13, "write single ") != 0)
            return *it;
    return "";
}

int check_geometry(const Options &o, const FlashDevice &d) {
    // Both backends pass here before install(). This matters for --erase-size on an image without
    // telling copies, which decide_erase_size() takes unchecked. A result other than the two named
    // is reported as a partition too large, so a new code in env_check_geometry() needs its own
    // case.
    switch (env_check_geometry(d.size(), d.erasesize())) {
    case ENV_GEOMETRY_OK:
        break;
    case ENV_GEOMETRY_ERASE_TOO_SMALL:
        return report(kUnusable, o.target(),
                      "erase size " + std::to_string(d.erasesize()) + " is smaller than the 16K environment copy");
    default:
        return report(kUnusable, o.target(), "4 GiB or larger: the environment needs a smaller partition");
    }
    if (env_block_count(d.size(), d.erasesize()) < 1)
        return report(kUnusable, o.target(), "smaller than one erase block");
    return kOk;
}

// True when the installed flash has at least one block that is not bad.
bool any_good_block() {
    StoreView v;
    // With no device to ask, the answer is true, so that open_error() does not claim that every
    // block is bad.
    if (!v.st.mtd)
        return true;
    for (env_s32 b = 0; b < v.st.num_blocks; ++b)
        if (env_mtd_block_isbad(v.st.mtd, v.offset(b)) == 0)
            return true;
    return false;
}

}  // namespace

std::string flash_cause(const char *what, int err) {
    std::string s = std::string("flash failure ") + what + " (err " + std::to_string(err) + ")";
    std::string line = last_module_line();
    if (!line.empty())
        s += ": " + line;
    return s;
}

int flash_failure(const Options &o, const char *what, int err) {
    if (int r = backend_failure(o))
        return r;
    return report(kFlash, o.target(), flash_cause(what, err));
}

// Empty when the ring was not loaded or has no unread block. With blocks 3 and 7 recorded and the
// overflow flag set, the count is 3 and the text "blocks 3, 7 and more"; with 3 alone it is "block
// 3".
std::string unread_blocks() {
    const env_ring &r = env_mod.store.ring;
    if (!r.loaded || (r.nunknown <= 0 && !r.overflow))
        return "";
    std::string s = r.nunknown + (r.overflow ? 1 : 0) > 1 ? "blocks " : "block ";
    for (env_s32 i = 0; i < r.nunknown && i < ENV_RING_UNKNOWN_MAX; ++i)
        s += (i ? ", " : "") + std::to_string(r.unknown[i]);
    if (r.overflow)
        s += r.nunknown > 0 ? " and more" : "more than " + std::to_string(ENV_RING_UNKNOWN_MAX);
    return s;
}

int open_error(const Options &o, int err) {
    if (int r = backend_failure(o))
        return r;
    switch (err) {
    case -ENV_EINVAL: {
        // A load finds no copy both on a blank flash and on one whose every
        // block is bad; create cures only the first.  A block it could not
        // read may hold the environment: a read failure, which create
        // would make a loss.
        const std::string unread = unread_blocks();
        if (!unread.empty())
            return report(kFlash, o.target(),
                          "flash failure: no valid environment copy read, and " + unread +
                              " could not be read (it may hold the environment)");
        if (!any_good_block())
            return report(kFlash, o.target(), "no good block: every erase block is bad");
        return report(kNoCopy, o.target(), "no valid environment copy (make one with envctl create)");
    }
    case -ENV_EBUSY:
        return report(kBusy, o.target(), "busy: the environment is held by another user");
    case -ENV_ENOMEM:
        return report(kInternal, o.target(), "out of memory");
    case -ENV_EIO:
        return report(kFlash, o.target(), flash_cause("while loading", err));
    default:
        return report(kInternal, o.target(), "unexpected result " + std::to_string(err) + " from the module's open");
    }
}

int write_error(const Options &o, long err) {
    if (int r = backend_failure(o))
        return r;
    switch (err) {
    case -ENV_EINVAL:
        return report(kBadLine, o.target(), "a line without \"=\"");
    case -ENV_ENOSPC:
        return report(kNoFit, o.target(),
                      "the environment does not fit in its " + std::to_string(ENV_DATA_SIZE) + "-byte data area");
    case -ENV_EFBIG:
        return report(kNoFit, o.target(), "more than " + std::to_string(ENV_BULK_WRITE_MAX) + " bytes in one write");
    case -ENV_ENOMEM:
        return report(kInternal, o.target(), "out of memory");
    case -ENV_EFAULT:
        return report(kInternal, o.target(), "the module could not copy the input");
    // Compared without a minus sign, unlike the errno cases: it is the module's own result and
    // must be passed in as returned.
    case ENV_RING_REFUSED: {
        // A refusal writes no copy, but may have erased stale copies on the
        // way: the copy a load chooses is the one it chose before.
        std::string line = last_module_line();
        return report(kRefused, o.target(),
                      "save refused, no copy written (the copy a load chooses is unchanged)" +
                          (line.empty() ? "" : ": " + line));
    }
    default:
        return report(kFlash, o.target(), flash_cause("while saving", static_cast<int>(err)));
    }
}

// The image's erase size, as decide_erase_size() finds it from the
// option and the copies on the image; its notes said, its refusal
// reported.
int image_geometry(const Options &o, ImageFile *img, bool writable) {
    std::vector<ImageFile::Slot> slots;
    std::vector<std::uint64_t> between;
    // A look that ends early can leave only the finest size open.
    int e = img->scan_slots(&slots, &between, true);
    if (e)
        return report(kFlash, o.image, with_errno("flash failure: cannot read the image", -e));
    EraseSizeAsk ask;
    // 0 stands for "not given" in the ask, so erase_size counts only when the option was set.
    ask.given = o.erase_size_set ? o.erase_size : 0;
    ask.size = img->size();
    ask.writable = writable;
    ask.bad = &o.bad_blocks;
    ask.slots = &slots;
    ask.between = &between;
    // With no option, a 1M image with copies at 0, 128K and 256K gives 128K: that is the greatest
    // common divisor of the offsets and the size, and no erased block lies between the copies.
    const EraseSize d = decide_erase_size(ask);
    for (const EraseSizeNote &n : d.notes)
        if (o.debug >= n.level)
            std::fprintf(stderr, "envctl: %s: %s\n", o.image.c_str(), n.text.c_str());
    if (d.status == kUsage)
        return usage_error(o.image + ": " + d.error);
    if (d.status)
        return report(d.status, o.image, d.error);
    // Must come before num_blocks() and set_bad() are used: open_flash() counts and marks bad
    // blocks in blocks of this size.
    img->set_erasesize(d.bytes);
    return kOk;
}

// With 8 blocks, 7 is the last number taken and 8 is refused. This runs before set_bad(), which
// gets the number narrowed to int.
int check_bad_blocks(const Options &o, int blocks) {
    for (long b : o.bad_blocks)
        if (b >= blocks)
            return usage_error("bad block " + std::to_string(b) + " is past the end: " + o.image + " has " +
                               std::to_string(blocks) + " blocks (0 to " + std::to_string(blocks - 1) + ")");
    return kOk;
}

// Installing is the last step, after locks, erase size, bad blocks and geometry are settled. An
// early return leaves nothing under the module, and the Flash's destructor frees what was opened.
int open_flash(const Options &o, bool writable, Flash *f) {
    std::string err;
    if (o.device_set) {
        MtdDevice::OpenError why;
        f->mtd = MtdDevice::open(o.device, writable, &err, &why, !o.force_device);
        if (!f->mtd)
            return report(why == MtdDevice::OpenError::Busy || why == MtdDevice::OpenError::Held ? kBusy : kUnusable,
                          o.device, err);
        // One lock per partition, whatever node reached it; then the lock
        // on the descriptor in use, which earlier envctl releases take.
        std::string what;
        int r = f->mtd->lock_partition(writable, &what);
        if (r == EWOULDBLOCK)
            return report(kBusy, o.device, "busy: another envctl is using the partition");
        if (r)
            return report(kUnusable, o.device, with_errno("cannot lock the partition (" + what + ")", r));
        r = lock_and_verify(f->mtd->fd(), o.device, writable);
        if (r == EWOULDBLOCK)
            return report(kBusy, o.device, "busy: another envctl is using it");
        // ESTALE does not stop the run: the partition lock taken above is already held, whatever
        // became of the path.
        if (r && r != ESTALE)
            return report(kUnusable, o.device, with_errno("cannot lock", r));
        if (writable && !f->mtd->writeable())
            return report(kUnusable, o.device, "the MTD device is read-only");
        f->dev = f->mtd.get();
    } else {
        // The erase size is decided once the image is open: from the
        // option, checked against the copies, or from the copies alone.
        switch (ImageFile::open(o.image, o.erase_size_set ? o.erase_size : 0, writable, &f->image, &err)) {
        case ImageFile::Result::Ok:
            break;
        case ImageFile::Result::Busy:
            return report(kBusy, o.image, err);
        case ImageFile::Result::Unusable:
            // The file layer names the file itself.
            std::fprintf(stderr, "envctl: %s\n", err.c_str());
            return kUnusable;
        }
        int r = image_geometry(o, f->image.get(), writable);
        if (r)
            return r;
        r = check_bad_blocks(o, f->image->num_blocks());
        if (r)
            return r;
        for (long b : o.bad_blocks)
            f->image->set_bad(static_cast<int>(b));
        f->dev = f->image.get();
    }
    int r = check_geometry(o, *f->dev);
    if (r)
        return r;
    f->install();
    return kOk;
}

// Needs the flash installed first, as Session::open() does. -ENV_EINVAL is read as a refused
// geometry, with the module's last log line as the reason; other codes count as internal errors.
int start_module(const Options &o, Module *m) {
    int r = m->start();
    if (r == 0)
        return kOk;
    if (r == -ENV_EINVAL)
        return report(kUnusable, o.target(), "the module refused the geometry: " + last_module_line());
    return report(kInternal, o.target(), "the module did not start (err " + std::to_string(r) + ")");
}

int Session::open(const Options &o, bool writable) {
    if (int r = open_flash(o, writable, &flash))
        return r;
    return start_module(o, &module);
}

// Builds up in order: flash, module, then the minor. A failure of the last goes through
// open_error(), since the module loads the environment there and its code may stand for a blank,
// unreadable or busy flash.
int Session::open(const Options &o, bool writable, unsigned int kind, unsigned int mode) {
    if (int r = open(o, writable))
        return r;
    int e = minor.open(kind, mode);
    return e ? open_error(o, e) : kOk;
}

int sync_flash(const Options &o, Flash *f) {
    int e = f->sync();
    if (e)
        return report(kFlash, o.target(), with_errno("flash failure: cannot sync the image", -e));
    return kOk;
}

}  // namespace envctl
