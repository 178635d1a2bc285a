/*
 * Holds reads until data is delivered, they are cancelled or their file is cleaned up. Read counts
 * the IRP in flight and queues it; DeliverData, Cleanup and CancelRead take it off the list and
 * end it through Finish, which drops the count. Whoever swaps the cancel routine out owns the
 * completion. UseChaosSlots has to run before the device gets requests, since it puts these
 * routines in the descriptor.
 */
#include "tests/chaos/chaos_driver.h"

#include <deque>

#include "framework/gate/io_count.h"
#include "framework/power/power.h"
#include "tests/framework/support/test_driver.h"

namespace chaos {
namespace {

// The reads waiting for data, oldest first. One context runs at a time and
// nothing here blocks, so the list needs no lock of its own; the cancel
// routine exchange decides who completes a read.
std::deque<PIRP> waiting;

PDEVICE_OBJECT DeviceOf(PIRP irp) { return (PDEVICE_OBJECT)irp->Tail.Overlay.DriverContext[1]; }

void Unlink(PIRP irp) {
    for (auto it = waiting.begin(); it != waiting.end(); ++it)
        if (*it == irp) {
            waiting.erase(it);
            return;
        }
}

// The device is fetched before completion, as the IRP may be gone once IoCompleteRequest returns.
// The count taken in Read is dropped last, so it covers the read until its completion is through.
void Finish(PIRP irp, NTSTATUS status, ULONG_PTR information) {
    PDEVICE_OBJECT device = DeviceOf(irp);
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = information;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    VORNUSB_DecrementIoCount(VORNUSB_ExtensionOf(device));
}

void CancelRead(PDEVICE_OBJECT, PIRP irp) {
    IoReleaseCancelSpinLock(irp->CancelIrql);
    Unlink(irp);
    Finish(irp, STATUS_CANCELLED, 0);
}

NTSTATUS Read(PDEVICE_OBJECT device, PIRP irp) {
    fwtest::state.calls.push_back("read");
    VORNUSB_IncrementIoCount(VORNUSB_ExtensionOf(device));
    irp->Tail.Overlay.DriverContext[1] = device;
    IoMarkIrpPending(irp);
    waiting.push_back(irp);
    IoSetCancelRoutine(irp, CancelRead);
    // A cancel that came before the routine was set called nothing, so it is looked for here. A
    // non-null old routine means CancelRead has not been taken and the read ends here.
    if (irp->Cancel && IoSetCancelRoutine(irp, nullptr) != nullptr) {
        Unlink(irp);
        Finish(irp, STATUS_CANCELLED, 0);
    }
    return STATUS_PENDING;
}

NTSTATUS Cleanup(PDEVICE_OBJECT, PIRP irp) {
    PFILE_OBJECT file = IoGetCurrentIrpStackLocation(irp)->FileObject;
    std::deque<PIRP> mine;
    for (auto it = waiting.begin(); it != waiting.end();) {
        PIRP read = *it;
        // A read that loses the exchange stays listed for CancelRead to unlink.
        if (IoGetCurrentIrpStackLocation(read)->FileObject == file && IoSetCancelRoutine(read, nullptr) != nullptr) {
            mine.push_back(read);
            it = waiting.erase(it);
        } else {
            ++it;
        }
    }
    for (PIRP read : mine) Finish(read, STATUS_CANCELLED, 0);
    irp->IoStatus.Status = STATUS_SUCCESS;
    irp->IoStatus.Information = 0;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return STATUS_SUCCESS;
}

}  // namespace

void UseChaosSlots() {
    waiting.clear();
    VORNUSB_DRIVER_DESCRIPTOR &d = fwtest::state.descriptor;
    d.DispatchPower = VORNUSB_DispatchPower;
    d.DispatchRead = Read;
    d.DispatchWrite = fwtest::Io;
    d.DispatchDeviceControl = fwtest::Io;
    d.DispatchCleanup = Cleanup;
}

bool DeliverData() {
    while (!waiting.empty()) {
        PIRP irp = waiting.front();
        waiting.pop_front();
        // A read whose cancel routine is already running is that routine's.
        if (IoSetCancelRoutine(irp, nullptr) == nullptr) continue;
        Finish(irp, STATUS_SUCCESS, 0);
        return true;
    }
    return false;
}

size_t ReadsWaiting() { return waiting.size(); }

}  // namespace chaos
