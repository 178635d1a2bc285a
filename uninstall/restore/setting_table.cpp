// The settings the bus driver's fixes write, and the record-name parser.
// The record lives in a driver key, so its names are outside input: only
// this table's settings are ever overwritten or deleted, and a per-user
// one only in a single user's own hive.
#include "uninstall/discovery/discovery_internal.h"
#include "uninstall/restore/recorded_settings.h"

namespace {

struct FixSetting {
    BOOL PerUser;
    LPCSTR KeyPath;  // below HKEY_LOCAL_MACHINE, or below the user's SID
    LPCSTR ValueName;
    DWORD Type;
    DWORD OtherType;  // a second form, or REG_NONE
};

const FixSetting kFixSettings[] = {
    {FALSE, "System\\CurrentControlSet\\Services\\VxD\\MSTCP", "DefaultRcvWindow", REG_SZ, REG_DWORD},
    {FALSE, "System\\CurrentControlSet\\Services\\Tcpip\\Parameters", "GlobalMaxTcpWindowSize", REG_DWORD, REG_NONE},
    {FALSE, "System\\CurrentControlSet\\Services\\Tcpip\\Parameters", "TcpWindowSize", REG_DWORD, REG_NONE},
    {FALSE, "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Media Center\\Service", "UseTelephony", REG_DWORD,
     REG_NONE},
    {TRUE, "Software\\Microsoft\\Windows\\CurrentVersion\\Media Center", "EnableTelephonyNotifications", REG_DWORD,
     REG_NONE},
};

// LocalSystem, LocalService and NetworkService.
const LPCSTR kServiceAccounts[] = {"S-1-5-18", "S-1-5-19", "S-1-5-20"};

// A user account's own hive, named by its SID ("S-1-" and digits and
// dashes), as the driver picks them: not ".DEFAULT", a "_Classes" hive or
// a service account's.
BOOL IsUserSid(LPCSTR text, size_t length) {
    if (length < 5 || !HasPrefixNoCase(text, "S-1-")) return FALSE;
    for (size_t i = 4; i < length; ++i)
        if (!((text[i] >= '0' && text[i] <= '9') || text[i] == '-')) return FALSE;
    for (LPCSTR service : kServiceAccounts)
        if (length == TextLength(service) && HasPrefixNoCase(text, service)) return FALSE;
    return TRUE;
}

BOOL MatchesKey(const FixSetting &fix, LPCSTR keyPath) {
    if (!fix.PerUser) return EqualNoCase(keyPath, fix.KeyPath);
    LPCSTR slash = strchr(keyPath, '\\');
    return slash && IsUserSid(keyPath, size_t(slash - keyPath)) && EqualNoCase(slash + 1, fix.KeyPath);
}

// The fixes write a REG_DWORD of 4 bytes or the decimal text of a number.
BOOL IsWrittenForm(DWORD type, DWORD size) {
    if (type == REG_DWORD) return size == 4;
    return type == REG_SZ && size >= 1 && size <= 11;
}


BOOL CopyPart(LPSTR out, LPCSTR from, size_t length) {
    if (length == 0 || length >= RECORDED_KEY_PATH_MAX) return FALSE;
    memcpy(out, from, length);
    out[length] = '\0';
    return TRUE;
}

}  // namespace

DWORD ParseRecordName(LPCSTR recordName, RecordedSetting *out) {
    if (!recordName || !HasPrefixNoCase(recordName, "\\Registry\\")) return ERROR_PATH_NOT_FOUND;
    LPCSTR root = recordName + 10;
    LPCSTR rootEnd = strchr(root, '\\');
    if (!rootEnd) return ERROR_PATH_NOT_FOUND;
    size_t rootLength = size_t(rootEnd - root);
    if (rootLength == 7 && HasPrefixNoCase(root, "Machine"))
        out->Root = HKEY_LOCAL_MACHINE;
    else if (rootLength == 4 && HasPrefixNoCase(root, "User"))
        out->Root = HKEY_USERS;
    else
        return ERROR_PATH_NOT_FOUND;
    LPCSTR rest = rootEnd + 1;
    LPCSTR last = LastBackslash(rest);
    if (!last || !CopyPart(out->KeyPath, rest, size_t(last - rest)) ||
        !CopyPart(out->ValueName, last + 1, TextLength(last + 1)))
        return ERROR_PATH_NOT_FOUND;
    return ERROR_SUCCESS;
}

BOOL IsRecordableSetting(const RecordedSetting *setting, DWORD newType, DWORD newSize, BOOL hasOld, DWORD oldSize) {
    // The old value is recorded as the setting held it, whatever its type,
    // up to the size the driver records; it is only ever written back to
    // the setting it came from.
    if (!IsWrittenForm(newType, newSize) || (hasOld && oldSize > RECORDED_DATA_MAX)) return FALSE;
    for (const FixSetting &fix : kFixSettings) {
        if (fix.PerUser != (setting->Root == HKEY_USERS)) continue;
        if (!MatchesKey(fix, setting->KeyPath) || !EqualNoCase(setting->ValueName, fix.ValueName)) continue;
        return newType == fix.Type || newType == fix.OtherType;
    }
    return FALSE;
}
