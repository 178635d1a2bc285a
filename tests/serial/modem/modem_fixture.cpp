/*
 * Plugs a simulated CDC ACM modem into the serial test environment and lets a test inspect the
 * control requests it received. Tests adjust modemSettings first, because Start builds the model
 * from them; it then plugs the model, may open the port and marks the log. Since and CodesSince
 * read the log from the latest mark on, and SleepAndWake moves the mark between power-down and
 * wake. Configuration builds descriptor sets that can replace the model's own.
 */
#include "tests/serial/modem/modem_fixture.h"

#include "serial/modem/modem_protocol.h"

namespace modemtest {

namespace {

// One entry binds the CDC class to the modem protocol; the all-null entry ends the table.
const VORNUSB_INTERFACE_MATCH_ENTRY kModemTable[] = {
    {&VORNCDC_InterfaceClass, &VORNMODEM_CdcModemProtocol, nullptr, nullptr, nullptr, {}},
    {nullptr, nullptr, nullptr, nullptr, nullptr, {}},
};

}  // namespace

std::array<uint8_t, 16> PaddingGuid() {
    std::array<uint8_t, 16> guid{};
    for (size_t k = 0; k < guid.size(); ++k) guid[k] = VORNMODEM_BytePaddingMdlmId[k];
    return guid;
}

void ModemTest::SetUp() {
    SerialTest::SetUp();
    fwtest::state.descriptor.InterfaceMatchTable = kModemTable;
    UseSerialDispatch();
}

void ModemTest::TearDown() {
    // A test that closes the port itself sets handle to 0. After an unplug it has to close for
    // itself, since nothing is closed here once the port is gone.
    if (handle != 0 && port && port->Connected()) Close(handle);
    SerialTest::TearDown();
}

void ModemTest::Start(std::vector<Value> values, bool open, const Bytes &configuration) {
    modem = std::make_shared<sim::usb::CdcAcmModel>(modemSettings);
    if (!configuration.empty()) modem->ReplaceConfiguration(0, configuration);
    PlugModel(modem, std::move(values));
    ASSERT_TRUE(Started());
    if (open) handle = Open();
    machine().RunFor(10);
    // Set last, so that the requests of the start and the open lie before the mark.
    Mark();
}

Bytes ModemTest::Configuration(const std::function<void(ConfigurationBuilder &)> &commExtras,
                               const std::function<void(ConfigurationBuilder &)> &dataPart) const {
    const sim::usb::CdcAcmSettings &s = modemSettings;
    ConfigurationBuilder b;
    b.Value(1)
        .Interface(s.commInterface, 0, USB_CDC_CLASS_COMMUNICATIONS, USB_CDC_SUBCLASS_ACM, USB_CDC_PROTOCOL_AT_V250)
        .CdcHeader(0x0110)
        .CdcCallManagement(0, s.dataInterface)
        .CdcAcm(s.acmCapabilities)
        .CdcUnion(s.commInterface, {s.dataInterface});
    if (commExtras) commExtras(b);
    b.Endpoint(s.interruptIn, USB_ENDPOINT_TYPE_INTERRUPT, s.interruptMaxPacket, s.interruptInterval);
    if (dataPart) {
        dataPart(b);
    } else {
        b.Interface(s.dataInterface, 0, USB_CDC_CLASS_DATA, 0, 0)
            .Endpoint(s.bulkIn, USB_ENDPOINT_TYPE_BULK, s.bulkMaxPacket)
            .Endpoint(s.bulkOut, USB_ENDPOINT_TYPE_BULK, s.bulkMaxPacket);
    }
    return b.Build();
}

std::vector<Record> ModemTest::Since(uint8_t type) const {
    std::vector<Record> out;
    const auto &log = modem->ControlLog();
    for (size_t i = mark_; i < log.size(); ++i)
        if (log[i].setup.Type() == type) out.push_back(log[i]);
    return out;
}

std::vector<uint8_t> ModemTest::CodesSince(uint8_t type) const {
    std::vector<uint8_t> codes;
    for (const Record &r : Since(type)) codes.push_back(r.setup.bRequest);
    return codes;
}

void ModemTest::SleepAndWake() {
    ASSERT_EQ(pm->Sleep(PowerSystemSleeping3), STATUS_SUCCESS);
    machine().RunUntilIdle();
    Mark();
    pm->Wake();
    machine().RunUntilIdle();
}

}  // namespace modemtest
