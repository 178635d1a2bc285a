// The I/O manager service: object reference counts, the end-of-run checks
// and the helpers the io_*.cpp routines share.
#include "sim/io_manager.h"

#include <algorithm>
#include <cstdio>
#include <sstream>

#include "kernel/ke_internal.h"

namespace sim {

// ---- text ----

std::string Narrow(const std::u16string &s) {
    std::string out;
    out.reserve(s.size());
    for (char16_t c : s) out += (c >= 0x20 && c < 0x7F) ? static_cast<char>(c) : '?';
    return out;
}

std::u16string Widen(const std::string &s) {
    std::u16string out;
    out.reserve(s.size());
    for (unsigned char c : s) out += static_cast<char16_t>(c);
    return out;
}

std::u16string FromUnicodeString(PCUNICODE_STRING s) {
    if (!s || !s->Buffer) return {};
    return std::u16string(s->Buffer, s->Length / sizeof(WCHAR));
}

std::string StatusText(NTSTATUS status) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%08X", static_cast<unsigned>(status));
    return buf;
}

std::string MajorName(UCHAR major) {
    static const char *const kNames[] = {
        "IRP_MJ_CREATE", "IRP_MJ_CREATE_NAMED_PIPE", "IRP_MJ_CLOSE", "IRP_MJ_READ", "IRP_MJ_WRITE",
        "IRP_MJ_QUERY_INFORMATION", "IRP_MJ_SET_INFORMATION", "IRP_MJ_QUERY_EA", "IRP_MJ_SET_EA",
        "IRP_MJ_FLUSH_BUFFERS", "IRP_MJ_QUERY_VOLUME_INFORMATION", "IRP_MJ_SET_VOLUME_INFORMATION",
        "IRP_MJ_DIRECTORY_CONTROL", "IRP_MJ_FILE_SYSTEM_CONTROL", "IRP_MJ_DEVICE_CONTROL",
        "IRP_MJ_INTERNAL_DEVICE_CONTROL", "IRP_MJ_SHUTDOWN", "IRP_MJ_LOCK_CONTROL", "IRP_MJ_CLEANUP",
        "IRP_MJ_CREATE_MAILSLOT", "IRP_MJ_QUERY_SECURITY", "IRP_MJ_SET_SECURITY", "IRP_MJ_POWER",
        "IRP_MJ_SYSTEM_CONTROL", "IRP_MJ_DEVICE_CHANGE", "IRP_MJ_QUERY_QUOTA", "IRP_MJ_SET_QUOTA", "IRP_MJ_PNP"};
    if (major <= IRP_MJ_MAXIMUM_FUNCTION) return kNames[major];
    return "major function " + std::to_string(major);
}

// ---- callbacks ----

CallbackGuard::CallbackGuard(const char *what)
    : what_(what), context_(CurrentContext()), irql_(context_->irql), locks_(context_->spinLocks.size()) {}

bool CallbackGuard::Clean() const {
    return !context_->owesWait && context_->irql == irql_ && context_->spinLocks.size() <= locks_;
}

void CallbackGuard::Check(const std::string &who) {
    Machine &m = *context_->machine;
    if (context_->owesWait) KmSettleOwedWait(context_, ("the return of " + who).c_str());
    if (context_->irql != irql_) {
        m.Report("irql.callback_return", who + " (" + what_ + ") returned at IRQL " + std::to_string(context_->irql) +
                                             ", entered at " + std::to_string(irql_));
        context_->irql = irql_;
    }
    if (context_->spinLocks.size() > locks_) {
        m.Report("lock.callback_return", who + " (" + what_ + ") returned holding a spin lock it acquired");
    }
}

// ---- the service ----

IoManager::IoManager(Machine &machine) : machine_(machine) {
    KeInitializeSpinLock(&cancelLock_);
    machine_.NameObject(&cancelLock_, "cancel spin lock");
    machine_.NameLockClass(&cancelLock_, "cancel");
}

IoManager::~IoManager() = default;

IoManager &IoManager::Current() { return CurrentMachine().Get<IoManager>(); }

// ---- objects ----

void IoManager::AddObject(void *object, ObjectKind kind) {
    ObjectRecord r{kind};
    objects_[object] = r;
}

IoManager::ObjectRecord *IoManager::FindObject(const void *object) {
    auto it = objects_.find(object);
    return it == objects_.end() ? nullptr : &it->second;
}

