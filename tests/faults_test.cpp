// Systematic fault injection, one point at a time: every allocation of
// every operation, every flash call and every byte of every user copy
// fails in turn.  Each must give its documented error, leave no memory
// behind, leave the record free, and change flash only through a save that
// returned success.
#include <cstring>
#include <sstream>

#include "envtest.h"
#include "proof.h"

using namespace envtest;

namespace {

// One complete use of the module.
enum Use { ReadMinor, SingleWrite, BulkWrite, CallReadEnv, CallReadEnvVar, CallWriteEnvVar,
           CallWriteEnvVarVerified, StartUp };

struct UseCase {
    const char *name;
    Use use;
    bool saves;                      // a successful run stores a new copy
    std::vector<int> alloc_results;  // the result when the n-th allocation fails
};

const std::vector<std::string> kOld = {"a=1", "b=2"};
const std::vector<std::string> kNew = {"a=1", "b=2", "c=3"};
const std::string kOldText = "a=1\nb=2\n";
const std::string kNewText = "a=1\nb=2\nc=3\n";

long g_points = 0;  // fault points tried, over the whole program

class Faults : public EnvTest {
protected:
    void SetUp() override
    {
        EnvTest::SetUp();
        make_flash(4);
        plant_copy(1, kOld, 9);  // the only copy; block 0 stays erased
        pristine_.assign(nand_->raw(), nand_->raw() + nand_->size());
        rec_ = std::make_unique<proof::Recorder>(*nand_);
        sim::install_mtd(1, rec_.get());
        start();
        live_ = sim::live_allocations();
    }

    void reflash() { std::memcpy(nand_->raw(), pristine_.data(), pristine_.size()); }
    bool flash_untouched() const
    {
        return std::memcmp(nand_->raw(), pristine_.data(), pristine_.size()) == 0;
    }

    // Runs one use; *text receives what a read use got.
    int run(Use u, std::string *text)
    {
        text->clear();
        switch (u) {
        case ReadMinor: {
            env_file f;
            env_inode in;
            int r = sim::open(1, ENV_FMODE_READ, f, in);
            if (r)
                return r;
            char buf[100];
            for (;;) {
                env_ssize_t n = sim::read(f, buf, sizeof buf);
                if (n < 0) {
                    r = static_cast<int>(n);
                    break;
                }
                if (n == 0)
                    break;
                text->append(buf, static_cast<std::size_t>(n));
            }
            sim::release(f, in);
            return r;
        }
        case SingleWrite:
        case BulkWrite: {
            const std::string t = "c=3\n";
            int oe = 0;
            auto res = write_pieces(u == SingleWrite ? 2 : 3, {t}, &oe);
            if (oe)
                return oe;
            return res[0] == static_cast<long>(t.size()) ? 0 : static_cast<int>(res[0]);
        }
        case CallReadEnv: {
            char buf[100];
            int n = ReadEnv(buf, sizeof buf);
            if (n > 0)
                text->assign(buf, static_cast<std::size_t>(n));
            return n < 0 ? n : 0;
        }
        case CallReadEnvVar: {
            char v[16] = "junk";
            int r = ReadEnvVar("b", v, sizeof v);
            *text = v;
            return r;
        }
        case CallWriteEnvVar:
            return WriteEnvVar("c=3");
        case CallWriteEnvVarVerified: {
            set_level(3);
            int r = WriteEnvVar("c=3");
            set_level(0);
            return r;
        }
        case StartUp:
            stop();
            {
                int r = env_init();
                started_ = r == 0;
                return r;
            }
        }
        return -1;
    }

    // What a run that succeeded must have read.
    static std::string expected_text(Use u)
    {
        switch (u) {
        case ReadMinor:
        case CallReadEnv:
            return kOldText;
        case CallReadEnvVar:
            return "2";
        default:
            return "";
        }
    }

    // After one faulty run: nothing left behind, the record free, flash
    // changed only by a save that said so.
    void check_after(const UseCase &c, int r, const std::string &what)
    {
        SCOPED_TRACE(what);
        if (what != "clean run")
            g_points++;
        if (!started_) {
            // A failed start-up leaves nothing taken.
            EXPECT_EQ(sim::mtd_users(), 0);
            EXPECT_FALSE(sim::region_registered());
            EXPECT_FALSE(sim::cdev_added());
            start();
        }
        EXPECT_EQ(sim::live_allocations(), live_) << "leak";
        const env_device &d = env_mod.env_devices[0];
        EXPECT_EQ(d.open_count, 0);
        EXPECT_EQ(d.image, nullptr);
        EXPECT_EQ(d.buf, nullptr);
        EXPECT_EQ(d.buflen, 0);
        if (r == 0 && c.saves) {
            EXPECT_EQ(read_text(), kNewText);
        } else {
            EXPECT_TRUE(flash_untouched() || read_text() == kOldText) << "flash changed by a failed use";
            EXPECT_EQ(read_text(), kOldText);
        }
        reflash();
    }

