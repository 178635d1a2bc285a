/*
 * Runs the bus driver on a simulated machine, with a test AddDevice in front of its own that first
 * writes the preset registry values under the device's driver key and then calls an optional hook.
 * Presets and hook must therefore be set before Plug, which installs the driver, connects the
 * model and runs the machine until idle. An optional filter below the driver records the control
 * requests it sends down. Driver callbacks have no pointer to the fixture, so both sides meet in
 * one file-level state that SetUp replaces for each test.
 */
#include "tests/bus/support/bus_fixture.h"

#include <cstdio>
#include <cstring>

#include <gtest/gtest.h>

#include "sim/registry.h"
#include "tx47bus/tx47bus_descriptor.h"

namespace bustest {

namespace {

// What the driver callbacks and the fixture share. The two pointers are borrowed from the current
// test's machine and are set again in SetUp.
struct Shared {
    std::vector<PresetValue> values;
    std::function<void(PDEVICE_OBJECT)> beforeAdd;
    std::vector<Seen> seen;
    sim::PnpManager *pnp = nullptr;
    sim::Registry *registry = nullptr;
    // One-shot: FilterPnp clears it when it holds back a remove request.
    bool holdRemove = false;
};
Shared shared;

NTSTATUS TestAddDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo) {
    const std::string key = shared.pnp->DriverKey(shared.pnp->NodeOf(pdo));
    for (const PresetValue &v : shared.values) {
        // The last backslash parts key from value name: "Scenarios\Scenario_2\DeviceStartCommand"
        // sets DeviceStartCommand in the subkey "Scenarios\Scenario_2". A path without a backslash
        // sets a value in the driver key itself.
        const size_t split = v.path.rfind('\\');
        const std::string path = split == std::string::npos ? key : key + "\\" + v.path.substr(0, split);
        const std::string name = split == std::string::npos ? v.path : v.path.substr(split + 1);
        shared.registry->CreateKey(path);
        shared.registry->SetValue(path, name, v.type, v.data);
    }
    // Runs after the values are written, so a hook can still change them before the driver sees
    // the device.
    if (shared.beforeAdd) shared.beforeAdd(pdo);
    return TX47BUS_AddDevice(driver, pdo);
}

// The real DriverEntry, with the test's AddDevice in front of the driver's.
NTSTATUS TestDriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath) {
    // The real entry goes first because it fills in the driver object; replacing AddDevice before
    // it could be overwritten.
    NTSTATUS status = TX47BUS_DriverEntry(driver, registryPath);
    if (NT_SUCCESS(status)) driver->DriverExtension->AddDevice = TestAddDevice;
    return status;
}

// ---- the recording filter ----

PDEVICE_OBJECT Lower(PDEVICE_OBJECT filter) { return *(PDEVICE_OBJECT *)filter->DeviceExtension; }

// Skipping the stack location hands the lower driver the same parameters. The filter sets no
// completion routine and must not touch the IRP after the call.
NTSTATUS PassDown(PDEVICE_OBJECT filter, PIRP irp) {
    IoSkipCurrentIrpStackLocation(irp);
    return IoCallDriver(Lower(filter), irp);
}

// Everything is copied before the IRP goes down, as it may be completed and freed by the time the
// call returns. Argument1 and the control code fields overlay each other in one union, so the
// major code decides which are meaningful. Buffers are kept as pointers, not contents.
NTSTATUS Record(PDEVICE_OBJECT filter, PIRP irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    Seen s;
    s.major = stack->MajorFunction;
    s.code = stack->Parameters.DeviceIoControl.IoControlCode;
    s.argument1 = stack->Parameters.Others.Argument1;
    s.systemBuffer = irp->AssociatedIrp.SystemBuffer;
    s.inputLength = stack->Parameters.DeviceIoControl.InputBufferLength;
    s.outputLength = stack->Parameters.DeviceIoControl.OutputBufferLength;
    shared.seen.push_back(s);
    return PassDown(filter, irp);
}

