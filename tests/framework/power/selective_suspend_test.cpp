// Selective suspend on the simulated USB stack: the recording test driver
// with the framework's power code, its idle timer on the virtual clock, and
// the hub's idle notification (or a lower filter that holds the idle request
// so a test decides how and when it ends).
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>

#include "framework/services/event_log.h"
#include "framework/gate/io_count.h"
#include "framework/pnp/pnp_dispatch.h"
#include "framework/services/pool_tags.h"
#include "framework/power/power.h"
#include "framework/power/selective_suspend.h"
#include "companion.h"
#include "kernel/power_manager.h"
#include "sim/registry.h"
#include "tests/framework/support/test_driver.h"
#include "tests/framework/support/test_filter.h"
#include "testkit/app.h"
#include "usb/descriptor_builder.h"
#include "usb/device_model.h"
#include "usb/hub.h"

namespace {

using fwtest::state;

constexpr ULONG kIrpTag = 0x20707249u;  // "Irp "
constexpr ULONG kConfigured = VORNUSB_SS_IDLE_TIMER | VORNUSB_SS_DEFAULT_MODE;  // EnableSelectiveSuspend 1

void RecordSetDevicePower(PDEVICE_OBJECT, DEVICE_POWER_STATE d) {
    state.calls.push_back("SetDevicePower D" + std::to_string(int(d) - 1));
}

// ---- a lower filter that can hold the idle request or fail a D-state ----

struct FilterKnobs {
    bool holdIdle = false;
    // How the held request reacts to a cancel: complete at once, or only when
    // the test says so.
    bool completeOnCancel = true;
    bool cancelSeen = false;
    PIRP heldIdle = nullptr;
    // Once the idle callback ran, a D0 request ends the held idle request as
    // the hub does, but only 10 ms after the D0 request itself completed.
    bool endIdleAfterD0 = false;
    DEVICE_POWER_STATE failState = PowerDeviceUnspecified;  // SET_POWER to it fails below
    NTSTATUS failStatus = STATUS_UNSUCCESSFUL;
    int idleRequests = 0;
};
FilterKnobs filter;

NTSTATUS CompleteWith(PIRP irp, NTSTATUS status) {
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = 0;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

void HeldIdleCancel(PDEVICE_OBJECT, PIRP irp) {
    IoReleaseCancelSpinLock(irp->CancelIrql);
    filter.cancelSeen = true;
    if (!filter.completeOnCancel) return;
    filter.heldIdle = nullptr;
    CompleteWith(irp, STATUS_CANCELLED);
}

NTSTATUS FilterInternal(PDEVICE_OBJECT device, PIRP irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    if (stack->Parameters.DeviceIoControl.IoControlCode != IOCTL_INTERNAL_USB_SUBMIT_IDLE_NOTIFICATION ||
        !filter.holdIdle)
        return fwtest::FilterPassDown(device, irp);
    ++filter.idleRequests;
    IoMarkIrpPending(irp);
    filter.heldIdle = irp;
    IoSetCancelRoutine(irp, HeldIdleCancel);
    return STATUS_PENDING;
}

WORK_QUEUE_ITEM endIdleWork;

void EndIdleLater(PVOID) {
    LARGE_INTEGER delay = sim::test::RelativeMs(10);
    KeDelayExecutionThread(KernelMode, FALSE, &delay);
    PIRP irp = filter.heldIdle;
    if (irp && IoSetCancelRoutine(irp, nullptr)) {
        filter.heldIdle = nullptr;
        CompleteWith(irp, STATUS_SUCCESS);
    }
}

NTSTATUS FilterPower(PDEVICE_OBJECT device, PIRP irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    const bool deviceSet = stack->MinorFunction == IRP_MN_SET_POWER && stack->Parameters.Power.Type == DevicePowerState;
    if (deviceSet && stack->Parameters.Power.State.DeviceState == filter.failState)
        return CompleteWith(irp, filter.failStatus);
    if (deviceSet && stack->Parameters.Power.State.DeviceState == PowerDeviceD0 && filter.endIdleAfterD0 &&
        filter.heldIdle) {
        ExInitializeWorkItem(&endIdleWork, EndIdleLater, nullptr);
        ExQueueWorkItem(&endIdleWork, DelayedWorkQueue);
    }
    IoSkipCurrentIrpStackLocation(irp);
    return PoCallDriver(fwtest::FilterLower(device), irp);
}

std::shared_ptr<sim::usb::ScriptedDevice> VendorDevice() {
    auto device = std::make_shared<sim::usb::ScriptedDevice>();
    device->SetDeviceDescriptor(sim::usb::DeviceDescriptorBuilder().Ids(0x1234, 0x5678).Build());
    sim::usb::ConfigurationBuilder b;
    b.Interface(0, 0, 0xFF, 0, 0).Endpoint(0x81, USB_ENDPOINT_TYPE_BULK, 64).Endpoint(0x02, USB_ENDPOINT_TYPE_BULK, 64);
    device->AddConfiguration(b.Build());
    return device;
}

// ---- the fixture ----

class SuspendTest : public sim::test::MachineTest {
protected:
    void SetUp() override {
        MachineTest::SetUp();
        fwtest::Reset();
        filter = FilterKnobs();
        VORNUSB_DRIVER_DESCRIPTOR &d = state.descriptor;
        d.DispatchPower = VORNUSB_DispatchPower;
        d.DispatchRead = fwtest::Io;
        d.DispatchWrite = fwtest::Io;
        d.SetDevicePower = RecordSetDevicePower;
        usb = &machine().Get<sim::usb::UsbHost>();
        pnp = &machine().Get<sim::PnpManager>();
    }
    void TearDown() override {
        app.reset();
        if (port && port->Connected()) {
            usb->Unplug(port);
            machine().RunUntilIdle();
        }
        MachineTest::TearDown();
    }

    void Plug(bool withFilter = false) {
        if (withFilter) {
            fwtest::InstallLowerFilter(*pnp, "tx47ssf");
            fwtest::filterHooks.internalDeviceControl = FilterInternal;
            fwtest::filterHooks.power = FilterPower;
        }
        fwtest::InstallForUsbTestDevice(*pnp, "Selective suspend test", withFilter ? "tx47ssf" : "");
        auto values = settings;
        state.behaviour.beforeAdd = [this, values](PDEVICE_OBJECT pdo) {
            for (const auto &v : values)
                machine().Get<sim::Registry>().SetDword(pnp->DriverKey(pnp->NodeOf(pdo)), v.first, v.second);
        };
        port = usb->Plug(VendorDevice());
        machine().RunUntilIdle();
        ASSERT_NE(state.driver, nullptr);
        fdo = state.driver->DeviceObject;
        ext = VORNUSB_ExtensionOf(fdo);
        ASSERT_EQ(ext->PnpState, VORNUSB_PNP_STARTED);
        app = std::make_unique<sim::test::App>(machine());
    }

    bool Suspended() const {
        return ext->DevicePowerState == ext->SleepDevicePowerState && ext->SsState == VORNUSB_SS_SUSPENDED &&
               port->PowerState() == ext->SleepDevicePowerState;
    }
    // Lets the idle timer run until the device sleeps (two quiet intervals).
    void RunUntilSuspended() {
        ASSERT_TRUE(machine().RunUntil([this] { return Suspended(); }, 3 * ext->IdleDetectionInterval))
            << "not suspended; SsState " << ext->SsState << " SsFlags 0x" << std::hex << ext->SsFlags;
    }
    sim::IoResult Read(ULONG length = 5) {
        return app->SendIrp(fdo, IRP_MJ_READ, 0, PASSIVE_LEVEL,
                            [length](PIRP, PIO_STACK_LOCATION s) { s->Parameters.Read.Length = length; });
    }
    // A read, and then whatever it set going: its completion is the first
    // thing the test may see, and on two processors the worker that replayed
    // it, or the one ending the idle request, can still be giving back its
    // count or clearing the busy flag.
    sim::IoResult ReadAndSettle(ULONG length) {
        sim::IoResult r = Read(length);
        machine().RunUntilIdle();
        return r;
    }
    NTSTATUS Pnp(UCHAR minor) { return pnp->SendPnp(port->Node(), minor); }
    size_t Logged(ULONG code) const {
        size_t n = 0;
        const VORNUSB_EVENT_LOG_BLOCK *block = ext->EventLog.Entries;
        if (!block) return 0;
        for (const auto &e : block->Entries)
            if (e.Kind != 0 && e.Code == code) ++n;
        return n;
    }
    size_t Calls(const std::string &call) const { return fwtest::Count(call); }
    // The idle callback as the stack makes it, on a thread of its own.
    sim::Context *CallIdleCallback() {
        PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(filter.heldIdle);
        auto *info = (PUSB_IDLE_CALLBACK_INFO)stack->Parameters.DeviceIoControl.Type3InputBuffer;
        USB_IDLE_CALLBACK_INFO copy = *info;
        return machine().StartThread("idle callback", [copy] { copy.IdleCallback(copy.IdleContext); });
    }
    void CompleteHeldIdle(NTSTATUS status) {
        ASSERT_NE(filter.heldIdle, nullptr);
        PIRP irp = filter.heldIdle;
        filter.heldIdle = nullptr;
        // A request whose cancel routine already ran is the holder's to end.
        machine().At(0, [irp, status] {
            if (IoSetCancelRoutine(irp, nullptr) || filter.cancelSeen) CompleteWith(irp, status);
        });
        machine().RunUntilIdle();
    }

    // Two scenarios run on one processor and again on two, under the seeds
    // below that found their checks too early.
    void RequestWhileSuspendedRunsAfterD0() {
        Plug();
        RunUntilSuspended();
        state.calls.clear();
        sim::IoResult r = ReadAndSettle(5);
        EXPECT_EQ(r.status, STATUS_SUCCESS);
        EXPECT_EQ(r.information, 5u);
        // Powered up (the hook told) before the request reached the slot.
        ASSERT_EQ(state.calls, (std::vector<std::string>{"SetDevicePower D0", "read 5"}));
        EXPECT_EQ(ext->DevicePowerState, PowerDeviceD0);
        EXPECT_EQ(port->PowerState(), PowerDeviceD0);
        EXPECT_FALSE(port->IdleRequestHeld());
        EXPECT_EQ(ext->SsState, VORNUSB_SS_ACTIVE);
        EXPECT_EQ(ext->PendingIrpQueue.HoldState, VORNUSB_RUN);
        // Reloaded from the configured word, idle timer armed again.
        EXPECT_EQ(ext->SsFlags, kConfigured | VORNUSB_SS_TIMER_ARMED);
        EXPECT_EQ(VORNUSB_ReadIoCount(ext), 0);
        RunUntilSuspended();
        EXPECT_EQ(port->IdleCallbacks(), 2);
    }

    void DeferredPowerUpCompletedByTheRequest() {
        filter.holdIdle = true;
        filter.endIdleAfterD0 = true;
        Plug(true);
        ASSERT_TRUE(machine().RunUntil([] { return filter.heldIdle != nullptr; }, 11000));
        sim::Context *callback = CallIdleCallback();
        machine().RunUntilIdle();
        ASSERT_TRUE(machine().Finished(callback));
        ASSERT_TRUE(Suspended());
        state.calls.clear();
        sim::IoResult r = ReadAndSettle(3);
        EXPECT_EQ(r.status, STATUS_SUCCESS);
        EXPECT_EQ(state.calls, (std::vector<std::string>{"SetDevicePower D0", "read 3"}));
        EXPECT_FALSE(ext->PowerUpDeferred);
        EXPECT_EQ(ext->PowerUpOwed, 0);
        EXPECT_EQ(ext->PendingIrpQueue.HoldState, VORNUSB_RUN);
        EXPECT_EQ(ext->DevicePowerState, PowerDeviceD0);
        EXPECT_EQ(ext->IdleIrpBusy, 0);
        EXPECT_EQ(VORNUSB_ReadIoCount(ext), 0);
    }

    std::map<std::string, uint32_t> settings{{"EnableSelectiveSuspend", 1}, {"SSIdleDetectionInterval", 5000}};
    sim::usb::UsbHost *usb = nullptr;
    sim::PnpManager *pnp = nullptr;
    sim::usb::UsbPort *port = nullptr;
    PDEVICE_OBJECT fdo = nullptr;
    VORNUSB_DEVICE_EXTENSION *ext = nullptr;
    std::unique_ptr<sim::test::App> app;
};

TEST_F(SuspendTest, SuspendsAtTheSecondQuietIntervalAndNotBefore) {
    Plug();
    EXPECT_EQ(ext->SsFlags, kConfigured | VORNUSB_SS_TIMER_ARMED);
    const uint64_t start = machine().NowMs();
    machine().RunFor(9900);
    EXPECT_FALSE(port->IdleRequestHeld());
    EXPECT_EQ(ext->DevicePowerState, PowerDeviceD0);
    RunUntilSuspended();
    EXPECT_GE(machine().NowMs() - start, 10000u);
    EXPECT_LE(machine().NowMs() - start, 10100u);
    EXPECT_TRUE(port->IdleRequestHeld());
    EXPECT_EQ(port->IdleCallbacks(), 1);
    EXPECT_EQ(Calls("SetDevicePower D2"), 1u);
    EXPECT_EQ(ext->PendingIrpQueue.HoldState, VORNUSB_HOLD);
    // It stays asleep: no second idle request, no wake.
    machine().RunFor(30000);
    EXPECT_TRUE(Suspended());
    EXPECT_EQ(port->IdleCallbacks(), 1);
}

TEST_F(SuspendTest, RequestWhileSuspendedWaitsForD0ThenRunsAndIdlingStartsAgain) {
    RequestWhileSuspendedRunsAfterD0();
}

TEST_F(SuspendTest, OpenHandleKeepsTheDeviceAwakeButOneCreateAndCloseDoesNot) {
    Plug();
    sim::test::App::Handle h;
    ASSERT_EQ(app->Open("\\\\.\\tx47t1", &h), STATUS_SUCCESS);
    machine().RunFor(30000);
    EXPECT_EQ(ext->DevicePowerState, PowerDeviceD0);
    EXPECT_FALSE(port->IdleRequestHeld());
    ASSERT_EQ(app->Close(h), STATUS_SUCCESS);
    RunUntilSuspended();

    // One create and close inside an interval is not activity enough.
    Read();
    ASSERT_EQ(ext->DevicePowerState, PowerDeviceD0);
    const uint64_t woke = machine().NowMs();
    machine().RunFor(2000);
    ASSERT_EQ(app->Open("\\\\.\\tx47t1", &h), STATUS_SUCCESS);
    ASSERT_EQ(app->Close(h), STATUS_SUCCESS);
    RunUntilSuspended();
    EXPECT_LE(machine().NowMs() - woke, 10100u);
}

// Each stop reason takes the device out of selective suspend, leaves it in
// D0 with no idle request, and keeps it there; a cancelled query gives
// selective suspend back.
TEST_F(SuspendTest, StopReasonsEndSuspendAndCancelledQueriesRestoreIt) {
    struct Case {
        const char *name;
        UCHAR query, cancel;
    } cases[] = {
        {"query-stop", IRP_MN_QUERY_STOP_DEVICE, IRP_MN_CANCEL_STOP_DEVICE},
        {"query-remove", IRP_MN_QUERY_REMOVE_DEVICE, IRP_MN_CANCEL_REMOVE_DEVICE},
    };
    Plug();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        for (int cycle = 0; cycle < 2; ++cycle) {
            RunUntilSuspended();
            ASSERT_EQ(Pnp(c.query), STATUS_SUCCESS);
            EXPECT_EQ(ext->DevicePowerState, PowerDeviceD0);
            EXPECT_FALSE(port->IdleRequestHeld());
            EXPECT_EQ(ext->SsFlags, 0u);
            machine().RunFor(30000);
            EXPECT_EQ(ext->DevicePowerState, PowerDeviceD0) << "idle detection runs during the query";
            ASSERT_EQ(Pnp(c.cancel), STATUS_SUCCESS);
            EXPECT_EQ(ext->SsState, VORNUSB_SS_ACTIVE);
            EXPECT_EQ(ext->SsFlags & kConfigured, kConfigured);
        }
    }
    // A real stop and start: off while stopped, on again after the start.
    RunUntilSuspended();
    ASSERT_EQ(pnp->RequestStop(port->Node()), STATUS_SUCCESS);
    machine().RunUntilIdle();
    EXPECT_EQ(ext->PnpState, VORNUSB_PNP_STARTED);
    EXPECT_EQ(ext->DevicePowerState, PowerDeviceD0);
    RunUntilSuspended();
    EXPECT_EQ(VORNUSB_ReadIoCount(ext), 0);
}

class SuspendRemovalTest : public SuspendTest, public ::testing::WithParamInterface<bool> {};

TEST_P(SuspendRemovalTest, RemovalWhileSuspendedLeavesNothingBehind) {
    const bool surprise = GetParam();
    Plug();
    RunUntilSuspended();
    app.reset();
    if (surprise)
        usb->Unplug(port);
    else
        ASSERT_EQ(pnp->RequestRemove(port->Node()), STATUS_SUCCESS);
    machine().RunUntilIdle();
    EXPECT_EQ(pnp->LoadedDriver("tx47t"), nullptr);
    EXPECT_EQ(machine().PoolLedger().LiveCount(VORNUSB_TAG_GENERAL), 0u);
    EXPECT_EQ(machine().PoolLedger().LiveCount(kIrpTag), 0u);
    EXPECT_FALSE(port->IdleRequestHeld());
}
INSTANTIATE_TEST_SUITE_P(Both, SuspendRemovalTest, ::testing::Bool(),
                         [](const auto &info) { return info.param ? "Unplugged" : "Removed"; });

struct OffCase {
    ULONG version;
    uint32_t setting;
};
class SuspendOffTest : public SuspendTest, public ::testing::WithParamInterface<OffCase> {};

TEST_P(SuspendOffTest, NothingHappens) {
    machine().Get<sim::Companion>().settings.versionCode = GetParam().version;
    settings["EnableSelectiveSuspend"] = GetParam().setting;
    Plug();
    EXPECT_EQ(ext->SsFlags, 0u);
    EXPECT_EQ(ext->SsConfiguredFlags, 0u);
    machine().RunFor(30000);
    EXPECT_FALSE(port->IdleRequestHeld());
    EXPECT_EQ(ext->DevicePowerState, PowerDeviceD0);
    BOOLEAN resumed = FALSE;
    VORNUSB_ResumeForRequest(fdo, ext, ext->DriverContext, &resumed);
    EXPECT_FALSE(resumed);
    EXPECT_EQ(Read().status, STATUS_SUCCESS);
}
INSTANTIATE_TEST_SUITE_P(BelowVersion5OrSettingOff, SuspendOffTest,
                         ::testing::Values(OffCase{4, 1}, OffCase{12, 0}),
                         [](const auto &info) {
                             return "Version" + std::to_string(info.param.version) + "Setting" +
                                    std::to_string(info.param.setting);
                         });

TEST_F(SuspendTest, SecondSubmissionIsRefusedAndLeavesTheFirstAlone) {
    filter.holdIdle = true;
    Plug(true);
    ASSERT_TRUE(machine().RunUntil([] { return filter.heldIdle != nullptr; }, 11000));
    PIRP first = filter.heldIdle;
    NTSTATUS second = STATUS_PENDING;
    machine().StartThread("second", [&] { second = VORNUSB_SubmitIdleNotification(ext, nullptr, nullptr); });
    machine().RunUntilIdle();
    EXPECT_EQ(second, STATUS_DEVICE_BUSY);
    EXPECT_EQ(filter.heldIdle, first);
    EXPECT_EQ(ext->IdleIrp, first);
    EXPECT_EQ(filter.idleRequests, 1);
    CompleteHeldIdle(STATUS_SUCCESS);
    EXPECT_EQ(ext->IdleIrp, nullptr);
    EXPECT_EQ(ext->IdleIrpBusy, 0);
    EXPECT_EQ(KeReadStateEvent(&ext->IdleIrpGoneEvent), 1);
}

TEST_F(SuspendTest, SubmissionRefusals) {
    filter.holdIdle = true;
    Plug(true);
    NTSTATUS status = STATUS_PENDING;
    // Not in D0.
    ext->DevicePowerState = PowerDeviceD2;
    machine().StartThread("submit", [&] { status = VORNUSB_SubmitIdleNotification(ext, nullptr, nullptr); });
    machine().RunUntilIdle();
    EXPECT_EQ(status, STATUS_POWER_STATE_INVALID);
    ext->DevicePowerState = PowerDeviceD0;
    // The second look finds a handle open.
    ext->OpenHandleCount = 1;
    machine().StartThread("submit", [&] { status = VORNUSB_SubmitIdleNotification(ext, nullptr, nullptr); });
    machine().RunUntilIdle();
    EXPECT_EQ(status, STATUS_UNSUCCESSFUL);
    ext->OpenHandleCount = 0;
    EXPECT_EQ(filter.idleRequests, 0);
    EXPECT_EQ(ext->IdleIrpBusy, 0);
    EXPECT_EQ(KeReadStateEvent(&ext->IdleIrpGoneEvent), 1);
    // Out of memory for the callback record.
    machine().PoolLedger().FailNth(1, VORNUSB_TAG_GENERAL);
    ext->SsFlags &= ~VORNUSB_SS_TIMER_ARMED;
    machine().StartThread("submit", [&] { status = VORNUSB_SubmitIdleNotification(ext, nullptr, nullptr); });
    machine().RunUntilIdle();
    EXPECT_EQ(status, STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(ext->IdleIrpBusy, 0);
    EXPECT_EQ(KeReadStateEvent(&ext->IdleIrpGoneEvent), 1);
    // Above PASSIVE_LEVEL.
    machine().At(0, [&] { status = VORNUSB_SubmitIdleNotification(ext, nullptr, nullptr); });
    machine().RunUntilIdle();
    EXPECT_EQ(status, STATUS_UNSUCCESSFUL);
    EXPECT_EQ(filter.idleRequests, 0);
}

// How the idle request ends decides whether the framework wakes the device
// and whether idle detection starts again.
TEST_F(SuspendTest, IdleRequestCompletionStatusDecidesWakeAndRestart) {
    struct Case {
        NTSTATUS status;
        bool wakes, restarts;
        ULONG flagsAdded;
    } cases[] = {
        {STATUS_SUCCESS, true, true, 0},
        {STATUS_CANCELLED, true, true, 0},
        {STATUS_DELETE_PENDING, true, false, VORNUSB_SS_STOP_REMOVE},
        {STATUS_POWER_STATE_INVALID, false, false, 0},
        {STATUS_INVALID_DEVICE_STATE, false, false, 0},
    };
    filter.holdIdle = true;
    Plug(true);
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(ULONG(c.status)));
        ext->SsFlags = kConfigured;
        ext->SsState = VORNUSB_SS_ACTIVE;
        VORNUSB_StartIdleTimer(ext);
        ASSERT_TRUE(machine().RunUntil([] { return filter.heldIdle != nullptr; }, 11000));
        sim::Context *callback = CallIdleCallback();
        machine().RunUntilIdle();
        ASSERT_TRUE(machine().Finished(callback));
        ASSERT_TRUE(Suspended());
        CompleteHeldIdle(c.status);
        EXPECT_EQ(ext->DevicePowerState == PowerDeviceD0, c.wakes);
        EXPECT_EQ(ext->SsState, VORNUSB_SS_ACTIVE);
        EXPECT_EQ((ext->SsFlags & VORNUSB_SS_TIMER_ARMED) != 0, c.restarts);
        EXPECT_EQ(ext->SsFlags & VORNUSB_SS_STOP_REMOVE, c.flagsAdded);
        EXPECT_EQ(ext->IdleIrp, nullptr);
        EXPECT_EQ(ext->IdleIrpBusy, 0);
        EXPECT_EQ(machine().PoolLedger().LiveCount(kIrpTag), 0u);
        EXPECT_EQ(VORNUSB_ReadIoCount(ext), 0);
        // Back to D0 for the next case.
        VORNUSB_CancelTimer(&ext->IdleTimer);
        if (ext->DevicePowerState != PowerDeviceD0) {
            ext->SsState = VORNUSB_SS_SUSPENDED;
            ext->SsRequestedPowerState = ext->SleepDevicePowerState;
            ext->SsFlags = kConfigured;
            Read();
            ASSERT_EQ(ext->DevicePowerState, PowerDeviceD0);
            VORNUSB_CancelTimer(&ext->IdleTimer);
        }
    }
}

