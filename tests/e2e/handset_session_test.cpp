// The handset end to end, as Windows installs the whole driver set: tx47bus
// on the composite device, tx47mdm on its modem child, tx47diag and tx47kmmo
// on the diagnostic and high-speed children. A terminal program dials
// through the modem's COM port, data crosses the bus both ways, the handset
// sleeps and wakes with the call up, and pulling it out in the middle of a
// transfer leaves the machine clean.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "kernel/pnp_manager.h"
#include "kernel/power_manager.h"
#include "sim/registry.h"
#include "testkit/comm_terminal.h"
#include "framework/framework.h"
#include "tests/e2e/support/handset_install.h"
#include "tests/e2e/support/sleep_checks.h"
#include "testkit/machine_test.h"
#include "usb/handset_model.h"
#include "usb/hub.h"

namespace e2e {
namespace {

using sim::test::CommTerminal;
using sim::test::Overlapped;
using sim::test::Pattern;
using sim::usb::HandsetModel;

// Where two transfers first differ, for a readable failure.
std::string FirstDifference(const std::string &got, const std::string &want) {
    size_t i = 0;
    while (i < got.size() && i < want.size() && got[i] == want[i]) ++i;
    return "got " + std::to_string(got.size()) + " bytes of " + std::to_string(want.size()) + ", first difference at " +
           std::to_string(i);
}

class HandsetSessionTest : public sim::test::MachineTest {
protected:
    sim::MachineSettings Settings() const override {
        sim::MachineSettings s;
        s.timersFollowTick = true;
        return s;
    }
    void SetUp() override {
        MachineTest::SetUp();
        pnp = &machine().Get<sim::PnpManager>();
        pm = &machine().Get<sim::PowerManager>();
        registry = &machine().Get<sim::Registry>();
        usb = &machine().Get<sim::usb::UsbHost>();
        handset::PrepareSerialRegistry(machine());
    }
    void TearDown() override {
        terminal.Close();
        if (usbPort && usbPort->Connected()) {
            usb->Unplug(usbPort);
            machine().RunUntilIdle();
        }
        MachineTest::TearDown();
    }

