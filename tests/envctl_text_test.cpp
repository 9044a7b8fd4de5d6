// envctl's text: print's output fed back to import (or create --from) gives
// back the very environment, over generated environments; CRLF files, "#"
// names and values ending in CR; JSON for any bytes in a path.
#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "envctl_run.h"
#include "envtest.h"

namespace {

using namespace envctl_test;
using Bytes = std::vector<std::uint8_t>;
using EnvctlText = envctl_test::Fixture;

// The data area of the copy in block `block` of an image file.
Bytes data_area(const std::string &path, int block) {
    Bytes img = read_file(path);
    const std::size_t at = static_cast<std::size_t>(block) * envtest::kErase16K;
    if (img.size() < at + ENV_IMAGE_SIZE)
        return {};
    return Bytes(img.begin() + static_cast<std::ptrdiff_t>(at + ENV_DATA_OFFSET),
                 img.begin() + static_cast<std::ptrdiff_t>(at + ENV_IMAGE_SIZE));
}

// A random byte string of `len` bytes, none of them in `not_in`, the first
// not `bad_first` and the last not `bad_last` (0: no rule).
std::string random_text(std::mt19937 &rng, std::size_t len, const std::string &not_in, char bad_first, char bad_last) {
    std::uniform_int_distribution<int> byte(1, 255);
    // Mostly plain characters, with every other byte value mixed in.
    std::uniform_int_distribution<int> plain(0x20, 0x7e);
    std::uniform_int_distribution<int> pick(0, 3);
    std::string s;
    while (s.size() < len) {
        char c = static_cast<char>(pick(rng) == 0 ? byte(rng) : plain(rng));
        if (not_in.find(c) != std::string::npos)
            continue;
        if (s.empty() && bad_first && c == bad_first)
            continue;
        if (s.size() + 1 == len && bad_last && c == bad_last)
            continue;
        s += c;
    }
    return s;
}

// Every environment envctl can store: names not empty, without "=" or a
// newline, not starting with "#"; values not empty (empty deletes), without
// a newline, not ending in CR.  print | import and print | create --from
// must give back the same data area, byte for byte.
TEST_F(EnvctlText, PrintThenImportGivesBackTheSameEnvironment) {
    std::mt19937 rng(20261223);
    const std::string kNoNewline("\n", 1);
    const std::string kNoNameByte("=\n", 2);
    std::uniform_int_distribution<int> count(0, 60), name_len(1, 20), value_len(1, 80);
    const std::vector<std::string> geometry = {"--erase-size", "16K"};
    auto with = [&](std::vector<std::string> a) {
        a.insert(a.begin(), geometry.begin(), geometry.end());
        return a;
    };
    for (int round = 0; round < 25; ++round) {
        std::string lines;
        std::size_t bytes = 0;
        for (int n = count(rng); n > 0; --n) {
            std::string line = random_text(rng, static_cast<std::size_t>(name_len(rng)), kNoNameByte, '#', 0) + "=" +
                               random_text(rng, static_cast<std::size_t>(value_len(rng)), kNoNewline, 0, '\r');
            if (bytes + line.size() + 2 > ENV_DATA_SIZE)
                break;
            bytes += line.size() + 1;
            lines += line + "\n";
        }
        write_file(file("gen.env"), lines);
        ok(with({"--image", "a.img", "create", "--force", "--size", "64K", "--from", "gen.env"}));
        const std::string printed = ok(with({"--image", "a.img", "print"}));

        ok(with({"--image", "b.img", "create", "--force", "--size", "64K", "--from", "-"}), printed);
        EXPECT_EQ(ok(with({"--image", "b.img", "print"})), printed) << "round " << round;
        EXPECT_EQ(data_area(file("b.img"), 0), data_area(file("a.img"), 0)) << "round " << round;

        ok(with({"--image", "c.img", "create", "--force", "--size", "64K"}));
        ok(with({"--image", "c.img", "import", "-"}), printed);
        // An import of nothing saves nothing: the empty first copy stays.
        const int saved = printed == "\n" ? 0 : 1;
        EXPECT_EQ(data_area(file("c.img"), saved), data_area(file("a.img"), 0)) << "round " << round;
    }
}

struct TextCase {
    const char *name;
    std::vector<std::string> args;  // after create; "" input: none
    std::string input;
    int status;
    std::string printed;  // after the command (status 0), or part of the error
};

void PrintTo(const TextCase &c, std::ostream *os) { *os << c.name; }


class TextRules : public EnvctlText, public ::testing::WithParamInterface<TextCase> {};

TEST_P(TextRules, StoredOrRefused) {
    const TextCase &c = GetParam();
    ok({"create"});
    const Bytes before = read_file(img_);
    Outcome r = envctl(c.args, c.input);
    EXPECT_EQ(r.status, c.status) << r.err;
    if (c.status == 0) {
        EXPECT_EQ(ok({"print"}), c.printed);
    } else {
        EXPECT_NE(r.err.find(c.printed), std::string::npos) << r.err;
        EXPECT_EQ(read_file(img_), before);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Lines, TextRules,
    ::testing::Values(
        TextCase{"crlf_file", {"import", "-"}, "a=1\r\nb=2\r\n", 0, "a=1\nb=2\n"},
        TextCase{"crlf_blank_line", {"import", "-"}, "a=1\r\n\r\nb=2\r\n", 0, "a=1\nb=2\n"},
        TextCase{"crlf_comment", {"import", "-"}, "# board\r\na=1\r\n", 0, "a=1\n"},
        TextCase{"crlf_last_line_open", {"import", "-"}, "a=1\r\nb=2\r", 0, "a=1\nb=2\n"},
        TextCase{"mixed_line_ends", {"import", "-"}, "a=1\nb=2\r\n", 0, "a=1\nb=2\n"},
        TextCase{"cr_inside_value", {"set", "a=1\r2"}, "", 0, "a=1\r2\n"},
        TextCase{"cr_inside_name", {"set", "a\rb=1"}, "", 0, "a\rb=1\n"},
        TextCase{"hash_inside_name", {"set", "a#b=1", "c=#"}, "", 0, "a#b=1\nc=#\n"},
        TextCase{"commented_assignment", {"import", "-"}, "#a=1\nb=2\n", 0, "b=2\n"},
        TextCase{"set_hash_name", {"set", "#a=1"}, "", 6, "starting with \"#\""},
        TextCase{"set_value_ending_cr", {"set", "a=1\r"}, "", 6, "carriage return"},
        TextCase{"import_value_ending_cr", {"import", "-"}, "a=1\r\r\n", 6, "standard input:1"},
        TextCase{"delete_hash_name", {"delete", "#a"}, "", 0, "\n"}),
    [](const ::testing::TestParamInfo<TextCase> &i) { return std::string(i.param.name); });

// True when `s` is valid UTF-8 (no overlong forms, no surrogates).
bool valid_utf8(const std::string &s) {
    for (std::size_t i = 0; i < s.size();) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        std::size_t n = c < 0x80 ? 1 : c >= 0xC2 && c <= 0xDF ? 2 : c >= 0xE0 && c <= 0xEF ? 3 : c >= 0xF0 && c <= 0xF4 ? 4 : 0;
        if (n == 0 || i + n > s.size())
            return false;
        for (std::size_t k = 1; k < n; ++k)
            if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80)
                return false;
        unsigned char d = static_cast<unsigned char>(s[i + 1 < s.size() ? i + 1 : i]);
        if ((c == 0xE0 && d < 0xA0) || (c == 0xED && d > 0x9F) || (c == 0xF0 && d < 0x90) || (c == 0xF4 && d > 0x8F))
            return false;
        i += n;
    }
    return true;
}

