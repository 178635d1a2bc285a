// The simulation runner's stand-in function driver for a CDC ACM modem: it
// selects the configuration, sets the line coding and raises DTR and RTS,
// and maps reads and writes of its device onto the bulk pipes. Written with
// the kernel API only, as a product driver is; host-only and never shipped.
#pragma once

#include "km/km.h"

namespace demo {

// Where an application opens the modem.
#define DEMO_MODEM_LINK KM_WTEXT("\\DosDevices\\MODEM0")

// Told one line of what the driver did (AddDevice, START, SURPRISE_REMOVAL...).
typedef void (*LogFn)(const char *line);
void SetLog(LogFn log);

NTSTATUS DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath);

}  // namespace demo
