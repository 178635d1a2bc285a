// A child of the test bus: the PDO a hub port gives a plugged USB device, with
// its identifiers, texts and capabilities, and its PnP and power requests.
#include "tests/wine/usbbus/testbus.h"

namespace {

// Builds identifier text in the child's pool buffer; a text that would not
// fit is cut, never overrun.
struct TextBuilder {
    WCHAR *Buffer;
    ULONG Capacity;  // characters
    ULONG Length = 0;

    void Char(WCHAR c) {
        if (Length + 1 < Capacity) Buffer[Length++] = c;
    }
    void Text(const char *text) {
        while (*text) Char((WCHAR)(UCHAR)*text++);
    }
    void Wide(const unsigned short *text) {
        while (*text) Char((WCHAR)*text++);
    }
    void Hex(ULONG value, int digits) {
        for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) Char((WCHAR)"0123456789ABCDEF"[(value >> shift) & 0xF]);
    }
    void Decimal(ULONG value, int digits) {
        WCHAR out[10];
        for (int i = digits - 1; i >= 0; --i) {
            out[i] = (WCHAR)('0' + value % 10);
            value /= 10;
        }
        for (int i = 0; i < digits; ++i) Char(out[i]);
    }
    // Ends one string of a multi-string.
    void End() { Char(0); }
};

constexpr ULONG kIdChars = 512;

// The USB bus type, {9D7DEBBC-C85D-11D1-9EB4-006008C3A19A}; kept here so the
// image needs no GUID library.
const GUID kBusTypeUsb = {0x9D7DEBBC, 0xC85D, 0x11D1, {0x9E, 0xB4, 0x00, 0x60, 0x08, 0xC3, 0xA1, 0x9A}};

// The text the PnP manager asked for, in paged pool it frees; nullptr when
// the child has none.
WCHAR *QueryId(const TESTBUS_CHILD *child, BUS_QUERY_ID_TYPE type) {
    WCHAR *buffer = static_cast<WCHAR *>(ExAllocatePoolWithTag(PagedPool, kIdChars * sizeof(WCHAR), kTestBusTag));
    if (!buffer) return nullptr;
    RtlZeroMemory(buffer, kIdChars * sizeof(WCHAR));
    TextBuilder b{buffer, kIdChars};
    const TX47TB_PLUG &p = child->Plug;
    auto vidPid = [&] {
        b.Text("USB\\VID_");
        b.Hex(p.VendorId, 4);
        b.Text("&PID_");
        b.Hex(p.ProductId, 4);
    };
    switch (type) {
    case BusQueryDeviceID:
        vidPid();
        break;
    case BusQueryHardwareIDs:
        vidPid();
        b.Text("&REV_");
        b.Hex(p.Revision, 4);
        b.End();
        vidPid();
        b.End();
        break;
    case BusQueryCompatibleIDs:
        b.Text("USB\\Class_");
        b.Hex(p.DeviceClass, 2);
        b.Text("&SubClass_");
        b.Hex(p.DeviceSubClass, 2);
        b.Text("&Prot_");
        b.Hex(p.DeviceProtocol, 2);
        b.End();
        b.Text("USB\\Class_");
        b.Hex(p.DeviceClass, 2);
        b.Text("&SubClass_");
        b.Hex(p.DeviceSubClass, 2);
        b.End();
        b.Text("USB\\Class_");
        b.Hex(p.DeviceClass, 2);
        b.End();
        break;
    case BusQueryInstanceID:
        // A device with a serial number keeps its instance on every port.
        if (p.SerialNumber[0]) {
            b.Wide(p.SerialNumber);
        } else {
            b.Text("5&1&");
            b.Decimal(child->Plug.Port, 1);
        }
        break;
    default:
        ExFreePool(buffer);
        return nullptr;
    }
    return buffer;
}

