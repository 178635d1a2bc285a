// The write path's routines beyond the start routines: sending a write and
// its chunks, building each chunk's request block (plain bulk-OUT, the
// protocol's own format or byte padding), the chunk completion, the write's
// DPCs, the next-write step that also completes flushes, the transmit-empty
// event and the OUT-pipe reset after a stall.
#pragma once

#include "serial/queue/serial_queues.h"
#include "serial/state/serial_layer_routines.h"

// The padded transmit format's work buffer.
#define VORNMODEM_PADDING_BUFFER_SIZE 8192u

// Bits of the stored EnableWriteHeuristics word.
#define VORNMODEM_WH_SHORT_LAST_PACKET 0x01u  // a full last packet goes out one byte short, then the byte
#define VORNMODEM_WH_ZERO_LENGTH_PACKET 0x02u // a full last packet is followed by a zero-length packet (NT family)

// A USB status that means the pipe needs a reset: a halted-class error,
// USBD_STATUS_STALL_PID, or the stall code under another state.
BOOLEAN VORNMODEM_IsStallClassUrbStatus(ULONG urbStatus);

// Sends the first chunk of the current write; entered with the cancel spin
// lock held (taken at `cancelIrql`) and releases it.
NTSTATUS VORNMODEM_SendWrite(VORNMODEM_SERIAL_STATE *state, KIRQL cancelIrql);

// Build a chunk (at most `length` bytes from `data`) or the zero-length
// packet into `urb` and set up the IRP's next stack location for it.
// STATUS_MORE_PROCESSING_REQUIRED: the protocol's format took the IRP over.
NTSTATUS VORNMODEM_BuildWriteUrb(PDEVICE_OBJECT device, PIRP irp, PURB urb, PUCHAR data, ULONG length);
NTSTATUS VORNMODEM_BuildZeroLengthUrb(PDEVICE_OBJECT device, PIRP irp, PURB urb);
// The byte-padding format: pad, pad and two data bytes per group.
NTSTATUS VORNMODEM_PadWriteData(VORNMODEM_SERIAL_STATE *state, PIRP irp, PURB urb, PUCHAR data, ULONG length);
// The padded form of `length` bytes into `out` (room for `room` bytes);
// returns the bytes produced and sets *taken to the data bytes they carry.
ULONG VORNMODEM_PadBytes(UCHAR padByte, PUCHAR out, ULONG room, const UCHAR *data, ULONG length, ULONG *taken);
// Output bytes the padded form of `length` data bytes takes.
inline ULONG VORNMODEM_PaddedLength(ULONG length) { return length + 2 * ((length + 1) / 2); }
// Data bytes a padded chunk carried when `transferred` of its output bytes
// went out.
ULONG VORNMODEM_PaddedBytesSent(const VORNMODEM_SERIAL_STATE *state, ULONG transferred);

// The chunk's completion routine (context: the serial state), and the
// accounting that sends the next chunk or finishes the write.
IO_COMPLETION_ROUTINE VORNMODEM_WriteUrbComplete;
void VORNMODEM_ProcessWriteCompletion(PDEVICE_OBJECT device, PIRP irp, VORNMODEM_SERIAL_STATE *state);

// Get-next routine of the write queue: lowers the characters queued for the
// write that leaves, completes flushes that become current, and checks for
// the transmit-empty event once no write is left.
VORNMODEM_GET_NEXT_ROUTINE VORNMODEM_GetNextWrite;
// Under the synchronisation spin lock, with the cancel spin lock held.
BOOLEAN VORNMODEM_CheckTransmitEmpty(void *state);

// Asks for a reset of the OUT pipe. *completionRuns tells whether
// VORNMODEM_ResetWritePipeComplete has run or will run for it; it does not
// when the reset is refused at once (no pipe, or a reset already busy).
NTSTATUS VORNMODEM_RequestWritePipeReset(VORNUSB_DEVICE_EXTENSION *extension, BOOLEAN *completionRuns);
// The same for a transfer that is no write (the AT channel's): the reset's
// completion does not go on with the current write, which is not the
// transfer that stalled.
NTSTATUS VORNMODEM_ResetWritePipeAlone(VORNUSB_DEVICE_EXTENSION *extension);
IO_COMPLETION_ROUTINE VORNMODEM_ResetWritePipeComplete;
