// What creation makes of the serial settings: the ring size and the copies
// kept in the serial state, with the system-version fix-ups of the
// suspend/hibernate word.
#include "serial/settings/serial_settings.h"
#include "serial/state/serial_state.h"

namespace {

// A stored queue size below this is not raised to 512 but ignored, and the default for the system
// family is used instead.
constexpr ULONG kMinReceiveQueueSize = 512;
constexpr ULONG kNtRingSize = 0xE000;
constexpr ULONG kOlderRingSize = 0x4000;
// A ring is one pool block; anything above this is refused as no pool
// could hold it, before the size is multiplied or stored.
constexpr ULONGLONG kMaxRingSize = 0x7FFFFFFF;
constexpr ULONG kMinBulkStreamObjects = 2, kMaxBulkStreamObjects = 31;
constexpr ULONG kMaxEncapsulatedSize = 4096;
constexpr ULONG kMinUrbTimeoutMs = 50;
// The framework's own bound for a request time-out.
constexpr ULONG kMaxUrbTimeoutMs = 120000;
// The bits 0x04, 0x08 and 0x10 sway FixSuspendHibernate only when this one is set as well.
constexpr ULONG kSuspendHeuristicsFlag = 0x80000000u;

// The ring size and the count kept in the state both come from here, so they agree on the clamped
// number: a setting of 0 gives 2 and one of 100 gives 31.
ULONG BulkStreamObjects(const VORNUSB_SETTING_VALUE *values) {
    ULONG n = VORNMODEM_Setting(values, VORNMODEM_SETTING_RX_BULK_STREAM_OBJECTS);
    if (n > kMaxBulkStreamObjects) n = kMaxBulkStreamObjects;
    if (n < kMinBulkStreamObjects) n = kMinBulkStreamObjects;
    return n;
}

// Settles VORNMODEM_SH_LOW_POWER_WHILE_OPEN by system version and leaves the other bits alone.
// Versions 1 to 3 lose the bit unless the word earns it back, which version 1 cannot do. Other
// versions, 0 included, gain it, with one exception for version 4: 0x80000004 comes out with the
// bit clear there and with it set under version 5.
ULONG FixSuspendHibernate(ULONG word, ULONG version) {
    if (version >= 1 && version <= 3) {
        word &= ~VORNMODEM_SH_LOW_POWER_WHILE_OPEN;
        if (word != 0 && !(word & VORNMODEM_SH_LOW_POWER_REFUSED) && (word & kSuspendHeuristicsFlag) &&
            ((version == 3 && (word & 0x10)) || (version == 2 && (word & 0x08))))
            word |= VORNMODEM_SH_LOW_POWER_WHILE_OPEN;
        return word;
    }
    word |= VORNMODEM_SH_LOW_POWER_WHILE_OPEN;
    if ((word & kSuspendHeuristicsFlag) && version == 4 && (word & 0x04)) word &= ~VORNMODEM_SH_LOW_POWER_WHILE_OPEN;
    return word;
}

}  // namespace

// Works from the raw settings table, because the ring is allocated before
// VORNMODEM_ApplySettingCopies fills the state. A queue size of 4096 with four stream objects
// gives 16384; a size of 256 on the NT family without streaming gives 0xE000.
NTSTATUS VORNMODEM_ChooseRingSize(const VORNUSB_SETTING_VALUE *values, ULONG systemVersion, ULONG *size) {
    const VORNUSB_SETTING_VALUE &queue = values[VORNMODEM_SETTING_RECEIVE_QUEUE_SIZE];
    ULONGLONG chosen = queue.Found && queue.Value >= kMinReceiveQueueSize
                           ? queue.Value
                           : (VORNUSB_IsNtFamily(systemVersion) ? kNtRingSize : kOlderRingSize);
    // The product is formed in 64 bits so that the limit below sees its true value: 0x10000000
    // times 16 is 0x100000000, which 32 bits would cut to zero.
    if (VORNMODEM_Setting(values, VORNMODEM_SETTING_ENABLE_RX_BULK_STREAM) != 0) chosen *= BulkStreamObjects(values);
    *size = 0;
    if (chosen > kMaxRingSize) return STATUS_INSUFFICIENT_RESOURCES;
    *size = (ULONG)chosen;
    return STATUS_SUCCESS;
}