WCHAR *QueryText(const TESTBUS_CHILD *child, DEVICE_TEXT_TYPE type) {
    WCHAR *buffer = static_cast<WCHAR *>(ExAllocatePoolWithTag(PagedPool, kIdChars * sizeof(WCHAR), kTestBusTag));
    if (!buffer) return nullptr;
    RtlZeroMemory(buffer, kIdChars * sizeof(WCHAR));
    TextBuilder b{buffer, kIdChars};
    if (type == DeviceTextDescription) {
        b.Wide(child->Plug.Description);
    } else if (type == DeviceTextLocationInformation) {
        b.Text("Port_#");
        b.Decimal(child->Plug.Port, 4);
        b.Text(".Hub_#0001");
    } else {
        ExFreePool(buffer);
        return nullptr;
    }
    return buffer;
}

void FillCapabilities(const TESTBUS_CHILD *child, PDEVICE_CAPABILITIES caps) {
    caps->Removable = TRUE;
    caps->SurpriseRemovalOK = FALSE;
    caps->UniqueID = child->Plug.SerialNumber[0] != 0;
    caps->Address = child->Plug.Port;
    caps->UINumber = child->Plug.Port;
    caps->DeviceState[PowerSystemWorking] = PowerDeviceD0;
    for (int s = PowerSystemSleeping1; s <= PowerSystemShutdown; ++s) caps->DeviceState[s] = PowerDeviceD3;
    caps->SystemWake = PowerSystemUnspecified;
    caps->DeviceWake = PowerDeviceUnspecified;
}

NTSTATUS Finish(PIRP irp, NTSTATUS status, ULONG_PTR information) {
    return TestBusCompleteRequest(irp, status, information);
}

// Leaves the IRP's status as the PnP manager set it, as a bus does for what
// it does not handle.
NTSTATUS Unhandled(PIRP irp) {
    NTSTATUS status = irp->IoStatus.Status;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

}  // namespace

NTSTATUS TestBusCreateChild(TESTBUS_BUS *bus, const TX47TB_PLUG *plug) {
    if (plug->Port < 1 || plug->Port > TX47TB_MAX_PORTS) return STATUS_INVALID_PARAMETER;
    PDEVICE_OBJECT self;
    NTSTATUS status = IoCreateDevice(bus->Self->DriverObject, sizeof(TESTBUS_CHILD), nullptr, FILE_DEVICE_UNKNOWN,
                                     FILE_AUTOGENERATED_DEVICE_NAME | FILE_DEVICE_SECURE_OPEN, FALSE, &self);
    if (!NT_SUCCESS(status)) return status;
    TESTBUS_CHILD *child = static_cast<TESTBUS_CHILD *>(self->DeviceExtension);
    RtlZeroMemory(child, sizeof(*child));
    child->Kind = TestBusChild;
    child->Self = self;
    child->Bus = bus;
    child->Plug = *plug;
    child->Plugged = TRUE;
    self->Flags |= DO_POWER_PAGABLE;
    self->Flags &= ~DO_DEVICE_INITIALIZING;
    KIRQL irql;
    KeAcquireSpinLock(&bus->Lock, &irql);
    bool taken = bus->Children[plug->Port - 1] != nullptr;
    if (!taken) bus->Children[plug->Port - 1] = child;
    KeReleaseSpinLock(&bus->Lock, irql);
    if (taken) {
        IoDeleteDevice(self);
        return STATUS_DEVICE_ALREADY_ATTACHED;
    }
    return STATUS_SUCCESS;
}

