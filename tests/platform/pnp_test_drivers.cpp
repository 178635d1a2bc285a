#include "kernel/wdm_helpers.h"
#include "pnp_test_drivers.h"

#include <cstring>
#include <string>

namespace testdrv {

std::vector<std::string> events;
Behaviour behaviour;
Counts counts;
const char kReadData[] = "hello from tfunc";

namespace {

using sim::wdm::ForwardAndWait;
using sim::wdm::PassDown;
inline NTSTATUS Complete(PIRP irp, NTSTATUS status, ULONG_PTR information = 0) {
    return sim::wdm::CompleteIrp(irp, status, information);
}

constexpr ULONG kTag = 0x74736554;  // "Test"

// ---- shared helpers ----

NTSTATUS PowerPassDown(PDEVICE_OBJECT lower, PIRP irp, int startNext) {
    for (int i = 0; i < startNext; ++i) PoStartNextPowerIrp(irp);
    IoSkipCurrentIrpStackLocation(irp);
    return PoCallDriver(lower, irp);
}

PWCHAR CopyText(const std::u16string &s, bool multi) {
    size_t n = s.size() + (multi ? 2 : 1);
    auto *p = static_cast<PWCHAR>(ExAllocatePoolWithTag(PagedPool, n * sizeof(WCHAR), kTag));
    if (!p) return nullptr;
    std::memset(p, 0, n * sizeof(WCHAR));
    std::memcpy(p, s.data(), s.size() * sizeof(WCHAR));
    return p;
}

// ---- function driver ----

struct FnExt {
    PDEVICE_OBJECT self;
    PDEVICE_OBJECT lower;
    PDEVICE_OBJECT pdo;
    UNICODE_STRING link;
    WCHAR linkBuffer[32];
    PVOID leaked;
};
int g_functionInstances = 0;

void RequestedD3(PDEVICE_OBJECT, UCHAR, POWER_STATE state, PVOID, PIO_STATUS_BLOCK status) {
    events.push_back("tfunc: D" + std::to_string(int(state.DeviceState) - 1) + " request done " +
                     (NT_SUCCESS(status->Status) ? "ok" : "failed"));
}

NTSTATUS FnPnp(PDEVICE_OBJECT device, PIRP irp) {
    auto *ext = static_cast<FnExt *>(device->DeviceExtension);
    PIO_STACK_LOCATION sl = IoGetCurrentIrpStackLocation(irp);
    switch (sl->MinorFunction) {
        case IRP_MN_START_DEVICE: {
            NTSTATUS status = ForwardAndWait(ext->lower, irp);
            if (NT_SUCCESS(status)) status = behaviour.start;
            events.push_back(std::string("tfunc: START ") + (NT_SUCCESS(status) ? "ok" : "failed"));
            return Complete(irp, status);
        }
        case IRP_MN_QUERY_REMOVE_DEVICE:
        case IRP_MN_QUERY_STOP_DEVICE: {
            NTSTATUS status = sl->MinorFunction == IRP_MN_QUERY_REMOVE_DEVICE ? behaviour.queryRemove : behaviour.queryStop;
            events.push_back(std::string("tfunc: ") +
                             (sl->MinorFunction == IRP_MN_QUERY_REMOVE_DEVICE ? "QUERY_REMOVE" : "QUERY_STOP") +
                             (NT_SUCCESS(status) ? " ok" : " vetoed"));
            if (!NT_SUCCESS(status)) return Complete(irp, status);
            irp->IoStatus.Status = STATUS_SUCCESS;
            return PassDown(ext->lower, irp);
        }
        case IRP_MN_CANCEL_REMOVE_DEVICE:
        case IRP_MN_CANCEL_STOP_DEVICE:
        case IRP_MN_STOP_DEVICE:
        case IRP_MN_SURPRISE_REMOVAL: {
            static const char *names[] = {"", "", "", "CANCEL_REMOVE", "STOP", "", "CANCEL_STOP"};
            events.push_back(std::string("tfunc: ") +
                             (sl->MinorFunction == IRP_MN_SURPRISE_REMOVAL ? "SURPRISE_REMOVAL" : names[sl->MinorFunction]));
            irp->IoStatus.Status = STATUS_SUCCESS;
            return PassDown(ext->lower, irp);
        }
        case IRP_MN_REMOVE_DEVICE: {
            events.push_back("tfunc: REMOVE");
            irp->IoStatus.Status = STATUS_SUCCESS;
            NTSTATUS status = PassDown(ext->lower, irp);
            IoDeleteSymbolicLink(&ext->link);
            if (behaviour.leakOnRemove) ext->leaked = ExAllocatePoolWithTag(NonPagedPool, 24, kTag);
            IoDetachDevice(ext->lower);
            IoDeleteDevice(device);
            return status;
        }
        default:
            return PassDown(ext->lower, irp);
    }
}

NTSTATUS FnPower(PDEVICE_OBJECT device, PIRP irp) {
    auto *ext = static_cast<FnExt *>(device->DeviceExtension);
    PIO_STACK_LOCATION sl = IoGetCurrentIrpStackLocation(irp);
    if (sl->MinorFunction == IRP_MN_QUERY_POWER && sl->Parameters.Power.Type == SystemPowerState &&
        !NT_SUCCESS(behaviour.queryPower)) {
        PoStartNextPowerIrp(irp);
        return Complete(irp, behaviour.queryPower);
    }
    if (sl->MinorFunction == IRP_MN_SET_POWER && sl->Parameters.Power.Type == SystemPowerState) {
        SYSTEM_POWER_STATE s = sl->Parameters.Power.State.SystemState;
        events.push_back("tfunc: S" + std::to_string(int(s) - 1));
        if (behaviour.requestD3OnSleep && s != PowerSystemWorking) {
            POWER_STATE d3;
            d3.DeviceState = PowerDeviceD3;
            PoRequestPowerIrp(ext->pdo, IRP_MN_SET_POWER, d3, RequestedD3, nullptr, nullptr);
        }
    }
    if (sl->MinorFunction == IRP_MN_SET_POWER && sl->Parameters.Power.Type == DevicePowerState)
        PoSetPowerState(device, DevicePowerState, sl->Parameters.Power.State);
    return PowerPassDown(ext->lower, irp, behaviour.startNextPerPowerIrp);
}

NTSTATUS FnCreateClose(PDEVICE_OBJECT, PIRP irp) {
    switch (IoGetCurrentIrpStackLocation(irp)->MajorFunction) {
        case IRP_MJ_CREATE: counts.creates++; break;
        case IRP_MJ_CLEANUP: counts.cleanups++; break;
        default: counts.closes++; break;
    }
    return Complete(irp, STATUS_SUCCESS);
}

NTSTATUS FnRead(PDEVICE_OBJECT, PIRP irp) {
    PIO_STACK_LOCATION sl = IoGetCurrentIrpStackLocation(irp);
    ULONG n = std::min<ULONG>(sl->Parameters.Read.Length, sizeof(kReadData) - 1);
    std::memcpy(irp->AssociatedIrp.SystemBuffer, kReadData, n);
    return Complete(irp, STATUS_SUCCESS, n);
}

NTSTATUS FnControl(PDEVICE_OBJECT, PIRP irp) {
    PIO_STACK_LOCATION sl = IoGetCurrentIrpStackLocation(irp);
    ULONG in = sl->Parameters.DeviceIoControl.InputBufferLength;
    ULONG out = sl->Parameters.DeviceIoControl.OutputBufferLength;
    if (out < in) return Complete(irp, STATUS_BUFFER_TOO_SMALL);
    // Buffered I/O: input and output share the system buffer; reverse in place.
    auto *b = static_cast<UCHAR *>(irp->AssociatedIrp.SystemBuffer);
    for (ULONG i = 0; i < in / 2; ++i) std::swap(b[i], b[in - 1 - i]);
    return Complete(irp, STATUS_SUCCESS, in);
}

NTSTATUS FnOther(PDEVICE_OBJECT, PIRP irp) { return Complete(irp, STATUS_INVALID_DEVICE_REQUEST); }

NTSTATUS FnAddDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo) {
    int n = g_functionInstances++;
    std::u16string name = u"\\Device\\tfunc" + std::u16string(1, char16_t(u'0' + n));
    UNICODE_STRING deviceName;
    RtlInitUnicodeString(&deviceName, name.c_str());
    PDEVICE_OBJECT fdo = nullptr;
    NTSTATUS status = IoCreateDevice(driver, sizeof(FnExt), &deviceName, FILE_DEVICE_UNKNOWN, 0, FALSE, &fdo);
    if (!NT_SUCCESS(status)) return status;
    auto *ext = static_cast<FnExt *>(fdo->DeviceExtension);
    ext->self = fdo;
    ext->pdo = pdo;
    ext->leaked = nullptr;
    std::u16string link = u"\\DosDevices\\TFUNC" + std::u16string(1, char16_t(u'0' + n));
    std::memcpy(ext->linkBuffer, link.c_str(), (link.size() + 1) * sizeof(WCHAR));
    RtlInitUnicodeString(&ext->link, ext->linkBuffer);
    status = IoCreateSymbolicLink(&ext->link, &deviceName);
    if (!NT_SUCCESS(status)) {
        IoDeleteDevice(fdo);
        return status;
    }
    ext->lower = IoAttachDeviceToDeviceStack(fdo, pdo);
    fdo->Flags |= DO_BUFFERED_IO;
    fdo->Flags &= ~DO_DEVICE_INITIALIZING;
    events.push_back("tfunc: AddDevice");
    return STATUS_SUCCESS;
}

void FnUnload(PDRIVER_OBJECT) { events.push_back("tfunc: Unload"); }

// ---- filter ----

struct FilterExt {
    PDEVICE_OBJECT lower;
};

NTSTATUS FilterDispatch(PDEVICE_OBJECT device, PIRP irp) {
    auto *ext = static_cast<FilterExt *>(device->DeviceExtension);
    PIO_STACK_LOCATION sl = IoGetCurrentIrpStackLocation(irp);
    if (sl->MajorFunction == IRP_MJ_POWER) return PowerPassDown(ext->lower, irp, 1);
    if (sl->MajorFunction == IRP_MJ_PNP && sl->MinorFunction == IRP_MN_REMOVE_DEVICE) {
        NTSTATUS status = PassDown(ext->lower, irp);
        IoDetachDevice(ext->lower);
        IoDeleteDevice(device);
        events.push_back("tfilter: REMOVE");
        return status;
    }
    return PassDown(ext->lower, irp);
}

NTSTATUS FilterAddDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo) {
    PDEVICE_OBJECT filter = nullptr;
    NTSTATUS status = IoCreateDevice(driver, sizeof(FilterExt), nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &filter);
    if (!NT_SUCCESS(status)) return status;
    auto *ext = static_cast<FilterExt *>(filter->DeviceExtension);
    ext->lower = IoAttachDeviceToDeviceStack(filter, pdo);
    filter->Flags |= ext->lower->Flags & (DO_BUFFERED_IO | DO_DIRECT_IO | DO_POWER_PAGABLE);
    filter->Flags &= ~DO_DEVICE_INITIALIZING;
    events.push_back("tfilter: AddDevice");
    return STATUS_SUCCESS;
}

