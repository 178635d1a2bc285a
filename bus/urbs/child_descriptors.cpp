// What a child is told about its device: the bus device's device descriptor
// with one configuration, a configuration descriptor holding only the
// child's interfaces, the configuration it selected, and the refusal of
// requests that would change the device under the other children.
#include "bus/urbs/child_urbs.h"

namespace {

// Answers a child's descriptor and configuration requests from the parent's saved descriptors, so
// that each child sees a device with one configuration and its own interfaces. The configuration
// descriptor is built by running the same walk twice, first to count bytes and then to copy them,
// so the source must not change in between. The URB handlers either finish the block through
// VORNBUS_FinishUrb or return STATUS_MORE_PROCESSING_REQUIRED, which leaves the request to the
// caller. Handlers that refuse requests do so to keep one child from disturbing the others.
const UCHAR kInterfaceType = USB_INTERFACE_DESCRIPTOR_TYPE;
const UCHAR kAssociationType = VORNBUS_INTERFACE_ASSOCIATION_TYPE;
const ULONG kDeviceDescriptorLength = sizeof(USB_DEVICE_DESCRIPTOR);  // 18
// SET_FEATURE(TEST_MODE) puts the whole device into a test mode.
const USHORT kFeatureTestMode = 2;

// The descriptors of [start, end) of the copy, without interface
// association descriptors, appended at out + *position (out null: only
// counted). Stops at a descriptor that does not fit.
void AppendStretch(const UCHAR *base, ULONG start, ULONG end, UCHAR *out, ULONG *position) {
    ULONG offset = start;
    while (offset + 2 <= end) {
        const ULONG length = base[offset];
        // A length below 2 cannot cover its own header, and 0 would keep the loop on the same
        // offset for ever.
        if (length < 2 || offset + length > end) break;
        if (base[offset + 1] != kAssociationType) {
            // There is no room check here: out must be as large as the counting pass found with
            // the same arguments.
            if (out != NULL) RtlCopyMemory(out + *position, base + offset, length);
            *position += length;
        }
        offset += length;
    }
}

// The offset of the next interface descriptor at or after `offset`, or the
// end of the copy.
ULONG NextInterface(const UCHAR *base, ULONG offset, ULONG total) {
    while (offset + 2 <= total) {
        const ULONG length = base[offset];
        // A broken descriptor ends the search as if no interface followed. AppendStretch stops at
        // the same place, so the broken bytes are not copied.
        if (length < 2 || offset + length > total) return total;
        if (base[offset + 1] == kInterfaceType) return offset;
        offset += length;
    }
    return total;
}

// Every alternate setting of the record's interface, then its members,
// depth first; *records counts the records visited.
void AppendRecord(const UCHAR *base, ULONG total, VORNBUS_FUNCTION *record, UCHAR *out, ULONG *position,
                  ULONG *records) {
    // Position and records are shared through the whole recursion, so each member's descriptors
    // land right after those of the record before it.
    ++*records;
    VORNUSB_INTERFACE_NODE *node = record->InterfaceNode;
    if (node != NULL) {
        for (VORNUSB_ALTERNATE_NODE *a = node->Alternates; a != NULL; a = VORNUSB_NextInList(node->Alternates, a)) {
            const UCHAR *descriptor = (const UCHAR *)a->InterfaceDescriptor;
            // Only a pointer into the copy can be turned into an offset; an alternate whose
            // descriptor lies elsewhere is left out.
            if (descriptor == NULL || descriptor < base || descriptor >= base + total) continue;
            const ULONG start = (ULONG)(descriptor - base);
            // The search has to begin behind the alternate's own descriptor, or it would find that
            // one again and the stretch would be empty. With a 9-byte interface descriptor at
            // offset 9 and two 7-byte endpoints, it begins at 18 and ends at 32, so [9, 32) is
            // copied.
            const ULONG length = descriptor[0] >= 2 ? descriptor[0] : 2;
            AppendStretch(base, start, NextInterface(base, start + length, total), out, position);
        }
    }
    // The members form a ring, so the walk ends when Next leads back to the first one.
    for (VORNBUS_FUNCTION *m = record->FirstMember; m != NULL; m = m->Next == record->FirstMember ? NULL : m->Next)
        AppendRecord(base, total, m, out, position, records);
}

// The configuration node a function's interface belongs to, or null.
VORNUSB_CONFIGURATION_NODE *ConfigurationOf(VORNBUS_FUNCTION *function) {
    return function != NULL && function->InterfaceNode != NULL ? function->InterfaceNode->Configuration : NULL;
}

}  // namespace

