// The real start and stop sequences: the recording test driver, with no
// ConfigureDevice slot, on device models plugged into the simulated USB
// stack. Binding, configuration choice, the CDC Union path and the unwinding
// of failed starts are checked through what the stack saw and what the
// framework kept.
#include <gtest/gtest.h>

#include <cstring>
#include <algorithm>
#include <cctype>
#include <functional>

#include "framework/binding/interface_binding.h"
#include "framework/services/pool_tags.h"
#include "framework/services/registry_settings.h"
#include "tests/framework/support/test_driver.h"
#include "tests/framework/support/test_filter.h"
#include "companion.h"
#include "usb/cdc_acm_model.h"
#include "usb/descriptor_builder.h"
#include "usb/device_model.h"
#include "usb/hub.h"

namespace {

using fwtest::state;
using sim::usb::Bytes;
using sim::usb::ConfigurationBuilder;

// ---- what the test function layer binds with ----

struct Knobs {
    // TestStartDevice returns this value, so a test can make the last step of a start fail after
    // the interface is already bound.
    NTSTATUS startDevice = STATUS_SUCCESS;
    NTSTATUS bind = STATUS_SUCCESS;
    // CdcOpen passes this on to VORNUSB_BindCdcUnion. FailedStartTest works on vendor interfaces,
    // where CdcOpen has no part in the binding, and reuses it to pick its device model.
    BOOLEAN strict = TRUE;
    // Tampering with the stack's select replies, in the lower filter.
    std::function<void(PURB)> tamper;
    // The hooks append their names here in the order they run, so comparing the whole vector
    // checks both which hooks ran and their order. CdcOpen and CdcStart do not log, so a CDC start
    // shows up as StartDevice alone.
    std::vector<std::string> calls;
};
// The hooks are plain function pointers without a context argument, so their settings have to be
// global. SetUp assigns a fresh Knobs before each test, which means a test must change them in its
// body and before Plug.
Knobs knobs;

// What the extension held when the framework removed a device whose start
// failed (the PnP manager removes it at once).
struct AtRemove {
    // Tells "never removed" from "removed with nothing bound": the pointers below start out null,
    // so without this flag the null checks would pass even if the hook had not run.
    bool seen = false;
    const void *entry = nullptr, *cls = nullptr, *instance = nullptr, *handle = nullptr;
    BOOLEAN notStarted = FALSE;
};
AtRemove atRemove;

// Runs in the driver's RemoveDevice slot and copies the values out while the extension still
// exists, because a test only regains control after the device object is gone. The braces fill
// AtRemove by position, so their order must follow the member order: entry, class, instance,
// handle, flag.
void SnapshotRemove(PDEVICE_OBJECT device) {
    auto *e = VORNUSB_ExtensionOf(device);
    atRemove = {true, e->BoundMatchEntry, e->BoundInterfaceClass, e->ClassInstance, e->ConfigurationHandle,
                e->NotStarted};
}

NTSTATUS TestStartDevice(PDEVICE_OBJECT) {
    knobs.calls.push_back("StartDevice");
    return knobs.startDevice;
}

NTSTATUS TestStopDevice(PDEVICE_OBJECT) {
    knobs.calls.push_back("StopDevice");
    return STATUS_SUCCESS;
}

// Match callback of the second table row: it takes alternates of class 0xFF and turns down the
// rest, so a CDC device cannot end up on the generic class when its Union is refused.
NTSTATUS AcceptVendor(VORNUSB_DEVICE_EXTENSION *, const VORNUSB_INTERFACE_MATCH_ENTRY *, VORNUSB_ALTERNATE_NODE *a) {
    return a->InterfaceDescriptor->bInterfaceClass == 0xFF ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

// Logs before returning, so a failing bind is still recorded. A bind that fails gets no Unbind,
// which the "bind" case of FailedStartTest relies on.
NTSTATUS Bind(VORNUSB_DEVICE_EXTENSION *, const VORNUSB_INTERFACE_MATCH_ENTRY *, VORNUSB_ALTERNATE_NODE *) {
    knobs.calls.push_back("Bind");
    return knobs.bind;
}

void Unbind(VORNUSB_DEVICE_EXTENSION *) { knobs.calls.push_back("Unbind"); }

// A CDC class as the CDC function constructors use the framework.
NTSTATUS CdcOpen(PDEVICE_OBJECT device, VORNUSB_ALTERNATE_NODE *alternate, PVOID *instance) {
    // The allocation carries the framework's general tag on purpose: the LiveCount checks then
    // also notice a function block that was not freed, and FailNth can make this very allocation
    // fail.
    auto *f = (VORNCDC_FUNCTION *)ExAllocatePoolWithTag(NonPagedPool, sizeof(VORNCDC_FUNCTION), VORNUSB_TAG_GENERAL);
    if (!f) return STATUS_INSUFFICIENT_RESOURCES;
    // Pool memory arrives with arbitrary contents, and CdcStart later reads SubordinateCount and
    // Subordinates from this block.
    std::memset(f, 0, sizeof *f);
    NTSTATUS status = VORNUSB_BindCdcUnion(device, alternate, f, knobs.strict);
    if (!NT_SUCCESS(status)) {
        // On failure the block is freed here and *instance stays unwritten, so ownership passes to
        // the framework only on success. From then on CdcClose is what frees it.
        ExFreePool(f);
        return status;
    }
    *instance = f;
    return status;
}

NTSTATUS CdcStart(PDEVICE_OBJECT device) {
    // Needs the ClassInstance that CdcOpen handed out. The count is tested before Subordinates[0]
    // is read, so a Union that left no subordinate ends in STATUS_NO_SUCH_DEVICE, as does a data
    // interface without a selected alternate.
    auto *f = (VORNCDC_FUNCTION *)VORNUSB_ExtensionOf(device)->ClassInstance;
    return f->SubordinateCount > 0 && f->Subordinates[0]->SelectedAlternate ? STATUS_SUCCESS : STATUS_NO_SUCH_DEVICE;
}

// Frees what CdcOpen allocated and clears the pointer, so a second close frees nothing and
// SnapshotRemove sees a null instance. An instance that is already null is accepted.
NTSTATUS CdcClose(PDEVICE_OBJECT device) {
    knobs.calls.push_back("CdcClose");
    auto *e = VORNUSB_ExtensionOf(device);
    if (e->ClassInstance) ExFreePool(e->ClassInstance);
    e->ClassInstance = nullptr;
    return STATUS_SUCCESS;
}

// Reports success without filling the structure. The CDC tests read their pipes from the
// function's subordinates through Cdc() instead.
NTSTATUS CdcPipes(PDEVICE_OBJECT, VORNUSB_INTERFACE_PIPES *) { return STATUS_SUCCESS; }

// The tests compare BoundInterfaceClass with the address of this object, so it must stay a single
// object that outlives the driver.
const VORNUSB_INTERFACE_CLASS kCdcClass = {
    VORNUSB_INTERFACE_CLASS_TAG, 2, -1, -1, VORNUSB_ClassNotSupported, CdcOpen, CdcStart, CdcClose, CdcPipes};

// Row 0 binds CDC functions and row 1 binds vendor interfaces through the framework's generic
// class with the callbacks above. The table is handed over without a count, so the row of nulls
// marks its end. Tests compare BoundMatchEntry with &kTable[0], so moving rows changes what they
// check.
const VORNUSB_INTERFACE_MATCH_ENTRY kTable[] = {
    {&kCdcClass, nullptr, nullptr, nullptr, nullptr, {}},
    {&VORNUSB_GenericInterfaceClass, nullptr, AcceptVendor, Bind, Unbind, {}},
    {nullptr, nullptr, nullptr, nullptr, nullptr, {}},
};

// ---- a lower filter that can rewrite the stack's select replies ----

NTSTATUS TamperDone(PDEVICE_OBJECT, PIRP irp, PVOID context) {
    // A completion routine that lets completion continue must pass the pending mark up itself.
    // Without this the driver above would see a request that returned STATUS_PENDING but was never
    // marked pending in its stack location.
    if (irp->PendingReturned) IoMarkIrpPending(irp);
    // The context is the URB. Completion travels upwards, so the reply is rewritten before the
    // framework, which sits above this filter, looks at it. Failed requests keep their reply as it
    // is.
    if (NT_SUCCESS(irp->IoStatus.Status) && knobs.tamper) knobs.tamper((PURB)context);
    return STATUS_CONTINUE_COMPLETION;
}

// Hooks the completion of URB submissions and sends other internal control requests straight down.
NTSTATUS FilterInternal(PDEVICE_OBJECT device, PIRP irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    if (stack->Parameters.DeviceIoControl.IoControlCode != IOCTL_INTERNAL_USB_SUBMIT_URB)
        return fwtest::FilterPassDown(device, irp);
    // The stack location is copied rather than skipped because IoSetCompletionRoutine writes into
    // the next location, which must therefore be separate from the filter's own. The three TRUE
    // values ask for the callback on success, error and cancel.
    IoCopyCurrentIrpStackLocationToNext(irp);
    IoSetCompletionRoutine(irp, TamperDone, stack->Parameters.Others.Argument1, TRUE, TRUE, TRUE);
    return IoCallDriver(fwtest::FilterLower(device), irp);
}

// ---- device models ----

Bytes DeviceDescriptor(uint8_t configurations = 1) {
    return sim::usb::DeviceDescriptorBuilder().Ids(0x1234, 0x5678).Configurations(configurations).Build();
}

// A vendor interface with bulk IN and OUT, as configuration `value`.
Bytes VendorConfiguration(uint8_t value, uint8_t endpoints = 2) {
    // With endpoints = 1 the interface has an IN pipe and no OUT pipe, which the generic class
    // refuses. The tests use that as a configuration that is well formed but does not bind.
    ConfigurationBuilder b;
    b.Value(value).Interface(0, 0, 0xFF, 0, 0);
    b.Endpoint(0x81, USB_ENDPOINT_TYPE_BULK, 64);
    if (endpoints > 1) b.Endpoint(0x02, USB_ENDPOINT_TYPE_BULK, 64);
    return b.Build();
}

// A CDC function with the given Union; interface 0 communication, 1 data.
Bytes CdcConfiguration(std::initializer_list<uint8_t> subordinates, uint8_t control = 0) {
    // No configuration value is set here, so a test that needs this as a second configuration
    // patches the byte itself. The data interface lists its IN endpoint first and has two pipes,
    // the number the reply tests start from.
    return ConfigurationBuilder()
        .Interface(0, 0, 0x02, 0x02, 0x01)
        .CdcHeader()
        .CdcAcm(0x06)
        .CdcUnion(control, subordinates)
        .Endpoint(0x81, USB_ENDPOINT_TYPE_INTERRUPT, 16, 16)
        .Interface(1, 0, 0x0A, 0, 0)
        .Endpoint(0x82, USB_ENDPOINT_TYPE_BULK, 64)
        .Endpoint(0x02, USB_ENDPOINT_TYPE_BULK, 64)
        .Build();
}

// The device descriptor's configuration count is taken from the vector, so the count the host
// reads agrees with the configurations it can fetch.
std::shared_ptr<sim::usb::ScriptedDevice> Scripted(std::vector<Bytes> configurations) {
    auto device = std::make_shared<sim::usb::ScriptedDevice>();
    device->SetDeviceDescriptor(DeviceDescriptor(uint8_t(configurations.size())));
    for (auto &c : configurations) device->AddConfiguration(c);
    return device;
}

// ---- the fixture ----

class StartSequenceTest : public sim::test::MachineTest {
protected:
    // The base SetUp comes first because machine() is used below. fwtest::Reset comes before the
    // slots are filled, so the values written here are the ones the driver loads with.
    void SetUp() override {
        MachineTest::SetUp();
        fwtest::Reset();
        knobs = Knobs();
        atRemove = AtRemove();
        state.descriptor.RemoveDevice = SnapshotRemove;
        state.descriptor.ConfigureDevice = nullptr;  // the framework's own configuration step
        state.descriptor.StartDevice = TestStartDevice;
        state.descriptor.StopDevice = TestStopDevice;
        state.descriptor.InterfaceMatchTable = kTable;
        usb = &machine().Get<sim::usb::UsbHost>();
        pnp = &machine().Get<sim::PnpManager>();
    }
    void TearDown() override {
        // The port is null when the test never plugged a device, and no longer connected when the
        // test unplugged it. Otherwise the device is pulled and the machine runs until idle, so
        // the removal finishes while the machine and the hooks still exist.
        if (port && port->Connected()) {
            usb->Unplug(port);
            machine().RunUntilIdle();
        }
        MachineTest::TearDown();
    }
    void Install(bool withFilter = false) {
        if (withFilter) {
            // The same service name goes to both calls, since it is what links the filter to the
            // test device's installation. With an empty name the device is installed without a
            // lower filter.
            fwtest::InstallLowerFilter(*pnp, "tx47tamper");
            fwtest::filterHooks.internalDeviceControl = FilterInternal;
        }
        fwtest::InstallForUsbTestDevice(*pnp, "Framework start test", withFilter ? "tx47tamper" : "");
    }
    // The "Configuration" setting, written before the framework reads it.
    void PreferConfiguration(ULONG value) {
        // The value is captured by copy because the lambda runs during Plug, long after
        // PreferConfiguration has returned. The ASSERT inside it leaves only the lambda, though it
        // still marks the test as failed.
        state.behaviour.beforeAdd = [value](PDEVICE_OBJECT pdo) {
            ASSERT_TRUE(NT_SUCCESS(
                VORNUSB_WriteDriverKeyDword(pdo, PLUGPLAY_REGKEY_DRIVER, KM_WTEXT("Configuration"), &value)));
        };
    }
    // Installs first, so the driver is there when the device arrives, and then runs the machine
    // until the start has succeeded or been unwound. DeviceObject heads the driver's device list,
    // so fdo is null after a failed start has removed the only device.
    void Plug(std::shared_ptr<sim::usb::DeviceModel> model, bool withFilter = false) {
        Install(withFilter);
        port = usb->Plug(std::move(model));
        machine().RunUntilIdle();
        ASSERT_NE(state.driver, nullptr) << "the driver did not load";
        fdo = state.driver->DeviceObject;
        ext = VORNUSB_ExtensionOf(fdo);
    }
    // A start that failed: the device was removed unbound and unconfigured,
    // and nothing of it is left in pool.
    void ExpectFailedAndClean() {
        EXPECT_FALSE(Started());
        EXPECT_EQ(fdo, nullptr) << "a device whose start failed is removed";
        // Checked with ASSERT before the fields below, because an AtRemove that was never filled
        // in has null pointers as well.
        ASSERT_TRUE(atRemove.seen);
        EXPECT_EQ(atRemove.entry, nullptr);
        EXPECT_EQ(atRemove.cls, nullptr);
        EXPECT_EQ(atRemove.instance, nullptr);
        EXPECT_EQ(atRemove.handle, nullptr);
        EXPECT_TRUE(atRemove.notStarted);
        // The device is still plugged in after the failed start, so the port can be asked directly
        // whether the device was left configured.
        EXPECT_FALSE(port->Configured());
        EXPECT_EQ(machine().PoolLedger().LiveCount(VORNUSB_TAG_GENERAL), 0u);
        EXPECT_EQ(machine().PoolLedger().LiveCount(VORNUSB_TAG_STRINGS), 0u);
    }
    // The port may have no device node, hence the null test before the state is read.
    bool Started() const { return port->Node() && port->Node()->state == sim::DevNodeState::Started; }
    // Counts trace lines that contain the text anywhere, so a shorter text counts more: "->
    // SELECT_CONFIGURATION" covers every value and "none", while "-> SELECT_CONFIGURATION 2"
    // covers that choice. Counts run from the last ClearTrace.
    size_t TraceCount(const std::string &text) const {
        size_t n = 0;
        for (auto &e : usb->Trace())
            if (e.text.find(text) != std::string::npos) ++n;
        return n;
    }
    size_t Calls(const std::string &call) const { return size_t(std::count(knobs.calls.begin(), knobs.calls.end(), call)); }
    // The cast holds only while kCdcClass is bound, since the generic class keeps its own data in
    // ClassInstance.
    VORNCDC_FUNCTION *Cdc() const { return (VORNCDC_FUNCTION *)ext->ClassInstance; }
    // Returns 0 when there is no tree or no selection. That cannot be mistaken for a choice,
    // because USB keeps configuration value 0 for the unconfigured state.
    ULONG SelectedValue() const {
        auto *c = ext->ConfigTree ? ext->ConfigTree->SelectedConfiguration : nullptr;
        return c ? c->bConfigurationValue : 0;
    }
    // After an orderly removal: unconfigured, nothing bound, nothing left in pool.
    void RemoveAndExpectClean() {
        // Once this has run the device object is deleted, so fdo and ext point at freed memory and
        // must not be used. This is why the tests call it last, with at most trace and call log
        // checks after it.
        ASSERT_EQ(pnp->RequestRemove(port->Node()), STATUS_SUCCESS);
        machine().RunUntilIdle();
        EXPECT_FALSE(port->Configured());
        EXPECT_EQ(machine().PoolLedger().LiveCount(VORNUSB_TAG_GENERAL), 0u);
        EXPECT_EQ(machine().PoolLedger().LiveCount(VORNUSB_TAG_STRINGS), 0u);
    }

    sim::usb::UsbHost *usb = nullptr;
    sim::PnpManager *pnp = nullptr;
    sim::usb::UsbPort *port = nullptr;
    // Plug sets fdo and ext once, after the machine has gone idle. They stay valid through a stop
    // and restart, but not through a removal.
    PDEVICE_OBJECT fdo = nullptr;
    VORNUSB_DEVICE_EXTENSION *ext = nullptr;
};

TEST_F(StartSequenceTest, CdcModemBindsItsCommunicationInterfaceAndStopUnconfigures) {
    Plug(std::make_shared<sim::usb::CdcAcmModel>());
    ASSERT_TRUE(Started());
    EXPECT_EQ(ext->BoundInterfaceClass, &kCdcClass);
    EXPECT_EQ(ext->BoundMatchEntry, &kTable[0]);
    ASSERT_NE(Cdc(), nullptr);
    EXPECT_EQ(Cdc()->ControlInterface->bInterfaceNumber, 0u);
    ASSERT_EQ(Cdc()->SubordinateCount, 1u);
    EXPECT_EQ(Cdc()->Subordinates[0]->bInterfaceNumber, 1u);
    ASSERT_NE(Cdc()->Subordinates[0]->SelectedAlternate, nullptr);
    auto *saved = Cdc()->Subordinates[0]->SelectedAlternate->SavedInterfaceInformation;
    ASSERT_NE(saved, nullptr);
    EXPECT_EQ(saved->NumberOfPipes, 2u);
    EXPECT_NE(saved->Pipes[0].PipeHandle, nullptr);
    EXPECT_NE(ext->ConfigurationHandle, nullptr);
    EXPECT_TRUE(port->Configured());
    // One SELECT_CONFIGURATION sets up both interfaces at alternate 0, so the start needs no
    // SELECT_INTERFACE.
    EXPECT_EQ(TraceCount("-> SELECT_CONFIGURATION 1"), 1u);
    EXPECT_EQ(TraceCount("-> SELECT_INTERFACE"), 0u);
    EXPECT_EQ(knobs.calls, (std::vector<std::string>{"StartDevice"}));

    RemoveAndExpectClean();
    EXPECT_EQ(TraceCount("-> SELECT_CONFIGURATION none"), 1u);
    // The order matters: the driver's StopDevice runs while the class instance still exists, and
    // CdcClose frees it afterwards.
    EXPECT_EQ(knobs.calls, (std::vector<std::string>{"StartDevice", "StopDevice", "CdcClose"}));
}

// On system version code 1 the framework asks for the 32-byte capability
// block of that version during AddDevice; the port PDO fills only that much
// (it used to write the whole 64-byte record past the block's end).
TEST_F(StartSequenceTest, VersionOneBindsTheModemWithItsShortCapabilityBlock) {
    // Must be set before Plug, because the driver reads the system version while it loads and adds
    // the device.
    machine().Get<sim::Companion>().settings.versionCode = 1;
    Plug(std::make_shared<sim::usb::CdcAcmModel>());
    ASSERT_TRUE(Started());
    EXPECT_EQ(ext->DriverContext->Services.SystemVersion, 1u);
    EXPECT_EQ(ext->BoundInterfaceClass, &kCdcClass);
    ASSERT_NE(Cdc(), nullptr);
    ASSERT_EQ(Cdc()->SubordinateCount, 1u);
    EXPECT_TRUE(port->Configured());
    RemoveAndExpectClean();
}

// A data interface first, its communication interface second.
Bytes CommunicationSecond() {
    return ConfigurationBuilder()
        .Interface(0, 0, 0x0A, 0, 0)
        .Endpoint(0x82, USB_ENDPOINT_TYPE_BULK, 64)
        .Endpoint(0x02, USB_ENDPOINT_TYPE_BULK, 64)
        .Interface(1, 0, 0x02, 0x02, 0x01)
        .CdcHeader()
        .CdcUnion(1, {0})
        .Endpoint(0x81, USB_ENDPOINT_TYPE_INTERRUPT, 16, 16)
        .Build();
}

TEST_F(StartSequenceTest, CommunicationInterfaceNotFirst) {
    Plug(Scripted({CommunicationSecond()}));
    ASSERT_TRUE(Started());
    // Here interface 1 controls and interface 0 carries data, so list position and role disagree.
    // The pipe counts below prove that each saved reply went to the right interface: one interrupt
    // pipe for interface 1, two bulk pipes for interface 0.
    EXPECT_EQ(Cdc()->ControlInterface->bInterfaceNumber, 1u);
    ASSERT_EQ(Cdc()->SubordinateCount, 1u);
    EXPECT_EQ(Cdc()->Subordinates[0]->bInterfaceNumber, 0u);
    auto *control = Cdc()->ControlInterface->SelectedAlternate;
    ASSERT_NE(control, nullptr);
    EXPECT_EQ(control->SavedInterfaceInformation->InterfaceNumber, 1u);
    EXPECT_EQ(control->SavedInterfaceInformation->NumberOfPipes, 1u);
    EXPECT_EQ(Cdc()->Subordinates[0]->SelectedAlternate->SavedInterfaceInformation->NumberOfPipes, 2u);
    RemoveAndExpectClean();
}

// On two processors, with the seed that found it: the unconfigure the
// removal sends after its drain completes on the other processor, whose
// callback lets the removal go on while the completion still has the
// request's count to give back; the device must not be deleted under it.
class TwoProcessorStartTest : public StartSequenceTest {
protected:
    sim::MachineSettings Settings() const override {
        sim::MachineSettings s;
        s.processors = 2;
        // A fixed seed makes the interleaving the same on every run. Changing it, or adding steps
        // before the removal, can move the two processors apart so that the test no longer meets
        // the case it is for.
        s.interleaveSeed = 14;
        return s;
    }
};

TEST_F(TwoProcessorStartTest, RemovalWaitsForItsOwnLateRequestBeforeTheDelete) {
    Plug(Scripted({CommunicationSecond()}));
    ASSERT_TRUE(Started());
    RemoveAndExpectClean();
}

// Unions a device may send: each is either reduced to its distinct
// subordinates or refused, never written past the request.
struct UnionCase {
    const char *name;
    std::vector<uint8_t> subordinates;
    BOOLEAN strict;
    bool starts;
    // The number of distinct subordinates left after the control interface and repeats are
    // dropped. It is compared only when starts is true.
    ULONG kept;
};

class HostileUnionTest : public StartSequenceTest, public ::testing::WithParamInterface<UnionCase> {};

TEST_P(HostileUnionTest, StartsWithDistinctSubordinatesOrIsRefused) {
    const UnionCase &c = GetParam();
    knobs.strict = c.strict;
    ConfigurationBuilder b;
    b.Interface(0, 0, 0x02, 0x02, 0x01).CdcHeader();
    // An empty list leaves the Union out altogether, which is a different case from a Union that
    // lists no subordinates.
    if (!c.subordinates.empty()) {
        // The body is the Union subtype 0x06, control interface 0 and then the raw list, so {1, 1,
        // 1} becomes 06 00 01 01 01. Repeats and unknown numbers go out exactly as given.
        Bytes body = {0x06, 0x00};
        body.insert(body.end(), c.subordinates.begin(), c.subordinates.end());
        b.ClassSpecific(0x24, body);
    }
    // Interface 1 has two endpoints at alternate 0 and three at alternate 1, so a request sized
    // for one alternate does not fit the other.
    b.Endpoint(0x81, USB_ENDPOINT_TYPE_INTERRUPT, 16, 16)
        .Interface(1, 0, 0x0A, 0, 0)
        .Endpoint(0x82, USB_ENDPOINT_TYPE_BULK, 64)
        .Endpoint(0x02, USB_ENDPOINT_TYPE_BULK, 64)
        .Interface(1, 1, 0x0A, 0, 0)  // an alternate with other endpoint counts
        .Endpoint(0x83, USB_ENDPOINT_TYPE_BULK, 64)
        .Endpoint(0x03, USB_ENDPOINT_TYPE_BULK, 64)
        .Endpoint(0x84, USB_ENDPOINT_TYPE_BULK, 64);
    Plug(Scripted({b.Build()}));
    EXPECT_EQ(Started(), c.starts) << c.name;
    if (c.starts) {
        EXPECT_EQ(Cdc()->SubordinateCount, c.kept) << c.name;
        RemoveAndExpectClean();
    } else {
        ExpectFailedAndClean();
    }
}

// Traced with control interface 0: {1, 0, 1, 0} loses both zeros and the second 1, which leaves
// one subordinate. Strict {0} leaves none and is refused. For {7} leniency does not help either:
// even if the open passes with no subordinate, CdcStart turns down a count of 0.
INSTANTIATE_TEST_SUITE_P(
    Unions, HostileUnionTest,
    ::testing::Values(UnionCase{"names itself", {0, 1}, TRUE, true, 1},
                      UnionCase{"one subordinate three times", {1, 1, 1}, TRUE, true, 1},
                      UnionCase{"only itself, strict", {0}, TRUE, false, 0},
                      UnionCase{"itself and a repeat", {1, 0, 1, 0}, TRUE, true, 1},
                      UnionCase{"ten subordinates, repeated", {1, 1, 1, 1, 1, 1, 1, 1, 1, 1}, TRUE, true, 1},
                      UnionCase{"an interface that does not exist, strict", {1, 7}, TRUE, false, 0},
                      UnionCase{"an interface that does not exist, lenient", {7}, FALSE, false, 0},
                      UnionCase{"no Union, strict", {}, TRUE, false, 0}),
    [](const ::testing::TestParamInfo<UnionCase> &info) {
        // GoogleTest accepts only letters, digits and underscores in parameter names, so "names
        // itself" becomes names_itself. Two case names must not become equal this way, since
        // duplicates are rejected.
        std::string n = info.param.name;
        for (char &ch : n)
            if (!isalnum((unsigned char)ch)) ch = '_';
        return n;
    });

// ---- the configuration choice ----

struct ChoiceCase {
    const char *name;
    int setting;  // -1: absent
    // One entry per configuration, in order: {1, 2} gives configuration 1 a lone IN endpoint,
    // which is refused, and configuration 2 an IN and OUT pair, which binds.
    std::vector<uint8_t> endpointsPerConfiguration;
    ULONG selected;  // 0: none binds
};

class ConfigurationChoiceTest : public StartSequenceTest, public ::testing::WithParamInterface<ChoiceCase> {};

TEST_P(ConfigurationChoiceTest, Chooses) {
    const ChoiceCase &c = GetParam();
    // Written before Plug, since the setting is stored just ahead of AddDevice. With -1 nothing is
    // written at all, so the framework finds no value.
    if (c.setting >= 0) PreferConfiguration(ULONG(c.setting));
    std::vector<Bytes> configurations;
    for (size_t i = 0; i < c.endpointsPerConfiguration.size(); ++i)
        configurations.push_back(VendorConfiguration(uint8_t(i + 1), c.endpointsPerConfiguration[i]));
    Plug(Scripted(configurations));
    if (c.selected == 0) {
        ExpectFailedAndClean();
        return;
    }
    ASSERT_TRUE(Started()) << c.name;
    EXPECT_EQ(SelectedValue(), c.selected);
    // The two counts work together: exactly one request in total, and it names the expected
    // configuration. They must be taken before the removal, which adds a "none" request that the
    // shorter text would also count.
    EXPECT_EQ(TraceCount("-> SELECT_CONFIGURATION " + std::to_string(c.selected)), 1u);
    EXPECT_EQ(TraceCount("-> SELECT_CONFIGURATION"), 1u) << "a configuration that does not bind sends nothing";
    VORNUSB_INTERFACE_PIPES pipes{};
    ASSERT_EQ(ext->BoundInterfaceClass->GetInterfacePipes(fdo, &pipes), STATUS_SUCCESS);
    EXPECT_EQ(pipes.InterfaceClassCode, 255u);
    ASSERT_NE(pipes.InPipe, nullptr);
    ASSERT_NE(pipes.OutPipe, nullptr);
    EXPECT_EQ(pipes.InPipe->EndpointAddress, 0x81);
    EXPECT_EQ(pipes.OutPipe->EndpointAddress, 0x02);
    // Counted over all configurations tried, so this also shows that a refused configuration never
    // reached Bind.
    EXPECT_EQ(Calls("Bind"), 1u);
    RemoveAndExpectClean();
    EXPECT_EQ(Calls("Unbind"), 1u);
}

// With two usable configurations, settings 5 and 0 both lead to the last one, 2. With {2, 1} and
// setting 2, the preferred configuration has a single endpoint and is refused, so the search goes
// back to the normal order and takes 1.
INSTANTIATE_TEST_SUITE_P(
    Choices, ConfigurationChoiceTest,
    ::testing::Values(ChoiceCase{"absent_first_binds", -1, {2, 2}, 1},
                      ChoiceCase{"absent_first_refused_second_taken", -1, {1, 2}, 2},
                      ChoiceCase{"setting_two", 2, {2, 2}, 2},
                      ChoiceCase{"setting_beyond_takes_last", 5, {2, 2}, 2},
                      ChoiceCase{"setting_zero_takes_last", 0, {2, 2}, 2},
                      ChoiceCase{"setting_refused_then_order", 2, {2, 1}, 1},
                      ChoiceCase{"setting_two_single_configuration", 2, {2}, 1},
                      ChoiceCase{"nothing_binds", -1, {1, 1}, 0}),
    [](const ::testing::TestParamInfo<ChoiceCase> &info) { return std::string(info.param.name); });

// An open that configured the device and then failed leaves another
// configuration in place: the next configuration's open must select its own.
TEST_F(StartSequenceTest, OpenFailingAfterTheConfigurationIsReplacedByTheNextConfiguration) {
    // Alternate 0 of configuration 1 has one endpoint and is refused, so the open must use
    // alternate 1. That takes SELECT_CONFIGURATION 1 first and then SET_INTERFACE, which fails, so
    // the device is already configured when configuration 2 gets its turn.
    auto device = Scripted({ConfigurationBuilder()
                                .Value(1)
                                .Interface(0, 0, 0xFF, 0, 0)
                                .Endpoint(0x81, USB_ENDPOINT_TYPE_BULK, 64)
                                .Interface(0, 1, 0xFF, 0, 0)
                                .Endpoint(0x83, USB_ENDPOINT_TYPE_BULK, 64)
                                .Endpoint(0x03, USB_ENDPOINT_TYPE_BULK, 64)
                                .Build(),
                            VendorConfiguration(2)});
    // The device refuses SET_INTERFACE(alternate 1).
    device->InjectControl(sim::usb::ControlMatch(0x01, USB_REQUEST_SET_INTERFACE, 1, 0), sim::usb::Reply::Stall(), 4);
    Plug(device);
    ASSERT_TRUE(Started());
    EXPECT_EQ(TraceCount("-> SELECT_CONFIGURATION 1"), 1u);
    EXPECT_EQ(TraceCount("-> SELECT_CONFIGURATION 2"), 1u);
    EXPECT_EQ(SelectedValue(), 2u);
    auto *i = ext->ConfigTree->SelectedConfiguration->Interfaces;
    ASSERT_NE(i->SelectedAlternate, nullptr);
    // A pipe handle proves that the reply for configuration 2 was saved, so its open did not
    // settle for the selection left by configuration 1.
    EXPECT_NE(i->SelectedAlternate->SavedInterfaceInformation->Pipes[0].PipeHandle, nullptr);
    RemoveAndExpectClean();
}

TEST_F(StartSequenceTest, CdcOpenAfterAFailedOpenOnAnotherConfigurationSelectsItsOwn) {
    Bytes cdc = CdcConfiguration({1});
    // CdcConfiguration sets no value of its own, and the two configurations need different ones.
    // Byte 5 of the configuration descriptor holds it.
    cdc[5] = 2;  // bConfigurationValue
    auto device = Scripted({ConfigurationBuilder()
                                .Value(1)
                                .Interface(0, 0, 0xFF, 0, 0)
                                .Endpoint(0x81, USB_ENDPOINT_TYPE_BULK, 64)
                                .Interface(0, 1, 0xFF, 0, 0)
                                .Endpoint(0x83, USB_ENDPOINT_TYPE_BULK, 64)
                                .Endpoint(0x03, USB_ENDPOINT_TYPE_BULK, 64)
                                .Build(),
                            cdc});
    device->InjectControl(sim::usb::ControlMatch(0x01, USB_REQUEST_SET_INTERFACE, 1, 0), sim::usb::Reply::Stall(), 4);
    Plug(device);
    ASSERT_TRUE(Started());
    EXPECT_EQ(TraceCount("-> SELECT_CONFIGURATION 2"), 1u);
    EXPECT_EQ(SelectedValue(), 2u);
    EXPECT_EQ(Cdc()->SubordinateCount, 1u);
    RemoveAndExpectClean();
}

// ---- the generic class ----

TEST_F(StartSequenceTest, GenericClassSelectsTheAlternateAndPrefersBulkIn) {
    Plug(Scripted({ConfigurationBuilder()
                       .Interface(0, 0, 0xFF, 0, 0)
                       .Endpoint(0x81, USB_ENDPOINT_TYPE_BULK, 64)  // one endpoint: refused
                       .Interface(0, 1, 0xFF, 0, 0)
                       .Endpoint(0x83, USB_ENDPOINT_TYPE_INTERRUPT, 16, 8)
                       .Endpoint(0x82, USB_ENDPOINT_TYPE_BULK, 64)
                       .Endpoint(0x02, USB_ENDPOINT_TYPE_BULK, 64)
                       .Build()}));
    ASSERT_TRUE(Started());
    EXPECT_EQ(TraceCount("-> SELECT_INTERFACE 0 alt 1"), 1u);
    VORNUSB_INTERFACE_PIPES pipes{};
    ext->BoundInterfaceClass->GetInterfacePipes(fdo, &pipes);
    ASSERT_NE(pipes.InPipe, nullptr);
    // The interrupt IN endpoint comes first and is held for a while. The bulk IN endpoint replaces
    // it because no OUT pipe has been found yet at that point.
    EXPECT_EQ(pipes.InPipe->EndpointAddress, 0x82);
    EXPECT_EQ(pipes.OutPipe->EndpointAddress, 0x02);
    EXPECT_EQ(pipes.InterfaceInformation->AlternateSetting, 1);

    // Selecting what is selected sends nothing.
    usb->ClearTrace();
    // The status starts as STATUS_PENDING, so the check below fails if the lambda never ran.
    // Capturing args by reference is fine because RunUntilIdle completes the work before args goes
    // out of scope.
    struct Args { PDEVICE_OBJECT fdo; NTSTATUS status; } args{fdo, STATUS_PENDING};
    pnp->RunOnPnpThread([&args] { args.status = VORNUSB_SelectAlternateSetting(args.fdo, 0, 1); });
    machine().RunUntilIdle();
    EXPECT_EQ(args.status, STATUS_SUCCESS);
    EXPECT_EQ(TraceCount("SELECT_INTERFACE"), 0u);

    // A restart selects the alternate again: stop cleared the selections.
    usb->ClearTrace();
    // The node is started again by the time the machine is idle. The trace was cleared just
    // before, so the counts below cover this stop and restart alone.
    ASSERT_EQ(pnp->RequestStop(port->Node()), STATUS_SUCCESS);
    machine().RunUntilIdle();
    ASSERT_TRUE(Started());
    EXPECT_EQ(TraceCount("-> SELECT_CONFIGURATION none"), 1u);
    EXPECT_EQ(TraceCount("-> SELECT_CONFIGURATION 1"), 1u);
    EXPECT_EQ(TraceCount("-> SELECT_INTERFACE 0 alt 1"), 1u);
    RemoveAndExpectClean();
}

TEST_F(StartSequenceTest, InterruptInBeforeBulkInIsKeptOnceBothDirectionsAreHeld) {
    Plug(Scripted({ConfigurationBuilder()
                       .Interface(0, 0, 0xFF, 0, 0)
                       .Endpoint(0x83, USB_ENDPOINT_TYPE_INTERRUPT, 16, 8)
                       .Endpoint(0x02, USB_ENDPOINT_TYPE_BULK, 64)
                       .Endpoint(0x82, USB_ENDPOINT_TYPE_BULK, 64)
                       .Build()}));
    ASSERT_TRUE(Started());
    VORNUSB_INTERFACE_PIPES pipes{};
    ext->BoundInterfaceClass->GetInterfacePipes(fdo, &pipes);
    // Same endpoints as in the test before, but with OUT ahead of the bulk IN. After 0x83 and 0x02
    // both directions are held, so 0x82 comes too late to replace the interrupt pipe.
    EXPECT_EQ(pipes.InPipe->EndpointAddress, 0x83);
    RemoveAndExpectClean();
}

// ---- remote wake follows the configuration selected ----

TEST_F(StartSequenceTest, RemoteWakeComesFromTheSelectedConfigurationNotTheLastBuilt) {
    state.behaviour.beforeAdd = [](PDEVICE_OBJECT pdo) {
        // The permission has to be on, or RemoteWakeEnabled would be 0 whatever configuration was
        // looked at and the test would prove nothing.
        ULONG allow = 1;
        VORNUSB_WriteDriverKeyDword(pdo, PLUGPLAY_REGKEY_DRIVER, KM_WTEXT("AllowRemoteWakeup"), &allow);
    };
    Bytes second = VendorConfiguration(2);
    // Byte 7 is bmAttributes: 0xA0 is the mandatory 0x80 plus 0x20 for remote wakeup.
    second[7] = 0xA0;  // only the second configuration wakes
    Plug(Scripted({VendorConfiguration(1), second}));
    ASSERT_TRUE(Started());
    EXPECT_EQ(SelectedValue(), 1u);
    EXPECT_EQ(ext->RemoteWakeEnabled, 0u);
    RemoveAndExpectClean();
}

// ---- failed starts unwind ----

struct FailCase {
    const char *name;
    // Called from the test body rather than when the cases are built, because SetUp resets the
    // knobs in between.
    std::function<void()> arrange;
    std::vector<std::string> calls;
};

class FailedStartTest : public StartSequenceTest, public ::testing::WithParamInterface<FailCase> {};

TEST_P(FailedStartTest, UnwindsToUnboundAndUnconfigured) {
    const FailCase &c = GetParam();
    c.arrange();
    // The device for strict FALSE has two IN endpoints, enough for the alternate to be taken and
    // Bind to run. The missing OUT pipe then fails the start of the interface, which is why that
    // case expects Bind followed by Unbind.
    Bytes configuration = knobs.strict == FALSE
                              ? ConfigurationBuilder()
                                    .Interface(0, 0, 0xFF, 0, 0)
                                    .Endpoint(0x81, USB_ENDPOINT_TYPE_BULK, 64)
                                    .Endpoint(0x82, USB_ENDPOINT_TYPE_BULK, 64)  // no OUT pipe
                                    .Build()
                              : VendorConfiguration(1);
    Plug(Scripted({configuration}));
    EXPECT_EQ(knobs.calls, c.calls);
    ExpectFailedAndClean();
    EXPECT_EQ(TraceCount("-> SELECT_CONFIGURATION none"), 1u) << "the stop unconfigures";
}

// Each case expects exactly the steps that had succeeded to be undone: a failed Bind gets no
// Unbind, and a failed StartDevice gets Unbind but no StopDevice.
INSTANTIATE_TEST_SUITE_P(
    Steps, FailedStartTest,
    ::testing::Values(FailCase{"bind", [] { knobs.bind = STATUS_UNSUCCESSFUL; }, {"Bind"}},
                      // strict FALSE picks the device without an OUT pipe
                      FailCase{"start_interface", [] { knobs.strict = FALSE; }, {"Bind", "Unbind"}},
                      FailCase{"start_device",
                               [] { knobs.startDevice = STATUS_INSUFFICIENT_RESOURCES; },
                               {"Bind", "StartDevice", "Unbind"}}),
    [](const ::testing::TestParamInfo<FailCase> &info) { return std::string(info.param.name); });

// Every framework allocation from AddDevice's end to the device running
// failing in turn (52 of them on this device): the start either fails and
// leaves nothing behind, or succeeds.
class StartAllocationFailureTest : public StartSequenceTest, public ::testing::WithParamInterface<int> {};

TEST_P(StartAllocationFailureTest, UnwindsCleanly) {
    const int n = GetParam();
    // The fault is armed after AddDevice, so counting starts with the allocations of the start
    // itself. Only allocations with the general tag count, which includes the one in CdcOpen.
    state.behaviour.afterAdd = [this, n](PDEVICE_OBJECT, NTSTATUS) {
        machine().PoolLedger().FailNth(uint64_t(n), VORNUSB_TAG_GENERAL);
    };
    Plug(Scripted({CdcConfiguration({1}), VendorConfiguration(2)}));
    // Faults are cleared before the checks, so that an allocation during the removal below is not
    // the one that fails.
    machine().PoolLedger().ClearFaults();
    // Both results are allowed: if the failure hits the CDC configuration, the vendor
    // configuration behind it may still bind.
    if (Started()) {
        ASSERT_NE(ext, nullptr);
        RemoveAndExpectClean();
        return;
    }
    EXPECT_EQ(fdo, nullptr);
    EXPECT_EQ(machine().PoolLedger().LiveCount(VORNUSB_TAG_GENERAL), 0u);
    EXPECT_EQ(machine().PoolLedger().LiveCount(VORNUSB_TAG_STRINGS), 0u);
    if (atRemove.seen) {
        EXPECT_EQ(atRemove.instance, nullptr);
        EXPECT_EQ(atRemove.cls, nullptr);
    }
}

// Range leaves out its upper bound, so this runs n = 1 to 52. If the start comes to allocate more
// often, the bound must grow with it or the last allocations go untested.
INSTANTIATE_TEST_SUITE_P(NthAllocation, StartAllocationFailureTest, ::testing::Range(1, 53));

// A device that is gone gets its hooks, but no request.
TEST_F(StartSequenceTest, StopAfterUnplugRunsTheHooksAndSendsNothing) {
    Plug(std::make_shared<sim::usb::CdcAcmModel>());
    ASSERT_TRUE(Started());
    usb->ClearTrace();
    usb->Unplug(port);
    machine().RunUntilIdle();
    // Searched without the arrow, so neither a request nor a reply may appear, not even the "none"
    // that an ordinary removal sends.
    EXPECT_EQ(TraceCount("SELECT_CONFIGURATION"), 0u);
    EXPECT_EQ(knobs.calls, (std::vector<std::string>{"StartDevice", "StopDevice", "CdcClose"}));
    EXPECT_EQ(machine().PoolLedger().LiveCount(VORNUSB_TAG_GENERAL), 0u);
}

// The version-1 adjustment of the stack's configuration record.
TEST_F(StartSequenceTest, Version1HandleAdjustmentActsOnlyOnItsOwnRecord) {
    Plug(Scripted({VendorConfiguration(1)}));
    ASSERT_TRUE(Started());
    // Two interfaces, the first without endpoints.
    Bytes d = ConfigurationBuilder()
                  .Interface(0, 0, 0x46, 0x41, 0x4B)
                  .Interface(1, 0, 0xFF, 0, 0)
                  .Endpoint(0x81, USB_ENDPOINT_TYPE_BULK, 64)
                  .Build();
    struct Case {
        const char *name;
        ULONG version;
        bool goodConf, goodXfac;
        UCHAR flag;
        bool patched;
    } cases[] = {
        {"all hold", 1, true, true, 1, true},     {"other system", 6, true, true, 1, false},
        {"not CONF", 1, false, true, 1, false},   {"not XFAC", 1, true, false, 1, false},
        {"flag clear", 1, true, true, 0, false},
    };
    const ULONG saved = ext->DriverContext->Services.SystemVersion;
    for (const Case &c : cases) {
        UCHAR xfac[24] = {'X', 'F', 'A', 'C'};
        if (!c.goodXfac) xfac[0] = 'Y';
        // The flag at offset 12 lies inside the nine bytes that a patch overwrites, 8 to 16, so it
        // has to be set afresh for each case. Here both records are rebuilt on every pass.
        xfac[12] = c.flag;
        UCHAR conf[24] = {'C', 'O', 'N', 'F'};
        if (!c.goodConf) conf[1] = 'X';
        UCHAR *pointer = xfac;
        // Stores the address of the second record at offset 16 of the first. With 8-byte pointers
        // it fills bytes 16 to 23, exactly the end of the 24-byte array.
        std::memcpy(conf + 16, &pointer, sizeof pointer);
        ext->DriverContext->Services.SystemVersion = c.version;
        VORNUSB_PatchConfigHandle95(fdo, conf, (PUSB_CONFIGURATION_DESCRIPTOR)d.data());
        // A patch copies the first interface descriptor, the nine bytes after the 9-byte
        // configuration header, to offset 8. The comparison takes eight bytes and then the ninth,
        // xfac[16] against d[17]. An untouched record holds 0 at offset 8, where the descriptor
        // has its length 9, so the two cannot be confused.
        const bool patched = std::memcmp(xfac + 8, d.data() + 9, 8) == 0 && xfac[16] == d[9 + 8];
        EXPECT_EQ(patched, c.patched) << c.name;
    }
    // The real version goes back before the removal, so the driver stops the device under the same
    // version it started it with.
    ext->DriverContext->Services.SystemVersion = saved;
    RemoveAndExpectClean();
}

// ---- replies that disagree with the request ----

TEST_F(StartSequenceTest, ReplyNamingAnAlternateThatDoesNotExistFailsTheStart) {
    // A SELECT_CONFIGURATION without a descriptor is the request to unconfigure. It carries no
    // interface reply, so the filter leaves it alone.
    knobs.tamper = [](PURB urb) {
        if (urb->UrbHeader.Function == URB_FUNCTION_SELECT_CONFIGURATION &&
            urb->UrbSelectConfiguration.ConfigurationDescriptor)
            urb->UrbSelectConfiguration.Interface.AlternateSetting = 5;
    };
    Plug(Scripted({VendorConfiguration(1)}), true);
    ExpectFailedAndClean();
    // The stack had really configured the device before its reply was altered, so the failed start
    // still has to unconfigure it.
    EXPECT_EQ(TraceCount("-> SELECT_CONFIGURATION none"), 1u);
}

TEST_F(StartSequenceTest, ReplyWithMorePipesThanTheInterfaceHasIsBounded) {
    knobs.tamper = [](PURB urb) {
        if (urb->UrbHeader.Function == URB_FUNCTION_SELECT_CONFIGURATION &&
            urb->UrbSelectConfiguration.ConfigurationDescriptor)
            urb->UrbSelectConfiguration.Interface.NumberOfPipes = 40;
    };
    Plug(Scripted({VendorConfiguration(1)}), true);
    ASSERT_TRUE(Started());
    auto *i = ext->ConfigTree->SelectedConfiguration->Interfaces;
    ASSERT_NE(i->SelectedAlternate, nullptr);
    // The altered reply claims 40 pipes, but the alternate has two endpoints, so two pipes are
    // saved.
    EXPECT_EQ(i->SelectedAlternate->SavedInterfaceInformation->NumberOfPipes, 2u);
    RemoveAndExpectClean();
}

TEST_F(StartSequenceTest, CdcReplyWithFewerPipesSavesOnlyThose) {
    knobs.tamper = [](PURB urb) {
        if (urb->UrbHeader.Function == URB_FUNCTION_SELECT_CONFIGURATION &&
            urb->UrbSelectConfiguration.ConfigurationDescriptor) {
            auto *first = &urb->UrbSelectConfiguration.Interface;
            // The interface records in the URB vary in size with their pipe count, so the second
            // one is found by adding the first one's Length in bytes, hence the PUCHAR cast.
            auto *second = (PUSBD_INTERFACE_INFORMATION)((PUCHAR)first + first->Length);
            second->NumberOfPipes = 1;
        }
    };
    Plug(Scripted({CdcConfiguration({1})}), true);
    ASSERT_TRUE(Started());
    EXPECT_EQ(Cdc()->Subordinates[0]->SelectedAlternate->SavedInterfaceInformation->NumberOfPipes, 1u);
    RemoveAndExpectClean();
}

// ---- the filtered copy and the version-1 handle adjustment ----

TEST_F(StartSequenceTest, FilteredCopyKeepsInterfacesAndEndpointsOnlyOnVersionOne) {
    Bytes image = CdcConfiguration({1});
    auto *d = (PUSB_CONFIGURATION_DESCRIPTOR)image.data();
    // For version 1 the sum is configuration 9, interface 9, endpoint 7, interface 9 and two
    // endpoints of 7, which makes 48 bytes. The class-specific CDC descriptors are left out, and
    // the copy's wTotalLength must shrink to match. Version 6 keeps the full image.
    struct Case { ULONG version; size_t expected; } cases[] = {{1, 9 + 9 + 7 + 9 + 7 + 7}, {6, image.size()}};
    for (auto c : cases) {
        PUSB_CONFIGURATION_DESCRIPTOR copy = nullptr;
        ASSERT_EQ(VORNUSB_FilterConfigurationDescriptor(&copy, d, c.version), STATUS_SUCCESS);
        EXPECT_EQ(copy->wTotalLength, c.expected);
        // A successful call hands the copy to the caller, who must free it.
        ExFreePool(copy);
    }
    Bytes broken = image;
    // Offset 18 is the length byte of the first descriptor after interface 0. A descriptor needs
    // at least two bytes, for its length and type, so a length of 1 must be refused.
    broken[9 + 9] = 1;  // a descriptor with bLength 1
    PUSB_CONFIGURATION_DESCRIPTOR copy = nullptr;
    EXPECT_EQ(VORNUSB_FilterConfigurationDescriptor(&copy, (PUSB_CONFIGURATION_DESCRIPTOR)broken.data(), 6),
              STATUS_INVALID_PARAMETER);
    if (copy) ExFreePool(copy);
}

}  // namespace
