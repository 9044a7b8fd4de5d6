// envctl - keeps a boot environment on flash by running the env module's own
// code (start-up, open, read, write, the exported calls, shut-down) over a
// flash image file or a real MTD character device.
//
// Nothing here knows the image format beyond what the module's header
// offers: copies are made by set_env() and save_env(), read through the
// module's minors and exported calls, and judged by crc32() and
// select_block().
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "env.h"
#include "mtd_device.h"
#include "sim.h"

namespace {

// Exit statuses (also in the help text and the README).
enum Status {
    kOk = 0,
    kNotSet = 1,     // get: the variable is not set
    kUsage = 2,      // the command line is wrong
    kUnusable = 3,   // the image, device or a file cannot be opened, read or used
    kNoCopy = 4,     // no valid environment copy on flash
    kNoFit = 5,      // the environment does not fit
    kBadLine = 6,    // an input line without "=" (or with an empty name, or a NUL)
    kBusy = 7,       // another envctl (or user) holds the image or device
    kFlash = 8,      // the flash failed: read, erase, write, no good block
    kExists = 9,     // create: there is an environment already (no --force)
    kInternal = 10,  // out of memory or an unexpected result of the module
};

// The sizes in this text are plain literals, while the error messages print ENV_DATA_SIZE and
// ENV_BULK_WRITE_MAX from the module. A change of those constants, of the option defaults or of
// the Status values has to be carried over here by hand.
const char kUsageText[] =
    "usage: envctl [FLASH] [--debug-level N] COMMAND [ARGS]\n"
    "(options may stand anywhere before --; after -- every word is an argument)\n"
    "\n"
    "Keeps a boot environment (name=value variables) on flash, running the env\n"
    "module's own code over a flash image file or a real MTD device.\n"
    "\n"
    "FLASH (at most one; default: --image env.img in the current folder):\n"
    "  --image FILE        raw flash image, block i at offset i x erase size\n"
    "    --erase-size SIZE erase block size of the image (default 128K; suffixes K, M)\n"
    "    --bad-blocks LIST blocks the image reports bad, e.g. 3,5 (not stored in the\n"
    "                      file: give the same list on every call)\n"
    "  --device PATH       an MTD character device, e.g. /dev/mtd1 (NAND or NOR)\n"
    "  --debug-level N     the module's debug_level; its log goes to standard error\n"
    "                      (without it the module's log is not shown; 3 also reads\n"
    "                      every save back)\n"
    "\n"
    "COMMAND:\n"
    "  create [--size SIZE] [--from FILE|-] [--force]\n"
    "                      image: write a new image of SIZE bytes (default 1M), every\n"
    "                      block erased, with a first copy (sequence 0) holding the\n"
    "                      lines of FILE in the first good block.\n"
    "                      device: erase the partition and write that first copy.\n"
    "                      Refuses an image file that exists, or a device that holds\n"
    "                      a valid copy, unless --force is given: --force throws the\n"
    "                      old environment away.\n"
    "  print               the whole list, one variable per line\n"
    "  get NAME            the value of NAME; exit status 1 when it is not set\n"
    "  set NAME=VALUE...   every assignment in one save (an empty VALUE deletes)\n"
    "  delete NAME...      deletes every NAME, in one save\n"
    "  import FILE|-       every name=value line of FILE (- : standard input), in\n"
    "                      one save\n"
    "  scan [--json]       one row per erase block: number, offset, state (bad,\n"
    "                      unreadable, erased, CRC mismatch, valid), sequence byte,\n"
    "                      stored and computed CRC, and the copy a load chooses\n"
    "\n"
    "FILE holds one name=value per line; empty lines and lines starting with #\n"
    "are skipped.  Names are not empty and hold no \"=\"; names and values hold no\n"
    "newline.\n"
    "\n"
    "Exit status:\n"
    "  0  success\n"
    "  1  get: the variable is not set\n"
    "  2  usage: unknown command or option, bad argument, empty set\n"
    "  3  the image, device or input file cannot be opened, read or used (missing,\n"
    "     not a whole number of erase blocks, not an MTD device, read-only)\n"
    "  4  no valid environment copy on flash (make one with create)\n"
    "  5  the environment does not fit in its 16379-byte data area\n"
    "  6  an input line without \"=\", with an empty name, or holding a NUL byte\n"
    "  7  busy: another envctl is using the image or device\n"
    "  8  flash failure: a read, erase or write failed, or no good block is left\n"
    "  9  create: an environment is already there (use --force to replace it)\n"
    " 10  internal error: out of memory, unexpected result of the module\n";

// With the default erase size this gives 1048576 / 131072 = 8 blocks.
constexpr std::uint64_t kDefaultImageSize = 1u << 20;
constexpr std::uint32_t kDefaultEraseSize = 128u * 1024;
// Input files are read whole; nothing larger can hold an environment.
constexpr std::size_t kInputMax = 1u << 20;

// Hands the status back unchanged, so a caller can print the cause and leave in one statement:
// return report(...). An empty target drops the middle part of the message, which is how usage
// errors come out.
int report(int status, const std::string &target, const std::string &cause) {
    if (target.empty())
        std::fprintf(stderr, "envctl: %s\n", cause.c_str());
    else
        std::fprintf(stderr, "envctl: %s: %s\n", target.c_str(), cause.c_str());
    return status;
}

int usage_error(const std::string &cause) {
    return report(kUsage, "", cause + " (see envctl --help)");
}

// ---------------------------------------------------------------------
// Command line
// ---------------------------------------------------------------------

struct Options {
    // The _set flags tell a value the user gave from a default. parse_args needs them for its
    // checks on combinations, which look at whether an option was present and not at what it
    // holds.
    std::string image = "env.img";
    bool image_set = false;
    std::string device;
    bool device_set = false;
    std::uint32_t erase_size = kDefaultEraseSize;
    bool erase_set = false;
    // Kept as typed, in any order and with repeats. Parsing refuses negative numbers, but the
    // upper bound has to wait for check_bad_blocks, when the number of blocks is known.
    std::vector<long> bad_blocks;
    bool bad_set = false;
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