// Returns a new nonpaged block that the caller must release with ExFreePool, or null with the
// reason in *status.
PUSB_CONFIGURATION_DESCRIPTOR VORNBUS_BuildChildConfigDescriptor(NTSTATUS *status, VORNBUS_FUNCTION *function) {
    VORNUSB_CONFIGURATION_NODE *node = ConfigurationOf(function);
    PUSB_CONFIGURATION_DESCRIPTOR copy = node != NULL ? node->Descriptor : NULL;
    if (copy == NULL || copy->wTotalLength < sizeof(USB_CONFIGURATION_DESCRIPTOR)) {
        *status = STATUS_INVALID_PARAMETER;
        return NULL;
    }
    const UCHAR *base = (const UCHAR *)copy;
    const ULONG total = copy->wTotalLength;
    // Everything before the first interface descriptor, starting with the configuration descriptor
    // itself, is kept for each child.
    const ULONG header = NextInterface(base, 0, total);
    ULONG size = 0;
    ULONG records = 0;
    AppendStretch(base, 0, header, NULL, &size);
    AppendRecord(base, total, function, NULL, &size, &records);
    // The lower bound guarantees that the fields written below exist; the upper one is the most
    // that the 16-bit wTotalLength can hold. A 9-byte header and one 23-byte interface stretch
    // give 32.
    if (size < sizeof(USB_CONFIGURATION_DESCRIPTOR) || size > 0xFFFF) {
        *status = STATUS_INVALID_PARAMETER;
        return NULL;
    }
    UCHAR *out = (UCHAR *)ExAllocatePoolWithTag(NonPagedPool, size, VORNUSB_TAG_GENERAL);
    if (out == NULL) {
        *status = STATUS_INSUFFICIENT_RESOURCES;
        return NULL;
    }
    ULONG position = 0;
    // Without this reset the second walk would double the count, and a child with two records
    // would report four interfaces.
    records = 0;
    AppendStretch(base, 0, header, out, &position);
    AppendRecord(base, total, function, out, &position, &records);
    PUSB_CONFIGURATION_DESCRIPTOR result = (PUSB_CONFIGURATION_DESCRIPTOR)out;
    // The copied header still describes the whole device, so its length and interface count are
    // replaced with those of the child.
    result->wTotalLength = (USHORT)position;
    result->bNumInterfaces = (UCHAR)records;
    *status = STATUS_SUCCESS;
    return result;
}

NTSTATUS VORNBUS_ChildDeviceDescriptor(VORNBUS_FUNCTION *function, PUSB_DEVICE_DESCRIPTOR out) {
    VORNUSB_CONFIGURATION_NODE *node = ConfigurationOf(function);
    VORNUSB_CONFIG_TREE *tree = node != NULL ? node->Tree : NULL;
    if (tree == NULL || tree->DeviceDescriptor == NULL) return STATUS_INVALID_PARAMETER;
    // Always the 18 bytes of the record, whatever bLength the device gave.
    RtlCopyMemory(out, tree->DeviceDescriptor, kDeviceDescriptorLength);
    // The device may have more configurations, but the child is only ever offered the one its
    // interface belongs to.
    out->bNumConfigurations = 1;
    return STATUS_SUCCESS;
}

// Device and configuration descriptors are answered here. For other types, such as strings, the
// block is returned unchanged with STATUS_MORE_PROCESSING_REQUIRED.
NTSTATUS VORNBUS_UrbGetDescriptor(VORNUSB_DEVICE_EXTENSION *child, PIRP irp, PURB urb, BOOLEAN *complete) {
    UNREFERENCED_PARAMETER(irp);
    UNREFERENCED_PARAMETER(complete);
    struct _URB_CONTROL_DESCRIPTOR_REQUEST *request = &urb->UrbControlDescriptorRequest;
    VORNBUS_FUNCTION *function = VORNBUS_FunctionOfChild(child);
    NTSTATUS status;
    ULONG copied = 0;
    if (request->DescriptorType == USB_DEVICE_DESCRIPTOR_TYPE) {
        USB_DEVICE_DESCRIPTOR device;
        status = VORNBUS_ChildDeviceDescriptor(function, &device);
        if (NT_SUCCESS(status))
            status =
                VORNBUS_CopyToChildBuffer(request->TransferBuffer, request->TransferBufferMDL,
                                          request->TransferBufferLength, &copied, &device, kDeviceDescriptorLength);
    } else if (request->DescriptorType == USB_CONFIGURATION_DESCRIPTOR_TYPE) {
        // On failure the builder has set status, which then goes into the block with a length of
        // 0.
        PUSB_CONFIGURATION_DESCRIPTOR configuration = VORNBUS_BuildChildConfigDescriptor(&status, function);
        if (configuration != NULL) {
            // A short buffer gets the beginning only. A child that asks for 9 bytes first still
            // reads the full wTotalLength there and can ask again with a buffer of that size.
            status = VORNBUS_CopyToChildBuffer(request->TransferBuffer, request->TransferBufferMDL,
                                               request->TransferBufferLength, &copied, configuration,
                                               configuration->wTotalLength);
            ExFreePool(configuration);
        }
    } else {
        return STATUS_MORE_PROCESSING_REQUIRED;
    }
    request->TransferBufferLength = copied;
    return VORNBUS_FinishUrb(urb, status, USBD_STATUS_REQUEST_FAILED);
}

