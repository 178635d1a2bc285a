// kernel32's conversion of wide text to the ANSI code page. The stand-in's
// ANSI code page maps each byte to the UTF-16 unit of the same value, so a
// unit above 0xFF has no character there and becomes the default one.
#include "win32/win32.h"

int WINAPI WideCharToMultiByte(UINT CodePage, DWORD dwFlags, LPCWSTR lpWideCharStr, int cchWideChar,
                               LPSTR lpMultiByteStr, int cbMultiByte, LPCSTR lpDefaultChar, LPBOOL lpUsedDefaultChar) {
    sim::Win32 &w = sim::CurrentWin32();
    if (CodePage != CP_ACP || !lpWideCharStr || cchWideChar == 0 || cchWideChar < -1 || cbMultiByte < 0 ||
        (cbMultiByte > 0 && !lpMultiByteStr)) {
        w.LastError() = ERROR_INVALID_PARAMETER;
        return 0;
    }
    // -1: the text and its terminator.
    size_t units = 0;
    if (cchWideChar == -1) {
        while (lpWideCharStr[units]) ++units;
        ++units;
    } else {
        units = size_t(cchWideChar);
    }
    if (lpUsedDefaultChar) *lpUsedDefaultChar = FALSE;
    if (cbMultiByte == 0) return int(units);
    if (units > size_t(cbMultiByte)) {
        w.LastError() = ERROR_INSUFFICIENT_BUFFER;
        return 0;
    }
    const char fallback = lpDefaultChar ? lpDefaultChar[0] : '?';
    for (size_t i = 0; i < units; ++i) {
        char16_t unit = lpWideCharStr[i];
        if (unit > 0xFF) {
            lpMultiByteStr[i] = fallback;
            if (lpUsedDefaultChar) *lpUsedDefaultChar = TRUE;
        } else {
            lpMultiByteStr[i] = char(unit);
        }
    }
    return int(units);
}
