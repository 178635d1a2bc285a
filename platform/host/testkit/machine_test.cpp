#include "testkit/machine_test.h"

#include <cstdio>

namespace sim::test {

void MachineTest::SetUp() { machine_ = std::make_unique<Machine>(Settings()); }

void MachineTest::TearDown() {
    try {
        machine_->Finish();
    } catch (const Deadlock &d) {
        ADD_FAILURE() << d.what();
    }
    for (const auto &v : machine_->Verify().Unwaived()) ADD_FAILURE() << "verifier: " << v.check << ": " << v.message;
    if (HasFailure() && machine_->Interleaved())
        std::printf("two processors, interleaving seed %llu: TX47_INTERLEAVE_SEED=%llu replays this test\n",
                    static_cast<unsigned long long>(machine_->Seed()), static_cast<unsigned long long>(machine_->Seed()));
    machine_.reset();
}

void MachineTest::ExpectViolation(const std::string &check, size_t count) {
    auto taken = machine_->Verify().Take(check);
    EXPECT_EQ(taken.size(), count) << "violations of " << check << "\n" << machine_->Verify().Describe();
}

}  // namespace sim::test
