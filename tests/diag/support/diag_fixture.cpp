/*
 * Puts the driver of one build on a simulated machine and gives tests a device to open. SetUp
 * fetches the machine's services, Plug installs the driver and connects a scripted device, and
 * Open and Close work on the name that device was given. Registry values travel through a
 * file-level record, because the driver callbacks that need them take no context argument. SetUp
 * must therefore come before Plug, and Plug before anything that uses the device.
 */
#include "tests/diag/support/diag_fixture.h"

#include <cstdio>
#include <cstring>

#include "sim/registry.h"
#include "tx47diag/tx47diag_descriptor.h"
#include "tx47kmmo/tx47kmmo_descriptor.h"
#include "usb/handset_model.h"

namespace diagtest {

namespace {

struct Shared {
    const Build *build = nullptr;
    std::vector<std::pair<std::string, uint32_t>> values;
    sim::PnpManager *pnp = nullptr;
    sim::Registry *registry = nullptr;
};
Shared shared;

// By now the device node has a driver key, and the build's own AddDevice has not yet read it, so
// this is the moment to write the values.
NTSTATUS TestAddDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo) {
    const std::string key = shared.pnp->DriverKey(shared.pnp->NodeOf(pdo));
    for (const auto &v : shared.values) shared.registry->SetDword(key, v.first, v.second);
    return shared.build->addDevice(driver, pdo);
}

// The build's own DriverEntry, with the test's AddDevice in front of its own.
NTSTATUS TestDriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath) {
    // The real entry goes first because it sets its own AddDevice, which is then replaced. After a
    // failure nothing is touched.
    NTSTATUS status = shared.build->entry(driver, registryPath);
    if (NT_SUCCESS(status)) driver->DriverExtension->AddDevice = TestAddDevice;
    return status;
}

std::u16string HardwareId(const sim::usb::DeviceModel &model) {
    const auto &d = model.DeviceDescriptor();
    char text[64];
    // The IDs are little-endian at offsets 8 and 10 of the device descriptor: 34 12 and D0 47 give
    // USB\VID_1234&PID_47D0.
    snprintf(text, sizeof text, "USB\\VID_%04X&PID_%04X", unsigned(d[8] | d[9] << 8), unsigned(d[10] | d[11] << 8));
    return std::u16string(text, text + strlen(text));
}

}  // namespace

const Build kDiagBuild = {"tx47diag", TX47DIAG_DriverEntry, TX47DIAG_AddDevice, sim::usb::kDiagnosticMdlmId,
                          sim::usb::kHighSpeedMdlmId};
const Build kKmmoBuild = {"tx47kmmo", TX47KMMO_DriverEntry, TX47KMMO_AddDevice, sim::usb::kHighSpeedMdlmId,
                          sim::usb::kDiagnosticMdlmId};

std::string BuildName(const ::testing::TestParamInfo<const Build *> &info) { return info.param->name; }

sim::usb::Bytes Function(const Mdlm &identifier, uint16_t packetSize) {
    sim::usb::ConfigurationBuilder b;
    b.Interface(kControl, 0, 0x02, 0x0A, 0)
        .CdcHeader()
        .CdcMdlm(identifier)
        .CdcUnion(kControl, {kData})
        .Endpoint(kNotifyEndpoint, USB_ENDPOINT_TYPE_INTERRUPT, 16, 16)
        .Interface(kData, 0, 0x0A, 0, 0)
        .Endpoint(kInEndpoint, USB_ENDPOINT_TYPE_BULK, packetSize)
        .Endpoint(kOutEndpoint, USB_ENDPOINT_TYPE_BULK, packetSize);
    return b.Build();
}

void DiagTest::SetUp() {
    MachineTest::SetUp();
    // Drops the values and service pointers of the machine before, which no longer exists when a
    // test sets up twice.
    shared = Shared();
    // GetParam is valid only inside a parameterized test, so it is not called when a build was
    // named beforehand.
    if (build == nullptr) build = GetParam();
    shared.build = build;
    usb = &machine().Get<sim::usb::UsbHost>();
    pnp = &machine().Get<sim::PnpManager>();
    pm = &machine().Get<sim::PowerManager>();
    shared.pnp = pnp;
    shared.registry = &machine().Get<sim::Registry>();
    app = std::make_unique<sim::test::App>(machine());
}

void DiagTest::TearDown() {
    // The order matters: handle, then device, then the program, and the machine they all run on
    // last.
    if (handle != 0 && port && port->Connected()) Close(handle);
    if (port && port->Connected()) {
        usb->Unplug(port);
        machine().RunUntilIdle();
    }
    app.reset();
    MachineTest::TearDown();
}

void DiagTest::Plug(sim::usb::Bytes configuration, std::vector<std::pair<std::string, uint32_t>> values) {
    // Stored before the plug, since AddDevice runs while the machine works through the arrival
    // below.
    shared.values = std::move(values);
    model = std::make_shared<sim::usb::ScriptedDevice>();
    model->SetDeviceDescriptor(sim::usb::DeviceDescriptorBuilder().Ids(0x1234, 0x47D0).Build());
    model->AddConfiguration(std::move(configuration));
    sim::InstallEntry entry;
    entry.ids = {HardwareId(*model)};
    entry.service = B().name;
    entry.entry = TestDriverEntry;
    entry.description = "Diagnostic port test";
    pnp->Install(entry);
    port = usb->Plug(model);
    machine().RunUntilIdle();
    PDRIVER_OBJECT driver = pnp->LoadedDriver(B().name);
    // Both pointers stay null when the driver did not load, and Serial() and Record() then return
    // null as well.
    fdo = driver != nullptr ? driver->DeviceObject : nullptr;
    ext = fdo != nullptr ? VORNUSB_ExtensionOf(fdo) : nullptr;
}

bool DiagTest::Started() const { return port && port->Node() && port->Node()->state == sim::DevNodeState::Started; }

NTSTATUS DiagTest::Problem() const { return port && port->Node() ? port->Node()->problem : STATUS_SUCCESS; }

std::u16string DiagTest::DeviceName() const {
    // Length counts bytes, not characters, and a UNICODE_STRING need not end in a zero. `ext` must
    // not be null here.
    return std::u16string(ext->DeviceName.Buffer, ext->DeviceName.Length / sizeof(WCHAR));
}

sim::test::App::Handle DiagTest::Open(NTSTATUS expected) {
    sim::test::App::Handle h = 0;
    EXPECT_EQ(app->Open(DeviceName(), &h, {}), expected) << "open of the device name";
    // The handle is only returned; a test that wants Ioctl and TearDown to use it assigns it to
    // `handle`.
    return NT_SUCCESS(expected) ? h : 0;
}

void DiagTest::Close(sim::test::App::Handle h) {
    EXPECT_EQ(app->Close(h), STATUS_SUCCESS);
    // Forgotten here so that TearDown does not close it a second time.
    if (h == handle) handle = 0;
    machine().RunUntilIdle();
}

size_t DiagTest::LiveBlocks() {
    sim::Pool &pool = machine().PoolLedger();
    return pool.LiveCount(VORNUSB_TAG_GENERAL);
}

}  // namespace diagtest
