// Media Center's telephony notifications off for every user: each real user
// hive loaded under \Registry\User that already has Media Center's key gets
// EnableTelephonyNotifications 0. Class hives and the service accounts' hives
// are no users, and a hive without the key has no Media Center to quiet, so
// nothing is written or created there.
#include "bus/fixes/system_fixes.h"

namespace {

constexpr ULONG kEnumerationBytes = 512;

const WCHAR kUsers[] = KM_WTEXT("\\Registry\\User");
const WCHAR kMediaCenterBelowUser[] = KM_WTEXT("Software\\Microsoft\\Windows\\CurrentVersion\\Media Center");
// The default profile, LocalSystem, LocalService and NetworkService.
const WCHAR *const kServiceHives[] = {KM_WTEXT(".DEFAULT"), KM_WTEXT("S-1-5-18"), KM_WTEXT("S-1-5-19"),
                                      KM_WTEXT("S-1-5-20")};

BOOLEAN SameName(const UNICODE_STRING *name, const WCHAR *text) {
    UNICODE_STRING other;
    RtlInitUnicodeString(&other, text);
    return RtlEqualUnicodeString(name, &other, TRUE);
}

// A security identifier's text: "S-1-" and then digits and dashes only.
BOOLEAN IsSidText(const UNICODE_STRING *name) {
    const WCHAR prefix[] = KM_WTEXT("S-1-");
    const ULONG prefixChars = sizeof prefix / sizeof(WCHAR) - 1;
    const ULONG chars = name->Length / sizeof(WCHAR);
    if (chars <= prefixChars) return FALSE;
    for (ULONG i = 0; i < prefixChars; ++i)
        if (RtlUpcaseUnicodeChar(name->Buffer[i]) != prefix[i]) return FALSE;
    for (ULONG i = prefixChars; i < chars; ++i) {
        const WCHAR c = name->Buffer[i];
        if (!((c >= '0' && c <= '9') || c == '-')) return FALSE;
    }
    return TRUE;
}

// A user account's own hive, named by its SID: not a service account's,
// and neither a per-user class hive ("<SID>_Classes") nor anything else
// loaded there. The uninstaller restores the record in exactly these.
BOOLEAN IsUserHive(const UNICODE_STRING *name) {
    for (ULONG k = 0; k < sizeof kServiceHives / sizeof kServiceHives[0]; ++k)
        if (SameName(name, kServiceHives[k])) return FALSE;
    return IsSidText(name);
}

// The subkey name of one enumeration record, when the record is whole.
BOOLEAN RecordName(const KEY_BASIC_INFORMATION *info, ULONG written, UNICODE_STRING *name) {
    const ULONG fixed = (ULONG)FIELD_OFFSET(KEY_BASIC_INFORMATION, Name);
    if (written < fixed || written > kEnumerationBytes) return FALSE;
    if (info->NameLength == 0 || info->NameLength % sizeof(WCHAR) != 0 || info->NameLength > written - fixed)
        return FALSE;
    name->Buffer = (PWSTR)info->Name;
    name->Length = (USHORT)info->NameLength;
    name->MaximumLength = (USHORT)info->NameLength;
    return TRUE;
}

// One user: STATUS_OBJECT_NAME_NOT_FOUND when the hive has no Media Center.
NTSTATUS DisableForUser(PDEVICE_OBJECT bus, const UNICODE_STRING *user) {
    UNICODE_STRING path = {0, 0, NULL};
    NTSTATUS status = VORNUSB_FormatStringWith(&path, TRUE, KM_WTEXT("%lb\\%lb\\%ls"), kUsers,
                                               (ULONG)(sizeof kUsers / sizeof(WCHAR) - 1), user->Buffer,
                                               (ULONG)(user->Length / sizeof(WCHAR)), kMediaCenterBelowUser);
    if (NT_SUCCESS(status)) {
        status = RtlCheckRegistryKey(RTL_REGISTRY_ABSOLUTE, path.Buffer);
        if (NT_SUCCESS(status))
            status = VORNBUS_WriteSystemSetting(bus, path.Buffer, KM_WTEXT("EnableTelephonyNotifications"),
                                                REG_DWORD, 0);
    }
    VORNUSB_FreeString(&path);
    return status;
}

}  // namespace

NTSTATUS VORNBUS_DisableUserTelephonyNotifications(PDEVICE_OBJECT bus) {
    KEY_BASIC_INFORMATION *info =
        (KEY_BASIC_INFORMATION *)ExAllocatePoolWithTag(NonPagedPool, kEnumerationBytes, VORNUSB_TAG_STRINGS);
    if (info == NULL) return STATUS_INSUFFICIENT_RESOURCES;
    UNICODE_STRING usersName;
    RtlInitUnicodeString(&usersName, kUsers);
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &usersName, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, NULL, NULL);
    HANDLE users = NULL;
    NTSTATUS status = ZwOpenKey(&users, KEY_READ, &attributes);
    if (!NT_SUCCESS(status)) {
        ExFreePool(info);
        return status;
    }
    ULONG written = 0;
    ULONG successes = 0;
    for (ULONG index = 0;; ++index) {
        RtlZeroMemory(info, kEnumerationBytes);
        status = ZwEnumerateKey(users, index, KeyBasicInformation, info, kEnumerationBytes, &written);
        if (!NT_SUCCESS(status)) break;
        UNICODE_STRING user;
        if (!RecordName(info, written, &user) || !IsUserHive(&user)) continue;
        if (NT_SUCCESS(DisableForUser(bus, &user))) ++successes;
    }
    ZwClose(users);
    ExFreePool(info);
    return successes != 0 ? STATUS_SUCCESS : status;
}
