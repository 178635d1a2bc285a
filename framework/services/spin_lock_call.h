// Runs a short routine under a spin lock.
#pragma once

#include "km/km.h"

typedef BOOLEAN VORNUSB_LOCKED_ROUTINE(void *argument);

// Acquires the lock (raising to DISPATCH_LEVEL), calls the routine, releases
// the lock and returns the routine's result. The routine must not block.
BOOLEAN VORNUSB_CallWithSpinLock(KSPIN_LOCK *lock, VORNUSB_LOCKED_ROUTINE *routine, void *argument);
