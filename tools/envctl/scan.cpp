// scan: one row per erase block, as text or JSON.
#include "scan.h"

#include <cstdio>

#include "env.h"
#include "flash.h"
#include "status.h"
#include "text.h"

namespace envctl {

namespace {

const char *state_text(BlockState s) {
    switch (s) {
    case BlockState::Bad: return "bad";
    case BlockState::Unreadable: return "unreadable";
    case BlockState::Erased: return "erased";
    case BlockState::Mismatch: return "CRC mismatch";
    case BlockState::Valid: return "valid";
    }
    // Reached only by a value outside the enumerators. With no default in the switch, a compiler
    // can warn when a new state has no text.
    return "?";
}

// Only the mismatch has its own JSON spelling. The other states share state_text(), so rewording
// one there also changes the JSON output.
const char *state_json(BlockState s) {
    return s == BlockState::Mismatch ? "crc_mismatch" : state_text(s);
}

// Length of the valid UTF-8 sequence at s[i] (0: none).
std::size_t utf8_length(const std::string &s, std::size_t i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    std::size_t n;
    std::uint32_t cp;
    if (c < 0x80)
        return 1;
    // 0xC0 and 0xC1 could only start overlong forms, and leads above 0xF4 only code points past
    // U+10FFFF, so they fall through to 0. That is why the later check needs no two-byte case.
    if (c >= 0xC2 && c <= 0xDF)
        n = 2, cp = c & 0x1F;
    else if (c >= 0xE0 && c <= 0xEF)
        n = 3, cp = c & 0x0F;
    else if (c >= 0xF0 && c <= 0xF4)
        n = 4, cp = c & 0x07;
    else
        return 0;
    // Must come before the loop, which reads s[i + 1] to s[i + n - 1]; a sequence cut off by the
    // end of the string counts as invalid.
    if (i + n > s.size())
        return 0;
    for (std::size_t k = 1; k < n; ++k) {
        const unsigned char d = static_cast<unsigned char>(s[i + k]);
        if ((d & 0xC0) != 0x80)
            return 0;
        // Each continuation byte adds six bits: E2 82 AC goes 0x2, 0x82, 0x20AC.
        cp = (cp << 6) | (d & 0x3F);
    }
    // Overlong forms, surrogates and code points past U+10FFFF.
    if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) || (cp >= 0xD800 && cp <= 0xDFFF))
        return 0;
    return n;
}

std::string hex32(std::uint32_t v) {
    char b[16];
    std::snprintf(b, sizeof b, "0x%08X", v);
    return b;
}

// Decides whether the sequence and CRC fields are shown. Erased blocks count too, so their rows
// carry numbers, while bad and unreadable ones get null or "-".
bool has_header(const Row &r) { return r.state != BlockState::Bad && r.state != BlockState::Unreadable; }

// Output made piece by piece and written out every 64 KiB, so that a scan
// of a huge image holds no more than its table of verdicts.
class Out {
public:
    // After a failed write, further text is dropped, so the formatters need not check for errors.
    void add(const std::string &s) {
        if (status_)
            return;
        buf_ += s;
        if (buf_.size() >= (1u << 16))
            flush();
    }
    // Has to be called at the end: there is no destructor to write what is still below the 64 KiB
    // mark. Returns the status of the first write that failed, or 0.
    int finish() {
        flush();
        return status_;
    }

private:
    void flush() {
        if (!status_ && !buf_.empty())
            status_ = write_stdout(buf_);
        buf_.clear();
    }
    std::string buf_;
    int status_ = 0;
};

// Widened before the multiplication: block 32768 of 128 KiB blocks starts at 4 GiB, which would
// wrap to 0 in 32 bits.
std::uint64_t offset_of(const Row &r, std::uint32_t erasesize) {
    return static_cast<std::uint64_t>(r.block) * erasesize;
}

void format_json(Out *out, const Options &o, std::uint32_t erasesize, const std::vector<Row> &rows, int chosen) {
    out->add("{\"source\":" + json_string(o.target()) + ",\"erase_size\":" + std::to_string(erasesize) +
             ",\"blocks\":" + std::to_string(rows.size()) +
             ",\"chosen\":" + (chosen < 0 ? std::string("null") : std::to_string(chosen)) + ",\"rows\":[");
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const Row &r = rows[i];
        // The separator goes before each row but the first, so no comma trails the last one.
        std::string line = i ? ",\n" : "\n";
        line += "{\"block\":" + std::to_string(r.block) + ",\"offset\":" + std::to_string(offset_of(r, erasesize)) +
                ",\"state\":\"" + state_json(r.state) + "\"";
        if (has_header(r))
            line += ",\"seq\":" + std::to_string(r.seq) + ",\"stored_crc\":" + std::to_string(r.stored) +
                    ",\"computed_crc\":" + std::to_string(r.computed);
        else
            line += ",\"seq\":null,\"stored_crc\":null,\"computed_crc\":null";
        // A copy read with an error whose bytes pass the CRC is valid, the
        // error said beside it: the block is failing.
        if (r.state == BlockState::Unreadable || r.err)
            line += ",\"error\":" + std::to_string(r.err);
        // Without a valid copy `chosen` is negative and matches no row, as block numbers start at
        // 0.
        line += std::string(",\"chosen\":") + (r.block == chosen ? "true" : "false") + "}";
        out->add(line);
    }
    out->add("\n]}\n");
}

