// Reading a configuration descriptor and rewriting it into the copy the
// framework works on: fake interfaces for gaps in the numbering, the fake
// endpoint and interval fixes of the oldest system, and the minimum
// interrupt interval. Each descriptor of the input is checked (length,
// bounds, and the length its type needs) before any of its fields is used.
#include "framework/usb/config_tree.h"

#include "framework/services/companion_services.h"
#include "framework/services/pool_tags.h"

namespace {

constexpr ULONG kConfigHeaderSize = 9;
constexpr ULONG kInterfaceSize = 9;
constexpr ULONG kEndpointSize = 7;
constexpr ULONG kMaxCopySize = 0xFFFF;  // what wTotalLength can say

const UCHAR kFakeEndpoint[kEndpointSize] = {0x07, 0x05, 0x8F, 0x02, 0x10, 0x00, 0x00};

USHORT TotalLength(const UCHAR *block) { return (USHORT)(block[2] | (block[3] << 8)); }

void SetTotalLength(UCHAR *block, ULONG value) {
    block[2] = (UCHAR)(value & 0xFF);
    block[3] = (UCHAR)(value >> 8);
}

// Whether the input holds interface `number` with alternate setting 0; the
// walk stops at the first descriptor that does not fit.
BOOLEAN HasAlternateZero(const UCHAR *input, ULONG total, ULONG number) {
    for (ULONG at = kConfigHeaderSize; at + 2 <= total;) {
        const ULONG length = input[at];
        if (length < 2 || at + length > total) return FALSE;
        if (input[at + 1] == USB_INTERFACE_DESCRIPTOR_TYPE && length >= kInterfaceSize && input[at + 2] == number &&
            input[at + 3] == 0)
            return TRUE;
        at += length;
    }
    return FALSE;
}

BOOLEAN IsInterrupt(const UCHAR *endpoint) { return (endpoint[3] & 3) == USB_ENDPOINT_TYPE_INTERRUPT; }

}  // namespace

ULONG VORNUSB_SystemVersionOf(VORNUSB_DEVICE_EXTENSION *extension) {
    return extension != NULL && extension->DriverContext != NULL ? extension->DriverContext->Services.SystemVersion
                                                                 : 0;
}

NTSTATUS VORNUSB_AppendDescriptor(PUSB_CONFIGURATION_DESCRIPTOR *copy, ULONG *position,
                                  const USB_COMMON_DESCRIPTOR *descriptor) {
    UCHAR *block = (UCHAR *)*copy;
    const ULONG length = descriptor->bLength;
    const ULONG size = TotalLength(block);
    const ULONG needed = *position + length;
    if (needed > kMaxCopySize) return STATUS_INVALID_PARAMETER;
    if (needed > size) {
        ULONG newSize = (needed + 63) & ~63u;
        if (newSize > kMaxCopySize) newSize = kMaxCopySize;
        UCHAR *grown = (UCHAR *)ExAllocatePoolWithTag(NonPagedPool, newSize, VORNUSB_TAG_STRINGS);
        if (grown == NULL) return STATUS_INSUFFICIENT_RESOURCES;
        RtlZeroMemory(grown, newSize);
        RtlCopyMemory(grown, block, *position);
        ExFreePool(block);
        block = grown;
        SetTotalLength(block, newSize);
        *copy = (PUSB_CONFIGURATION_DESCRIPTOR)block;
    }
    RtlCopyMemory(block + *position, descriptor, length);
    *position = needed;
    return STATUS_SUCCESS;
}

