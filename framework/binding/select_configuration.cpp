// The select-configuration request: building it for a configuration node,
// filling its interface entries, saving what the stack returned, and the
// plain selection of a configuration with every interface at setting 0.
#include "framework/binding/interface_binding.h"

#include "framework/services/pool_tags.h"

namespace {

// Selects a USB configuration and keeps the interface and pipe information that the stack writes
// back into the URB. The URB is a fixed head followed by one variable-length entry per interface,
// and entries are found by adding up their Length fields. Selection builds the URB, refills its
// entries, sends it, records the handle and node, then saves each entry into the configuration
// tree. The saved copies belong to the alternate nodes and outlive the URB.
const ULONG kInterfaceFixed = (ULONG)FIELD_OFFSET(USBD_INTERFACE_INFORMATION, Pipes);
const ULONG kPipeSize = (ULONG)sizeof(USBD_PIPE_INFORMATION);
const ULONG kSelectFixed = (ULONG)FIELD_OFFSET(struct _URB_SELECT_CONFIGURATION, Interface);

ULONG EndpointCount(VORNUSB_ALTERNATE_NODE *alternate) {
    ULONG count = 0;
    for (VORNUSB_ENDPOINT_NODE *e = alternate->Endpoints; e != NULL; e = VORNUSB_NextInList(alternate->Endpoints, e))
        ++count;
    return count;
}

// The endpoints the node announces and the nodes the tree really holds.
ULONG UsableEndpoints(VORNUSB_ALTERNATE_NODE *alternate) {
    // If the descriptor announces 3 endpoints but the tree holds 2 nodes, the result is 2. The
    // same count sizes the entries and bounds the pipe loops, so neither runs past the other.
    ULONG held = EndpointCount(alternate);
    return alternate->bNumEndpoints < held ? alternate->bNumEndpoints : held;
}


}  // namespace

// Two passes over the same lists: one adds up the size, the other fills the zeroed block. On a
// 64-bit build, interfaces with 2 and 0 endpoints give 40 + 72 + 24 = 136 bytes. The caller frees
// the block with ExFreePool; on NULL, length is not written.
PURB VORNUSB_BuildSelectConfigurationUrb(VORNUSB_CONFIGURATION_NODE *node, USHORT *length) {
    ULONG total = kSelectFixed;
    for (VORNUSB_INTERFACE_NODE *i = node->Interfaces; i != NULL; i = VORNUSB_NextInList(node->Interfaces, i)) {
        // Refusing an interface without settings here lets the second pass and the caller's fill
        // loop use Alternates unchecked.
        if (i->Alternates == NULL) return NULL;
        total += kInterfaceFixed + kPipeSize * UsableEndpoints(i->Alternates);
        if (total > 0xFFFF) return NULL;
    }
    PURB urb = (PURB)ExAllocatePoolWithTag(NonPagedPool, total, VORNUSB_TAG_GENERAL);
    if (urb == NULL) return NULL;
    RtlZeroMemory(urb, total);
    PUCHAR at = (PUCHAR)urb + kSelectFixed;
    for (VORNUSB_INTERFACE_NODE *i = node->Interfaces; i != NULL; i = VORNUSB_NextInList(node->Interfaces, i)) {
        // The head of the Alternates list stands for the interface, whatever its setting number;
        // no search for setting 0 is made.
        VORNUSB_ALTERNATE_NODE *a = i->Alternates;
        const ULONG pipes = UsableEndpoints(a);
        PUSBD_INTERFACE_INFORMATION entry = (PUSBD_INTERFACE_INFORMATION)at;
        entry->Length = (USHORT)(kInterfaceFixed + kPipeSize * pipes);
        entry->InterfaceNumber = a->InterfaceDescriptor->bInterfaceNumber;
        entry->AlternateSetting = a->InterfaceDescriptor->bAlternateSetting;
        entry->NumberOfPipes = pipes;
        ULONG k = 0;
        for (VORNUSB_ENDPOINT_NODE *e = a->Endpoints; e != NULL && k < pipes; e = VORNUSB_NextInList(a->Endpoints, e))
            entry->Pipes[k++].MaximumTransferSize = e->MaximumTransferSize;
        at += entry->Length;
    }
    *length = (USHORT)total;
    return urb;
}

