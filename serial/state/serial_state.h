// VORNMODEM_SERIAL_STATE: the serial function's per-device record, hung from
// the framework extension's FunctionContext, and the receive ring
// descriptor it points to. Every part of the serial layer reaches its data
// through this record; each group of fields belongs to one concern.
#pragma once

#include "framework/framework.h"
#include "serial/dispatch/protocol_descriptor.h"
#include "serial/settings/serial_settings.h"

#define VORNMODEM_RX_RING_GUARD_HEAD 0x32FE86F5u
#define VORNMODEM_RX_RING_GUARD_TAIL 0x5F68EF23u

// The receive ring: the data-IN reader and the receive engine fill it, reads
// and purge empty it.
typedef struct _VORNMODEM_RX_RING {
    ULONG GuardHead;
    ULONG Reserved;
    PUCHAR Start;
    PUCHAR End;  // Start + the buffer's size
    PUCHAR ReadPointer;
    PUCHAR WritePointer;
    ULONG GuardTail;
    ULONG Reserved2;
} VORNMODEM_RX_RING;
static_assert(sizeof(VORNMODEM_RX_RING) == 48, "receive ring descriptor");

// Modem-control word bits.
#define VORNMODEM_MCR_DTR 0x01u
#define VORNMODEM_MCR_RTS 0x02u

// Modem-status byte: the lines and their change bits.
#define VORNMODEM_MSR_DCTS 0x01u
#define VORNMODEM_MSR_DDSR 0x02u
#define VORNMODEM_MSR_TERI 0x04u
#define VORNMODEM_MSR_DDCD 0x08u
#define VORNMODEM_MSR_CTS 0x10u
#define VORNMODEM_MSR_DSR 0x20u
#define VORNMODEM_MSR_RI 0x40u
#define VORNMODEM_MSR_DCD 0x80u

// The AT channel's answer and echo buffers.
#define VORNMODEM_AT_BUFFER_SIZE 1024u

// Reader flag: reset the IN pipe before the reader's first submission.
#define VORNMODEM_READER_RESET_BEFORE_START 0x01u

// Bits of the stored EnableSelectiveSuspendHeuristics word.
#define VORNMODEM_SS_INSTALL_IDLE_CHECK 0x01u
#define VORNMODEM_SS_DOWN_WHILE_OPEN 0x02u
#define VORNMODEM_SS_TSP_MARKS_BUSY 0x04u
#define VORNMODEM_SS_PORT_BUSY 0x08u

// Bits of the stored EnableSuspendHibernateHeuristics word.
#define VORNMODEM_SH_LOW_POWER_WHILE_OPEN 0x01u
#define VORNMODEM_SH_LOW_POWER_REFUSED 0x02u

// Bit of the stored EnableCloseProcessingHeuristics word: a power-down while
// open counts as powered down while open.
#define VORNMODEM_CP_DOWN_COUNTS_OPEN 0x02u

// Bit of the stored EnableSurpriseRemovalHeuristics word: serial requests
// fail after surprise removal. Always set.
#define VORNMODEM_SR_FAIL_AFTER_REMOVAL 0x01u

// The modem-status poll's completion dispatcher, which the control-request
// paths call for the poll's own IRP, and the callback it runs.
typedef NTSTATUS VORNMODEM_POLL_DISPATCHER(PDEVICE_OBJECT device, PIRP irp, VORNUSB_DEVICE_EXTENSION *extension);
typedef NTSTATUS VORNMODEM_POLL_CALLBACK(VORNMODEM_SERIAL_STATE *state, PIRP irp);

struct _VORNMODEM_SERIAL_STATE {
    // links
    PDEVICE_OBJECT DeviceObject;
    VORNUSB_DEVICE_EXTENSION *Extension;
    VORNUSB_SETTING_VALUE *Settings;  // VORNMODEM_SETTING_COUNT entries

    // read timing (100-ns units)
    LONGLONG ReadIntervalTime;
    LONGLONG ShortIntervalAmount;
    LONGLONG LongIntervalAmount;
    LONGLONG CutOverAmount;
    LONGLONG LastReadTime;
    LONGLONG *IntervalAmountInUse;

    // queues and current IRPs
    LIST_ENTRY ReadQueue;
    LIST_ENTRY WriteQueue;
    LIST_ENTRY MaskQueue;
    LIST_ENTRY PurgeQueue;
    PIRP CurrentReadIrp;
    PIRP CurrentWriteIrp;
    PIRP CurrentMaskIrp;
    PIRP CurrentPurgeIrp;
    PIRP CurrentWaitIrp;

