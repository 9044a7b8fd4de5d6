// Contention: many threads mixing opens, reads, writes and the exported
// calls.  Never two holders of the record at once, every refusal a busy
// refusal, and every completed read equal to some environment that a save
// stored.  Meant to be run under ThreadSanitizer as well (the suites are
// named Contention* so a gtest filter selects them).
#include <atomic>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "envtest.h"
#include "proof.h"

using namespace envtest;

namespace {

// A flash device that notes, as text, every environment a save stores.
class Watcher : public sim::PassThrough {
public:
    // The Nand is passed by reference and not owned, so it has to outlive the watcher.
    explicit Watcher(sim::Nand &nand) : PassThrough(nand) {}
    int write(std::int64_t to, std::size_t len, std::size_t *retlen, const std::uint8_t *buf) override
    {
        // The write goes down first and is noted only if it succeeded at full image length, so
        // shorter writes never count as saves. The note is taken before the caller gets its result
        // back, so the text is in the set before the saving thread can give up the record and let
        // a reader see it.
        int r = PassThrough::write(to, len, retlen, buf);
        if (r == 0 && len == ENV_IMAGE_SIZE)
            note(reinterpret_cast<const char *>(buf + ENV_DATA_OFFSET));
        return r;
    }
    void note(const char *data)
    {
        std::string t;
        for (const auto &e : entries_of(data))
            t += e + "\n";
        // An empty environment reads back as a single newline, so it is stored in that form;
        // otherwise a correct read of it would find no match.
        if (t.empty())
            t = "\n";
        // Locked only once the text is built, so the mutex covers just the insert and the count,
        // which change together.
        std::lock_guard<std::mutex> g(mu_);
        stored_.insert(t);
        saves_++;
    }
    bool stored(const std::string &t)
    {
        std::lock_guard<std::mutex> g(mu_);
        return stored_.count(t) != 0;
    }
    long saves()
    {
        std::lock_guard<std::mutex> g(mu_);
        return saves_;
    }

private:
    std::mutex mu_;
    std::set<std::string> stored_;
    long saves_ = 0;
};

// Runs the module on a flash wrapped in a Watcher, starting from one planted environment.
class Contention : public EnvTest {
protected:
    void SetUp() override
    {
        EnvTest::SetUp();
        make_flash(8, kErase16K);
        auto img = make_image({"bootcmd=run boot"}, 1);
        put_raw(0, img);
        watcher_ = std::make_unique<Watcher>(*nand_);
        // The image was planted before the watcher existed, so it is noted by hand. Without this,
        // a read made before the first save would count as stale. It also means saves() starts at
        // 1, not 0.
        watcher_->note(reinterpret_cast<const char *>(img.data() + ENV_DATA_OFFSET));
        sim::install_mtd(1, watcher_.get());
        start();
    }
    std::unique_ptr<Watcher> watcher_;
};

// Shared by all the workers, hence the atomics. held counts successful file opens and exported
// calls alike, busy counts refusals, and stale counts reads whose text matches no stored
// environment.
struct Tally {
    std::atomic<long> ops{0}, held{0}, busy{0}, unexpected{0}, double_holders{0}, reads{0}, stale{0};
};

TEST_F(Contention, ThreadsMixingEveryKindOfUse)
{
    const int threads = 6;
    const long iterations = 150 * proof::scale();
    Tally t;
    std::atomic<int> holders{0};
    std::atomic<long> generation{0};
    std::mutex mu;
    std::vector<std::string> bad_reads;

    auto holding = [&] {
        // fetch_add returns the count before the increment, so anything but 0 means another device
        // holder is already inside.
        if (holders.fetch_add(1) != 0)
            t.double_holders++;
        // Raised once per device hold and never lowered, so two equal readings mean that no
        // increment fell between them.
        generation++;
        t.held++;
    };
    // Must run before sim::release. In the other order, a second thread could open the freed
    // record while this one was still counted, and a correct handover would show up as two
    // holders.
    auto letting_go = [&] { holders.fetch_sub(1); };
    auto check_read = [&](const std::string &text) {
        t.reads++;
        // File readers get here after releasing the record, when newer saves may already have
        // landed. That does no harm, because the set only grows and older texts stay in it.
        if (!watcher_->stored(text)) {
            t.stale++;
            std::lock_guard<std::mutex> g(mu);
            // Keeps three samples of at most 200 characters, so a broad failure doesn't flood the
            // output; stale still has the full number.
            if (bad_reads.size() < 3)
                bad_reads.push_back(text.substr(0, 200));
        }
    };
    // An exported call that succeeded while a device holder held the
    // record for the whole call would be a second holder.
    auto around_call = [&](auto call) {
        int h1 = holders.load();
        long g1 = generation.load();
        int r = call();
        int h2 = holders.load();
        long g2 = generation.load();
        // A negative result is a refusal or a failure and isn't judged. Nor is a success where
        // either sample saw no device holder or the generation moved, since the call may then have
        // run in a gap between two holds.
        if (r >= 0 && h1 == 1 && h2 == 1 && g1 == g2)
            t.double_holders++;
        return r;
    };

    auto worker = [&](int id) {
        // Each thread has its own generator, because a shared mt19937 would itself be a data race.
        // The seeds are fixed, but the read chunk is drawn only after a successful open, so later
        // choices still depend on timing.
        std::mt19937 rng(1234u + static_cast<unsigned>(id));
        for (long i = 0; i < iterations; i++) {
            t.ops++;
            // Unique to one iteration of one thread, such as 3_17, so each successful write stores
            // a value that no other write produces.
            const std::string tag = std::to_string(id) + "_" + std::to_string(i);
            // Half of the draws open a device file (one reading, two writing) and half go to the
            // three exported calls.
            switch (rng() % 6) {
            case 0: {
                env_file f;
                env_inode in;
                int r = sim::open(1, ENV_FMODE_READ, f, in);
                if (r) {
                    (r == -ENV_EBUSY ? t.busy : t.unexpected)++;
                    break;
                }
                holding();
                std::string text;
                char buf[64];
                // Between 1 and 64 bytes, so a text is usually gathered over several reads while
                // the file stays open. Another thread's save slipping in between would give a
                // mixed text that was never stored.
                const std::size_t chunk = 1 + rng() % sizeof buf;
                env_ssize_t n;
                while ((n = sim::read(f, buf, chunk)) > 0)
                    text.append(buf, static_cast<std::size_t>(n));
                if (n < 0)
                    t.unexpected++;
                letting_go();
                sim::release(f, in);
                check_read(text);
                break;
            }
            case 1:
            case 2: {
                const unsigned minor = rng() % 2 ? 2 : 3;
                env_file f;
                env_inode in;
                int r = sim::open(minor, ENV_FMODE_WRITE, f, in);
                if (r) {
                    (r == -ENV_EBUSY ? t.busy : t.unexpected)++;
                    break;
                }
                holding();
                std::string text = "t" + std::to_string(id) + "=" + tag + "\n";
                // The u names are shared: with six threads, 1 and 4 both set u1. Both lines go
                // down in one write and one save, so a read showing just one of the new values
                // would match no stored text.
                if (minor == 3)
                    text += "u" + std::to_string(id % 3) + "=" + tag + "\n";
                if (sim::write(f, text.data(), text.size()) != static_cast<env_ssize_t>(text.size()))
                    t.unexpected++;
                letting_go();
                sim::release(f, in);
                break;
            }
            case 3: {
                std::vector<char> buf(ENV_DATA_SIZE);
                int r = around_call([&] { return ReadEnv(buf.data(), static_cast<int>(buf.size())); });
                // Here -1 is counted as the busy refusal and other negative values as unexpected;
                // zero or more is the length of the text.
                if (r == -1) {
                    t.busy++;
                } else if (r < 0) {
                    t.unexpected++;
                } else {
                    t.held++;
                    check_read(std::string(buf.data(), static_cast<std::size_t>(r)));
                }
                break;
            }
            case 4: {
                char v[64];
                int r = around_call([&] { return ReadEnvVar("bootcmd", v, sizeof v); });
                if (r == -1) {
                    // No worker ever sets bootcmd, so a successful lookup must give the planted
                    // value however many saves have gone by.
                    t.busy++;
                } else if (r != 0 || std::string(v) != "run boot") {
                    t.unexpected++;
                } else {
                    t.held++;
                }
                break;
            }
            default: {
                // w0 and w1 are each contested by three threads, and the text carries no newline,
                // unlike the lines written through a file.
                std::string text = "w" + std::to_string(id % 2) + "=" + tag;
                int r = around_call([&] { return WriteEnvVar(text.c_str()); });
                if (r == -1)
                    t.busy++;
                else if (r != 0)
                    t.unexpected++;
                else
                    t.held++;
                break;
            }
            }
        }
    };

    std::vector<std::thread> pool;
    for (int id = 0; id < threads; id++)
        pool.emplace_back(worker, id);
    for (auto &th : pool)
        th.join();

    std::ostringstream f;
    f << "contention threads=" << threads << " ops=" << t.ops << " held=" << t.held << " busy=" << t.busy
      << " saves=" << watcher_->saves() << " reads_checked=" << t.reads << " double_holders=" << t.double_holders
      << " reads_not_stored=" << t.stale << " unexpected=" << t.unexpected;
    proof::figure(f.str());
    EXPECT_EQ(t.double_holders, 0);
    EXPECT_EQ(t.unexpected, 0);
    EXPECT_EQ(t.stale, 0);
    for (const auto &r : bad_reads)
        ADD_FAILURE() << "read an environment no save stored: " << r;
    // Guards against an empty pass: if every attempt had been refused, the checks above would hold
    // without testing anything.
    EXPECT_GT(t.held, 0);
    EXPECT_EQ(env_mod.env_devices[0].open_count, 0);
    EXPECT_EQ(sim::open_files(), 0);
}

// Several threads reading through one open file: every byte of the text is
// handed out exactly once.
TEST_F(Contention, ThreadsSharingOneReadFile)
{
    // Values of 1 to 40 characters make 1,011 bytes of text; with the 17 of the bootcmd line, the
    // readers share 1,028 bytes.
    std::string want;
    for (int i = 1; i <= 40; i++)
        want += "v" + std::to_string(i) + "=" + std::string(static_cast<std::size_t>(i), 'x') + "\n";
    {
        env_file f;
        env_inode in;
        ASSERT_EQ(sim::open(3, ENV_FMODE_WRITE, f, in), 0);
        ASSERT_EQ(sim::write(f, want.data(), want.size()), static_cast<env_ssize_t>(want.size()));
        sim::release(f, in);
    }
    want = "bootcmd=run boot\n" + want;
    for (long round = 0; round < 5 * proof::scale(); round++) {
        env_file f;
        env_inode in;
        ASSERT_EQ(sim::open(1, ENV_FMODE_READ, f, in), 0);
        std::mutex mu;
        std::multiset<char> got;
        std::atomic<long> total{0};
        std::vector<std::thread> pool;
        // The four threads ask for 1, 2, 3 and 1 bytes at a time, which keeps within the
        // three-byte buffer and makes their reads interleave unevenly.
        for (int id = 0; id < 4; id++) {
            pool.emplace_back([&, id] {
                char buf[3];
                env_ssize_t n;
                // Straight to the module's read: the simulated file layer
                // checks the position outside any lock, which is its own
                // business; the module moves it under its table lock.
                while ((n = env_fops.read(&f, buf, 1 + static_cast<std::size_t>(id) % 3, &f.pos)) > 0) {
                    total += n;
                    std::lock_guard<std::mutex> g(mu);
                    got.insert(buf, buf + n);
                }
            });
        }
        for (auto &th : pool)
            th.join();
        sim::release(f, in);
        // The order in which threads receive bytes is unknown, so the text can't be compared
        // directly. The total shows bytes lost or handed out twice, and the multiset shows whether
        // they were the right ones.
        EXPECT_EQ(total.load(), static_cast<long>(want.size()));
        EXPECT_TRUE(got == std::multiset<char>(want.begin(), want.end()));
        EXPECT_EQ(f.pos, static_cast<env_loff_t>(want.size()));
    }
}

// Several threads writing whole lines through one bulk file: every line is
// set and every write saves once.
TEST_F(Contention, ThreadsSharingOneBulkFile)
{
    env_file f;
    env_inode in;
    ASSERT_EQ(sim::open(3, ENV_FMODE_WRITE, f, in), 0);
    // A baseline is needed because the fixture has already counted the planted image as one save.
    const long before = watcher_->saves();
    const int threads = 4, per = 10;
    std::atomic<long> bad{0};
    std::vector<std::thread> pool;
    for (int id = 0; id < threads; id++) {
        pool.emplace_back([&, id] {
            for (int i = 0; i < per; i++) {
                // Each line goes down in a single write, since bulk text without its newline is
                // dropped rather than kept for the next write.
                std::string line = "s" + std::to_string(id) + "_" + std::to_string(i) + "=" + std::to_string(i) + "\n";
                if (sim::write(f, line.data(), line.size()) != static_cast<env_ssize_t>(line.size()))
                    bad++;
            }
        });
    }
    for (auto &th : pool)
        th.join();
    sim::release(f, in);
    EXPECT_EQ(bad.load(), 0);
    EXPECT_EQ(watcher_->saves() - before, threads * per);
    // Read only after the release, because the open file would make this second open busy.
    std::string text = read_text();
    for (int id = 0; id < threads; id++)
        for (int i = 0; i < per; i++)
            EXPECT_NE(text.find("s" + std::to_string(id) + "_" + std::to_string(i) + "=" + std::to_string(i) + "\n"),
                      std::string::npos);
}

}  // namespace
