// What the discovery and removal doubles of the main-flow tests do, set per
// test on the machine: which lists the discovery fills, which switches the
// product key brings, what the pre-checks find, whether the worker needs a
// restart.
#pragma once

#include <string>

#include "sim/machine.h"

namespace uninstall_test {

struct FakeInstallation : sim::Service {
    explicit FakeInstallation(sim::Machine &) {}
    bool recordVidPids = false;   // the product key names none: the record's list is used
    std::string keySwitches;      // the product key's UninstallerCmdLineSwitch
    bool compatibleDriver = false;
    unsigned productDevices = 0;
    bool rebootNeeded = false;
    bool workerFails = false;
    int discoveries = 0;
    int workerRuns = 0;
};

}  // namespace uninstall_test
