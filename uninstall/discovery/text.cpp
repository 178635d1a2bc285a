// Bounded text helpers of the discovery: joins that refuse what does not
// fit, ASCII case-insensitive comparisons as the registry and the file
// system compare names, and the list copies from the product record.
#include "uninstall/discovery/discovery_internal.h"

size_t TextLength(LPCSTR text) {
    size_t length = 0;
    if (text && FAILED(StringCchLengthA(text, STRSAFE_MAX_CCH, &length))) length = 0;
    return length;
}

BOOL JoinPath(LPSTR out, size_t size, LPCSTR a, LPCSTR b) {
    if (SUCCEEDED(StringCchPrintfA(out, size, "%s\\%s", a, b))) return TRUE;
    out[0] = '\0';
    return FALSE;
}

CHAR LowerChar(CHAR c) { return c >= 'A' && c <= 'Z' ? CHAR(c - 'A' + 'a') : c; }

void LowerText(LPSTR text) {
    for (; text && *text; ++text) *text = LowerChar(*text);
}

BOOL EqualNoCase(LPCSTR a, LPCSTR b) {
    for (; *a && *b; ++a, ++b)
        if (LowerChar(*a) != LowerChar(*b)) return FALSE;
    return *a == *b;
}

BOOL ContainsNoCase(LPCSTR text, LPCSTR part) {
    if (!text || !part) return FALSE;
    for (; *text; ++text) {
        size_t i = 0;
        while (part[i] && text[i] && LowerChar(text[i]) == LowerChar(part[i])) ++i;
        if (!part[i]) return TRUE;
    }
    return !*part;
}

LPCSTR LastBackslash(LPCSTR text) {
    LPCSTR last = nullptr;
    for (; text && *text; ++text)
        if (*text == '\\') last = text;
    return last;
}

void CopyIdEntries(ProductTextList from, UninstallListNode **to) {
    // An empty substring would be found in every hardware ID.
    for (; from && *from; ++from)
        if ((*from)[0]) AddListText(to, *from);
}

void CopyVidPidEntries(ProductTextList from, UninstallListNode **to) {
    DWORD vendor, product;
    BOOL hasProduct;
    for (; from && *from; ++from)
        if (ParseVidPidEntry(*from, &vendor, &product, &hasProduct)) AddListText(to, *from);
}
