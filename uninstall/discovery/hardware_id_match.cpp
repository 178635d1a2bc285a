// The hardware-ID matcher every search shares, and the strict reading of a
// VID/PID entry. An entry names a vendor, or a vendor and a product, each
// as four hex digits; in an ID it must stand as whole "vid_XXXX" and
// "pid_YYYY" tokens, so a short or empty entry never widens to a whole
// vendor or to every USB device.
#include "uninstall/discovery/discovery_internal.h"

namespace {

INT HexValue(CHAR c) {
    if (c >= '0' && c <= '9') return c - '0';
    c = LowerChar(c);
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

BOOL IsTokenStart(LPCSTR text, LPCSTR at) { return at == text || at[-1] == '\\' || at[-1] == '&'; }
BOOL IsTokenEnd(CHAR c) { return c == '\0' || c == '&' || c == '\\'; }

// Is `token` in the lower-cased ID, bounded by '&', '\' or the ends?
BOOL HasToken(LPCSTR id, LPCSTR token) {
    size_t length = TextLength(token);
    for (LPCSTR at = id; *at; ++at) {
        size_t i = 0;
        while (i < length && at[i] == token[i]) ++i;
        if (i == length && IsTokenStart(id, at) && IsTokenEnd(at[length])) return TRUE;
    }
    return FALSE;
}

}  // namespace

// Four hex digits; stops at the first other character, the end included.
BOOL ReadHex4(LPCSTR text, DWORD *value) {
    DWORD v = 0;
    for (int i = 0; i < 4; ++i) {
        INT digit = HexValue(text[i]);
        if (digit < 0) return FALSE;
        v = v * 16 + DWORD(digit);
    }
    *value = v;
    return TRUE;
}

BOOL ParseVidPidEntry(LPCSTR entry, DWORD *vendor, DWORD *product, BOOL *hasProduct) {
    if (!entry) return FALSE;
    size_t length = TextLength(entry);
    *hasProduct = FALSE;
    *product = 0;
    if (length == 4) return ReadHex4(entry, vendor);
    if (length != 9 || entry[4] != '/') return FALSE;
    *hasProduct = TRUE;
    return ReadHex4(entry, vendor) && ReadHex4(entry + 5, product);
}

// The ID's text as "vid_xxxx" or "vid_xxxx&pid_yyyy" of one entry.
BOOL VidPidToken(LPCSTR entry, LPSTR token, size_t size) {
    DWORD vendor, product;
    BOOL hasProduct;
    if (!ParseVidPidEntry(entry, &vendor, &product, &hasProduct)) return FALSE;
    HRESULT hr = hasProduct ? StringCchPrintfA(token, size, "vid_%04x&pid_%04x", vendor, product)
                            : StringCchPrintfA(token, size, "vid_%04x", vendor);
    return SUCCEEDED(hr);
}

BOOL IdHasVidPid(LPCSTR lowerId, LPCSTR entry) {
    CHAR token[32];
    return VidPidToken(entry, token, sizeof token) && HasToken(lowerId, token);
}

BOOL MatchHardwareId(LPCSTR text, UninstallListNode *vidPidList, UninstallListNode *idList) {
    if (!text) return FALSE;
    CHAR id[UNINSTALL_TEXT_MAX];
    StringCchCopyA(id, sizeof id, text);  // an ID that does not fit is compared by its first part
    LowerText(id);
    for (UninstallListNode *n = vidPidList; n; n = n->Next)
        if (IdHasVidPid(id, n->Text)) return TRUE;
    for (UninstallListNode *n = idList; n; n = n->Next)
        if (n->Text[0] && ContainsNoCase(id, n->Text)) return TRUE;
    return FALSE;
}