LONG_PTR IoManager::ReferenceCount(const void *object) const {
    auto it = objects_.find(object);
    return it == objects_.end() ? -1 : it->second.references;
}

PDEVICE_OBJECT IoManager::DeviceContaining(const void *p) const {
    auto a = reinterpret_cast<uintptr_t>(p);
    for (const auto &kv : devices_) {
        if (kv.second.deleted) continue;
        auto b = reinterpret_cast<uintptr_t>(kv.first);
        if (a >= b && a < b + kv.second.blockSize) return kv.first;
    }
    return nullptr;
}

LONG_PTR IoManager::BaseReferences(PDEVICE_OBJECT device) const { return device->AttachedDevice ? 2 : 1; }

namespace {
std::string Hex(const void *p) {
    std::ostringstream out;
    out << p;
    return out.str();
}
}  // namespace

LONG_PTR IoManager::Reference(void *object, const char *routine) {
    ObjectRecord *r = FindObject(object);
    if (!r) {
        machine_.Report("object.unknown", std::string(routine) + " of " + Hex(object) +
                                              (WasFreedDevice(object) ? ", a device object already freed"
                                                                      : ", which is not a live object"));
        return 0;
    }
    return ++r->references;
}

LONG_PTR IoManager::Dereference(void *object, const char *routine) {
    ObjectRecord *r = FindObject(object);
    if (!r) {
        machine_.Report("object.unknown", std::string(routine) + " of " + Hex(object) +
                                              (WasFreedDevice(object) ? ", a device object already freed"
                                                                      : ", which is not a live object"));
        return 0;
    }
    // The creator's reference is not the caller's to drop.
    LONG_PTR floor = r->permanent ? 1 : 0;
    if (r->references <= floor) {
        std::string what;
        switch (r->kind) {
            case ObjectKind::Device: what = Describe(static_cast<PDEVICE_OBJECT>(object)); break;
            case ObjectKind::File: what = "file object " + Hex(object); break;
            case ObjectKind::Driver: what = "driver object " + Hex(object); break;
        }
        machine_.Report("object.reference_underflow",
                        std::string(routine) + " of " + what + " drops a reference nobody took (count " +
                            std::to_string(r->references) + (r->permanent ? ", the creator's reference" : "") + ")");
        return r->references;
    }
    LONG_PTR left = --r->references;
    if (left == 0) LastReferenceGone(object, r->kind);
    return left;
}

void IoManager::ReleasePermanent(void *object) {
    ObjectRecord *r = FindObject(object);
    if (!r || !r->permanent) return;
    r->permanent = false;
    if (--r->references == 0) LastReferenceGone(object, r->kind);
}

void IoManager::LastReferenceGone(void *object, ObjectKind kind) {
    objects_.erase(object);
    switch (kind) {
        case ObjectKind::Device: FreeDevice(static_cast<PDEVICE_OBJECT>(object)); break;
        case ObjectKind::Driver: FreeDriver(static_cast<PDRIVER_OBJECT>(object)); break;
        case ObjectKind::File: {
            FileRecord *f = FindFile(static_cast<PFILE_OBJECT>(object));
            if (!f) break;
            Context *c = CurrentContext();
            // IRP_MJ_CLOSE is sent at PASSIVE_LEVEL; a last reference dropped
            // higher up hands the close to a worker thread.
            if (!f->created || (c->kind != ContextKind::Dpc && c->irql == PASSIVE_LEVEL)) {
                SendClose(*f);
            } else {
                ExInitializeWorkItem(&f->closeWork, &IoManager::CloseWorker, f);
                ExQueueWorkItem(&f->closeWork, DelayedWorkQueue);
            }
            break;
        }
    }
}

// ---- end of run ----

void IoManager::OnFinish() {
    finishing_ = true;
    auto steps = finishSteps_;
    for (auto &step : steps) step();
    if (!steps.empty() && machine_.Current() == machine_.TestContext()) machine_.RunUntilIdle();
    CheckPendingAtEnd();
    if (settings_.unloadDriversAtFinish) UnloadAtFinish();
    ReportLeakedObjects();
    ReleaseEverything();
    CheckFreedDevices();
}

void IoManager::CheckPendingAtEnd() {
    for (auto &kv : irps_) {
        const IrpTrack &t = kv.second;
        bool pending = t.state == IrpState::InFlight ||
                       (t.builtByIoManager && t.sent && t.state != IrpState::Done);
        if (!pending) continue;
        machine_.Report("irp.pending_at_end", "IRP " + Hex(kv.first) + " is still pending at the end of the run, held by " +
                                                  Describe(t.lastDevice) + "; history: " + IrpHistory(kv.first));
    }
}

