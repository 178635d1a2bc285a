// tx47diag and tx47kmmo on the simulated machine: the real driver of the
// build a test names, installed for a scripted device whose configuration
// the test builds, with driver-key values written before its AddDevice.
// Each case runs for both builds.
#pragma once

#include <array>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "diag/diag.h"
#include "kernel/pnp_manager.h"
#include "kernel/power_manager.h"
#include "serial/state/serial_state.h"
#include "testkit/app.h"
#include "testkit/machine_test.h"
#include "usb/descriptor_builder.h"
#include "usb/device_model.h"
#include "usb/hub.h"

namespace diagtest {

using Mdlm = std::array<uint8_t, 16>;

struct Build {
    const char *name;  // "tx47diag"
    PDRIVER_INITIALIZE entry;
    PDRIVER_ADD_DEVICE addDevice;
    Mdlm identifier;  // what its probe requires
    Mdlm other;       // the other build's
};
extern const Build kDiagBuild;
extern const Build kKmmoBuild;
std::string BuildName(const ::testing::TestParamInfo<const Build *> &info);

// Interface numbers of the function Function() builds.
constexpr uint8_t kControl = 0, kData = 1;
constexpr uint8_t kInEndpoint = 0x81, kOutEndpoint = 0x02, kNotifyEndpoint = 0x83;

// An MDLM function as the handset has it: communication interface with
// Header, MDLM and Union, an interrupt endpoint, and a data interface with
// the bulk pair.
sim::usb::Bytes Function(const Mdlm &identifier, uint16_t packetSize = 64);

class DiagTest : public sim::test::MachineTest, public ::testing::WithParamInterface<const Build *> {
protected:
    void SetUp() override;
    void TearDown() override;

    const Build &B() const { return *build; }
    // Installs the build for the device, plugs it with `configuration` and
    // runs until idle; `values` go to the driver key before AddDevice.
    void Plug(sim::usb::Bytes configuration, std::vector<std::pair<std::string, uint32_t>> values = {});
    bool Started() const;
    NTSTATUS Problem() const;
    VORNMODEM_SERIAL_STATE *Serial() const { return ext ? (VORNMODEM_SERIAL_STATE *)ext->FunctionContext : nullptr; }
    const VORNDIAG_FUNCTION_RECORD *Record() const {
        return ext ? (const VORNDIAG_FUNCTION_RECORD *)ext->ClassInstance : nullptr;
    }
    std::u16string DeviceName() const;

    sim::test::App::Handle Open(NTSTATUS expected = STATUS_SUCCESS);
    void Close(sim::test::App::Handle handle);
    sim::IoResult Ioctl(ULONG code, const void *in, ULONG inLength, void *out = nullptr, ULONG outLength = 0) {
        return app->DeviceIoControl(handle, code, in, inLength, out, outLength);
    }
    size_t LiveBlocks();

    // The build under test: the test's parameter, unless code that runs
    // the fixture outside a test named one before SetUp.
    const Build *build = nullptr;
    std::shared_ptr<sim::usb::ScriptedDevice> model;
    sim::usb::UsbHost *usb = nullptr;
    sim::PnpManager *pnp = nullptr;
    sim::PowerManager *pm = nullptr;
    sim::usb::UsbPort *port = nullptr;
    std::unique_ptr<sim::test::App> app;
    PDEVICE_OBJECT fdo = nullptr;
    VORNUSB_DEVICE_EXTENSION *ext = nullptr;
    sim::test::App::Handle handle = 0;
};

}  // namespace diagtest
