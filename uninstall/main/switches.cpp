// The command-line switch scan, used for the command line and for the
// product key's further switches.
#include "uninstall/main/uninstall_context.h"

namespace {

struct Switch {
    LPCSTR text;
    DWORD UninstallContext::*flag;
};

// In the order they are compared.
const Switch kSwitches[] = {
    {"-quiet", &UninstallContext::Quiet},
    {"-leave_source", &UninstallContext::LeaveSource},
    {"-msi_mode", &UninstallContext::MsiMode},
    {"-show_error", &UninstallContext::ShowError},
    {"-prefix_only", &UninstallContext::PrefixOnly},
    {"-force_rebootprompt", &UninstallContext::ForceRebootPrompt},
    {"-force_rebooting", &UninstallContext::ForceRebooting},
    {"-ignore_before_reboot_cmd", &UninstallContext::IgnoreBeforeRebootCmd},
    {"-ignore_all_error", &UninstallContext::IgnoreAllErrors},
    {"-before_rebooting", &UninstallContext::BeforeRebooting},
    {"-skip_inf_validation", &UninstallContext::SkipInfValidation},
    {"-ensure_win", nullptr},
    {"-leaveserviceregistrykey", &UninstallContext::LeaveServiceRegistryKeys},
};

const size_t kEnsurePrefix = 8;  // "-ensure_": the version word follows

}  // namespace

// The show-error flag is not cleared here: the product key's switches are
// scanned later and may bring the quiet flag; the main flow clears it once
// every scan is done.
INT ParseUninstallSwitches(LPCSTR text, UninstallContext *context) {
    if (!text) return UNINSTALL_RESULT_SUCCESS;
    while (*text) {
        if (*text != '-') {
            ++text;
            continue;
        }
        const Switch *found = nullptr;
        for (const auto &s : kSwitches) {
            if (HasPrefixNoCase(text, s.text)) {
                found = &s;
                break;
            }
        }
        if (!found) return UNINSTALL_RESULT_BAD_SWITCH;
        if (!found->flag) {
            BOOL matched = FALSE;
            text = MatchWindowsVersionWord(text + kEnsurePrefix, context->OsCode, &matched);
            if (!matched) return UNINSTALL_RESULT_WRONG_WINDOWS;
            continue;
        }
        context->*found->flag = 1;
        size_t length = 0;
        StringCchLengthA(found->text, 64, &length);
        text += length;
    }
    return UNINSTALL_RESULT_SUCCESS;
}
