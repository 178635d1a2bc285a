// The host build's entry: the arguments become the command line Windows
// would pass (blank-separated, an argument with blanks quoted), then WinMain.
#include "uninstall/main/uninstall_context.h"

int main(int argc, char **argv) {
    static CHAR line[32768];  // the longest command line Windows passes
    line[0] = '\0';
    for (int i = 1; i < argc; ++i) {
        BOOL quote = strchr(argv[i], ' ') != nullptr;
        if ((i > 1 && FAILED(StringCchCatA(line, sizeof line, " "))) ||
            (quote && FAILED(StringCchCatA(line, sizeof line, "\""))) ||
            FAILED(StringCchCatA(line, sizeof line, argv[i])) ||
            (quote && FAILED(StringCchCatA(line, sizeof line, "\""))))
            return UNINSTALL_RESULT_BAD_SWITCH;
    }
    return WinMain(GetModuleHandleA(nullptr), nullptr, line, SW_SHOW);
}