// The idle callback must judge by the sleep request's own result: a D-state
// the lower driver refuses leaves selective suspend active, not suspended.
TEST_F(SuspendTest, FailedSleepRequestLeavesTheStateActive) {
    filter.holdIdle = true;
    filter.failState = PowerDeviceD2;
    Plug(true);
    ASSERT_TRUE(machine().RunUntil([] { return filter.heldIdle != nullptr; }, 11000));
    sim::Context *callback = CallIdleCallback();
    machine().RunUntilIdle();
    ASSERT_TRUE(machine().Finished(callback));
    EXPECT_EQ(ext->SsState, VORNUSB_SS_ACTIVE);
    EXPECT_EQ(Logged(54), 1u);
    // The request still ends as any other: the device is brought back.
    CompleteHeldIdle(STATUS_SUCCESS);
    EXPECT_EQ(ext->DevicePowerState, PowerDeviceD0);
    EXPECT_EQ(ext->SsState, VORNUSB_SS_ACTIVE);
}

// Of the device controls, only those that change the line wake a suspended
// device; a query is answered while it sleeps.
TEST_F(SuspendTest, OnlyLineChangingControlsWakeTheDevice) {
    state.descriptor.DispatchDeviceControl = fwtest::Io;
    Plug();
    struct Case {
        ULONG code;
        bool wakes;
    } cases[] = {
        {IOCTL_SERIAL_SET_BAUD_RATE, true},  {IOCTL_SERIAL_SET_LINE_CONTROL, true},
        {IOCTL_SERIAL_SET_BREAK_ON, true},   {IOCTL_SERIAL_SET_BREAK_OFF, true},
        {IOCTL_SERIAL_IMMEDIATE_CHAR, true}, {IOCTL_SERIAL_SET_DTR, true},
        {IOCTL_SERIAL_SET_RTS, true},        {IOCTL_SERIAL_SET_XOFF, true},
        {IOCTL_SERIAL_SET_XON, true},        {IOCTL_SERIAL_SET_HANDFLOW, true},
        {IOCTL_SERIAL_LSRMST_INSERT, true},  {IOCTL_SERIAL_GET_BAUD_RATE, false},
        {IOCTL_SERIAL_GET_MODEMSTATUS, false}, {IOCTL_SERIAL_GET_COMMSTATUS, false},
        {IOCTL_SERIAL_CLR_DTR, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "code 0x" << std::hex << c.code);
        RunUntilSuspended();
        sim::IoResult r = app->SendIrp(fdo, IRP_MJ_DEVICE_CONTROL, 0, PASSIVE_LEVEL, [&c](PIRP, PIO_STACK_LOCATION s) {
            s->Parameters.DeviceIoControl.IoControlCode = c.code;
        });
        // The application sees the completion before the dispatch path has
        // given back its count; with two processors that path may still run.
        machine().RunUntilIdle();
        EXPECT_EQ(r.status, STATUS_SUCCESS);
        EXPECT_EQ(ext->DevicePowerState == PowerDeviceD0, c.wakes);
        EXPECT_EQ(Suspended(), !c.wakes);
        EXPECT_EQ(VORNUSB_ReadIoCount(ext), 0);
    }
}

