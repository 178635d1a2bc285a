// The one kind of device request the descriptor tree sends: a
// GET_DESCRIPTOR_FROM_DEVICE, synchronously and with stall recovery.
#include "framework/usb/config_tree.h"

#include "framework/services/pool_tags.h"
#include "framework/usb/usb_request.h"

NTSTATUS VORNUSB_RequestDescriptor(PDEVICE_OBJECT device, UCHAR type, UCHAR index, USHORT language, PVOID buffer,
                                   ULONG length, PULONG transferred) {
    *transferred = 0;
    if (buffer == NULL) return STATUS_INVALID_PARAMETER;
    const USHORT size = sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST);
    PURB urb = (PURB)ExAllocatePoolWithTag(NonPagedPool, size, VORNUSB_TAG_STRINGS);
    if (urb == NULL) return STATUS_INSUFFICIENT_RESOURCES;
    RtlZeroMemory(urb, size);
    urb->UrbHeader.Length = size;
    urb->UrbHeader.Function = URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE;
    urb->UrbControlDescriptorRequest.TransferBufferLength = length;
    urb->UrbControlDescriptorRequest.TransferBuffer = buffer;
    urb->UrbControlDescriptorRequest.Index = index;
    urb->UrbControlDescriptorRequest.DescriptorType = type;
    urb->UrbControlDescriptorRequest.LanguageId = language;
    NTSTATUS status = VORNUSB_CallUSBD_UnStall(device, urb);
    if (NT_SUCCESS(status)) {
        // The stack never reports more than the buffer holds; a lower
        // driver that did would still not make us read past it.
        ULONG got = urb->UrbControlDescriptorRequest.TransferBufferLength;
        *transferred = got > length ? length : got;
    }
    ExFreePool(urb);
    return status;
}
