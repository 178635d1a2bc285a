// The NT family's device removal through the real framework test driver:
// disable of every product interface device, the restore of each device's
// record before its removal, the removal of its keys, vetoes and devices
// that cannot be disabled.
#include <gtest/gtest.h>

#include <algorithm>

#include "removal/removal_fixture.h"
#include "testkit/app.h"
#include "win32/setupapi_state.h"

namespace uninstall_test {
namespace {

class DevicesTest : public RemovalTest {
protected:
    bool Saw(const sim::DevNode *node, const std::string &request) const {
        return std::find(node->log.begin(), node->log.end(), request) != node->log.end();
    }
    std::string ClassRelative(const sim::DevNode *node) const { return node->driverKeyName; }
};

TEST_F(DevicesTest, EveryDeviceIsDisabledThenRemovedWithItsKeys) {
    sim::DevNode *a = PlugTestDevice("0000");
    sim::DevNode *b = PlugTestDevice("0001");
    ASSERT_EQ(a->state, sim::DevNodeState::Started);
    std::string enumA = EnumKey(a), driverB = DriverKeyPath(b);
    NtContext();
    EXPECT_TRUE(DisableInterfaceDevices(&context_));
    for (auto *node : {a, b}) {
        EXPECT_TRUE(Saw(node, "QUERY_REMOVE_DEVICE"));
        EXPECT_TRUE(Saw(node, "REMOVE_DEVICE"));
        EXPECT_EQ(node->state, sim::DevNodeState::Removed);
    }
    EXPECT_EQ(reg().GetDword(enumA, "ConfigFlags").value_or(0) & 1u, 1u);
    EXPECT_FALSE(context_.RebootNeeded);  // stopped at once: no restart for the disable
    EXPECT_TRUE(RemoveMatchingDevices(&context_));
    EXPECT_FALSE(reg().KeyExists(enumA));
    EXPECT_FALSE(reg().KeyExists(driverB));
    EXPECT_FALSE(reg().KeyExists(std::string(kHklm) + "System\\CurrentControlSet\\Enum\\ROOT\\TX47T"));
}

TEST_F(DevicesTest, OneDeviceThatCannotBeDisabledKeepsEveryMatchingDeviceAndEverythingElse) {
    NotDisableable("0001");
    sim::DevNode *a = PlugTestDevice("0000");
    sim::DevNode *b = PlugTestDevice("0001");
    std::string driverA = DriverKeyPath(a), enumB = EnumKey(b);
    NtContext();
    Load("[Software\\VORN\\Product]\n\"InstallPath\"=\"C:\\\\Program Files\\\\VORN\"\n");
    AddListText(&context_.KeyList, "Software\\VORN\\Product");
    AddFile("C:\\Windows\\system32\\drivers\\tx47bus.sys");
    AddListText(&context_.FileList, "C:\\Windows\\system32\\drivers\\tx47bus.sys");
    EXPECT_EQ(UninstallWorker(&context_), UNINSTALL_RESULT_NOT_REMOVED);
    // Nothing after the devices ran: the keys, files and the other device stay.
    EXPECT_TRUE(reg().KeyExists(driverA));
    EXPECT_TRUE(reg().KeyExists(enumB));
    EXPECT_TRUE(reg().KeyExists(std::string(kHklm) + "Software\\VORN\\Product"));
    EXPECT_TRUE(win().Exists("C:\\Windows\\system32\\drivers\\tx47bus.sys"));
    EXPECT_EQ(b->state, sim::DevNodeState::Started);
}

TEST_F(DevicesTest, AVetoedDisableAndRemoveAskForARestartAndKeepTheKeysUntilThen) {
    sim::DevNode *a = PlugTestDevice("0000");
    sim::test::App app(machine());
    sim::test::App::Handle handle = 0;
    ASSERT_EQ(app.Open("\\\\.\\tx47t1", &handle), STATUS_SUCCESS);
    NtContext();
    EXPECT_TRUE(DisableInterfaceDevices(&context_));
    EXPECT_TRUE(Saw(a, "CANCEL_REMOVE_DEVICE"));
    EXPECT_EQ(a->state, sim::DevNodeState::Started);
    EXPECT_TRUE(context_.RebootNeeded);
    EXPECT_TRUE(RemoveMatchingDevices(&context_));
    EXPECT_TRUE(reg().KeyExists(EnumKey(a)));
    EXPECT_EQ(machine().Get<sim::SetupApiState>().removeAtRestart, std::vector<std::string>{"ROOT\\TX47T\\0000"});
    app.Close(handle);
}

TEST_F(DevicesTest, WithoutAnyInterfaceDeviceTheMatchingDevicesAreStillRemovedAndARestartIsAsked) {
    // A device the system knows but that is not plugged in.
    AddDevice("USB\\VID_1234&PID_47B0\\47B00001", {u"USB\\VID_1234&PID_47B0&REV_0100", u"USB\\VID_1234&PID_47B0"},
              "{36FC9E60-C465-11CF-8056-444553540000}\\0007");
    NtContext();
    AddListText(&context_.VidPidList, "1234/47B0");
    EXPECT_EQ(UninstallWorker(&context_), UNINSTALL_RESULT_SUCCESS);
    EXPECT_FALSE(reg().KeyExists(std::string(kHklm) + "System\\CurrentControlSet\\Enum\\USB\\VID_1234&PID_47B0"));
    EXPECT_TRUE(context_.RebootNeeded);
}

TEST_F(DevicesTest, LeaveServiceRegistryKeysAsksNoRestartForTheRemoval) {
    PlugTestDevice("0000");
    NtContext();
    context_.LeaveServiceRegistryKeys = 1;
    EXPECT_EQ(UninstallWorker(&context_), UNINSTALL_RESULT_SUCCESS);
    EXPECT_FALSE(context_.RebootNeeded);
}

TEST_F(DevicesTest, EachDevicesRecordIsRestoredBeforeItsDriverKeyGoes) {
    sim::DevNode *a = PlugTestDevice("0000");
    std::string relative = "System\\CurrentControlSet\\Control\\Class\\" + ClassRelative(a);
    reg().SetDword(kTcpParameters, "GlobalMaxTcpWindowSize", 65535);
    Record(relative, std::string(kTcpParameters) + "\\GlobalMaxTcpWindowSize", REG_DWORD, Dword(65535), Dword(8760));
    NtContext();
    EXPECT_EQ(UninstallWorker(&context_), UNINSTALL_RESULT_SUCCESS);
    EXPECT_EQ(reg().GetDword(kTcpParameters, "GlobalMaxTcpWindowSize"), 8760u);
    EXPECT_FALSE(reg().KeyExists(DriverKeyPath(a)));
}

TEST_F(DevicesTest, AStandardUserCannotDisableAnything) {
    sim::DevNode *a = PlugTestDevice("0000");
    win().SetAdministrator(sim::AdminToken::Absent);
    NtContext();
    EXPECT_FALSE(DisableInterfaceDevices(&context_));
    EXPECT_EQ(a->state, sim::DevNodeState::Started);
}

}  // namespace
}  // namespace uninstall_test
