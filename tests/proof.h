// Helpers shared by the proof suites (power cuts, fault injection,
// contention, hostile input): run-size knobs, the figures they print, a
// recording flash device and a reference model of the environment.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "envtest.h"
#include "sim.h"

namespace proof {

// Size of the long runs.  The ordinary test run uses 1; scripts/prove.sh
// raises it.
inline long env_number(const char *name, long fallback)
{
    const char *v = std::getenv(name);
    if (!v || !*v)
        return fallback;
    char *end = nullptr;
    long n = std::strtol(v, &end, 10);
    return (end && *end == '\0' && n >= 0) ? n : fallback;
}
inline long scale() { return env_number("ENV_PROOF_SCALE", 1) ?: 1; }

// One line of figures: "PROOF <what> key=value ..." on stdout, and appended
// to the file named by ENV_PROOF_FIGURES when it is set.
inline void figure(const std::string &line)
{
    std::printf("PROOF %s\n", line.c_str());
    std::fflush(stdout);
    if (const char *path = std::getenv("ENV_PROOF_FIGURES")) {
        if (FILE *f = std::fopen(path, "a")) {
            std::fprintf(f, "PROOF %s\n", line.c_str());
            std::fclose(f);
        }
    }
}

// A flash device in front of another that notes every call the module
// makes: the operation, the block, and the work units of the device below
// before and after the call, so that a test can plan a power cut at each
// boundary and inside each erase and write.  Before the first erase or
// write of a block while `backing_up` is set, it keeps a copy of the whole
// block so that the flash can be put back as it was.
class Recorder : public sim::PassThrough {
public:
    struct Call {
        sim::Op op;
        int block;
        long u0, u1;  // work units before and after
        int result;
    };

    explicit Recorder(sim::Nand &nand) : PassThrough(nand), nand_(nand) {}

    int block_isbad(std::int64_t ofs) override
    {
        long u0 = nand_.work_units();
        int r = nand_.block_isbad(ofs);
        note(sim::Op::BlockIsBad, ofs, u0, r);
        return r;
    }
    int read(std::int64_t from, std::size_t len, std::size_t *retlen, std::uint8_t *buf) override
    {
        long u0 = nand_.work_units();
        int r = nand_.read(from, len, retlen, buf);
        note(sim::Op::Read, from, u0, r);
        return r;
    }
    int write(std::int64_t to, std::size_t len, std::size_t *retlen,
              const std::uint8_t *buf) override
    {
        keep(to);
        long u0 = nand_.work_units();
        int r = nand_.write(to, len, retlen, buf);
        note(sim::Op::Write, to, u0, r);
        return r;
    }
    int erase(std::uint64_t addr, std::uint64_t len) override
    {
        keep(static_cast<std::int64_t>(addr));
        long u0 = nand_.work_units();
        int r = nand_.erase(addr, len);
        note(sim::Op::Erase, static_cast<std::int64_t>(addr), u0, r);
        return r;
    }

    std::vector<Call> calls()
    {
        std::lock_guard<std::mutex> g(mu_);
        return calls_;
    }
    void clear()
    {
        std::lock_guard<std::mutex> g(mu_);
        calls_.clear();
    }
    // Start keeping copies of the blocks about to change (drops earlier ones).
    void begin_backup()
    {
        std::lock_guard<std::mutex> g(mu_);
        kept_.clear();
        backing_up_ = true;
    }
    void end_backup()
    {
        std::lock_guard<std::mutex> g(mu_);
        backing_up_ = false;
    }
    // A block as it was: its bytes, and whether its reads failed with
    // -EBADMSG (a torn block).
    struct Block {
        std::vector<std::uint8_t> bytes;
        bool torn = false;
    };
    using Blocks = std::map<int, Block>;
    // The kept blocks, as they were before the first change.
    Blocks kept()
    {
        std::lock_guard<std::mutex> g(mu_);
        return kept_;
    }
    // Put blocks back (directly, without counters or faults).
    void restore(const Blocks &blocks)
    {
        for (const auto &b : blocks) {
            std::memcpy(nand_.block_ptr(b.first), b.second.bytes.data(), b.second.bytes.size());
            nand_.set_torn(b.first, b.second.torn);
        }
    }
    Block block_copy(int b)
    {
        const std::uint8_t *p = nand_.block_ptr(b);
        return Block{std::vector<std::uint8_t>(p, p + nand_.erasesize()), nand_.is_torn(b)};
    }

private:
    int block_of(std::int64_t ofs) const
    {
        return ofs < 0 ? -1 : static_cast<int>(static_cast<std::uint64_t>(ofs) / nand_.erasesize());
    }
    void keep(std::int64_t ofs)
    {
        int b = block_of(ofs);
        std::lock_guard<std::mutex> g(mu_);
        if (backing_up_ && b >= 0 && b < nand_.num_blocks() && !kept_.count(b))
            kept_[b] = block_copy(b);
    }
    void note(sim::Op op, std::int64_t ofs, long u0, int r)
    {
        long u1 = nand_.work_units();
        std::lock_guard<std::mutex> g(mu_);
        calls_.push_back(Call{op, block_of(ofs), u0, u1, r});
    }

    sim::Nand &nand_;
    std::mutex mu_;
    std::vector<Call> calls_;
    bool backing_up_ = false;
    Blocks kept_;
};

// The environment as a user sees it, kept independently of the module: a
// list of name/value pairs in list order.  Setting removes the first entry
// of that name and appends the new one; an empty value deletes.
struct Model {
    std::vector<std::pair<std::string, std::string>> vars;

    void set(const std::string &text)
    {
        if (text.empty() || text[0] == '\n')
            return;
        std::size_t eq = text.find('=');
        if (eq == std::string::npos)
            return;
        std::string name = text.substr(0, eq), value = text.substr(eq + 1);
        for (auto it = vars.begin(); it != vars.end(); ++it) {
            if (it->first == name) {
                vars.erase(it);
                break;
            }
        }
        if (!value.empty())
            vars.emplace_back(name, value);
    }
    // The text form the read minor hands out.
    std::string text() const
    {
        if (vars.empty())
            return "\n";
        std::string t;
        for (const auto &v : vars)
            t += v.first + "=" + v.second + "\n";
        return t;
    }
    std::vector<std::string> entries() const
    {
        std::vector<std::string> e;
        for (const auto &v : vars)
            e.push_back(v.first + "=" + v.second);
        return e;
    }
    // The list a read of the read minor gave (its text form).
    static Model of_text(const std::string &text)
    {
        Model m;
        for (std::size_t a = 0, e; (e = text.find('\n', a)) != std::string::npos; a = e + 1)
            m.set(text.substr(a, e - a));
        return m;
    }
    bool operator==(const Model &o) const { return vars == o.vars; }
};

}  // namespace proof
