// Fuzz target: the selection of the newest copy and the save ring, over
// arbitrary sequence tables, flash contents and failure schedules.
//
// Input:
//   [flags]  blocks-1 (3 bits) | table (1 bit) | log (1 bit) | level (2 bits)
//            | history (1 bit)
//   history part (when bit 7 is set; then nothing else is read): the
//            module's ring_save() over a model of the flash (one sequence
//            byte per block) from a pre-filled history: [ring size: len16
//            % 1100 + 1] [kind] (plain, random, sparse, all-same,
//            descending, steps of 9, wrapping chains, a chain past the
//            248-block ring, copies only past it) [seed] [bad blocks: none,
//            every n-th] [torn blocks: none, every n-th: reads fail with
//            -EBADMSG until erased] [saves] then per save [how]: bit 0 a
//            fresh load first.  No save may be refused (every block reads or
//            is uncorrectable, and erases) and after each save the plain
//            selection over the whole flash must choose that save's copy.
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
//            save.  Save n sets v<n mod 4>=<n>: a fresh value, so that every
//            save changes the list.  Each save takes one to three rules
//            [kind] [block] [nth] (and [length] for a short write; kind bit
//            7: another rule follows): a fault rule of that kind on that
//            block (block count: any block), firing on the nth matching
//            call (0: on every one), armed for that save (the first save's
//            also for the open's load).  Kind 9 wears the block out
//            instead: its next erase fails and it reports bad from then on.
//            Kinds 10-13 are failures that come and go, on the block (any:
//            block 0), for the next 1 + nth reads of it (the load's, the
//            save's re-reads, later opens'), until an erase of it completes:
//            10 the block's next erase fails leaving the data, and then its
//            reads fail with -EBADMSG, the bytes intact; 11 reads fail with
//            -EIO; 12 with -EBADMSG, the bytes intact; 13 the block is torn
//            (its bytes damaged, unless it holds the newest copy or the tear
//            would change the copy a load chooses, and only before an open's
//            load) and its reads fail with -EBADMSG.  After each use, a load with the flash reading again
//            (no rule armed, no failing read) reads the whole list.
//
// Invariant, with two or more good blocks: the list the load after each
// save gives, whole, is that of the last save that returned 0 (the list
// acknowledged before it plus its edit), or of a later one that failed
// (its write may have stored the copy); before any save returned 0, the
// list of the copy the first load chose (or a failed save's).  A save that
// fails before it opens (no valid copy) stores nothing.  A save refused
// (-EAGAIN) in a use where no fault was armed and no read failed is a
// breach too.  ENV_FUZZ_RING=report
// prints each breach ("fuzz_ring: breach ...") and goes on instead of
// aborting (the first 20 in full, then "fuzz_ring: breaches: N" at exit),
// for a run over a module whose save ring is known to break it.  After a
// use in which rules of the input made every read of blocks without an
// intact copy fail with -EBADMSG, leaving fewer than two blocks that can
// take a copy (such a block fails still after its erase and takes none,
// and the newest copy's block is rewritten as the only one), the check
// follows whatever the load then gives.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "env.h"
#include "sim.h"
#include "fuzz_common.h"
#include "../tests/support/whole_list.h"