void IoManager::UnloadAtFinish() {
    std::vector<PDRIVER_OBJECT> order;
    for (auto &kv : drivers_)
        if (!kv.second.unloaded) order.push_back(kv.first);
    std::sort(order.begin(), order.end(), [&](PDRIVER_OBJECT a, PDRIVER_OBJECT b) {
        return drivers_[a].loadOrder > drivers_[b].loadOrder;
    });
    for (PDRIVER_OBJECT d : order) {
        DriverRecord *r = FindDriverRecord(d);
        if (!r || r->unloaded || !d->DriverUnload) continue;
        if (d->DriverExtension->AddDevice && d->DeviceObject) continue;  // a PnP driver with devices stays
        bool busy = false;
        for (auto &kv : irps_)
            if (kv.second.state == IrpState::InFlight && kv.second.lastDevice && IsDevice(kv.second.lastDevice) &&
                kv.second.lastDevice->DriverObject == d)
                busy = true;
        if (busy) continue;
        try {
            UnloadDriver(d);
        } catch (const BugCheck &) {
            // Recorded when raised.
        }
    }
}

void IoManager::ReportLeakedObjects() {
    for (auto &kv : objects_) {
        const ObjectRecord &r = kv.second;
        std::string count = std::to_string(r.references) + " reference(s)";
        switch (r.kind) {
            case ObjectKind::Device: {
                auto dev = static_cast<PDEVICE_OBJECT>(const_cast<void *>(kv.first));
                DeviceRecord *d = FindDevice(dev);
                if (d && !d->deleted)
                    machine_.Report("object.reference_leak", Describe(dev) + " was never deleted (" + count + ")");
                else
                    machine_.Report("object.reference_leak", Describe(dev) + " was deleted but " + count +
                                                                 " to it were never released");
                break;
            }
            case ObjectKind::File: {
                auto file = static_cast<PFILE_OBJECT>(const_cast<void *>(kv.first));
                FileRecord *f = FindFile(file);
                std::string on = f ? Describe(f->named) : std::string("a device");
                machine_.Report("object.reference_leak",
                                "file object " + Hex(file) + " on " + on + " still has " + count +
                                    (f && f->handleOpen ? " (its handle was never closed)" : ""));
                break;
            }
            case ObjectKind::Driver: {
                DriverRecord *d = FindDriverRecord(static_cast<PDRIVER_OBJECT>(const_cast<void *>(kv.first)));
                if (d && d->unloaded)
                    machine_.Report("object.reference_leak",
                                    "driver object \\Driver\\" + Narrow(d->name) + " was unloaded with " + count);
                break;
            }
        }
    }
}

// Everything the I/O manager allocated goes back quietly: what was left is
// reported above, and the pool check after this one is for driver memory.
void IoManager::ReleaseEverything() {
    Pool &pool = machine_.PoolLedger();
    auto quietFree = [&](void *p) {
        const PoolBlock *b = pool.Find(p);
        if (!b) return;
        machine_.ForgetKernelObjectsIn(p, b->size);
        pool.Release(p, nullptr);
    };
    for (auto &kv : irps_) {
        const IrpTrack &t = kv.second;
        bool ours = t.builtByIoManager || t.state == IrpState::InFlight ||
                    std::find(quarantine_.begin(), quarantine_.end(), kv.first) != quarantine_.end();
        if (!ours || !t.fromIoAllocateIrp) continue;
        auto irp = const_cast<PIRP>(kv.first);
        if (t.builtByIoManager) {
            if (irp->Flags & IRP_DEALLOCATE_BUFFER) quietFree(irp->AssociatedIrp.SystemBuffer);
            for (PMDL m = irp->MdlAddress; m;) {
                PMDL next = m->Next;
                quietFree(m);
                m = next;
            }
        }
        quietFree(irp);
    }
    irps_.clear();
    quarantine_.clear();
    pendingChecks_.clear();
    spareChecks_.clear();
    for (auto &kv : files_) quietFree(kv.first);
    files_.clear();
    for (auto &kv : devices_) quietFree(kv.first);
    devices_.clear();
    for (auto &kv : drivers_)
        for (auto &e : kv.second.clientExtensions) quietFree(e.block);
    drivers_.clear();
    objects_.clear();
    names_.clear();
    interfaces_.clear();
}

}  // namespace sim
