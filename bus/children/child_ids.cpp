// A child's identifiers: device, hardware and compatible identifiers from
// its function record, and its instance identifier built on the bus
// device's own, optionally with a checksum of the device's descriptors.
#include "bus/children/children.h"

namespace {

// The checksum's two nibble tables. They are CRC-16/ARC's but for entry 15
// of the high-nibble table, and stored instance identifiers depend on them.
const USHORT kHighNibble[16] = {0x0000, 0xCC01, 0xD801, 0x1400, 0xF001, 0x3C00, 0x2800, 0xE401,
                                0xA001, 0x6C00, 0x7800, 0xB401, 0x5000, 0x9C01, 0x8801, 0x4600};
const USHORT kLowNibble[16] = {0x0000, 0xC0C1, 0xC181, 0x0140, 0xC301, 0x03C0, 0x0280, 0xC241,
                               0xC601, 0x06C0, 0x0780, 0xC741, 0x0500, 0xC5C1, 0xC481, 0x0440};

// Matched as a prefix, so whatever follows the underscore makes no difference.
const WCHAR kInstPrefix[] = KM_WTEXT("INST_");

// Only a to z change. Every other character passes through as it is, so the result does not depend
// on a locale.
WCHAR Upper(WCHAR c) { return c >= 'a' && c <= 'z' ? (WCHAR)(c - 'a' + 'A') : c; }

// Case-insensitive (ASCII) compare of `text` with `word`, whole or as a prefix.
BOOLEAN SameWord(const WCHAR *text, const WCHAR *word, BOOLEAN prefix) {
    // `word` drives the loop, and a text that ends first fails inside it, so `text` is not read
    // past its terminator.
    for (; *word != 0; ++text, ++word)
        if (*text == 0 || Upper(*text) != Upper(*word)) return FALSE;
    // All of `word` has matched here. A whole match also needs `text` to end: "DUMMY1" is not
    // "DUMMY", while "INST_7" does begin with "INST_".
    return prefix || *text == 0;
}

// Chains two hashes: the device descriptor's result is the start value for the configuration's, as
// if both were one run of bytes. A descriptor that is absent is skipped, and with neither the
// result is 0.
USHORT HashOfDescriptors(VORNUSB_DEVICE_EXTENSION *bus, const VORNBUS_FUNCTION *function) {
    USHORT hash = 0;
    const PUSB_DEVICE_DESCRIPTOR device = bus->ConfigTree != NULL ? bus->ConfigTree->DeviceDescriptor : NULL;
    if (device != NULL) {
        ULONG length = device->bLength;
        // bLength is the descriptor's own claim, so it is capped to keep the hash inside the
        // structure.
        if (length > sizeof(USB_DEVICE_DESCRIPTOR)) length = sizeof(USB_DEVICE_DESCRIPTOR);
        hash = VORNBUS_DescriptorHash((const UCHAR *)device, length, 0);
    }
    const VORNUSB_CONFIGURATION_NODE *configuration =
        function->InterfaceNode != NULL ? function->InterfaceNode->Configuration : NULL;
    // wTotalLength takes in the interface and endpoint descriptors that follow the configuration
    // descriptor, so the block behind Descriptor must hold that many bytes.
    if (configuration != NULL && configuration->Descriptor != NULL)
        hash = VORNBUS_DescriptorHash((const UCHAR *)configuration->Descriptor,
                                      configuration->Descriptor->wTotalLength, hash);
    return hash;
}

// Every link/mode child of an MCPC interface that gives one child per mode
// shares the interface number: link and mode tell the siblings apart.
BOOLEAN NeedsLinkAndMode(const VORNBUS_FUNCTION *function) {
    if (!function->IsMcpcMode || function->InterfaceNode == NULL) return FALSE;
    // FunctionContext is read as an MCPC interface on the strength of the IsMcpcMode check above;
    // the cast must stay behind it.
    const VORNBUS_MCPC_INTERFACE *mcpc = (const VORNBUS_MCPC_INTERFACE *)function->InterfaceNode->FunctionContext;
    return mcpc != NULL && mcpc->ChildPerMode;
}

// With parent "7&AB" and interface 2 the identifier is "7&AB_02", or "7&AB&Hash_01f3&Ifc_02" when
// the descriptor hash 0x01F3 is used. On failure `id` may still own a buffer, which the caller
// frees.
NTSTATUS InstanceId(VORNUSB_DEVICE_EXTENSION *child, VORNBUS_BUS_CONTEXT *context, const VORNBUS_FUNCTION *function,
                    UNICODE_STRING *id) {
    const ULONG number = function->InterfaceNode != NULL ? function->InterfaceNode->bInterfaceNumber : 0;
    const WCHAR *parent = context->ParentInstanceId;
    NTSTATUS status;
    if (VORNBUS_UseDescriptorHash(child, parent))
        status = VORNUSB_FormatStringWith(id, TRUE, KM_WTEXT("%ls&Hash_%04x&Ifc_%02x"), parent,
                                          (ULONG)HashOfDescriptors(context->Extension, function), number);
    else
        status = VORNUSB_FormatStringWith(id, TRUE, KM_WTEXT("%ls_%02x"), parent, number);
    if (NT_SUCCESS(status) && NeedsLinkAndMode(function))
        status = VORNUSB_FormatStringWith(id, TRUE, KM_WTEXT("&Link_%02x&Mode_%02x"), function->Link, function->Mode);
    return status;
}

}  // namespace