NTSTATUS FilterPower(PDEVICE_OBJECT filter, PIRP irp) {
    // Has to come while the current stack location is still this driver's, so before the skip.
    PoStartNextPowerIrp(irp);
    IoSkipCurrentIrpStackLocation(irp);
    return PoCallDriver(Lower(filter), irp);
}

NTSTATUS FilterPnp(PDEVICE_OBJECT filter, PIRP irp) {
    PDEVICE_OBJECT lower = Lower(filter);
    // Read up front, because the IRP may be gone once it has been passed down.
    const bool remove = IoGetCurrentIrpStackLocation(irp)->MinorFunction == IRP_MN_REMOVE_DEVICE;
    // A held remove is completed here with success, and the drivers below never see it. The filter
    // stays attached, so that a later remove can pass through and take it down.
    if (remove && shared.holdRemove) {
        shared.holdRemove = false;
        irp->IoStatus.Status = STATUS_SUCCESS;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        return STATUS_SUCCESS;
    }
    IoSkipCurrentIrpStackLocation(irp);
    NTSTATUS status = IoCallDriver(lower, irp);
    if (remove) {
        // Only after the lower drivers have handled the remove does the filter leave the stack and
        // delete itself.
        IoDetachDevice(lower);
        IoDeleteDevice(filter);
    }
    return status;
}

NTSTATUS FilterAdd(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo) {
    PDEVICE_OBJECT device = nullptr;
    // The extension holds a single pointer, the device below, which Lower reads back.
    NTSTATUS status = IoCreateDevice(driver, sizeof(PVOID), nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &device);
    if (!NT_SUCCESS(status)) return status;
    *(PDEVICE_OBJECT *)device->DeviceExtension = IoAttachDeviceToDeviceStack(device, pdo);
    device->Flags |= DO_POWER_PAGABLE;
    // A device created outside DriverEntry must clear this flag itself, or nothing can attach
    // above it.
    device->Flags &= ~DO_DEVICE_INITIALIZING;
    return STATUS_SUCCESS;
}

NTSTATUS FilterEntry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
    // Every slot is filled first, then the special ones are overwritten; the other order would
    // lose them.
    for (int major = 0; major <= IRP_MJ_MAXIMUM_FUNCTION; ++major) driver->MajorFunction[major] = PassDown;
    driver->MajorFunction[IRP_MJ_DEVICE_CONTROL] = Record;
    driver->MajorFunction[IRP_MJ_INTERNAL_DEVICE_CONTROL] = Record;
    driver->MajorFunction[IRP_MJ_POWER] = FilterPower;
    driver->MajorFunction[IRP_MJ_PNP] = FilterPnp;
    driver->DriverExtension->AddDevice = FilterAdd;
    return STATUS_SUCCESS;
}

// Vendor and product IDs are little-endian at bytes 8 and 10 of the device descriptor: 0x34, 0x12
// prints as 1234.
std::u16string HardwareId(const sim::usb::DeviceModel &model) {
    const auto &d = model.DeviceDescriptor();
    char text[64];
    snprintf(text, sizeof text, "USB\\VID_%04X&PID_%04X", unsigned(d[8] | d[9] << 8), unsigned(d[10] | d[11] << 8));
    return std::u16string(text, text + strlen(text));
}

}  // namespace

void BusTest::SetUp() {
    // Must come first: it prepares the machine that the lines below query.
    MachineTest::SetUp();
    shared = Shared();
    usb = &machine().Get<sim::usb::UsbHost>();
    pnp = &machine().Get<sim::PnpManager>();
    shared.pnp = pnp;
    shared.registry = &machine().Get<sim::Registry>();
}

void BusTest::TearDown() {
    // Unplugging while the machine still exists lets the driver go through its removal.
    Unplug();
    MachineTest::TearDown();
}

void BusTest::PresetDword(const std::string &path, uint32_t value) {
    // Stored little-endian: 0x12345 becomes 45 23 01 00.
    shared.values.push_back({path, REG_DWORD,
                             {uint8_t(value), uint8_t(value >> 8), uint8_t(value >> 16), uint8_t(value >> 24)}});
}

