// Discovery on the Windows 95 family: the product's devices in the Enum
// tree (by ID under their enumerator, Root and SW; by VID/PID anywhere; by
// hardware ID on the PCI, product and, on Me, USB storage buses), the
// driver keys they name, the INF files of those drivers in "inf\other", and
// the SetupX "OEM Name" values of the product's INF files.
#include "uninstall/discovery/discovery_internal.h"

namespace {

#define WIN9X_CLASS_KEY "System\\CurrentControlSet\\Services\\Class"
#define OEM_NAME_KEY "Software\\Microsoft\\Windows\\CurrentVersion\\Setup\\SetupX\\INF\\OEM Name"
// A longer InfPath value reads as empty, so its driver key is still listed but no INF is.
#define INF_PATH_VALUE_MAX 128

// A Driver value names a key below the class root that will be deleted:
// only "<class>\<instance number>" is taken, never a class key itself.
BOOL IsDriverKeyName(LPCSTR name) {
    // "Net\0003" passes. "Net" has no backslash, "\0003" no class, "Net\" no number, and
    // "A\B\0003" has a second backslash before the last one, so all four are refused.
    LPCSTR slash = LastBackslash(name);
    if (!slash || slash == name || !slash[1]) return FALSE;
    for (LPCSTR p = name; p < slash; ++p)
        if (*p == '\\' || *p == '/') return FALSE;
    for (LPCSTR p = slash + 1; *p; ++p)
        if (*p < '0' || *p > '9') return FALSE;
    return TRUE;
}

// TRUE only when the value was read, has the "<class>\<number>" form and was accepted by the list;
// a missing Driver value is simply FALSE.
BOOL ReadDriverValue(LPCSTR keyPath, UninstallListNode **driverKeyList) {
    CHAR driver[UNINSTALL_TEXT_MAX];
    return ReadStringAt(keyPath, "Driver", driver, sizeof driver) && IsDriverKeyName(driver) &&
           AddListText(driverKeyList, driver);
}

// "VID_xxxx[&PID_yyyy]..." of a device key name, upper-cased as the Enum
// tree writes it; four hex digits each, as a VID/PID entry has them.
BOOL ReadDeviceKeyVidPid(LPCSTR name, DWORD *vendor, DWORD *product, BOOL *hasProduct) {
    *hasProduct = FALSE;
    if (!HasPrefixNoCase(name, "VID_") || !ReadHex4(name + 4, vendor)) return FALSE;
    // The four digits were read at offsets 4 to 7, so offset 8 is still inside the string or at
    // its terminator.
    LPCSTR rest = name + 8;
    // In "VID_1234&PID_5678&MI_00" the product's digits start 5 characters into the rest, and
    // skipping 9 lands on "&MI_00". If the digits are malformed the rest stays at "&PID_" and the
    // name counts as vendor only.
    if (HasPrefixNoCase(rest, "&PID_") && ReadHex4(rest + 5, product)) {
        *hasProduct = TRUE;
        rest += 9;
    }
    // The number must end here: "VID_12345" leaves "5" and is refused.
    return !*rest || *rest == '&';
}

BOOL EntryMatchesDevice(LPCSTR entry, DWORD vendor, DWORD product, BOOL hasProduct) {
    DWORD entryVendor, entryProduct;
    BOOL entryHasProduct;
    if (!ParseVidPidEntry(entry, &entryVendor, &entryProduct, &entryHasProduct) || entryVendor != vendor) return FALSE;
    // An entry without a product covers every device of its vendor; one with a product does not
    // match a device key that names none. The product is compared only after hasProduct, since it
    // may be unset otherwise.
    return !entryHasProduct || (hasProduct && entryProduct == product);
}

// On "inf\other" the family keeps the INF's own name; only a bare name is
// taken, in that directory.
void AddWin9xInf(UninstallContext *context, LPCSTR infPath) {
    CHAR path[UNINSTALL_PATH_MAX];
    if (IsBareInfName(infPath, FALSE) &&
        SUCCEEDED(StringCchPrintfA(path, sizeof path, "%s\\inf\\other\\%s", context->WindowsDirectory, infPath)))
        AddListText(&context->FileList, path);
}

}  // namespace

