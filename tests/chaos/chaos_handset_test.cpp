// The chaos runs on the product: seeded random step lists over tx47bus on
// the composite handset with tx47mdm, tx47diag and tx47kmmo on its children,
// driven through their COM ports as a terminal drives them, with stalls and
// transaction errors from the handset, sleeps, idle time and surprise
// removals, each on a fresh machine. A failing list is shrunk and printed as
// a line to replay:
//   TX47_CHAOS_REPLAY="open@1 read@1:64 unplug ..." chaos_handset_tests --gtest_filter=HandsetChaosLocal.Replay
// TX47_CHAOS_SEEDS=n (and TX47_CHAOS_FIRST_SEED) runs n more seeds locally.
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "tests/chaos/chaos_run.h"
#include "tests/chaos/chaos_seeds.h"

namespace {

constexpr size_t kStepsPerSeed = 30;
constexpr int kCiSeeds = 128;

const chaos::Suite kSuite = {chaos::Target::Handset, kStepsPerSeed, uint64_t(kCiSeeds + 1),
                             "chaos_handset_tests --gtest_filter=HandsetChaosLocal.Replay"};

class HandsetChaosSeed : public ::testing::TestWithParam<int> {};

TEST_P(HandsetChaosSeed, RunsCleanly) { chaos::RunSeed(kSuite, uint64_t(GetParam())); }

INSTANTIATE_TEST_SUITE_P(Ci, HandsetChaosSeed, ::testing::Range(1, kCiSeeds + 1));

// Lists that once failed, shrunk, kept as they were found; a seed names the
// interleaving that found them.
struct Row {
    const char *name;
    const char *steps;
    uint64_t interleaveSeed;
};

void PrintTo(const Row &row, std::ostream *out) { *out << row.steps; }

class HandsetChaosRegression : public ::testing::TestWithParam<Row> {};

TEST_P(HandsetChaosRegression, RunsCleanly) {
    chaos::Steps steps;
    std::string error;
    ASSERT_TRUE(chaos::Parse(GetParam().steps, &steps, &error)) << error;
    const chaos::Outcome outcome = chaos::Run(steps, chaos::Target::Handset, GetParam().interleaveSeed);
    EXPECT_FALSE(outcome.failed) << outcome.why;
}

const Row kRows[] = {
    // A write failed on the wire as the handset went: the modem's deferred
    // OUT-pipe reset ran after the surprise removal and the bus passed it
    // to the gone device.
    {"PipeResetAfterTheBusWasToldTheDeviceIsGone", "usb-fail:1 open write:1 unplug", 0},
    // A line-coding request waiting in the bus queue behind one on the wire
    // was started on the gone device when the first one's answer came.
    {"QueuedRequestAfterTheBusWasToldTheDeviceIsGone", "open idle:3130 baud:300 baud:115200 unplug", 0},
    // The surprise removal's reader kill cleared the OUT pipe on one
    // processor between the write completion's check of it and its use.
    {"WritePipeResetMeetsTheReaderKill", "open idle:2720 usb-fail:1 data:1 write:4232 unplug", 14},
    // After a resume the modem's line-state request and the high-speed
    // port's pipe reset reached the hub on the two processors at once; the
    // stack took the first to the wire before its cancel routine was set and
    // never completed it, so the DTR request behind it hung.
    {"ControlRequestsMeetAtTheHubAfterAResume",
     "open@2 idle:2490 open open@1 close@1 write@2:7730 idle:34910 dtr:1", 32},
};

INSTANTIATE_TEST_SUITE_P(Found, HandsetChaosRegression, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<Row> &info) { return std::string(info.param.name); });

TEST(HandsetChaosSteps, PrintAndParseAgree) {
    for (uint64_t seed = 1; seed <= 20; ++seed) {
        const chaos::Steps steps = chaos::Generate(seed, kStepsPerSeed, chaos::Target::Handset);
        chaos::Steps parsed;
        std::string error;
        ASSERT_TRUE(chaos::Parse(chaos::Text(steps), &parsed, &error)) << error;
        EXPECT_EQ(chaos::Text(parsed), chaos::Text(steps));
    }
    chaos::Steps steps;
    std::string error;
    EXPECT_FALSE(chaos::Parse("open@3", &steps, &error)) << "the handset has three ports";
    EXPECT_FALSE(chaos::Parse("open@", &steps, &error));
    EXPECT_FALSE(chaos::Parse("baud@1", &steps, &error)) << "a baud rate step names its rate";
    EXPECT_FALSE(chaos::Parse("read@1:x", &steps, &error));
    EXPECT_FALSE(chaos::Parse("close@1:4", &steps, &error));
    ASSERT_TRUE(chaos::Parse("open@2 read@2:65 read@2", &steps, &error)) << error;
    ASSERT_EQ(steps.size(), 3u);
    EXPECT_EQ(steps[1].port, 2u);
    EXPECT_EQ(steps[1].arg, 65u);
    EXPECT_EQ(steps[2].arg, 0u) << "a read without a size reads the default";
}

// Local exploration and replay; they do nothing unless the variables are set.
TEST(HandsetChaosLocal, Replay) { chaos::ReplayFromEnvironment(kSuite); }

TEST(HandsetChaosLocal, MoreSeeds) { chaos::MoreSeedsFromEnvironment(kSuite); }

}  // namespace
