// Rate and line settings of the bridge: the baud-rate divisor, the cache of
// rates the device refused (so a refused non-standard rate is not tried
// again), and the line control word. Each is stored locally only once the
// device took it.
#include "serial/vendor/vendor_protocol.h"

namespace {

// Checks a requested rate or line format against the properties held in the protocol context,
// packs it into one 16-bit value and sends it on the IRP. The completion callbacks then store the
// accepted setting, or note a refused rate, under StateLock. The cache is an array, oldest first,
// with a bit mask in front of it that answers most lookups without a scan. Mask and array must
// change together, or a cached rate could be missed.
constexpr ULONG kDivisorClock = 7372800;  // twice the 3686400 base, for rounding

// Keeps the top five of the low 16 bits of the product, so the result is 0 to 31 and fits as a bit
// number in a 32-bit mask. A rate of 250000 gives 5584 in the low 16 bits and so bit 2. Overflow
// of the multiplication does no harm, since those low bits stay the same.
ULONG RateHash(ULONG rate) { return ((rate * 31413u) & 0xFFFFu) >> 11; }

// Under the state lock.
BOOLEAN RateRefusedBefore(const VORNMODEM_VENDOR_CONTEXT *context, ULONG rate) {
    // A clear bit proves that the rate is not cached. A set bit may belong to another rate with
    // the same hash, so the array decides.
    if ((context->RejectedRateMask & (1u << RateHash(rate))) == 0) return FALSE;
    for (ULONG i = 0; i < context->RejectedRateCount && i < VORNMODEM_CP_REJECTED_RATES; ++i)
        if (context->RejectedRates[i] == rate) return TRUE;
    return FALSE;
}

// Under the state lock. A full cache forgets its oldest rate.
void RememberRefusedRate(VORNMODEM_VENDOR_CONTEXT *context, ULONG rate) {
    if (context->RejectedRateCount < VORNMODEM_CP_REJECTED_RATES) {
        context->RejectedRates[context->RejectedRateCount++] = rate;
        context->RejectedRateMask |= 1u << RateHash(rate);
        return;
    }
    // The mask is rebuilt from the rates that stay. Just clearing the dropped rate's bit could
    // hide a remaining rate that shares it.
    ULONG mask = 0;
    for (ULONG i = 0; i + 1 < VORNMODEM_CP_REJECTED_RATES; ++i) {
        context->RejectedRates[i] = context->RejectedRates[i + 1];
        mask |= 1u << RateHash(context->RejectedRates[i]);
    }
    context->RejectedRates[VORNMODEM_CP_REJECTED_RATES - 1] = rate;
    context->RejectedRateMask = mask | (1u << RateHash(rate));
}

void StoreLineControl(VORNMODEM_SERIAL_STATE *state, const SERIAL_LINE_CONTROL *line) {
    KIRQL irql;
    KeAcquireSpinLock(&state->StateLock, &irql);
    state->WordLength = line->WordLength;
    state->StopBits = line->StopBits;
    state->Parity = line->Parity;
    // Worked in 8 bits, so eight data bits keep every bit.
    state->DataMask = state->SuppressDataMasking ? 0xFF : (UCHAR)((1u << line->WordLength) - 1u);
    KeReleaseSpinLock(&state->StateLock, irql);
}

NTSTATUS LineControlComplete(VORNMODEM_SERIAL_STATE *state, PIRP irp, PURB urb, VORNMODEM_CONTROL_REQUEST *request,
                             PVOID buffer, ULONG transferred) {
    const NTSTATUS status = VORNMODEM_RequestResultStrict(state, irp, urb, request, buffer, transferred);
    // CallerData points into the IRP's own buffer, which is valid here because the IRP has not
    // been completed yet.
    if (NT_SUCCESS(status)) StoreLineControl(state, (const SERIAL_LINE_CONTROL *)request->CallerData);
    return status;
}

}  // namespace

// Dividing the doubled clock gives twice the divisor; adding one and halving rounds it to the
// nearest whole number. For 250000 the quotient is 29, and (29 + 1) >> 1 = 15, where the exact
// value is 14.75. Zero means that no divisor exists: for rate 0, for rates below 57, whose divisor
// passes 0xFFFF, and for rates above 7372800, which round down to nothing.
USHORT VORNMODEM_VendorBaudDivisor(ULONG rate) {
    if (rate == 0) return 0;
    const ULONG divisor = (kDivisorClock / rate + 1) >> 1;
    return divisor > 0xFFFFu ? (USHORT)0 : (USHORT)divisor;
}

