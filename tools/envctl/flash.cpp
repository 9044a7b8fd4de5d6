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

Flash::~Flash() {
    if (installed_) {
        host::install_mtd(ENV_MTD_NUM, nullptr);
        g_installed = nullptr;
    }
    image.reset();
    mtd.reset();
}

void Flash::install() {
    const int unreadable = host::hooks::unreadable_block();
    if (unreadable >= 0 && dev)
        edge_.unreadable = static_cast<std::int64_t>(unreadable) * dev->erasesize();
    edge_.nfaults = host::hooks::read_faults(edge_.faults);
    const int erase_fails = host::hooks::erase_fail_block();
    if (erase_fails >= 0 && dev)
        edge_.erase_fails = static_cast<std::int64_t>(erase_fails) * dev->erasesize();
    edge_.dev = dev;
    host::install_mtd(ENV_MTD_NUM, &edge_);
    g_installed = this;
    installed_ = true;
}

int Flash::Edge::caught(const char *op) {
    try {
        throw;
    } catch (const std::bad_alloc &) {
        out_of_memory = true;
        return -ENV_ENOMEM;
    } catch (const std::exception &e) {
        if (failure.empty())
            failure = std::string(op) + ": " + e.what();
    } catch (...) {
        if (failure.empty())
            failure = op;
    }
    return -ENV_EIO;
}

int Flash::Edge::block_isbad(std::int64_t ofs) {
    try {
        return dev->block_isbad(ofs);
    } catch (...) {
        return caught("bad block query");
    }
}

int Flash::Edge::read(std::int64_t from, std::size_t len, std::size_t *retlen, std::uint8_t *buf) {
    if (unreadable >= 0 && from == unreadable) {
        *retlen = 0;
        return -ENV_EIO;
    }
    host::hooks::ReadFault *fault = nullptr;
    for (int i = 0; i < nfaults && dev; ++i)
        if (from >= 0 && from / dev->erasesize() == faults[i].block &&
            (faults[i].reads == 0 || failed_reads[i] < faults[i].reads)) {
            ++failed_reads[i];
            fault = &faults[i];
        }
    if (fault && fault->how == host::hooks::ReadFailure::Eio) {
        *retlen = 0;
        return -ENV_EIO;
    }
    int r;
    try {
        r = dev->read(from, len, retlen, buf);
    } catch (...) {
        *retlen = 0;
        return caught("read");
    }
    if (!fault || r)
        return r;
    // The bytes handed out as the read found them (a torn page's: some
    // bits of the data area lost), and the ECC's verdict.
    if (fault->how == host::hooks::ReadFailure::BadMsgTorn && len > ENV_IMAGE_SIZE / 2)
        buf[ENV_IMAGE_SIZE / 2] ^= 0x5A;
    return -host::kEBADMSG;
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
    if (erase_fails >= 0 && static_cast<std::int64_t>(addr) <= erase_fails &&
        erase_fails < static_cast<std::int64_t>(addr + len))
        return -ENV_EIO;
    try {
        return dev->erase(addr, len);
    } catch (...) {
        return caught("erase");
    }
}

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

int Flash::sync() { return image ? image->sync() : 0; }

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

void Minor::close() {
    if (open_)
        host::release(file, inode);
    open_ = false;
}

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
    for (auto it = lines.rbegin(); it != lines.rend(); ++it)
        if (!it->empty() && it->compare(0, 13, "write single ") != 0)
            return *it;
    return "";
}

