// user32 for the uninstaller: a modal dialog that runs the program's real
// dialog procedure (WM_INITDIALOG, then the scripted clicks or close),
// window texts, styles and visibility recorded in the UI log, message boxes
// recorded byte for byte and answered from the script (an unscripted box is
// a test failure), and the system restart recorded.
#include <cstdio>

#include "win32/win32.h"

using sim::CurrentWin32;
using sim::Win32;

namespace sim {

Win32::Window *Win32::WindowOf(HWND h) {
    if (!dialog_ || !h) return nullptr;
    if (h == DialogHandle()) return &dialog_->self;
    for (auto &[id, w] : dialog_->controls)
        if (reinterpret_cast<HWND>(w.get()) == h) return w.get();
    return nullptr;
}

HWND Win32::ControlHandle(int id) {
    if (!dialog_) return nullptr;
    auto it = dialog_->controls.find(id);
    return it == dialog_->controls.end() ? nullptr : reinterpret_cast<HWND>(it->second.get());
}

INT_PTR Win32::RunDialog(DLGPROC proc, LPARAM param, const std::vector<int> &controlIds) {
    if (dialogScripts_.empty()) {
        machine_.Report("win32.unscripted_dialog", "a dialog was shown with no script for it");
        return -1;
    }
    std::vector<DialogStep> steps = std::move(dialogScripts_.front());
    dialogScripts_.pop_front();
    if (!steps.empty() && steps[0].kind == DialogStep::CannotCreate) {
        LastError() = ERROR_NOT_ENOUGH_MEMORY;
        return -1;
    }
    dialog_ = std::make_unique<Dialog>();
    for (int id : controlIds) {
        dialog_->controls[id] = std::make_unique<Window>();
        dialog_->controls[id]->id = id;
    }
    HWND self = DialogHandle();
    proc(self, WM_INITDIALOG, 0, param);
    for (const auto &step : steps) {
        if (dialog_->ended) break;
        if (step.kind == DialogStep::Click)
            proc(self, WM_COMMAND, MAKEWPARAM(step.id, BN_CLICKED), reinterpret_cast<LPARAM>(ControlHandle(step.id)));
        else if (step.kind == DialogStep::Close)
            proc(self, WM_CLOSE, 0, 0);
    }
    INT_PTR result = dialog_->result;
    if (!dialog_->ended) {
        machine_.Report("win32.unscripted_dialog", "the dialog was still open when its script ran out");
        result = -1;
    }
    dialog_.reset();
    return result;
}

int Win32::NextMessageBoxAnswer(const MessageBoxRecord &box) {
    if (boxAnswers_.empty()) {
        machine_.Report("win32.unscripted_messagebox", "message box \"" + box.caption + "\": " + box.text);
        return 0;
    }
    int answer = boxAnswers_.front();
    boxAnswers_.pop_front();
    return answer;
}

}  // namespace sim

INT_PTR WINAPI DialogBoxParamA(HINSTANCE hInstance, LPCSTR lpTemplateName, HWND hWndParent, DLGPROC lpDialogFunc,
                               LPARAM dwInitParam) {
    Win32 &w = CurrentWin32();
    auto &templates = w.Settings().dialogTemplates;
    auto it = IS_INTRESOURCE(lpTemplateName) ? templates.find(WORD(reinterpret_cast<ULONG_PTR>(lpTemplateName)))
                                             : templates.end();
    if (it == templates.end() || !lpDialogFunc) {
        w.LastError() = ERROR_RESOURCE_NAME_NOT_FOUND;
        return -1;
    }
    return w.RunDialog(lpDialogFunc, dwInitParam, it->second);
}

BOOL WINAPI EndDialog(HWND hDlg, INT_PTR nResult) {
    Win32 &w = CurrentWin32();
    if (hDlg != w.DialogHandle() || !hDlg) {
        w.LastError() = ERROR_INVALID_WINDOW_HANDLE;
        return FALSE;
    }
    w.Log("end: " + std::to_string(nResult));
    // The dialog closes once its procedure returns; the script stops there.
    return w.EndCurrentDialog(nResult);
}

