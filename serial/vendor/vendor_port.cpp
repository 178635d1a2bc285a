// The bridge's port hooks: the settings copied at start and on each return
// to D0, the first-open sequence that enables the interface and reads the
// device's properties, and the last close.
#include "serial/vendor/vendor_protocol.h"

#include "serial/control/modem_status.h"

namespace {

// Flow control until the application sets its own: DTR on, RTS on.
const ULONG kInitialFlow[4] = {SERIAL_DTR_CONTROL, SERIAL_RTS_CONTROL, 0, 0};

LONGLONG Now(const VORNMODEM_VENDOR_CONTEXT *context) {
    LARGE_INTEGER ticks;
    KeQueryTickCount(&ticks);
    return ticks.QuadPart * (LONGLONG)context->TimeIncrement;
}

BOOLEAN NtFamily(const VORNMODEM_SERIAL_STATE *state) { return VORNMODEM_SystemVersionOf(state->Extension) >= 4; }

// A reply shorter than the fixed part of SERIAL_COMMPROP would leave zeroed
// capabilities that refuse every later rate and line setting.
void ReadDeviceProperties(VORNMODEM_SERIAL_STATE *state, VORNMODEM_VENDOR_CONTEXT *context, NTSTATUS *status) {
    ULONG received = 0;
    *status = VORNMODEM_VendorGetProperties(state, context->DeviceProperties, &received);
    if (NT_SUCCESS(*status) && received >= VORNMODEM_CP_MIN_PROPERTIES_LENGTH) return;
    RtlZeroMemory(context->DeviceProperties, sizeof context->DeviceProperties);
    VORNMODEM_BuildDefaultProperties(state, VORNMODEM_VendorProperties(context));
}

}  // namespace

LONGLONG VORNMODEM_VendorNow(const VORNMODEM_VENDOR_CONTEXT *context) { return Now(context); }

NTSTATUS VORNMODEM_VendorInitPort(PDEVICE_OBJECT device) {
    VORNMODEM_SERIAL_STATE *state = VORNMODEM_StateOf(device);
    VORNMODEM_VENDOR_CONTEXT *context = VORNMODEM_VendorContextOf(state);
    if (context == NULL) return STATUS_UNSUCCESSFUL;
    context->SuppressDevicePurge = VORNMODEM_Setting(state->Settings, VORNMODEM_SETTING_SUPPRESS_DEVICE_PURGE);
    ULONG limit = VORNMODEM_Setting(state->Settings, VORNMODEM_SETTING_RATE_LIMIT_PURGE_MS);
    if (limit > VORNMODEM_CP_MAX_PURGE_LIMIT_MS) limit = VORNMODEM_CP_MAX_PURGE_LIMIT_MS;
    context->PurgeRateLimitMs = limit;
    if (limit != 0) {
        context->TimeIncrement = KeQueryTimeIncrement();
        context->LastTime = Now(context);
        context->NextDevicePurge = context->LastTime + (LONGLONG)limit * 10000;
    }
    context->SendRequestForCommStatus =
        VORNMODEM_Setting(state->Settings, VORNMODEM_SETTING_SEND_REQUEST_FOR_COMM_STATUS);
    // The bridge reports no lines until asked: CTS and DSR read as on.
    KIRQL irql;
    KeAcquireSpinLock(&state->StateLock, &irql);
    const ULONG word = (state->ModemControl & (VORNMODEM_MCR_DTR | VORNMODEM_MCR_RTS)) | VORNMODEM_MSR_CTS |
                       VORNMODEM_MSR_DSR;
    state->ModemControl = word;
    state->ModemStatus = (UCHAR)word;
    KeReleaseSpinLock(&state->StateLock, irql);
    return STATUS_SUCCESS;
}

NTSTATUS VORNMODEM_VendorOpenPort(PDEVICE_OBJECT device, ULONG) {
    VORNMODEM_SERIAL_STATE *state = VORNMODEM_StateOf(device);
    VORNMODEM_VENDOR_CONTEXT *context = VORNMODEM_VendorContextOf(state);
    if (context == NULL) return STATUS_UNSUCCESSFUL;
    const BOOLEAN exception = VORNMODEM_VendorIsExceptionDevice(state);
    // A device being removed cancels a request unsent: nothing after it can
    // reach the device either.
    NTSTATUS status = STATUS_SUCCESS;
    if (!exception) status = VORNMODEM_VendorOutRequest(state, VORNMODEM_CP_RESET, 0, NULL, 0);
    if (status != STATUS_CANCELLED) status = VORNMODEM_VendorOutRequest(state, VORNMODEM_CP_IFC_ENABLE, 1, NULL, 0);
    if (status != STATUS_CANCELLED) {
        ULONG flow[4];
        RtlCopyMemory(flow, kInitialFlow, sizeof flow);
        status = VORNMODEM_VendorOutRequest(state, VORNMODEM_CP_SET_FLOW, 0, flow, sizeof flow);
    }
    if (status != STATUS_CANCELLED) {
        ReadDeviceProperties(state, context, &status);
    } else {
        RtlZeroMemory(context->DeviceProperties, sizeof context->DeviceProperties);
        VORNMODEM_BuildDefaultProperties(state, VORNMODEM_VendorProperties(context));
    }
    if (NtFamily(state) && !exception) {
        status = VORNMODEM_StartModemStatusPoll(state->Extension);
        if (NT_SUCCESS(status)) {
            KIRQL irql;
            IoAcquireCancelSpinLock(&irql);
            state->PollEnabled = 1;
            IoReleaseCancelSpinLock(irql);
            status = STATUS_SUCCESS;
        }
    }
    return status;
}

void VORNMODEM_VendorClosePort(PDEVICE_OBJECT device, ULONG) {
    VORNMODEM_SERIAL_STATE *state = VORNMODEM_StateOf(device);
    if (NtFamily(state)) VORNMODEM_StopModemStatusPoll(device);
    (void)VORNMODEM_VendorOutRequest(state, VORNMODEM_CP_IFC_ENABLE, 0, NULL, 0);
}
