// The argument above choose_block() (store/ring.cpp), checked over every
// table of small rings: while the load's walk stops short of every block it
// could not read, the copy it loaded is the one a load that could read them
// all picks, whatever they hold; while the walk reaches one, some content of
// that block makes such a load pick another copy, so refusing is needed;
// and a save that is not refused writes where such a load picks its copy,
// whatever the unknown blocks hold.
//
// Domain: 1 to 6 blocks, each erased or holding one of the sequence bytes
// below (steps inside and past the window, and a wrap), one or two of them
// unknown, each of those holding any of the same contents.
#include <gtest/gtest.h>

#include <vector>

#include "env.h"

namespace {

const env_s32 kContents[] = {-1, 0, 1, 8, 9, 120, 255};
constexpr int kKinds = sizeof kContents / sizeof kContents[0];

// Every table of n blocks over kContents, as an odometer.
bool next_table(std::vector<int> &digit)
{
    for (auto &d : digit) {
        if (++d < kKinds)
            return true;
        d = 0;
    }
    return false;
}

std::vector<env_s32> table_of(const std::vector<int> &digit)
{
    std::vector<env_s32> t;
    for (int d : digit)
        t.push_back(kContents[d]);
    return t;
}

// The flash of a save: the known blocks as the table says, the unknown ones
// failing every read.
struct Model {
    std::vector<env_s32> flash;
    std::vector<bool> unknown;
    env_s32 written = -1;
    int wseq = -1;
    env_u8 pending = 0;
};

int m_isbad(void *, env_s32) { return 0; }
void m_prepare(void *c, env_s32, env_u8 s) { static_cast<Model *>(c)->pending = s; }
int m_erase(void *c, env_s32 b)
{
    auto *m = static_cast<Model *>(c);
    EXPECT_FALSE(m->unknown[static_cast<std::size_t>(b)]) << "an unknown block erased";
    m->flash[static_cast<std::size_t>(b)] = -1;
    return 0;
}
int m_write(void *c, env_s32 b)
{
    auto *m = static_cast<Model *>(c);
    m->flash[static_cast<std::size_t>(b)] = m->pending;
    m->written = b;
    m->wseq = m->pending;
    return 0;
}
int m_probe(void *c, env_s32 b)
{
    auto *m = static_cast<Model *>(c);
    return m->unknown[static_cast<std::size_t>(b)] ? ENV_RING_UNREADABLE : m->flash[static_cast<std::size_t>(b)];
}
const env_ring_ops kOps = {m_isbad, m_prepare, m_erase, m_write, m_probe};

// Every way to fill the unknown blocks of `known` (which holds -1 there).
template <class F>
void each_filling(const std::vector<env_s32> &known, const std::vector<int> &unknown, F f)
{
    std::vector<int> d(unknown.size(), 0);
    do {
        std::vector<env_s32> t = known;
        for (std::size_t i = 0; i < unknown.size(); i++)
            t[static_cast<std::size_t>(unknown[i])] = kContents[d[i]];
        f(t);
    } while (next_table(d));
}

struct Counts {
    long tables = 0, certain = 0, uncertain = 0, saved = 0, other = 0;
};

void check(const std::vector<env_s32> &truth, const std::vector<int> &unknown, Counts *n)
{
    const env_s32 count = static_cast<env_s32>(truth.size());
    std::vector<env_s32> known = truth;
    env_ring r;
    ring_reset(&r, count);
    for (env_s32 b = 0; b < count; b++)
        ring_note_good(&r, b);
    for (int u : unknown) {
        known[static_cast<std::size_t>(u)] = -1;
        ring_note_unknown(&r, u);
    }
    r.loaded = 1;
    const env_s32 loaded = select_block(known.data(), count);
    if (loaded < 0)
        return;  // nothing to load: no open, no save
    n->tables++;
    env_ring_walk w;
    ring_walk(known.data(), count, &r, -1, -1, &w);
    if (!w.uncertain) {
        n->certain++;
        // The loaded copy is what a load that could read everything picks.
        each_filling(known, unknown, [&](const std::vector<env_s32> &t) {
            ASSERT_EQ(select_block(t.data(), count), loaded);
        });
    } else {
        n->uncertain++;
        // Some content of the block the walk reached changes the choice.
        bool differs = false;
        each_filling(known, unknown, [&](const std::vector<env_s32> &t) {
            differs = differs || select_block(t.data(), count) != loaded;
        });
        ASSERT_TRUE(differs) << "a refusal that no content of block " << w.end << " needs";
    }
    // The save: refused exactly while the walk is uncertain; otherwise its
    // copy is what a full load picks, whatever the unknown blocks hold.
    Model m;
    m.flash = known;
    m.unknown.assign(truth.size(), false);
    for (int u : unknown)
        m.unknown[static_cast<std::size_t>(u)] = true;
    std::vector<env_s32> seq = known;
    env_s32 block = loaded;
    const int res = ring_save(&kOps, &m, seq.data(), count, &r, &block, static_cast<env_u8>(known[static_cast<std::size_t>(loaded)]));
    if (w.uncertain) {
        ASSERT_EQ(res, ENV_RING_REFUSED);
        ASSERT_EQ(m.written, -1);
        return;
    }
    if (res != 0) {
        // No block may take the copy: every other block unknown, or the
        // only candidates' walks reach one.
        ASSERT_EQ(res, ENV_RING_REFUSED);
        n->other++;
        return;
    }
    n->saved++;
    ASSERT_GE(m.written, 0);
    each_filling(m.flash, unknown, [&](const std::vector<env_s32> &t) {
        ASSERT_EQ(select_block(t.data(), count), m.written);
    });
}

TEST(RingRule, TheLoadedCopyIsTheNewestExactlyWhileTheWalkStopsShortOfUnknownBlocks)
{
    Counts n;
    for (int blocks = 1; blocks <= 6; blocks++) {
        std::vector<int> digit(static_cast<std::size_t>(blocks), 0);
        do {
            const auto truth = table_of(digit);
            // The unknown blocks' contents are filled in by check().
            for (int u = 0; u < blocks; u++) {
                if (truth[static_cast<std::size_t>(u)] != -1)
                    continue;
                check(truth, {u}, &n);
                for (int v = u + 1; v < blocks; v++)
                    if (truth[static_cast<std::size_t>(v)] == -1)
                        check(truth, {u, v}, &n);
                if (HasFatalFailure())
                    return;
            }
        } while (next_table(digit));
    }
    // The domain really has both kinds, and saves.
    EXPECT_GT(n.certain, 0);
    EXPECT_GT(n.uncertain, 0);
    EXPECT_GT(n.saved, 0);
    std::printf("tables %ld certain %ld (saved %ld, refused %ld) uncertain %ld\n", n.tables, n.certain, n.saved,
                n.other, n.uncertain);
}

}  // namespace
