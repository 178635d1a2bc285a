// The inverted call between the bus's children and the device host: a child's
// internal USB request waits in a queue until the host's pending
// IOCTL_TX47TB_GET_REQUEST takes a copy of it, and completes when the host's
// IOCTL_TX47TB_COMPLETE answers it. Every waiting IRP is cancelable.
#include "tests/wine/usbbus/testbus.h"

namespace {

// Where a child's IRP keeps its request id and its child while it waits.
ULONG IdOf(PIRP irp) { return (ULONG)(ULONG_PTR)irp->Tail.Overlay.DriverContext[0]; }
TESTBUS_CHILD *ChildOf(PIRP irp) { return static_cast<TESTBUS_CHILD *>(irp->Tail.Overlay.DriverContext[1]); }
PLIST_ENTRY EntryOf(PIRP irp) { return &irp->Tail.Overlay.ListEntry; }
PIRP IrpOf(PLIST_ENTRY entry) { return CONTAINING_RECORD(entry, IRP, Tail.Overlay.ListEntry); }

TESTBUS_BUS *BusOf(PDEVICE_OBJECT device) {
    if (TestBusKindOf(device) == TestBusChild) return static_cast<TESTBUS_CHILD *>(device->DeviceExtension)->Bus;
    return static_cast<TESTBUS_CONTROL *>(device->DeviceExtension)->Bus;
}

// Unlinks an entry so that a second unlink (the cancel routine's) is harmless.
void Unlink(PIRP irp) {
    RemoveEntryList(EntryOf(irp));
    InitializeListHead(EntryOf(irp));
}

PURB UrbOf(PIRP irp) { return static_cast<PURB>(IoGetCurrentIrpStackLocation(irp)->Parameters.Others.Argument1); }

ULONG CodeOf(PIRP irp) { return IoGetCurrentIrpStackLocation(irp)->Parameters.DeviceIoControl.IoControlCode; }

void CancelWaiting(PDEVICE_OBJECT device, PIRP irp) {
    IoReleaseCancelSpinLock(irp->CancelIrql);
    TESTBUS_BUS *bus = BusOf(device);
    KIRQL irql;
    KeAcquireSpinLock(&bus->Lock, &irql);
    Unlink(irp);
    KeReleaseSpinLock(&bus->Lock, irql);
    if (CodeOf(irp) == IOCTL_INTERNAL_USB_SUBMIT_URB && TestBusKindOf(device) == TestBusChild)
        UrbOf(irp)->UrbHeader.Status = USBD_STATUS_CANCELED;
    TestBusCompleteRequest(irp, STATUS_CANCELLED, 0);
}

// Parks the IRP on the list, cancelable. The caller holds the bus's lock and
// returns STATUS_PENDING; false means it was cancelled already and the caller
// completes it after releasing the lock.
bool Park(PLIST_ENTRY list, PIRP irp) {
    IoSetCancelRoutine(irp, CancelWaiting);
    if (irp->Cancel && IoSetCancelRoutine(irp, nullptr)) return false;
    InsertTailList(list, EntryOf(irp));
    return true;
}

// Claims a parked IRP for completion; false when its cancel routine already
// owns it.
bool Claim(PIRP irp) {
    if (!IoSetCancelRoutine(irp, nullptr)) return false;
    Unlink(irp);
    return true;
}

bool FunctionHasTransferBuffer(USHORT function) {
    switch (function) {
    case URB_FUNCTION_CONTROL_TRANSFER:
    case URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER:
    case URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE:
    case URB_FUNCTION_GET_DESCRIPTOR_FROM_INTERFACE:
    case URB_FUNCTION_GET_DESCRIPTOR_FROM_ENDPOINT:
    case URB_FUNCTION_SET_DESCRIPTOR_TO_DEVICE:
    case URB_FUNCTION_SET_DESCRIPTOR_TO_INTERFACE:
    case URB_FUNCTION_SET_DESCRIPTOR_TO_ENDPOINT:
    case URB_FUNCTION_GET_STATUS_FROM_DEVICE:
    case URB_FUNCTION_GET_STATUS_FROM_INTERFACE:
    case URB_FUNCTION_GET_STATUS_FROM_ENDPOINT:
    case URB_FUNCTION_GET_STATUS_FROM_OTHER:
    case URB_FUNCTION_GET_CONFIGURATION:
    case URB_FUNCTION_GET_INTERFACE:
    case URB_FUNCTION_CLASS_DEVICE:
    case URB_FUNCTION_CLASS_INTERFACE:
    case URB_FUNCTION_CLASS_ENDPOINT:
    case URB_FUNCTION_CLASS_OTHER:
    case URB_FUNCTION_VENDOR_DEVICE:
    case URB_FUNCTION_VENDOR_INTERFACE:
    case URB_FUNCTION_VENDOR_ENDPOINT:
    case URB_FUNCTION_VENDOR_OTHER:
        return true;
    default:
        return false;
    }
}

// Whether the transfer reads from the device. The descriptor, status and
// configuration reads carry no direction flag of their own.
bool TransferIsIn(const URB *urb) {
    switch (urb->UrbHeader.Function) {
    case URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE:
    case URB_FUNCTION_GET_DESCRIPTOR_FROM_INTERFACE:
    case URB_FUNCTION_GET_DESCRIPTOR_FROM_ENDPOINT:
    case URB_FUNCTION_GET_STATUS_FROM_DEVICE:
    case URB_FUNCTION_GET_STATUS_FROM_INTERFACE:
    case URB_FUNCTION_GET_STATUS_FROM_ENDPOINT:
    case URB_FUNCTION_GET_STATUS_FROM_OTHER:
    case URB_FUNCTION_GET_CONFIGURATION:
    case URB_FUNCTION_GET_INTERFACE:
        return true;
    case URB_FUNCTION_SET_DESCRIPTOR_TO_DEVICE:
    case URB_FUNCTION_SET_DESCRIPTOR_TO_INTERFACE:
    case URB_FUNCTION_SET_DESCRIPTOR_TO_ENDPOINT:
        return false;
    default:
        return (urb->UrbBulkOrInterruptTransfer.TransferFlags & USBD_TRANSFER_DIRECTION_IN) != 0;
    }
}

PUCHAR TransferBufferOf(URB *urb) {
    auto &t = urb->UrbBulkOrInterruptTransfer;
    if (t.TransferBuffer) return static_cast<PUCHAR>(t.TransferBuffer);
    if (t.TransferBufferMDL) return static_cast<PUCHAR>(MmGetSystemAddressForMdlSafe(t.TransferBufferMDL, NormalPagePriority));
    return nullptr;
}

// The bytes that go to the host after the URB; nullptr with a length of 0
// when there are none.
const UCHAR *OutgoingData(URB *urb, ULONG *length) {
    *length = 0;
    if (FunctionHasTransferBuffer(urb->UrbHeader.Function)) {
        if (TransferIsIn(urb)) return nullptr;
        *length = urb->UrbBulkOrInterruptTransfer.TransferBufferLength;
        return TransferBufferOf(urb);
    }
    if (urb->UrbHeader.Function == URB_FUNCTION_SELECT_CONFIGURATION) {
        PUSB_CONFIGURATION_DESCRIPTOR config = urb->UrbSelectConfiguration.ConfigurationDescriptor;
        if (!config) return nullptr;
        *length = config->wTotalLength;
        return reinterpret_cast<const UCHAR *>(config);
    }
    return nullptr;
}

// Checks a URB before the host sees it: a length that covers its function's
// record, no larger than the bus passes on, and a transfer no larger than a
// request carries.
bool UrbAcceptable(URB *urb) {
    if (!urb || urb->UrbHeader.Length < sizeof(_URB_HEADER) || urb->UrbHeader.Length > TX47TB_MAX_URB) return false;
    USHORT function = urb->UrbHeader.Function;
    if (FunctionHasTransferBuffer(function)) {
        if (urb->UrbHeader.Length < sizeof(_URB_BULK_OR_INTERRUPT_TRANSFER)) return false;
        ULONG length = urb->UrbBulkOrInterruptTransfer.TransferBufferLength;
        if (length > TX47TB_MAX_DATA) return false;
        return length == 0 || TransferBufferOf(urb) != nullptr;
    }
    if (function == URB_FUNCTION_SELECT_CONFIGURATION) {
        // A configuration descriptor's 16-bit total length always fits a
        // request's data.
        return urb->UrbHeader.Length >= sizeof(_URB_SELECT_CONFIGURATION) - sizeof(USBD_INTERFACE_INFORMATION);
    }
    if (function == URB_FUNCTION_SELECT_INTERFACE)
        return urb->UrbHeader.Length >= sizeof(_URB_SELECT_INTERFACE) - sizeof(USBD_PIPE_INFORMATION);
    return true;
}

constexpr ULONG kLargestRequest = sizeof(TX47TB_REQUEST) + TX47TB_MAX_URB + TX47TB_MAX_DATA;

// Copies the child's request into the host's buffer, which holds the largest
// request (checked when the host asked). Runs under the bus's lock, so the
// child's IRP cannot complete meanwhile.
ULONG Describe(PIRP childIrp, PIRP hostIrp) {
    TX47TB_REQUEST *out = static_cast<TX47TB_REQUEST *>(hostIrp->AssociatedIrp.SystemBuffer);
    PUCHAR bytes = reinterpret_cast<PUCHAR>(out + 1);
    RtlZeroMemory(out, sizeof(*out));
    out->Id = IdOf(childIrp);
    out->Port = ChildOf(childIrp)->Plug.Port;
    out->IoControlCode = CodeOf(childIrp);
    if (out->IoControlCode == IOCTL_INTERNAL_USB_SUBMIT_URB) {
        URB *urb = UrbOf(childIrp);
        out->UrbLength = urb->UrbHeader.Length;
        RtlCopyMemory(bytes, urb, out->UrbLength);
        ULONG dataLength;
        const UCHAR *data = OutgoingData(urb, &dataLength);
        if (data && dataLength) {
            RtlCopyMemory(bytes + out->UrbLength, data, dataLength);
            out->DataLength = dataLength;
        }
    }
    return sizeof(*out) + out->UrbLength + out->DataLength;
}

// Takes the host's answer into the function driver's URB: its status, the
// transferred length and bytes read, and the handles a selection returns;
// pointers stay the function driver's own.
void TakeUrbAnswer(URB *urb, const URB *answer, ULONG answerLength, const UCHAR *data, ULONG dataLength) {
    if (answerLength < sizeof(_URB_HEADER)) return;
    urb->UrbHeader.Status = answer->UrbHeader.Status;
    USHORT function = urb->UrbHeader.Function;
    ULONG common = answerLength < urb->UrbHeader.Length ? answerLength : urb->UrbHeader.Length;
    if (FunctionHasTransferBuffer(function)) {
        if (common < sizeof(_URB_BULK_OR_INTERRUPT_TRANSFER)) return;
        ULONG asked = urb->UrbBulkOrInterruptTransfer.TransferBufferLength;
        ULONG done = answer->UrbBulkOrInterruptTransfer.TransferBufferLength;
        if (done > asked) done = asked;
        if (TransferIsIn(urb)) {
            if (done > dataLength) done = dataLength;
            if (done) RtlCopyMemory(TransferBufferOf(urb), data, done);
        }
        urb->UrbBulkOrInterruptTransfer.TransferBufferLength = done;
    } else if (function == URB_FUNCTION_SELECT_CONFIGURATION) {
        ULONG start = FIELD_OFFSET(_URB_SELECT_CONFIGURATION, Interface);
        if (common < start) return;
        urb->UrbSelectConfiguration.ConfigurationHandle = answer->UrbSelectConfiguration.ConfigurationHandle;
        RtlCopyMemory(reinterpret_cast<PUCHAR>(urb) + start, reinterpret_cast<const UCHAR *>(answer) + start,
                      common - start);
    } else if (function == URB_FUNCTION_SELECT_INTERFACE) {
        ULONG start = FIELD_OFFSET(_URB_SELECT_INTERFACE, Interface);
        if (common < start) return;
        RtlCopyMemory(reinterpret_cast<PUCHAR>(urb) + start, reinterpret_cast<const UCHAR *>(answer) + start,
                      common - start);
    } else if (function == URB_FUNCTION_GET_CURRENT_FRAME_NUMBER) {
        if (common >= sizeof(_URB_GET_CURRENT_FRAME_NUMBER))
            urb->UrbGetCurrentFrameNumber.FrameNumber = answer->UrbGetCurrentFrameNumber.FrameNumber;
    }
}

// Hands queued requests to waiting hosts. Called with the bus's lock held;
// the host IRPs to complete are moved to done.
void Match(TESTBUS_BUS *bus, PLIST_ENTRY done) {
    while (!IsListEmpty(&bus->HostWaits) && !IsListEmpty(&bus->Queued)) {
        PIRP host = IrpOf(bus->HostWaits.Flink);
        if (!Claim(host)) {
            // Its cancel routine waits for the lock; it will unlink it.
            Unlink(host);
            continue;
        }
        PIRP child = IrpOf(bus->Queued.Flink);
        RemoveEntryList(EntryOf(child));
        InsertTailList(&bus->Taken, EntryOf(child));
        host->IoStatus.Information = Describe(child, host);
        host->IoStatus.Status = STATUS_SUCCESS;
        InsertTailList(done, EntryOf(host));
    }
}

void CompleteAll(PLIST_ENTRY done) {
    while (!IsListEmpty(done)) {
        PIRP irp = IrpOf(RemoveHeadList(done));
        IoCompleteRequest(irp, IO_NO_INCREMENT);
    }
}

bool CodeGoesToHost(ULONG code) {
    switch (code) {
    case IOCTL_INTERNAL_USB_SUBMIT_URB:
    case IOCTL_INTERNAL_USB_GET_PORT_STATUS:
    case IOCTL_INTERNAL_USB_RESET_PORT:
    case IOCTL_INTERNAL_USB_CYCLE_PORT:
    case IOCTL_INTERNAL_USB_SUBMIT_IDLE_NOTIFICATION:
    case IOCTL_INTERNAL_USB_GET_BUS_INFO:
        return true;
    default:
        return false;
    }
}

NTSTATUS Refuse(PIRP irp, NTSTATUS status, USBD_STATUS usbStatus) {
    if (CodeOf(irp) == IOCTL_INTERNAL_USB_SUBMIT_URB && UrbOf(irp)) UrbOf(irp)->UrbHeader.Status = usbStatus;
    return TestBusCompleteRequest(irp, status, 0);
}

}  // namespace