// NumberOfPipes must be set before this call, since it bounds the loop. The extension is reached
// through the alternate's parents; if a link is NULL, the transfer sizes stay as the nodes hold
// them.
void VORNUSB_FillInterfaceInformation(PUSBD_INTERFACE_INFORMATION entry, VORNUSB_ALTERNATE_NODE *alternate) {
    VORNUSB_DEVICE_EXTENSION *extension = NULL;
    if (alternate->Interface != NULL && alternate->Interface->Configuration != NULL &&
        alternate->Interface->Configuration->Tree != NULL)
        extension = VORNUSB_ExtensionOf(alternate->Interface->Configuration->Tree->DeviceObject);
    // Never more pipes than the entry was built for, nor than endpoints exist.
    const ULONG usable = UsableEndpoints(alternate);
    const ULONG pipes = entry->NumberOfPipes < usable ? entry->NumberOfPipes : usable;
    ULONG k = 0;
    for (VORNUSB_ENDPOINT_NODE *e = alternate->Endpoints; e != NULL && k < pipes;
         e = VORNUSB_NextInList(alternate->Endpoints, e), ++k) {
        // The low two bits give the transfer type: 1 is isochronous, 2 is bulk. The new size is
        // written to the node too, so URBs built later also use it.
        const UCHAR type = e->EndpointDescriptor->bmAttributes & 3;
        if (extension != NULL && extension->EnableCR3329 != 0 && (type == 2 || type == 1))
            e->MaximumTransferSize = 0xFFFFFFFF;
        entry->Pipes[k].MaximumTransferSize = e->MaximumTransferSize;
    }
    entry->Length = (USHORT)(kInterfaceFixed + kPipeSize * pipes);
    entry->InterfaceNumber = alternate->InterfaceDescriptor->bInterfaceNumber;
    entry->AlternateSetting = alternate->InterfaceDescriptor->bAlternateSetting;
}

// Copies the stack's reply onto the matching alternate and makes that alternate current. The
// checks and the allocation come before the first change to the tree, so a failure leaves the
// previous copy and selection in place.
NTSTATUS VORNUSB_SaveInterfaceInformation(PDEVICE_OBJECT device, VORNUSB_INTERFACE_NODE *interfaceNode,
                                          PUSBD_INTERFACE_INFORMATION entry) {
    UNREFERENCED_PARAMETER(device);
    if (entry->Length == 0) return STATUS_INVALID_PARAMETER;
    if (entry->Length < kInterfaceFixed) return STATUS_INVALID_PARAMETER;
    VORNUSB_ALTERNATE_NODE *alternate = NULL;
    for (VORNUSB_ALTERNATE_NODE *a = interfaceNode->Alternates; a != NULL;
         a = VORNUSB_NextInList(interfaceNode->Alternates, a))
        if (a->bAlternateSetting == entry->AlternateSetting) alternate = a;
    // A reply naming a setting the interface does not have.
    if (alternate == NULL) return STATUS_UNSUCCESSFUL;
    PUSBD_INTERFACE_INFORMATION copy =
        (PUSBD_INTERFACE_INFORMATION)ExAllocatePoolWithTag(NonPagedPool, entry->Length, VORNUSB_TAG_STRINGS);
    if (copy == NULL) return STATUS_INSUFFICIENT_RESOURCES;
    RtlCopyMemory(copy, entry, entry->Length);
    // Readers of the copy trust NumberOfPipes: bound it by the room and the endpoints.
    ULONG pipes = (entry->Length - kInterfaceFixed) / kPipeSize;
    // On a 64-bit build a 72-byte entry has room for (72 - 24) / 24 = 2 pipes, so a reply claiming
    // 5 is cut to 2. Shorter entries were refused above, so the subtraction cannot wrap.
    if (copy->NumberOfPipes < pipes) pipes = copy->NumberOfPipes;
    const ULONG usable = UsableEndpoints(alternate);
    if (usable < pipes) pipes = usable;
    copy->NumberOfPipes = pipes;
    if (alternate->SavedInterfaceInformation != NULL) ExFreePool(alternate->SavedInterfaceInformation);
    alternate->SavedInterfaceInformation = copy;
    interfaceNode->SelectedAlternate = alternate;
    ULONG k = 0;
    // Pipes pair with endpoints by list position, not by address; a node without a PipeInformation
    // buffer still uses up its place.
    for (VORNUSB_ENDPOINT_NODE *e = alternate->Endpoints; e != NULL && k < pipes;
         e = VORNUSB_NextInList(alternate->Endpoints, e), ++k)
        if (e->PipeInformation != NULL) RtlCopyMemory(e->PipeInformation, &copy->Pipes[k], kPipeSize);
    return STATUS_SUCCESS;
}

PUSBD_INTERFACE_INFORMATION VORNUSB_FindInterfaceEntry(PURB request, ULONG length, ULONG number) {
    ULONG offset = kSelectFixed;
    while (offset + kInterfaceFixed <= length) {
        PUSBD_INTERFACE_INFORMATION entry = (PUSBD_INTERFACE_INFORMATION)((PUCHAR)request + offset);
        // A Length must cover the fixed part and end inside the URB. A zero Length therefore ends
        // the search instead of looping on the same offset.
        if (entry->Length < kInterfaceFixed || offset + entry->Length > length) return NULL;
        if (entry->InterfaceNumber == number) return entry;
        offset += entry->Length;
    }
    return NULL;
}

