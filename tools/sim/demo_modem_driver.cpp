#include "kernel/wdm_helpers.h"
#include "demo_modem_driver.h"

#include "km/usb_cdc.h"

namespace demo {

namespace {

using sim::wdm::ForwardAndWait;
inline NTSTATUS Complete(PIRP irp, NTSTATUS status, ULONG_PTR information = 0) {
    return sim::wdm::CompleteIrp(irp, status, information);
}

constexpr ULONG kTag = 0x6F6D6544;  // "Demo"
constexpr ULONG kMaxInterfaces = 8;

LogFn g_log = nullptr;

void Log(const char *line) {
    if (g_log) g_log(line);
}

struct Extension {
    PDEVICE_OBJECT lower;
    UCHAR commInterface;
    USBD_PIPE_HANDLE bulkIn;
    USBD_PIPE_HANDLE bulkOut;
    UNICODE_STRING link;
};

NTSTATUS SubmitAndWait(Extension *ext, PURB urb) {
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    IO_STATUS_BLOCK iosb;
    PIRP irp = IoBuildDeviceIoControlRequest(IOCTL_INTERNAL_USB_SUBMIT_URB, ext->lower, nullptr, 0, nullptr, 0, TRUE,
                                             &done, &iosb);
    if (!irp) return STATUS_INSUFFICIENT_RESOURCES;
    IoGetNextIrpStackLocation(irp)->Parameters.Others.Argument1 = urb;
    NTSTATUS status = IoCallDriver(ext->lower, irp);
    if (status == STATUS_PENDING) {
        KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
        status = iosb.Status;
    }
    return status;
}

NTSTATUS ClassRequest(Extension *ext, UCHAR request, USHORT value, PVOID data, ULONG length) {
    auto *urb = static_cast<PURB>(ExAllocatePoolWithTag(NonPagedPool, sizeof(URB), kTag));
    if (!urb) return STATUS_INSUFFICIENT_RESOURCES;
    RtlZeroMemory(urb, sizeof(URB));
    UsbBuildVendorRequest(urb, URB_FUNCTION_CLASS_INTERFACE, sizeof(struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST),
                          USBD_TRANSFER_DIRECTION_OUT, 0, request, value, ext->commInterface, data, nullptr, length,
                          nullptr);
    NTSTATUS status = SubmitAndWait(ext, urb);
    ExFreePoolWithTag(urb, kTag);
    return status;
}

PUSB_CONFIGURATION_DESCRIPTOR ReadConfiguration(Extension *ext, PURB urb) {
    USB_CONFIGURATION_DESCRIPTOR head;
    UsbBuildGetDescriptorRequest(urb, sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST), USB_CONFIGURATION_DESCRIPTOR_TYPE,
                                 0, 0, &head, nullptr, sizeof head, nullptr);
    if (!NT_SUCCESS(SubmitAndWait(ext, urb)) || head.wTotalLength < sizeof head) return nullptr;
    auto *config = static_cast<PUSB_CONFIGURATION_DESCRIPTOR>(
        ExAllocatePoolWithTag(NonPagedPool, head.wTotalLength, kTag));
    if (!config) return nullptr;
    UsbBuildGetDescriptorRequest(urb, sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST), USB_CONFIGURATION_DESCRIPTOR_TYPE,
                                 0, 0, config, nullptr, head.wTotalLength, nullptr);
    if (!NT_SUCCESS(SubmitAndWait(ext, urb))) {
        ExFreePoolWithTag(config, kTag);
        return nullptr;
    }
    return config;
}