void BusTest::PresetBinary(const std::string &path, std::vector<uint8_t> bytes) {
    shared.values.push_back({path, REG_BINARY, std::move(bytes)});
}

// Writes UTF-16LE with a terminator, so "ab" takes 6 bytes. Each char becomes one unit, which fits
// ASCII only.
void BusTest::PresetString(const std::string &path, const std::string &text, uint32_t type) {
    std::vector<uint8_t> bytes;
    for (char c : text) {
        bytes.push_back(uint8_t(c));
        bytes.push_back(0);
    }
    bytes.push_back(0);
    bytes.push_back(0);
    shared.values.push_back({path, type, std::move(bytes)});
}

void BusTest::PresetRaw(PresetValue value) { shared.values.push_back(std::move(value)); }

// Takes effect only if the device was plugged in with the filter.
void HoldNextRemoveAtFilter() { shared.holdRemove = true; }

VORNBUS_FUNCTION *FunctionOfInterface(VORNBUS_BUS_CONTEXT *context, ULONG number) {
    if (context == nullptr || context->Functions == nullptr) return nullptr;
    return VORNBUS_FindTopLevelRecord(context->Functions, number);
}

// Cuts each unit to a char, so only ASCII survives.
std::string Narrow(const std::u16string &s) { return std::string(s.begin(), s.end()); }

void BusTest::BeforeAdd(std::function<void(PDEVICE_OBJECT)> hook) { shared.beforeAdd = std::move(hook); }

void BusTest::Plug(std::shared_ptr<sim::usb::DeviceModel> model, bool withFilter) {
    if (withFilter) {
        sim::InstallEntry filter;
        filter.service = "tx47rec";
        filter.entry = FilterEntry;
        pnp->Install(filter);
    }
    sim::InstallEntry entry;
    // The ID is taken from the model here, before the model is moved into the host below.
    entry.ids = {HardwareId(*model)};
    entry.service = "tx47bus";
    entry.entry = TestDriverEntry;
    entry.description = "Composite bus test";
    if (withFilter) entry.lowerFilters = {"tx47rec"};
    pnp->Install(entry);
    port = usb->Plug(std::move(model));
    machine().RunUntilIdle();
}

void BusTest::Unplug() {
    // Does nothing if no device is connected, so TearDown can call it after a test that unplugged
    // its own.
    if (port && port->Connected()) {
        usb->Unplug(port);
        machine().RunUntilIdle();
    }
}

bool BusTest::Started() const { return port && port->Node() && port->Node()->state == sim::DevNodeState::Started; }

// STATUS_SUCCESS also comes back when there is no node, so it does not prove a start; Started
// does.
NTSTATUS BusTest::Problem() const { return port && port->Node() ? port->Node()->problem : STATUS_SUCCESS; }

PDEVICE_OBJECT BusTest::Fdo() const {
    PDRIVER_OBJECT driver = pnp->LoadedDriver("tx47bus");
    if (driver == nullptr) return nullptr;
    // The driver's children are on its device list too; they have no descriptor.
    PDEVICE_OBJECT found = nullptr;
    // The list is walked to its end, so with several matches the last one is returned.
    for (PDEVICE_OBJECT d = driver->DeviceObject; d != nullptr; d = d->NextDevice)
        if (VORNUSB_ExtensionOf(d)->Descriptor != nullptr) found = d;
    return found;
}

std::string BusTest::DriverKey() const { return pnp->DriverKey(port->Node()); }

size_t BusTest::LiveBlocks() const {
    // The cast is needed because machine() is not const; the pool is only counted.
    sim::Pool &pool = const_cast<BusTest *>(this)->machine().PoolLedger();
    return pool.LiveCount(kGeneralTag) + pool.LiveCount(kStringTag) + pool.LiveCount(kEventLogTag) +
           pool.LiveCount(kIrpTag);
}

// Refers to the shared list itself, which grows with later requests and is emptied by the next
// SetUp.
const std::vector<Seen> &BusTest::SeenBelow() const { return shared.seen; }

}  // namespace bustest