    // Names the flash in messages. There is no doubt about which one is meant, because parse_args
    // refuses a command line that sets both.
    const std::string &target() const { return device_set ? device : image; }
};

// A size in bytes: decimal digits with an optional K or M suffix.
bool parse_size(const std::string &s, std::uint64_t *out) {
    // Reads digits up to the first other character, which must then be a one-letter suffix and the
    // end of the string. "128K" gives v = 128 and mul = 1024, so 131072. "K" fails for want of a
    // digit, and "12KB" fails because a character follows the suffix.
    std::size_t i = 0;
    std::uint64_t v = 0;
    if (s.empty())
        return false;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
        // Checked before the step, as unsigned overflow would wrap silently. The bound allows for
        // the largest digit, so v * 10 + 9 still fits in 64 bits.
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
    // The suffix can overflow a number whose digits fitted, so the product is tested by division
    // before it is formed.
    if (v > UINT64_MAX / mul)
        return false;
    *out = v * mul;
    return true;
}

// Accepts a whole decimal number with an optional sign and nothing around it. strtol would skip
// leading white space by itself, hence the separate isspace test. Text without digits leaves end
// at the start of the string, so the test on *end refuses that as well.
bool parse_long(const std::string &s, long *out) {
    if (s.empty())
        return false;
    // strtol sets errno when the number is out of range but does not clear it on success, so an
    // old error would otherwise be taken for an overflow.
    errno = 0;
    char *end = nullptr;
    long v = std::strtol(s.c_str(), &end, 10);
    if (errno || *end != '\0' || std::isspace(static_cast<unsigned char>(s[0])))
        return false;
    *out = v;
    return true;
}

// An empty string is a valid, empty list. Otherwise each comma must have a number on both sides:
// "3,5" gives 3 and 5, while "3," and "3,,5" fail because parse_long refuses the empty item. After
// a failure, out may hold the numbers read so far.
bool parse_block_list(const std::string &s, std::vector<long> *out) {
    out->clear();
    if (s.empty())
        return true;
    std::size_t start = 0;
    while (true) {
        std::size_t comma = s.find(',', start);
        std::string item = s.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        long v;
        // parse_long runs first and refuses an empty item, so item[0] exists by the time it is
        // looked at. The plus sign needs its own test because parse_long lets it through.
        if (!parse_long(item, &v) || v < 0 || item[0] == '+')
            return false;
        out->push_back(v);
        if (comma == std::string::npos)
            return true;
        start = comma + 1;
    }
}

// Takes the value of option `name` from "--name=value" or "--name value".
// Returns 0 when argv[*i] is not this option, 1 when taken, -1 when the
// value is missing.
int take_value(const std::string &name, int argc, char **argv, int *i, std::string *value) {
    // In the two-word form *i is moved on to the value, so the caller's loop does not see that
    // word again. The value is taken whatever it looks like, which lets "--from -" work and also
    // means that "--from --force" names a file called --force.
    std::string a = argv[*i];
    if (a == name) {
        if (*i + 1 >= argc)
            return -1;
        *value = argv[++*i];
        return 1;
    }
    // The comparison takes in the "=", so "--size=1M" matches --size but a longer word such as
    // "--sizes=1M" does not. The value may be empty here; callers that need text test for it.
    if (a.compare(0, name.size() + 1, name + "=") == 0) {
        *value = a.substr(name.size() + 1);
        return 1;
    }
    return 0;
}

// Returns kOk, or a status to exit with (-1: print the help).  Options may
// stand anywhere before "--"; the first other word is the command.
int parse_args(int argc, char **argv, Options *o) {
    // Works in two steps: the loop collects options and words in any order, and the checks after
    // it judge the combination. Checking inside the loop would make the outcome depend on whether
    // an option stands before or after the command.
    std::string v;
    bool options_done = false, have_command = false;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        int t;
        // A lone "-" has one character and therefore counts as a word, which is what makes "import
        // -" possible. After "--" the first word still becomes the command if none has been seen
        // yet.
        if (options_done || a.size() < 2 || a[0] != '-') {
            if (!have_command) {
                o->command = a;
                have_command = true;
            } else {
                o->args.push_back(a);
            }
            continue;
        }
        if (a == "--") {
            options_done = true;
        } else if (a == "--help" || a == "-h") {
            // Returns at once, so anything later on the line is not checked, while an error
            // earlier on the line has already been reported.
            return -1;
        } else if ((t = take_value("--image", argc, argv, &i, &v)) != 0) {
            if (t < 0 || v.empty())
                return usage_error("--image needs a file name");
            o->image = v;
            o->image_set = true;
        } else if ((t = take_value("--device", argc, argv, &i, &v)) != 0) {
            if (t < 0 || v.empty())
                return usage_error("--device needs a device path");
            o->device = v;
            o->device_set = true;
        } else if ((t = take_value("--erase-size", argc, argv, &i, &v)) != 0) {
            std::uint64_t s;
            if (t < 0 || !parse_size(v, &s))
                return usage_error("--erase-size needs a size such as 16K or 128K");
            // A copy lies at the start of one erase block and must fit in it whole.
            if (s < ENV_IMAGE_SIZE)
                return usage_error("erase size " + v + " is smaller than the 16K environment copy");
            // Together with the lower bound this keeps the cast to 32 bits below from losing
            // digits: 0x80000000 is 2 GiB.
            if (s > 0x80000000u)
                return usage_error("erase size " + v + " is too large");
            o->erase_size = static_cast<std::uint32_t>(s);
            o->erase_set = true;
        } else if ((t = take_value("--bad-blocks", argc, argv, &i, &v)) != 0) {
            if (t < 0 || !parse_block_list(v, &o->bad_blocks))
                return usage_error("--bad-blocks needs block numbers separated by commas, e.g. 3,5");
            o->bad_set = true;
        } else if ((t = take_value("--debug-level", argc, argv, &i, &v)) != 0) {
            long l;
            // The range is far inside that of int, so the narrowing cast keeps the value.
            if (t < 0 || !parse_long(v, &l) || l < -1000 || l > 1000)
                return usage_error("--debug-level needs a whole number");
            o->debug = static_cast<int>(l);
            o->debug_set = true;
        } else if ((t = take_value("--size", argc, argv, &i, &v)) != 0) {
            if (t < 0 || !parse_size(v, &o->size) || o->size == 0)
                return usage_error("--size needs a size such as 1M or 512K");
            o->size_set = true;
        } else if ((t = take_value("--from", argc, argv, &i, &v)) != 0) {
            if (t < 0 || v.empty())
                return usage_error("--from needs a file name, or - for standard input");
            o->from = v;
            o->from_set = true;
        } else if (a == "--force") {
            o->force = true;
        } else if (a == "--json") {
            o->json = true;
        } else {
            return usage_error("unknown option " + a);
        }
    }
    // The plain word help acts like --help. It is tested ahead of the combination checks, so
    // options that would not belong to a command do not turn it into an error.
    if (o->command == "help")
        return -1;
    if (!have_command)
        return usage_error("no command given");
    if (o->image_set && o->device_set)
        return usage_error("--image and --device exclude each other");
    if (o->device_set && (o->erase_set || o->bad_set))
        return usage_error("--erase-size and --bad-blocks describe an image; a device reports its own");
    if (o->command != "create" && (o->size_set || o->from_set || o->force))
        return usage_error("--size, --from and --force belong to create");
    if (o->command != "scan" && o->json)
        return usage_error("--json belongs to scan");
    return kOk;
}

// ---------------------------------------------------------------------
// Input: name=value lines
// ---------------------------------------------------------------------