int check_geometry(const Options &o, const FlashDevice &d) {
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

namespace {

std::string size_text(std::uint64_t v) {
    if (v % (1024 * 1024) == 0)
        return std::to_string(v / (1024 * 1024)) + "M";
    if (v % 1024 == 0)
        return std::to_string(v / 1024) + "K";
    return std::to_string(v);
}

}  // namespace

namespace {

using Slot = ImageFile::Slot;

std::uint64_t gcd(std::uint64_t a, std::uint64_t b) {
    while (b) {
        std::uint64_t t = a % b;
        a = b;
        b = t;
    }
    return a;
}

constexpr std::uint64_t kSlot = ImageFile::kSlot;
constexpr std::uint64_t kMinBlock = ENV_IMAGE_SIZE / kSlot;  // the smallest erase block, in slots

// What the slots of an image say about its erase size, in slots of 4 KiB.
struct SlotGeometry {
    const std::vector<Slot> &slots;
    const std::vector<long> &bad;  // bad blocks (of the size looked at)

    std::uint64_t n() const { return slots.size(); }
    bool valid(std::uint64_t i) const { return slots[static_cast<std::size_t>(i)] == Slot::Valid; }

    // Copies anywhere but offset 0: without them the image says nothing of
    // its erase size (a first copy looks the same in every geometry).
    bool evidence() const {
        for (std::uint64_t i = 1; i < n(); ++i)
            if (valid(i))
                return true;
        return false;
    }
    // The coarsest grid that every copy in the slots `on` keeps (and the
    // image's size): e slots, with e 0 meaning every copy.
    std::uint64_t grid(std::uint64_t e) const {
        std::uint64_t g = n();
        for (std::uint64_t i = 0; i < n(); ++i)
            if (valid(i) && (e == 0 || i % e == 0))
                g = gcd(g, i);
        return g;
    }
    std::uint64_t copies_on(std::uint64_t e) const {
        std::uint64_t c = 0;
        for (std::uint64_t i = 0; i < n(); i += e)
            c += valid(i);
        return c;
    }
    // The first copy that does not start a block of e slots (0: none).
    std::uint64_t off_grid(std::uint64_t e) const {
        for (std::uint64_t i = 0; i < n(); ++i)
            if (valid(i) && i % e != 0)
                return i;
        return 0;
    }
    // In blocks of e slots: an erased block (not a bad one) between two
    // blocks holding copies.  The module saves block after block, so a
    // ring it wrote in that geometry has none (a wrong, finer geometry
    // shows the erased tails of the real blocks).
    bool gapped(std::uint64_t e) const {
        std::uint64_t first = n(), last = 0;
        for (std::uint64_t i = 0; i < n(); i += e)
            if (valid(i)) {
                first = std::min(first, i);
                last = i;
            }
        for (std::uint64_t i = first + e; i < last; i += e) {
            const long block = static_cast<long>(i / e);
            if (slots[static_cast<std::size_t>(i)] == Slot::Erased &&
                std::find(bad.begin(), bad.end(), block) == bad.end())
                return true;
        }
        return false;
    }
    // The erase sizes the copies leave open: the grid of every copy, and
    // where that one shows gaps, each coarser size whose blocks hold a
    // ring of at least two copies without gaps, the copies off its grid
    // lying in tails it never reads (an old write in a smaller geometry).
    // Empty when no size fits (copies closer than 16 KiB to each other's
    // grid); the grid of every copy first when it is one.
    std::vector<std::uint64_t> open_sizes(bool complete) const {
        const std::uint64_t g = grid(0);
        std::vector<std::uint64_t> open;
        if (g >= kMinBlock)
            open.push_back(g);
        if (!complete || (g >= kMinBlock && !gapped(g)))
            return open;
        for (std::uint64_t e = std::max(g + 1, kMinBlock); e <= n(); ++e)
            if (n() % e == 0 && copies_on(e) >= 2 && grid(e) == e && !gapped(e))
                open.push_back(e);
        return open;
    }
};

std::string sizes_text(const std::vector<std::uint64_t> &slots) {
    std::string s;
    for (std::size_t i = 0; i < slots.size(); ++i)
        s += (i ? (i + 1 == slots.size() ? " and " : ", ") : "") + size_text(slots[i] * kSlot);
    return s;
}

}  // namespace

// The image's erase size, from the copies on it: a geometry under which
// they are what the module writes (every copy at a block start, blocks
// holding copies one after another).  Given: refused (2) when a copy lies
// off its grid, or, for a command that writes, when the copies lie only on
// a coarser grid; else taken.  Not given: the grid of every copy; with no
// copy past the first slot, the default (128K, or the largest power of two
// that divides the size); where the copies leave more than one size open
// (a copy in the tail of a block), a command that writes is refused (2)
// naming them, one that reads takes the grid of every copy and says so.
int image_geometry(const Options &o, ImageFile *img, bool find, bool writable) {
    std::vector<Slot> slots;
    // A look that ends early can leave only the finest size open.
    int e = img->scan_slots(&slots, true);
    if (e)
        return report(kFlash, o.image, with_errno("flash failure: cannot read the image", -e));
    bool complete = true;
    for (Slot s : slots)
        complete = complete && s != Slot::Unread;
    const std::vector<long> none;
    SlotGeometry geo{slots, find ? none : o.bad_blocks};
    auto bytes = [](std::uint64_t slots) { return size_text(slots * kSlot); };
    const bool evidence = !slots.empty() && geo.evidence();
    const std::vector<std::uint64_t> open = evidence ? geo.open_sizes(complete) : std::vector<std::uint64_t>();
    if (!evidence || open.empty()) {
        if (evidence && writable)
            return usage_error(o.image + ": the valid copies (one at offset " +
                               std::to_string(geo.off_grid(kMinBlock) * kSlot) +
                               ") start blocks of no erase size of 16K or more: say which with --erase-size");
        if (find) {
            std::uint32_t es = kDefaultEraseSize;
            while (es > ENV_IMAGE_SIZE && img->size() % es != 0)
                es /= 2;
            if (img->size() % es != 0)
                return report(kUnusable, o.image,
                              "flash image size " + std::to_string(img->size()) +
                                  " is not a whole number of erase blocks of 16K or more (--erase-size SIZE)");
            img->set_erasesize(es);
            // A first copy alone looks the same in every geometry: a load
            // takes it under any; where the next save goes depends on the
            // size, which only --erase-size can tell then.
            if (o.debug >= 1 || evidence)
                std::fprintf(stderr, "envctl: %s: erase size %s, the default (%s; --erase-size for another)\n",
                             o.image.c_str(), size_text(es).c_str(),
                             evidence ? "the copies start blocks of no size" : "no copy past the first 16K tells");
        }
        return kOk;
    }
    const std::uint64_t g = open[0];
    if (!find) {
        if (o.erase_size % kSlot != 0)
            return kOk;  // no slot grid to compare with
        const std::uint64_t es = o.erase_size / kSlot;
        const bool is_open = std::find(open.begin(), open.end(), es) != open.end();
        if (const std::uint64_t at = is_open ? 0 : geo.off_grid(es))
            return usage_error(o.image + ": a valid copy at offset " + std::to_string(at * kSlot) +
                               " does not start a " + size_text(o.erase_size) +
                               " erase block: the copies fit erase size " + sizes_text(open) + " (--erase-size " +
                               bytes(g) + ")");
        if (is_open && geo.off_grid(es))
            std::fprintf(stderr, "envctl: %s: erase size %s: the copies off its grid (from offset %llu) are never read\n",
                         o.image.c_str(), size_text(o.erase_size).c_str(),
                         static_cast<unsigned long long>(geo.off_grid(es) * kSlot));
        if (!is_open && geo.gapped(es)) {
            const std::string why = ": every copy starts a " + bytes(g) + " block and the blocks of " +
                                    size_text(o.erase_size) +
                                    " between them are erased: the image's erase size looks like " + bytes(g);
            if (writable)
                return usage_error(o.image + why + " (--erase-size " + bytes(g) + ")");
            std::fprintf(stderr, "envctl: %s%s\n", o.image.c_str(), why.c_str());
        }
        return kOk;
    }
    if (open.size() > 1) {
        if (writable)
            return usage_error(o.image + ": the copies fit erase size " + sizes_text(open) +
                               " (a copy in a block's tail): say which with --erase-size");
        std::fprintf(stderr, "envctl: %s: erase size %s taken; the copies also fit %s (--erase-size chooses)\n",
                     o.image.c_str(), bytes(g).c_str(),
                     sizes_text(std::vector<std::uint64_t>(open.begin() + 1, open.end())).c_str());
    }
    img->set_erasesize(static_cast<std::uint32_t>(g * kSlot));
    if (o.debug >= 1)
        std::fprintf(stderr, "envctl: %s: erase size %s, from the copies on the image\n", o.image.c_str(),
                     bytes(g).c_str());
    return kOk;
}

int check_bad_blocks(const Options &o, int blocks) {
    for (long b : o.bad_blocks)
        if (b >= blocks)
            return usage_error("bad block " + std::to_string(b) + " is past the end: " + o.image + " has " +
                               std::to_string(blocks) + " blocks (0 to " + std::to_string(blocks - 1) + ")");
    return kOk;
}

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
        if (r && r != ESTALE)
            return report(kUnusable, o.device, with_errno("cannot lock", r));
        if (writable && !f->mtd->writeable())
            return report(kUnusable, o.device, "the MTD device is read-only");
        f->dev = f->mtd.get();
    } else {
        // Without --erase-size the copies on the image give its block size:
        // opened in 16 KiB blocks where its size allows, then set.
        const bool find = !o.erase_size_set;
        switch (ImageFile::open(o.image, o.erase_size, writable, &f->image, &err, find)) {
        case ImageFile::Result::Ok:
            break;
        case ImageFile::Result::Busy:
            return report(kBusy, o.image, err);
        case ImageFile::Result::Unusable:
            // The file layer names the file itself.
            std::fprintf(stderr, "envctl: %s\n", err.c_str());
            return kUnusable;
        }
        int r = image_geometry(o, f->image.get(), find && f->image->erasesize() == ImageFile::kSlot, writable);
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
