// A standalone host run of the uninstaller (the host TX47Uninstall): one
// simulated machine for the process, made before main, with the program's
// dialog; every message box is printed and answered OK, the dialog's start
// button is pressed once.
#include <cstdio>

#include "win32/win32.h"

namespace {

struct StandaloneProcess {
    sim::Machine machine;
    StandaloneProcess() {
        sim::Win32 &w = machine.Get<sim::Win32>();
        w.Settings().dialogTemplates[102] = {1002, 1003, 1004};
        w.ScriptDialog({{sim::DialogStep::Click, 1003}});
        for (int i = 0; i < 4; ++i) w.AnswerMessageBox(IDOK);
        machine.Verify().Waive("win32.unused_script", "a standalone run answers whatever it is asked");
    }
    ~StandaloneProcess() {
        for (const auto &box : machine.Get<sim::Win32>().MessageBoxes())
            std::printf("message box [%s]: %s\n", box.caption.c_str(), box.text.c_str());
    }
};

StandaloneProcess process;

}  // namespace
