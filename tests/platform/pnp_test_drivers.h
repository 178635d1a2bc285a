// Small test-only drivers for the PnP and power manager tests: a function
// driver with a named device, a filter, and a bus driver with one child.
#pragma once

#include <string>
#include <vector>

#include "km/km.h"

namespace testdrv {

// What the drivers did, in order ("tfunc: START", "tbus: child created", ...).
extern std::vector<std::string> events;

struct Behaviour {
    NTSTATUS queryRemove = STATUS_SUCCESS;  // veto with a failure
    NTSTATUS queryStop = STATUS_SUCCESS;
    NTSTATUS queryPower = STATUS_SUCCESS;
    NTSTATUS start = STATUS_SUCCESS;
    int startNextPerPowerIrp = 1;  // 2 breaks the power rule on purpose
    bool leakOnRemove = false;     // keeps a pool block after REMOVE
    bool requestD3OnSleep = false; // asks for D3 with PoRequestPowerIrp on a system sleep
};
extern Behaviour behaviour;

void Reset();

NTSTATUS FunctionEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath);
NTSTATUS FilterEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath);
NTSTATUS BusEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath);

// The bus driver's child leaves the bus (IoInvalidateDeviceRelations follows).
void UnplugBusChild();
// Bytes every read of the function device returns.
extern const char kReadData[];

}  // namespace testdrv
