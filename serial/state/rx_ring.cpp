// The receive ring's set-up, its size rules and its room check.
#include "serial/state/serial_state.h"

void VORNMODEM_InitializeRing(VORNMODEM_RX_RING *ring, PUCHAR buffer, ULONG size) {
    ring->GuardHead = VORNMODEM_RX_RING_GUARD_HEAD;
    ring->GuardTail = VORNMODEM_RX_RING_GUARD_TAIL;
    ring->Start = buffer;
    ring->End = buffer + size;
    ring->ReadPointer = buffer;
    ring->WritePointer = buffer;
}

void VORNMODEM_SetRingLimits(VORNMODEM_SERIAL_STATE *state) {
    const ULONG size = state->RingSize;
    state->HandFlow.XonLimit = (LONG)(size / 2);
    state->HandFlow.XoffLimit = (LONG)(size / 8);
    state->RingMark80 = size / 16 + 3 * (size / 4);
}

NTSTATUS VORNMODEM_FitRingToPackets(VORNMODEM_SERIAL_STATE *state, ULONG packetSize) {
    VORNMODEM_RX_RING *ring = state->RxRing;
    const ULONGLONG needed = 2ull * packetSize + 1;
    if (ring == NULL || packetSize == 0 || state->RingSize >= needed) return STATUS_SUCCESS;
    if (ring->ReadPointer != ring->WritePointer) return STATUS_SUCCESS;
    const ULONG size = (ULONG)needed;
    PUCHAR buffer = (PUCHAR)ExAllocatePoolWithTag(NonPagedPool, size, VORNUSB_TAG_GENERAL);
    if (buffer == NULL) return STATUS_INSUFFICIENT_RESOURCES;
    RtlZeroMemory(buffer, size);
    KIRQL irql;
    KeAcquireSpinLock(&state->StateLock, &irql);
    PUCHAR old = ring->Start;
    VORNMODEM_InitializeRing(ring, buffer, size);
    state->RingSize = size;
    VORNMODEM_SetRingLimits(state);
    KeReleaseSpinLock(&state->StateLock, irql);
    if (old != NULL) ExFreePool(old);
    return STATUS_SUCCESS;
}

BOOLEAN VORNMODEM_RingHasRoomForTwoPackets(const VORNMODEM_SERIAL_STATE *state, ULONG bytesInRing, ULONG packetSize) {
    return (ULONGLONG)bytesInRing + 2ull * packetSize <= (ULONGLONG)state->RingSize;
}

ULONG VORNMODEM_RingBytesHeld(const VORNMODEM_RX_RING *ring) {
    if (ring->WritePointer >= ring->ReadPointer) return (ULONG)(ring->WritePointer - ring->ReadPointer);
    return (ULONG)((ring->End - ring->ReadPointer) + (ring->WritePointer - ring->Start));
}

ULONG VORNMODEM_RingContiguousRoom(const VORNMODEM_RX_RING *ring) {
    if (ring->ReadPointer > ring->WritePointer) return (ULONG)(ring->ReadPointer - ring->WritePointer - 1);
    ULONG room = (ULONG)(ring->End - ring->WritePointer);
    if (ring->ReadPointer == ring->Start) --room;
    return room;
}
