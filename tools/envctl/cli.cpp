// cli.cpp - the command line, read from the option and command tables:
// every option accepted anywhere before "--" (after it every word is an
// argument), the first other word the command, and the usage errors worded
// from the tables.
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "env.h"
#include "options.h"
#include "status.h"

namespace envctl {

namespace {

// A size in bytes: decimal digits with an optional K or M suffix.
bool parse_size(const std::string &s, std::uint64_t *out) {
    std::size_t i = 0;
    std::uint64_t v = 0;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
        if (v > (UINT64_MAX - 9) / 10)
            return false;
        v = v * 10 + static_cast<std::uint64_t>(s[i] - '0');
    }
    if (i == 0)
        return false;
    std::uint64_t mul = 1;
    if (i < s.size()) {
        char c = s[i++];
        if (c == 'K' || c == 'k')
            mul = 1024;
        else if (c == 'M' || c == 'm')
            mul = 1024 * 1024;
        else
            return false;
        if (i != s.size())
            return false;
    }
    if (v > UINT64_MAX / mul)
        return false;
    *out = v * mul;
    return true;
}

bool parse_long(const std::string &s, long *out) {
    if (s.empty() || std::isspace(static_cast<unsigned char>(s[0])))
        return false;
    errno = 0;
    char *end = nullptr;
    long v = std::strtol(s.c_str(), &end, 10);
    if (errno || *end != '\0')
        return false;
    *out = v;
    return true;
}

bool parse_block_list(const std::string &s, std::vector<long> *out) {
    out->clear();
    if (s.empty())
        return true;
    std::size_t start = 0;
    while (true) {
        std::size_t comma = s.find(',', start);
        std::string item = s.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        long v;
        if (!parse_long(item, &v) || v < 0 || item[0] == '+')
            return false;
        out->push_back(v);
        if (comma == std::string::npos)
            return true;
        start = comma + 1;
    }
}

// Checks one option's value by its kind and stores it in *o; "" or the
// usage error.
std::string take(const OptionEntry &entry, const std::string &v, Options *o) {
    const std::string need = entry.need ? entry.need : "";
    std::uint64_t size = 0;
    long l = 0;
    switch (entry.kind) {
    case kFlag:
        break;
    case kText:
        if (v.empty())
            return need;
        o->*entry.dest = v;
        break;
    case kEraseSize:
        if (!parse_size(v, &size))
            return need;
        if (size < ENV_IMAGE_SIZE)
            return "erase size " + v + " is smaller than the 16K environment copy";
        if (size > 0x80000000u)
            return "erase size " + v + " is too large";
        o->erase_size = static_cast<std::uint32_t>(size);
        break;
    case kImageSize:
        if (!parse_size(v, &o->size) || o->size == 0)
            return need;
        break;
    case kBlockList:
        if (!parse_block_list(v, &o->bad_blocks))
            return need;
        break;
    case kLevel:
        if (!parse_long(v, &l) || l < -1000 || l > 1000)
            return need;
        o->debug = static_cast<int>(l);
        break;
    }
    return "";
}

// The options of `owner`, as "--a, --b and --c".
std::string owned_by(const char *owner) {
    std::vector<std::string> names;
    for (const OptionEntry &s : kOptions)
        if (s.owner && std::string(s.owner) == owner)
            names.push_back(s.name);
    std::string out;
    for (std::size_t i = 0; i < names.size(); ++i)
        out += (i == 0 ? "" : i + 1 == names.size() ? " and " : ", ") + names[i];
    return out + (names.size() > 1 ? " belong to " : " belongs to ") + owner;
}

// The flags that are no entry of the option table: the help, the version
// and the manual page (hidden).
enum Special { kNone, kHelp, kVersion, kMan };

Special special(const std::string &name) {
    if (name == "-h" || name == "--help")
        return kHelp;
    if (name == "--version")
        return kVersion;
    if (name == "--man-page")
        return kMan;
    return kNone;
}

// An option word split at its first "=": the name, the value after "=" (or
// null), and the table's entry for the name (or null).
struct OptionWord {
    std::string name;
    const char *eq;
    const OptionEntry *entry;
};

OptionWord option_word(const char *a) {
    const char *eq = std::strchr(a, '=');
    std::string name = eq ? std::string(a, eq) : std::string(a);
    const OptionEntry *entry = find_option(name);
    return OptionWord{name, eq, entry};
}

}  // namespace

