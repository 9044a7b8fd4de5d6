// Fuzz target: the selection of the newest copy and the save ring, over
// arbitrary sequence tables, flash contents and failure schedules.
//
// Input:
//   [flags]  blocks-1 (3 bits) | table (1 bit) | log (1 bit) | level (2 bits)
//   table part (when its bit is set): [count: len16 % 1101] then, per eight
//            entries, a byte of valid bits and eight sequence bytes;
//            select_block() must pick what the rule picks (the end of the
//            chain from the first valid entry, each step 0 to SEQ_WINDOW
//            ahead modulo 256).
//   [bad-block mask]
//   per block [tag] (& 3): 0 erased, 1 a valid copy holding k=i<block>,
//            2 a copy with a wrong CRC, 3 a valid copy without k; tags 1 to 3
//            take a sequence byte.
//   then uses of the record, eight saves in all: [how] bit 0 clear: one
//            WriteEnvVar("k=<save>"); set: the bulk minor opened once and
//            written 1 + (how >> 1) % 3 lines "k=<save>\n", each its own
//            save.  Each save takes one to three rules [kind] [block] [nth]
//            (and [length] for a short write; kind bit 7: another rule
//            follows): a fault rule of that kind on that block (block
//            count: any block), firing on the nth matching call (0: on
//            every one), armed for that save (the first save's also for
//            the open's load).  Kind 9 makes the block go bad for good
//            instead.  After each use, a load with no faults armed reads k.
//
// Invariant, with two or more good blocks: the load after each save finds
// the k of the last save that returned 0, or of a later one that failed
// (its write may have stored the copy); before any save returned 0, the
// copy the first load chose (or a failed save's).  A save that fails
// before it opens (no valid copy) stores nothing.  ENV_FUZZ_RING=report
// prints each breach ("fuzz_ring: breach ...") and goes on instead of
// aborting, for a run over a module whose save ring is known to break it.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "env.h"
#include "sim.h"
#include "fuzz_input.h"

