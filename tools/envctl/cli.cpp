// cli.cpp - the command line, parsed with CLI11 from the option and command
// tables: one subcommand per command, every option accepted anywhere
// before "--" (each subcommand falls through to the top), and the usage
// errors worded by the tables.
#include <CLI/CLI.hpp>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>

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

// Checks one option's value and stores it in *o; "" or the usage error.
std::string take(const OptionEntry &entry, const std::string &v, Options *o) {
    const std::string name = entry.name;
    const std::string need = entry.need ? entry.need : "";
    std::uint64_t size = 0;
    if (name == "--image" || name == "--device" || name == "--from") {
        if (v.empty())
            return need;
        if (name == "--image")
            o->image = v;
        else if (name == "--device")
            o->device = v;
        else
            o->from = v;
    } else if (name == "--erase-size") {
        if (!parse_size(v, &size))
            return need;
        if (size < ENV_IMAGE_SIZE)
            return "erase size " + v + " is smaller than the 16K environment copy";
        if (size > 0x80000000u)
            return "erase size " + v + " is too large";
        o->erase_size = static_cast<std::uint32_t>(size);
    } else if (name == "--size") {
        if (!parse_size(v, &o->size) || o->size == 0)
            return need;
    } else if (name == "--bad-blocks") {
        if (!parse_block_list(v, &o->bad_blocks))
            return need;
    } else if (name == "--debug-level") {
        long l = 0;
        if (!parse_long(v, &l) || l < -1000 || l > 1000)
            return need;
        o->debug = static_cast<int>(l);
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

}  // namespace

namespace {

// The command line's words before the first "--" checked against the
// tables without building the parser: the help, the version, and a word
// that is no option or command are answered here.  kOk when the parser
// must look at it.
int prescan(int words, char **argv) {
    if (words == 2) {
        const std::string a = argv[1];
        if (a == "--help" || a == "-h" || a == "help")
            return kShowHelp;
        if (a == "--version")
            return kShowVersion;
    }
    bool command = false;
    for (int i = 1; i < words; ++i) {
        const std::string a = argv[i];
        if (a.size() >= 2 && a[0] == '-') {
            const std::size_t eq = a.find('=');
            const std::string name = a.substr(0, eq);
            const OptionEntry *s = find_option(name);
            if (s) {
                // "--name=" with nothing after it: CLI11 would take the next word.
                if (s->value && eq + 1 == a.size())
                    return usage_error(s->need);
                if (s->value && eq == std::string::npos)
                    ++i;
                continue;
            }
            if (name == "-h" || name == "--help" || name == "--man-page" || name == "--version")
                continue;
            return usage_error("unknown option " + a);
        }
        if (!command) {
            if (a != "help" && !find_command(a))
                return usage_error("unknown command " + a);
            command = true;
        }
    }
    return kOk;
}

// A well-formed command line read straight from the tables, without
// building the parser: true when every word before `words` was a known
// option with a value it takes, the command, or an argument, and the
// options go together.  Anything else (false) goes to the parser, which
// words the usage error.
bool fast_parse(int words, int argc, char **argv, Options *o) {
    Options t = *o;
    std::vector<bool> seen(kOptions.size(), false);
    for (int i = 1; i < words; ++i) {
        const std::string a = argv[i];
        if (a.size() >= 2 && a[0] == '-') {
            const std::size_t eq = a.find('=');
            const OptionEntry *s = find_option(a.substr(0, eq));
            if (!s)
                return false;
            if (s->value) {
                std::string v;
                if (eq != std::string::npos)
                    v = a.substr(eq + 1);
                else if (i + 1 < words && (argv[i + 1][0] != '-' || std::strcmp(argv[i + 1], "-") == 0))
                    v = argv[++i];
                else
                    return false;
                if (!take(*s, v, &t).empty())
                    return false;
            } else if (eq != std::string::npos) {
                return false;
            }
            seen[static_cast<std::size_t>(s - kOptions.data())] = true;
        } else if (t.command.empty()) {
            if (!find_command(a))
                return false;
            t.command = a;
        } else {
            t.args.push_back(a);
        }
    }
    auto given = [&](const char *name) { return static_cast<bool>(seen[static_cast<std::size_t>(find_option(name) - kOptions.data())]); };
    if (t.command.empty() || (given("--device") && (given("--image") || given("--erase-size") || given("--bad-blocks"))))
        return false;
    if (given("--module") && (given("--image") || given("--device") || given("--erase-size") || given("--bad-blocks") ||
                              t.command == "scan" || t.command == "create"))
        return false;
    for (std::size_t k = 0; k < kOptions.size(); ++k)
        if (seen[k] && kOptions[k].owner && t.command != kOptions[k].owner)
            return false;
    t.device_set = given("--device");
    t.erase_size_set = given("--erase-size");
    t.debug_set = given("--debug-level");
    t.size_set = given("--size");
    t.from_set = given("--from");
    t.force = given("--force");
    t.json = given("--json");
    t.module = given("--module");
    t.force_device = given("--force-device");
    for (int i = words + 1; i < argc; ++i)
        t.args.push_back(argv[i]);
    *o = t;
    return true;
}

}  // namespace

int parse_args(int argc, char **argv, Options *o) {
    // Every word after the first "--" is an argument, wherever it stands.
    int words = 1;
    while (words < argc && std::string(argv[words]) != "--")
        ++words;
    int r = prescan(words, argv);
    if (r)
        return r;
    if (fast_parse(words, argc, argv, o))
        return kOk;

    CLI::App app{"envctl"};
    app.set_help_flag("-h,--help");
    app.require_subcommand(0, 1);
    bool man = false;
    app.add_flag("--man-page", man)->group("");  // hidden: the manual page
    bool version = false;
    app.add_flag("--version", version)->group("");
    std::string failed;  // the first value an option refused
    std::map<std::string, CLI::Option *> opts;
    for (const OptionEntry &entry : kOptions) {
        CLI::Option *opt;
        if (entry.value) {
            const OptionEntry *ent = &entry;
            opt = app.add_option_function<std::string>(entry.name, [](const std::string &) {});
            opt->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
            opt->check(CLI::Validator(
                [ent, o, &failed](std::string &v) {
                    std::string why = take(*ent, v, o);
                    if (!why.empty() && failed.empty())
                        failed = why;
                    return why;
                },
                entry.value));
        } else {
            opt = app.add_flag(entry.name);
        }
        opts[entry.name] = opt;
    }
    opts["--device"]->excludes(opts["--image"]);
    opts["--device"]->excludes(opts["--erase-size"]);
    opts["--device"]->excludes(opts["--bad-blocks"]);
    for (const char *flash : {"--image", "--device", "--erase-size", "--bad-blocks"})
        opts["--module"]->excludes(opts[flash]);

    std::vector<std::string> args;
    std::vector<CLI::App *> subs;
    for (const Command &c : kCommands)
        subs.push_back(app.add_subcommand(c.name));
    subs.push_back(app.add_subcommand("help"));
    for (CLI::App *s : subs) {
        s->fallthrough();
        s->add_option("args", args);
    }

    try {
        app.parse(words, argv);
    } catch (const CLI::CallForHelp &) {
        return kShowHelp;
    } catch (const CLI::ValidationError &e) {
        return usage_error(failed.empty() ? e.what() : failed);
    } catch (const CLI::ExcludesError &) {
        if (opts["--module"]->count())
            return usage_error("--module works through the module's nodes: no --image, --device, --erase-size "
                               "or --bad-blocks with it");
        if (opts["--image"]->count())
            return usage_error("--image and --device exclude each other");
        return usage_error("--erase-size and --bad-blocks describe an image; a device reports its own");
    } catch (const CLI::ExtrasError &) {
        std::vector<std::string> extra = app.remaining(true);
        const std::string w = extra.empty() ? "" : extra[0];
        if (w.size() >= 2 && w[0] == '-')
            return usage_error("unknown option " + w);
        return usage_error("unknown command " + w);
    } catch (const CLI::ParseError &e) {
        // A value missing after an option: its own words.
        const std::string what = e.what();
        for (const OptionEntry &entry : kOptions)
            if (entry.need && what.compare(0, std::strlen(entry.name) + 1, std::string(entry.name) + ":") == 0)
                return usage_error(entry.need);
        return usage_error(what);
    }
    if (man)
        return kShowMan;
    if (version)
        return kShowVersion;

    for (CLI::App *s : subs)
        if (s->parsed())
            o->command = s->get_name();
    if (o->command == "help")
        return kShowHelp;
    if (o->command.empty())
        return usage_error("no command given");
    o->args = args;
    for (int i = words + 1; i < argc; ++i)
        o->args.push_back(argv[i]);
    o->device_set = opts["--device"]->count() > 0;
    o->erase_size_set = opts["--erase-size"]->count() > 0;
    o->debug_set = opts["--debug-level"]->count() > 0;
    o->size_set = opts["--size"]->count() > 0;
    o->from_set = opts["--from"]->count() > 0;
    o->force = opts["--force"]->count() > 0;
    o->json = opts["--json"]->count() > 0;
    o->module = opts["--module"]->count() > 0;
    o->force_device = opts["--force-device"]->count() > 0;
    if (o->module && (o->command == "scan" || o->command == "create"))
        return usage_error(o->command + " works on the partition itself: use --device, not --module");
    for (const OptionEntry &entry : kOptions)
        if (entry.owner && o->command != entry.owner && opts[entry.name]->count())
            return usage_error(owned_by(entry.owner));
    return kOk;
}

}  // namespace envctl
