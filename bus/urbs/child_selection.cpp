// A child's configuration and interface selections, mapped onto the bus
// device's own selected configuration. The pipe and configuration handles a
// child receives are the real device's, so its transfers pass the filter
// unchanged.
//
// Selections change the bus device's descriptor tree and configuration
// handle and wait for the device: they run at PASSIVE_LEVEL, one at a time
// on the bus under its selection mutex, and send their own requests
// through the bus URB queue so the device still sees one control request at
// a time.
#include "bus/urbs/child_urbs.h"

namespace {

// The Fixed lengths are what precedes the first interface entry in each URB, and an entry is its
// header plus one pipe record per endpoint. With the sizes noted here, an alternate with two
// endpoints needs 24 + 2 * 24 = 72 bytes, and a select-interface URB carrying it 32 + 72 = 104.
const ULONG kInterfaceHeader = FIELD_OFFSET(USBD_INTERFACE_INFORMATION, Pipes);                     // 24
const ULONG kPipeLength = sizeof(USBD_PIPE_INFORMATION);                                            // 24
const ULONG kSelectConfigurationFixed = FIELD_OFFSET(struct _URB_SELECT_CONFIGURATION, Interface);  // 40
const ULONG kSelectInterfaceFixed = FIELD_OFFSET(struct _URB_SELECT_INTERFACE, Interface);          // 32
// A select-configuration request with room for one interface entry.
const ULONG kSelectConfigurationMinimum = kSelectConfigurationFixed + kInterfaceHeader;  // 64

// Returning STATUS_MORE_PROCESSING_REQUIRED stops the I/O manager from finishing the IRP, so it
// still belongs to VORNBUS_CallThroughQueue, which reads its status and frees it after the event
// is set.
NTSTATUS CompletionSignal(PDEVICE_OBJECT, PIRP, PVOID context) {
    KeSetEvent((PKEVENT)context, IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// Takes the smaller of the descriptor's count and the nodes really in the list, so a pipe array
// sized from it is matched by an endpoint node for each slot. A descriptor that says 3 with two
// nodes listed gives 2.
ULONG EndpointCount(VORNUSB_ALTERNATE_NODE *alternate) {
    ULONG count = 0;
    for (VORNUSB_ENDPOINT_NODE *p = alternate->Endpoints; p != NULL; p = VORNUSB_NextInList(alternate->Endpoints, p))
        ++count;
    return alternate->bNumEndpoints < count ? alternate->bNumEndpoints : count;
}

// Looks in the bus device's selected configuration, so the result is null both for an unknown
// number and while no configuration is selected.
VORNUSB_INTERFACE_NODE *FindInterface(VORNUSB_DEVICE_EXTENSION *bus, ULONG number) {
    VORNUSB_CONFIGURATION_NODE *node = bus->ConfigTree != NULL ? bus->ConfigTree->SelectedConfiguration : NULL;
    if (node == NULL) return NULL;
    for (VORNUSB_INTERFACE_NODE *i = node->Interfaces; i != NULL; i = VORNUSB_NextInList(node->Interfaces, i))
        if (i->bInterfaceNumber == number) return i;
    return NULL;
}

VORNUSB_ALTERNATE_NODE *FindAlternate(VORNUSB_INTERFACE_NODE *node, ULONG setting) {
    for (VORNUSB_ALTERNATE_NODE *a = node->Alternates; a != NULL; a = VORNUSB_NextInList(node->Alternates, a))
        if (a->bAlternateSetting == setting) return a;
    return NULL;
}

// Selects `alternate` on the bus device. `entry` (the child's, or null for
// the bus's own defaults) gives the pipe settings and gets the reply.
NTSTATUS SelectAlternate(VORNBUS_BUS_CONTEXT *context, VORNUSB_INTERFACE_NODE *node, VORNUSB_ALTERNATE_NODE *alternate,
                         PUSBD_INTERFACE_INFORMATION entry) {
    VORNUSB_DEVICE_EXTENSION *bus = context->Extension;
    const ULONG pipes = EndpointCount(alternate);
    const ULONG interfaceLength = kInterfaceHeader + kPipeLength * pipes;
    // The child's entry must hold every pipe entry it is taken from.
    if (entry != NULL && entry->Length < interfaceLength) return STATUS_INVALID_PARAMETER;
    const ULONG urbLength = kSelectInterfaceFixed + interfaceLength;
    // Both blocks are allocated before the request is sent. Once the device has switched, nothing
    // can fail for lack of memory and leave the tree describing the old setting.
    PURB urb = (PURB)ExAllocatePoolWithTag(NonPagedPool, urbLength, VORNUSB_TAG_GENERAL);
    PUSBD_INTERFACE_INFORMATION saved =
        (PUSBD_INTERFACE_INFORMATION)ExAllocatePoolWithTag(NonPagedPool, interfaceLength, VORNUSB_TAG_GENERAL);
    if (urb == NULL || saved == NULL) {
        if (urb != NULL) ExFreePool(urb);
        if (saved != NULL) ExFreePool(saved);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    RtlZeroMemory(urb, urbLength);
    urb->UrbHeader.Length = (USHORT)urbLength;
    urb->UrbHeader.Function = URB_FUNCTION_SELECT_INTERFACE;
    urb->UrbSelectInterface.ConfigurationHandle = bus->ConfigurationHandle;
    PUSBD_INTERFACE_INFORMATION request = &urb->UrbSelectInterface.Interface;
    request->Length = (USHORT)interfaceLength;
    request->InterfaceNumber = (UCHAR)node->bInterfaceNumber;
    request->AlternateSetting = (UCHAR)alternate->bAlternateSetting;
    request->NumberOfPipes = pipes;
    if (entry != NULL) {
        RtlCopyMemory(request->Pipes, entry->Pipes, kPipeLength * pipes);
        ULONG k = 0;
        // Pipes[k] belongs to the k-th endpoint in list order, the same pairing used when the
        // reply is copied back. The bound on k matters when the list holds more nodes than
        // bNumEndpoints admits.
        for (VORNUSB_ENDPOINT_NODE *p = alternate->Endpoints; p != NULL && k < pipes;
             p = VORNUSB_NextInList(alternate->Endpoints, p), ++k)
            p->MaximumTransferSize = entry->Pipes[k].MaximumTransferSize;
    } else {
        VORNUSB_FillInterfaceInformation(request, alternate);
    }

    NTSTATUS status = VORNBUS_CallThroughQueue(context, urb);
    // The IRP can succeed while the URB carries an error, so both must be good before the tree is
    // changed.
    if (NT_SUCCESS(status) && USBD_ERROR(urb->UrbHeader.Status)) status = STATUS_UNSUCCESSFUL;
    if (NT_SUCCESS(status)) {
        // The handle in the reply replaces the bus's own, and the next selection is sent with it.
        bus->ConfigurationHandle = urb->UrbSelectInterface.ConfigurationHandle;
        // The old setting's saved reply is freed and its pointer cleared first. When the same
        // alternate is selected again, both tests look at one block, and the cleared pointer keeps
        // the second from freeing it twice.
        if (node->SelectedAlternate != NULL && node->SelectedAlternate->SavedInterfaceInformation != NULL) {
            ExFreePool(node->SelectedAlternate->SavedInterfaceInformation);
            node->SelectedAlternate->SavedInterfaceInformation = NULL;
        }
        if (alternate->SavedInterfaceInformation != NULL) ExFreePool(alternate->SavedInterfaceInformation);
        RtlCopyMemory(saved, request, interfaceLength);
        saved->Length = (USHORT)interfaceLength;
        saved->InterfaceNumber = (UCHAR)node->bInterfaceNumber;
        // The block has room for `pipes` records, so a larger count in the reply is cut down to
        // keep later walks of the array inside it.
        if (saved->NumberOfPipes > pipes) saved->NumberOfPipes = pipes;
        alternate->SavedInterfaceInformation = saved;
        // The alternate node owns the block from here on; clearing the local pointer keeps the
        // cleanup below from freeing it.
        saved = NULL;
        if (entry != NULL) {
            const ULONG length = entry->Length < interfaceLength ? entry->Length : interfaceLength;
            RtlCopyMemory(entry, request, length);
            entry->Length = (USHORT)length;
        }
        ULONG k = 0;
        // Endpoint nodes that keep pipe information get the reply's record, so their pipe handles
        // match the setting just selected.
        for (VORNUSB_ENDPOINT_NODE *p = alternate->Endpoints; p != NULL && k < pipes;
             p = VORNUSB_NextInList(alternate->Endpoints, p), ++k)
            if (p->PipeInformation != NULL) RtlCopyMemory(p->PipeInformation, &request->Pipes[k], kPipeLength);
        // Set last, because the release of the old setting's saved reply above still needs the
        // previous value.
        node->SelectedAlternate = alternate;
    }
    ExFreePool(urb);
    if (saved != NULL) ExFreePool(saved);
    return status;
}

// CLEAR_FEATURE(ENDPOINT_HALT) to one endpoint, through the queue.
NTSTATUS ClearHalt(VORNBUS_BUS_CONTEXT *context, UCHAR endpoint) {
    // The URB can live on the stack because VORNBUS_CallThroughQueue returns only after the
    // request is completed, or without having sent it.
    struct _URB_CONTROL_FEATURE_REQUEST request;
    RtlZeroMemory(&request, sizeof request);
    request.Hdr.Length = (USHORT)sizeof request;
    request.Hdr.Function = URB_FUNCTION_CLEAR_FEATURE_TO_ENDPOINT;
    request.FeatureSelector = USB_FEATURE_ENDPOINT_STALL;
    request.Index = endpoint;
    NTSTATUS status = VORNBUS_CallThroughQueue(context, (PURB)&request);
    if (NT_SUCCESS(status) && USBD_ERROR(request.Hdr.Status)) status = STATUS_UNSUCCESSFUL;
    return status;
}

// Takes no lock itself. `urb` may be null; when present, its status is set here only for an
// invalid parameter, and other failures leave it for the caller to fill in.
NTSTATUS SelectInterfaceLocked(VORNBUS_BUS_CONTEXT *context, PURB urb, PUSBD_INTERFACE_INFORMATION entry) {
    VORNUSB_INTERFACE_NODE *node = FindInterface(context->Extension, entry->InterfaceNumber);
    VORNUSB_ALTERNATE_NODE *alternate = node != NULL ? FindAlternate(node, entry->AlternateSetting) : NULL;
    if (alternate == NULL) {
        if (urb != NULL) urb->UrbHeader.Status = USBD_STATUS_INVALID_PARAMETER;
        return STATUS_INVALID_PARAMETER;
    }
    NTSTATUS status = SelectAlternate(context, node, alternate, entry);
    if (status == STATUS_INVALID_PARAMETER && urb != NULL) urb->UrbHeader.Status = USBD_STATUS_INVALID_PARAMETER;
    return status;
}

void Lock(VORNBUS_BUS_CONTEXT *context) {
    // A mutex rather than a spin lock, since the holder waits for the device. It belongs to the
    // thread that acquired it, so the same thread must release it.
    KeWaitForSingleObject(&context->SelectLock, Executive, KernelMode, FALSE, NULL);
}
void Unlock(VORNBUS_BUS_CONTEXT *context) { KeReleaseMutex(&context->SelectLock, FALSE); }

// Alternate setting 0 for the record's interface and each member's, depth
// first; stops at the first failure.
NTSTATUS ResetAlternates(VORNBUS_BUS_CONTEXT *context, VORNBUS_FUNCTION *record) {
    NTSTATUS status = STATUS_SUCCESS;
    VORNUSB_INTERFACE_NODE *node = record->InterfaceNode;
    // A record without an interface node, or whose interface has no setting 0, sends nothing
    // itself but still has its members visited. An interface already at setting 0 is skipped too.
    VORNUSB_ALTERNATE_NODE *zero = node != NULL ? FindAlternate(node, 0) : NULL;
    if (zero != NULL && node->SelectedAlternate != zero) status = SelectAlternate(context, node, zero, NULL);
    // The member list is circular: reaching FirstMember again ends the loop.
    for (VORNBUS_FUNCTION *m = record->FirstMember; NT_SUCCESS(status) && m != NULL;
         m = m->Next == record->FirstMember ? NULL : m->Next)
        status = ResetAlternates(context, m);
    return status;
}

// Runs with SelectLock held. The bus device's configuration is never changed here; the child's
// entries become interface selections on it, applied one after another, and the first failure ends
// the walk without undoing the earlier ones.
NTSTATUS SelectConfigurationLocked(VORNBUS_BUS_CONTEXT *context, VORNBUS_FUNCTION *function, PURB urb) {
    struct _URB_SELECT_CONFIGURATION *select = &urb->UrbSelectConfiguration;
    VORNUSB_DEVICE_EXTENSION *bus = context->Extension;
    // A null descriptor means the child deconfigures. The device stays configured for the other
    // children: this one drops its descriptor copy, gives up the MCPC link and returns its own
    // interfaces to setting 0. This is tested before the length check below because such a URB
    // needs no interface entry and may be just 40 bytes long.
    if (select->ConfigurationDescriptor == NULL) {
        if (function->ChildConfiguration != NULL) ExFreePool(function->ChildConfiguration);
        function->ChildConfiguration = NULL;
        VORNBUS_ReleaseMcpcOwnership(function);
        NTSTATUS status = ResetAlternates(context, function);
        select->ConfigurationHandle = NULL;
        return VORNBUS_FinishUrb(urb, status, USBD_STATUS_REQUEST_FAILED);
    }
    VORNUSB_CONFIGURATION_NODE *selected = bus->ConfigTree != NULL ? bus->ConfigTree->SelectedConfiguration : NULL;
    // A child can choose only the configuration the bus device already has. If the bus runs value
    // 1, a request for value 2 is refused with a null handle.
    if (selected == NULL || select->ConfigurationDescriptor->bConfigurationValue != selected->bConfigurationValue) {
        select->ConfigurationHandle = NULL;
        return VORNBUS_FinishUrb(urb, STATUS_INVALID_PARAMETER, USBD_STATUS_INVALID_PARAMETER);
    }
    if (urb->UrbHeader.Length < kSelectConfigurationMinimum)
        return VORNBUS_FinishUrb(urb, STATUS_INVALID_PARAMETER, USBD_STATUS_INVALID_PARAMETER);

    VORNBUS_MCPC_INTERFACE *mcpc = VORNBUS_ArbitratedMcpc(function);
    if (mcpc != NULL) {
        KIRQL irql;
        KeAcquireSpinLock(&mcpc->SpinLock, &irql);
        // Another child holding the link refuses the selection. Otherwise only LinkState moves:
        // selecting does not make this function the owner, which happens in
        // VORNBUS_ArbitrateMcpcRequest.
        const BOOLEAN busy = mcpc->Owner != NULL && mcpc->Owner != function;
        if (!busy)
            mcpc->LinkState =
                mcpc->Owner == function || function->Started ? VORNBUS_LINK_SELECTED : VORNBUS_LINK_SELECTED_UNSTARTED;
        KeReleaseSpinLock(&mcpc->SpinLock, irql);
        if (busy) return VORNBUS_FinishUrb(urb, STATUS_DEVICE_BUSY, USBD_STATUS_REQUEST_FAILED);
    }

    const ULONG total = select->ConfigurationDescriptor->wTotalLength;
    if (total < sizeof(USB_CONFIGURATION_DESCRIPTOR))
        return VORNBUS_FinishUrb(urb, STATUS_INVALID_PARAMETER, USBD_STATUS_REQUEST_FAILED);
    // The new copy is made before the old one is freed, so a failed allocation leaves the child's
    // previous descriptor in place.
    void *copy = ExAllocatePoolWithTag(NonPagedPool, total, VORNUSB_TAG_STRINGS);
    if (copy == NULL) return VORNBUS_FinishUrb(urb, STATUS_INSUFFICIENT_RESOURCES, USBD_STATUS_REQUEST_FAILED);
    RtlCopyMemory(copy, select->ConfigurationDescriptor, total);
    if (function->ChildConfiguration != NULL) ExFreePool(function->ChildConfiguration);
    function->ChildConfiguration = copy;

    NTSTATUS status = STATUS_SUCCESS;
    ULONG offset = kSelectConfigurationFixed;
    const ULONG length = urb->UrbHeader.Length;
    // Entries lie back to back after the fixed part. In a URB of 136 bytes with entries of 72 and
    // 24, the offset goes 40, 112, 136, and the loop ends with 0 bytes left. The length check
    // above ensures at least 24 bytes for the first entry, so the subtraction starts out positive.
    while (NT_SUCCESS(status) && length - offset >= kInterfaceHeader) {
        PUSBD_INTERFACE_INFORMATION entry = (PUSBD_INTERFACE_INFORMATION)((PUCHAR)urb + offset);
        // Keeps the walk inside the URB: an entry may neither be shorter than its header nor reach
        // past the bytes that are left.
        if (entry->Length < kInterfaceHeader || entry->Length > length - offset)
            return VORNBUS_FinishUrb(urb, STATUS_INVALID_PARAMETER, USBD_STATUS_INVALID_PARAMETER);
        status = SelectInterfaceLocked(context, urb, entry);
        if (!NT_SUCCESS(status)) break;
        // The entry now holds the device's reply. The loop is bounded by the records its length
        // can hold as well as by NumberOfPipes; a length of 72 allows (72 - 24) / 24 = 2.
        const ULONG pipes = (entry->Length - kInterfaceHeader) / kPipeLength;
        for (ULONG k = 0; NT_SUCCESS(status) && k < entry->NumberOfPipes && k < pipes; ++k)
            status = ClearHalt(context, entry->Pipes[k].EndpointAddress);
        offset += entry->Length;
    }
    if (!NT_SUCCESS(status)) {
        // USBD_STATUS_PENDING, set by the filter, does not count as an error, so it becomes a
        // general failure here, while a more exact error already stored is kept.
        if (!USBD_ERROR(urb->UrbHeader.Status)) urb->UrbHeader.Status = USBD_STATUS_REQUEST_FAILED;
        return status;
    }
    // Read after the last entry, because each interface selection may have replaced the bus's
    // handle.
    select->ConfigurationHandle = bus->ConfigurationHandle;
    return VORNBUS_FinishUrb(urb, status, USBD_STATUS_REQUEST_FAILED);
}

}  // namespace

NTSTATUS VORNBUS_CallThroughQueue(VORNBUS_BUS_CONTEXT *context, PURB urb) {
    PDEVICE_OBJECT target = context->UrbQueue.Target;
    // One location more than the target needs, for the one this function fills in and makes
    // current itself.
    PIRP irp = IoAllocateIrp((CCHAR)(target->StackSize + 1), FALSE);
    if (irp == NULL) return STATUS_INSUFFICIENT_RESOURCES;
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    irp->IoStatus.Status = STATUS_PENDING;
    // A location of its own, as a child's request has, with the routine
    // that hands the IRP back here once the queue completes it.
    PIO_STACK_LOCATION own = IoGetNextIrpStackLocation(irp);
    own->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    own->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
    own->Parameters.Others.Argument1 = urb;
    // Must come before IoSetNextIrpStackLocation: the routine is written into the next location,
    // which is still `own` at this point.
    IoSetCompletionRoutine(irp, CompletionSignal, &done, TRUE, TRUE, TRUE);
    IoSetNextIrpStackLocation(irp);
    // The request is the bus's own, so no child function is recorded as its sender, as the filter
    // does for a child's URB.
    VORNBUS_IRP_SENDER(irp) = NULL;
    IoCopyCurrentIrpStackLocationToNext(irp);
    VORNBUS_QueueChildUrb(&context->UrbQueue, irp);
    // The queue's return value is not used; the result is read from the IRP afterwards. The wait
    // has no timeout, so the queue has to complete the IRP even when it refuses it. `done` lives
    // on this stack and must outlast the completion routine.
    KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, NULL);
    NTSTATUS status = irp->IoStatus.Status;
    IoFreeIrp(irp);
    return status;
}

// Leaves *complete as it was, so the filter returns this status as the finished result instead of
// passing the URB on to the bus device.
NTSTATUS VORNBUS_UrbSelectConfiguration(VORNUSB_DEVICE_EXTENSION *child, PIRP irp, PURB urb, BOOLEAN *complete) {
    UNREFERENCED_PARAMETER(irp);
    UNREFERENCED_PARAMETER(complete);
    VORNBUS_FUNCTION *function = VORNBUS_FunctionOfChild(child);
    VORNBUS_BUS_CONTEXT *context = VORNBUS_BusOfChild(child);
    if (function == NULL || context == NULL) return STATUS_INVALID_PARAMETER;
    // It waits for the device, and for the other selections.
    if (KeGetCurrentIrql() != PASSIVE_LEVEL)
        return VORNBUS_FinishUrb(urb, STATUS_INVALID_DEVICE_STATE, USBD_STATUS_REQUEST_FAILED);
    Lock(context);
    NTSTATUS status = SelectConfigurationLocked(context, function, urb);
    Unlock(context);
    return status;
}

NTSTATUS VORNBUS_UrbSelectInterface(VORNUSB_DEVICE_EXTENSION *child, PIRP irp, PURB urb, BOOLEAN *complete) {
    UNREFERENCED_PARAMETER(irp);
    UNREFERENCED_PARAMETER(complete);
    VORNBUS_BUS_CONTEXT *context = VORNBUS_BusOfChild(child);
    if (context == NULL) return STATUS_INVALID_PARAMETER;
    PUSBD_INTERFACE_INFORMATION entry = &urb->UrbSelectInterface.Interface;
    // The function table has already required 56 bytes, so the subtraction cannot wrap. At 56
    // bytes 24 remain, enough for an entry without pipes; an entry of 72 needs a URB of 104.
    if (urb->UrbHeader.Length - kSelectInterfaceFixed < entry->Length || entry->Length < kInterfaceHeader)
        return VORNBUS_FinishUrb(urb, STATUS_INVALID_PARAMETER, USBD_STATUS_REQUEST_FAILED);
    if (KeGetCurrentIrql() != PASSIVE_LEVEL)
        return VORNBUS_FinishUrb(urb, STATUS_INVALID_DEVICE_STATE, USBD_STATUS_REQUEST_FAILED);
    Lock(context);
    NTSTATUS status = SelectInterfaceLocked(context, urb, entry);
    Unlock(context);
    // An error that is already in the URB is more exact than the general one VORNBUS_FinishUrb
    // would write over it.
    if (!NT_SUCCESS(status) && USBD_ERROR(urb->UrbHeader.Status)) return status;
    return VORNBUS_FinishUrb(urb, status, USBD_STATUS_REQUEST_FAILED);
}

// Neither takes SelectLock nor checks the IRQL, unlike the URB handlers above, so both rest with
// the caller. `urb` may be null, in which case only the return value tells the result.
NTSTATUS VORNBUS_SelectChildInterface(PDEVICE_OBJECT bus, PURB urb, PUSBD_INTERFACE_INFORMATION entry) {
    VORNBUS_BUS_CONTEXT *context = VORNBUS_ContextOf(bus);
    if (context == NULL) return STATUS_INVALID_PARAMETER;
    return SelectInterfaceLocked(context, urb, entry);
}
