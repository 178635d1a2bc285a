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
#include "testkit/machine_test.h"
#include "tx47bus/tx47bus_descriptor.h"
#include "tx47diag/tx47diag_descriptor.h"
#include "tx47kmmo/tx47kmmo_descriptor.h"
#include "um/um.h"
#include "usb/handset_model.h"
#include "usb/hub.h"

#ifndef MAXDWORD
#define MAXDWORD 0xFFFFFFFFu
#endif

namespace diagtest {
namespace {

using sim::usb::HandsetModel;

struct Port {
    const char *driver;
    std::u16string childId;
    std::u16string comName;
    PDRIVER_INITIALIZE entry;
    PDRIVER_ADD_DEVICE addDevice;
    uint8_t in, out;
};

const Port kPorts[] = {
    {"tx47diag", u"USB\\Vid_1234&Pid_47b0&Mi_02", u"COM7", TX47DIAG_DriverEntry, TX47DIAG_AddDevice, 0x83, 0x03},
    {"tx47kmmo", u"USB\\Vid_1234&Pid_47b0&Mi_04", u"COM8", TX47KMMO_DriverEntry, TX47KMMO_AddDevice, 0x84, 0x04},
};

sim::PnpManager *currentPnp = nullptr;
sim::Registry *currentRegistry = nullptr;

// Each port's AddDevice writes its COM name to the child's device key first,
// as the class installer would have.
template <int N>
NTSTATUS AddWithPortName(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo) {
    const std::string key = currentPnp->EnumKey(currentPnp->NodeOf(pdo)) + "\\Device Parameters";
    currentRegistry->CreateKey(key);
    currentRegistry->SetString(key, "PortName", kPorts[N].comName);
    return kPorts[N].addDevice(driver, pdo);
}
template <int N>
NTSTATUS EntryWithPortName(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath) {
    NTSTATUS status = kPorts[N].entry(driver, registryPath);
    if (NT_SUCCESS(status)) driver->DriverExtension->AddDevice = AddWithPortName<N>;
    return status;
}
const PDRIVER_INITIALIZE kEntries[] = {EntryWithPortName<0>, EntryWithPortName<1>};

// One overlapped request with its own manual-reset event.
struct Pending {
    OVERLAPPED ov{};
    Pending() { ov.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr); }
    ~Pending() { CloseHandle(ov.hEvent); }
    Pending(const Pending &) = delete;
    Pending &operator=(const Pending &) = delete;
};

class HandsetPortsTest : public sim::test::MachineTest {
protected:
    void SetUp() override {
        MachineTest::SetUp();
        pnp = &machine().Get<sim::PnpManager>();
        registry = &machine().Get<sim::Registry>();
        usb = &machine().Get<sim::usb::UsbHost>();
        currentPnp = pnp;
        currentRegistry = registry;
        registry->CreateKey("\\Registry\\Machine\\Hardware\\DeviceMap\\SerialComm");
        registry->CreateKey("\\Registry\\Machine\\Software\\Microsoft\\Windows NT\\CurrentVersion\\Ports");
        sim::InstallEntry bus;
        bus.ids = {u"USB\\VID_1234&PID_47B0"};
        bus.service = "tx47bus";
        bus.entry = TX47BUS_DriverEntry;
        bus.description = "Composite handset";
        pnp->Install(bus);
        for (int i = 0; i < 2; ++i) {
            sim::InstallEntry port;
            port.ids = {kPorts[i].childId};
            port.service = kPorts[i].driver;
            port.entry = kEntries[i];
            port.className = "Ports";
            port.description = kPorts[i].driver;
            pnp->Install(port);
        }
        model = std::make_shared<HandsetModel>();
        usbPort = usb->Plug(model);
        machine().RunUntilIdle();
    }
    void TearDown() override {
        for (HANDLE &h : handles)
            if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
        if (usbPort && usbPort->Connected()) {
            usb->Unplug(usbPort);
            machine().RunUntilIdle();
        }
        MachineTest::TearDown();
    }

