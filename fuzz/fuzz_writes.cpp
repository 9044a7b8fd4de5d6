// Fuzz target: arbitrary byte streams, split at arbitrary points, written to
// the single-line and bulk minors of a two-block flash, checked against a
// model of the two writers and of the list.
//
// Input: a list of records [op] [len16] [bytes]: op & 3 == 0 closes the
// current file and opens the single-line minor, 1 the bulk minor, 2 writes
// the bytes to the open file, 3 writes them and then closes; at most three
// opens and 32 line ends (the bytes after the last are dropped).  After
// every release the copy the model's last save went to must hold the
// model's list, at the end a load must find that list, and every write must
// return what the model says.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "env.h"
#include "sim.h"
#include "fuzz_common.h"

namespace {

[[noreturn]] void fail(const char *what, long got = 0, long want = 0)
{
    std::fprintf(stderr, "fuzz_writes: got %ld, want %ld\n", got, want);
    fuzz_fail("fuzz_writes", what);
}

// The list as entries of raw bytes (no NULs), in list order.
struct List {
    std::vector<std::string> entries;

    std::size_t used() const
    {
        std::size_t u = 0;
        for (const auto &e : entries)
            u += e.size() + 1;
        return u;
    }
    // One assignment, as the editor takes it: 0, -22 (no "=") or -28 (no room).
    int set(const std::string &text)
    {
        if (text.empty() || text[0] == '\n')
            return 0;
        std::size_t eq = text.find('=');
        if (eq == std::string::npos)
            return -ENV_EINVAL;
        // Every entry of the name goes (a list may hold one twice).
        const std::string key = text.substr(0, eq + 1);
        const bool has_value = eq + 1 < text.size();
        std::vector<std::string> kept;
        std::size_t removed = 0;
        for (const auto &e : entries) {
            if (e.compare(0, key.size(), key) == 0)
                removed += e.size() + 1;
            else
                kept.push_back(e);
        }
        if (has_value && used() - removed + text.size() + 1 > ENV_DATA_SIZE - 1)
            return -ENV_ENOSPC;
        entries = kept;
        if (has_value)
            entries.push_back(text);
        return 0;
    }
    std::string text() const
    {
        std::string t;
        for (const auto &e : entries)
            t += e + "\n";
        return t.empty() ? "\n" : t;
    }
};

struct Model {
    List flash, mem;
    int kind = 0;
    std::string buf;  // single-line: what the line buffer holds
    bool line_done = false;
    int newest = 0;   // the block of the newest copy: a save goes to the other one
    int saves = 0;

