// Instance groups: the bus devices of one driver, grouped by the name of
// their PnP driver key. With "MultipleInstancePolicy" 0 only a bus device
// alone in its node reports children, and the last one left is asked for
// its relations again when the others go.
#include "bus/children/children.h"

// The address of this array is the key, not its text, so lookup and allocation must both pass this
// same array.
const char VORNBUS_InstanceGroupTag[] = "CDCBUS-Instance-Tag";

namespace {

// Ends the hold that VORNBUS_FindInstanceGroup began. Each non-null result needs exactly one call.
void ReleaseGroup(VORNBUS_INSTANCE_GROUP *group) { KeReleaseMutex(&group->Lock, FALSE); }

}  // namespace

// Creates the group on first use. It is part of the driver object, and the system frees it with
// that object, so nothing here does.
VORNBUS_INSTANCE_GROUP *VORNBUS_FindInstanceGroup(VORNBUS_BUS_CONTEXT *context) {
    if (context == NULL || context->Extension == NULL) return NULL;
    PDRIVER_OBJECT driver = context->Device->DriverObject;
    PVOID tag = (PVOID)VORNBUS_InstanceGroupTag;
    VORNBUS_INSTANCE_GROUP *group = (VORNBUS_INSTANCE_GROUP *)IoGetDriverObjectExtension(driver, tag);
    if (group == NULL) {
        PVOID block = NULL;
        if (!NT_SUCCESS(IoAllocateDriverObjectExtension(driver, tag, sizeof(VORNBUS_INSTANCE_GROUP), &block)) ||
            block == NULL)
            return NULL;
        group = (VORNBUS_INSTANCE_GROUP *)block;
        RtlZeroMemory(group, sizeof *group);
        // Must come after the zeroing, which would wipe the mutex.
        KeInitializeMutex(&group->Lock, 0);
        group->DriverObject = driver;
    }
    // The wait below has no timeout and so may block. A null result means that the lock is not
    // held and must not be released.
    if (KeGetCurrentIrql() != PASSIVE_LEVEL) return NULL;
    KeWaitForSingleObject(&group->Lock, Executive, KernelMode, FALSE, NULL);
    return group;
}

