// The modem's notification sink: a modem has no use for NETWORK_CONNECTION
// or RESPONSE_AVAILABLE, and SERIAL_STATE moves its modem-status lines.
#include "serial/modem/modem_hooks.h"

#include "serial/acm/acm_requests.h"

namespace {

void IgnoreValue(PDEVICE_OBJECT device, USHORT index, USHORT value) {
    (void)device;
    (void)index;
    (void)value;
}

void IgnoreIndex(PDEVICE_OBJECT device, USHORT index) {
    (void)device;
    (void)index;
}

const VORNCDC_NOTIFICATION_SINK kModemSink = {
    VORNCDC_SINK_TAG,
    IgnoreValue,  // NetworkConnection
    IgnoreIndex,  // ResponseAvailable
    NULL,
    NULL,
    VORNMODEM_AcmSerialState,
    NULL,
    NULL,
    NULL,
    NULL,
    NULL,
    NULL,
    NULL,
    NULL,
    NULL,
    NULL,
    NULL,
    NULL,
};

}  // namespace

void VORNMODEM_InstallModemSink(VORNCDC_FUNCTION *function) {
    KIRQL irql;
    KeAcquireSpinLock(&function->NotificationLock, &irql);
    function->NotificationSink = &kModemSink;
    KeReleaseSpinLock(&function->NotificationLock, irql);
}