    void open(int k)
    {
        kind = k;
        mem = flash;
        buf.clear();
        line_done = false;
    }
    long save()
    {
        flash = mem;
        newest ^= 1;
        saves++;
        return 0;
    }
    long write(const std::string &bytes)
    {
        const long count = static_cast<long>(bytes.size());
        if (kind == ENV_KIND_WRITE_BULK) {
            if (bytes.size() > ENV_BULK_WRITE_MAX)
                return -ENV_EFBIG;
            std::string t = bytes.substr(0, bytes.find('\0'));
            std::size_t p = 0, nl;
            while ((nl = t.find('\n', p)) != std::string::npos) {
                int r = mem.set(t.substr(p, nl - p));
                if (r)
                    return r;
                p = nl + 1;
            }
            save();
            return count;
        }
        // Single line: once a line ending in its newline was handled,
        // further writes are refused.  A newline anywhere in what is held
        // (also after a NUL) hands the text up to the first NUL on.
        if (count == 0)
            return 0;
        if (line_done)
            return -ENV_EINVAL;
        if (buf.size() + bytes.size() > LINE_BUF_CAPACITY)
            return -ENV_ENOSPC;
        buf += bytes;
        if (buf.find('\n') == std::string::npos)
            return count;
        if (buf.back() == '\n') {
            buf.back() = '\0';
            line_done = true;
        }
        const std::string line = buf.substr(0, buf.find('\0'));
        int r = mem.set(line);
        if (r)
            return r;
        save();
        return count;
    }
};

std::string flash_text()
{
    std::vector<char> buf(ENV_DATA_SIZE);
    int r = ReadEnv(buf.data(), static_cast<int>(buf.size()));
    if (r < 0)
        fail("environment lost", r, 0);
    return std::string(buf.data(), static_cast<std::size_t>(r));
}

// The entries of the copy at `p`, up to its end mark.
std::vector<std::string> entries_at(const std::uint8_t *p)
{
    const char *d = reinterpret_cast<const char *>(p + ENV_DATA_OFFSET);
    std::vector<std::string> out;
    for (std::size_t o = 0; o < ENV_DATA_SIZE && d[o];) {
        std::size_t n = strnlen(d + o, ENV_DATA_SIZE - o);
        out.emplace_back(d + o, n);
        o += n + 1;
    }
    return out;
}

constexpr std::uint32_t kErase = 16 * 1024;
constexpr int kLines = 32;
const std::vector<std::string> kFirst = {"bootcmd=run boot", "a=1"};

// The copies every input starts from, made once: the newest (sequence 7)
// for block 0 and an older one (6, a=0) for block 1.  A valid copy in
// both blocks also spares every load the scan that tells an erased block
// from a damaged one.
const std::vector<std::uint8_t> &first_copy()
{
    static const std::vector<std::uint8_t> img = sealed_image(kFirst, 7);
    return img;
}
const std::vector<std::uint8_t> &older_copy()
{
    static const std::vector<std::uint8_t> img = sealed_image({"bootcmd=run boot", "a=0"}, 6);
    return img;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    Input in{data, size};
    // Two blocks: the smallest ring, so that every save moves the copy.
    sim::Nand nand(2 * kErase, kErase);
    nand.poke(0, first_copy().data(), ENV_IMAGE_SIZE);
    nand.poke(kErase, older_copy().data(), ENV_IMAGE_SIZE);
    Model m;
    m.flash.entries = kFirst;
    Run run("fuzz_writes", nand, -1);

    env_file f;
    env_inode ino;
    bool open = false;
    int opens = 0;
    auto close = [&] {
        if (!open)
            return;
        sim::release(f, ino);
        open = false;
        // The copy the last save made, read straight from the flash (a
        // load after every file would cost most of the input's time).
        if (entries_at(nand.block_ptr(m.newest)) != m.flash.entries)
            fail("the newest copy differs from the model");
    };

    int records = 0, lines = 0;
    while (in.n && records++ < 64) {
        const int op = in.byte() & 3;
        if (op < 2) {
            close();
            if (opens++ == 3)
                break;
            const unsigned minor = op == 0 ? 2 : 3;
            if (sim::open(minor, ENV_FMODE_WRITE, f, ino) != 0)
                fail("open failed");
            open = true;
            m.open(static_cast<int>(minor));
            continue;
        }
        std::size_t len = in.len16();
        if (len > 60000)
            len = ENV_BULK_WRITE_MAX + (len & 0xff);  // now and then over the limit
        std::string bytes = in.bytes(len);
        if (!open)
            continue;
        // At most kLines line ends per input: each line is an edit that
        // walks the whole list, so thousands of short lines would make an
        // input cost what a thousand others do and find nothing new.
        for (std::size_t i = 0; i < bytes.size(); i++)
            if (bytes[i] == '\n' && ++lines > kLines) {
                bytes.resize(i);
                break;
            }
        long got = static_cast<long>(sim::write(f, bytes.data(), bytes.size()));
        long want = m.write(bytes);
        if (got != want)
            fail("write result differs from the model", got, want);
        if (op == 3)
            close();
    }
    close();
    // What a load picks is the model's list (unchanged without a save: every
    // open loaded it already).
    if (m.saves && flash_text() != m.flash.text())
        fail("flash differs from the model");
    return 0;
}