NTSTATUS TestBusChildInternalRequest(TESTBUS_CHILD *child, PIRP irp) {
    TESTBUS_BUS *bus = child->Bus;
    ULONG code = CodeOf(irp);
    PIO_STACK_LOCATION sl = IoGetCurrentIrpStackLocation(irp);
    if (code == IOCTL_TX47TB_CHILD_STARTED) {
        // Only ever sent from kernel mode: the buffer is the caller's own.
        if (irp->RequestorMode != KernelMode) return TestBusCompleteRequest(irp, STATUS_ACCESS_DENIED, 0);
        if (sl->Parameters.DeviceIoControl.OutputBufferLength < sizeof(ULONG) || !irp->UserBuffer)
            return TestBusCompleteRequest(irp, STATUS_BUFFER_TOO_SMALL, 0);
        *static_cast<ULONG *>(irp->UserBuffer) = child->Started ? 1u : 0u;
        return TestBusCompleteRequest(irp, STATUS_SUCCESS, sizeof(ULONG));
    }
    if (!CodeGoesToHost(code)) return TestBusCompleteRequest(irp, STATUS_NOT_SUPPORTED, 0);
    if (code == IOCTL_INTERNAL_USB_SUBMIT_URB && !UrbAcceptable(UrbOf(irp)))
        return Refuse(irp, STATUS_INVALID_PARAMETER, USBD_STATUS_INVALID_PARAMETER);
    if ((code == IOCTL_INTERNAL_USB_GET_PORT_STATUS || code == IOCTL_INTERNAL_USB_GET_BUS_INFO) &&
        !sl->Parameters.Others.Argument1)
        return TestBusCompleteRequest(irp, STATUS_INVALID_PARAMETER, 0);
    if (code == IOCTL_INTERNAL_USB_SUBMIT_IDLE_NOTIFICATION && !sl->Parameters.DeviceIoControl.Type3InputBuffer)
        return TestBusCompleteRequest(irp, STATUS_INVALID_PARAMETER, 0);

    LIST_ENTRY done;
    InitializeListHead(&done);
    KIRQL irql;
    KeAcquireSpinLock(&bus->Lock, &irql);
    if (child->Gone) {
        KeReleaseSpinLock(&bus->Lock, irql);
        return Refuse(irp, STATUS_DEVICE_NOT_CONNECTED, USBD_STATUS_DEVICE_GONE);
    }
    irp->Tail.Overlay.DriverContext[0] = (PVOID)(ULONG_PTR)(++bus->NextId);
    irp->Tail.Overlay.DriverContext[1] = child;
    IoMarkIrpPending(irp);
    bool parked = Park(&bus->Queued, irp);
    if (parked) Match(bus, &done);
    KeReleaseSpinLock(&bus->Lock, irql);
    CompleteAll(&done);
    if (!parked) Refuse(irp, STATUS_CANCELLED, USBD_STATUS_CANCELED);
    return STATUS_PENDING;
}

