// The list of present devices (or of present device interfaces of one
// class, with their detail records) that the frame counts before removal.
#include "uninstall/discovery/discovery_internal.h"

namespace {

#define DEVICE_LIST_STEP 16

// Hands out the slot just past the counted entries without counting it. The caller raises Count
// once the slot is filled, so a failed or final attempt needs no undoing. Growth moves the array,
// so an entry pointer holds only until the next call.
DeviceListEntry *NextEntry(DeviceListHolder *holder) {
    if (holder->Count == holder->Capacity) {
        // A full array of 16 entries becomes one of 32. The old block is freed only after the
        // copy, and a failed allocation leaves the holder as it was.
        DWORD capacity = holder->Capacity + DEVICE_LIST_STEP;
        auto *grown = static_cast<DeviceListEntry *>(
            HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, capacity * sizeof(DeviceListEntry)));
        if (!grown) return nullptr;
        auto *old = static_cast<DeviceListEntry *>(holder->Entries);
        for (DWORD i = 0; i < holder->Count; ++i) grown[i] = old[i];
        if (old) HeapFree(GetProcessHeap(), 0, old);
        holder->Entries = grown;
        holder->Capacity = capacity;
    }
    DeviceListEntry *entry = static_cast<DeviceListEntry *>(holder->Entries) + holder->Count;
    // An earlier uncounted attempt may have written here, and a null Detail marks an entry that
    // has no record to free.
    ZeroMemory(entry, sizeof *entry);
    entry->Device.cbSize = sizeof entry->Device;
    return entry;
}

BOOL AddInterface(HDEVINFO set, SP_DEVICE_INTERFACE_DATA *data, DeviceListHolder *holder) {
    DeviceListEntry *entry = NextEntry(holder);
    if (!entry) return FALSE;
    DWORD required = 0;
    // The sizing call has no buffer, so ERROR_INSUFFICIENT_BUFFER is its expected result; only
    // then is `required` used.
    if (SetupDiGetDeviceInterfaceDetailA(set, data, nullptr, 0, &required, nullptr) ||
        GetLastError() != ERROR_INSUFFICIENT_BUFFER || required < sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A))
        return FALSE;
    auto *detail = static_cast<PSP_DEVICE_INTERFACE_DETAIL_DATA_A>(HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, required));
    if (!detail) return FALSE;
    // SetupAPI wants the size of the fixed structure here, not the allocated length.
    detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A);
    if (!SetupDiGetDeviceInterfaceDetailA(set, data, detail, required, nullptr, &entry->Device)) {
        HeapFree(GetProcessHeap(), 0, detail);
        return FALSE;
    }
    entry->Detail = detail;
    ++holder->Count;
    return TRUE;
}

}  // namespace

// On failure the entries gathered so far stay in the holder, so FreeDeviceList is still due.
BOOL BuildDeviceList(DeviceListHolder *holder, const GUID *interfaceClass) {
    holder->Count = 0;
    holder->Capacity = 0;
    holder->Entries = nullptr;
    HDEVINFO set = interfaceClass ? SetupDiGetClassDevsA(interfaceClass, nullptr, nullptr,
                                                         DIGCF_PRESENT | DIGCF_DEVICEINTERFACE)
                                  : SetupDiGetClassDevsA(nullptr, nullptr, nullptr, DIGCF_PRESENT | DIGCF_ALLCLASSES);
    if (set == INVALID_HANDLE_VALUE) return FALSE;
    BOOL ok = TRUE;
    for (DWORD index = 0; ok; ++index) {
        if (interfaceClass) {
            SP_DEVICE_INTERFACE_DATA data;
            ZeroMemory(&data, sizeof data);
            data.cbSize = sizeof data;
            if (!SetupDiEnumDeviceInterfaces(set, nullptr, interfaceClass, index, &data)) break;
            ok = AddInterface(set, &data, holder);
        } else {
            // The slot is taken before the device is read, so the error checked after the loop
            // comes from the enumeration.
            DeviceListEntry *entry = NextEntry(holder);
            if (!entry) ok = FALSE;
            else if (!SetupDiEnumDeviceInfo(set, index, &entry->Device)) break;
            else ++holder->Count;
        }
    }
    // The enumeration must have ended at its end, not at an error.
    if (ok && GetLastError() != ERROR_NO_MORE_ITEMS) ok = FALSE;
    SetupDiDestroyDeviceInfoList(set);
    return ok;
}

// Frees the detail records before the array that points to them; the reset makes a second call
// harmless.
void FreeDeviceList(DeviceListHolder *holder) {
    auto *entries = static_cast<DeviceListEntry *>(holder->Entries);
    for (DWORD i = 0; entries && i < holder->Count; ++i)
        if (entries[i].Detail) HeapFree(GetProcessHeap(), 0, entries[i].Detail);
    if (entries) HeapFree(GetProcessHeap(), 0, entries);
    holder->Count = 0;
    holder->Capacity = 0;
    holder->Entries = nullptr;
}
