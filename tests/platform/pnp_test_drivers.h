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
    // The bus child's answer to one ID query: this status (with no ID, also
    // on success) in place of the ID.
    int childQueryFails = -1;  // a BUS_QUERY_ID_TYPE
    NTSTATUS childQueryStatus = STATUS_SUCCESS;
    bool childUniqueId = false;
};
extern Behaviour behaviour;

// Requests the function driver's devices saw.
struct Counts {
    int creates = 0, cleanups = 0, closes = 0;
};
extern Counts counts;

void Reset();

NTSTATUS FunctionEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath);
NTSTATUS FilterEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath);
NTSTATUS BusEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath);

// The bus driver's child leaves the bus (IoInvalidateDeviceRelations follows).
void UnplugBusChild();
// Bytes every read of the function device returns.
extern const char kReadData[];

}  // namespace testdrv
