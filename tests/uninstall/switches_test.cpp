// The switch scan: spellings and prefixes, where it stops and with what, and
// the flags it leaves set.
#include <gtest/gtest.h>

#include "uninstall/main/uninstall_context.h"

namespace {

enum Flag : unsigned {
    Quiet = 1 << 0, LeaveSource = 1 << 1, ForceRebootPrompt = 1 << 2, MsiMode = 1 << 3, ShowError = 1 << 4,
    PrefixOnly = 1 << 5, ForceRebooting = 1 << 6, BeforeRebooting = 1 << 7, IgnoreBeforeReboot = 1 << 8,
    SkipInf = 1 << 9, IgnoreAll = 1 << 10, LeaveService = 1 << 11,
};

unsigned Flags(const UninstallContext &c) {
    const DWORD UninstallContext::*fields[] = {
        &UninstallContext::Quiet,        &UninstallContext::LeaveSource,       &UninstallContext::ForceRebootPrompt,
        &UninstallContext::MsiMode,      &UninstallContext::ShowError,         &UninstallContext::PrefixOnly,
        &UninstallContext::ForceRebooting, &UninstallContext::BeforeRebooting, &UninstallContext::IgnoreBeforeRebootCmd,
        &UninstallContext::SkipInfValidation, &UninstallContext::IgnoreAllErrors,
        &UninstallContext::LeaveServiceRegistryKeys};
    unsigned out = 0;
    for (unsigned i = 0; i < 12; ++i)
        if (c.*fields[i]) out |= 1u << i;
    return out;
}

struct Case {
    const char *text;
    INT osCode;
    INT result;
    unsigned flags;
};

const Case kCases[] = {
    {"", 16, 0, 0},
    {"-quiet", 16, 0, Quiet},
    {"-QUIET", 16, 0, Quiet},
    {"-Quiet -Leave_Source", 16, 0, Quiet | LeaveSource},
    {"-quietly", 16, 0, Quiet},  // a word that begins with a switch sets it
    {"-msi_mode -show_error -prefix_only", 16, 0, MsiMode | ShowError | PrefixOnly},
    {"-show_error", 16, 0, ShowError},  // kept here; the main flow clears it after all scans
    {"-force_rebootprompt -force_rebooting", 16, 0, ForceRebootPrompt | ForceRebooting},
    {"-ignore_before_reboot_cmd -ignore_all_error", 16, 0, IgnoreBeforeReboot | IgnoreAll},
    {"-before_rebooting -skip_inf_validation -leaveserviceregistrykey", 16, 0,
     BeforeRebooting | SkipInf | LeaveService},
    {"  words without a dash -quiet", 16, 0, Quiet},
    {"-bogus", 16, 8, 0},
    {"-quiet -bogus -msi_mode", 16, 8, Quiet},  // flags before the stop stay set
    {"C:\\my-dir\\setup.exe", 16, 8, 0},
    {"-", 16, 8, 0},
    {"-ensure_winxp", 8, 0, 0},
    {"-ensure_winxp", 15, 10, 0},
    {"-ensure_winver5 -quiet", 7, 0, Quiet},
    {"-ensure_winver5", 17, 0, 0},
    {"-ensure_winver5", 3, 10, 0},
    {"-ensure_win9", 16, 10, 0},
    {"-ensure_winxp-quiet", 8, 0, Quiet},
    {"-quiet -ensure_win7 -msi_mode", 8, 10, Quiet},
    {"-ensure_foo", 16, 8, 0},
    {"-ENSURE_WIN98SE", 4, 0, 0},
};

TEST(SwitchScanTest, Table) {
    for (const auto &c : kCases) {
        SCOPED_TRACE(c.text);
        UninstallContext context;
        ZeroMemory(&context, sizeof context);
        context.OsCode = c.osCode;
        EXPECT_EQ(ParseUninstallSwitches(c.text, &context), c.result);
        EXPECT_EQ(Flags(context), c.flags);
    }
}

}  // namespace
