// The context's lists: nodes from the process heap, added at the head, each
// text bounded by its node; and the release of every list of a run.
#include "uninstall/main/uninstall_context.h"

BOOL AddListText(UninstallListNode **list, LPCSTR text) {
    size_t length = 0;
    if (!list || !text || FAILED(StringCchLengthA(text, UNINSTALL_TEXT_MAX, &length))) return FALSE;
    auto *node = static_cast<UninstallListNode *>(HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, sizeof(UninstallListNode)));
    if (!node) return FALSE;
    StringCchCopyA(node->Text, UNINSTALL_TEXT_MAX, text);
    node->Next = *list;
    *list = node;
    return TRUE;
}

BOOL AddListValue(UninstallValueNode **list, LPCSTR keyPath, LPCSTR valueName) {
    size_t length = 0;
    if (!list || !keyPath || !valueName || FAILED(StringCchLengthA(keyPath, UNINSTALL_KEY_PATH_MAX, &length)) ||
        FAILED(StringCchLengthA(valueName, UNINSTALL_TEXT_MAX, &length)))
        return FALSE;
    auto *node = static_cast<UninstallValueNode *>(HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, sizeof(UninstallValueNode)));
    if (!node) return FALSE;
    StringCchCopyA(node->KeyPath, UNINSTALL_KEY_PATH_MAX, keyPath);
    StringCchCopyA(node->ValueName, UNINSTALL_TEXT_MAX, valueName);
    node->Next = *list;
    *list = node;
    return TRUE;
}

void FreeList(UninstallListNode **list) {
    while (list && *list) {
        UninstallListNode *next = (*list)->Next;
        HeapFree(GetProcessHeap(), 0, *list);
        *list = next;
    }
}

void FreeValueList(UninstallValueNode **list) {
    while (list && *list) {
        UninstallValueNode *next = (*list)->Next;
        HeapFree(GetProcessHeap(), 0, *list);
        *list = next;
    }
}

// All seven lists: the ID and value lists too, which are built as the
// others are.
void FreeUninstallLists(UninstallContext *context) {
    FreeList(&context->VidPidList);
    FreeList(&context->IdList);
    FreeList(&context->DriverKeyList);
    FreeList(&context->FileList);
    FreeList(&context->KeyList);
    FreeValueList(&context->ValueList);
    FreeList(&context->DeviceList);
}