namespace {

[[noreturn]] void fail(const char *what) { fuzz_fail("fuzz_ring", what); }

bool report_only()
{
    static const bool report = [] {
        const char *m = std::getenv("ENV_FUZZ_RING");
        return m && std::strcmp(m, "report") == 0;
    }();
    return report;
}

long breaches = 0;

void count_at_exit() { std::fprintf(stderr, "fuzz_ring: breaches: %ld\n", breaches); }

// Reports a broken invariant, with the module's log when the input asked
// for a level.  In report mode only the first few are shown; the count
// comes at exit.
void breach(const std::string &what)
{
    if (breaches++ == 0 && report_only())
        std::atexit(count_at_exit);
    if (report_only() && breaches > 20)
        return;
    std::fprintf(stderr, "fuzz_ring: breach %ld: %s\n", breaches, what.c_str());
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
void poke_copy(sim::Nand &nand, int block, const std::vector<std::string> &entries, std::uint8_t seq,
               bool damaged)
{
    std::vector<std::uint8_t> img = sealed_image(entries, seq);
    if (damaged)
        env_image_set_crc(img.data(), ~env_image_crc(img.data()));
    nand.poke(static_cast<std::uint64_t>(block) * kErase, img.data(), img.size());
}

// A failure that comes and goes (kinds 10-13 of the input), kept by the
// harness: the block's next `reads` reads fail.
enum Flaky { FlakyNone, EraseThenEcc, ReadsEio, ReadsEccIntact, ReadsEccTorn };
struct FlakyPlan {
    Flaky kind = FlakyNone;
    int block = 0, reads = 0;
};

// One fault rule of the kinds real flash reports (kind 0: none).  Kind 9
// is a block going bad at its next erase (*gone_bad): the erase fails and
// the block reports bad from then on, as a worn-out block does.  Kinds
// 10-13 go to *flaky.
bool make_fault(Input &in, int blocks, sim::Fault *f, int *gone_bad, bool *more, FlakyPlan *flaky)
{
    const std::uint8_t k = in.byte();
    *more = k & 0x80;
    const int kind = (k & 0x7F) % 14;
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
    case 9:
        *gone_bad = block;
        return false;
    default:
        flaky->kind = static_cast<Flaky>(kind - 9);
        flaky->block = block < 0 ? 0 : block;
        flaky->reads = static_cast<int>(nth) + 1;
        return false;
    }
    f->nth = nth;
    return true;
}

// The whole list as a load gives it now (ReadEnv's text), false when the
// load fails.
bool load_list(std::string *text)
{
    std::vector<char> buf(ENV_IMAGE_SIZE);
    const int n = ReadEnv(buf.data(), static_cast<int>(buf.size()));
    if (n < 0)
        return false;
    text->assign(buf.data(), static_cast<std::size_t>(n));
    return true;
}

// A list as the harness keeps it: entries in list order; a set removes the
// entry of that name and appends the new one.
using List = std::vector<std::pair<std::string, std::string>>;

void list_set(List &l, const std::string &line)
{
    const std::size_t eq = line.find('=');
    const std::string name = line.substr(0, eq);
    for (auto it = l.begin(); it != l.end(); ++it)
        if (it->first == name) {
            l.erase(it);
            break;
        }
    if (eq + 1 < line.size())
        l.emplace_back(name, line.substr(eq + 1));
}

// A list from ReadEnv's text.
List parse_list(const std::string &text)
{
    List l;
    for (std::size_t a = 0, e; (e = text.find('\n', a)) != std::string::npos; a = e + 1)
        list_set(l, text.substr(a, e - a));
    return l;
}

std::string list_text(const List &l)
{
    std::string t;
    for (const auto &e : l)
        t += e.first + "=" + e.second + "\n";
    return t;
}

// Whether block b of the medium holds a copy that passes its CRC.
bool raw_valid(sim::Nand &nand, int b)
{
    std::uint8_t *img = nand.block_ptr(b);
    return crc32(0, env_image_data(img), ENV_DATA_SIZE) == env_image_crc(img);
}

// The copy a load of the medium itself chooses (no fault, no bad block),
// with block `without` taken as holding none (-1: all as they are).
int raw_choice(sim::Nand &nand, int blocks, int without)
{
    std::vector<env_s32> seq(static_cast<std::size_t>(blocks), -1);
    for (int b = 0; b < blocks; b++) {
        std::uint8_t *img = nand.block_ptr(b);
        if (b != without && !nand.is_bad(b) &&
            crc32(0, env_image_data(img), ENV_DATA_SIZE) == env_image_crc(img))
            seq[static_cast<std::size_t>(b)] = env_image_seq(img);
    }
    return rule_select(seq);
}

long list_losses = 0;

void count_losses_at_exit() { std::fprintf(stderr, "fuzz_ring: lists lost: %ld\n", list_losses); }

// A load that gave another list than the promise allows: a breach once the
// store keeps the promise where reads fail; until then counted.
void list_lost(const std::string &what)
{
    if (wholelist::kStrict) {
        breach(what);
        return;
    }
    if (list_losses++ == 0)
        std::atexit(count_losses_at_exit);
    if (report_only() && list_losses <= 20)
        std::fprintf(stderr, "fuzz_ring: list lost %ld: %s\n", list_losses, what.c_str());
}

// ---- histories ------------------------------------------------------------

struct HFlash {
    std::vector<char> bad, torn;
    std::vector<int> seq;  // -1: no valid copy
    std::vector<long> id;
    long write_id = 0;
    env_u8 write_seq = 0;
};

HFlash &HF(void *c) { return *static_cast<HFlash *>(c); }
int h_isbad(void *c, env_s32 b) { return HF(c).bad[static_cast<std::size_t>(b)]; }
void h_prepare(void *c, env_s32, env_u8 s) { HF(c).write_seq = s; }
int h_erase(void *c, env_s32 b)
{
    HF(c).seq[static_cast<std::size_t>(b)] = -1;
    HF(c).torn[static_cast<std::size_t>(b)] = 0;
    return 0;
}
int h_write(void *c, env_s32 b)
{
    HFlash &f = HF(c);
    f.seq[static_cast<std::size_t>(b)] = f.write_seq;
    f.id[static_cast<std::size_t>(b)] = f.write_id;
    return 0;
}
int h_probe(void *c, env_s32 b)
{
    HFlash &f = HF(c);
    if (f.torn[static_cast<std::size_t>(b)])
        return ENV_RING_UNCORRECTABLE;
    return f.seq[static_cast<std::size_t>(b)];
}
const env_ring_ops kHistoryOps = {h_isbad, h_prepare, h_erase, h_write, h_probe};

int h_truth(const HFlash &f)
{
    std::vector<env_s32> t(f.seq.size());
    for (std::size_t i = 0; i < t.size(); i++)
        t[i] = f.bad[i] || f.torn[i] ? -1 : f.seq[i];
    return select_block(t.data(), static_cast<env_s32>(t.size()));
}

long history_refusals = 0;

void check_history(Input &in)
{
    const int good = static_cast<int>(in.len16() % 1100) + 1;
    const int kind = in.byte() % 9;
    const std::uint8_t seed = in.byte();
    const int bad_every = in.byte() % 16 / 2 * 2;  // 0: none, else 2-14
    const int torn_every = in.byte() % 32;  // 0: none
    const int saves = 1 + in.byte() % 64;
    HFlash f;
    for (int g = 0, i = 0; g < good; i++) {
        const bool b = bad_every && i % bad_every == bad_every - 1;
        f.bad.push_back(b);
        g += !b;
    }
    const int count = static_cast<int>(f.bad.size());
    f.torn.assign(f.bad.size(), 0);
    f.id.assign(f.bad.size(), 0);
    int end = count, g = 0;
    for (int i = 0; i < count; i++)
        if (!f.bad[static_cast<std::size_t>(i)] && ++g == ENV_RING_MAX)
            end = i + 1;
    std::uint32_t x = seed * 2654435761u + 1;
    int chain = 0, at = 0;
    for (int i = 0; i < count; i++) {
        x = x * 1103515245u + 12345u;
        const int r = static_cast<int>(x >> 16);
        int v = -1;
        switch (kind) {
        case 0: v = i % 256; break;
        case 1: v = r & 255; break;
        case 2: v = r % 8 == 0 ? (r >> 3) & 255 : -1; break;
        case 3: v = seed; break;
        case 4: v = (255 - i) & 255; break;
        case 5: v = (9 * i) & 255; break;
        case 6:
            if (chain == 0) {
                chain = 1 + r % 40;
                at = (r >> 6) & 255;
            }
            v = at++ & 255;
            chain--;
            break;
        case 7: v = (i + seed) & 255; break;
        default: v = i >= end ? i & 255 : -1; break;
        }
        f.seq.push_back(v);
    }
    if (h_truth(f) < 0) {
        int b = 0;
        while (f.bad[static_cast<std::size_t>(b)])
            b++;
        f.seq[static_cast<std::size_t>(b)] = 0;
    }
    const int newest = h_truth(f);
    for (int i = 0; torn_every && i < count; i += torn_every)
        if (i != newest && !f.bad[static_cast<std::size_t>(i)])
            f.torn[static_cast<std::size_t>(i)] = 1;

    std::vector<env_s32> table;
    struct env_ring ring {};
    env_s32 block = -1;
    env_u8 image_seq = 0;
    bool open = false;
    long last_ok = 0;
    for (int k = 0; k < saves; k++) {
        const std::uint8_t how = in.byte();
        if (!open || (how & 1)) {
            // The load: torn blocks cannot be read.
            table.assign(f.seq.size(), -1);
            ring_reset(&ring, count);
            for (int i = 0; i < count; i++) {
                if (f.bad[static_cast<std::size_t>(i)])
                    continue;
                ring_note_good(&ring, i);
                if (f.torn[static_cast<std::size_t>(i)])
                    ring_note_unknown(&ring, i);
                else
                    table[static_cast<std::size_t>(i)] = f.seq[static_cast<std::size_t>(i)];
            }
            ring.loaded = 1;
            block = select_block(table.data(), count);
            image_seq = static_cast<env_u8>(table[static_cast<std::size_t>(block)]);
            open = true;
        }
        f.write_id = k + 1;
        const int r = ring_save(&kHistoryOps, &f, table.data(), count, &ring, &block, image_seq);
        if (r != 0) {
            history_refusals++;
            breach("history kind " + std::to_string(kind) + ", ring " + std::to_string(good) + ", " +
                   std::to_string(count) + " blocks: save " + std::to_string(k + 1) + " refused (" +
                   std::to_string(r) + ") with every block readable");
            return;
        }
        image_seq = f.write_seq;
        last_ok = f.write_id;
        const int t = h_truth(f);
        if (t < 0 || f.id[static_cast<std::size_t>(t)] != last_ok)
            breach("history kind " + std::to_string(kind) + ", ring " + std::to_string(good) +
                   ": a load does not choose the copy of save " + std::to_string(k + 1));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    Input in{data, size};
    const std::uint8_t flags = in.byte();
    if (flags & 0x80) {
        check_history(in);
        return 0;
    }
    const int blocks = 1 + (flags & 7);
    if (flags & 0x08)
        check_table(in);
    const int level = (flags & 0x10) ? static_cast<int>((flags >> 5) & 3) : -1;

    sim::Nand nand(static_cast<std::uint64_t>(blocks) * kErase, kErase);
    const std::uint8_t bad = in.byte();
    std::vector<env_s32> seq(blocks, -1);
    std::vector<List> lists(blocks);
    int good = 0;
    for (int b = 0; b < blocks; b++) {
        const int tag = in.byte() & 3;
        const bool is_bad = bad & (1u << b);
        if (tag) {
            const std::uint8_t s = in.byte();
            std::vector<std::string> entries = {"bootcmd=run boot"};
            if (tag == 1)
                entries.push_back("k=i" + std::to_string(b));
            poke_copy(nand, b, entries, s, tag == 2);
            if (tag != 2 && !is_bad) {
                seq[b] = s;
                for (const auto &e : entries)
                    list_set(lists[b], e);
            }
        }
        if (is_bad)
            nand.set_bad(b);
        else
            good++;
    }
    // What may be loaded: the first choice's list until a save returns 0,
    // then that save's; any failed save after it may have stored its own.
    const int first = rule_select(seq);
    bool any = first >= 0;
    wholelist::Expect<List> expect(any ? lists[first] : List{});

    // The module sees the NAND through this: a worn block fails its erase
    // and goes bad; failures that come and go are kept here.
    sim::PassThrough dev(nand);
    int wearing = -1;
    // Blocks whose reads fail with -EBADMSG in this save (-1: any), and
    // whether one was erased (only counted while the store still erases
    // such a block, see list_lost).
    std::vector<int> ecc_armed;
    bool ecc_erased = false;
    // Failing reads left per block and how they fail; the block whose next
    // erase fails leaving the data (then its reads fail); whether a read
    // failed or a fault was armed in this use (a refusal is allowed then);
    // and whether the harness's own load is reading (the flash reads again).
    std::vector<FlakyPlan> flaky(static_cast<std::size_t>(blocks));
    FlakyPlan erase_then = {};
    bool read_failed = false, armed = false, checking = false;
    // A use in which rules leave fewer than two blocks that can take a copy:
    // its saves rewrite the newest copy's block, as with one good block.
    bool one_usable = false;
    dev.on(sim::Op::Read, [&](sim::PassThrough::Call &c, const sim::PassThrough::Forward &forward) {
        const int b = static_cast<int>(c.offset / kErase);
        if (checking || b < 0 || b >= blocks || flaky[static_cast<std::size_t>(b)].reads == 0)
            return forward();
        FlakyPlan &f = flaky[static_cast<std::size_t>(b)];
        f.reads--;
        read_failed = true;
        if (f.kind == ReadsEio) {
            *c.retlen = 0;
            return -ENV_EIO;
        }
        const int r = forward();
        return r == 0 || r == -sim::kEUCLEAN ? -sim::kEBADMSG : r;
    });
    dev.on(sim::Op::Erase, [&](sim::PassThrough::Call &c, const sim::PassThrough::Forward &forward) {
        const int b = static_cast<int>(c.offset / kErase);
        for (int x : ecc_armed)
            ecc_erased = ecc_erased || x == -1 || x == b;
        if (erase_then.kind == EraseThenEcc && b == erase_then.block) {
            flaky[static_cast<std::size_t>(b)] = {ReadsEccIntact, b, erase_then.reads};
            erase_then = {};
            return -ENV_EIO;
        }
        if (b != wearing) {
            const int r = forward();
            if (r == 0 && b >= 0 && b < blocks)
                flaky[static_cast<std::size_t>(b)] = {};  // an erase ends a marginal read
            return r;
        }
        wearing = -1;
        if (!nand.is_bad(b)) {
            nand.set_bad(b);
            good--;
        }
        return -ENV_EIO;
    });
    Run run("fuzz_ring", dev, level);

    // Arms the rules of one save (and applies a block going bad, or a
    // failure that comes and goes).  `first`: the save is the first of its
    // open, armed before the open's load.
    auto arm = [&](bool first) {
        bool more = true;
        for (int rules = 0; more && rules < 3; rules++) {
            sim::Fault f;
            int gone_bad = -1;
            FlakyPlan fp;
            if (make_fault(in, blocks, &f, &gone_bad, &more, &fp)) {
                nand.add_fault(f);
                armed = true;
                if (f.op == sim::Op::Read && f.err == -sim::kEBADMSG) {
                    ecc_armed.push_back(f.block);
                    // Every read failing so, a block without an intact copy
                    // is erased and still fails: it takes no copy.
                    int dead = 0;
                    for (int b = 0; f.nth == 0 && b < blocks; b++)
                        dead += (f.block == -1 || f.block == b) && !nand.is_bad(b) && !raw_valid(nand, b);
                    if (good - dead < 2)
                        one_usable = true;
                }
            }
            if (gone_bad >= 0) {
                wearing = gone_bad;
                armed = true;
            }
            if (fp.kind == EraseThenEcc) {
                erase_then = fp;
                armed = true;
            } else if (fp.kind == ReadsEccTorn) {
                // Torn bytes hold no copy: only where that loses no list,
                // and only before an open's load (a copy that changes under
                // an open that read it is the medium's fault, which no save
                // can see).
                const int now = raw_choice(nand, blocks, -1);
                if (first && fp.block != now && raw_choice(nand, blocks, fp.block) == now &&
                    !nand.is_bad(fp.block)) {
                    std::vector<std::uint8_t> zeros(64, 0);
                    nand.poke(static_cast<std::uint64_t>(fp.block) * kErase + ENV_DATA_OFFSET, zeros.data(),
                              zeros.size());
                    flaky[static_cast<std::size_t>(fp.block)] = fp;
                }
            } else if (fp.kind != FlakyNone) {
                flaky[static_cast<std::size_t>(fp.block)] = fp;
            }
        }
    };
    long refused_plain = 0;
    auto result = [&](int r, bool ok, bool opened) {
        if (opened && r == ENV_RING_REFUSED && !read_failed && !armed && good >= 2)
            refused_plain++;
        expect.saved(ok ? 0 : -1, !opened || r == ENV_RING_REFUSED);
        any = any || ok;
    };

    int save = 0;
    while (in.n && save < 8) {
        // One use of the record: WriteEnvVar (one save), or the bulk minor
        // taking one to three lines, each written (and saved) on its own.
        const std::uint8_t how = in.byte();
        const int lines = (how & 1) ? 1 + (how >> 1) % 3 : 0;
        int r = 0;
        read_failed = false;
        armed = false;
        expect.begin_open();
        arm(true);  // the first save's rules are armed for the open's load too
        if (!lines) {
            const std::string line = wholelist::fresh_line(++save);
            list_set(expect.list(), line);
            r = WriteEnvVar(line.c_str());
            nand.clear_faults();
            ecc_armed.clear();
            wearing = -1;
            erase_then = {};
            // WriteEnvVar's -1 is a failed open (nothing saved) or a save's -1.
            result(r, r == 0, r != -1 || any);
        } else {
            env_file file;
            env_inode ino;
            const int opened = sim::open(3, ENV_FMODE_WRITE, file, ino);
            for (int i = 0; i < lines; i++) {
                if (i)
                    arm(false);
                const std::string line = wholelist::fresh_line(++save) + "\n";
                list_set(expect.list(), line.substr(0, line.size() - 1));
                r = opened ? opened : static_cast<int>(sim::write(file, line.data(), line.size()));
                nand.clear_faults();
                ecc_armed.clear();
                wearing = -1;
                erase_then = {};
                result(r, r == static_cast<int>(line.size()), opened == 0);
            }
            if (opened == 0)
                sim::release(file, ino);
        }
        if (env_mod.env_devices[0].open_count != 0)
            fail("record left held");
        if (refused_plain) {
            breach(std::to_string(blocks) + " blocks, " + std::to_string(good) + " good, save " +
                   std::to_string(save) + ": refused with no fault armed and every read working");
            refused_plain = 0;
        }

        std::string got;
        checking = true;
        const bool loaded = load_list(&got);
        checking = false;
        if (good < 2)
            continue;  // one good block: a failed save may erase the only copy
        if (one_usable || (ecc_erased && !wholelist::kStrict)) {
            // Rules left one block that takes a copy (the others fail
            // their reads with -EBADMSG even after the erase): the newest
            // copy's block is rewritten as the only one, where a failed
            // save may lose the copy, as with one good block.  Follow the
            // load.  (While the store erased such a block whatever its
            // bytes, the losses of that were counted here too.)
            one_usable = false;
            ecc_erased = false;
            any = loaded;
            expect.reset(parse_list(got));
            continue;
        }
        ecc_erased = false;
        bool allowed = loaded ? any && expect.loaded(parse_list(got)) : !any;
        if (!allowed) {
            const std::string what = std::to_string(blocks) + " blocks, " + std::to_string(good) +
                                     " good, after save " + std::to_string(save) + " (result " + std::to_string(r) +
                                     "): loaded " + (loaded ? "\"" + got + "\"" : "nothing") + ", want " +
                                     (any ? "\"" + list_text(expect.acked()) + "\"" : "nothing") +
                                     " or a failed save's";
            if (loaded && any) {
                list_lost(what);
                expect.reset(parse_list(got));
            } else {
                breach(what);
            }
        }
    }
    return 0;
}
