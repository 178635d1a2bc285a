// The handset end to end: tx47bus splits it into its children, tx47diag
// and tx47kmmo load on the diagnostic and high-speed children, each port
// appears under its COM name, and a terminal program drives each one
// through the Win32 comm API while the device model answers on the port's
// own bulk endpoints.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "diag/diag.h"
#include "kernel/pnp_manager.h"
#include "sim/registry.h"
#include "tests/e2e/support/handset_install.h"
#include "testkit/comm_terminal.h"
#include "testkit/machine_test.h"
#include "um/um.h"
#include "usb/handset_model.h"
#include "usb/hub.h"

namespace diagtest {
namespace {

using handset::Function;
using sim::usb::HandsetModel;
using Pending = sim::test::Overlapped;

// Drives two ports of a simulated composite handset from the Win32 comm API down to the device
// model's bulk endpoints. The fixture installs the drivers, plugs in the model and runs the
// machine until idle, so a test body starts with the child devices already enumerated. Tests open
// ports through OpenCom, which records each handle for TearDown, and move data with overlapped
// requests that Finish waits for. What the program wrote is read back from the model, and what the
// model offers is read through the port.
class HandsetPortsTest : public sim::test::MachineTest {
protected:
    void SetUp() override {
        MachineTest::SetUp();
        pnp = &machine().Get<sim::PnpManager>();
        registry = &machine().Get<sim::Registry>();
        usb = &machine().Get<sim::usb::UsbHost>();
        // The registry and the drivers have to be in place before the plug, because enumeration
        // looks for each child's driver as the child appears.
        handset::PrepareSerialRegistry(machine());
        handset::Install install;
        install.modem = false;
        handset::InstallDrivers(machine(), install);
        model = std::make_shared<HandsetModel>();
        usbPort = usb->Plug(model);
        machine().RunUntilIdle();
    }
    void TearDown() override {
        // Handles close before the unplug. A failed open, or a handle the test closed itself, is
        // INVALID_HANDLE_VALUE here and is skipped, so nothing is closed twice.
        for (HANDLE &h : handles)
            if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
        if (usbPort && usbPort->Connected()) {
            usb->Unplug(usbPort);
            machine().RunUntilIdle();
        }
        MachineTest::TearDown();
    }

    sim::DevNode *Child(const std::u16string &id) const { return handset::Child(usbPort, id); }
    // Share mode 0 asks for exclusive use of the port. The result is recorded even when the open
    // fails, and the caller checks it.
    HANDLE OpenCom(const Function &p) {
        const std::string name = std::string("\\\\.\\") + p.com;
        HANDLE h = CreateFileA(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                               FILE_FLAG_OVERLAPPED, nullptr);
        handles.push_back(h);
        return h;
    }
    // Waits on the request's event, then takes its final status and byte count. The Pending, and
    // any buffer the request uses, must stay alive until this returns.
    DWORD Finish(HANDLE com, Pending &p) {
        EXPECT_EQ(WaitForSingleObject(p.ov.hEvent, 5000), DWORD(WAIT_OBJECT_0)) << "the request did not complete";
        DWORD n = 0;
        EXPECT_TRUE(GetOverlappedResult(com, &p.ov, &n, TRUE)) << "error " << GetLastError();
        return n;
    }
    void Write(HANDLE com, const std::string &text) {
        Pending p;
        DWORD n = 0;
        // A write that completes at once has already set n; otherwise FALSE with ERROR_IO_PENDING
        // is the normal path and Finish supplies the count.
        if (!WriteFile(com, text.data(), DWORD(text.size()), &n, &p.ov)) {
            ASSERT_EQ(GetLastError(), DWORD(ERROR_IO_PENDING));
            n = Finish(com, p);
        }
        EXPECT_EQ(n, text.size());
    }
    std::string ReadWhatArrived(HANDLE com) {
        COMSTAT stat;
        // A non-zero start value makes the check for 0 fail if the call leaves errors unwritten.
        DWORD errors = 0xDEAD;
        EXPECT_TRUE(ClearCommError(com, &errors, &stat));
        EXPECT_EQ(errors, 0u);
        if (stat.cbInQue == 0) return {};
        // Asking for exactly the queued byte count lets the read finish from what is already
        // there, without waiting for more.
        std::vector<char> buffer(stat.cbInQue);
        Pending p;
        DWORD n = 0;
        if (!ReadFile(com, buffer.data(), DWORD(buffer.size()), &n, &p.ov)) {
            EXPECT_EQ(GetLastError(), DWORD(ERROR_IO_PENDING));
            n = Finish(com, p);
        }
        return std::string(buffer.begin(), buffer.begin() + n);
    }
    std::string DeviceReceived(uint8_t endpoint) const { return handset::Received(*model, endpoint); }

