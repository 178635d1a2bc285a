// The merge passes over the top-level records: associations, audio
// collections, CDC unions and WHCM collections. Class tests read each
// record's own interface descriptor, not a triple an association gave it;
// a moved record takes whatever was merged into it before.
#include "bus/grouping/function_list.h"

namespace {

const UCHAR kAudioClass = 1;
const UCHAR kAudioControl = 1;
const UCHAR kCommunicationsClass = 2;
const UCHAR kDataClass = 0x0A;
const UCHAR kWhcmSubclass = 8;

// Forwards over the ring from FirstMember. Passes only take records out of
// the ring (never the current one), so the successor is read after the work.
template <class Fn>
void ForEachForwards(VORNBUS_FUNCTION *root, Fn fn) {
    VORNBUS_FUNCTION *record = root->FirstMember;
    while (record != NULL) {
        fn(record);
        record = record->Next != root->FirstMember ? record->Next : NULL;
    }
}

PUSB_COMMON_DESCRIPTOR UnionOf(PUSB_CONFIGURATION_DESCRIPTOR copy, PUSB_INTERFACE_DESCRIPTOR d) {
    PUSB_COMMON_DESCRIPTOR u = VORNBUS_FindClassDescriptor(copy, d, VORNBUS_CS_INTERFACE, VORNBUS_CDC_UNION_SUBTYPE);
    return u != NULL && u->bLength >= 4 ? u : NULL;
}

void MoveIfClass(VORNBUS_FUNCTION *root, VORNBUS_FUNCTION *target, ULONG number, UCHAR cls) {
    VORNBUS_FUNCTION *member = VORNBUS_FindTopLevelRecord(root, number);
    PUSB_INTERFACE_DESCRIPTOR d = VORNBUS_InterfaceDescriptorOf(member);
    if (d != NULL && d->bInterfaceClass == cls) VORNBUS_MoveInterface(target, member);
}

// The union's controlling interface when of class `controlClass`, then each
// subordinate of the data class.
void MergeUnion(VORNBUS_FUNCTION *root, VORNBUS_FUNCTION *record, PUSB_COMMON_DESCRIPTOR u, UCHAR controlClass) {
    const UCHAR *b = (const UCHAR *)u;
    MoveIfClass(root, record, b[3], controlClass);
    for (ULONG k = 4; k < u->bLength; ++k) MoveIfClass(root, record, b[k], kDataClass);
}

}  // namespace

void VORNBUS_MergeAssociations(VORNBUS_FUNCTION *root) {
    if (root->FirstMember == NULL) return;
    // Backwards, from the last record to the first.
    VORNBUS_FUNCTION *record = root->FirstMember->Prev;
    for (;;) {
        if (record->Iad != NULL) {
            const ULONG first = record->Iad->bFirstInterface;
            for (ULONG n = first + 1; n < first + record->Iad->bInterfaceCount; ++n)
                VORNBUS_MoveInterface(record, VORNBUS_FindTopLevelRecord(root, n));
        }
        if (record == root->FirstMember) break;
        record = record->Prev;
    }
}

void VORNBUS_MergeAudioCollections(VORNBUS_FUNCTION *root, PUSB_CONFIGURATION_DESCRIPTOR copy) {
    ForEachForwards(root, [&](VORNBUS_FUNCTION *record) {
        PUSB_INTERFACE_DESCRIPTOR d = VORNBUS_InterfaceDescriptorOf(record);
        if (d == NULL || d->bInterfaceClass != kAudioClass || d->bInterfaceSubClass != kAudioControl) return;
        record->Type = VORNBUS_FUNCTION_AUDIO;
        if (record->Iad != NULL) return;
        PUSB_COMMON_DESCRIPTOR header =
            VORNBUS_FindClassDescriptor(copy, d, VORNBUS_CS_INTERFACE, VORNBUS_AUDIO_HEADER_SUBTYPE);
        if (header == NULL || header->bLength < 8) return;
        const UCHAR *b = (const UCHAR *)header;
        ULONG count = b[7];
        if (count > (ULONG)header->bLength - 8) count = header->bLength - 8;
        for (ULONG k = 0; k < count; ++k) VORNBUS_MoveInterface(record, VORNBUS_FindTopLevelRecord(root, b[8 + k]));
    });
}

void VORNBUS_MergeCdcUnions(VORNBUS_FUNCTION *root, VORNUSB_CONFIGURATION_NODE *configuration) {
    PUSB_CONFIGURATION_DESCRIPTOR copy = configuration->Descriptor;
    ForEachForwards(root, [&](VORNBUS_FUNCTION *record) {
        PUSB_INTERFACE_DESCRIPTOR d = VORNBUS_InterfaceDescriptorOf(record);
        if (d == NULL || d->bInterfaceClass != kCommunicationsClass || d->bInterfaceSubClass == kWhcmSubclass) return;
        record->Type = VORNBUS_FUNCTION_COMMUNICATIONS;
        if (record->Iad != NULL) return;
        PUSB_COMMON_DESCRIPTOR u = UnionOf(copy, d);
        if (u == NULL) return;
        if (!record->IsMcpcMode) {
            MergeUnion(root, record, u, kDataClass);
            return;
        }
        // A link/mode record takes, per distinct subordinate, the first
        // data record of it still at the top: its own copy.
        UCHAR numbers[256];
        const ULONG count = VORNBUS_McpcSubordinates(configuration, record->InterfaceNode, record, numbers);
        for (ULONG k = 0; k < count; ++k) MoveIfClass(root, record, numbers[k], kDataClass);
    });
}

void VORNBUS_MergeWhcmCollections(VORNBUS_FUNCTION *root, PUSB_CONFIGURATION_DESCRIPTOR copy) {
    ForEachForwards(root, [&](VORNBUS_FUNCTION *record) {
        PUSB_INTERFACE_DESCRIPTOR d = VORNBUS_InterfaceDescriptorOf(record);
        if (d == NULL || d->bInterfaceClass != kCommunicationsClass || d->bInterfaceSubClass != kWhcmSubclass) return;
        record->Type = VORNBUS_FUNCTION_COMMUNICATIONS;
        if (record->Iad != NULL || d->bNumEndpoints == 0) return;
        PUSB_COMMON_DESCRIPTOR u = UnionOf(copy, d);
        if (u != NULL) MergeUnion(root, record, u, kCommunicationsClass);
    });
}
