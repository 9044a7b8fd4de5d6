// options.h - what the command line asks for, and the table of commands,
// options and exit statuses from which the parser, the help text and the
// manual page are all made.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace envctl {

constexpr std::uint64_t kDefaultImageSize = 1u << 20;
constexpr std::uint32_t kDefaultEraseSize = 128u * 1024;

struct Options {
    std::string image = "env.img";
    std::string device;
    bool device_set = false;
    std::uint32_t erase_size = kDefaultEraseSize;
    bool erase_size_set = false;
    std::vector<long> bad_blocks;
    int debug = 0;
    bool debug_set = false;

    std::string command;
    std::vector<std::string> args;

    std::uint64_t size = kDefaultImageSize;
    bool size_set = false;
    std::string from;
    bool from_set = false;
    bool force = false;
    bool json = false;
    bool force_device = false;  // --force-device: write a partition a loaded env module holds
    bool module = false;        // --module: through the loaded module's nodes

    const std::string &target() const { return device_set ? device : image; }
};

// The lines of a text as printed in the help, at most kMaxLines of them
// (the rest of the array null).  Plain constant data, like the tables
// below: nothing of it is built at start-up.
constexpr std::size_t kMaxLines = 12;
struct Lines {
    const char *line[kMaxLines];
    std::size_t size() const {
        std::size_t n = 0;
        while (n < kMaxLines && line[n])
            ++n;
        return n;
    }
    bool empty() const { return !line[0]; }
    const char *operator[](std::size_t i) const { return line[i]; }
    const char *const *begin() const { return line; }
    const char *const *end() const { return line + size(); }
};

// One command: its name, its synopsis after the name, the lines of its
// description (help layout: each line as printed), and what runs it.
struct Command {
    const char *name;
    const char *synopsis;
    Lines text;
    int (*run)(const Options &);
};

// The options, by id: an OptionEntry's `id` is its place in the table, so
// the parser's rules name an option by its id and never look one up by name.
enum OptionId {
    kOptImage,
    kOptEraseSize,
    kOptBadBlocks,
    kOptDevice,
    kOptForceDevice,
    kOptModule,
    kOptDebugLevel,
    kOptSize,
    kOptFrom,
    kOptForce,
    kOptJson,
    kOptionIds
};

// What an option's value is, and so how the parser checks it and where it
// stores it.
enum OptionKind {
    kFlag,       // no value
    kText,       // a non-empty word, stored in `text`
    kImageSize,  // a size over 0 (K, M): Options::size
    kEraseSize,  // a size from 16K to 2G (K, M): Options::erase_size
    kBlockList,  // block numbers separated by commas: Options::bad_blocks
    kLevel,      // a whole number from -1000 to 1000: Options::debug
};

// One option.  `owner` is the command it belongs to (nullptr: any command);
// `value` names its value in the help (nullptr exactly for a flag); `need`
// is the usage error when the value is missing or wrong; `indent` is 4 for
// an option that qualifies the one above it in the help.  `given`, when
// set, is the field that records that the option was on the command line;
// `dest` is where a kText value goes.
struct OptionEntry {
    OptionId id;
    OptionKind kind;
    const char *name;
    const char *value;
    const char *owner;
    int indent;
    Lines text;
    const char *need;
    bool Options::*given;
    std::string Options::*dest;
};

struct ExitText {
    int status;
    Lines text;
};

constexpr std::size_t kCommandCount = 7;
constexpr std::size_t kOptionCount = kOptionIds;
constexpr std::size_t kExitTextCount = 13;
extern const Command (&kCommands)[kCommandCount];
extern const OptionEntry (&kOptions)[kOptionCount];
extern const ExitText (&kExitTexts)[kExitTextCount];

const Command *find_command(const std::string &name);
const OptionEntry *find_option(const std::string &name);

// The help text (envctl --help) and the manual page (roff), both made from
// the tables above.
std::string help_text();
std::string man_page();

// Parses the command line.  Returns kOk, a status to exit with, or
// kShowHelp / kShowMan / kShowVersion.
constexpr int kShowHelp = -1;
constexpr int kShowMan = -2;
constexpr int kShowVersion = -3;
int parse_args(int argc, char **argv, Options *o);

// The commands (commands.cpp, scan.cpp, create.cpp).
int cmd_print(const Options &o);
int cmd_get(const Options &o);
int cmd_set(const Options &o);
int cmd_delete(const Options &o);
int cmd_import(const Options &o);
int cmd_scan(const Options &o);
int cmd_create(const Options &o);

}  // namespace envctl
