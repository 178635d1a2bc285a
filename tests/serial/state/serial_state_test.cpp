// Creation and release of the serial state: every allocation of creation
// failing in turn, the objects each system family gets, the ring fitted to
// the IN packets, and a teardown that waits for the reader and the pipe
// resets and leaves no timer, DPC, IRP or block behind.
#include <gtest/gtest.h>

#include "serial/control/modem_status.h"
#include "serial/state/serial_layer_routines.h"
#include "tests/serial/support/serial_fixture.h"

namespace serialtest {
namespace {

using fwtest::state;

constexpr ULONG kIrpTag = 0x20707249u;  // "Irp "

// ---- allocation failures ----

constexpr int kSweepEnd = 21;
int failAt = 0;
sim::Pool *ledger = nullptr;

uint64_t injected = 0;

NTSTATUS CreateFailingNth(PDEVICE_OBJECT device) {
    ledger->FailNth(uint64_t(failAt));
    const uint64_t before = ledger->InjectedFailures();
    NTSTATUS status = VORNMODEM_CreateSerialState(device);
    injected = ledger->InjectedFailures() - before;
    ledger->ClearFaults();
    return status;
}

class CreationFailureTest : public SerialTest, public ::testing::WithParamInterface<int> {};

// Each allocation of creation (15 on the NT family) failing in turn: the
// add fails and everything is given back, or the device runs (a failed read
// of InitialLineControl leaves the default line control).
TEST_P(CreationFailureTest, UnwindsCleanly) {
    failAt = GetParam();
    ledger = &machine().PoolLedger();
    state.descriptor.CreateDeviceContext = CreateFailingNth;
    injected = 0;
    Plug({Text("InitialLineControl", u"8N1")});
    if (failAt == kSweepEnd - 1) {
        EXPECT_EQ(injected, 0u) << "the sweep covers every allocation of creation";
    }
    if (fdo != nullptr) {
        EXPECT_TRUE(Started());
        ASSERT_EQ(pnp->RequestRemove(port->Node()), STATUS_SUCCESS);
        machine().RunUntilIdle();
    } else {
        ASSERT_EQ(state.addResults.size(), 1u);
        EXPECT_FALSE(NT_SUCCESS(state.addResults[0]));
    }
    EXPECT_EQ(LiveSerialBlocks(), 0u);
    EXPECT_EQ(companion->LiveRegistrations(), 0u);
}

INSTANTIATE_TEST_SUITE_P(NthAllocation, CreationFailureTest, ::testing::Range(1, kSweepEnd));

TEST_F(SerialTest, CreationOwnsItsIrpsAndRequestBlocks) {
    Plug();
    ASSERT_TRUE(Started());
    VORNMODEM_SERIAL_STATE *s = Serial();
    const CCHAR stack = CCHAR(ext->LowerDeviceObject->StackSize + 1);
    for (PIRP irp : {s->DataInIrp, s->ReaderResetIrp, s->WriteResetIrp, s->PollIrp}) {
        ASSERT_NE(irp, nullptr);
        EXPECT_EQ(irp->StackCount, stack);
        const sim::PoolBlock *block = machine().PoolLedger().Find(irp);
        ASSERT_NE(block, nullptr);
        EXPECT_EQ(block->tag, kIrpTag);
    }
    for (PURB urb : {s->DataInUrb, s->ReaderResetUrb, s->WriteUrb, s->WriteResetUrb}) {
        const sim::PoolBlock *block = machine().PoolLedger().Find(urb);
        ASSERT_NE(block, nullptr);
        EXPECT_EQ(block->size, 152u);
        EXPECT_EQ(block->tag, VORNUSB_TAG_GENERAL);
    }
    EXPECT_EQ(ext->FunctionContext, s);
    EXPECT_EQ(s->DeviceObject, fdo);
    EXPECT_EQ(s->Extension, ext);
}

TEST_F(SerialTest, NoModemStatusPollBelowTheNtFamily) {
    SetVersion(3);
    Plug();
    ASSERT_TRUE(Started());
    EXPECT_EQ(Serial()->PollIrp, nullptr);
    EXPECT_EQ(Serial()->PollBuffer, nullptr);
    EXPECT_EQ(VORNMODEM_StopModemStatusPoll(fdo), STATUS_SUCCESS);
}

// Stopping the poll: one that runs (enabled and still active) is told to
// stop and waited for; one that already died is only marked off.
struct PollStopCase {
    const char *name;
    UCHAR enabled, active;
    bool waits;
};

class PollStopTest : public SerialTest, public ::testing::WithParamInterface<PollStopCase> {};

TEST_P(PollStopTest, WaitsOnlyForARunningPoll) {
    const PollStopCase &c = GetParam();
    Plug();
    ASSERT_TRUE(Started());
    VORNMODEM_SERIAL_STATE *s = Serial();
    s->PollEnabled = c.enabled;
    s->PollActive = c.active;
    KeClearEvent(&s->PollDoneEvent);
    bool stopped = false;
    UCHAR stopFlagSeen = 0;
    machine().StartThread("closer", [&] {
        EXPECT_EQ(VORNMODEM_StopModemStatusPoll(fdo), STATUS_SUCCESS);
        stopped = true;
    });
    machine().RunFor(100);
    EXPECT_EQ(stopped, !c.waits);
    if (c.waits) {
        stopFlagSeen = s->PollStop;
        machine().At(0, [s] { KeSetEvent(&s->PollDoneEvent, IO_NO_INCREMENT, FALSE); });
        machine().RunUntilIdle();
        EXPECT_TRUE(stopped);
        EXPECT_EQ(stopFlagSeen, 1) << "the poll was told to stop";
    }
    EXPECT_EQ(s->PollEnabled, 0);
    EXPECT_EQ(s->PollStop, 0);
}

INSTANTIATE_TEST_SUITE_P(Table, PollStopTest,
                         ::testing::Values(PollStopCase{"never_started", 0, 0, false},
                                           PollStopCase{"died", 1, 0, false}, PollStopCase{"running", 1, 1, true}),
                         [](const ::testing::TestParamInfo<PollStopCase> &info) { return std::string(info.param.name); });

// ---- the ring and the IN packets ----

// A ring no bigger than two packets could never take a packet: the start
// grows it to more than two (512 is allowed for the ring, and high-speed
// bulk packets are 512 bytes).
TEST_F(SerialTest, RingGrowsPastTwoHighSpeedPackets) {
    Plug({Dword("ReceiveQueueSize", 512)}, 512);
    ASSERT_TRUE(Started());
    ASSERT_NE(Serial()->InPipe, nullptr);
    ASSERT_EQ(Serial()->InPipe->MaximumPacketSize, 512);
    VORNMODEM_SERIAL_STATE *s = Serial();
    EXPECT_EQ(s->RingSize, 1025u);
    EXPECT_EQ(ULONG(s->RxRing->End - s->RxRing->Start), 1025u);
    EXPECT_EQ(s->RxRing->ReadPointer, s->RxRing->Start);
    EXPECT_EQ(s->HandFlow.XonLimit, 512);
    EXPECT_TRUE(VORNMODEM_RingHasRoomForTwoPackets(s, 0, 512));
    EXPECT_FALSE(VORNMODEM_RingHasRoomForTwoPackets(s, 2, 512));
}

TEST_F(SerialTest, RingLargeEnoughIsKept) {
    Plug({Dword("ReceiveQueueSize", 512)}, 64);
    ASSERT_TRUE(Started());
    EXPECT_EQ(Serial()->RingSize, 512u);
}

struct RoomCase {
    ULONG size, bytes, packet;
    BOOLEAN room;
};

TEST(RingRoomTest, NeverWrapsRound) {
    const RoomCase cases[] = {
        {512, 0, 512, FALSE},  // "512 - 1024" would wrap to a huge room
        {512, 511, 512, FALSE}, {1024, 0, 512, TRUE},  {1024, 1, 512, FALSE},
        {0xE000, 0, 64, TRUE},  {0xE000, 0xE000 - 128, 64, TRUE}, {0xE000, 0xE000 - 127, 64, FALSE},
        {0xE000, 0xFFFFFFFF, 64, FALSE},
    };
    for (const RoomCase &c : cases) {
        VORNMODEM_SERIAL_STATE s{};
        s.RingSize = c.size;
        EXPECT_EQ(VORNMODEM_RingHasRoomForTwoPackets(&s, c.bytes, c.packet), c.room)
            << c.size << " " << c.bytes << " " << c.packet;
    }
}

// ---- deferred deletion ----

// The last close of a device whose deletion was deferred, as the serial
// close does it: the worker finishes the deletion and drops the item's
// reference.
NTSTATUS CloseQueuingDeferredDelete(PDEVICE_OBJECT device, PIRP irp) {
    VORNUSB_DEVICE_EXTENSION *e = VORNUSB_ExtensionOf(device);
    const LONG left = InterlockedDecrement(&e->OpenHandleCount);
    irp->IoStatus.Status = STATUS_SUCCESS;
    irp->IoStatus.Information = 0;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    if (left == 0 && e->DeletePending) {
        e->DeletePending = FALSE;
        ObReferenceObject(device);
        ExInitializeWorkItem(&e->DeferredDeleteWorkItem, VORNMODEM_DeferredDeleteWorker, device);
        ExQueueWorkItem(&e->DeferredDeleteWorkItem, DelayedWorkQueue);
    }
    return STATUS_SUCCESS;
}

NTSTATUS AllowRemove(PDEVICE_OBJECT) { return STATUS_SUCCESS; }

// ---- teardown ----

class TeardownTest : public SerialTest {
protected:
    sim::test::App::Handle PlugAndOpenWithDeferredDelete() {
        state.descriptor.DispatchClose = CloseQueuingDeferredDelete;
        state.descriptor.QueryRemoveDevice = AllowRemove;
        Plug();
        EXPECT_TRUE(Started());
        return Open();
    }
    // Removal with a handle open, so that the last close finishes the
    // deletion on a system worker and the test can watch it.
    void RemoveThenCloseAsync(sim::test::App::Handle h) {
        serial = Serial();
        ASSERT_EQ(pnp->RequestRemove(port->Node()), STATUS_SUCCESS);
        ASSERT_TRUE(ext->DeletePending);
        Close(h);
    }
    bool Freed() { return machine().PoolLedger().Find(serial) == nullptr; }
    VORNMODEM_SERIAL_STATE *serial = nullptr;
};

// A reader still out, or a pipe reset (with the device references it holds)
// still under way, keeps its IRPs and buffers until it comes back.
struct WaitCase {
    const char *name;
    KEVENT *(*event)(VORNMODEM_SERIAL_STATE *);
};

class TeardownWaitTest : public TeardownTest, public ::testing::WithParamInterface<WaitCase> {};

TEST_P(TeardownWaitTest, FreesOnlyOnceItCameBack) {
    sim::test::App::Handle h = PlugAndOpenWithDeferredDelete();
    KEVENT *event = GetParam().event(Serial());
    KeClearEvent(event);
    RemoveThenCloseAsync(h);
    machine().RunFor(500);
    EXPECT_FALSE(Freed()) << "freed while still in use";
    machine().At(0, [event] { KeSetEvent(event, IO_NO_INCREMENT, FALSE); });
    machine().RunUntilIdle();
    EXPECT_TRUE(Freed());
    EXPECT_EQ(LiveSerialBlocks(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Table, TeardownWaitTest,
    ::testing::Values(WaitCase{"reader", [](VORNMODEM_SERIAL_STATE *s) { return &s->ReaderIdleEvent; }},
                      WaitCase{"pipe_reset", [](VORNMODEM_SERIAL_STATE *s) { return &s->ResetRefsGoneEvent; }}),
    [](const ::testing::TestParamInfo<WaitCase> &info) { return std::string(info.param.name); });

// Timers armed with their DPCs, and the poll's, are cancelled before the
// state goes (the verifier reports freeing a queued timer), and every IRP of
// the state is given back, the poll's included.
TEST_F(TeardownTest, NoArmedTimerAndNoIrpSurvive) {
    Plug();
    ASSERT_TRUE(Started());
    VORNMODEM_SERIAL_STATE *s = Serial();
    LARGE_INTEGER due = sim::test::RelativeMs(1000);
    KeSetTimer(&s->ReadTotalTimer, due, &s->ReadTotalTimeoutDpc);
    KeSetTimer(&s->ReadIntervalTimer, due, &s->ReadIntervalTimeoutDpc);
    KeSetTimer(&s->WriteTotalTimer, due, &s->WriteTotalTimeoutDpc);
    KeSetTimer(&s->PollTimer, due, &s->PollDpc);
    ASSERT_EQ(pnp->RequestRemove(port->Node()), STATUS_SUCCESS);
    machine().RunUntilIdle();
    EXPECT_EQ(machine().PoolLedger().LiveCount(kIrpTag), 0u);
    EXPECT_EQ(LiveSerialBlocks(), 0u);
}

// The worker queued by the last close finishes the deletion and drops the
// item's reference; nothing of the device is left.
TEST_F(TeardownTest, DeferredDeleteWorkerFinishesTheDeletion) {
    sim::test::App::Handle h = PlugAndOpenWithDeferredDelete();
    RemoveThenCloseAsync(h);
    machine().RunUntilIdle();
    EXPECT_TRUE(Freed());
    EXPECT_EQ(state.driver->DeviceObject, nullptr);
    EXPECT_EQ(LiveSerialBlocks(), 0u);
}

}  // namespace
}  // namespace serialtest
