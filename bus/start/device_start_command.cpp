// The device start command: a host-to-device setup packet with its data,
// stored in the scenario and sent as it is before the configuration choice.
#include "bus/start/start_commands.h"

namespace {

const UCHAR kTypeMask = 0x60;
const UCHAR kTypeStandard = 0x00;

}  // namespace

NTSTATUS VORNBUS_SendDeviceStartCommand(PDEVICE_OBJECT device, const UCHAR *value, ULONG size) {
    VORNUSB_DEVICE_EXTENSION *extension = VORNUSB_ExtensionOf(device);
    if (extension == NULL || value == NULL || size < VORNBUS_SETUP_PACKET_SIZE) return STATUS_INVALID_PARAMETER;
    const ULONG wLength = (ULONG)(value[6] | value[7] << 8);
    if (wLength != size - VORNBUS_SETUP_PACKET_SIZE || (value[0] & 0x80) != 0) return STATUS_INVALID_PARAMETER;
    // The registry is outside input: it may ask the device for a class or
    // vendor request, never for a standard one (a configuration, address,
    // feature or descriptor change under the USB stack's feet).
    if ((value[0] & kTypeMask) == kTypeStandard) return STATUS_ACCESS_DENIED;
    PURB urb = (PURB)ExAllocatePoolWithTag(NonPagedPool, sizeof(URB), VORNUSB_TAG_GENERAL);
    if (urb == NULL) return STATUS_INSUFFICIENT_RESOURCES;
    RtlZeroMemory(urb, sizeof *urb);
    PVOID data = wLength != 0 ? (PVOID)(value + VORNBUS_SETUP_PACKET_SIZE) : NULL;
    NTSTATUS status = VORNBUS_SetupToUrbFunction(extension, urb, value, data, wLength);
    status = NT_SUCCESS(status) ? VORNUSB_CallUSBD_UnStall(device, urb) : STATUS_INVALID_PARAMETER;
    ExFreePool(urb);
    return status;
}