NTSTATUS TestBusHostGetRequest(TESTBUS_BUS *bus, PIRP irp) {
    PIO_STACK_LOCATION sl = IoGetCurrentIrpStackLocation(irp);
    if (sl->Parameters.DeviceIoControl.OutputBufferLength < kLargestRequest)
        return TestBusCompleteRequest(irp, STATUS_BUFFER_TOO_SMALL, 0);
    LIST_ENTRY done;
    InitializeListHead(&done);
    KIRQL irql;
    KeAcquireSpinLock(&bus->Lock, &irql);
    IoMarkIrpPending(irp);
    bool parked = Park(&bus->HostWaits, irp);
    if (parked) Match(bus, &done);
    KeReleaseSpinLock(&bus->Lock, irql);
    CompleteAll(&done);
    if (!parked) TestBusCompleteRequest(irp, STATUS_CANCELLED, 0);
    return STATUS_PENDING;
}

NTSTATUS TestBusHostComplete(TESTBUS_BUS *bus, PIRP irp) {
    PIO_STACK_LOCATION sl = IoGetCurrentIrpStackLocation(irp);
    ULONG length = sl->Parameters.DeviceIoControl.InputBufferLength;
    const TX47TB_REPLY *reply = static_cast<const TX47TB_REPLY *>(irp->AssociatedIrp.SystemBuffer);
    if (length < sizeof(*reply) || reply->UrbLength > TX47TB_MAX_URB || reply->DataLength > TX47TB_MAX_DATA ||
        length - sizeof(*reply) < reply->UrbLength + reply->DataLength)
        return TestBusCompleteRequest(irp, STATUS_INVALID_PARAMETER, 0);
    const UCHAR *answerUrb = reinterpret_cast<const UCHAR *>(reply + 1);
    const UCHAR *data = answerUrb + reply->UrbLength;

    PIRP child = nullptr;
    KIRQL irql;
    KeAcquireSpinLock(&bus->Lock, &irql);
    for (PLIST_ENTRY e = bus->Taken.Flink; e != &bus->Taken; e = e->Flink) {
        if (IdOf(IrpOf(e)) == reply->Id) {
            if (Claim(IrpOf(e))) child = IrpOf(e);
            break;
        }
    }
    KeReleaseSpinLock(&bus->Lock, irql);
    // Cancelled or failed meanwhile: the host's answer comes too late.
    if (!child) return TestBusCompleteRequest(irp, STATUS_NOT_FOUND, 0);

    PIO_STACK_LOCATION csl = IoGetCurrentIrpStackLocation(child);
    switch (CodeOf(child)) {
    case IOCTL_INTERNAL_USB_SUBMIT_URB:
        TakeUrbAnswer(UrbOf(child), reinterpret_cast<const URB *>(answerUrb), reply->UrbLength, data,
                      reply->DataLength);
        break;
    case IOCTL_INTERNAL_USB_GET_PORT_STATUS:
        if (reply->DataLength >= sizeof(ULONG))
            RtlCopyMemory(csl->Parameters.Others.Argument1, data, sizeof(ULONG));
        break;
    case IOCTL_INTERNAL_USB_GET_BUS_INFO:
        RtlCopyMemory(csl->Parameters.Others.Argument1, data,
                      reply->DataLength < sizeof(USB_BUS_NOTIFICATION) ? reply->DataLength : sizeof(USB_BUS_NOTIFICATION));
        break;
    case IOCTL_INTERNAL_USB_SUBMIT_IDLE_NOTIFICATION:
        if (reply->Idle) {
            // The device may suspend: the driver says so through its callback,
            // and the request stays with the bus until it is cancelled.
            PUSB_IDLE_CALLBACK_INFO info =
                static_cast<PUSB_IDLE_CALLBACK_INFO>(csl->Parameters.DeviceIoControl.Type3InputBuffer);
            info->IdleCallback(info->IdleContext);
            KeAcquireSpinLock(&bus->Lock, &irql);
            bool parked = Park(&bus->Taken, child);
            KeReleaseSpinLock(&bus->Lock, irql);
            if (!parked) TestBusCompleteRequest(child, STATUS_CANCELLED, 0);
            return TestBusCompleteRequest(irp, STATUS_SUCCESS, 0);
        }
        break;
    default:
        break;
    }
    TestBusCompleteRequest(child, reply->Status, 0);
    return TestBusCompleteRequest(irp, STATUS_SUCCESS, 0);
}

