// libFuzzer target: the configuration-descriptor tree builder, its walkers
// and the string reader fed arbitrary device, configuration and string
// descriptor bytes. Below the framework device sits a minimal fake of the
// USB stack that answers GET_DESCRIPTOR from the input (synchronously) and
// can fail one chosen request with a halted status, so stall recovery runs
// too. Each input gets a fresh simulated machine; any verifier finding
// (leak, double free, IRQL...) aborts like a sanitizer finding.
//
// Input: byte 0 flags (bit 0 fake missing interfaces; bits 1-2 system
// version 1/4/5/6; bit 3 minimum interrupt interval 8; bit 4 allow remote
// wake-up), byte 1 the request (1-based) to fail with a stall, 0 none,
// byte 2 pool fault (low 6 bits: n-th allocation, 0 none; high 2 bits: tag),
// bytes 3-4 the string language, then chunks of
// [type][length lo][length hi][bytes]: type 1 the device descriptor, 2 the
// next configuration descriptor, 3 the next string descriptor (the first is
// string 0, the language table).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "framework/usb/config_tree.h"
#include "framework/gate/io_count.h"
#include "framework/services/pool_tags.h"
#include "framework/usb/usb_request.h"
#include "sim/io_manager.h"
#include "sim/machine.h"
#include "tests/fuzz/support/machine_end.h"

