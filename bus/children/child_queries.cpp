// A child's device texts, capabilities and target relation.
#include "bus/children/children.h"

#include "bus/scenario/scenario_ids.h"

namespace {

const ULONG kRemovableIgnoredFrom = 12;  // system version codes that decide removability themselves

// Clears the field along with the free, so that the old text cannot be returned or freed again.
void FreeText(PIRP irp) {
    if (irp->IoStatus.Information != 0) ExFreePool((PVOID)irp->IoStatus.Information);
    irp->IoStatus.Information = 0;
}

// String descriptor `index` in the locale, as a pool text (null: none). A
// descriptor of bLength 2 or less gives no text and success.
NTSTATUS ReadString(PDEVICE_OBJECT bus, UCHAR index, LCID locale, WCHAR **text) {
    *text = NULL;
    NTSTATUS status = STATUS_SUCCESS;
    PUSB_STRING_DESCRIPTOR block = VORNUSB_ReadStringDescriptor(&status, bus, index, locale);
    // No block is a failure even if the status says success; success with a null text is kept for
    // an empty descriptor.
    if (block == NULL) return NT_SUCCESS(status) ? STATUS_UNSUCCESSFUL : status;
    // bLength counts the two header bytes as well: 18 gives 8 characters, and an odd 19 also gives
    // 8. The text in a descriptor has no terminator, so the count goes to the formatter.
    if (NT_SUCCESS(status) && block->bLength > 2) {
        // The block holds at most VORNUSB_STRING_BLOCK_SIZE bytes, and bLength is a byte.
        const ULONG chars = ((ULONG)block->bLength - 2) / sizeof(WCHAR);
        UNICODE_STRING formatted = {0, 0, NULL};
        status = VORNUSB_FormatStringWith(&formatted, TRUE, KM_WTEXT("%B"), (const UCHAR *)block + 2, chars);
        if (NT_SUCCESS(status)) *text = formatted.Buffer;
        else if (formatted.Buffer != NULL) ExFreePool(formatted.Buffer);
    }
    // The text is a buffer of its own, so the block can go on success and failure alike.
    ExFreePool(block);
    return status;
}

}  // namespace

// The two texts differ in how they fail: the location passes a read error on, while the
// description falls back to another source and reports success even without a text.
NTSTATUS VORNBUS_ChildQueryDeviceText(VORNUSB_DEVICE_EXTENSION *child, PIRP irp, DEVICE_TEXT_TYPE type,
                                      LCID locale) {
    VORNBUS_BUS_CONTEXT *context = VORNBUS_BusOfChild(child);
    VORNBUS_FUNCTION *function = VORNBUS_FunctionOfChild(child);
    if (context == NULL || function == NULL) return irp->IoStatus.Status;
    PDEVICE_OBJECT bus = context->Device;
    WCHAR *text = NULL;
    NTSTATUS status;
    if (type == DeviceTextLocationInformation) {
        // A text already there is answered with none.
        const BOOLEAN empty = irp->IoStatus.Information == 0;
        FreeText(irp);
        const VORNUSB_CONFIG_TREE *tree = context->Extension->ConfigTree;
        const UCHAR product = tree != NULL && tree->DeviceDescriptor != NULL ? tree->DeviceDescriptor->iProduct : 0;
        // Index 0 is how USB says that the device has no such string. The answer is then success
        // with no text.
        if (!empty || product == 0) return STATUS_SUCCESS;
        status = ReadString(bus, product, locale, &text);
    } else if (type == DeviceTextDescription) {
        // Noted before FreeText clears the field. Unlike the location, a description already
        // present is replaced, by the fallback text below.
        const BOOLEAN empty = irp->IoStatus.Information == 0;
        FreeText(irp);
        if (empty && function->StringIndex != 0 && !NT_SUCCESS(ReadString(bus, function->StringIndex, locale, &text)))
            text = NULL;
        status = STATUS_SUCCESS;
        // Reached with no text after a failed read, after an empty descriptor, and when no read
        // was tried.
        if (text == NULL) status = VORNBUS_QueryDescriptionText(bus, function, &text, locale);
        if (!NT_SUCCESS(status)) text = NULL;
        status = STATUS_SUCCESS;
    } else {
        return irp->IoStatus.Status;
    }
    // On failure the field keeps the 0 that FreeText left, so no stale pointer goes back.
    if (NT_SUCCESS(status)) irp->IoStatus.Information = (ULONG_PTR)text;
    return status;
}