void TestBusFailChildRequests(TESTBUS_BUS *bus, TESTBUS_CHILD *child, NTSTATUS status) {
    LIST_ENTRY failed, hosts;
    InitializeListHead(&failed);
    InitializeListHead(&hosts);
    KIRQL irql;
    KeAcquireSpinLock(&bus->Lock, &irql);
    PLIST_ENTRY lists[] = {&bus->Queued, &bus->Taken};
    for (PLIST_ENTRY list : lists) {
        for (PLIST_ENTRY e = list->Flink; e != list;) {
            PIRP irp = IrpOf(e);
            e = e->Flink;
            if (child && ChildOf(irp) != child) continue;
            if (Claim(irp)) InsertTailList(&failed, EntryOf(irp));
        }
    }
    // With the bus itself going, the host's waits end too.
    if (!child) {
        while (!IsListEmpty(&bus->HostWaits)) {
            PIRP irp = IrpOf(bus->HostWaits.Flink);
            if (Claim(irp)) InsertTailList(&hosts, EntryOf(irp));
            else Unlink(irp);
        }
    }
    KeReleaseSpinLock(&bus->Lock, irql);
    while (!IsListEmpty(&failed)) {
        PIRP irp = IrpOf(RemoveHeadList(&failed));
        Refuse(irp, status, USBD_STATUS_DEVICE_GONE);
    }
    while (!IsListEmpty(&hosts)) TestBusCompleteRequest(IrpOf(RemoveHeadList(&hosts)), STATUS_DEVICE_NOT_CONNECTED, 0);
}