// A resume whose D0 request cannot be made (the power request's own memory
// runs out): the framework ends the idle request itself, the request that
// wanted the device fails instead of waiting, the device sleeps on as a
// suspended device and the next request wakes it. Reached from a create and
// from a query-stop.
class ResumeWithoutD0Test : public SuspendTest, public ::testing::WithParamInterface<bool> {};

TEST_P(ResumeWithoutD0Test, EndsTheIdleRequestAndNothingWaitsForEver) {
    constexpr ULONG kPowerRequestTag = 0x7265776F;  // the power manager's record of one PoRequestPowerIrp
    const bool viaQueryStop = GetParam();
    Plug();
    RunUntilSuspended();
    machine().PoolLedger().FailNth(1, kPowerRequestTag);
    sim::test::App::Handle h = 0;
    if (viaQueryStop) {
        // The query's own resume fails; its stop of selective suspend asks again.
        EXPECT_EQ(Pnp(IRP_MN_QUERY_STOP_DEVICE), STATUS_SUCCESS);
        EXPECT_FALSE(port->IdleRequestHeld());
        EXPECT_EQ(ext->DevicePowerState, PowerDeviceD0);
        EXPECT_EQ(Pnp(IRP_MN_CANCEL_STOP_DEVICE), STATUS_SUCCESS);
    } else {
        EXPECT_EQ(app->Open("\\\\.\\tx47t1", &h), STATUS_DEVICE_NOT_READY);
        EXPECT_FALSE(port->IdleRequestHeld());
        EXPECT_EQ(ext->DevicePowerState, ext->SleepDevicePowerState);
        EXPECT_EQ(ext->SsState, VORNUSB_SS_SUSPENDED);
        EXPECT_EQ(ext->OpenHandleCount, 0);
    }
    EXPECT_EQ(machine().PoolLedger().InjectedFailures(), 1u);
    ASSERT_EQ(app->Open("\\\\.\\tx47t1", &h), STATUS_SUCCESS);
    EXPECT_EQ(ext->DevicePowerState, PowerDeviceD0);
    EXPECT_EQ(Read().status, STATUS_SUCCESS);
    EXPECT_EQ(app->Close(h), STATUS_SUCCESS);
    EXPECT_EQ(VORNUSB_ReadIoCount(ext), 0);
}
INSTANTIATE_TEST_SUITE_P(FromCreateAndQueryStop, ResumeWithoutD0Test, ::testing::Bool(),
                         [](const auto &info) { return info.param ? "QueryStop" : "Create"; });

