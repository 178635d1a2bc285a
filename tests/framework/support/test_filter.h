// A lower filter for the framework's tests, installed below the test driver
// on a plugged device model: it passes everything on unless a test hooks
// the internal device-control or the power requests.
#pragma once

#include <functional>
#include <string>

#include "kernel/pnp_manager.h"

namespace fwtest {

struct FilterHooks {
    // Each returns what the dispatch routine returns; without a hook the
    // request goes down unchanged.
    std::function<NTSTATUS(PDEVICE_OBJECT filter, PIRP irp)> internalDeviceControl;
    std::function<NTSTATUS(PDEVICE_OBJECT filter, PIRP irp)> power;  // PoStartNextPowerIrp is already called
};
extern FilterHooks filterHooks;

// Installs the filter as service `service` with the hooks cleared; name it
// in the function driver's lowerFilters.
void InstallLowerFilter(sim::PnpManager &pnp, const std::string &service);
// The device below a filter device.
PDEVICE_OBJECT FilterLower(PDEVICE_OBJECT filter);
// Skips the stack location and sends the request to the device below.
NTSTATUS FilterPassDown(PDEVICE_OBJECT filter, PIRP irp);

}  // namespace fwtest
