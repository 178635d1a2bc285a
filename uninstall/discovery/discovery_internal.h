// Helpers the discovery's files share: registry reads by path, bounded text
// joins and comparisons, the INF-name rules and the list copies.
#pragma once

#include "uninstall/discovery/discovery.h"

#define DISCOVERY_UNINSTALL_KEY "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall"

// An HKEY_LOCAL_MACHINE key opened for reading, or null.
HKEY OpenKeyRead(LPCSTR path);
// Reads a string value without closing the key.
BOOL QueryStringValue(HKEY key, LPCSTR valueName, LPSTR buffer, DWORD size);
// Opens the key at `path` and reads one string value.
BOOL ReadStringAt(LPCSTR path, LPCSTR valueName, LPSTR buffer, DWORD size);
// Does the open key have a subkey of that name (the installer's marker)?
BOOL HasSubkey(HKEY key, LPCSTR name);
// Is the driver key's ProviderName readable and other than "Microsoft"?
BOOL HasThirdPartyProvider(HKEY driverKey);
// The subkey names of the key at `path`.
BOOL ReadSubkeyNamesAt(LPCSTR path, UninstallListNode **list);

// out = a + '\' + b; false (and out empty) when it does not fit.
BOOL JoinPath(LPSTR out, size_t size, LPCSTR a, LPCSTR b);
size_t TextLength(LPCSTR text);
BOOL EqualNoCase(LPCSTR a, LPCSTR b);
CHAR LowerChar(CHAR c);
void LowerText(LPSTR text);
// Does `text` contain `part`, both compared lower-cased?
BOOL ContainsNoCase(LPCSTR text, LPCSTR part);
// The last '\' of the text, or null.
LPCSTR LastBackslash(LPCSTR text);

// A bare INF file name: no '\', '/', ':' or "..", ending in ".inf"; with
// `oemOnly`, also beginning with "oem" (the names the NT family gives the
// INF files it installs).
BOOL IsBareInfName(LPCSTR name, BOOL oemOnly);
// Puts the INF path on the list and, with `twin`, the same path with its
// ".inf" extension replaced by ".pnf".
void AddInfAndTwin(UninstallListNode **list, LPCSTR infPath, BOOL twin);
// Does one of the INF's models lines name a matching first hardware ID?
BOOL InfListsMatchingId(LPCSTR infPath, INT osCode, UninstallListNode *vidPidList, UninstallListNode *idList);
// The INF's [Strings] value `VORNOptions`, lower-cased; false when missing.
BOOL ReadInfOptions(LPCSTR infPath, LPSTR buffer, DWORD size);

// Copies a record list onto a context list; entries a matcher would
// misread (empty, or a malformed VID/PID) are dropped.
void CopyIdEntries(ProductTextList from, UninstallListNode **to);
void CopyVidPidEntries(ProductTextList from, UninstallListNode **to);

// Does the lower-cased ID hold the entry's "vid_XXXX[&pid_YYYY]" as tokens?
// False for a malformed entry.
BOOL IdHasVidPid(LPCSTR lowerId, LPCSTR entry);
// Four hex digits at the start of the text.
BOOL ReadHex4(LPCSTR text, DWORD *value);