// A cancel and the idle request's completion race: in every order the IRP
// is freed exactly once and its end is signalled only then.
enum RaceOrder { kCompletedFirst, kCompletedInsideCancel, kCompletedAfterCancel };
class IdleCancelRaceTest : public SuspendTest, public ::testing::WithParamInterface<RaceOrder> {};

TEST_P(IdleCancelRaceTest, IdleIrpFreedOnce) {
    const RaceOrder order = GetParam();
    filter.holdIdle = true;
    filter.completeOnCancel = order == kCompletedInsideCancel;
    Plug(true);
    ASSERT_TRUE(machine().RunUntil([] { return filter.heldIdle != nullptr; }, 11000));
    PIRP irp = filter.heldIdle;
    if (order == kCompletedFirst) CompleteHeldIdle(STATUS_SUCCESS);
    machine().At(0, [this] { VORNUSB_CancelSelectiveSuspend(ext); });
    machine().RunUntilIdle();
    if (order == kCompletedAfterCancel) {
        EXPECT_TRUE(filter.cancelSeen);
        EXPECT_EQ(KeReadStateEvent(&ext->IdleIrpGoneEvent), 0) << "signalled before the stack completed it";
        EXPECT_EQ(ext->IdleIrpBusy, 1);
        filter.heldIdle = irp;
        CompleteHeldIdle(STATUS_CANCELLED);
    }
    EXPECT_EQ(ext->IdleIrp, nullptr);
    EXPECT_EQ(ext->IdleIrpBusy, 0);
    EXPECT_EQ(KeReadStateEvent(&ext->IdleIrpGoneEvent), 1);
    EXPECT_EQ(machine().PoolLedger().LiveCount(kIrpTag), 0u);
    EXPECT_EQ(ext->SsState, VORNUSB_SS_ACTIVE);
}
INSTANTIATE_TEST_SUITE_P(EveryOrder, IdleCancelRaceTest,
                         ::testing::Values(kCompletedFirst, kCompletedInsideCancel, kCompletedAfterCancel));

