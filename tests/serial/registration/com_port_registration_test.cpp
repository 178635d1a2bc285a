// COM port registration at device add and its withdrawal, over the contents
// of the device's keys, the system version code and the companion library's
// lookups: the DOS link, the Ports defaults, the SERIALCOMM entry and the
// COM-port interface.
#include <gtest/gtest.h>

#include "serial/registration/com_port_registration.h"
#include "tests/serial/support/serial_fixture.h"

namespace serialtest {
namespace {

const std::string kSerialComm = "\\Registry\\Machine\\Hardware\\DeviceMap\\SerialComm";
const std::string kPorts = "\\Registry\\Machine\\Software\\Microsoft\\Windows NT\\CurrentVersion\\Ports";

std::string Narrow(const std::u16string &text) { return std::string(text.begin(), text.end()); }

class ComPortTest : public SerialTest {
protected:
    void SetUp() override {
        SerialTest::SetUp();
        io = &machine().Get<sim::IoManager>();
        // Every installed system has both keys.
        registry->CreateKey(kSerialComm);
        registry->CreateKey(kPorts);
    }
    void PlugWith(std::vector<Value> device, std::vector<Value> driver = {}) {
        deviceValues = std::move(device);
        Plug(std::move(driver));
        ASSERT_TRUE(Started());
        deviceName = DeviceName();
    }
    std::optional<std::u16string> SerialCommEntry() const {
        return registry->GetString(kSerialComm, Narrow(deviceName));
    }
    std::vector<std::u16string> ComInterfaces(bool includeDisabled = false) const {
        return io->DeviceInterfaces(VORNMODEM_ComPortInterfaceGuid, nullptr, includeDisabled);
    }
    std::u16string LinkOf(const std::u16string &name) const { return io->LinkTarget(u"\\DosDevices\\" + name); }
    void Remove() {
        usb->Unplug(port);
        machine().RunUntilIdle();
    }
    sim::IoManager *io = nullptr;
    std::u16string deviceName;
};

// The installer's first plug: COM7 at 9600,E,8,2 with the override present.
TEST_F(ComPortTest, PortNameWithDefaults) {
    PlugWith({Text("PortName", u"COM7")}, {Dword("OverrideDefaultPortSettings", 0), Dword("InitialBaudRate", 9600),
                                           Text("InitialLineControl", u"8E2")});
    const auto ports = registry->GetValue(kPorts, "COM7:");
    ASSERT_TRUE(ports.has_value());
    EXPECT_EQ(ports->type, (uint32_t)REG_SZ);
    const std::u16string text = u"9600,E,8,2";
    EXPECT_EQ(ports->data.size(), (text.size() + 1) * sizeof(char16_t)) << "stored with its terminator";
    EXPECT_EQ(registry->GetString(kPorts, "COM7:"), text);
    EXPECT_FALSE(registry->GetValue(pnp->DriverKey(port->Node()), "OverrideDefaultPortSettings").has_value());
    EXPECT_EQ(LinkOf(u"COM7"), deviceName);
    EXPECT_EQ(SerialCommEntry(), std::u16string(u"COM7"));
    EXPECT_EQ(ComInterfaces().size(), 1u);

    Remove();
    EXPECT_TRUE(LinkOf(u"COM7").empty());
    EXPECT_FALSE(SerialCommEntry().has_value());
    EXPECT_TRUE(ComInterfaces().empty());
    // The defaults stay for the Ports applet.
    EXPECT_TRUE(registry->GetValue(kPorts, "COM7:").has_value());
}

struct NameCase {
    const char *name;
    std::vector<Value> device;
    std::vector<Value> driver;
    std::u16string port;      // the DOS name made, or empty
    std::u16string serialComm;  // the entry's data
    std::u16string ports;     // the Ports value's data, or empty for none
    bool overrideLeft;
};

class PortNameTest : public ComPortTest, public ::testing::WithParamInterface<NameCase> {};

TEST_P(PortNameTest, Registers) {
    const NameCase &c = GetParam();
    PlugWith(c.device, c.driver);
    if (!c.port.empty()) {
        EXPECT_EQ(LinkOf(c.port), deviceName);
    }
    EXPECT_EQ(SerialCommEntry(), c.serialComm);
    const auto ports = registry->GetString(kPorts, Narrow(c.port) + ":");
    if (c.ports.empty()) {
        EXPECT_FALSE(ports.has_value());
    } else {
        EXPECT_EQ(ports, c.ports);
    }
    EXPECT_EQ(registry->GetValue(pnp->DriverKey(port->Node()), "OverrideDefaultPortSettings").has_value(),
              c.overrideLeft);
    EXPECT_EQ(ComInterfaces().size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Table, PortNameTest,
    ::testing::Values(
        NameCase{"identifier_only", {Text("Identifier", u"COM9")}, {Dword("OverrideDefaultPortSettings", 1)},
                 u"COM9", u"COM9", u"1200,N,7,1", false},
        NameCase{"port_name_first", {Text("PortName", u"COM3"), Text("Identifier", u"COM9")}, {}, u"COM3", u"COM3",
                 u"", false},
        NameCase{"one_and_a_half_stop_bits",
                 {Text("PortName", u"COM5")},
                 {Dword("OverrideDefaultPortSettings", 0), Text("InitialLineControl", u"7O1.5")},
                 u"COM5", u"COM5", u"1200,O,7,1.5", false},
        NameCase{"one_stop_bit_space_parity",
                 {Text("PortName", u"COM6")},
                 {Dword("OverrideDefaultPortSettings", 0), Text("InitialLineControl", u"5S1")},
                 u"COM6", u"COM6", u"1200,S,5,1", false},
        NameCase{"no_name", {}, {Dword("OverrideDefaultPortSettings", 0)}, u"", u"tx47t1", u"", true}),
    [](const ::testing::TestParamInfo<NameCase> &info) { return std::string(info.param.name); });

// The serial settings table reads the same value name, so an override of
// the wrong type fails the device add before any registration.
TEST_F(ComPortTest, OverrideOfTheWrongTypeFailsTheAdd) {
    deviceValues = {Text("PortName", u"COM4")};
    Plug({Text("OverrideDefaultPortSettings", u"1")});
    EXPECT_FALSE(Started());
    EXPECT_TRUE(LinkOf(u"COM4").empty());
    EXPECT_TRUE(registry->ValueNames(kSerialComm).empty());
    EXPECT_TRUE(registry->ValueNames(kPorts).empty());
}

// A name that could reach another object or key registers nothing: no
// link, no defaults, no device-map entry, no interface.
class UnsafeNameTest : public ComPortTest, public ::testing::WithParamInterface<std::u16string> {};

TEST_P(UnsafeNameTest, Refused) {
    PlugWith({Text("PortName", GetParam())}, {Dword("OverrideDefaultPortSettings", 0)});
    EXPECT_FALSE(SerialCommEntry().has_value());
    EXPECT_TRUE(registry->ValueNames(kPorts).empty());
    EXPECT_TRUE(ComInterfaces(true).empty());
    EXPECT_TRUE(registry->GetValue(pnp->DriverKey(port->Node()), "OverrideDefaultPortSettings").has_value());
    EXPECT_TRUE(LinkOf(u"tx47t1").empty());
    Remove();
}

INSTANTIATE_TEST_SUITE_P(Table, UnsafeNameTest,
                         ::testing::Values(u"COM1\\..\\Device", u"..\\Global", u"a/b", u"C:", u"..", u".", u"",
                                           u"COM 1", u"COM\t1", u"COM1..", std::u16string(33, u'A')));

TEST_F(ComPortTest, LongestPlainNameAccepted) {
    const std::u16string name(32, u'A');
    PlugWith({Text("PortName", name)});
    EXPECT_EQ(LinkOf(name), deviceName);
    EXPECT_EQ(SerialCommEntry(), name);
}

// A DOS name another device owns is not ours to delete.
TEST_F(ComPortTest, ForeignLinkSurvivesOurRemoval) {
    UNICODE_STRING link, target;
    RtlInitUnicodeString(&link, u"\\DosDevices\\COM7");
    RtlInitUnicodeString(&target, u"\\Device\\Other0");
    ASSERT_EQ(IoCreateSymbolicLink(&link, &target), STATUS_SUCCESS);
    PlugWith({Text("PortName", u"COM7")});
    EXPECT_EQ(LinkOf(u"COM7"), u"\\Device\\Other0");
    Remove();
    EXPECT_EQ(LinkOf(u"COM7"), u"\\Device\\Other0");
    IoDeleteSymbolicLink(&link);
}

// The oldest and the 98 families have none of this; unregistration still
// looks for an entry named by the device name's last part.
TEST_F(ComPortTest, NothingBeforeTheNtFamily) {
    SetVersion(3);
    registry->SetString(kSerialComm, "tx47t0", u"COMX");
    PlugWith({Text("PortName", u"COM7")}, {Dword("OverrideDefaultPortSettings", 0)});
    EXPECT_TRUE(LinkOf(u"COM7").empty());
    EXPECT_FALSE(SerialCommEntry().has_value());
    EXPECT_TRUE(registry->ValueNames(kPorts).empty());
    EXPECT_TRUE(ComInterfaces(true).empty());
    Remove();
    EXPECT_FALSE(registry->GetValue(kSerialComm, "tx47t0").has_value());
}

// Registration switched off: only the device's own link; removal leaves the
// device map alone.
TEST_F(ComPortTest, RegistrationDisabled) {
    registry->SetString(kSerialComm, "\\Device\\tx47t0", u"COMX");
    PlugWith({Text("PortName", u"COM7")}, {Dword("DisableCommPortRegistration", 1)});
    EXPECT_TRUE(LinkOf(u"COM7").empty());
    EXPECT_EQ(LinkOf(u"tx47t1"), deviceName);
    EXPECT_EQ(SerialCommEntry(), std::u16string(u"COMX"));
    EXPECT_TRUE(ComInterfaces(true).empty());
    Remove();
    EXPECT_TRUE(LinkOf(u"tx47t1").empty());
    EXPECT_EQ(SerialCommEntry(), std::u16string(u"COMX"));
}

// Without the interface routines the registration is skipped.
TEST_F(ComPortTest, MissingCompanionLookup) {
    companion->settings.failLookups = {"IoSetDeviceInterfaceState"};
    PlugWith({Text("PortName", u"COM7")});
    EXPECT_TRUE(LinkOf(u"COM7").empty());
    EXPECT_FALSE(SerialCommEntry().has_value());
    EXPECT_TRUE(ComInterfaces(true).empty());
    Remove();
}

// A second unregistration finds nothing: it reports the failed delete and
// changes nothing.
TEST_F(ComPortTest, UnregisterTwice) {
    PlugWith({Text("PortName", u"COM7")});
    EXPECT_EQ(VORNMODEM_UnregisterComPort(fdo), STATUS_SUCCESS);
    EXPECT_FALSE(SerialCommEntry().has_value());
    EXPECT_TRUE(ComInterfaces().empty());
    EXPECT_EQ(ext->ComPortInterfaceName.Buffer, nullptr);
    EXPECT_EQ(VORNMODEM_UnregisterComPort(fdo), STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_EQ(LinkOf(u"COM7"), deviceName) << "the link goes with the device's names";
    Remove();
    EXPECT_TRUE(LinkOf(u"COM7").empty());
}

// Surprise removal withdraws the interface and the link; the entry stays
// until the removal.
TEST_F(ComPortTest, SurpriseRemovalKeepsTheEntryUntilRemoval) {
    PlugWith({Text("PortName", u"COM7")});
    sim::test::App::Handle h = Open();
    usb->Unplug(port);
    machine().RunUntilIdle();
    EXPECT_TRUE(LinkOf(u"COM7").empty());
    EXPECT_TRUE(ComInterfaces().empty());
    EXPECT_EQ(SerialCommEntry(), std::u16string(u"COM7"));
    Close(h);
    machine().RunUntilIdle();
    EXPECT_FALSE(SerialCommEntry().has_value());
}

}  // namespace
}  // namespace serialtest
