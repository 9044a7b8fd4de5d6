// envctl where the flash does not answer, or answers in a geometry it does
// not state: blocks whose reads fail for a while or for good (the whole
// list of the last save kept, the block named), and the erase size of an
// image found from its copies or checked against them.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "envctl_run.h"
#include "envtest.h"

namespace {

using envctl_test::Outcome;
using envctl_test::read_file;
using envctl_test::write_bytes;
using Bytes = std::vector<std::uint8_t>;

constexpr std::uint32_t K = 1024;

std::string size_arg(std::uint32_t bytes) {
    return bytes % (K * K) == 0 ? std::to_string(bytes / K / K) + "M" : std::to_string(bytes / K) + "K";
}

// The lines of a list, sorted: a list compared whole, whatever its order.
std::vector<std::string> sorted_lines(const std::string &text) {
    std::vector<std::string> v;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);)
        if (!l.empty())
            v.push_back(l);
    std::sort(v.begin(), v.end());
    return v;
}

// `list` with each NAME=VALUE of `edit` applied (an empty value deletes).
std::vector<std::string> edited(std::vector<std::string> list, const std::vector<std::string> &edit) {
    for (const std::string &a : edit) {
        const std::string name = a.substr(0, a.find('=') + 1);
        list.erase(std::remove_if(list.begin(), list.end(),
                                  [&](const std::string &l) { return l.compare(0, name.size(), name) == 0; }),
                   list.end());
        if (a.size() > name.size())
            list.push_back(a);
    }
    std::sort(list.begin(), list.end());
    return list;
}

class EnvctlReads : public envctl_test::Fixture {
protected:
    // An erased image of `blocks` blocks of `erase` bytes, copies put in at
    // byte offsets.
    static Bytes erased(int blocks, std::uint32_t erase) {
        return Bytes(static_cast<std::size_t>(blocks) * erase, 0xFF);
    }
    static void put(Bytes *img, std::uint64_t ofs, const Bytes &copy) {
        std::copy(copy.begin(), copy.end(), img->begin() + static_cast<std::ptrdiff_t>(ofs));
    }
    static std::string hook(const std::string &words) { return "ENVCTL_TEST_HOOK=" + words; }
};

// ---------------------------------------------------------------------
// A read that failed is no answer
// ---------------------------------------------------------------------

// Block 0 holds an older list, block 1 the last acknowledged one; the
// load cannot read block 1 (once, or on every read).  Whatever a set
// answers, a load once the flash reads again returns the last
// acknowledged list whole: plus the set's edit where it exited 0, as it
// was where it did not.  The set that repeats the older list's value
// (a=1) must not be taken for a change already made.
struct FailedRead {
    const char *name;
    const char *hook;
    bool refuses;  // no read gives the newest copy's bytes: the save cannot prove its list the newest
};

class NewerBehindAFailedRead : public EnvctlReads, public ::testing::WithParamInterface<FailedRead> {};

