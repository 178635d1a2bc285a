// Creation of the serial state at device add: the settings, the receive
// ring, the reader's and writer's own IRPs and request blocks, the poll's
// objects, the locks, DPCs and timers, the initial line settings, then the
// device interfaces and the COM port.
#include "serial/control/modem_status.h"
#include "serial/device/device_callbacks.h"
#include "serial/registration/com_port_registration.h"
#include "serial/state/serial_layer_routines.h"

namespace {

// In the same 100-nanosecond units as the next constant, where the minus sign marks a relative
// time.
constexpr LONGLONG kShortIntervalAmount = -1;
constexpr LONGLONG kLongIntervalAmount = -10000000;  // one second, relative
constexpr LONGLONG kCutOverAmount = 200000000;       // twenty seconds
constexpr UCHAR kXonChar = 0x11, kXoffChar = 0x13;
// The pair must match: seven data bits need the mask 0xFF >> 1, which is what the line control
// parser computes for a leading "7".
constexpr UCHAR kDefaultWordLength = 7, kDefaultDataMask = 0x7F;

// Takes two blocks, the ring header and its buffer. The header is attached to the state and zeroed
// before the buffer is requested, so a failure of the second allocation leaves a ring that is
// reachable and holds no stray pointer.
NTSTATUS AllocateRing(VORNMODEM_SERIAL_STATE *state) {
    if (state->RingSize == 0) return STATUS_INVALID_PARAMETER;
    state->RxRing = (VORNMODEM_RX_RING *)ExAllocatePoolWithTag(NonPagedPool, sizeof(VORNMODEM_RX_RING), VORNUSB_TAG_GENERAL);
    if (state->RxRing == NULL) return STATUS_INSUFFICIENT_RESOURCES;
    RtlZeroMemory(state->RxRing, sizeof(VORNMODEM_RX_RING));
    PUCHAR buffer = (PUCHAR)ExAllocatePoolWithTag(NonPagedPool, state->RingSize, VORNUSB_TAG_GENERAL);
    if (buffer == NULL) return STATUS_INSUFFICIENT_RESOURCES;
    RtlZeroMemory(buffer, state->RingSize);
    VORNMODEM_InitializeRing(state->RxRing, buffer, state->RingSize);
    return STATUS_SUCCESS;
}

// In this order; what was allocated before a failure stays for the release.
NTSTATUS AllocateRequests(VORNMODEM_SERIAL_STATE *state, PDEVICE_OBJECT lower) {
    // Each result goes straight into the state, which was zeroed at allocation, so after a failure
    // the pointers not yet reached are still NULL.
    if ((state->DataInIrp = VORNMODEM_AllocateOwnIrp(lower)) == NULL) return STATUS_INSUFFICIENT_RESOURCES;
    if ((state->DataInUrb = VORNMODEM_AllocateUrb()) == NULL) return STATUS_INSUFFICIENT_RESOURCES;
    if ((state->ReaderResetIrp = VORNMODEM_AllocateOwnIrp(lower)) == NULL) return STATUS_INSUFFICIENT_RESOURCES;
    if ((state->ReaderResetUrb = VORNMODEM_AllocateUrb()) == NULL) return STATUS_INSUFFICIENT_RESOURCES;
    if ((state->WriteResetIrp = VORNMODEM_AllocateOwnIrp(lower)) == NULL) return STATUS_INSUFFICIENT_RESOURCES;
    if ((state->WriteUrb = VORNMODEM_AllocateUrb()) == NULL) return STATUS_INSUFFICIENT_RESOURCES;
    if ((state->WriteResetUrb = VORNMODEM_AllocateUrb()) == NULL) return STATUS_INSUFFICIENT_RESOURCES;
    return STATUS_SUCCESS;
}

// Nothing here can fail, so the caller can mark the objects as initialized once this and the
// events are done. The timers and DPCs are embedded in the nonpaged state block and each DPC
// receives the state as its context, so the block must outlive any queued DPC. No timer is tied to
// a DPC yet; that happens when it is set.
void InitializeLocksAndQueues(VORNMODEM_SERIAL_STATE *state) {
    state->ProtocolOpenCount = 0;
    KeInitializeMutex(&state->OpenCloseMutex, 0);
    InitializeListHead(&state->ReadQueue);
    InitializeListHead(&state->WriteQueue);
    InitializeListHead(&state->MaskQueue);
    InitializeListHead(&state->PurgeQueue);
    KeInitializeSpinLock(&state->StateLock);
    KeInitializeSpinLock(&state->SyncLock);
    KeInitializeTimer(&state->ReadTotalTimer);
    KeInitializeTimer(&state->ReadIntervalTimer);
    KeInitializeTimer(&state->WriteTotalTimer);
    KeInitializeDpc(&state->WriteCompleteDpc, VORNMODEM_WriteCompleteDpc, state);
    KeInitializeDpc(&state->ReadCompleteDpc, VORNMODEM_ReadCompleteDpc, state);
    KeInitializeDpc(&state->ReadTotalTimeoutDpc, VORNMODEM_ReadTotalTimeoutDpc, state);
    KeInitializeDpc(&state->ReadIntervalTimeoutDpc, VORNMODEM_ReadIntervalTimeoutDpc, state);
    KeInitializeDpc(&state->WriteTotalTimeoutDpc, VORNMODEM_WriteTimeoutDpc, state);
    KeInitializeDpc(&state->ErrorAbortDpc, VORNMODEM_ErrorAbortDpc, state);
    KeInitializeDpc(&state->WaitCompleteDpc, VORNMODEM_WaitCompleteDpc, state);
}

// Defaults come first and the registry text second, because the parser changes only what it
// recognizes. A missing value leaves seven bits, no parity and one stop bit; "8N1" changes the
// word length to 8 and the mask to 0xFF.
void InitializeLineSettings(VORNMODEM_SERIAL_STATE *state) {
    state->Chars.XonChar = kXonChar;
    state->Chars.XoffChar = kXoffChar;
    state->HandFlow.ControlHandShake = SERIAL_DTR_CONTROL;
    state->HandFlow.FlowReplace = SERIAL_RTS_CONTROL;
    // The modem control bits are derived from the handshake fields so that the two cannot disagree
    // at the start. With the defaults above, both DTR and RTS come out set.
    const ULONG dtr = state->HandFlow.ControlHandShake & SERIAL_DTR_MASK;
    const ULONG rts = state->HandFlow.FlowReplace & SERIAL_RTS_MASK;
    state->ModemControl = 0;
    if (dtr == SERIAL_DTR_CONTROL || dtr == SERIAL_DTR_HANDSHAKE) state->ModemControl |= VORNMODEM_MCR_DTR;
    if (rts != 0) state->ModemControl |= VORNMODEM_MCR_RTS;
    state->WordLength = kDefaultWordLength;
    state->DataMask = kDefaultDataMask;
    state->StopBits = 0;
    state->Parity = 0;
    VORNMODEM_ReadInitialLineControl(state);
}

// Builds the state step by step and returns at the first failure without freeing anything. What
// exists by then stays attached to the extension for the release.
NTSTATUS CreateState(PDEVICE_OBJECT device, VORNUSB_DEVICE_EXTENSION *extension) {
    VORNMODEM_SERIAL_STATE *state =
        (VORNMODEM_SERIAL_STATE *)ExAllocatePoolWithTag(NonPagedPool, sizeof(VORNMODEM_SERIAL_STATE), VORNUSB_TAG_GENERAL);
    if (state == NULL) return STATUS_INSUFFICIENT_RESOURCES;
    RtlZeroMemory(state, sizeof *state);
    // Attached before any later step can fail, so that everything acquired from here on can be
    // reached through the extension.
    extension->FunctionContext = state;
    // Until the locks exist the release must not touch them.
    state->DeviceObject = device;
    // Needed before the line settings are read, since that reader finds the physical device
    // through this pointer.
    state->Extension = extension;
    NTSTATUS status = VORNUSB_ReadSettingsTable(&state->Settings, VORNMODEM_SerialSettings, VORNMODEM_SETTING_COUNT,
                                                extension->PhysicalDeviceObject);
    if (!NT_SUCCESS(status)) return status;
    const ULONG version = VORNMODEM_SystemVersionOf(extension);
    status = VORNMODEM_ChooseRingSize(state->Settings, version, &state->RingSize);
    if (!NT_SUCCESS(status)) return status;

    InitializeLocksAndQueues(state);
    // Notification events stay signalled until reset. The three that start as TRUE let a wait pass
    // at once before any work has begun; the others block until someone sets them.
    KeInitializeEvent(&state->ReaderIdleEvent, NotificationEvent, TRUE);
    KeInitializeEvent(&state->ResetRefsGoneEvent, NotificationEvent, TRUE);
    KeInitializeEvent(&state->RemovalEvent, NotificationEvent, FALSE);
    KeInitializeEvent(&state->AtAnswerEvent, NotificationEvent, FALSE);
    KeInitializeEvent(&state->AtTransmitDoneEvent, NotificationEvent, FALSE);
    KeInitializeEvent(&state->AtAbortEvent, NotificationEvent, FALSE);
    KeInitializeEvent(&state->PortChecksDoneEvent, NotificationEvent, TRUE);
    KeInitializeEvent(&state->PortCheckReleaseEvent, NotificationEvent, FALSE);
    // Set only when the locks, lists, timers, DPCs and events are all ready. Failures above this
    // line leave it FALSE, failures below leave it TRUE, and that tells the release which case it
    // has.
    state->ObjectsInitialized = TRUE;
    state->DefaultIoctlTable = &VORNMODEM_DefaultIoctlTable;
    state->DefaultIoctlCount = VORNMODEM_IOCTL_COUNT;

    status = AllocateRing(state);
    if (!NT_SUCCESS(status)) return status;
    status = AllocateRequests(state, extension->LowerDeviceObject);
    if (!NT_SUCCESS(status)) return status;
    if (VORNUSB_IsNtFamily(version)) {
        status = VORNMODEM_InitModemStatusPoll(device);
        if (!NT_SUCCESS(status)) return status;
    }

    // This order matters: the settings copies may widen the data mask to 0xFF, and running the
    // line settings afterwards would narrow it again.
    InitializeLineSettings(state);
    VORNMODEM_ApplySettingCopies(state, extension);
    // Has to follow the settings copies, which assign both heuristics words: the test needs the
    // copied value, and a bit added earlier would be overwritten.
    if (extension->SsConfiguredFlags != 0 &&
        (state->EnableSelectiveSuspendHeuristics & VORNMODEM_SS_INSTALL_IDLE_CHECK)) {
        extension->IsIdle = VORNMODEM_IsPortIdle;
        state->EnableCloseProcessingHeuristics |= VORNMODEM_CP_DOWN_COUNTS_OPEN;
    }
    state->ShortIntervalAmount = kShortIntervalAmount;
    state->LongIntervalAmount = kLongIntervalAmount;
    state->CutOverAmount = kCutOverAmount;
    VORNMODEM_SetRingLimits(state);
    return STATUS_SUCCESS;
}

}  // namespace

