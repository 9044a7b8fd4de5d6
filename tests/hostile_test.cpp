// Hostile input: oversized writes, overlong lines, NUL and non-text bytes,
// damaged but CRC-valid lists, odd names, minors past the table and the
// edge sizes of the exported calls.  Each gets a clear result, and the
// environment on flash is either unchanged or exactly what was accepted.
#include <algorithm>
#include <climits>
#include <cstring>
#include <functional>
#include <sstream>

#include "envtest.h"
#include "proof.h"

using namespace envtest;

namespace {

// HostileCase holds functions that take a Hostile &, and Hostile is parameterised by HostileCase,
// so one of them has to be declared ahead.
class Hostile;

// The test runs prep, reads the environment, runs act and compares its results with expect in
// order, true and false counting as 1 and 0. name becomes part of the test's name, so it must be
// unique and hold only letters, digits and underscores. after is a bare pointer whose string has
// to outlive cases(), which is why the texts there are static.
struct HostileCase {
    const char *name;
    std::function<void(Hostile &)> prep;  // extra flash set-up, or null
    std::function<std::vector<long>(Hostile &)> act;
    std::vector<long> expect;
    // What a fresh open reads afterwards; null: the same as before.
    const char *after;
};

long g_inputs = 0;
long g_cases = 0;

// The same two entries as a list and as text. Each newline stands for an entry's NUL, so
// kEnvText.size(), 17 + 4 = 21, is also the room the entries take in the data area.
const std::vector<std::string> kEnv = {"bootcmd=run boot", "a=1"};
const std::string kEnvText = "bootcmd=run boot\na=1\n";

class Hostile : public EnvTest, public ::testing::WithParamInterface<HostileCase> {
public:
    // One open of a write minor, the pieces written in turn, one release.
    std::vector<long> writes(unsigned minor, const std::vector<std::string> &pieces)
    {
        // A failed open puts its error ahead of the write results, so it shows up in the
        // comparison.
        int oe = 0;
        auto r = write_pieces(minor, pieces, &oe);
        g_inputs += static_cast<long>(pieces.size());
        if (oe)
            r.insert(r.begin(), oe);
        return r;
    }
    std::string text() { return read_text(); }
    long call(long r)
    {
        g_inputs++;
        return r;
    }
    // A copy whose data area is `data` exactly (CRC valid), newer than the
    // fixture's.
    void put_data(const std::vector<std::uint8_t> &data) { put_raw(1, seal(data, 4)); }

protected:
    void SetUp() override
    {
        // Copy 0 carries number 3, which the 4 used by put_data outranks. start() runs before a
        // case's prep, so a planted copy takes effect only through a later open reading the flash.
        EnvTest::SetUp();
        make_flash(4);
        plant_copy(0, kEnv, 3);
        start();
    }
};

std::string repeat(char c, std::size_t n) { return std::string(n, c); }

std::vector<std::uint8_t> bytes(const std::string &s)
{
    // The zero padding supplies the end mark after the last NUL. Callers embed NULs, so they build
    // s with an explicit length.
    std::vector<std::uint8_t> d(s.begin(), s.end());
    d.resize(ENV_DATA_SIZE, 0);
    return d;
}

// A text that fills the data area: entries of `len` bytes until no more fit.
std::string filler_lines(std::size_t len, std::size_t *count)
{
    // Sizes count each entry's NUL and keep one byte of the area for the end mark: with len 200 an
    // entry costs 201 bytes. The names f0, f1 and so on differ, so each line adds an entry instead
    // of replacing one.
    std::string t;
    std::size_t used = kEnvText.size();  // bytes the list already holds (with NULs)
    std::size_t n = 0;
    for (;; n++) {
        std::string name = "f" + std::to_string(n);
        std::string line = name + "=" + repeat('v', len - name.size() - 1);
        if (used + line.size() + 1 > ENV_DATA_SIZE - 1)
            break;
        used += line.size() + 1;
        t += line + "\n";
    }
    // One last entry that takes exactly the room left.
    std::size_t left = ENV_DATA_SIZE - 1 - used;
    // The value gets the room less NUL, name and '=': with 60 bytes left and a three-character
    // name, 60 - 1 - 3 - 1 = 55. A remainder under 5 bytes is left free.
    if (left >= 5) {
        std::string name = "f" + std::to_string(n++);
        t += name + "=" + repeat('v', left - 1 - name.size() - 1) + "\n";
    }
    *count = n;
    return t;
}

const long kEFBIG = -ENV_EFBIG, kENOSPC = -ENV_ENOSPC, kEINVAL = -ENV_EINVAL, kENODEV = -ENV_ENODEV;

std::vector<HostileCase> cases()
{
    std::vector<HostileCase> c;
    auto len = [](const std::string &s) { return static_cast<long>(s.size()); };

    // ---- size ----------------------------------------------------------
    c.push_back({"BulkWriteOfEightMegabytes", nullptr,
                 [](Hostile &h) {
                     std::string big;
                     // This would overfill the list as well, yet EFBIG is expected: the size limit
                     // is applied first.
                     for (int i = 0; big.size() < (8u << 20); i++)
                         big += "x" + std::to_string(i) + "=" + repeat('y', 100) + "\n";
                     return h.writes(3, {big});
                 },
                 {kEFBIG}, nullptr});
    // Newlines alone add no entry, so the size is the only ground for refusing this.
    c.push_back({"BulkWriteOneByteOverTheLimit", nullptr,
                 [](Hostile &h) { return h.writes(3, {repeat('\n', ENV_BULK_WRITE_MAX + 1)}); },
                 {kEFBIG}, nullptr});
    c.push_back({"BulkWriteAtTheLimitThatOverfillsTheList", nullptr,
                 [](Hostile &h) {
                     std::string t;
                     // A line is 53 characters plus the digits of i, less than the 64 held in
                     // reserve, so the loop cannot overshoot and the newlines then pad to exactly
                     // the limit. The size passes but the entries do not fit: ENOSPC, not EFBIG.
                     for (int i = 0; t.size() + 64 < ENV_BULK_WRITE_MAX; i++)
                         t += "o" + std::to_string(i) + "=" + repeat('z', 50) + "\n";
                     t += repeat('\n', ENV_BULK_WRITE_MAX - t.size());
                     return h.writes(3, {t});
                 },
                 {kENOSPC}, nullptr});
    {
        std::size_t n = 0;
        // Static because the lambda below captures nothing and the row keeps full_text's pointer
        // after cases() returns.
        static std::string fill = filler_lines(200, &n);
        static std::string full_text = kEnvText + fill;
        c.push_back({"BulkWriteThatFillsTheListExactlyThenOneMore", nullptr,
                     [](Hostile &h) {
                         // After the first write x=1, four bytes with its NUL, no longer fits; its
                         // refusal must leave the filled list on flash.
                         auto r = h.writes(3, {fill});
                         auto r2 = h.writes(3, {"x=1\n"});
                         r.insert(r.end(), r2.begin(), r2.end());
                         return r;
                     },
                     {len(fill), kENOSPC}, full_text.c_str()});
    }
    c.push_back({"WriteEnvVarOfAHundredKilobytes", nullptr,
                 [](Hostile &h) { return std::vector<long>{h.call(WriteEnvVar(("a=" + repeat('q', 100000)).c_str()))}; },
                 {kENOSPC}, nullptr});

    // ---- long lines ----------------------------------------------------
    static const std::string l4094 = "L=" + repeat('l', 4092);
    static const std::string l4094_text = kEnvText + l4094 + "\n";
    // 2 + 4092 characters and the newline make 4095 bytes, the most that minor 2 collects for a
    // line.
    c.push_back({"SingleLineOf4094Characters", nullptr,
                 [](Hostile &h) { return h.writes(2, {l4094 + "\n"}); }, {4095}, l4094_text.c_str()});
    // With the newline this is 4096 bytes, and the write is refused whole.
    c.push_back({"SingleLineOf4095CharactersInOneWrite", nullptr,
                 [](Hostile &h) { return h.writes(2, {"L=" + repeat('l', 4093) + "\n"}); }, {kENOSPC},
                 nullptr});
    // Split in two, the first 4095 bytes still fit and are taken, but the newline is not. A line
    // without its newline is not applied at release, so the flash is unchanged.
    c.push_back({"SingleLineOf4095CharactersThenItsNewline", nullptr,
                 [](Hostile &h) { return h.writes(2, {"L=" + repeat('l', 4093), "\n"}); }, {4095, kENOSPC},
                 nullptr});
    c.push_back({"SingleLineOfAHundredThousandCharacters", nullptr,
                 [](Hostile &h) { return h.writes(2, {"L=" + repeat('l', 100000) + "\n"}); }, {kENOSPC},
                 nullptr});
    c.push_back({"SingleLineInOneByteWritesPastTheBuffer", nullptr,
                 [](Hostile &h) {
                     std::vector<std::string> p(4100, "m");
                     // The '=' makes the text a proper assignment, so only its length can stop it.
                     p[1] = "=";
                     auto r = h.writes(2, p);
                     // Everything up to the buffer's capacity is taken, the rest refused.
                     long taken = 0, refused = 0;
                     // A result that is neither 1 nor ENOSPC adds a million, so it cannot hide in
                     // the sums. With a capacity of 4095 they come to 4095 and 5.
                     for (long x : r)
                         (x == 1 ? taken : refused) += (x == 1 || x == kENOSPC) ? 1 : 1000000;
                     return std::vector<long>{taken, refused};
                 },
                 {LINE_BUF_CAPACITY, 4100 - LINE_BUF_CAPACITY}, nullptr});
    static const std::string bulk_long = "B=" + repeat('b', 12000);
    static const std::string bulk_long_text = kEnvText + bulk_long + "\n";
    // Bulk writes on minor 3 are not held to the line buffer's capacity: 2 + 12000 characters and
    // the newline are all taken, 12003 bytes.
    c.push_back({"BulkLineLongerThanTheLineBufferFits", nullptr,
                 [](Hostile &h) { return h.writes(3, {bulk_long + "\n"}); }, {12003}, bulk_long_text.c_str()});
    c.push_back({"BulkLineLongerThanTheList", nullptr,
                 [](Hostile &h) { return h.writes(3, {"B=" + repeat('b', 20000) + "\n"}); }, {kENOSPC},
                 nullptr});

    // ---- NUL and non-text bytes ----------------------------------------
    c.push_back({"BulkNulEndsTheText", nullptr,
                 [](Hostile &h) { return h.writes(3, {std::string("c=3\0d=4\n", 8)}); }, {8}, nullptr});
    static const std::string nul_after = kEnvText + "c=3\n";
    c.push_back({"BulkNulAfterACompleteLine", nullptr,
                 [](Hostile &h) { return h.writes(3, {std::string("c=3\n\0d=4\n", 9)}); }, {9},
                 nul_after.c_str()});
    c.push_back({"SingleNulInsideTheLine", nullptr,
                 [](Hostile &h) { return h.writes(2, {std::string("c=\0x\n", 5)}); }, {5}, nullptr});
    // Has one '=' to split at and no NUL or newline, which would end the text or the line early.
    static const std::string binary = "\x01\x7f\x80\xff=\xfe\x90\x1b\t\r";
    static const std::string binary_text = kEnvText + binary + "\n";
    c.push_back({"BytesThatAreNotTextAreStoredAsGiven", nullptr,
                 [](Hostile &h) { return h.writes(3, {binary + "\n"}); }, {len(binary) + 1},
                 binary_text.c_str()});
    c.push_back({"LineWithoutAnEqualsSign", nullptr,
                 [](Hostile &h) { return h.writes(3, {"junk\n"}); }, {kEINVAL}, nullptr});
    // One open of minor 2 handles one line: "a=" with no value removes a, and the second line is
    // refused.
    c.push_back({"WriteAfterTheLineWasHandled", nullptr,
                 [](Hostile &h) { return h.writes(2, {"a=\n", "b=2\n"}); }, {3, kEINVAL}, "bootcmd=run boot\n"});

    // ---- names ----------------------------------------------------------
    static const std::string empty_name = kEnvText + "=1\n";
    // The empty name works as a key: it is stored, then found by "". v starts as "junk" so that a
    // match proves the call wrote it.
    c.push_back({"EmptyName", nullptr,
                 [](Hostile &h) {
                     auto r = h.writes(3, {"=1\n"});
                     char v[8] = "junk";
                     r.push_back(h.call(ReadEnvVar("", v, sizeof v)));
                     r.push_back(std::strcmp(v, "1") == 0);
                     return r;
                 },
                 {3, 0, 1}, empty_name.c_str()});
    // An empty value removes the name, and no entry with an empty name exists, so nothing changes.
    c.push_back({"EmptyNameAndEmptyValue", nullptr,
                 [](Hostile &h) { return h.writes(3, {"=\n"}); }, {2}, nullptr});

    // ---- damaged lists with a valid CRC ----------------------------------
    static const std::string no_end_text(ENV_DATA_SIZE, 'x');
    // With no NUL anywhere, only the area's size can stop a scan. Both whole-list reads give all
    // ENV_DATA_SIZE bytes, the lookup of x finds no entry and leaves an empty string, and the
    // write drops the run.
    c.push_back({"LoadedListWithNoEndMark",
                 [](Hostile &h) { h.put_data(std::vector<std::uint8_t>(ENV_DATA_SIZE, 'x')); },
                 [](Hostile &h) {
                     std::vector<long> r;
                     std::string t = h.text();
                     g_inputs++;
                     r.push_back(t == no_end_text);
                     std::vector<char> buf(20000, 0);
                     r.push_back(h.call(ReadEnv(buf.data(), static_cast<int>(buf.size()))));
                     char v[8] = "junk";
                     r.push_back(h.call(ReadEnvVar("x", v, sizeof v)));
                     r.push_back(v[0] == '\0');
                     r.push_back(h.call(WriteEnvVar("a=1")));
                     return r;
                 },
                 {1, ENV_DATA_SIZE, 0, 1, 0}, "a=1\n"});
    // The run cut off by the end of the area is no entry; every k (the name
    // is there some two thousand times) is replaced and the list ends
    // well-formed.
    static std::string k_filled_after;
    k_filled_after = "k=1\n";
    c.push_back({"LoadedEntriesFillingTheAreaWithNoEndMark",
                 [](Hostile &h) {
                     std::string s;
                     // "k=vvvvv" and its NUL take 8 bytes, so fewer than 8 are left for the w's.
                     while (s.size() + 8 <= ENV_DATA_SIZE)
                         s += std::string("k=vvvvv") + '\0';
                     s.resize(ENV_DATA_SIZE, 'w');  // a last entry cut off by the end
                     h.put_data(std::vector<std::uint8_t>(s.begin(), s.end()));
                 },
                 [](Hostile &h) {
                     char v[16] = "junk";
                     std::vector<long> r{h.call(ReadEnvVar("k", v, sizeof v))};
                     r.push_back(std::strcmp(v, "vvvvv") == 0);
                     r.push_back(h.call(WriteEnvVar("k=1")));
                     return r;
                 },
                 {0, 1, 0}, k_filled_after.c_str()});
    // A written line without '=' is refused, but such entries already on flash are kept: they
    // match no lookup and stay in order ahead of the new a=1.
    c.push_back({"LoadedEntriesWithoutEqualsSigns",
                 [](Hostile &h) { h.put_data(bytes(std::string("garbage\0more\0", 13))); },
                 [](Hostile &h) {
                     char v[8] = "junk";
                     std::vector<long> r{h.call(ReadEnvVar("garbage", v, sizeof v)), v[0] == '\0'};
                     r.push_back(h.call(WriteEnvVar("a=1")));
                     return r;
                 },
                 {0, 1, 0}, "garbage\nmore\na=1\n"});
    c.push_back({"LoadedJunkAfterTheEndMark",
                 [](Hostile &h) {
                     // The NULs at offsets 3 and 4 close a=1 and the list. b=2 takes the place of
                     // that end mark, so the result is right only if a new one keeps the junk out.
                     auto d = bytes(std::string("a=1\0\0", 5));
                     for (std::size_t i = 5; i < d.size(); i++)
                         d[i] = static_cast<std::uint8_t>(i * 7 + 1);
                     h.put_data(d);
                 },
                 [](Hostile &h) { return std::vector<long>{h.call(WriteEnvVar("b=2"))}; }, {0}, "a=1\nb=2\n"});

    // ---- minors and the exported calls' sizes ----------------------------
    c.push_back({"MinorsPastTheTable", nullptr,
                 [](Hostile &h) {
                     std::vector<long> r;
                     env_device *d = nullptr;
                     char ih, fh;
                     // 0x3F + 1 is 64 once more; the last value would be -1 as a signed int and
                     // has to be refused too.
                     for (unsigned m : {64u, 65u, 0x3Fu + 1, 0xFFFFFu, 0xFFFFFFFFu})
                         r.push_back(h.call(env_open_minor(&env_mod, m, ENV_FMODE_READ, &ih, &fh, &d)));
                     r.push_back(h.call(env_close_minor(&env_mod, 64, &ih, &fh)));
                     env_file f;
                     env_inode in;
                     r.push_back(h.call(sim::open(4, ENV_FMODE_READ, f, in)));
                     return r;
                 },
                 {kENODEV, kENODEV, kENODEV, kENODEV, kENODEV, kENODEV, kENODEV}, nullptr});
    c.push_back({"ReadEnvWithNegativeAndZeroLengths", nullptr,
                 [](Hostile &h) {
                     char buf[32];
                     std::memset(buf, 0x5A, sizeof buf);
                     // Items in braces are evaluated left to right, so the calls run as listed,
                     // and none of the three may touch buf. A length of 1 then copies just the 'b'
                     // and adds no NUL: buf[1] is still 0x5A.
                     std::vector<long> r{h.call(ReadEnv(buf, -1)), h.call(ReadEnv(buf, INT_MIN)),
                                         h.call(ReadEnv(buf, 0))};
                     bool untouched = true;
                     for (char b : buf)
                         untouched = untouched && b == 0x5A;
                     r.push_back(untouched);
                     r.push_back(h.call(ReadEnv(buf, 1)));
                     r.push_back(buf[0] == 'b' && buf[1] == 0x5A);
                     return r;
                 },
                 {-1, -1, 0, 1, 1, 1}, nullptr});
    c.push_back({"ReadEnvVarWithZeroAndTooSmallSizes", nullptr,
                 [](Hostile &h) {
                     char v[8];
                     std::memset(v, 0x5A, sizeof v);
                     // The size includes the NUL, so a needs 2. Size 0 gives -1 and writes
                     // nothing; a size too small gives 0 and an empty string, just as a name that
                     // is not found does, and not a cut-off value.
                     std::vector<long> r{h.call(ReadEnvVar("a", v, 0)), v[0] == 0x5A};
                     r.push_back(h.call(ReadEnvVar("a", v, 1)));
                     r.push_back(v[0] == '\0');
                     r.push_back(h.call(ReadEnvVar("bootcmd", v, 8)));  // "run boot" needs 9
                     r.push_back(v[0] == '\0');
                     r.push_back(h.call(ReadEnvVar("a", v, 2)));
                     r.push_back(std::strcmp(v, "1") == 0);
                     return r;
                 },
                 {-1, 1, 0, 1, 0, 1, 0, 1}, nullptr});
    c.push_back({"ReadWithAHugeCount", nullptr,
                 [](Hostile &h) {
                     env_file f;
                     env_inode in;
                     std::vector<long> r{h.call(sim::open(1, ENV_FMODE_READ, f, in))};
                     // buf is far smaller than the counts passed; that works because a read
                     // returns no more than the 21 bytes of text. SIZE_MAX / 2 is the largest
                     // count that fits a signed size.
                     std::vector<char> buf(ENV_IMAGE_SIZE);
                     r.push_back(h.call(sim::read(f, buf.data(), SIZE_MAX / 2)));
                     r.push_back(h.call(sim::read(f, buf.data(), SIZE_MAX)));
                     sim::release(f, in);
                     return r;
                 },
                 // The character-device layer refuses a count that does not fit a
                 // signed size before the module sees it.
                 {0, static_cast<long>(kEnvText.size()), kEINVAL}, nullptr});
    c.push_back({"ManyEmptyLines", nullptr,
                 [](Hostile &h) { return h.writes(3, {repeat('\n', 10000)}); }, {10000}, nullptr});
    return c;
}

TEST_P(Hostile, ClearResultAndNothingLost)
{
    const auto &c = GetParam();
    g_cases++;
    if (c.prep)
        c.prep(*this);
    // Read after prep, so for a planted list this is the planted text. The allocation count is
    // taken after this read, so only what act leaves behind counts as a leak.
    const std::string before = read_text();
    const long live = sim::live_allocations();
    auto r = c.act(*this);
    EXPECT_EQ(r, c.expect);
    EXPECT_EQ(sim::live_allocations(), live) << "leak";
    EXPECT_EQ(env_mod.env_devices[0].open_count, 0);
    EXPECT_EQ(env_mod.env_devices[0].image, nullptr);
    // The flash after a fresh start-up.
    stop();
    // The restart drops what the module held in memory, so the text read next is what reached the
    // flash.
    start();
    int err = 0;
    std::string after = read_text(&err);
    EXPECT_EQ(err, 0);
    const std::string want = c.after ? std::string(c.after) : before;
    // The search for a difference stops at the shorter text's length, and that length is reported
    // when one text begins with the other.
    EXPECT_TRUE(after == want) << "read back " << after.size() << " bytes, want " << want.size()
                               << "; first difference at "
                               << std::mismatch(after.begin(), after.begin() + std::min(after.size(), want.size()),
                                                want.begin()).first - after.begin();
}

INSTANTIATE_TEST_SUITE_P(Inputs, Hostile, ::testing::ValuesIn(cases()),
                         [](const auto &info) { return std::string(info.param.name); });

// TearDown runs once, after the last test, when both totals are complete.
class HostileFigures : public ::testing::Environment {
public:
    void TearDown() override
    {
        proof::figure("hostile cases=" + std::to_string(g_cases) + " inputs=" + std::to_string(g_inputs));
    }
};
// googletest takes ownership of the object, so nothing deletes it here. The variable exists for
// its initialiser, which registers the environment before the tests are run.
const auto *const kFigures = ::testing::AddGlobalTestEnvironment(new HostileFigures);

}  // namespace
