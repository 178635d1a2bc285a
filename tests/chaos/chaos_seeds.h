// What both chaos suites do with a seed or a replayed line: run it, and for a
// failing list report why it failed, its shortest failing form and the line
// that replays it; and the local runs the environment asks for.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "tests/chaos/chaos_run.h"

namespace chaos {

struct Suite {
    Target target;
    size_t stepsPerSeed;
    uint64_t firstLocalSeed;  // the first seed after the fixed ones
    const char *replay;       // the command that replays TX47_CHAOS_REPLAY
};

inline std::string Report(const Suite &suite, const Steps &failing, const Outcome &outcome) {
    const Steps shortest = Shrink(failing, suite.target);
    const Outcome again = Run(shortest, suite.target);
    return "failed: " + outcome.why + "\nshortest failing list (" + std::to_string(shortest.size()) +
           " steps), replay with:\n  TX47_CHAOS_REPLAY=\"" + Text(shortest) + "\" " + suite.replay +
           "\nwhich fails with: " + again.why;
}

inline void RunSeed(const Suite &suite, uint64_t seed) {
    const Steps steps = Generate(seed, suite.stepsPerSeed, suite.target);
    const Outcome outcome = Run(steps, suite.target);
    if (outcome.failed) ADD_FAILURE() << "seed " << seed << " " << Report(suite, steps, outcome);
}

// The list in TX47_CHAOS_REPLAY; skipped without it.
inline void ReplayFromEnvironment(const Suite &suite) {
    const char *line = std::getenv("TX47_CHAOS_REPLAY");
    if (line == nullptr) GTEST_SKIP() << "TX47_CHAOS_REPLAY not set";
    Steps steps;
    std::string error;
    ASSERT_TRUE(Parse(line, &steps, &error)) << error;
    const Outcome outcome = Run(steps, suite.target);
    EXPECT_FALSE(outcome.failed) << outcome.why;
}

// TX47_CHAOS_SEEDS more seeds from TX47_CHAOS_FIRST_SEED; skipped without them.
inline void MoreSeedsFromEnvironment(const Suite &suite) {
    const char *count = std::getenv("TX47_CHAOS_SEEDS");
    if (count == nullptr) GTEST_SKIP() << "TX47_CHAOS_SEEDS not set";
    const char *first = std::getenv("TX47_CHAOS_FIRST_SEED");
    const uint64_t from = first ? std::strtoull(first, nullptr, 10) : suite.firstLocalSeed;
    const uint64_t n = std::strtoull(count, nullptr, 10);
    for (uint64_t seed = from; seed < from + n; ++seed) RunSeed(suite, seed);
}

}  // namespace chaos
