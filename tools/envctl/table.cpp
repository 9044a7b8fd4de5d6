// table.cpp - the commands, options and exit statuses of envctl, and the
// help text and manual page made from them.  What a user reads about the
// command line is written here once.
#include <cstdio>
#include <string>

#include "options.h"
#include "status.h"

namespace envctl {

namespace {

// Rows print in this order in both the help and the manual page. A command without arguments has
// "" as its synopsis, not null: synopsis() and man_page() read its first character without testing
// the pointer. The text lines stay plain, since the help prints them as they are and man_page()
// escapes them for roff.
constexpr Command commands[] = {
    {"create",
     "[--size SIZE] [--from FILE|-] [--force]",
     {"image: write a new image of SIZE bytes (default 1M), every",
      "block erased, with a first copy (sequence 0) holding the",
      "lines of FILE in the first good block.",
      "device (or a block device as --image): erase it and",
      "write that first copy.",
      "Refuses an image file that exists, or a device that holds",
      "a valid copy or a block that cannot be read, unless",
      "--force is given: --force throws the old environment",
      "away.  A replaced image keeps its owner, group and mode,",
      "and its size unless --size is given; a symlink to an",
      "image is followed (the file it names is replaced).  A",
      "new image is made with the umask."},
     cmd_create},
    {"print", "", {"the whole list, one variable per line (status 12 when a",
                   "block could not be read: it may hold a newer one)"}, cmd_print},
    {"get", "NAME", {"the value of NAME; exit status 1 when it is not set (12", "as print)"}, cmd_get},
    {"set", "NAME=VALUE...", {"every assignment in one save (an empty VALUE deletes)"}, cmd_set},
    {"delete", "NAME...", {"deletes every NAME, in one save"}, cmd_delete},
    {"import", "FILE|-",
     {"every name=value line of FILE (- : standard input), in", "one save"}, cmd_import},
    {"scan", "[--json]",
     {"one row per erase block: number, offset, state (bad,",
      "unreadable, erased, CRC mismatch, valid), sequence byte,",
      "stored and computed CRC, and the copy a load chooses; a",
      "copy read with an ECC error that passes the CRC is valid,",
      "the error beside it"},
     cmd_scan},
};

// The fifth field is the owning command. Where it is null the option is printed by help_text() at
// the indent that follows; an owned one appears there just in its command's synopsis, so its
// indent of 0 goes unused, while the manual page lists it with the owner in front. The last two
// fields point to Options members: a bool to set, and the string that takes a kText value.
// --bad-blocks has neither.
constexpr OptionEntry options[] = {
    {kOptImage, kText, "--image", "FILE", nullptr, 2,
     {"raw flash image, block i at offset i x erase size, or a",
      "block device (an eMMC partition, a loop device) of that",
      "layout, its size the device's; a block device mounted or",
      "smaller than one block is refused (3), one held by another",
      "user (block2mtd, a file system) is busy (7)"},
     "--image needs a file name", nullptr, &Options::image},
    {kOptEraseSize, kEraseSize, "--erase-size", "SIZE", nullptr, 4,
     {"erase block size of the image: 16K or more, any size",
      "(124K, 65408; suffixes K, M); if not given, the coarsest",
      "grid dividing the size that every valid copy starts a",
      "block of, found at any size too (128K, or less",
      "to divide the size, when no copy lies past the first",
      "16K); a command that writes is refused (status 2) when",
      "the copies fit more than one size; if given, a copy off",
      "its blocks, or (writing) copies only on a coarser grid",
      "with erased blocks between, refuses the command (2)"},
     "--erase-size needs a size such as 16K or 128K", &Options::erase_size_set, nullptr},
    {kOptBadBlocks, kBlockList, "--bad-blocks", "LIST", nullptr, 4,
     {"blocks the image reports bad, e.g. 3,5 (not stored in the",
      "file: give the same list on every call)"},
     "--bad-blocks needs block numbers separated by commas, e.g. 3,5", nullptr, nullptr},
    {kOptDevice, kText, "--device", "PATH", nullptr, 2, {"an MTD character device, e.g. /dev/mtd1 (NAND or NOR)"},
     "--device needs a device path", &Options::device_set, &Options::device},
    {kOptForceDevice, kFlag, "--force-device", nullptr, nullptr, 4,
     {"write the partition although a loaded env module holds it",
      "(without it such a change is refused, status 7: only when",
      "nothing uses the module's nodes)"},
     nullptr, &Options::force_device, nullptr},
    {kOptModule, kFlag, "--module", nullptr, nullptr, 2,
     {"through the loaded env module's nodes: /dev/env to read, one",
      "write of /dev/env-bulk per change (print, get, set, delete,",
      "import; scan and create need --device); a node that is no",
      "character device of major 67 is refused (status 3)"},
     nullptr, &Options::module, nullptr},
    {kOptDebugLevel, kLevel, "--debug-level", "N", nullptr, 2,
     {"the module's debug_level; its log goes to standard error",
      "(without it the module's log is not shown; 3 also reads",
      "every save back).  1 also says the erase size found for",
      "an image, and a set or delete that leaves the list as it",
      "is (nothing is written then)"},
     "--debug-level needs a whole number", &Options::debug_set, nullptr},
    {kOptSize, kImageSize, "--size", "SIZE", "create", 0,
     {"size of a new image (default 1M, or the size of the image", "--force replaces; suffixes K, M)"},
     "--size needs a size such as 1M or 512K", &Options::size_set, nullptr},
    {kOptFrom, kText, "--from", "FILE", "create", 0, {"the lines of the first copy (- : standard input)"},
     "--from needs a file name, or - for standard input", &Options::from_set, &Options::from},
    {kOptForce, kFlag, "--force", nullptr, "create", 0, {"replace an existing image or environment"}, nullptr,
     &Options::force, nullptr},
    {kOptJson, kFlag, "--json", nullptr, "scan", 0, {"the table as one JSON object"}, nullptr, &Options::json,
     nullptr},
};

// The one text of each exit status: the help, the manual page and
// docs/envctl.md all show these rows.
constexpr ExitText exit_texts[] = {
    {0, {"success"}},
    {1, {"get: the variable is not set"}},
    {2, {"usage: unknown command or option, a bad size, erase size or bad-block",
         "list, a block past the end, a NAME that is empty or holds \"=\" or a",
         "newline, an empty set or delete, a valid copy off the blocks of the given",
         "--erase-size"}},
    {3, {"the image, device or input file cannot be opened, read or used (missing,",
         "not a whole number of erase blocks, not a regular file, block or MTD",
         "device, a mounted block device, read-only); create --force cannot keep",
         "the replaced image's owner"}},
    {4, {"no valid environment copy on flash, every block read (make one with",
         "create); a flash whose every block is bad, or where a block could not be",
         "read, gives 8"}},
    {5, {"does not fit: the variable in the 16379-byte data area, a single write",
         "over 64 KiB, or input over 1 MiB"}},
    {6, {"an input line without \"=\", with an empty name, holding a NUL byte, a",
         "name starting with # or a value ending in CR (it would not read back as",
         "written: see FILE)"}},
    {7, {"busy: another envctl or a user of the module holds the image or device;",
         "a loaded env module holds the partition a command would write",
         "(--force-device overrides); another user holds the block device",
         "(block2mtd, a file system); with --module, another open of the module's",
         "nodes or a kernel caller holds them"}},
    {8, {"flash failure: a read, erase, write or sync failed, or a write was short,",
         "of an image file too (a full file system, a quota, a file-size limit: the",
         "system's words; the sync of a new image's folder); \"no good block\" when",
         "every block is bad; no valid copy was found but a block could not be",
         "read (it may hold the environment)"}},
    {9, {"create refused: the image exists, or the partition holds a valid copy or",
         "a block that could not be read and may hold one (use --force to replace",
         "it)"}},
    {10, {"internal error: out of memory (also a failed allocation of envctl itself",
          "or inside a flash call), an unexpected result of the module"}},
    {11, {"save refused, no copy written: a block could not be read and may hold a",
          "newer copy, a stale copy in the way could not be erased (try again), or",
          "a block read again changed the copy a load chooses, a newer one usually",
          "(run the command again: it starts from that copy); the copy a load",
          "chooses is unchanged, though stale copies may have been erased on the",
          "way; the module's reason follows"}},
    {12, {"print, get: a block could not be read during the load (named on",
          "standard error at every --debug-level); the output (or \"not set\") is",
          "that of the copy loaded, which may not be the newest environment"}},
};

// The description: the same words in the help and the manual page.
constexpr Lines kIntro = {{
    "Keeps a boot environment (name=value variables) on flash, running the env",
    "module's own code over a flash image file or a real MTD device.",
}};
// Shown line by line in the help, but filled into a paragraph by roff in the manual page, so a
// line break here must not carry meaning.
constexpr Lines kFileText = {{
    "FILE holds one name=value per line; empty lines and lines starting with #",
    "are skipped, and a CRLF line end counts as a line end.  Names are not",
    "empty, hold no \"=\" and do not start with #; values do not end in a",
    "carriage return; neither holds a newline.  So the output of print, fed to",
    "import or create --from, gives back the same environment.",
}};

}  // namespace

// References to the arrays above: bound at compile time, no constructor.
static_assert(sizeof commands / sizeof commands[0] == kCommandCount, "kCommandCount");
// Must hold before options_consistent() is trusted, as that function indexes the array up to
// kOptionCount. Adding a row means raising the count in step, or the build stops here.
static_assert(sizeof options / sizeof options[0] == kOptionCount, "kOptionCount");

// The parser relies on these: a row's id is its place in the table; a flag,
// and only a flag, has no value name and no usage text; a kText value, and
// only it, has a field to go to.
constexpr bool options_consistent() {
    // Evaluated by the compiler in the static_assert below, so a bad row costs nothing at run time
    // and cannot get into a built program.
    for (std::size_t i = 0; i < kOptionCount; ++i) {
        const OptionEntry &e = options[i];
        const bool flag = e.kind == kFlag;
        // Each test compares two truths that must agree. --json passes: it is a flag, its value
        // name and usage text are null, and it has no string field. Give it a value name and flag
        // (true) differs from !e.value (false), so the table is rejected. --size is no flag, has
        // both texts, and needs no string field because its kind is kImageSize.
        if (e.id != static_cast<OptionId>(i) || flag != !e.value || flag != !e.need ||
            (e.kind == kText) != (e.dest != nullptr))
            return false;
    }
    return true;
}
// Inserting or moving a row without the same change to the OptionId order fails here. The pointer
// to a bool member is not part of the check, so a row that lacks one still compiles.
static_assert(options_consistent(), "option table: ids in order, kinds matching their fields");
// Only the number of rows is checked. That the status numbers in the rows agree with the Status
// enum, 0 to 12, has to be kept by hand when either changes.
static_assert(sizeof exit_texts / sizeof exit_texts[0] == kExitTextCount, "kExitTextCount");
// The arrays have internal linkage, so these references are what gives them a name outside the
// unnamed namespace. The length is part of the reference type, which lets a range-for find the end
// without a separate count.
const Command (&kCommands)[kCommandCount] = commands;
const OptionEntry (&kOptions)[kOptionCount] = options;
const ExitText (&kExitTexts)[kExitTextCount] = exit_texts;

// Matches the whole name, case included; an abbreviation such as "del" finds nothing. The result
// points into the static table, so it stays valid for the whole run and is not to be freed. Null
// means there is no such command.
const Command *find_command(const std::string &name) {
    for (const Command &c : kCommands)
        if (name == c.name)
            return &c;
    return nullptr;
}

// The name is compared with its leading dashes and nothing after it: "--image=env.img" matches no
// row, so the caller has to cut the word at "=" first. Options of every command are found; whether
// the row's owner is the command being run is not looked at here.
const OptionEntry *find_option(const std::string &name) {
    for (const OptionEntry &s : kOptions)
        if (name == s.name)
            return &s;
    return nullptr;
}

namespace {

// Width of the indent, label and padding together, counted from the start of the line;
// continuation lines are indented by the same amount.
constexpr std::size_t kTextColumn = 22;

// "  LABEL  first line" then the other lines under the first; a label too
// long for the column stands on a line of its own.
void entry(std::string *out, std::size_t indent, const std::string &label, const Lines &text) {
    std::string head = std::string(indent, ' ') + label;
    std::size_t i = 0;
    // Strictly less, so that at least one space parts label and text. "--erase-size SIZE" at
    // indent 4 makes 21 characters and gets one space; at 22 there would be none, so the label
    // goes on its own line, as the 48 characters of the create line do. The test for empty text
    // guards text[0].
    if (head.size() < kTextColumn && !text.empty()) {
        *out += head + std::string(kTextColumn - head.size(), ' ') + text[0] + "\n";
        // The first line is already out beside the label, so the loop below starts at the second;
        // in the other branch it starts at 0 and prints them all.
        i = 1;
    } else {
        *out += head + "\n";
    }
    for (; i < text.size(); ++i)
        *out += std::string(kTextColumn, ' ') + text[i] + "\n";
}

std::string label(const OptionEntry &s) {
    // A flag has a null value name, and appending a null pointer to a string is undefined, hence
    // the test.
    return s.value ? std::string(s.name) + " " + s.value : std::string(s.name);
}

std::string synopsis(const Command &c) {
    // Tests the first character for an empty synopsis, so that "print" comes out without a
    // trailing space.
    return *c.synopsis ? std::string(c.name) + " " + c.synopsis : std::string(c.name);
}

void lines(std::string *out, const Lines &text) {
    for (const char *l : text)
        *out += std::string(l) + "\n";
}

// Roff-safe text: backslashes and minus signs escaped, no line starting
// with a control character.
std::string roff(const std::string &s) {
    std::string out;
    // One pass over the input, so the backslashes added here are not escaped again: "--size"
    // becomes "\-\-size". For the same reason the input must be plain text; font changes such as
    // \fB are put around the result by the caller, never passed in.
    for (char c : s) {
        if (c == '\\')
            out += "\\e";
        else if (c == '-')
            out += "\\-";
        else
            out += c;
    }
    // A line that begins with a dot or an apostrophe is taken by roff as a request and would
    // vanish from the page. The zero-width \& in front makes it text: ".x" becomes "\&.x". Only
    // the start of the whole string is looked at, so the argument has to be a single line.
    if (!out.empty() && (out[0] == '.' || out[0] == '\''))
        out = "\\&" + out;
    return out;
}

// Escapes line by line, because roff() protects just the start of its argument. The result ends in
// a newline unless the text is empty, which callers need: the .TP or .SH they add next must begin
// a line.
std::string roff_join(const Lines &text) {
    std::string out;
    for (const char *l : text)
        out += roff(l) + "\n";
    return out;
}

}  // namespace

std::string help_text() {
    std::string out =
        "usage: envctl [FLASH] [--debug-level N] COMMAND [ARGS]\n"
        "       envctl --help | --version\n"
        "(options may stand anywhere before --; after -- every word is an argument)\n\n";
    lines(&out, kIntro);
    out += "\nFLASH (at most one; default: --image env.img in the current folder):\n";
    // Options owned by a command are left out, since the synopsis of that command, printed below,
    // already names them.
    for (const OptionEntry &s : kOptions)
        if (!s.owner)
            entry(&out, static_cast<std::size_t>(s.indent), label(s), s.text);
    out += "\nCOMMAND:\n";
    for (const Command &c : kCommands)
        entry(&out, 2, synopsis(c), c.text);
    out += "\n";
    lines(&out, kFileText);
    out += "\nExit status:\n";
    for (const ExitText &e : kExitTexts) {
        // Room for a number of up to five digits, the two spaces and the ending NUL.
        char num[8];
        // Numbers are right-aligned in three places and followed by two spaces: "  0  " and " 12
        // " are both five characters wide, which is the width of the blank prefix given to the
        // later lines of a row. Change one and the other has to follow.
        std::snprintf(num, sizeof num, "%3d  ", e.status);
        for (std::size_t i = 0; i < e.text.size(); ++i)
            out += (i ? std::string("     ") : std::string(num)) + e.text[i] + "\n";
    }
    return out;
}

std::string man_page() {
    // This text is already roff, with its escapes written by hand, so it must not go through
    // roff(). Requests such as .B and .br work only at the start of a line, which is why the
    // synopsis is broken into short lines; roff joins the pieces around "|" again.
    std::string out = ".TH ENVCTL 1 \"\" \"env\" \"User Commands\"\n"
                      ".SH NAME\nenvctl \\- keep a boot environment on flash\n"
                      ".SH SYNOPSIS\n.B envctl\n[\\fIFLASH\\fR] [\\fB\\-\\-debug\\-level\\fR \\fIN\\fR] "
                      "\\fICOMMAND\\fR [\\fIARGS\\fR]\n"
                      ".br\n.B envctl \\-\\-help\n|\n.B \\-\\-version\n"
                      ".SH DESCRIPTION\n";
    out += roff_join(kIntro);
    out += ".PP\nOptions may stand anywhere before \\fB\\-\\-\\fR; after it every word is an argument.\n"
           "An option's value is the word after it, or follows \\fB=\\fR in the same word\n"
           "(\\fB\\-\\-image=env.img\\fR); a flag takes no value (\\fB\\-\\-force=false\\fR is a usage error).\n"
           "Without \\fB\\-\\-image\\fR or \\fB\\-\\-device\\fR, \\fB\\-\\-image env.img\\fR is used.\n"
           "\\fBenvctl \\-\\-version\\fR prints the version.\n"
           ".SH OPTIONS\n";
    // All options are listed, those owned by a command too, unlike in the help.
    for (const OptionEntry &s : kOptions) {
        // .TP takes the next line as the tag and what follows as the indented body, so name and
        // value name have to stay on one line, and the newline comes after both.
        out += ".TP\n\\fB" + roff(s.name) + "\\fR";
        if (s.value)
            out += " \\fI" + roff(s.value) + "\\fR";
        out += "\n";
        // Opens the body with the owner, as in "(create) ", on the same line as the first line of
        // text. The owner is not escaped; the names in use, create and scan, hold nothing that
        // roff would need escaped.
        if (s.owner)
            out += "(" + std::string(s.owner) + ") ";
        out += roff_join(s.text);
    }
    out += ".SH COMMANDS\n";
    for (const Command &c : kCommands) {
        out += ".TP\n\\fB" + roff(c.name) + "\\fR";
        // The synopsis is part of the tag line and stays in the normal font beside the bold name.
        // It is escaped because it holds minus signs: "FILE|-" becomes "FILE|\-".
        if (*c.synopsis)
            out += " " + roff(c.synopsis);
        out += "\n" + roff_join(c.text);
    }
    out += ".SH \"INPUT FILES\"\n" + roff_join(kFileText);
    out += ".SH \"EXIT STATUS\"\n";
    // The .B line is the tag of its .TP, and digits need no escaping. The rows are the same ones
    // help_text() prints, so a changed exit text reaches both outputs.
    for (const ExitText &e : kExitTexts)
        out += ".TP\n.B " + std::to_string(e.status) + "\n" + roff_join(e.text);
    return out;
}

}  // namespace envctl
