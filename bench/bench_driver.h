// A minimal driver for the I/O benchmarks: one named device with buffered
// I/O whose reads and writes either complete at once in the dispatch
// routine or are pended and completed from a system work item, as a driver
// doing its work at PASSIVE_LEVEL would. The application side then pays
// for the I/O manager alone, or for that plus two hand-overs per request.
#pragma once

#include "km/km.h"

namespace bench {

enum class Completion { Inline, Worker };

// The device's NT name, for App::Open.
constexpr const char *kBenchDevicePath = "\\Device\\TxBench0";

// Loads the driver on the calling machine and creates its device.
PDEVICE_OBJECT LoadBenchDriver(Completion completion);

}  // namespace bench
