// Building and freeing the function list: one record per interface of the
// configuration in descriptor order (an MCPC interface gives its own set),
// the association each interface names first, then the merge passes.
#include "bus/grouping/function_list.h"

namespace {

// Interface numbers are bytes on the wire; the walk skips those an MCPC
// interface took as the data interfaces of its link/mode records.
struct ConsumedSet {
    // Eight 32-bit words give one bit for each number from 0 to 255: interface 37 is bit 5 of word
    // 1.
    ULONG Bits[8];
    void Mark(ULONG n) {
        // A number of 256 or more would index past Bits, so it is dropped here, and Has answers
        // FALSE for it.
        if (n < 256) Bits[n / 32] |= 1u << (n % 32);
    }
    BOOLEAN Has(ULONG n) const { return n < 256 && (Bits[n / 32] & (1u << (n % 32))) != 0; }
};

// The all-records ring has the root as its fixed link, so root->AllPrev is the last record, or the
// root itself while the list is empty. The old last record must be linked forward before
// root->AllPrev is overwritten, or it can no longer be reached.
void AppendToAll(VORNBUS_FUNCTION *root, VORNBUS_FUNCTION *record) {
    record->AllNext = root;
    record->AllPrev = root->AllPrev;
    root->AllPrev->AllNext = record;
    root->AllPrev = record;
}

// Unlike the all-records ring, the member ring does not contain its parent: FirstMember is the
// head and the head's Prev is the tail, so appending needs no walk.
void AppendMember(VORNBUS_FUNCTION *parent, VORNBUS_FUNCTION *record) {
    record->Parent = parent;
    VORNBUS_FUNCTION *first = parent->FirstMember;
    if (first == NULL) {
        parent->FirstMember = record;
        record->Next = record->Prev = record;
        return;
    }
    record->Next = first;
    record->Prev = first->Prev;
    first->Prev->Next = record;
    first->Prev = record;
}

// Touches only the member ring; the record stays in the all-records ring, and Parent keeps its old
// value until AppendMember sets the new one.
void UnlinkMember(VORNBUS_FUNCTION *record) {
    VORNBUS_FUNCTION *parent = record->Parent;
    // Must come before the neighbours are joined and the record is closed on itself, because
    // record->Next still tells whether another member can become the head. A sole member leaves
    // FirstMember null.
    if (parent->FirstMember == record) parent->FirstMember = record->Next != record ? record->Next : NULL;
    record->Prev->Next = record->Next;
    record->Next->Prev = record->Prev;
    record->Next = record->Prev = record;
}

void FreeString(UNICODE_STRING *s) {
    if (s->Buffer != NULL) ExFreePool(s->Buffer);
    s->Buffer = NULL;
    s->Length = s->MaximumLength = 0;
}

void FreeText(WCHAR **text) {
    if (*text != NULL) ExFreePool(*text);
    *text = NULL;
}

// The association that names this interface first decides; a malformed one
// gives the interface none.
PUSB_INTERFACE_ASSOCIATION_DESCRIPTOR FindAssociation(PUSB_CONFIGURATION_DESCRIPTOR copy, ULONG number) {
    // Only the first interface of an association matches, since the search compares its starting
    // number; the other interfaces it covers get no Iad from it.
    for (PUSB_COMMON_DESCRIPTOR d = VORNUSB_NextDescriptor(copy, NULL, VORNBUS_INTERFACE_ASSOCIATION_TYPE); d != NULL;
         d = VORNUSB_NextDescriptor(copy, d, VORNBUS_INTERFACE_ASSOCIATION_TYPE)) {
        const UCHAR *b = (const UCHAR *)d;
        // Byte 2 is the association's first interface number, readable only when bLength is at
        // least 3.
        if (d->bLength < 3 || b[2] != number) continue;
        // The count in byte 3 must be nonzero and first plus count at most 255: first 250 with
        // count 5 passes, with count 6 it is malformed.
        if (d->bLength >= 8 && b[3] != 0 && (ULONG)b[2] + b[3] <= 255) return (PUSB_INTERFACE_ASSOCIATION_DESCRIPTOR)d;
        return NULL;
    }
    return NULL;
}

// MCPC records left on the interface nodes by an earlier build.
void DropMcpcRecords(VORNUSB_CONFIGURATION_NODE *configuration) {
    for (VORNUSB_INTERFACE_NODE *i = configuration->Interfaces; i != NULL;
         i = VORNUSB_NextInList(configuration->Interfaces, i)) {
        if (i->FunctionContext != NULL) ExFreePool(i->FunctionContext);
        // Cleared as well as freed, because the build tests this pointer after grouping to learn
        // whether the interface was expanded.
        i->FunctionContext = NULL;
    }
}

}  // namespace