// Must follow the line settings, whose data mask it may override, and precede COM port
// registration, which reads the baud rate stored here.
void VORNMODEM_ApplySettingCopies(VORNMODEM_SERIAL_STATE *state, VORNUSB_DEVICE_EXTENSION *extension) {
    const VORNUSB_SETTING_VALUE *v = state->Settings;
    const ULONG version = VORNMODEM_SystemVersionOf(extension);
    state->BaudRate = VORNMODEM_Setting(v, VORNMODEM_SETTING_INITIAL_BAUD_RATE);
    state->AllowSuspendWhileOpen = VORNMODEM_Setting(v, VORNMODEM_SETTING_ALLOW_SUSPEND_WHILE_OPEN);
    state->DisableCommPortRegistration = VORNMODEM_Setting(v, VORNMODEM_SETTING_DISABLE_COMM_PORT_REGISTRATION);
    state->SuppressDataMasking = VORNMODEM_Setting(v, VORNMODEM_SETTING_SUPPRESS_DATA_MASKING);
    // Replaces the mask derived from the word length but leaves WordLength as it was, so a 7-bit
    // line keeps all eight bits of each byte.
    if (state->SuppressDataMasking != 0) state->DataMask = 0xFF;
    const ULONG encapsulated = VORNMODEM_Setting(v, VORNMODEM_SETTING_MIN_GET_ENCAPSULATED_SIZE);
    state->MinGetEncapsulatedSize = encapsulated > kMaxEncapsulatedSize ? kMaxEncapsulatedSize : encapsulated;
    // The sense is inverted: the flag is set when the setting is zero.
    state->ReaderAfterOpen = VORNMODEM_Setting(v, VORNMODEM_SETTING_WANT_CLEAR_FEATURE_PRIOR_TO_CLASS_OPEN) == 0;
    state->NeedInitialTxPipeReset = VORNMODEM_Setting(v, VORNMODEM_SETTING_NEED_INITIAL_TX_PIPE_RESET);
    state->EnablePurgeHeuristics = VORNMODEM_Setting(v, VORNMODEM_SETTING_ENABLE_PURGE_HEURISTICS);
    state->EnableMdmStatusHeuristics = VORNMODEM_Setting(v, VORNMODEM_SETTING_ENABLE_MDM_STATUS_HEURISTICS);
    state->EnableSurpriseRemovalHeuristics =
        VORNMODEM_Setting(v, VORNMODEM_SETTING_ENABLE_SURPRISE_REMOVAL_HEURISTICS) | VORNMODEM_SR_FAIL_AFTER_REMOVAL;

    ULONG suspend = VORNMODEM_Setting(v, VORNMODEM_SETTING_ENABLE_SUSPEND_HIBERNATE_HEURISTICS);
    // A nonzero word takes precedence over AllowSuspendWhileOpen. The fix-up still has the last
    // say: for versions 1 to 3, a word holding only this bit ends as zero.
    if (suspend == 0 && state->AllowSuspendWhileOpen != 0) suspend = VORNMODEM_SH_LOW_POWER_WHILE_OPEN;
    state->EnableSuspendHibernateHeuristics = FixSuspendHibernate(suspend, version);

    const VORNUSB_SETTING_VALUE &timeout = v[VORNMODEM_SETTING_OVERRIDE_TIMEOUT_DELAY_MS];
    // Without a stored value the extension keeps the time-out it has. Otherwise both fields are
    // set from the same clamped number, the second in units of 100 nanoseconds: a stored 0 becomes
    // 50 ms and 500000 units.
    if (timeout.Found) {
        ULONG ms = timeout.Value < kMinUrbTimeoutMs ? kMinUrbTimeoutMs : timeout.Value;
        if (ms > kMaxUrbTimeoutMs) ms = kMaxUrbTimeoutMs;
        extension->UrbTimeoutMs = ms;
        extension->UrbTimeout = (LONGLONG)ms * 10000;
    }

    state->EnableCloseProcessingHeuristics = VORNMODEM_Setting(v, VORNMODEM_SETTING_ENABLE_CLOSE_PROCESSING_HEURISTICS);
    state->EnableXonXoffProcessingHeuristics =
        VORNMODEM_Setting(v, VORNMODEM_SETTING_ENABLE_XON_XOFF_PROCESSING_HEURISTICS);
    state->DelaySetLinkUntilOpen = VORNMODEM_Setting(v, VORNMODEM_SETTING_DELAY_SET_LINK_UNTIL_OPEN);
    state->EnableWriteHeuristics = VORNMODEM_Setting(v, VORNMODEM_SETTING_ENABLE_WRITE_HEURISTICS);
    // A nonzero SsConfiguredFlags forces the value to 1, even if the setting says 0.
    state->EnableOpenCloseNotificationControl =
        extension->SsConfiguredFlags != 0 ? 1 : VORNMODEM_Setting(v, VORNMODEM_SETTING_ENABLE_OPEN_CLOSE_NOTIFICATION_CONTROL);
    state->EnableSelectiveSuspendHeuristics =
        VORNMODEM_Setting(v, VORNMODEM_SETTING_ENABLE_SELECTIVE_SUSPEND_HEURISTICS);
    state->EnableCR3027 = VORNMODEM_Setting(v, VORNMODEM_SETTING_ENABLE_CR3027);
    state->EnableRxBulkStream = VORNMODEM_Setting(v, VORNMODEM_SETTING_ENABLE_RX_BULK_STREAM);
    // With streaming off the count stays zero from the state's allocation.
    if (state->EnableRxBulkStream != 0) state->RxBulkStreamObjects = BulkStreamObjects(v);
    state->AltModemStatus = VORNMODEM_Setting(v, VORNMODEM_SETTING_ALT_MODEM_STATUS) != 0;
}