// Finds the node with this bus device's driver key name and joins its ring, or makes a new node.
// The group's lock is held from the lookup to the single release at the end.
NTSTATUS VORNBUS_JoinInstanceGroup(VORNBUS_BUS_CONTEXT *context) {
    if (context == NULL || context->Extension == NULL) return STATUS_INVALID_PARAMETER;
    PDEVICE_OBJECT pdo = context->Extension->PhysicalDeviceObject;
    ULONG length = 0;
    // Asked with no buffer just to learn the size, so its status is ignored and `length` is
    // checked instead.
    IoGetDeviceProperty(pdo, DevicePropertyDriverKeyName, 0, NULL, &length);
    // The upper limit keeps the size with its added terminator within a USHORT: 0xFFFC + 2 is
    // 0xFFFE.
    if (length == 0 || length > 0xFFFC) return STATUS_UNSUCCESSFUL;
    WCHAR *name = (WCHAR *)ExAllocatePoolWithTag(NonPagedPool, length + sizeof(WCHAR), VORNUSB_TAG_GENERAL);
    if (name == NULL) return STATUS_INSUFFICIENT_RESOURCES;
    // The extra zeroed character guarantees the terminator that RtlInitUnicodeString looks for.
    RtlZeroMemory(name, length + sizeof(WCHAR));
    ULONG read = 0;
    NTSTATUS status = IoGetDeviceProperty(pdo, DevicePropertyDriverKeyName, length, name, &read);
    if (!NT_SUCCESS(status)) {
        ExFreePool(name);
        return status;
    }
    VORNBUS_INSTANCE_GROUP *group = VORNBUS_FindInstanceGroup(context);
    if (group == NULL) {
        // In no group, a bus with policy 0 would never report a child:
        // the add fails instead.
        ExFreePool(name);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    UNICODE_STRING wanted;
    RtlInitUnicodeString(&wanted, name);
    VORNBUS_INSTANCE_NODE *node = group->FirstNode;
    VORNBUS_INSTANCE_NODE *found = NULL;
    // The ring has no null end, so the walk stops at a match or back at the first node. An empty
    // ring is skipped.
    if (node != NULL) do {
            if (RtlEqualUnicodeString(&wanted, &node->DriverKeyName, TRUE)) found = node;
            node = node->Next;
        } while (found == NULL && node != group->FirstNode);
    if (found != NULL) {
        // Inserts at the tail, before the first bus: C joining A and B ends up between B and A,
        // and FirstBus stays A. The first bus's GroupPrev is changed last because the lines before
        // it still need the old tail.
        VORNBUS_BUS_CONTEXT *first = found->FirstBus;
        context->GroupNext = first;
        context->GroupPrev = first->GroupPrev;
        first->GroupPrev->GroupNext = context;
        first->GroupPrev = context;
        context->GroupNode = found;
        ExFreePool(name);
    } else {
        node = (VORNBUS_INSTANCE_NODE *)ExAllocatePoolWithTag(NonPagedPool, sizeof(VORNBUS_INSTANCE_NODE),
                                                              VORNUSB_TAG_GENERAL);
        // Falls through to the release below; returning here would leave the lock held.
        if (node == NULL) {
            ExFreePool(name);
            status = STATUS_INSUFFICIENT_RESOURCES;
        } else {
            RtlZeroMemory(node, sizeof *node);
            node->Group = group;
            VORNBUS_INSTANCE_NODE *head = group->FirstNode;
            if (head == NULL) {
                node->Next = node->Prev = node;
                group->FirstNode = node;
            } else {
                node->Next = head;
                node->Prev = head->Prev;
                head->Prev->Next = node;
                head->Prev = node;
            }
            // The node takes over the name buffer through `wanted`, and VORNBUS_LeaveInstanceGroup
            // frees it.
            node->DriverKeyName = wanted;
            node->DriverKeyName.MaximumLength = (USHORT)(length + sizeof(WCHAR));
            // A context linked to itself is alone in its node, whereas null links mean that it is
            // in no node.
            context->GroupNext = context->GroupPrev = context;
            node->FirstBus = context;
            context->GroupNode = node;
        }
    }
    ReleaseGroup(group);
    return status;
}

// Null links make this a no-op for a context that never joined or has already left.
void VORNBUS_LeaveInstanceGroup(VORNBUS_BUS_CONTEXT *context) {
    if (context == NULL || context->GroupNext == NULL || context->Extension == NULL) return;
    VORNBUS_INSTANCE_GROUP *group = VORNBUS_FindInstanceGroup(context);
    if (group == NULL) return;
    VORNBUS_INSTANCE_NODE *node = context->GroupNode;
    // The last bus device takes its node with it, name included.
    if (context->GroupNext == context) {
        context->GroupNext = context->GroupPrev = NULL;
        context->GroupNode = NULL;
        if (node->DriverKeyName.Buffer != NULL) ExFreePool(node->DriverKeyName.Buffer);
        if (node->Next == node) {
            group->FirstNode = NULL;
        } else {
            // Moves the group's entry point off the node first, or it would point at freed memory.
            if (group->FirstNode == node) group->FirstNode = node->Next;
            node->Prev->Next = node->Next;
            node->Next->Prev = node->Prev;
        }
        ExFreePool(node);
    } else {
        // Likewise, the node must not keep a pointer to a departing context.
        if (node->FirstBus == context) node->FirstBus = context->GroupNext;
        context->GroupPrev->GroupNext = context->GroupNext;
        context->GroupNext->GroupPrev = context->GroupPrev;
        context->GroupNext = context->GroupPrev = NULL;
        context->GroupNode = NULL;
        // Read after the unlinking, so the test sees the new ring. When A leaves A and B, B links
        // to itself and is asked again; when one of three leaves, nobody is.
        VORNBUS_BUS_CONTEXT *survivor = node->FirstBus;
        // The lone survivor may now report its children.
        if (survivor->GroupNext == survivor)
            IoInvalidateDeviceRelations(survivor->Extension->PhysicalDeviceObject, BusRelations);
    }
    ReleaseGroup(group);
}