    // Installs the four drivers as their INFs do and plugs the handset. The
    // lines are kept while a port sleeps open, so a call lives through a
    // system sleep.
    void PlugHandset(std::vector<std::pair<std::string, uint32_t>> extra = {}) {
        std::vector<std::pair<std::string, uint32_t>> settings = {{"EnableCloseProcessingHeuristics", 2}};
        settings.insert(settings.end(), extra.begin(), extra.end());
        handset::Install install;
        install.driverKeyDwords = settings;
        handset::InstallDrivers(machine(), install);
        model = std::make_shared<HandsetModel>();
        usbPort = usb->Plug(model);
        machine().RunUntilIdle();
    }
    sim::DevNode *Child(const std::u16string &id) const { return handset::Child(usbPort, id); }
    void OpenModem() {
        ASSERT_TRUE(terminal.Open(handset::kModem.com)) << "error " << terminal.error;
        ASSERT_TRUE(terminal.SetLine());
        ASSERT_TRUE(terminal.SetReadTimeouts(1000));
    }
    std::string ModemReceived() const { return handset::Received(*model, handset::kModem.out); }
    VORNUSB_DEVICE_EXTENSION *Bus() const {
        if (usbPort == nullptr || usbPort->Node() == nullptr || usbPort->Node()->pdo == nullptr) return nullptr;
        PDEVICE_OBJECT fdo = usbPort->Node()->pdo->AttachedDevice;
        return fdo ? VORNUSB_ExtensionOf(fdo) : nullptr;
    }
    bool HandsetSuspended() const {
        const VORNUSB_DEVICE_EXTENSION *bus = Bus();
        return bus && bus->SsState == VORNUSB_SS_SUSPENDED && usbPort->PowerState() == bus->SleepDevicePowerState;
    }
    // A command line out to the handset's modem and its answer back, the
    // handset answering as its modem function does.
    std::string Command(const std::string &line, const std::string &answer) {
        const size_t before = ModemReceived().size();
        EXPECT_TRUE(terminal.Write(line + "\r"));
        EXPECT_EQ(ModemReceived().substr(before), line + "\r");
        handset::Answer(*model, answer);
        return terminal.ReadUntil(answer + "\r\n");
    }
    void Dial() {
        EXPECT_NE(Command("AT", "OK").find("\r\nOK\r\n"), std::string::npos);
        const std::string connect = Command("ATD*99#", "CONNECT");
        ASSERT_NE(connect.find("\r\nCONNECT\r\n"), std::string::npos) << connect;
    }
    void MoveBothWays(size_t length, uint32_t seed) {
        const std::string out = Pattern(length, seed), in = Pattern(length, seed + 1);
        const size_t before = ModemReceived().size();
        ASSERT_TRUE(terminal.Write(out));
        const std::string received = ModemReceived().substr(before);
        EXPECT_TRUE(received == out) << FirstDifference(received, out);
        // A transfer ending on a packet boundary ends with a zero-length packet.
        model->Offer(handset::kModem.in, in, true);
        const std::string read = terminal.ReadExactly(in.size());
        EXPECT_TRUE(read == in) << FirstDifference(read, in);
    }
    sim::PnpManager *pnp = nullptr;
    sim::PowerManager *pm = nullptr;
    sim::Registry *registry = nullptr;
    sim::usb::UsbHost *usb = nullptr;
    sim::usb::UsbPort *usbPort = nullptr;
    std::shared_ptr<HandsetModel> model;
    CommTerminal terminal;
};

TEST_F(HandsetSessionTest, EveryChildGetsItsIdAndItsDriver) {
    PlugHandset();
    ASSERT_NE(usbPort->Node(), nullptr);
    EXPECT_EQ(usbPort->Node()->service, "tx47bus");
    EXPECT_EQ(usbPort->Node()->state, sim::DevNodeState::Started);
    for (const handset::Function *f : {&handset::kModem, &handset::kDiagnostic, &handset::kHighSpeed}) {
        SCOPED_TRACE(f->driver);
        sim::DevNode *child = Child(f->childId);
        ASSERT_NE(child, nullptr) << pnp->Tree();
        EXPECT_EQ(child->service, f->driver);
        EXPECT_EQ(child->state, sim::DevNodeState::Started) << std::hex << child->problem << " " << child->problemText;
        EXPECT_NE(pnp->LoadedDriver(f->driver), nullptr);
    }
    for (const char *com : {"COM3", "COM7", "COM8"}) {
        CommTerminal port;
        EXPECT_TRUE(port.Open(com)) << com << " error " << port.error;
    }
}

TEST_F(HandsetSessionTest, TerminalDialsAndMovesDataThroughBusAndModem) {
    PlugHandset();
    OpenModem();
    Dial();
    MoveBothWays(64 * 1024, 7);
    MoveBothWays(1, 8);
    EXPECT_TRUE(EscapeCommFunction(terminal.Handle(), CLRDTR));
}

// The call lives through a system sleep with the port open: data moves
// again after the wake.
TEST_F(HandsetSessionTest, TheCallLivesThroughASystemSleep) {
    PlugHandset();
    OpenModem();
    Dial();
    ASSERT_EQ(pm->Sleep(PowerSystemSleeping3), STATUS_SUCCESS);
    machine().RunUntilIdle();
    EXPECT_NE(usbPort->PowerState(), PowerDeviceD0) << "the handset was not suspended";
    pm->Wake();
    machine().RunFor(100);
    machine().RunUntilIdle();
    EXPECT_EQ(usbPort->PowerState(), PowerDeviceD0);
    MoveBothWays(4096, 11);
}

// A read without time-outs, left pending through a system sleep on the
// modem child, waits for data that comes after the wake, as on a plain
// modem: the sleep does not end it.
TEST_F(HandsetSessionTest, AReadPendingThroughASystemSleepGetsTheDataAfterTheWake) {
    PlugHandset();
    OpenModem();
    Dial();
    ExpectReadLivesThroughSleep(machine(), *usbPort, terminal,
                                [this](const std::string &bytes) { model->Offer(handset::kModem.in, bytes); });
    if (HasFatalFailure()) return;
    ASSERT_TRUE(terminal.SetReadTimeouts(1000));
    MoveBothWays(4096, 12);
}

// Idle with the call up, the handset suspends selectively once every port
// has gone idle; the next use of the port brings it back and data moves.
TEST_F(HandsetSessionTest, TheIdleHandsetSuspendsAndTheNextUseWakesIt) {
    PlugHandset({{"EnableSelectiveSuspend", 1},
                 {"SSIdleDetectionInterval", 5000},
                 {"EnableSelectiveSuspendHeuristics", 1}});
    ASSERT_NE(Bus(), nullptr);
    EXPECT_NE(Bus()->SsConfiguredFlags, 0u) << "selective suspend is not configured for the bus";
    OpenModem();
    Dial();
    MoveBothWays(4096, 21);
    ASSERT_TRUE(machine().RunUntil([this] { return HandsetSuspended(); }, 120000))
        << "bus selective-suspend state " << Bus()->SsState << ", handset at D" << usbPort->PowerState() - 1;
    MoveBothWays(4096, 22);
    EXPECT_EQ(usbPort->PowerState(), PowerDeviceD0);
    EXPECT_TRUE(machine().RunUntil([this] { return HandsetSuspended(); }, 120000)) << "it did not idle again";
}

// Selective suspend is the one power-down that takes what the idle port
// still holds: a read waiting with no traffic ends when the handset
// suspends, unlike in a system sleep.
TEST_F(HandsetSessionTest, SelectiveSuspendEndsAReadWaitingOnTheIdlePort) {
    PlugHandset({{"EnableSelectiveSuspend", 1},
                 {"SSIdleDetectionInterval", 5000},
                 {"EnableSelectiveSuspendHeuristics", 1}});
    OpenModem();
    Dial();
    COMMTIMEOUTS forever = {};
    ASSERT_TRUE(SetCommTimeouts(terminal.Handle(), &forever));
    std::vector<char> buffer(16);
    Overlapped read;
    ASSERT_TRUE(terminal.StartRead(read, buffer));
    ASSERT_TRUE(machine().RunUntil([this] { return HandsetSuspended(); }, 120000))
        << "bus selective-suspend state " << Bus()->SsState << ", handset at D" << usbPort->PowerState() - 1;
    DWORD n = 0;
    BOOL ok = TRUE;
    ASSERT_TRUE(terminal.Finish(read, &n, &ok, 0)) << "the read is still out";
    EXPECT_FALSE(ok);
    EXPECT_EQ(terminal.error, DWORD(ERROR_OPERATION_ABORTED));
}

// Pulled out with a read and a write under way: both complete, the program
// closes, every driver unloads, and the verifier finds nothing.
TEST_F(HandsetSessionTest, UnplugMidTransferEndsClean) {
    PlugHandset();
    OpenModem();
    Dial();
    Overlapped read, write;
    std::vector<char> buffer(4096);
    ASSERT_TRUE(terminal.SetReadTimeouts(0));
    ASSERT_TRUE(terminal.StartRead(read, buffer));
    ASSERT_TRUE(terminal.StartWrite(write, Pattern(256 * 1024, 3)));
    model->Offer(handset::kModem.in, Pattern(100, 4));
    machine().RunFor(1);
    usb->Unplug(usbPort);
    machine().RunUntilIdle();
    DWORD n = 0;
    BOOL ok = FALSE;
    EXPECT_TRUE(terminal.Finish(read, &n, &ok, 1000)) << "the read is still out";
    EXPECT_TRUE(terminal.Finish(write, &n, &ok, 1000)) << "the write is still out";
    terminal.Close();
    machine().RunUntilIdle();
    for (const char *driver : {"tx47mdm", "tx47diag", "tx47kmmo", "tx47bus"})
        EXPECT_EQ(pnp->LoadedDriver(driver), nullptr) << driver << " still loaded";
}

}  // namespace
}  // namespace e2e
