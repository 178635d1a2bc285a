// Setting up the modem COM port for the data-path benchmarks.
#include "modem_port.h"

#include <malloc.h>

#include "kernel/pnp_manager.h"
#include "sim/registry.h"
#include "tests/e2e/support/handset_install.h"
#include "tx47mdm/tx47mdm_descriptor.h"

namespace bench {

namespace {

// The Modem device setup class.
const GUID kModemClass = {0x4D36E96D, 0xE325, 0x11CE, {0xBF, 0xC1, 0x08, 0x00, 0x2B, 0xE1, 0x03, 0x18}};
// The class installer numbers COM ports from COM3 on a machine without any.
constexpr const char *kPortPath = "\\\\.\\COM3";
constexpr const char *kDial = "ATD*99#\r";
constexpr const char *kConnect = "\r\nCONNECT\r\n";
constexpr uint16_t kHighSpeedBulkPacket = 512;

sim::InstallEntry ModemEntry(std::u16string id) {
    sim::InstallEntry entry;
    entry.ids = {std::move(id)};
    entry.service = "tx47mdm";
    entry.entry = TX47MDM_DriverEntry;
    entry.classGuid = kModemClass;
    entry.className = "Modem";
    entry.description = "Benchmark modem";
    entry.assignsComPort = true;
    return entry;
}

}  // namespace

ModemPort::ModemPort(sim::Machine &machine, Fixture fixture) : app(machine), machine_(machine), fixture_(fixture) {
    // The host heap would hand the blocks of every large request back to the
    // kernel and fault them in again on the next (a third of a 64 KB
    // request's time); non-paged pool does neither, so neither does the bench.
    mallopt(M_TRIM_THRESHOLD, 256 << 20);
    mallopt(M_MMAP_THRESHOLD, 32 << 20);
    handset::PrepareSerialRegistry(machine);
    if (fixture == Fixture::CdcAcm)
        InstallDirect();
    else
        InstallOnBus();
    machine.RunUntilIdle();
    if (app.Open(kPortPath, &handle) != STATUS_SUCCESS) {
        error = "the COM port did not open";
        return;
    }
    if (app.DeviceIoControl(handle, IOCTL_SERIAL_SET_DTR, nullptr, 0, nullptr, 0).status != STATUS_SUCCESS ||
        app.DeviceIoControl(handle, IOCTL_SERIAL_SET_RTS, nullptr, 0, nullptr, 0).status != STATUS_SUCCESS) {
        error = "DTR or RTS was refused";
        return;
    }
    // 8N1, as a terminal program sets the line for a binary transfer.
    SERIAL_LINE_CONTROL line = {};
    line.StopBits = STOP_BIT_1;
    line.Parity = NO_PARITY;
    line.WordLength = 8;
    if (app.DeviceIoControl(handle, IOCTL_SERIAL_SET_LINE_CONTROL, &line, sizeof line, nullptr, 0).status !=
        STATUS_SUCCESS) {
        error = "the line control was refused";
        return;
    }
    if (Dial()) ForgetOut();
}

void ModemPort::InstallDirect() {
    machine_.Get<sim::PnpManager>().Install(ModemEntry(u"USB\\VID_1234&PID_5678"));
    sim::usb::CdcAcmSettings settings;
    settings.bulkMaxPacket = kHighSpeedBulkPacket;
    settings.dataMode = sim::usb::CdcAcmSettings::DataMode::Sink;
    settings.keepDataReceived = false;
    settings.connectText = "CONNECT";
    modem_ = std::make_shared<sim::usb::CdcAcmModel>(settings);
    port_ = machine_.Get<sim::usb::UsbHost>().Plug(modem_);
}

// tx47bus on the composite device and tx47mdm on its modem child, as their
// INFs install them; the other children stay without a driver.
void ModemPort::InstallOnBus() {
    handset::Install install;
    install.serialPorts = false;
    handset::InstallDrivers(machine_, install);
    sim::usb::HandsetSettings settings;
    settings.modemBulkMaxPacket = kHighSpeedBulkPacket;
    handset_ = std::make_shared<sim::usb::HandsetModel>(settings);
    port_ = machine_.Get<sim::usb::UsbHost>().Plug(handset_);
}

bool ModemPort::Dial() {
    const std::string dial = kDial;
    if (app.Write(handle, dial.data(), ULONG(dial.size())).status != STATUS_SUCCESS) {
        error = "the dial command was not written";
        return false;
    }
    machine_.RunUntilIdle();
    if (fixture_ == Fixture::CdcAcm) {
        if (!modem_->InDataMode()) {
            error = "the modem did not connect";
            return false;
        }
        // The echo and CONNECT are not data.
        ULONG purge = SERIAL_PURGE_RXCLEAR;
        if (app.DeviceIoControl(handle, IOCTL_SERIAL_PURGE, &purge, sizeof purge, nullptr, 0).status !=
            STATUS_SUCCESS) {
            error = "the purge failed";
            return false;
        }
        return true;
    }
    // The handset's modem answers as its modem function does, without an
    // echo: the application reads the result code, and the call is up.
    const std::string connect = kConnect;
    if (handset_->OutBytes(handset::kModem.out) != sim::usb::Bytes(dial.begin(), dial.end())) {
        error = "the dial command did not reach the handset";
        return false;
    }
    handset_->Offer(handset::kModem.in, connect);
    std::string answer(connect.size(), '\0');
    const sim::IoResult r = app.Read(handle, answer.data(), ULONG(answer.size()));
    if (r.status != STATUS_SUCCESS || answer != connect) {
        error = "the handset's CONNECT did not reach the application";
        return false;
    }
    return true;
}

bool ModemPort::SendFromRemote(const std::string &bytes) {
    if (fixture_ == Fixture::CdcAcm) return modem_->SendFromRemote(bytes);
    // A message ending on a packet boundary ends with a zero-length packet.
    handset_->Offer(handset::kModem.in, bytes, true);
    return port_ && port_->Connected();
}

void ModemPort::ForgetOut() {
    if (modem_) modem_->ClearOut(modem_->Acm().bulkOut);
    if (handset_) handset_->ClearOut(handset::kModem.out);
}

ModemPort::~ModemPort() { Shut(); }

void ModemPort::Shut() {
    if (handle != sim::test::App::kInvalidHandle) app.Close(handle);
    handle = sim::test::App::kInvalidHandle;
    if (port_ && port_->Connected()) machine_.Get<sim::usb::UsbHost>().Unplug(port_);
    port_ = nullptr;
    machine_.RunUntilIdle();
}

std::map<uint32_t, TagUse> PoolByTag(sim::Machine &machine) {
    std::map<uint32_t, TagUse> use;
    for (const auto &kv : machine.PoolLedger().Live()) {
        TagUse &u = use[kv.second.tag];
        u.bytes += kv.second.size;
        ++u.blocks;
    }
    return use;
}

}  // namespace bench
