// The chaos suite: seeded random step lists over the recording test driver on
// the CDC ACM model with selective suspend on, each on a fresh machine. A
// failing list is shrunk and printed as a line to replay:
//   TX47_CHAOS_REPLAY="open read unplug ..." chaos_tests --gtest_filter=ChaosLocal.*
// TX47_CHAOS_SEEDS=n (and TX47_CHAOS_FIRST_SEED) runs n more seeds locally.
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "tests/chaos/chaos_run.h"
#include "tests/chaos/chaos_seeds.h"

namespace {

constexpr size_t kStepsPerSeed = 30;
constexpr int kCiSeeds = 64;

const chaos::Suite kSuite = {chaos::Target::TestDriver, kStepsPerSeed, uint64_t(kCiSeeds + 1),
                             "chaos_tests --gtest_filter=ChaosLocal.Replay"};

class ChaosSeed : public ::testing::TestWithParam<int> {};

TEST_P(ChaosSeed, RunsCleanly) { chaos::RunSeed(kSuite, uint64_t(GetParam())); }

INSTANTIATE_TEST_SUITE_P(Ci, ChaosSeed, ::testing::Range(1, kCiSeeds + 1));

// Lists that once failed, shrunk, kept as they were found.
struct Row {
    const char *name;
    const char *steps;
};

void PrintTo(const Row &row, std::ostream *out) { *out << row.steps; }

class ChaosRegression : public ::testing::TestWithParam<Row> {};

TEST_P(ChaosRegression, RunsCleanly) {
    chaos::Steps steps;
    std::string error;
    ASSERT_TRUE(chaos::Parse(GetParam().steps, &steps, &error)) << error;
    const chaos::Outcome outcome = chaos::Run(steps);
    EXPECT_FALSE(outcome.failed) << outcome.why;
}

const Row kRows[] = {
    // A query-stop whose 100 ms wait meets the second quiet interval: the idle
    // power-down's drain and the query's drain waited for each other.
    {"QueryStopMeetsIdlePowerDown", "idle:1950 rebalance"},
    // The power-up's work item could not be had: the resume of the
    // query-remove waited for a power event only a stop bit would have set.
    {"ResumeWhosePowerUpCannotQueueItsWorker", "fault:QXgz:5 idle:2500 query-remove"},
    {"RemoveWhosePowerUpCannotQueueItsWorker", "idle:4000 fault:QXgz:1 remove"},
    // The same during a system sleep, where a later power request had
    // cleared the resume bit before the power-up ended.
    {"SleepWhosePowerUpCannotQueueItsWorker", "idle:4000 fault:QXgz:5 sleep"},
    // A create that finds the device suspended while the driver cannot get
    // the IRP of its D0 request: the resume waited for an idle request the
    // stack was never told to end.
    {"CreateWhoseResumeCannotAskForD0", "idle:2500 fault:Irp:1 open"},
};

INSTANTIATE_TEST_SUITE_P(Found, ChaosRegression, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<Row> &info) { return std::string(info.param.name); });

TEST(ChaosSteps, PrintAndParseAgree) {
    for (uint64_t seed = 1; seed <= 20; ++seed) {
        const chaos::Steps steps = chaos::Generate(seed, kStepsPerSeed);
        chaos::Steps parsed;
        std::string error;
        ASSERT_TRUE(chaos::Parse(chaos::Text(steps), &parsed, &error)) << error;
        EXPECT_EQ(chaos::Text(parsed), chaos::Text(steps));
    }
    chaos::Steps steps;
    std::string error;
    EXPECT_FALSE(chaos::Parse("open jump", &steps, &error));
    EXPECT_FALSE(chaos::Parse("fault:Ob:1", &steps, &error)) << "only the driver's own tags and its IRPs";
    EXPECT_FALSE(chaos::Parse("idle", &steps, &error));
}

// Local exploration and replay; they do nothing unless the variables are set.
TEST(ChaosLocal, Replay) { chaos::ReplayFromEnvironment(kSuite); }

TEST(ChaosLocal, MoreSeeds) { chaos::MoreSeedsFromEnvironment(kSuite); }

}  // namespace
