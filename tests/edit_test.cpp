/*
 * Drives list_env, find_env and set_env directly on an image held in memory and checks their
 * results byte by byte. Area lays out a list of NUL-ended strings closed by one more NUL, the
 * tables feed it through one call, and the outcome is compared as text, as offsets or as the list
 * read back. Collect stands in as the output of the listing walk and can stop taking bytes at a
 * chosen point. The tests of set_env also compare the whole image with a copy taken before the
 * call, so that a refused edit is seen to leave it alone. The log tests set the level and clear
 * the simulated log before reading what one call printed.
 */
#include <cstring>

#include "envtest.h"

using namespace envtest;

namespace {

// The data area of a plain test buffer: the editor and the walks need
// nothing else.
struct Area {
    // All zeros is already a valid empty list: the first data byte is the end mark.
    std::vector<std::uint8_t> image = std::vector<std::uint8_t>(ENV_IMAGE_SIZE, 0);
    explicit Area(const std::vector<std::string> &entries = {})
    {
        auto d = make_data(entries);
        std::memcpy(image.data() + ENV_DATA_OFFSET, d.data(), d.size());
    }
    char *data() { return env_image_data(image.data()); }
    std::vector<std::string> entries() { return entries_of(data()); }
    // The end mark is the first NUL that sits at offset 0 or directly follows another NUL. For a=1
    // the bytes are a=1, NUL, NUL, so the search stops at offset 4 and everything from there on
    // must be zero. Without an end mark the search stops at the last byte, and only that byte is
    // tested.
    bool zero_after_list()
    {
        std::size_t o = 0;
        while (o + 1 < ENV_DATA_SIZE && !(data()[o] == 0 && (o == 0 || data()[o - 1] == 0)))
            o++;
        for (std::size_t i = o; i < ENV_DATA_SIZE; i++)
            if (data()[i])
                return false;
        return true;
    }
};

class Edit : public EnvTest {};

// ---- listing ------------------------------------------------------------

struct Collect {
    std::string out;
    // Total number of text bytes to accept. Zero is a real limit (the first byte is refused), so
    // "no limit" has to be negative.
    long refuse_at = -1;
    int calls = 0;
    // Takes one run and returns how many bytes of it were accepted, counting the newline that
    // stands for the entry's NUL. A return below the run's full length is how a refusal reaches
    // the walk.
    static env_u32 put(void *ctx, const char *run, env_u32 len, int newline)
    {
        auto *c = static_cast<Collect *>(ctx);
        c->calls++;
        std::string text(run, len);
        EXPECT_EQ(text.find('\0'), std::string::npos) << "a NUL inside a run";
        if (newline)
            text += '\n';
        // The subtraction cannot wrap: each append is trimmed to the limit, so out never grows
        // past refuse_at.
        if (c->refuse_at >= 0 && c->out.size() + text.size() > static_cast<std::size_t>(c->refuse_at))
            text.resize(static_cast<std::size_t>(c->refuse_at) - c->out.size());
        c->out += text;
        return static_cast<env_u32>(text.size());
    }
};

struct ListCase {
    std::vector<std::string> entries;
    // start is an offset into the data area, room the largest number of text bytes the walk may
    // hand over.
    env_u32 start, room;
    long refuse_at;
    std::string text;
    // Where the walk stopped. Each text byte stands for one area byte, a newline for a NUL, so
    // this is start plus the length of text.
    env_u32 offset;
    bool end;
};

class ListWalk : public ::testing::TestWithParam<ListCase> {};

TEST_P(ListWalk, HandsOverTheTextForm)
{
    const auto &c = GetParam();
    Area a(c.entries);
    Collect col;
    col.refuse_at = c.refuse_at;
    env_list_result r{};
    list_env(a.data(), c.start, c.room, Collect::put, &col, &r);
    EXPECT_EQ(col.out, c.text);
    EXPECT_EQ(r.count, c.text.size());
    EXPECT_EQ(r.offset, c.offset);
    EXPECT_EQ(r.end != 0, c.end);
    // The expectation comes from the limit alone, so a row with refuse_at set must have text that
    // really runs past it.
    EXPECT_EQ(r.refused != 0, c.refuse_at >= 0);
}

// a=1 and b=2 take 4 bytes each, so a full walk stops at 8. Room 3 cuts before the first NUL;
// resuming at 3 gives the missing newline and then b=2, so the two pieces join without loss. In
// the last row the walk starts at 2 and the limit is 3: "1" and its newline are taken, then only
// the "b" of the next run, which leaves the offset at 5.
INSTANTIATE_TEST_SUITE_P(Table, ListWalk, ::testing::Values(
    ListCase{{}, 0, 100, -1, "\n", 1, true},
    ListCase{{"a=1", "b=2"}, 0, 100, -1, "a=1\nb=2\n", 8, true},
    ListCase{{"a=1", "b=2"}, 0, 3, -1, "a=1", 3, false},
    ListCase{{"a=1", "b=2"}, 3, 100, -1, "\nb=2\n", 8, true},
    ListCase{{"a=1", "b=2"}, 0, 8, -1, "a=1\nb=2\n", 8, true},   // room ends on the last newline
    ListCase{{"a=1", "b=2"}, 0, 0, -1, "", 0, false},
    ListCase{{"a=1"}, ENV_DATA_SIZE, 10, -1, "", ENV_DATA_SIZE, false},
    ListCase{{"v=x\ny"}, 0, 100, -1, "v=x\ny\n", 6, true},
    ListCase{{"a=1", "b=2"}, 0, 100, 0, "", 0, false},              // first byte refused
    ListCase{{"a=1", "b=2"}, 2, 100, 3, "1\nb", 5, false}));

// The output is called once per entry, not once per byte: a run is the
// entry with its newline, cut only by the room or the area's end.
struct RunCase {
    std::vector<std::string> entries;
    env_u32 start, room;
    int calls;
};

class ListRuns : public ::testing::TestWithParam<RunCase> {};

TEST_P(ListRuns, OneCallPerEntry)
{
    const auto &c = GetParam();
    Area a(c.entries);
    Collect col;
    env_list_result r{};
    list_env(a.data(), c.start, c.room, Collect::put, &col, &r);
    EXPECT_EQ(col.calls, c.calls) << col.out;
}

// In the last row the walk starts at 1 with room for 5: the first run is "=1" with its newline, 3
// bytes, and the second is cut to "b=", which makes two calls. Starting on a NUL costs a call of
// its own for an empty run with a newline.
INSTANTIATE_TEST_SUITE_P(Table, ListRuns, ::testing::Values(
    RunCase{{}, 0, 100, 1},                              // the empty list's newline
    RunCase{{"a=1", "b=2"}, 0, 100, 2},
    RunCase{{"a=1", "b=2", "long=" + std::string(4000, 'v')}, 0, 100000, 3},
    RunCase{{"a=1", "b=2"}, 0, 3, 1},                    // the room cuts the first entry
    RunCase{{"a=1", "b=2"}, 3, 100, 2},                  // a walk that starts on a NUL
    RunCase{{"a=1", "b=2"}, 1, 5, 2}));

// A refusal in the middle of a run counts the bytes before it, wherever
// it falls.
TEST(ListWalkRefusal, EveryByteOfTheTextInTurn)
{
    Area a({"a=1", "bb=22", "c="});
    const std::string text = "a=1\nbb=22\nc=\n";
    // The text is 4 + 6 + 3 = 13 bytes, so k runs from 0 to 12. The last round refuses only the
    // final newline, which must still leave end unset. A limit of 13 would refuse nothing and is
    // left out.
    for (long k = 0; k < static_cast<long>(text.size()); ++k) {
        Collect col;
        col.refuse_at = k;
        env_list_result r{};
        list_env(a.data(), 0, 100, Collect::put, &col, &r);
        EXPECT_EQ(col.out, text.substr(0, static_cast<std::size_t>(k)));
        EXPECT_EQ(r.count, static_cast<env_u32>(k));
        EXPECT_EQ(r.offset, static_cast<env_u32>(k));
        EXPECT_TRUE(r.refused);
        EXPECT_FALSE(r.end);
    }
}

TEST(ListWalkBounds, AreaWithoutEndMarkStopsAtTheAreaEnd)
{
    Area a;
    std::memset(a.data(), 'x', ENV_DATA_SIZE);
    Collect col;
    env_list_result r{};
    // The room is far larger than the area, so only the area's own end can stop this walk.
    list_env(a.data(), 0, 100000, Collect::put, &col, &r);
    EXPECT_EQ(col.out.size(), static_cast<std::size_t>(ENV_DATA_SIZE));
    EXPECT_FALSE(r.end);
    // A NUL in the last byte ends the list.
    a.data()[ENV_DATA_SIZE - 1] = 0;
    Collect col2;
    // Three bytes are left from here: two x and the NUL just written, which comes out as the
    // newline. There is no space for a second NUL, so the single one has to count as the end.
    list_env(a.data(), ENV_DATA_SIZE - 3, 100, Collect::put, &col2, &r);
    EXPECT_EQ(col2.out, "xx\n");
    EXPECT_TRUE(r.end);
}

// ---- lookup -------------------------------------------------------------

struct FindCase {
    std::vector<std::string> entries;
    const char *name;
    bool found;
    // On a hit, the start of the matching entry; on a miss, the offset of the end mark, or -1 if
    // the area has none. For noequals and k=v that is 9 + 4 = 13.
    int offset;
    std::string value;
};

class Lookup : public ::testing::TestWithParam<FindCase> {};

TEST_P(Lookup, MatchesWholeNamesAtEntryStarts)
{
    const auto &c = GetParam();
    Area a(c.entries);
    env_find_result r{};
    find_env(a.data(), c.name, &r);
    EXPECT_EQ(r.found != 0, c.found);
    EXPECT_EQ(r.offset, c.offset);
    if (c.found) {
        EXPECT_EQ(std::string(a.data() + r.value_offset), c.value);
    }
}

// A name matches only at the start of an entry and only if '=' follows it at once, so foo inside
// x=foo=bar is no hit. The name itself may contain '=': a=b finds a=b=c with value c. Of two equal
// names the first wins, and case matters.
INSTANTIATE_TEST_SUITE_P(Table, Lookup, ::testing::Values(
    FindCase{{"ab=1", "b=2"}, "b", true, 5, "2"},
    FindCase{{"x=foo=bar"}, "foo", false, 10, ""},
    FindCase{{"ab=1"}, "a", false, 5, ""},
    FindCase{{"x=1", "=e"}, "", true, 4, "e"},
    FindCase{{"a=b=c"}, "a=b", true, 0, "c"},
    FindCase{{"a=1", "a=2"}, "a", true, 0, "1"},
    FindCase{{}, "a", false, 0, ""},
    FindCase{{"noequals", "k=v"}, "noequals", false, 13, ""},
    FindCase{{"A=1"}, "a", false, 4, ""}));

TEST(LookupBounds, EntryCutOffByTheAreaEndIsNotFound)
{
    Area a;
    std::memset(a.data(), 'y', ENV_DATA_SIZE);
    std::memcpy(a.data(), "k=v", 3);
    env_find_result r{};
    // The entry starts with k= but no NUL follows before the area ends, so its value has no end
    // and must not be handed out.
    find_env(a.data(), "k", &r);
    EXPECT_FALSE(r.found);
    EXPECT_EQ(r.offset, -1);
}

// ---- editing ------------------------------------------------------------

struct SetCase {
    std::vector<std::string> before;
    const char *text;
    int result;
    std::vector<std::string> after;
};

// Edit already brings the test base class, so only the parameter interface is added; TestWithParam
// would bring that base in a second time.
class SetEnv : public Edit, public ::testing::WithParamInterface<SetCase> {};

TEST_P(SetEnv, EditsTheListAndZeroesTheRest)
{
    const auto &c = GetParam();
    Area a(c.before);
    // Junk after the end mark must be cleared by any real change.
    std::memset(a.data() + ENV_DATA_SIZE - 40, 0x5A, 30);
    // Taken after the junk is written, so a call that changes nothing must leave the junk in place
    // too.
    auto before = a.image;
    EXPECT_EQ(set_env(a.data(), c.text), c.result);
    EXPECT_EQ(a.entries(), c.after);
    // Deleting a name that is not there (zz=) is not among these: the list stays the same, but the
    // junk behind it must still be cleared.
    bool no_change = c.result != 0 || c.text[0] == 0 || c.text[0] == '\n';
    if (no_change) {
        EXPECT_EQ(a.image, before);
    } else {
        EXPECT_TRUE(a.zero_after_list());
    }
}

// The text is split at its first '=', so a=b=c sets a to b=c. A set removes the old entry, closes
// the gap and appends: with a=1, b=2, c=3, setting b=5 moves c=3 down to offset 4 and puts b=5 at
// 8. An empty value only removes. Names are compared whole, so ab=2 survives a set of a.
INSTANTIATE_TEST_SUITE_P(Table, SetEnv, ::testing::Values(
    SetCase{{"a=1"}, "", 0, {"a=1"}},
    SetCase{{"a=1"}, "\n", 0, {"a=1"}},
    SetCase{{"a=1"}, "\na=2", 0, {"a=1"}},
    SetCase{{"a=1"}, "noequals", -ENV_EINVAL, {"a=1"}},
    SetCase{{}, "x=1", 0, {"x=1"}},
    SetCase{{"a=1", "b=2"}, "c=3", 0, {"a=1", "b=2", "c=3"}},
    SetCase{{"a=1", "b=2", "c=3"}, "b=5", 0, {"a=1", "c=3", "b=5"}},
    SetCase{{"a=1", "b=2", "c=3"}, "a=long value", 0, {"b=2", "c=3", "a=long value"}},
    SetCase{{"a=1", "b=2"}, "b=9", 0, {"a=1", "b=9"}},
    SetCase{{"a=1", "b=2", "c=3"}, "b=", 0, {"a=1", "c=3"}},
    SetCase{{"a=1", "b=2", "c=3"}, "c=", 0, {"a=1", "b=2"}},
    SetCase{{"a=1"}, "a=", 0, {}},
    SetCase{{"a=1"}, "zz=", 0, {"a=1"}},
    SetCase{{"a=1"}, "=1", 0, {"a=1", "=1"}},
    SetCase{{"x=1"}, "a=b=c", 0, {"x=1", "a=b=c"}},
    SetCase{{}, "v=line1\nline2", 0, {"v=line1\nline2"}},
    SetCase{{"ab=1"}, "b=2", 0, {"ab=1", "b=2"}},
    // A name held twice (a damaged or hand-made list): every entry of it goes.
    SetCase{{"a=1", "b=2", "a=3"}, "a=4", 0, {"b=2", "a=4"}},
    SetCase{{"a=1", "b=2", "a=3", "c=4"}, "a=", 0, {"b=2", "c=4"}},
    SetCase{{"a=1", "a=2"}, "a=5", 0, {"a=5"}},
    SetCase{{"b=1", "a=1", "a=2", "a=3"}, "a=", 0, {"b=1"}},
    SetCase{{"a=1", "ab=2", "a=3"}, "a=9", 0, {"ab=2", "a=9"}}));

TEST_F(Edit, EmptyNameIsFoundAgainByItsKey)
{
    Area a({"x=1"});
    ASSERT_EQ(set_env(a.data(), "=1"), 0);
    env_find_result r{};
    find_env(a.data(), "", &r);
    ASSERT_TRUE(r.found);
    EXPECT_EQ(std::string(a.data() + r.value_offset), "1");
}

TEST_F(Edit, ADuplicatedNameIsSetForEveryLookup)
{
    // Setting once must leave no older value for a lookup to find.
    Area a({"a=1", "b=2", "a=3"});
    // Replacing only the first entry would leave b=2, a=3, a=4, and the lookup, which takes the
    // first match, would return 3.
    ASSERT_EQ(set_env(a.data(), "a=4"), 0);
    env_find_result r{};
    find_env(a.data(), "a", &r);
    ASSERT_TRUE(r.found);
    EXPECT_EQ(std::string(a.data() + r.value_offset), "4");
    ASSERT_EQ(set_env(a.data(), "a="), 0);
    find_env(a.data(), "a", &r);
    EXPECT_FALSE(r.found);
}

// Entries of exactly `total` bytes with their NULs.
std::vector<std::string> filler(std::size_t total)
{
    std::vector<std::string> e;
    int i = 0;
    while (total > 0) {
        std::size_t n = std::min<std::size_t>(total, 1000);
        // A remainder under 6 bytes could be too short for a name, its '=' and the NUL, and the
        // unsigned length below would wrap. Taking 6 less now avoids that: for 1,003 the pieces
        // are 994 and 9 instead of 1,000 and 3. A total under 4 cannot be served at all, as f0=
        // with its NUL needs 4.
        if (total - n > 0 && total - n < 6)
            n -= 6;
        std::string name = "f" + std::to_string(i++) + "=";
        // n includes the NUL that is added when the list is laid out, so the string itself is n -
        // 1 long.
        e.push_back(name + std::string(n - 1 - name.size(), 'v'));
        total -= n;
    }
    return e;
}

TEST_F(Edit, RoomRuleRefusesWithoutTouchingAByte)
{
    // A list of exactly 16,378 bytes of entries is full.
    auto entries = filler(ENV_DATA_SIZE - 1);
    Area a(entries);
    auto before = a.image;
    // The entries and the end mark fill the area completely, while n=1 needs 4 bytes more.
    EXPECT_EQ(set_env(a.data(), "n=1"), -ENV_ENOSPC);
    EXPECT_EQ(a.image, before);
    // Replacing an entry with a longer value must not delete the old one.
    std::string longer = entries[0].substr(0, entries[0].find('=') + 1) + std::string(1200, 'w');
    // The new entry needs 3 + 1,200 + 1 = 1,204 bytes where the old one frees 1,000. The room must
    // therefore be worked out before the old entry is removed.
    EXPECT_EQ(set_env(a.data(), longer.c_str()), -ENV_ENOSPC);
    EXPECT_EQ(a.image, before);
    // The same length still fits, and moves to the end.
    std::string same = entries[0].substr(0, entries[0].find('=') + 1) +
                       std::string(entries[0].size() - entries[0].find('=') - 1, 'z');
    // Fits only because the bytes of the entry being replaced count as free.
    EXPECT_EQ(set_env(a.data(), same.c_str()), 0);
    EXPECT_EQ(a.entries().back(), same);
    EXPECT_EQ(a.entries().size(), entries.size());
    // Deleting always works.
    EXPECT_EQ(set_env(a.data(), "f1="), 0);
    EXPECT_EQ(a.entries().size(), entries.size() - 1);
}

TEST_F(Edit, RoomRuleAcceptsTheLastFittingByte)
{
    // 16,378 - 4 bytes used: exactly one entry of 3 characters fits.
    Area a(filler(ENV_DATA_SIZE - 1 - 4));
    // n=12 needs 5 bytes with its NUL and only 4 are free, beside the one kept for the end mark.
    EXPECT_EQ(set_env(a.data(), "n=12"), -ENV_ENOSPC);
    EXPECT_EQ(set_env(a.data(), "n=1"), 0);
    // The very last byte is the end mark and the one before it is the NUL of n=1.
    EXPECT_EQ(a.data()[ENV_DATA_SIZE - 1], 0);
    EXPECT_EQ(a.data()[ENV_DATA_SIZE - 2], 0);
}

struct MalformedCase {
    const char *name;
    std::function<void(char *)> fill;
    const char *text;
    std::vector<std::string> after;
};

class Malformed : public Edit, public ::testing::WithParamInterface<MalformedCase> {};

TEST_P(Malformed, EditStaysInsideAndLeavesAWellFormedList)
{
    const auto &c = GetParam();
    // Guard bytes around the data area catch any stray access (and ASan
    // catches reads past the image).
    Area a;
    std::memset(a.image.data(), 0xEE, ENV_DATA_OFFSET);
    c.fill(a.data());
    // Success is expected in every row, even where the area is full of junk: an unended tail is
    // not part of the list and does not use up room.
    EXPECT_EQ(set_env(a.data(), c.text), 0);
    EXPECT_EQ(a.entries(), c.after);
    EXPECT_TRUE(a.zero_after_list());
    for (int i = 0; i < ENV_DATA_OFFSET; i++)
        EXPECT_EQ(a.image[i], 0xEE);
}

// Bytes with no closing NUL are dropped, so an area full of q counts as empty. An ended entry
// without '=' is kept, as plain shows, though no name matches it.
INSTANTIATE_TEST_SUITE_P(Table, Malformed, ::testing::Values(
    MalformedCase{"NoNulAtAll", [](char *d) { std::memset(d, 'q', ENV_DATA_SIZE); }, "a=1", {"a=1"}},
    MalformedCase{"CutOffTail",
                  [](char *d) {
                      std::memset(d, 'q', ENV_DATA_SIZE);
                      // Eight bytes take in the literal's own NUL, so m=w is a whole entry and
                      // only the q bytes after it are cut off.
                      std::memcpy(d, "k=v\0m=w", 8);
                  },
                  "k=2", {"m=w", "k=2"}},
    MalformedCase{"JunkAfterEndMark",
                  [](char *d) {
                      std::memcpy(d, "a=1\0\0junk\0more", 15);
                  },
                  "b=2", {"a=1", "b=2"}},
    MalformedCase{"EntriesWithoutEquals",
                  [](char *d) { std::memcpy(d, "plain\0a=1\0\0", 11); },
                  "a=", {"plain"}},
    MalformedCase{"FullToTheLastByte",
                  [](char *d) {
                      std::memset(d, 'q', ENV_DATA_SIZE);
                      std::memcpy(d, "z=1", 4);
                      // Ends the long entry on the last byte, leaving no place for an end mark: 4
                      // + (ENV_DATA_SIZE - 5) + 1 bytes are all in use. Deleting z=1 frees 4 and
                      // the mark fits again.
                      d[ENV_DATA_SIZE - 1] = 0;
                  },
                  "z=", {std::string(ENV_DATA_SIZE - 5, 'q')}}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(Edit, LevelOneAndTwoMessagesAndTheListDump)
{
    Area a({"a=1", "b=2", "c=3"});
    set_level(2);
    ASSERT_EQ(set_env(a.data(), "a=9"), 0);
    std::string log = sim::log_text();
    // Finds the first occurrence in the whole log, so the loop below proves the order in which
    // these messages first appear.
    auto at = [&](const std::string &s) { return log.find(s); };
    // 0x39 is the character 9, the first of the new value. The copying and finished lines are
    // matched only up to the positions they print.
    std::vector<std::string> order = {"set_env: set_env: a=9\n", "set_env: value char = 0x39\n",
                                      "set_env: searching for a=\n", "set_env: found a=1\n",
                                      "set_env: copying ", "set_env: copy finished at dst ",
                                      "set_env: appending a=9 at ", "b=2\nc=3\na=9"};
    std::size_t last = 0;
    for (const auto &s : order) {
        auto p = at(s);
        ASSERT_NE(p, std::string::npos) << s << "\n" << log;
        EXPECT_GE(p, last) << s;
        last = p;
    }
    // The dump ends without a newline after the last entry.
    EXPECT_EQ(log.substr(log.size() - 11), "b=2\nc=3\na=9");

    sim::clear_log();
    set_level(1);
    ASSERT_EQ(set_env(a.data(), "zz"), -ENV_EINVAL);
    EXPECT_EQ(sim::log_text(), "set_env: set_env: zz\nset_env: bad environment format\n");
    sim::clear_log();
    ASSERT_EQ(set_env(a.data(), ""), 0);
    EXPECT_EQ(sim::log_text(), "");
}

// An empty text (or one that starts with a newline) is passed over with its
// level-2 line only: no lookup, no dump, the list untouched.
TEST_F(Edit, AnEmptyTextLogsOnlyThatAtLevelTwo)
{
    for (const char *text : {"", "\n", "\nx=1"}) {
        Area a({"a=1"});
        auto before = a.image;
        set_level(2);
        // Cleared right before the call, so the exact comparison covers the output of that call
        // alone.
        sim::clear_log();
        ASSERT_EQ(set_env(a.data(), text), 0);
        EXPECT_EQ(sim::log_text(), "set_env: set_env: empty string\n");
        EXPECT_EQ(a.image, before);
        set_level(1);
        sim::clear_log();
        ASSERT_EQ(set_env(a.data(), text), 0);
        EXPECT_EQ(sim::log_text(), "");
    }
}

TEST_F(Edit, NoMemoryForTheKeyChangesNothing)
{
    Area a({"a=1"});
    auto before = a.image;
    // Makes the first allocation from here on fail. The image can stay equal only if set_env
    // allocates before it writes to the list.
    sim::fail_kmalloc_nth(1);
    EXPECT_EQ(set_env(a.data(), "a=2"), -ENV_ENOMEM);
    EXPECT_EQ(a.image, before);
}

}  // namespace
