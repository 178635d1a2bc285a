// The InitialLineControl text ("8N1", "7E1", ...): word length with its data
// mask, parity and stop bits.
#include "serial/settings/serial_settings.h"
#include "serial/state/serial_state.h"

namespace {

// Parity codes as SERIAL_LINE_CONTROL holds them.
UCHAR ParityCode(WCHAR letter, UCHAR keep) {
    switch (letter) {
        case 'n': case 'N': return 0;
        case 'o': case 'O': return 1;
        case 'e': case 'E': return 2;
        case 'm': case 'M': return 3;
        case 's': case 'S': return 4;
        default: return keep;
    }
}

BOOLEAN Equals(const WCHAR *text, const char *expected) {
    for (; *expected != 0; ++text, ++expected)
        if (*text != (WCHAR)*expected) return FALSE;
    return *text == 0;
}

}  // namespace

void VORNMODEM_ParseLineControl(VORNMODEM_SERIAL_STATE *state, const WCHAR *text) {
    const WCHAR first = text[0];
    if (first >= '5' && first <= '8') {
        const UCHAR digit = (UCHAR)(first - '0');
        state->WordLength = digit;
        state->DataMask = (UCHAR)(0xFFu >> (8 - digit));
    }
    if (first == 0) return;
    state->Parity = ParityCode(text[1], state->Parity);
    if (text[1] == 0) return;
    const WCHAR *stop = text + 2;
    if (Equals(stop, "1")) state->StopBits = 0;
    else if (Equals(stop, "1.5")) state->StopBits = 1;
    else if (Equals(stop, "2")) state->StopBits = 2;
}

void VORNMODEM_ReadInitialLineControl(VORNMODEM_SERIAL_STATE *state) {
    WCHAR *text = NULL;
    // The reader always terminates the string and drops a stored odd byte,
    // so the parser never reads past the value's data.
    if (!NT_SUCCESS(VORNUSB_ReadRegistryString(state->Extension->PhysicalDeviceObject, PLUGPLAY_REGKEY_DRIVER,
                                               KM_WTEXT("InitialLineControl"), &text)))
        return;
    VORNMODEM_ParseLineControl(state, text);
    ExFreePool(text);
}
