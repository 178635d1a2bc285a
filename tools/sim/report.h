// What the simulation runner prints: the device tree with IDs and
// capabilities, a device model's descriptors decoded, the timeline of what
// went over the simulated bus, and the verifier's verdict.
#pragma once

#include <cstddef>
#include <deque>
#include <string>

#include "kernel/pnp_manager.h"
#include "sim/registry.h"
#include "usb/device_model.h"
#include "usb/hub.h"

namespace simulate {

// With `registry`, each device's COM name ("PortName" of its device key).
std::string DeviceTree(sim::PnpManager &pnp, sim::Registry *registry = nullptr);
std::string Descriptors(const sim::usb::DeviceModel &model);
// Trace lines from `from` on (an index into the host's trace).
std::string Timeline(const std::deque<sim::usb::TraceEntry> &trace, size_t from);
// Ends the run and prints the verifier's verdict; 0 when it found nothing.
int Verdict(sim::Machine &machine);

}  // namespace simulate
