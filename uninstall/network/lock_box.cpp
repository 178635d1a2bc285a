// The box shown while another program holds the network configuration's
// write lock: the record's text (or the default one) followed by that
// program's name, Retry and Cancel, no icon, no owner window.
#include "uninstall/network/network.h"

namespace {

const CHAR kDefaultCaption[] = "Could not uninstall network service\\protocol";
const CHAR kDefaultText[] =
    "Please close the following application and click 'Retry' to uninstall or click 'Cancel' to skip "
    "uninstallation:\n";

// The box's text and the holder's name share this many characters.
const size_t kMessageMax = 1024;
// The longest holder name looked at; the name comes from another program.
const int kHolderMax = 1023;

// The holder's name in the ANSI code page after the text; a name that does
// not fit is left out, the box still asks.
void AppendHolder(LPSTR message, LPCWSTR holderName) {
    if (!holderName) return;
    int units = 0;
    while (units < kHolderMax && holderName[units]) ++units;
    size_t used = strlen(message);
    if (units == 0 || used + 1 >= kMessageMax) return;
    int written = WideCharToMultiByte(CP_ACP, 0, holderName, units, message + used, int(kMessageMax - used - 1),
                                      nullptr, nullptr);
    message[written > 0 ? used + size_t(written) : used] = '\0';
}

}  // namespace

int AskCloseNetworkApplication(UninstallContext *context, LPCWSTR holderName) {
    if (!context || !context->Record) return IDCANCEL;
    const ProductRecord *record = context->Record;
    CHAR message[kMessageMax];
    // A text longer than the buffer is shown cut.
    StringCchCopyA(message, kMessageMax, record->LockText ? record->LockText : kDefaultText);
    AppendHolder(message, holderName);
    return MessageBoxA(nullptr, message, record->LockCaption ? record->LockCaption : kDefaultCaption, MB_RETRYCANCEL);
}
