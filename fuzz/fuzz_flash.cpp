// Fuzz target: arbitrary flash contents, then list, lookup, set and save.
//
// Input: [blocks-1 (2 bits) | level (2 bits) | log (1 bit)] [bad-block mask]
// then, for each block, a tag: 0 erased, 1 raw bytes, 2 a copy with a valid
// CRC over the given data area (the area filled with one byte up to a
// reach, then zeros: lists without an end mark, without "=" and with long
// entries all come up), 3 a valid copy with only the first bytes given
// (zeros after).  Tag 2 takes sequence, fill byte, reach (0xFF: the whole
// area, else 16 bytes a step), data; tag 3 sequence and data.  Raw and data
// lengths are two bytes.  The rest of the input is a list of at most six
// operations (lists are read until 16 KiB were listed).  Without the log
// bit the module logs nothing (debug_level -1); with it, debug_level is the
// level field (0 to 3, 3 turning on the read-back of every save).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "env.h"
#include "sim.h"
#include "fuzz_common.h"

namespace {

[[noreturn]] void fail(const char *what) { fuzz_fail("fuzz_flash", what); }

constexpr std::size_t kListBudget = 16 * 1024;

void record_free()
{
    const env_device &d = env_mod.env_devices[0];
    if (d.open_count != 0 || d.image || d.buf || d.buflen)
        fail("record not free after a use");
}

std::string read_minor(int *err)
{
    env_file f;
    env_inode in;
    *err = sim::open(1, ENV_FMODE_READ, f, in);
    std::string t;
    if (*err)
        return t;
    char buf[1000];
    env_ssize_t r;
    while ((r = sim::read(f, buf, sizeof buf)) > 0)
        t.append(buf, static_cast<std::size_t>(r));
    if (r < 0)
        fail("read failed on a loaded record");
    sim::release(f, in);
    return t;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    Input in{data, size};
    const std::uint8_t g = in.byte();
    const int blocks = 1 + (g & 3);
    const int level = (g & 0x10) ? static_cast<int>((g >> 2) & 3) : -1;
    const std::uint8_t bad = in.byte();
    const std::uint32_t erase = 16 * 1024;

    sim::Nand nand(static_cast<std::uint64_t>(blocks) * erase, erase);
    for (int b = 0; b < blocks; b++) {
        std::uint8_t *blk = nand.block_ptr(b);
        const int tag = in.byte() & 3;
        switch (tag) {
        case 0:
            break;
        case 1: {
            std::string raw = in.bytes(in.len16() % (ENV_IMAGE_SIZE + 1));
            std::memcpy(blk, raw.data(), raw.size());
            break;
        }
        default: {
            const bool filled = tag == 2;
            std::uint8_t seq = in.byte();
            std::uint8_t fill = filled ? in.byte() : 0;
            // 0xFF: up to the end (no end mark); else 16-byte steps, so that
            // most lists stay short and cheap to walk.
            std::uint8_t reach = filled ? in.byte() : 0;
            std::size_t fill_len = reach == 0xFF ? ENV_DATA_SIZE : reach * 16u;
            std::string d = in.bytes(in.len16() % (ENV_DATA_SIZE + 1));
            std::uint8_t *area = blk + ENV_DATA_OFFSET;
            std::memset(area, 0, ENV_DATA_SIZE);
            std::memset(area, fill, fill_len);
            std::memcpy(area, d.data(), d.size());
            env_image_set_crc(blk, crc32(0, area, ENV_DATA_SIZE));
            env_image_set_seq(blk, seq);
            break;
        }
        }
        if (bad & (1u << b))
            nand.set_bad(b);
    }

    Run run("fuzz_flash", nand, level);

    int ops = 0;
    bool listed = false;  // the text of the flash as it is now was compared
    // Bytes listed by this input: a walk of a long list is most of an
    // input's time, so once this passes kListBudget no more lists are read.
    std::size_t listed_bytes = 0;
    while (in.n && ops++ < 6) {
        const int op = in.byte() % 6;
        if (op >= 3)
            listed = false;  // a write may change it
        switch (op) {
        case 0: {
            // The read minor and ReadEnv hand out the same text (once per
            // state of the flash: the walk of a long list is most of an
            // input's time).
            if (listed || listed_bytes > kListBudget)
                break;
            listed = true;
            int err = 0;
            std::string t = read_minor(&err);
            record_free();
            if (err)
                break;
            if (t.find('\0') != std::string::npos)
                fail("NUL in the text form");
            if (t.size() > ENV_DATA_SIZE)
                fail("text longer than the data area");
            std::vector<char> buf(ENV_DATA_SIZE + 16, '\x5a');
            int r = ReadEnv(buf.data(), static_cast<int>(buf.size()));
            record_free();
            if (r < 0 || std::string(buf.data(), static_cast<std::size_t>(r)) != t)
                fail("ReadEnv differs from the read minor");
            listed_bytes += 2 * t.size();
            if (buf[static_cast<std::size_t>(r)] != '\x5a')
                fail("ReadEnv wrote past its count");
            break;
        }
        case 1: {
            int len = static_cast<int>(static_cast<std::int8_t>(in.byte())) * 131;
            if (listed_bytes > kListBudget)
                break;
            std::vector<char> buf(len > 0 ? static_cast<std::size_t>(len) : 1, '\x5a');
            int r = ReadEnv(buf.data(), len);
            record_free();
            if (r > 0 && (len <= 0 || r > len))
                fail("ReadEnv wrote more than its length");
            listed_bytes += r > 0 ? static_cast<std::size_t>(r) : 0;
            break;
        }
        case 2: {
            std::string name = in.bytes(in.byte() % 40);
            name = name.c_str();
            unsigned vsize = in.byte();
            std::vector<char> v(vsize + 1, '\x5a');
            int r = ReadEnvVar(name.c_str(), v.data(), vsize);
            record_free();
            if (v[vsize] != '\x5a')
                fail("ReadEnvVar wrote past its size");
            if (vsize && r >= 0 && std::memchr(v.data(), 0, vsize) == nullptr)
                fail("ReadEnvVar left no NUL");
            break;
        }
        case 3: {
            std::string text = in.bytes(in.len16() % 20000);
            WriteEnvVar(text.c_str());
            record_free();
            break;
        }
        case 4: {
            std::string text = in.bytes(in.len16() % 20000);
            env_file f;
            env_inode ino;
            if (sim::open(3, ENV_FMODE_WRITE, f, ino) == 0) {
                sim::write(f, text.data(), text.size());
                sim::release(f, ino);
            }
            record_free();
            break;
        }
        default: {
            env_file f;
            env_inode ino;
            if (sim::open(2, ENV_FMODE_WRITE, f, ino) == 0) {
                for (int k = in.byte() % 4; k >= 0; k--) {
                    std::string piece = in.bytes(in.len16() % 5000);
                    sim::write(f, piece.data(), piece.size());
                }
                sim::release(f, ino);
            }
            record_free();
            break;
        }
        }
    }

    return 0;
}