    // receive ring
    VORNMODEM_RX_RING *RxRing;
    ULONG RingSize;  // the recorded size, from which the limits and room checks derive
    ULONG RingMark80;

    // read progress
    ULONG ReadCharsNeeded;
    LONG ReadCompletionCode;
    ULONG ReadCharsSinceIntervalCheck;
    NTSTATUS ReadOutcome;   // the status that goes with a cancel or time-out completion code
    UCHAR ReadWithEngine;   // the current read is handed to the receive engine
    UCHAR DataArrived;      // a data-IN completion ran since the read started copying

    // event and status words
    ULONG WaitMask;
    ULONG HistoryMask;
    ULONG *WaitReportLocation;  // the armed wait's output, or NULL
    ULONG TxHoldReasons;
    ULONG RxHoldReasons;
    ULONG ErrorWord;
    ULONG TxCharsQueued;
    ULONG LastReportedRxAmount;  // AmountInInQueue of the last status report, for the purge heuristics

    // line settings
    ULONG BaudRate;
    SERIAL_TIMEOUTS Timeouts;
    SERIAL_CHARS Chars;
    SERIAL_HANDFLOW HandFlow;
    SERIALPERF_STATS PerfStats;
    UCHAR WordLength;
    UCHAR StopBits;
    UCHAR Parity;
    ULONG ModemControl;
    UCHAR ModemStatus;
    UCHAR LastModemStatusInput;
    LONG ImmediateCharsInFlight;
    UCHAR TransmitEmptied;
    UCHAR DataMask;
    UCHAR EscapeChar;

    // data-IN reader
    PURB DataInUrb;
    PIRP DataInIrp;
    PURB ReaderResetUrb;
    PIRP ReaderResetIrp;
    PIO_COMPLETION_ROUTINE DataInCompletion;
    PUCHAR InTransferBuffer;
    PUSBD_PIPE_INFORMATION InPipe;
    ULONG PacketsRequested;  // by the transfer in flight
    ULONG PacketParity;      // XOR of every packet count requested
    ULONG RxRequested;       // bytes the transfer in flight asked for
    ULONG ReaderFlags;
    KEVENT ReaderIdleEvent;  // signalled while no data-IN or reader-reset IRP is out
    NTSTATUS LastInStatus;
    // Guarded by the cancel spin lock.
    UCHAR InIrpInLowerDriver;
    UCHAR ReaderKilling;     // a kill waits for the IRP
    UCHAR ReaderInFlight;    // a transfer is submitted or being processed
    UCHAR ReaderStarted;
    UCHAR ReaderStopping;    // a kill is in progress: no new submission
    UCHAR ReaderResetInProgress;
    UCHAR ReaderResetHoldsDevice;  // a deferred reset holds a device reference
    UCHAR DataInterfaceNumber;

    // pending-event count (interlocked)
    LONG PendingEventChars;

    // modem-status poll
    PULONG PollBuffer;
    PIRP PollIrp;
    KTIMER PollTimer;
    KDPC PollDpc;
    KEVENT PollDoneEvent;
    VORNMODEM_POLL_CALLBACK *PollCallback;
    VORNMODEM_POLL_DISPATCHER *PollDispatcher;
    UCHAR PollInUse;
    UCHAR PollStop;
    UCHAR PollActive;
    UCHAR PollEnabled;

    // setting copies (rows 16 to 37)
    ULONG AllowSuspendWhileOpen;
    ULONG DisableCommPortRegistration;
    ULONG SuppressDataMasking;
    ULONG MinGetEncapsulatedSize;
    UCHAR ReaderAfterOpen;  // 0: the data-IN reader starts after PortOpen
    ULONG NeedInitialTxPipeReset;
    ULONG EnablePurgeHeuristics;
    ULONG EnableMdmStatusHeuristics;
    ULONG EnableSurpriseRemovalHeuristics;
    ULONG EnableSuspendHibernateHeuristics;
    ULONG EnableCloseProcessingHeuristics;
    ULONG EnableXonXoffProcessingHeuristics;
    ULONG DelaySetLinkUntilOpen;
    ULONG EnableWriteHeuristics;
    ULONG EnableOpenCloseNotificationControl;
    ULONG EnableSelectiveSuspendHeuristics;
    ULONG EnableCR3027;
    ULONG EnableRxBulkStream;
    ULONG RxBulkStreamObjects;
    UCHAR AltModemStatus;

