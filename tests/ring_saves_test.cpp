// Real saves over the simulated NAND for a sample of ring sizes around the
// sizes where the sequence byte and the ring meet (249-258, 505-514, 1,024):
// a long series of sets through the bulk minor and WriteEnvVar, with the
// failures real flash reports injected on a fixed schedule, and after every
// open a fresh load that must give the value of the last set that returned
// success (or of a later one that failed after storing its copy).
//
// Size: ENV_PROOF_SCALE multiplies the saves per size.
#include <set>
#include <sstream>

#include "envtest.h"
#include "proof.h"

using namespace envtest;

namespace {

struct Size {
    int good;
    int bad_every;  // 0: no bad blocks; else every n-th block is bad
};

void PrintTo(const Size &s, std::ostream *os) { *os << s.good << "/" << s.bad_every; }

class RingSaves : public EnvTest, public ::testing::WithParamInterface<Size> {};

long value_of(const std::string &text)
{
    auto p = text.find("k=");
    if (p == std::string::npos)
        return -1;
    return std::strtol(text.c_str() + p + 2, nullptr, 10);
}

TEST_P(RingSaves, ALoadGivesTheLastSetThatSucceeded)
{
    const Size z = GetParam();
    std::vector<int> bad;
    int blocks = 0;
    for (int g = 0; g < z.good; blocks++) {
        if (z.bad_every && blocks % z.bad_every == 3)
            bad.push_back(blocks);
        else
            g++;
    }
    auto &nand = make_flash(blocks, kErase16K);
    for (int b : bad)
        nand.set_bad(b);
    int first = 0;
    while (nand.is_bad(first))
        first++;
    put_copy(first, {"k=0"}, 250);
    start();

    const long saves = (z.good <= 300 ? 800 : 300) * proof::scale();
    const long per_open = z.good <= 300 ? 16 : 60;
    long last_ok = 0, failed = 0, stored_failed = 0, injected = 0, opens = 0;
    long wrong = 0;
    std::set<long> attempted = {0};
    std::string trouble;
    long i = 1;
    while (i <= saves) {
        // One open of the bulk minor, several saves through it.
        env_file f;
        env_inode in;
        ASSERT_EQ(sim::open(3, ENV_FMODE_WRITE, f, in), 0) << "open before save " << i;
        opens++;
        for (long n = 0; n < per_open && i <= saves; n++, i++) {
            switch (i % 23) {
            case 7:
                nand.add_fault([] { auto x = sim::write_fails_after_programming(-1); x.once = true; return x; }());
                injected++;
                break;
            case 11:
                nand.add_fault([] { auto x = sim::erase_fails_leaving_data(-1); x.once = true; return x; }());
                injected++;
                break;
            case 15:
                nand.add_fault([] { auto x = sim::write_returns_short(-1, 0); x.once = true; return x; }());
                injected++;
                break;
            case 19:
                if (z.good == 1)
                    break;  // it would erase the only copy: the loss the saving rules accept
                nand.add_fault([] { auto x = sim::erase_fails_after_erasing(-1); x.once = true; return x; }());
                injected++;
                break;
            default:
                break;
            }
            const std::string line = "k=" + std::to_string(i) + "\n";
            attempted.insert(i);
            env_ssize_t r = sim::write(f, line.data(), line.size());
            nand.clear_faults();
            if (r == static_cast<env_ssize_t>(line.size())) {
                last_ok = i;
            } else {
                failed++;
            }
        }
        sim::release(f, in);
        // Now and then the newest copy cannot be read once in the next load.
        int err = 0;
        std::string text;
        if (opens % 4 == 3) {
            nand.add_fault(sim::read_fails_once(rec().block));
            injected++;
            text = read_text(&err);
            nand.clear_faults();
        }
        // The check proper, on a load with every read working.
        text = read_text(&err);
        long got = value_of(text);
        if (err || got < last_ok || !attempted.count(got)) {
            wrong++;
            if (trouble.empty()) {
                std::ostringstream s;
                s << "after save " << i - 1 << ": a load gives \"" << text.substr(0, 40) << "\" (err " << err
                  << "), the last set that succeeded was k=" << last_ok;
                trouble = s.str();
            }
        }
        if (got > last_ok)
            stored_failed++;
    }
    std::ostringstream fig;
    fig << "ring-saves good=" << z.good << " blocks=" << blocks << " bad=" << bad.size() << " erase=16K saves=" << saves
        << " opens=" << opens << " failed=" << failed << " injected=" << injected
        << " kinds=write-after-work,erase-leaving-data,short-after-work,erase-after-work,read-once"
        << " later_failed_copy_loaded=" << stored_failed << " wrong=" << wrong;
    proof::figure(fig.str());
    EXPECT_EQ(wrong, 0) << trouble;
    EXPECT_GT(failed, 0);
}

INSTANTIATE_TEST_SUITE_P(Sizes, RingSaves, ::testing::Values(
    Size{1, 0}, Size{2, 0}, Size{3, 0}, Size{8, 5}, Size{64, 0}, Size{247, 0}, Size{248, 0},
    Size{249, 0}, Size{250, 9}, Size{256, 0}, Size{257, 0}, Size{258, 0}, Size{258, 11},
    Size{505, 0}, Size{510, 13}, Size{514, 0}, Size{1024, 0}, Size{1100, 17}),
    [](const auto &info) {
        return std::to_string(info.param.good) + (info.param.bad_every ? "_bad" : "");
    });

}  // namespace
