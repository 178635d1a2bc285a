// Whether the program runs as an administrator: BUILTIN\Administrators must
// be an enabled group of the token. A filtered token carries the group for
// deny only, and that does not count.
#include "uninstall/main/uninstall_context.h"

BOOL IsUserAdministrator(void) {
    SID_IDENTIFIER_AUTHORITY ntAuthority = SECURITY_NT_AUTHORITY;
    PSID administrators = nullptr;
    if (!AllocateAndInitializeSid(&ntAuthority, 2, SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS, 0, 0, 0, 0,
                                  0, 0, &administrators))
        return FALSE;
    BOOL member = FALSE;
    if (!CheckTokenMembership(nullptr, administrators, &member)) member = FALSE;
    FreeSid(administrators);
    return member;
}