VORNBUS_FUNCTION *VORNBUS_NewFunctionRecord(VORNUSB_INTERFACE_NODE *interfaceNode, VORNBUS_FUNCTION *root) {
    VORNBUS_FUNCTION *record =
        (VORNBUS_FUNCTION *)ExAllocatePoolWithTag(NonPagedPool, sizeof(VORNBUS_FUNCTION), VORNUSB_TAG_GENERAL);
    if (record == NULL) return NULL;
    RtlZeroMemory(record, sizeof *record);
    record->InterfaceNode = interfaceNode;
    record->Parent = root;
    // Both rings start closed on the record itself. AppendToAll relies on this for a fresh root,
    // and VORNBUS_FreeFunctionList for a root without records.
    record->Next = record->Prev = record;
    record->AllNext = record->AllPrev = record;
    KeInitializeSpinLock(&record->ChildIdleLock);
    // Needs InterfaceNode to be set already. The root has none, so its class triple and string
    // index stay zero.
    PUSB_INTERFACE_DESCRIPTOR d = VORNBUS_InterfaceDescriptorOf(record);
    if (d != NULL) {
        record->Class = d->bInterfaceClass;
        record->SubClass = d->bInterfaceSubClass;
        record->Protocol = d->bInterfaceProtocol;
        record->StringIndex = d->iInterface;
    }
    return record;
}

void VORNBUS_LinkTopLevel(VORNBUS_FUNCTION *root, VORNBUS_FUNCTION *record) {
    // Membership of this ring is what gets the record freed with the list, wherever the merge
    // passes move it later.
    AppendToAll(root, record);
    AppendMember(root, record);
}

void VORNBUS_MoveInterface(VORNBUS_FUNCTION *target, VORNBUS_FUNCTION *member) {
    // The shared Parent means a record already merged under another function cannot be taken from
    // it by a top-level one. Members that `member` has of its own move along with it.
    if (target == NULL || member == NULL || target == member || target->Parent != member->Parent) return;
    UnlinkMember(member);
    AppendMember(target, member);
}

VORNBUS_FUNCTION *VORNBUS_FindTopLevelRecord(VORNBUS_FUNCTION *root, ULONG number) {
    VORNBUS_FUNCTION *first = root->FirstMember;
    if (first == NULL) return NULL;
    VORNBUS_FUNCTION *r = first;
    // The ring has no null end, so the walk stops on coming back to the first member; the empty
    // case is handled above.
    do {
        if (r->InterfaceNode != NULL && r->InterfaceNode->bInterfaceNumber == number) return r;
        r = r->Next;
    } while (r != first);
    return NULL;
}

PUSB_INTERFACE_DESCRIPTOR VORNBUS_InterfaceDescriptorOf(const VORNBUS_FUNCTION *record) {
    if (record == NULL || record->InterfaceNode == NULL || record->InterfaceNode->Alternates == NULL) return NULL;
    return record->InterfaceNode->Alternates->InterfaceDescriptor;
}

VORNBUS_FUNCTION *VORNBUS_BuildFunctionList(NTSTATUS *status, VORNUSB_CONFIGURATION_NODE *configuration) {
    PDEVICE_OBJECT bus = configuration != NULL && configuration->Tree != NULL ? configuration->Tree->DeviceObject : NULL;
    VORNBUS_BUS_CONTEXT *context = VORNBUS_ContextOf(bus);
    if (configuration == NULL || configuration->Interfaces == NULL || configuration->Descriptor == NULL ||
        context == NULL) {
        *status = STATUS_UNSUCCESSFUL;
        return NULL;
    }
    PUSB_CONFIGURATION_DESCRIPTOR copy = configuration->Descriptor;
    VORNBUS_FUNCTION *root = VORNBUS_NewFunctionRecord(NULL, NULL);
    if (root == NULL) {
        *status = STATUS_INSUFFICIENT_RESOURCES;
        return NULL;
    }
    ULONG whcm = 0;
    // A value that cannot be read counts as 0.
    if (!NT_SUCCESS(VORNUSB_ReadDriverKeyDword(context->Extension->PhysicalDeviceObject, PLUGPLAY_REGKEY_DRIVER,
                                               KM_WTEXT("EnableWHCM"), &whcm)))
        whcm = 0;
    context->EnableWHCM = whcm;
    DropMcpcRecords(configuration);

    ConsumedSet consumed;
    RtlZeroMemory(&consumed, sizeof consumed);
    BOOLEAN outOfMemory = FALSE;
    for (VORNUSB_INTERFACE_NODE *node = configuration->Interfaces; node != NULL && !outOfMemory;
         node = VORNUSB_NextInList(configuration->Interfaces, node)) {
        if (node->Alternates == NULL || node->Alternates->InterfaceDescriptor == NULL) continue;
        // Marks work only forward: an interface that the walk reached before the MCPC interface
        // naming it already has its own record.
        if (consumed.Has(node->bInterfaceNumber)) continue;
        VORNBUS_FUNCTION *record = VORNBUS_NewFunctionRecord(node, root);
        if (record == NULL) {
            outOfMemory = TRUE;
            break;
        }
        record->Iad = FindAssociation(copy, node->bInterfaceNumber);
        if (record->Iad != NULL) {
            // A nonzero association class replaces the whole triple, never a part of it; with
            // class 0 the interface's own triple stands. The string index is decided separately,
            // by iFunction.
            if (record->Iad->bFunctionClass != 0) {
                record->Class = record->Iad->bFunctionClass;
                record->SubClass = record->Iad->bFunctionSubClass;
                record->Protocol = record->Iad->bFunctionProtocol;
            }
            if (record->Iad->iFunction != 0) record->StringIndex = record->Iad->iFunction;
        }
        // Tested after the association has been applied, so an interface of subclass 0x88 whose
        // association gives a nonzero class and another subclass is linked as an ordinary
        // function.
        if (record->SubClass != VORNBUS_MCPC_SUBCLASS) {
            VORNBUS_LinkTopLevel(root, record);
            continue;
        }
        // Grouping gets a copy of the position, so the walk's own node cannot be moved by it.
        VORNUSB_INTERFACE_NODE *iterator = node;
        // A grouping that ran out of memory leaves an interface half
        // expanded: the build fails as for any other allocation.
        if (VORNBUS_GroupMcpcFunctions(configuration, &iterator, root, record) == STATUS_INSUFFICIENT_RESOURCES) {
            outOfMemory = TRUE;
            break;
        }
        // Any grouping status other than STATUS_INSUFFICIENT_RESOURCES lets the build go on; the
        // data interfaces are marked only if grouping left its record on the node.
        if (node->FunctionContext != NULL) {
            UCHAR numbers[256];
            const ULONG count = VORNBUS_McpcSubordinates(configuration, node, record, numbers);
            for (ULONG k = 0; k < count; ++k) consumed.Mark(numbers[k]);
        }
    }
    // A configuration that yields no top-level record fails too, so a returned root has at least
    // one member before merging.
    if (outOfMemory || root->FirstMember == NULL) {
        VORNBUS_FreeFunctionList(root);
        *status = outOfMemory ? STATUS_INSUFFICIENT_RESOURCES : STATUS_UNSUCCESSFUL;
        return NULL;
    }
    // The passes run in turn on the same member ring, so each one sees the functions as the passes
    // before it left them.
    VORNBUS_MergeAssociations(root);
    VORNBUS_MergeAudioCollections(root, copy);
    VORNBUS_MergeCdcUnions(root, configuration);
    VORNBUS_MergeWhcmCollections(root, copy);
    return root;
}

