// The bound protocol's extension record.
#include "serial/dispatch/protocol_descriptor.h"

#include "serial/state/serial_state.h"

const VORNMODEM_PROTOCOL_EXTENSION *VORNMODEM_GetProtocolExtension(const VORNMODEM_SERIAL_STATE *state) {
    if (state == NULL || state->Protocol == NULL) return NULL;
    const VORNMODEM_PROTOCOL_EXTENSION_LIST *list = state->Protocol->Extensions;
    if (list == NULL || list->Count == 0 || list->Records == NULL) return NULL;
    return list->Records[0];
}