// Nothing below can take a request at DISPATCH_LEVEL while the device
// sleeps; a power request refused there still lets the next one go.
TEST_F(SuspendTest, RequestsAtDispatchLevelWhileSuspendedAreRefused) {
    Plug();
    RunUntilSuspended();
    struct Case {
        UCHAR major, minor;
    } cases[] = {{IRP_MJ_READ, 0}, {IRP_MJ_POWER, IRP_MN_QUERY_POWER}};
    for (const Case &c : cases) {
        SCOPED_TRACE(int(c.major));
        sim::IoResult r = app->SendIrp(fdo, c.major, c.minor, DISPATCH_LEVEL, [](PIRP, PIO_STACK_LOCATION s) {
            s->Parameters.Power.Type = DevicePowerState;
            s->Parameters.Power.State.DeviceState = PowerDeviceD3;
        });
        EXPECT_EQ(r.status, STATUS_DEVICE_NOT_READY);
    }
    EXPECT_TRUE(Suspended());
    EXPECT_EQ(Calls("read 0"), 0u);
}

// When the stack ends the idle request only after the device is back in D0,
// the return to D0 is completed by the first request, before it runs.
TEST_F(SuspendTest, PowerUpDeferredUntilTheRequestWhenTheIdleRequestEndsLate) {
    DeferredPowerUpCompletedByTheRequest();
}

