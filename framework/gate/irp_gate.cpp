// The IRP gate's entry layer: the trampolines, the pass-down default and the
// wrappers around the descriptor's dispatch slots. A wrapper refuses what the
// device cannot take, counts the request in flight, wakes the device from
// selective suspend where the request needs it and parks the request while
// PnP holds the device.
#include "framework/gate/irp_gate.h"

#include "framework/device/device_extension.h"
#include "framework/gate/io_count.h"
#include "framework/gate/pending_irp_queue.h"
#include "framework/power/selective_suspend.h"

namespace {

NTSTATUS CompleteWith(PIRP irp, NTSTATUS status) {
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = 0;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

// Steps every entry shares: a request without a device record is not ours to
// complete; outside D0 nothing below can take a request at DISPATCH_LEVEL.
BOOLEAN Refused(PDEVICE_OBJECT device, PIRP irp, NTSTATUS *status) {
    VORNUSB_DEVICE_EXTENSION *extension = VORNUSB_ExtensionOf(device);
    if (extension == NULL || irp == NULL) {
        *status = STATUS_INVALID_PARAMETER;
        return TRUE;
    }
    if (KeGetCurrentIrql() >= DISPATCH_LEVEL && extension->DevicePowerState != PowerDeviceD0) {
        // A power request completed here still lets the next one go.
        if (IoGetCurrentIrpStackLocation(irp)->MajorFunction == IRP_MJ_POWER && extension->DriverContext != NULL &&
            extension->DriverContext->Services.PoStartNextPowerIrp != NULL)
            extension->DriverContext->Services.PoStartNextPowerIrp(irp);
        *status = CompleteWith(irp, STATUS_DEVICE_NOT_READY);
        return TRUE;
    }
    return FALSE;
}

UCHAR MajorOf(PIRP irp) { return IoGetCurrentIrpStackLocation(irp)->MajorFunction; }

BOOLEAN Removed(const VORNUSB_DEVICE_EXTENSION *extension) {
    return extension->PendingIrpQueue.HoldState == VORNUSB_REMOVED;
}

// Whether a request of this major is parked now.
BOOLEAN ShouldPark(VORNUSB_DEVICE_EXTENSION *extension, UCHAR major, BOOLEAN unlessPowerUpPending) {
    const VORNUSB_PENDING_IRP_QUEUE *queue = &extension->PendingIrpQueue;
    if (queue->HoldState != VORNUSB_HOLD || major >= 32 || (queue->HoldMask & (1u << major)) == 0) return FALSE;
    return !(unlessPowerUpPending && VORNUSB_IsPowerUpPending(extension));
}

enum : ULONG {
    kRemovedCheck = 0x1,  // a removed device passes the request down
    kResume = 0x2,        // wakes the device from selective suspend
    kParkUnlessPowerUp = 0x4,
    kSkipResumeAtShutdown = 0x8,
    kFailIfStillAsleep = 0x10,  // a request the device could not be woken for is failed, not parked
};

const VORNUSB_DRIVER_DESCRIPTOR *DescriptorOf(PDEVICE_OBJECT device) {
    return VORNUSB_ExtensionOf(device)->Descriptor;
}

// The full wrapper: refuse, resume, count, park or call, uncount.
NTSTATUS Wrap(PDEVICE_OBJECT device, PIRP irp, PDRIVER_DISPATCH slot, PDRIVER_DISPATCH self, ULONG policy) {
    NTSTATUS status;
    if (Refused(device, irp, &status)) return status;
    VORNUSB_DEVICE_EXTENSION *extension = VORNUSB_ExtensionOf(device);
    if (slot == NULL) return VORNUSB_DispatchDefault(device, irp);
    if ((policy & kRemovedCheck) && Removed(extension)) return VORNUSB_DispatchDefault(device, irp);
    BOOLEAN resume = (policy & kResume) != 0;
    if (resume && (policy & kSkipResumeAtShutdown) && extension->SystemPowerState == PowerSystemShutdown)
        resume = FALSE;
    VORNUSB_DRIVER_CONTEXT *context = extension->DriverContext;
    BOOLEAN resumed = FALSE;
    if (resume) VORNUSB_ResumeForRequest(device, extension, context, &resumed);
    if ((policy & kFailIfStillAsleep) && VORNUSB_ResumeFailed(extension, resumed)) {
        VORNUSB_ClearSuspendedFlag(extension, context, resumed);
        return CompleteWith(irp, STATUS_DEVICE_NOT_READY);
    }
    VORNUSB_IncrementIoCount(extension);
    if (ShouldPark(extension, MajorOf(irp), (policy & kParkUnlessPowerUp) != 0)) {
        status = VORNUSB_QueueIrp(extension, irp, self);
    } else {
        if (resume) {
            VORNUSB_FinishPendingResume(device, extension);
            VORNUSB_ClearSuspendedFlag(extension, context, resumed);
        }
        status = slot(device, irp);
    }
    // The idle timer first: once the count is dropped a removal may go on
    // and the extension is no longer ours.
    if (resume) VORNUSB_RestartIdleTimerAfterRequest(extension, context, resumed, irp);
    VORNUSB_DecrementIoCount(extension);
    return status;
}

const ULONG kStandard = kRemovedCheck | kResume | kParkUnlessPowerUp | kFailIfStillAsleep;

// The serial requests that change the line and so need the device awake.
BOOLEAN WakesDevice(ULONG code) {
    static const ULONG kCodes[] = {IOCTL_SERIAL_SET_BAUD_RATE, IOCTL_SERIAL_SET_LINE_CONTROL,
                                   IOCTL_SERIAL_SET_BREAK_ON,  IOCTL_SERIAL_SET_BREAK_OFF,
                                   IOCTL_SERIAL_IMMEDIATE_CHAR, IOCTL_SERIAL_SET_DTR,
                                   IOCTL_SERIAL_SET_RTS,       IOCTL_SERIAL_SET_XOFF,
                                   IOCTL_SERIAL_SET_XON,       IOCTL_SERIAL_SET_HANDFLOW,
                                   IOCTL_SERIAL_LSRMST_INSERT};
    for (ULONG c : kCodes)
        if (c == code) return TRUE;
    return FALSE;
}

// IRP_MN_REMOVE_DEVICE: the slot deletes the device, so the wrapper takes no
// count it would have to drop afterwards, and its reference keeps the device
// object until the slot has returned.
NTSTATUS CallRemove(PDEVICE_OBJECT device, PIRP irp, PDRIVER_DISPATCH slot) {
    ObReferenceObject(device);
    NTSTATUS status = slot(device, irp);
    ObDereferenceObject(device);
    return status;
}

// A power request that may need the device back from selective suspend.
// One that finds the device suspended only marks it (the power code brings
// it back); the others finish a deferred power-up once dispatched.
BOOLEAN PowerWakeCandidate(VORNUSB_DEVICE_EXTENSION *extension, PIO_STACK_LOCATION stack) {
    const ULONG flags = VORNUSB_ReadSsFlags(extension);
    if (flags == 0) return FALSE;
    const BOOLEAN suspended = extension->DevicePowerState == extension->SleepDevicePowerState &&
                              extension->SsState != VORNUSB_SS_ACTIVE;
    BOOLEAN candidate = stack->MinorFunction == IRP_MN_QUERY_POWER;
    if (stack->MinorFunction == IRP_MN_SET_POWER && stack->Parameters.Power.Type == SystemPowerState &&
        suspended && extension->Capabilities != NULL) {
        const SYSTEM_POWER_STATE system = stack->Parameters.Power.State.SystemState;
        candidate = system > PowerSystemUnspecified && system < PowerSystemMaximum &&
                    extension->Capabilities->DeviceWake <= extension->Capabilities->DeviceState[system];
    }
    if (candidate && suspended) {
        if (!(VORNUSB_SetSsFlags(extension, VORNUSB_SS_RESUMING) & VORNUSB_SS_RESUMING))
            VORNUSB_SetSsFlags(extension, VORNUSB_SS_SYSTEM_POWER);
        candidate = FALSE;
    }
    return candidate;
}

template <UCHAR Major>
NTSTATUS Trampoline(PDEVICE_OBJECT device, PIRP irp) {
    VORNUSB_DEVICE_EXTENSION *extension = VORNUSB_ExtensionOf(device);
    if (extension == NULL || irp == NULL) return STATUS_INVALID_PARAMETER;
    // A device without a descriptor is no framework device but a bus
    // driver's child: it answers its requests itself, also once it has lost
    // its lower device, and must complete every one of them.
    if (extension->Descriptor == NULL) return extension->DeviceDispatch[Major](device, irp);
    // Paths below send the IRP on with the next stack location, so one must
    // be left for the lower device.
    if (extension->LowerDeviceObject == NULL ||
        irp->CurrentLocation <= extension->LowerDeviceObject->StackSize)
        return STATUS_INVALID_PARAMETER;
    return extension->DeviceDispatch[Major](device, irp);
}

}  // namespace

const PDRIVER_DISPATCH VORNUSB_DispatchTrampoline[VORNUSB_MAJOR_COUNT] = {
    Trampoline<0x00>, Trampoline<0x01>, Trampoline<0x02>, Trampoline<0x03>, Trampoline<0x04>, Trampoline<0x05>,
    Trampoline<0x06>, Trampoline<0x07>, Trampoline<0x08>, Trampoline<0x09>, Trampoline<0x0a>, Trampoline<0x0b>,
    Trampoline<0x0c>, Trampoline<0x0d>, Trampoline<0x0e>, Trampoline<0x0f>, Trampoline<0x10>, Trampoline<0x11>,
    Trampoline<0x12>, Trampoline<0x13>, Trampoline<0x14>, Trampoline<0x15>, Trampoline<0x16>, Trampoline<0x17>,
    Trampoline<0x18>, Trampoline<0x19>, Trampoline<0x1a>, Trampoline<0x1b>,
};
static_assert(VORNUSB_MAJOR_COUNT == 0x1c, "one trampoline per major function");

NTSTATUS VORNUSB_DispatchByMajor(PDEVICE_OBJECT device, PIRP irp) {
    if (irp == NULL) return STATUS_INVALID_PARAMETER;
    UCHAR major = MajorOf(irp);
    if (major >= VORNUSB_MAJOR_COUNT) return STATUS_INVALID_PARAMETER;
    return VORNUSB_DispatchTrampoline[major](device, irp);
}

NTSTATUS VORNUSB_DispatchDefault(PDEVICE_OBJECT device, PIRP irp) {
    NTSTATUS status;
    if (device == NULL) return STATUS_INVALID_PARAMETER;
    if (Refused(device, irp, &status)) return status;
    PDEVICE_OBJECT lower = VORNUSB_ExtensionOf(device)->LowerDeviceObject;
    if (lower == NULL) return CompleteWith(irp, STATUS_INVALID_PARAMETER);
    IoSkipCurrentIrpStackLocation(irp);
    return IoCallDriver(lower, irp);
}

NTSTATUS VORNUSB_WrapCreate(PDEVICE_OBJECT device, PIRP irp) {
    NTSTATUS status;
    if (Refused(device, irp, &status)) return status;
    VORNUSB_DEVICE_EXTENSION *extension = VORNUSB_ExtensionOf(device);
    PDRIVER_DISPATCH slot = extension->Descriptor->DispatchCreate;
    // A create overlaps neither another create nor a teardown: one that
    // finds the count above its own 1 (a create inside, or the teardown's
    // bias) fails, and a teardown is never held off by a create.
    LONG count = InterlockedIncrement(&extension->CreateTeardownCount);
    if (count > 1 || Removed(extension) || slot == NULL) {
        InterlockedDecrement(&extension->CreateTeardownCount);
        return CompleteWith(irp, STATUS_ACCESS_DENIED);
    }
    ++extension->CreateRequestCount;
    VORNUSB_DRIVER_CONTEXT *context = extension->DriverContext;
    BOOLEAN resumed = FALSE;
    VORNUSB_ResumeForRequest(device, extension, context, &resumed);
    if (VORNUSB_ResumeFailed(extension, resumed)) {
        VORNUSB_ClearSuspendedFlag(extension, context, resumed);
        InterlockedDecrement(&extension->CreateTeardownCount);
        return CompleteWith(irp, STATUS_DEVICE_NOT_READY);
    }
    VORNUSB_IncrementIoCount(extension);
    if (ShouldPark(extension, IRP_MJ_CREATE, TRUE)) {
        status = VORNUSB_QueueIrp(extension, irp, VORNUSB_WrapCreate);
    } else {
        VORNUSB_FinishPendingResume(device, extension);
        status = slot(device, irp);
        VORNUSB_ClearSuspendedFlag(extension, context, resumed);
    }
    VORNUSB_RestartIdleTimerAfterRequest(extension, context, resumed, irp);
    VORNUSB_DecrementIoCount(extension);
    InterlockedDecrement(&extension->CreateTeardownCount);
    return status;
}

NTSTATUS VORNUSB_WrapClose(PDEVICE_OBJECT device, PIRP irp) {
    NTSTATUS status;
    if (Refused(device, irp, &status)) return status;
    // The last close may finish a deferred teardown inside the slot; the
    // reference keeps the device object until the wrapper is done.
    ObReferenceObject(device);
    status = Wrap(device, irp, DescriptorOf(device)->DispatchClose, VORNUSB_WrapClose, kResume | kParkUnlessPowerUp);
    ObDereferenceObject(device);
    return status;
}

NTSTATUS VORNUSB_WrapCleanup(PDEVICE_OBJECT device, PIRP irp) {
    NTSTATUS status;
    if (Refused(device, irp, &status)) return status;
    // A cleanup request carries no parameters, so the shutdown state comes
    // only from the power path.
    return Wrap(device, irp, DescriptorOf(device)->DispatchCleanup, VORNUSB_WrapCleanup,
                kResume | kParkUnlessPowerUp | kSkipResumeAtShutdown);
}

NTSTATUS VORNUSB_WrapDeviceControl(PDEVICE_OBJECT device, PIRP irp) {
    NTSTATUS status;
    if (Refused(device, irp, &status)) return status;
    VORNUSB_DEVICE_EXTENSION *extension = VORNUSB_ExtensionOf(device);
    PDRIVER_DISPATCH slot = extension->Descriptor->DispatchDeviceControl;
    if (slot == NULL || Removed(extension)) return VORNUSB_DispatchDefault(device, irp);
    VORNUSB_IncrementIoCount(extension);
    // Only requests that change the line wake the device, and a parked one
    // does so when it is replayed.
    VORNUSB_DRIVER_CONTEXT *context = extension->DriverContext;
    BOOLEAN resume = FALSE, resumed = FALSE;
    if (ShouldPark(extension, IRP_MJ_DEVICE_CONTROL, TRUE)) {
        status = VORNUSB_QueueIrp(extension, irp, VORNUSB_WrapDeviceControl);
    } else {
        resume = WakesDevice(IoGetCurrentIrpStackLocation(irp)->Parameters.DeviceIoControl.IoControlCode);
        if (resume) VORNUSB_ResumeSteps(device, extension, &resumed);
        if (VORNUSB_ResumeFailed(extension, resumed))
            status = CompleteWith(irp, STATUS_DEVICE_NOT_READY);
        else
            status = slot(device, irp);
    }
    if (resume) VORNUSB_RestartIdleTimerAfterRequest(extension, context, resumed, irp);
    VORNUSB_DecrementIoCount(extension);
    return status;
}

NTSTATUS VORNUSB_WrapInternalDeviceControl(PDEVICE_OBJECT device, PIRP irp) {
    NTSTATUS status;
    if (Refused(device, irp, &status)) return status;
    VORNUSB_DEVICE_EXTENSION *extension = VORNUSB_ExtensionOf(device);
    PDRIVER_DISPATCH slot = extension->Descriptor->DispatchInternalDeviceControl;
    if (slot != NULL && !Removed(extension) &&
        IoGetCurrentIrpStackLocation(irp)->Parameters.DeviceIoControl.IoControlCode ==
            IOCTL_INTERNAL_USB_GET_PORT_STATUS) {
        // Asked by the power and disconnect paths themselves: never parked,
        // never a reason to wake the device.
        VORNUSB_IncrementIoCount(extension);
        status = slot(device, irp);
        VORNUSB_DecrementIoCount(extension);
        return status;
    }
    return Wrap(device, irp, slot, VORNUSB_WrapInternalDeviceControl, kStandard);
}

NTSTATUS VORNUSB_WrapPnp95(PDEVICE_OBJECT device, PIRP irp) {
    NTSTATUS status;
    if (Refused(device, irp, &status)) return status;
    PDRIVER_DISPATCH slot = DescriptorOf(device)->DispatchPnp95;
    if (slot != NULL && IoGetCurrentIrpStackLocation(irp)->MinorFunction == IRP_MN_REMOVE_DEVICE)
        return CallRemove(device, irp, slot);
    return Wrap(device, irp, slot, VORNUSB_WrapPnp95, 0);
}

NTSTATUS VORNUSB_WrapRead(PDEVICE_OBJECT device, PIRP irp) {
    NTSTATUS status;
    if (Refused(device, irp, &status)) return status;
    return Wrap(device, irp, DescriptorOf(device)->DispatchRead, VORNUSB_WrapRead, kStandard);
}

NTSTATUS VORNUSB_WrapWrite(PDEVICE_OBJECT device, PIRP irp) {
    NTSTATUS status;
    if (Refused(device, irp, &status)) return status;
    return Wrap(device, irp, DescriptorOf(device)->DispatchWrite, VORNUSB_WrapWrite, kStandard);
}

NTSTATUS VORNUSB_WrapQueryInformation(PDEVICE_OBJECT device, PIRP irp) {
    NTSTATUS status;
    if (Refused(device, irp, &status)) return status;
    return Wrap(device, irp, DescriptorOf(device)->DispatchQueryInformation, VORNUSB_WrapQueryInformation,
                kRemovedCheck);
}

NTSTATUS VORNUSB_WrapSetInformation(PDEVICE_OBJECT device, PIRP irp) {
    NTSTATUS status;
    if (Refused(device, irp, &status)) return status;
    return Wrap(device, irp, DescriptorOf(device)->DispatchSetInformation, VORNUSB_WrapSetInformation,
                kRemovedCheck);
}

NTSTATUS VORNUSB_WrapPower95(PDEVICE_OBJECT device, PIRP irp) {
    NTSTATUS status;
    if (Refused(device, irp, &status)) return status;
    return Wrap(device, irp, DescriptorOf(device)->DispatchPower95, VORNUSB_WrapPower95, kRemovedCheck);
}

NTSTATUS VORNUSB_WrapPower(PDEVICE_OBJECT device, PIRP irp) {
    NTSTATUS status;
    if (Refused(device, irp, &status)) return status;
    VORNUSB_DEVICE_EXTENSION *extension = VORNUSB_ExtensionOf(device);
    PDRIVER_DISPATCH slot = extension->Descriptor->DispatchPower;
    if (slot == NULL) {
        VORNUSB_LogIrp(&extension->EventLog, irp, 0, 0, 44);
        return VORNUSB_DispatchDefault(device, irp);
    }
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    const ULONG pnpState = extension->PnpState;
    if ((stack->MinorFunction == IRP_MN_SET_POWER || stack->MinorFunction == IRP_MN_QUERY_POWER) &&
        stack->Parameters.Power.Type == SystemPowerState && pnpState != 1 && pnpState != 2 && pnpState != 4) {
        // Not running: the system's power changes are none of the driver's business.
        VORNUSB_LogIrp(&extension->EventLog, irp, 0, 0, 41);
        VORNUSB_COMPANION_SERVICES *services = &extension->DriverContext->Services;
        if (services->PoStartNextPowerIrp != NULL) services->PoStartNextPowerIrp(irp);
        IoSkipCurrentIrpStackLocation(irp);
        VORNUSB_LogIrp(&extension->EventLog, irp, 0, 0, 33);
        return services->PoCallDriver(extension->LowerDeviceObject, irp);
    }
    const BOOLEAN candidate = PowerWakeCandidate(extension, stack);
    VORNUSB_PENDING_IRP_QUEUE *queue = &extension->PendingIrpQueue;
    KIRQL irql;
    KeAcquireSpinLock(&queue->Lock, &irql);
    VORNUSB_IncrementIoCount(extension);
    InterlockedIncrement(&extension->PowerIrpCount);
    KeReleaseSpinLock(&queue->Lock, irql);
    if (ShouldPark(extension, IRP_MJ_POWER, TRUE)) {
        // The replay counts it again.
        VORNUSB_ReleasePowerRequest(extension);
        VORNUSB_LogIrp(&extension->EventLog, irp, 0, 0, 42);
        return VORNUSB_QueueIrp(extension, irp, VORNUSB_WrapPower);
    }
    VORNUSB_LogIrp(&extension->EventLog, irp, 0, 0, 43);
    status = slot(device, irp);
    if (candidate && VORNUSB_ReadSsFlags(extension) != 0) {
        VORNUSB_FinishPendingResume(device, extension);
        VORNUSB_ClearSsFlags(extension, VORNUSB_SS_RESUMING);
    }
    return status;
}

void VORNUSB_ReleasePowerRequest(VORNUSB_DEVICE_EXTENSION *extension) {
    if (extension == NULL) return;
    // Both together under the queue's lock, the power count first: a power
    // drain comparing the two never sees this request as a non-power one.
    VORNUSB_PENDING_IRP_QUEUE *queue = &extension->PendingIrpQueue;
    KIRQL irql;
    KeAcquireSpinLock(&queue->Lock, &irql);
    InterlockedDecrement(&extension->PowerIrpCount);
    VORNUSB_DecrementIoCount(extension);
    KeReleaseSpinLock(&queue->Lock, irql);
}

NTSTATUS VORNUSB_WrapPnp(PDEVICE_OBJECT device, PIRP irp) {
    NTSTATUS status;
    if (Refused(device, irp, &status)) return status;
    VORNUSB_DEVICE_EXTENSION *extension = VORNUSB_ExtensionOf(device);
    PDRIVER_DISPATCH slot = extension->Descriptor->DispatchPnp;
    if (slot == NULL) return VORNUSB_DispatchDefault(device, irp);
    if (IoGetCurrentIrpStackLocation(irp)->MinorFunction == IRP_MN_REMOVE_DEVICE) return CallRemove(device, irp, slot);
    if (Removed(extension)) return VORNUSB_DispatchDefault(device, irp);
    return Wrap(device, irp, slot, VORNUSB_WrapPnp, 0);
}

NTSTATUS VORNUSB_WrapSystemControl(PDEVICE_OBJECT device, PIRP irp) {
    NTSTATUS status;
    if (Refused(device, irp, &status)) return status;
    return Wrap(device, irp, DescriptorOf(device)->DispatchSystemControl, VORNUSB_WrapSystemControl, kStandard);
}

NTSTATUS VORNUSB_WrapFlushBuffers(PDEVICE_OBJECT device, PIRP irp) {
    NTSTATUS status;
    if (Refused(device, irp, &status)) return status;
    return Wrap(device, irp, DescriptorOf(device)->DispatchFlushBuffers, VORNUSB_WrapFlushBuffers, kStandard);
}
