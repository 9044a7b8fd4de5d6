// A read that failed is not an answer: a block the module could not read
// may hold the newest copy, and no save may be made on an older list while
// it might.  Every save here sets a fresh name, and the list a load returns
// is compared whole with the last acknowledged one: the list of the save
// acknowledged before it plus its own line.
#include <random>

#include "envtest.h"

using namespace envtest;

namespace {

class Unread : public EnvTest {
protected:
    // One open of the bulk minor, one line, one save.  The list grows by
    // the line when the save is acknowledged.
    long set(const std::string &line)
    {
        int err = 0;
        const auto res = write_pieces(3, {line}, &err);
        EXPECT_EQ(err, 0) << line;
        if (res.size() == 1 && res[0] == static_cast<long>(line.size()))
            acked_ += line;
        return res.empty() ? err : res[0];
    }
    // A copy of the list as the history left it, planted in block b.
    void plant_list(int block, std::uint8_t seq)
    {
        plant_copy(block, lines_of(acked_), seq);
    }
    static std::vector<std::string> lines_of(const std::string &text)
    {
        std::vector<std::string> v;
        std::size_t p = 0;
        for (std::size_t q; (q = text.find('\n', p)) != std::string::npos; p = q + 1)
            v.push_back(text.substr(p, q - p));
        return v;
    }
    long ok(const std::string &line) const { return static_cast<long>(line.size()); }

