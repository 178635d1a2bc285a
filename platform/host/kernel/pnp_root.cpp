#include "kernel/pnp_strings.h"
#include "kernel/pnp_root.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "kernel/pnp_bridge.h"
#include "kernel/wdm_helpers.h"

namespace sim {

namespace {

constexpr ULONG kTag = 0x746F6F52;  // "Root"
constexpr ULONG kMagic = 0x52544F50;

struct RootPdo {
    ULONG magic;
    bool isBus;
    bool present;
    PnpManager *pnp;
    RootDeviceSpec *spec;  // children only
    std::vector<PDEVICE_OBJECT> *children;  // the bus only
    PIRP waitWake;
};

RootPdo *Ext(PDEVICE_OBJECT d) {
    auto *e = static_cast<RootPdo *>(d->DeviceExtension);
    return e && e->magic == kMagic ? e : nullptr;
}


PWCHAR CopyText(const std::u16string &s) { return PnpCopyText(s, kTag); }

PWCHAR CopyMulti(const std::vector<std::u16string> &list) { return PnpCopyMulti(list, kTag); }

void CancelWaitWake(PDEVICE_OBJECT device, PIRP irp) {
    IoReleaseCancelSpinLock(irp->CancelIrql);
    RootPdo *e = Ext(device);
    if (e && e->waitWake == irp) e->waitWake = nullptr;
    irp->IoStatus.Status = STATUS_CANCELLED;
    irp->IoStatus.Information = 0;
    PoStartNextPowerIrp(irp);
    IoCompleteRequest(irp, IO_NO_INCREMENT);
}

NTSTATUS Complete(PIRP irp, NTSTATUS status, ULONG_PTR information) {
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = information;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

NTSTATUS DispatchPnp(PDEVICE_OBJECT device, PIRP irp) {
    RootPdo *e = Ext(device);
    PIO_STACK_LOCATION sl = IoGetCurrentIrpStackLocation(irp);
    NTSTATUS status = irp->IoStatus.Status;
    ULONG_PTR info = irp->IoStatus.Information;
    switch (sl->MinorFunction) {
        case IRP_MN_START_DEVICE:
        case IRP_MN_QUERY_STOP_DEVICE:
        case IRP_MN_CANCEL_STOP_DEVICE:
        case IRP_MN_STOP_DEVICE:
        case IRP_MN_QUERY_REMOVE_DEVICE:
        case IRP_MN_CANCEL_REMOVE_DEVICE:
        case IRP_MN_SURPRISE_REMOVAL:
        case IRP_MN_EJECT:
            status = STATUS_SUCCESS;
            break;
        case IRP_MN_REMOVE_DEVICE:
            status = STATUS_SUCCESS;
            if (e && !e->isBus && !e->present) {
                // Gone from the bus: the PDO goes with its last REMOVE.
                Complete(irp, status, 0);
                delete e->spec;
                e->magic = 0;
                IoDeleteDevice(device);
                return status;
            }
            break;
        case IRP_MN_QUERY_ID:
            if (e && !e->isBus) {
                PWCHAR text = nullptr;
                switch (sl->Parameters.QueryId.IdType) {
                    case BusQueryDeviceID: text = CopyText(e->spec->deviceId); break;
                    case BusQueryInstanceID: text = CopyText(e->spec->instanceId); break;
                    case BusQueryHardwareIDs: text = CopyMulti(e->spec->hardwareIds); break;
                    case BusQueryCompatibleIDs:
                        if (!e->spec->compatibleIds.empty()) text = CopyMulti(e->spec->compatibleIds);
                        break;
                    default: break;
                }
                if (text) {
                    status = STATUS_SUCCESS;
                    info = reinterpret_cast<ULONG_PTR>(text);
                }
            }
            break;
        case IRP_MN_QUERY_DEVICE_TEXT:
            if (e && !e->isBus) {
                const std::u16string &t = sl->Parameters.QueryDeviceText.DeviceTextType == DeviceTextDescription
                                              ? e->spec->description
                                              : e->spec->location;
                if (!t.empty()) {
                    if (PWCHAR text = CopyText(t)) {
                        status = STATUS_SUCCESS;
                        info = reinterpret_cast<ULONG_PTR>(text);
                    }
                }
            }
            break;
        case IRP_MN_QUERY_CAPABILITIES:
            if (e && !e->isBus) {
                wdm::AnswerCapabilities(sl->Parameters.DeviceCapabilities.Capabilities,
                                        [&](DEVICE_CAPABILITIES &caps) {
                                            caps = e->spec->capabilities;
                                            caps.UniqueID = e->spec->uniqueId;
                                        });
                status = STATUS_SUCCESS;
            }
            break;
        case IRP_MN_QUERY_DEVICE_RELATIONS:
            if (sl->Parameters.QueryDeviceRelations.Type == TargetDeviceRelation) {
                auto *rel = static_cast<PDEVICE_RELATIONS>(ExAllocatePoolWithTag(PagedPool, sizeof(DEVICE_RELATIONS), kTag));
                if (rel) {
                    rel->Count = 1;
                    rel->Objects[0] = device;
                    ObReferenceObject(device);
                    status = STATUS_SUCCESS;
                    info = reinterpret_cast<ULONG_PTR>(rel);
                }
            } else if (sl->Parameters.QueryDeviceRelations.Type == BusRelations && e && e->isBus) {
                std::vector<PDEVICE_OBJECT> present;
                for (PDEVICE_OBJECT c : *e->children)
                    if (Ext(c) && Ext(c)->present) present.push_back(c);
                size_t bytes = sizeof(DEVICE_RELATIONS) + (present.empty() ? 0 : (present.size() - 1) * sizeof(PVOID));
                auto *rel = static_cast<PDEVICE_RELATIONS>(ExAllocatePoolWithTag(PagedPool, bytes, kTag));
                if (rel) {
                    rel->Count = static_cast<ULONG>(present.size());
                    for (size_t i = 0; i < present.size(); ++i) {
                        rel->Objects[i] = present[i];
                        ObReferenceObject(present[i]);
                    }
                    status = STATUS_SUCCESS;
                    info = reinterpret_cast<ULONG_PTR>(rel);
                }
            }
            break;
        default:
            break;  // not ours to answer: the status stays as it came
    }
    return Complete(irp, status, info);
}

NTSTATUS DispatchPower(PDEVICE_OBJECT device, PIRP irp) {
    RootPdo *e = Ext(device);
    PIO_STACK_LOCATION sl = IoGetCurrentIrpStackLocation(irp);
    switch (sl->MinorFunction) {
        case IRP_MN_WAIT_WAKE: {
            if (!e || e->isBus || e->waitWake) {
                PoStartNextPowerIrp(irp);
                return Complete(irp, e && e->waitWake ? STATUS_DEVICE_BUSY : STATUS_NOT_SUPPORTED, 0);
            }
            // Held at the bottom until the device signals wake or the request is cancelled.
            IoMarkIrpPending(irp);
            e->waitWake = irp;
            IoSetCancelRoutine(irp, CancelWaitWake);
            if (irp->Cancel && IoSetCancelRoutine(irp, nullptr)) {
                e->waitWake = nullptr;
                PoStartNextPowerIrp(irp);
                Complete(irp, STATUS_CANCELLED, 0);
            }
            return STATUS_PENDING;
        }
        case IRP_MN_SET_POWER:
        case IRP_MN_QUERY_POWER:
            PoStartNextPowerIrp(irp);
            return Complete(irp, STATUS_SUCCESS, 0);
        default: {
            NTSTATUS status = irp->IoStatus.Status;
            PoStartNextPowerIrp(irp);
            return Complete(irp, status, irp->IoStatus.Information);
        }
    }
}

NTSTATUS DispatchOther(PDEVICE_OBJECT device, PIRP irp) {
    // A PDO without a function driver has nothing to offer an application.
    return Complete(irp, STATUS_INVALID_DEVICE_REQUEST, 0);
}

NTSTATUS RootDriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
    for (int i = 0; i <= IRP_MJ_MAXIMUM_FUNCTION; ++i) driver->MajorFunction[i] = DispatchOther;
    driver->MajorFunction[IRP_MJ_PNP] = DispatchPnp;
    driver->MajorFunction[IRP_MJ_POWER] = DispatchPower;
    return STATUS_SUCCESS;
}

PDEVICE_OBJECT NewPdo(PDRIVER_OBJECT driver, PnpManager *pnp, bool isBus) {
    PDEVICE_OBJECT pdo = nullptr;
    NTSTATUS status = IoCreateDevice(driver, sizeof(RootPdo), nullptr, FILE_DEVICE_UNKNOWN,
                                     FILE_AUTOGENERATED_DEVICE_NAME, FALSE, &pdo);
    if (!NT_SUCCESS(status)) Crash("pnp.root", "the root bus could not create a PDO", 0xCA);
    RootPdo *e = static_cast<RootPdo *>(pdo->DeviceExtension);
    e->magic = kMagic;
    e->isBus = isBus;
    e->present = true;
    e->pnp = pnp;
    e->spec = nullptr;
    e->children = nullptr;
    e->waitWake = nullptr;
    pdo->Flags &= ~DO_DEVICE_INITIALIZING;
    return pdo;
}

}  // namespace

namespace RootBus {

// The root bus is the simulated system's own driver: nothing it does is the
// code of a driver under test.
PDEVICE_OBJECT Create(Machine &m, PnpManager *pnp) {
    m.Owners().MarkSystemDriver(u"PnpManager");
    OwnerScope kernel(m.Owners(), CodeOwner::Kernel());
    NTSTATUS status;
    PDRIVER_OBJECT driver = bridge::LoadDriver(m, "PnpManager", RootDriverEntry, u"", &status);
    if (!driver) Crash("pnp.root", "the root bus driver could not be created", 0xCA);
    PDEVICE_OBJECT bus = NewPdo(driver, pnp, true);
    Ext(bus)->children = new std::vector<PDEVICE_OBJECT>();
    return bus;
}

void Destroy(Machine &m, PDEVICE_OBJECT rootPdo) {
    OwnerScope kernel(m.Owners(), CodeOwner::Kernel());
    RootPdo *e = Ext(rootPdo);
    if (!e) return;
    PDRIVER_OBJECT driver = rootPdo->DriverObject;
    for (PDEVICE_OBJECT c : *e->children) {
        if (RootPdo *ce = Ext(c)) {
            delete ce->spec;
            ce->magic = 0;
            IoDeleteDevice(c);
        }
    }
    delete e->children;
    e->magic = 0;
    IoDeleteDevice(rootPdo);
    bridge::UnloadDriver(m, driver);
}

PDEVICE_OBJECT AddChild(Machine &m, PDEVICE_OBJECT rootPdo, const RootDeviceSpec &spec) {
    OwnerScope kernel(m.Owners(), CodeOwner::Kernel());
    RootPdo *bus = Ext(rootPdo);
    PDEVICE_OBJECT pdo = NewPdo(rootPdo->DriverObject, bus->pnp, false);
    Ext(pdo)->spec = new RootDeviceSpec(spec);
    bus->children->push_back(pdo);
    return pdo;
}

void RemoveChild(Machine &m, PDEVICE_OBJECT rootPdo, PDEVICE_OBJECT child) {
    RootPdo *bus = Ext(rootPdo);
    if (RootPdo *e = Ext(child)) e->present = false;
    auto &c = *bus->children;
    c.erase(std::remove(c.begin(), c.end(), child), c.end());
}

bool WaitWakeHeld(PDEVICE_OBJECT child) {
    RootPdo *e = Ext(child);
    return e && e->waitWake;
}

bool SignalWake(PDEVICE_OBJECT child) {
    RootPdo *e = Ext(child);
    if (!e || !e->waitWake) return false;
    PIRP irp = e->waitWake;
    if (!IoSetCancelRoutine(irp, nullptr)) return false;  // the cancel routine owns it
    e->waitWake = nullptr;
    PoStartNextPowerIrp(irp);
    Complete(irp, STATUS_SUCCESS, 0);
    return true;
}

}  // namespace RootBus

}  // namespace sim
