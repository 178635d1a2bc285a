// Ends a fuzz input's simulated machine: its end-of-run checks, and any
// verifier finding aborts like a sanitizer finding, so libFuzzer keeps the
// input.
#pragma once

#include <cstdio>
#include <cstdlib>

#include "sim/machine.h"

namespace fuzzsupport {

inline void FinishAndAbortOnFindings(sim::Machine &machine) {
    machine.Finish();
    const auto findings = machine.Verify().Unwaived();
    if (findings.empty()) return;
    for (const auto &v : findings) std::fprintf(stderr, "verifier: %s: %s\n", v.check.c_str(), v.message.c_str());
    std::abort();
}

}  // namespace fuzzsupport