int parse_args(int argc, char **argv, Options *o) {
    // Every word after the first "--" is an argument, wherever it stands.
    int words = 1;
    while (words < argc && std::strcmp(argv[words], "--") != 0)
        ++words;

    // First the words themselves, left to right: an unknown option or
    // command, a flag given a value, an empty value after "=".  An option's
    // value is the rest of its word after "=", or else the next word
    // (whatever it looks like) before "--".
    bool command = false;
    for (int i = 1; i < words; ++i) {
        const char *a = argv[i];
        if (a[0] == '-' && a[1]) {
            const auto [name, eq, s] = option_word(a);
            if (!s && special(name) == kNone)
                return usage_error(std::string("unknown option ") + a);
            const bool flag = !s || s->kind == kFlag;
            if (flag && eq)
                return usage_error(name + " takes no value");
            if (!flag && eq && !eq[1])
                return usage_error(s->need);
            if (!flag && !eq)
                ++i;
        } else if (!command) {
            if (std::strcmp(a, "help") != 0 && !find_command(a))
                return usage_error(std::string("unknown command ") + a);
            command = true;
        }
    }

    // Then the values, each checked (given twice, the last one counts, and
    // each must be valid), the command and its arguments.
    bool seen[kOptionCount] = {};
    bool help = false, version = false, man = false;
    for (int i = 1; i < words; ++i) {
        const char *a = argv[i];
        if (a[0] == '-' && a[1]) {
            const auto [name, eq, s] = option_word(a);
            if (!s || s->kind == kFlag) {
                const Special sp = special(name);
                help |= sp == kHelp;
                version |= sp == kVersion;
                man |= sp == kMan;
                if (s)
                    seen[s->id] = true;
                continue;
            }
            std::string v;
            if (eq)
                v = eq + 1;
            else if (i + 1 < words)
                v = argv[++i];
            else
                return usage_error(s->need);
            const std::string why = take(*s, v, o);
            if (!why.empty())
                return usage_error(why);
            seen[s->id] = true;
        } else if (o->command.empty()) {
            o->command = a;
        } else {
            o->args.push_back(a);
        }
    }
    for (int i = words + 1; i < argc; ++i)
        o->args.push_back(argv[i]);

    if (help || o->command == "help")
        return kShowHelp;
    const bool describes_image = seen[kOptEraseSize] || seen[kOptBadBlocks];
    if (seen[kOptModule] && (seen[kOptImage] || seen[kOptDevice] || describes_image))
        return usage_error("--module works through the module's nodes: no --image, --device, --erase-size "
                           "or --bad-blocks with it");
    if (seen[kOptDevice] && seen[kOptImage])
        return usage_error("--image and --device exclude each other");
    if (seen[kOptDevice] && describes_image)
        return usage_error("--erase-size and --bad-blocks describe an image; a device reports its own");
    if (man)
        return kShowMan;
    if (version)
        return kShowVersion;
    if (o->command.empty())
        return usage_error("no command given");
    for (const OptionEntry &entry : kOptions)
        if (entry.given)
            o->*entry.given = seen[entry.id];
    if (o->module && (o->command == "scan" || o->command == "create"))
        return usage_error(o->command + " works on the partition itself: use --device, not --module");
    for (const OptionEntry &entry : kOptions)
        if (entry.owner && o->command != entry.owner && seen[entry.id])
            return usage_error(owned_by(entry.owner));
    return kOk;
}

}  // namespace envctl