namespace {

[[noreturn]] void fail(const char *what)
{
    std::fprintf(stderr, "fuzz_ring: %s\n", what);
    std::abort();
}

bool report_only()
{
    static const bool report = [] {
        const char *m = std::getenv("ENV_FUZZ_RING");
        return m && std::strcmp(m, "report") == 0;
    }();
    return report;
}

// Reports a broken invariant, with the module's log when the input asked
// for a level.
void breach(const std::string &what)
{
    static long count = 0;
    std::fprintf(stderr, "fuzz_ring: breach %ld: %s\n", ++count, what.c_str());
    if (env_debug_level() >= 0)
        std::fprintf(stderr, "%s", sim::log_text().c_str());
    if (!report_only())
        std::abort();
}

// The selection rule, written from its statement: the valid entries in
// block order, followed from the first while each is 0 to SEQ_WINDOW ahead.
int rule_select(const std::vector<env_s32> &seq)
{
    std::vector<int> valid;
    for (std::size_t i = 0; i < seq.size(); i++)
        if (seq[i] != -1)
            valid.push_back(static_cast<int>(i));
    if (valid.empty())
        return -1;
    std::size_t end = 0;
    while (end + 1 < valid.size() &&
           ((seq[valid[end + 1]] - seq[valid[end]]) & 0xFF) <= SEQ_WINDOW)
        end++;
    return valid[end];
}

void check_table(Input &in)
{
    const std::size_t count = in.len16() % 1101;
    std::vector<env_s32> seq(count, -1);
    for (std::size_t i = 0; i < count; i += 8) {
        const std::uint8_t mask = in.byte();
        for (std::size_t j = i; j < i + 8 && j < count; j++) {
            const std::uint8_t s = in.byte();
            if (mask & (1u << (j - i)))
                seq[j] = s;
        }
    }
    const int got = select_block(seq.data(), static_cast<env_s32>(count));
    if (got != rule_select(seq))
        fail("select_block differs from the selection rule");
}

constexpr std::uint32_t kErase = 16 * 1024;

// A copy holding `entries`, sealed with `seq`; `damaged` breaks its CRC.
void put_copy(sim::Nand &nand, int block, const std::vector<std::string> &entries, std::uint8_t seq,
              bool damaged)
{
    std::vector<std::uint8_t> img(ENV_IMAGE_SIZE, 0);
    std::size_t o = ENV_DATA_OFFSET;
    for (const auto &e : entries) {
        std::memcpy(img.data() + o, e.data(), e.size());
        o += e.size() + 1;
    }
    env_u32 crc = crc32(0, img.data() + ENV_DATA_OFFSET, ENV_DATA_SIZE);
    env_image_set_crc(img.data(), damaged ? ~crc : crc);
    env_image_set_seq(img.data(), seq);
    nand.poke(static_cast<std::uint64_t>(block) * kErase, img.data(), img.size());
}

// One fault rule of the kinds real flash reports (kind 0: none).  Kind 9
// is a block going bad: it stays bad (*gone_bad), as on real flash.
bool make_fault(Input &in, int blocks, sim::Fault *f, int *gone_bad, bool *more)
{
    const std::uint8_t k = in.byte();
    *more = k & 0x80;
    const int kind = (k & 0x7F) % 10;
    const int t = in.byte() % (blocks + 1);
    const int block = t == blocks ? -1 : t;
    const long nth = in.byte() % 4;
    switch (kind) {
    case 0:
        return false;
    case 1:
        *f = sim::write_fails_after_programming(block);
        break;
    case 2:
        *f = sim::write_returns_short(block, static_cast<long>(in.byte()) * 64);
        break;
    case 3:
        *f = sim::erase_fails_after_erasing(block);
        break;
    case 4:
        *f = sim::erase_fails_leaving_data(block);
        break;
    case 5:
        *f = sim::read_fails_once(block);
        break;
    case 6:
        *f = sim::read_corrected(block);
        break;
    case 7:
        *f = sim::read_uncorrectable(block);
        break;
    case 8:  // a write that programs nothing and fails
        *f = sim::Fault{sim::Op::Write, block, 0, -ENV_EIO, false};
        break;
    default:
        *gone_bad = block;
        return false;
    }
    f->nth = nth;
    return true;
}

// k as a load finds it now: the value ("" when absent), or nullptr-like
// false when the load fails.
bool load_k(std::string *k)
{
    char v[32];
    if (ReadEnvVar("k", v, sizeof v) != 0)
        return false;
    *k = v;
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    Input in{data, size};
    sim::reset();
    const long live = sim::live_allocations();

    const std::uint8_t flags = in.byte();
    const int blocks = 1 + (flags & 7);
    if (flags & 0x08)
        check_table(in);
    const int level = (flags & 0x10) ? static_cast<int>((flags >> 5) & 3) : -1;

    sim::Nand nand(static_cast<std::uint64_t>(blocks) * kErase, kErase);
    const std::uint8_t bad = in.byte();
    std::vector<env_s32> seq(blocks, -1);
    std::vector<std::string> marker(blocks);
    int good = 0;
    for (int b = 0; b < blocks; b++) {
        const int tag = in.byte() & 3;
        const bool is_bad = bad & (1u << b);
        if (tag) {
            const std::uint8_t s = in.byte();
            std::vector<std::string> entries = {"bootcmd=run boot"};
            if (tag == 1)
                entries.push_back("k=i" + std::to_string(b));
            put_copy(nand, b, entries, s, tag == 2);
            if (tag != 2 && !is_bad) {
                seq[b] = s;
                marker[b] = tag == 1 ? "i" + std::to_string(b) : "";
            }
        }
        if (is_bad)
            nand.set_bad(b);
        else
            good++;
    }
    // What may be loaded: the first choice until a save returns 0, then
    // that save's k; any failed save after it may have stored its own.
    const int first = rule_select(seq);
    bool any = first >= 0;
    std::string last_ok = any ? marker[first] : "";
    std::vector<std::string> failed_since;

    sim::install_mtd(1, &nand);
    __atomic_store_n(&debug_level, level, __ATOMIC_RELAXED);
    if (env_init() != 0)
        fail("start-up failed");

    // Arms the rules of one save (and applies a block going bad).
    auto arm = [&] {
        bool more = true;
        for (int rules = 0; more && rules < 3; rules++) {
            sim::Fault f;
            int gone_bad = -1;
            if (make_fault(in, blocks, &f, &gone_bad, &more))
                nand.add_fault(f);
            if (gone_bad >= 0 && !nand.is_bad(gone_bad)) {
                nand.set_bad(gone_bad);
                good--;
            }
        }
    };
    auto result = [&](const std::string &k, bool ok) {
        if (ok) {
            any = true;
            last_ok = k;
            failed_since.clear();
        } else {
            failed_since.push_back(k);
        }
    };

    int save = 0;
    while (in.n && save < 8) {
        // One use of the record: WriteEnvVar (one save), or the bulk minor
        // taking one to three lines, each written (and saved) on its own.
        const std::uint8_t how = in.byte();
        const int lines = (how & 1) ? 1 + (how >> 1) % 3 : 0;
        std::string k;
        int r = 0;
        arm();  // the first save's rules are armed for the open's load too
        if (!lines) {
            k = std::to_string(++save);
            r = WriteEnvVar(("k=" + k).c_str());
            nand.clear_faults();
            result(k, r == 0);
        } else {
            env_file file;
            env_inode ino;
            const int opened = sim::open(3, ENV_FMODE_WRITE, file, ino);
            for (int i = 0; i < lines; i++) {
                if (i)
                    arm();
                k = std::to_string(++save);
                const std::string line = "k=" + k + "\n";
                r = opened ? opened : static_cast<int>(sim::write(file, line.data(), line.size()));
                nand.clear_faults();
                result(k, r == static_cast<int>(line.size()));
            }
            if (opened == 0)
                sim::release(file, ino);
        }
        if (env_mod.env_devices[0].open_count != 0)
            fail("record left held");

        std::string got;
        const bool loaded = load_k(&got);
        if (good < 2)
            continue;  // one good block: a failed save may erase the only copy
        bool allowed = loaded ? (any && got == last_ok) : !any;
        for (const auto &x : failed_since)
            allowed = allowed || (loaded && got == x);
        if (!allowed)
            breach(std::to_string(blocks) + " blocks, " + std::to_string(good) + " good, after save " + k +
                   " (result " + std::to_string(r) + "): loaded " + (loaded ? "k=" + got : "nothing") +
                   ", want " + (any ? "k=" + last_ok : "nothing") +
                   (failed_since.empty() ? "" : " or a failed save's"));
    }

    env_exit();
    sim::install_mtd(1, nullptr);
    __atomic_store_n(&debug_level, 0, __ATOMIC_RELAXED);
    if (sim::live_allocations() != live)
        fail("memory left allocated");
    if (sim::mtd_users() != 0)
        fail("flash handle left taken");
    return 0;
}