    sim::PnpManager *pnp = nullptr;
    sim::Registry *registry = nullptr;
    sim::usb::UsbHost *usb = nullptr;
    sim::usb::UsbPort *usbPort = nullptr;
    std::shared_ptr<HandsetModel> model;
    std::vector<HANDLE> handles;
};

TEST_F(HandsetPortsTest, DiagnosticAndHighSpeedChildrenGetTheirDriversAndComPorts) {
    for (const Function *f : handset::kSerialPorts) {
        const Function &p = *f;
        SCOPED_TRACE(p.driver);
        sim::DevNode *child = Child(p.childId);
        ASSERT_NE(child, nullptr) << pnp->Tree();
        EXPECT_EQ(child->service, p.driver);
        EXPECT_EQ(child->state, sim::DevNodeState::Started) << std::hex << child->problem << " " << child->problemText;
        PDRIVER_OBJECT driver = pnp->LoadedDriver(p.driver);
        ASSERT_NE(driver, nullptr);
        VORNUSB_DEVICE_EXTENSION *ext = VORNUSB_ExtensionOf(driver->DeviceObject);
        // DeviceName.Length counts bytes, so it is divided by the character size: 32 bytes give 16
        // characters.
        const std::u16string name(ext->DeviceName.Buffer, ext->DeviceName.Length / sizeof(WCHAR));
        // Widens the driver name by copying its 8 characters, which fits tx47diag and tx47kmmo; a
        // name of another length needs this changed. Searching from position 0 accepts only a
        // prefix, so the device name may carry a suffix.
        EXPECT_EQ(name.rfind(u"\\Device\\" + std::u16string(p.driver, p.driver + 8), 0), 0u);
        EXPECT_EQ(ext->BoundInterfaceClass, &VORNDIAG_InterfaceClass);
        EXPECT_NE(OpenCom(p), INVALID_HANDLE_VALUE) << p.com << " error " << GetLastError();
    }
}

// A terminal session on each port: the line set, a command out, the answer
// waited for and read, the lines as the port reports them.
TEST_F(HandsetPortsTest, TerminalProgramMovesDataThroughEachPort) {
    for (const Function *f : handset::kSerialPorts) {
        const Function &p = *f;
        SCOPED_TRACE(p.driver);
        // The handle stays open until TearDown, so the second port is exercised while the first is
        // still open.
        HANDLE com = OpenCom(p);
        ASSERT_NE(com, INVALID_HANDLE_VALUE) << "error " << GetLastError();
        DCB dcb;
        ASSERT_TRUE(GetCommState(com, &dcb)) << "error " << GetLastError();
        dcb.BaudRate = 115200;
        dcb.ByteSize = 8;
        dcb.Parity = NOPARITY;
        dcb.StopBits = ONESTOPBIT;
        dcb.fDtrControl = DTR_CONTROL_ENABLE;
        dcb.fRtsControl = RTS_CONTROL_ENABLE;
        ASSERT_TRUE(SetCommState(com, &dcb)) << "error " << GetLastError();
        // An interval of MAXDWORD with zero read totals makes a read return at once with whatever
        // is buffered; a write gets 1000 ms in total.
        COMMTIMEOUTS t = {MAXDWORD, 0, 0, 0, 1000};
        ASSERT_TRUE(SetCommTimeouts(com, &t));
        ASSERT_TRUE(SetCommMask(com, EV_RXCHAR));

        Pending wait;
        DWORD events = 0;
        // The wait is posted before the command goes out, so it is the arriving answer that
        // completes it. Both events and wait must outlive the request.
        ASSERT_FALSE(WaitCommEvent(com, &events, &wait.ov)) << "nothing has arrived yet";
        ASSERT_EQ(GetLastError(), DWORD(ERROR_IO_PENDING));
        const std::string command = std::string("AT+") + p.driver + "\r";
        Write(com, command);
        EXPECT_EQ(DeviceReceived(p.out), command);
        model->Offer(p.in, std::string("OK ") + p.driver + "\r\n");
        // The byte count is ignored, since a comm wait delivers its result through events.
        Finish(com, wait);
        EXPECT_EQ(events, DWORD(EV_RXCHAR));
        EXPECT_EQ(ReadWhatArrived(com), std::string("OK ") + p.driver + "\r\n");

        DWORD modem = 0;
        ASSERT_TRUE(GetCommModemStatus(com, &modem));
        // The lines; the port raises CTS and DSR itself (what sits below
        // them is the first report's change bits).
        EXPECT_EQ(modem & DWORD(MS_CTS_ON | MS_DSR_ON | MS_RING_ON | MS_RLSD_ON), DWORD(MS_CTS_ON | MS_DSR_ON));
        DCB back;
        ASSERT_TRUE(GetCommState(com, &back));
        EXPECT_EQ(back.BaudRate, 115200u);
        EXPECT_EQ(back.ByteSize, 8);
    }
    // Neither port saw the other's traffic.
    EXPECT_EQ(DeviceReceived(handset::kDiagnostic.out), "AT+tx47diag\r");
    EXPECT_EQ(DeviceReceived(handset::kHighSpeed.out), "AT+tx47kmmo\r");
}

TEST_F(HandsetPortsTest, UnplugWithBothPortsOpenEndsCleanly) {
    HANDLE diag = OpenCom(handset::kDiagnostic);
    HANDLE kmmo = OpenCom(handset::kHighSpeed);
    ASSERT_NE(diag, INVALID_HANDLE_VALUE);
    ASSERT_NE(kmmo, INVALID_HANDLE_VALUE);
    // Both handles are still open here, so the removal has to cope with ports in use.
    usb->Unplug(usbPort);
    machine().RunUntilIdle();
    Pending p;
    DWORD n = 0;
    char byte = 'x';
    EXPECT_FALSE(WriteFile(diag, &byte, 1, &n, &p.ov) && n == 1) << "a write after removal fails";
    // Iterating by reference lets each closed entry be overwritten, which keeps TearDown from
    // closing it again.
    for (HANDLE &h : handles) {
        CloseHandle(h);
        h = INVALID_HANDLE_VALUE;
    }
    // Lets the work set off by the last close run before the driver is looked up.
    machine().RunUntilIdle();
    EXPECT_EQ(pnp->LoadedDriver("tx47diag"), nullptr) << "unloaded after the last close";
}

}  // namespace
}  // namespace diagtest
