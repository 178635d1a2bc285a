// The function layer the chaos runs put under the framework: the recording
// test driver with the framework's power code, reads that wait for data (with
// a cancel routine, counted in flight as a request waiting for the device
// is), and a cleanup that ends the reads of its file, as a serial layer does.
#pragma once

#include "km/km.h"

namespace chaos {

// Sets the test driver's descriptor up for a chaos run (after fwtest::Reset).
void UseChaosSlots();
// Completes the oldest read still waiting for data; FALSE when none waits.
bool DeliverData();
// Reads the function layer holds now.
size_t ReadsWaiting();

}  // namespace chaos
