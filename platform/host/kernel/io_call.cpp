// IoCallDriver and IoCompleteRequest: passing an IRP down a stack and
// completing it back up through the completion routines, then the I/O
// manager's own completion of the requests it built.
#include <algorithm>
#include <cstring>
#include <iterator>
#include <sstream>

#include "sim/io_manager.h"

using namespace sim;

namespace {

constexpr ULONG kBugCheckNoMoreIrpStackLocations = 0x35;
constexpr ULONG kBugCheckMultipleIrpCompleteRequests = 0x44;
constexpr ULONG kBugCheckCancelStateInCompletedIrp = 0x48;
constexpr ULONG kBugCheckDriverVerifierIoManager = 0xC9;

std::string Hex(const void *p) {
    std::ostringstream out;
    out << p;
    return out.str();
}

constexpr UCHAR kInvokeBits = SL_INVOKE_ON_SUCCESS | SL_INVOKE_ON_ERROR | SL_INVOKE_ON_CANCEL;

bool ShouldInvoke(UCHAR control, NTSTATUS status, BOOLEAN cancel) {
    return (NT_SUCCESS(status) && (control & SL_INVOKE_ON_SUCCESS)) ||
           (!NT_SUCCESS(status) && (control & SL_INVOKE_ON_ERROR)) || (cancel && (control & SL_INVOKE_ON_CANCEL));
}

}  // namespace