// Takes a device key, whose subkeys are its instances, and gathers the Driver value of each. TRUE
// means at least one driver key was added, not merely that instances exist.
BOOL CollectEnumDriverKeys(LPCSTR path, UninstallListNode **driverKeyList) {
    UninstallListNode *instances = nullptr;
    // The result can be ignored: a key that does not open leaves the list null and the loop does
    // not run. The reader closes the key itself.
    ReadSubkeyNamesAt(path, &instances);
    BOOL any = FALSE;
    CHAR instancePath[UNINSTALL_TEXT_MAX];
    for (UninstallListNode *i = instances; i; i = i->Next)
        if (JoinPath(instancePath, sizeof instancePath, path, i->Text) && ReadDriverValue(instancePath, driverKeyList))
            any = TRUE;
    FreeList(&instances);
    return any;
}

// Here the ID is itself an enumerator, so devices and instances lie two levels below it. TRUE
// means the key exists, even if no driver key was found.
BOOL CollectEnumeratorKey(LPCSTR id, UninstallContext *context) {
    CHAR path[UNINSTALL_TEXT_MAX], device[UNINSTALL_TEXT_MAX];
    if (!JoinPath(path, sizeof path, "Enum", id) || !KeyExists(path)) return FALSE;
    AddListText(&context->KeyList, path);
    UninstallListNode *devices = nullptr;
    ReadSubkeyNamesAt(path, &devices);
    for (UninstallListNode *d = devices; d; d = d->Next)
        if (JoinPath(device, sizeof device, path, d->Text)) CollectEnumDriverKeys(device, &context->DriverKeyList);
    FreeList(&devices);
    return TRUE;
}

// Here the ID is a device directly under the base, so its subkeys are already instances. FALSE can
// also come back after the key was listed, when no instance gave a driver key.
BOOL CollectEnumKeyUnder(LPCSTR base, LPCSTR id, UninstallContext *context) {
    CHAR path[UNINSTALL_TEXT_MAX];
    if (!JoinPath(path, sizeof path, base, id) || !KeyExists(path)) return FALSE;
    AddListText(&context->KeyList, path);
    return CollectEnumDriverKeys(path, &context->DriverKeyList);
}

BOOL CollectEnumByVidPid(UninstallContext *context) {
    UninstallListNode *enumerators = nullptr;
    ReadSubkeyNamesAt("Enum", &enumerators);
    BOOL any = FALSE;
    CHAR enumerator[UNINSTALL_TEXT_MAX], device[UNINSTALL_TEXT_MAX];
    for (UninstallListNode *x = enumerators; x; x = x->Next) {
        if (!JoinPath(enumerator, sizeof enumerator, "Enum", x->Text)) continue;
        UninstallListNode *devices = nullptr;
        ReadSubkeyNamesAt(enumerator, &devices);
        for (UninstallListNode *y = devices; y; y = y->Next) {
            DWORD vendor, product;
            BOOL hasProduct;
            if (!ReadDeviceKeyVidPid(y->Text, &vendor, &product, &hasProduct)) continue;
            for (UninstallListNode *e = context->VidPidList; e; e = e->Next) {
                if (!EntryMatchesDevice(e->Text, vendor, product, hasProduct)) continue;
                if (JoinPath(device, sizeof device, enumerator, y->Text)) {
                    AddListText(&context->KeyList, device);
                    if (CollectEnumDriverKeys(device, &context->DriverKeyList)) any = TRUE;
                }
                // One matching entry is enough; going on would list the same device again for each
                // further entry that fits it.
                break;
            }
        }
        FreeList(&devices);
    }
    FreeList(&enumerators);
    return any;
}

// Driver keys are taken only from instances whose HardwareId matches; an instance whose value is
// missing or too long is passed over.
BOOL CollectHardwareIdMatches(LPCSTR devicePath, UninstallListNode *idList, UninstallListNode **driverKeyList) {
    UninstallListNode *instances = nullptr;
    ReadSubkeyNamesAt(devicePath, &instances);
    BOOL any = FALSE;
    CHAR path[UNINSTALL_TEXT_MAX], hardwareId[UNINSTALL_TEXT_MAX];
    for (UninstallListNode *i = instances; i; i = i->Next) {
        if (!JoinPath(path, sizeof path, devicePath, i->Text) ||
            !ReadStringAt(path, "HardwareId", hardwareId, sizeof hardwareId) ||
            !MatchHardwareId(hardwareId, nullptr, idList))
            continue;
        // Set before the Driver value is tried, so a matching device without a driver is still
        // reported and its key listed by the caller.
        any = TRUE;
        ReadDriverValue(path, driverKeyList);
    }
    FreeList(&instances);
    return any;
}

