// The cancel-safe queues of the port: the read, write, mask and purge queues
// with their current requests, the reference word that names who still holds
// a current request, and the routines every serial path uses to queue, take
// the next request, finish the current one exactly once and cancel.
// DISPATCH_LEVEL or below; nothing here allocates.
#pragma once

#include "serial/state/serial_state.h"

// Bits of a current request's reference word.
#define VORNMODEM_REF_LOWER 0x01u           // a read with the receive engine, a write URB in flight
#define VORNMODEM_REF_CANCEL 0x02u          // the holding path's cancel routine is installed
#define VORNMODEM_REF_TOTAL_TIMER 0x04u     // the total time-out timer is armed
#define VORNMODEM_REF_INTERVAL_TIMER 0x08u  // the interval time-out timer is armed

// Read completion code of a read ended by cancel, and of one whose interval
// DPC must do nothing.
#define VORNMODEM_READ_COMPLETION_CANCEL (-1)
#define VORNMODEM_READ_COMPLETION_DONE_ELSEWHERE (-4)

typedef NTSTATUS VORNMODEM_START_ROUTINE(VORNMODEM_SERIAL_STATE *state);
typedef BOOLEAN VORNMODEM_SYNC_ROUTINE(void *state);
typedef void VORNMODEM_GET_NEXT_ROUTINE(VORNMODEM_SERIAL_STATE *state, PIRP *current, PLIST_ENTRY queue,
                                        PIRP *next, BOOLEAN completeOld);

// The reference word of the request in a current slot; it changes only
// under the state spin lock. A write carries its chunks down the stack in
// its own IRP, so its current stack location is not always the serial
// layer's: its word is kept in the serial state. The others stay with the
// serial layer and keep theirs in the fourth parameter word of their
// current stack location.
inline ULONG_PTR *VORNMODEM_ReferenceWord(VORNMODEM_SERIAL_STATE *state, PIRP *current) {
    if (current == &state->CurrentWriteIrp) return &state->WriteReferences;
    return (ULONG_PTR *)&IoGetCurrentIrpStackLocation(*current)->Parameters.Others.Argument4;
}

// Starts the request at once when its queue is idle, else queues it
// cancellably (STATUS_PENDING). A request already cancelled is completed
// with STATUS_CANCELLED.
NTSTATUS VORNMODEM_StartOrQueue(VORNMODEM_SERIAL_STATE *state, PIRP irp, PLIST_ENTRY queue, PIRP *current,
                                VORNMODEM_START_ROUTINE *start);

// Makes the queue's head current (NULL when empty); with completeOld the
// old current request, whose status the caller set, is completed.
VORNMODEM_GET_NEXT_ROUTINE VORNMODEM_GetNextIrp;

// Drops `references` from the current request and completes it when none
// remain, starting the next. Entered with the cancel spin lock held (taken
// at `cancelIrql`); always releases it.
void VORNMODEM_TryToCompleteCurrent(VORNMODEM_SERIAL_STATE *state, VORNMODEM_SYNC_ROUTINE *sync, KIRQL cancelIrql,
                                    NTSTATUS status, PIRP *current, PLIST_ENTRY queue, PKTIMER intervalTimer,
                                    PKTIMER totalTimer, VORNMODEM_START_ROUTINE *start,
                                    VORNMODEM_GET_NEXT_ROUTINE *getNext, ULONG references);

// The cancel routine of queued requests.
DRIVER_CANCEL VORNMODEM_CancelQueuedIrp;

// With the cancel spin lock held: runs the request's cancel routine, if it
// has one (TRUE), and takes the lock again, returning its new IRQL in
// *cancelIrql. Without a routine the request is only marked cancelled.
BOOLEAN VORNMODEM_CancelOneIrp(PIRP irp, KIRQL *cancelIrql);

// Cancels the queued requests last-first, then the current one.
void VORNMODEM_CancelQueue(PDEVICE_OBJECT device, PLIST_ENTRY queue, PIRP *current);

// Cancels every queued and current request of the port.
void VORNMODEM_CancelAllIrps(VORNMODEM_SERIAL_STATE *state);
