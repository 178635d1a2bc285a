// The runner's sessions, as a person would watch them: a terminal program on
// a modem's COM port sets the line, asks the modem for attention, dials,
// moves data both ways over the call, escapes and hangs up; on a plain
// serial port it sets the line and moves data both ways.
#pragma once

#include <cstddef>
#include <string>

#include "far_end.h"
#include "sim/machine.h"

namespace simulate {

// Prints the session on `com` (e.g. "COM3"); false when a step failed.
bool RunModemSession(sim::Machine &machine, FarEnd &modem, const std::string &com);
// `length` bytes each way through the port `com`.
bool RunPortSession(sim::Machine &machine, FarEnd &device, const std::string &com, size_t length);

}  // namespace simulate
