// The erase size: the one place that decides it.
#include "erase_size.h"

#include <algorithm>

#include "env_image.h"
#include "options.h"
#include "status.h"

namespace envctl {

std::string size_text(std::uint64_t v) {
    if (v % (1024 * 1024) == 0)
        return std::to_string(v / (1024 * 1024)) + "M";
    if (v % 1024 == 0)
        return std::to_string(v / 1024) + "K";
    return std::to_string(v);
}

namespace {

using Slot = host::ImageFile::Slot;

std::uint64_t gcd(std::uint64_t a, std::uint64_t b) {
    while (b) {
        std::uint64_t t = a % b;
        a = b;
        b = t;
    }
    return a;
}

constexpr std::uint64_t kSlot = host::ImageFile::kSlot;
constexpr std::uint64_t kMinBlock = ENV_IMAGE_SIZE;  // the smallest erase block

// What the copies on an image say about its erase size, in bytes: where
// they start (at slots, and between them) and which slots are
// erased.
struct CopyGeometry {
    std::uint64_t size;
    std::vector<std::uint64_t> at;  // the valid copies' offsets, in order
    const std::vector<Slot> &slots;
    const std::vector<long> &bad;  // bad blocks (of the size looked at)

    CopyGeometry(std::uint64_t image_size, const std::vector<Slot> &s, const std::vector<std::uint64_t> &between,
                 const std::vector<long> &b)
        : size(image_size), slots(s), bad(b) {
        for (std::size_t i = 0; i < s.size(); ++i)
            if (s[i] == Slot::Valid)
                at.push_back(i * kSlot);
        at.insert(at.end(), between.begin(), between.end());
        std::sort(at.begin(), at.end());
    }
    // The 16 KiB at `ofs` erased, as far as the windows of the slots it
    // covers tell (a block start inside a slot: both windows erased).
    bool erased(std::uint64_t ofs) const {
        const std::size_t i = static_cast<std::size_t>(ofs / kSlot);
        auto window = [&](std::size_t k) { return k < slots.size() && slots[k] == Slot::Erased; };
        return window(i) && (ofs % kSlot == 0 || window(i + 1));
    }
    // Copies anywhere but offset 0: without them the image says nothing of
    // its erase size (a first copy looks the same in every geometry).
    bool evidence() const { return !at.empty() && at.back() > 0; }
    // The coarsest grid that every copy on a grid of e bytes keeps (and
    // the image's size), in bytes; e 0: every copy.
    std::uint64_t grid(std::uint64_t e) const {
        std::uint64_t g = size;
        for (std::uint64_t c : at)
            if (e == 0 || c % e == 0)
                g = gcd(g, c);
        return g;
    }
    std::uint64_t copies_on(std::uint64_t e) const {
        std::uint64_t n = 0;
        for (std::uint64_t c : at)
            n += c % e == 0;
        return n;
    }
    // The first copy that does not start a block of e bytes (0: none).
    std::uint64_t off_grid(std::uint64_t e) const {
        for (std::uint64_t c : at)
            if (c % e != 0)
                return c;
        return 0;
    }
    // In blocks of e bytes: an erased block (not a bad one) between two
    // blocks holding copies.  The module saves block after block, so a
    // ring it wrote in that geometry has none (a wrong, finer geometry
    // shows the erased tails of the real blocks).
    bool gapped(std::uint64_t e) const {
        std::uint64_t first = size, last = 0;
        for (std::uint64_t c : at)
            if (c % e == 0) {
                first = std::min(first, c);
                last = c;
            }
        for (std::uint64_t b = first + e; b < last; b += e)
            if (erased(b) && std::find(bad.begin(), bad.end(), static_cast<long>(b / e)) == bad.end())
                return true;
        return false;
    }
    // The erase sizes the copies leave open: the grid of every copy, and
    // where that one shows gaps, each coarser size whose blocks hold a
    // ring of at least two copies without gaps, the copies off its grid
    // lying in tails it never reads (an old write in a smaller geometry).
    // Empty when no size fits (copies closer than 16 KiB to each other's
    // grid); the grid of every copy first when it is one.  Any number of
    // bytes is a candidate, a power of two or not.
    std::vector<std::uint64_t> open_sizes(bool complete) const {
        const std::uint64_t g = grid(0);
        std::vector<std::uint64_t> open;
        if (g >= kMinBlock)
            open.push_back(g);
        if (!complete || (g >= kMinBlock && !gapped(g)))
            return open;
        // g divides every copy's offset and the size, so every size a
        // copy's grid gives is g times a divisor of size / g.
        const std::uint64_t m = size / g;
        std::vector<std::uint64_t> times;
        for (std::uint64_t d = 1; d * d <= m; ++d)
            if (m % d == 0) {
                times.push_back(d);
                if (d * d != m)
                    times.push_back(m / d);
            }
        std::sort(times.begin(), times.end());
        for (std::uint64_t t : times) {
            const std::uint64_t e = t * g;
            if (t >= 2 && e >= kMinBlock && copies_on(e) >= 2 && grid(e) == e && !gapped(e))
                open.push_back(e);
        }
        return open;
    }
};

std::string bytes_of(std::uint64_t bytes) { return size_text(bytes); }

std::string sizes_text(const std::vector<std::uint64_t> &slots) {
    std::string s;
    for (std::size_t i = 0; i < slots.size(); ++i)
        s += (i ? (i + 1 == slots.size() ? " and " : ", ") : "") + bytes_of(slots[i]);
    return s;
}

EraseSize refuse(int status, const std::string &why) {
    EraseSize d;
    d.status = status;
    d.error = why;
    return d;
}

// The default: kDefaultEraseSize, or the largest power of two below it
// (16K at least) that divides the size.
EraseSize by_default(std::uint64_t size) {
    std::uint32_t es = kDefaultEraseSize;
    while (es > ENV_IMAGE_SIZE && size % es != 0)
        es /= 2;
    if (size == 0 || size % es != 0)
        return refuse(kUnusable, "flash image size " + std::to_string(size) +
                                     " is not a whole number of erase blocks of 16K or more (--erase-size SIZE)");
    EraseSize d;
    d.bytes = es;
    return d;
}

// --erase-size given: checked against the copies.
EraseSize check_given(const EraseSizeAsk &a, const CopyGeometry &geo, const std::vector<std::uint64_t> &open) {
    EraseSize d;
    d.bytes = a.given;
    const std::uint64_t g = open[0];
    const std::uint64_t es = a.given;
    const bool is_open = std::find(open.begin(), open.end(), es) != open.end();
    if (const std::uint64_t at = is_open ? 0 : geo.off_grid(es))
        return refuse(kUsage, "a valid copy at offset " + std::to_string(at) + " does not start a " +
                                  size_text(a.given) + " erase block: the copies fit erase size " + sizes_text(open) +
                                  " (--erase-size " + bytes_of(g) + ")");
    if (is_open && geo.off_grid(es))
        d.notes.push_back({0, "erase size " + size_text(a.given) + ": the copies off its grid (from offset " +
                                  std::to_string(geo.off_grid(es)) + ") are never read"});
    if (!is_open && geo.gapped(es)) {
        const std::string why = "every copy starts a " + bytes_of(g) + " block and the blocks of " +
                                size_text(a.given) + " between them are erased: the image's erase size looks like " +
                                bytes_of(g);
        if (a.writable)
            return refuse(kUsage, why + " (--erase-size " + bytes_of(g) + ")");
        d.notes.push_back({0, why});
    }
    return d;
}

}  // namespace

EraseSize decide_erase_size(const EraseSizeAsk &a) {
    if (a.device) {
        EraseSize d;
        d.bytes = a.device;
        return d;
    }
    if (!a.given && a.size == 0)
        return refuse(kUnusable, "flash image size 0 is not a whole number of " + std::to_string(kDefaultEraseSize) +
                                     "-byte erase blocks");
    if (!a.slots) {
        if (a.given) {
            EraseSize d;
            d.bytes = a.given;
            return d;
        }
        return by_default(a.size);
    }
    const std::vector<Slot> &slots = *a.slots;
    bool complete = true;
    for (Slot s : slots)
        complete = complete && s != Slot::Unread;
    const std::vector<long> none;
    CopyGeometry geo(a.size, slots, a.between ? *a.between : std::vector<std::uint64_t>(),
                     a.given && a.bad ? *a.bad : none);
    const bool evidence = !slots.empty() && geo.evidence();
    const std::vector<std::uint64_t> open = evidence ? geo.open_sizes(complete) : std::vector<std::uint64_t>();
    if (!evidence || open.empty()) {
        if (evidence && a.writable)
            return refuse(kUsage, "the valid copies (one at offset " + std::to_string(geo.off_grid(kMinBlock)) +
                                      ") start blocks of no erase size of 16K or more: say which with --erase-size");
        if (a.given) {
            EraseSize d;
            d.bytes = a.given;
            return d;
        }
        EraseSize d = by_default(a.size);
        // A first copy alone looks the same in every geometry: a load takes
        // it under any; where the next save goes depends on the size, which
        // only --erase-size can tell then.
        if (d.status == kOk)
            d.notes.push_back({evidence ? 0 : 1, "erase size " + size_text(d.bytes) + ", the default (" +
                                                     (evidence ? "the copies start blocks of no size"
                                                               : "no copy past the first 16K tells") +
                                                     "; --erase-size for another)"});
        return d;
    }
    if (a.given)
        return check_given(a, geo, open);
    const std::uint64_t g = open[0];
    EraseSize d;
    if (open.size() > 1) {
        if (a.writable)
            return refuse(kUsage, "the copies fit erase size " + sizes_text(open) +
                                      " (a copy in a block's tail): say which with --erase-size");
        d.notes.push_back({0, "erase size " + bytes_of(g) + " taken; the copies also fit " +
                                  sizes_text(std::vector<std::uint64_t>(open.begin() + 1, open.end())) +
                                  " (--erase-size chooses)"});
    }
    d.bytes = static_cast<std::uint32_t>(g);
    d.notes.push_back({1, "erase size " + bytes_of(g) + ", from the copies on the image"});
    return d;
}

}  // namespace envctl
