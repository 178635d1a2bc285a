// IRP allocation, initialisation and reuse, and the bookkeeping the verifier
// keeps for every IRP it sees (state, history).
#include <sstream>

#include "sim/io_manager.h"

using namespace sim;

namespace {

constexpr ULONG kTagIrp = 0x20707249;  // "Irp "

std::string Hex(const void *p) {
    std::ostringstream out;
    out << p;
    return out.str();
}

// The documented initial state: zeroed, every stack location free, the
// current location one past the last.
void InitialiseIrp(PIRP irp, USHORT packetSize, CCHAR stackSize) {
    RtlZeroMemory(irp, packetSize);
    irp->Type = IO_TYPE_IRP;
    irp->Size = packetSize;
    irp->StackCount = stackSize;
    irp->CurrentLocation = static_cast<CHAR>(stackSize + 1);
    InitializeListHead(&irp->ThreadListEntry);
    irp->Tail.Overlay.CurrentStackLocation = reinterpret_cast<PIO_STACK_LOCATION>(irp + 1) + stackSize;
}

}  // namespace

namespace sim {

IoManager::IrpTrack *IoManager::FindTrack(const IRP *irp) {
    auto it = irps_.find(irp);
    return it == irps_.end() ? nullptr : &it->second;
}

IoManager::IrpTrack &IoManager::Track(PIRP irp) {
    auto it = irps_.find(irp);
    if (it != irps_.end()) return it->second;
    IrpTrack &t = irps_[irp];
    t.id = t.record = ++nextIrpId_;
    t.allocatedBy = machine_.Owners().Current();
    releasedIrps_.erase(irp);
    return t;
}

IoManager::IrpEvent &IoManager::NextEvent(IrpTrack &t) {
    size_t at;
    if (t.historyCount < kHistoryLength) {
        at = (t.historyStart + t.historyCount++) % kHistoryLength;
    } else {
        at = t.historyStart;
        t.historyStart = (t.historyStart + 1) % kHistoryLength;
    }
    IrpEvent &e = t.history[at];
    e = IrpEvent{};
    return e;
}

void IoManager::NoteIrp(IrpTrack &t, const char *constantEvent, const char *constantSuffix) {
    IrpEvent &e = NextEvent(t);
    e.kind = IrpEvent::Kind::Fixed;
    e.fixed = constantEvent;
    e.suffix = constantSuffix;
}

void IoManager::NoteIrpStack(IrpTrack &t, const char *constantEvent, int stackLocations) {
    IrpEvent &e = NextEvent(t);
    e.kind = IrpEvent::Kind::Stack;
    e.fixed = constantEvent;
    e.location = stackLocations;
}

void IoManager::NoteIrpRequest(IrpTrack &t, UCHAR major, PDEVICE_OBJECT target) {
    IrpEvent &e = NextEvent(t);
    e.kind = IrpEvent::Kind::Request;
    e.major = major;
    e.device = target ? Description(target) : nullptr;
}

void IoManager::NoteIrpDevice(IrpTrack &t, const char *constantEvent, PDEVICE_OBJECT device) {
    IrpEvent &e = NextEvent(t);
    e.kind = IrpEvent::Kind::Device;
    e.fixed = constantEvent;
    e.device = device ? Description(device) : nullptr;
}

void IoManager::NoteIrpStatus(IrpTrack &t, const char *constantEvent, NTSTATUS status) {
    IrpEvent &e = NextEvent(t);
    e.kind = IrpEvent::Kind::Status;
    e.fixed = constantEvent;
    e.status = status;
}

std::string IoManager::EventText(const IrpEvent &e) {
    const std::string device = e.device ? *e.device : "no device";
    switch (e.kind) {
        case IrpEvent::Kind::Fixed:
            return std::string(e.fixed) + (e.suffix ? e.suffix : "");
        case IrpEvent::Kind::Stack:
            return std::string(e.fixed) + " with " + std::to_string(e.location) + " stack location(s)";
        case IrpEvent::Kind::Call:
            return "IoCallDriver " + MajorName(e.major) + "/" + std::to_string(e.minor) + " to " + device +
                   " at location " + std::to_string(e.location);
        case IrpEvent::Kind::Complete:
            return "IoCompleteRequest " + StatusText(e.status) + " information " + std::to_string(e.information) +
                   " at location " + std::to_string(e.location);
        case IrpEvent::Kind::Request:
            return MajorName(e.major) + " request for " + device;
        case IrpEvent::Kind::Device:
            return std::string(e.fixed) + " " + device;
        case IrpEvent::Kind::Status:
            return std::string(e.fixed) + " " + StatusText(e.status);
    }
    return std::string();
}

std::string IoManager::IrpHistory(const IRP *irp) {
    IrpTrack *t = FindTrack(irp);
    if (!t) return "(none)";
    std::string out;
    for (size_t i = 0; i < t->historyCount; ++i)
        out += (out.empty() ? "" : " | ") + EventText(t->history[(t->historyStart + i) % kHistoryLength]);
    return out;
}

PIRP IoManager::AllocateIrp(CCHAR stackSize, uintptr_t site, bool builtByIoManager) {
    USHORT size = IoSizeOfIrp(stackSize);
    auto irp = static_cast<PIRP>(machine_.PoolLedger().Allocate(NonPagedPool, size, kTagIrp, site, machine_.Owners().Current()));
    if (!irp) return nullptr;
    InitialiseIrp(irp, size, stackSize);
    irp->AllocationFlags = IRP_ALLOCATED_FIXED_SIZE;
    irps_.erase(irp);  // a record of an IRP that lived here before
    IrpTrack &t = Track(irp);
    t.fromIoAllocateIrp = true;
    t.builtByIoManager = builtByIoManager;
    NoteIrpStack(t, builtByIoManager ? "built by the I/O manager" : "IoAllocateIrp", stackSize);
    return irp;
}

bool IoManager::BeforeReinitialise(PIRP irp, const char *routine) {
    IrpTrack *t = FindTrack(irp);
    if (!t) return true;
    if (t->state == IrpState::InFlight) {
        machine_.Report("irp.reinitialised_in_flight", std::string(routine) + " on IRP " + Hex(irp) + " while " +
                                                           Describe(t->lastDevice) +
                                                           " still holds it; history: " + IrpHistory(irp));
        NoteIrp(*t, routine, " while in flight (ignored)");
        return false;
    }
    // Allowed in a completion routine only if it then returns
    // STATUS_MORE_PROCESSING_REQUIRED.
    if (t->state == IrpState::Completing && t->completer == CurrentContext()) t->reinitialisedInRoutine = true;
    return true;
}

IoManager::IrpTrack &IoManager::Reinitialised(PIRP irp) {
    IrpTrack &t = Track(irp);
    DropPendingChecks(t.id);
    t.entered.clear();
    t.id = ++nextIrpId_;
    t.sent = false;
    if (t.state != IrpState::Completing) t.state = IrpState::Idle;
    return t;
}

void IoManager::ForgetIrpsIn(const void *block, size_t size) {
    const auto begin = static_cast<const char *>(block);
    for (auto it = irps_.lower_bound(reinterpret_cast<const IRP *>(begin));
         it != irps_.end() && reinterpret_cast<const char *>(it->first) < begin + size;) {
        DropPendingChecks(it->second.id);
        releasedIrps_.insert(it->first);
        it = irps_.erase(it);
    }
}

void IoManager::ReleaseIrp(PIRP irp) {
    IrpTrack *t = FindTrack(irp);
    if (t) DropPendingChecks(t->id);
    irps_.erase(irp);
    releasedIrps_.insert(irp);
    ExFreePool(irp);
}

}  // namespace sim