// Reads a whole input file ("-": standard input).
int read_input(const std::string &path, std::string *out) {
    // Also used as the prefix of every message, so that "-" does not appear there as if it were a
    // file name.
    const std::string label = path == "-" ? "standard input" : path;
    int fd = path == "-" ? 0 : ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return report(kUnusable, label, std::string("cannot open: ") + std::strerror(errno));
    out->clear();
    char buf[65536];
    int status = kOk;
    while (true) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        // A signal that interrupts the call is no error; the same read is simply tried again.
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            status = report(kUnusable, label, std::string("cannot read: ") + std::strerror(errno));
            break;
        }
        if (n == 0)
            break;
        out->append(buf, static_cast<std::size_t>(n));
        // Tested after every chunk, so endless input from a pipe cannot fill the memory. The
        // string can pass the limit by no more than one buffer of 65536 bytes before the loop
        // ends. Input of exactly 1048576 bytes is accepted.
        if (out->size() > kInputMax) {
            status = report(kNoFit, label, "more than " + std::to_string(kInputMax) +
                                               " bytes: far more than an environment holds");
            break;
        }
    }
    // Descriptor 0 belongs to the process and stays open; one opened above is closed on the error
    // paths too, which is why the loop breaks instead of returning.
    if (fd != 0)
        ::close(fd);
    return status;
}

// One assignment: a name that is not empty, "=", a value; no newline.
int check_assignment(const std::string &label, const std::string &text) {
    // The first "=" ends the name, so "a=b=c" is the name a with the value b=c. An empty value
    // passes, since that is how a variable is deleted.
    std::size_t eq = text.find('=');
    if (eq == std::string::npos)
        return report(kBadLine, label, "no \"=\" (a line must read name=value)");
    if (eq == 0)
        return report(kBadLine, label, "empty variable name");
    // The callers join assignments with newlines into one payload. A newline inside one of them
    // would split it there into two lines.
    if (text.find('\n') != std::string::npos)
        return report(kBadLine, label, "a name or value holding a newline cannot be stored as one line");
    return kOk;
}

// The assignments of an input file: skips empty lines and # comments.
int parse_assignments(const std::string &path, const std::string &content, std::vector<std::string> *lines) {
    const std::string label = path == "-" ? "standard input" : path;
    lines->clear();
    // The module ends a write at a NUL byte; refuse rather than drop the rest.
    std::size_t nul = content.find('\0');
    if (nul != std::string::npos) {
        long at = 1;
        for (std::size_t i = 0; i < nul; ++i)
            at += content[i] == '\n';
        return report(kBadLine, label + ":" + std::to_string(at), "NUL byte in the line");
    }
    std::size_t start = 0;
    long number = 0;
    // A last line without a newline is still taken. Content that does end in one yields no extra
    // empty line: for two lines "a=1" and "b=2", start goes 0, 4, 8, and 8 is the size.
    while (start < content.size()) {
        std::size_t nl = content.find('\n', start);
        std::size_t end = nl == std::string::npos ? content.size() : nl;
        // Counted before the skip below, so that numbers in messages match the file with its
        // comments and empty lines included.
        ++number;
        std::string line = content.substr(start, end - start);
        start = end + 1;
        // Nothing is trimmed: a "#" after a space does not make a comment, and spaces around a
        // name or value stay part of it.
        if (line.empty() || line[0] == '#')
            continue;
        int r = check_assignment(label + ":" + std::to_string(number), line);
        if (r)
            return r;
        lines->push_back(line);
    }
    return kOk;
}

// A variable name given on the command line.
int check_name(const std::string &name) {
    // cmd_delete turns a name into a line by adding "=". A name such as "a=b" would become "a=b=",
    // which reads as an assignment to a and not as a deletion, so the character is refused here.
    if (name.empty())
        return usage_error("empty variable name");
    if (name.find('=') != std::string::npos)
        return usage_error("variable name \"" + name + "\" holds \"=\"");
    if (name.find('\n') != std::string::npos)
        return usage_error("variable name holds a newline");
    return kOk;
}

// ---------------------------------------------------------------------
// Flash and module
// ---------------------------------------------------------------------

// The flash device the module runs over, installed as MTD 1 while held.
class Flash {
public:
    // Owns the device object and the lock, hence no copying. Every path that fails halfway through
    // opening can just return, as the destructor undoes whatever was reached.
    Flash() = default;
    Flash(const Flash &) = delete;
    Flash &operator=(const Flash &) = delete;
    // The order matters. The device is taken out of the installed slot before it is destroyed, so
    // the slot does not point to a dead object, and the image lock is closed last, so that no
    // other run gets in while the image is still open here.
    ~Flash() {
        if (installed_)
            sim::install_mtd(ENV_MTD_NUM, nullptr);
        nand.reset();
        mtd.reset();
        if (lock_fd >= 0)
            ::close(lock_fd);
    }
    // dev must be set and its geometry checked before this call, since from here on the module can
    // reach the device under its number.
    void install() {
        sim::install_mtd(ENV_MTD_NUM, dev);
        installed_ = true;
    }

    std::unique_ptr<sim::Nand> nand;
    std::unique_ptr<envctl::MtdDevice> mtd;
    // Points to whichever of nand and mtd is in use and owns nothing.
    sim::FlashDevice *dev = nullptr;
    // Used for images; a device is locked through the descriptor inside MtdDevice. In create_image
    // one Flash object carries nothing but this lock. Closing the descriptor gives the lock up.
    int lock_fd = -1;

private:
    bool installed_ = false;
};

// The module started over the installed flash; shut down when dropped.
class Module {
public:
    // Declare it after the Flash object it runs over. Locals are destroyed in reverse order, so
    // env_exit() then runs while the flash is still installed. For the same reason a Minor is
    // declared after the Module.
    Module() = default;
    Module(const Module &) = delete;
    Module &operator=(const Module &) = delete;
    ~Module() {
        if (up_)
            env_exit();
    }
    // up_ is set on success only, so a start that failed is not followed by a shut-down.
    int start() {
        int r = env_init();
        up_ = r == 0;
        return r;
    }

private:
    bool up_ = false;
};

// An open minor of the module's character device; released when dropped.
class Minor {
public:
    // file and inode go to the open, to each read or write and to the release, so the object has
    // to live as long as the minor is open.
    Minor() = default;
    Minor(const Minor &) = delete;
    Minor &operator=(const Minor &) = delete;
    ~Minor() { close(); }
    int open(unsigned int minor, unsigned int mode) {
        int r = sim::open(minor, mode, file, inode);
        open_ = r == 0;
        return r;
    }
    // May be called more than once: open_ is cleared, and the destructor then does nothing after
    // an explicit close.
    void close() {
        if (open_)
            sim::release(file, inode);
        open_ = false;
    }
    env_file file;
    env_inode inode;

private:
    bool open_ = false;
};

// The module's latest log line (its own words for a failure), or "".
std::string last_module_line() {
    // Searches from the newest line backwards and passes over empty lines and those starting with
    // "write single ". The 13 is the length of that prefix with its final space, so the two must
    // change together.
    std::vector<std::string> lines = sim::log_lines();
    for (auto it = lines.rbegin(); it != lines.rend(); ++it)
        if (!it->empty() && it->compare(0, 13, "write single ") != 0)
            return *it;
    return "";
}

// Takes the newest usable log line, so it has to be called right after the failure, before another
// module call adds lines of its own.
std::string flash_cause(const char *what, int err) {
    std::string s = std::string("flash failure ") + what + " (err " + std::to_string(err) + ")";
    std::string line = last_module_line();
    if (!line.empty())
        s += ": " + line;
    return s;
}

