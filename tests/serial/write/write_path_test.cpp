// The write path against the simulated bulk-OUT endpoint: chunking and the
// end-of-write heuristics, the total time-out on the virtual clock, stalls
// and the pipe reset, cancel, the refusals at start, the protocol's transmit
// hooks, byte padding, queued writes and flushes. Writes come from an
// application handle through the framework's trampolines; the verifier
// fails a request completed twice, an IRP used after it was freed and a
// driver IRP completed past its owner.
#include <gtest/gtest.h>

#include <deque>
#include <vector>

#include "serial/dispatch/serial_dispatch.h"
#include "serial/write/write_path.h"
#include "sim/io_manager.h"
#include "tests/serial/support/serial_fixture.h"

namespace serialtest {
namespace {

using sim::test::App;
using sim::usb::Bytes;
using sim::usb::Reply;

constexpr uint8_t kOut = 0x02;

class WriteTest : public SerialTest {
protected:
    void Start(std::vector<Value> values = {}, uint16_t packetSize = 64) {
        UseSerialDispatch();
        Plug(std::move(values), packetSize);
        ASSERT_TRUE(Started());
        handle = Open();
        sim::IoManager &io = machine().Get<sim::IoManager>();
        baseReferences = io.ReferenceCount(fdo);
    }
    void TearDown() override {
        if (Serial() != nullptr) Serial()->PaddingBuffer = nullptr;
        SerialTest::TearDown();
    }
    // Each write's data stays alive until the end of the test.
    App::Request Write(ULONG length, uint8_t first = 0) {
        std::vector<uint8_t> &data = buffers.emplace_back(length);
        for (ULONG i = 0; i < length; ++i) data[i] = uint8_t(first + i);
        return app->WriteAsync(handle, data.data(), length);
    }
    App::Request WriteBytes(const Bytes &bytes) {
        std::vector<uint8_t> &data = buffers.emplace_back(bytes.begin(), bytes.end());
        return app->WriteAsync(handle, data.data(), ULONG(data.size()));
    }
    std::vector<size_t> OutSizes() const {
        std::vector<size_t> sizes;
        for (const Bytes &t : model->OutTransfers(kOut)) sizes.push_back(t.size());
        return sizes;
    }
    void SetMaxTransfer(ULONG size) { Serial()->OutPipe->MaximumTransferSize = size; }
    void SetWriteTimeouts(ULONG multiplier, ULONG constant) {
        Serial()->Timeouts.WriteTotalTimeoutMultiplier = multiplier;
        Serial()->Timeouts.WriteTotalTimeoutConstant = constant;
    }
    // The device takes `count` more transfers, then NAKs until released.
    void AcceptThenHold(int count) {
        auto left = std::make_shared<int>(count);
        model->OnOutData([this, left](uint8_t endpoint, const Bytes &) {
            if (--*left == 0) model->Hold(endpoint);
        });
    }
    size_t ResetsSent() const {
        return model->ControlLogFor(sim::usb::ControlMatch(0x02, USB_REQUEST_CLEAR_FEATURE, USB_FEATURE_ENDPOINT_STALL))
            .size();
    }
    // References on the device beyond those of the open port.
    LONG_PTR DeviceReferencesAboveBase() {
        return machine().Get<sim::IoManager>().ReferenceCount(fdo) - baseReferences;
    }
    // Transfers complete a frame after they end on the wire: let virtual
    // time pass until everything that can finish has.
    void Settle() { machine().RunFor(100); }
    NTSTATUS StatusOf(App::Request r) { return app->Result(r).status; }
    ULONG_PTR InfoOf(App::Request r) { return app->Result(r).information; }

