// Setting up the modem COM port for the data-path benchmarks.
#include "modem_port.h"

#include <malloc.h>

#include "kernel/pnp_manager.h"
#include "sim/registry.h"
#include "tx47mdm/tx47mdm_descriptor.h"

namespace bench {

namespace {

// The Modem device setup class.
const GUID kModemClass = {0x4D36E96D, 0xE325, 0x11CE, {0xBF, 0xC1, 0x08, 0x00, 0x2B, 0xE1, 0x03, 0x18}};
// The class installer numbers COM ports from COM3 on a machine without any.
constexpr const char *kPortPath = "\\\\.\\COM3";
constexpr const char *kDial = "ATD*99#\r";

}  // namespace

ModemPort::ModemPort(sim::Machine &machine, sim::usb::CdcAcmSettings::DataMode mode) : app(machine), machine_(machine) {
    // The host heap would hand the blocks of every large request back to the
    // kernel and fault them in again on the next (a third of a 64 KB
    // request's time); non-paged pool does neither, so neither does the bench.
    mallopt(M_TRIM_THRESHOLD, 256 << 20);
    mallopt(M_MMAP_THRESHOLD, 32 << 20);
    auto &registry = machine.Get<sim::Registry>();
    registry.CreateKey("\\Registry\\Machine\\Hardware\\DeviceMap\\SerialComm");
    registry.CreateKey("\\Registry\\Machine\\Software\\Microsoft\\Windows NT\\CurrentVersion\\Ports");
    sim::InstallEntry entry;
    entry.ids = {u"USB\\VID_1234&PID_5678"};
    entry.service = "tx47mdm";
    entry.entry = TX47MDM_DriverEntry;
    entry.classGuid = kModemClass;
    entry.className = "Modem";
    entry.description = "Benchmark modem";
    entry.assignsComPort = true;
    machine.Get<sim::PnpManager>().Install(entry);

    sim::usb::CdcAcmSettings settings;
    settings.bulkMaxPacket = 512;
    settings.dataMode = mode;
    settings.keepDataReceived = false;
    settings.connectText = "CONNECT";
    modem = std::make_shared<sim::usb::CdcAcmModel>(settings);
    port_ = machine.Get<sim::usb::UsbHost>().Plug(modem);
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
    const std::string dial = kDial;
    if (app.Write(handle, dial.data(), ULONG(dial.size())).status != STATUS_SUCCESS) {
        error = "the dial command was not written";
        return;
    }
    machine.RunUntilIdle();
    if (!modem->InDataMode()) {
        error = "the modem did not connect";
        return;
    }
    // The echo and CONNECT are not data.
    ULONG purge = SERIAL_PURGE_RXCLEAR;
    if (app.DeviceIoControl(handle, IOCTL_SERIAL_PURGE, &purge, sizeof purge, nullptr, 0).status != STATUS_SUCCESS)
        error = "the purge failed";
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