// Selects the first configuration with every interface in its default
// setting and keeps the communication interface and the bulk pipes.
NTSTATUS Configure(Extension *ext) {
    auto *urb = static_cast<PURB>(ExAllocatePoolWithTag(NonPagedPool, sizeof(URB), kTag));
    if (!urb) return STATUS_INSUFFICIENT_RESOURCES;
    RtlZeroMemory(urb, sizeof(URB));
    PUSB_CONFIGURATION_DESCRIPTOR config = ReadConfiguration(ext, urb);
    ExFreePoolWithTag(urb, kTag);
    if (!config) return STATUS_DEVICE_DATA_ERROR;

    PUSB_INTERFACE_DESCRIPTOR interfaces[kMaxInterfaces];
    ULONG count = 0, pipes = 0;
    auto *bytes = reinterpret_cast<PUCHAR>(config);
    for (ULONG at = 0; at + 2 <= config->wTotalLength && bytes[at] >= 2; at += bytes[at]) {
        auto *d = reinterpret_cast<PUSB_INTERFACE_DESCRIPTOR>(bytes + at);
        if (d->bDescriptorType == USB_INTERFACE_DESCRIPTOR_TYPE && d->bAlternateSetting == 0 && count < kMaxInterfaces) {
            interfaces[count++] = d;
            pipes += d->bNumEndpoints;
        }
    }
    USHORT size = USHORT(GET_SELECT_CONFIGURATION_REQUEST_SIZE(count ? count : 1, pipes));
    auto *select = static_cast<PURB>(ExAllocatePoolWithTag(NonPagedPool, size, kTag));
    if (!select) {
        ExFreePoolWithTag(config, kTag);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    RtlZeroMemory(select, size);
    PUSBD_INTERFACE_INFORMATION rec = &select->UrbSelectConfiguration.Interface;
    for (ULONG k = 0; k < count; ++k) {
        rec->Length = USHORT(GET_USBD_INTERFACE_SIZE(interfaces[k]->bNumEndpoints));
        rec->InterfaceNumber = interfaces[k]->bInterfaceNumber;
        for (ULONG p = 0; p < interfaces[k]->bNumEndpoints; ++p)
            rec->Pipes[p].MaximumTransferSize = USBD_DEFAULT_MAXIMUM_TRANSFER_SIZE;
        rec = reinterpret_cast<PUSBD_INTERFACE_INFORMATION>(reinterpret_cast<PUCHAR>(rec) + rec->Length);
    }
    UsbBuildSelectConfigurationRequest(select, size, config);
    NTSTATUS status = SubmitAndWait(ext, select);
    if (NT_SUCCESS(status)) {
        rec = &select->UrbSelectConfiguration.Interface;
        for (ULONG k = 0; k < count; ++k) {
            if (rec->Class == USB_CDC_CLASS_COMMUNICATIONS) ext->commInterface = rec->InterfaceNumber;
            for (ULONG p = 0; p < rec->NumberOfPipes; ++p) {
                PUSBD_PIPE_INFORMATION pipe = &rec->Pipes[p];
                if (pipe->PipeType != UsbdPipeTypeBulk) continue;
                if (USBD_PIPE_DIRECTION_IN(pipe))
                    ext->bulkIn = pipe->PipeHandle;
                else
                    ext->bulkOut = pipe->PipeHandle;
            }
            rec = reinterpret_cast<PUSBD_INTERFACE_INFORMATION>(reinterpret_cast<PUCHAR>(rec) + rec->Length);
        }
        Log("configuration selected");
    }
    ExFreePoolWithTag(select, kTag);
    ExFreePoolWithTag(config, kTag);
    return status;
}

NTSTATUS StartDevice(Extension *ext) {
    NTSTATUS status = Configure(ext);
    if (!NT_SUCCESS(status)) return status;
    USB_CDC_LINE_CODING coding = {115200, USB_CDC_STOP_BITS_1, USB_CDC_PARITY_NONE, 8};
    status = ClassRequest(ext, USB_CDC_REQUEST_SET_LINE_CODING, 0, &coding, sizeof coding);
    if (!NT_SUCCESS(status)) return status;
    Log("line coding 115200 8N1");
    status = ClassRequest(ext, USB_CDC_REQUEST_SET_CONTROL_LINE_STATE,
                          USB_CDC_CONTROL_LINE_DTR | USB_CDC_CONTROL_LINE_RTS, nullptr, 0);
    if (NT_SUCCESS(status)) Log("DTR and RTS raised");
    return status;
}

NTSTATUS DispatchPnp(PDEVICE_OBJECT device, PIRP irp) {
    auto *ext = static_cast<Extension *>(device->DeviceExtension);
    switch (IoGetCurrentIrpStackLocation(irp)->MinorFunction) {
        case IRP_MN_START_DEVICE: {
            NTSTATUS status = ForwardAndWait(ext->lower, irp);
            if (NT_SUCCESS(status)) status = StartDevice(ext);
            Log(NT_SUCCESS(status) ? "START_DEVICE: started" : "START_DEVICE: failed");
            return Complete(irp, status);
        }
        case IRP_MN_QUERY_CAPABILITIES: {
            // A modem may be pulled out at any time.
            NTSTATUS status = ForwardAndWait(ext->lower, irp);
            if (NT_SUCCESS(status))
                IoGetCurrentIrpStackLocation(irp)->Parameters.DeviceCapabilities.Capabilities->SurpriseRemovalOK = TRUE;
            return Complete(irp, status, irp->IoStatus.Information);
        }
        case IRP_MN_SURPRISE_REMOVAL:
            Log("SURPRISE_REMOVAL");
            irp->IoStatus.Status = STATUS_SUCCESS;
            break;
        case IRP_MN_REMOVE_DEVICE: {
            Log("REMOVE_DEVICE");
            irp->IoStatus.Status = STATUS_SUCCESS;
            IoSkipCurrentIrpStackLocation(irp);
            NTSTATUS status = IoCallDriver(ext->lower, irp);
            IoDeleteSymbolicLink(&ext->link);
            IoDetachDevice(ext->lower);
            IoDeleteDevice(device);
            return status;
        }
        case IRP_MN_QUERY_REMOVE_DEVICE:
        case IRP_MN_CANCEL_REMOVE_DEVICE:
        case IRP_MN_QUERY_STOP_DEVICE:
        case IRP_MN_CANCEL_STOP_DEVICE:
        case IRP_MN_STOP_DEVICE:
            irp->IoStatus.Status = STATUS_SUCCESS;
            break;
        default:
            break;
    }
    IoSkipCurrentIrpStackLocation(irp);
    return IoCallDriver(ext->lower, irp);
}

NTSTATUS DispatchPower(PDEVICE_OBJECT device, PIRP irp) {
    PoStartNextPowerIrp(irp);
    IoSkipCurrentIrpStackLocation(irp);
    return PoCallDriver(static_cast<Extension *>(device->DeviceExtension)->lower, irp);
}

NTSTATUS DispatchCreateClose(PDEVICE_OBJECT, PIRP irp) { return Complete(irp, STATUS_SUCCESS); }

NTSTATUS TransferDone(PDEVICE_OBJECT, PIRP irp, PVOID context) {
    auto *urb = static_cast<PURB>(context);
    if (irp->PendingReturned) IoMarkIrpPending(irp);
    irp->IoStatus.Information =
        NT_SUCCESS(irp->IoStatus.Status) ? urb->UrbBulkOrInterruptTransfer.TransferBufferLength : 0;
    ExFreePoolWithTag(urb, kTag);
    return STATUS_SUCCESS;
}

// A read or write becomes one bulk transfer, sent down on the same IRP.
NTSTATUS DispatchReadWrite(PDEVICE_OBJECT device, PIRP irp) {
    auto *ext = static_cast<Extension *>(device->DeviceExtension);
    PIO_STACK_LOCATION sl = IoGetCurrentIrpStackLocation(irp);
    const bool read = sl->MajorFunction == IRP_MJ_READ;
    ULONG length = read ? sl->Parameters.Read.Length : sl->Parameters.Write.Length;
    auto *urb = static_cast<PURB>(ExAllocatePoolWithTag(NonPagedPool, sizeof(URB), kTag));
    if (!urb) return Complete(irp, STATUS_INSUFFICIENT_RESOURCES);
    UsbBuildInterruptOrBulkTransferRequest(urb, sizeof(struct _URB_BULK_OR_INTERRUPT_TRANSFER),
                                           read ? ext->bulkIn : ext->bulkOut, irp->AssociatedIrp.SystemBuffer, nullptr,
                                           length, read ? USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK : 0,
                                           nullptr);
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    next->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
    next->Parameters.Others.Argument1 = urb;
    IoSetCompletionRoutine(irp, TransferDone, urb, TRUE, TRUE, TRUE);
    return IoCallDriver(ext->lower, irp);
}

NTSTATUS DispatchOther(PDEVICE_OBJECT, PIRP irp) { return Complete(irp, STATUS_INVALID_DEVICE_REQUEST); }

NTSTATUS AddDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo) {
    static const WCHAR kName[] = KM_WTEXT("\\Device\\SimModem0");
    static const WCHAR kLink[] = DEMO_MODEM_LINK;
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, kName);
    PDEVICE_OBJECT fdo = nullptr;
    NTSTATUS status = IoCreateDevice(driver, sizeof(Extension), &name, FILE_DEVICE_MODEM, 0, FALSE, &fdo);
    if (!NT_SUCCESS(status)) return status;
    auto *ext = static_cast<Extension *>(fdo->DeviceExtension);
    RtlZeroMemory(ext, sizeof *ext);
    RtlInitUnicodeString(&ext->link, kLink);
    status = IoCreateSymbolicLink(&ext->link, &name);
    if (!NT_SUCCESS(status)) {
        IoDeleteDevice(fdo);
        return status;
    }
    ext->lower = IoAttachDeviceToDeviceStack(fdo, pdo);
    fdo->Flags |= DO_BUFFERED_IO | DO_POWER_PAGABLE;
    fdo->Flags &= ~DO_DEVICE_INITIALIZING;
    Log("AddDevice");
    return STATUS_SUCCESS;
}

void Unload(PDRIVER_OBJECT) {}

}  // namespace

void SetLog(LogFn log) { g_log = log; }

NTSTATUS DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
    for (int i = 0; i <= IRP_MJ_MAXIMUM_FUNCTION; ++i) driver->MajorFunction[i] = DispatchOther;
    driver->MajorFunction[IRP_MJ_CREATE] = DispatchCreateClose;
    driver->MajorFunction[IRP_MJ_CLOSE] = DispatchCreateClose;
    driver->MajorFunction[IRP_MJ_CLEANUP] = DispatchCreateClose;
    driver->MajorFunction[IRP_MJ_READ] = DispatchReadWrite;
    driver->MajorFunction[IRP_MJ_WRITE] = DispatchReadWrite;
    driver->MajorFunction[IRP_MJ_PNP] = DispatchPnp;
    driver->MajorFunction[IRP_MJ_POWER] = DispatchPower;
    driver->DriverExtension->AddDevice = AddDevice;
    driver->DriverUnload = Unload;
    return STATUS_SUCCESS;
}

}  // namespace demo
