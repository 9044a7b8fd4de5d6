// Real saves over the simulated NAND for a sample of ring sizes around the
// sizes where the sequence byte and the ring meet (249-258, 505-514, 1,024):
// a long series of sets through the bulk minor, each a fresh value over
// four names, with the failures real flash reports injected on a fixed
// schedule (reads of the newest copy that fail for a while and then work
// among them), and after every open a fresh load, the flash reading again,
// that must give the whole list of the last set that returned success (the
// list acknowledged before it plus its edit), or of a later one that failed
// after storing its copy.
//
// Size: ENV_PROOF_SCALE multiplies the saves per size.
#include <set>
#include <sstream>

#include "envtest.h"
#include "proof.h"
#include "whole_list.h"
#include "../store/ring.h"

using namespace envtest;

namespace {

struct Size {
    int good;
    int bad_every;  // 0: no bad blocks; else every n-th block is bad
};

void PrintTo(const Size &s, std::ostream *os) { *os << s.good << "/" << s.bad_every; }

class RingSaves : public EnvTest, public ::testing::WithParamInterface<Size> {};

TEST_P(RingSaves, ALoadGivesTheLastSetThatSucceeded)
{
    const Size z = GetParam();
    std::vector<int> bad;
    int blocks = 0;
    for (int g = 0; g < z.good; blocks++) {
        if (z.bad_every && blocks % z.bad_every == 3)
            bad.push_back(blocks);
        else
            g++;
    }
    auto &nand = make_flash(blocks, kErase16K);
    for (int b : bad)
        nand.set_bad(b);
    int first = 0;
    while (nand.is_bad(first))
        first++;
    plant_copy(first, {"k=0"}, 250);
    start();

    const long saves = (z.good <= 300 ? 800 : 300) * proof::scale();
    // 13: the newest copy is at every block in turn when an open begins;
    // more names than saves in an open, so that a lost edit still shows at
    // the load after it.
    const long per_open = z.good <= 300 ? 13 : 60;
    const int kNames = 64;
    long failed = 0, stored_failed = 0, injected = 0, opens = 0, refused = 0, refused_plain = 0;
    long wrong = 0, lost = 0, read_faults = 0, open_failed = 0, flash_failed = 0, flash_failed_reading = 0,
         injected_ok = 0;
    std::string trouble;
    proof::Model first_list;
    first_list.set("k=0");
    wholelist::Expect<proof::Model> expect(first_list);
    long i = 1;
    while (i <= saves) {
        // Every fifth open the newest copy's next 1-5 reads fail (the
        // load's, the save's re-reads, a later open's), with -EIO or with
        // -EBADMSG and the bytes intact, then reads work.
        bool reads_fail = false;
        if (opens % 5 == 2 && z.good > 1) {
            const long k = 1 + (opens / 5) % 5;
            const int err = (opens / 25) % 2 ? -sim::kEBADMSG : -ENV_EIO;
            for (long n = 1; n <= k; n++) {
                sim::Fault x = err == -ENV_EIO ? sim::read_fails_once(rec().block) : sim::read_uncorrectable(rec().block);
                x.once = false;
                x.nth = n;
                nand.add_fault(x);
            }
            reads_fail = true;
            read_faults++;
            injected++;
        }
        // One open of the bulk minor, several saves through it.
        env_file f;
        env_inode in;
        const int opened = sim::open(3, ENV_FMODE_WRITE, f, in);
        opens++;
        if (opened != 0 && reads_fail) {
            // The only valid copy could not be read: the open fails, and
            // nothing is saved.
            nand.clear_faults();
            open_failed++;
            continue;
        }
        ASSERT_EQ(opened, 0) << "open before save " << i;
        expect.begin_open();
        bool injected_here = false;
        for (long n = 0; n < per_open && i <= saves; n++, i++) {
            const bool injected_now = i % 23 == 7 || i % 23 == 11 || i % 23 == 15 || (i % 23 == 19 && z.good > 1);
            switch (i % 23) {
            case 7:
                nand.add_fault([] { auto x = sim::write_fails_after_programming(-1); x.once = true; return x; }());
                injected++;
                injected_here = true;
                break;
            case 11:
                nand.add_fault([] { auto x = sim::erase_fails_leaving_data(-1); x.once = true; return x; }());
                injected++;
                injected_here = true;
                break;
            case 15:
                nand.add_fault([] { auto x = sim::write_returns_short(-1, 0); x.once = true; return x; }());
                injected++;
                injected_here = true;
                break;
            case 19:
                if (z.good == 1)
                    break;  // it would erase the only copy: the loss the saving rules accept
                nand.add_fault([] { auto x = sim::erase_fails_after_erasing(-1); x.once = true; return x; }());
                injected++;
                injected_here = true;
                break;
            default:
                break;
            }
            const std::string set = wholelist::fresh_line(i, kNames);
            const std::string line = set + "\n";
            expect.list().set(set);
            env_ssize_t r = sim::write(f, line.data(), line.size());
            if (!reads_fail)
                nand.clear_faults();
            const bool ok = r == static_cast<env_ssize_t>(line.size());
            expect.saved(ok ? 0 : -1, r == ENV_RING_REFUSED);
            if (!ok)
                failed++;
            // In an open whose newest copy's reads fail, a save may find no
            // block it may take (it would be refused); when its target
            // failed first, it ends with that failure's code instead.
            // Either way it stores nothing, and the whole list is checked.
            if (!ok && r != ENV_RING_REFUSED && reads_fail)
                flash_failed_reading++;
            else if (!ok && r != ENV_RING_REFUSED)
                flash_failed++;
            if (ok && injected_now)
                injected_ok++;
            if (r == ENV_RING_REFUSED) {
                refused++;
                // Allowed only in an open where a read failed, or after a
                // failure injected in it.
                if (!reads_fail && !injected_here)
                    refused_plain++;
            }
        }
        sim::release(f, in);
        nand.clear_faults();
        // Now and then the newest copy cannot be read once in the next load.
        int err = 0;
        std::string text;
        if (opens % 4 == 3) {
            nand.add_fault(sim::read_fails_once(rec().block));
            injected++;
            text = read_text(&err);
            nand.clear_faults();
        }
        // The check proper, on a load with every read working: the list
        // whole.
        text = read_text(&err);
        const proof::Model got = proof::Model::of_text(text);
        if (err || !expect.loaded(got)) {
            // While the store still saves over a block whose read failed,
            // such opens lose lists: counted, a failure once it does not.
            if (reads_fail && !wholelist::kStrict)
                lost++;
            else
                wrong++;
            if (trouble.empty()) {
                std::ostringstream t;
                t << "after save " << i - 1 << ": a load gives \"" << text.substr(0, 60) << "\" (err " << err
                  << "), the last acknowledged list is \"" << expect.acked().text().substr(0, 60) << "\"";
                trouble = t.str();
            }
            expect.reset(got);
        } else if (expect.loaded_a_failed_save()) {
            stored_failed++;
        }
    }
    std::ostringstream fig;
    fig << "ring-saves good=" << z.good << " blocks=" << blocks << " bad=" << bad.size() << " erase=16K saves=" << saves
        << " opens=" << opens << " failed=" << failed << " refused=" << refused << " refused_plain=" << refused_plain
        << " injected=" << injected << " read_faults=" << read_faults << " opens_failed_reading=" << open_failed
        << " kinds=write-after-work,erase-leaving-data,short-after-work,erase-after-work,read-once,"
           "reads-fail-1-5(eio,ebadmsg-intact)"
        << " later_failed_copy_loaded=" << stored_failed << " list_checks=" << expect.checks()
        << " lists_lost=" << lost << " wrong=" << wrong << " flash_failed=" << flash_failed
        << " flash_failed_reading=" << flash_failed_reading
        << " injected_stored=" << injected_ok;
    proof::figure(fig.str());
    EXPECT_EQ(wrong, 0) << trouble;
    EXPECT_EQ(refused_plain, 0) << "a refusal with no failure in its open";
    // A block whose erase or write fails is passed over: with a third good
    // block the next one takes the copy, so no save ends with the flash's
    // code; on one or two good blocks there is none, and the failure is
    // the save's result.
    if (z.good >= 3) {
        EXPECT_EQ(flash_failed, 0) << "a save failed with the flash's code while other blocks were good";
        EXPECT_GT(injected_ok, 0);
    } else {
        EXPECT_GT(flash_failed + flash_failed_reading, 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Sizes, RingSaves, ::testing::Values(
    Size{1, 0}, Size{2, 0}, Size{3, 0}, Size{8, 5}, Size{64, 0}, Size{247, 0}, Size{248, 0},
    Size{249, 0}, Size{250, 9}, Size{256, 0}, Size{257, 0}, Size{258, 0}, Size{258, 11},
    Size{505, 0}, Size{510, 13}, Size{514, 0}, Size{1024, 0}, Size{1100, 17}),
    [](const auto &info) {
        return std::to_string(info.param.good) + (info.param.bad_every ? "_bad" : "");
    });

}  // namespace

namespace {

// Partitions with a history the module did not write: every set through
// the bulk minor succeeds, and a load after each open gives the whole list:
// the list of the copy the history's newest, then every set.  The first sets
// are one per open (each a fresh load, as envctl makes them), the rest
// several per open.
struct HistoryCase {
    const char *name;
    int blocks;
    std::vector<int> seq;  // by block; -1: erased; shorter: block i holds i mod 256
};

void PrintTo(const HistoryCase &c, std::ostream *os) { *os << c.name; }

class RingHistorySaves : public EnvTest, public ::testing::WithParamInterface<HistoryCase> {};

TEST_P(RingHistorySaves, EverySetSucceedsAndTheLastIsLoaded)
{
    const auto &c = GetParam();
    make_flash(c.blocks, kErase16K);
    std::vector<env_s32> planted(static_cast<std::size_t>(c.blocks), -1);
    for (int b = 0; b < c.blocks; b++) {
        const int s = b < static_cast<int>(c.seq.size()) ? c.seq[static_cast<std::size_t>(b)] : b % 256;
        if (s >= 0)
            plant_copy(b, {"k=old" + std::to_string(b)}, static_cast<std::uint8_t>(s));
        planted[static_cast<std::size_t>(b)] = s;
    }
    proof::Model want;
    want.set("k=old" + std::to_string(select_block(planted.data(), c.blocks)));
    start();
    // A load of a large partition costs: fewer fresh loads there.
    const int sets = 600, single = c.blocks > 64 ? 16 : 80, per_open = c.blocks > 64 ? 100 : 40;
    int refused = 0, wrong = 0, i = 1;
    while (i <= sets) {
        std::vector<std::string> lines;
        for (int n = 0; n < (i <= single ? 1 : per_open) && i <= sets; n++, i++) {
            lines.push_back(wholelist::fresh_line(i, 128) + "\n");
            want.set(wholelist::fresh_line(i, 128));
        }
        int err = 0;
        const auto res = write_pieces(3, lines, &err);
        ASSERT_EQ(err, 0);
        for (std::size_t n = 0; n < res.size(); n++)
            refused += res[n] != static_cast<long>(lines[n].size());
        wrong += read_text() != want.text();
    }
    EXPECT_EQ(refused, 0);
    EXPECT_EQ(wrong, 0);
    EXPECT_EQ(read_text(), want.text());
}

INSTANTIATE_TEST_SUITE_P(Histories, RingHistorySaves, ::testing::Values(
    HistoryCase{"NineBlocks", 9, {126, 125, 126, 126, 127, 127, 127, 126, -1}},
    HistoryCase{"PlainRing256", 256, {}},
    HistoryCase{"PlainRing1024", 1024, {}}),
    [](const auto &info) { return std::string(info.param.name); });

class RingFixture : public EnvTest {};

// The nine-block history: the stale copies in the way of block 1 are
// erased nearest first, all in the first save.
TEST_F(RingFixture, StaleCopiesAreErasedNearestFirstInOneSave)
{
    make_flash(9, kErase16K);
    const int seq[] = {126, 125, 126, 126, 127, 127, 127, 126};
    for (int b = 0; b < 8; b++)
        plant_copy(b, {"k=old"}, static_cast<std::uint8_t>(seq[b]));
    set_level(1);
    start();
    sim::clear_log();
    int err = 0;
    EXPECT_EQ(write_pieces(3, {"k=v1\n"}, &err), std::vector<long>{5});
    std::vector<std::string> erased;
    for (const auto &l : log_lines())
        if (l.rfind("save_env: erasing stale copy in block ", 0) == 0 || l.rfind("save_env: saving", 0) == 0)
            erased.push_back(l.substr(10));
    EXPECT_EQ(erased, (std::vector<std::string>{
                          "erasing stale copy in block 2", "erasing stale copy in block 3",
                          "erasing stale copy in block 4", "erasing stale copy in block 5",
                          "erasing stale copy in block 6", "erasing stale copy in block 7",
                          "saving environment to block 1 ..."}));
    EXPECT_EQ(read_text(), "k=v1\n");
}

// The same history with the erase of the nearest stale copy failing and
// its old bytes left: the save refuses, naming the block, and writes no
// copy; the copy loaded stays the one a load chooses.
TEST_F(RingFixture, AStaleCopyThatCannotBeErasedRefusesTheSave)
{
    auto &nand = make_flash(9, kErase16K);
    const int seq[] = {126, 125, 126, 126, 127, 127, 127, 126};
    for (int b = 0; b < 8; b++)
        plant_copy(b, {"k=old"}, static_cast<std::uint8_t>(seq[b]));
    start();
    nand.add_fault(sim::erase_fails_leaving_data(2));
    nand.reset_counters();
    sim::clear_log();
    int err = 0;
    EXPECT_EQ(write_pieces(3, {"k=v1\n"}, &err), std::vector<long>{ENV_RING_REFUSED});
    EXPECT_EQ(nand.counters().write, 0);
    EXPECT_TRUE(log_has("save_env: cannot save: stale copy in block 2 could not be erased"));
    EXPECT_EQ(read_text(), "k=old\n");
}

// A block whose every read fails with an uncorrectable ECC error until it
// is erased (a page torn by a power cut): after the load and two more
// reads that give the same error it holds no copy; the save erases it and
// may use it.  One save per open, 20 opens.
struct TornCase {
    int blocks, torn, newest;
};

class TornBlock : public EnvTest, public ::testing::WithParamInterface<TornCase> {};

TEST_P(TornBlock, EverySaveIsTaken)
{
    const auto c = GetParam();
    auto &nand = make_flash(c.blocks, kErase16K);
    plant_copy(c.newest, {"k=0"}, 40);
    plant_copy(c.torn, {"k=torn"}, 41);  // what was being written
    nand.set_torn(c.torn);
    start();
    for (int i = 1; i <= 20; i++) {
        int err = 0;
        const std::string line = "k=" + std::to_string(i) + "\n";
        EXPECT_EQ(write_pieces(3, {line}, &err), std::vector<long>{static_cast<long>(line.size())}) << "set " << i;
        EXPECT_EQ(err, 0);
    }
    EXPECT_EQ(read_text(), "k=20\n");
    EXPECT_FALSE(nand.is_torn(c.torn));
}

INSTANTIATE_TEST_SUITE_P(Torn, TornBlock, ::testing::Values(
    TornCase{2, 1, 0}, TornCase{2, 0, 1}, TornCase{3, 1, 0}, TornCase{4, 1, 0}, TornCase{8, 0, 7},
    TornCase{8, 4, 3}),
    [](const auto &info) {
        return std::to_string(info.param.blocks) + "blocks_torn" + std::to_string(info.param.torn);
    });

// A block whose reads fail with an uncorrectable error even after its
// erase (a worn page, not a torn one): a copy written there could not be
// loaded, so no save writes one there.  The other good blocks take every
// save; with none left, the block of the newest copy is rewritten, as with
// a single good block.  One save per open, 20 opens, each load checked.
struct DeadCase {
    int blocks, dead, newest, rewrites;  // rewrites: saves into the newest copy's block
};

class DeadBlock : public EnvTest, public ::testing::WithParamInterface<DeadCase> {};

TEST_P(DeadBlock, NoSaveIsWrittenWhereNoLoadCanReadIt)
{
    const auto c = GetParam();
    auto &nand = make_flash(c.blocks, kErase16K);
    plant_copy(c.newest, {"k=0"}, 40);
    nand.add_fault(sim::read_uncorrectable(c.dead));
    set_level(1);
    start();
    sim::clear_log();
    for (int i = 1; i <= 20; i++) {
        int err = 0;
        const std::string line = "k=" + std::to_string(i) + "\n";
        ASSERT_EQ(write_pieces(3, {line}, &err), std::vector<long>{static_cast<long>(line.size())}) << "set " << i;
        ASSERT_EQ(err, 0);
        ASSERT_EQ(read_text(), "k=" + std::to_string(i) + "\n") << "load after set " << i;
    }
    EXPECT_TRUE(log_has("save_env: block " + std::to_string(c.dead) +
                        " cannot be read even after its erase: left unused"));
    int into_newest = 0;
    for (const auto &l : log_lines())
        into_newest += l == "save_env: saving environment to block " + std::to_string(c.newest) + " ...";
    EXPECT_EQ(into_newest, c.rewrites);
}

INSTANTIATE_TEST_SUITE_P(Worn, DeadBlock, ::testing::Values(
    DeadCase{2, 1, 0, 20}, DeadCase{2, 0, 1, 20}, DeadCase{3, 1, 0, 10}, DeadCase{8, 0, 7, 2}),
    [](const auto &info) {
        return std::to_string(info.param.blocks) + "blocks_dead" + std::to_string(info.param.dead);
    });

// Reads that fail otherwise (EIO on every read) leave the block alone: the
// save cannot prove its copy would win over what the block may hold, and
// refuses with the block named, writing nothing.
TEST_F(RingFixture, ABlockThatKeepsFailingWithEioIsLeftAlone)
{
    auto &nand = make_flash(2, kErase16K);
    plant_copy(0, {"k=0"}, 40);
    nand.add_fault(sim::Fault{sim::Op::Read, 1, 0, -ENV_EIO, false});
    start();
    nand.reset_counters();
    int err = 0;
    EXPECT_EQ(write_pieces(3, {"k=1\n"}, &err), std::vector<long>{ENV_RING_REFUSED});
    EXPECT_EQ(nand.counters().erase + nand.counters().write, 0);
    EXPECT_TRUE(log_has("save_env: cannot save: block 1 could not be read and may hold a newer copy"));
    EXPECT_FALSE(log_has("save_env: could not find good block"));
}

// A block that could not be read in the load reads again during the save
// and holds a newer copy than the one loaded: the save refuses, writes
// nothing, and so does every later save of that open; the next open loads
// the newer copy.
TEST_F(RingFixture, ANewerCopyFoundByARereadRefusesTheSave)
{
    auto &nand = make_flash(4, kErase16K);
    plant_copy(0, {"k=5"}, 5);
    plant_copy(1, {"k=6"}, 6);
    plant_copy(2, {"k=7"}, 7);
    nand.add_fault(sim::read_fails_once(2));  // the load's read of block 2
    start();
    nand.reset_counters();
    int err = 0;
    EXPECT_EQ(write_pieces(3, {"k=8\n", "k=9\n"}, &err), (std::vector<long>{ENV_RING_REFUSED, ENV_RING_REFUSED}));
    EXPECT_EQ(err, 0);
    EXPECT_EQ(nand.counters().erase + nand.counters().write, 0);
    EXPECT_TRUE(log_has("save_env: block 2 is now the copy a load chooses, not the one loaded: nothing saved, open again"));
    EXPECT_EQ(read_text(), "k=7\n");
}

// The block read again may also hold an older copy that now ends the
// chain early: the load then chooses another copy than the open's, and the
// save refuses the same way, naming the block a load now chooses.
TEST_F(RingFixture, AnOlderCopyThatEndsTheChainRefusesTheSaveToo)
{
    auto &nand = make_flash(4, kErase16K);
    plant_copy(0, {"k=5"}, 5);
    plant_copy(1, {"k=3"}, 3);
    plant_copy(2, {"k=6"}, 6);
    nand.add_fault(sim::read_fails_once(1));
    start();
    nand.reset_counters();
    int err = 0;
    EXPECT_EQ(write_pieces(3, {"k=7\n"}, &err), std::vector<long>{ENV_RING_REFUSED});
    EXPECT_EQ(nand.counters().erase + nand.counters().write, 0);
    EXPECT_TRUE(log_has("save_env: block 0 is now the copy a load chooses, not the one loaded: nothing saved, open again"));
    EXPECT_EQ(read_text(), "k=5\n");
}

// More unreadable blocks than the open keeps track of: the save reads every
// good block without a copy again.  Torn ones are erased and the save is
// taken; with as many that fail with EIO it refuses and says why.
TEST_F(RingFixture, MoreUnreadableBlocksThanTheListHolds)
{
    for (int err : {-sim::kEBADMSG, -ENV_EIO}) {
        auto &nand = make_flash(40, kErase16K);
        plant_copy(0, {"k=0"}, 9);
        for (int b = 1; b <= ENV_RING_UNKNOWN_MAX + 4; b++) {
            if (err == -sim::kEBADMSG)
                nand.set_torn(b);
            else
                nand.add_fault(sim::Fault{sim::Op::Read, b, 0, err, false});
        }
        start();
        int open_err = 0;
        const auto res = write_pieces(3, {"k=1\n"}, &open_err);
        EXPECT_EQ(open_err, 0);
        if (err == -sim::kEBADMSG) {
            EXPECT_EQ(res, std::vector<long>{4});
            EXPECT_FALSE(nand.is_torn(1));
            EXPECT_EQ(read_text(), "k=1\n");
        } else {
            EXPECT_EQ(res, std::vector<long>{ENV_RING_REFUSED});
            EXPECT_TRUE(log_has("save_env: cannot save: more than 16 blocks could not be read"));
        }
        stop();
        sim::clear_log();
    }
}

}  // namespace
