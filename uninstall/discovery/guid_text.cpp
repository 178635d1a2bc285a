// The GUID text parser: "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" exactly.
#include "uninstall/discovery/discovery_internal.h"

namespace {

// Stops at the first character that is no hex digit, the terminator included, and then leaves
// *value alone. "1f" gives 1 * 16 + 15 = 31.
BOOL ReadHex(LPCSTR text, int digits, DWORD *value) {
    DWORD v = 0;
    for (int i = 0; i < digits; ++i) {
        CHAR c = LowerChar(text[i]);
        DWORD digit;
        if (c >= '0' && c <= '9') digit = DWORD(c - '0');
        else if (c >= 'a' && c <= 'f') digit = DWORD(c - 'a' + 10);
        else return FALSE;
        v = v * 16 + digit;
    }
    *value = v;
    return TRUE;
}

}  // namespace

BOOL ParseGuidText(LPCSTR text, GUID *guid) {
    // The length is checked before the fixed positions are read: 32 digits, four hyphens and two
    // braces make 38.
    if (!text || !guid || TextLength(text) != 38 || text[0] != '{' || text[37] != '}' || text[9] != '-' ||
        text[14] != '-' || text[19] != '-' || text[24] != '-')
        return FALSE;
    DWORD data1, data2, data3, byte;
    if (!ReadHex(text + 1, 8, &data1) || !ReadHex(text + 10, 4, &data2) || !ReadHex(text + 15, 4, &data3))
        return FALSE;
    // Filled locally, so a bad digit late in the text leaves the caller's GUID unchanged.
    GUID parsed;
    parsed.Data1 = data1;
    parsed.Data2 = WORD(data2);
    parsed.Data3 = WORD(data3);
    // Two bytes before the last '-', six after it.
    static const int kBytePositions[8] = {20, 22, 25, 27, 29, 31, 33, 35};
    // Position 24 is skipped because it holds the last hyphen.
    for (int i = 0; i < 8; ++i) {
        if (!ReadHex(text + kBytePositions[i], 2, &byte)) return FALSE;
        parsed.Data4[i] = BYTE(byte);
    }
    *guid = parsed;
    return TRUE;
}
