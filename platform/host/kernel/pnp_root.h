// The root bus: a built-in bus driver whose children are the devices a test
// plugs in directly. It answers the PnP and power requests of its PDOs as a
// plain bus driver does, and holds their wait-wake requests until a wake or a
// cancel.
#pragma once

#include "kernel/pnp_manager.h"

namespace sim {

namespace RootBus {
// Creates the root bus driver and the PDO of the tree's root devnode.
PDEVICE_OBJECT Create(Machine &m, PnpManager *pnp);
void Destroy(Machine &m, PDEVICE_OBJECT rootPdo);
PDEVICE_OBJECT AddChild(Machine &m, PDEVICE_OBJECT rootPdo, const RootDeviceSpec &spec);
// The child is no longer reported; its PDO is deleted at its REMOVE.
void RemoveChild(Machine &m, PDEVICE_OBJECT rootPdo, PDEVICE_OBJECT child);
// Completes a held wait-wake request of the child, as its hardware signalling wake would.
bool SignalWake(PDEVICE_OBJECT child);
bool WaitWakeHeld(PDEVICE_OBJECT child);
}  // namespace RootBus

}  // namespace sim