    sim::DevNode *Child(const std::u16string &id) const {
        if (usbPort == nullptr || usbPort->Node() == nullptr) return nullptr;
        for (sim::DevNode *c : usbPort->Node()->children)
            if (c->present && c->deviceId == id) return c;
        return nullptr;
    }
    HANDLE OpenCom(const Port &p) {
        const std::string name = "\\\\.\\" + std::string(p.comName.begin(), p.comName.end());
        HANDLE h = CreateFileA(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                               FILE_FLAG_OVERLAPPED, nullptr);
        handles.push_back(h);
        return h;
    }
    DWORD Finish(HANDLE com, Pending &p) {
        EXPECT_EQ(WaitForSingleObject(p.ov.hEvent, 5000), DWORD(WAIT_OBJECT_0)) << "the request did not complete";
        DWORD n = 0;
        EXPECT_TRUE(GetOverlappedResult(com, &p.ov, &n, TRUE)) << "error " << GetLastError();
        return n;
    }
    void Write(HANDLE com, const std::string &text) {
        Pending p;
        DWORD n = 0;
        if (!WriteFile(com, text.data(), DWORD(text.size()), &n, &p.ov)) {
            ASSERT_EQ(GetLastError(), DWORD(ERROR_IO_PENDING));
            n = Finish(com, p);
        }
        EXPECT_EQ(n, text.size());
    }
    std::string ReadWhatArrived(HANDLE com) {
        COMSTAT stat;
        DWORD errors = 0xDEAD;
        EXPECT_TRUE(ClearCommError(com, &errors, &stat));
        EXPECT_EQ(errors, 0u);
        if (stat.cbInQue == 0) return {};
        std::vector<char> buffer(stat.cbInQue);
        Pending p;
        DWORD n = 0;
        if (!ReadFile(com, buffer.data(), DWORD(buffer.size()), &n, &p.ov)) {
            EXPECT_EQ(GetLastError(), DWORD(ERROR_IO_PENDING));
            n = Finish(com, p);
        }
        return std::string(buffer.begin(), buffer.begin() + n);
    }
    std::string DeviceReceived(uint8_t endpoint) const {
        const auto bytes = model->OutBytes(endpoint);
        return std::string(bytes.begin(), bytes.end());
    }

    sim::PnpManager *pnp = nullptr;
    sim::Registry *registry = nullptr;
    sim::usb::UsbHost *usb = nullptr;
    sim::usb::UsbPort *usbPort = nullptr;
    std::shared_ptr<HandsetModel> model;
    std::vector<HANDLE> handles;
};

TEST_F(HandsetPortsTest, DiagnosticAndHighSpeedChildrenGetTheirDriversAndComPorts) {
    for (const Port &p : kPorts) {
        SCOPED_TRACE(p.driver);
        sim::DevNode *child = Child(p.childId);
        ASSERT_NE(child, nullptr) << pnp->Tree();
        EXPECT_EQ(child->service, p.driver);
        EXPECT_EQ(child->state, sim::DevNodeState::Started) << std::hex << child->problem << " " << child->problemText;
        PDRIVER_OBJECT driver = pnp->LoadedDriver(p.driver);
        ASSERT_NE(driver, nullptr);
        VORNUSB_DEVICE_EXTENSION *ext = VORNUSB_ExtensionOf(driver->DeviceObject);
        const std::u16string name(ext->DeviceName.Buffer, ext->DeviceName.Length / sizeof(WCHAR));
        EXPECT_EQ(name.rfind(u"\\Device\\" + std::u16string(p.driver, p.driver + 8), 0), 0u);
        EXPECT_EQ(ext->BoundInterfaceClass, &VORNDIAG_InterfaceClass);
        const std::string stem(p.comName.begin(), p.comName.end());
        EXPECT_NE(OpenCom(p), INVALID_HANDLE_VALUE) << stem << " error " << GetLastError();
    }
}

// A terminal session on each port: the line set, a command out, the answer
// waited for and read, the lines as the port reports them.
TEST_F(HandsetPortsTest, TerminalProgramMovesDataThroughEachPort) {
    for (const Port &p : kPorts) {
        SCOPED_TRACE(p.driver);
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
        COMMTIMEOUTS t = {MAXDWORD, 0, 0, 0, 1000};
        ASSERT_TRUE(SetCommTimeouts(com, &t));
        ASSERT_TRUE(SetCommMask(com, EV_RXCHAR));

        Pending wait;
        DWORD events = 0;
        ASSERT_FALSE(WaitCommEvent(com, &events, &wait.ov)) << "nothing has arrived yet";
        ASSERT_EQ(GetLastError(), DWORD(ERROR_IO_PENDING));
        const std::string command = std::string("AT+") + p.driver + "\r";
        Write(com, command);
        EXPECT_EQ(DeviceReceived(p.out), command);
        model->Offer(p.in, std::string("OK ") + p.driver + "\r\n");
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
    EXPECT_EQ(DeviceReceived(kPorts[0].out), "AT+tx47diag\r");
    EXPECT_EQ(DeviceReceived(kPorts[1].out), "AT+tx47kmmo\r");
}

TEST_F(HandsetPortsTest, UnplugWithBothPortsOpenEndsCleanly) {
    HANDLE diag = OpenCom(kPorts[0]);
    HANDLE kmmo = OpenCom(kPorts[1]);
    ASSERT_NE(diag, INVALID_HANDLE_VALUE);
    ASSERT_NE(kmmo, INVALID_HANDLE_VALUE);
    usb->Unplug(usbPort);
    machine().RunUntilIdle();
    Pending p;
    DWORD n = 0;
    char byte = 'x';
    EXPECT_FALSE(WriteFile(diag, &byte, 1, &n, &p.ov) && n == 1) << "a write after removal fails";
    for (HANDLE &h : handles) {
        CloseHandle(h);
        h = INVALID_HANDLE_VALUE;
    }
    machine().RunUntilIdle();
    EXPECT_EQ(pnp->LoadedDriver("tx47diag"), nullptr) << "unloaded after the last close";
}

}  // namespace
}  // namespace diagtest
