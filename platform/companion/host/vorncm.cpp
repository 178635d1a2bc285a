// The serial port services of tx47cm.
#include "companion.h"

using sim::Companion;
using sim::CurrentMachine;

extern "C" {

PVOID VORNCM_AddSerialDevice(struct _DEVICE_OBJECT *fdo, struct _DEVICE_OBJECT *pdo) {
    return CurrentMachine().Get<Companion>().Add(fdo, pdo);
}

NTSTATUS VORNCM_ReestablishSerialConnection(PVOID handle) {
    return CurrentMachine().Get<Companion>().Reestablish(handle);
}

NTSTATUS VORNCM_RemoveSerialDevice(PVOID handle) { return CurrentMachine().Get<Companion>().Remove(handle); }

}  // extern "C"
