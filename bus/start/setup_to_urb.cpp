// A setup packet as the request block that asks the USB stack for it.
#include "bus/start/start_commands.h"

namespace {

// Turns the eight raw bytes of a USB setup packet into the matching URB. The packet's type bits
// pick the path: class and vendor requests share one layout and differ only in the function code,
// while standard requests are sorted by request number, each filling its own member of the URB
// union. The recipient selects the function code from four-entry tables. Nothing is sent or
// allocated here; the caller owns the block and the data buffer, and must keep both until the
// request has finished.
const UCHAR kDirectionIn = 0x80;
const UCHAR kTypeMask = 0x60;
const UCHAR kTypeStandard = 0x00;
const UCHAR kTypeClass = 0x20;
const UCHAR kTypeVendor = 0x40;
const UCHAR kRecipientMask = 0x1F;

enum { kGetStatus = 0, kClearFeature = 1, kSetFeature = 3, kGetDescriptor = 6, kSetDescriptor = 7,
       kGetConfiguration = 8, kGetInterface = 10 };

// Per recipient: device, interface, endpoint, other.
const USHORT kClassFunctions[4] = {URB_FUNCTION_CLASS_DEVICE, URB_FUNCTION_CLASS_INTERFACE,
                                   URB_FUNCTION_CLASS_ENDPOINT, URB_FUNCTION_CLASS_OTHER};
const USHORT kVendorFunctions[4] = {URB_FUNCTION_VENDOR_DEVICE, URB_FUNCTION_VENDOR_INTERFACE,
                                    URB_FUNCTION_VENDOR_ENDPOINT, URB_FUNCTION_VENDOR_OTHER};
const USHORT kGetStatusFunctions[4] = {URB_FUNCTION_GET_STATUS_FROM_DEVICE, URB_FUNCTION_GET_STATUS_FROM_INTERFACE,
                                       URB_FUNCTION_GET_STATUS_FROM_ENDPOINT, URB_FUNCTION_GET_STATUS_FROM_OTHER};
const USHORT kClearFeatureFunctions[4] = {URB_FUNCTION_CLEAR_FEATURE_TO_DEVICE, URB_FUNCTION_CLEAR_FEATURE_TO_INTERFACE,
                                          URB_FUNCTION_CLEAR_FEATURE_TO_ENDPOINT, URB_FUNCTION_CLEAR_FEATURE_TO_OTHER};
const USHORT kSetFeatureFunctions[4] = {URB_FUNCTION_SET_FEATURE_TO_DEVICE, URB_FUNCTION_SET_FEATURE_TO_INTERFACE,
                                        URB_FUNCTION_SET_FEATURE_TO_ENDPOINT, URB_FUNCTION_SET_FEATURE_TO_OTHER};

// The same header length, that of the class or vendor request, is written for each function,
// whichever union member is filled afterwards.
void SetFunction(PURB urb, USHORT function) {
    urb->UrbHeader.Function = function;
    urb->UrbHeader.Length = (USHORT)sizeof(struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST);
}

}  // namespace