    // open state
    LONG SerialOpenCount;
    LONG ProtocolOpenCount;
    KMUTEX OpenCloseMutex;

    // write path
    PURB WriteUrb;
    PUSBD_PIPE_INFORMATION OutPipe;
    // The current write's reference word. It lives here rather than in a
    // stack location: while a chunk is below, the IRP's current location is
    // the lower driver's.
    ULONG_PTR WriteReferences;
    ULONG WriteRemaining;  // bytes of the current write not yet transferred
    ULONG WriteTotal;      // length of the current write
    PUCHAR WriteData;      // next byte of the write's system buffer to send
    UCHAR WriteTimedOut;       // the total time-out cancelled a write that still had data
    UCHAR ZeroLengthPending;   // a zero-length packet follows the chunk in flight
    UCHAR TransmitStarted;     // a write started since the last transmit-empty check
    ULONG LastWriteUrbStatus;
    PURB WriteResetUrb;
    PIRP WriteResetIrp;
    UCHAR StartTimeReset;  // the OUT-pipe reset in flight goes on with no write (asked for at start or alone)
    ULONG StallRecoveryFlags;
    LONG PipeResetBusy;        // interlocked
    LONG DeferredResetRefs;    // interlocked: device references held by deferred resets
    KEVENT ResetRefsGoneEvent; // signalled while no write-pipe reset is out and DeferredResetRefs is 0

    // port checks of failed control requests
    LONG PortChecksOutstanding;   // interlocked
    KEVENT PortChecksDoneEvent;   // signalled while no port check is queued or running
    KEVENT PortCheckReleaseEvent; // set at teardown: held port checks stop waiting

    // AT channel: one command at a time. The filter in the data-IN
    // completion works on the answer fields under the state spin lock.
    LONG AtBusy;                // interlocked: a command call is running
    PUCHAR AtCommandBuffer;     // the command with its CR, and its padded form
    PIRP AtCommandIrp;
    PURB AtCommandUrb;
    PIRP AtAbortIrp;
    PURB AtAbortUrb;
    NTSTATUS AtAbortStatus;
    KEVENT AtTransmitDoneEvent;
    KEVENT AtAbortEvent;
    KEVENT AtAnswerEvent;
    UCHAR AtOk;                 // the answer ended with "OK" CR LF; kept until the next command
    UCHAR AtAnswerDone;         // the final result code is in: later blocks go to the application
    UCHAR AtFilterArmed;
    UCHAR AtEchoSeen;
    ULONG AtAnswerLength;
    UCHAR AtAnswerBuffer[VORNMODEM_AT_BUFFER_SIZE];
    ULONG AtEchoLength;
    UCHAR AtEcho[VORNMODEM_AT_BUFFER_SIZE];  // the command without its CR, NUL-terminated

    // byte padding
    ULONG PaddingOn;
    PUCHAR PaddingBuffer;  // VORNMODEM_PADDING_BUFFER_SIZE bytes
    ULONG PaddedDataBytes;    // data bytes in the padded chunk
    ULONG PaddedChunkLength;  // output bytes of the padded chunk
    UCHAR PadByte;
    UCHAR RxTrailerState;  // receive-trailer mode: 1 when transfers may end DE AD BE EF

    // identity
    PUCHAR PortIdentity;
    ULONG PortIdentityLength;
    UCHAR RemovalWaitPending;
    PIRP RemovalWaitIrp;

    // COM port: whether the DOS link the extension names is the one this
    // device created (another device may own that name)
    UCHAR DosLinkOwned;

    // immediate character: the one in flight, claimed by an interlocked
    // exchange of the IRP field
    PIRP ImmediateCharIrp;
    PURB ImmediateCharUrb;

    // CDC line requests
    ULONG EnableCR1147;    // copy: break kept locally, no SEND_BREAK
    UCHAR LineStateSent;   // a SET_HANDFLOW has sent the control lines once

    // copies the modem's init hook takes from the settings
    ULONG EnableCR1146;               // the port identity is served
    ULONG EnableAtCmdFilter;
    ULONG AtCmdTimeOutInMs;
    ULONG EnableSetClearFeatureIdle;  // ABSTRACT_STATE marks the function idle while closed

