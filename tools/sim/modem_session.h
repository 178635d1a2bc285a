// The runner's modem session: a terminal program on tx47mdm's COM port, as
// a person would watch it: it sets the line, asks the modem for attention,
// dials, moves data both ways over the call, escapes and hangs up.
#pragma once

#include <string>

#include "sim/machine.h"
#include "usb/cdc_acm_model.h"

namespace simulate {

// Prints the session on `com` (e.g. "COM3"); false when a step failed.
bool RunModemSession(sim::Machine &machine, sim::usb::CdcAcmModel &modem, const std::string &com);

}  // namespace simulate