// The edits must come after the request has returned from the lower stack, which fills the same
// structure and would overwrite them.
NTSTATUS VORNBUS_ChildQueryCapabilities(VORNUSB_DEVICE_EXTENSION *child, PIRP irp, PIO_STACK_LOCATION stack) {
    VORNBUS_BUS_CONTEXT *context = VORNBUS_BusOfChild(child);
    VORNBUS_FUNCTION *function = VORNBUS_FunctionOfChild(child);
    if (context == NULL || function == NULL || child->LowerDeviceObject == NULL) return STATUS_UNSUCCESSFUL;
    PDEVICE_CAPABILITIES capabilities = stack->Parameters.DeviceCapabilities.Capabilities;
    if (capabilities == NULL) return STATUS_INVALID_PARAMETER;
    // The device's own capabilities first, from the bus device's stack.
    NTSTATUS status = VORNUSB_ForwardIrpAndWait(child->LowerDeviceObject, irp);
    if (!NT_SUCCESS(status)) return status;
    VORNUSB_DEVICE_EXTENSION *bus = context->Extension;
    capabilities->EjectSupported = FALSE;
    capabilities->D1Latency = capabilities->D2Latency = capabilities->D3Latency = 0;
    // With RemovableChildren set, version code 11 reports TRUE and 12 reports FALSE.
    capabilities->Removable =
        VORNUSB_SystemVersionOf(bus) >= kRemovableIgnoredFrom ? FALSE : (bus->RemovableChildren != 0);
    capabilities->SilentInstall = FALSE;
    capabilities->SurpriseRemovalOK = FALSE;
    // All ones is the PnP value for a device without a UI number.
    capabilities->UINumber = 0xFFFFFFFF;
    // Children that share an interface, such as MCPC modes, also share this address; their
    // instance identifiers tell them apart.
    capabilities->Address = function->InterfaceNode != NULL ? function->InterfaceNode->bInterfaceNumber : 0;
    capabilities->NoDisplayInUI = function->NoDisplay ? TRUE : FALSE;
    // Derived from the filled structure, so the child's sleep state is known only after this query
    // has succeeded once.
    child->SleepDevicePowerState = VORNUSB_SleepDeviceStateFrom(capabilities);
    return status;
}

NTSTATUS VORNBUS_ChildQueryDeviceRelations(VORNUSB_DEVICE_EXTENSION *child, PIRP irp, PIO_STACK_LOCATION stack) {
    // Other relation types go back with status and list untouched.
    if (stack->Parameters.QueryDeviceRelations.Type != TargetDeviceRelation) return irp->IoStatus.Status;
    PDEVICE_RELATIONS old = (PDEVICE_RELATIONS)irp->IoStatus.Information;
    if (old != NULL) {
        // A relations list holds a reference on each of its objects, so these are dropped before
        // the list itself.
        for (ULONG k = 0; k < old->Count; ++k) ObDereferenceObject(old->Objects[k]);
        ExFreePool(old);
    }
    irp->IoStatus.Information = 0;
    // DEVICE_RELATIONS already has room for one object, which is all a target relation holds.
    PDEVICE_RELATIONS list =
        (PDEVICE_RELATIONS)ExAllocatePoolWithTag(NonPagedPool, sizeof(DEVICE_RELATIONS), VORNUSB_TAG_GENERAL);
    if (list == NULL) return STATUS_INSUFFICIENT_RESOURCES;
    list->Count = 1;
    list->Objects[0] = child->DeviceObject;
    // Whoever receives the list drops this reference; without it the child's count would fall too
    // low.
    ObReferenceObjectByPointer(child->DeviceObject, 0, NULL, KernelMode);
    irp->IoStatus.Information = (ULONG_PTR)list;
    return STATUS_SUCCESS;
}
