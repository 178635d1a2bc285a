// Default dispatch bodies and the call-driver work routine.
#include "framework/gate/default_handlers.h"

#include "framework/services/counted_string.h"

namespace {

NTSTATUS CompleteWith(PIRP irp, NTSTATUS status, ULONG_PTR information) {
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = information;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

}  // namespace

NTSTATUS VORNUSB_DispatchSystemControl(PDEVICE_OBJECT device, PIRP irp) {
    VORNUSB_DEVICE_EXTENSION *extension = VORNUSB_ExtensionOf(device);
    if (extension == NULL || irp == NULL) return STATUS_INVALID_PARAMETER;
    IoSkipCurrentIrpStackLocation(irp);
    return IoCallDriver(extension->LowerDeviceObject, irp);
}

NTSTATUS VORNUSB_QueryFileInformation(PDEVICE_OBJECT device, PIRP irp) {
    (void)device;
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    ULONG size = 0;
    switch (stack->Parameters.QueryFile.FileInformationClass) {
        case FileStandardInformation:
            size = 24;
            break;
        case FilePositionInformation:
            size = 8;
            break;
        default:
            return CompleteWith(irp, STATUS_INVALID_PARAMETER, 0);
    }
    // A port has no file behind it: every field is zero.
    ULONG written = VORNUSB_CopyBounded(irp->AssociatedIrp.SystemBuffer, stack->Parameters.QueryFile.Length, 0,
                                        NULL, size);
    if (irp->AssociatedIrp.SystemBuffer == NULL) written = 0;
    return CompleteWith(irp, STATUS_SUCCESS, written);
}

NTSTATUS VORNUSB_SetFileInformation(PDEVICE_OBJECT device, PIRP irp) {
    (void)device;
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    if (stack->Parameters.SetFile.FileInformationClass == FileEndOfFileInformation)
        return CompleteWith(irp, STATUS_SUCCESS, 0);
    return CompleteWith(irp, STATUS_INVALID_PARAMETER, 0);
}

void VORNUSB_CallDriverWorkRoutine(PVOID parameter) {
    VORNUSB_CALL_DRIVER_WORK_ITEM *record = (VORNUSB_CALL_DRIVER_WORK_ITEM *)parameter;
    // The record may be gone once released: take what is needed first, and
    // keep the device until the IRP has left it.
    PDEVICE_OBJECT device = record->DeviceObject;
    PIRP irp = record->Irp;
    ObReferenceObject(device);
    if (record->ReleaseRoutine != NULL)
        record->ReleaseRoutine(record);
    else
        ExFreePool(record);

    VORNUSB_DEVICE_EXTENSION *extension = VORNUSB_ExtensionOf(device);
    if (!extension->NotStarted) {
        IoCallDriver(extension->LowerDeviceObject, irp);
        ObDereferenceObject(device);
        return;
    }
    irp->IoStatus.Status = STATUS_DEVICE_BUSY;
    irp->IoStatus.Information = 0;
    // The routine was set for the lower driver's completion and runs as it
    // would then: for the device that set it.
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    if (next->CompletionRoutine != NULL && (next->Control & SL_INVOKE_ON_ERROR) != 0) {
        NTSTATUS status = next->CompletionRoutine(device, irp, next->Context);
        if (status == STATUS_MORE_PROCESSING_REQUIRED) {
            ObDereferenceObject(device);
            return;
        }
    }
    if (irp->CurrentLocation <= irp->StackCount) IoCompleteRequest(irp, IO_SERIAL_INCREMENT);
    ObDereferenceObject(device);
}
