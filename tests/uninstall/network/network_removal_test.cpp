// Removal of the product's network components over the stand-in's network
// configuration: which ids of the two lists are removed, the box while
// another program holds the write lock, the results of DeInstall and Apply,
// the failures on the way in, a thread whose COM is already initialised,
// and the restart they ask for in a whole run. Every case ends with COM
// balanced, no object referenced and the lock given back (the verifier
// checks at the end of each).
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "removal/removal_fixture.h"
#include "uninstall/network/network.h"
#include "win32/com.h"
#include "win32/netcfg.h"

namespace uninstall_test {
namespace {

const char kDefaultCaption[] = "Could not uninstall network service\\protocol";
const char kDefaultText[] =
    "Please close the following application and click 'Retry' to uninstall or click 'Cancel' to skip "
    "uninstallation:\n";

class NetworkRemovalTest : public RemovalTest {
protected:
    void SetUp() override {
        RemovalTest::SetUp();
        NtContext();
        // Only the network components may ask for a restart here.
        context_.LeaveServiceRegistryKeys = 1;
        for (const char *id : {"vorn_proto", "vorn_service", "vorn_client", "ms_tcpip"})
            net().AddComponent({std::string(id) == "vorn_service" ? sim::kNetClassService : sim::kNetClassProtocol, id,
                                std::string("component ") + id, ""});
    }
    sim::ComLibrary &com() { return machine().Get<sim::ComLibrary>(); }
    sim::NetworkConfiguration &net() { return machine().Get<sim::NetworkConfiguration>(); }
    // The configuration calls of one kind, with what follows the name.
    std::vector<std::string> Calls(const std::string &kind) {
        std::vector<std::string> out;
        for (const auto &c : net().Calls())
            if (c.rfind(kind + " ", 0) == 0) out.push_back(c.substr(kind.size() + 1));
        return out;
    }
    void ExpectBalanced() {
        EXPECT_EQ(com().InitializedHere(), 0);
        EXPECT_EQ(com().LiveObjects(), 0u);
        EXPECT_EQ(com().TaskBlocks(), 0u);
    }
    HRESULT Remove(LPCWSTR id) { return RemoveNetworkComponent(id, &context_, &context_.RebootNeeded); }
};

struct ListCase {
    const char *name;
    std::vector<const char16_t *> first, second;  // empty: no list
    bool emptyLists;                              // lists that hold only their terminator
    std::vector<std::string> searched, removed;
};

TEST_F(NetworkRemovalTest, EachListStopsAtItsFirstIdNotRemoved) {
    const ListCase cases[] = {
        {"no lists", {}, {}, false, {}, {}},
        {"empty lists", {}, {}, true, {}, {}},
        {"all installed", {u"vorn_proto", u"vorn_service"}, {u"vorn_client"}, false,
         {"vorn_proto", "vorn_service", "vorn_client"}, {"vorn_proto", "vorn_service", "vorn_client"}},
        {"a missing id ends the first list only", {u"vorn_proto", u"vorn_missing", u"vorn_service"}, {u"vorn_client"},
         false, {"vorn_proto", "vorn_missing", "vorn_client"}, {"vorn_proto", "vorn_client"}},
        {"a missing id first in the second list", {u"vorn_proto"}, {u"vorn_missing", u"vorn_client"}, false,
         {"vorn_proto", "vorn_missing"}, {"vorn_proto"}},
    };
    for (const ListCase &c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        std::vector<const WCHAR *> first(c.first.begin(), c.first.end()), second(c.second.begin(), c.second.end());
        first.push_back(nullptr);
        second.push_back(nullptr);
        const bool lists = c.emptyLists || !c.first.empty();
        record_.NetComponents = lists ? first.data() : nullptr;
        record_.NetComponents2 = lists ? second.data() : nullptr;
        EXPECT_EQ(UninstallWorker(&context_), UNINSTALL_RESULT_SUCCESS);
        EXPECT_EQ(Calls("FindComponent"), c.searched);
        for (const char *id : {"vorn_proto", "vorn_service", "vorn_client"}) {
            bool removed = std::find(c.removed.begin(), c.removed.end(), id) != c.removed.end();
            EXPECT_EQ(net().Installed(id), !removed) << id;
        }
        EXPECT_TRUE(net().Installed("ms_tcpip"));
        EXPECT_FALSE(context_.RebootNeeded);
        if (!lists || c.emptyLists) {
            // Nothing to remove opens no COM object.
            EXPECT_EQ(com().InitializeCalls(), 0);
            EXPECT_EQ(com().ObjectsCreated(), 0u);
        }
        ExpectBalanced();
    }
}

TEST_F(NetworkRemovalTest, RetryThenCancelWhileAnotherProgramHoldsTheLock) {
    const WCHAR *first[] = {u"vorn_proto", u"vorn_service", nullptr};
    const WCHAR *second[] = {u"vorn_client", nullptr};
    record_.NetComponents = first;
    record_.NetComponents2 = second;
    net().HoldLock("Network Connections");
    // Retry, then Cancel for the first list; Cancel again for the second.
    win().AnswerMessageBox(IDRETRY);
    win().AnswerMessageBox(IDCANCEL);
    win().AnswerMessageBox(IDCANCEL);
    const uint64_t start = machine().NowMs();
    EXPECT_EQ(UninstallWorker(&context_), UNINSTALL_RESULT_SUCCESS);

    ASSERT_EQ(win().MessageBoxes().size(), 3u);
    for (const auto &box : win().MessageBoxes()) {
        EXPECT_EQ(box.owner, nullptr);
        EXPECT_EQ(box.text, std::string(kDefaultText) + "Network Connections");
        EXPECT_EQ(box.caption, kDefaultCaption);
        EXPECT_EQ(box.type, UINT(MB_RETRYCANCEL));
    }
    EXPECT_EQ(Calls("AcquireWriteLock"),
              std::vector<std::string>(3, "5000 VORN_SERVICE_PROTOCOL_INSTALLER_UNINSTALLER"));
    EXPECT_EQ(machine().NowMs() - start, 15000u);
    EXPECT_TRUE(Calls("FindComponent").empty());
    for (const char *id : {"vorn_proto", "vorn_service", "vorn_client"}) EXPECT_TRUE(net().Installed(id)) << id;
    EXPECT_EQ(net().LockHolder(), "Network Connections");
    ExpectBalanced();
}

TEST_F(NetworkRemovalTest, RetryAfterTheHolderLetGoRemovesWithTheRecordsTexts) {
    record_.LockCaption = "Network";
    record_.LockText = "Close this one:\n";
    net().HoldLock("Netz\u00e9 \u30a2", 1);
    win().AnswerMessageBox(IDRETRY);
    EXPECT_EQ(Remove(u"vorn_proto"), S_OK);
    ASSERT_EQ(win().MessageBoxes().size(), 1u);
    // The holder's name in the ANSI code page: what it has no character
    // for becomes the default character.
    EXPECT_EQ(win().MessageBoxes()[0].text, "Close this one:\nNetz\xE9 ?");
    EXPECT_EQ(win().MessageBoxes()[0].caption, "Network");
    EXPECT_FALSE(net().Installed("vorn_proto"));
    ExpectBalanced();
}

TEST_F(NetworkRemovalTest, TheLockBoxWithoutARecordAndWithOverlongTexts) {
    EXPECT_EQ(AskCloseNetworkApplication(nullptr, u"holder"), IDCANCEL);
    UninstallContext bare;
    ZeroMemory(&bare, sizeof bare);
    EXPECT_EQ(AskCloseNetworkApplication(&bare, u"holder"), IDCANCEL);
    EXPECT_TRUE(win().MessageBoxes().empty());

    // A name that does not fit after the text is left out; a text that does
    // not fit is cut; no name at all shows the text alone.
    std::u16string longName(2000, u'n');
    std::string longText(1500, 't');
    win().AnswerMessageBox(IDRETRY);
    EXPECT_EQ(AskCloseNetworkApplication(&context_, longName.c_str()), IDRETRY);
    record_.LockText = longText.c_str();
    win().AnswerMessageBox(IDCANCEL);
    EXPECT_EQ(AskCloseNetworkApplication(&context_, u"holder"), IDCANCEL);
    record_.LockText = nullptr;
    win().AnswerMessageBox(IDCANCEL);
    AskCloseNetworkApplication(&context_, nullptr);
    ASSERT_EQ(win().MessageBoxes().size(), 3u);
    EXPECT_EQ(win().MessageBoxes()[0].text, kDefaultText);
    EXPECT_EQ(win().MessageBoxes()[1].text, std::string(1023, 't'));
    EXPECT_EQ(win().MessageBoxes()[2].text, kDefaultText);
}

struct ResultCase {
    const char *name;
    HRESULT deinstall, apply;
    HRESULT result;
    bool removed, reboot, applied;
};

TEST_F(NetworkRemovalTest, DeInstallAndApplyResults) {
    const ResultCase cases[] = {
        {"removed", S_OK, S_OK, S_OK, true, false, true},
        {"DeInstall asks for a restart", NETCFG_S_REBOOT, S_OK, S_OK, true, true, true},
        {"Apply asks for a restart", S_OK, NETCFG_S_REBOOT, S_OK, true, true, true},
        {"still referenced", NETCFG_S_STILL_REFERENCED, S_OK, NETCFG_S_STILL_REFERENCED, false, false, false},
        {"DeInstall fails", NETCFG_E_NEED_REBOOT, S_OK, NETCFG_E_NEED_REBOOT, false, false, false},
        {"Apply fails", S_OK, E_FAIL, E_FAIL, false, false, true},
    };
    for (const ResultCase &c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        net().ScriptDeInstall(c.deinstall);
        if (c.applied) net().ScriptApply(c.apply);
        EXPECT_EQ(Remove(u"vorn_service"), c.result);
        EXPECT_EQ(net().Installed("vorn_service"), !c.removed);
        EXPECT_EQ(context_.RebootNeeded != 0, c.reboot);
        EXPECT_EQ(Calls("DeInstall"), std::vector<std::string>{"vorn_service"});
        const auto &calls = net().Calls();
        EXPECT_EQ(std::count(calls.begin(), calls.end(), "Apply"), c.applied ? 1 : 0);
        // Given back in order whatever happened.
        ASSERT_GE(calls.size(), 2u);
        EXPECT_EQ(calls[calls.size() - 2], "Uninitialize");
        EXPECT_EQ(calls.back(), "ReleaseWriteLock");
        EXPECT_EQ(net().LockHolder(), "");
        ExpectBalanced();
    }
}

struct EntryCase {
    const char *name;
    HRESULT coInitialize;  // S_OK: it works
    bool registered;
    HRESULT initialize;
    HRESULT result;
};

TEST_F(NetworkRemovalTest, FailuresOnTheWayInLeaveNothingBehind) {
    const EntryCase cases[] = {
        {"COM cannot be initialised", E_OUTOFMEMORY, true, S_OK, E_OUTOFMEMORY},
        {"no network configuration class", S_OK, false, S_OK, REGDB_E_CLASSNOTREG},
        {"the configuration cannot be initialised", S_OK, true, NETCFG_E_IN_USE, NETCFG_E_IN_USE},
    };
    for (const EntryCase &c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        com().Settings().initializeFailure = c.coInitialize;
        com().Settings().netCfgRegistered = c.registered;
        if (c.registered && c.coInitialize == S_OK) net().ScriptInitialize(c.initialize);
        EXPECT_EQ(Remove(u"vorn_proto"), c.result);
        EXPECT_TRUE(net().Installed("vorn_proto"));
        EXPECT_EQ(net().LockHolder(), "");
        ExpectBalanced();
    }
}

TEST_F(NetworkRemovalTest, AComponentNotInstalledGivesTheConfigurationBackForTheNext) {
    // Before the mend the failed search left the lock held and COM
    // initialised, so every later removal got S_FALSE.
    EXPECT_EQ(Remove(u"vorn_missing"), S_FALSE);
    EXPECT_EQ(net().LockHolder(), "");
    ExpectBalanced();
    EXPECT_EQ(Remove(u"vorn_proto"), S_OK);
    EXPECT_FALSE(net().Installed("vorn_proto"));
    ExpectBalanced();
}

TEST_F(NetworkRemovalTest, AThreadWithComAlreadyInitialisedStillRemovesAndStaysBalanced) {
    ASSERT_EQ(CoInitialize(nullptr), S_OK);
    EXPECT_EQ(Remove(u"vorn_proto"), S_OK);
    EXPECT_FALSE(net().Installed("vorn_proto"));
    EXPECT_EQ(com().InitializedHere(), 1);
    CoUninitialize();
    ExpectBalanced();
}

struct RunCase {
    const char *commandLine;
    HRESULT deinstall, apply;
    int exitCode;
};

TEST_F(NetworkRemovalTest, ARestartTheNetworkComponentsAskForEndsTheRunWithTwoUnlessMsiMode) {
    const RunCase cases[] = {
        {"-quiet -leaveserviceregistrykey", S_OK, S_OK, UNINSTALL_RESULT_SUCCESS},
        {"-quiet -leaveserviceregistrykey", NETCFG_S_REBOOT, S_OK, UNINSTALL_RESULT_REBOOT_NEEDED},
        {"-quiet -leaveserviceregistrykey", S_OK, NETCFG_S_REBOOT, UNINSTALL_RESULT_REBOOT_NEEDED},
        {"-quiet -leaveserviceregistrykey -msi_mode", NETCFG_S_REBOOT, S_OK, UNINSTALL_RESULT_SUCCESS},
        {"-quiet -leaveserviceregistrykey -msi_mode", S_OK, NETCFG_S_REBOOT, UNINSTALL_RESULT_SUCCESS},
    };
    const WCHAR *ids[] = {u"vorn_proto", nullptr};
    for (const RunCase &c : cases) {
        SCOPED_TRACE(std::string(c.commandLine) + " " + std::to_string(c.deinstall) + " " + std::to_string(c.apply));
        TearDown();
        SetUp();
        record_.NetComponents = ids;
        net().ScriptDeInstall(c.deinstall);
        net().ScriptApply(c.apply);
        EXPECT_EQ(RunUninstaller(&record_, nullptr, c.commandLine), c.exitCode);
        EXPECT_FALSE(net().Installed("vorn_proto"));
        EXPECT_EQ(win().RebootPrompts(), 0);
        EXPECT_TRUE(win().Shutdowns().empty());
        ExpectBalanced();
    }
}

}  // namespace
}  // namespace uninstall_test