void VORNUSB_NoteSelectedConfiguration(VORNUSB_DEVICE_EXTENSION *extension, VORNUSB_CONFIGURATION_NODE *node) {
    extension->ConfigTree->SelectedConfiguration = node;
    // Byte 7 of a configuration descriptor is bmAttributes. With 0xA0 there, bit 0x20 announces
    // remote wakeup, and the flag becomes 1 if AllowRemoteWakeup is nonzero as well; otherwise it
    // is reset to 0.
    const UCHAR attributes = ((const UCHAR *)node->Descriptor)[7];
    extension->RemoteWakeEnabled =
        extension->AllowRemoteWakeup != 0 && (attributes & USB_CONFIG_REMOTE_WAKEUP) != 0 ? 1 : 0;
}

// Pointers are cleared as their blocks are freed, so a repeated call finds nothing to free.
// ConfigurationHandle and SelectedConfiguration are left to the caller.
void VORNUSB_ClearSelections(VORNUSB_CONFIGURATION_NODE *node) {
    if (node->SelectRequest != NULL) ExFreePool(node->SelectRequest);
    node->SelectRequest = NULL;
    for (VORNUSB_INTERFACE_NODE *i = node->Interfaces; i != NULL; i = VORNUSB_NextInList(node->Interfaces, i)) {
        i->SelectedAlternate = NULL;
        for (VORNUSB_ALTERNATE_NODE *a = i->Alternates; a != NULL; a = VORNUSB_NextInList(i->Alternates, a)) {
            if (a->SavedInterfaceInformation != NULL) ExFreePool(a->SavedInterfaceInformation);
            a->SavedInterfaceInformation = NULL;
        }
    }
}

// The node is found by bConfigurationValue, so the descriptor may be another copy than the tree's;
// it goes into the URB and must stay valid during the call.
NTSTATUS VORNUSB_SelectConfigurationByDescriptor(PDEVICE_OBJECT device, PUSB_CONFIGURATION_DESCRIPTOR descriptor) {
    VORNUSB_DEVICE_EXTENSION *extension = VORNUSB_ExtensionOf(device);
    if (extension == NULL || extension->ConfigTree == NULL || descriptor == NULL) return STATUS_INVALID_PARAMETER;
    VORNUSB_CONFIG_TREE *tree = extension->ConfigTree;
    VORNUSB_CONFIGURATION_NODE *node = NULL;
    for (VORNUSB_CONFIGURATION_NODE *c = tree->Configurations; c != NULL; c = VORNUSB_NextInList(tree->Configurations, c))
        if (c->bConfigurationValue == descriptor->bConfigurationValue) node = c;
    if (node == NULL) return STATUS_UNSUCCESSFUL;
    // Only the same configuration is already in place; another one is replaced.
    if (extension->ConfigurationHandle != NULL && tree->SelectedConfiguration == node) return STATUS_SUCCESS;
    if (extension->ConfigurationHandle != NULL && tree->SelectedConfiguration != NULL)
        VORNUSB_ClearSelections(tree->SelectedConfiguration);
    USHORT length = 0;
    PURB urb = VORNUSB_BuildSelectConfigurationUrb(node, &length);
    if (urb == NULL) return STATUS_NO_MEMORY;
    // The builder copies transfer sizes as they stand; this pass applies EnableCR3329 to them. The
    // pipe counts agree, so each Length and the layout stay the same.
    for (VORNUSB_INTERFACE_NODE *i = node->Interfaces; i != NULL; i = VORNUSB_NextInList(node->Interfaces, i)) {
        PUSBD_INTERFACE_INFORMATION entry = VORNUSB_FindInterfaceEntry(urb, length, i->bInterfaceNumber);
        if (entry != NULL) VORNUSB_FillInterfaceInformation(entry, i->Alternates);
    }
    urb->UrbHeader.Function = URB_FUNCTION_SELECT_CONFIGURATION;
    urb->UrbHeader.Length = length;
    urb->UrbSelectConfiguration.ConfigurationDescriptor = descriptor;
    NTSTATUS status = VORNUSB_CallUSBD_UnStall(device, urb);
    if (NT_SUCCESS(status) && (LONG)urb->UrbHeader.Status >= 0) {
        extension->ConfigurationHandle = urb->UrbSelectConfiguration.ConfigurationHandle;
        VORNUSB_NoteSelectedConfiguration(extension, node);
        VORNUSB_PatchConfigHandle95(device, extension->ConfigurationHandle, descriptor);
        // Entries are matched by interface number, not by position. The first missing entry or
        // failed save ends the loop and becomes the returned status.
        for (VORNUSB_INTERFACE_NODE *i = node->Interfaces; i != NULL && NT_SUCCESS(status);
             i = VORNUSB_NextInList(node->Interfaces, i)) {
            PUSBD_INTERFACE_INFORMATION entry = VORNUSB_FindInterfaceEntry(urb, length, i->bInterfaceNumber);
            status = entry != NULL ? VORNUSB_SaveInterfaceInformation(device, i, entry) : STATUS_UNSUCCESSFUL;
        }
    }
    ExFreePool(urb);
    return status;
}
