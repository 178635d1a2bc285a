// The bus device's own request handlers: it cannot be opened, read or
// written, and every device-control and internal device-control request
// goes to the USB stack below unchanged.
#include "bus/device/bus_context.h"

namespace {

// The access bits of an I/O control code; the table is searched without them.
const ULONG kAccessBits = 0xC000;

// The user-mode requests of the USB host controller and hub (FILE_DEVICE_USB,
// METHOD_BUFFERED), by function number.
#define BUS_USB_IOCTL(function) CTL_CODE(FILE_DEVICE_USB, (function), METHOD_BUFFERED, FILE_ANY_ACCESS)
// CTL_CODE shifts the function number left by two bits and puts FILE_DEVICE_USB (0x22) in the high
// word, so 255 becomes 0x2203FC and 258 becomes 0x220408. Rising numbers here therefore give
// rising codes in the table.
enum {
    kHcdGetStats1 = 255,
    kHcdDiagnosticModeOn = 256,
    kHcdDiagnosticModeOff = 257,
    kHcdGetRootHubName = 258,  // shares its code with the hub's node information
    kGetNodeInformation = 258,
    kGetNodeConnectionInformation = 259,
    kGetDescriptorFromNodeConnection = 260,
    kGetNodeConnectionName = 261,
    kDiagIgnoreHubsOn = 262,
    kDiagIgnoreHubsOff = 263,
    kGetNodeConnectionDriverKeyName = 264,
    kHcdGetDriverKeyName = 265,
    kHcdGetStats2 = 266,
    kHcdDisablePort = 268,
    kHcdEnablePort = 269,
};

// Ends a request in this driver with no bytes returned. The status is returned from the parameter
// because the IRP may no longer be touched once IoCompleteRequest has run.
NTSTATUS CompleteHere(PIRP irp, NTSTATUS status) {
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = 0;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

}  // namespace

// Rows must stay in ascending code order, or the binary search misses them. The two rows for
// function 258 are equal, and either may be found, so they must keep the same handler.
const VORNBUS_IOCTL_ROW VORNBUS_DeviceControlTable[VORNBUS_DEVICE_CONTROL_ROWS] = {
    {0x0, VORNBUS_PassDown},
    {0x1, VORNBUS_PassDown},
    {BUS_USB_IOCTL(kHcdGetStats1), VORNBUS_PassDown},
    {BUS_USB_IOCTL(kHcdDiagnosticModeOn), VORNBUS_PassDown},
    {BUS_USB_IOCTL(kHcdDiagnosticModeOff), VORNBUS_PassDown},
    {BUS_USB_IOCTL(kHcdGetRootHubName), VORNBUS_PassDown},
    {BUS_USB_IOCTL(kGetNodeInformation), VORNBUS_PassDown},
    {BUS_USB_IOCTL(kGetNodeConnectionInformation), VORNBUS_PassDown},
    {BUS_USB_IOCTL(kGetDescriptorFromNodeConnection), VORNBUS_PassDown},
    {BUS_USB_IOCTL(kGetNodeConnectionName), VORNBUS_PassDown},
    {BUS_USB_IOCTL(kDiagIgnoreHubsOn), VORNBUS_PassDown},
    {BUS_USB_IOCTL(kDiagIgnoreHubsOff), VORNBUS_PassDown},
    {BUS_USB_IOCTL(kGetNodeConnectionDriverKeyName), VORNBUS_PassDown},
    {BUS_USB_IOCTL(kHcdGetDriverKeyName), VORNBUS_PassDown},
    {BUS_USB_IOCTL(kHcdGetStats2), VORNBUS_PassDown},
    {BUS_USB_IOCTL(kHcdDisablePort), VORNBUS_PassDown},
    {BUS_USB_IOCTL(kHcdEnablePort), VORNBUS_PassDown},
};

// Halves the range [low, high) until a row matches or the range is empty. For 0x220408 among 17
// rows the probes are 8 (function 260, too high), 4 (function 257, too low) and 6, which matches.
const VORNBUS_IOCTL_ROW *VORNBUS_FindIoctlRow(const VORNBUS_IOCTL_ROW *rows, ULONG count, ULONG code) {
    const ULONG key = code & ~kAccessBits;
    ULONG low = 0;
    ULONG high = count;
    while (low < high) {
        const ULONG middle = low + (high - low) / 2;
        const ULONG at = rows[middle].Code & ~kAccessBits;
        if (at == key) {
            const VORNBUS_IOCTL_ROW *row = &rows[middle];
            // The first masked match decides, and neighbours are not tried. 0x22C408 lands on the
            // row of 0x220408 but differs in its access bits, so it gets null.
            return row->Code == code && row->Handler != NULL ? row : NULL;
        }
        if (at < key) low = middle + 1;
        else high = middle;
    }
    return NULL;
}

NTSTATUS VORNBUS_PassDown(VORNUSB_DEVICE_EXTENSION *extension, PIRP irp, PIO_STACK_LOCATION stack,
                          BOOLEAN *complete) {
    UNREFERENCED_PARAMETER(stack);
    // Returns with *complete untouched, so the caller's initial TRUE stands and the caller
    // completes the IRP.
    if (extension == NULL || extension->LowerDeviceObject == NULL) return STATUS_INVALID_PARAMETER;
    *complete = FALSE;
    // The driver below reuses this stack location, so no completion routine can be set here. After
    // IoCallDriver the IRP belongs to the lower stack and must not be touched.
    IoSkipCurrentIrpStackLocation(irp);
    return IoCallDriver(extension->LowerDeviceObject, irp);
}

NTSTATUS VORNBUS_DispatchInvalid(PDEVICE_OBJECT device, PIRP irp) {
    UNREFERENCED_PARAMETER(device);
    return CompleteHere(irp, STATUS_INVALID_PARAMETER);
}

NTSTATUS VORNBUS_DispatchInternal(PDEVICE_OBJECT device, PIRP irp) {
    VORNUSB_DEVICE_EXTENSION *extension = VORNUSB_ExtensionOf(device);
    if (extension == NULL || extension->LowerDeviceObject == NULL) return CompleteHere(irp, STATUS_INVALID_PARAMETER);
    IoSkipCurrentIrpStackLocation(irp);
    return IoCallDriver(extension->LowerDeviceObject, irp);
}

NTSTATUS VORNBUS_DispatchDeviceControl(PDEVICE_OBJECT device, PIRP irp) {
    VORNUSB_DEVICE_EXTENSION *extension = VORNUSB_ExtensionOf(device);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    const VORNBUS_IOCTL_ROW *row = VORNBUS_FindIoctlRow(VORNBUS_DeviceControlTable, VORNBUS_DEVICE_CONTROL_ROWS,
                                                        stack->Parameters.DeviceIoControl.IoControlCode);
    // A code without a row is still passed down, so the table does not limit which requests reach
    // the lower driver.
    VORNBUS_IOCTL_HANDLER *handler = row != NULL ? row->Handler : VORNBUS_PassDown;
    // Starts TRUE so that a handler which fails early has its IRP completed below. A handler that
    // gives the IRP away must clear it.
    BOOLEAN complete = TRUE;
    NTSTATUS status = handler(extension, irp, stack, &complete);
    if (!complete) return status;
    irp->IoStatus.Status = status;
    // Marking must come before completion, while the IRP is still ours. STATUS_PENDING is the
    // return value that goes with a marked IRP, and the caller finds the real result in IoStatus.
    IoMarkIrpPending(irp);
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return STATUS_PENDING;
}
