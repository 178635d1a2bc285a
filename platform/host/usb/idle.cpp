// Selective suspend and remote wake at the port PDO: the held idle request
// whose callback runs on the hub's PASSIVE_LEVEL worker, and the held
// wait-wake request that a resume signalled by the device completes.
#include "sim/io_manager.h"
#include "usb/hub_internal.h"

namespace sim::usb {

namespace {

void IdleCancel(PDEVICE_OBJECT pdo, PIRP irp) {
    IoReleaseCancelSpinLock(irp->CancelIrql);
    if (PortDevice *d = PortOf(pdo)) {
        if (d->idleIrp == irp) d->idleIrp = nullptr;
        d->host->Note(d->number, "idle request cancelled");
    }
    CompleteIrp(irp, STATUS_CANCELLED);
}

void IdleCallback(PortDevice &d, uint64_t serial) {
    // The request may have been cancelled or completed while the callback waited.
    if (!d.idleIrp || d.idleSerial != serial || d.idleCallbackDone) return;
    d.idleCallbackDone = true;
    ++d.idleCallbacks;
    d.host->Note(d.number, "idle callback");
    USB_IDLE_CALLBACK_INFO info = d.idleInfo;
    CallbackGuard guard("idle callback");
    {
        // The callback is the code of the driver that sent the idle request.
        CodeOwners &owners = CurrentMachine().Owners();
        OwnerScope owner(owners, d.idleOwner);
        info.IdleCallback(info.IdleContext);
    }
    guard.Check("the idle callback of port " + std::to_string(d.number));
}

void WaitWakeCancel(PDEVICE_OBJECT pdo, PIRP irp) {
    IoReleaseCancelSpinLock(irp->CancelIrql);
    if (PortDevice *d = PortOf(pdo)) {
        if (d->waitWake == irp) d->waitWake = nullptr;
        d->host->Note(d->number, "wait-wake cancelled");
    }
    PoStartNextPowerIrp(irp);
    CompleteIrp(irp, STATUS_CANCELLED);
}

NTSTATUS FailPower(PIRP irp, NTSTATUS status) {
    PoStartNextPowerIrp(irp);
    return CompleteIrp(irp, status);
}

}  // namespace

NTSTATUS IdleSubmit(PortDevice &d, PIRP irp) {
    CheckIrql(PASSIVE_LEVEL, "IOCTL_INTERNAL_USB_SUBMIT_IDLE_NOTIFICATION");
    UsbHost &host = *d.host;
    const UsbHostSettings &s = host.settings;
    PIO_STACK_LOCATION sl = IoGetCurrentIrpStackLocation(irp);
    auto *info = static_cast<PUSB_IDLE_CALLBACK_INFO>(sl->Parameters.DeviceIoControl.Type3InputBuffer);
    if (!info || !info->IdleCallback) return CompleteIrp(irp, STATUS_INVALID_PARAMETER);
    if (!d.connected || d.surpriseRemoved || d.removed) return CompleteIrp(irp, s.afterUnplug.irp);
    if (d.idleIrp) return CompleteIrp(irp, s.idleBusyStatus);
    if (d.power != PowerDeviceD0) return CompleteIrp(irp, s.idleNotInD0Status);
    d.idleIrp = irp;
    d.idleInfo = *info;
    d.idleOwner = host.Owner().Get<IoManager>().OwnerAtLocation(irp, irp->CurrentLocation + 1);
    d.idleCallbackDone = false;
    const uint64_t serial = ++d.idleSerial;
    IoMarkIrpPending(irp);
    IoSetCancelRoutine(irp, IdleCancel);
    if (irp->Cancel && IoSetCancelRoutine(irp, nullptr)) {
        d.idleIrp = nullptr;
        CompleteIrp(irp, STATUS_CANCELLED);
        return STATUS_PENDING;
    }
    host.Note(d.number, "idle request held");
    PortDevice *device = &d;
    host.Later(s.idleCallbackDelay, [device, serial] {
        device->host->QueueWork([device, serial] { IdleCallback(*device, serial); });
    });
    return STATUS_PENDING;
}

void IdleEnd(PortDevice &d, NTSTATUS status) {
    PIRP irp = d.idleIrp;
    if (!irp || !IoSetCancelRoutine(irp, nullptr)) return;
    d.idleIrp = nullptr;
    d.host->Note(d.number, "idle request completed: " + NtStatusName(status));
    CompleteIrp(irp, status);
}

void IdleDevicePower(PortDevice &d, DEVICE_POWER_STATE state) {
    // Documented: once the callback ran, a request for D0 completes the
    // idle request with STATUS_SUCCESS.
    if (state == PowerDeviceD0 && d.idleIrp && d.idleCallbackDone) IdleEnd(d, STATUS_SUCCESS);
}

NTSTATUS WaitWakeSubmit(PortDevice &d, PIRP irp) {
    const UsbHostSettings &s = d.host->settings;
    PIO_STACK_LOCATION sl = IoGetCurrentIrpStackLocation(irp);
    if (!d.identity.remoteWake) return FailPower(irp, STATUS_NOT_SUPPORTED);
    if (d.waitWake) return FailPower(irp, STATUS_DEVICE_BUSY);
    if (!d.connected || d.removed) return FailPower(irp, s.afterUnplug.irp);
    // The device can wake the system from S3 at the deepest (its capabilities).
    if (sl->Parameters.WaitWake.PowerState > PowerSystemSleeping3) return FailPower(irp, STATUS_INVALID_DEVICE_STATE);
    IoMarkIrpPending(irp);
    d.waitWake = irp;
    IoSetCancelRoutine(irp, WaitWakeCancel);
    if (irp->Cancel && IoSetCancelRoutine(irp, nullptr)) {
        d.waitWake = nullptr;
        FailPower(irp, STATUS_CANCELLED);
        return STATUS_PENDING;
    }
    d.host->Note(d.number, "wait-wake held");
    return STATUS_PENDING;
}

void WaitWakeEnd(PortDevice &d, NTSTATUS status) {
    PIRP irp = d.waitWake;
    if (!irp || !IoSetCancelRoutine(irp, nullptr)) return;
    d.waitWake = nullptr;
    d.host->Note(d.number, "wait-wake completed: " + NtStatusName(status));
    FailPower(irp, status);
}

bool WaitWakeSignal(PortDevice &d) {
    // Only a device the hub armed (SET_FEATURE DEVICE_REMOTE_WAKEUP) signals resume.
    if (!d.waitWake || !d.connected || !d.model->RemoteWakeEnabled()) return false;
    d.host->Note(d.number, "remote wake");
    WaitWakeEnd(d, STATUS_SUCCESS);
    return true;
}

}  // namespace sim::usb
