// The receive path: the data-IN reader that keeps one IN transfer
// outstanding while the ring has room, its completion and pipe reset, the
// receive engine that stores data into the ring, plain pipe discovery, and
// the reads served from the ring with their time-outs.
#pragma once

#include "serial/queue/serial_queues.h"
#include "serial/state/serial_layer_routines.h"

// SERIAL_HANDFLOW.FlowReplace bits the engine reads.
#ifndef SERIAL_NULL_STRIPPING
#define SERIAL_NULL_STRIPPING 0x08
#endif
#ifndef SERIAL_ERROR_CHAR
#define SERIAL_ERROR_CHAR 0x04
#endif

// Read completion codes beyond those of the queues: a total or interval
// time-out, and a read the engine filled.
#define VORNMODEM_READ_COMPLETION_TIMEOUT (-2)
#define VORNMODEM_READ_COMPLETION_COMPLETE (-3)

// Bit of the stored EnableSurpriseRemovalHeuristics word set when the reader
// saw the device gone.
#define VORNMODEM_SR_DEVICE_GONE 0x08u

// ---- the reader's protocol slots ----
NTSTATUS VORNMODEM_FindDataPipes(PDEVICE_OBJECT device);
NTSTATUS VORNMODEM_PrepareRxBuffer(PDEVICE_OBJECT device);
NTSTATUS VORNMODEM_StartRxIrp(PDEVICE_OBJECT device);
NTSTATUS VORNMODEM_CheckRxSpace(PDEVICE_OBJECT device, ULONG bytesInRing);
NTSTATUS VORNMODEM_RestartRxIrp(PDEVICE_OBJECT device);
// PASSIVE_LEVEL; returns once no data-IN IRP is out.
NTSTATUS VORNMODEM_KillRxIrp(PDEVICE_OBJECT device);

// ---- the reader's own routines ----
// Claims the reader and submits the next transfer.
NTSTATUS VORNMODEM_SubmitRxUrb(VORNUSB_DEVICE_EXTENSION *extension);
NTSTATUS VORNMODEM_SendRxIrp(VORNUSB_DEVICE_EXTENSION *extension, PIO_COMPLETION_ROUTINE callback);
IO_COMPLETION_ROUTINE VORNMODEM_RxIrpComplete;
// The resubmission rule, called by the completion (context: the extension).
IO_COMPLETION_ROUTINE VORNMODEM_RxComplete;
NTSTATUS VORNMODEM_ResetRxPipe(VORNUSB_DEVICE_EXTENSION *extension);
IO_COMPLETION_ROUTINE VORNMODEM_ResetRxPipeComplete;
// Submits with the claim already held (the completion's resubmission).
NTSTATUS VORNMODEM_SubmitClaimedRxUrb(VORNUSB_DEVICE_EXTENSION *extension);
// Ends the claim: no transfer out, the reader-idle event signalled.
void VORNMODEM_ReleaseReader(VORNMODEM_SERIAL_STATE *state);
NTSTATUS VORNMODEM_WaitForEvent(PVOID object, PLARGE_INTEGER timeout, PVOID unused, const char *label);

// ---- the receive engine ----
// Stores received data, feeds a waiting read and raises the events; returns
// the free bytes left in the ring.
ULONG VORNMODEM_StoreRxData(VORNMODEM_SERIAL_STATE *state, PUCHAR data, ULONG length);

// ---- reads ----
ULONG VORNMODEM_CopyFromRing(VORNMODEM_SERIAL_STATE *state);
BOOLEAN VORNMODEM_HandReadToEngine(VORNMODEM_SERIAL_STATE *state);
VORNMODEM_SYNC_ROUTINE VORNMODEM_TakeReadFromEngine;
DRIVER_CANCEL VORNMODEM_CancelCurrentRead;
// After copying into a read taken off the engine: gives it back, queues its
// completion when full, or, when it was cancelled or timed out meanwhile,
// completes it with that outcome. DISPATCH_LEVEL or below.
void VORNMODEM_GiveReadBack(VORNMODEM_SERIAL_STATE *state);
