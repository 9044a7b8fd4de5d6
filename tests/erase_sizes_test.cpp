// Erase sizes that are not powers of two: a UBI volume's logical blocks
// through gluebi on 2 KiB-page NAND with 128 KiB blocks (126,976 bytes, or
// 129,024 where the volume header shares the first page in sub-pages) and
// every multiple of 4 KiB from 16 KiB to 512 KiB.  The module finds block i at i x erase size
// only: every call it makes must land on a block start of the device, a
// copy a boot loader wrote at i x erase size must load, a save must write
// its copy at the start of its block and nowhere else, and the remainder
// after the last whole block must stay untouched.  Then the whole-list
// promise under power cuts at points across the whole save (inside the
// erase of a block of that size among them) and reads that fail for a
// while after the cut.
#include <climits>
#include <sstream>

#include "envtest.h"
#include "passthrough.h"
#include "proof.h"
#include "whole_list.h"
#include "../store/ring.h"

using namespace envtest;

namespace {

// UBI's first: the ones that matter most, and the first to fail.
std::vector<std::uint32_t> erase_sizes()
{
    std::vector<std::uint32_t> v = {126976, 129024};
    for (std::uint32_t es = 16u << 10; es <= 512u << 10; es += 4u << 10)
        if (es != 126976)
            v.push_back(es);
    return v;
}

std::string size_name(const ::testing::TestParamInfo<std::uint32_t> &info)
{
    const std::uint32_t es = info.param;
    return es % 1024 ? std::to_string(es) : std::to_string(es / 1024) + "K";
}

// Offsets over the whole range of each size: every block of the largest
// device the geometry check accepts starts at the exact product, and its
// copy ends inside the device.
TEST(EraseSizeOffsets, EveryBlockOfTheLargestDeviceIsTheExactProduct)
{
    for (std::uint32_t es : erase_sizes()) {
        const std::uint64_t size = 0xFFFFFFFFull;  // the largest accepted
        ASSERT_EQ(env_check_geometry(size, es), ENV_GEOMETRY_OK) << es;
        const env_s32 blocks = env_block_count(size, es);
        ASSERT_EQ(static_cast<std::uint64_t>(blocks), size / es) << es;
        long wrong = 0;
        for (env_s32 b = 0; b < blocks; b++) {
            const env_s64 ofs = env_block_offset(es, b);
            wrong += ofs != static_cast<env_s64>(static_cast<std::uint64_t>(b) * es) ||
                     static_cast<std::uint64_t>(ofs) + ENV_IMAGE_SIZE > size;
        }
        EXPECT_EQ(wrong, 0) << "erase size " << es;
    }
}

// The flash of one erase size: `blocks` whole blocks and half a block more
// (never used), behind a device that checks every call the module makes.
class EraseSize : public EnvTest, public ::testing::WithParamInterface<std::uint32_t> {
protected:
    void make(int blocks)
    {
        es_ = GetParam();
        blocks_ = blocks;
        const std::uint64_t tail = es_ / 2 / 2048 * 2048;
        nand_ = std::make_unique<sim::Nand>(static_cast<std::uint64_t>(blocks) * es_ + tail, es_);
        guard_ = std::make_unique<sim::PassThrough>(*nand_);
        for (sim::Op op : {sim::Op::BlockIsBad, sim::Op::Read, sim::Op::Write, sim::Op::Erase})
            guard_->on(op, [this, op](sim::PassThrough::Call &c, const sim::PassThrough::Forward &fwd) {
                check(op, c);
                return fwd();
            });
        sim::install_mtd(1, guard_.get());
    }
    void TearDown() override
    {
        EnvTest::TearDown();  // puts the device back before it goes
        guard_.reset();
    }

