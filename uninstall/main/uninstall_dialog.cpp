// Dialog 102: it shows the record's texts, runs the worker on the start
// button and ends with the worker's result, or with 5 on cancel or close.
#include "uninstall/main/uninstall_context.h"
#include "uninstall/removal/removal.h"

namespace {

// A popup with caption and modal frame, centred and brought to the
// foreground, without the system menu of the template.
const LONG_PTR kDialogStyle = WS_POPUP | WS_CAPTION | DS_CENTER | DS_SETFOREGROUND | DS_MODALFRAME;

void Initialise(HWND dialog, UninstallContext *context) {
    const ProductRecord *record = context->Record;
    SetWindowLongPtrA(dialog, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(context));
    SetWindowLongPtrA(dialog, GWL_STYLE, kDialogStyle);
    SetWindowTextA(dialog, record->DialogCaption);
    SetDlgItemTextA(dialog, record->TextControlId, record->DialogText);
    SetDlgItemTextA(dialog, record->StartButtonId, record->StartButtonText);
    SetDlgItemTextA(dialog, record->CancelButtonId, record->CancelButtonText);
}

// The worker runs here, in the button handler; the dialog handles nothing
// else until it returns.
void Start(HWND dialog, UninstallContext *context) {
    const ProductRecord *record = context->Record;
    SetDlgItemTextA(dialog, record->TextControlId, record->ProgressText ? record->ProgressText : "Uninstalling...");
    ShowWindow(GetDlgItem(dialog, record->StartButtonId), SW_HIDE);
    ShowWindow(GetDlgItem(dialog, record->CancelButtonId), SW_HIDE);
    EndDialog(dialog, UninstallWorker(context));
}

}  // namespace

INT_PTR CALLBACK UninstallDialogProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_INITDIALOG) {
        Initialise(dialog, reinterpret_cast<UninstallContext *>(lParam));
        return TRUE;
    }
    auto *context = reinterpret_cast<UninstallContext *>(GetWindowLongPtrA(dialog, GWLP_USERDATA));
    if (!context) return FALSE;
    if (message == WM_CLOSE) {
        EndDialog(dialog, UNINSTALL_RESULT_DIALOG_CANCELLED);
        return TRUE;
    }
    if (message == WM_COMMAND && HIWORD(wParam) == BN_CLICKED) {
        if (LOWORD(wParam) == context->Record->StartButtonId) {
            Start(dialog, context);
            return TRUE;
        }
        if (LOWORD(wParam) == context->Record->CancelButtonId) {
            EndDialog(dialog, UNINSTALL_RESULT_DIALOG_CANCELLED);
            return TRUE;
        }
    }
    return FALSE;
}