void FilterUnload(PDRIVER_OBJECT) { events.push_back("tfilter: Unload"); }

// ---- bus driver ----

struct BusExt {
    bool isChild;
    PDEVICE_OBJECT lower;  // FDO only
    PDEVICE_OBJECT pdo;    // FDO only: the bus device's PDO
};
PDEVICE_OBJECT g_busPdo = nullptr;
PDEVICE_OBJECT g_child = nullptr;
bool g_childPresent = false;

NTSTATUS ChildPnp(PDEVICE_OBJECT device, PIRP irp) {
    PIO_STACK_LOCATION sl = IoGetCurrentIrpStackLocation(irp);
    NTSTATUS status = irp->IoStatus.Status;
    ULONG_PTR info = irp->IoStatus.Information;
    switch (sl->MinorFunction) {
        case IRP_MN_QUERY_ID: {
            PWCHAR id = nullptr;
            bool answered = true;
            switch (sl->Parameters.QueryId.IdType) {
                case BusQueryDeviceID: id = CopyText(u"TBUS\\CHILD", false); break;
                case BusQueryInstanceID: id = CopyText(u"1", false); break;
                case BusQueryHardwareIDs: id = CopyText(u"TBUS\\CHILD", true); break;
                default: answered = false; break;
            }
            if (!answered) break;
            status = id ? STATUS_SUCCESS : STATUS_INSUFFICIENT_RESOURCES;
            info = ULONG_PTR(id);
            if (sl->Parameters.QueryId.IdType == behaviour.childQueryFails) {
                if (id) ExFreePool(id);
                status = behaviour.childQueryStatus;
                info = 0;
            }
            break;
        }
        case IRP_MN_QUERY_CAPABILITIES: {
            PDEVICE_CAPABILITIES caps = sl->Parameters.DeviceCapabilities.Capabilities;
            caps->UniqueID = behaviour.childUniqueId;
            caps->Removable = TRUE;
            caps->SurpriseRemovalOK = TRUE;
            status = STATUS_SUCCESS;
            break;
        }
        case IRP_MN_START_DEVICE:
        case IRP_MN_QUERY_REMOVE_DEVICE:
        case IRP_MN_CANCEL_REMOVE_DEVICE:
        case IRP_MN_QUERY_STOP_DEVICE:
        case IRP_MN_CANCEL_STOP_DEVICE:
        case IRP_MN_STOP_DEVICE:
        case IRP_MN_SURPRISE_REMOVAL:
            status = STATUS_SUCCESS;
            break;
        case IRP_MN_REMOVE_DEVICE:
            status = STATUS_SUCCESS;
            if (!g_childPresent && g_child == device) {
                events.push_back("tbus: child deleted");
                g_child = nullptr;
                Complete(irp, status);
                IoDeleteDevice(device);
                return status;
            }
            break;
        default:
            break;
    }
    return Complete(irp, status, info);
}

