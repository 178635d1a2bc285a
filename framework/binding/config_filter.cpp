// The copy of a configuration descriptor a CDC selection gives the stack:
// on system version code 1 only interface and endpoint descriptors follow the
// header, elsewhere everything.
#include "framework/binding/interface_binding.h"

#include "framework/services/pool_tags.h"

NTSTATUS VORNUSB_FilterConfigurationDescriptor(PUSB_CONFIGURATION_DESCRIPTOR *copy,
                                               PUSB_CONFIGURATION_DESCRIPTOR descriptor, ULONG systemVersion) {
    *copy = NULL;
    if (descriptor == NULL || descriptor->bLength < 9 ||
        descriptor->bDescriptorType != USB_CONFIGURATION_DESCRIPTOR_TYPE || descriptor->wTotalLength < 9)
        return STATUS_INVALID_PARAMETER;
    const ULONG total = descriptor->wTotalLength;
    PUCHAR out = (PUCHAR)ExAllocatePoolWithTag(NonPagedPool, total, VORNUSB_TAG_GENERAL);
    if (out == NULL) return STATUS_INSUFFICIENT_RESOURCES;
    RtlZeroMemory(out, total);
    *copy = (PUSB_CONFIGURATION_DESCRIPTOR)out;
    const UCHAR *in = (const UCHAR *)descriptor;
    RtlCopyMemory(out, in, 9);
    out[0] = 9;
    ULONG written = 9;
    // The header's own bLength may exceed 9; what follows it starts there.
    ULONG at = descriptor->bLength;
    while (at < total) {
        if (at + 2 > total) return STATUS_INVALID_PARAMETER;
        const ULONG length = in[at];
        if (length < 2 || at + length > total) return STATUS_INVALID_PARAMETER;
        const UCHAR type = in[at + 1];
        if (systemVersion != 1 || type == USB_INTERFACE_DESCRIPTOR_TYPE || type == USB_ENDPOINT_DESCRIPTOR_TYPE) {
            RtlCopyMemory(out + written, in + at, length);
            written += length;
        }
        at += length;
    }
    ((PUSB_CONFIGURATION_DESCRIPTOR)out)->wTotalLength = (USHORT)written;
    return STATUS_SUCCESS;
}
