// Selecting an alternate setting of an interface of the selected
// configuration.
#include "framework/binding/interface_binding.h"

#include "framework/services/pool_tags.h"

// Switches one interface of the selected configuration to another alternate setting and saves the
// pipes the stack returns. It finds the nodes, sends a select-interface URB, and changes the tree
// once the reply has been accepted; a setting that is already current returns success without a
// request. A configuration must have been selected first, because both the nodes and the
// ConfigurationHandle come from that step.
NTSTATUS VORNUSB_SelectAlternateSetting(PDEVICE_OBJECT device, ULONG interfaceNumber, ULONG alternateSetting) {
    VORNUSB_DEVICE_EXTENSION *extension = VORNUSB_ExtensionOf(device);
    if (extension == NULL) return STATUS_INVALID_PARAMETER;
    VORNUSB_CONFIGURATION_NODE *node = extension->ConfigTree != NULL ? extension->ConfigTree->SelectedConfiguration : NULL;
    if (node == NULL) return STATUS_UNSUCCESSFUL;
    VORNUSB_INTERFACE_NODE *interfaceNode = NULL;
    for (VORNUSB_INTERFACE_NODE *i = node->Interfaces; i != NULL; i = VORNUSB_NextInList(node->Interfaces, i))
        if (i->bInterfaceNumber == interfaceNumber) interfaceNode = i;
    if (interfaceNode == NULL) return STATUS_UNSUCCESSFUL;
    VORNUSB_ALTERNATE_NODE *alternate = NULL;
    for (VORNUSB_ALTERNATE_NODE *a = interfaceNode->Alternates; a != NULL;
         a = VORNUSB_NextInList(interfaceNode->Alternates, a))
        if (a->bAlternateSetting == alternateSetting) alternate = a;
    if (alternate == NULL) return STATUS_UNSUCCESSFUL;
    if (interfaceNode->SelectedAlternate == alternate) return STATUS_SUCCESS;

    ULONG e = 0;
    for (VORNUSB_ENDPOINT_NODE *p = alternate->Endpoints; p != NULL; p = VORNUSB_NextInList(alternate->Endpoints, p))
        ++e;
    if (alternate->bNumEndpoints < e) e = alternate->bNumEndpoints;
    // With 3 endpoints announced and 2 nodes held, e is 2, and on a 64-bit build the entry takes
    // 24 + 24 * 2 = 72 bytes.
    const ULONG interfaceLength = (ULONG)FIELD_OFFSET(USBD_INTERFACE_INFORMATION, Pipes) + 24 * e;
    const ULONG urbLength = (ULONG)FIELD_OFFSET(struct _URB_SELECT_INTERFACE, Interface) + interfaceLength;
    PURB urb = (PURB)ExAllocatePoolWithTag(NonPagedPool, urbLength, VORNUSB_TAG_GENERAL);
    // The block for the saved copy is allocated before the request goes out, so running out of
    // memory cannot strike after the device has already switched.
    PUSBD_INTERFACE_INFORMATION block =
        (PUSBD_INTERFACE_INFORMATION)ExAllocatePoolWithTag(NonPagedPool, interfaceLength, VORNUSB_TAG_GENERAL);
    if (urb == NULL || block == NULL) {
        if (urb != NULL) ExFreePool(urb);
        if (block != NULL) ExFreePool(block);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    RtlZeroMemory(urb, urbLength);
    RtlZeroMemory(block, interfaceLength);
    urb->UrbHeader.Length = (USHORT)urbLength;
    urb->UrbHeader.Function = URB_FUNCTION_SELECT_INTERFACE;
    urb->UrbSelectInterface.ConfigurationHandle = extension->ConfigurationHandle;
    PUSBD_INTERFACE_INFORMATION request = &urb->UrbSelectInterface.Interface;
    request->Length = (USHORT)interfaceLength;
    request->InterfaceNumber = (UCHAR)interfaceNumber;
    request->AlternateSetting = (UCHAR)alternateSetting;
    // The pipe count has to be set before the fill call, which takes it as an upper bound; left at
    // zero, no pipe would be filled and Length would shrink to the fixed part.
    request->NumberOfPipes = e;
    VORNUSB_FillInterfaceInformation(request, alternate);

    NTSTATUS status = VORNUSB_CallUSBD_UnStall(device, urb);
    // USBD error codes have the top bit set, so they read as negative. Folding them into status
    // lets the later steps test status alone.
    if (NT_SUCCESS(status) && (LONG)urb->UrbHeader.Status < 0) status = STATUS_UNSUCCESSFUL;
    // A reply for another interface or setting cannot be saved as this one.
    if (NT_SUCCESS(status) &&
        (request->InterfaceNumber != interfaceNumber || request->AlternateSetting != alternateSetting))
        status = STATUS_UNSUCCESSFUL;
    if (NT_SUCCESS(status)) {
        extension->ConfigurationHandle = urb->UrbSelectInterface.ConfigurationHandle;
        // The previous setting's copy is reached through SelectedAlternate, so it is freed before
        // that pointer moves to the new alternate further down.
        if (interfaceNode->SelectedAlternate != NULL &&
            interfaceNode->SelectedAlternate->SavedInterfaceInformation != NULL) {
            ExFreePool(interfaceNode->SelectedAlternate->SavedInterfaceInformation);
            interfaceNode->SelectedAlternate->SavedInterfaceInformation = NULL;
        }
        if (alternate->SavedInterfaceInformation != NULL) ExFreePool(alternate->SavedInterfaceInformation);
        // The copy uses the allocated size rather than the Length in the reply, then Length and
        // NumberOfPipes are brought back to what the block can hold: a reply claiming 4 pipes for
        // an e of 2 is stored as 2.
        RtlCopyMemory(block, request, interfaceLength);
        block->Length = (USHORT)interfaceLength;
        if (block->NumberOfPipes > e) block->NumberOfPipes = e;
        alternate->SavedInterfaceInformation = block;
        ULONG k = 0;
        for (VORNUSB_ENDPOINT_NODE *p = alternate->Endpoints; p != NULL && k < block->NumberOfPipes;
             p = VORNUSB_NextInList(alternate->Endpoints, p), ++k)
            if (p->PipeInformation != NULL) RtlCopyMemory(p->PipeInformation, &block->Pipes[k], 24);
        interfaceNode->SelectedAlternate = alternate;
        // The alternate now owns the block; clearing the local pointer keeps the cleanup below
        // from freeing it.
        block = NULL;
    }
    ExFreePool(urb);
    if (block != NULL) ExFreePool(block);
    return status;
}