NTSTATUS BusPnp(PDEVICE_OBJECT device, PIRP irp) {
    auto *ext = static_cast<BusExt *>(device->DeviceExtension);
    if (ext->isChild) return ChildPnp(device, irp);
    PIO_STACK_LOCATION sl = IoGetCurrentIrpStackLocation(irp);
    switch (sl->MinorFunction) {
        case IRP_MN_START_DEVICE: {
            NTSTATUS status = ForwardAndWait(ext->lower, irp);
            if (NT_SUCCESS(status) && !g_child) {
                status = IoCreateDevice(device->DriverObject, sizeof(BusExt), nullptr, FILE_DEVICE_UNKNOWN,
                                        FILE_AUTOGENERATED_DEVICE_NAME, FALSE, &g_child);
                if (NT_SUCCESS(status)) {
                    auto *c = static_cast<BusExt *>(g_child->DeviceExtension);
                    c->isChild = true;
                    c->lower = nullptr;
                    c->pdo = nullptr;
                    g_child->Flags &= ~DO_DEVICE_INITIALIZING;
                    g_childPresent = true;
                    events.push_back("tbus: child created");
                }
            }
            return Complete(irp, status);
        }
        case IRP_MN_QUERY_DEVICE_RELATIONS: {
            if (sl->Parameters.QueryDeviceRelations.Type != BusRelations) return PassDown(ext->lower, irp);
            auto *rel = static_cast<PDEVICE_RELATIONS>(ExAllocatePoolWithTag(PagedPool, sizeof(DEVICE_RELATIONS), kTag));
            rel->Count = 0;
            if (g_child && g_childPresent) {
                rel->Objects[rel->Count++] = g_child;
                ObReferenceObject(g_child);
            }
            irp->IoStatus.Status = STATUS_SUCCESS;
            irp->IoStatus.Information = ULONG_PTR(rel);
            return PassDown(ext->lower, irp);
        }
        case IRP_MN_REMOVE_DEVICE: {
            irp->IoStatus.Status = STATUS_SUCCESS;
            NTSTATUS status = PassDown(ext->lower, irp);
            if (g_child) {
                IoDeleteDevice(g_child);
                g_child = nullptr;
            }
            IoDetachDevice(ext->lower);
            IoDeleteDevice(device);
            g_busPdo = nullptr;
            return status;
        }
        default:
            if (sl->MinorFunction <= IRP_MN_SURPRISE_REMOVAL && sl->MinorFunction != IRP_MN_QUERY_ID &&
                sl->MinorFunction != IRP_MN_QUERY_DEVICE_TEXT && sl->MinorFunction != IRP_MN_QUERY_CAPABILITIES &&
                sl->MinorFunction != IRP_MN_QUERY_RESOURCE_REQUIREMENTS && sl->MinorFunction != IRP_MN_QUERY_BUS_INFORMATION &&
                sl->MinorFunction != IRP_MN_QUERY_PNP_DEVICE_STATE && sl->MinorFunction != IRP_MN_QUERY_INTERFACE)
                irp->IoStatus.Status = STATUS_SUCCESS;
            return PassDown(ext->lower, irp);
    }
}