namespace {

struct Input {
    uint8_t flags = 0;
    uint8_t failRequest = 0;
    uint8_t poolFault = 0;
    uint16_t language = 0;
    std::vector<uint8_t> device;
    bool hasDevice = false;
    std::vector<std::vector<uint8_t>> configurations;
    std::vector<std::vector<uint8_t>> strings;
};

Input Parse(const uint8_t *data, size_t size) {
    Input in;
    size_t at = 0;
    auto byte = [&](uint8_t fallback) { return at < size ? data[at++] : fallback; };
    in.flags = byte(0);
    in.failRequest = byte(0);
    in.poolFault = byte(0);
    in.language = uint16_t(byte(0) | byte(0) << 8);
    while (at + 3 <= size) {
        const uint8_t type = data[at];
        size_t length = size_t(data[at + 1] | data[at + 2] << 8);
        at += 3;
        if (length > size - at) length = size - at;
        std::vector<uint8_t> bytes(data + at, data + at + length);
        at += length;
        switch (type % 3) {
            case 1:
                in.device = std::move(bytes);
                in.hasDevice = true;
                break;
            case 2:
                in.configurations.push_back(std::move(bytes));
                break;
            default:
                in.strings.push_back(std::move(bytes));
                break;
        }
    }
    return in;
}

const Input *g_input = nullptr;
int g_requests = 0;

NTSTATUS Complete(PIRP irp, NTSTATUS status) {
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = 0;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

// The fake USB stack: descriptors from the input, copied as a control
// transfer would (never more than asked for), everything else stalls.
NTSTATUS LowerInternalControl(PDEVICE_OBJECT, PIRP irp) {
    PIO_STACK_LOCATION sl = IoGetCurrentIrpStackLocation(irp);
    if (sl->Parameters.DeviceIoControl.IoControlCode != IOCTL_INTERNAL_USB_SUBMIT_URB)
        return Complete(irp, STATUS_NOT_SUPPORTED);
    PURB urb = static_cast<PURB>(sl->Parameters.Others.Argument1);
    const int number = ++g_requests;
    if (urb->UrbHeader.Function == URB_FUNCTION_CLEAR_FEATURE_TO_ENDPOINT) {
        urb->UrbHeader.Status = USBD_STATUS_SUCCESS;
        return Complete(irp, STATUS_SUCCESS);
    }
    if (urb->UrbHeader.Function != URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE) {
        urb->UrbHeader.Status = USBD_STATUS_INVALID_URB_FUNCTION;
        return Complete(irp, STATUS_INVALID_PARAMETER);
    }
    auto &d = urb->UrbControlDescriptorRequest;
    const std::vector<uint8_t> *reply = nullptr;
    switch (d.DescriptorType) {
        case USB_DEVICE_DESCRIPTOR_TYPE:
            if (g_input->hasDevice) reply = &g_input->device;
            break;
        case USB_CONFIGURATION_DESCRIPTOR_TYPE:
            if (d.Index < g_input->configurations.size()) reply = &g_input->configurations[d.Index];
            break;
        case USB_STRING_DESCRIPTOR_TYPE:
            if (!g_input->strings.empty()) {
                size_t index = d.Index == 0 ? 0 : 1 + (d.Index + d.LanguageId) % g_input->strings.size();
                if (index < g_input->strings.size()) reply = &g_input->strings[index];
            }
            break;
    }
    if (reply == nullptr || number == g_input->failRequest) {
        d.TransferBufferLength = 0;
        urb->UrbHeader.Status = USBD_STATUS_STALL_PID;
        return Complete(irp, STATUS_UNSUCCESSFUL);
    }
    const size_t n = reply->size() < d.TransferBufferLength ? reply->size() : d.TransferBufferLength;
    if (n) std::memcpy(d.TransferBuffer, reply->data(), n);
    d.TransferBufferLength = ULONG(n);
    urb->UrbHeader.Status = USBD_STATUS_SUCCESS;
    return Complete(irp, STATUS_SUCCESS);
}

NTSTATUS LowerEntry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
    driver->MajorFunction[IRP_MJ_INTERNAL_DEVICE_CONTROL] = LowerInternalControl;
    return STATUS_SUCCESS;
}

NTSTATUS FunctionEntry(PDRIVER_OBJECT, PUNICODE_STRING) { return STATUS_SUCCESS; }

// Reads everything the function layers read from a built tree.
void Walk(VORNUSB_CONFIG_TREE *tree) {
    VORNUSB_CONFIGURATION_NODE *c = tree->Configurations;
    for (bool first = true; c != nullptr && (first || c != tree->Configurations); c = c->Next, first = false) {
        PUSB_CONFIGURATION_DESCRIPTOR copy = c->Descriptor;
        for (PUSB_INTERFACE_DESCRIPTOR i = VORNUSB_FindInterfaceDescriptor(copy, nullptr, -1, -1); i != nullptr;
             i = VORNUSB_FindInterfaceDescriptor(copy, i, -1, -1)) {
            for (PUSB_COMMON_DESCRIPTOR d = VORNUSB_FindClassDescriptor(copy, i, 0x24, -1); d != nullptr;
                 d = VORNUSB_FindClassDescriptor(copy, d, 0x24, -1)) {
                volatile UCHAR last = reinterpret_cast<const UCHAR *>(d)[d->bLength - 1];
                (void)last;
            }
            (void)VORNUSB_FindClassDescriptor(copy, i, -1, 6);
        }
        VORNUSB_INTERFACE_NODE *n = c->Interfaces;
        for (bool fi = true; n != nullptr && (fi || n != c->Interfaces); n = n->Next, fi = false) {
            VORNUSB_ALTERNATE_NODE *a = n->Alternates;
            for (bool fa = true; a != nullptr && (fa || a != n->Alternates); a = a->Next, fa = false) {
                volatile UCHAR cls = a->InterfaceDescriptor->bInterfaceClass;
                (void)cls;
                VORNUSB_ENDPOINT_NODE *e = a->Endpoints;
                for (bool fe = true; e != nullptr && (fe || e != a->Endpoints); e = e->Next, fe = false) {
                    volatile UCHAR interval = e->EndpointDescriptor->bInterval;
                    (void)interval;
                }
            }
        }
    }
}

void Run(const Input &in) {
    sim::Machine machine;
    auto &io = machine.Get<sim::IoManager>();
    PDRIVER_OBJECT lowerDriver = io.LoadDriver(u"fzusb", LowerEntry);
    PDRIVER_OBJECT functionDriver = io.LoadDriver(u"fzfunc", FunctionEntry);
    PDEVICE_OBJECT lower = nullptr;
    PDEVICE_OBJECT device = nullptr;
    if (IoCreateDevice(lowerDriver, 0, nullptr, FILE_DEVICE_UNKNOWN, FILE_AUTOGENERATED_DEVICE_NAME, FALSE, &lower) !=
            STATUS_SUCCESS ||
        IoCreateDevice(functionDriver, sizeof(VORNUSB_DEVICE_EXTENSION), nullptr, FILE_DEVICE_UNKNOWN,
                       FILE_AUTOGENERATED_DEVICE_NAME, FALSE, &device) != STATUS_SUCCESS)
        std::abort();
    lower->Flags &= ~DO_DEVICE_INITIALIZING;
    static VORNUSB_DRIVER_CONTEXT context;
    static const ULONG kVersions[] = {1, 4, 5, 6};
    std::memset(&context, 0, sizeof context);
    context.Services.SystemVersion = kVersions[(in.flags >> 1) & 3];
    auto *ext = VORNUSB_ExtensionOf(device);
    std::memset(ext, 0, sizeof *ext);
    ext->DeviceObject = device;
    ext->DriverContext = &context;
    ext->PoolTag = VORNUSB_TAG_GENERAL;
    ext->FakeMissingInterfaces = (in.flags & 1) != 0;
    ext->MinimumIntPipeInterval = (in.flags & 8) ? 8 : 0;
    ext->AllowRemoteWakeup = (in.flags & 16) ? 1 : 0;
    if (VORNUSB_InitializeIoCount(ext) != STATUS_SUCCESS) std::abort();
    ext->LowerDeviceObject = IoAttachDeviceToDeviceStack(device, lower);
    device->Flags &= ~DO_DEVICE_INITIALIZING;

    if (in.poolFault & 0x3F) {
        static const uint32_t kTags[] = {0, VORNUSB_TAG_GENERAL, VORNUSB_TAG_STRINGS, 0x20707249u};
        machine.PoolLedger().FailNth(in.poolFault & 0x3F, kTags[in.poolFault >> 6]);
    }
    NTSTATUS status = STATUS_PENDING;
    ext->ConfigTree = VORNUSB_BuildConfigurationTree(device, ext, &status);
    if (NT_SUCCESS(status) != (ext->ConfigTree != nullptr)) std::abort();
    if (ext->ConfigTree != nullptr) Walk(ext->ConfigTree);
    for (UCHAR index = 0; index < 3; ++index) {
        PUSB_STRING_DESCRIPTOR s = VORNUSB_ReadStringDescriptor(&status, device, index, in.language);
        if (s != nullptr) {
            if (s->bLength < 2 || (s->bLength & 1) != 0 || s->bDescriptorType != USB_STRING_DESCRIPTOR_TYPE)
                std::abort();
            ExFreePool(s);
        }
    }
    machine.PoolLedger().ClearFaults();
    machine.RunUntilIdle();
    if (ext->IoCount != 0) std::abort();

    VORNUSB_FreeConfigurationTree(device, ext);
    if (ext->DeviceDescriptor != nullptr) ExFreePool(ext->DeviceDescriptor);
    VORNUSB_FreeIoFinalWorkItem(ext);
    IoDetachDevice(lower);
    IoDeleteDevice(device);
    IoDeleteDevice(lower);
    fuzzsupport::FinishAndAbortOnFindings(machine);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    Input in = Parse(data, size);
    g_input = &in;
    g_requests = 0;
    Run(in);
    g_input = nullptr;
    return 0;
}
