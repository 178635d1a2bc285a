// advapi32's SID, ACL and security-descriptor helpers and the process token:
// group membership as CheckTokenMembership reports it (only enabled groups
// count), the group list, and privileges with their enabling recorded.
#include <cstring>

#include "win32/key_security.h"
#include "win32/win32.h"

using sim::CurrentWin32;
using sim::Win32;

namespace {

struct KnownPrivilege {
    const char *name;
    DWORD luid;
};
// The LUIDs Windows gives these privileges.
const KnownPrivilege kPrivileges[] = {
    {SE_BACKUP_NAME, 17},
    {SE_RESTORE_NAME, 18},
    {SE_SHUTDOWN_NAME, 19},
};

size_t SidBytes(PSID sid) { return 8 + 4 * size_t(static_cast<const SID *>(sid)->SubAuthorityCount); }

}  // namespace

BOOL WINAPI AllocateAndInitializeSid(PSID_IDENTIFIER_AUTHORITY pIdentifierAuthority, BYTE nSubAuthorityCount,
                                     DWORD s0, DWORD s1, DWORD s2, DWORD s3, DWORD s4, DWORD s5, DWORD s6, DWORD s7,
                                     PSID *pSid) {
    Win32 &w = CurrentWin32();
    if (!pIdentifierAuthority || !pSid || nSubAuthorityCount == 0 || nSubAuthorityCount > 8) {
        w.LastError() = ERROR_INVALID_PARAMETER;
        return FALSE;
    }
    auto *sid = static_cast<SID *>(w.Allocate(8 + 4 * size_t(nSubAuthorityCount), true));
    sid->Revision = SID_REVISION;
    sid->SubAuthorityCount = nSubAuthorityCount;
    sid->IdentifierAuthority = *pIdentifierAuthority;
    const DWORD subs[8] = {s0, s1, s2, s3, s4, s5, s6, s7};
    memcpy(sid->SubAuthority, subs, 4 * size_t(nSubAuthorityCount));
    *pSid = sid;
    return TRUE;
}

PVOID WINAPI FreeSid(PSID pSid) {
    if (pSid) CurrentWin32().Release(pSid);
    return nullptr;
}

BOOL WINAPI IsValidSid(PSID pSid) {
    auto *sid = static_cast<const SID *>(pSid);
    return sid && sid->Revision == SID_REVISION && sid->SubAuthorityCount <= SID_MAX_SUB_AUTHORITIES;
}

DWORD WINAPI GetLengthSid(PSID pSid) { return IsValidSid(pSid) ? DWORD(SidBytes(pSid)) : 0; }

BOOL WINAPI EqualSid(PSID pSid1, PSID pSid2) {
    if (!IsValidSid(pSid1) || !IsValidSid(pSid2)) return FALSE;
    return SidBytes(pSid1) == SidBytes(pSid2) && memcmp(pSid1, pSid2, SidBytes(pSid1)) == 0;
}

BOOL WINAPI InitializeAcl(PACL pAcl, DWORD nAclLength, DWORD dwAclRevision) {
    if (!pAcl || nAclLength < sizeof(ACL) || nAclLength > 0xFFFF || dwAclRevision != ACL_REVISION) {
        CurrentWin32().LastError() = ERROR_INVALID_PARAMETER;
        return FALSE;
    }
    memset(pAcl, 0, sizeof(ACL));
    pAcl->AclRevision = BYTE(dwAclRevision);
    pAcl->AclSize = WORD(nAclLength & ~3u);
    return TRUE;
}

BOOL WINAPI AddAccessAllowedAce(PACL pAcl, DWORD dwAceRevision, DWORD AccessMask, PSID pSid) {
    Win32 &w = CurrentWin32();
    if (!pAcl || !IsValidSid(pSid)) {
        w.LastError() = ERROR_INVALID_PARAMETER;
        return FALSE;
    }
    // The next free place is after the entries already in the list.
    auto *base = reinterpret_cast<uint8_t *>(pAcl);
    size_t at = sizeof(ACL);
    for (WORD i = 0; i < pAcl->AceCount; ++i) at += reinterpret_cast<ACE_HEADER *>(base + at)->AceSize;
    size_t size = 8 + SidBytes(pSid);
    if (at + size > pAcl->AclSize) {
        w.LastError() = ERROR_INSUFFICIENT_BUFFER;
        return FALSE;
    }
    ACE_HEADER h{ACCESS_ALLOWED_ACE_TYPE, 0, WORD(size)};
    memcpy(base + at, &h, sizeof h);
    memcpy(base + at + 4, &AccessMask, 4);
    memcpy(base + at + 8, pSid, SidBytes(pSid));
    pAcl->AceCount++;
    return TRUE;
}