extern "C" {

PIRP IoAllocateIrp(CCHAR StackSize, BOOLEAN ChargeQuota) {
    CheckIrql(DISPATCH_LEVEL, "IoAllocateIrp");
    return IoManager::Current().AllocateIrp(StackSize, reinterpret_cast<uintptr_t>(__builtin_return_address(0)), false);
}

void IoFreeIrp(PIRP Irp) {
    CheckIrql(DISPATCH_LEVEL, "IoFreeIrp");
    IoManager &io = IoManager::Current();
    Machine &m = io.Owner();
    IoManager::IrpTrack *t = io.FindTrack(Irp);
    if (!t) {
        if (io.IsReleasedIrp(Irp))
            m.Report("irp.freed_twice", "IoFreeIrp of IRP " + Hex(Irp) + ", which was already freed");
        else
            m.Report("irp.free_not_allocated", "IoFreeIrp of " + Hex(Irp) + ", which is not an IRP");
        return;
    }
    if (!t->fromIoAllocateIrp || t->builtByIoManager) {
        m.Report("irp.free_not_allocated",
                 "IoFreeIrp of IRP " + Hex(Irp) +
                     (t->builtByIoManager ? ", which the I/O manager built and frees itself at completion"
                                          : ", which IoAllocateIrp did not allocate (IoInitializeIrp on driver memory)"));
        return;
    }
    switch (t->state) {
        case IoManager::IrpState::InFlight:
            m.Report("irp.freed_in_flight", "IoFreeIrp of IRP " + Hex(Irp) + " while " + io.Describe(t->lastDevice) +
                                                " still holds it; history: " + io.IrpHistory(Irp));
            io.NoteIrp(*t, "IoFreeIrp while in flight (ignored)");
            return;
        case IoManager::IrpState::Completing:
            // Freed by its completion routine, which then has to return
            // STATUS_MORE_PROCESSING_REQUIRED; released once it has.
            t->freeDeferred = true;
            io.NoteIrp(*t, "IoFreeIrp in a completion routine");
            return;
        default:
            io.ReleaseIrp(Irp);
            return;
    }
}

void IoInitializeIrp(PIRP Irp, USHORT PacketSize, CCHAR StackSize) {
    IoManager &io = IoManager::Current();
    if (!io.BeforeReinitialise(Irp, "IoInitializeIrp")) return;
    InitialiseIrp(Irp, PacketSize, StackSize);
    io.NoteIrpStack(io.Reinitialised(Irp), "IoInitializeIrp", StackSize);
}

void IoReuseIrp(PIRP Irp, NTSTATUS Iostatus) {
    CheckIrql(DISPATCH_LEVEL, "IoReuseIrp");
    IoManager &io = IoManager::Current();
    if (!io.BeforeReinitialise(Irp, "IoReuseIrp")) return;
    UCHAR allocationFlags = Irp->AllocationFlags;
    InitialiseIrp(Irp, Irp->Size, Irp->StackCount);
    Irp->AllocationFlags = allocationFlags;
    Irp->IoStatus.Status = Iostatus;
    io.NoteIrpStatus(io.Reinitialised(Irp), "IoReuseIrp with status", Iostatus);
}

}  // extern "C"
