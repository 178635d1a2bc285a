// strsafe.h's bounded copy, concatenation, length and formatting, as
// documented: the destination is always terminated, and a result that does
// not fit is cut and reported with STRSAFE_E_INSUFFICIENT_BUFFER.
#include <cstdio>
#include <cstring>

#include "um/um.h"

HRESULT StringCchLengthA(LPCSTR psz, size_t cchMax, size_t *pcchLength) {
    if (!psz || cchMax == 0 || cchMax > STRSAFE_MAX_CCH) {
        if (pcchLength) *pcchLength = 0;
        return STRSAFE_E_INVALID_PARAMETER;
    }
    size_t n = strnlen(psz, cchMax);
    if (n == cchMax) {
        if (pcchLength) *pcchLength = 0;
        return STRSAFE_E_INVALID_PARAMETER;
    }
    if (pcchLength) *pcchLength = n;
    return S_OK;
}

HRESULT StringCchCopyA(LPSTR pszDest, size_t cchDest, LPCSTR pszSrc) {
    if (!pszDest || cchDest == 0 || cchDest > STRSAFE_MAX_CCH) return STRSAFE_E_INVALID_PARAMETER;
    size_t i = 0;
    for (; i + 1 < cchDest && pszSrc[i]; ++i) pszDest[i] = pszSrc[i];
    pszDest[i] = '\0';
    return pszSrc[i] ? STRSAFE_E_INSUFFICIENT_BUFFER : S_OK;
}

HRESULT StringCchCatA(LPSTR pszDest, size_t cchDest, LPCSTR pszSrc) {
    if (!pszDest || cchDest == 0 || cchDest > STRSAFE_MAX_CCH) return STRSAFE_E_INVALID_PARAMETER;
    size_t used = strnlen(pszDest, cchDest);
    if (used == cchDest) return STRSAFE_E_INVALID_PARAMETER;
    return StringCchCopyA(pszDest + used, cchDest - used, pszSrc);
}

HRESULT StringCchVPrintfA(LPSTR pszDest, size_t cchDest, LPCSTR pszFormat, va_list argList) {
    if (!pszDest || cchDest == 0 || cchDest > STRSAFE_MAX_CCH) return STRSAFE_E_INVALID_PARAMETER;
    int n = vsnprintf(pszDest, cchDest, pszFormat, argList);
    if (n < 0) {
        pszDest[0] = '\0';
        return STRSAFE_E_INVALID_PARAMETER;
    }
    return size_t(n) >= cchDest ? STRSAFE_E_INSUFFICIENT_BUFFER : S_OK;
}

HRESULT StringCchPrintfA(LPSTR pszDest, size_t cchDest, LPCSTR pszFormat, ...) {
    va_list args;
    va_start(args, pszFormat);
    HRESULT hr = StringCchVPrintfA(pszDest, cchDest, pszFormat, args);
    va_end(args);
    return hr;
}
