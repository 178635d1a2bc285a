// The instance identifier of the bus device's PDO, asked of the PDO itself:
// the base of the children's instance identifiers.
#include "bus/device/bus_context.h"

namespace {

const ULONG kIrpTag = 0x20707249;  // "Irp ": IRPs a driver builds

}  // namespace

NTSTATUS VORNBUS_QueryParentInstanceId(PDEVICE_OBJECT pdo, WCHAR **id) {
    if (pdo == NULL || id == NULL) return STATUS_INVALID_PARAMETER;
    *id = NULL;
    const USHORT size = IoSizeOfIrp(pdo->StackSize);
    PIRP irp = (PIRP)ExAllocatePoolWithTag(NonPagedPool, size, kIrpTag);
    if (irp == NULL) return STATUS_INSUFFICIENT_RESOURCES;
    RtlZeroMemory(irp, size);
    IoInitializeIrp(irp, size, pdo->StackSize);
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_PNP;
    next->MinorFunction = IRP_MN_QUERY_ID;
    next->Parameters.QueryId.IdType = BusQueryInstanceID;
    // The framework's send-and-wait: a stack event, set by a completion
    // routine that keeps the IRP ours.
    NTSTATUS status = VORNUSB_SendIrpAndWait(pdo, irp);
    if (NT_SUCCESS(status)) *id = (WCHAR *)irp->IoStatus.Information;
    ExFreePool(irp);
    return status;
}