    std::vector<std::uint8_t> pristine_;
    std::unique_ptr<proof::Recorder> rec_;
    long live_ = 0;
};

constexpr int NOMEM = -ENV_ENOMEM;

// Allocations in the order a use makes them: the image (load), the line
// buffer (open), then the use's own (bulk copy, the editor's key, the
// read-back copy at debug_level 3).  An exported call whose open fails
// returns -1; the read-back failing only skips the check.
const UseCase kUses[] = {
    {"ReadMinor", ReadMinor, false, {NOMEM, NOMEM}},
    {"SingleWrite", SingleWrite, true, {NOMEM, NOMEM, NOMEM}},
    {"BulkWrite", BulkWrite, true, {NOMEM, NOMEM, NOMEM, NOMEM}},
    {"ReadEnv", CallReadEnv, false, {-1, -1}},
    {"ReadEnvVar", CallReadEnvVar, false, {-1, -1}},
    {"WriteEnvVar", CallWriteEnvVar, true, {-1, -1, NOMEM}},
    {"WriteEnvVarVerified", CallWriteEnvVarVerified, true, {-1, -1, NOMEM, 0}},
    {"StartUp", StartUp, false, {NOMEM}},
};

class EveryUse : public Faults, public ::testing::WithParamInterface<UseCase> {};

TEST_P(EveryUse, EachAllocationFailingInTurn)
{
    const auto &c = GetParam();
    std::string text;
    sim::reset();
    ASSERT_EQ(run(c.use, &text), 0);
    const long calls = sim::kmalloc_calls();
    ASSERT_EQ(static_cast<std::size_t>(calls), c.alloc_results.size())
        << "the use makes a different number of allocations";
    check_after(c, 0, "clean run");
    for (long n = 1; n <= calls; n++) {
        sim::fail_kmalloc_nth(n);
        int r = run(c.use, &text);
        sim::fail_kmalloc_nth(0);
        EXPECT_EQ(r, c.alloc_results[static_cast<std::size_t>(n - 1)]) << "allocation " << n;
        if (c.use == CallReadEnvVar) {
            EXPECT_EQ(text, r == 0 ? "2" : "") << "value buffer after allocation " << n;
        }
        if (r == 0 && !expected_text(c.use).empty()) {
            EXPECT_EQ(text, expected_text(c.use));
        }
        check_after(c, r, "allocation " + std::to_string(n));
    }
}

// The flash calls of one use, failing one at a time.  With the only copy in
// block 1 of four good blocks: a failing scan of block 1 (read, or a
// block_isbad that does not say good) leaves no copy (-22); a failing
// second read of the chosen block is -5; failures on the other blocks'
// scans are passed over; a failing block_isbad in the save's search skips
// that block; a failing erase or write passes that block over, and the
// save stores the new list whole in the next good block.
TEST_P(EveryUse, EachFlashCallFailingInTurn)
{
    const auto &c = GetParam();
    if (c.use == StartUp)
        GTEST_SKIP() << "start-up does no flash I/O";
    std::string text;
    rec_->clear();
    ASSERT_EQ(run(c.use, &text), 0);
    const auto calls = rec_->calls();
    check_after(c, 0, "clean run");
    const bool caller = c.use == CallReadEnv || c.use == CallReadEnvVar || c.use == CallWriteEnvVar ||
                        c.use == CallWriteEnvVarVerified;
    auto open_failure = [&](int e) { return caller ? -1 : e; };

    struct Variant {
        int err;
        long short_len;
    };
    std::map<sim::Op, long> nth;
    int reads_seen = 0;
    for (const auto &call : calls) {
        const long n = ++nth[call.op];
        if (call.op == sim::Op::Read)
            reads_seen++;
        std::vector<Variant> variants = {{-ENV_EIO, -1}};
        if (call.op == sim::Op::Erase || call.op == sim::Op::Write)
            variants.push_back({-117, -1});  // any code is passed on unchanged
        if (call.op == sim::Op::Write)
            variants.push_back({0, 2048});  // a short write
        for (const auto &v : variants) {
            int expect = 0;
            switch (call.op) {
            case sim::Op::BlockIsBad:
                // The scan's block_isbad calls come before the second read.
                if (call.block == 1 && reads_seen < 5)
                    expect = open_failure(-ENV_EINVAL);
                break;
            case sim::Op::Read:
                if (reads_seen == 5)
                    expect = open_failure(-ENV_EIO);
                else if (reads_seen <= 4 && call.block == 1)
                    expect = open_failure(-ENV_EINVAL);
                break;
            case sim::Op::Erase:
            case sim::Op::Write:
                expect = 0;  // three other good blocks: the next one takes it
                break;
            }
            if (c.use == CallWriteEnvVarVerified && call.op == sim::Op::Read && reads_seen == 6)
                expect = 0;  // the read-back failing leaves the save standing
            sim::Fault f{call.op, -1, n, v.err, true};
            f.short_len = v.short_len;
            nand_->add_fault(f);
            int r = run(c.use, &text);
            nand_->clear_faults();
            std::ostringstream what;
            what << "call " << n << " of op " << static_cast<int>(call.op) << " (block " << call.block
                 << ", err " << v.err << ", short " << v.short_len << ")";
            EXPECT_EQ(r, expect) << what.str();
            if (r == 0 && !expected_text(c.use).empty()) {
                EXPECT_EQ(text, expected_text(c.use)) << what.str();
            }
            check_after(c, r, what.str());
        }
    }
    // Every erase, or every write, failing: no block is left to take the
    // copy, so the save ends with the last failure's code passed on
    // unchanged and the old list stays the one a load takes.
    if (!c.saves)
        return;
    struct Always {
        sim::Op op;
        int err;
        long short_len;
        int expect;
    };
    for (const Always &a : {Always{sim::Op::Erase, -ENV_EIO, -1, -ENV_EIO}, Always{sim::Op::Erase, -117, -1, -117},
                            Always{sim::Op::Write, -ENV_EIO, -1, -ENV_EIO}, Always{sim::Op::Write, -117, -1, -117},
                            Always{sim::Op::Write, 0, 2048, -1}}) {
        sim::Fault f{a.op, -1, 0, a.err, false};
        f.short_len = a.short_len;
        nand_->add_fault(f);
        int r = run(c.use, &text);
        nand_->clear_faults();
        std::ostringstream what;
        what << "every call of op " << static_cast<int>(a.op) << " (err " << a.err << ", short " << a.short_len << ")";
        EXPECT_EQ(r, a.expect) << what.str();
        check_after(c, r, what.str());
    }
}

// Every byte of the caller's buffer faulting in turn.
TEST_P(EveryUse, EachUserByteFaultingInTurn)
{
    const auto &c = GetParam();
    if (c.use != SingleWrite && c.use != BulkWrite && c.use != ReadMinor)
        GTEST_SKIP() << "no user memory";
    if (c.use == ReadMinor) {
        for (std::size_t i = 0; i < kOldText.size(); i++) {
            env_file f;
            env_inode in;
            ASSERT_EQ(sim::open(1, ENV_FMODE_READ, f, in), 0);
            std::vector<char> buf(64, 0);
            sim::set_user_fault(buf.data() + i, buf.data() + i + 1);
            EXPECT_EQ(sim::read(f, buf.data(), buf.size()), -ENV_EFAULT);
            sim::clear_user_fault();
            EXPECT_EQ(f.pos, 0);
            env_ssize_t n = sim::read(f, buf.data() + i, buf.size() - i);
            ASSERT_GE(n, 0);
            EXPECT_EQ(std::string(buf.data(), i + static_cast<std::size_t>(n)), kOldText) << "fault at " << i;
            sim::release(f, in);
            check_after(c, -ENV_EFAULT, "read fault at byte " + std::to_string(i));
        }
        return;
    }
    const std::string t = c.use == SingleWrite ? "c=3\n" : "c=3\nd=\n";
    for (std::size_t i = 0; i < t.size(); i++) {
        SCOPED_TRACE("fault at byte " + std::to_string(i));
        env_file f;
        env_inode in;
        ASSERT_EQ(sim::open(c.use == SingleWrite ? 2 : 3, ENV_FMODE_WRITE, f, in), 0);
        std::vector<char> buf(t.begin(), t.end());
        sim::set_user_fault(buf.data() + i, buf.data() + buf.size());
        EXPECT_EQ(sim::write(f, buf.data(), buf.size()), -ENV_EFAULT);
        sim::clear_user_fault();
        EXPECT_EQ(env_mod.env_devices[0].buflen, 0);
        EXPECT_TRUE(flash_untouched());
        // Nothing was taken, so the same write goes on at the same place.
        EXPECT_EQ(sim::write(f, buf.data(), buf.size()), static_cast<env_ssize_t>(t.size()));
        sim::release(f, in);
        check_after(c, 0, "write fault at byte " + std::to_string(i));
    }
}

INSTANTIATE_TEST_SUITE_P(Uses, EveryUse, ::testing::ValuesIn(kUses),
                         [](const auto &info) { return std::string(info.param.name); });

// A read failure on the newest copy is passed over like damage: the load
// takes the previous copy, and a save made in that open follows it.  The
// newer copy is not lost from flash until that save's ring reaches it.
TEST_F(Faults, ScanFailureOnTheNewestCopyLoadsThePreviousOne)
{
    plant_copy(2, kNew, 10);
    pristine_.assign(nand_->raw(), nand_->raw() + nand_->size());
    EXPECT_EQ(read_text(), kNewText);
    nand_->add_fault({sim::Op::Read, 2, 1, -ENV_EIO, true});
    EXPECT_EQ(read_text(), kOldText);
    EXPECT_TRUE(flash_untouched());
    EXPECT_EQ(read_text(), kNewText);  // the fault has passed: nothing lost
    g_points++;
}

class FaultFigures : public ::testing::Environment {
public:
    void TearDown() override { proof::figure("faults points=" + std::to_string(g_points)); }
};
const auto *const kFigures = ::testing::AddGlobalTestEnvironment(new FaultFigures);

}  // namespace