// Both on two processors, with the seeds that found the test looking before
// the request's aftermath was done: 58 (a count still held by the replaying
// worker) and 158 (the idle request's busy flag not yet cleared).
class TwoProcessorSuspendTest : public SuspendTest, public ::testing::WithParamInterface<uint64_t> {
protected:
    sim::MachineSettings Settings() const override {
        sim::MachineSettings s;
        s.processors = 2;
        s.interleaveSeed = GetParam();
        return s;
    }
};

TEST_P(TwoProcessorSuspendTest, RequestWhileSuspendedWaitsForD0ThenRuns) { RequestWhileSuspendedRunsAfterD0(); }
TEST_P(TwoProcessorSuspendTest, PowerUpDeferredUntilTheRequest) { DeferredPowerUpCompletedByTheRequest(); }
INSTANTIATE_TEST_SUITE_P(Seeds, TwoProcessorSuspendTest, ::testing::Values(58, 158),
                         [](const auto &info) { return "Seed" + std::to_string(info.param); });

// A system sleep that finds the device suspended brings it back first; after
// the wake, idle detection works again.
TEST_F(SuspendTest, SystemSleepWhileSuspendedAndWakeThenSuspendsAgain) {
    Plug();
    RunUntilSuspended();
    auto &power = machine().Get<sim::PowerManager>();
    ASSERT_EQ(power.Sleep(PowerSystemSleeping3), STATUS_SUCCESS);
    machine().RunUntilIdle();
    EXPECT_EQ(ext->SystemPowerState, PowerSystemSleeping3);
    EXPECT_EQ(ext->DevicePowerState, PowerDeviceD3);
    EXPECT_FALSE(port->IdleRequestHeld());
    power.Wake();
    machine().RunUntilIdle();
    EXPECT_EQ(ext->DevicePowerState, PowerDeviceD0);
    EXPECT_EQ(ext->SsFlags & (VORNUSB_SS_RESUMING | VORNUSB_SS_SYSTEM_POWER), 0u);
    RunUntilSuspended();
    EXPECT_EQ(VORNUSB_ReadIoCount(ext), 0);
}

