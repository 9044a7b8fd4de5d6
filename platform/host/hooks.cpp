/*
 * Answers questions about which failures or delays a test run asks for, by parsing the environment
 * variable ENVCTL_TEST_HOOK. Each query goes through one lookup that finds its word and hands back
 * the text after "=", which the query then turns into a flag, a number, a sleep, an exception or a
 * list of faults. Nothing is cached, so the variable is read again at each call and counting reads
 * is left to the caller. Without ENVCTL_TEST_HOOKS, constant stubs take over.
 */
#include "hooks.h"

#ifdef ENVCTL_TEST_HOOKS
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <time.h>
#endif

namespace host {
namespace hooks {

#ifdef ENVCTL_TEST_HOOKS

namespace {

// The value of WORD in ENVCTL_TEST_HOOK ("" for a word without "="), or
// nullptr when the word is absent.
bool hook(const char *word, std::string *value) {
    const char *env = std::getenv("ENVCTL_TEST_HOOK");
    if (!env)
        return false;
    // The added commas give the first and last words the same delimiters as the rest, and keep the
    // index after a match inside the string.
    std::string all = std::string(",") + env + ",";
    std::string w = std::string(",") + word;
    std::size_t p = all.find(w);
    // Skips a match that is only the start of a longer word: "bad-alloc" must not answer for
    // "bad-allocs".
    while (p != std::string::npos && all[p + w.size()] != ',' && all[p + w.size()] != '=')
        p = all.find(w, p + 1);
    if (p == std::string::npos)
        return false;
    std::size_t start = p + w.size();
    if (all[start] == '=')
        ++start;
    *value = all.substr(start, all.find(',', start) - start);
    return true;
}

void pause(const char *word) {
    std::string v;
    if (!hook(word, &v))
        return;
    long ms = std::atol(v.c_str());
    // 1500 ms becomes 1 s and 500000000 ns, as tv_nsec must stay below one second.
    struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
    // A signal cuts nanosleep short and leaves the remaining time in ts, so the loop sleeps only
    // the rest.
    while (nanosleep(&ts, &ts) != 0) {
    }
}

}  // namespace

void pause_before_lock() { pause("pause-before-lock"); }
void pause_in_create() { pause("pause-in-create"); }

bool no_tmpfile() {
    std::string v;
    return hook("no-tmpfile", &v);
}

void maybe_bad_alloc() {
    std::string v;
    if (hook("bad-alloc", &v))
        throw std::bad_alloc();
}

// Block 0 is a valid answer, hence -1 for none.
int unreadable_block() {
    std::string v;
    return hook("unreadable-block", &v) ? std::atoi(v.c_str()) : -1;
}

int fail_write() {
    std::string v;
    return hook("fail-write", &v) ? std::atoi(v.c_str()) : 0;
}

int fail_sync() {
    std::string v;
    return hook("fail-sync", &v) ? std::atoi(v.c_str()) : 0;
}

int fail_dir_sync() {
    std::string v;
    return hook("fail-dir-sync", &v) ? std::atoi(v.c_str()) : 0;
}

void maybe_flash_bad_alloc() {
    std::string v;
    if (hook("flash-bad-alloc", &v))
        throw std::bad_alloc();
}

bool module_nodes_plain() {
    std::string v;
    return hook("module-nodes-plain", &v);
}

int read_faults(ReadFault *out) {
    std::string v;
    if (!hook("read-fail", &v))
        return 0;
    int n = 0;
    for (std::size_t start = 0; start <= v.size() && n < kMaxReadFaults;) {
        std::size_t end = v.find('/', start);
        if (end == std::string::npos)
            end = v.size();
        const std::string spec = v.substr(start, end - start);
        start = end + 1;
        // When the first colon is missing, npos is passed on as the start, so the second search
        // fails too.
        const std::size_t c1 = spec.find(':'), c2 = spec.find(':', c1 == std::string::npos ? c1 : c1 + 1);
        if (c1 == std::string::npos || c2 == std::string::npos)
            continue;
        const std::string how = spec.substr(c2 + 1);
        ReadFault f;
        f.block = std::atoi(spec.substr(0, c1).c_str());
        f.reads = std::atoi(spec.substr(c1 + 1, c2 - c1 - 1).c_str());
        if (how == "eio")
            f.how = ReadFailure::Eio;
        else if (how == "ebadmsg")
            f.how = ReadFailure::BadMsgIntact;
        else if (how == "torn")
            f.how = ReadFailure::BadMsgTorn;
        else
            continue;
        // Only complete specs count: "3:2:eio/5:1:x" stores block 3 and returns 1.
        out[n++] = f;
    }
    return n;
}

int erase_fail_block() {
    std::string v;
    return hook("erase-fail", &v) ? std::atoi(v.c_str()) : -1;
}

#else

// The same answers an absent word gives above.
void pause_before_lock() {}
void pause_in_create() {}
bool no_tmpfile() { return false; }
void maybe_bad_alloc() {}
int unreadable_block() { return -1; }
int fail_write() { return 0; }
int fail_sync() { return 0; }
int fail_dir_sync() { return 0; }
void maybe_flash_bad_alloc() {}
bool module_nodes_plain() { return false; }
int read_faults(ReadFault *) { return 0; }
int erase_fail_block() { return -1; }

#endif

}  // namespace hooks
}  // namespace host
