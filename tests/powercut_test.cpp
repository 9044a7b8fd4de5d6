// Power-cut torture: a long series of saves over many geometries, each
// save cut at planned points (at every operation boundary and inside every
// erase and write, torn pages included: read back cleanly, or, as real NAND
// reads a torn page or a half-erased block, failing with -EBADMSG until the
// block is erased), with a fresh start-up on the same flash after every
// cut, which then saves once more.  With two or more good blocks the
// environment read back must be the one before the save or the one after
// it, whole, every time, and the save after the cut must succeed and a
// load then give the list read back plus its edit.  In every fourth boot
// after a cut the block the cut save wrote fails its next one to three
// reads (-EIO, or -EBADMSG with the bytes as they are), then reads work:
// that boot's save may be refused, never saved on an older list.
// With a single good block the save erases the only copy before writing the
// new one, so a cut between the two loses the environment: those losses are
// counted and reported, and must happen nowhere else.
//
// Size: ENV_PROOF_SCALE (saves = 24 x scale per geometry) and
// ENV_PROOF_CUTS (cuts tried per save, 0 = every planned point).
#include <algorithm>
#include <sstream>

#include "envtest.h"
#include "proof.h"
#include "whole_list.h"
#include "../store/ring.h"

using namespace envtest;

namespace {

struct Geometry {
    const char *name;
    int blocks;
    std::uint32_t erasesize;
    std::vector<int> bad;
    // Large rings start as a long-used flash would be: an older copy in
    // every other good block (those past the ring as an older version of
    // the module or another tool might have left them), the newest a few
    // blocks before the end of the ring so that it comes round at once.
    // Each of their saves costs a load of every block, so they make fewer.
    bool used = false;
};

enum Kind { Load, Search, BeforeErase, InErase, InEraseEcc, AfterErase, InWrite, TornWrite, TornWriteEcc,
            Complete, kKinds };
const char *const kKindNames[kKinds] = {"load",        "search",   "before-erase", "in-erase",
                                        "in-erase-ecc", "after-erase", "in-write", "torn-write",
                                        "torn-write-ecc", "complete"};

struct Point {
    long k;  // units after the start of the save
    sim::Nand::Tear tear;
};

enum Outcome { Old, New, Lost, Other, kOutcomes };

class PowerCut : public EnvTest, public ::testing::WithParamInterface<Geometry> {
protected:
    void SetUp() override
    {
        EnvTest::SetUp();
        const auto &g = GetParam();
        make_flash(g.blocks, g.erasesize);
        for (int b : g.bad)
            nand_->set_bad(b);
        for (int b = 0; b < g.blocks; b++)
            if (!nand_->is_bad(b))
                good_.push_back(b);
        rec_ = std::make_unique<proof::Recorder>(*nand_);
        sim::install_mtd(1, rec_.get());
    }

    // One save as a user or a kernel caller makes it, numbered i: the
    // single-line minor, the bulk minor or WriteEnvVar in turn.  The model
    // receives the same change.  Returns 0 or the first error seen.
    int save(long i, proof::Model &m)
    {
        auto value = [&](long n, long len) {
            std::string v = "v" + std::to_string(n);
            v.append(static_cast<std::size_t>(len), static_cast<char>('a' + n % 26));
            return v;
        };
        switch (i % 3) {
        case 0: {
            std::string line = "k" + std::to_string(i % 7) + "=" + value(i, (i * 37) % 700);
            m.set(line);
            int oe = 0;
            auto res = write_pieces(2, {line + "\n"}, &oe);
            if (oe)
                return oe;
            return res[0] == static_cast<long>(line.size() + 1) ? 0 : static_cast<int>(res[0]);
        }
        case 1: {
            std::vector<std::string> lines = {"m" + std::to_string(i % 3) + "=" + value(i, (i * 53) % 1500)};
            if (i % 4 == 1)
                lines.push_back("k" + std::to_string((i / 4) % 7) + "=");  // a delete
            lines.push_back("n" + std::to_string(i % 2) + "=" + value(i, i % 40));
            std::string text;
            for (const auto &l : lines) {
                m.set(l);
                text += l + "\n";
            }
            int oe = 0;
            auto res = write_pieces(3, {text}, &oe);
            if (oe)
                return oe;
            return res[0] == static_cast<long>(text.size()) ? 0 : static_cast<int>(res[0]);
        }
        default: {
            std::string text = "w" + std::to_string(i % 5) + "=" + value(i, (i * 29) % 900);
            if (i % 10 == 5)
                text = "w" + std::to_string(i % 5) + "=";  // a delete
            m.set(text);
            int r = WriteEnvVar(text.c_str());
            return r;
        }
        }
    }

