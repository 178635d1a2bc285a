// The serial layer's device callbacks on the real PnP and power paths: the
// start order with its failures, the stop, the sleep veto, the idle check,
// the port taken down and brought back across a system sleep, the companion
// connection, and surprise removal.
#include <gtest/gtest.h>

#include "serial/control/modem_status.h"
#include "tests/serial/support/serial_fixture.h"

namespace serialtest {
namespace {

using Calls = std::vector<std::string>;

std::string Ptr(const void *p) {
    char text[32];
    snprintf(text, sizeof text, "%p", p);
    return text;
}

// ---- start order ----

struct StartCase {
    const char *name;
    std::map<std::string, NTSTATUS> results;
    bool withExtension;
    bool starts;
    Calls calls;
};

class StartOrderTest : public SerialTest, public ::testing::WithParamInterface<StartCase> {};

TEST_P(StartOrderTest, HooksRunInOrderAndFailuresUnwind) {
    const StartCase &c = GetParam();
    protocol.results = c.results;
    protocol.withExtension = c.withExtension;
    Plug();
    EXPECT_EQ(Started(), c.starts);
    ASSERT_GE(protocol.calls.size(), c.calls.size());
    EXPECT_EQ(Calls(protocol.calls.begin(), protocol.calls.begin() + c.calls.size()), c.calls);
    if (!c.starts) {
        // A failed start is removed at once; nothing is left registered or in pool.
        EXPECT_EQ(protocol.calls.size(), c.calls.size()) << "no stop hook after a failed start";
        EXPECT_EQ(companion->LiveRegistrations(), 0u);
        EXPECT_EQ(LiveSerialBlocks(), 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, StartOrderTest,
    ::testing::Values(StartCase{"ok", {}, false, true, {"PortInit", "FindPipes"}},
                      StartCase{"init_fails", {{"PortInit", STATUS_UNSUCCESSFUL}}, false, false, {"PortInit"}},
                      StartCase{"find_pipes_fails",
                                {{"FindPipes", STATUS_UNSUCCESSFUL}},
                                false,
                                false,
                                {"PortInit", "FindPipes", "PortStop"}},
                      StartCase{"extension_ok", {}, true, true, {"PortInit", "FindPipes", "ExtensionStart"}},
                      StartCase{"extension_fails",
                                {{"ExtensionStart", STATUS_INSUFFICIENT_RESOURCES}},
                                true,
                                false,
                                {"PortInit", "FindPipes", "ExtensionStart", "PortStop"}}),
    [](const ::testing::TestParamInfo<StartCase> &info) { return std::string(info.param.name); });

TEST_F(SerialTest, StartRegistersWithTheCompanionAndRemovalUndoesIt) {
    Plug();
    ASSERT_TRUE(Started());
    ASSERT_NE(Serial()->CompanionHandle, nullptr);
    EXPECT_EQ(companion->LiveRegistrations(), 1u);
    EXPECT_NE(Serial()->InPipe, nullptr);
    protocol.calls.clear();
    ASSERT_EQ(pnp->RequestRemove(port->Node()), STATUS_SUCCESS);
    machine().RunUntilIdle();
    EXPECT_EQ(protocol.calls, (Calls{"KillRxIrp", "PortStop"}));
    EXPECT_EQ(companion->LiveRegistrations(), 0u);
    EXPECT_EQ(LiveSerialBlocks(), 0u);
}

// The start-time OUT-pipe reset is asked for only when the setting wants it
// and the protocol found an OUT pipe.
TEST_F(SerialTest, InitialTxPipeResetMarkedAsTheStartTimeReset) {
    Plug({Dword("NeedInitialTxPipeReset", 1)});
    ASSERT_TRUE(Started());
    ASSERT_NE(Serial()->OutPipe, nullptr);
    EXPECT_TRUE(Serial()->StartTimeReset);
}

TEST_F(SerialTest, NoStartTimeResetByDefault) {
    Plug();
    ASSERT_TRUE(Started());
    EXPECT_FALSE(Serial()->StartTimeReset);
}

// ---- sleep veto ----

struct VetoCase {
    const char *name;
    ULONG version;
    std::vector<Value> values;
    bool open;
    DEVICE_POWER_STATE state;
    NTSTATUS result;
};

class SleepVetoTest : public SerialTest, public ::testing::WithParamInterface<VetoCase> {};

TEST_P(SleepVetoTest, Answers) {
    const VetoCase &c = GetParam();
    SetVersion(c.version);
    Plug(c.values);
    ASSERT_TRUE(Started());
    sim::test::App::Handle h = c.open ? Open() : 0;
    EXPECT_EQ(VORNMODEM_QueryDevicePowerState(fdo, PowerSystemSleeping3, c.state), c.result);
    if (h) Close(h);
}

Value Word(ULONG v) { return Dword("EnableSuspendHibernateHeuristics", v); }

INSTANTIATE_TEST_SUITE_P(
    Table, SleepVetoTest,
    ::testing::Values(VetoCase{"d0_refused_word", 12, {Word(2)}, true, PowerDeviceD0, STATUS_SUCCESS},
                      VetoCase{"open_bit0_clear", 3, {}, true, PowerDeviceD3, STATUS_DEVICE_BUSY},
                      VetoCase{"closed_bit0_clear", 3, {}, false, PowerDeviceD3, STATUS_SUCCESS},
                      VetoCase{"open_nt", 12, {}, true, PowerDeviceD2, STATUS_SUCCESS},
                      VetoCase{"closed_refused", 12, {Word(2)}, false, PowerDeviceD3, STATUS_DEVICE_BUSY},
                      VetoCase{"open_refused", 12, {Word(2)}, true, PowerDeviceD3, STATUS_DEVICE_BUSY}),
    [](const ::testing::TestParamInfo<VetoCase> &info) { return std::string(info.param.name); });

// ---- idle check ----

struct IdleCase {
    const char *name;
    ULONG ssFlags;
    bool open;
    ULONG activity;
    bool busy;
    bool traffic;  // bytes moved since the previous check
    BOOLEAN idle;
    ULONG activityAfter;
    ULONG ssFlagsAfter;
};

class IdleCheckTest : public SerialTest, public ::testing::WithParamInterface<IdleCase> {};

TEST_P(IdleCheckTest, Answers) {
    const IdleCase &c = GetParam();
    Plug();
    ASSERT_TRUE(Started());
    sim::test::App::Handle h = c.open ? Open() : 0;
    VORNMODEM_SERIAL_STATE *s = Serial();
    s->PerfStats.ReceivedCount = 10;
    s->PerfStats.TransmittedCount = 20;
    s->IdleReceivedCount = 10;
    s->IdleTransmittedCount = c.traffic ? 5 : 20;
    if (c.busy) s->EnableSelectiveSuspendHeuristics |= VORNMODEM_SS_PORT_BUSY;
    ext->SsFlags = c.ssFlags;
    ext->CreateRequestCount = c.activity;
    EXPECT_EQ(VORNMODEM_IsPortIdle(ext), c.idle);
    EXPECT_EQ(ext->CreateRequestCount, c.activityAfter);
    EXPECT_EQ(ext->SsFlags, c.ssFlagsAfter);
    // The counts are remembered whatever the answer.
    EXPECT_EQ(s->IdleTransmittedCount, 20u);
    ext->SsFlags = 0;
    if (h) Close(h);
}

INSTANTIATE_TEST_SUITE_P(
    Table, IdleCheckTest,
    ::testing::Values(IdleCase{"no_flags", 0, false, 0, false, false, FALSE, 0, 0},
                      IdleCase{"stop_bit", 0x101, false, 0, false, false, FALSE, 0, 0x101},
                      IdleCase{"closed", 0x1, false, 5, false, true, TRUE, 0, 0x1},
                      IdleCase{"open_quiet", 0x1, true, 1, false, false, TRUE, 0, 0x1},
                      IdleCase{"open_traffic", 0x1, true, 0, false, true, FALSE, 0, 0x1},
                      IdleCase{"open_busy", 0x1, true, 0, true, false, FALSE, 0, 0x1},
                      IdleCase{"open_activity", 0x1, true, 2, false, false, FALSE, 0, 0x1},
                      // the first check after arming keeps the activity count
                      IdleCase{"timer_armed", 0x81, true, 1, false, false, FALSE, 1, 0x1}),
    [](const ::testing::TestParamInfo<IdleCase> &info) { return std::string(info.param.name); });

TEST_F(SerialTest, IdleCheckInstalledWithSelectiveSuspend) {
    Plug({Dword("EnableSelectiveSuspend", 1), Dword("EnableSelectiveSuspendHeuristics", 1)});
    ASSERT_TRUE(Started());
    EXPECT_EQ(ext->IsIdle, VORNMODEM_IsPortIdle);
    EXPECT_TRUE(Serial()->EnableCloseProcessingHeuristics & VORNMODEM_CP_DOWN_COUNTS_OPEN);
    EXPECT_EQ(Serial()->EnableOpenCloseNotificationControl, 1u);
}

// ---- power ----

class SerialPowerTest : public SerialTest {
protected:
    void SleepAndWake() {
        ASSERT_EQ(pm->Sleep(PowerSystemSleeping3), STATUS_SUCCESS);
        machine().RunUntilIdle();
        asleep = protocol.calls;
        sleepBits = Serial()->EnableSelectiveSuspendHeuristics;
        protocol.calls.clear();
        pm->Wake();
        machine().RunUntilIdle();
    }
    Calls asleep;
    ULONG sleepBits = 0;
};

TEST_F(SerialPowerTest, ReturnToD0WithAHandleOpenRunsTheFirstOpenSequenceAgain) {
    Plug();
    ASSERT_TRUE(Started());
    sim::test::App::Handle h = Open();
    protocol.calls.clear();
    companion->log.clear();
    SleepAndWake();
    EXPECT_EQ(asleep, (Calls{"KillRxIrp", "PortClose", "PortStop"}));
    EXPECT_EQ(protocol.calls, (Calls{"PortInit", "FindPipes", "PrepareRx", "PortOpen", "StartRxIrp"}));
    EXPECT_FALSE(Serial()->EnableSelectiveSuspendHeuristics & VORNMODEM_SS_DOWN_WHILE_OPEN);
    ASSERT_EQ(companion->log.size(), 1u);
    EXPECT_EQ(companion->log[0].rfind("Reestablish ", 0), 0u);
    EXPECT_NE(Serial()->CompanionHandle, nullptr);
    Close(h);
}

// A system sleep is not the selective-suspend sleep state: only the
// close-processing switch marks it as powered down while open, also on a
// device that can wake the system, whose sleep asks for that same D-state.
struct DownWhileOpenCase {
    const char *name;
    ULONG closeProcessing;
    bool remoteWake;
};

class PoweredDownWhileOpenTest : public SerialPowerTest, public ::testing::WithParamInterface<DownWhileOpenCase> {};

TEST_P(PoweredDownWhileOpenTest, MarkedByTheCloseProcessingSwitch) {
    const DownWhileOpenCase &c = GetParam();
    if (c.remoteWake)
        prepareDevice = [](sim::usb::ScriptedDevice &d) {
            sim::usb::Bytes configuration = d.ConfigurationDescriptor(0);
            configuration[7] |= USB_CONFIG_REMOTE_WAKEUP;
            d.ReplaceConfiguration(0, configuration);
        };
    Plug({Dword("EnableCloseProcessingHeuristics", c.closeProcessing)});
    ASSERT_NE(ext->SleepDevicePowerState, PowerDeviceD3);
    ASSERT_EQ(ext->Capabilities->DeviceState[PowerSystemSleeping3] == ext->SleepDevicePowerState, c.remoteWake);
    sim::test::App::Handle h = Open();
    SleepAndWake();
    EXPECT_EQ((sleepBits & VORNMODEM_SS_DOWN_WHILE_OPEN) != 0, c.closeProcessing != 0);
    EXPECT_FALSE(Serial()->EnableSelectiveSuspendHeuristics & VORNMODEM_SS_DOWN_WHILE_OPEN) << "cleared at D0";
    Close(h);
}

INSTANTIATE_TEST_SUITE_P(CloseProcessing, PoweredDownWhileOpenTest,
                         ::testing::Values(DownWhileOpenCase{"off", 0u, false}, DownWhileOpenCase{"on", 2u, false},
                                           DownWhileOpenCase{"off_wake_capable", 0u, true},
                                           DownWhileOpenCase{"on_wake_capable", 2u, true}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(SerialPowerTest, ReaderBeforeTheOpenHookWhenTheDeviceWantsIt) {
    Plug({Dword("WantClearFeaturePriorToClassOpen", 1)});
    sim::test::App::Handle h = Open();
    protocol.calls.clear();
    SleepAndWake();
    EXPECT_EQ(protocol.calls, (Calls{"PortInit", "FindPipes", "PrepareRx", "StartRxIrp", "PortOpen"}));
    Close(h);
}

// A reopen that fails part-way undoes what it started: the reader once
// PrepareRx succeeded, the open hook once it succeeded.
struct ReopenCase {
    const char *name;
    std::vector<Value> values;
    std::string failing;
    Calls calls;
};

class FailedReopenTest : public SerialPowerTest, public ::testing::WithParamInterface<ReopenCase> {};

TEST_P(FailedReopenTest, UndoesWhatItStarted) {
    const ReopenCase &c = GetParam();
    Plug(c.values);
    sim::test::App::Handle h = Open();
    protocol.calls.clear();
    protocol.results[c.failing] = STATUS_UNSUCCESSFUL;
    SleepAndWake();
    EXPECT_EQ(protocol.calls, c.calls);
    Close(h);
}

INSTANTIATE_TEST_SUITE_P(
    Table, FailedReopenTest,
    ::testing::Values(ReopenCase{"prepare", {}, "PrepareRx", {"PortInit", "FindPipes", "PrepareRx"}},
                      ReopenCase{"open",
                                 {},
                                 "PortOpen",
                                 {"PortInit", "FindPipes", "PrepareRx", "PortOpen", "KillRxIrp"}},
                      ReopenCase{"reader_after_open",
                                 {},
                                 "StartRxIrp",
                                 {"PortInit", "FindPipes", "PrepareRx", "PortOpen", "StartRxIrp", "KillRxIrp",
                                  "PortClose"}},
                      ReopenCase{"reader_before_open",
                                 {Dword("WantClearFeaturePriorToClassOpen", 1)},
                                 "StartRxIrp",
                                 {"PortInit", "FindPipes", "PrepareRx", "StartRxIrp", "KillRxIrp"}},
                      ReopenCase{"init", {}, "PortInit", {"PortInit"}}),
    [](const ::testing::TestParamInfo<ReopenCase> &info) { return std::string(info.param.name); });

TEST_F(SerialPowerTest, WithoutAHandleOnlyThePortIsStoppedAndInitialised) {
    protocol.withExtension = true;
    Plug();
    ASSERT_TRUE(Started());
    protocol.calls.clear();
    SleepAndWake();
    ASSERT_FALSE(asleep.empty());
    EXPECT_EQ(asleep.front(), "ExtensionSystemPower") << "the system state is told before the device state";
    EXPECT_EQ(Calls(asleep.begin() + 1, asleep.end()), (Calls{"ExtensionDevicePower D3", "PortStop"}));
    EXPECT_EQ(protocol.calls, (Calls{"ExtensionSystemPower", "ExtensionDevicePower D0", "PortInit", "FindPipes"}));
}

TEST_F(SerialPowerTest, AFailedReestablishDropsTheCompanionHandle) {
    Plug();
    ASSERT_NE(Serial()->CompanionHandle, nullptr);
    companion->settings.failReestablish = true;
    PVOID handle = Serial()->CompanionHandle;
    companion->log.clear();
    SleepAndWake();
    EXPECT_EQ(Serial()->CompanionHandle, nullptr);
    // The library's record goes with the handle.
    EXPECT_EQ(companion->log, (Calls{"Reestablish " + Ptr(handle), "Remove " + Ptr(handle)}));
    EXPECT_EQ(companion->LiveRegistrations(), 0u);
    companion->log.clear();
    // Not re-established again, and nothing left to remove at the stop.
    SleepAndWake();
    ASSERT_EQ(pnp->RequestRemove(port->Node()), STATUS_SUCCESS);
    machine().RunUntilIdle();
    EXPECT_TRUE(companion->log.empty());
    EXPECT_EQ(LiveSerialBlocks(), 0u);
}

// ---- surprise removal ----

TEST_F(SerialTest, SurpriseRemovalDropsTheLinesAndReportsTheChange) {
    Plug();
    ASSERT_TRUE(Started());
    sim::test::App::Handle h = Open();
    VORNMODEM_SERIAL_STATE *s = Serial();
    EXPECT_EQ(VORNMODEM_UpdateModemStatus(fdo, nullptr, 0xB0), 0xBB) << "CTS, DSR and DCD came up";
    s->WaitMask = SERIAL_EV_CTS | SERIAL_EV_DSR | SERIAL_EV_RLSD | SERIAL_EV_RING;
    s->HistoryMask = 0;
    protocol.calls.clear();
    usb->Unplug(port);
    machine().RunUntilIdle();
    ASSERT_EQ(Serial(), s) << "the handle keeps the device";
    EXPECT_EQ(s->ModemControl, 0u) << "DTR and RTS cleared";
    EXPECT_EQ(s->ModemStatus, VORNMODEM_MSR_DCTS | VORNMODEM_MSR_DDSR | VORNMODEM_MSR_DDCD);
    EXPECT_EQ(s->HistoryMask, SERIAL_EV_CTS | SERIAL_EV_DSR | SERIAL_EV_RLSD) << "RI did not change";
    EXPECT_TRUE(s->Removed);
    EXPECT_EQ(KeReadStateEvent(&s->RemovalEvent), 1);
    EXPECT_EQ(protocol.calls, (Calls{"KillRxIrp", "PortStop"}));
    EXPECT_EQ(companion->LiveRegistrations(), 0u);
    Close(h);
    machine().RunUntilIdle();
    EXPECT_EQ(LiveSerialBlocks(), 0u);
}

}  // namespace
}  // namespace serialtest