namespace sim {

// ---- the pending rule ----
//
// A dispatch routine that returns STATUS_PENDING must have marked its stack
// location pending, and one that marked it must return STATUS_PENDING. The
// mark may still be set after the dispatch routine returned, by its own
// completion routine propagating PendingReturned; so the check is settled
// when both the return and the completion past that location happened.

void IoManager::NoteLocationLeft(uint64_t irpId, int location, bool marked) {
    for (auto it = pendingChecks_.begin(); it != pendingChecks_.end();) {
        PendingCheck &c = *it;
        if (c.irpId == irpId && c.location == location && !c.left && !c.dropped) {
            c.left = true;
            c.marked = marked;
            if (c.returned) {
                SettlePendingCheck(c);
                it = RetireCheck(it);
                continue;
            }
        }
        ++it;
    }
}

std::list<IoManager::PendingCheck>::iterator IoManager::RetireCheck(std::list<PendingCheck>::iterator it) {
    auto next = std::next(it);
    spareChecks_.splice(spareChecks_.begin(), pendingChecks_, it);
    return next;
}

void IoManager::SuppressPendingCheck(uint64_t irpId, int location) {
    for (auto &c : pendingChecks_)
        if (c.irpId == irpId && c.location == location && !c.left) c.suppressed = true;
}

std::string IoManager::DispatchWho(UCHAR major, const std::string &device) {
    return "the " + MajorName(major) + " dispatch routine of " + device;
}

void IoManager::SettlePendingCheck(PendingCheck &c) {
    if (c.suppressed) return;
    if (c.status == STATUS_PENDING && !c.marked)
        machine_.Report("irp.pending_mismatch",
                        DispatchWho(c.major, *c.device) + " returned STATUS_PENDING without marking the IRP pending");
    else if (c.status != STATUS_PENDING && c.marked)
        machine_.Report("irp.pending_mismatch", DispatchWho(c.major, *c.device) +
                                                    " marked the IRP pending but returned " + StatusText(c.status) +
                                                    ", not STATUS_PENDING");
}

void IoManager::DropPendingChecks(uint64_t irpId) {
    for (auto it = pendingChecks_.begin(); it != pendingChecks_.end();) {
        if (it->irpId != irpId) {
            ++it;
        } else if (it->returned) {
            it = RetireCheck(it);
        } else {
            // Its IoCallDriver is still on the stack and settles (if the
            // location was completed) or drops it.
            if (!it->left) it->dropped = true;
            ++it;
        }
    }
}

// ---- IoCallDriver ----

NTSTATUS IoManager::CallDriver(PDEVICE_OBJECT device, PIRP irp) {
    DeviceRecord *d = FindDevice(device);
    if (!d) {
        if (WasFreedDevice(device))
            Crash("irp.to_deleted_device",
                  "IoCallDriver to device object " + Hex(device) + ", which was deleted and freed; IRP history: " +
                      IrpHistory(irp),
                  kBugCheckDriverVerifierIoManager);
        Crash("irp.bad_device", "IoCallDriver to " + Hex(device) + ", which is not a device object",
              kBugCheckDriverVerifierIoManager);
    }
    IrpTrack &t = Track(irp);
    UCHAR nextMajor = IoGetNextIrpStackLocation(irp)->MajorFunction;
    // The I/O manager's own cleanup and close of files opened before the
    // delete are expected; anything else means a driver kept a stale pointer.
    bool closing = t.builtByIoManager && (nextMajor == IRP_MJ_CLEANUP || nextMajor == IRP_MJ_CLOSE);
    if (d->deleted && !closing)
        machine_.Report("irp.to_deleted_device", MajorName(nextMajor) + " sent to " +
                                                     Describe(device) + " after IoDeleteDevice");
    const std::string *described = Description(device);
    if (irp->CurrentLocation <= 1)
        Crash("irp.stack_exhausted", "IoCallDriver to " + Describe(device) + " with no stack location left (StackCount " +
                                         std::to_string(irp->StackCount) + "); history: " + IrpHistory(irp),
              kBugCheckNoMoreIrpStackLocations);
    irp->CurrentLocation--;
    PIO_STACK_LOCATION sp = --irp->Tail.Overlay.CurrentStackLocation;
    sp->DeviceObject = device;
    UCHAR major = sp->MajorFunction;
    if (major > IRP_MJ_MAXIMUM_FUNCTION)
        Crash("irp.bad_major_function", "IoCallDriver with major function " + std::to_string(major),
              kBugCheckDriverVerifierIoManager);
    PDRIVER_DISPATCH dispatch = device->DriverObject->MajorFunction[major];
    if (!dispatch)
        Crash("irp.no_dispatch_routine", Describe(device) + " has no " + MajorName(major) + " routine",
              kBugCheckDriverVerifierIoManager);
    // A location entered a second time was skipped by the driver that held
    // it: the routine there is still the one the driver above set, unless
    // the skipping driver set its own after the skip.
    const int location = irp->CurrentLocation;
    if (t.entered.size() <= size_t(location)) t.entered.resize(size_t(std::max<int>(location, irp->StackCount)) + 1);
    IrpTrack::EnteredLocation &entered = t.entered[location];
    if (!entered.used) {
        entered = {true, device, sp->CompletionRoutine, sp->Context, UCHAR(sp->Control & kInvokeBits)};
    } else if (entered.routine != sp->CompletionRoutine || entered.context != sp->Context ||
               entered.control != (sp->Control & kInvokeBits)) {
        machine_.Report("irp.completion_routine_after_skip",
                        Describe(entered.device) + " skipped its stack location, set a completion routine and "
                        "passed " + MajorName(major) + " to " + Describe(device) +
                            ": the routine it set replaced the one of the driver above it; history: " +
                            IrpHistory(irp));
        entered.routine = sp->CompletionRoutine;
        entered.context = sp->Context;
        entered.control = UCHAR(sp->Control & kInvokeBits);
    }
    t.state = IrpState::InFlight;
    t.sent = true;
    t.lastDevice = device;
    t.major = major;
    IrpEvent &event = NextEvent(t);
    event.kind = IrpEvent::Kind::Call;
    event.major = major;
    event.minor = sp->MinorFunction;
    event.device = described;
    event.location = irp->CurrentLocation;

    PendingCheck check;
    check.irpId = t.id;
    check.location = irp->CurrentLocation;
    check.major = major;
    check.device = described;
    check.serial = ++nextCheckSerial_;
    std::list<PendingCheck>::iterator it;
    if (spareChecks_.empty()) {
        it = pendingChecks_.insert(pendingChecks_.end(), check);
    } else {
        pendingChecks_.splice(pendingChecks_.end(), spareChecks_, spareChecks_.begin());
        it = std::prev(pendingChecks_.end());
        *it = check;
    }
    // A context killed at teardown unwinds through here after the end-of-run
    // checks cleared the list: the check is looked up, not held by iterator.
    struct Erase {
        std::list<PendingCheck> &list;
        uint64_t serial;
        bool armed = true;
        ~Erase() {
            if (armed) list.remove_if([this](const PendingCheck &c) { return c.serial == serial; });
        }
    } eraseOnUnwind{pendingChecks_, check.serial};

    CallbackGuard guard("dispatch routine");
    NTSTATUS status;
    {
        OwnerScope owner(machine_.Owners(), machine_.Owners().OfDriver(device->DriverObject));
        status = dispatch(device, irp);
    }
    if (!guard.Clean()) guard.Check(DispatchWho(major, *described));

    eraseOnUnwind.armed = false;
    PendingCheck &c = *it;
    c.returned = true;
    c.status = status;
    if (c.dropped) {
        RetireCheck(it);
        return status;
    }
    if (c.left) {
        SettlePendingCheck(c);
        RetireCheck(it);
        return status;
    }
    // Not completed past this location yet: the IRP is still alive here.
    bool marked = (sp->Control & SL_PENDING_RETURNED) != 0;
    if (status == STATUS_PENDING && !marked) return status;  // its completion routine may still mark it
    if (status != STATUS_PENDING)
        machine_.Report("irp.pending_mismatch",
                        DispatchWho(c.major, *c.device) + " returned " + StatusText(status) +
                            (marked ? " after marking the IRP pending"
                                    : " but neither completed the IRP nor marked it pending"));
    RetireCheck(it);
    return status;
}

CodeOwner IoManager::OwnerAtLocation(PIRP irp, int location) {
    if (location >= 1 && location <= irp->StackCount) {
        PDEVICE_OBJECT device = (reinterpret_cast<PIO_STACK_LOCATION>(irp + 1) + (location - 1))->DeviceObject;
        if (device && FindDevice(device)) return machine_.Owners().OfDevice(device);
    }
    IrpTrack *t = FindTrack(irp);
    return t ? t->allocatedBy : CodeOwner::Kernel();
}

// ---- IoCompleteRequest ----

void IoManager::CompleteRequest(PIRP irp) {
    IrpTrack *t = FindTrack(irp);
    if (!t) {
        if (IsReleasedIrp(irp))
            Crash("irp.completed_twice", "IoCompleteRequest of IRP " + Hex(irp) + ", which was already completed and freed",
                  kBugCheckMultipleIrpCompleteRequests);
        t = &Track(irp);
        t->state = IrpState::InFlight;
    }
    if (irp->Type != IO_TYPE_IRP)
        Crash("irp.bad_irp", "IoCompleteRequest of " + Hex(irp) + ", which is not an IRP",
              kBugCheckMultipleIrpCompleteRequests);
    if (t->state == IrpState::Done || irp->CurrentLocation > irp->StackCount)
        Crash("irp.completed_twice", "IoCompleteRequest of IRP " + Hex(irp) +
                                         ", which has no stack location left to complete (completed already); history: " +
                                         IrpHistory(irp),
              kBugCheckMultipleIrpCompleteRequests);
    if (irp->CancelRoutine)
        Crash("irp.completed_with_cancel_routine",
              "IoCompleteRequest of IRP " + Hex(irp) + " with its cancel routine still set; history: " + IrpHistory(irp),
              kBugCheckCancelStateInCompletedIrp);
    if (irp->IoStatus.Status == STATUS_PENDING)
        machine_.Report("irp.completed_with_pending_status",
                        "IoCompleteRequest of IRP " + Hex(irp) + " with IoStatus.Status STATUS_PENDING");

    const uint64_t id = t->id;
    const uint64_t record = t->record;
    const uint64_t serial = ++t->completionSerial;
    t->state = IrpState::Completing;
    IrpEvent &event = NextEvent(*t);
    event.kind = IrpEvent::Kind::Complete;
    event.status = irp->IoStatus.Status;
    event.information = irp->IoStatus.Information;
    event.location = irp->CurrentLocation;

    while (irp->CurrentLocation <= irp->StackCount) {
        PIO_STACK_LOCATION sp = irp->Tail.Overlay.CurrentStackLocation;
        int leaving = irp->CurrentLocation;
        irp->CurrentLocation++;
        irp->Tail.Overlay.CurrentStackLocation++;
        irp->PendingReturned = (sp->Control & SL_PENDING_RETURNED) ? TRUE : FALSE;
        NoteLocationLeft(id, leaving, irp->PendingReturned != FALSE);
        if (size_t(leaving) < t->entered.size()) t->entered[leaving].used = false;

        UCHAR control = sp->Control;
        PIO_COMPLETION_ROUTINE routine = sp->CompletionRoutine;
        PVOID context = sp->Context;
        // The finished level's completion state goes, so nothing runs twice.
        sp->Control = 0;
        sp->CompletionRoutine = nullptr;
        sp->Context = nullptr;

        if (!routine || !ShouldInvoke(control, irp->IoStatus.Status, irp->Cancel)) {
            // No routine of the driver above: the pending mark moves up for it.
            if (irp->PendingReturned && irp->CurrentLocation <= irp->StackCount) IoMarkIrpPending(irp);
            continue;
        }
        int at = irp->CurrentLocation;
        PDEVICE_OBJECT device = at <= irp->StackCount ? irp->Tail.Overlay.CurrentStackLocation->DeviceObject : nullptr;
        bool pendingReturned = irp->PendingReturned != FALSE;
        t->completionDepth++;
        const Context *outerCompleter = t->completer;
        t->completer = CurrentContext();
        CallbackGuard guard("completion routine");
        NTSTATUS result;
        {
            OwnerScope owner(machine_.Owners(), OwnerAtLocation(irp, at));
            result = routine(device, irp, context);
        }
        if (!guard.Clean())
            guard.Check("the completion routine " +
                        (device ? "of " + Describe(device) : std::string("of the IRP's owner")));
        t = FindTrack(irp);
        if (!t || t->record != record || t->completionDepth == 0) {
            // Completed to the top and freed while the routine ran, or freed
            // by the routine itself; with two processors another IRP may
            // live at the address by now, whose record is not this one's.
            if (result == STATUS_MORE_PROCESSING_REQUIRED) return;
            Crash("irp.completed_twice",
                  "a completion routine had IRP " + Hex(irp) + " completed and freed, then returned " +
                      StatusText(result),
                  kBugCheckMultipleIrpCompleteRequests);
        }
        t->completionDepth--;
        t->completer = outerCompleter;
        bool reinitialised = t->reinitialisedInRoutine;
        t->reinitialisedInRoutine = false;
        if (result == STATUS_MORE_PROCESSING_REQUIRED) {
            NoteIrp(*t, "completion routine returned STATUS_MORE_PROCESSING_REQUIRED");
            if (t->state == IrpState::Completing && t->completionSerial == serial) t->state = IrpState::Idle;
            if (t->freeDeferred && t->completionDepth == 0) ReleaseIrp(irp);
            return;
        }
        if (t->freeDeferred) {
            machine_.Report("irp.freed_in_flight", "a completion routine freed IRP " + Hex(irp) + " and returned " +
                                                       StatusText(result) +
                                                       ", so completion goes on with a freed IRP; history: " +
                                                       IrpHistory(irp));
            t->freeDeferred = false;
            quarantine_.push_back(irp);
            t->state = IrpState::Done;
            return;
        }
        if (reinitialised) {
            machine_.Report("irp.reinitialised_in_flight",
                            "a completion routine reinitialised IRP " + Hex(irp) + " and returned " + StatusText(result) +
                                ", so completion goes on with a reinitialised IRP; history: " + IrpHistory(irp));
            return;
        }
        if (t->completionSerial != serial)
            Crash("irp.completed_twice",
                  "a completion routine completed IRP " + Hex(irp) + " again and returned " + StatusText(result) +
                      "; history: " + IrpHistory(irp),
                  kBugCheckMultipleIrpCompleteRequests);
        if (pendingReturned && at <= irp->StackCount &&
            !(irp->Tail.Overlay.CurrentStackLocation->Control & SL_PENDING_RETURNED)) {
            machine_.Report("irp.pending_not_propagated",
                            "the completion routine of " + Describe(device) + " returned " + StatusText(result) +
                                " with PendingReturned set but did not mark the IRP pending");
            SuppressPendingCheck(id, at);
        }
    }
    t->state = IrpState::Done;
    CompleteAtTop(irp, *t);
}

// ---- the I/O manager's own completion ----

void IoManager::CompleteAtTop(PIRP irp, IrpTrack &t) {
    if (!t.builtByIoManager) {
        machine_.Report("irp.driver_irp_completed_to_top",
                        "IRP " + Hex(irp) + " allocated by a driver completed past its last stack location (its "
                        "owner's completion routine has to return STATUS_MORE_PROCESSING_REQUIRED); history: " +
                            IrpHistory(irp));
        return;
    }
    IO_STATUS_BLOCK iosb = irp->IoStatus;
    if (t.bufferedOutput && !NT_ERROR(iosb.Status)) {
        ULONG_PTR n = iosb.Information;
        if (n > t.outputLength) {
            machine_.Report("irp.information_too_large",
                            MajorName(t.major) + " completed by " +
                                Describe(t.lastDevice) + " with Information " + std::to_string(n) +
                                " for an output buffer of " + std::to_string(t.outputLength) + " bytes");
            n = t.outputLength;
        }
        if (n && t.copyOutTo) std::memcpy(t.copyOutTo, irp->AssociatedIrp.SystemBuffer, n);
    }
    if (irp->UserIosb) *irp->UserIosb = iosb;
    auto onComplete = std::move(t.onComplete);
    PKEVENT event = irp->UserEvent;
    PFILE_OBJECT file = t.fileReferenced ? t.file : nullptr;
    FreeRequestResources(irp);
    ReleaseIrp(irp);
    if (onComplete) onComplete(iosb);
    if (event) KeSetEvent(event, IO_NO_INCREMENT, FALSE);
    if (file) Dereference(file, "I/O completion");
}

}  // namespace sim

extern "C" {

// Entry and exit of both are synchronisation points of the interleaving mode.
NTSTATUS IofCallDriver(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    CheckIrql(DISPATCH_LEVEL, "IoCallDriver");
    Machine &m = CurrentMachine();
    m.SyncPoint("IoCallDriver entry");
    NTSTATUS status = IoManager::Current().CallDriver(DeviceObject, Irp);
    m.SyncPoint("IoCallDriver exit");
    return status;
}

void IofCompleteRequest(PIRP Irp, CCHAR PriorityBoost) {
    CheckIrql(DISPATCH_LEVEL, "IoCompleteRequest");
    Machine &m = CurrentMachine();
    m.SyncPoint("IoCompleteRequest entry");
    IoManager::Current().CompleteRequest(Irp);
    m.SyncPoint("IoCompleteRequest exit");
}

}  // extern "C"
