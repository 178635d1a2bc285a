// The receive path against the simulated bulk-IN endpoint: how each
// transfer is sized, when the reader resubmits, the receive engine's
// rewriting of the data, the read time-outs on the virtual clock, the kill,
// and cancels and time-outs that meet a read while the engine has it off
// its hands. Reads come from an application handle through the framework's
// trampolines; the serial layer's own reader runs in the reader slots.
#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "serial/dispatch/serial_dispatch.h"
#include "serial/receive/receive_path.h"
#include "sim/io_manager.h"
#include "tests/serial/receive/receive_fixture.h"
#include "usb/cdc_acm_model.h"

namespace serialtest {
namespace {

using sim::test::App;
using sim::usb::Bytes;
using sim::usb::Reply;

// ---- submission sizing ----

TEST_F(ReceiveTest, LargeRingTakesWholeTransfersStraightIntoTheRing) {
    beforeOpen = [this] { Serial()->InPipe->MaximumTransferSize = 4096; };
    Start();
    model->Hold(kIn);
    // The open's first transfer waits on the wire.
    ASSERT_EQ(port->OutstandingTransfers(), 1u);
    EXPECT_EQ(InUrb().TransferBufferLength, 4096u) << "MaximumTransferSize caps the ring's room";
    EXPECT_EQ(InUrb().TransferBuffer, Serial()->RxRing->WritePointer);
    EXPECT_EQ(Serial()->PacketsRequested, 64u);
    EXPECT_EQ(InResets(), 1u) << "the first submission resets the IN pipe";
    Close(handle);
}

TEST_F(ReceiveTest, ShortTailGoesThroughTheInBufferAndWraps) {
    protocol.realReader = true;
    UseSerialDispatch();
    Plug();
    VORNMODEM_RX_RING *ring = Serial()->RxRing;
    ring->ReadPointer = ring->WritePointer = ring->End - 40;
    model->Hold(kIn);
    handle = Open();
    Settle();
    EXPECT_EQ(InUrb().TransferBuffer, Serial()->InTransferBuffer);
    EXPECT_EQ(InUrb().TransferBufferLength, 64u);
    model->Offer(kIn, std::string(40, 'a') + std::string(10, 'b'));
    model->Release(kIn);
    Settle();
    EXPECT_EQ(RingText(), std::string(40, 'a') + std::string(10, 'b'));
    EXPECT_EQ(Serial()->RxRing->WritePointer, Serial()->RxRing->Start + 10) << "wrapped";
    Close(handle);
}

TEST_F(ReceiveTest, OneByteIsAlwaysKeptFree) {
    Start({Dword("ReceiveQueueSize", 512)});
    model->Hold(kIn);
    Settle();
    // 511 bytes of room at the write pointer hold 7 packets, not 8.
    EXPECT_EQ(InUrb().TransferBufferLength, 448u);
    Close(handle);
}

// The oldest family asks for one packet per transfer. Its shorter reset
// record is refused by the strict stack, so the open goes without the first
// reset, as a return to power with the port open does.
TEST_F(ReceiveTest, OnePacketPerTransferOnTheOldestFamily) {
    SetVersion(1);
    beforeOpen = [this] {
        ext->PowerUpWhileOpen = TRUE;
        model->Hold(kIn);
    };
    Start();
    ext->PowerUpWhileOpen = FALSE;
    ASSERT_EQ(port->OutstandingTransfers(), 1u);
    EXPECT_EQ(InUrb().TransferBufferLength, 64u);
    EXPECT_EQ(Serial()->PacketsRequested, 1u);
    Close(handle);
}

TEST_F(ReceiveTest, InterruptPipeDropsItsStatusByte) {
    prepareDevice = [](sim::usb::ScriptedDevice &d) {
        sim::usb::ConfigurationBuilder b;
        b.Interface(0, 0, 0xFF, 0, 0);
        b.Endpoint(kIn, USB_ENDPOINT_TYPE_INTERRUPT, 16).Endpoint(0x02, USB_ENDPOINT_TYPE_BULK, 64);
        d.ReplaceConfiguration(0, b.Build());
    };
    Start();
    model->Offer(kIn, Bytes{0xA5, 'x', 'y'});
    Settle();
    EXPECT_EQ(RingText(), "xy");
    EXPECT_EQ(Serial()->PerfStats.ReceivedCount, 2u);
    Close(handle);
}

// ---- resubmission ----

struct ResubmitCase {
    const char *name;
    Reply reply;
    bool running;      // a transfer is out again afterwards
    size_t resets;     // IN-pipe resets beyond the open's
    bool markedGone;   // EnableCR3027: reads learn the device is gone
};

class ResubmitTest : public ReceiveTest, public ::testing::WithParamInterface<ResubmitCase> {};

TEST_P(ResubmitTest, ByStatus) {
    const ResubmitCase &c = GetParam();
    Start({Dword("EnableCR3027", 1)});
    // A controller that does not halt the pipe on a short packet's underrun.
    usb->settings.haltPipeOnError = false;
    model->InjectEndpoint(kIn, c.reply);
    model->Offer(kIn, "z");  // wakes the endpoint
    Settle();
    EXPECT_EQ(port->OutstandingTransfers(), c.running ? 1u : 0u);
    EXPECT_EQ(InResets() - 1, c.resets);
    EXPECT_EQ((Serial()->EnableSurpriseRemovalHeuristics & VORNMODEM_SR_DEVICE_GONE) != 0, c.markedGone);
    EXPECT_EQ(KeReadStateEvent(&Serial()->ReaderIdleEvent) != 0, !c.running);
    model->ClearHalt(kIn);
    Close(handle);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ResubmitTest,
    ::testing::Values(ResubmitCase{"underrun_counts_as_success", Reply::Fail(USBD_STATUS_DATA_UNDERRUN), true, 0, false},
                      ResubmitCase{"stall_resets_first", Reply::Stall(), true, 1, false},
                      ResubmitCase{"transaction_error_resets_first", Reply::Fail(USBD_STATUS_XACT_ERROR), true, 1, false},
                      ResubmitCase{"not_responding_stops", Reply::Fail(USBD_STATUS_DEV_NOT_RESPONDING), false, 0, true},
                      ResubmitCase{"device_gone_stops", Reply::Fail(USBD_STATUS_DEVICE_GONE), false, 0, true},
                      ResubmitCase{"other_error_stops", Reply::Fail(USBD_STATUS_BABBLE_DETECTED), false, 0, false}),
    [](const ::testing::TestParamInfo<ResubmitCase> &info) { return std::string(info.param.name); });

TEST_F(ReceiveTest, SuccessResubmitsAndCancelStopsSilently) {
    Start();
    model->Offer(kIn, "hello");
    Settle();
    EXPECT_EQ(RingText(), "hello");
    EXPECT_EQ(port->OutstandingTransfers(), 1u);
    IoCancelIrp(Serial()->DataInIrp);
    Settle();
    EXPECT_EQ(port->OutstandingTransfers(), 0u);
    EXPECT_NE(KeReadStateEvent(&Serial()->ReaderIdleEvent), 0);
    Close(handle);
}

// The reader stops while the ring lacks room for two packets; a read that
// frees space restarts it.
TEST_F(ReceiveTest, FullRingStopsTheReaderAndAReadRestartsIt) {
    Start({Dword("ReceiveQueueSize", 512)});
    model->Offer(kIn, std::string(400, 'q'));
    Settle();
    EXPECT_EQ(port->OutstandingTransfers(), 0u) << "111 bytes free is not room for two packets";
    App::Request r = Read(300);
    Settle();
    EXPECT_EQ(app->Result(r).status, STATUS_SUCCESS);
    EXPECT_EQ(app->Result(r).information, 300u);
    EXPECT_EQ(port->OutstandingTransfers(), 1u) << "restarted";
    Close(handle);
}

// ---- the receive engine ----

struct EngineCase {
    const char *name;
    UCHAR mask;
    ULONG flowReplace;
    UCHAR escape;
    Bytes in;
    Bytes stored;
};

class EngineTest : public ReceiveTest, public ::testing::WithParamInterface<EngineCase> {};

TEST_P(EngineTest, StoresTheDataRewritten) {
    const EngineCase &c = GetParam();
    Start();
    model->Hold(kIn);
    Settle();
    Serial()->DataMask = c.mask;
    Serial()->HandFlow.FlowReplace = c.flowReplace;
    Serial()->EscapeChar = c.escape;
    model->Offer(kIn, c.in);
    model->Release(kIn);
    Settle();
    const std::string ring = RingText();
    EXPECT_EQ(Bytes(ring.begin(), ring.end()), c.stored);
    EXPECT_EQ(Serial()->PerfStats.ReceivedCount, c.in.size());
    Close(handle);
}

INSTANTIATE_TEST_SUITE_P(
    Table, EngineTest,
    ::testing::Values(EngineCase{"plain", 0xFF, 0, 0, {0x41, 0x00, 0xC1}, {0x41, 0x00, 0xC1}},
                      EngineCase{"null_stripping", 0xFF, SERIAL_NULL_STRIPPING, 0, {0x41, 0x00, 0x42}, {0x41, 0x42}},
                      EngineCase{"seven_bit_mask", 0x7F, 0, 0, {0xC1, 0x42}, {0x41, 0x42}},
                      EngineCase{"escape_doubled", 0xFF, 0, 0xFF, {0x41, 0xFF, 0x42}, {0x41, 0xFF, 0x00, 0x42}},
                      EngineCase{"escape_and_stripping", 0xFF, SERIAL_NULL_STRIPPING, 0xFF,
                                 {0xFF, 0x00, 0xFF, 0x43}, {0xFF, 0x00, 0xFF, 0x00, 0x43}}),
    [](const ::testing::TestParamInfo<EngineCase> &info) { return std::string(info.param.name); });

// The escape character set while a transfer straight into the ring is on the
// wire: the inserted zeros must not overwrite the bytes behind them.
TEST_F(ReceiveTest, EscapeWithDataPlacedStraightInTheRing) {
    Start();
    model->Hold(kIn);
    Settle();
    ASSERT_EQ(InUrb().TransferBuffer, Serial()->RxRing->WritePointer);
    Serial()->DataMask = 0xFF;
    Serial()->EscapeChar = 0xFF;
    model->Offer(kIn, Bytes{0xFF, 0xFF, 0x41, 0xFF, 0x42});
    model->Release(kIn);
    Settle();
    const std::string ring = RingText();
    EXPECT_EQ(Bytes(ring.begin(), ring.end()), (Bytes{0xFF, 0x00, 0xFF, 0x00, 0x41, 0xFF, 0x00, 0x42}));
    EXPECT_EQ(InUrb().TransferBuffer, Serial()->InTransferBuffer) << "later transfers avoid the ring";
    Close(handle);
}

TEST_F(ReceiveTest, EventCharactersAreCounted) {
    Start();
    Serial()->WaitMask = SERIAL_EV_RXFLAG | SERIAL_EV_RXCHAR;
    Serial()->Chars.EventChar = '\n';
    model->Offer(kIn, "a\nb\n");
    Settle();
    // Two seen, one reported with the events of this transfer.
    EXPECT_EQ(Serial()->PendingEventChars, 1);
    EXPECT_EQ(Serial()->HistoryMask, ULONG(SERIAL_EV_RXFLAG | SERIAL_EV_RXCHAR));
    Close(handle);
}

TEST_F(ReceiveTest, OverrunCountsAndMarksTheLastByte) {
    Start({Dword("ReceiveQueueSize", 512)});
    Serial()->HandFlow.FlowReplace |= SERIAL_ERROR_CHAR;
    Serial()->Chars.ErrorChar = '!';
    Serial()->HandFlow.ControlHandShake |= SERIAL_ERROR_ABORT;
    // Fill the ring so that the last transfer does not fit: take it through
    // a transfer sized before the ring filled.
    model->Hold(kIn);
    Settle();
    Serial()->RxRing->WritePointer = Serial()->RxRing->Start + 200;  // 200 bytes arrived meanwhile
    model->Offer(kIn, std::string(448, 'o'));
    model->Release(kIn);
    Settle();
    EXPECT_EQ(Serial()->PerfStats.BufferOverrunErrorCount, 1u);
    EXPECT_NE(Serial()->ErrorWord & SERIAL_ERROR_QUEUEOVERRUN, 0u);
    VORNMODEM_RX_RING *ring = Serial()->RxRing;
    EXPECT_EQ(VORNMODEM_RingBytesHeld(ring), 511u);
    EXPECT_EQ(*(ring->WritePointer == ring->Start ? ring->End - 1 : ring->WritePointer - 1), '!');
    // Error-abort: reads fail until the status is read.
    sim::IoResult r = app->Read(handle, buffers.emplace_back(4).data(), 4);
    EXPECT_EQ(r.status, STATUS_CANCELLED);
    Close(handle);
}

// The ring at or past its 80 % mark (416 of 512 bytes) raises
// SERIAL_EV_RX80FULL from the engine, and again from a read that leaves it
// there.
struct Rx80Case {
    const char *name;
    size_t received;
    ULONG read;          // bytes read afterwards (0: none)
    bool afterReceive;   // raised by the engine
    bool afterRead;      // raised by the read
};

class Rx80FullTest : public ReceiveTest, public ::testing::WithParamInterface<Rx80Case> {};

TEST_P(Rx80FullTest, RaisedAtTheMark) {
    const Rx80Case &c = GetParam();
    Start({Dword("ReceiveQueueSize", 512)});
    ASSERT_EQ(Serial()->RingMark80, 416u);
    Serial()->WaitMask = SERIAL_EV_RX80FULL;
    model->Offer(kIn, std::string(c.received, 'r'));
    Settle();
    EXPECT_EQ((Serial()->HistoryMask & SERIAL_EV_RX80FULL) != 0, c.afterReceive);
    if (c.read != 0) {
        Serial()->HistoryMask = 0;
        SetReadTimeouts(MAXULONG, 0, 0);
        EXPECT_EQ(app->Read(handle, buffers.emplace_back(c.read).data(), c.read).information, c.read);
        EXPECT_EQ((Serial()->HistoryMask & SERIAL_EV_RX80FULL) != 0, c.afterRead);
    }
    Close(handle);
}

INSTANTIATE_TEST_SUITE_P(Table, Rx80FullTest,
                         ::testing::Values(Rx80Case{"below_the_mark", 415, 0, false, false},
                                           Rx80Case{"at_the_mark", 416, 0, true, false},
                                           Rx80Case{"read_leaves_it_above", 448, 20, true, true},
                                           Rx80Case{"read_takes_it_below", 448, 40, true, false}),
                         [](const ::testing::TestParamInfo<Rx80Case> &info) { return std::string(info.param.name); });

// A lower driver reporting more bytes than the transfer asked for: only what
// was asked for is taken, from the IN transfer buffer (a 40-byte tail of the
// ring) or straight from the ring.
struct LengthCase {
    const char *name;
    bool tail;       // the transfer goes through the IN transfer buffer
    ULONG asked;
};

class ReportedLengthTest : public ReceiveTest, public ::testing::WithParamInterface<LengthCase> {};

TEST_P(ReportedLengthTest, NotBelievedBeyondWhatWasAsked) {
    const LengthCase &c = GetParam();
    protocol.realReader = true;
    UseSerialDispatch();
    Plug({Dword("ReceiveQueueSize", 512)});
    VORNMODEM_RX_RING *ring = Serial()->RxRing;
    if (c.tail) ring->ReadPointer = ring->WritePointer = ring->End - 40;
    model->Hold(kIn);
    handle = Open();
    Settle();
    ASSERT_EQ(InUrb().TransferBufferLength, c.asked);
    BeforeRxComplete([this] {
        Serial()->DataInUrb->UrbBulkOrInterruptTransfer.TransferBufferLength = 0x100000;
    });
    model->Offer(kIn, "hi");
    model->Release(kIn);
    Settle();
    EXPECT_EQ(Serial()->PerfStats.ReceivedCount, c.asked);
    EXPECT_EQ(Serial()->PerfStats.BufferOverrunErrorCount, 0u);
    EXPECT_EQ(VORNMODEM_RingBytesHeld(ring), c.asked);
    EXPECT_EQ(RingText().substr(0, 2), "hi");
    Close(handle);
}

INSTANTIATE_TEST_SUITE_P(Table, ReportedLengthTest,
                         ::testing::Values(LengthCase{"in_transfer_buffer", true, 64},
                                           LengthCase{"straight_into_the_ring", false, 448}),
                         [](const ::testing::TestParamInfo<LengthCase> &info) { return std::string(info.param.name); });

// ---- reads and their time-outs ----

struct TimeoutCase {
    const char *name;
    ULONG interval, multiplier, constant;
    ULONG length;
    std::string before;    // in the ring before the read
    std::string after;     // arrives 10 ms after the read started (empty: nothing)
    uint64_t endsAfterMs;  // from the read's start; 0: at once
    NTSTATUS status;
    std::string result;
};

class ReadTimeoutTest : public ReceiveTest, public ::testing::WithParamInterface<TimeoutCase> {};

TEST_P(ReadTimeoutTest, EndsOnTheVirtualClock) {
    const TimeoutCase &c = GetParam();
    Start();
    usb->settings.completionLatency = 0;
    if (!c.before.empty()) {
        model->Offer(kIn, c.before);
        Settle();
    }
    SetReadTimeouts(c.interval, c.multiplier, c.constant);
    const uint64_t started = machine().NowMs();
    App::Request r = Read(c.length);
    if (!c.after.empty()) {
        machine().RunFor(10);
        model->Offer(kIn, c.after);
    }
    const sim::IoResult res = app->Wait(r, 10000);
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(ReadText(r), c.result);
    EXPECT_LE(machine().NowMs() - started, c.endsAfterMs + 32) << "within two clock ticks";
    EXPECT_GE(machine().NowMs() - started, c.endsAfterMs);
    Close(handle);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ReadTimeoutTest,
    ::testing::Values(
        TimeoutCase{"immediate_empty", MAXULONG, 0, 0, 10, "", "", 0, STATUS_SUCCESS, ""},
        TimeoutCase{"immediate_with_data", MAXULONG, 0, 0, 10, "abc", "", 0, STATUS_SUCCESS, "abc"},
        TimeoutCase{"one_byte_waits_data_there", MAXULONG, MAXULONG, 500, 10, "abc", "", 0, STATUS_SUCCESS, "abc"},
        TimeoutCase{"one_byte_waits_arrives", MAXULONG, MAXULONG, 500, 10, "", "xyz", 10, STATUS_SUCCESS, "x"},
        TimeoutCase{"one_byte_waits_nothing", MAXULONG, MAXULONG, 500, 10, "", "", 500, STATUS_TIMEOUT, ""},
        TimeoutCase{"total_keeps_the_bytes", 0, 10, 100, 10, "", "abc", 200, STATUS_TIMEOUT, "abc"},
        TimeoutCase{"total_keeps_the_ring_bytes", 0, 10, 100, 10, "ab", "", 200, STATUS_TIMEOUT, "ab"},
        TimeoutCase{"interval_after_first_byte", 50, 0, 0, 100, "", "abc", 60, STATUS_TIMEOUT, "abc"},
        TimeoutCase{"filled_before_any_timeout", 0, 10, 100, 3, "", "abc", 10, STATUS_SUCCESS, "abc"}),
    [](const ::testing::TestParamInfo<TimeoutCase> &info) { return std::string(info.param.name); });

TEST_F(ReceiveTest, IntervalWaitsWithoutLimitForTheFirstByte) {
    Start();
    SetReadTimeouts(50, 0, 0);
    App::Request r = Read(100);
    machine().RunFor(5000);
    EXPECT_FALSE(app->Done(r));
    model->Offer(kIn, "k");
    machine().RunFor(200);
    EXPECT_EQ(app->Result(r).status, STATUS_TIMEOUT);
    EXPECT_EQ(ReadText(r), "k");
    Close(handle);
}

// A total time far beyond what a timer can take: capped at the longest
// relative due time, not wrapped. Here 429496 bytes x 0xFFFFFFFE ms plus
// 3134468132 ms, taken x 10,000 in 64 bits, wraps to a due time of 1 s.
TEST_F(ReceiveTest, HugeTotalTimeoutIsCappedNotWrapped) {
    Start();
    SetReadTimeouts(0, 0xFFFFFFFEu, 3134468132u);
    App::Request r = Read(429496);
    machine().RunFor(5000);
    EXPECT_FALSE(app->Done(r)) << std::hex << app->Result(r).status;
    EXPECT_TRUE(app->Cancel(r));
    Settle();
    EXPECT_EQ(app->Result(r).status, STATUS_CANCELLED);
    Close(handle);
}

TEST_F(ReceiveTest, CancelGivesCancelledAndNoBytes) {
    Start();
    App::Request r = Read(10);
    model->Offer(kIn, "abc");
    Settle();
    EXPECT_TRUE(app->Cancel(r));
    Settle();
    EXPECT_EQ(app->Result(r).status, STATUS_CANCELLED);
    EXPECT_EQ(app->Result(r).information, 0u);
    Close(handle);
}

// ---- kill ----

TEST_F(ReceiveTest, KillReturnsOnlyAfterTheIrpIsBack) {
    Start();
    model->Hold(kIn);
    usb->settings.completionLatency = 30 * sim::kMillisecond;
    ASSERT_EQ(port->OutstandingTransfers(), 1u);
    EXPECT_EQ(VORNMODEM_KillRxIrp(fdo), STATUS_SUCCESS);
    EXPECT_EQ(port->OutstandingTransfers(), 0u);
    EXPECT_NE(KeReadStateEvent(&Serial()->ReaderIdleEvent), 0);
    EXPECT_EQ(ULONG(Serial()->LastInStatus), ULONG(USBD_STATUS_CANCELED));
    EXPECT_EQ(Serial()->InTransferBuffer, nullptr);
    EXPECT_EQ(Serial()->InPipe, nullptr);
    // A restart while the pipes are forgotten is refused, not sent.
    EXPECT_EQ(VORNMODEM_RestartRxIrp(fdo), STATUS_NO_SUCH_DEVICE);
    Close(handle);
}

TEST_F(ReceiveTest, KillAboveTheLowestIrqlTouchesNothing) {
    Start();
    KIRQL irql;
    KeRaiseIrql(DISPATCH_LEVEL, &irql);
    EXPECT_EQ(VORNMODEM_KillRxIrp(fdo), STATUS_NONCONTINUABLE_EXCEPTION);
    KeLowerIrql(irql);
    EXPECT_NE(Serial()->InTransferBuffer, nullptr);
    EXPECT_EQ(port->OutstandingTransfers(), 1u);
    Close(handle);
}

// A second submission path while a transfer is out: the claim refuses it,
// so one IRP is never sent twice.
TEST_F(ReceiveTest, SecondSubmissionWhileInFlightIsRefused) {
    Start();
    model->Hold(kIn);
    ASSERT_EQ(port->OutstandingTransfers(), 1u);
    EXPECT_EQ(VORNMODEM_RestartRxIrp(fdo), STATUS_SUCCESS);
    EXPECT_EQ(port->OutstandingTransfers(), 1u);
    Close(handle);
}

// ---- the off-engine window ----

// The engine has taken the read to copy into it (the flag cleared under the
// state lock) when the cancel or the total time-out arrives; giving it back
// then must finish it with that outcome, once.
struct WindowCase {
    const char *name;
    bool cancel;  // else the total time-out
    NTSTATUS status;
};

class OffEngineTest : public ReceiveTest, public ::testing::WithParamInterface<WindowCase> {};

TEST_P(OffEngineTest, CompletesExactlyOnceWithItsOutcome) {
    const WindowCase &c = GetParam();
    Start();
    SetReadTimeouts(0, 0, 100);
    App::Request r = Read(10);
    machine().RunFor(10);
    ASSERT_FALSE(app->Done(r));
    TakeReadOffEngine();
    if (c.cancel)
        app->Cancel(r);
    else
        machine().RunFor(200);
    EXPECT_FALSE(app->Done(r)) << "the engine still holds it; " << std::hex << app->Result(r).status;
    CopyAndGiveReadBack();
    Settle();
    ASSERT_TRUE(app->Done(r)) << "given back instead of finished";
    EXPECT_EQ(app->Result(r).status, c.status);
    EXPECT_EQ(Serial()->CurrentReadIrp, nullptr);
    Close(handle);
}

INSTANTIATE_TEST_SUITE_P(Table, OffEngineTest,
                         ::testing::Values(WindowCase{"cancel", true, STATUS_CANCELLED},
                                           WindowCase{"total_timeout", false, STATUS_TIMEOUT}),
                         [](const ::testing::TestParamInfo<WindowCase> &info) { return std::string(info.param.name); });

// ---- both ways through the port ----

// A plain CDC ACM modem's data interface, bound through the framework's
// generic interface class (plain bulk IN and OUT): the modem echoes the
// command and answers it; dialled, it sends data back as the far end.
TEST_F(ReceiveTest, ApplicationWritesToTheModemAndReadsItBack) {
    protocol.realReader = true;
    UseSerialDispatch();
    auto modem = std::make_shared<sim::usb::CdcAcmModel>();
    PlugModel(modem);
    ASSERT_TRUE(Started());
    handle = Open();
    SetReadTimeouts(20, 0, 500);
    const std::string command = "AT\r";
    EXPECT_EQ(app->Write(handle, command.data(), ULONG(command.size())).status, STATUS_SUCCESS);
    std::vector<uint8_t> &in = buffers.emplace_back(64);
    sim::IoResult got = app->Read(handle, in.data(), 64);
    EXPECT_EQ(got.status, STATUS_TIMEOUT);
    EXPECT_EQ(std::string(in.begin(), in.begin() + got.information), "AT\r\r\nOK\r\n");

    const std::string dial = "ATD123\r";
    app->Write(handle, dial.data(), ULONG(dial.size()));
    got = app->Read(handle, in.data(), 64);
    ASSERT_TRUE(modem->InDataMode());
    const std::string data = "bytes both ways";
    EXPECT_EQ(app->Write(handle, data.data(), ULONG(data.size())).status, STATUS_SUCCESS);
    std::vector<uint8_t> &back = buffers.emplace_back(data.size());
    SetReadTimeouts(0, 0, 1000);
    got = app->Read(handle, back.data(), ULONG(back.size()));
    EXPECT_EQ(got.status, STATUS_SUCCESS);
    EXPECT_EQ(std::string(back.begin(), back.end()), data);
    Close(handle);
}

}  // namespace
}  // namespace serialtest
