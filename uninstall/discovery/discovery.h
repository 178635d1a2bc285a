// Discovery of the installation: what the frame and the removal call, and
// the searches they are built from. Discovery only reads; every failure
// inside it leaves the item absent.
#pragma once

#include "uninstall/main/uninstall_context.h"

// Fills the context's lists and paths; may scan further switches from the
// product key. Always 0.
INT CollectUninstallItems(UninstallContext *context);
// True when the product key was opened.
BOOL ReadProductRegistration(UninstallContext *context);

// --- NT family ---
void FindNtDevicesAndInfs(UninstallContext *context);
BOOL CollectOemInfsOfDrivers(UninstallListNode *deviceList, LPCSTR windowsDirectory, LPCSTR markerName,
                             UninstallListNode **fileList);
BOOL ScanInfDirectory(UninstallListNode *vidPidList, UninstallListNode *idList, LPCSTR infDirectory, INT osCode,
                      UninstallListNode **fileList, BOOL skipValidation);
BOOL IsInfUninstallable(LPCSTR infPath, INT osCode);
// The models sections of the INF's [Manufacturer] lines, each with the
// decoration for the running platform where the INF has one.
BOOL ReadManufacturerSections(LPCSTR infPath, INT osCode, UninstallListNode **list);
BOOL FindDriverServices(UninstallContext *context);

// --- Windows 95 family ---
BOOL CollectEnumDriverKeys(LPCSTR path, UninstallListNode **driverKeyList);
BOOL CollectEnumeratorKey(LPCSTR id, UninstallContext *context);
BOOL CollectEnumKeyUnder(LPCSTR base, LPCSTR id, UninstallContext *context);
BOOL CollectEnumByVidPid(UninstallContext *context);
BOOL CollectHardwareIdMatches(LPCSTR devicePath, UninstallListNode *idList, UninstallListNode **driverKeyList);
BOOL CollectBusDevices(LPCSTR enumeratorPath, UninstallContext *context);
BOOL CollectWin9xDriverInfs(UninstallContext *context);
void CollectOemNameValues(UninstallContext *context);
void FindWin9xDevicesAndInfs(UninstallContext *context);

// --- device properties, also for the removal ---
// The first ID of the device's hardware-ID list, as a list text.
BOOL ReadFirstHardwareId(HDEVINFO set, SP_DEVINFO_DATA *device, LPSTR id, size_t size);
// The device's driver-key name ("{class GUID}\\NNNN").
BOOL ReadDriverKeyName(HDEVINFO set, SP_DEVINFO_DATA *device, LPSTR name, DWORD size);
// The next device of the set from *index on whose first hardware ID is the
// product's; *index is left after it.
BOOL NextMatchingDevice(HDEVINFO set, DWORD *index, SP_DEVINFO_DATA *device, const UninstallContext *context);

// --- matchers ---
BOOL MatchHardwareId(LPCSTR text, UninstallListNode *vidPidList, UninstallListNode *idList);
// A VID/PID entry: four hex digits, optionally '/' and four hex digits.
BOOL ParseVidPidEntry(LPCSTR entry, DWORD *vendor, DWORD *product, BOOL *hasProduct);
BOOL ParseGuidText(LPCSTR text, GUID *guid);

// --- pre-checks of the frame ---
BOOL FindCompatibleDriver(UninstallListNode *vidPidList, INT osCode);

// Present devices (of an interface class, with their interface detail
// records, or all): the frame only counts them.
struct DeviceListEntry {
    SP_DEVINFO_DATA Device;
    PSP_DEVICE_INTERFACE_DETAIL_DATA_A Detail;  // interface lists only
};
struct DeviceListHolder {
    DWORD Count;
    DWORD Capacity;
    void *Entries;  // DeviceListEntry[Capacity]
};
BOOL BuildDeviceList(DeviceListHolder *holder, const GUID *interfaceClass);
void FreeDeviceList(DeviceListHolder *holder);

// --- registry helpers, also for the removal ---
// Lists the subkey names of an open key (at the head, so in reverse order)
// until the enumeration fails; closes the key; true when one was read.
BOOL ReadSubkeyNames(HKEY key, UninstallListNode **list);
// Reads a string value into the buffer (empty when missing, not a string or
// too long); closes the key; true when one was read.
BOOL ReadStringValue(LPCSTR valueName, LPSTR buffer, DWORD size, HKEY key);
BOOL KeyExists(LPCSTR path);
