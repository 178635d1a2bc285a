// The main flow of one run: the single-instance guard, the version check,
// the switches, the discovery, the administrator check, the re-run
// registration or the pre-checks and the removal, the closing box and the
// restart decision.
#include "uninstall/discovery/discovery.h"
#include "uninstall/main/reboot.h"
#include "uninstall/main/result_messages.h"
#include "uninstall/main/uninstall_context.h"
#include "uninstall/removal/removal.h"

namespace {

BOOL IsSupportedOsCode(INT osCode) { return osCode != 0 && osCode != 1 && osCode != 2 && osCode != 6 && osCode != 18; }

// The command line and the record's extra switches, after a blank and a
// tab; a line that does not fit is refused, never cut inside a switch.
BOOL CopyCommandLine(LPSTR line, LPCSTR commandLine, LPCSTR extraSwitches) {
    if (FAILED(StringCchCopyA(line, UNINSTALL_COMMAND_LINE_MAX, commandLine ? commandLine : ""))) return FALSE;
    if (!extraSwitches || !extraSwitches[0]) return TRUE;
    return SUCCEEDED(StringCchCatA(line, UNINSTALL_COMMAND_LINE_MAX, " \t")) &&
           SUCCEEDED(StringCchCatA(line, UNINSTALL_COMMAND_LINE_MAX, extraSwitches));
}

INT CountProductDevices(const UninstallContext *context) {
    GUID productClass;
    DeviceListHolder holder = {0, 0, nullptr};
    DWORD count = 0;
    // A list that cannot be built counts as no device.
    if (ParseGuidText(context->Record->ProductGuid, &productClass) && BuildDeviceList(&holder, &productClass))
        count = holder.Count;
    FreeDeviceList(&holder);
    return INT(count);
}

// The pre-checks, then the removal in a quiet run or the dialog.
INT CheckAndRemove(UninstallContext *context, HINSTANCE instance) {
    const ProductRecord *record = context->Record;
    if (record->Result14Text && CountProductDevices(context) > 0) return UNINSTALL_RESULT_DEVICE_PRESENT;
    // The product key names no VID/PID entries: the record's own list is in use.
    if (!context->VidPidFromKey && context->VidPidList) {
        if (record->Result12Text) {
            if (!FindCompatibleDriver(context->VidPidList, context->OsCode))
                return UNINSTALL_RESULT_NO_COMPATIBLE_DRIVER;
        } else if (!context->Quiet && record->ConfirmText && record->ConfirmText[0] && !ConfirmUninstall(context)) {
            return UNINSTALL_RESULT_CANCELLED;
        }
    }
    if (context->Quiet) return UninstallWorker(context);
    return INT(DialogBoxParamA(instance, MAKEINTRESOURCEA(record->DialogId), nullptr, UninstallDialogProc,
                               reinterpret_cast<LPARAM>(context)));
}

// Discovery and what follows it; the lists are freed on every way out.
// *finished is set when the run ends without a closing box.
INT DiscoverAndRun(UninstallContext *context, HINSTANCE instance, BOOL *finished) {
    CollectUninstallItems(context);
    INT result;
    // The administrator check comes before anything is changed, the re-run
    // entry included.
    if (IsNtFamily(context->OsCode) && !IsUserAdministrator()) {
        result = UNINSTALL_RESULT_NOT_ADMINISTRATOR;
    } else if (context->BeforeRebooting && !context->IgnoreBeforeRebootCmd) {
        if (RegisterRunOnceRestart(context->Record->RunOnceValueName, context->OwnPath)) {
            PromptForReboot();
            *finished = TRUE;
            result = UNINSTALL_RESULT_SUCCESS;
        } else {
            // Without the entry nothing would run after the restart.
            result = UNINSTALL_RESULT_RERUN_NOT_REGISTERED;
        }
    } else {
        result = CheckAndRemove(context, instance);
    }
    FreeUninstallLists(context);
    return result;
}

// A failed removal keeps its result: the restart still finishes what waits
// for it, but does not make the run a success.
void DecideReboot(UninstallContext *context, INT *result) {
    if (!context->RebootNeeded) return;
    BOOL removed = *result == UNINSTALL_RESULT_SUCCESS;
    if (context->MsiMode) return;
    if (removed) *result = UNINSTALL_RESULT_REBOOT_NEEDED;
    if (context->ForceRebooting)
        ForceReboot(context);
    else if ((!context->Quiet && !context->LeaveSource) || context->ForceRebootPrompt)
        PromptForReboot();
}

INT RunGuarded(UninstallContext *context, HINSTANCE instance, LPCSTR commandLine) {
    CHAR line[UNINSTALL_COMMAND_LINE_MAX];
    INT result;
    BOOL finished = FALSE;
    if (!IsSupportedOsCode(context->OsCode))
        result = UNINSTALL_RESULT_UNSUPPORTED_WINDOWS;
    else if (!CopyCommandLine(line, commandLine, context->Record->ExtraSwitches))
        result = UNINSTALL_RESULT_BAD_SWITCH;
    else
        result = ParseUninstallSwitches(line, context);
    if (result == UNINSTALL_RESULT_SUCCESS) result = DiscoverAndRun(context, instance, &finished);
    if (finished) return result;
    // Every scan is done (the product key's included): show-error means
    // something only in a quiet run.
    if (!context->Quiet) context->ShowError = 0;
    ShowResultBox(context, result);
    DecideReboot(context, &result);
    return result;
}

}  // namespace

INT RunUninstaller(ProductRecord *record, HINSTANCE instance, LPCSTR commandLine) {
    UninstallContext context;
    ZeroMemory(&context, sizeof context);
    context.Record = record;
    context.OsCode = DetectOsCode();
    // A second instance, or a guard that cannot be made, ends silently.
    HANDLE mutex = CreateMutexA(nullptr, FALSE, record->ProductGuid);
    if (!mutex) return UNINSTALL_RESULT_ALREADY_RUNNING;
    if (GetLastError() == ERROR_ALREADY_EXISTS) {
        CloseHandle(mutex);
        return UNINSTALL_RESULT_ALREADY_RUNNING;
    }
    INT result = RunGuarded(&context, instance, commandLine);
    CloseHandle(mutex);
    return context.IgnoreAllErrors ? UNINSTALL_RESULT_SUCCESS : result;
}
