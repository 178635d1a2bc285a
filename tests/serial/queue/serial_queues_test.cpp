// The cancel-safe queues under cancel before, during and after a request
// starts, on a test path that holds its requests as the read and write
// paths do: a started read is with the lower path and its cancel routine
// takes it back; a started write stays below until the lower path gives it
// back. Requests come from an application handle through the trampolines;
// the verifier fails a request completed twice, and the host lists fail a
// broken link.
#include <gtest/gtest.h>

#include "serial/dispatch/serial_dispatch.h"
#include "serial/queue/serial_queues.h"
#include "tests/serial/support/serial_fixture.h"

namespace serialtest {
namespace {

using fwtest::state;
using sim::test::App;

bool cancelDuringStart = false;  // the next start finds its request cancelled by another processor
std::vector<std::string> starts;

NTSTATUS StartRead(VORNMODEM_SERIAL_STATE *s);
NTSTATUS StartWrite(VORNMODEM_SERIAL_STATE *s);

bool IsRead(PIRP irp) { return IoGetCurrentIrpStackLocation(irp)->MajorFunction == IRP_MJ_READ; }

void TryToComplete(VORNMODEM_SERIAL_STATE *s, PIRP irp, KIRQL irql, NTSTATUS status, ULONG references,
                   PKTIMER interval = nullptr, PKTIMER total = nullptr) {
    if (IsRead(irp))
        VORNMODEM_TryToCompleteCurrent(s, nullptr, irql, status, &s->CurrentReadIrp, &s->ReadQueue, interval, total,
                                       StartRead, VORNMODEM_GetNextIrp, references);
    else
        VORNMODEM_TryToCompleteCurrent(s, nullptr, irql, status, &s->CurrentWriteIrp, &s->WriteQueue, interval,
                                       total, StartWrite, VORNMODEM_GetNextIrp, references);
}

// A read is taken back from the lower path by its cancel routine; a write
// is only released by it and completes when the lower path gives it back.
void CancelHeld(PDEVICE_OBJECT device, PIRP irp) {
    const ULONG references = IsRead(irp) ? (VORNMODEM_REF_CANCEL | VORNMODEM_REF_LOWER) : VORNMODEM_REF_CANCEL;
    TryToComplete(VORNMODEM_StateOf(device), irp, irp->CancelIrql, STATUS_CANCELLED, references);
}

NTSTATUS Hold(VORNMODEM_SERIAL_STATE *s, PIRP *current) {
    PIRP irp = *current;
    starts.push_back(std::to_string(IoGetCurrentIrpStackLocation(irp)->Parameters.Read.Length));
    KIRQL irql;
    KeAcquireSpinLock(&s->StateLock, &irql);
    *VORNMODEM_ReferenceWord(s, current) = VORNMODEM_REF_LOWER | VORNMODEM_REF_CANCEL;
    KeReleaseSpinLock(&s->StateLock, irql);
    IoMarkIrpPending(irp);
    if (cancelDuringStart) {
        cancelDuringStart = false;
        EXPECT_FALSE(IoCancelIrp(irp)) << "no cancel routine is set yet";
    }
    IoAcquireCancelSpinLock(&irql);
    if (irp->Cancel) {
        // Nobody else holds it: this path finishes it.
        TryToComplete(s, irp, irql, STATUS_CANCELLED, VORNMODEM_REF_LOWER | VORNMODEM_REF_CANCEL);
        return STATUS_PENDING;
    }
    IoSetCancelRoutine(irp, CancelHeld);
    IoReleaseCancelSpinLock(irql);
    return STATUS_PENDING;
}

NTSTATUS StartRead(VORNMODEM_SERIAL_STATE *s) { return Hold(s, &s->CurrentReadIrp); }
NTSTATUS StartWrite(VORNMODEM_SERIAL_STATE *s) { return Hold(s, &s->CurrentWriteIrp); }

NTSTATUS HeldRead(PDEVICE_OBJECT device, PIRP irp) {
    VORNMODEM_SERIAL_STATE *s = VORNMODEM_StateOf(device);
    return VORNMODEM_StartOrQueue(s, irp, &s->ReadQueue, &s->CurrentReadIrp, StartRead);
}

NTSTATUS HeldWrite(PDEVICE_OBJECT device, PIRP irp) {
    VORNMODEM_SERIAL_STATE *s = VORNMODEM_StateOf(device);
    return VORNMODEM_StartOrQueue(s, irp, &s->WriteQueue, &s->CurrentWriteIrp, StartWrite);
}

class QueueTest : public SerialTest {
protected:
    void SetUp() override {
        SerialTest::SetUp();
        cancelDuringStart = false;
        starts.clear();
    }
    App::Handle PlugAndOpen() {
        UseSerialDispatch();
        state.descriptor.DispatchRead = HeldRead;
        state.descriptor.DispatchWrite = HeldWrite;
        Plug();
        EXPECT_TRUE(Started());
        return Open();
    }
    // Lengths tell the requests apart.
    App::Request Read(App::Handle h, ULONG length) { return app->ReadAsync(h, buffer, length); }
    App::Request Write(App::Handle h, ULONG length) { return app->WriteAsync(h, buffer, length); }
    // The lower path gives the current request back.
    void LowerDone(PIRP *current, NTSTATUS status = STATUS_SUCCESS) {
        ASSERT_NE(*current, nullptr);
        KIRQL irql;
        IoAcquireCancelSpinLock(&irql);
        PIRP irp = *current;
        TryToComplete(Serial(), irp, irql, irp->Cancel ? STATUS_CANCELLED : status, VORNMODEM_REF_LOWER);
        machine().RunUntilIdle();
    }
    void Settle() { machine().RunUntilIdle(); }
    NTSTATUS StatusOf(App::Request r) { return app->Result(r).status; }
    size_t QueueLength(LIST_ENTRY *queue) {
        size_t n = 0;
        for (LIST_ENTRY *e = queue->Flink; e != queue; e = e->Flink) ++n;
        return n;
    }
    uint8_t buffer[64] = {};
};

// Before start: a queued request cancelled alone leaves the others and the
// list whole; the next one starts when the current one is done.
TEST_F(QueueTest, QueuedReadCancelledAlone) {
    App::Handle h = PlugAndOpen();
    App::Request r1 = Read(h, 1), r2 = Read(h, 2), r3 = Read(h, 3), r4 = Read(h, 4);
    Settle();
    EXPECT_EQ(starts, (std::vector<std::string>{"1"}));
    EXPECT_TRUE(app->Cancel(r3));
    Settle();
    EXPECT_EQ(StatusOf(r3), STATUS_CANCELLED);
    EXPECT_EQ(app->Result(r3).information, 0u);
    EXPECT_EQ(QueueLength(&Serial()->ReadQueue), 2u);
    LowerDone(&Serial()->CurrentReadIrp);
    EXPECT_EQ(StatusOf(r1), STATUS_SUCCESS);
    EXPECT_FALSE(app->Done(r2));
    EXPECT_EQ(starts, (std::vector<std::string>{"1", "2"}));
    LowerDone(&Serial()->CurrentReadIrp);
    EXPECT_EQ(starts, (std::vector<std::string>{"1", "2", "4"}));
    Close(h);
    Settle();
    EXPECT_EQ(StatusOf(r2), STATUS_SUCCESS);
    EXPECT_EQ(StatusOf(r4), STATUS_CANCELLED);
}

// A write queued behind another and cancelled gives its characters back; a
// write already cancelled when it arrives never counts them.
TEST_F(QueueTest, WriteCancelledBeforeAndInTheQueue) {
    App::Handle h = PlugAndOpen();
    App::Request w1 = Write(h, 5);
    Settle();
    EXPECT_EQ(Serial()->TxCharsQueued, 5u);
    auto cancelled = [this](PIRP irp, PIO_STACK_LOCATION s) {
        irp->AssociatedIrp.SystemBuffer = buffer;
        s->Parameters.Write.Length = 7;
        irp->Cancel = TRUE;
    };
    const sim::IoResult early = app->SendIrp(fdo, IRP_MJ_WRITE, 0, PASSIVE_LEVEL, cancelled);
    EXPECT_EQ(early.status, STATUS_CANCELLED);
    EXPECT_EQ(Serial()->TxCharsQueued, 5u);
    App::Request w2 = Write(h, 3);
    Settle();
    EXPECT_EQ(Serial()->TxCharsQueued, 8u);
    EXPECT_TRUE(app->Cancel(w2));
    Settle();
    EXPECT_EQ(StatusOf(w2), STATUS_CANCELLED);
    EXPECT_EQ(app->Result(w2).information, 0u);
    EXPECT_EQ(Serial()->TxCharsQueued, 5u);
    LowerDone(&Serial()->CurrentWriteIrp);
    EXPECT_EQ(StatusOf(w1), STATUS_SUCCESS);
    Close(h);
}

// After start: a write below is only released by its cancel; the lower
// path's return completes it once, and the next write starts.
TEST_F(QueueTest, CurrentWriteCancelledCompletesWhenTheLowerPathReturns) {
    App::Handle h = PlugAndOpen();
    App::Request w1 = Write(h, 1), w2 = Write(h, 2);
    Settle();
    EXPECT_TRUE(app->Cancel(w1));
    Settle();
    EXPECT_FALSE(app->Done(w1)) << "still below";
    EXPECT_EQ(*VORNMODEM_ReferenceWord(Serial(), &Serial()->CurrentWriteIrp), VORNMODEM_REF_LOWER);
    LowerDone(&Serial()->CurrentWriteIrp);
    EXPECT_EQ(StatusOf(w1), STATUS_CANCELLED);
    EXPECT_EQ(starts, (std::vector<std::string>{"1", "2"}));
    EXPECT_FALSE(app->Done(w2));
    Close(h);
    Settle();
    EXPECT_FALSE(app->Done(w2)) << "a write below waits for the lower path";
    LowerDone(&Serial()->CurrentWriteIrp);
    EXPECT_EQ(StatusOf(w2), STATUS_CANCELLED);
}

// During start: a request cancelled before its path set a cancel routine is
// finished by that path, and the queue moves on.
TEST_F(QueueTest, CancelledWhileStarting) {
    App::Handle h = PlugAndOpen();
    cancelDuringStart = true;
    App::Request alone = Read(h, 9);
    Settle();
    EXPECT_EQ(StatusOf(alone), STATUS_CANCELLED);
    App::Request r1 = Read(h, 1), r2 = Read(h, 2), r3 = Read(h, 3);
    Settle();
    cancelDuringStart = true;
    LowerDone(&Serial()->CurrentReadIrp);
    EXPECT_EQ(StatusOf(r1), STATUS_SUCCESS);
    EXPECT_EQ(StatusOf(r2), STATUS_CANCELLED);
    EXPECT_FALSE(app->Done(r3));
    EXPECT_EQ(starts, (std::vector<std::string>{"9", "1", "2", "3"}));
    Close(h);
    Settle();
    EXPECT_EQ(StatusOf(r3), STATUS_CANCELLED);
}

// Close with three reads queued and one current: the queued ones are
// cancelled from the tail without tearing the list, then the current one
// through its own cancel routine; each completes once.
TEST_F(QueueTest, CloseCancelsEveryQueuedAndCurrentRequest) {
    App::Handle h = PlugAndOpen();
    App::Request reads[] = {Read(h, 1), Read(h, 2), Read(h, 3), Read(h, 4)};
    App::Request w1 = Write(h, 5), w2 = Write(h, 6);
    Settle();
    Serial()->ReadCompletionCode = 7;
    Close(h);
    Settle();
    for (App::Request r : reads) EXPECT_EQ(StatusOf(r), STATUS_CANCELLED);
    EXPECT_EQ(StatusOf(w2), STATUS_CANCELLED);
    EXPECT_TRUE(IsListEmpty(&Serial()->ReadQueue));
    EXPECT_TRUE(IsListEmpty(&Serial()->WriteQueue));
    EXPECT_EQ(Serial()->CurrentReadIrp, nullptr);
    EXPECT_EQ(Serial()->ReadCompletionCode, 7) << "a current read was there to cancel";
    EXPECT_EQ(starts, (std::vector<std::string>{"1", "5"})) << "nothing queued was started by the cancel";
    LowerDone(&Serial()->CurrentWriteIrp);
    EXPECT_EQ(StatusOf(w1), STATUS_CANCELLED);
    EXPECT_EQ(Serial()->TxCharsQueued, 5u) << "the write path gives back what left the slot";
}

TEST_F(QueueTest, CancelAllWithoutACurrentReadMarksTheReadCancelled) {
    UseSerialDispatch();
    Plug();
    ASSERT_TRUE(Started());
    Serial()->ReadCompletionCode = 0;
    VORNMODEM_CancelAllIrps(Serial());
    EXPECT_EQ(Serial()->ReadCompletionCode, VORNMODEM_READ_COMPLETION_CANCEL);
}

// Timers still armed give up their references when they can be taken off
// the timer queue. One that cannot keeps its reference for its DPC, except
// on the oldest systems with a finite interval time-out, where the request
// completes at once and the DPC is told to do nothing.
struct TimerCase {
    const char *name;
    ULONG version;
    ULONG intervalTimeout;
    bool armed;      // the interval timer is still queued
    bool completes;  // at once, without the interval DPC
};

class CompleteCurrentTest : public QueueTest, public ::testing::WithParamInterface<TimerCase> {};

TEST_P(CompleteCurrentTest, IntervalReference) {
    const TimerCase &c = GetParam();
    SetVersion(c.version);
    App::Handle h = PlugAndOpen();
    App::Request r = Read(h, 1);
    Settle();
    VORNMODEM_SERIAL_STATE *s = Serial();
    PIRP irp = s->CurrentReadIrp;
    ASSERT_NE(irp, nullptr);
    s->Timeouts.ReadIntervalTimeout = c.intervalTimeout;
    s->ReadCompletionCode = 0;
    const LARGE_INTEGER due = sim::test::RelativeMs(1000);
    KeSetTimer(&s->ReadTotalTimer, due, &s->ReadTotalTimeoutDpc);
    if (c.armed) KeSetTimer(&s->ReadIntervalTimer, due, &s->ReadIntervalTimeoutDpc);
    *VORNMODEM_ReferenceWord(s, &s->CurrentReadIrp) |= VORNMODEM_REF_TOTAL_TIMER | VORNMODEM_REF_INTERVAL_TIMER;

    KIRQL irql;
    IoAcquireCancelSpinLock(&irql);
    TryToComplete(s, irp, irql, STATUS_TIMEOUT, VORNMODEM_REF_LOWER, &s->ReadIntervalTimer, &s->ReadTotalTimer);
    Settle();
    EXPECT_FALSE(KeCancelTimer(&s->ReadTotalTimer)) << "the total timer was taken off the queue";
    EXPECT_EQ(app->Done(r), c.completes);
    if (c.completes) {
        EXPECT_EQ(StatusOf(r), STATUS_TIMEOUT);
        EXPECT_EQ(s->ReadCompletionCode, c.armed ? 0 : VORNMODEM_READ_COMPLETION_DONE_ELSEWHERE);
    } else {
        EXPECT_EQ(*VORNMODEM_ReferenceWord(s, &s->CurrentReadIrp), VORNMODEM_REF_INTERVAL_TIMER);
        // The interval DPC drops the last reference.
        IoAcquireCancelSpinLock(&irql);
        TryToComplete(s, irp, irql, STATUS_TIMEOUT, VORNMODEM_REF_INTERVAL_TIMER);
        Settle();
        EXPECT_EQ(StatusOf(r), STATUS_TIMEOUT);
    }
    Close(h);
}

INSTANTIATE_TEST_SUITE_P(
    Table, CompleteCurrentTest,
    ::testing::Values(TimerCase{"timers_cancelled", 12, 10, true, true},
                      TimerCase{"dpc_on_its_way", 12, 10, false, false},
                      TimerCase{"oldest_finite_interval", 3, 10, false, true},
                      TimerCase{"oldest_no_interval", 3, 0, false, false},
                      TimerCase{"oldest_infinite_interval", 3, MAXULONG, false, false}),
    [](const ::testing::TestParamInfo<TimerCase> &info) { return std::string(info.param.name); });

}  // namespace
}  // namespace serialtest
