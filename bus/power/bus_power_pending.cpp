// The bus device's power hooks until the children's power handling exists:
// with no children there is nothing to hold or wake, so the bus device
// behaves as any framework device (its idle rule and worker are the
// framework's, a failed power-up reports the lower driver's status).
#include "bus/power/bus_power.h"

void VORNBUS_SetDevicePower(PDEVICE_OBJECT bus, DEVICE_POWER_STATE state) {
    UNREFERENCED_PARAMETER(bus);
    UNREFERENCED_PARAMETER(state);
}

NTSTATUS VORNBUS_DevicePowerFailed(PDEVICE_OBJECT bus, PIRP irp, POWER_STATE_TYPE type, NTSTATUS status) {
    UNREFERENCED_PARAMETER(bus);
    UNREFERENCED_PARAMETER(irp);
    UNREFERENCED_PARAMETER(type);
    return status;
}

BOOLEAN VORNBUS_IsBusIdle(VORNUSB_DEVICE_EXTENSION *extension) { return VORNUSB_IsDeviceIdle(extension); }

void VORNBUS_BusIdleWorker(PVOID parameter) { VORNUSB_IdleWorker(parameter); }