BOOL WINAPI InitializeSecurityDescriptor(PSECURITY_DESCRIPTOR pSecurityDescriptor, DWORD dwRevision) {
    if (!pSecurityDescriptor || dwRevision != SECURITY_DESCRIPTOR_REVISION) {
        CurrentWin32().LastError() = ERROR_INVALID_PARAMETER;
        return FALSE;
    }
    memset(pSecurityDescriptor, 0, sizeof(SECURITY_DESCRIPTOR));
    static_cast<SECURITY_DESCRIPTOR *>(pSecurityDescriptor)->Revision = SECURITY_DESCRIPTOR_REVISION;
    return TRUE;
}

BOOL WINAPI SetSecurityDescriptorDacl(PSECURITY_DESCRIPTOR pSecurityDescriptor, BOOL bDaclPresent, PACL pDacl,
                                      BOOL bDaclDefaulted) {
    auto *sd = static_cast<SECURITY_DESCRIPTOR *>(pSecurityDescriptor);
    if (!sd || (sd->Control & SE_SELF_RELATIVE)) {
        CurrentWin32().LastError() = ERROR_INVALID_SECURITY_DESCR;
        return FALSE;
    }
    sd->Control = WORD(sd->Control & ~(SE_DACL_PRESENT | SE_DACL_DEFAULTED));
    if (bDaclPresent) sd->Control |= SE_DACL_PRESENT;
    if (bDaclPresent && bDaclDefaulted) sd->Control |= SE_DACL_DEFAULTED;
    sd->Dacl = bDaclPresent ? pDacl : nullptr;
    return TRUE;
}

BOOL WINAPI GetSecurityDescriptorDacl(PSECURITY_DESCRIPTOR pSecurityDescriptor, LPBOOL lpbDaclPresent, PACL *pDacl,
                                      LPBOOL lpbDaclDefaulted) {
    auto *sd = static_cast<SECURITY_DESCRIPTOR *>(pSecurityDescriptor);
    if (!sd || !lpbDaclPresent || !pDacl || !lpbDaclDefaulted) return FALSE;
    *lpbDaclPresent = (sd->Control & SE_DACL_PRESENT) != 0;
    *lpbDaclDefaulted = (sd->Control & SE_DACL_DEFAULTED) != 0;
    if (!*lpbDaclPresent) {
        *pDacl = nullptr;
    } else if (sd->Control & SE_SELF_RELATIVE) {
        DWORD off = static_cast<SECURITY_DESCRIPTOR_RELATIVE *>(pSecurityDescriptor)->Dacl;
        *pDacl = off ? reinterpret_cast<PACL>(static_cast<uint8_t *>(pSecurityDescriptor) + off) : nullptr;
    } else {
        *pDacl = sd->Dacl;
    }
    return TRUE;
}

BOOL WINAPI OpenProcessToken(HANDLE ProcessHandle, DWORD DesiredAccess, PHANDLE TokenHandle) {
    Win32 &w = CurrentWin32();
    if (ProcessHandle != GetCurrentProcess() || !TokenHandle) {
        w.LastError() = ERROR_INVALID_HANDLE;
        return FALSE;
    }
    Win32::HandleObject token{Win32::HandleKind::Token, "process token"};
    token.access = DesiredAccess;
    *TokenHandle = w.NewHandle(std::move(token));
    return TRUE;
}

namespace {

Win32::HandleObject *Token(Win32 &w, HANDLE h, DWORD need) {
    Win32::HandleObject *o = w.LookupHandle(h);
    if (!o || o->kind != Win32::HandleKind::Token) {
        w.LastError() = ERROR_INVALID_HANDLE;
        return nullptr;
    }
    if ((o->access & need) != need) {
        w.LastError() = ERROR_ACCESS_DENIED;
        return nullptr;
    }
    return o;
}

}  // namespace