NTSTATUS VORNUSB_RewriteConfigurationDescriptor(PUSB_CONFIGURATION_DESCRIPTOR *copyOut,
                                                VORNUSB_DEVICE_EXTENSION *extension,
                                                PUSB_CONFIGURATION_DESCRIPTOR descriptor,
                                                BOOLEAN fakeMissingInterfaces) {
    *copyOut = NULL;
    const UCHAR *input = (const UCHAR *)descriptor;
    const ULONG total = TotalLength(input);
    if (input[0] < kConfigHeaderSize || input[1] != USB_CONFIGURATION_DESCRIPTOR_TYPE || total < kConfigHeaderSize)
        return STATUS_INVALID_PARAMETER;
    const ULONG version = VORNUSB_SystemVersionOf(extension);
    const ULONG minimumInterval = extension->MinimumIntPipeInterval;

    PUSB_CONFIGURATION_DESCRIPTOR copy =
        (PUSB_CONFIGURATION_DESCRIPTOR)ExAllocatePoolWithTag(NonPagedPool, total, VORNUSB_TAG_GENERAL);
    if (copy == NULL) return STATUS_INSUFFICIENT_RESOURCES;
    RtlZeroMemory(copy, total);
    RtlCopyMemory(copy, input, kConfigHeaderSize);
    // The copy's header is the 9 bytes copied, whatever the device said.
    copy->bLength = (UCHAR)kConfigHeaderSize;

    NTSTATUS status = STATUS_SUCCESS;
    ULONG position = kConfigHeaderSize;
    ULONG nextExpected = 0;
    BOOLEAN fakeEndpointPending = FALSE;
    UCHAR fakeInterface[kInterfaceSize] = {0x09, 0x04, 0x00, 0x00, 0x00, VORNUSB_FAKE_INTERFACE_CLASS,
                                           VORNUSB_FAKE_INTERFACE_SUBCLASS, VORNUSB_FAKE_INTERFACE_PROTOCOL, 0x00};

    for (ULONG at = kConfigHeaderSize; at < total && NT_SUCCESS(status);) {
        const ULONG length = input[at];
        // A lone trailing byte cannot hold a descriptor header.
        if (at + 2 > total || length < 2 || at + length > total) {
            status = STATUS_INVALID_PARAMETER;
            break;
        }
        const UCHAR *current = input + at;
        const UCHAR type = current[1];
        const ULONG written = position;
        if (type == USB_INTERFACE_DESCRIPTOR_TYPE) {
            if (length < kInterfaceSize) {
                status = STATUS_INVALID_PARAMETER;
                break;
            }
            if (fakeEndpointPending) {
                status = VORNUSB_AppendDescriptor(&copy, &position, (const USB_COMMON_DESCRIPTOR *)kFakeEndpoint);
                fakeEndpointPending = FALSE;
                if (!NT_SUCCESS(status)) break;
            }
            const ULONG number = current[2];
            if (fakeMissingInterfaces && number >= nextExpected) {
                for (ULONG k = nextExpected; k < number && NT_SUCCESS(status); ++k) {
                    if (HasAlternateZero(input, total, k)) continue;
                    if (((UCHAR *)copy)[4] == 0xFF) {
                        status = STATUS_INVALID_PARAMETER;
                        break;
                    }
                    fakeInterface[2] = (UCHAR)k;
                    status = VORNUSB_AppendDescriptor(&copy, &position, (const USB_COMMON_DESCRIPTOR *)fakeInterface);
                    if (NT_SUCCESS(status)) ((UCHAR *)copy)[4]++;
                }
                if (!NT_SUCCESS(status)) break;
                nextExpected = number + 1;
            }
            const ULONG interfaceAt = position;
            status = VORNUSB_AppendDescriptor(&copy, &position, (const USB_COMMON_DESCRIPTOR *)current);
            if (NT_SUCCESS(status) && current[4] == 0 && version == VORNUSB_SYSTEM_VERSION_OLDEST) {
                ((UCHAR *)copy)[interfaceAt + 4] = 1;
                fakeEndpointPending = TRUE;
            }
        } else if (type == USB_ENDPOINT_DESCRIPTOR_TYPE) {
            if (length < kEndpointSize) {
                status = STATUS_INVALID_PARAMETER;
                break;
            }
            status = VORNUSB_AppendDescriptor(&copy, &position, (const USB_COMMON_DESCRIPTOR *)current);
            if (NT_SUCCESS(status) && IsInterrupt(current)) {
                const UCHAR interval = current[6];
                if (interval == 1 && version == VORNUSB_SYSTEM_VERSION_OLDEST)
                    ((UCHAR *)copy)[written + 6] = 2;
                else if (minimumInterval != 0 && interval < minimumInterval && (version == 4 || version == 5))
                    ((UCHAR *)copy)[written + 6] = (UCHAR)minimumInterval;
            }
        } else {
            status = VORNUSB_AppendDescriptor(&copy, &position, (const USB_COMMON_DESCRIPTOR *)current);
        }
        at += length;
    }
    if (NT_SUCCESS(status) && fakeEndpointPending)
        status = VORNUSB_AppendDescriptor(&copy, &position, (const USB_COMMON_DESCRIPTOR *)kFakeEndpoint);
    if (!NT_SUCCESS(status)) {
        ExFreePool(copy);
        return status;
    }
    SetTotalLength((UCHAR *)copy, position);
    *copyOut = copy;
    return STATUS_SUCCESS;
}

NTSTATUS VORNUSB_ReadConfigurationDescriptor(PDEVICE_OBJECT device, ULONG configurationNumber,
                                             PUSB_CONFIGURATION_DESCRIPTOR *copy) {
    *copy = NULL;
    if (configurationNumber == 0 || configurationNumber > 0x100) return STATUS_INVALID_PARAMETER;
    ULONG size = kConfigHeaderSize;
    UCHAR *result = NULL;
    NTSTATUS status = STATUS_SUCCESS;
    // The header tells the full length; the second read must agree with it,
    // so a device cannot make the reads go on.
    for (int read = 0; read < 2; ++read) {
        result = (UCHAR *)ExAllocatePoolWithTag(NonPagedPool, size, VORNUSB_TAG_GENERAL);
        UCHAR *transfer = (UCHAR *)ExAllocatePoolWithTag(NonPagedPool, size, VORNUSB_TAG_GENERAL);
        if (result == NULL || transfer == NULL) {
            if (result != NULL) ExFreePool(result);
            if (transfer != NULL) ExFreePool(transfer);
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        RtlZeroMemory(result, size);
        RtlZeroMemory(transfer, size);
        ULONG transferred = 0;
        status = VORNUSB_RequestDescriptor(device, USB_CONFIGURATION_DESCRIPTOR_TYPE, (UCHAR)(configurationNumber - 1),
                                           0, transfer, size, &transferred);
        RtlCopyMemory(result, transfer, size);
        ExFreePool(transfer);
        if (!NT_SUCCESS(status)) {
            ExFreePool(result);
            return status;
        }
        const ULONG announced = TotalLength(result);
        if (read == 0) {
            if (transferred == 0 || announced <= size) break;
            ExFreePool(result);
            result = NULL;
            size = announced;
        } else if (announced != size) {
            ExFreePool(result);
            return STATUS_INVALID_PARAMETER;
        }
    }
    status = VORNUSB_RewriteConfigurationDescriptor(copy, VORNUSB_ExtensionOf(device),
                                                    (PUSB_CONFIGURATION_DESCRIPTOR)result,
                                                    VORNUSB_ExtensionOf(device)->FakeMissingInterfaces);
    ExFreePool(result);
    return status;
}
