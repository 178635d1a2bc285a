// The closing message box of a run: success, cancelled, or the failure box
// with the result number and, for a few results, the record's own text.
#include "uninstall/main/result_messages.h"

namespace {

// The record's text for a result, where it has one.
LPCSTR ResultText(const ProductRecord *record, INT result) {
    switch (result) {
    case UNINSTALL_RESULT_WRONG_WINDOWS: return record->Result10Text;
    case UNINSTALL_RESULT_NO_COMPATIBLE_DRIVER: return record->Result12Text;
    case UNINSTALL_RESULT_NOT_ADMINISTRATOR: return record->Result13Text;
    case UNINSTALL_RESULT_DEVICE_PRESENT: return record->Result14Text;
    default: return nullptr;
    }
}

}  // namespace

void ShowResultBox(const UninstallContext *context, INT result) {
    const ProductRecord *record = context->Record;
    if (result == UNINSTALL_RESULT_SUCCESS) {
        if (!context->Quiet) MessageBoxA(nullptr, record->SuccessText, record->SuccessCaption, MB_OK | MB_ICONINFORMATION);
        return;
    }
    if (context->Quiet && !context->ShowError) return;
    if (result == UNINSTALL_RESULT_CANCELLED || result == UNINSTALL_RESULT_DIALOG_CANCELLED) {
        MessageBoxA(nullptr, record->CancelledText, record->CancelledCaption, MB_OK | MB_ICONINFORMATION);
        return;
    }
    LPCSTR text = record->FailureText, caption = record->FailureCaption;
    if (!text) {
        text = "Software was not uninstalled successfully";
        caption = "Uninstall";
    }
    // The record's texts are bounded; a message that still does not fit is
    // shown cut.
    CHAR message[2048];
    LPCSTR extra = ResultText(record, result);
    if (extra)
        StringCchPrintfA(message, sizeof message, "%s (%d)\n%s", text, result, extra);
    else
        StringCchPrintfA(message, sizeof message, "%s (%d)", text, result);
    MessageBoxA(nullptr, message, caption, MB_OK | MB_ICONERROR);
}

BOOL ConfirmUninstall(const UninstallContext *context) {
    const ProductRecord *record = context->Record;
    return MessageBoxA(nullptr, record->ConfirmText, record->ConfirmCaption, MB_OKCANCEL | MB_ICONWARNING) != IDCANCEL;
}
