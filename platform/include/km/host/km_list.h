// Host declarations: doubly and singly linked lists. RemoveEntryList and its
// relatives check list integrity as the Windows routines do; a corrupt list is
// fatal there, and fatal here.
#pragma once

#include "km_types.h"

typedef struct _LIST_ENTRY {
    struct _LIST_ENTRY *Flink;
    struct _LIST_ENTRY *Blink;
} LIST_ENTRY, *PLIST_ENTRY;

typedef struct _SINGLE_LIST_ENTRY {
    struct _SINGLE_LIST_ENTRY *Next;
} SINGLE_LIST_ENTRY, *PSINGLE_LIST_ENTRY;

KM_EXTERN_C void KmHostListCorrupt(const LIST_ENTRY *entry);

static inline void KmCheckListEntry(const LIST_ENTRY *entry) {
    if (entry->Flink->Blink != entry || entry->Blink->Flink != entry) KmHostListCorrupt(entry);
}

static inline void InitializeListHead(PLIST_ENTRY head) { head->Flink = head->Blink = head; }

static inline BOOLEAN IsListEmpty(const LIST_ENTRY *head) { return (BOOLEAN)(head->Flink == head); }

static inline BOOLEAN RemoveEntryList(PLIST_ENTRY entry) {
    KmCheckListEntry(entry);
    PLIST_ENTRY flink = entry->Flink;
    PLIST_ENTRY blink = entry->Blink;
    blink->Flink = flink;
    flink->Blink = blink;
    return (BOOLEAN)(flink == blink);
}

static inline PLIST_ENTRY RemoveHeadList(PLIST_ENTRY head) {
    PLIST_ENTRY entry = head->Flink;
    KmCheckListEntry(head);
    KmCheckListEntry(entry);
    PLIST_ENTRY flink = entry->Flink;
    head->Flink = flink;
    flink->Blink = head;
    return entry;
}

static inline PLIST_ENTRY RemoveTailList(PLIST_ENTRY head) {
    PLIST_ENTRY entry = head->Blink;
    KmCheckListEntry(head);
    KmCheckListEntry(entry);
    PLIST_ENTRY blink = entry->Blink;
    head->Blink = blink;
    blink->Flink = head;
    return entry;
}

static inline void InsertTailList(PLIST_ENTRY head, PLIST_ENTRY entry) {
    PLIST_ENTRY blink = head->Blink;
    if (blink->Flink != head) KmHostListCorrupt(head);
    entry->Flink = head;
    entry->Blink = blink;
    blink->Flink = entry;
    head->Blink = entry;
}

static inline void InsertHeadList(PLIST_ENTRY head, PLIST_ENTRY entry) {
    PLIST_ENTRY flink = head->Flink;
    if (flink->Blink != head) KmHostListCorrupt(head);
    entry->Flink = flink;
    entry->Blink = head;
    flink->Blink = entry;
    head->Flink = entry;
}

static inline void AppendTailList(PLIST_ENTRY head, PLIST_ENTRY listToAppend) {
    PLIST_ENTRY listEnd = head->Blink;
    head->Blink->Flink = listToAppend;
    head->Blink = listToAppend->Blink;
    listToAppend->Blink->Flink = head;
    listToAppend->Blink = listEnd;
}

static inline void PushEntryList(PSINGLE_LIST_ENTRY head, PSINGLE_LIST_ENTRY entry) {
    entry->Next = head->Next;
    head->Next = entry;
}

static inline PSINGLE_LIST_ENTRY PopEntryList(PSINGLE_LIST_ENTRY head) {
    PSINGLE_LIST_ENTRY first = head->Next;
    if (first != NULL) head->Next = first->Next;
    return first;
}