// Takes one byte per round: the byte is mixed with the low half of the hash, and its two nibbles
// pick the table entries. From start 0, the bytes 01 01 give 0xC0C1 and then 0x50C0. A length of 0
// returns `start`, which is what lets calls be chained.
USHORT VORNBUS_DescriptorHash(const UCHAR *data, ULONG length, USHORT start) {
    USHORT hash = start;
    for (ULONG k = 0; k < length; ++k) {
        const UCHAR x = (UCHAR)(data[k] ^ (hash & 0xFF));
        hash = (USHORT)(kHighNibble[x >> 4] ^ kLowNibble[x & 15] ^ (hash >> 8));
    }
    return hash;
}

// Policy 1 asks for the hash in every case. Policy 2 asks for it when the parent's identifier is
// absent or ends in one of the placeholder words below. Any other value, and an orphan, which has
// no context, gives FALSE.
BOOLEAN VORNBUS_UseDescriptorHash(VORNUSB_DEVICE_EXTENSION *child, const WCHAR *parentInstanceId) {
    VORNBUS_BUS_CONTEXT *context = VORNBUS_BusOfChild(child);
    const ULONG policy = context != NULL ? context->IdDescriptorHashPolicy : 0;
    if (policy == 1) return TRUE;
    if (policy != 2) return FALSE;
    if (parentInstanceId == NULL) return TRUE;
    const WCHAR *last = parentInstanceId;
    // Leaves `last` after the final backslash, or at the start if there is none: "USB\X\INST_3" is
    // judged by "INST_3".
    for (const WCHAR *p = parentInstanceId; *p != 0; ++p)
        if (*p == '\\') last = p + 1;
    return SameWord(last, KM_WTEXT("SERIAL NUMBER"), FALSE) || SameWord(last, KM_WTEXT("DUMMY"), FALSE) ||
           SameWord(last, kInstPrefix, TRUE);
}

// Hands out a copy because the receiver of the request frees the string, while the function record
// keeps its own.
NTSTATUS VORNBUS_ReturnIdString(VORNUSB_DEVICE_EXTENSION *child, PIRP irp, const UNICODE_STRING *id) {
    UNREFERENCED_PARAMETER(child);
    if (id == NULL || id->Length == 0 || id->Buffer == NULL) return STATUS_INVALID_PARAMETER;
    // Two NULs more than the identifier counts: a registry template without
    // its final "$," leaves a list's terminators outside Length.
    const ULONG size = (ULONG)id->Length + 2 * sizeof(WCHAR);
    WCHAR *copy = (WCHAR *)ExAllocatePoolWithTag(NonPagedPool, size, VORNUSB_TAG_GENERAL);
    if (copy == NULL) return STATUS_INSUFFICIENT_RESOURCES;
    RtlZeroMemory(copy, size);
    RtlCopyMemory(copy, id->Buffer, id->Length);
    // The earlier answer is freed after the new buffer is secured, so a failed allocation leaves
    // the request as it was.
    if (irp->IoStatus.Information != 0) ExFreePool((PVOID)irp->IoStatus.Information);
    irp->IoStatus.Information = (ULONG_PTR)copy;
    return STATUS_SUCCESS;
}

// An identifier type not handled here, or a child without a bus or function, leaves the request's
// status unchanged.
NTSTATUS VORNBUS_ChildQueryId(VORNUSB_DEVICE_EXTENSION *child, PIRP irp, BUS_QUERY_ID_TYPE type) {
    VORNBUS_FUNCTION *function = VORNBUS_FunctionOfChild(child);
    VORNBUS_BUS_CONTEXT *context = VORNBUS_BusOfChild(child);
    if (function == NULL || context == NULL) return irp->IoStatus.Status;
    switch (type) {
    case BusQueryDeviceID: return VORNBUS_ReturnIdString(child, irp, &function->DeviceId);
    case BusQueryHardwareIDs: return VORNBUS_ReturnIdString(child, irp, &function->HardwareIds);
    case BusQueryCompatibleIDs: return VORNBUS_ReturnIdString(child, irp, &function->CompatibleIds);
    case BusQueryInstanceID: {
        UNICODE_STRING id = {0, 0, NULL};
        NTSTATUS status = InstanceId(child, context, function, &id);
        if (NT_SUCCESS(status)) {
            // InstanceId built this buffer for this request, so it is handed over without a copy
            // and must not be freed here.
            irp->IoStatus.Information = (ULONG_PTR)id.Buffer;
        } else {
            if (id.Buffer != NULL) ExFreePool(id.Buffer);
            irp->IoStatus.Information = 0;
        }
        return status;
    }
    default: return irp->IoStatus.Status;
    }
}
