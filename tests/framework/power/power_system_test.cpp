// The framework's power code on the recording test driver, driven by the
// simulated power manager: sleep, hibernate, shutdown and wake; the D-state
// each system state asks for; the settings that change the return from S3
// and the order of the S0 request; failed power-ups; the drain before the
// device leaves D0; work items that cannot be queued. A lower filter below
// the framework sees (and can fail) the device power requests.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "framework/usb/usb_request.h"
#include "tests/framework/power/power_fixture.h"

namespace fwtest {
namespace {

// ---- sleep, hibernate and back; shutdown ----

struct SleepCase {
    const char *name;
    SYSTEM_POWER_STATE system;
    const char *systemName;
};

class SleepAndWakeTest : public PowerTest, public ::testing::WithParamInterface<SleepCase> {};

TEST_P(SleepAndWakeTest, DeviceRequestEndsBeforeTheSystemRequestThatCausedIt) {
    const SleepCase &c = GetParam();
    PlugDevice();
    ASSERT_EQ(pm->Sleep(c.system), STATUS_SUCCESS);
    const std::string s = c.systemName;
    // A closed device without remote wakeup goes to D3 whatever the table says.
    EXPECT_EQ(Completed(), (std::vector<std::string>{"D3 QUERY" + kOk, s + " QUERY" + kOk, "D3 SET" + kOk,
                                                     s + " SET" + kOk}));
    EXPECT_EQ(ext->DevicePowerState, PowerDeviceD3);
    EXPECT_EQ(ext->SystemPowerState, c.system);
    EXPECT_EQ(ext->PreviousSystemPowerState, PowerSystemWorking);
    EXPECT_EQ(pm->RecordedDeviceState(fdo), PowerDeviceD3);
    EXPECT_EQ(ext->PendingIrpQueue.HoldState, VORNUSB_HOLD);
    EXPECT_EQ(Count("SetDevicePower D3"), 1u);
    ExpectIdleCounts();

    // A read while asleep waits for the device.
    Sent *read = Send(fdo, IRP_MJ_READ, 5);
    EXPECT_FALSE(read->done);

    pm->Wake();
    machine().RunUntilIdle();
    EXPECT_EQ(Completed(), (std::vector<std::string>{"D0 SET" + kOk, "S0 SET" + kOk}));
    EXPECT_EQ(ext->DevicePowerState, PowerDeviceD0);
    EXPECT_EQ(ext->PriorDevicePowerState, PowerDeviceD3);
    EXPECT_EQ(pm->RecordedDeviceState(fdo), PowerDeviceD0);
    EXPECT_EQ(ext->PendingIrpQueue.HoldState, VORNUSB_RUN);
    EXPECT_EQ(state.calls.back(), "read 5") << "replayed once D0 was reached";
    EXPECT_TRUE(read->done);
    EXPECT_EQ(read->status, STATUS_SUCCESS);
    EXPECT_EQ(Count("SetDevicePower D0"), 1u);
    EXPECT_FALSE(ext->Gone);
    ExpectIdleCounts();
}

INSTANTIATE_TEST_SUITE_P(States, SleepAndWakeTest,
                         ::testing::Values(SleepCase{"S1", PowerSystemSleeping1, "S1"},
                                           SleepCase{"S3", PowerSystemSleeping3, "S3"},
                                           SleepCase{"S4", PowerSystemHibernate, "S4"}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(PowerTest, ShutdownStopsTheDeviceAndMarksItGone) {
    PlugDevice();
    ASSERT_EQ(pm->Sleep(PowerSystemShutdown, PowerActionShutdown), STATUS_SUCCESS);
    EXPECT_EQ(Completed(), (std::vector<std::string>{"D3 QUERY" + kOk, "S5 QUERY" + kOk, "D3 SET" + kOk,
                                                     "S5 SET" + kOk}));
    EXPECT_EQ(Count("StopDevice"), 1u);
    EXPECT_TRUE(ext->NotStarted);
    EXPECT_TRUE(ext->Gone);
    EXPECT_EQ(ext->SystemPowerState, PowerSystemShutdown);
    EXPECT_EQ(ext->DevicePowerState, PowerDeviceD3);
    // USB requests fail from now on.
    URB urb{};
    urb.UrbHeader.Length = sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST);
    urb.UrbHeader.Function = URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE;
    NTSTATUS status = STATUS_PENDING;
    machine().StartThread("usb", [&] { status = VORNUSB_CallUSBD(fdo, &urb); });
    machine().RunUntilIdle();
    EXPECT_EQ(status, STATUS_DEVICE_BUSY);
    ExpectIdleCounts();
}

// With a NotifySystemPower hook the system set-power goes through the
// worker: the hook sees the new system state before the request goes down.
std::vector<std::string> systemNotes;
void RecordSystemPower(PDEVICE_OBJECT device, PIRP irp) {
    VORNUSB_DEVICE_EXTENSION *ext = VORNUSB_ExtensionOf(device);
    systemNotes.push_back("S" + std::to_string(int(ext->SystemPowerState) - 1) + " at PASSIVE " +
                          std::to_string(KeGetCurrentIrql() == PASSIVE_LEVEL) + " minor " +
                          std::to_string(IoGetCurrentIrpStackLocation(irp)->MinorFunction));
}

TEST_F(PowerTest, NotifySystemPowerRunsOnTheWorkerBeforeTheRequestGoesDown) {
    systemNotes.clear();
    state.descriptor.NotifySystemPower = RecordSystemPower;
    PlugDevice();
    ASSERT_EQ(pm->Sleep(PowerSystemShutdown, PowerActionShutdown), STATUS_SUCCESS);
    EXPECT_EQ(systemNotes, (std::vector<std::string>{"S5 at PASSIVE 1 minor 2"}));
    EXPECT_EQ(Count("StopDevice"), 1u);
    EXPECT_TRUE(ext->Gone);
    EXPECT_EQ(Logged(VORNUSB_LOG_POWER_WORKER_PASSED), 1u);
    pm->Wake();
    EXPECT_EQ(systemNotes.back(), "S0 at PASSIVE 1 minor 2");
    EXPECT_EQ(ext->PreviousSystemPowerState, PowerSystemShutdown);
    ExpectIdleCounts();
}

// ---- the default query rule ----

TEST_F(PowerTest, SleepIsRefusedWhileAHandleIsOpenWithoutAQueryHook) {
    PlugDevice();
    sim::test::App::Handle h = OpenHandle();
    EXPECT_EQ(pm->Sleep(PowerSystemSleeping3), STATUS_DEVICE_BUSY);
    EXPECT_EQ(Completed(), (std::vector<std::string>{"S3 QUERY 0x80000011"}));
    EXPECT_EQ(ext->DevicePowerState, PowerDeviceD0);
    EXPECT_EQ(ext->PendingIrpQueue.HoldState, VORNUSB_RUN);
    EXPECT_EQ(Count("SetDevicePower D3"), 0u);
    EXPECT_EQ(Logged(VORNUSB_LOG_POWER_REFUSED), 1u);
    ExpectIdleCounts();
    EXPECT_EQ(App().Close(h), STATUS_SUCCESS);
    // Closed, the same sleep goes ahead.
    EXPECT_EQ(pm->Sleep(PowerSystemSleeping3), STATUS_SUCCESS);
    EXPECT_EQ(ext->DevicePowerState, PowerDeviceD3);
    pm->Wake();
}

// ---- which D-state a system state asks for ----

struct MappingCase {
    const char *name;
    SYSTEM_POWER_STATE system;
    DEVICE_POWER_STATE tableEntry;  // Capabilities.DeviceState[system]
    bool handleOpen;
    bool remoteWakeCapable;
    const char *requested;  // the device SET the framework asks for
};

class MappingTest : public PowerTest, public ::testing::WithParamInterface<MappingCase> {};

TEST_P(MappingTest, SystemStateAsksForTheTableEntryOnlyWhenTheDeviceMustStayReachable) {
    const MappingCase &c = GetParam();
    state.descriptor.QueryDevicePowerState = AllowAnyState;
    DEVICE_CAPABILITIES caps = StandardCapabilities();
    caps.DeviceState[c.system] = c.tableEntry;
    PlugDevice(caps);
    ext->RemoteWakeCapable = c.remoteWakeCapable ? TRUE : FALSE;
    sim::test::App::Handle h = c.handleOpen ? OpenHandle() : 0;
    ASSERT_EQ(pm->Sleep(c.system), STATUS_SUCCESS);
    std::vector<std::string> done = Completed();
    ASSERT_EQ(done.size(), 4u);
    EXPECT_EQ(done[2], std::string(c.requested) + " SET" + kOk);
    EXPECT_EQ(DName(ext->DevicePowerState), c.requested);
    pm->Wake();
    EXPECT_EQ(ext->DevicePowerState, PowerDeviceD0);
    if (h) {
        EXPECT_EQ(App().Close(h), STATUS_SUCCESS);
    }
    ExpectIdleCounts();
}

INSTANTIATE_TEST_SUITE_P(
    Table, MappingTest,
    ::testing::Values(
        MappingCase{"S1Closed", PowerSystemSleeping1, PowerDeviceD1, false, false, "D3"},
        MappingCase{"S1Open", PowerSystemSleeping1, PowerDeviceD1, true, false, "D1"},
        MappingCase{"S3Open", PowerSystemSleeping3, PowerDeviceD2, true, false, "D2"},
        MappingCase{"S3RemoteWakeCapable", PowerSystemSleeping3, PowerDeviceD2, false, true, "D2"},
        MappingCase{"S4ClosedWhateverTheTable", PowerSystemHibernate, PowerDeviceD2, false, false, "D3"},
        MappingCase{"S4OpenTakesTheTable", PowerSystemHibernate, PowerDeviceD2, true, false, "D2"},
        // An entry that names no state cannot be asked for: the device is off.
        MappingCase{"S3OpenUnspecifiedEntry", PowerSystemSleeping3, PowerDeviceUnspecified, true, false, "D3"}),
    [](const auto &info) { return std::string(info.param.name); });

// ---- the return from S3 with EnableCR6394 ----

struct Cr6394Case {
    const char *name;
    uint32_t setting;
    SYSTEM_POWER_STATE slept;
    bool removed;
};

class Cr6394Test : public PowerTest, public ::testing::WithParamInterface<Cr6394Case> {};

TEST_P(Cr6394Test, ReturnFromS3LeavesTheDeviceRemovedOnlyWithTheSetting) {
    const Cr6394Case &c = GetParam();
    PlugDevice(StandardCapabilities(), {{"EnableCR6394", c.setting}});
    ASSERT_EQ(ext->EnableCR6394, c.setting);
    ASSERT_EQ(pm->Sleep(c.slept), STATUS_SUCCESS);
    Sent *read = Send(fdo, IRP_MJ_READ, 5);
    ASSERT_FALSE(read->done);
    pm->Wake();
    machine().RunUntilIdle();
    EXPECT_EQ(ext->DevicePowerState, PowerDeviceD0);
    ASSERT_TRUE(read->done);
    URB urb{};
    urb.UrbHeader.Length = sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST);
    urb.UrbHeader.Function = URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE;
    NTSTATUS usb = STATUS_PENDING;
    machine().StartThread("usb", [&] { usb = VORNUSB_CallUSBD(fdo, &urb); });
    machine().RunUntilIdle();
    if (c.removed) {
        EXPECT_EQ(ext->PendingIrpQueue.HoldState, VORNUSB_REMOVED);
        EXPECT_TRUE(ext->Gone);
        EXPECT_EQ(read->status, STATUS_DELETE_PENDING);
        EXPECT_EQ(Count("read 5"), 0u);
        EXPECT_EQ(usb, STATUS_DEVICE_BUSY);
    } else {
        EXPECT_EQ(ext->PendingIrpQueue.HoldState, VORNUSB_RUN);
        EXPECT_FALSE(ext->Gone);
        EXPECT_EQ(read->status, STATUS_SUCCESS);
        EXPECT_EQ(Count("read 5"), 1u);
        EXPECT_NE(usb, STATUS_DEVICE_BUSY) << "the request reached the (root) stack";
    }
    ExpectIdleCounts();
}

INSTANTIATE_TEST_SUITE_P(Table, Cr6394Test,
                         ::testing::Values(Cr6394Case{"SetAfterS3", 1, PowerSystemSleeping3, true},
                                           Cr6394Case{"SetAfterS4", 1, PowerSystemHibernate, false},
                                           Cr6394Case{"OffAfterS3", 0, PowerSystemSleeping3, false}),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- the order of the S0 request with EnableCR3840 ----

struct Cr3840Case {
    const char *name;
    ULONG version;
    uint32_t setting;
    bool early;
};

class Cr3840Test : public PowerTest, public ::testing::WithParamInterface<Cr3840Case> {};

TEST_P(Cr3840Test, S0CompletesBeforeTheDeviceIsBackOnlyWithTheSettingFromVersion7) {
    const Cr3840Case &c = GetParam();
    machine().Get<sim::Companion>().settings.versionCode = c.version;
    PlugDevice(StandardCapabilities(), {{"EnableCR3840", c.setting}});
    ASSERT_EQ(pm->Sleep(PowerSystemSleeping3), STATUS_SUCCESS);
    Completed();
    pm->Wake();
    machine().RunUntilIdle();
    const std::vector<std::string> up = {"D0 SET" + kOk, "S0 SET" + kOk};
    const std::vector<std::string> early = {"S0 SET" + kOk, "D0 SET" + kOk};
    EXPECT_EQ(Completed(), c.early ? early : up);
    EXPECT_EQ(Logged(VORNUSB_LOG_EARLY_D_IRP), c.early ? 1u : 0u);
    EXPECT_EQ(ext->DevicePowerState, PowerDeviceD0);
    EXPECT_EQ(ext->PendingIrpQueue.HoldState, VORNUSB_RUN);
    EXPECT_EQ(Count("SetDevicePower D0"), 1u);
    ExpectIdleCounts();
}

INSTANTIATE_TEST_SUITE_P(Table, Cr3840Test,
                         ::testing::Values(Cr3840Case{"SetVersion12", 12, 1, true},
                                           Cr3840Case{"SetVersion7", 7, 1, true},
                                           Cr3840Case{"SetVersion6", 6, 1, false},
                                           Cr3840Case{"OffVersion12", 12, 0, false}),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- a power-up that fails below ----

struct PowerUpFailCase {
    const char *name;
    bool hook;
    NTSTATUS answer;  // the hook's
    NTSTATUS expected;
};

class PowerUpFailTest : public PowerTest, public ::testing::WithParamInterface<PowerUpFailCase> {};

TEST_P(PowerUpFailTest, CompletesWithTheFailureOrTheHooksAnswerAndParksNothingForever) {
    const PowerUpFailCase &c = GetParam();
    if (c.hook) state.descriptor.DevicePowerFailed = RecordPowerFailed;
    knobs.powerFailedAnswer = c.answer;
    PlugDevice();
    ASSERT_EQ(pm->Sleep(PowerSystemSleeping3), STATUS_SUCCESS);
    Completed();
    Sent *read = Send(fdo, IRP_MJ_READ, 5);
    ASSERT_FALSE(read->done);

    knobs.failD0 = STATUS_IO_DEVICE_ERROR;
    pm->Wake();
    machine().RunUntilIdle();
    EXPECT_EQ(Completed(), (std::vector<std::string>{"D0 SET " + sim::StatusText(c.expected),
                                                     "S0 SET " + sim::StatusText(c.expected)}));
    EXPECT_EQ(ext->DevicePowerState, PowerDeviceD3) << "the device did not come back";
    EXPECT_EQ(Count("SetDevicePower D0"), 0u);
    EXPECT_EQ(Logged(VORNUSB_LOG_POWER_FINISH_COMPLETED), 1u);
    if (c.hook) {
        EXPECT_EQ(knobs.powerFailedCalls, (std::vector<std::string>{"type 1 0xC0000185 D0"}));
        // The hook owns what happens next: the hold stays.
        EXPECT_EQ(ext->PendingIrpQueue.HoldState, VORNUSB_HOLD);
        EXPECT_FALSE(read->done);
    } else {
        // Nothing would end the hold: the parked read goes on to the function
        // layer, and so do later requests.
        EXPECT_EQ(ext->PendingIrpQueue.HoldState, VORNUSB_RUN);
        EXPECT_TRUE(read->done);
        EXPECT_EQ(Count("read 5"), 1u);
        EXPECT_TRUE(Send(fdo, IRP_MJ_READ, 6)->done);
    }
    // A later power-up that works brings everything back.
    knobs.failD0 = STATUS_SUCCESS;
    pm->Wake();
    machine().RunUntilIdle();
    EXPECT_EQ(ext->DevicePowerState, PowerDeviceD0);
    EXPECT_EQ(ext->PendingIrpQueue.HoldState, VORNUSB_RUN);
    EXPECT_TRUE(read->done);
    EXPECT_EQ(read->status, STATUS_SUCCESS);
    ExpectIdleCounts();
}

INSTANTIATE_TEST_SUITE_P(
    Table, PowerUpFailTest,
    ::testing::Values(PowerUpFailCase{"NoHook", false, STATUS_SUCCESS, STATUS_IO_DEVICE_ERROR},
                      PowerUpFailCase{"HookAnswersSuccess", true, STATUS_SUCCESS, STATUS_SUCCESS},
                      PowerUpFailCase{"HookAnswersItsOwnFailure", true, STATUS_DEVICE_NOT_READY, STATUS_DEVICE_NOT_READY}),
    [](const auto &info) { return std::string(info.param.name); });

// ---- the drain before the device leaves D0 ----

struct DrainCase {
    const char *name;
    int inFlight;   // reads in dispatch as the sleep begins
    uint64_t seed;  // 0: the machine's default; else two processors with this seed
};

class DrainTest : public PowerTest, public ::testing::WithParamInterface<DrainCase> {
protected:
    sim::MachineSettings Settings() const override {
        sim::MachineSettings s;
        if (GetParam().seed != 0) {
            s.processors = 2;
            s.interleaveSeed = GetParam().seed;
        }
        return s;
    }
};

TEST_P(DrainTest, LeavingD0WaitsForEveryNonPowerRequestAndKeepsThePowerCounts) {
    const int inFlight = GetParam().inFlight;
    PlugDevice();
    state.holdIo = true;
    for (int i = 0; i < inFlight; ++i) {
        Sent *read = Send(fdo, IRP_MJ_READ, 10 + i);
        ASSERT_EQ(read->returned, STATUS_PENDING);
        // Each ends 100 ms after the one before.
        machine().At(uint64_t(100 * (i + 1)) * sim::kMillisecond, [] { ReleaseHeld(); });
    }
    const uint64_t start = machine().NowMs();
    ASSERT_EQ(pm->Sleep(PowerSystemSleeping3), STATUS_SUCCESS);
    // The query is the first to leave D0: it goes down once the last read ended.
    ASSERT_FALSE(knobs.seenBelow.empty());
    EXPECT_EQ(knobs.seenBelow[0], "D3 QUERY at " + std::to_string(start + 100 * inFlight));
    // At the hook no other request is in flight, and the set pair (the S-IRP
    // and its D-IRP) still holds its counts. The query pair may hold its own
    // too: its IRPs are complete, which lets the set pair come, but on two
    // processors the worker that sent the D-query down can still be on its
    // way back from the call and give its counts back only after the hook.
    ASSERT_EQ(knobs.countsAtHook.size(), 1u);
    EXPECT_EQ(knobs.countsAtHook[0].state, PowerDeviceD3);
    EXPECT_EQ(knobs.countsAtHook[0].nonPower, 0);
    EXPECT_GE(knobs.countsAtHook[0].power, 2);
    EXPECT_LE(knobs.countsAtHook[0].power, 4);
    EXPECT_TRUE(state.held.empty());
    ExpectIdleCounts();
    state.holdIo = false;
    pm->Wake();
    ExpectIdleCounts();
}

// Two runs on two processors in which the hook came while the query pair's
// worker had yet to give its counts back: with seed 40 the hook sees three
// power requests; with seed 42 that worker's release fell between the two
// counts when the hook read them apart, without the queue's lock.
INSTANTIATE_TEST_SUITE_P(RequestsInFlight, DrainTest,
                         ::testing::Values(DrainCase{"0Requests", 0, 0}, DrainCase{"1Requests", 1, 0},
                                           DrainCase{"2Requests", 2, 0}, DrainCase{"0RequestsSeed40", 0, 40},
                                           DrainCase{"2RequestsSeed42", 2, 42}),
                         [](const auto &info) { return std::string(info.param.name); });

// A create counted in flight that waits for the device mutex does not hold
// up a device power-down (the drain comes before the mutex).
TEST_F(PowerTest, PowerDownDrainsBeforeTakingTheDeviceMutex) {
    state.descriptor.DispatchCreate = SlowCreate;
    PlugDevice();
    sim::test::App::Handle h = 0;
    NTSTATUS opened = STATUS_PENDING;
    machine().StartThread("opener", [&] { opened = App().Open("\\\\.\\tx47t1", &h); });
    machine().RunUntilIdle();
    ASSERT_EQ(opened, STATUS_PENDING) << "the create waits at its gate, counted in flight";
    ASSERT_EQ(VORNUSB_ReadIoCount(ext), 1);

    IO_STATUS_BLOCK done{};
    done.Status = STATUS_PENDING;
    auto complete = [](PDEVICE_OBJECT, UCHAR, POWER_STATE, PVOID context, PIO_STATUS_BLOCK status) {
        *static_cast<PIO_STATUS_BLOCK>(context) = *status;
    };
    machine().StartThread("power", [&] {
        POWER_STATE d3;
        d3.DeviceState = PowerDeviceD3;
        PoRequestPowerIrp(node->pdo, IRP_MN_SET_POWER, d3, complete, &done, nullptr);
    });
    machine().RunUntilIdle();
    EXPECT_EQ(done.Status, STATUS_PENDING) << "the power-down waits for the create";
    EXPECT_EQ(Count("SetDevicePower D3"), 0u);

    KeSetEvent(&knobs.createGate, IO_NO_INCREMENT, FALSE);
    machine().RunUntilIdle();
    EXPECT_EQ(opened, STATUS_SUCCESS);
    EXPECT_EQ(done.Status, STATUS_SUCCESS);
    EXPECT_EQ(ext->DevicePowerState, PowerDeviceD3);
    EXPECT_EQ(Count("SetDevicePower D3"), 1u);

    done.Status = STATUS_PENDING;
    machine().StartThread("power", [&] {
        POWER_STATE d0;
        d0.DeviceState = PowerDeviceD0;
        PoRequestPowerIrp(node->pdo, IRP_MN_SET_POWER, d0, complete, &done, nullptr);
    });
    machine().RunUntilIdle();
    EXPECT_EQ(done.Status, STATUS_SUCCESS);
    EXPECT_EQ(ext->DevicePowerState, PowerDeviceD0);
    EXPECT_EQ(App().Close(h), STATUS_SUCCESS);
    ExpectIdleCounts();
}

// ---- work items that cannot be queued ----

struct NoWorkItemCase {
    const char *name;
    bool atWake;              // the failure is injected before the wake, else before the sleep
    uint64_t nth;             // which of the framework's QXgz allocations from then on fails
    NTSTATUS sleepStatus;
    std::vector<std::string> completed;  // of the step with the failure
    DEVICE_POWER_STATE after;            // of that step
    ULONG holdAfter;
};

class NoWorkItemTest : public PowerTest, public ::testing::WithParamInterface<NoWorkItemCase> {};

TEST_P(NoWorkItemTest, TheRequestFailsWithTheAllocationStatus) {
    const NoWorkItemCase &c = GetParam();
    PlugDevice();
    if (!c.atWake) machine().PoolLedger().FailNth(c.nth, kGeneralTag);
    EXPECT_EQ(pm->Sleep(PowerSystemSleeping3), c.sleepStatus);
    if (c.atWake) {
        Completed();
        machine().PoolLedger().FailNth(c.nth, kGeneralTag);
        pm->Wake();
        machine().RunUntilIdle();
    }
    EXPECT_EQ(Completed(), c.completed);
    EXPECT_EQ(ext->DevicePowerState, c.after);
    EXPECT_EQ(ext->PendingIrpQueue.HoldState, c.holdAfter);
    EXPECT_EQ(machine().PoolLedger().InjectedFailures(), 1u);
    ExpectIdleCounts();
    // The next wake (or the first, after a refused sleep) ends in D0.
    pm->Wake();
    machine().RunUntilIdle();
    EXPECT_EQ(ext->DevicePowerState, PowerDeviceD0);
    EXPECT_EQ(ext->PendingIrpQueue.HoldState, VORNUSB_RUN);
    ExpectIdleCounts();
}

const std::string kNoMemory = " 0xC000009A";

INSTANTIATE_TEST_SUITE_P(
    Table, NoWorkItemTest,
    ::testing::Values(
        // The low-power query's worker: the query fails and vetoes the sleep.
        NoWorkItemCase{"QueryWorker", false, 1, STATUS_INSUFFICIENT_RESOURCES,
                       {"D3 QUERY" + kNoMemory, "S3 QUERY" + kNoMemory}, PowerDeviceD0, VORNUSB_RUN},
        // The power-down's worker: the set fails; the device stays in D0,
        // held since the query, until the wake.
        NoWorkItemCase{"SetWorker", false, 2, STATUS_SUCCESS,
                       {"D3 QUERY" + kOk, "S3 QUERY" + kOk, "D3 SET" + kNoMemory, "S3 SET" + kNoMemory},
                       PowerDeviceD0, VORNUSB_HOLD},
        // The power-up's worker, queued by the completion routine: the
        // power-up fails and the hold ends.
        NoWorkItemCase{"PowerUpWorker", true, 1, STATUS_SUCCESS, {"D0 SET" + kNoMemory, "S0 SET" + kNoMemory},
                       PowerDeviceD3, VORNUSB_RUN}),
    [](const auto &info) { return std::string(info.param.name); });

// ---- requests the dispatch routine refuses or passes on ----

TEST_F(PowerTest, DispatchRefusesWhatIsNotItsAndPassesOtherMinors) {
    PlugDevice();
    struct Case {
        const char *name;
        UCHAR minor;
        ULONG type;  // Parameters.Power.Type, raw: values outside the enumeration too
        NTSTATUS expected;
    } cases[] = {
        {"power sequence", IRP_MN_POWER_SEQUENCE, DevicePowerState, STATUS_INVALID_PARAMETER},
        {"wait-wake without remote wakeup", IRP_MN_WAIT_WAKE, SystemPowerState, STATUS_INVALID_PARAMETER},
        // Passed down without a completion routine; the root bus keeps the
        // status it came with. (A power type outside the enumeration is not
        // sent here: the power wrapper reads the field as the enumeration.)
        {"unknown minor", 0x7F, DevicePowerState, STATUS_NOT_SUPPORTED},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        sim::IoResult r = App().SendIrp(fdo, IRP_MJ_POWER, c.minor, PASSIVE_LEVEL, [&](PIRP, PIO_STACK_LOCATION s) {
            SetPowerType(s, c.type);
            s->Parameters.Power.State.DeviceState = PowerDeviceD0;
        });
        EXPECT_EQ(r.status, c.expected);
        ExpectIdleCounts();
    }
    EXPECT_EQ(Logged(VORNUSB_LOG_POWER_REFUSED), 2u);
    EXPECT_EQ(Logged(VORNUSB_LOG_POWER_PASSED), 1u);
}

// Every power IRP the framework sends down goes through the PoCallDriver the
// driver context looked up, the bypass of a device that is not running too.
int lookedUpCalls = 0;
NTSTATUS NTAPI CountingPoCallDriver(PDEVICE_OBJECT device, PIRP irp) {
    ++lookedUpCalls;
    return PoCallDriver(device, irp);
}

TEST_F(PowerTest, PowerIrpsGoDownThroughTheLookedUpPoCallDriver) {
    PlugDevice();
    ext->DriverContext->Services.PoCallDriver = CountingPoCallDriver;
    struct Case {
        const char *name;
        UCHAR minor;
        POWER_STATE_TYPE type;
        bool stopped;  // the device is not running: the wrapper's bypass
    } cases[] = {
        {"passed down without a completion routine", 0x7F, DevicePowerState, false},
        {"passed down with a completion routine", IRP_MN_QUERY_POWER, DevicePowerState, false},
        {"system request to a stopped device", IRP_MN_SET_POWER, SystemPowerState, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        if (c.stopped) {
            ASSERT_EQ(pnp->SendPnp(node, IRP_MN_QUERY_STOP_DEVICE), STATUS_SUCCESS);
            ASSERT_EQ(pnp->SendPnp(node, IRP_MN_STOP_DEVICE), STATUS_SUCCESS);
            ASSERT_EQ(ext->PnpState, VORNUSB_PNP_STOPPED);
        }
        lookedUpCalls = 0;
        App().SendIrp(fdo, IRP_MJ_POWER, c.minor, PASSIVE_LEVEL, [&](PIRP, PIO_STACK_LOCATION s) {
            s->Parameters.Power.Type = c.type;
            if (c.type == SystemPowerState)
                s->Parameters.Power.State.SystemState = PowerSystemSleeping1;
            else
                s->Parameters.Power.State.DeviceState = PowerDeviceD0;
        });
        EXPECT_EQ(lookedUpCalls, 1);
        ExpectIdleCounts();
    }
}

}  // namespace
}  // namespace fwtest