NTSTATUS VORNBUS_SetupToUrbFunction(VORNUSB_DEVICE_EXTENSION *extension, PURB urb, const UCHAR *setup, PVOID data,
                                    ULONG length) {
    UNREFERENCED_PARAMETER(extension);
    // A null data pointer is not refused, because a packet with wLength 0 has no data stage.
    if (urb == NULL || setup == NULL) return STATUS_INVALID_PARAMETER;
    const UCHAR requestType = setup[0];
    const UCHAR request = setup[1];
    // Setup words are little-endian: bytes 02 01 give 0x0102.
    const USHORT value = (USHORT)(setup[2] | setup[3] << 8);
    const USHORT index = (USHORT)(setup[4] | setup[5] << 8);
    const ULONG recipient = requestType & kRecipientMask;
    const BOOLEAN in = (requestType & kDirectionIn) != 0;
    const UCHAR type = requestType & kTypeMask;
    // The recipient field is five bits wide, but the function tables have four entries; values 4
    // to 31 would index past their end.
    if (recipient > 3) return STATUS_INVALID_PARAMETER;

    if (type == kTypeClass || type == kTypeVendor) {
        SetFunction(urb, type == kTypeClass ? kClassFunctions[recipient] : kVendorFunctions[recipient]);
        struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST &r = urb->UrbControlVendorClassRequest;
        // For these two types the direction comes from bit 7 of the request type: 0xC0 is a vendor
        // request that reads from the device, 0x40 one that writes to it.
        r.TransferFlags = in ? USBD_TRANSFER_DIRECTION_IN : USBD_TRANSFER_DIRECTION_OUT;
        r.RequestTypeReservedBits = requestType;
        r.Request = request;
        r.Value = value;
        r.Index = index;
        r.TransferBuffer = data;
        r.TransferBufferLength = length;
        return STATUS_SUCCESS;
    }
    // Only the reserved type 0x60 is turned away here; class and vendor have already returned.
    if (type != kTypeStandard) return STATUS_INVALID_PARAMETER;
    switch (request) {
        case kGetStatus: {
            SetFunction(urb, kGetStatusFunctions[recipient]);
            struct _URB_CONTROL_GET_STATUS_REQUEST &r = urb->UrbControlGetStatusRequest;
            r.TransferBuffer = data;
            r.TransferBufferLength = length;
            r.Index = index;
            return STATUS_SUCCESS;
        }
        case kClearFeature:
        case kSetFeature: {
            // Feature requests have no data stage, so data and length are ignored.
            SetFunction(urb, request == kSetFeature ? kSetFeatureFunctions[recipient] : kClearFeatureFunctions[recipient]);
            urb->UrbControlFeatureRequest.FeatureSelector = value;
            urb->UrbControlFeatureRequest.Index = index;
            return STATUS_SUCCESS;
        }
        case kGetDescriptor:
        case kSetDescriptor: {
            // Both function codes below address the device, so a descriptor request to an
            // interface or endpoint cannot be expressed with them.
            if (recipient != 0) return STATUS_INVALID_PARAMETER;
            SetFunction(urb, request == kGetDescriptor ? URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE
                                                       : URB_FUNCTION_SET_DESCRIPTOR_TO_DEVICE);
            struct _URB_CONTROL_DESCRIPTOR_REQUEST &r = urb->UrbControlDescriptorRequest;
            // wValue holds the descriptor type in its high byte and the index in its low byte:
            // 0x0302 asks for type 3, index 2.
            r.Index = (UCHAR)(value & 0xFF);
            r.DescriptorType = (UCHAR)(value >> 8);
            r.LanguageId = index;
            r.TransferBuffer = data;
            r.TransferBufferLength = length;
            return STATUS_SUCCESS;
        }
        case kGetConfiguration:
            // The function code carries neither recipient nor direction, so a packet that
            // disagrees with it is refused instead of being sent as something else.
            if (recipient != 0 || !in) return STATUS_INVALID_PARAMETER;
            SetFunction(urb, URB_FUNCTION_GET_CONFIGURATION);
            urb->UrbControlGetConfigurationRequest.TransferBuffer = data;
            urb->UrbControlGetConfigurationRequest.TransferBufferLength = length;
            return STATUS_SUCCESS;
        case kGetInterface:
            // Recipient 1 is the interface, whose number is in wIndex.
            if (recipient != 1 || !in) return STATUS_INVALID_PARAMETER;
            SetFunction(urb, URB_FUNCTION_GET_INTERFACE);
            urb->UrbControlGetInterfaceRequest.Interface = index;
            urb->UrbControlGetInterfaceRequest.TransferBuffer = data;
            urb->UrbControlGetInterfaceRequest.TransferBufferLength = length;
            return STATUS_SUCCESS;
        // Standard requests such as SET_ADDRESS (5), SET_CONFIGURATION (9) and SET_INTERFACE (11)
        // end here.
        default:
            return STATUS_INVALID_PARAMETER;
    }
}