NTSTATUS BusPower(PDEVICE_OBJECT device, PIRP irp) {
    auto *ext = static_cast<BusExt *>(device->DeviceExtension);
    if (ext->isChild) {
        PoStartNextPowerIrp(irp);
        PIO_STACK_LOCATION sl = IoGetCurrentIrpStackLocation(irp);
        bool ours = sl->MinorFunction == IRP_MN_SET_POWER || sl->MinorFunction == IRP_MN_QUERY_POWER;
        return Complete(irp, ours ? STATUS_SUCCESS : irp->IoStatus.Status);
    }
    return PowerPassDown(ext->lower, irp, 1);
}

NTSTATUS BusAddDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo) {
    PDEVICE_OBJECT fdo = nullptr;
    NTSTATUS status = IoCreateDevice(driver, sizeof(BusExt), nullptr, FILE_DEVICE_BUS_EXTENDER, 0, FALSE, &fdo);
    if (!NT_SUCCESS(status)) return status;
    auto *ext = static_cast<BusExt *>(fdo->DeviceExtension);
    ext->isChild = false;
    ext->pdo = pdo;
    ext->lower = IoAttachDeviceToDeviceStack(fdo, pdo);
    fdo->Flags &= ~DO_DEVICE_INITIALIZING;
    g_busPdo = pdo;
    events.push_back("tbus: AddDevice");
    return STATUS_SUCCESS;
}