// A failed open of a minor: the load's error.
int open_error(const Options &o, int err) {
    // The same code means different things by call: -ENV_EINVAL is a missing copy here, a line
    // without "=" in write_error and a refused geometry in start_module. The three mappings are
    // therefore not interchangeable.
    switch (err) {
    case -ENV_EINVAL:
        return report(kNoCopy, o.target(), "no valid environment copy (make one with envctl create)");
    case -ENV_EBUSY:
        return report(kBusy, o.target(), "busy: the environment is held by another user");
    case -ENV_ENOMEM:
        return report(kInternal, o.target(), "out of memory");
    case -ENV_EIO:
        return report(kFlash, o.target(), flash_cause("while loading", err));
    default:
        return report(kInternal, o.target(), "unexpected result " + std::to_string(err) + " from the module's open");
    }
}

// A failed write to the bulk minor or a failed set_env/save_env.
int write_error(const Options &o, long err) {
    // Codes not listed are taken as a failure of the flash, because a write to the bulk minor also
    // performs the save. open_error differs: it lists -ENV_EIO and treats unknown codes as
    // internal.
    switch (err) {
    case -ENV_EINVAL:
        return report(kBadLine, o.target(), "a line without \"=\"");
    case -ENV_ENOSPC:
        return report(kNoFit, o.target(),
                      "the environment does not fit in its " + std::to_string(ENV_DATA_SIZE) + "-byte data area");
    case -ENV_EFBIG:
        return report(kNoFit, o.target(), "more than " + std::to_string(ENV_BULK_WRITE_MAX) + " bytes in one write");
    case -ENV_ENOMEM:
        return report(kInternal, o.target(), "out of memory");
    case -ENV_EFAULT:
        return report(kInternal, o.target(), "the module could not copy the input");
    default:
        return report(kFlash, o.target(), flash_cause("while saving", static_cast<int>(err)));
    }
}