// Bits that other paths set while a request resumes survive the reload of
// the configured word; the timer bit does not, so the timer can start again.
TEST_F(SuspendTest, ReloadAfterARequestKeepsRunTimeStopBits) {
    Plug();
    VORNUSB_CancelTimer(&ext->IdleTimer);
    ext->SsFlags = kConfigured | VORNUSB_SS_STOP_PNP | VORNUSB_SS_TIMER_ARMED;
    VORNUSB_RestartIdleTimerAfterRequest(ext, ext->DriverContext, TRUE, nullptr);
    EXPECT_EQ(ext->SsFlags, kConfigured | VORNUSB_SS_STOP_PNP | VORNUSB_SS_TIMER_ARMED);
    // Not resumed: nothing changes.
    ext->SsFlags = VORNUSB_SS_DEFAULT_MODE;
    VORNUSB_RestartIdleTimerAfterRequest(ext, ext->DriverContext, FALSE, nullptr);
    EXPECT_EQ(ext->SsFlags, VORNUSB_SS_DEFAULT_MODE);
    ext->SsFlags = kConfigured;
}

// Idle means two quiet intervals: the first check after arming fails, and a
// check counts creates since the previous one.
TEST_F(SuspendTest, IdlePredicate) {
    struct Case {
        ULONG flags;
        LONG handles;
        ULONG creates;
        bool idle;
        ULONG flagsAfter, createsAfter;
    } cases[] = {
        {kConfigured, 0, 0, true, kConfigured, 0},
        {kConfigured, 0, 1, true, kConfigured, 0},
        {kConfigured, 0, 2, false, kConfigured, 0},
        {kConfigured, 1, 0, false, kConfigured, 0},
        {kConfigured | VORNUSB_SS_TIMER_ARMED, 0, 2, false, kConfigured, 2},
        {kConfigured | VORNUSB_SS_RESUMING, 0, 0, false, kConfigured | VORNUSB_SS_RESUMING, 0},
        {kConfigured | VORNUSB_SS_D0_OUTSTANDING, 0, 0, false, kConfigured | VORNUSB_SS_D0_OUTSTANDING, 0},
        {VORNUSB_SS_EAGER_RESUME, 0, 0, true, VORNUSB_SS_EAGER_RESUME, 0},
        {0, 0, 0, false, 0, 0},
    };
    Plug();
    VORNUSB_CancelTimer(&ext->IdleTimer);
    for (const Case &c : cases) {
        SCOPED_TRACE("flags 0x" + std::to_string(c.flags));
        ext->SsFlags = c.flags;
        ext->OpenHandleCount = c.handles;
        ext->CreateRequestCount = c.creates;
        EXPECT_EQ(VORNUSB_IsDeviceIdle(ext) != FALSE, c.idle);
        EXPECT_EQ(ext->SsFlags, c.flagsAfter);
        EXPECT_EQ(ext->CreateRequestCount, c.createsAfter);
    }
    ext->OpenHandleCount = 0;
    ext->SsFlags = kConfigured;
}

}  // namespace