void format_table(Out *out, const Options &o, std::uint32_t erasesize, const std::vector<Row> &rows, int chosen) {
    out->add(o.target() + ": " + std::to_string(rows.size()) + " blocks of " + std::to_string(erasesize) + " bytes\n");
    out->add("block  offset      state         seq   stored CRC  computed CRC\n");
    char line[160];
    for (const Row &r : rows) {
        const bool read = has_header(r);
        char seq[8] = "-";
        if (read)
            std::snprintf(seq, sizeof seq, "0x%02x", r.seq);
        std::string state = state_text(r.state);
        if (r.state == BlockState::Unreadable)
            state += " (" + std::to_string(r.err) + ")";
        else if (r.err)
            state += " (read reported ECC error " + std::to_string(r.err) + ")";
        // The strings from hex32() are temporaries that live until the end of this full
        // expression, so their c_str() pointers hold during the call. The state column is a
        // minimum width: "CRC mismatch" fills its 12 characters exactly, and a state with an error
        // number pushes the later columns right.
        std::snprintf(line, sizeof line, "%5d  0x%08llx  %-12s  %-4s  %-10s  %-10s%s\n", r.block,
                      static_cast<unsigned long long>(offset_of(r, erasesize)), state.c_str(), seq,
                      read ? hex32(r.stored).c_str() : "-", read ? hex32(r.computed).c_str() : "-",
                      r.block == chosen ? "  <- load" : "");
        std::string l = line;
        // Removes the padding of the last column, found just before the newline; a "-" there
        // leaves nine spaces.
        while (l.size() > 1 && l[l.size() - 2] == ' ')
            l.erase(l.size() - 2, 1);
        out->add(l);
    }
    // Indexing by block number works because scan_blocks() stores block i at rows[i]; keep that
    // order.
    if (chosen >= 0) {
        std::snprintf(line, sizeof line, "a load chooses block %d (sequence 0x%02x)\n", chosen,
                      rows[static_cast<std::size_t>(chosen)].seq);
        out->add(line);
    } else {
        out->add("no valid copy: a load fails\n");
    }
}

}  // namespace

std::string json_string(const std::string &s) {
    std::string out = "\"";
    for (std::size_t i = 0; i < s.size();) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        std::size_t n = utf8_length(s, i);
        if (n == 0) {
            out += "\\ufffd";
            ++i;
            continue;
        }
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c == 0x7F) {
            char b[8];
            std::snprintf(b, sizeof b, "\\u%04x", c);
            out += b;
        } else {
            out.append(s, i, n);
        }
        i += n;
    }
    return out + "\"";
}

// Needs the flash already installed. The StoreView's handle is dropped on return, before the
// caller closes the flash. `*chosen` is set only on success.
int scan_blocks(const Options &o, std::vector<Row> *rows, int *chosen) {
    StoreView v;
    if (!v.st.mtd)
        return report(kInternal, o.target(), "flash device not installed");
    // One buffer serves all blocks, so memory does not grow with the contents read.
    std::vector<env_u8> buf(ENV_IMAGE_SIZE);
    // Indexed by block. A block that is not valid keeps -1, so select_block() sees a sequence
    // number only for valid copies.
    std::vector<env_s32> seq(static_cast<std::size_t>(v.st.num_blocks), -1);
    rows->clear();
    rows->reserve(static_cast<std::size_t>(v.st.num_blocks));
    for (env_s32 i = 0; i < v.st.num_blocks; ++i) {
        struct env_block_verdict verdict;
        Row r;
        r.block = i;
        switch (env_judge_block(v.st.mtd, i, buf.data(), ENV_JUDGE_ASK_BAD, &verdict)) {
        case ENV_BLOCK_BAD: r.state = BlockState::Bad; break;
        case ENV_BLOCK_UNREADABLE: r.state = BlockState::Unreadable; break;
        case ENV_BLOCK_ERASED: r.state = BlockState::Erased; break;
        case ENV_BLOCK_CRC_MISMATCH: r.state = BlockState::Mismatch; break;
        // Everything not named above counts as valid and enters the selection, so a new kind of
        // verdict needs its own case.
        default:
            r.state = BlockState::Valid;
            seq[static_cast<std::size_t>(i)] = verdict.seq;
            break;
        }
        r.err = verdict.err;
        r.seq = static_cast<std::int16_t>(verdict.seq);
        r.stored = verdict.stored;
        r.computed = verdict.computed;
        rows->push_back(r);
    }
    *chosen = select_block(seq.data(), v.st.num_blocks);
    return kOk;
}

int cmd_scan(const Options &o) {
    if (!o.args.empty())
        return usage_error("scan takes no arguments");
    std::vector<Row> rows;
    int chosen = -1;
    std::uint32_t erasesize = 0;
    {
        // Opened without write access; the scope ends the hold on the flash before any output.
        Flash f;
        int r = open_flash(o, false, &f);
        if (r || (r = scan_blocks(o, &rows, &chosen)))
            return r;
        // Copied out now, because f.dev is not usable once the scope closes.
        erasesize = f.dev->erasesize();
    }
    // Written with the image closed and unlocked: a stalled reader (a
    // pager) keeps no saver waiting.
    Out out;
    if (o.json)
        format_json(&out, o, erasesize, rows, chosen);
    else
        format_table(&out, o, erasesize, rows, chosen);
    return out.finish();
}

}  // namespace envctl