// Creates the state first, then registers the device interfaces, and last gives the port a name,
// either through COM port registration or through a plain link. A failure is returned as it is,
// with nothing undone here.
NTSTATUS VORNMODEM_CreateSerialState(PDEVICE_OBJECT device) {
    VORNUSB_DEVICE_EXTENSION *extension = VORNUSB_ExtensionOf(device);
    if (extension == NULL) return STATUS_INVALID_PARAMETER;
    // Buffered and direct I/O are alternatives: the I/O manager passes data either through a
    // system buffer or through an MDL, so one flag is set and the other cleared.
    device->Flags |= DO_BUFFERED_IO | DO_EXCLUSIVE;
    device->Flags &= ~DO_DIRECT_IO;
    NTSTATUS status = CreateState(device, extension);
    if (!NT_SUCCESS(status)) return status;

    status = VORNUSB_RegisterDeviceInterfaces(device);
    if (!NT_SUCCESS(status)) return status;
    // COM port registration uses the baud rate, parity, word length and stop bits when it writes
    // the port defaults, so it can run only on a fully created state.
    if (VORNMODEM_StateOf(device)->DisableCommPortRegistration == 0) {
        // A port that could not be registered still works as a device.
        VORNMODEM_RegisterComPort(device);
        // Still the success status of the interface registration, as the result of the COM port
        // registration is dropped.
        return status;
    }
    // The device's own link, with the protection every DOS name gets.
    status = IoCreateSymbolicLink(&extension->SymbolicLinkName, &extension->DeviceName);
    // Removal deletes the link only when this flag is set. If the name is already taken, creation
    // of the link fails, the flag stays FALSE and the other device keeps its link. Unlike on the
    // COM port path, that failure is returned to the caller.
    VORNMODEM_StateOf(device)->DosLinkOwned = NT_SUCCESS(status);
    return status;
}
