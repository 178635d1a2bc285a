// Wait-wake on the recording test driver: the WAIT_WAKE the framework keeps
// pending below is completed exactly once whichever of the wake and the
// cancel comes first, also when the cancel runs while the request is being
// passed down or when the driver below ends it late; a second WAIT_WAKE is
// refused; the system query arms and cancels; a wake brings the device back.
// The orders are forced through the scheduler: the filter below holds the
// request and ends it from a DPC when the test says so.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "framework/power/wait_wake.h"
#include "tests/framework/power/power_fixture.h"

namespace fwtest {
namespace {

class WaitWakeTest : public PowerTest {
protected:
    void PlugWakeable() {
        PlugDevice();
        // The root bus device has no USB configuration to offer remote
        // wakeup; the test grants it as the configuration step would.
        ext->RemoteWakeEnabled = 1;
        ext->RemoteWakeCapable = TRUE;
        Completed();
    }
    NTSTATUS Arm() {
        NTSTATUS status = STATUS_PENDING;
        machine().StartThread("arm", [&] { status = VORNUSB_ArmWaitWake(ext); });
        machine().RunUntilIdle();
        return status;
    }
    void Cancel() {
        machine().StartThread("cancel", [this] { VORNUSB_CancelWaitWake(ext); });
        machine().RunUntilIdle();
    }
    // A WAIT_WAKE of someone else's for the device's stack; its final status
    // lands in `result` (STATUS_PENDING while it is pending).
    void RequestWaitWake(SYSTEM_POWER_STATE from, NTSTATUS *result) {
        *result = STATUS_PENDING;
        machine().StartThread("request", [this, from, result] {
            POWER_STATE s;
            s.SystemState = from;
            auto done = [](PDEVICE_OBJECT, UCHAR, POWER_STATE, PVOID context, PIO_STATUS_BLOCK status) {
                *static_cast<NTSTATUS *>(context) = status->Status;
            };
            PoRequestPowerIrp(node->pdo, IRP_MN_WAIT_WAKE, s, done, result, nullptr);
        });
        machine().RunUntilIdle();
    }
    bool HeldAtRoot() { return pm->WaitWakeHeld(node); }
    void ExpectWaitWakeIdle() {
        EXPECT_EQ(ext->WaitWakeIrp, nullptr);
        EXPECT_EQ(ext->WaitWakeRequested, 0);
        EXPECT_FALSE(HeldAtRoot());
        ExpectIdleCounts();
    }
};

TEST_F(WaitWakeTest, ArmPassesOneWaitWakeDownAndStoresIt) {
    PlugWakeable();
    EXPECT_EQ(Arm(), STATUS_PENDING);
    EXPECT_TRUE(HeldAtRoot());
    EXPECT_NE(ext->WaitWakeIrp, nullptr);
    EXPECT_EQ(ext->WaitWakeRequested, 1);
    EXPECT_EQ(ext->WaitWakeInFlight, 1);
    // The pending request keeps its counts until it completes.
    EXPECT_EQ(VORNUSB_ReadIoCount(ext), 1);
    EXPECT_EQ(ext->PowerIrpCount, 1);
    EXPECT_EQ(Arm(), STATUS_DEVICE_BUSY) << "one requested at a time";
    EXPECT_EQ(waitWake.arrived, 1);
    Cancel();
    EXPECT_EQ(Completed(), (std::vector<std::string>{"WAIT_WAKE 0xC0000120"}));
    ExpectWaitWakeIdle();
}

// ---- each order completes the WAIT_WAKE once ----

enum class Order {
    WakeThenCancel,        // the wake completes it; the later cancel finds nothing
    CancelLowerEndsAtOnce,  // the cancel routine below completes it inside IoCancelIrp
    CancelLowerEndsLate,   // the driver below notes the cancel and completes later
    WakeAfterCancelBegan,  // the cancel took it, then the wake completes it below
    CancelDuringPassDown,  // the cancel runs while the request is on its way down
};

struct OrderCase {
    const char *name;
    Order order;
    const char *status;  // the one completion the power manager sees
    LONG wakeSignalled;
};

class WaitWakeOrderTest : public WaitWakeTest, public ::testing::WithParamInterface<OrderCase> {};

TEST_P(WaitWakeOrderTest, CompletesExactlyOnce) {
    const OrderCase &c = GetParam();
    PlugWakeable();
    waitWake.hold = c.order != Order::CancelDuringPassDown;
    waitWake.completeOnCancel = c.order == Order::CancelLowerEndsAtOnce;
    if (c.order == Order::CancelDuringPassDown) waitWake.onArrival = [this] { VORNUSB_CancelWaitWake(ext); };
    Arm();
    switch (c.order) {
        case Order::WakeThenCancel:
            ASSERT_NE(waitWake.held, nullptr);
            CompleteHeldWaitWake(STATUS_SUCCESS);
            machine().RunUntilIdle();
            Cancel();
            break;
        case Order::CancelLowerEndsAtOnce:
            Cancel();
            break;
        case Order::CancelLowerEndsLate:
        case Order::WakeAfterCancelBegan:
            Cancel();
            EXPECT_TRUE(waitWake.cancelSeen);
            EXPECT_EQ(Completed(), std::vector<std::string>{}) << "still below until the driver there ends it";
            CompleteHeldWaitWake(c.order == Order::WakeAfterCancelBegan ? STATUS_SUCCESS : STATUS_CANCELLED);
            machine().RunUntilIdle();
            break;
        case Order::CancelDuringPassDown:
            break;
    }
    EXPECT_EQ(Completed(), (std::vector<std::string>{std::string("WAIT_WAKE ") + c.status}));
    EXPECT_EQ(ext->WakeSignalled, c.wakeSignalled);
    ExpectWaitWakeIdle();
    // Nothing is left to complete it again.
    Cancel();
    EXPECT_EQ(Completed(), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(
    Orders, WaitWakeOrderTest,
    ::testing::Values(OrderCase{"WakeThenCancel", Order::WakeThenCancel, "0x00000000", 1},
                      OrderCase{"CancelLowerEndsAtOnce", Order::CancelLowerEndsAtOnce, "0xC0000120", 0},
                      OrderCase{"CancelLowerEndsLate", Order::CancelLowerEndsLate, "0xC0000120", 0},
                      OrderCase{"WakeAfterCancelBegan", Order::WakeAfterCancelBegan, "0x00000000", 1},
                      OrderCase{"CancelDuringPassDown", Order::CancelDuringPassDown, "0xC0000120", 0}),
    [](const auto &info) { return std::string(info.param.name); });

// ---- what the dispatch routine refuses ----

struct RefusalCase {
    const char *name;
    ULONG remoteWakeEnabled;
    DEVICE_POWER_STATE deviceState;
    SYSTEM_POWER_STATE wakeFrom;
    NTSTATUS expected;
};

class WaitWakeRefusalTest : public WaitWakeTest, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(WaitWakeRefusalTest, IsRefusedAndLeavesNothingBehind) {
    const RefusalCase &c = GetParam();
    PlugWakeable();
    ext->RemoteWakeEnabled = c.remoteWakeEnabled;
    ext->DevicePowerState = c.deviceState;  // what the device is in as the request arrives
    NTSTATUS result;
    RequestWaitWake(c.wakeFrom, &result);
    ext->DevicePowerState = PowerDeviceD0;
    EXPECT_EQ(result, c.expected);
    EXPECT_EQ(waitWake.arrived, 0) << "not passed down";
    EXPECT_EQ(Logged(VORNUSB_LOG_POWER_REFUSED), 1u);
    ExpectWaitWakeIdle();
}

INSTANTIATE_TEST_SUITE_P(
    Table, WaitWakeRefusalTest,
    ::testing::Values(
        RefusalCase{"NoRemoteWakeup", 0, PowerDeviceD0, PowerSystemSleeping3, STATUS_INVALID_PARAMETER},
        RefusalCase{"DeviceDeeperThanDeviceWake", 1, PowerDeviceD3, PowerSystemSleeping3, STATUS_INVALID_DEVICE_STATE},
        RefusalCase{"SystemDeeperThanSystemWake", 1, PowerDeviceD0, PowerSystemHibernate, STATUS_INVALID_DEVICE_STATE}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(WaitWakeTest, SecondWaitWakeIsRefusedAndThePendingOneStillCompletesOrCancels) {
    PlugWakeable();
    Arm();
    PIRP pending = ext->WaitWakeIrp;
    ASSERT_NE(pending, nullptr);
    NTSTATUS second;
    RequestWaitWake(PowerSystemSleeping3, &second);
    EXPECT_EQ(second, STATUS_CANCELLED);
    EXPECT_EQ(ext->WaitWakeIrp, pending);
    EXPECT_TRUE(HeldAtRoot());
    EXPECT_EQ(Completed(), (std::vector<std::string>{"WAIT_WAKE 0xC0000120"}));
    // The pending one can still be cancelled...
    Cancel();
    EXPECT_EQ(Completed(), (std::vector<std::string>{"WAIT_WAKE 0xC0000120"}));
    ExpectWaitWakeIdle();
    // ...and a new one, armed again, still completes with the wake.
    Arm();
    RequestWaitWake(PowerSystemSleeping3, &second);
    EXPECT_EQ(second, STATUS_CANCELLED);
    EXPECT_TRUE(pm->RemoteWake(node));
    EXPECT_EQ(Completed(), (std::vector<std::string>{"WAIT_WAKE 0xC0000120", "WAIT_WAKE 0x00000000"}));
    EXPECT_EQ(ext->WakeSignalled, 1);
    ExpectWaitWakeIdle();
}

// ---- the system query arms and cancels; a wake brings the device back ----

TEST_F(WaitWakeTest, SystemQueryArmsForAStateTheDeviceCanWakeFromAndCancelsForADeeperOne) {
    PlugWakeable();
    ASSERT_EQ(pm->Sleep(PowerSystemSleeping3), STATUS_SUCCESS);
    EXPECT_TRUE(HeldAtRoot()) << "armed by the S3 query";
    EXPECT_EQ(ext->DevicePowerState, PowerDeviceD2) << "the table's state: the device must still be able to wake";
    EXPECT_EQ(Logged(VORNUSB_LOG_WAIT_WAKE_REQUESTED), 1u);
    pm->Wake();
    Completed();
    EXPECT_TRUE(HeldAtRoot()) << "a return to S0 leaves it armed";

    ASSERT_EQ(pm->Sleep(PowerSystemHibernate), STATUS_SUCCESS);
    EXPECT_FALSE(HeldAtRoot()) << "cancelled by the S4 query";
    std::vector<std::string> done = Completed();
    ASSERT_FALSE(done.empty());
    EXPECT_EQ(done[0], "WAIT_WAKE 0xC0000120");
    pm->Wake();
    EXPECT_EQ(ext->DevicePowerState, PowerDeviceD0);
    ExpectWaitWakeIdle();
}

TEST_F(WaitWakeTest, WakeWhileAsleepBringsTheDeviceBackToD0) {
    PlugWakeable();
    ASSERT_EQ(pm->Sleep(PowerSystemSleeping3), STATUS_SUCCESS);
    ASSERT_EQ(ext->DevicePowerState, PowerDeviceD2);
    Completed();
    state.calls.clear();
    EXPECT_TRUE(pm->RemoteWake(node));
    machine().RunUntilIdle();
    EXPECT_EQ(Completed(), (std::vector<std::string>{"WAIT_WAKE" + kOk, "D0 SET" + kOk}));
    EXPECT_EQ(ext->DevicePowerState, PowerDeviceD0);
    EXPECT_EQ(ext->WakeSignalled, 1);
    EXPECT_EQ(Logged(VORNUSB_LOG_WAKE_D0), 1u);
    EXPECT_EQ(state.calls, (std::vector<std::string>{"SetDevicePower D0"}));
    pm->Wake();
    EXPECT_EQ(ext->DevicePowerState, PowerDeviceD0);
    ExpectWaitWakeIdle();
}

}  // namespace
}  // namespace fwtest