    // A call off a block start, past the whole blocks, or of another length
    // than a copy (an erase: one whole block) is a wrong offset.
    void check(sim::Op op, const sim::PassThrough::Call &c)
    {
        const std::uint64_t want_len = op == sim::Op::BlockIsBad ? 0 : op == sim::Op::Erase ? es_ : ENV_IMAGE_SIZE;
        if (c.offset < 0 || static_cast<std::uint64_t>(c.offset) % es_ != 0 ||
            static_cast<std::uint64_t>(c.offset) / es_ >= static_cast<std::uint64_t>(blocks_) || c.len != want_len) {
            std::lock_guard<std::mutex> g(mu_);
            if (wrong_.size() < 5)
                wrong_.push_back("op " + std::to_string(static_cast<int>(op)) + " at " + std::to_string(c.offset) +
                                 " len " + std::to_string(c.len));
            else
                wrong_.push_back("...");
        }
    }
    std::vector<std::string> wrong_calls()
    {
        std::lock_guard<std::mutex> g(mu_);
        return wrong_;
    }

    // The block's bytes after the copy, and the remainder, still erased.
    bool rest_erased(int block)
    {
        const std::uint8_t *p = nand_->raw() + static_cast<std::uint64_t>(block) * es_;
        for (std::uint32_t i = ENV_IMAGE_SIZE; i < es_; i++)
            if (p[i] != 0xFF)
                return false;
        return true;
    }
    bool tail_erased()
    {
        const std::uint8_t *p = nand_->raw() + static_cast<std::uint64_t>(blocks_) * es_;
        for (std::uint64_t i = 0; i < nand_->size() - static_cast<std::uint64_t>(blocks_) * es_; i++)
            if (p[i] != 0xFF)
                return false;
        return true;
    }

    // One set through the bulk minor: 0 when it was acknowledged, else the
    // open's or the write's error (open_failed_: the open's, nothing written).
    int set(const std::string &line)
    {
        int oe = 0;
        auto res = write_pieces(3, {line + "\n"}, &oe);
        open_failed_ = oe != 0;
        if (oe)
            return oe;
        return res[0] == static_cast<long>(line.size() + 1) ? 0 : static_cast<int>(res[0]);
    }