NTSTATUS TestBusChildPnp(TESTBUS_CHILD *child, PIRP irp) {
    PIO_STACK_LOCATION sl = IoGetCurrentIrpStackLocation(irp);
    TESTBUS_BUS *bus = child->Bus;
    switch (sl->MinorFunction) {
    case IRP_MN_START_DEVICE:
        child->Gone = !child->Plugged;
        child->Started = TRUE;
        return Finish(irp, STATUS_SUCCESS, 0);
    case IRP_MN_QUERY_STOP_DEVICE:
    case IRP_MN_CANCEL_STOP_DEVICE:
    case IRP_MN_STOP_DEVICE:
    case IRP_MN_QUERY_REMOVE_DEVICE:
    case IRP_MN_CANCEL_REMOVE_DEVICE:
        return Finish(irp, STATUS_SUCCESS, 0);
    case IRP_MN_SURPRISE_REMOVAL:
        child->Gone = TRUE;
        TestBusFailChildRequests(bus, child, STATUS_DEVICE_NOT_CONNECTED);
        return Finish(irp, STATUS_SUCCESS, 0);
    case IRP_MN_REMOVE_DEVICE: {
        TestBusFailChildRequests(bus, child, STATUS_DEVICE_NOT_CONNECTED);
        // A function driver's AddDevice comes before its next start.
        child->Started = FALSE;
        // Still plugged, the device stays on the bus and may start again.
        KIRQL irql;
        KeAcquireSpinLock(&bus->Lock, &irql);
        bool unplugged = !child->Plugged;
        if (unplugged) bus->Children[child->Plug.Port - 1] = nullptr;
        KeReleaseSpinLock(&bus->Lock, irql);
        Finish(irp, STATUS_SUCCESS, 0);
        if (unplugged) IoDeleteDevice(child->Self);
        return STATUS_SUCCESS;
    }
    case IRP_MN_QUERY_ID: {
        WCHAR *id = QueryId(child, sl->Parameters.QueryId.IdType);
        if (!id) return Unhandled(irp);
        return Finish(irp, STATUS_SUCCESS, reinterpret_cast<ULONG_PTR>(id));
    }
    case IRP_MN_QUERY_DEVICE_TEXT: {
        WCHAR *text = QueryText(child, sl->Parameters.QueryDeviceText.DeviceTextType);
        if (!text) return Unhandled(irp);
        return Finish(irp, STATUS_SUCCESS, reinterpret_cast<ULONG_PTR>(text));
    }
    case IRP_MN_QUERY_CAPABILITIES: {
        PDEVICE_CAPABILITIES caps = sl->Parameters.DeviceCapabilities.Capabilities;
        if (!caps || caps->Size < sizeof(DEVICE_CAPABILITIES) || caps->Version != 1)
            return Finish(irp, STATUS_UNSUCCESSFUL, 0);
        FillCapabilities(child, caps);
        return Finish(irp, STATUS_SUCCESS, 0);
    }
    case IRP_MN_QUERY_DEVICE_RELATIONS: {
        if (sl->Parameters.QueryDeviceRelations.Type != TargetDeviceRelation) return Unhandled(irp);
        PDEVICE_RELATIONS relations =
            static_cast<PDEVICE_RELATIONS>(ExAllocatePoolWithTag(PagedPool, sizeof(DEVICE_RELATIONS), kTestBusTag));
        if (!relations) return Finish(irp, STATUS_INSUFFICIENT_RESOURCES, 0);
        relations->Count = 1;
        relations->Objects[0] = child->Self;
        ObReferenceObject(child->Self);
        return Finish(irp, STATUS_SUCCESS, reinterpret_cast<ULONG_PTR>(relations));
    }
    case IRP_MN_QUERY_BUS_INFORMATION: {
        PPNP_BUS_INFORMATION info = static_cast<PPNP_BUS_INFORMATION>(
            ExAllocatePoolWithTag(PagedPool, sizeof(PNP_BUS_INFORMATION), kTestBusTag));
        if (!info) return Finish(irp, STATUS_INSUFFICIENT_RESOURCES, 0);
        info->BusTypeGuid = kBusTypeUsb;
        info->LegacyBusType = PNPBus;
        info->BusNumber = 0;
        return Finish(irp, STATUS_SUCCESS, reinterpret_cast<ULONG_PTR>(info));
    }
    default:
        return Unhandled(irp);
    }
}

NTSTATUS TestBusChildPower(TESTBUS_CHILD *, PIRP irp) {
    PIO_STACK_LOCATION sl = IoGetCurrentIrpStackLocation(irp);
    PoStartNextPowerIrp(irp);
    switch (sl->MinorFunction) {
    case IRP_MN_SET_POWER:
    case IRP_MN_QUERY_POWER:
        return Finish(irp, STATUS_SUCCESS, 0);
    default:
        // No remote wake on this bus.
        return Unhandled(irp);
    }
}