TEST_F(EnvctlText, ScanJsonQuotesAnyPath) {
    struct Case {
        std::string path, json;
    };
    for (const Case &c : std::vector<Case>{
             {"plain.img", "\"plain.img\""},
             {"q\"b\\s.img", "\"q\\\"b\\\\s.img\""},
             {"ctl\x01\x1f\x7f.img", "\"ctl\\u0001\\u001f\\u007f.img\""},
             {"caf\xc3\xa9-\xe2\x82\xac-\xf0\x9f\x98\x80.img", "\"caf\xc3\xa9-\xe2\x82\xac-\xf0\x9f\x98\x80.img\""},
             {"bad\xff\xfe.img", "\"bad\\ufffd\\ufffd.img\""},
             {"overlong\xc0\xaf.img", "\"overlong\\ufffd\\ufffd.img\""},
             {"surrogate\xed\xa0\x80.img", "\"surrogate\\ufffd\\ufffd\\ufffd.img\""},
             {"cut\xe2\x82.img", "\"cut\\ufffd\\ufffd.img\""},
         }) {
        ok({"--image", c.path, "create", "--size", "128K"});
        std::string out = ok({"--image", c.path, "scan", "--json"});
        EXPECT_EQ(out.rfind("{\"source\":" + c.json + ",", 0), 0u) << out.substr(0, 80);
        EXPECT_TRUE(valid_utf8(out)) << c.json;
        std::remove(file(c.path).c_str());
    }
}

}  // namespace