NTSTATUS VORNBUS_UrbGetConfiguration(VORNUSB_DEVICE_EXTENSION *child, PIRP irp, PURB urb, BOOLEAN *complete) {
    UNREFERENCED_PARAMETER(irp);
    UNREFERENCED_PARAMETER(complete);
    struct _URB_CONTROL_GET_CONFIGURATION_REQUEST *request = &urb->UrbControlGetConfigurationRequest;
    VORNBUS_FUNCTION *function = VORNBUS_FunctionOfChild(child);
    // In USB, configuration value 0 means not configured, which is the answer until the child has
    // a ChildConfiguration.
    UCHAR value = 0;
    if (function != NULL && function->ChildConfiguration != NULL)
        value = ((PUSB_CONFIGURATION_DESCRIPTOR)function->ChildConfiguration)->bConfigurationValue;
    ULONG copied = 0;
    NTSTATUS status = VORNBUS_CopyToChildBuffer(request->TransferBuffer, request->TransferBufferMDL,
                                                request->TransferBufferLength, &copied, &value, 1);
    request->TransferBufferLength = copied;
    return VORNBUS_FinishUrb(urb, status, USBD_STATUS_REQUEST_FAILED);
}

NTSTATUS VORNBUS_UrbSetDescriptor(VORNUSB_DEVICE_EXTENSION *child, PIRP irp, PURB urb, BOOLEAN *complete) {
    UNREFERENCED_PARAMETER(child);
    UNREFERENCED_PARAMETER(irp);
    UNREFERENCED_PARAMETER(complete);
    BOOLEAN refuse;
    // The function code decides which union member is valid, so it must be checked before the
    // selector or the descriptor type is read.
    if (urb->UrbHeader.Function == URB_FUNCTION_SET_FEATURE_TO_DEVICE) {
        refuse = urb->UrbControlFeatureRequest.FeatureSelector == kFeatureTestMode;
    } else {
        const UCHAR type = urb->UrbControlDescriptorRequest.DescriptorType;
        refuse = type == USB_DEVICE_DESCRIPTOR_TYPE || type == USB_CONFIGURATION_DESCRIPTOR_TYPE;
    }
    if (!refuse) return STATUS_MORE_PROCESSING_REQUIRED;
    return VORNBUS_FinishUrb(urb, STATUS_NOT_SUPPORTED, USBD_STATUS_REQUEST_FAILED);
}

NTSTATUS VORNBUS_UrbControlTransfer(VORNUSB_DEVICE_EXTENSION *child, PIRP irp, PURB urb, BOOLEAN *complete) {
    UNREFERENCED_PARAMETER(irp);
    UNREFERENCED_PARAMETER(complete);
    // A raw setup packet could carry the same test mode request past VORNBUS_UrbSetDescriptor, so
    // it is decoded and checked here as well.
    const UCHAR *setup = urb->UrbControlTransfer.SetupPacket;
    const UCHAR requestType = setup[0];
    const UCHAR request = setup[1];
    const USHORT value = (USHORT)(setup[2] | (setup[3] << 8));
    // Standard, host to device, to the device: SET_FEATURE(TEST_MODE).
    if (requestType == 0x00 && request == USB_REQUEST_SET_FEATURE && value == kFeatureTestMode)
        return VORNBUS_FinishUrb(urb, STATUS_NOT_SUPPORTED, USBD_STATUS_REQUEST_FAILED);
    // Vendor, to an interface: the MCPC link requests are arbitrated here too.
    if ((requestType & 0x60) == 0x40 && (requestType & 0x1F) == 0x01) {
        // The direction bit is not part of the test, so both 0x41 and 0xC1 get here. A refusal
        // finishes the block; a grant falls through and leaves the request to the caller.
        NTSTATUS status = VORNBUS_ArbitrateMcpcRequest(VORNBUS_FunctionOfChild(child), request);
        if (!NT_SUCCESS(status)) return VORNBUS_FinishUrb(urb, status, USBD_STATUS_REQUEST_FAILED);
    }
    return STATUS_MORE_PROCESSING_REQUIRED;
}