    std::string acked_;  // the last acknowledged list, as text
};

// ---- a save over a block that could not be read ------------------------

// History: blocks 0 .. m-1 hold the copies of m saves, each adding a line;
// the acknowledged save `a=acked` goes to block m.  Then block m's reads
// fail for a while.  While the load's walk reaches it, block m may hold a
// copy that goes on with the chain, so the save refuses, writing nothing;
// once it reads again a load returns the acknowledged list whole, and the
// next save adds to it.  Reads that fail for a while and then work in the
// same open (the save's re-read) or that fail with -EBADMSG but hand out
// the intact copy are answers, and the save goes on from the newest list.
struct BehindCase {
    const char *name;
    int blocks;
    int m;  // the block of the acknowledged copy
    sim::Fault (*fault)(int block);
    bool refused;  // the save while it fails
    const char *line;  // logged at level 0 ("" none)
};

sim::Fault eio_forever(int b) { return sim::read_fails_for(b, 0); }
sim::Fault eio_twice(int b) { return sim::read_fails_for(b, 2); }
sim::Fault eio_once(int b) { return sim::read_fails_for(b, 1); }
sim::Fault timeout_twice(int b) { return sim::read_fails_for(b, 2, -110); }
sim::Fault ecc_intact(int b) { return sim::read_uncorrectable_for(b, 0); }
sim::Fault ecc_torn_twice(int b) { return sim::read_garbled_for(b, 2); }
sim::Fault ecc_torn_once(int b) { return sim::read_garbled_for(b, 1); }

class NewerBehind : public Unread, public ::testing::WithParamInterface<BehindCase> {};

TEST_P(NewerBehind, NoSaveIsMadeOnAnOlderList)
{
    const auto &c = GetParam();
    auto &nand = make_flash(c.blocks, kErase16K);
    for (int b = 0; b < c.m; b++) {
        acked_ += "h" + std::to_string(b) + "=" + std::to_string(b) + "\n";
        plant_list(b, static_cast<std::uint8_t>(b));
    }
    start();
    ASSERT_EQ(set("a=acked\n"), ok("a=acked\n"));
    ASSERT_EQ(block_entries(c.m), lines_of(acked_)) << "the history puts the save in block " << c.m;
    const std::string before = acked_;
    nand.add_fault(c.fault(c.m));
    nand.reset_counters();
    sim::clear_log();
    const long r = set("b=2\n");
    if (c.refused) {
        EXPECT_EQ(r, ENV_RING_REFUSED);
        EXPECT_EQ(nand.counters().erase + nand.counters().write, 0);
        EXPECT_EQ(acked_, before);
    } else {
        EXPECT_EQ(r, ok("b=2\n"));
    }
    if (*c.line) {
        EXPECT_TRUE(log_has(c.line)) << sim::log_text();
    }
    nand.clear_faults();
    EXPECT_EQ(read_text(), acked_);
    EXPECT_EQ(set("c=3\n"), ok("c=3\n"));
    EXPECT_EQ(read_text(), acked_);
}

INSTANTIATE_TEST_SUITE_P(Table, NewerBehind, ::testing::Values(
    // The three blocks: block 1 loaded, block 2 unknown.
    BehindCase{"ThreeBlocksEioForever", 3, 2, eio_forever, true,
               "save_env: cannot save: block 2 could not be read and may hold a newer copy"},
    BehindCase{"ThreeBlocksEioTwice", 3, 2, eio_twice, true,
               "save_env: cannot save: block 2 could not be read and may hold a newer copy"},
    BehindCase{"ThreeBlocksTimeoutTwice", 3, 2, timeout_twice, true,
               "save_env: cannot save: block 2 could not be read and may hold a newer copy"},
    BehindCase{"SecondBlockEioForever", 4, 1, eio_forever, true,
               "save_env: cannot save: block 1 could not be read and may hold a newer copy"},
    BehindCase{"LastOfEightEioTwice", 8, 7, eio_twice, true,
               "save_env: cannot save: block 7 could not be read and may hold a newer copy"},
    BehindCase{"MiddleOfEightEioForever", 8, 4, eio_forever, true,
               "save_env: cannot save: block 4 could not be read and may hold a newer copy"},
    // The save's re-read finds the newer copy: refused, the next open loads it.
    BehindCase{"ThreeBlocksEioOnce", 3, 2, eio_once, true,
               "save_env: block 2 is now the copy a load chooses, not the one loaded: nothing saved, open again"},
    BehindCase{"ThreeBlocksTornBytesTwice", 3, 2, ecc_torn_twice, true,
               "save_env: block 2 is now the copy a load chooses, not the one loaded: nothing saved, open again"},
    BehindCase{"EightBlocksTornBytesOnce", 8, 5, ecc_torn_once, true,
               "save_env: block 5 is now the copy a load chooses, not the one loaded: nothing saved, open again"},
    // Uncorrectable, the copy intact: the load takes it.
    BehindCase{"ThreeBlocksEccIntact", 3, 2, ecc_intact, false,
               "read_env: blk 2 read failed err -74, but its CRC is OK: copy taken"},
    BehindCase{"TwoBlocksEccIntact", 2, 1, ecc_intact, false,
               "read_env: blk 1 read failed err -74, but its CRC is OK: copy taken"}),
    [](const auto &info) { return std::string(info.param.name); });

// A block the load's walk never reaches cannot hold the last acknowledged
// copy, whatever it holds: block 2's older copy ends the chain at block 0,
// so block 3 may stay unreadable for good and the saves go on (into block
// 1, which the chain still stops after).  Even a copy in block 3 that would
// go on with the chain, were block 2 not there, changes nothing.
TEST_F(Unread, AnUnknownBlockTheWalkNeverReachesStopsNoSave)
{
    auto &nand = make_flash(4, kErase16K);
    acked_ = "a=5\n";
    plant_list(0, 5);
    plant_copy(2, {"a=3"}, 3);
    plant_copy(3, {"a=6"}, 6);
    nand.add_fault(sim::read_fails_for(3, 0));
    start();
    EXPECT_EQ(read_text(), acked_);
    EXPECT_EQ(set("b=1\n"), ok("b=1\n"));
    EXPECT_EQ(read_text(), acked_);
    nand.clear_faults();
    EXPECT_EQ(read_text(), acked_);
}

// ---- an intact copy read with an uncorrectable error ---------------------

// The newest copy's reads fail with -EBADMSG, the bytes handed out the whole
// copy (an error in the spare area, a marginal page): the load takes it and
// the save neither erases it nor writes an older list; the next save moves
// the list on, and once the block reads cleanly nothing was lost.  k: reads
// that fail so (0: every one).
class IntactCopy : public Unread, public ::testing::WithParamInterface<long> {};

TEST_P(IntactCopy, IsACopyAndIsNotErased)
{
    const long k = GetParam();
    auto &nand = make_flash(2, kErase16K);
    acked_ = "x=0\n";
    plant_list(0, 0);
    start();
    ASSERT_EQ(set("a=acked\n"), ok("a=acked\n"));
    ASSERT_EQ(block_entries(1), lines_of(acked_));
    nand.add_fault(sim::read_uncorrectable_for(1, k));
    set_level(1);
    sim::clear_log();
    EXPECT_EQ(read_text(), acked_);
    EXPECT_TRUE(log_has("read_env: blk 1 read failed err -74, but its CRC is OK: copy taken"));
    for (int i = 1; i <= 4; i++) {
        const std::string line = "s" + std::to_string(i) + "=" + std::to_string(i) + "\n";
        EXPECT_EQ(set(line), ok(line));
        EXPECT_EQ(read_text(), acked_) << "after " << line;
    }
    EXPECT_FALSE(log_has("save_env: erasing unreadable block 1"));
    nand.clear_faults();
    EXPECT_EQ(read_text(), acked_);
}

INSTANTIATE_TEST_SUITE_P(Reads, IntactCopy, ::testing::Values(1, 3, 5, 0),
                         [](const auto &info) { return "k" + std::to_string(info.param); });

// What a power cut leaves is different: a torn page's bytes fail the CRC,
// so the block holds no copy anyone can read.  With it the only other
// block, every save is still taken: the save erases the torn block and
// writes there.  The torn copy is the one being written (a save that was
// not acknowledged).
TEST_F(Unread, ATornBlockOnTwoBlocksTakesEverySave)
{
    for (int torn : {0, 1}) {
        SCOPED_TRACE("torn block " + std::to_string(torn));
        auto &nand = make_flash(2, kErase16K);
        acked_ = "x=0\n";
        plant_list(1 - torn, 40);
        auto cut = make_image({"x=0", "cut=1"}, 41);
        std::fill(cut.begin() + ENV_IMAGE_SIZE / 2, cut.end(), 0xFF);  // the rest never programmed
        put_raw(torn, cut);
        nand.set_torn(torn);
        start();
        for (int i = 1; i <= 6; i++) {
            const std::string line = "s" + std::to_string(i) + "=" + std::to_string(i) + "\n";
            EXPECT_EQ(set(line), ok(line));
            EXPECT_EQ(read_text(), acked_) << "after " << line;
        }
        EXPECT_FALSE(nand.is_torn(torn));
        stop();
        acked_.clear();
    }
}

// The read-back after a failed write meets the stored copy with an
// uncorrectable error: it is a copy (the write stored it), and the save's
// next attempt follows its sequence byte instead of erasing it and reusing
// 11: block 2 with 12, the same list.
TEST_F(Unread, ACopyReadBackUncorrectableIsFollowed)
{
    auto &nand = make_flash(3, kErase16K);
    acked_ = "a=1\n";
    plant_list(0, 10);
    start();
    ASSERT_EQ(open_held(3, ENV_FMODE_WRITE), 0);
    nand.add_fault([] { auto f = sim::write_fails_after_programming(1); f.once = true; return f; }());
    nand.add_fault(sim::read_uncorrectable_for(1, 1));
    ASSERT_EQ(set_env(rec().data, "b=2"), 0);
    EXPECT_EQ(save_env(&env_mod.store, rec().image, &rec().block), 0);
    EXPECT_EQ(env_mod.store.block_seq[1], 11);
    EXPECT_EQ(rec().block, 2);
    EXPECT_EQ(block_seq_byte(2), 12);
    EXPECT_EQ(block_entries(1), block_entries(2));
    ASSERT_EQ(set_env(rec().data, "c=3"), 0);
    EXPECT_EQ(save_env(&env_mod.store, rec().image, &rec().block), 0);
    release_held();
    EXPECT_EQ(read_text(), "a=1\nb=2\nc=3\n");
}

// ---- a failed erase, then reads that fail --------------------------------

// Four blocks with sequence bytes 4 5 2 3 (block 1 loaded).  The save goes
// to block 2, whose erase fails and leaves its old copy; the read-backs of
// block 2 fail.  The block is unknown then, not empty: the save's next
// attempt must not be placed as if it were (into block 3 after 5, where
// block 2's old copy ends the chain before it once it reads again); it
// keeps its copy's walk off block 2 (block 0 with 6).  The next save reads
// block 2 again and learns its copy; while it cannot, no block can take a
// copy that wins for certain (block 1 after 6 would be followed by the
// unknown block 2), and it refuses.
struct EraseCase {
    const char *name;
    sim::Fault (*reads)(int block);
    long second;  // the next save's result
};

sim::Fault ecc_intact_twice(int b) { return sim::read_uncorrectable_for(b, 2); }

class FailedErase : public Unread, public ::testing::WithParamInterface<EraseCase> {};

TEST_P(FailedErase, LeavesTheBlockUnknownNotEmpty)
{
    const auto &c = GetParam();
    auto &nand = make_flash(4, kErase16K);
    const std::uint8_t seq[] = {4, 5, 2, 3};
    for (int b = 0; b < 4; b++)
        plant_copy(b, {"k=" + std::to_string(seq[b])}, seq[b]);
    acked_ = "k=5\n";
    start();
    ASSERT_EQ(read_text(), acked_);
    ASSERT_EQ(open_held(3, ENV_FMODE_WRITE), 0);
    nand.add_fault([] { auto f = sim::erase_fails_leaving_data(2); f.once = true; return f; }());
    nand.add_fault(c.reads(2));  // the read-backs after the failed erase
    ASSERT_EQ(set_env(rec().data, "a=1"), 0);
    EXPECT_EQ(save_env(&env_mod.store, rec().image, &rec().block), 0);
    EXPECT_EQ(rec().block, 0);
    EXPECT_EQ(block_seq_byte(0), 6);
    EXPECT_TRUE(log_has("save_env: erase of block 2 failed, err -5"));
    ASSERT_EQ(set_env(rec().data, "b=2"), 0);
    const long second = save_env(&env_mod.store, rec().image, &rec().block);
    EXPECT_EQ(second, c.second);
    EXPECT_NE(rec().block, 3);
    release_held();
    nand.clear_faults();
    EXPECT_EQ(block_entries(2), std::vector<std::string>{"k=2"});
    EXPECT_EQ(read_text(), second == 0 ? "k=5\na=1\nb=2\n" : "k=5\na=1\n");
}

INSTANTIATE_TEST_SUITE_P(Table, FailedErase, ::testing::Values(
    EraseCase{"TornBytesTwice", ecc_torn_twice, 0},
    EraseCase{"IntactBytesTwice", ecc_intact_twice, 0},
    EraseCase{"EioTwice", eio_twice, ENV_RING_REFUSED},
    EraseCase{"EioForever", eio_forever, ENV_RING_REFUSED}),
    [](const auto &info) { return std::string(info.param.name); });

// ---- faults that come and go, combined -------------------------------------

// Many opens of one save each on small rings, each open under up to two
// faults drawn from the widened model (reads failing with -EIO for 1-3
// reads or the whole open, -EBADMSG with the copy intact for 1-4 reads or
// the whole open, -EBADMSG with damaged bytes for 1-2 reads; erases failing
// leaving the data or after erasing; writes failing after programming or
// programming nothing), on any block, bad ones included.  After each save
// the faults clear and a load must return the last acknowledged list whole
// (or the failed save's, when it stored its copy); a refusal is allowed
// only in an open where a read or an erase failed.  The one exception of
// the guarantee is counted apart: on two good blocks, one found reading
// uncorrectable even after its erase ("left unused") leaves the other the
// only block to save to, and a failure part-way through rewriting it leaves
// no copy, as with one good block.
struct SoakCase {
    const char *name;
    int blocks;
    std::vector<int> bad;
};

class Soak : public Unread, public ::testing::WithParamInterface<SoakCase> {};

constexpr int kOpens = 1000;

TEST_P(Soak, EveryLoadReturnsTheLastAcknowledgedList)
{
    const auto &c = GetParam();
    auto &nand = make_flash(c.blocks, kErase16K);
    acked_ = "n0=0\n";
    plant_list(c.bad.empty() || c.bad[0] != 0 ? 0 : 1, 0);
    for (int b : c.bad)
        nand.set_bad(b);
    start();
    std::mt19937 rng(static_cast<unsigned>(c.blocks * 131 + static_cast<int>(c.bad.size())));
    auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
    long refused = 0, failed = 0, stored_failed = 0, no_open = 0, no_copy_left = 0;
    for (int i = 1; i <= kOpens; i++) {
        bool reads_or_erases_fail = false;
        const int nfaults = pick(3);
        for (int k = 0; k < nfaults; k++) {
            const int b = pick(c.blocks);
            sim::Fault f;
            switch (pick(9)) {
            case 0: f = sim::read_fails_for(b, 1 + pick(3)); break;
            case 1: f = sim::read_fails_for(b, 0, -110); break;
            case 2: f = sim::read_uncorrectable_for(b, 1 + pick(4)); break;
            case 3: f = sim::read_uncorrectable_for(b, 0); break;
            case 4: f = sim::read_garbled_for(b, 1 + pick(2)); break;
            case 5: f = sim::erase_fails_leaving_data(b); f.once = true; break;
            case 6: f = sim::erase_fails_after_erasing(b); f.once = true; break;
            case 7: f = sim::write_fails_after_programming(b); f.once = true; break;
            default: f = sim::Fault{sim::Op::Write, b, 0, -ENV_EIO, true}; break;
            }
            reads_or_erases_fail = reads_or_erases_fail || f.op != sim::Op::Write;
            nand.add_fault(f);
        }
        const std::string line = "n" + std::to_string(i) + "=" + std::to_string(i * 7) + "\n";
        const std::string before = acked_;
        int open_err = 0;
        sim::clear_log();
        const auto res = write_pieces(3, {line}, &open_err);
        // The one exception of the guarantee: a block that reads
        // uncorrectable even after its erase takes no copy, and with no
        // other good block the save rewrites the newest copy's block, so
        // that a failure part-way leaves no copy, as with one good block.
        const int good = c.blocks - static_cast<int>(c.bad.size());
        bool one_left = false;
        for (const auto &l : log_lines())
            one_left = one_left || (good == 2 && l.find("cannot be read even after its erase: left unused") != std::string::npos);
        nand.clear_faults();
        if (open_err) {
            // The load could not read a copy (every copy's block failing):
            // nothing saved, nothing changed.
            ASSERT_TRUE(reads_or_erases_fail) << "open " << i << ": " << open_err;
            no_open++;
            ASSERT_EQ(read_text(), acked_) << "open " << i;
            continue;
        }
        const long r = res.at(0);
        if (r == ok(line))
            acked_ += line;
        int err = 0;
        const std::string text = read_text(&err);
        if (err == -ENV_EINVAL && one_left && res.at(0) != ok(line) && res.at(0) != ENV_RING_REFUSED) {
            no_copy_left++;
            acked_ = "n0=0\n";
            plant_list(c.bad.empty() || c.bad[0] != 0 ? 0 : 1, 0);
            continue;
        }
        ASSERT_EQ(err, 0) << "open " << i;
        if (r == ok(line)) {
            ASSERT_EQ(text, acked_) << "open " << i << ": the acknowledged list";
            continue;
        }
        if (r == ENV_RING_REFUSED) {
            refused++;
            ASSERT_TRUE(reads_or_erases_fail) << "open " << i << ": refused on readable, erasable flash";
        } else {
            failed++;
        }
        if (text == before + line && r != ENV_RING_REFUSED) {
            stored_failed++;
            acked_ = text;  // a failed save that stored its copy: now the newest
        } else {
            ASSERT_EQ(text, before) << "open " << i << ": after a save that returned " << r;
        }
    }
    std::printf("%s: %d opens, %ld failed to load, %ld saves refused, %ld failed (%ld stored all the same, %ld"
                " leaving no copy with one usable block)\n",
                c.name, kOpens, no_open, refused, failed, stored_failed, no_copy_left);
}

INSTANTIATE_TEST_SUITE_P(Rings, Soak, ::testing::Values(
    SoakCase{"TwoBlocks", 2, {}}, SoakCase{"ThreeBlocks", 3, {}}, SoakCase{"FourBlocksOneBad", 4, {2}},
    SoakCase{"FiveBlocksFirstBad", 5, {0}}, SoakCase{"EightBlocks", 8, {}}, SoakCase{"NineBlocksTwoBad", 9, {3, 8}}),
    [](const auto &info) { return std::string(info.param.name); });


// ---- a block whose erase or write keeps failing ---------------------------

// A four-block ring, one block x whose erase (or write) fails: always, or
// for k calls and then works (a failure that comes and goes).  The save
// passes that block over for the rest of its open and the next good block
// takes the copy, so every save is acknowledged and a load returns its
// list whole after each of them; the next open tries x again.  Each x in
// turn, over two histories: copies in every block (x holding a stale one
// the failed erase leaves in place) and copies in the first two only.
//
// The one exception: a stale copy the erase leaves in place, right after
// the newest copy (x = 1 once a save has gone to block 0), ends the chain
// there, so no block past it can take a copy that wins, and the newest
// copy is never rewritten in place: that save fails with the flash's code
// ("cannot save: stale copy in block 1 could not be erased"), the list
// left as it was, for as long as the erase keeps failing.
struct FailingBlockCase {
    const char *name;
    sim::Fault (*fault)(int block);
    long times;  // matching calls that fail (0: every one)
    bool keeps_data;  // an erase that fails leaving the old copy
    const char *line;  // logged at level 0 for x
};

sim::Fault erase_keeps_data(int b) { return sim::erase_fails_leaving_data(b); }
sim::Fault erase_erases(int b) { return sim::erase_fails_after_erasing(b); }
sim::Fault write_lands(int b) { return sim::write_fails_after_programming(b); }
sim::Fault write_refused(int b)
{
    sim::Fault f = sim::write_fails_after_programming(b);
    f.effect = sim::Effect::Refuse;
    return f;
}

class FailingBlock : public Unread, public ::testing::WithParamInterface<FailingBlockCase> {};

TEST_P(FailingBlock, TheNextBlockTakesEverySave)
{
    const auto &c = GetParam();
    for (int full : {1, 0}) {
        for (int x = 0; x < 4; x++) {
            SCOPED_TRACE(std::string(full ? "every block holds a copy" : "two copies") +
                         ", failing block " + std::to_string(x));
            auto &nand = make_flash(4, kErase16K);
            for (int b = 0; b < (full ? 4 : 2); b++) {
                acked_ += "h" + std::to_string(b) + "=" + std::to_string(b) + "\n";
                plant_list(b, static_cast<std::uint8_t>(b));
            }
            sim::Fault f = c.fault(x);
            f.times = c.times;
            nand.add_fault(f);
            start();
            sim::clear_log();
            const std::string stuck = "save_env: cannot save: stale copy in block " + std::to_string(x) +
                                      " could not be erased";
            bool seen = false;
            for (int i = 1; i <= 10; i++) {
                const std::string line = "s" + std::to_string(i) + "=" + std::to_string(i) + "\n";
                const std::string before = acked_;
                sim::clear_log();
                const long r = set(line);
                if (r != ok(line)) {
                    EXPECT_TRUE(c.keeps_data && x == 1) << "after " << line << ": " << r;
                    EXPECT_EQ(r, -ENV_EIO);
                    EXPECT_TRUE(log_has(stuck)) << sim::log_text();
                }
                EXPECT_FALSE(log_has("save_env: cannot save") && r == ok(line)) << sim::log_text();
                seen |= log_has(std::string(c.line) + std::to_string(x) + " failed, err -5");
                EXPECT_EQ(read_text(), acked_) << "after " << line;
            }
            EXPECT_TRUE(seen) << "the fault fired";
            nand.clear_faults();
            EXPECT_EQ(read_text(), acked_);
            EXPECT_EQ(set("end=1\n"), ok("end=1\n"));
            EXPECT_EQ(read_text(), acked_);
            stop();
            acked_.clear();
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Table, FailingBlock, ::testing::Values(
    FailingBlockCase{"EraseKeepsDataAlways", erase_keeps_data, 0, true, "save_env: erase of block "},
    FailingBlockCase{"EraseKeepsDataTwice", erase_keeps_data, 2, true, "save_env: erase of block "},
    FailingBlockCase{"EraseKeepsDataFiveTimes", erase_keeps_data, 5, true, "save_env: erase of block "},
    FailingBlockCase{"EraseErasesAlways", erase_erases, 0, false, "save_env: erase of block "},
    FailingBlockCase{"EraseErasesOnce", erase_erases, 1, false, "save_env: erase of block "},
    FailingBlockCase{"WriteLandsAlways", write_lands, 0, false, "save_env: write to block "},
    FailingBlockCase{"WriteLandsTwice", write_lands, 2, false, "save_env: write to block "},
    FailingBlockCase{"WriteRefusedAlways", write_refused, 0, false, "save_env: write to block "},
    FailingBlockCase{"WriteRefusedThreeTimes", write_refused, 3, false, "save_env: write to block "}),
    [](const auto &info) { return std::string(info.param.name); });

// With every block but the newest copy's failing, no candidate is left:
// the save fails with the flash's code (nothing acknowledged, the loaded
// list kept), and the newest copy is never rewritten in place because the
// others failed.  Two blocks, the other one's erase failing: as before.
TEST_F(Unread, NoBlockLeftToTryFailsWithTheFlashCode)
{
    auto &nand = make_flash(2, kErase16K);
    acked_ = "a=1\n";
    plant_list(0, 7);
    nand.add_fault(sim::erase_fails_leaving_data(1));
    start();
    nand.reset_counters();
    EXPECT_EQ(set("b=2\n"), -ENV_EIO);
    EXPECT_EQ(nand.counters().erase, 1) << "block 0 holds the only copy";
    EXPECT_EQ(read_text(), acked_);
    EXPECT_EQ(block_seq_byte(0), 7);
}

}  // namespace
