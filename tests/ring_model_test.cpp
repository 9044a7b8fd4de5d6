// Model check of the save ring: the module's own ring_save() and
// select_block() over a model of the flash (one sequence byte and one save
// number per block), for every ring size in a range, with and without bad
// blocks, through several wraps of the sequence byte, with every failure
// kind injected at every flash operation of the saves of a bounded
// schedule, and reads that fail for a while and then work.  Every save
// writes a fresh value (a counter over several names), each block keeps the
// list of the copy in it, and after every save a load of the true flash
// contents (the flash reading again) must choose the copy of the last save
// that returned success, or of a later one that failed after storing its
// copy, and give that save's list whole.
//
// Size: ENV_RING_MODEL=full runs the whole domain (longer tails after each
// failure and more failure points; see kFull below); ENV_RING_MODEL_MAX
// overrides the largest ring size.  Each run prints its domain as a
// "PROOF ring-model ..." figure.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "../store/ring.h"
#include "proof.h"
#include "whole_list.h"

namespace {

enum Kind {
    IsbadError,       // block_isbad answers with an error
    EraseRefused,     // erase fails, the old bytes stay
    EraseAfterWork,   // erase erases, then reports failure
    WriteRefused,     // write fails, nothing programmed
    WriteAfterWork,   // write programs everything, then reports failure
    ShortAfterWork,   // write programs everything, reports a short length
    ShortPartial,     // write programs part, reports a short length
    WriteFailNoProbe, // write programs everything and fails; its read-back fails too
    EraseFailNoProbe, // erase fails leaving the old bytes; its read-back fails too
    CutBefore,        // power cut before the operation
    CutInErase,       // power cut part-way through an erase
    CutInEraseTorn,   // the same, the block left reading -EBADMSG until erased (real NAND)
    CutInWrite,       // power cut part-way through a write (torn page)
    CutInWriteTorn,   // the same, the page left reading -EBADMSG until its block is erased
    CutAfterWrite,    // power cut after the write programmed everything
    LoadReadOnce,     // the load cannot read a block; later reads work
    LoadReadOpen,     // the load and every read of that open fail on a block
    ReadsFail,        // a block's next k reads fail (-EIO, or -EBADMSG with its
                      // bytes intact or torn), then reads work
    EraseReadsFail,   // an erase fails leaving the data, and the block's next k
                      // reads fail, then work
    kKinds
};
const char *const kKindNames[kKinds] = {
    "isbad-error",  "erase-refused", "erase-after-work", "write-refused",  "write-after-work",
    "short-after-work", "short-partial", "write-fail-no-readback", "erase-fail-no-readback",
    "cut-before-op", "cut-in-erase", "cut-in-erase-ecc", "cut-in-write", "cut-in-write-ecc", "cut-after-write", "load-read-once",
    "load-read-open", "reads-fail", "erase-refused-reads-fail"};

// How the reads of a ReadsFail or EraseReadsFail block fail while they do.
enum ReadFault { ReadEio, ReadEccIntact, ReadEccTorn, kReadFaults };
const char *const kReadFaultNames[kReadFaults] = {"eio", "ebadmsg-intact", "ebadmsg-torn"};

using List = std::array<long, wholelist::kNames>;

bool applies(Kind k, char op)
{
    switch (k) {
    case IsbadError:
        return op == 'i';
    case EraseRefused:
    case EraseAfterWork:
    case EraseFailNoProbe:
    case CutInErase:
    case CutInEraseTorn:
    case EraseReadsFail:
        return op == 'e';
    case WriteRefused:
    case WriteAfterWork:
    case ShortAfterWork:
    case ShortPartial:
    case WriteFailNoProbe:
    case CutInWrite:
    case CutInWriteTorn:
    case CutAfterWrite:
        return op == 'w';
    case CutBefore:
        return true;
    default:
        return false;
    }
}

// The flash as it is, and the failure planned for the save under way.
struct Flash {
    int count = 0;
    std::vector<char> bad;
    std::vector<int> seq;  // valid copy's sequence byte, or -1
    std::vector<long> id;  // number of the save that wrote it
    std::vector<List> list;  // the list of the copy in it
    long write_id = 0;
    List write_list{};
    env_u8 write_seq = 0;
    long op = 0, fail_op = -1;
    Kind kind = kKinds;
    bool off = false, probes_fail = false, stored_now = false;
    int unreadable = -1;  // load-side failure
    bool unreadable_open = false;
    std::vector<char> torn;  // reads fail with -EBADMSG until erased
    std::vector<char> worn;  // reads fail with -EBADMSG, erased or not
    long probes = 0;
    std::string ops;      // the operations of the save, in order
    std::vector<char> tried;  // blocks this save chose to write
    bool tried_twice = false; // a block chosen twice in one save
    // Reads that fail for a while: the next fail_left[b] reads of block b
    // fail as fail_kind[b] says, later ones work.  A completed erase ends it.
    std::vector<int> fail_left;
    std::vector<char> fail_kind;
    int plan_reads = 0;            // EraseReadsFail: reads that fail after it
    ReadFault plan_fault = ReadEio;
    // In the open under way: a read failed (not counting torn and worn
    // blocks, which fail until or even after an erase), an erase failed
    // leaving the data.  A refusal is allowed only after one of them.
    bool read_failed = false, erase_failed = false;