BOOL WINAPI GetTokenInformation(HANDLE TokenHandle, TOKEN_INFORMATION_CLASS TokenInformationClass,
                                LPVOID TokenInformation, DWORD TokenInformationLength, PDWORD ReturnLength) {
    Win32 &w = CurrentWin32();
    if (!Token(w, TokenHandle, TOKEN_QUERY) || !ReturnLength) return FALSE;
    if (TokenInformationClass != TokenGroups) {
        w.LastError() = ERROR_INVALID_PARAMETER;
        return FALSE;
    }
    // The group array, then the SIDs it points to, in one block.
    const auto &groups = w.Settings().groups;
    size_t head = offsetof(TOKEN_GROUPS, Groups) + groups.size() * sizeof(SID_AND_ATTRIBUTES);
    std::vector<std::vector<uint8_t>> sids;
    size_t total = head;
    for (const auto &g : groups) {
        sids.push_back(sim::SidFromString(g.sid));
        total += sids.back().size();
    }
    *ReturnLength = DWORD(total);
    if (!TokenInformation || TokenInformationLength < total) {
        w.LastError() = ERROR_INSUFFICIENT_BUFFER;
        return FALSE;
    }
    auto *base = static_cast<uint8_t *>(TokenInformation);
    auto *out = static_cast<TOKEN_GROUPS *>(TokenInformation);
    out->GroupCount = DWORD(groups.size());
    size_t at = head;
    for (size_t i = 0; i < groups.size(); ++i) {
        memcpy(base + at, sids[i].data(), sids[i].size());
        SID_AND_ATTRIBUTES entry{base + at, groups[i].attributes};
        memcpy(base + offsetof(TOKEN_GROUPS, Groups) + i * sizeof entry, &entry, sizeof entry);
        at += sids[i].size();
    }
    return TRUE;
}

BOOL WINAPI CheckTokenMembership(HANDLE TokenHandle, PSID SidToCheck, PBOOL IsMember) {
    Win32 &w = CurrentWin32();
    if (!IsMember || !IsValidSid(SidToCheck)) {
        w.LastError() = ERROR_INVALID_PARAMETER;
        return FALSE;
    }
    // No handle: the caller's own token.
    if (TokenHandle && !Token(w, TokenHandle, TOKEN_QUERY)) return FALSE;
    *IsMember = w.TokenHasEnabled(sim::SidToString(SidToCheck, SidBytes(SidToCheck)));
    return TRUE;
}

BOOL WINAPI LookupPrivilegeValueA(LPCSTR lpSystemName, LPCSTR lpName, PLUID lpLuid) {
    Win32 &w = CurrentWin32();
    if (!lpName || !lpLuid) {
        w.LastError() = ERROR_INVALID_PARAMETER;
        return FALSE;
    }
    for (const auto &p : kPrivileges) {
        if (Win32::Upper(p.name) == Win32::Upper(lpName)) {
            lpLuid->LowPart = p.luid;
            lpLuid->HighPart = 0;
            return TRUE;
        }
    }
    w.LastError() = ERROR_NO_SUCH_PRIVILEGE;
    return FALSE;
}

BOOL WINAPI AdjustTokenPrivileges(HANDLE TokenHandle, BOOL DisableAllPrivileges, PTOKEN_PRIVILEGES NewState,
                                  DWORD BufferLength, PTOKEN_PRIVILEGES PreviousState, PDWORD ReturnLength) {
    Win32 &w = CurrentWin32();
    if (!Token(w, TokenHandle, TOKEN_ADJUST_PRIVILEGES)) return FALSE;
    if (DisableAllPrivileges || !NewState) {
        w.LastError() = ERROR_INVALID_PARAMETER;
        return FALSE;
    }
    // Success with ERROR_NOT_ALL_ASSIGNED when the token lacks one of them.
    DWORD result = ERROR_SUCCESS;
    for (DWORD i = 0; i < NewState->PrivilegeCount; ++i) {
        const LUID_AND_ATTRIBUTES &entry = NewState->Privileges[i];
        const char *name = nullptr;
        for (const auto &p : kPrivileges)
            if (entry.Luid.LowPart == p.luid && entry.Luid.HighPart == 0) name = p.name;
        if (!name || !w.Settings().privileges.count(name)) {
            result = ERROR_NOT_ALL_ASSIGNED;
            continue;
        }
        w.SetPrivilege(name, (entry.Attributes & SE_PRIVILEGE_ENABLED) != 0);
    }
    if (ReturnLength) *ReturnLength = 0;
    w.LastError() = result;
    return TRUE;
}