BOOL CollectBusDevices(LPCSTR enumeratorPath, UninstallContext *context) {
    UninstallListNode *devices = nullptr;
    ReadSubkeyNamesAt(enumeratorPath, &devices);
    BOOL any = FALSE;
    CHAR path[UNINSTALL_TEXT_MAX];
    for (UninstallListNode *s = devices; s; s = s->Next) {
        if (!JoinPath(path, sizeof path, enumeratorPath, s->Text) ||
            !CollectHardwareIdMatches(path, context->IdList, &context->DriverKeyList))
            continue;
        // One matching instance puts the whole device key on the list, including its other
        // instances.
        AddListText(&context->KeyList, path);
        any = TRUE;
    }
    FreeList(&devices);
    return any;
}

// Works from the driver keys the other searches gathered, so it has to run after them.
BOOL CollectWin9xDriverInfs(UninstallContext *context) {
    BOOL any = FALSE;
    CHAR path[UNINSTALL_TEXT_MAX], infPath[INF_PATH_VALUE_MAX];
    for (UninstallListNode *d = context->DriverKeyList; d; d = d->Next) {
        if (!JoinPath(path, sizeof path, WIN9X_CLASS_KEY, d->Text)) continue;
        // The driver key goes whatever its INF is.
        AddListText(&context->KeyList, path);
        HKEY key = OpenKeyRead(path);
        if (!key) continue;
        // The result is not needed: a failed read leaves infPath empty, which the test below
        // relies on.
        QueryStringValue(key, "InfPath", infPath, sizeof infPath);
        // Either the product's GUID as a subkey or a provider other than Microsoft lets the INF be
        // taken; a missing ProviderName does not count as third party. Both tests need the key
        // still open.
        BOOL taken = HasSubkey(key, context->Record->ProductGuid) || HasThirdPartyProvider(key);
        RegCloseKey(key);
        if (!taken) continue;
        any = TRUE;
        if (infPath[0]) AddWin9xInf(context, infPath);
    }
    return any;
}

void CollectOemNameValues(UninstallContext *context) {
    LPCSTR prefix = context->Record->FilePrefix;
    // An empty prefix would be found in every name and put all the values on the list.
    if (!prefix || !prefix[0]) return;
    HKEY key = OpenKeyRead(OEM_NAME_KEY);
    if (!key) return;
    CHAR name[UNINSTALL_TEXT_MAX];
    for (DWORD index = 0;; ++index) {
        // Reset on each pass, because the call overwrites it with the length of the name it
        // returned.
        DWORD length = sizeof name;
        if (RegEnumValueA(key, index, name, &length, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
        if (length >= sizeof name) break;
        name[length] = '\0';
        // The lower-cased name still denotes the same value, since the registry ignores case in
        // value names.
        LowerText(name);
        if (ContainsNoCase(name, prefix)) AddListValue(&context->ValueList, OEM_NAME_KEY, name);
    }
    RegCloseKey(key);
}

void FindWin9xDevicesAndInfs(UninstallContext *context) {
    for (UninstallListNode *id = context->IdList; id; id = id->Next) {
        CollectEnumeratorKey(id->Text, context);
        CollectEnumKeyUnder("Enum\\Root", id->Text, context);
        CollectEnumKeyUnder("Enum\\SW", id->Text, context);
    }
    CollectEnumByVidPid(context);
    CollectOemNameValues(context);
    // Code 5 is given for version 4.90 and also for 4.10 with build 3000.
    if (context->OsCode == 5) CollectBusDevices("Enum\\USBSTOR", context);
    CollectBusDevices("Enum\\PCI", context);
    CollectBusDevices("Enum\\VORNQXA", context);
    // Last, once every search above has added its driver keys to the list it walks.
    CollectWin9xDriverInfs(context);
}
