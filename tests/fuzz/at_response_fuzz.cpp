// libFuzzer target: the modem's AT response filter fed the blocks a data-IN
// completion hands it, of any content and length, while commands are armed
// and disarmed as the command channel does. Each block lives in a buffer
// of exactly its length, so a read past it is a sanitizer finding. After
// every block: the answer never outgrows its buffer, a finished answer has
// signalled its event and lets later blocks through, nothing is kept from
// the application while no command waits, and without the echo filter
// every block of a waiting command is kept.
//
// Input: byte 0 flags (bit 0 the echo filter on), then operations: a byte
// with bit 7 arms a command whose echo is the next (low 6 bits) bytes; with
// bit 6 the command gives up (the filter is disarmed); otherwise a block of
// ((low 6 bits) << 8 | next byte) bytes from the input, repeated to fill.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "serial/at/at_channel.h"
#include "sim/machine.h"
#include "tests/fuzz/support/input_reader.h"
#include "tests/fuzz/support/machine_end.h"

namespace {

constexpr ULONG kTag = 0x7A667441;  // "Atfz"

void Fail(const char *what) {
    std::fprintf(stderr, "AT response filter: %s\n", what);
    std::abort();
}

void Arm(VORNMODEM_SERIAL_STATE *state, fuzzsupport::InputReader &in, ULONG length) {
    KeClearEvent(&state->AtAnswerEvent);
    in.Fill(state->AtEcho, length, length);
    state->AtEcho[length] = 0;
    state->AtEchoLength = length;
    state->AtEchoSeen = FALSE;
    state->AtAnswerLength = 0;
    state->AtAnswerDone = FALSE;
    state->AtOk = FALSE;
    state->AtFilterArmed = TRUE;
}

void Disarm(VORNMODEM_SERIAL_STATE *state) {
    state->AtFilterArmed = FALSE;
    state->AtAnswerLength = 0;
    state->AtEchoLength = 0;
    state->AtEchoSeen = FALSE;
}

void Block(VORNMODEM_SERIAL_STATE *state, fuzzsupport::InputReader &in, size_t length, size_t cap) {
    std::vector<UCHAR> bytes(length);
    in.Fill(bytes.data(), length, cap);
    const bool waiting = state->AtFilterArmed && !state->AtAnswerDone;
    BOOLEAN consumed = TRUE;
    KIRQL irql;
    KeRaiseIrql(DISPATCH_LEVEL, &irql);  // as the data-IN completion runs it
    const NTSTATUS status = VORNMODEM_FilterAtResponse(state, length ? bytes.data() : nullptr, ULONG(length), &consumed);
    KeLowerIrql(irql);
    if (status != STATUS_SUCCESS) Fail("a block was refused");
    if (state->AtAnswerLength > VORNMODEM_AT_BUFFER_SIZE) Fail("the answer outgrew its buffer");
    if (!waiting && consumed) Fail("a block was kept from the application while no command waited");
    if (waiting && length != 0 && state->EnableAtCmdFilter == 0 && !consumed)
        Fail("a block of a waiting command reached the application without the echo filter");
    if (state->AtOk && !state->AtAnswerDone) Fail("OK without a finished answer");
    if (state->AtAnswerDone) {
        if (state->AtAnswerLength != 0) Fail("a finished answer keeps bytes");
        if (KeReadStateEvent(&state->AtAnswerEvent) == 0) Fail("a finished answer did not signal its event");
        if (waiting && length != 0 && !consumed) Fail("the block that finished the answer reached the application");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    sim::Machine machine;
    auto *state = static_cast<VORNMODEM_SERIAL_STATE *>(
        ExAllocatePoolWithTag(NonPagedPool, sizeof(VORNMODEM_SERIAL_STATE), kTag));
    RtlZeroMemory(state, sizeof *state);
    KeInitializeSpinLock(&state->StateLock);
    KeInitializeEvent(&state->AtAnswerEvent, NotificationEvent, FALSE);
    fuzzsupport::InputReader in(data, size);
    state->EnableAtCmdFilter = in.Byte() & 1;
    while (in.More()) {
        const uint8_t op = in.Byte();
        if (op & 0x80) {
            Arm(state, in, op & 0x3F);
        } else if (op & 0x40) {
            Disarm(state);
        } else {
            const size_t length = size_t(op & 0x3F) << 8 | in.Byte();
            Block(state, in, length, 512);
        }
    }
    ExFreePoolWithTag(state, kTag);
    fuzzsupport::FinishAndAbortOnFindings(machine);
    return 0;
}
