// What the PnP manager needs of the I/O manager beyond the kernel API.
#pragma once

#include <string>

#include "sim/machine.h"

namespace sim {
class PnpManager;
}

namespace sim::bridge {

PDRIVER_OBJECT LoadDriver(Machine &m, const std::string &service, PDRIVER_INITIALIZE entry,
                          const std::u16string &registryPath, NTSTATUS *status);
void UnloadDriver(Machine &m, PDRIVER_OBJECT driver);
void SetInstancePath(Machine &m, PDEVICE_OBJECT pdo, const std::u16string &instancePath);
// Handles open on any device of the stack `pdo` is the bottom of.
size_t OpenHandles(Machine &m, PDEVICE_OBJECT pdo);
PDEVICE_OBJECT BottomOfStack(Machine &m, PDEVICE_OBJECT device);
// Lets the I/O manager tell the PnP manager of closes and ask it about opens.
void Hook(Machine &m, PnpManager *pnp);

}  // namespace sim::bridge