    // The cut points of one save, by kind, from the calls of an uncut run
    // of the same save.
    std::vector<std::vector<Point>> plan(const std::vector<proof::Recorder::Call> &calls, long base)
    {
        std::vector<std::vector<Point>> p(kKinds);
        auto erase = std::find_if(calls.begin(), calls.end(),
                                  [](const auto &c) { return c.op == sim::Op::Erase; });
        auto write = std::find_if(calls.begin(), calls.end(),
                                  [](const auto &c) { return c.op == sim::Op::Write; });
        if (erase == calls.end() || write == calls.end())
            return p;
        auto search = erase;
        while (search != calls.begin() && (search - 1)->op == sim::Op::BlockIsBad)
            --search;
        using T = sim::Nand::Tear;
        for (auto c = calls.begin(); c != search; ++c)
            p[Load].push_back({c->u0 - base, T::None});
        for (auto c = search; c != erase; ++c)
            p[Search].push_back({c->u0 - base, T::None});
        p[BeforeErase].push_back({erase->u0 - base, T::None});
        for (long u = erase->u0 + 1; u < erase->u1; u++) {
            p[InErase].push_back({u - base, T::None});
            p[InEraseEcc].push_back({u - base, T::Ecc});
        }
        p[AfterErase].push_back({write->u0 - base, T::None});
        for (long u = write->u0 + 1; u < write->u1; u++) {
            p[InWrite].push_back({u - base, T::None});
            p[TornWrite].push_back({u - base, T::Half});
            p[TornWriteEcc].push_back({u - base, T::Ecc});
        }
        p[Complete].push_back({calls.back().u1 - base, T::None});
        return p;
    }

    // Start afresh on the flash as it is and read the environment.
    Outcome restart_and_read(const std::string &old_text, const std::string &new_text,
                             std::string *got)
    {
        stop();
        nand_->restore_power();
        start();
        int err = 0;
        *got = read_text(&err);
        if (err)
            return Lost;
        if (*got == old_text)
            return Old;
        if (*got == new_text)
            return New;
        return Other;
    }

