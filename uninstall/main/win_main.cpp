// The program entry: the dialog's ids into the record, then the main flow.
#include "uninstall/main/uninstall_context.h"

int WINAPI WinMain(HINSTANCE hInstance, HINSTANCE hPrevInstance, LPSTR lpCmdLine, int nShowCmd) {
    TX47ProductRecord.DialogId = IDD_UNINSTALL;
    TX47ProductRecord.TextControlId = IDC_UNINSTALL_TEXT;
    TX47ProductRecord.StartButtonId = IDC_UNINSTALL_START;
    TX47ProductRecord.CancelButtonId = IDC_UNINSTALL_CANCEL;
    return RunUninstaller(&TX47ProductRecord, hInstance, lpCmdLine);
}