    // idle bookkeeping
    ULONG IdleReceivedCount;
    ULONG IdleTransmittedCount;

    // companion handle
    PVOID CompanionHandle;

    // binding
    const VORNMODEM_PROTOCOL_DESCRIPTOR *Protocol;
    PVOID ProtocolContext;  // owned by the protocol
    const VORNMODEM_IOCTL_TABLE *DefaultIoctlTable;
    ULONG DefaultIoctlCount;
    UCHAR Removed;

    // events and locks
    KEVENT RemovalEvent;
    KSPIN_LOCK StateLock;
    KDPC WriteCompleteDpc;
    KDPC ReadCompleteDpc;
    KDPC ReadTotalTimeoutDpc;
    KDPC ReadIntervalTimeoutDpc;
    KDPC WriteTotalTimeoutDpc;
    KDPC ErrorAbortDpc;
    KDPC WaitCompleteDpc;
    KTIMER ReadTotalTimer;
    KTIMER ReadIntervalTimer;
    KTIMER WriteTotalTimer;
    KSPIN_LOCK SyncLock;
    UCHAR ObjectsInitialized;  // the locks, events, DPCs and timers above exist
};

// The serial state of a device, or NULL.
inline VORNMODEM_SERIAL_STATE *VORNMODEM_StateOf(PDEVICE_OBJECT device) {
    VORNUSB_DEVICE_EXTENSION *extension = VORNUSB_ExtensionOf(device);
    return extension != NULL ? (VORNMODEM_SERIAL_STATE *)extension->FunctionContext : NULL;
}

inline ULONG VORNMODEM_SystemVersionOf(const VORNUSB_DEVICE_EXTENSION *extension) {
    return extension->DriverContext != NULL ? extension->DriverContext->Services.SystemVersion : 0;
}

// Recomputes the flow-control limits and the 80 % mark from the recorded
// ring size (creation and every open).
void VORNMODEM_SetRingLimits(VORNMODEM_SERIAL_STATE *state);

// Sets up a ring descriptor over a zeroed buffer of `size` bytes.
void VORNMODEM_InitializeRing(VORNMODEM_RX_RING *ring, PUCHAR buffer, ULONG size);

// A ring must hold more than two packets of the IN pipe, or the reader's
// room check can never be met. Grows an empty ring that is too small (the
// recorded size follows the buffer); a ring holding data is left alone.
NTSTATUS VORNMODEM_FitRingToPackets(VORNMODEM_SERIAL_STATE *state, ULONG packetSize);

// Whether the ring holding `bytesInRing` bytes still has room for two
// packets of `packetSize` bytes. Computed without unsigned wrap-around, so a
// ring no bigger than two packets never answers "room".
BOOLEAN VORNMODEM_RingHasRoomForTwoPackets(const VORNMODEM_SERIAL_STATE *state, ULONG bytesInRing, ULONG packetSize);

// Bytes the ring holds, and the room at its write pointer that one copy can
// fill (one byte is always kept free, so write never catches up with read).
// Under the state spin lock.
ULONG VORNMODEM_RingBytesHeld(const VORNMODEM_RX_RING *ring);
ULONG VORNMODEM_RingContiguousRoom(const VORNMODEM_RX_RING *ring);

// One of the serial state's own IRPs ("Irp ", one stack location more than
// the lower device has) and request blocks, zeroed; NULL without memory.
PIRP VORNMODEM_AllocateOwnIrp(PDEVICE_OBJECT lower);
PURB VORNMODEM_AllocateUrb();

// Sets up one of the serial state's own IRPs (sized for the lower stack plus
// one) to send `urb` down, with `completion` on success, error and cancel.
void VORNMODEM_PrepareOwnIrp(VORNMODEM_SERIAL_STATE *state, PIRP irp, PURB urb, PIO_COMPLETION_ROUTINE completion,
                             PVOID context);
// The same for a pipe request (`function` on `pipe`), and for
// URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL.
void VORNMODEM_PreparePipeRequest(VORNMODEM_SERIAL_STATE *state, PIRP irp, PURB urb, USHORT function,
                                  USBD_PIPE_HANDLE pipe, PIO_COMPLETION_ROUTINE completion, PVOID context);
void VORNMODEM_PreparePipeReset(VORNMODEM_SERIAL_STATE *state, PIRP irp, PURB urb, USBD_PIPE_HANDLE pipe,
                                PIO_COMPLETION_ROUTINE completion, PVOID context);