NTSTATUS VORNMODEM_VendorIoctlSetBaudRate(PDEVICE_OBJECT device, PIRP irp, BOOLEAN *complete) {
    if (VORNMODEM_InputLength(irp) < sizeof(ULONG)) return STATUS_BUFFER_TOO_SMALL;
    const ULONG rate = *(const ULONG *)VORNMODEM_RequestBuffer(irp);
    VORNMODEM_SERIAL_STATE *state = VORNMODEM_StateOf(device);
    VORNMODEM_VENDOR_CONTEXT *context = VORNMODEM_VendorContextOf(state);
    const SERIAL_COMMPROP *properties = VORNMODEM_VendorProperties(context);
    NTSTATUS status = VORNMODEM_ValidateBaudRate(rate, properties->MaxBaud, properties->SettableBaud);
    if (!NT_SUCCESS(status)) return status;
    // Only rates without a standard code are looked up in the cache; a standard rate goes to the
    // device even if it failed before.
    if (VORNMODEM_BaudRateToSettableBaud(rate) == SERIAL_BAUD_USER) {
        KIRQL irql;
        KeAcquireSpinLock(&state->StateLock, &irql);
        const BOOLEAN refused = RateRefusedBefore(context, rate);
        KeReleaseSpinLock(&state->StateLock, irql);
        if (refused) return STATUS_INVALID_PARAMETER;
    }
    const USHORT divisor = VORNMODEM_VendorBaudDivisor(rate);
    if (divisor == 0) return STATUS_INVALID_PARAMETER;
    *complete = FALSE;
    // The rate goes along by value as caller data, because the rounded divisor cannot give it back
    // exactly.
    return VORNMODEM_VendorOutRequestOnIrp(state, irp, VORNMODEM_CP_SET_BAUDDIV, divisor, NULL, 0,
                                           (PVOID)(ULONG_PTR)rate, VORNMODEM_VendorBaudRateComplete);
}

NTSTATUS VORNMODEM_VendorBaudRateComplete(VORNMODEM_SERIAL_STATE *state, PIRP irp, PURB urb,
                                          VORNMODEM_CONTROL_REQUEST *request, PVOID buffer, ULONG transferred) {
    const NTSTATUS status = VORNMODEM_RequestResultStrict(state, irp, urb, request, buffer, transferred);
    const ULONG rate = (ULONG)(ULONG_PTR)request->CallerData;
    VORNMODEM_VENDOR_CONTEXT *context = VORNMODEM_VendorContextOf(state);
    KIRQL irql;
    // One hold of the lock covers both outcomes, as RememberRefusedRate needs it too. On failure
    // BaudRate keeps the last accepted rate.
    KeAcquireSpinLock(&state->StateLock, &irql);
    if (NT_SUCCESS(status))
        state->BaudRate = rate;
    else if (context != NULL)
        RememberRefusedRate(context, rate);
    KeReleaseSpinLock(&state->StateLock, irql);
    return status;
}

NTSTATUS VORNMODEM_VendorIoctlSetLineControl(PDEVICE_OBJECT device, PIRP irp, BOOLEAN *complete) {
    if (VORNMODEM_InputLength(irp) < sizeof(SERIAL_LINE_CONTROL)) return STATUS_BUFFER_TOO_SMALL;
    const SERIAL_LINE_CONTROL *line = (const SERIAL_LINE_CONTROL *)VORNMODEM_RequestBuffer(irp);
    VORNMODEM_SERIAL_STATE *state = VORNMODEM_StateOf(device);
    const SERIAL_COMMPROP *properties = VORNMODEM_VendorProperties(VORNMODEM_VendorContextOf(state));
    // Each setting must share a bit with what the properties allow. Parity and stop bits are
    // tested separately against the same field, so either can fail alone.
    if ((VORNMODEM_DataBitsToSettableData(line->WordLength) & properties->SettableData) == 0 ||
        (VORNMODEM_ParityToSettableStopParity(line->Parity) & properties->SettableStopParity) == 0 ||
        (VORNMODEM_StopBitsToSettableStopParity(line->StopBits) & properties->SettableStopParity) == 0)
        return STATUS_INVALID_PARAMETER;
    // An exception device takes no line settings, so the checked values are only stored and the
    // request ends here.
    if (VORNMODEM_VendorIsExceptionDevice(state)) {
        StoreLineControl(state, line);
        return STATUS_SUCCESS;
    }
    // Stop bits fill bits 0 to 3, parity bits 4 to 7 and the word length the high byte. Seven data
    // bits, even parity (2) and one stop bit (0) give 0x0720.
    const USHORT value = (USHORT)((line->StopBits & 0x0F) | ((line->Parity & 0x0F) << 4) | (line->WordLength << 8));
    *complete = FALSE;
    return VORNMODEM_VendorOutRequestOnIrp(state, irp, VORNMODEM_CP_SET_LINE_CTL, value, NULL, 0, (PVOID)line,
                                           LineControlComplete);
}