TEST_P(NewerBehindAFailedRead, TheLastListSurvivesWhole) {
    const std::vector<std::string> older = {"a=1", "b=old"}, newest = {"a=2", "b=new", "c=3"};
    const std::vector<std::vector<std::string>> edits = {{"a=1"}, {"a=9"}, {"d=4"}, {"b=old", "c="}};
    for (const auto &edit : edits) {
        Bytes img = erased(3, 16 * K);
        put(&img, 0, envtest::make_image(older, 0));
        put(&img, 16 * K, envtest::make_image(newest, 1));
        write_bytes(img_, img);
        std::vector<std::string> args = {"--erase-size", "16K", "set"};
        args.insert(args.end(), edit.begin(), edit.end());
        Outcome r = envctl(args, "", {hook(GetParam().hook)});
        Outcome p = envctl({"--erase-size", "16K", "print"});
        ASSERT_EQ(p.status, 0) << p.err;
        std::vector<std::string> want = edited(newest, r.status == 0 ? edit : std::vector<std::string>{});
        EXPECT_EQ(sorted_lines(p.out), want) << "set " << edit[0] << " exited " << r.status << ": " << r.err;
        if (GetParam().refuses) {
            EXPECT_NE(r.status, 0) << "set " << edit[0] << ": nothing proves the loaded list is the newest";
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Hooks, NewerBehindAFailedRead,
                         ::testing::Values(FailedRead{"EioOnce", "read-fail=1:1:eio", true},
                                           FailedRead{"EioTwice", "read-fail=1:2:eio", true},
                                           FailedRead{"EioAlways", "unreadable-block=1", true},
                                           FailedRead{"EbadmsgIntactOnce", "read-fail=1:1:ebadmsg", false},
                                           FailedRead{"EbadmsgIntactAlways", "read-fail=1:0:ebadmsg", false},
                                           FailedRead{"TornOnce", "read-fail=1:1:torn", false}),
                         [](const auto &info) { return std::string(info.param.name); });

// Garbled bytes with -EBADMSG for the load's read and the save's two, then
// the intact copy: the save erases block 1 as unreadable and writes the
// older list with its edit, status 0 (the store's rule for a torn block,
// which cannot tell a garble that passes from a torn page).  Disabled until
// the store decides this case; run with --gtest_also_run_disabled_tests.
INSTANTIATE_TEST_SUITE_P(DISABLED_TornThenIntact, NewerBehindAFailedRead,
                         ::testing::Values(FailedRead{"TornThrice", "read-fail=1:3:torn", false}),
                         [](const auto &info) { return std::string(info.param.name); });

// An erase that fails leaving the block's data, on the block the save
// goes to, on the loaded copy's, on a stale copy's: whatever the set
// answers, the next load gives the last acknowledged list whole.
TEST_F(EnvctlReads, FailedEraseKeepsTheLastList) {
    const std::vector<std::string> older = {"a=1"}, newest = {"a=2", "b=2"};
    for (int failing : {0, 1, 2, 3}) {
        SCOPED_TRACE(failing);
        Bytes img = erased(4, 16 * K);
        put(&img, 0, envtest::make_image(older, 7));
        put(&img, 16 * K, envtest::make_image(newest, 8));
        put(&img, 32 * K, envtest::make_image({"a=0"}, 5));
        write_bytes(img_, img);
        std::vector<std::string> list = newest;
        for (const char *edit : {"c=1", "a=3", "c=2"}) {
            Outcome r = envctl({"--erase-size", "16K", "set", edit}, "", {hook("erase-fail=" + std::to_string(failing))});
            if (r.status == 0)
                list = edited(list, {edit});
            else
                EXPECT_TRUE(r.status == 8 || r.status == 11) << r.status << ": " << r.err;
            Outcome p = envctl({"--erase-size", "16K", "print"});
            ASSERT_EQ(p.status, 0) << p.err;
            std::sort(list.begin(), list.end());
            EXPECT_EQ(sorted_lines(p.out), list) << "set " << edit << " exited " << r.status << ": " << r.err;
        }
    }
}

// The only copy's block cannot be read: a flash failure (8), never "no
// copy, make one" (4); create does not replace the image either.
TEST_F(EnvctlReads, NoCopyReadIsAFlashFailure) {
    Bytes img = erased(2, 16 * K);
    put(&img, 0, envtest::make_image({"a=1"}, 0));
    write_bytes(img_, img);
    const Bytes before = read_file(img_);
    const std::vector<std::vector<std::string>> commands = {{"print"}, {"get", "a"}, {"set", "b=2"}, {"delete", "a"}};
    for (const auto &c : commands) {
        std::vector<std::string> args = {"--erase-size", "16K"};
        args.insert(args.end(), c.begin(), c.end());
        Outcome r = envctl(args, "", {hook("unreadable-block=0")});
        EXPECT_EQ(r.status, 8) << c[0] << ": " << r.err;
        EXPECT_NE(r.err.find("block 0 could not be read"), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("create"), std::string::npos) << r.err;
        EXPECT_EQ(read_file(img_), before);
    }
    Outcome r = envctl({"--erase-size", "16K", "create"}, "", {hook("unreadable-block=0")});
    EXPECT_EQ(r.status, 9) << r.err;
    EXPECT_EQ(read_file(img_), before);
    EXPECT_EQ(ok({"--erase-size", "16K", "print"}), "a=1\n");
}

// print and get give what the load found, name the block it could not
// read and exit 12; a get whose exported call failed on a read that works
// the second time answers from that second load.
struct Unread {
    const char *name;
    const char *hook;
    std::vector<std::string> args;
    int status;
    const char *out;
    const char *says;  // on standard error ("": nothing)
};

void PrintTo(const Unread &c, std::ostream *os) { *os << c.name; }

class UnreadBlocks : public EnvctlReads, public ::testing::WithParamInterface<Unread> {};

TEST_P(UnreadBlocks, NamedWithTheirStatus) {
    const Unread &c = GetParam();
    Bytes img = erased(3, 16 * K);
    put(&img, 0, envtest::make_image({"a=old"}, 0));
    if (std::string(c.name).find("OneCopy") == std::string::npos)
        put(&img, 16 * K, envtest::make_image({"a=new", "n=1"}, 1));
    write_bytes(img_, img);
    std::vector<std::string> args = {"--erase-size", "16K"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Outcome r = envctl(args, "", {hook(c.hook)});
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(r.out, c.out);
    if (*c.says)
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    else
        EXPECT_EQ(r.err, "");
}

INSTANTIATE_TEST_SUITE_P(
    Hooks, UnreadBlocks,
    ::testing::Values(
        Unread{"PrintAlways", "unreadable-block=1", {"print"}, 12, "a=old\n", "block 1 could not be read"},
        Unread{"PrintTornOnce", "read-fail=1:1:torn", {"print"}, 12, "a=old\n", "block 1 could not be read"},
        Unread{"GetAlways", "unreadable-block=1", {"get", "a"}, 12, "old\n", "block 1 could not be read"},
        Unread{"GetUnsetAlways", "unreadable-block=1", {"get", "n"}, 12, "", "n is not set in the copy loaded"},
        Unread{"GetOnce", "read-fail=1:1:eio", {"get", "a"}, 12, "old\n", "block 1 could not be read"},
        Unread{"GetOneCopyOnce", "read-fail=0:1:eio", {"get", "a"}, 0, "old\n", ""},
        Unread{"PrintAllRead", "read-fail=2:0:eio", {"print"}, 12, "a=new\nn=1\n", "block 2 could not be read"}),
    [](const auto &info) { return std::string(info.param.name); });

// scan shows what a read answered: a copy read with -EBADMSG whose bytes
// pass the CRC is valid, the ECC error beside it (in the table and the
// JSON); one whose bytes do not is unreadable; a read that works shows no
// error.
TEST_F(EnvctlReads, ScanShowsTheEccErrorOfAValidCopy) {
    struct Case {
        const char *hook;
        const char *row, *json;
    } cases[] = {
        {"read-fail=1:0:ebadmsg", "valid (read reported ECC error -74)", "\"state\":\"valid\",\"seq\":1,"},
        {"read-fail=1:0:torn", "unreadable (-74)", "\"state\":\"unreadable\","},
        {"read-fail=2:0:ebadmsg", "valid", "\"state\":\"valid\",\"seq\":1,"},
    };
    Bytes img = erased(3, 16 * K);
    put(&img, 0, envtest::make_image({"a=1"}, 0));
    put(&img, 16 * K, envtest::make_image({"a=2"}, 1));
    write_bytes(img_, img);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.hook);
        Outcome t = envctl({"--erase-size", "16K", "scan"}, "", {hook(c.hook)});
        ASSERT_EQ(t.status, 0) << t.err;
        std::istringstream rows(t.out);
        std::string row1;
        for (std::string l; std::getline(rows, l);)
            if (l.rfind("    1  ", 0) == 0)
                row1 = l;
        EXPECT_NE(row1.find(std::string("  ") + c.row + "  "), std::string::npos) << t.out;
        const bool ecc = std::string(c.row) != "valid";
        EXPECT_EQ(row1.find("ECC") != std::string::npos || row1.find("-74") != std::string::npos, ecc) << row1;
        Outcome j = envctl({"--erase-size", "16K", "scan", "--json"}, "", {hook(c.hook)});
        ASSERT_EQ(j.status, 0) << j.err;
        const std::size_t at = j.out.find("{\"block\":1,");
        ASSERT_NE(at, std::string::npos) << j.out;
        const std::string obj = j.out.substr(at, j.out.find('}', at) - at);
        EXPECT_NE(obj.find(c.json), std::string::npos) << obj;
        EXPECT_EQ(obj.find("\"error\":-74") != std::string::npos, ecc) << obj;
    }
}

// ---------------------------------------------------------------------
// The erase size, from the copies
// ---------------------------------------------------------------------

struct Size {
    const char *name;
    std::uint32_t erase;
};

void PrintTo(const Size &c, std::ostream *os) { *os << c.name; }

class EraseSizes : public EnvctlReads, public ::testing::WithParamInterface<Size> {};

// Eight blocks of the size, four copies written in that geometry: found
// without --erase-size (said at level 1), the next save on the board's
// grid; a coarser size (a copy off its grid) and a finer one (copies only
// on a coarser grid, erased blocks between) refuse a write, nothing written.
TEST_P(EraseSizes, ManyCopiesTellTheSize) {
    const std::uint32_t e = GetParam().erase;
    const std::string es = size_arg(e);
    ok({"--erase-size", es, "create", "--size", size_arg(8 * e)});
    for (int i = 1; i <= 3; ++i)
        ok({"--erase-size", es, "set", "v" + std::to_string(i) + "=" + std::to_string(i)});
    const std::string want = "v1=1\nv2=2\nv3=3\n";
    Outcome r = envctl({"--debug-level", "1", "print"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("erase size " + es + ", from the copies"), std::string::npos) << r.err;
    EXPECT_EQ(r.out.substr(r.out.size() - want.size()), want);
    EXPECT_EQ(ok({"set", "x=1"}), "");
    EXPECT_EQ(ok({"--erase-size", es, "print"}), want + "x=1\n");
    EXPECT_EQ(ok({"--erase-size", es, "get", "x"}), "1\n");

    const Bytes before = read_file(img_);
    std::vector<std::uint32_t> wrong = {2 * e};
    if ((e / 2) % (16 * K) == 0)
        wrong.push_back(e / 2);
    for (std::uint32_t w : wrong) {
        Outcome s = envctl({"--erase-size", size_arg(w), "set", "y=1"});
        EXPECT_EQ(s.status, 2) << size_arg(w) << ": " << s.err;
        EXPECT_NE(s.err.find("--erase-size " + es), std::string::npos) << s.err;
        EXPECT_EQ(read_file(img_), before);
    }
}

// One copy: every size gives it, and print gives its list.
TEST_P(EraseSizes, OneCopyReadsUnderAnySize) {
    const std::uint32_t e = GetParam().erase;
    ok({"--erase-size", size_arg(e), "create", "--size", size_arg(8 * e), "--from", "-"}, "a=1\n");
    EXPECT_EQ(ok({"print"}), "a=1\n");
}

INSTANTIATE_TEST_SUITE_P(Image, EraseSizes,
                         ::testing::Values(Size{"k16", 16 * K}, Size{"k32", 32 * K}, Size{"k64", 64 * K},
                                           Size{"k128", 128 * K}, Size{"k256", 256 * K}, Size{"k512", 512 * K},
                                           Size{"m1", 1024 * K}, Size{"k48", 48 * K}, Size{"k124", 124 * K}),
                         [](const auto &info) { return std::string(info.param.name); });

// The search over erase sizes: images made by the tests' encoder as the
// module leaves them (copies 0 to n-1 in blocks 0 to n-1, each a whole
// list of its own), envctl run without --erase-size.  What it must find
// is the size itself, said at level 1, and the next save must go where
// the board's module puts it: block n (or 0 when the ring is full), the
// newest list plus the edit, whole.
class EraseSizeSearch : public EnvctlReads {
protected:
    static std::vector<std::string> list_of(int gen, std::uint32_t e) {
        return {"gen=" + std::to_string(gen), "size=" + std::to_string(e), "w" + std::to_string(gen) + "=x"};
    }
    static std::string exact(std::uint32_t e) {
        return e % K == 0 ? size_arg(e) : std::to_string(e);
    }
    void expect_found(std::uint32_t e, int blocks, int copies) {
        SCOPED_TRACE(std::to_string(e) + " bytes, " + std::to_string(blocks) + " blocks, " + std::to_string(copies) +
                     " copies");
        std::vector<std::vector<std::string>> lists;
        for (int i = 0; i < copies; ++i)
            lists.push_back(list_of(i, e));
        const Bytes img = envtest::ring_image(e, blocks, lists);
        ASSERT_FALSE(img.empty());
        write_bytes(img_, img);
        const std::string edit = "saved=" + std::to_string(e);
        Outcome r = envctl({"--debug-level", "1", "set", edit});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.err.find("envctl: env.img: erase size " + exact(e) + ", from the copies"), std::string::npos)
            << r.err;
        const Bytes after = read_file(img_);
        const std::size_t next = static_cast<std::size_t>(copies % blocks) * e;
        ASSERT_EQ(after.size(), img.size());
        EXPECT_EQ(after[next + 4], static_cast<std::uint8_t>(copies)) << "the new copy is not at block " << copies % blocks;
        std::vector<std::string> want = lists.back();
        want.push_back(edit);
        EXPECT_EQ(envtest::entries_of(reinterpret_cast<const char *>(after.data() + next + 5)), want);
        // Only the block saved to changed.
        for (int b = 0; b < blocks; ++b) {
            if (static_cast<std::size_t>(b) * e == next)
                continue;
            EXPECT_TRUE(std::equal(img.begin() + static_cast<std::ptrdiff_t>(b) * e,
                                   img.begin() + static_cast<std::ptrdiff_t>(b + 1) * e,
                                   after.begin() + static_cast<std::ptrdiff_t>(b) * e))
                << "block " << b;
        }
    }
};

// Every multiple of 4 KiB from 16K to 1M, powers of two among them, in
// four blocks with three copies.
TEST_F(EraseSizeSearch, EveryMultipleOf4KFrom16KTo1M) {
    for (std::uint32_t e = 16 * K; e <= 1024 * K; e += 4 * K)
        expect_found(e, 4, 3);
}

// Sizes that are no multiple of 4 KiB: UBI's logical blocks (126K on
// NAND with sub-pages, 65408 on NOR), odd sectors, odd bytes, a copy 32
// bytes into a slot (20512: the erased run before it starts in the slot
// before); two copies
// and a full ring (the next save wraps to block 0).
TEST_F(EraseSizeSearch, SizesOffTheSlots) {
    for (std::uint32_t e : {126 * K, 65408u, 16 * K + 512, 127 * K + 512, 1024 * K - 512, 16500u, 20001u, 20512u})
        for (int copies : {2, 8})
            expect_found(e, 8, copies);
}

// Given: every command over an image of blocks that are no power of two,
// the size said in bytes or with K.
TEST_F(EraseSizeSearch, GivenSizeWorksEverywhere) {
    for (std::uint32_t e : {124 * K, 126976u, 126 * K, 65408u, 48 * K}) {
        SCOPED_TRACE(e);
        ok({"--erase-size", std::to_string(e), "create", "--size", std::to_string(8 * e), "--force", "--from", "-"},
           "a=0\n");
        const std::string es = e % K == 0 ? size_arg(e) : std::to_string(e);
        for (int i = 1; i <= 9; ++i)
            ok({"--erase-size", es, "set", "a=" + std::to_string(i), "k" + std::to_string(i) + "=" + std::to_string(e)});
        std::string want = "a=9\n";
        for (int i = 1; i <= 9; ++i)
            want += "k" + std::to_string(i) + "=" + std::to_string(e) + "\n";
        EXPECT_EQ(sorted_lines(ok({"--erase-size", es, "print"})), sorted_lines(want));
        EXPECT_EQ(sorted_lines(ok({"print"})), sorted_lines(want));
        EXPECT_EQ(ok({"--erase-size", es, "get", "k9"}), std::to_string(e) + "\n");
        const std::string scan = ok({"--erase-size", es, "scan"});
        EXPECT_NE(scan.find(": 8 blocks of " + std::to_string(e) + " bytes"), std::string::npos) << scan;
        EXPECT_NE(scan.find("a load chooses block 1 (sequence 0x09)"), std::string::npos) << scan;
        const std::string json = ok({"--erase-size", es, "scan", "--json"});
        EXPECT_NE(json.find("\"erase_size\":" + std::to_string(e) + ","), std::string::npos) << json;
        EXPECT_NE(json.find("\"offset\":" + std::to_string(7 * e) + ","), std::string::npos) << json;
    }
}

// A copy in the never-read tail of a block the ring has not reached yet
// (an old write in a smaller geometry, block 5 here) leaves 16K and 128K
// open (and 256K: blocks 0 and 1 of it hold copies, the rest tails): a
// write without --erase-size is refused naming them, a read says which it
// took; --erase-size 128K saves on the board's grid, saying what it never
// reads.
TEST_F(EnvctlReads, StrayTailCopyLeavesTwoSizesOpen) {
    Bytes img = erased(8, 128 * K);
    put(&img, 0, envtest::make_image({"a=0"}, 0));
    put(&img, 5 * 128 * K + 16 * K, envtest::make_image({"stray=1"}, 0x80));
    put(&img, 128 * K, envtest::make_image({"a=1"}, 1));
    put(&img, 256 * K, envtest::make_image({"a=2"}, 2));
    write_bytes(img_, img);
    Outcome r = envctl({"set", "x=1"});
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_NE(r.err.find("the copies fit erase size 16K, 128K and 256K"), std::string::npos) << r.err;
    EXPECT_EQ(read_file(img_), img);
    Outcome p = envctl({"print"});
    EXPECT_EQ(p.status, 0) << p.err;
    EXPECT_NE(p.err.find("erase size 16K taken; the copies also fit 128K"), std::string::npos) << p.err;
    Outcome s = envctl({"--erase-size", "128K", "set", "x=1"});
    EXPECT_EQ(s.status, 0) << s.err;
    EXPECT_NE(s.err.find("never read"), std::string::npos) << s.err;
    Outcome q = envctl({"--erase-size", "128K", "print"});
    EXPECT_EQ(q.status, 0) << q.err;
    EXPECT_EQ(q.out, "a=2\nx=1\n");
}

// A copy whose CRC is 0xFFFFFFFF is a copy, not an erased slot: the newest
// one here, in the second 16K block.
TEST_F(EnvctlReads, CopyWithCrcAllOnesCounts) {
    // The last four bytes of the data area (past the list's end) chosen so
    // that the CRC of the area is 0xFFFFFFFF: the CRC is affine in them.
    Bytes data = envtest::make_data({"a=new"});
    const std::size_t at = data.size() - 4;
    auto crc = [&](const Bytes &d) { return envtest::ref_crc(d.data(), d.size()); };
    std::uint32_t col[32];
    const std::uint32_t base = crc(data);
    for (int bit = 0; bit < 32; ++bit) {
        Bytes d = data;
        d[at + bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
        col[bit] = crc(d) ^ base;
    }
    // Gaussian elimination over GF(2): a basis of the columns (leading
    // bits distinct, highest first), each with the bits that make it.
    std::vector<std::pair<std::uint32_t, std::uint32_t>> basis;
    for (int bit = 0; bit < 32; ++bit) {
        std::uint32_t v = col[bit], p = 1u << bit;
        for (const auto &b : basis)
            if ((v ^ b.first) < v) {
                v ^= b.first;
                p ^= b.second;
            }
        if (v) {
            basis.push_back({v, p});
            std::sort(basis.begin(), basis.end(), [](const auto &x, const auto &y) { return x.first > y.first; });
        }
    }
    std::uint32_t want = base ^ 0xFFFFFFFFu, flips = 0;
    for (const auto &b : basis)
        if ((want ^ b.first) < want) {
            want ^= b.first;
            flips ^= b.second;
        }
    ASSERT_EQ(want, 0u);
    for (int bit = 0; bit < 32; ++bit)
        if (flips & (1u << bit))
            data[at + bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
    ASSERT_EQ(crc(data), 0xFFFFFFFFu);
    const Bytes newest = envtest::seal(data, 1);
    ASSERT_EQ(newest[0] & newest[1] & newest[2] & newest[3], 0xFF);

    Bytes img = erased(64, 16 * K);
    put(&img, 0, envtest::make_image({"a=old"}, 0));
    put(&img, 16 * K, newest);
    write_bytes(img_, img);
    Outcome r = envctl({"--debug-level", "1", "get", "a"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "new\n");
    EXPECT_NE(r.err.find("erase size 16K, from the copies"), std::string::npos) << r.err;
    ok({"set", "b=1"});
    EXPECT_EQ(ok({"--erase-size", "16K", "print"}), "a=new\nb=1\n");
}

// ---------------------------------------------------------------------
// create's promise: the image survives a power cut
// ---------------------------------------------------------------------

TEST_F(EnvctlReads, FailedFolderSyncIsAFlashFailure) {
    for (const std::vector<std::string> &args :
         {std::vector<std::string>{"create"}, std::vector<std::string>{"create", "--force"}}) {
        Outcome r = envctl(args, "", {hook("fail-dir-sync=5")});
        EXPECT_EQ(r.status, 8) << r.err;
        EXPECT_NE(r.err.find("cannot sync the image's folder"), std::string::npos) << r.err;
    }
}

}  // namespace
