/*
 * Builds flash images byte by byte and drives the env module over a simulated flash. Entries
 * become a data area, which is sealed with a checksum and sequence byte and can then be placed in
 * an erase block; the block helpers turn flash contents back into entries. A test calls make_flash
 * first, because the block helpers dereference nand_, and then start. Text reads and writes go
 * through the simulated device calls, while the block helpers touch the flash directly.
 */
#include "envtest.h"

#include <algorithm>
#include <cstring>

namespace envtest {

std::vector<std::uint8_t> make_data(const std::vector<std::string> &entries)
{
    std::vector<std::uint8_t> d(ENV_DATA_SIZE, 0);
    std::size_t o = 0;
    // The zero fill supplies each NUL, so only the text is copied: "a=1" and "b=2" land at 0 and
    // 4, leaving o at 8.
    for (const auto &e : entries) {
        if (o + e.size() + 1 > d.size())
            throw std::runtime_error("entries do not fit");
        std::memcpy(d.data() + o, e.data(), e.size());
        o += e.size() + 1;
    }
    return d;
}

std::vector<std::uint8_t> seal(std::vector<std::uint8_t> data_area, std::uint8_t seq)
{
    // A short area is padded and a long one cut, so the CRC covers exactly ENV_DATA_SIZE bytes.
    // The sequence byte lies outside the CRC.
    data_area.resize(ENV_DATA_SIZE, 0);
    std::vector<std::uint8_t> img(ENV_IMAGE_SIZE);
    std::uint32_t c = ref_crc(data_area.data(), data_area.size());
    for (int i = 0; i < 4; i++)
        img[ENV_CRC_OFFSET + i] = (c >> (8 * i)) & 0xff;  // least significant first
    img[ENV_SEQ_OFFSET] = seq;
    std::memcpy(img.data() + ENV_DATA_OFFSET, data_area.data(), ENV_DATA_SIZE);
    return img;
}

std::vector<std::uint8_t> make_image(const std::vector<std::string> &entries, std::uint8_t seq)
{
    return seal(make_data(entries), seq);
}

std::vector<std::uint8_t> ring_image(std::uint32_t erase, int blocks,
                                     const std::vector<std::vector<std::string>> &lists)
{
    if (erase < ENV_IMAGE_SIZE || blocks < 1 ||
        lists.size() > static_cast<std::size_t>(blocks)) {
        // ADD_FAILURE lets the function return a value, which a fatal assertion cannot, so the
        // caller carries on with an empty image.
        ADD_FAILURE() << "ring_image: no image of " << blocks << " blocks of " << erase << " bytes holding "
                      << lists.size() << " lists";
        return {};
    }
    std::vector<std::uint8_t> img(static_cast<std::size_t>(blocks) * erase, 0xFF);
    for (std::size_t i = 0; i < lists.size(); ++i) {
        if (lists[i].empty())
            continue;
        // The sequence is one byte, so list 256 would get 0 again.
        const std::vector<std::uint8_t> copy = make_image(lists[i], static_cast<std::uint8_t>(i));
        std::copy(copy.begin(), copy.end(), img.begin() + static_cast<std::ptrdiff_t>(i * erase));
    }
    return img;
}

std::vector<std::string> entries_of(const char *data)
{
    std::vector<std::string> out;
    std::size_t o = 0;
    while (o < ENV_DATA_SIZE && data[o]) {
        // The bound ends an entry that fills the area without a NUL. For "a=1", "b=2", o goes 0,
        // 4, 8 and stops at the empty string there.
        std::size_t e = o;
        while (e < ENV_DATA_SIZE && data[e])
            e++;
        out.emplace_back(data + o, e - o);
        o = e + 1;
    }
    return out;
}

void EnvTest::SetUp()
{
    sim::reset();
    set_level(0);
    allocations_at_start_ = sim::live_allocations();
}

void EnvTest::TearDown()
{
    if (started_)
        stop();
    // nand_ is destroyed with the fixture, after this returns, so the simulator must not keep its
    // pointer.
    sim::install_mtd(1, nullptr);
    set_level(0);
    EXPECT_EQ(sim::live_allocations(), allocations_at_start_) << "allocation left behind";
    for (const auto &d : env_mod.env_devices)
        EXPECT_EQ(d.open_count, 0) << "record left open";
    sim::reset();
}

void EnvTest::expect_nothing_held()
{
    EXPECT_EQ(sim::mtd_users(), 0);
    EXPECT_FALSE(sim::region_registered());
    EXPECT_FALSE(sim::cdev_added());
    EXPECT_FALSE(sim::nodes_added());
    EXPECT_EQ(sim::live_allocations(), allocations_at_start_);
}

sim::Nand &EnvTest::make_flash(int blocks, std::uint32_t erasesize)
{
    // A second call destroys the previous Nand, so references returned earlier dangle.
    nand_ = std::make_unique<sim::Nand>(static_cast<std::uint64_t>(blocks) * erasesize, erasesize);
    sim::install_mtd(1, nand_.get());
    return *nand_;
}

void EnvTest::put_raw(int block, const std::vector<std::uint8_t> &bytes)
{
    nand_->poke(static_cast<std::uint64_t>(block) * nand_->erasesize(), bytes.data(), bytes.size());
}

void EnvTest::plant_copy(int block, const std::vector<std::string> &entries, std::uint8_t seq)
{
    put_raw(block, make_image(entries, seq));
}

std::vector<std::uint8_t> EnvTest::block_bytes(int block, std::size_t n)
{
    const std::uint8_t *p = nand_->raw() + static_cast<std::uint64_t>(block) * nand_->erasesize();
    return std::vector<std::uint8_t>(p, p + n);
}

std::vector<std::string> EnvTest::block_entries(int block)
{
    auto b = block_bytes(block);
    return entries_of(reinterpret_cast<const char *>(b.data() + ENV_DATA_OFFSET));
}

int EnvTest::block_seq_byte(int block)
{
    // Reading just the header suffices because the sequence byte lies before the data area.
    return block_bytes(block, ENV_DATA_OFFSET)[ENV_SEQ_OFFSET];
}

void EnvTest::start()
{
    // On failure this leaves only start(), with started_ still false, so TearDown does not call
    // env_exit.
    ASSERT_EQ(env_init(), 0);
    started_ = true;
}

void EnvTest::stop()
{
    env_exit();
    started_ = false;
}

std::string EnvTest::read_text(int *err)
{
    env_file f;
    env_inode in;
    int r = sim::open(1, ENV_FMODE_READ, f, in);
    if (err)
        *err = r;
    if (r)
        return {};
    std::string out;
    char buf[997];
    for (;;) {
        env_ssize_t n = sim::read(f, buf, sizeof buf);
        if (n <= 0) {
            // A failed read replaces the open's result in *err, and the text gathered so far is
            // still returned.
            if (err && n < 0)
                *err = static_cast<int>(n);
            break;
        }
        out.append(buf, static_cast<std::size_t>(n));
    }
    sim::release(f, in);
    return out;
}

std::vector<long> EnvTest::write_pieces(unsigned minor, const std::vector<std::string> &pieces,
                                        int *open_err)
{
    env_file f;
    env_inode in;
    std::vector<long> res;
    int r = sim::open(minor, ENV_FMODE_WRITE, f, in);
    if (open_err)
        *open_err = r;
    if (r)
        return res;
    // A failed write does not stop the later pieces; each result keeps its piece's index.
    for (const auto &p : pieces)
        res.push_back(static_cast<long>(sim::write(f, p.data(), p.size())));
    sim::release(f, in);
    return res;
}

bool EnvTest::log_has(const std::string &line)
{
    auto lines = sim::log_lines();
    // Only a whole line matches, not a part of one.
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

}  // namespace envtest
