#include "kernel/pnp_bridge.h"

#include "kernel/pnp_manager.h"
#include "sim/io_manager.h"

namespace sim::bridge {

PDRIVER_OBJECT LoadDriver(Machine &m, const std::string &service, PDRIVER_INITIALIZE entry,
                          const std::u16string &registryPath, NTSTATUS *status) {
    return m.Get<IoManager>().LoadDriver(Widen(service), entry, registryPath, status);
}

void UnloadDriver(Machine &m, PDRIVER_OBJECT driver) { m.Get<IoManager>().UnloadDriver(driver); }

void SetInstancePath(Machine &m, PDEVICE_OBJECT pdo, const std::u16string &instancePath) {
    m.Get<IoManager>().SetInstancePath(pdo, instancePath);
}

size_t OpenHandles(Machine &m, PDEVICE_OBJECT pdo) { return m.Get<IoManager>().OpenHandles(pdo); }

PDEVICE_OBJECT BottomOfStack(Machine &m, PDEVICE_OBJECT device) { return m.Get<IoManager>().BottomOfStack(device); }

void Hook(Machine &m, PnpManager *pnp) {
    IoManager &io = m.Get<IoManager>();
    io.SetFileClosedHook([pnp](PDEVICE_OBJECT named) { pnp->StackClosed(named); });
    io.SetCreateCheck([pnp](PDEVICE_OBJECT named) { return pnp->CheckCreate(named); });
}

}  // namespace sim::bridge
