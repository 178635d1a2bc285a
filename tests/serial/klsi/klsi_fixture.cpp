#include "tests/serial/klsi/klsi_fixture.h"

#include "tx47mdm/tx47mdm_descriptor.h"

namespace serialtest {

void KlsiTest::Start(std::vector<Value> values, bool open) {
    fwtest::state.descriptor.InterfaceMatchTable = TX47MDM_DriverDescriptor.InterfaceMatchTable;
    UseSerialDispatch();
    chip = std::make_shared<sim::usb::KlsiModel>(chipSettings);
    if (prepareChip) prepareChip(*chip);
    PlugModel(chip, std::move(values));
    if (open && Bound()) OpenPort();
}

bool KlsiTest::Bound() const {
    return ext != nullptr && ext->BoundMatchEntry != nullptr &&
           ext->BoundMatchEntry->FunctionData == &VORNMODEM_KlsiProtocol && Serial() != nullptr &&
           Serial()->Protocol == &VORNMODEM_KlsiProtocol;
}

void KlsiTest::OpenPort() {
    handle = Open();
    machine().RunFor(10);
}

void KlsiTest::ClosePort() {
    Close(handle);
    handle = 0;
    machine().RunFor(10);
}

void KlsiTest::TearDown() {
    if (handle != 0 && port && port->Connected()) Close(handle);
    handle = 0;
    SerialTest::TearDown();
}

void KlsiTest::ReadsReturnAtOnce() {
    SERIAL_TIMEOUTS t{};
    t.ReadIntervalTimeout = 0xFFFFFFFFu;
    ASSERT_EQ(Set(IOCTL_SERIAL_SET_TIMEOUTS, t).status, STATUS_SUCCESS);
}

std::string KlsiTest::ReadAvailable(ULONG length) {
    std::string out(length, '\0');
    const sim::IoResult r = app->Read(handle, out.data(), length);
    EXPECT_EQ(r.status, STATUS_SUCCESS);
    out.resize(r.information);
    return out;
}

size_t KlsiTest::Requests(uint8_t type, uint8_t request) const {
    return chip->ControlLogFor(sim::usb::ControlMatch(type, request)).size();
}

}  // namespace serialtest