    bool fires(long k) const { return k == fail_op; }
    // The start of an isbad, erase or write (`tag`): false when the power
    // is off or goes now, a cut planned before this operation.  *fired:
    // the planned failure falls on this operation.
    bool begin(char tag, bool *fired)
    {
        if (off)
            return false;
        *fired = fires(op++);
        ops += tag;
        if (*fired && kind == CutBefore) {
            off = true;
            return false;
        }
        return true;
    }
    void store(int b)
    {
        seq[static_cast<std::size_t>(b)] = write_seq;
        id[static_cast<std::size_t>(b)] = write_id;
        list[static_cast<std::size_t>(b)] = write_list;
        stored_now = true;
    }
};

Flash &F(void *c) { return *static_cast<Flash *>(c); }

int m_isbad(void *c, env_s32 b)
{
    Flash &f = F(c);
    bool fired;
    if (!f.begin('i', &fired) || (fired && f.kind == IsbadError))
        return -ENV_EIO;
    return f.bad[static_cast<std::size_t>(b)];
}

// One save tries each block at most once: prepare is called once per block
// the save chooses.
void m_prepare(void *c, env_s32 b, env_u8 s)
{
    Flash &f = F(c);
    f.write_seq = s;
    if (f.tried[static_cast<std::size_t>(b)])
        f.tried_twice = true;
    f.tried[static_cast<std::size_t>(b)] = 1;
}

int m_erase(void *c, env_s32 b)
{
    Flash &f = F(c);
    bool fired;
    if (!f.begin('e', &fired))
        return -ENV_EIO;
    auto &s = f.seq[static_cast<std::size_t>(b)];
    if (fired) {
        switch (f.kind) {
        case CutInErase:
            s = -1;  // partly erased: no valid copy
            f.off = true;
            return -ENV_EIO;
        case CutInEraseTorn:
            s = -1;
            f.torn[static_cast<std::size_t>(b)] = 1;
            f.off = true;
            return -ENV_EIO;
        case EraseRefused:
            f.erase_failed = true;
            return -ENV_EIO;
        case EraseFailNoProbe:
            f.erase_failed = true;
            f.probes_fail = true;
            return -ENV_EIO;
        case EraseReadsFail:
            f.erase_failed = true;
            f.fail_left[static_cast<std::size_t>(b)] = f.plan_reads;
            f.fail_kind[static_cast<std::size_t>(b)] = static_cast<char>(f.plan_fault);
            return -ENV_EIO;
        case EraseAfterWork:
            s = -1;
            f.torn[static_cast<std::size_t>(b)] = 0;
            return -ENV_EIO;
        default:
            break;
        }
    }
    s = -1;
    f.torn[static_cast<std::size_t>(b)] = 0;
    f.fail_left[static_cast<std::size_t>(b)] = 0;
    return 0;
}

int m_write(void *c, env_s32 b)
{
    Flash &f = F(c);
    bool fired;
    if (!f.begin('w', &fired))
        return -ENV_EIO;
    if (fired) {
        switch (f.kind) {
        case CutInWrite:
            f.off = true;
            return -ENV_EIO;  // torn: the block holds no valid copy
        case CutInWriteTorn:
            f.torn[static_cast<std::size_t>(b)] = 1;
            f.off = true;
            return -ENV_EIO;
        case CutAfterWrite:
            f.store(b);
            f.off = true;
            return -ENV_EIO;
        case WriteRefused:
            return -ENV_EIO;
        case WriteAfterWork:
            f.store(b);
            return -ENV_EIO;
        case WriteFailNoProbe:
            f.store(b);
            f.probes_fail = true;
            return -ENV_EIO;
        case ShortAfterWork:
            f.store(b);
            return -1;
        case ShortPartial:
            return -1;
        default:
            break;
        }
    }
    f.store(b);
    return 0;
}

// What one read of block b gives, as the block judge reports it: a read
// that fails with -EBADMSG still hands out the bytes, and bytes that pass
// the CRC are a copy (behind a marginal read or in a worn block alike);
// torn bytes fail it.  A read of a block whose reads fail for a while
// takes one of them.
int read_block(Flash &f, int b)
{
    const auto i = static_cast<std::size_t>(b);
    bool ecc = !f.worn.empty() && f.worn[i];
    if (f.fail_left[i] > 0) {
        f.fail_left[i]--;
        f.read_failed = true;
        if (f.fail_kind[i] == ReadEio)
            return ENV_RING_UNREADABLE;
        ecc = true;
    }
    if (f.torn[i])
        return ENV_RING_UNCORRECTABLE;
    return ecc && f.seq[i] < 0 ? ENV_RING_UNCORRECTABLE : f.seq[i];
}

int m_probe(void *c, env_s32 b)
{
    Flash &f = F(c);
    if (f.off)
        return ENV_RING_UNREADABLE;
    f.op++;
    f.ops += 'p';
    f.probes++;
    if (f.probes_fail || f.bad[static_cast<std::size_t>(b)] || (b == f.unreadable && f.unreadable_open)) {
        f.read_failed = true;
        return ENV_RING_UNREADABLE;
    }
    return read_block(f, b);
}

const env_ring_ops kOps = {m_isbad, m_prepare, m_erase, m_write, m_probe};

// What must be chosen, and what one open of the module knows.
struct World {
    Flash f;
    int good = 0;
    // the module's side
    bool open = false;
    std::vector<env_s32> table;
    struct env_ring ring {};
    env_s32 block = -1;
    env_u8 image_seq = 0;
    List list{};  // the open's list, its edits included
    // the expectation
    long last_ok = 0, ids = 0;
    wholelist::Expect<List> expect{List{}};
};

// A load of the true contents, as a board's bootloader or the next open
// would make it.
int truth(const Flash &f)
{
    std::vector<env_s32> t(static_cast<std::size_t>(f.count));
    for (int i = 0; i < f.count; i++)
        t[static_cast<std::size_t>(i)] =
            f.bad[static_cast<std::size_t>(i)] || f.torn[static_cast<std::size_t>(i)] ? -1 : f.seq[static_cast<std::size_t>(i)];
    return select_block(t.data(), f.count);
}

// The module's load (read_env's scan), with the planned read failure.
bool load(World &w)
{
    Flash &f = w.f;
    w.table.assign(static_cast<std::size_t>(f.count), -1);
    ring_reset(&w.ring, f.count);
    f.read_failed = false;
    f.erase_failed = false;
    for (int i = 0; i < f.count; i++) {
        if (f.bad[static_cast<std::size_t>(i)])
            continue;
        ring_note_good(&w.ring, i);
        if (i == f.unreadable) {
            f.read_failed = true;
            ring_note_unknown(&w.ring, i);
            continue;
        }
        const int v = read_block(f, i);
        if (v < -1) {
            ring_note_unknown(&w.ring, i);
            continue;
        }
        w.table[static_cast<std::size_t>(i)] = v;
    }
    w.ring.loaded = 1;
    w.block = select_block(w.table.data(), f.count);
    if (w.block < 0)
        return false;
    w.image_seq = static_cast<env_u8>(w.table[static_cast<std::size_t>(w.block)]);
    w.list = f.list[static_cast<std::size_t>(w.block)];
    w.expect.begin_open();
    w.open = true;
    return true;
}

struct Stats {
    long saves = 0, ok = 0, failed = 0, stored_failed = 0, refused = 0, injected = 0, loads = 0;
    long losses_one_block = 0, reseeds = 0, wraps = 0;
    long by_kind[kKinds] = {};
    long refused_after[kKinds + 1] = {};  // by the failure injected before (kKinds: none)
    Kind context = kKinds;
    long min_base_wraps = -1;
    long stuck = 0;  // refusals with every block readable (or found uncorrectable)
    long newer = 0;  // refusals after a re-read found a newer copy
    // The whole-list check: loads compared, lists lost (a load giving
    // another list than the last acknowledged one or a later failed save's).
    long list_checks = 0, lists_lost = 0;
    bool lost_now = false;  // a list was lost since the harness last looked
    // Refusals in an open where a read failed, where an erase failed
    // leaving the data, and where neither happened (a fault with two or
    // more good blocks).
    long refused_read = 0, refused_erase = 0, refused_readable = 0;
    long lost_by_kind[kKinds] = {};  // plans after which a list was lost
    struct Count {
        long plans = 0, lost = 0, refused = 0;
    };
    Count reads[kReadFaults][4] = {};  // ReadsFail plans by fault and target
    std::vector<std::string> trouble, lost_examples;
};

// One save (a fresh open unless `keep` and one is open), then the check.
// Returns the save's result.
int save_and_check(World &w, Stats &st, bool keep, const char *what, bool edit = true)
{
    Flash &f = w.f;
    if (!keep || !w.open) {
        w.open = false;
        st.loads++;
        if (!load(w)) {
            // Only a single good block can lose its copy; the board
            // would be flashed again.
            if (w.good != 1 && st.trouble.size() < 5)
                st.trouble.push_back(std::string(what) + ": no copy to load");
            st.reseeds++;
            int b = 0;
            while (f.bad[static_cast<std::size_t>(b)])
                b++;
            f.seq[static_cast<std::size_t>(b)] = 7;
            f.id[static_cast<std::size_t>(b)] = w.last_ok;
            f.list[static_cast<std::size_t>(b)] = w.expect.acked();
            if (!load(w))
                return -1;
        }
    }
    f.op = 0;
    f.off = false;
    f.probes_fail = false;
    f.stored_now = false;
    f.ops.clear();
    f.tried.assign(static_cast<std::size_t>(f.count), 0);
    f.tried_twice = false;
    f.write_id = ++w.ids;
    if (edit) {
        const auto name = static_cast<std::size_t>(f.write_id % wholelist::kNames);
        w.list[name] = f.write_id;
        w.expect.list()[name] = f.write_id;
    }
    f.write_list = w.list;
    const env_u8 before = w.image_seq;
    int r = ring_save(&kOps, &f, w.table.data(), f.count, &w.ring, &w.block, w.image_seq);
    w.expect.saved(r, r == ENV_RING_REFUSED);
    if (f.tried_twice && st.trouble.size() < 5)
        st.trouble.push_back(std::string(what) + ": a block tried twice in one save");
    // save_env() puts the image's sequence byte back after a failure.
    if (r == 0)
        w.image_seq = f.write_seq;
    st.saves++;
    if (r == 0) {
        st.ok++;
        w.last_ok = f.write_id;
        if (w.image_seq < before)
            st.wraps++;
    } else {
        st.failed++;
        if (f.stored_now)
            st.stored_failed++;
        // A refusal writes no copy (it may have erased stale copies first).
        if (r == ENV_RING_REFUSED ||
            (!f.off && f.ops.find('w') == std::string::npos && f.ops.find('e') == std::string::npos)) {
            st.refused++;
            st.refused_after[st.context]++;
            // Refusing is for an open that cannot read a block or has
            // learnt of a newer copy: with every block known (and two or
            // more good ones) a save must find one.
            if (w.ring.stale)
                st.newer++;
            else if (w.ring.nunknown == 0 && w.good > 1)
                st.stuck++;
            if (w.ring.nunknown == 0 && !w.ring.stale && w.good > 1 && st.trouble.size() < 5)
                st.trouble.push_back(std::string(what) + ": refused with every block readable");
            if (f.read_failed)
                st.refused_read++;
            else if (f.erase_failed)
                st.refused_erase++;
            else if (w.good > 1) {
                st.refused_readable++;
                if (st.trouble.size() < 5)
                    st.trouble.push_back(std::string(what) + ": refused in an open where every read and erase worked");
            }
        }
    }
    if (f.off || f.unreadable >= 0)
        w.open = false;  // the power went, or the open ends after its read failures
    f.unreadable = -1;
    f.unreadable_open = false;

    int t = truth(f);
    long got = t < 0 ? -1 : f.id[static_cast<std::size_t>(t)];
    bool lost = false;
    if (t < 0 && w.good == 1) {
        st.losses_one_block++;
        w.open = false;
    } else if (t < 0 || !w.expect.loaded(f.list[static_cast<std::size_t>(t)])) {
        // The whole list: a copy of a newer save built on an older list
        // passes the check below and fails this one.
        lost = true;
        st.lists_lost++;
        st.lost_now = true;
        if (st.lost_examples.size() < 5) {
            std::ostringstream s;
            s << what << ": save " << f.write_id << " returned " << r << ", a load chooses block " << t
              << " (save " << got << ") whose list is not the last acknowledged one (save " << w.last_ok << ")";
            st.lost_examples.push_back(s.str());
        }
        // Carry on from what the flash holds, so that one loss is counted once.
        if (t >= 0) {
            w.expect.reset(f.list[static_cast<std::size_t>(t)]);
            w.last_ok = got;
        }
    }
    st.list_checks++;
    // (A loss of the list is counted once, above.)
    if (!lost && got < w.last_ok && st.trouble.size() < 5 && !(t < 0 && w.good == 1)) {
        std::ostringstream s;
        s << what << ": save " << f.write_id << " returned " << r << ", last success " << w.last_ok
          << ", a load chooses block " << t << " (save " << got << ")";
        st.trouble.push_back(s.str());
    }
    return r;
}

struct Domain {
    int min_good, max_good;
    int tail;          // saves after each injected failure
    int points;        // failure points per ring size
    long saves;        // saves per ring size
};

enum Placement { NoBad, Spread, kPlacements };
const char *const kPlacementNames[] = {"none", "spread"};

// Bad blocks for a ring of `good` good blocks: none, or block 0 (for odd
// sizes), about one in 37 and the last block.
std::vector<char> bad_blocks(int good, Placement p)
{
    if (p == NoBad)
        return std::vector<char>(static_cast<std::size_t>(good), 0);
    std::vector<char> bad;
    int g = 0;
    for (int i = 0; g < good; i++) {
        bool b = (i == 0 && good % 2) || (i % 37 == 19);
        bad.push_back(b);
        g += !b;
    }
    bad.push_back(1);
    return bad;
}

// A partition of GOOD good blocks, bad ones placed by P, every block erased.
World erased_world(int good, Placement p)
{
    World w;
    w.good = good;
    w.f.bad = bad_blocks(good, p);
    w.f.count = static_cast<int>(w.f.bad.size());
    w.f.seq.assign(static_cast<std::size_t>(w.f.count), -1);
    w.f.id.assign(static_cast<std::size_t>(w.f.count), 0);
    w.f.list.assign(static_cast<std::size_t>(w.f.count), List{});
    w.f.torn.assign(static_cast<std::size_t>(w.f.count), 0);
    w.f.fail_left.assign(static_cast<std::size_t>(w.f.count), 0);
    w.f.fail_kind.assign(static_cast<std::size_t>(w.f.count), 0);
    return w;
}

// One failure planned at a save: a kind at an operation of it, a block the
// load cannot read, or reads of a block that fail for a while.
enum Target { TNewest, TFallback, TNext, TSame, kTargets };
const char *const kTargetNames[kTargets] = {"newest", "older", "after-newest", "same-list"};

struct Plan {
    Kind kind;
    long op;
    int unreadable;
    ReadFault fault = ReadEio;
    int reads = 0;         // reads that fail
    Target target = TNewest;
    int extra = 0;         // ReadsFail: 1 a block goes bad, 2 one is torn, 3 both
};

std::string describe(const Plan &pl)
{
    static const char *const extras[] = {"", " +bad", " +torn", " +bad+torn"};
    return std::string(kReadFaultNames[pl.fault]) + " x" + std::to_string(pl.reads) + " on the " +
           kTargetNames[pl.target] + " block" + extras[pl.extra];
}

// The reads that fail for a while and then work: -EIO, -EBADMSG with the
// block's bytes intact and -EBADMSG with them torn, 1 to 5 reads (the
// load's, the save's re-reads and the next open's), on the block of the
// newest copy (the load finds an older one), of the copy a load falls back
// to without it, on the block after the newest, and on the newest after a
// save of the same list; at 3 reads each also with a block going bad, a
// torn one (-EBADMSG until erased), and both.  Torn bytes hold no copy, so
// they go on blocks whose copy is not the newest.
void read_plans(std::vector<Plan> &plans)
{
    for (int f = 0; f < kReadFaults; f++)
        for (int t = 0; t < kTargets; t++) {
            if (f == ReadEccTorn && (t == TNewest || t == TSame))
                continue;
            for (int n = 1; n <= 5; n++)
                for (int x = 0; x < 4; x++)
                    if (x == 0 || n == 3)
                        plans.push_back({ReadsFail, -1, -1, static_cast<ReadFault>(f), n, static_cast<Target>(t), x});
        }
}

// The next good block after b in ring order, -1 when there is none.
int next_good(const Flash &f, int b)
{
    for (int s = 1; s <= f.count; s++) {
        int c = (b + s) % f.count;
        if (!f.bad[static_cast<std::size_t>(c)])
            return c;
    }
    return -1;
}

// Sets up a ReadsFail plan on world v: false when the ring is too small
// for it.
bool apply_read_plan(World &v, Stats &st, const Plan &pl, const std::string &what)
{
    Flash &f = v.f;
    if (pl.target == TSame) {
        // The newest copy's list saved once more, unchanged: two blocks
        // hold the same list, the newer one fails to read.
        if (v.good < 2)
            return false;
        save_and_check(v, st, false, (what + " (the unchanged save)").c_str(), false);
    }
    World l = v;
    l.open = false;
    if (!load(l))
        return false;
    const int newest = l.block;
    std::vector<env_s32> t = l.table;
    t[static_cast<std::size_t>(newest)] = -1;
    const int fallback = select_block(t.data(), f.count);
    int x = -1;
    switch (pl.target) {
    case TNewest:
    case TSame:
        x = newest;
        break;
    case TFallback:
        x = fallback;
        break;
    case TNext:
        x = next_good(f, newest);
        break;
    default:
        break;
    }
    if (x < 0 || (x == newest && pl.target != TNewest && pl.target != TSame))
        return false;
    // The other blocks of the plan: neither x, nor the newest copy, nor
    // the one a load falls back to.
    auto other = [&](int from) {
        for (int b = next_good(f, from), n = 0; b >= 0 && n < f.count; b = next_good(f, b), n++)
            if (b != x && b != newest && b != fallback)
                return b;
        return -1;
    };
    int bad = -1;
    if (pl.extra & 1) {
        bad = other(x);
        if (bad < 0 || v.good < 4)
            return false;
        f.bad[static_cast<std::size_t>(bad)] = 1;
        v.good--;
    }
    if (pl.extra & 2) {
        const int torn = other(bad >= 0 ? bad : x);
        if (torn < 0 || v.good < 4)
            return false;
        f.seq[static_cast<std::size_t>(torn)] = -1;
        f.torn[static_cast<std::size_t>(torn)] = 1;
    }
    if (pl.fault == ReadEccTorn)
        f.seq[static_cast<std::size_t>(x)] = -1;  // torn bytes fail the CRC
    f.fail_left[static_cast<std::size_t>(x)] = pl.reads;
    f.fail_kind[static_cast<std::size_t>(x)] = static_cast<char>(pl.fault);
    v.open = false;
    return true;
}

// One ring size: the base run through the wraps, and at each failure point
// every kind at every operation of that save, each followed by a tail.
void run_size(int good, Placement p, const Domain &d, Stats &st)
{
    World w = erased_world(good, p);
    int first = 0;
    while (w.f.bad[static_cast<std::size_t>(first)])
        first++;
    w.f.seq[static_cast<std::size_t>(first)] = 250;  // the byte wraps early

    const int ring = std::min(good, ENV_RING_MAX);
    std::vector<long> points;
    for (int k = 0; k < d.points; k++)
        points.push_back((static_cast<long>(ring) * (k + 1) - 1 + k * 7) % std::max(1L, d.saves - d.tail));
    std::sort(points.begin(), points.end());

    long base_wraps = 0;
    for (long i = 0; i < d.saves; i++) {
        const bool keep = i % 3 == 2;
        if (std::binary_search(points.begin(), points.end(), i)) {
            // The uncut save shows the operations to fail.
            World probe_run = w;
            Stats scratch;
            save_and_check(probe_run, scratch, keep, "probe");
            const std::string ops = probe_run.f.ops;
            std::vector<Plan> plans;
            for (int k = 0; k < kKinds; k++)
                for (std::size_t o = 0; o < ops.size(); o++) {
                    if (!applies(static_cast<Kind>(k), ops[o]))
                        continue;
                    if (k != EraseReadsFail) {
                        plans.push_back({static_cast<Kind>(k), static_cast<long>(o), -1});
                        continue;
                    }
                    for (ReadFault rf : {ReadEio, ReadEccIntact})
                        for (int n = 1; n <= 3; n++)
                            plans.push_back({EraseReadsFail, static_cast<long>(o), -1, rf, n});
                }
            // Read failures in the load: the newest copy, its neighbours
            // and the first and last good blocks.
            World l = w;
            l.open = false;
            load(l);
            std::vector<int> blocks = {l.block};
            for (int delta : {-1, 1, 2}) {
                int b = l.block;
                for (int s = 0; s < std::abs(delta); s++) {
                    do
                        b = (b + (delta > 0 ? 1 : w.f.count - 1)) % w.f.count;
                    while (w.f.bad[static_cast<std::size_t>(b)]);
                }
                blocks.push_back(b);
            }
            blocks.push_back(first);
            for (int b : blocks)
                for (Kind k : {LoadReadOnce, LoadReadOpen})
                    plans.push_back({k, -1, b});
            read_plans(plans);
            for (const auto &pl : plans) {
                World v = w;
                std::string what = std::string(kKindNames[pl.kind]) + " at op " + std::to_string(pl.op) +
                                   " (" + ops + ") of save " + std::to_string(i) + ", ring " +
                                   std::to_string(good) + ", bad " + kPlacementNames[p];
                if (pl.kind == ReadsFail) {
                    what += " " + describe(pl);
                    if (!apply_read_plan(v, st, pl, what))
                        continue;
                }
                v.f.fail_op = pl.op;
                v.f.kind = pl.kind;
                v.f.plan_reads = pl.reads;
                v.f.plan_fault = pl.fault;
                if (pl.kind == EraseReadsFail)
                    what += std::string(" (") + kReadFaultNames[pl.fault] + " x" + std::to_string(pl.reads) + ")";
                if (pl.unreadable >= 0) {
                    v.f.unreadable = pl.unreadable;
                    v.f.unreadable_open = pl.kind == LoadReadOpen;
                }
                st.context = pl.kind;
                st.lost_now = false;
                const long refused_before = st.refused;
                save_and_check(v, st, pl.unreadable < 0 && pl.kind != ReadsFail && keep, what.c_str());
                v.f.fail_op = -1;
                v.f.kind = kKinds;
                st.injected++;
                st.by_kind[pl.kind]++;
                // The saves after it, the first in the same open.
                for (int t = 0; t < d.tail; t++)
                    save_and_check(v, st, t == 0 || t % 3 == 2, what.c_str());
                st.context = kKinds;
                st.lost_by_kind[pl.kind] += st.lost_now;
                if (pl.kind == ReadsFail) {
                    auto &c = st.reads[pl.fault][pl.target];
                    c.plans++;
                    c.lost += st.lost_now;
                    c.refused += st.refused - refused_before;
                }
            }
        }
        const env_u8 before = w.image_seq;
        save_and_check(w, st, keep, "base run");
        base_wraps += w.image_seq < before;
    }
    if (st.min_base_wraps < 0 || base_wraps < st.min_base_wraps)
        st.min_base_wraps = base_wraps;
}

Domain domain()
{
    const bool full = std::string(std::getenv("ENV_RING_MODEL") ? std::getenv("ENV_RING_MODEL") : "") == "full";
    Domain d;
    d.min_good = 1;
    d.max_good = static_cast<int>(proof::env_number("ENV_RING_MODEL_MAX", 1100));
    d.tail = full ? ENV_RING_MAX + 12 : 6;
    d.points = full ? 6 : 2;
    d.saves = 3 * 256 + 16;
    return d;
}

// Ring sizes are split over several tests so that ctest runs them side by
// side.
class RingModel : public ::testing::TestWithParam<int> {};

TEST_P(RingModel, ALoadChoosesTheLastStoredCopy)
{
    const Domain d = domain();
    const int shards = 8;
    Stats st;
    long sizes = 0;
    int lo = -1, hi = -1;
    for (int good = d.min_good; good <= d.max_good; good++) {
        if (good % shards != GetParam())
            continue;
        for (int p = 0; p < kPlacements; p++)
            run_size(good, static_cast<Placement>(p), d, st);
        sizes++;
        lo = lo < 0 ? good : lo;
        hi = good;
        if (!st.trouble.empty())
            break;
    }
    std::ostringstream kinds, reads;
    for (int k = 0; k < kKinds; k++)
        kinds << (k ? "," : "") << kKindNames[k] << ":" << st.by_kind[k] << "/" << st.refused_after[k] << "/"
              << st.lost_by_kind[k];
    for (int f = 0; f < kReadFaults; f++)
        for (int t = 0; t < kTargets; t++)
            if (st.reads[f][t].plans)
                reads << (f || t ? "," : "") << kReadFaultNames[f] << "@" << kTargetNames[t] << ":"
                      << st.reads[f][t].plans << "/" << st.reads[f][t].refused << "/" << st.reads[f][t].lost;
    std::ostringstream fig;
    fig << "ring-model shard=" << GetParam() << "/" << shards << " good=" << lo << ".." << hi
        << "(every " << shards << "th) sizes=" << sizes << " bad=none,spread saves=" << st.saves
        << " seq_wraps=" << st.wraps << " min_wraps_per_size=" << st.min_base_wraps << " ok=" << st.ok << " failed=" << st.failed
        << " stored_but_failed=" << st.stored_failed << " refused=" << st.refused << " refused_newer=" << st.newer
        << " stuck=" << st.stuck << " loads=" << st.loads
        << " injected=" << st.injected << " tail=" << d.tail << " points=" << d.points
        << " one_block_losses=" << st.losses_one_block << " wrong=" << st.trouble.size()
        << " list_checks=" << st.list_checks << " lists_lost=" << st.lists_lost
        << " refused_read_failed=" << st.refused_read << " refused_erase_failed=" << st.refused_erase
        << " refused_readable=" << st.refused_readable
        << " kinds(injected/refused/plans_losing_a_list)=" << kinds.str()
        << " reads_fail(plans/refused/plans_losing_a_list)=" << reads.str();
    proof::figure(fig.str());
    for (const auto &t : st.trouble)
        ADD_FAILURE() << t;
    // The whole list: every load gives the last acknowledged list.
    if (wholelist::kStrict) {
        EXPECT_EQ(st.lists_lost, 0) << (st.lost_examples.empty() ? "" : st.lost_examples[0]);
    }
    // Without a failure every save finds its block, and so does every save
    // of an open that could read every block.
    EXPECT_EQ(st.refused_after[kKinds], 0);
    EXPECT_EQ(st.stuck, 0);
    EXPECT_EQ(st.refused_readable, 0) << "a refusal in an open where every read and erase worked";
    EXPECT_GE(st.min_base_wraps, 3) << "the sequence byte wraps three times for every size";
}

INSTANTIATE_TEST_SUITE_P(Shards, RingModel, ::testing::Range(0, 8));

// ---- pre-filled histories ------------------------------------------------
//
// The saves of one module from an empty ring are not all a partition can
// hold: a board that ran an older module, another writer or a programmer
// leaves any history.  Each ring size starts from pre-filled tables and
// saves through a ring and more; with every block readable no save may be
// refused, and every load must choose the last stored copy.

enum History { Plain, Random, Sparse, AllSame, Descending, Steps9, Wrapping, Beyond, OnlyBeyond, kHistories };
const char *const kHistoryNames[kHistories] = {"plain", "random", "sparse", "all-same", "descending",
                                               "steps-of-9", "wrapping-chains", "beyond-ring",
                                               "only-beyond-ring"};

// The block after the 248th good one (count when there is none).
int ring_end_of(const std::vector<char> &bad)
{
    int g = 0;
    for (std::size_t i = 0; i < bad.size(); i++)
        if (!bad[i] && ++g == ENV_RING_MAX)
            return static_cast<int>(i) + 1;
    return static_cast<int>(bad.size());
}

void fill_history(Flash &f, History h, unsigned seed)
{
    std::mt19937 rng(seed);
    const int end = ring_end_of(f.bad);
    int chain = 0, at = 0;
    for (int i = 0; i < f.count; i++) {
        int v = -1;
        switch (h) {
        case Plain:  // what the plain ring leaves after a lap: block i holds i mod 256
            v = i % 256;
            break;
        case Random:
            v = static_cast<int>(rng() % 256);
            break;
        case Sparse:
            v = rng() % 8 == 0 ? static_cast<int>(rng() % 256) : -1;
            break;
        case AllSame:
            v = 126;
            break;
        case Descending:
            v = (255 - i) & 255;
            break;
        case Steps9:
            v = (9 * i) & 255;
            break;
        case Wrapping:  // runs of consecutive bytes, each from a random start
            if (chain == 0) {
                chain = 1 + static_cast<int>(rng() % 40);
                at = static_cast<int>(rng() % 256);
            }
            v = at++ & 255;
            chain--;
            break;
        case Beyond:  // a chain through the ring that goes on past its end
            v = (i + 200) & 255;
            break;
        case OnlyBeyond:
            v = i >= end ? i & 255 : -1;
            break;
        default:
            break;
        }
        f.seq[static_cast<std::size_t>(i)] = v;
        // Each copy of the history holds a list of its own.
        f.list[static_cast<std::size_t>(i)] = List{-1 - i};
    }
}

// Torn blocks (reads fail with -EBADMSG until erased): the block after the
// newest copy, the first good block and about one in 194; worn ones (reads
// fail so even after an erase): the second block after the newest copy
// and about one in 194, half-way between the torn ones.
void tear_blocks(Flash &f)
{
    f.worn.assign(static_cast<std::size_t>(f.count), 0);
    std::vector<env_s32> t(static_cast<std::size_t>(f.count));
    for (int i = 0; i < f.count; i++)
        t[static_cast<std::size_t>(i)] = f.bad[static_cast<std::size_t>(i)] ? -1 : f.seq[static_cast<std::size_t>(i)];
    const int newest = select_block(t.data(), f.count);
    auto tear = [&](int b) {
        if (b >= 0 && b < f.count && b != newest && !f.bad[static_cast<std::size_t>(b)])
            f.torn[static_cast<std::size_t>(b)] = 1;
    };
    auto wear = [&](int b) {
        if (b >= 0 && b < f.count && b != newest && !f.bad[static_cast<std::size_t>(b)] &&
            !f.torn[static_cast<std::size_t>(b)])
            f.worn[static_cast<std::size_t>(b)] = 1;
    };
    tear(newest + 1);
    for (int b = 0; b < f.count; b++)
        if (!f.bad[static_cast<std::size_t>(b)]) {
            tear(b);
            break;
        }
    wear(newest + 2);
    for (int b = 50, k = 0; b < f.count; b += 97, k++) {
        if (k % 2)
            wear(b);
        else
            tear(b);
    }
}

struct HistoryStats {
    long runs = 0, saves = 0, ok = 0, refused = 0, wrong = 0, torn = 0, worn = 0, erased = 0;
    long list_checks = 0, lists_lost = 0;
    std::vector<std::string> trouble, lost_examples;
};

// Counts erases of a save: a history run notes how many stale copies it
// takes to get through.
void run_history(int good, Placement p, bool torn, History h, HistoryStats &hs)
{
    World w = erased_world(good, p);
    fill_history(w.f, h, static_cast<unsigned>(good * 131 + h * 7 + p * 3 + torn));
    if (truth(w.f) < 0) {  // nothing to load: a first copy, as create writes
        int b = 0;
        while (w.f.bad[static_cast<std::size_t>(b)])
            b++;
        w.f.seq[static_cast<std::size_t>(b)] = 0;
    }
    if (torn)
        tear_blocks(w.f);
    w.expect.reset(w.f.list[static_cast<std::size_t>(truth(w.f))]);
    for (char t : w.f.torn)
        hs.torn += t;
    for (char t : w.f.worn)
        hs.worn += t;
    Stats st;
    const long saves = std::min(good, ENV_RING_MAX) + 16;
    const std::string what = std::string(kHistoryNames[h]) + " history, ring " + std::to_string(good) + ", bad " +
                             kPlacementNames[p] + (torn ? ", torn blocks" : "");
    for (long i = 0; i < saves; i++) {
        w.f.ops.clear();
        save_and_check(w, st, i % 3 != 0, what.c_str());
        hs.erased += static_cast<long>(std::count(w.f.ops.begin(), w.f.ops.end(), 'e')) -
                     static_cast<long>(std::count(w.f.ops.begin(), w.f.ops.end(), 'w'));
    }
    hs.runs++;
    hs.saves += st.saves;
    hs.ok += st.ok;
    hs.refused += st.refused;
    hs.wrong += static_cast<long>(st.trouble.size());
    hs.list_checks += st.list_checks;
    hs.lists_lost += st.lists_lost;
    for (const auto &t : st.trouble)
        if (hs.trouble.size() < 5)
            hs.trouble.push_back(t);
    for (const auto &t : st.lost_examples)
        if (hs.lost_examples.size() < 5)
            hs.lost_examples.push_back(t);
}

bool key_size(int good)
{
    return good <= 12 || (good >= 246 && good <= 258) || (good >= 504 && good <= 514) ||
           (good >= 1022 && good <= 1025) || good == 1100;
}

class RingHistory : public ::testing::TestWithParam<int> {};

// Every ring size 1..max; the key sizes (small rings, where the ring, the
// sequence byte and 256/512/1,024-block partitions meet) with every history
// and every placement, the others with two combinations each in rotation,
// so that each combination covers sizes spread over the whole range.
// ENV_RING_HISTORY=full runs every combination at every size.
TEST_P(RingHistory, NoSaveRefusedOnAReadablePartition)
{
    const bool full = std::string(std::getenv("ENV_RING_HISTORY") ? std::getenv("ENV_RING_HISTORY") : "") == "full";
    const int max_good = static_cast<int>(proof::env_number("ENV_RING_MODEL_MAX", 1100));
    const int shards = 8, combos = kHistories * kPlacements * 2;
    HistoryStats hs;
    long sizes = 0, key = 0;
    for (int good = 1; good <= max_good; good++) {
        if (good % shards != GetParam())
            continue;
        sizes++;
        const bool all = full || key_size(good);
        key += key_size(good);
        for (int c = 0; c < combos; c++) {
            if (!all && c != good % combos && c != (good + combos / 2 + 1) % combos)
                continue;
            run_history(good, static_cast<Placement>(c / 2 % kPlacements), c % 2, static_cast<History>(c / (2 * kPlacements)), hs);
        }
        if (!hs.trouble.empty())
            break;
    }
    std::ostringstream names;
    for (int h = 0; h < kHistories; h++)
        names << (h ? "," : "") << kHistoryNames[h];
    std::ostringstream fig;
    fig << "ring-history shard=" << GetParam() << "/" << shards << " good=1.." << max_good << "(every " << shards
        << "th) sizes=" << sizes << " all_combinations_at=" << (full ? sizes : key) << " histories=" << names.str()
        << " bad=none,spread torn=without,with runs=" << hs.runs << " saves=" << hs.saves << " ok=" << hs.ok
        << " refused=" << hs.refused << " stale_erases=" << hs.erased << " torn_blocks=" << hs.torn
        << " worn_blocks=" << hs.worn
        << " wrong=" << hs.wrong << " list_checks=" << hs.list_checks << " lists_lost=" << hs.lists_lost;
    proof::figure(fig.str());
    for (const auto &t : hs.trouble)
        ADD_FAILURE() << t;
    EXPECT_EQ(hs.refused, 0);
    if (wholelist::kStrict) {
        EXPECT_EQ(hs.lists_lost, 0) << (hs.lost_examples.empty() ? "" : hs.lost_examples[0]);
    }
}

INSTANTIATE_TEST_SUITE_P(Shards, RingHistory, ::testing::Range(0, 8));

}  // namespace