HWND WINAPI GetDlgItem(HWND hDlg, int nIDDlgItem) {
    Win32 &w = CurrentWin32();
    HWND h = hDlg == w.DialogHandle() ? w.ControlHandle(nIDDlgItem) : nullptr;
    if (!h) w.LastError() = ERROR_INVALID_WINDOW_HANDLE;
    return h;
}

BOOL WINAPI SetWindowTextA(HWND hWnd, LPCSTR lpString) {
    Win32 &w = CurrentWin32();
    Win32::Window *win = w.WindowOf(hWnd);
    if (!win) {
        w.LastError() = ERROR_INVALID_WINDOW_HANDLE;
        return FALSE;
    }
    win->text = lpString ? lpString : "";
    w.Log(win->id ? "text " + std::to_string(win->id) + ": " + win->text : "caption: " + win->text);
    return TRUE;
}

BOOL WINAPI SetDlgItemTextA(HWND hDlg, int nIDDlgItem, LPCSTR lpString) {
    HWND item = GetDlgItem(hDlg, nIDDlgItem);
    return item ? SetWindowTextA(item, lpString) : FALSE;
}

BOOL WINAPI ShowWindow(HWND hWnd, int nCmdShow) {
    Win32 &w = CurrentWin32();
    Win32::Window *win = w.WindowOf(hWnd);
    if (!win) return FALSE;
    bool wasVisible = win->visible;
    win->visible = nCmdShow != SW_HIDE;
    w.Log("show " + std::to_string(win->id) + ": " + std::to_string(nCmdShow));
    return wasVisible;
}

LONG_PTR WINAPI SetWindowLongPtrA(HWND hWnd, int nIndex, LONG_PTR dwNewLong) {
    Win32 &w = CurrentWin32();
    Win32::Window *win = w.WindowOf(hWnd);
    if (!win || (nIndex != GWL_STYLE && nIndex != GWLP_USERDATA)) {
        w.LastError() = win ? ERROR_INVALID_PARAMETER : ERROR_INVALID_WINDOW_HANDLE;
        return 0;
    }
    LONG_PTR &slot = nIndex == GWL_STYLE ? win->style : win->userData;
    LONG_PTR old = slot;
    slot = dwNewLong;
    if (nIndex == GWL_STYLE) {
        char text[32];
        snprintf(text, sizeof text, "style: 0x%08llX", static_cast<unsigned long long>(dwNewLong) & 0xFFFFFFFFull);
        w.Log(text);
    }
    w.LastError() = ERROR_SUCCESS;
    return old;
}

LONG_PTR WINAPI GetWindowLongPtrA(HWND hWnd, int nIndex) {
    Win32 &w = CurrentWin32();
    Win32::Window *win = w.WindowOf(hWnd);
    if (!win || (nIndex != GWL_STYLE && nIndex != GWLP_USERDATA)) {
        w.LastError() = win ? ERROR_INVALID_PARAMETER : ERROR_INVALID_WINDOW_HANDLE;
        return 0;
    }
    return nIndex == GWL_STYLE ? win->style : win->userData;
}

int WINAPI MessageBoxA(HWND hWnd, LPCSTR lpText, LPCSTR lpCaption, UINT uType) {
    Win32 &w = CurrentWin32();
    sim::MessageBoxRecord box{hWnd, lpText ? lpText : "", lpCaption ? lpCaption : "Error", uType, 0};
    box.answer = w.NextMessageBoxAnswer(box);
    w.RecordMessageBox(box);
    return box.answer;
}

BOOL WINAPI ExitWindowsEx(UINT uFlags, DWORD dwReason) {
    Win32 &w = CurrentWin32();
    // Restarting or shutting down needs SeShutdownPrivilege enabled.
    bool ok = !(uFlags & (EWX_REBOOT | EWX_SHUTDOWN)) || w.PrivilegeEnabled(SE_SHUTDOWN_NAME);
    w.NoteShutdown({uFlags, dwReason, ok});
    if (!ok) w.LastError() = ERROR_PRIVILEGE_NOT_HELD;
    return ok ? TRUE : FALSE;
}
