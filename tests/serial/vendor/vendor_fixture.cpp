/*
 * Brings a simulated USB serial bridge up behind the driver and reads back what both sides report.
 * Start has to run first: it chooses the match table, installs the driver, plugs the model and may
 * open the port. The query helpers then rely on the bridge and handle it leaves behind.
 */
#include "tests/serial/vendor/vendor_fixture.h"

#include <cstdio>
#include <cstring>
#include <string>

namespace serialtest {

namespace {

const VORNUSB_INTERFACE_MATCH_ENTRY kVendorMatch[] = {
    {&VORNUSB_GenericInterfaceClass, &VORNMODEM_VendorProtocol, VORNMODEM_VendorMatchInterface,
     VORNMODEM_VendorBindInterface, VORNMODEM_VendorUnbindInterface, {}},
    {nullptr, nullptr, nullptr, nullptr, nullptr, {}},
};

}  // namespace

void VendorTest::Start(std::vector<Value> values, bool open) {
    fwtest::state.descriptor.InterfaceMatchTable = kVendorMatch;
    UseSerialDispatch();
    // The test driver installs for one hardware ID; the bridge's own IDs get
    // an entry of their own.
    bridgeSettings.productId = 0x5678;
    // For a vendor ID of 0xABCD the string becomes USB\VID_ABCD&PID_5678; it is plain ASCII, so
    // copying char by char widens it correctly.
    if (bridgeSettings.vendorId != 0x1234) {
        sim::InstallEntry entry;
        char id[32];
        std::snprintf(id, sizeof id, "USB\\VID_%04X&PID_5678", bridgeSettings.vendorId);
        entry.ids = {std::u16string(id, id + std::strlen(id))};
        entry.service = "tx47t";
        entry.entry = fwtest::DriverEntry;
        entry.description = "Serial test function";
        pnp->Install(entry);
    }
    bridge = std::make_shared<sim::usb::Cp210xModel>(bridgeSettings);
    PlugModel(bridge, std::move(values));
    ASSERT_TRUE(Started());
    if (open) handle = Open();
    Settle();
}

void VendorTest::TearDown() {
    // Tests that close the port themselves set the handle to 0, and an unplugged port takes no
    // close.
    if (handle != 0 && port && port->Connected()) Close(handle);
    SerialTest::TearDown();
}

ULONG VendorTest::ModemStatus() {
    ULONG status = 0xDEAD;
    EXPECT_EQ(Ioctl(IOCTL_SERIAL_GET_MODEMSTATUS, nullptr, 0, &status, sizeof status).status, STATUS_SUCCESS);
    return status;
}

ULONG VendorTest::DtrRts() {
    ULONG lines = 0xDEAD;
    EXPECT_EQ(Ioctl(IOCTL_SERIAL_GET_DTRRTS, nullptr, 0, &lines, sizeof lines).status, STATUS_SUCCESS);
    return lines;
}

// Standard requests share the same number range, hence the check on the type.
std::vector<sim::usb::DeviceModel::ControlRecord> VendorTest::Requests(uint8_t request) const {
    std::vector<sim::usb::DeviceModel::ControlRecord> out;
    for (const auto &r : bridge->ControlLog())
        if (r.setup.Type() == BMREQUEST_VENDOR && r.setup.bRequest == request) out.push_back(r);
    return out;
}

}  // namespace serialtest
