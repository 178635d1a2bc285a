// String descriptors: one request, and the read that picks a language the
// device lists. A reply counts only when its length is even, matches what
// was transferred and the descriptor says it is a string.
#include "framework/usb/config_tree.h"

#include "framework/services/pool_tags.h"

namespace {

// Reads strings through one 255-byte block that serves in turn for the reply, the language table
// and the final string. Language 0 or 0xFFFF is first sent as it stands; a malformed reply to
// that, or any other language, leads through the table at index 0 to a language for the final
// request. Each reply is tested here before its contents are used. The block passes to the caller
// only on success and is freed on the failure paths.
BOOLEAN ValidReply(const UCHAR *block, ULONG transferred) {
    return transferred >= 2 && (transferred & 1) == 0 && transferred == block[0] &&
           block[1] == USB_STRING_DESCRIPTOR_TYPE;
}

// The language to ask for: `wanted` when the table lists it, else the first
// listed; 0 without a usable table.
USHORT ChooseLanguage(PDEVICE_OBJECT device, UCHAR *block, BOOLEAN haveWanted, ULONG wanted) {
    RtlZeroMemory(block, VORNUSB_STRING_BLOCK_SIZE);
    ULONG transferred = 0;
    NTSTATUS status = VORNUSB_RequestStringDescriptor(device, 0, 0, block, &transferred);
    if (!NT_SUCCESS(status) || !ValidReply(block, transferred)) return 0;
    // Two header bytes precede the two-byte language codes: 6 bytes transferred give (6 - 2) / 2 =
    // 2 entries.
    const ULONG entries = (transferred - 2) / 2;
    if (entries == 0) return 0;
    // Codes are little-endian: bytes 09 04 give 0x0409.
    USHORT chosen = (USHORT)(block[2] | (block[3] << 8));
    if (haveWanted)
        for (ULONG i = 0; i < entries; ++i) {
            const USHORT entry = (USHORT)(block[2 + 2 * i] | (block[3 + 2 * i] << 8));
            // The comparison is made at ULONG width, so a wanted value above 0xFFFF matches
            // nothing and the first entry is used.
            if (entry == wanted) return entry;
        }
    return chosen;
}

}  // namespace

NTSTATUS VORNUSB_RequestStringDescriptor(PDEVICE_OBJECT device, UCHAR index, USHORT language, PVOID buffer,
                                         PULONG transferred) {
    *transferred = 0;
    if (buffer == NULL) return STATUS_INVALID_PARAMETER;
    return VORNUSB_RequestDescriptor(device, USB_STRING_DESCRIPTOR_TYPE, index, language, buffer,
                                     VORNUSB_STRING_BLOCK_SIZE, transferred);
}

PUSB_STRING_DESCRIPTOR VORNUSB_ReadStringDescriptor(NTSTATUS *status, PDEVICE_OBJECT device, UCHAR index,
                                                    ULONG language) {
    NTSTATUS result = STATUS_SUCCESS;
    UCHAR *block = (UCHAR *)ExAllocatePoolWithTag(NonPagedPool, VORNUSB_STRING_BLOCK_SIZE, VORNUSB_TAG_GENERAL);
    if (block == NULL) {
        if (status != NULL) *status = STATUS_INSUFFICIENT_RESOURCES;
        return NULL;
    }
    RtlZeroMemory(block, VORNUSB_STRING_BLOCK_SIZE);
    BOOLEAN haveWanted = TRUE;
    if (language == 0 || language == 0xFFFF) {
        ULONG transferred = 0;
        result = VORNUSB_RequestStringDescriptor(device, index, (USHORT)language, block, &transferred);
        // A failed request ends the read with its own status; only a request that succeeded with a
        // malformed reply goes on to the table.
        if (!NT_SUCCESS(result)) {
            ExFreePool(block);
            if (status != NULL) *status = result;
            return NULL;
        }
        if (ValidReply(block, transferred)) {
            if (status != NULL) *status = STATUS_SUCCESS;
            return (PUSB_STRING_DESCRIPTOR)block;
        }
        // Neither 0 nor 0xFFFF is looked up in the table; the first listed language is taken
        // instead.
        haveWanted = FALSE;
    }
    const USHORT chosen = ChooseLanguage(device, block, haveWanted, language);
    // Clears the language table out of the shared block, so none of it remains behind a shorter
    // string.
    RtlZeroMemory(block, VORNUSB_STRING_BLOCK_SIZE);
    ULONG transferred = 0;
    result = VORNUSB_RequestStringDescriptor(device, index, chosen, block, &transferred);
    // Here a failed request and a malformed reply both become STATUS_UNSUCCESSFUL.
    if (!NT_SUCCESS(result) || !ValidReply(block, transferred)) {
        ExFreePool(block);
        if (status != NULL) *status = STATUS_UNSUCCESSFUL;
        return NULL;
    }
    if (status != NULL) *status = STATUS_SUCCESS;
    return (PUSB_STRING_DESCRIPTOR)block;
}
