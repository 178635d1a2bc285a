// The PnP hooks the handler calls on the way down (relations with their
// completion flag, interface, device state, the disconnect check) and the
// oldest family's queries, cancels and device-power minor.
#include <gtest/gtest.h>

#include "companion.h"
#include "framework/pnp/pnp_dispatch.h"
#include "tests/framework/support/gate_fixture.h"

namespace fwtest {
namespace {

class PnpHooksTest : public GateTest {
protected:
    sim::Companion &companion() { return machine().Get<sim::Companion>(); }
};

// ---- hooks that may answer: a non-negative result becomes the status, the
// request goes down either way ----

NTSTATUS hookResult = STATUS_SUCCESS;
int hookCalls = 0;
NTSTATUS InterfaceHook(VORNUSB_DEVICE_EXTENSION *, PIRP, PIO_STACK_LOCATION) {
    ++hookCalls;
    return hookResult;
}
NTSTATUS DeviceStateHook(PDEVICE_OBJECT, PIRP, PIO_STACK_LOCATION) {
    ++hookCalls;
    return hookResult;
}

TEST_F(PnpHooksTest, AnsweringHooksSetTheStatusAndPassDown) {
    state.descriptor.QueryInterface = InterfaceHook;
    state.descriptor.QueryPnpDeviceState = DeviceStateHook;
    sim::DevNode *node = Plug();
    struct Case {
        const char *name;
        UCHAR minor;
        NTSTATUS result, expected;  // the root bus below answers neither: the status stays as it came
    } cases[] = {
        {"interface answered", IRP_MN_QUERY_INTERFACE, STATUS_SUCCESS, STATUS_SUCCESS},
        {"interface warning", IRP_MN_QUERY_INTERFACE, STATUS_BUFFER_OVERFLOW, STATUS_NOT_SUPPORTED},
        {"interface not answered", IRP_MN_QUERY_INTERFACE, STATUS_UNSUCCESSFUL, STATUS_NOT_SUPPORTED},
        {"device state answered", IRP_MN_QUERY_PNP_DEVICE_STATE, STATUS_SUCCESS, STATUS_SUCCESS},
        {"device state not answered", IRP_MN_QUERY_PNP_DEVICE_STATE, STATUS_INSUFFICIENT_RESOURCES,
         STATUS_NOT_SUPPORTED},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        hookResult = c.result;
        hookCalls = 0;
        EXPECT_EQ(pnp->SendPnp(node, c.minor), c.expected);
        EXPECT_EQ(hookCalls, 1);
        EXPECT_EQ(Ext(node)->IoCount, 0);
    }
}

// ---- the relations hook: it answers and leaves the completion to the
// handler, or takes the IRP over and clears the flag ----

enum class Relations { CompleteHere, PassedByHook, CompletedByHook };
Relations relationsMode = Relations::CompleteHere;
NTSTATUS RelationsHook(VORNUSB_DEVICE_EXTENSION *extension, PIRP irp, PIO_STACK_LOCATION, BOOLEAN *complete) {
    ++hookCalls;
    switch (relationsMode) {
        case Relations::CompleteHere:
            return STATUS_INSUFFICIENT_RESOURCES;  // the handler completes with it
        case Relations::PassedByHook:
            *complete = FALSE;
            irp->IoStatus.Status = STATUS_SUCCESS;
            return VORNUSB_PassPnpDown(extension, irp);
        case Relations::CompletedByHook:
            *complete = FALSE;
            return VORNUSB_CompletePnp(irp, STATUS_DEVICE_BUSY);
    }
    return STATUS_UNSUCCESSFUL;
}

TEST_F(PnpHooksTest, RelationsHookAndItsCompletionFlag) {
    state.descriptor.QueryDeviceRelations = RelationsHook;
    sim::DevNode *node = Plug();
    struct Case {
        const char *name;
        Relations mode;
        NTSTATUS expected;
    } cases[] = {
        {"answered, completed by the handler", Relations::CompleteHere, STATUS_INSUFFICIENT_RESOURCES},
        // Removal relations: the root bus below keeps the status it is given.
        {"passed down by the hook", Relations::PassedByHook, STATUS_SUCCESS},
        {"completed by the hook", Relations::CompletedByHook, STATUS_DEVICE_BUSY},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        relationsMode = c.mode;
        hookCalls = 0;
        ULONG_PTR information = 0;
        EXPECT_EQ(pnp->SendPnp(node, IRP_MN_QUERY_DEVICE_RELATIONS, &information,
                               [](PIO_STACK_LOCATION s) { s->Parameters.QueryDeviceRelations.Type = RemovalRelations; }),
                  c.expected);
        EXPECT_EQ(information, 0u);
        EXPECT_EQ(hookCalls, 1);
        EXPECT_EQ(Ext(node)->IoCount, 0);
    }
}

TEST_F(PnpHooksTest, WithoutARelationsHookTheBusAnswers) {
    sim::DevNode *node = Plug();
    ULONG_PTR information = 0;
    EXPECT_EQ(pnp->SendPnp(node, IRP_MN_QUERY_DEVICE_RELATIONS, &information,
                           [](PIO_STACK_LOCATION s) { s->Parameters.QueryDeviceRelations.Type = TargetDeviceRelation; }),
              STATUS_SUCCESS);
    auto *relations = (PDEVICE_RELATIONS)information;
    ASSERT_NE(relations, nullptr);
    ASSERT_EQ(relations->Count, 1u);
    EXPECT_EQ(relations->Objects[0], node->pdo);
    ObDereferenceObject(relations->Objects[0]);
    ExFreePool(relations);
}

// ---- the disconnect check before a target-relation query ----

int disconnectCalls = 0;
void Disconnected(VORNUSB_DEVICE_EXTENSION *) { ++disconnectCalls; }

TEST_F(PnpHooksTest, TargetRelationRunsTheDisconnectCheckOnce) {
    state.descriptor.QueryDeviceRelations = RelationsHook;
    relationsMode = Relations::CompleteHere;
    sim::DevNode *node = Plug();
    VORNUSB_DEVICE_EXTENSION *ext = Ext(node);
    disconnectCalls = 0;
    auto query = [&](DEVICE_RELATION_TYPE type) {
        pnp->SendPnp(node, IRP_MN_QUERY_DEVICE_RELATIONS, nullptr,
                     [type](PIO_STACK_LOCATION s) { s->Parameters.QueryDeviceRelations.Type = type; });
    };
    // Without a hook nothing asks the port.
    query(TargetDeviceRelation);
    EXPECT_FALSE(ext->DisconnectReported);
    ext->DisconnectHook = Disconnected;
    // Only the target relation looks.
    query(RemovalRelations);
    EXPECT_EQ(disconnectCalls, 0);
    // The root bus has no port to ask: a failed port status counts as gone,
    // and the function layer is told once.
    query(TargetDeviceRelation);
    EXPECT_EQ(disconnectCalls, 1);
    EXPECT_TRUE(ext->DisconnectReported);
    query(TargetDeviceRelation);
    EXPECT_EQ(disconnectCalls, 1);
    EXPECT_EQ(ext->IoCount, 0);
}

// ---- the oldest family's queries and cancels ----

TEST_F(PnpHooksTest, OldestFamilyQueriesHoldAndTheirCancelsReplay) {
    companion().settings.versionCode = 1;
    state.descriptor.DispatchRead = Io;
    sim::DevNode *node = Plug();
    VORNUSB_DEVICE_EXTENSION *ext = Ext(node);
    struct Case {
        const char *name;
        UCHAR query, cancel;
        ULONG pendingState;
    } cases[] = {
        {"stop", IRP_MN_QUERY_STOP_DEVICE, IRP_MN_CANCEL_STOP_DEVICE, VORNUSB_PNP_STOP_PENDING},
        {"remove", IRP_MN_QUERY_REMOVE_DEVICE, IRP_MN_CANCEL_REMOVE_DEVICE, VORNUSB_PNP_REMOVE_PENDING},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A handle open refuses the query at once, with no hold and no wait.
        sim::test::App::Handle h = 0;
        ASSERT_EQ(App().Open("\\\\.\\tx47t1", &h), STATUS_SUCCESS);
        uint64_t before = machine().NowMs();
        EXPECT_EQ(pnp->SendPnp(node, c.query), STATUS_DEVICE_BUSY);
        EXPECT_EQ(machine().NowMs(), before);
        EXPECT_EQ(ext->PnpState, VORNUSB_PNP_STARTED);
        EXPECT_EQ(ext->PendingIrpQueue.HoldState, VORNUSB_RUN);
        ASSERT_EQ(App().Close(h), STATUS_SUCCESS);
        // Accepted: held, a read waits, and the cancel lets it run.
        state.calls.clear();
        EXPECT_EQ(pnp->SendPnp(node, c.query), STATUS_SUCCESS);  // passed down: the root bus agrees
        EXPECT_EQ(machine().NowMs(), before);
        EXPECT_EQ(ext->PnpState, c.pendingState);
        EXPECT_EQ(ext->PendingIrpQueue.HoldState, VORNUSB_HOLD);
        Sent *read = Send(Fdo(node), IRP_MJ_READ, 4);
        EXPECT_FALSE(read->done);
        ASSERT_EQ(App().SendIrp(Fdo(node), IRP_MJ_PNP, c.cancel, PASSIVE_LEVEL, {}, STATUS_SUCCESS).status,
                  STATUS_SUCCESS);
        EXPECT_TRUE(read->done);
        EXPECT_EQ(ext->PnpState, VORNUSB_PNP_STARTED);
        EXPECT_EQ(ext->PendingIrpQueue.HoldState, VORNUSB_RUN);
        EXPECT_EQ(Count("read 4"), 1u);
        EXPECT_EQ(ext->NotStarted, FALSE);
        EXPECT_EQ(ext->IoCount, 0);
    }
    // A cancel outside its pending state only goes down.
    state.calls.clear();
    EXPECT_EQ(App().SendIrp(Fdo(node), IRP_MJ_PNP, IRP_MN_CANCEL_STOP_DEVICE, PASSIVE_LEVEL, {}, STATUS_SUCCESS).status,
              STATUS_SUCCESS);
    EXPECT_EQ(Count("StartDevice"), 0u);
}

// The oldest family's device-power minor back to D0: the function layer is
// told in the completion, once the lower drivers succeeded.
std::vector<DEVICE_POWER_STATE> powerCalls;
void SetDevicePower(PDEVICE_OBJECT, DEVICE_POWER_STATE d) { powerCalls.push_back(d); }

TEST_F(PnpHooksTest, OldestFamilyDevicePowerBackToD0) {
    companion().settings.versionCode = 1;
    state.descriptor.SetDevicePower = SetDevicePower;
    sim::DevNode *node = Plug();
    VORNUSB_DEVICE_EXTENSION *ext = Ext(node);
    auto devicePower = [&](ULONG value) {
        return pnp->SendPnp(node, 0x17, nullptr, [value](PIO_STACK_LOCATION s) {
            ULONG *words = (ULONG *)&s->Parameters;
            words[0] = 1;
            words[1] = value;
        });
    };
    devicePower(PowerDeviceD2);
    powerCalls.clear();
    EXPECT_EQ(devicePower(PowerDeviceD0), STATUS_SUCCESS);
    EXPECT_EQ(powerCalls, std::vector<DEVICE_POWER_STATE>{PowerDeviceD0});
    EXPECT_EQ(ext->DevicePowerState, PowerDeviceD0);
    EXPECT_EQ(ext->NotifiedDevicePowerState, PowerDeviceD0);
    EXPECT_EQ(ext->IoCount, 0);
}

}  // namespace
}  // namespace fwtest
