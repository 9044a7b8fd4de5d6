// The load-time parameter mtd: a device number or an MTD name, chosen at
// start-up, with refusals for names that match no device or several.
#include <memory>
#include <vector>

#include "envtest.h"

using namespace envtest;

namespace {

// The board: devices by number with their names; each has a size of its
// own (number + 2 blocks), so the block count shows which one was taken.
struct Dev {
    int num;
    const char *name;
};
const std::vector<Dev> kBoard = {
    {0, "boot"}, {1, "NAND simulator partition 1"}, {2, "env"}, {3, "dup"},
    {5, "dup"}, {6, "1x"}, {7, "environment"}, {8, "en"}, {9, "Env"},
};

struct SelectCase {
    const char *name;
    const char *sel;
    int result;
    int num;           // the device taken, when result is 0
    const char *line;  // the log line at level 1 (start-up) or 0 (refusal)
};

class MtdSelect : public EnvTest, public ::testing::WithParamInterface<SelectCase> {
protected:
    void SetUp() override
    {
        EnvTest::SetUp();
        saved_ = mtd_select;
        for (const auto &d : kBoard) {
            devs_.push_back(std::make_unique<sim::Nand>((d.num + 2ull) * kErase128K, kErase128K, 2048, d.name));
            sim::install_mtd(d.num, devs_.back().get());
        }
    }
    void TearDown() override
    {
        mtd_select = saved_;
        for (const auto &d : kBoard)
            sim::install_mtd(d.num, nullptr);
        EnvTest::TearDown();
    }
    char *saved_ = nullptr;
    std::vector<std::unique_ptr<sim::Nand>> devs_;
};

TEST_P(MtdSelect, TakesTheNamedDeviceOrRefuses)
{
    const auto &c = GetParam();
    std::string sel = c.sel;
    mtd_select = sel.data();
    set_level(1);
    int r = env_init();
    EXPECT_EQ(r, c.result) << sim::log_text();
    EXPECT_TRUE(log_has(c.line)) << sim::log_text();
    if (r == 0) {
        EXPECT_EQ(env_mod.store.num_blocks, c.num + 2);
        EXPECT_EQ(sim::mtd_users(), 1);
        // The nodes name the device taken, however it was chosen.
        EXPECT_EQ(sim::chrdev().nodes_mtd, c.num);
        env_exit();
    }
    expect_nothing_held();
}

INSTANTIATE_TEST_SUITE_P(Table, MtdSelect, ::testing::Values(
    SelectCase{"DefaultIsDeviceOne", "1", 0, 1,
               "env_init: got mtd1 NAND simulator partition 1 size 0x60000 erase 0x20000"},
    SelectCase{"Number", "2", 0, 2, "env_init: got mtd2 env size 0x80000 erase 0x20000"},
    SelectCase{"NumberZero", "0", 0, 0, "env_init: got mtd0 boot size 0x40000 erase 0x20000"},
    SelectCase{"LeadingZeros", "007", 0, 7, "env_init: got mtd7 environment size 0x120000 erase 0x20000"},
    SelectCase{"Name", "env", 0, 2, "env_init: got mtd2 env size 0x80000 erase 0x20000"},
    SelectCase{"NameWithBlanks", "NAND simulator partition 1", 0, 1,
               "env_init: got mtd1 NAND simulator partition 1 size 0x60000 erase 0x20000"},
    SelectCase{"DigitsThenTextIsAName", "1x", 0, 6, "env_init: got mtd6 1x size 0x100000 erase 0x20000"},
    SelectCase{"AbsentNumber", "4", -ENV_ENODEV, 0, "env_init: failed to get MTD device 4"},
    SelectCase{"LargestNumber", "2147483647", -ENV_ENODEV, 0, "env_init: failed to get MTD device 2147483647"},
    SelectCase{"NumberTooLarge", "2147483648", -ENV_ENODEV, 0,
               "env_init: mtd=2147483648: no such MTD device number"},
    SelectCase{"NoSuchName", "spare", -ENV_ENODEV, 0, "env_init: no MTD device named \"spare\""},
    SelectCase{"NamesAreWholeAndExact", "en v", -ENV_ENODEV, 0, "env_init: no MTD device named \"en v\""},
    SelectCase{"NoPrefixMatch", "envi", -ENV_ENODEV, 0, "env_init: no MTD device named \"envi\""},
    SelectCase{"CaseCounts", "ENV", -ENV_ENODEV, 0, "env_init: no MTD device named \"ENV\""},
    SelectCase{"NegativeIsAName", "-1", -ENV_ENODEV, 0, "env_init: no MTD device named \"-1\""},
    SelectCase{"SeveralNamed", "dup", -ENV_EINVAL, 0,
               "env_init: 2 MTD devices are named \"dup\": choose one by number (mtd=N)"},
    SelectCase{"Empty", "", -ENV_EINVAL, 0, "env_init: mtd= names no flash device"}),
    [](const auto &info) { return std::string(info.param.name); });

// Devices that come and go during a test, taken away again (and mtd=
// put back) however the test ends.
class MtdMoment : public EnvTest {
protected:
    void SetUp() override
    {
        EnvTest::SetUp();
        saved_ = mtd_select;
    }
    void TearDown() override
    {
        sim::install_mtd(4, nullptr);
        sim::install_mtd(12, nullptr);
        mtd_select = saved_;
        EnvTest::TearDown();
    }
    char *saved_ = nullptr;
    std::string sel_ = "env";
    sim::Nand a_{4 * kErase128K, kErase128K, 2048, "env"}, b_{4 * kErase128K, kErase128K, 2048, "env"};
};

// A name is looked up over the devices there are now: one that goes away
// is no longer found, one that comes is.
TEST_F(MtdMoment, MtdSelectSeesTheDevicesOfTheMoment)
{
    mtd_select = sel_.data();
    int num = -1;
    EXPECT_EQ(env_mtd_find_by_name("env", &num), 0);
    EXPECT_EQ(num, -1) << "left alone when nothing matches";
    EXPECT_EQ(env_init(), -ENV_ENODEV);

    sim::install_mtd(12, &a_);
    sim::install_mtd(4, &b_);
    EXPECT_EQ(env_mtd_find_by_name("env", &num), 2);
    EXPECT_EQ(num, 4) << "the lowest number";
    EXPECT_EQ(env_init(), -ENV_EINVAL);
    sim::install_mtd(4, nullptr);
    EXPECT_EQ(env_mtd_find_by_name("env", &num), 1);
    EXPECT_EQ(num, 12);
    ASSERT_EQ(env_init(), 0);
    env_exit();
}

}  // namespace