    std::unique_ptr<proof::Recorder> rec_;
    std::vector<int> good_;
};

TEST_P(PowerCut, EveryCutLeavesTheOldOrTheNewEnvironment)
{
    const auto &g = GetParam();
    ASSERT_FALSE(good_.empty());
    const long saves = g.used ? 8 * std::min(proof::scale(), 4L) : 24 * proof::scale();
    const long cuts_per_save = proof::env_number("ENV_PROOF_CUTS", 3);
    const bool one_good = good_.size() == 1;

    proof::Model model;
    model.set("bootcmd=run boot");
    model.set("serial=0001");
    if (g.used) {
        const int ring = std::min(static_cast<int>(good_.size()), ENV_RING_MAX), newest = ring - 4;
        for (int p = 0; p < static_cast<int>(good_.size()); p++) {
            int seq = p < ring ? 250 - ((newest - p + ring) % ring) : 150 - p;
            if (p != newest)
                plant_copy(good_[static_cast<std::size_t>(p)], {"old=" + std::to_string(p)},
                           static_cast<std::uint8_t>(seq));
        }
        plant_copy(good_[static_cast<std::size_t>(newest)], model.entries(), 250);
    } else {
        plant_copy(good_[0], model.entries(), 250);  // wraps early
    }
    start();
    const long live = sim::live_allocations();

    long outcomes[kKinds][kOutcomes] = {};
    long tried = 0, wrong_success = 0, failed_but_new = 0, completed = 0, wraps = 0, reseeds = 0;
    long saves_after_cut = 0, refused_after_cut = 0, flaky_boots = 0, refused_reading = 0;
    long lists_lost_after_cut = 0, failed_reading = 0;
    int last_seq = 250;
    long pick[kKinds] = {};
    std::vector<std::string> trouble;

    for (long i = 0; i < saves; i++) {
        sim::clear_log();
        const std::string old_text = model.text();

        // The uncut save: its calls give the plan and its result the new
        // environment.
        proof::Model next = model;
        rec_->clear();
        rec_->begin_backup();
        const long base = nand_->work_units();
        ASSERT_EQ(save(i, next), 0) << "save " << i << " failed without a cut\n" << sim::log_text();
        rec_->end_backup();
        const auto calls = rec_->calls();
        const auto before = rec_->kept();
        proof::Recorder::Blocks after;
        for (const auto &b : before)
            after[b.first] = rec_->block_copy(b.first);
        const std::string new_text = next.text();
        ASSERT_EQ(read_text(), new_text) << "save " << i;
        // The block the save wrote (its copy), for the reads that fail after a cut.
        int written = -1;
        for (const auto &c : calls)
            if (c.op == sim::Op::Write)
                written = c.block;
        for (auto it = calls.rbegin(); it != calls.rend(); ++it) {
            if (it->op == sim::Op::Write) {
                int seq = nand_->block_ptr(it->block)[ENV_SEQ_OFFSET];
                if (seq < last_seq)
                    wraps++;
                last_seq = seq;
                break;
            }
        }

        // The same save again from the flash as it was, cut at the chosen
        // points.
        auto points = plan(calls, base);
        std::vector<std::pair<Kind, Point>> chosen;
        if (cuts_per_save == 0) {
            for (int k = 0; k < kKinds; k++)
                for (const auto &p : points[k])
                    chosen.emplace_back(static_cast<Kind>(k), p);
        } else {
            for (long c = 0; c < cuts_per_save; c++) {
                int k = static_cast<int>((i * cuts_per_save + c) % kKinds);
                if (points[k].empty())
                    continue;
                chosen.emplace_back(static_cast<Kind>(k),
                                    points[k][static_cast<std::size_t>(pick[k]++) % points[k].size()]);
            }
        }
        // Every eighth save carries on from the state its last cut left;
        // the others carry on from the completed save.
        const bool sticky = i % 8 == 7 && !chosen.empty();
        Outcome last = New;
        std::string last_text = new_text;
        for (const auto &[kind, p] : chosen) {
            rec_->restore(before);
            proof::Model scratch = model;
            nand_->arm_power_cut(p.k, p.tear);
            int r = save(i, scratch);
            nand_->arm_power_cut(-1);
            std::string got;
            Outcome o = restart_and_read(old_text, new_text, &got);
            // The boot after the cut saves too: whatever the cut left (a
            // torn block that reads -EBADMSG until erased included), the
            // save must find its block.  The flash is then put back as the
            // cut left it.
            if (o != Lost && o != Other) {
                // Its list: the one read back plus its own edit.
                proof::Model after_cut = o == Old ? model : next;
                wholelist::Expect<proof::Model> expect(after_cut);
                const bool flaky = tried % 4 == 3 && written >= 0;
                if (flaky) {
                    const long k = 1 + (tried / 4) % 3;
                    for (long n = 1; n <= k; n++) {
                        sim::Fault x = (tried / 4) % 2 ? sim::read_uncorrectable(written) : sim::read_fails_once(written);
                        x.once = false;
                        x.nth = n;
                        nand_->add_fault(x);
                    }
                    flaky_boots++;  // the save's load meets them first
                }
                expect.begin_open();
                rec_->begin_backup();
                int r2 = save(i + 1, expect.list());
                rec_->end_backup();
                nand_->clear_faults();
                expect.saved(r2, r2 == ENV_RING_REFUSED || r2 == -ENV_EAGAIN);
                saves_after_cut++;
                int err2 = 0;
                const std::string now = read_text(&err2);
                if (err2 || !expect.loaded(proof::Model::of_text(now))) {
                    lists_lost_after_cut++;
                    if (trouble.size() < 5) {
                        std::ostringstream s;
                        s << "save " << i << " cut " << kKindNames[kind] << " at unit " << p.k
                          << (flaky ? " (reads failing after it)" : "") << ": the save after the cut returned "
                          << r2 << " and a load gives \"" << now.substr(0, 80) << "\"";
                        if (!flaky || wholelist::kStrict)
                            trouble.push_back(s.str());
                    }
                }
                if (flaky && r2 != 0) {
                    // A read failed: the save may refuse (or fail when the
                    // only copy could not be read), and is counted.
                    (r2 == ENV_RING_REFUSED || r2 == -ENV_EAGAIN ? refused_reading : failed_reading)++;
                } else if (r2 != 0) {
                    refused_after_cut++;
                    if (trouble.size() < 5) {
                        std::ostringstream s;
                        s << "save " << i << " cut " << kKindNames[kind] << " at unit " << p.k
                          << ": the save after the cut returned " << r2 << "\n" << sim::log_text();
                        trouble.push_back(s.str());
                    }
                }
                rec_->restore(rec_->kept());
                stop();
                start();
            }
            if (o == Old && old_text == new_text && r == 0)
                o = New;  // a save that stores the same list again
            tried++;
            outcomes[kind][o]++;
            if (r == 0 && o != New)
                wrong_success++;
            if (r != 0 && o == New)
                failed_but_new++;
            bool fault = o == Other || (o == Lost && (!one_good || kind == Load || kind == Search ||
                                                      kind == BeforeErase || kind == Complete));
            if ((fault || (r == 0 && o != New)) && trouble.size() < 5) {
                std::ostringstream s;
                s << "save " << i << " cut " << kKindNames[kind] << " at unit " << p.k
                  << (p.tear == sim::Nand::Tear::Half ? " (torn)" : p.tear == sim::Nand::Tear::Ecc ? " (torn, -EBADMSG)" : "")
                  << ": result " << r << ", read back \"" << got.substr(0, 80)
                  << "\"";
                trouble.push_back(s.str());
            }
            ASSERT_EQ(sim::live_allocations(), live) << "leak after a cut";
            ASSERT_EQ(env_mod.env_devices[0].open_count, 0);
            last = o;
            last_text = got;
        }

        if (sticky) {
            if (last == Lost) {
                // The board would be re-flashed; carry on from a fresh copy.
                reseeds++;
                plant_copy(good_[0], model.entries(), static_cast<std::uint8_t>(last_seq));
            } else if (last == New) {
                model = next;
            }
            if (last == Other) {
                rec_->restore(after);
                model = next;
            }
        } else {
            rec_->restore(after);
            model = next;
            completed++;
        }
        ASSERT_EQ(read_text(), model.text()) << "save " << i;
    }

    long by[kOutcomes] = {};
    std::ostringstream kinds;
    for (int k = 0; k < kKinds; k++) {
        long n = 0;
        for (int o = 0; o < kOutcomes; o++) {
            by[o] += outcomes[k][o];
            n += outcomes[k][o];
        }
        kinds << (k ? "," : "") << kKindNames[k] << ":" << n;
    }
    std::ostringstream f;
    f << "powercut geometry=" << g.name << " blocks=" << g.blocks << " erase=" << g.erasesize / 1024
      << "K bad=" << g.bad.size() << " good=" << good_.size() << " saves=" << saves
      << " completed=" << completed << " seq_wraps=" << wraps << " cuts=" << tried
      << " old=" << by[Old] << " new=" << by[New] << " lost=" << by[Lost] << " other=" << by[Other]
      << " wrong_success=" << wrong_success << " reseeds=" << reseeds << " saves_after_cut=" << saves_after_cut
      << " refused_after_cut=" << refused_after_cut << " boots_with_reads_failing=" << flaky_boots
      << " refused_reading=" << refused_reading << " failed_reading=" << failed_reading
      << " lists_lost_after_cut=" << lists_lost_after_cut << " kinds=" << kinds.str();
    proof::figure(f.str());

    for (const auto &t : trouble)
        ADD_FAILURE() << t;
    EXPECT_EQ(by[Other], 0) << "an environment that is neither the old nor the new one";
    EXPECT_EQ(wrong_success, 0) << "a save reported success but did not store";
    EXPECT_EQ(failed_but_new, 0) << "a save reported failure but stored";
    EXPECT_EQ(refused_after_cut, 0) << "a save after a cut failed";
    if (wholelist::kStrict) {
        EXPECT_EQ(lists_lost_after_cut, 0) << "a save after a cut saved on another list than the one loaded";
    }
    if (one_good) {
        // The loss the saving rules describe: a cut between the erase of
        // the only copy and the end of the new write.  It must show.
        long exposed = 0;
        for (int k : {InErase, InEraseEcc, AfterErase, InWrite, TornWrite, TornWriteEcc})
            exposed += outcomes[k][Old] + outcomes[k][New] + outcomes[k][Lost];
        if (exposed > 0) {
            EXPECT_GT(by[Lost], 0);
        }
        for (int k : {Load, Search, BeforeErase, Complete})
            EXPECT_EQ(outcomes[k][Lost], 0) << kKindNames[k];
    } else {
        EXPECT_EQ(by[Lost], 0) << "environment lost with " << good_.size() << " good blocks";
    }
    // Every kind of cut was tried.
    for (int k = 0; k < kKinds; k++) {
        long n = 0;
        for (int o = 0; o < kOutcomes; o++)
            n += outcomes[k][o];
        EXPECT_GT(n, 0) << "no cut of kind " << kKindNames[k];
    }
}

INSTANTIATE_TEST_SUITE_P(Geometries, PowerCut, ::testing::Values(
    Geometry{"1x16K", 1, kErase16K, {}},
    Geometry{"1x128K", 1, kErase128K, {}},
    Geometry{"2x16K", 2, kErase16K, {}},
    Geometry{"2x128K", 2, kErase128K, {}},
    Geometry{"2x128K_bad1", 2, kErase128K, {1}},
    Geometry{"3x16K", 3, kErase16K, {}},
    Geometry{"3x128K", 3, kErase128K, {}},
    Geometry{"3x16K_bad0", 3, kErase16K, {0}},
    Geometry{"8x16K", 8, kErase16K, {}},
    Geometry{"8x128K", 8, kErase128K, {}},
    Geometry{"8x128K_bad2", 8, kErase128K, {2, 5}},
    Geometry{"64x16K", 64, kErase16K, {}},
    Geometry{"64x128K", 64, kErase128K, {}},
    Geometry{"64x16K_bad5", 64, kErase16K, {0, 7, 8, 33, 63}},
    Geometry{"249x16K", 249, kErase16K, {}, true},
    Geometry{"256x16K", 256, kErase16K, {}, true},
    Geometry{"258x16K_bad2", 260, kErase16K, {0, 131}, true},
    Geometry{"1024x16K", 1024, kErase16K, {}, true}),
    [](const auto &info) { return std::string(info.param.name); });

}  // namespace