    std::uint32_t es_ = 0;
    int blocks_ = 0;
    bool open_failed_ = false;
    std::unique_ptr<sim::PassThrough> guard_;
    std::mutex mu_;
    std::vector<std::string> wrong_;
};

// Three laps of a three-block ring: each save's copy at the start of the
// next block, read back whole, the rest of its block and the remainder
// never written.
TEST_P(EraseSize, CopiesSitAtBlockTimesEraseSize)
{
    make(3);
    plant_copy(2, {"bootcmd=run boot", "serial=0001"}, 7);  // as a boot loader wrote it
    start();
    wholelist::Expect<proof::Model> expect(proof::Model::of_text("bootcmd=run boot\nserial=0001\n"));
    ASSERT_TRUE(expect.loaded(proof::Model::of_text(read_text())));
    for (long n = 0; n < 9; n++) {
        expect.begin_open();
        expect.list().set(wholelist::fresh_line(n));
        const int r = set(wholelist::fresh_line(n));
        ASSERT_EQ(r, 0) << "save " << n;
        expect.saved(r, false);
        const int block = static_cast<int>(n % 3);  // after block 2 comes block 0
        EXPECT_EQ(block_seq_byte(block), (8 + n) % 256) << "save " << n;
        EXPECT_EQ(entries_of(reinterpret_cast<const char *>(block_bytes(block).data()) + ENV_DATA_OFFSET),
                  expect.acked().entries()) << "save " << n;
        EXPECT_TRUE(rest_erased(block)) << "save " << n;
        int err = 0;
        const std::string text = read_text(&err);
        ASSERT_EQ(err, 0);
        EXPECT_TRUE(expect.loaded(proof::Model::of_text(text))) << "save " << n << ": " << text;
    }
    EXPECT_TRUE(tail_erased());
    EXPECT_EQ(wrong_calls(), std::vector<std::string>{});
}

// Saves cut by the power at points spread over a whole save (the load, the
// search, inside the erase of one block of this size, inside the write;
// pages left as they were, half programmed, or failing -EBADMSG until
// erased), each followed by a boot that saves again, in every other boot
// with the reads of one block failing a first time or two.  Two, three or
// four blocks by size.  Each load, once reads work, gives the last
// acknowledged list whole (or a failed save's, which then counts as
// acknowledged); no save fails on flash that reads.
TEST_P(EraseSize, PowerCutsAndFlakyReadsKeepTheWholeList)
{
    const int blocks = 2 + static_cast<int>(GetParam() / 4096 % 3);
    make(blocks);
    plant_copy(0, {"bootcmd=run boot"}, 250);  // the sequence byte wraps early
    start();
    wholelist::Expect<proof::Model> expect(proof::Model::of_text("bootcmd=run boot\n"));

    // The units of one uncut save, to spread the cuts over.
    long n = 0;
    const long u0 = nand_->work_units();
    expect.begin_open();
    expect.list().set(wholelist::fresh_line(n));
    ASSERT_EQ(set(wholelist::fresh_line(n++)), 0);
    expect.saved(0, false);
    const long units = nand_->work_units() - u0;
    ASSERT_GT(units, static_cast<long>(GetParam() / 2048));

    const int kCuts = 16;
    long cut_failed = 0, refused_flaky = 0;
    std::vector<std::string> trouble;
    for (int i = 0; i < kCuts; i++) {
        const long k = units * i / kCuts + i % 3;
        const auto tear = static_cast<sim::Nand::Tear>(i % 3);
        expect.begin_open();
        expect.list().set(wholelist::fresh_line(n));
        nand_->arm_power_cut(k, tear);
        const int r = set(wholelist::fresh_line(n++));
        nand_->arm_power_cut(-1);
        cut_failed += r != 0;
        expect.saved(r, r == ENV_RING_REFUSED || open_failed_);
        stop();
        nand_->restore_power();
        start();

        const bool flaky = i % 2 == 1;
        if (flaky)
            nand_->add_fault(i % 4 == 1 ? sim::read_fails_for(i / 2 % blocks, 1 + i / 4 % 2)
                                        : sim::read_uncorrectable_for(i / 2 % blocks, 1 + i / 4 % 2));
        expect.begin_open();
        expect.list().set(wholelist::fresh_line(n));
        const int r2 = set(wholelist::fresh_line(n++));
        nand_->clear_faults();
        // While a block cannot be read the save may refuse, and the open
        // fails when no other block holds a copy (a cut left one torn).
        const bool refused = r2 == ENV_RING_REFUSED || open_failed_;
        expect.saved(r2, refused);
        if (r2 != 0 && !(flaky && refused))
            trouble.push_back("cut " + std::to_string(i) + " at unit " + std::to_string(k) +
                              ": the save after it returned " + std::to_string(r2));
        refused_flaky += r2 != 0;

        int err = 0;
        const std::string text = read_text(&err);
        if (err || !expect.loaded(proof::Model::of_text(text))) {
            trouble.push_back("cut " + std::to_string(i) + " at unit " + std::to_string(k) + ": load err " +
                              std::to_string(err) + " gives \"" + text.substr(0, 60) + "\"");
            expect.reset(proof::Model::of_text(text));
        }
    }
    std::ostringstream f;
    f << "erase_size es=" << GetParam() << " blocks=" << blocks << " save_units=" << units << " cuts=" << kCuts
      << " cut_saves_failed=" << cut_failed << " refused_while_reads_failed=" << refused_flaky
      << " checks=" << expect.checks() << " lists_lost=" << expect.losses();
    proof::figure(f.str());
    for (const auto &t : trouble)
        ADD_FAILURE() << t;
    EXPECT_EQ(expect.losses(), 0);
    EXPECT_GT(cut_failed, kCuts / 2) << "the cuts missed the saves";
    EXPECT_TRUE(tail_erased());
    EXPECT_EQ(wrong_calls(), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Sizes, EraseSize, ::testing::ValuesIn(erase_sizes()), size_name);

}  // namespace
