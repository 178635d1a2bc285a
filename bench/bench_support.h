// What every benchmark does at the end of its machine's run: the machine's
// own end-of-run checks, and the benchmark marked as failed if the verifier
// found anything, so a fast but wrong run never shows as a result.
#pragma once

#include <benchmark/benchmark.h>

#include <string>

#include "sim/machine.h"

namespace bench {

inline void FinishClean(sim::Machine &machine, benchmark::State &state) {
    machine.Finish();
    const auto findings = machine.Verify().Unwaived();
    if (!findings.empty()) state.SkipWithError(("verifier: " + findings.front().check).c_str());
}

}  // namespace bench