void BusUnload(PDRIVER_OBJECT) { events.push_back("tbus: Unload"); }

}  // namespace

void Reset() {
    events.clear();
    behaviour = Behaviour{};
    counts = Counts{};
    g_functionInstances = 0;
    g_busPdo = nullptr;
    g_child = nullptr;
    g_childPresent = false;
}

NTSTATUS FunctionEntry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
    for (int i = 0; i <= IRP_MJ_MAXIMUM_FUNCTION; ++i) driver->MajorFunction[i] = FnOther;
    driver->MajorFunction[IRP_MJ_CREATE] = FnCreateClose;
    driver->MajorFunction[IRP_MJ_CLOSE] = FnCreateClose;
    driver->MajorFunction[IRP_MJ_CLEANUP] = FnCreateClose;
    driver->MajorFunction[IRP_MJ_READ] = FnRead;
    driver->MajorFunction[IRP_MJ_DEVICE_CONTROL] = FnControl;
    driver->MajorFunction[IRP_MJ_PNP] = FnPnp;
    driver->MajorFunction[IRP_MJ_POWER] = FnPower;
    driver->DriverExtension->AddDevice = FnAddDevice;
    driver->DriverUnload = FnUnload;
    return STATUS_SUCCESS;
}

NTSTATUS FilterEntry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
    for (int i = 0; i <= IRP_MJ_MAXIMUM_FUNCTION; ++i) driver->MajorFunction[i] = FilterDispatch;
    driver->DriverExtension->AddDevice = FilterAddDevice;
    driver->DriverUnload = FilterUnload;
    return STATUS_SUCCESS;
}

NTSTATUS BusEntry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
    for (int i = 0; i <= IRP_MJ_MAXIMUM_FUNCTION; ++i) driver->MajorFunction[i] = FnOther;
    driver->MajorFunction[IRP_MJ_PNP] = BusPnp;
    driver->MajorFunction[IRP_MJ_POWER] = BusPower;
    driver->DriverExtension->AddDevice = BusAddDevice;
    driver->DriverUnload = BusUnload;
    return STATUS_SUCCESS;
}

void UnplugBusChild() {
    g_childPresent = false;
    IoInvalidateDeviceRelations(g_busPdo, BusRelations);
}

}  // namespace testdrv