// Locks the image or device against other envctl runs (shared for commands
// that only read, exclusive for those that write).
int lock(const Options &o, int fd, bool exclusive) {
    // LOCK_NB makes a conflict fail at once with EWOULDBLOCK instead of waiting. Two print runs
    // can share the lock, while a set needs it alone and reports busy beside either. The lock is
    // advisory and binds only programs that ask for it.
    if (::flock(fd, (exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB) == 0)
        return kOk;
    if (errno == EWOULDBLOCK)
        return report(kBusy, o.target(), "busy: another envctl is using it");
    return report(kUnusable, o.target(), std::string("cannot lock: ") + std::strerror(errno));
}

// Picks a page size that divides the erase size: 131072 gives 2048; 16896 leaves 512 when divided
// by 2048 but is 33 x 512, so it gives 512; 20000 fits neither and gives 1.
std::uint32_t page_size_for(std::uint32_t erasesize) {
    if (erasesize % 2048 == 0)
        return 2048;
    if (erasesize % 512 == 0)
        return 512;
    return 1;
}

// The module takes the device as (low 32 bits of size) / erase size blocks.
int block_count(const sim::FlashDevice &d) {
    // A rest smaller than a block is dropped by the division. The result is meaningful only below
    // 4 GiB, as a size of exactly 4 GiB would be cut to 0, and erasesize() must not be 0.
    // check_geometry tests both before it calls this.
    return static_cast<int>(static_cast<std::uint32_t>(d.size()) / d.erasesize());
}

// Blocks count from 0, so with 8 blocks 7 is the last one allowed. It must pass before the numbers
// are used as an index or handed to set_bad.
int check_bad_blocks(const Options &o, int blocks) {
    for (long b : o.bad_blocks)
        if (b >= blocks)
            return usage_error("bad block " + std::to_string(b) + " is past the end: " + o.image + " has " +
                               std::to_string(blocks) + " blocks (0 to " + std::to_string(blocks - 1) + ")");
    return kOk;
}

int check_geometry(const Options &o, const sim::FlashDevice &d) {
    if (d.erasesize() < ENV_IMAGE_SIZE)
        return report(kUnusable, o.target(),
                      "erase size " + std::to_string(d.erasesize()) + " is smaller than the 16K environment copy");
    if (d.size() >> 32)
        return report(kUnusable, o.target(), "4 GiB or larger: the environment needs a smaller partition");
    if (block_count(d) < 1)
        return report(kUnusable, o.target(), "smaller than one erase block");
    return kOk;
}

// Opens the existing image or the device named on the command line.
int open_flash(const Options &o, bool writable, Flash *f) {
    // Opens, locks, checks, and installs as the last step. The writable flag chooses the kind of
    // lock, so a command that saves must pass true or two runs could save at the same time.
    if (o.device_set) {
        std::string err;
        envctl::MtdDevice::OpenError why;
        f->mtd = envctl::MtdDevice::open(o.device, writable, &err, &why);
        if (!f->mtd)
            return report(why == envctl::MtdDevice::OpenError::Busy ? kBusy : kUnusable, o.device, err);
        int r = lock(o, f->mtd->fd(), writable);
        if (r)
            return r;
        // Tested here to give a clear message up front instead of a failed save later.
        if (writable && !f->mtd->writeable())
            return report(kUnusable, o.device, "the MTD device is read-only");
        f->dev = f->mtd.get();
    } else {
        // This descriptor exists for the lock alone. It is taken before the image is opened as
        // flash, so that another run's save is not under way while the contents are read.
        // Read-only access is enough for flock, even for an exclusive lock.
        f->lock_fd = ::open(o.image.c_str(), O_RDONLY | O_CLOEXEC);
        if (f->lock_fd < 0) {
            // Saved first, because building the message allocates memory and may change errno.
            int e = errno;
            return report(kUnusable, o.image,
                          std::string("cannot open flash image: ") + std::strerror(e) +
                              (e == ENOENT ? " (make one with envctl create)" : ""));
        }
        int r = lock(o, f->lock_fd, writable);
        if (r)
            return r;
        std::string err;
        // Opened read-write in every case: the file backs the simulated
        // flash, and only the module's save writes to it.
        f->nand = sim::Nand::open_file(o.image, o.erase_size, page_size_for(o.erase_size), &err);
        if (!f->nand) {
            // The file layer names the file itself.
            std::fprintf(stderr, "envctl: %s\n", err.c_str());
            return kUnusable;
        }
        r = check_bad_blocks(o, f->nand->num_blocks());
        if (r)
            return r;
        for (long b : o.bad_blocks)
            f->nand->set_bad(static_cast<int>(b), true);
        f->dev = f->nand.get();
    }
    // Applies to images and devices alike, and comes before the install so that the module does
    // not get to see a geometry the block arithmetic cannot handle.
    int r = check_geometry(o, *f->dev);
    if (r)
        return r;
    f->install();
    return kOk;
}

int start_module(const Options &o, Module *m) {
    int r = m->start();
    if (r == 0)
        return kOk;
    if (r == -ENV_EINVAL)
        return report(kUnusable, o.target(), "the module refused the geometry: " + last_module_line());
    return report(kInternal, o.target(), "the module did not start (err " + std::to_string(r) + ")");
}

// ---------------------------------------------------------------------
// Scan
// ---------------------------------------------------------------------

enum class BlockState { Bad, Unreadable, Erased, Mismatch, Valid };

// The fields depend on the state: err counts for Unreadable, while seq, stored and computed hold
// something real only for a block that was read. Readers of a row must look at state first.
struct Row {
    int block = 0;
    std::uint64_t offset = 0;
    BlockState state = BlockState::Bad;
    int err = 0;
    int seq = -1;
    std::uint32_t stored = 0;
    std::uint32_t computed = 0;
};

// The longest text, "CRC mismatch", has 12 characters and so fits the state column of the table.
// The switch has no default, which lets a compiler warn when a new state is added without a text.
const char *state_text(BlockState s) {
    switch (s) {
    case BlockState::Bad: return "bad";
    case BlockState::Unreadable: return "unreadable";
    case BlockState::Erased: return "erased";
    case BlockState::Mismatch: return "CRC mismatch";
    case BlockState::Valid: return "valid";
    }
    return "?";
}

// Kept apart from state_text so that the wording of the table can change without breaking programs
// that read the JSON.
const char *state_json(BlockState s) {
    switch (s) {
    case BlockState::Bad: return "bad";
    case BlockState::Unreadable: return "unreadable";
    case BlockState::Erased: return "erased";
    case BlockState::Mismatch: return "crc_mismatch";
    case BlockState::Valid: return "valid";
    }
    return "?";
}

// Reads the copy at the start of every block through the flash seam and
// judges it as a load would; *chosen is the block a load takes (-1: none).
int scan_blocks(const Options &o, std::vector<Row> *rows, int *chosen) {
    // Needs the flash installed but not the module started. The handle taken here is given back at
    // the end, and no path in the loop may return without doing so.
    struct env_mtd *m = env_get_mtd_device(ENV_MTD_NUM);
    if (!m)
        return report(kInternal, o.target(), "flash device not installed");
    const env_u32 erasesize = env_mtd_erasesize(m);
    const int blocks = static_cast<int>(static_cast<env_u32>(env_mtd_size(m)) / erasesize);
    std::vector<env_u8> buf(ENV_IMAGE_SIZE);
    // One entry per block for select_block(). A sequence byte is 0 to 255, so -1 cannot be
    // confused with one and marks every block without a valid copy.
    std::vector<env_s32> seq(static_cast<std::size_t>(blocks), -1);
    rows->clear();
    for (int i = 0; i < blocks; ++i) {
        Row r;
        r.block = i;
        // The product is formed in 32 bits, which is enough because check_geometry has limited the
        // size to below 4 GiB. Block 3 of 131072 bytes starts at 393216, or 0x60000.
        r.offset = static_cast<std::uint64_t>(static_cast<env_u32>(i) * erasesize);
        const env_s64 ofs = static_cast<env_s64>(r.offset);
        if (env_mtd_block_isbad(m, ofs)) {
            r.state = BlockState::Bad;
            rows->push_back(r);
            continue;
        }
        env_size_t retlen = 0;
        // A failed read becomes a row of its own and the scan goes on, so one damaged block does
        // not hide the copies behind it.
        int e = env_mtd_read(m, ofs, ENV_IMAGE_SIZE, &retlen, buf.data());
        if (e) {
            r.state = BlockState::Unreadable;
            r.err = e;
            rows->push_back(r);
            continue;
        }
        // The copy starts with its CRC, four bytes in little-endian order, followed by the
        // sequence byte at index 4. The CRC is computed over the data area alone, so it says
        // nothing about the sequence byte.
        r.stored = env_get_le32(buf.data());
        r.computed = crc32(0, buf.data() + ENV_HEADER_SIZE, ENV_DATA_SIZE);
        r.seq = buf[4];
        if (r.stored == r.computed) {
            r.state = BlockState::Valid;
            seq[static_cast<std::size_t>(i)] = r.seq;
        } else {
            // Looked at only after the CRC differs. Erased means that the bytes of the copy are
            // all 0xFF; the rest of the erase block is not read.
            bool erased = true;
            for (env_u8 b : buf)
                if (b != 0xFF) {
                    erased = false;
                    break;
                }
            r.state = erased ? BlockState::Erased : BlockState::Mismatch;
        }
        rows->push_back(r);
    }
    *chosen = select_block(seq.data(), blocks);
    env_put_mtd_device(m);
    return kOk;
}

std::string json_string(const std::string &s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20) {
            char b[8];
            std::snprintf(b, sizeof b, "\\u%04x", c);
            out += b;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

std::string hex32(std::uint32_t v) {
    char b[16];
    std::snprintf(b, sizeof b, "0x%08X", v);
    return b;
}

std::string format_scan(const Options &o, const sim::FlashDevice &d, const std::vector<Row> &rows, int chosen) {
    std::string out;
    char line[160];
    if (o.json) {
        out += "{\"source\":" + json_string(o.target()) + ",\"erase_size\":" + std::to_string(d.erasesize()) +
               ",\"blocks\":" + std::to_string(rows.size()) +
               ",\"chosen\":" + (chosen < 0 ? std::string("null") : std::to_string(chosen)) + ",\"rows\":[";
        for (std::size_t i = 0; i < rows.size(); ++i) {
            const Row &r = rows[i];
            // For a bad or unreadable block the numbers are just the defaults of Row, so they are
            // written as null here and as "-" in the table.
            bool read = r.state != BlockState::Bad && r.state != BlockState::Unreadable;
            // Puts each row on its own line with the comma in front of the second and later ones,
            // so no comma is left after the last.
            out += i ? ",\n" : "\n";
            out += "{\"block\":" + std::to_string(r.block) + ",\"offset\":" + std::to_string(r.offset) +
                   ",\"state\":\"" + state_json(r.state) + "\"";
            if (read)
                out += ",\"seq\":" + std::to_string(r.seq) + ",\"stored_crc\":" + std::to_string(r.stored) +
                       ",\"computed_crc\":" + std::to_string(r.computed);
            else
                out += ",\"seq\":null,\"stored_crc\":null,\"computed_crc\":null";
            if (r.state == BlockState::Unreadable)
                out += ",\"error\":" + std::to_string(r.err);
            out += std::string(",\"chosen\":") + (r.block == chosen ? "true" : "false") + "}";
        }
        out += "\n]}\n";
        return out;
    }
    std::snprintf(line, sizeof line, "%s: %zu blocks of %u bytes\n", o.target().c_str(), rows.size(), d.erasesize());
    out += line;
    out += "block  offset      state         seq   stored CRC  computed CRC\n";
    for (const Row &r : rows) {
        bool read = r.state != BlockState::Bad && r.state != BlockState::Unreadable;
        // Writes the byte as two hex digits: 42 gives 42 >> 4 = 2 and 42 & 15 = 10, so 0x2a. The
        // test on read also protects the index, as seq is -1 for a block that was not read.
        std::string seq = read ? "0x" + std::string(1, "0123456789abcdef"[r.seq >> 4]) +
                                     std::string(1, "0123456789abcdef"[r.seq & 15])
                               : "-";
        std::string state = state_text(r.state);
        if (r.state == BlockState::Unreadable)
            state += " (" + std::to_string(r.err) + ")";
        std::snprintf(line, sizeof line, "%5d  0x%08llx  %-12s  %-4s  %-10s  %-10s%s\n", r.block,
                      static_cast<unsigned long long>(r.offset), state.c_str(), seq.c_str(),
                      read ? hex32(r.stored).c_str() : "-", read ? hex32(r.computed).c_str() : "-",
                      r.block == chosen ? "  <- load" : "");
        std::string l = line;
        // The padding of the last column would leave spaces at the end of a row. The final
        // character is the newline, so the one before it is tested and removed until it is no
        // space.
        while (l.size() > 1 && l[l.size() - 2] == ' ')
            l.erase(l.size() - 2, 1);
        out += l;
    }
    if (chosen >= 0) {
        // Indexing by block number works because scan_blocks adds exactly one row per block, in
        // order.
        std::snprintf(line, sizeof line, "a load chooses block %d (sequence 0x%02x)\n", chosen,
                      rows[static_cast<std::size_t>(chosen)].seq);
        out += line;
    } else {
        out += "no valid copy: a load fails\n";
    }
    return out;
}

// ---------------------------------------------------------------------
// Output
// ---------------------------------------------------------------------

int write_stdout(const std::string &s) {
    // Flushed here and not left to the exit of the process, so that a full disk or a closed pipe
    // shows in the exit status. Callers build their whole output first and write it once.
    if (!s.empty() && std::fwrite(s.data(), 1, s.size(), stdout) != s.size())
        return report(kUnusable, "standard output", std::string("write failed: ") + std::strerror(errno));
    if (std::fflush(stdout) != 0)
        return report(kUnusable, "standard output", std::string("write failed: ") + std::strerror(errno));
    return kOk;
}

// ---------------------------------------------------------------------
// Commands
// ---------------------------------------------------------------------

int cmd_print(const Options &o) {
    if (!o.args.empty())
        return usage_error("print takes no arguments");
    Flash f;
    Module m;
    int r = open_flash(o, false, &f);
    // The || chain starts the module only if the flash opened, and r keeps the first status that
    // is not zero. The other commands use the same form.
    if (r || (r = start_module(o, &m)))
        return r;
    Minor rd;
    // The environment is loaded by this open, so a missing or damaged copy shows up here and not
    // in the reads.
    int e = rd.open(ENV_KIND_READ, ENV_FMODE_READ);
    if (e)
        return open_error(o, e);
    // Collected in full before anything is printed: a read that fails midway gives an error and no
    // partial list.
    std::string text;
    char buf[4096];
    while (true) {
        env_ssize_t n = sim::read(rd.file, buf, sizeof buf);
        if (n < 0)
            return report(kInternal, o.target(), "read failed (err " + std::to_string(n) + ")");
        if (n == 0)
            break;
        text.append(buf, static_cast<std::size_t>(n));
    }
    rd.close();
    return write_stdout(text);
}

int cmd_get(const Options &o) {
    if (o.args.size() != 1)
        return usage_error("get takes one NAME");
    const std::string &name = o.args[0];
    int r = check_name(name);
    if (r)
        return r;
    Flash f;
    Module m;
    if ((r = open_flash(o, false, &f)) || (r = start_module(o, &m)))
        return r;
    // One byte more than the whole data area, so any stored value fits together with its
    // terminator.
    std::vector<char> value(ENV_DATA_SIZE + 1);
    if (ReadEnvVar(name.c_str(), value.data(), static_cast<unsigned int>(value.size())) != 0) {
        // The exported call folds every failure into -1: open the read
        // minor to learn the cause.
        Minor rd;
        int e = rd.open(ENV_KIND_READ, ENV_FMODE_READ);
        if (e)
            return open_error(o, e);
        return report(kInternal, o.target(), "ReadEnvVar failed");
    }
    // The module never stores an empty value (setting one deletes), so an
    // empty result is a variable that is not set.
    if (value[0] == '\0')
        return report(kNotSet, o.target(), name + " is not set");
    return write_stdout(std::string(value.data()) + "\n");
}

// Hands `payload` (complete lines) to the bulk minor in one write: one save.
int bulk_write(const Options &o, const std::string &payload) {
    // Checked before the flash is opened, so an oversized request neither takes the lock nor
    // starts the module.
    if (payload.size() > ENV_BULK_WRITE_MAX)
        return report(kNoFit, o.target(),
                      "more than " + std::to_string(ENV_BULK_WRITE_MAX) + " bytes of assignments in one write");
    Flash f;
    Module m;
    int r;
    if ((r = open_flash(o, true, &f)) || (r = start_module(o, &m)))
        return r;
    Minor wr;
    int e = wr.open(ENV_KIND_WRITE_BULK, ENV_FMODE_WRITE);
    if (e)
        return open_error(o, e);
    // Tested after the open on purpose or not, the effect is that an import holding nothing but
    // comments still fails when the environment is missing or busy.
    if (payload.empty())
        return kOk;  // nothing to change, nothing saved
    env_ssize_t n = sim::write(wr.file, payload.data(), payload.size());
    if (n < 0)
        return write_error(o, n);
    // A shorter count would mean that some assignments were not taken, so it is not reported as
    // success.
    if (static_cast<std::size_t>(n) != payload.size())
        return report(kInternal, o.target(), "the module took " + std::to_string(n) + " of " +
                                                 std::to_string(payload.size()) + " bytes");
    return kOk;
}

int cmd_set(const Options &o) {
    if (o.args.empty())
        return usage_error("set needs at least one NAME=VALUE");
    std::string payload;
    for (const std::string &a : o.args) {
        // Name the argument by its name only: values may be secrets.
        std::size_t eq = a.find('=');
        // An argument without "=" is shown whole, since it has no value part to hide; otherwise
        // the label stops at the name, as in "key=...".
        int r = check_assignment(eq == std::string::npos ? "\"" + a + "\"" : "\"" + a.substr(0, eq) + "=...\"", a);
        if (r)
            return r;
        // The words "a=1" and "b=2" become two lines in one payload. All of them are checked
        // before bulk_write is reached, so one bad argument means that nothing is saved.
        payload += a + "\n";
    }
    return bulk_write(o, payload);
}

int cmd_delete(const Options &o) {
    if (o.args.empty())
        return usage_error("delete needs at least one NAME");
    std::string payload;
    for (const std::string &a : o.args) {
        int r = check_name(a);
        if (r)
            return r;
        // An empty value is the module's way to delete, so deleting is the same bulk save as
        // setting.
        payload += a + "=\n";
    }
    return bulk_write(o, payload);
}

int cmd_import(const Options &o) {
    if (o.args.size() != 1)
        return usage_error("import takes one FILE (or - for standard input)");
    std::string content;
    std::vector<std::string> lines;
    // The input is read and checked in full before the flash is opened. A bad line therefore
    // leaves the flash untouched, and no lock is held while waiting for standard input.
    int r = read_input(o.args[0], &content);
    if (r || (r = parse_assignments(o.args[0], content, &lines)))
        return r;
    std::string payload;
    for (const std::string &l : lines)
        payload += l + "\n";
    return bulk_write(o, payload);
}

int cmd_scan(const Options &o) {
    if (!o.args.empty())
        return usage_error("scan takes no arguments");
    // No Module is started, as the scan needs just the installed device. That is why it also works
    // on flash without a single valid copy.
    Flash f;
    int r = open_flash(o, false, &f);
    if (r)
        return r;
    std::vector<Row> rows;
    int chosen = -1;
    if ((r = scan_blocks(o, &rows, &chosen)))
        return r;
    return write_stdout(format_scan(o, *f.dev, rows, chosen));
}

// A record of our own holding a fresh image: every line set by the
// module's editor into an empty list; sequence byte 0xFF, so the save
// that seals it writes sequence 0.
class NewCopy {
public:
    // rec.image and rec.data point into image_, so the vector must not be resized, and a copied
    // object would still point into the buffer of the first. block stays -1 until a save fills it
    // in.
    NewCopy() : image_(ENV_IMAGE_SIZE, 0) {
        std::memset(&rec, 0, sizeof rec);
        rec.image = image_.data();
        rec.data = reinterpret_cast<char *>(image_.data()) + ENV_HEADER_SIZE;
        rec.block = -1;
    }
    // Works in memory alone, so both create paths call it before they change any flash. Lack of
    // space is handled here and not in write_error, so that the message names the input file and
    // not the image or device.
    int fill(const Options &o, const std::string &label, const std::vector<std::string> &lines) {
        for (const std::string &l : lines) {
            int e = set_env(rec.data, l.c_str());
            if (e == -ENV_ENOSPC)
                return report(kNoFit, label,
                              "does not fit in the " + std::to_string(ENV_DATA_SIZE) + "-byte data area");
            if (e)
                return write_error(o, e);
        }
        return kOk;
    }
    // Saves to the first good block after `after` (-1: the first good one).
    int save_after(int after) {
        // Works on the store of the running module, so start_module must have succeeded first. The
        // block that was written is left in rec.block.
        return env_store_first_copy(&env_mod.store, image_.data(), after, &rec.block);
    }
    env_device rec;

private:
    std::vector<env_u8> image_;
};

// Without --from the list stays empty and the new environment has no variables. The label is then
// left empty too, which does no harm because fill has no line to complain about.
int create_input(const Options &o, std::vector<std::string> *lines, std::string *label) {
    lines->clear();
    if (!o.from_set)
        return kOk;
    *label = o.from == "-" ? "standard input" : o.from;
    std::string content;
    int r = read_input(o.from, &content);
    if (r)
        return r;
    return parse_assignments(o.from, content, lines);
}

int create_image(const Options &o) {
    const std::uint64_t size = o.size;
    // All checks down to the lock of the old file come before any file is made. With the defaults,
    // 1048576 / 131072 leaves no rest and gives 8 blocks.
    if (size % o.erase_size != 0 || size < o.erase_size)
        return usage_error("size " + std::to_string(size) + " is not a whole number of " +
                           std::to_string(o.erase_size) + "-byte erase blocks");
    if (size >> 32)
        return usage_error("size " + std::to_string(size) + " is 4 GiB or more");
    const int blocks = static_cast<int>(size / o.erase_size);
    int r = check_bad_blocks(o, blocks);
    if (r)
        return r;
    // Turns the list into one flag per block, so repeated numbers count once and the test for a
    // good block below is a simple pass.
    std::vector<bool> bad(static_cast<std::size_t>(blocks), false);
    for (long b : o.bad_blocks)
        bad[static_cast<std::size_t>(b)] = true;
    bool any_good = false;
    for (bool b : bad)
        any_good = any_good || !b;
    if (!any_good)
        return usage_error("every block is bad: no room for a copy");

    struct stat st;
    // Held until the new image is in place: a run still using the old one
    // would otherwise save into a file that is no longer the image.
    Flash old;
    // lstat looks at the name itself, not at what it points to. A symbolic link is therefore
    // refused as not a regular file, where a rename would have replaced the link and left its
    // target alone.
    if (::lstat(o.image.c_str(), &st) == 0) {
        if (!S_ISREG(st.st_mode))
            return report(kUnusable, o.image, "exists and is not a regular file (use --device for an MTD device)");
        if (!o.force)
            return report(kExists, o.image, "exists already; --force replaces it (its environment is lost)");
        old.lock_fd = ::open(o.image.c_str(), O_RDONLY | O_CLOEXEC);
        if (old.lock_fd < 0)
            return report(kUnusable, o.image, std::string("cannot open: ") + std::strerror(errno));
        if ((r = lock(o, old.lock_fd, true)))
            return r;
    } else if (errno != ENOENT) {
        // A name that does not exist is the normal case for a new image; any other error leaves it
        // unknown whether something is there, so nothing is written.
        return report(kUnusable, o.image, std::string("cannot check: ") + std::strerror(errno));
    }

    std::vector<std::string> lines;
    std::string label;
    if ((r = create_input(o, &lines, &label)))
        return r;
    NewCopy copy;
    if ((r = copy.fill(o, label, lines)))
        return r;

    // Built beside the target and moved into place whole, so that a failure
    // leaves no half-made image (and, with --force, the old one intact).
    std::string tmp = o.image + ".XXXXXX";
    // mkstemp writes the chosen name over the X characters, so it needs a writable, terminated
    // buffer, and tmp is read back from it afterwards. The name starts with the image path, which
    // puts both in one folder, as rename and link need a common file system.
    std::vector<char> tmpl(tmp.begin(), tmp.end());
    tmpl.push_back('\0');
    int fd = ::mkstemp(tmpl.data());
    if (fd < 0)
        return report(kUnusable, o.image, std::string("cannot create: ") + std::strerror(errno));
    tmp = tmpl.data();
    // mkstemp makes the file private to its owner. The mask can be read only by setting it, so it
    // is set to 0 and put back at once; a mask of 022 then gives the usual mode 0644.
    mode_t mask = ::umask(0);
    ::umask(mask);
    ::fchmod(fd, 0666 & ~mask);
    ::close(fd);

    int status = kOk;
    {
        // The inner block ends the life of Module and Flash before the sync and the move, so the
        // module is shut down and the image closed by then.
        Flash f;
        Module m;
        std::string err;
        f.nand = sim::Nand::create_file(tmp, size, o.erase_size, page_size_for(o.erase_size), &err);
        if (!f.nand) {
            status = report(kUnusable, o.image, "cannot create: " + err);
        } else {
            // Marked before the save, so that the search for the first good block passes over
            // them.
            for (int b = 0; b < blocks; ++b)
                if (bad[static_cast<std::size_t>(b)])
                    f.nand->set_bad(b, true);
            f.dev = f.nand.get();
            f.install();
            if ((status = start_module(o, &m)) == kOk) {
                int e = copy.save_after(-1);
                if (e)
                    status = report(kFlash, o.image, flash_cause("while writing the first copy", e));
            }
        }
    }
    if (status == kOk) {
        // fsync covers the file and not just one descriptor, so a fresh one will do. It comes
        // before the move, as otherwise a crash could leave the image name on a file whose data
        // had not reached the disk.
        int sfd = ::open(tmp.c_str(), O_RDONLY | O_CLOEXEC);
        if (sfd < 0 || ::fsync(sfd) != 0)
            status = report(kUnusable, o.image, std::string("cannot sync: ") + std::strerror(errno));
        if (sfd >= 0)
            ::close(sfd);
    }
    if (status == kOk) {
        // With --force the rename replaces the old image in one step. Without it a link is used,
        // because link fails when the name exists and so cannot overwrite a file that appeared
        // after the check above.
        if (o.force) {
            if (::rename(tmp.c_str(), o.image.c_str()) != 0)
                status = report(kUnusable, o.image, std::string("cannot replace: ") + std::strerror(errno));
        } else if (::link(tmp.c_str(), o.image.c_str()) != 0) {
            // No hard links on some file systems: fall back to a rename
            // (the target was checked to be absent a moment ago).
            int e = errno;
            // Another run has made the image in the meantime, so this one gives way. Other errors
            // lead to the rename.
            if (e == EEXIST)
                status = report(kExists, o.image, "exists already; --force replaces it (its environment is lost)");
            else if (::rename(tmp.c_str(), o.image.c_str()) != 0)
                status = report(kUnusable, o.image, std::string("cannot create: ") + std::strerror(errno));
        }
    }
    ::unlink(tmp.c_str());  // gone already after a rename
    return status;
}

// Provisions a device: the first copy in the first good block, every other
// good block erased.  No moment leaves the device without a valid copy: a
// load finds the old environment or the new one.
int create_device(const Options &o) {
    if (o.size_set)
        return usage_error("--size is for images; a device has its own size");
    std::vector<std::string> lines;
    std::string label;
    int r = create_input(o, &lines, &label);
    if (r)
        return r;
    NewCopy copy;
    // Input that is malformed or too large is found here, before the device is opened for writing.
    if ((r = copy.fill(o, label, lines)))
        return r;

    Flash f;
    Module m;
    if ((r = open_flash(o, true, &f)) || (r = start_module(o, &m)))
        return r;
    std::vector<Row> rows;
    int chosen = -1;
    if ((r = scan_blocks(o, &rows, &chosen)))
        return r;
    // good holds every block not marked bad, including unreadable ones and those with a wrong CRC;
    // valid is a subset of it. Both are in ascending order, as the rows are.
    std::vector<int> good, valid;
    for (const Row &row : rows) {
        if (row.state != BlockState::Bad)
            good.push_back(row.block);
        if (row.state == BlockState::Valid)
            valid.push_back(row.block);
    }
    if (!valid.empty() && !o.force)
        return report(kExists, o.device,
                      "holds a valid environment copy (a load chooses block " + std::to_string(chosen) +
                          "); --force replaces it (its environment is lost)");
    if (good.empty())
        return report(kFlash, o.device, "every block is bad");
    const int first = good[0];

    // The only valid copy sits where the new one goes: put the new one
    // elsewhere first, so that erasing the first block loses nothing.
    if (valid.size() == 1 && valid[0] == first && good.size() > 1) {
        // With good blocks 0, 1, 2 and the only valid copy in 0, the new copy goes to block 1
        // first. The save to block 0 below may then erase it, as block 1 can be loaded meanwhile,
        // and the loop erases block 1 at the end. The step needs a second good block.
        int e = copy.save_after(first);
        if (e)
            return report(kFlash, o.device, flash_cause("while writing the new copy", e));
    }
    int e = copy.save_after(-1);
    if (e)
        return report(kFlash, o.device, flash_cause("while writing the new copy", e));
    // Must be settled before the loop below, which spares nothing but first: a new copy that ended
    // up in another block would be erased there.
    if (copy.rec.block != first)
        return report(kInternal, o.device, "the first copy went to block " + std::to_string(copy.rec.block));

    struct env_mtd *h = env_get_mtd_device(ENV_MTD_NUM);
    if (!h)
        return report(kInternal, o.device, "flash device not installed");
    // Keeps the first failure but lets the loop finish, so that as many old copies as possible are
    // gone. Any that remain could be chosen by a later load.
    int failed = -1, failed_err = 0;
    for (int b : good) {
        if (b == first)
            continue;
        struct env_erase_info ei;
        // Cleared because only three fields are filled in below.
        std::memset(&ei, 0, sizeof ei);
        ei.mtd = h;
        // The same 32-bit product as in scan_blocks, within range for the same reason.
        ei.addr = static_cast<env_u64>(static_cast<env_u32>(b) * env_mtd_erasesize(h));
        ei.len = env_mtd_erasesize(h);
        int x = env_mtd_erase(h, &ei);
        if (x && failed < 0) {
            failed = b;
            failed_err = x;
        }
    }
    env_put_mtd_device(h);
    if (failed >= 0)
        return report(kFlash, o.device,
                      "flash failure: erase of block " + std::to_string(failed) + " failed (err " +
                          std::to_string(failed_err) + "); an old copy there may still be loaded");

    // Scans again from the flash, replacing the rows from before, so success rests on what can be
    // read back and not on the results of the writes alone.
    if ((r = scan_blocks(o, &rows, &chosen)))
        return r;
    if (chosen != first)
        return report(kFlash, o.device, "flash failure: the new copy in block " + std::to_string(first) +
                                            " does not read back as the one a load chooses");
    return kOk;
}

int cmd_create(const Options &o) {
    if (!o.args.empty())
        return usage_error("create takes no arguments besides its options");
    return o.device_set ? create_device(o) : create_image(o);
}

}  // namespace

int main(int argc, char **argv) {
    Options o;
    int r = parse_args(argc, argv, &o);
    // A negative value is the request for help, which goes to standard output with status 0;
    // positive values are errors that parse_args has already reported.
    if (r < 0) {
        std::fputs(kUsageText, stdout);
        return kOk;
    }
    if (r)
        return r;

    // The module's log goes to standard error only when asked for; it is
    // still captured, so a failure can quote the module's own words.
    if (o.debug_set) {
        // Set before a command runs, so that the module's start-up already follows the chosen
        // level.
        debug_level = o.debug;
        sim::set_log_sink([](const std::string &s) { std::fputs(s.c_str(), stderr); });
    }

    if (o.command == "create")
        r = cmd_create(o);
    else if (o.command == "print")
        r = cmd_print(o);
    else if (o.command == "get")
        r = cmd_get(o);
    else if (o.command == "set")
        r = cmd_set(o);
    else if (o.command == "delete")
        r = cmd_delete(o);
    else if (o.command == "import")
        r = cmd_import(o);
    else if (o.command == "scan")
        r = cmd_scan(o);
    else
        r = usage_error("unknown command " + o.command);
    // Each command has destroyed its Flash and Module by now, so messages from the shut-down have
    // still reached the sink.
    sim::set_log_sink(nullptr);
    return r;
}