    App::Handle handle = 0;
    LONG_PTR baseReferences = 0;
    std::deque<std::vector<uint8_t>> buffers;
};

// ---- chunking and the end-of-write heuristics ----

struct ChunkCase {
    const char *name;
    ULONG length;
    ULONG maxTransfer;
    ULONG heuristics;  // EnableWriteHeuristics
    ULONG version;
    std::vector<size_t> transfers;
};

class ChunkTest : public WriteTest, public ::testing::WithParamInterface<ChunkCase> {};

TEST_P(ChunkTest, TransfersOnTheWire) {
    const ChunkCase &c = GetParam();
    SetVersion(c.version);
    Start({Dword("EnableWriteHeuristics", c.heuristics)});
    SetMaxTransfer(c.maxTransfer);
    App::Request w = Write(c.length, 0x30);
    Settle();
    EXPECT_EQ(StatusOf(w), STATUS_SUCCESS);
    EXPECT_EQ(InfoOf(w), c.length);
    EXPECT_EQ(OutSizes(), c.transfers);
    EXPECT_EQ(model->OutBytes(kOut), Bytes(buffers.back().begin(), buffers.back().end()));
    EXPECT_EQ(Serial()->PerfStats.TransmittedCount, c.length);
    EXPECT_EQ(Serial()->TxCharsQueued, 0u);
    Close(handle);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ChunkTest,
    ::testing::Values(ChunkCase{"one_chunk", 10, 0xFFFFFFFF, 0, 12, {10}},
                      ChunkCase{"cut_at_max_transfer", 10, 4, 0, 12, {4, 4, 2}},
                      ChunkCase{"full_packet_plain", 64, 0xFFFFFFFF, 0, 12, {64}},
                      ChunkCase{"zero_length_packet", 64, 0xFFFFFFFF, 2, 12, {64, 0}},
                      ChunkCase{"short_last_packet", 64, 0xFFFFFFFF, 1, 12, {63, 1}},
                      ChunkCase{"zero_length_wins", 64, 0xFFFFFFFF, 3, 12, {64, 0}},
                      ChunkCase{"no_zero_length_before_nt", 64, 0xFFFFFFFF, 2, 3, {64}},
                      ChunkCase{"short_last_before_nt", 64, 0xFFFFFFFF, 3, 3, {63, 1}},
                      ChunkCase{"only_the_last_chunk_counts", 128, 64, 2, 12, {64, 64, 0}},
                      ChunkCase{"partial_packet_untouched", 100, 0xFFFFFFFF, 3, 12, {100}}),
    [](const ::testing::TestParamInfo<ChunkCase> &info) { return std::string(info.param.name); });

TEST_F(WriteTest, ZeroLengthWriteCompletesAtOnce) {
    Start();
    App::Request w = Write(0);
    Settle();
    EXPECT_EQ(StatusOf(w), STATUS_SUCCESS);
    EXPECT_EQ(InfoOf(w), 0u);
    EXPECT_TRUE(OutSizes().empty());
    Close(handle);
}

// ---- the write total time-out ----

struct TimeoutCase {
    const char *name;
    ULONG multiplier;
    ULONG constant;
    ULONG length;
    uint64_t expiresMs;  // 0: no time-out
};

class WriteTimeoutTest : public WriteTest, public ::testing::WithParamInterface<TimeoutCase> {};

TEST_P(WriteTimeoutTest, ExpiresOnTheVirtualClock) {
    const TimeoutCase &c = GetParam();
    Start();
    SetWriteTimeouts(c.multiplier, c.constant);
    model->Hold(kOut);
    const uint64_t started = machine().NowMs();
    App::Request w = Write(c.length);
    if (c.expiresMs == 0) {
        machine().RunFor(60000);
        EXPECT_FALSE(app->Done(w)) << "no time-out reached";
        model->Release(kOut);
        Settle();
        EXPECT_EQ(StatusOf(w), STATUS_SUCCESS);
    } else {
        machine().RunFor(c.expiresMs - 1);
        EXPECT_FALSE(app->Done(w));
        machine().RunFor(1);
        EXPECT_EQ(StatusOf(w), STATUS_TIMEOUT);
        EXPECT_EQ(InfoOf(w), 0u);
        EXPECT_EQ(machine().NowMs() - started, c.expiresMs);
    }
    Close(handle);
}

INSTANTIATE_TEST_SUITE_P(Table, WriteTimeoutTest,
                         ::testing::Values(TimeoutCase{"none", 0, 0, 100, 0},
                                           TimeoutCase{"constant_only", 0, 300, 100, 300},
                                           TimeoutCase{"multiplier_only", 3, 0, 100, 300},
                                           TimeoutCase{"both", 2, 100, 1000, 2100},
                                           // Wrapped in 100-ns units this would be under a millisecond; capped
                                           // it is as good as never reached.
                                           TimeoutCase{"overflowing_product", 0xFFFFFFFF, 3134037636u, 429496, 0}),
                         [](const ::testing::TestParamInfo<TimeoutCase> &info) { return std::string(info.param.name); });

// The time-out ends a write after 3 of its 10 chunks: the bytes of those.
TEST_F(WriteTest, TimeoutReportsTheBytesSentSoFar) {
    Start();
    SetMaxTransfer(10);
    SetWriteTimeouts(0, 50);
    AcceptThenHold(3);
    App::Request w = Write(100);
    machine().RunFor(100);
    EXPECT_EQ(StatusOf(w), STATUS_TIMEOUT);
    EXPECT_EQ(InfoOf(w), 30u);
    EXPECT_EQ(OutSizes(), (std::vector<size_t>{10, 10, 10}));
    EXPECT_EQ(Serial()->PerfStats.TransmittedCount, 30u);
    Close(handle);
}

// A zero-length packet still below when the time-out fires: the write is the
// lower driver's until it comes back, and then completes once, whole.
TEST_F(WriteTest, TimeoutWhileTheZeroLengthPacketIsBelow) {
    Start({Dword("EnableWriteHeuristics", 2)});
    SetWriteTimeouts(0, 50);
    AcceptThenHold(1);
    App::Request w = Write(64);
    machine().RunFor(200);
    EXPECT_FALSE(app->Done(w)) << "completed while its zero-length packet was still below";
    EXPECT_EQ(port->OutstandingTransfers(), 1u);
    model->Release(kOut);
    Settle();
    EXPECT_EQ(StatusOf(w), STATUS_SUCCESS);
    EXPECT_EQ(InfoOf(w), 64u);
    EXPECT_EQ(OutSizes(), (std::vector<size_t>{64, 0}));
    Close(handle);
}

// The simulated machine has one processor. The test context plays a second
// one: the write timer has fired there and its DPC starts at PASSIVE_LEVEL
// while the last chunk's completion is queued, so the completion and the
// write-complete DPC run at the time-out DPC's first lock release, between
// its check and its IoCancelIrp, as they would on the other processor.
TEST_F(WriteTest, TimeoutRacingTheLastChunkCompletion) {
    Start();
    usb->settings.completionLatency = 0;
    SetWriteTimeouts(0, 1000);
    model->Hold(kOut);
    App::Request w = Write(10);
    Settle();
    VORNMODEM_SERIAL_STATE *s = Serial();
    ASSERT_TRUE(KeCancelTimer(&s->WriteTotalTimer)) << "the timer was armed; it fires now";
    KIRQL irql;
    KeRaiseIrql(DISPATCH_LEVEL, &irql);
    model->Release(kOut);  // the chunk's completion is queued, not yet run
    ASSERT_GT(machine().DpcsQueued(), 0u);
    sim::CurrentContext()->irql = PASSIVE_LEVEL;
    VORNMODEM_WriteTimeoutDpc(&s->WriteTotalTimeoutDpc, s, nullptr, nullptr);
    Settle();
    EXPECT_EQ(StatusOf(w), STATUS_SUCCESS) << "the last chunk carried every byte";
    EXPECT_EQ(InfoOf(w), 10u);
    Close(handle);
}

// ---- stalls and the pipe reset ----

TEST_F(WriteTest, StallResetsThePipeThenFailsWithTheBytesBefore) {
    Start();
    SetMaxTransfer(10);
    auto left = std::make_shared<int>(2);
    model->OnOutData([this, left](uint8_t endpoint, const Bytes &) {
        if (--*left == 0) model->InjectEndpoint(endpoint, Reply::Stall());
    });
    App::Request w = Write(40);
    Settle();
    EXPECT_EQ(StatusOf(w), usb->settings.deviceError);
    EXPECT_EQ(InfoOf(w), 20u);
    EXPECT_EQ(ResetsSent(), 1u);
    EXPECT_FALSE(model->Halted(kOut));
    EXPECT_EQ(Serial()->PipeResetBusy, 0);
    EXPECT_EQ(Serial()->DeferredResetRefs, 0);
    EXPECT_EQ(DeviceReferencesAboveBase(), 0);
    EXPECT_EQ(Serial()->LastWriteUrbStatus, 0u);
    // The pipe works again.
    model->OnOutData(nullptr);
    App::Request again = Write(5);
    Settle();
    EXPECT_EQ(StatusOf(again), STATUS_SUCCESS);
    EXPECT_EQ(InfoOf(again), 5u);
    Close(handle);
}

// The reset asked for from the completion's DPC runs from a work item that
// holds a device reference until the reset is back.
TEST_F(WriteTest, DeferredResetHoldsTheDeviceUntilItIsBack) {
    Start();
    model->InjectEndpoint(kOut, Reply::Stall());
    model->Hold(0);  // the reset's CLEAR_FEATURE waits on the wire
    App::Request w = Write(8);
    Settle();
    EXPECT_FALSE(app->Done(w)) << "waits for the reset";
    EXPECT_EQ(Serial()->DeferredResetRefs, 1);
    EXPECT_EQ(DeviceReferencesAboveBase(), 1);
    EXPECT_EQ(KeReadStateEvent(&Serial()->ResetRefsGoneEvent), 0);
    model->Release(0);
    Settle();
    EXPECT_EQ(StatusOf(w), usb->settings.deviceError);
    EXPECT_EQ(Serial()->DeferredResetRefs, 0);
    EXPECT_EQ(DeviceReferencesAboveBase(), 0);
    EXPECT_NE(KeReadStateEvent(&Serial()->ResetRefsGoneEvent), 0);
    Close(handle);
}

struct NoResetCase {
    const char *name;
    NTSTATUS irpStatus;
};

class NoResetTest : public WriteTest, public ::testing::WithParamInterface<NoResetCase> {};

TEST_P(NoResetTest, ErrorEndsTheWriteWithoutAReset) {
    Start();
    usb->settings.deviceError = GetParam().irpStatus;
    model->InjectEndpoint(kOut, Reply::Stall());
    App::Request w = Write(8);
    Settle();
    EXPECT_EQ(StatusOf(w), GetParam().irpStatus);
    EXPECT_EQ(InfoOf(w), 0u);
    EXPECT_EQ(ResetsSent(), 0u);
    model->ClearHalt(kOut);
    Close(handle);
}

INSTANTIATE_TEST_SUITE_P(Table, NoResetTest,
                         ::testing::Values(NoResetCase{"data_error", STATUS_DEVICE_DATA_ERROR},
                                           NoResetCase{"not_connected", STATUS_DEVICE_NOT_CONNECTED}),
                         [](const ::testing::TestParamInfo<NoResetCase> &info) { return std::string(info.param.name); });

// A write that failed before its zero-length packet leaves none owed to the
// next write.
TEST_F(WriteTest, FailedWriteOwesNoZeroLengthPacket) {
    Start({Dword("EnableWriteHeuristics", 2)});
    usb->settings.deviceError = STATUS_DEVICE_DATA_ERROR;
    usb->settings.haltPipeOnError = false;
    model->InjectEndpoint(kOut, Reply::Stall());
    App::Request failed = Write(64);
    Settle();
    EXPECT_EQ(StatusOf(failed), STATUS_DEVICE_DATA_ERROR);
    model->ClearHalt(kOut);
    App::Request next = Write(10);
    Settle();
    EXPECT_EQ(StatusOf(next), STATUS_SUCCESS);
    EXPECT_EQ(OutSizes(), (std::vector<size_t>{10}));
    Close(handle);
}

// A reset refused at once (the one asked for at start is still on the wire)
// has no completion to go on with the write: the write ends with its error
// at once instead of waiting for ever, and so do the writes after it.
TEST_F(WriteTest, RefusedResetFinishesTheWrite) {
    prepareDevice = [](sim::usb::ScriptedDevice &d) {
        d.InjectControl(sim::usb::ControlMatch(0x02, USB_REQUEST_CLEAR_FEATURE), Reply::NoAnswer());
    };
    Start({Dword("NeedInitialTxPipeReset", 1)});
    ASSERT_EQ(Serial()->PipeResetBusy, 1) << "the start-time reset is still out";
    model->InjectEndpoint(kOut, Reply::Stall());
    App::Request w = Write(8);
    Settle();
    EXPECT_EQ(StatusOf(w), usb->settings.deviceError);
    EXPECT_EQ(InfoOf(w), 0u);
    App::Request next = Write(4);
    Settle();
    EXPECT_TRUE(app->Done(next));
    EXPECT_TRUE(Serial()->StartTimeReset) << "still the start-time reset's";
    Close(handle);
}

// No memory for the deferred reset's work record: the reset ends at once
// and its completion finishes the write; the next stall resets as usual.
TEST_F(WriteTest, ResetWithoutMemoryFinishesTheWrite) {
    Start();
    model->InjectEndpoint(kOut, Reply::Stall());
    machine().PoolLedger().FailNth(1, VORNUSB_TAG_GENERAL);
    App::Request w = Write(8);
    Settle();
    machine().PoolLedger().ClearFaults();
    EXPECT_EQ(StatusOf(w), usb->settings.deviceError);
    EXPECT_EQ(ResetsSent(), 0u);
    EXPECT_EQ(Serial()->PipeResetBusy, 0);
    App::Request again = Write(8);
    Settle();
    EXPECT_EQ(StatusOf(again), usb->settings.endpointHalted.irp) << "the stack still holds the pipe halted";
    EXPECT_EQ(ResetsSent(), 1u);
    App::Request last = Write(8);
    Settle();
    EXPECT_EQ(StatusOf(last), STATUS_SUCCESS);
    Close(handle);
}

// ---- cancel ----

TEST_F(WriteTest, CancelInFlightGivesCancelledAndNothingWritten) {
    Start();
    SetMaxTransfer(10);
    AcceptThenHold(2);
    App::Request w = Write(40);
    Settle();
    EXPECT_EQ(OutSizes().size(), 2u);
    EXPECT_TRUE(app->Cancel(w));
    Settle();
    EXPECT_EQ(StatusOf(w), STATUS_CANCELLED);
    EXPECT_EQ(InfoOf(w), 0u);
    EXPECT_EQ(Serial()->TxCharsQueued, 0u);
    Close(handle);
}

// ---- refusals when the write becomes current ----

enum class Refusal { Cancelled, Gone, NotStarted, NoOutPipe };

struct RefusalCase {
    const char *name;
    Refusal why;
    NTSTATUS status;
};

class RefusalTest : public WriteTest, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(RefusalTest, FinishedAtOnce) {
    const RefusalCase &c = GetParam();
    Start();
    PUSBD_PIPE_INFORMATION pipe = Serial()->OutPipe;
    sim::IoResult r;
    auto send = [this, &r](bool cancelled) {
        std::vector<uint8_t> &data = buffers.emplace_back(6);
        r = app->SendIrp(fdo, IRP_MJ_WRITE, 0, PASSIVE_LEVEL, [&data, cancelled](PIRP irp, PIO_STACK_LOCATION s) {
            irp->AssociatedIrp.SystemBuffer = data.data();
            s->Parameters.Write.Length = ULONG(data.size());
            irp->Cancel = cancelled;
        });
    };
    switch (c.why) {
        case Refusal::Cancelled: send(true); break;
        case Refusal::Gone:
            ext->Gone = TRUE;
            send(false);
            ext->Gone = FALSE;
            break;
        case Refusal::NotStarted:
            ext->NotStarted = TRUE;
            send(false);
            ext->NotStarted = FALSE;
            break;
        case Refusal::NoOutPipe:
            Serial()->OutPipe = nullptr;
            send(false);
            Serial()->OutPipe = pipe;
            break;
    }
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.information, 0u);
    EXPECT_TRUE(OutSizes().empty());
    EXPECT_EQ(Serial()->TxCharsQueued, 0u);
    // The queue goes on.
    App::Request w = Write(3);
    Settle();
    EXPECT_EQ(StatusOf(w), STATUS_SUCCESS);
    Close(handle);
}

INSTANTIATE_TEST_SUITE_P(Table, RefusalTest,
                         ::testing::Values(RefusalCase{"cancelled", Refusal::Cancelled, STATUS_CANCELLED},
                                           RefusalCase{"device_gone", Refusal::Gone, STATUS_DELETE_PENDING},
                                           RefusalCase{"not_started", Refusal::NotStarted, STATUS_CANCELLED},
                                           RefusalCase{"no_out_pipe", Refusal::NoOutPipe, STATUS_CANCELLED}),
                         [](const ::testing::TestParamInfo<RefusalCase> &info) { return std::string(info.param.name); });

// ---- the protocol's transmit hooks ----

// A format of the bridge kind: a length byte ahead of the data, which the
// count leaves out again.
NTSTATUS LengthPrefixed(VORNMODEM_SERIAL_STATE *s, PIRP, PURB urb, PUCHAR data, ULONG length) {
    static uint8_t frame[9];
    const ULONG n = length < 8 ? length : 8;
    frame[0] = uint8_t(n);
    memcpy(frame + 1, data, n);
    urb->UrbBulkOrInterruptTransfer.TransferBuffer = frame;
    urb->UrbBulkOrInterruptTransfer.TransferBufferLength = n + 1;
    (void)s;
    return STATUS_SUCCESS;
}

TEST_F(WriteTest, TransmitHooksFormatAndCount) {
    protocol.txFormat = LengthPrefixed;
    protocol.txComplete = [](VORNMODEM_SERIAL_STATE *, PIRP irp, PURB urb) {
        const ULONG sent = urb->UrbBulkOrInterruptTransfer.TransferBufferLength;
        irp->IoStatus.Information = sent > 0 ? sent - 1 : 0;
    };
    Start();
    App::Request w = Write(10, 0x41);
    Settle();
    EXPECT_EQ(StatusOf(w), STATUS_SUCCESS);
    EXPECT_EQ(InfoOf(w), 10u);
    EXPECT_EQ(OutSizes(), (std::vector<size_t>{9, 3}));
    EXPECT_EQ(protocol.calls.back(), "TxComplete");
    Close(handle);
}

// An error from the format ends the write with it and the bytes of the
// chunks before.
TEST_F(WriteTest, TransmitHookErrorEndsTheWrite) {
    int calls = 0;
    protocol.txComplete = [](VORNMODEM_SERIAL_STATE *, PIRP irp, PURB urb) {
        irp->IoStatus.Information = urb->UrbBulkOrInterruptTransfer.TransferBufferLength - 1;
    };
    protocol.txFormat = [&calls](VORNMODEM_SERIAL_STATE *s, PIRP irp, PURB urb, PUCHAR data, ULONG length) {
        return ++calls == 2 ? STATUS_INVALID_PARAMETER : LengthPrefixed(s, irp, urb, data, length);
    };
    Start();
    App::Request w = Write(12);
    Settle();
    EXPECT_EQ(StatusOf(w), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(InfoOf(w), 8u);
    EXPECT_EQ(OutSizes(), (std::vector<size_t>{9}));
    Close(handle);
}

// STATUS_MORE_PROCESSING_REQUIRED: the protocol took the IRP over and sends
// the chunk itself later; the write waits for it and is counted as usual.
TEST_F(WriteTest, TransmitHookTakesTheIrpOver) {
    PIRP taken = nullptr;
    PURB takenUrb = nullptr;
    protocol.txFormat = [&](VORNMODEM_SERIAL_STATE *s, PIRP irp, PURB urb, PUCHAR data, ULONG length) {
        if (taken != nullptr) return LengthPrefixed(s, irp, urb, data, length);
        taken = irp;
        takenUrb = urb;
        LengthPrefixed(s, irp, urb, data, length);
        return STATUS_MORE_PROCESSING_REQUIRED;
    };
    Start();
    App::Request w = Write(5);
    Settle();
    ASSERT_NE(taken, nullptr);
    EXPECT_FALSE(app->Done(w));
    EXPECT_TRUE(OutSizes().empty()) << "the path sent nothing itself";
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(taken);
    next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    next->Parameters.Others.Argument1 = takenUrb;
    next->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
    IoSetCompletionRoutine(taken, VORNMODEM_WriteUrbComplete, Serial(), TRUE, TRUE, TRUE);
    IoCallDriver(ext->LowerDeviceObject, taken);
    Settle();
    EXPECT_EQ(StatusOf(w), STATUS_SUCCESS);
    EXPECT_EQ(InfoOf(w), 5u);
    EXPECT_EQ(OutSizes(), (std::vector<size_t>{6}));
    Close(handle);
}

// ---- byte padding ----

struct PaddingCase {
    const char *name;
    Bytes data;
    ULONG maxTransfer;
    std::vector<Bytes> transfers;
};

class PaddingTest : public WriteTest, public ::testing::WithParamInterface<PaddingCase> {};

TEST_P(PaddingTest, PaddedOnTheWireAndCounted) {
    const PaddingCase &c = GetParam();
    Start();
    static uint8_t padding[VORNMODEM_PADDING_BUFFER_SIZE];
    Serial()->PaddingBuffer = padding;
    Serial()->PadByte = 0xFF;
    Serial()->PaddingOn = 1;
    SetMaxTransfer(c.maxTransfer);
    App::Request w = WriteBytes(c.data);
    Settle();
    Serial()->PaddingOn = 0;
    EXPECT_EQ(StatusOf(w), STATUS_SUCCESS);
    EXPECT_EQ(InfoOf(w), c.data.size());
    EXPECT_EQ(model->OutTransfers(kOut), c.transfers);
    EXPECT_EQ(Serial()->PerfStats.TransmittedCount, c.data.size());
    Close(handle);
}

constexpr uint8_t P = 0xFF;

INSTANTIATE_TEST_SUITE_P(
    Table, PaddingTest,
    ::testing::Values(
        PaddingCase{"five_bytes", {1, 2, 3, 4, 5}, 0xFFFFFFFF, {{P, P, 1, 2, P, P, 3, 4, P, P, 5}}},
        PaddingCase{"even_length", {1, 2, 3, 4}, 0xFFFFFFFF, {{P, P, 1, 2, P, P, 3, 4}}},
        // Cut by the transfer size: the untransferred data byte goes again.
        PaddingCase{"partial_chunk", {1, 2, 3, 4, 5}, 10, {{P, P, 1, 2, P, P, 3, 4, P, P}, {P, P, 5}}},
        PaddingCase{"partial_in_a_group", {1, 2, 3, 4, 5}, 7, {{P, P, 1, 2, P, P, 3}, {P, P, 4, 5}}},
        // Data bytes equal to the pad byte are still counted by position.
        PaddingCase{"pad_valued_data_left", {1, 2, 3, 4, P}, 9, {{P, P, 1, 2, P, P, 3, 4, P}, {P, P, P}}},
        PaddingCase{"pad_valued_pair_left", {1, 2, P, P, 5}, 5, {{P, P, 1, 2, P}, {P, P, P, P, P}, {P, P, 5}}}),
    [](const ::testing::TestParamInfo<PaddingCase> &info) { return std::string(info.param.name); });

// ---- queued writes, flushes and the transmit-empty event ----

TEST_F(WriteTest, QueuedWritesCompleteInOrder) {
    Start();
    model->Hold(kOut);
    App::Request w1 = Write(3, 0x10), w2 = Write(4, 0x20), w3 = Write(5, 0x30);
    Settle();
    EXPECT_EQ(Serial()->TxCharsQueued, 12u);
    model->OnOutData([this](uint8_t endpoint, const Bytes &) { model->Hold(endpoint); });
    std::vector<bool> done;
    for (int step = 0; step < 3; ++step) {
        model->Release(kOut);
        Settle();
        EXPECT_EQ(app->Done(w1), true);
        EXPECT_EQ(app->Done(w2), step >= 1);
        EXPECT_EQ(app->Done(w3), step >= 2);
    }
    EXPECT_EQ(OutSizes(), (std::vector<size_t>{3, 4, 5}));
    for (App::Request r : {w1, w2, w3}) EXPECT_EQ(StatusOf(r), STATUS_SUCCESS);
    EXPECT_EQ(Serial()->TxCharsQueued, 0u);
    Close(handle);
}

// A flush queued behind two writes completes after both; on an idle port at
// once. The transmit-empty event comes only once no write is left.
TEST_F(WriteTest, FlushWaitsForEarlierWrites) {
    Start();
    Serial()->WaitMask = SERIAL_EV_TXEMPTY;
    sim::IoResult idle = app->SendIrp(fdo, IRP_MJ_FLUSH_BUFFERS, 0);
    EXPECT_EQ(idle.status, STATUS_SUCCESS);

    model->Hold(kOut);
    model->OnOutData([this](uint8_t endpoint, const Bytes &) { model->Hold(endpoint); });
    App::Request w1 = Write(3), w2 = Write(4);
    sim::IoResult flush;
    sim::Context *flusher =
        machine().StartThread("flush", [this, &flush] { flush = app->SendIrp(fdo, IRP_MJ_FLUSH_BUFFERS, 0); });
    Settle();
    EXPECT_FALSE(machine().Finished(flusher));
    model->Release(kOut);
    Settle();
    EXPECT_TRUE(app->Done(w1));
    EXPECT_FALSE(machine().Finished(flusher));
    EXPECT_EQ(Serial()->HistoryMask & SERIAL_EV_TXEMPTY, 0u) << "a write is still queued";
    model->Release(kOut);
    Settle();
    EXPECT_EQ(StatusOf(w2), STATUS_SUCCESS);
    EXPECT_TRUE(machine().Finished(flusher));
    EXPECT_EQ(flush.status, STATUS_SUCCESS);
    EXPECT_NE(Serial()->HistoryMask & SERIAL_EV_TXEMPTY, 0u);
    Close(handle);
}

}  // namespace
}  // namespace serialtest
