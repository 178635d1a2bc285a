// The fixture every simulated-machine test derives from: a fresh machine per
// test, and a failure for every verifier violation the test did not take or
// waive.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "sim/machine.h"

namespace sim::test {

class MachineTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    virtual MachineSettings Settings() const { return {}; }

    Machine &machine() { return *machine_; }
    // Takes the violations of one check and expects exactly `count` of them.
    void ExpectViolation(const std::string &check, size_t count = 1);

private:
    std::unique_ptr<Machine> machine_;
};

// Relative due time / time-out in 100 ns units, as the kernel takes it.
inline LARGE_INTEGER RelativeMs(int64_t ms) {
    LARGE_INTEGER li;
    li.QuadPart = -ms * int64_t(kMillisecond);
    return li;
}

}  // namespace sim::test
