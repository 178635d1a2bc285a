// The PnP state machine through the simulated PnP manager: start, stop and
// removal scripts, the drains at query-remove, query-stop and removal, the
// capability answer, and the in-flight count's edges.
#include <gtest/gtest.h>

#include "companion.h"
#include "framework/gate/io_count.h"
#include "framework/pnp/pnp_dispatch.h"
#include "tests/framework/support/gate_fixture.h"
#include "sim/io_manager.h"

namespace fwtest {
namespace {

NTSTATUS AllowRemove(PDEVICE_OBJECT) { return STATUS_SUCCESS; }

class PnpStateTest : public GateTest {
protected:
    void SetUp() override {
        GateTest::SetUp();
        state.descriptor.DispatchRead = Io;
        state.descriptor.DispatchWrite = Io;
    }
    sim::Companion &companion() { return machine().Get<sim::Companion>(); }
    sim::test::App::Handle Open() {
        sim::test::App::Handle h = 0;
        EXPECT_EQ(App().Open("\\\\.\\tx47t1", &h), STATUS_SUCCESS);
        return h;
    }
};

TEST_F(PnpStateTest, StartConfiguresAndReleasesTheHold) {
    sim::DevNode *node = Plug();
    VORNUSB_DEVICE_EXTENSION *ext = Ext(node);
    ASSERT_NE(ext, nullptr);
    EXPECT_EQ(node->state, sim::DevNodeState::Started);
    EXPECT_EQ(ext->PnpState, VORNUSB_PNP_STARTED);
    EXPECT_EQ(ext->PendingIrpQueue.HoldState, VORNUSB_RUN);
    EXPECT_FALSE(ext->NotStarted);
    EXPECT_EQ(Count("ConfigureDevice"), 1u);
    EXPECT_EQ(Count("StartDevice"), 1u);
}

// A failed start leaves the requests parked before it; the removal that
// follows fails them and deletes the device, on both handlers.
TEST_F(PnpStateTest, AFailedStartFailsTheParkedRequestsAtRemoval) {
    for (ULONG version : {12u, 1u}) {
        SCOPED_TRACE("version " + std::to_string(version));
        companion().settings.versionCode = version;
        state.behaviour.configureDevice = STATUS_UNSUCCESSFUL;
        state.calls.clear();
        Sent *parked = nullptr;
        state.behaviour.afterAdd = [&](PDEVICE_OBJECT, NTSTATUS) {
            for (PDEVICE_OBJECT d = state.driver->DeviceObject; d; d = d->NextDevice)
                if (VORNUSB_ExtensionOf(d)->PnpState == VORNUSB_PNP_ADDED && !parked) parked = Send(d, IRP_MJ_READ, 7);
        };
        sim::DevNode *node = Plug(version == 1 ? u"F1" : u"F2");
        ASSERT_NE(parked, nullptr);
        machine().RunUntilIdle();
        EXPECT_NE(node->state, sim::DevNodeState::Started);
        EXPECT_EQ(Count("StartDevice"), 0u);
        EXPECT_EQ(Count("StopDevice"), 0u);  // never started, so nothing to stop
        EXPECT_TRUE(parked->done);
        EXPECT_EQ(parked->status, STATUS_DELETE_PENDING);
        EXPECT_EQ(Count("read 7"), 0u);
        EXPECT_EQ(Fdo(node), nullptr);
        EXPECT_EQ(Count("FreeDeviceContext fc=set"), 1u);
    }
}

// Rebalance: query-stop waits until nothing is in flight, the function
// layer is stopped once, and the start after the stop configures again.
TEST_F(PnpStateTest, QueryStopStopAndStartAgain) {
    sim::DevNode *node = Plug();
    VORNUSB_DEVICE_EXTENSION *ext = Ext(node);
    EXPECT_EQ(pnp->RequestStop(node), STATUS_SUCCESS);
    EXPECT_EQ(Count("StopDevice"), 1u);
    EXPECT_EQ(Count("ConfigureDevice"), 2u);
    EXPECT_EQ(Count("StartDevice"), 2u);
    EXPECT_EQ(ext->PnpState, VORNUSB_PNP_STARTED);
    EXPECT_EQ(ext->PendingIrpQueue.HoldState, VORNUSB_RUN);
    EXPECT_EQ(ext->IoCount, 0);
}

TEST_F(PnpStateTest, QueryStopWithAHandleOpenIsRefusedAndTheDeviceRuns) {
    sim::DevNode *node = Plug();
    VORNUSB_DEVICE_EXTENSION *ext = Ext(node);
    sim::test::App::Handle h = Open();
    EXPECT_EQ(pnp->RequestStop(node), STATUS_DEVICE_BUSY);
    EXPECT_EQ(Count("StopDevice"), 0u);
    EXPECT_EQ(ext->PnpState, VORNUSB_PNP_STARTED);
    EXPECT_EQ(ext->PendingIrpQueue.HoldState, VORNUSB_RUN);
    EXPECT_EQ(App().Read(h, nullptr, 0).status, STATUS_SUCCESS);
    // A cancel-stop that finds no stop pending only passes down.
    EXPECT_EQ(pnp->SendPnp(node, IRP_MN_CANCEL_STOP_DEVICE), STATUS_SUCCESS);
    EXPECT_EQ(Count("StartDevice"), 1u);
    App().Close(h);
}

// Query-stop, cancel-stop: the hold ends, StartDevice runs again and the
// requests parked meanwhile run.
TEST_F(PnpStateTest, CancelStopReleasesTheParkedRequests) {
    sim::DevNode *node = Plug();
    VORNUSB_DEVICE_EXTENSION *ext = Ext(node);
    ASSERT_EQ(pnp->SendPnp(node, IRP_MN_QUERY_STOP_DEVICE), STATUS_SUCCESS);
    EXPECT_EQ(ext->PnpState, VORNUSB_PNP_STOP_PENDING);
    EXPECT_EQ(Count("StopDevice"), 1u);
    Sent *write = Send(Fdo(node), IRP_MJ_WRITE, 9);
    EXPECT_FALSE(write->done);
    ASSERT_EQ(pnp->SendPnp(node, IRP_MN_CANCEL_STOP_DEVICE), STATUS_SUCCESS);
    EXPECT_EQ(ext->PnpState, VORNUSB_PNP_STARTED);
    EXPECT_EQ(Count("StartDevice"), 2u);
    EXPECT_EQ(write->status, STATUS_SUCCESS);
    EXPECT_EQ(Count("write 9"), 1u);
}

// Query-remove with a read in flight waits for it; a write arriving
// meanwhile is parked and runs after cancel-remove.
TEST_F(PnpStateTest, QueryRemoveDrainsAndCancelRemoveReplays) {
    state.descriptor.QueryRemoveDevice = AllowRemove;
    sim::DevNode *node = Plug();
    PDEVICE_OBJECT fdo = Fdo(node);
    VORNUSB_DEVICE_EXTENSION *ext = Ext(node);
    state.holdIo = true;
    Sent *read = Send(fdo, IRP_MJ_READ, 1);
    ASSERT_EQ(state.held.size(), 1u);
    state.holdIo = false;

    Sent *query = SendPnpAsync(fdo, IRP_MN_QUERY_REMOVE_DEVICE);
    EXPECT_FALSE(query->done);  // waiting for the read
    EXPECT_EQ(ext->PnpState, VORNUSB_PNP_REMOVE_PENDING);
    Sent *write = Send(fdo, IRP_MJ_WRITE, 2);
    EXPECT_EQ(write->returned, STATUS_PENDING);
    EXPECT_EQ(Count("write 2"), 0u);

    ReleaseHeld();
    machine().RunUntilIdle();
    EXPECT_EQ(read->status, STATUS_SUCCESS);
    EXPECT_EQ(query->status, STATUS_SUCCESS);
    EXPECT_FALSE(write->done);

    EXPECT_EQ(pnp->SendPnp(node, IRP_MN_CANCEL_REMOVE_DEVICE), STATUS_SUCCESS);
    EXPECT_EQ(ext->PnpState, VORNUSB_PNP_STARTED);
    EXPECT_EQ(write->status, STATUS_SUCCESS);
    EXPECT_EQ(Count("write 2"), 1u);
    EXPECT_EQ(ext->IoCount, 0);
}

TEST_F(PnpStateTest, QueryRemoveWithAHandleOpenIsRefused) {
    sim::DevNode *node = Plug();
    sim::test::App::Handle h = Open();
    EXPECT_EQ(pnp->RequestRemove(node), STATUS_DEVICE_BUSY);
    EXPECT_EQ(Ext(node)->PnpState, VORNUSB_PNP_STARTED);
    App().Close(h);
    EXPECT_EQ(pnp->RequestRemove(node), STATUS_SUCCESS);
    EXPECT_EQ(Fdo(node), nullptr);
}

// A write parked at query-remove fails at the removal.
TEST_F(PnpStateTest, QueryRemoveThenRemoveFailsTheParkedRequests) {
    sim::DevNode *node = Plug();
    PDEVICE_OBJECT fdo = Fdo(node);
    ASSERT_EQ(pnp->SendPnp(node, IRP_MN_QUERY_REMOVE_DEVICE), STATUS_SUCCESS);
    Sent *write = Send(fdo, IRP_MJ_WRITE, 3);
    EXPECT_FALSE(write->done);
    ASSERT_EQ(pnp->SendPnp(node, IRP_MN_REMOVE_DEVICE), STATUS_SUCCESS);
    EXPECT_EQ(write->status, STATUS_DELETE_PENDING);
    EXPECT_EQ(Count("write 3"), 0u);
    EXPECT_EQ(Count("StopDevice"), 1u);
    EXPECT_FALSE(io->IsDevice(fdo));
}

// The removal waits until every request in flight has left, then stops the
// function layer and deletes the device.
TEST_F(PnpStateTest, RemoveWaitsForTheRequestsInFlight) {
    for (int inFlight : {0, 1, 2}) {
        SCOPED_TRACE(std::to_string(inFlight) + " in flight");
        state.descriptor.QueryRemoveDevice = AllowRemove;
        state.calls.clear();
        sim::DevNode *node = Plug(u"R" + std::u16string(1, char16_t(u'0' + inFlight)));
        PDEVICE_OBJECT fdo = Fdo(node);
        ASSERT_EQ(pnp->SendPnp(node, IRP_MN_QUERY_REMOVE_DEVICE), STATUS_SUCCESS);
        // In flight already: the function layer took them before the hold.
        state.holdIo = true;
        Ext(node)->PendingIrpQueue.HoldState = VORNUSB_RUN;
        for (int i = 0; i < inFlight; ++i) Send(fdo, IRP_MJ_READ, 10 + i);
        Ext(node)->PendingIrpQueue.HoldState = VORNUSB_HOLD;
        state.holdIo = false;
        ASSERT_EQ(state.held.size(), size_t(inFlight));

        Sent *removed = SendPnpAsync(fdo, IRP_MN_REMOVE_DEVICE);
        for (int i = 0; i < inFlight; ++i) {
            EXPECT_FALSE(removed->done) << "with " << inFlight - i << " left";
            EXPECT_EQ(Count("StopDevice"), 0u);
            EXPECT_TRUE(io->IsDevice(fdo));
            ReleaseHeld();
            machine().RunUntilIdle();
        }
        EXPECT_EQ(removed->status, STATUS_SUCCESS);
        EXPECT_EQ(Count("StopDevice"), 1u);
        EXPECT_FALSE(io->IsDevice(fdo));
    }
}

// Surprise removal with a handle open: names go at once, parked requests
// fail, new ones are refused; the removal after the last close deletes.
TEST_F(PnpStateTest, SurpriseRemovalWithAHandleOpen) {
    state.descriptor.QueryRemoveDevice = AllowRemove;
    sim::DevNode *node = Plug();
    PDEVICE_OBJECT fdo = Fdo(node);
    VORNUSB_DEVICE_EXTENSION *ext = Ext(node);
    sim::test::App::Handle h = Open();
    ext->PendingIrpQueue.HoldState = VORNUSB_HOLD;
    Sent *parked = Send(fdo, IRP_MJ_WRITE, 4);
    EXPECT_FALSE(parked->done);

    pnp->UnplugRoot(node);
    machine().RunUntilIdle();
    EXPECT_EQ(ext->PnpState, VORNUSB_PNP_SURPRISE_REMOVED);
    EXPECT_TRUE(ext->Gone);
    EXPECT_EQ(parked->status, STATUS_DELETE_PENDING);
    EXPECT_TRUE(io->LinkTarget(u"\\DosDevices\\tx47t1").empty());
    EXPECT_EQ(Count("write 4"), 0u);
    EXPECT_EQ(App().Write(h, "x", 1).status == STATUS_SUCCESS, false);
    EXPECT_TRUE(io->IsDevice(fdo));

    App().Close(h);
    machine().RunUntilIdle();
    EXPECT_FALSE(io->IsDevice(fdo));
    EXPECT_EQ(Count("FreeDeviceContext fc=set"), 1u);
}

// A removal that finds a handle open withdraws names and passes the request
// down, but the device object stays (state 7) until the last close.
TEST_F(PnpStateTest, RemoveWithAHandleOpenDeletesAtTheLastClose) {
    state.descriptor.QueryRemoveDevice = AllowRemove;
    sim::DevNode *node = Plug();
    PDEVICE_OBJECT fdo = Fdo(node);
    sim::test::App::Handle h = Open();
    EXPECT_EQ(pnp->RequestRemove(node), STATUS_SUCCESS);
    ASSERT_TRUE(io->IsDevice(fdo));
    VORNUSB_DEVICE_EXTENSION *ext = VORNUSB_ExtensionOf(fdo);
    EXPECT_EQ(ext->PnpState, VORNUSB_PNP_REMOVE_FINISHED);
    EXPECT_TRUE(ext->DeletePending);
    EXPECT_TRUE(io->LinkTarget(u"\\DosDevices\\tx47t1").empty());
    EXPECT_EQ(Count("StopDevice"), 1u);
    EXPECT_EQ(Count("FreeDeviceContext fc=set"), 0u);
    App().Close(h);
    machine().RunUntilIdle();
    EXPECT_EQ(Count("last close deletes"), 1u);
    EXPECT_FALSE(io->IsDevice(fdo));
    EXPECT_EQ(Count("FreeDeviceContext fc=set"), 1u);
}

// The capability answer: SurpriseRemovalOK always, Removable only from
// version 12 on, a blank structure filled in before it goes down.
TEST_F(PnpStateTest, CapabilityAnswer) {
    struct Case {
        ULONG version;
        BOOLEAN removable;
    } cases[] = {{4, FALSE}, {11, FALSE}, {12, TRUE}, {1, TRUE}};
    int instance = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE("version " + std::to_string(c.version));
        companion().settings.versionCode = c.version;
        DEVICE_CAPABILITIES given{};
        given.Removable = TRUE;
        given.DeviceState[PowerSystemSleeping1] = PowerDeviceD1;
        given.DeviceState[PowerSystemSleeping2] = PowerDeviceD3;
        given.DeviceState[PowerSystemSleeping3] = PowerDeviceD3;
        sim::DevNode *node = Plug(u"Q" + std::u16string(1, char16_t(u'0' + instance++)), &given);
        VORNUSB_DEVICE_EXTENSION *ext = Ext(node);
        DEVICE_CAPABILITIES caps{};
        NTSTATUS status = pnp->SendPnp(node, IRP_MN_QUERY_CAPABILITIES, nullptr, [&](PIO_STACK_LOCATION stack) {
            stack->Parameters.DeviceCapabilities.Capabilities = &caps;
        });
        EXPECT_EQ(status, STATUS_SUCCESS);
        // The oldest family's handler passes it down untouched.
        if (c.version != 1) {
            EXPECT_EQ(caps.Removable, c.removable);
            EXPECT_TRUE(caps.SurpriseRemovalOK);
            EXPECT_EQ(caps.Size, sizeof(DEVICE_CAPABILITIES));
            EXPECT_EQ(caps.Version, 1);
            EXPECT_EQ(ext->SleepDevicePowerState, PowerDeviceD1);
        }
        EXPECT_EQ(ext->IoCount, 0);
        EXPECT_EQ(pnp->RequestRemove(node), STATUS_SUCCESS);
    }
}

int queryIdCalls = 0;
NTSTATUS QueryId(PDEVICE_OBJECT device, PIRP irp, PIO_STACK_LOCATION) {
    ++queryIdCalls;
    IoSkipCurrentIrpStackLocation(irp);
    return IoCallDriver(VORNUSB_ExtensionOf(device)->LowerDeviceObject, irp);
}

// Once the device is removed only IRP_MN_REMOVE_DEVICE reaches the handler;
// everything else goes down untouched.
TEST_F(PnpStateTest, AfterRemovalOnlyTheRemovalReachesTheHandler) {
    queryIdCalls = 0;
    state.descriptor.QueryId = QueryId;
    sim::DevNode *node = Plug();
    auto QueryDeviceId = [&](sim::DevNode *n) {
        ULONG_PTR id = 0;
        EXPECT_EQ(pnp->SendPnp(n, IRP_MN_QUERY_ID, &id,
                               [](PIO_STACK_LOCATION stack) { stack->Parameters.QueryId.IdType = BusQueryDeviceID; }),
                  STATUS_SUCCESS);
        if (id != 0) ExFreePool((PVOID)id);  // the ID is the sender's to free
    };
    const int atStart = queryIdCalls;
    QueryDeviceId(node);
    EXPECT_EQ(queryIdCalls, atStart + 1);
    Ext(node)->PendingIrpQueue.HoldState = VORNUSB_REMOVED;
    QueryDeviceId(node);
    EXPECT_EQ(queryIdCalls, atStart + 1);
    PDEVICE_OBJECT fdo = Fdo(node);
    EXPECT_EQ(pnp->SendPnp(node, IRP_MN_REMOVE_DEVICE), STATUS_SUCCESS);
    EXPECT_FALSE(io->IsDevice(fdo));
}

std::vector<DEVICE_POWER_STATE> powerCalls;
void SetDevicePower(PDEVICE_OBJECT, DEVICE_POWER_STATE state) { powerCalls.push_back(state); }

// The oldest family's device-power minor: a state other than D0 is applied
// and recorded before the request goes down; out-of-range states count as D3.
TEST_F(PnpStateTest, OldestFamilyDevicePower) {
    companion().settings.versionCode = 1;
    powerCalls.clear();
    state.descriptor.SetDevicePower = SetDevicePower;
    sim::DevNode *node = Plug();
    VORNUSB_DEVICE_EXTENSION *ext = Ext(node);
    struct Case {
        ULONG value;
        DEVICE_POWER_STATE expected;
    } cases[] = {{PowerDeviceD2, PowerDeviceD2}, {PowerDeviceD1, PowerDeviceD1}, {9, PowerDeviceD3}};
    for (const Case &c : cases) {
        pnp->SendPnp(node, 0x17, nullptr, [&](PIO_STACK_LOCATION stack) {
            ULONG *words = (ULONG *)&stack->Parameters;
            words[0] = 1;
            words[1] = c.value;
        });
        ASSERT_FALSE(powerCalls.empty());
        EXPECT_EQ(powerCalls.back(), c.expected);
        EXPECT_EQ(ext->DevicePowerState, c.expected);
        EXPECT_EQ(ext->NotifiedDevicePowerState, c.expected);
    }
    ext->DevicePowerState = ext->NotifiedDevicePowerState = PowerDeviceD0;
    EXPECT_EQ(ext->IoCount, 0);
}

// The count's edges, on an extension of the test's own.
TEST_F(PnpStateTest, IoCountEdges) {
    auto ext = std::make_unique<VORNUSB_DEVICE_EXTENSION>();
    memset(ext.get(), 0, sizeof *ext);
    ext->PoolTag = kGeneralTag;
    ASSERT_EQ(VORNUSB_InitializeIoCount(ext.get()), STATUS_SUCCESS);
    auto signalled = [&](KEVENT *e) { return KeReadStateEvent(e) != 0; };
    EXPECT_EQ(VORNUSB_DecrementIoCount(ext.get()), 0);  // 0 stays 0
    EXPECT_EQ(VORNUSB_IncrementIoCount(ext.get()), 1);
    EXPECT_TRUE(signalled(&ext->IoDrainedEvent));
    EXPECT_EQ(VORNUSB_IncrementIoCount(ext.get()), 2);
    EXPECT_FALSE(signalled(&ext->IoDrainedEvent));
    EXPECT_EQ(VORNUSB_DecrementIoCount(ext.get()), 1);
    EXPECT_TRUE(signalled(&ext->IoDrainedEvent));
    EXPECT_EQ(VORNUSB_DecrementIoCount(ext.get()), 0);
    ext->IoCount = -1;
    EXPECT_EQ(VORNUSB_IncrementIoCount(ext.get()), -1);
    EXPECT_EQ(VORNUSB_DecrementIoCount(ext.get()), -1);
    EXPECT_EQ(ext->IoCount, -1);
    EXPECT_EQ(VORNUSB_IncrementIoCount(nullptr), 0);
    EXPECT_EQ(VORNUSB_DecrementIoCount(nullptr), 0);
    // In the removed state the last decrement queues the final item once.
    ext->IoCount = 1;
    ext->PnpState = VORNUSB_PNP_REMOVED;
    EXPECT_EQ(VORNUSB_DecrementIoCount(ext.get()), 0);
    machine().RunUntilIdle();
    EXPECT_TRUE(signalled(&ext->IoRemovedEvent));
    pnp->RunOnPnpThread([&] { VORNUSB_DrainIoForRemove(ext.get()); });
    EXPECT_EQ(ext->IoFinalWorkItem, nullptr);
}

}  // namespace
}  // namespace fwtest
