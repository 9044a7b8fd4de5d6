// The commands that read and edit the environment: print, get, set, delete
// and import.  Each is one run of the module: start-up, one open of a
// minor (or an exported call), release, shut-down.
#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "flash.h"
#include "module_nodes.h"
#include "options.h"
#include "status.h"
#include "text.h"

namespace envctl {

namespace {

// True when the module's editor, given every line of `payload`, would leave
// the list of the open write minor byte for byte as it is: the save would
// only spend an erase and a write of the flash.
bool leaves_unchanged(const Minor &wr, const std::string &payload) {
    const env_device *dev = static_cast<const env_device *>(env_file_private(&wr.file));
    if (!dev || !dev->data)
        return false;
    // The last line is applied last, so the list it leaves holds its name
    // once, with its value (a non-empty one), or not at all (a delete): a
    // list whose first entry of that name says otherwise is changed, which
    // a lookup tells without the trial edit below (the usual set: a new
    // value for a variable that is there).
    const std::size_t last = payload.size() < 2 ? 0 : payload.rfind('\n', payload.size() - 2) + 1;
    const std::string line = payload.substr(last, payload.size() - last - 1);
    // The module reads a line up to its first NUL.
    const std::size_t len = std::strlen(line.c_str());
    const std::size_t eq = line.find('=');
    if (eq > 0 && eq < len) {
        env_find_result found;
        find_env(dev->data, line.substr(0, eq).c_str(), &found);
        const char *value = line.c_str() + eq + 1;
        if (*value ? !found.found || std::strcmp(dev->data + found.value_offset, value) != 0 : found.found != 0)
            return false;
    }
    std::vector<char> data(dev->data, dev->data + ENV_DATA_SIZE);
    // A trial edit: not in the module's log.
    const int level = debug_level;
    debug_level = -1;
    bool ok = true;
    for (std::size_t start = 0; ok && start < payload.size();) {
        std::size_t nl = payload.find('\n', start);
        std::string line = payload.substr(start, nl - start);
        start = nl + 1;
        ok = set_env(data.data(), line.c_str()) == 0;  // else the module's write gives the failure
    }
    debug_level = level;
    return ok && std::equal(data.begin(), data.end(), dev->data);
}

// Hands `payload` (complete lines) to the bulk minor in one write: one save,
// on stable storage before success is reported.
int bulk_write(const Options &o, const std::string &payload) {
    if (o.module)
        return module_bulk_write(payload);
    if (payload.size() > ENV_BULK_WRITE_MAX)
        return report(kNoFit, o.target(),
                      "more than " + std::to_string(ENV_BULK_WRITE_MAX) + " bytes of assignments in one write");
    Session s;
    if (int r = s.open(o, true, ENV_KIND_WRITE_BULK, ENV_FMODE_WRITE))
        return r;
    if (payload.empty())
        return kOk;  // nothing to change, nothing saved
    // Only where the load read every block: one it could not read may hold
    // a newer list than the loaded one, which this save must replace.
    if (unread_blocks().empty() && leaves_unchanged(s.minor, payload)) {
        if (o.debug >= 1)
            report(kOk, o.target(), "the list is unchanged: nothing written");
        return kOk;
    }
    env_ssize_t n = host::write(s.minor.file, payload.data(), payload.size());
    if (n < 0)
        return write_error(o, n);
    if (static_cast<std::size_t>(n) != payload.size())
        return report(kInternal, o.target(), "the module took " + std::to_string(n) + " of " +
                                                 std::to_string(payload.size()) + " bytes");
    return sync_flash(o, &s.flash);
}

}  // namespace

// print and get write their output once the image or device is closed and
// unlocked: a stalled reader keeps no saver waiting.  A block the load could
// not read may hold a newer copy than the one it took: the output is still
// given, with the blocks named on standard error and status 12.

namespace {

int unread_status(const Options &o, const std::string &unread) {
    if (unread.empty())
        return kOk;
    return report(kUnread, o.target(), unread + " could not be read: this may not be the newest environment");
}

}  // namespace

int cmd_print(const Options &o) {
    if (!o.args.empty())
        return usage_error("print takes no arguments");
    if (o.module)
        return module_print();
    // Room for the longest list at once: no copy on the way, and only the
    // pages the text fills are ever touched.
    std::string text, unread;
    text.reserve(ENV_DATA_SIZE);
    {
        Session s;
        if (int r = s.open(o, false, ENV_KIND_READ, ENV_FMODE_READ))
            return r;
        char buf[4096];
        while (true) {
            env_ssize_t n = host::read(s.minor.file, buf, sizeof buf);
            if (n < 0)
                return report(kInternal, o.target(), "read failed (err " + std::to_string(n) + ")");
            if (n == 0)
                break;
            text.append(buf, static_cast<std::size_t>(n));
        }
        unread = unread_blocks();
    }
    if (int w = write_stdout(text))
        return w;
    return unread_status(o, unread);
}

int cmd_get(const Options &o) {
    if (o.args.size() != 1)
        return usage_error("get takes one NAME");
    const std::string &name = o.args[0];
    int r = check_name(name);
    if (r)
        return r;
    if (o.module)
        return module_get(name);
    // Not cleared: the exported call writes the value and its NUL (the
    // pages it does not reach are never touched); the last byte ends it
    // whatever happens.
    const std::size_t size = ENV_DATA_SIZE + 1;
    std::unique_ptr<char[]> value(new char[size]);
    value[0] = '\0';
    value[size - 1] = '\0';
    std::string unread;
    {
        Session s;
        if ((r = s.open(o, false)))
            return r;
        if (ReadEnvVar(name.c_str(), value.get(), static_cast<unsigned int>(size)) != 0) {
            // The exported call folds every failure into -1: open the read
            // minor to learn the cause.  A failure that does not come back
            // (a read that works the second time) is an answer: that load's.
            Minor rd;
            int e = rd.open(ENV_KIND_READ, ENV_FMODE_READ);
            if (e)
                return open_error(o, e);
            const env_device *dev = static_cast<const env_device *>(env_file_private(&rd.file));
            if (!dev || !dev->data)
                return report(kInternal, o.target(), "ReadEnvVar failed");
            env_find_result found;
            find_env(dev->data, name.c_str(), &found);
            if (found.found) {
                const char *v = dev->data + found.value_offset;
                std::strncpy(value.get(), v, size - 1);
            }
        }
        unread = unread_blocks();
    }
    // The module never stores an empty value (setting one deletes), so an
    // empty result is a variable that is not set.
    if (value[0] == '\0')
        return unread.empty() ? report(kNotSet, o.target(), name + " is not set")
                              : report(kUnread, o.target(),
                                       name + " is not set in the copy loaded, but " + unread +
                                           " could not be read: a newer environment may set it");
    if (int w = write_stdout(std::string(value.get()) + "\n"))
        return w;
    return unread_status(o, unread);
}

int cmd_set(const Options &o) {
    if (o.args.empty())
        return usage_error("set needs at least one NAME=VALUE");
    std::string payload;
    for (const std::string &a : o.args) {
        // Name the argument by its name only: values may be secrets.
        std::size_t eq = a.find('=');
        int r = check_assignment(eq == std::string::npos ? "\"" + a + "\"" : "\"" + a.substr(0, eq) + "=...\"", a);
        if (r)
            return r;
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
        payload += a + "=\n";
    }
    return bulk_write(o, payload);
}

int cmd_import(const Options &o) {
    if (o.args.size() != 1)
        return usage_error("import takes one FILE (or - for standard input)");
    std::string content;
    std::vector<std::string> lines;
    int r = read_input(o.args[0], &content);
    if (r || (r = parse_assignments(o.args[0], content, &lines)))
        return r;
    std::string payload;
    for (const std::string &l : lines)
        payload += l + "\n";
    return bulk_write(o, payload);
}

}  // namespace envctl