// Walks the all-records ring rather than the member tree, so a merged record is freed once like
// any other. InterfaceNode, Iad and ChildDevice are not freed with the record.
void VORNBUS_FreeFunctionList(VORNBUS_FUNCTION *root) {
    if (root == NULL) return;
    VORNBUS_FUNCTION *record = root->AllNext;
    while (record != root) {
        // Read before the record is freed. The root ends the loop by comparison, so it has to be
        // freed last.
        VORNBUS_FUNCTION *next = record->AllNext;
        if (record->ChildConfiguration != NULL) ExFreePool(record->ChildConfiguration);
        FreeString(&record->DeviceId);
        FreeString(&record->HardwareIds);
        FreeString(&record->CompatibleIds);
        FreeText(&record->DeviceIdTemplate);
        FreeText(&record->HardwareIdTemplate);
        FreeText(&record->CompatibleIdTemplate);
        ExFreePool(record);
        record = next;
    }
    ExFreePool(root);
}

PUSB_COMMON_DESCRIPTOR VORNBUS_FindClassDescriptor(PUSB_CONFIGURATION_DESCRIPTOR configuration, PVOID start,
                                                   LONG type, LONG subtype) {
    // Every search here names a subtype, so only descriptors that carry one count.
    for (PUSB_COMMON_DESCRIPTOR d = VORNUSB_NextDescriptor(configuration, start, -1); d != NULL;
         d = VORNUSB_NextDescriptor(configuration, d, -1)) {
        // Checked before the type filter, so the search stays within the descriptors of one
        // interface whatever type is asked for.
        if (d->bDescriptorType == USB_INTERFACE_DESCRIPTOR_TYPE) return NULL;
        if (type != -1 && d->bDescriptorType != (ULONG)type) continue;
        // The subtype is byte 2, so a descriptor shorter than three bytes is passed over without
        // reading it.
        if (d->bLength >= 3 && ((const UCHAR *)d)[2] == (ULONG)subtype) return d;
    }
    return NULL;
}

VORNUSB_INTERFACE_NODE *VORNBUS_FindInterfaceNode(PDEVICE_OBJECT bus, VORNUSB_CONFIGURATION_NODE *configuration,
                                                  ULONG number) {
    // The bus device is consulted only when no configuration is given; without a tree or a
    // selected configuration the answer is null.
    if (configuration == NULL) {
        VORNUSB_DEVICE_EXTENSION *extension = VORNUSB_ExtensionOf(bus);
        if (extension == NULL || extension->ConfigTree == NULL) return NULL;
        configuration = extension->ConfigTree->SelectedConfiguration;
        if (configuration == NULL) return NULL;
    }
    for (VORNUSB_INTERFACE_NODE *i = configuration->Interfaces; i != NULL;
         i = VORNUSB_NextInList(configuration->Interfaces, i))
        if (i->bInterfaceNumber == number) return i;
    return NULL;
}
