// Driver load, AddDevice and teardown of a framework driver, driven through
// the simulated PnP and I/O managers with the recording test driver.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "companion.h"
#include "framework/device/driver_context.h"
#include "framework/gate/irp_gate.h"
#include "sim/io_manager.h"
#include "sim/registry.h"
#include "tests/framework/support/test_driver.h"

namespace fwtest {
namespace {

// Loads the recording test driver into the simulated system and checks the dispatch table it gets,
// what AddDevice builds and what teardown leaves behind. Loading maps the descriptor's slots to
// wrappers according to the system version. The first device then puts trampolines over that table
// and sets up the context that later devices share; the last one to go puts the table back. The
// fixture's `state` ties this together: its hooks arm faults around AddDevice, and its call log
// and table copies are what the tests compare.
NTSTATUS SlotA(PDEVICE_OBJECT, PIRP) { return STATUS_SUCCESS; }
// Has to differ from SlotA by address: the version test needs two routines to tell a separate 95
// slot from one shared with the main slot.
NTSTATUS SlotB(PDEVICE_OBJECT, PIRP) { return STATUS_SUCCESS; }

class EntryTest : public DriverTest {
protected:
    sim::Companion &companion() { return machine().Get<sim::Companion>(); }

    // Loads the test driver under a fresh name; returns its driver object.
    PDRIVER_OBJECT Load(NTSTATUS *status = nullptr) {
        // Counts up from 'a' so that no two loads in a test share a name. The slot test loads 4
        // versions times 10 slots, 40 drivers, and so runs past 'z' into other characters; the
        // last one only has to be different each time.
        std::u16string name = u"tx47load" + std::u16string(1, char16_t(u'a' + loads_++));
        return io->LoadDriver(name, fwtest::DriverEntry, {}, status);
    }

    // Empties the dispatch slots and leaves the other descriptor members, such as AddDevice, as
    // they are. A test then fills just the slots it is about. A slot forgotten here would keep its
    // earlier routine and show up as an extra wrapper.
    void ClearSlots() {
        VORNUSB_DRIVER_DESCRIPTOR &d = state.descriptor;
        d.DispatchCreate = d.DispatchClose = d.DispatchCleanup = d.DispatchDeviceControl = nullptr;
        d.DispatchInternalDeviceControl = d.DispatchPnp95 = d.DispatchRead = d.DispatchWrite = nullptr;
        d.DispatchQueryInformation = d.DispatchSetInformation = d.DispatchPower95 = d.DispatchPower = nullptr;
        d.DispatchPnp = d.DispatchSystemControl = d.DispatchFlushBuffers = nullptr;
    }

    int loads_ = 0;
};

TEST_F(EntryTest, EachFilledSlotGetsItsWrapperOnEveryVersion) {
    struct Slot {
        PDRIVER_DISPATCH VORNUSB_DRIVER_DESCRIPTOR::*field;
        UCHAR major;
        PDRIVER_DISPATCH wrapper;
    };
    const Slot slots[] = {
        {&VORNUSB_DRIVER_DESCRIPTOR::DispatchCreate, IRP_MJ_CREATE, VORNUSB_WrapCreate},
        {&VORNUSB_DRIVER_DESCRIPTOR::DispatchClose, IRP_MJ_CLOSE, VORNUSB_WrapClose},
        {&VORNUSB_DRIVER_DESCRIPTOR::DispatchCleanup, IRP_MJ_CLEANUP, VORNUSB_WrapCleanup},
        {&VORNUSB_DRIVER_DESCRIPTOR::DispatchDeviceControl, IRP_MJ_DEVICE_CONTROL, VORNUSB_WrapDeviceControl},
        {&VORNUSB_DRIVER_DESCRIPTOR::DispatchInternalDeviceControl, IRP_MJ_INTERNAL_DEVICE_CONTROL,
         VORNUSB_WrapInternalDeviceControl},
        {&VORNUSB_DRIVER_DESCRIPTOR::DispatchRead, IRP_MJ_READ, VORNUSB_WrapRead},
        {&VORNUSB_DRIVER_DESCRIPTOR::DispatchWrite, IRP_MJ_WRITE, VORNUSB_WrapWrite},
        {&VORNUSB_DRIVER_DESCRIPTOR::DispatchQueryInformation, IRP_MJ_QUERY_INFORMATION, VORNUSB_WrapQueryInformation},
        {&VORNUSB_DRIVER_DESCRIPTOR::DispatchSetInformation, IRP_MJ_SET_INFORMATION, VORNUSB_WrapSetInformation},
        {&VORNUSB_DRIVER_DESCRIPTOR::DispatchFlushBuffers, IRP_MJ_FLUSH_BUFFERS, VORNUSB_WrapFlushBuffers},
    };
    // The ten slots in the table must give the same result on all four versions. PnP, power and
    // system control depend on the version and are tested separately.
    for (ULONG version : {1u, 2u, 4u, 12u}) {
        companion().settings.versionCode = version;
        for (const Slot &slot : slots) {
            ClearSlots();
            state.descriptor.*slot.field = SlotA;
            PDRIVER_OBJECT driver = Load();
            ASSERT_NE(driver, nullptr);
            // Goes through the whole table, so a wrapper that lands on a wrong major shows, and so
            // does an empty slot that did not get the default routine.
            for (int major = 0; major < VORNUSB_MAJOR_COUNT; ++major)
                EXPECT_EQ(driver->MajorFunction[major], major == slot.major ? slot.wrapper : VORNUSB_DispatchDefault)
                    << "version " << version << ", slot of major " << int(slot.major) << ", major " << major;
            EXPECT_EQ(driver->DriverExtension->AddDevice, state.descriptor.AddDevice);
            io->UnloadDriver(driver);
        }
    }
}

TEST_F(EntryTest, PnpPowerAndSystemControlFollowTheVersion) {
    const PDRIVER_DISPATCH D = VORNUSB_DispatchDefault;
    struct Case {
        ULONG version;
        PDRIVER_DISPATCH pnp95, pnp, power95, power, system;
        // D means that no wrapper is installed. On version 1, SlotB beside SlotA calls for the 95
        // wrapper, while SlotA in both calls for the ordinary one. Version 13 still wraps PnP and
        // power, but its filled system control slot is passed over.
        PDRIVER_DISPATCH wantPnp, wantPower, wantSystem;
    } cases[] = {
        // Oldest family: the 95 slot decides; the shared wrapper when it is the main routine too.
        {1, nullptr, SlotA, nullptr, SlotA, SlotA, D, D, D},
        {1, SlotB, SlotA, SlotB, SlotA, SlotA, VORNUSB_WrapPnp95, VORNUSB_WrapPower95, D},
        {1, SlotA, SlotA, SlotA, SlotA, nullptr, VORNUSB_WrapPnp, VORNUSB_WrapPower, D},
        {1, SlotB, nullptr, SlotB, nullptr, nullptr, VORNUSB_WrapPnp95, VORNUSB_WrapPower95, D},
        // 98 and NT families: the main slots; system control from 2 to 12.
        {2, SlotB, SlotA, SlotB, SlotA, SlotA, VORNUSB_WrapPnp, VORNUSB_WrapPower, VORNUSB_WrapSystemControl},
        {2, SlotB, nullptr, SlotB, nullptr, nullptr, D, D, D},
        {4, nullptr, SlotA, nullptr, SlotA, SlotA, VORNUSB_WrapPnp, VORNUSB_WrapPower, VORNUSB_WrapSystemControl},
        {12, SlotB, SlotA, SlotB, SlotA, SlotA, VORNUSB_WrapPnp, VORNUSB_WrapPower, VORNUSB_WrapSystemControl},
        {13, nullptr, SlotA, nullptr, SlotA, SlotA, VORNUSB_WrapPnp, VORNUSB_WrapPower, D},
    };
    for (const Case &c : cases) {
        ClearSlots();
        companion().settings.versionCode = c.version;
        VORNUSB_DRIVER_DESCRIPTOR &d = state.descriptor;
        d.DispatchPnp95 = c.pnp95;
        d.DispatchPnp = c.pnp;
        d.DispatchPower95 = c.power95;
        d.DispatchPower = c.power;
        d.DispatchSystemControl = c.system;
        PDRIVER_OBJECT driver = Load();
        ASSERT_NE(driver, nullptr);
        // Rows count from 0, so a failure in "case 8" is the version 13 row.
        const int line = int(&c - cases);
        EXPECT_EQ(driver->MajorFunction[IRP_MJ_PNP], c.wantPnp) << "case " << line;
        EXPECT_EQ(driver->MajorFunction[IRP_MJ_POWER], c.wantPower) << "case " << line;
        EXPECT_EQ(driver->MajorFunction[IRP_MJ_SYSTEM_CONTROL], c.wantSystem) << "case " << line;
        io->UnloadDriver(driver);
    }
}

TEST_F(EntryTest, LoadFailsWithoutTheSystemVersion) {
    companion().settings.failVersionQuery = true;
    NTSTATUS status = STATUS_SUCCESS;
    EXPECT_EQ(Load(&status), nullptr);
    EXPECT_EQ(status, STATUS_UNSUCCESSFUL);
    // The version is needed before the driver's own initialisation, so that hook must not have
    // run.
    EXPECT_EQ(Count("InitializeDriver"), 0u);
}

TEST_F(EntryTest, TwoDevicesShareOneContextAndTheLastRestoresTheEntries) {
    sim::DevNode *first = Plug(u"0000");
    sim::DevNode *second = Plug(u"0001");
    ASSERT_EQ(first->state, sim::DevNodeState::Started);
    ASSERT_EQ(second->state, sim::DevNodeState::Started);
    VORNUSB_DEVICE_EXTENSION *a = Ext(first), *b = Ext(second);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(a->DriverContext, b->DriverContext);
    EXPECT_EQ(a->DriverContext->DeviceCount, 2);
    EXPECT_EQ(Count("InitializeDriverContext"), 1u);
    for (int major = 0; major < VORNUSB_MAJOR_COUNT; ++major) {
        // The driver object now points at the trampolines, and the routines set by DriverEntry are
        // kept in the extension's DeviceDispatch. `afterEntry` is the copy of the table as
        // DriverEntry left it.
        EXPECT_EQ(state.driver->MajorFunction[major], VORNUSB_DispatchTrampoline[major]);
        EXPECT_EQ(a->DeviceDispatch[major], state.afterEntry[major]);
    }

    // The trampolines must stay while the second device lives. From here on `a` refers to a
    // removed device and must not be read.
    ASSERT_EQ(pnp->RequestRemove(first), STATUS_SUCCESS);
    EXPECT_EQ(b->DriverContext->DeviceCount, 1);
    EXPECT_EQ(state.driver->MajorFunction[IRP_MJ_CREATE], VORNUSB_DispatchTrampoline[IRP_MJ_CREATE]);
    EXPECT_EQ(Count("ReleaseDriverContext"), 0u);

    ASSERT_EQ(pnp->RequestRemove(second), STATUS_SUCCESS);
    EXPECT_EQ(Count("ReleaseDriverContext"), 1u);
    ASSERT_EQ(Count("Unload"), 1u);
    // The driver is unloaded along with its last device, so the live table can no longer be read.
    // `atUnload` holds the entries as they were when Unload ran, which shows that they had been
    // put back by then.
    EXPECT_TRUE(std::equal(std::begin(state.atUnload), std::end(state.atUnload), std::begin(state.afterEntry)));
    EXPECT_EQ(LiveFrameworkBlocks(), 0u);
}

// Every allocation AddDevice makes, failed in turn: a failure of AddDevice
// leaves the driver object as it was, with nothing allocated and no name
// left; an optional read that failed lets it succeed with defaults.
TEST_F(EntryTest, AFailedAllocationAtAnyStepLeavesTheDriverAsItWas) {
    sim::Pool &pool = machine().PoolLedger();
    std::set<NTSTATUS> seen;
    int failures = 0;
    state.behaviour.registerInterfaces = true;
    SetInterfaces({&kInterfaceA, &kInterfaceB});
    // Fails the first allocation on the first pass, the second on the next, and so on. The loop
    // ends when AddDevice succeeds with no failure injected, which means that n lies past its last
    // allocation. The limit of 300 stops a run that does not get there.
    for (uint64_t n = 1;; ++n) {
        ASSERT_LT(n, 300u) << "the allocations never ran out";
        // The count starts here, so allocations made before AddDevice do not use it up. The hook
        // below disarms the fault, so that the start and the removal do not run into it.
        state.behaviour.beforeAdd = [&](PDEVICE_OBJECT) { pool.FailNth(n); };
        state.behaviour.afterAdd = [&](PDEVICE_OBJECT, NTSTATUS) { pool.ClearFaults(); };
        const uint64_t injected = pool.InjectedFailures();
        const size_t calls = state.calls.size();
        std::string id = "F" + std::to_string(n);
        sim::DevNode *node = Plug(std::u16string(id.begin(), id.end()));
        NTSTATUS status = state.addResults.back();
        // Tells two kinds of success apart. With a hit, the failed allocation served an optional
        // read and the loop goes on; without one, there was nothing left to fail.
        const bool hit = pool.InjectedFailures() != injected;
        SCOPED_TRACE("allocation " + std::to_string(n) + " failed");
        if (NT_SUCCESS(status)) {
            EXPECT_EQ(node->state, sim::DevNodeState::Started);
            ASSERT_EQ(pnp->RequestRemove(node), STATUS_SUCCESS);
            EXPECT_EQ(LiveFrameworkBlocks(), 0u);
            if (!hit) break;  // past the last allocation
            continue;
        }
        ++failures;
        seen.insert(status);
        EXPECT_EQ(node->state, sim::DevNodeState::Failed);
        ExpectDriverAsLoaded();
        EXPECT_EQ(LiveFrameworkBlocks(), 0u);
        PDEVICE_OBJECT named = nullptr;
        std::u16string rest;
        EXPECT_FALSE(NT_SUCCESS(io->Resolve(u"\\Device\\tx47t0", &named, &rest)));
        EXPECT_TRUE(io->LinkTarget(u"\\DosDevices\\tx47t1").empty());
        EXPECT_TRUE(io->DeviceInterfaces(kInterfaceA, node->pdo).empty());
        std::vector<std::string> made(state.calls.begin() + calls, state.calls.end());
        // Compares calls of this pass only. A failure ahead of the context set-up gives 0 and 0; a
        // release of a context that was never set up would give 1 against 0.
        EXPECT_LE(std::count(made.begin(), made.end(), "ReleaseDriverContext"),
                  std::count(made.begin(), made.end(), "InitializeDriverContext"));
    }
    EXPECT_GE(failures, 8) << "fewer failing allocations than the steps that allocate";
    EXPECT_TRUE(seen.count(STATUS_INSUFFICIENT_RESOURCES));
}

TEST_F(EntryTest, AFailureAtEachStepLeavesTheDriverAsItWas) {
    // A link of that name that belongs to somebody else.
    auto takeLink = [] {
        // Takes the link name that instance 0 would get, so AddDevice runs into a collision. The
        // target differs from the framework's device name, which lets the check at the end tell
        // whose link it is.
        UNICODE_STRING link, target;
        RtlInitUnicodeString(&link, KM_WTEXT("\\DosDevices\\tx47t1"));
        RtlInitUnicodeString(&target, KM_WTEXT("\\Device\\Elsewhere"));
        return IoCreateSymbolicLink(&link, &target);
    };
    struct Case {
        const char *what;
        std::function<void(PDEVICE_OBJECT pdo)> arrange;
        // STATUS_BUFFER_OVERFLOW is a warning, which NT_SUCCESS rejects, so it comes back
        // unchanged. STATUS_REPARSE would pass NT_SUCCESS and is therefore turned into
        // STATUS_UNSUCCESSFUL.
        NTSTATUS expected;
        // A set-up that did not succeed counts as called but is not released, hence 1 and 0. Once
        // it has succeeded, a later failure has to release it, hence 1 and 1.
        size_t initialised, released;  // InitializeDriverContext / ReleaseDriverContext calls
        bool deviceCreated;            // the device hooks ran
    } cases[] = {
        {"version query", [this](PDEVICE_OBJECT) { companion().settings.failVersionQuery = true; },
         STATUS_UNSUCCESSFUL, 0, 0, false},
        {"no PoCallDriver", [this](PDEVICE_OBJECT) { companion().settings.failLookups = {"PoCallDriver"}; },
         STATUS_PROCEDURE_NOT_FOUND, 0, 0, false},
        {"context set-up fails",
         [](PDEVICE_OBJECT) { state.behaviour.initializeDriverContext = STATUS_NO_MEMORY; },
         STATUS_NO_MEMORY, 1, 0, false},
        {"context set-up warns",
         [](PDEVICE_OBJECT) { state.behaviour.initializeDriverContext = STATUS_BUFFER_OVERFLOW; },
         STATUS_BUFFER_OVERFLOW, 1, 0, false},
        // Only plain success sets the context up, and AddDevice must not
        // report a success status for a device it did not add.
        {"context set-up informs", [](PDEVICE_OBJECT) { state.behaviour.initializeDriverContext = STATUS_REPARSE; },
         STATUS_UNSUCCESSFUL, 1, 0, false},
        {"link taken", [&](PDEVICE_OBJECT) { ASSERT_EQ(takeLink(), STATUS_SUCCESS); },
         STATUS_OBJECT_NAME_COLLISION, 1, 1, true},
        {"settings unreadable",
         [this](PDEVICE_OBJECT pdo) {
             // A string where a number is expected makes AddDevice fail, unlike a missing value,
             // for which it takes a default.
             machine().Get<sim::Registry>().SetString(DriverKey(pdo), "MinimumIntPipeInterval", "forty");
         },
         STATUS_UNSUCCESSFUL, 1, 1, true},
        {"device context fails",
         [](PDEVICE_OBJECT) { state.behaviour.createDeviceContext = STATUS_DEVICE_CONFIGURATION_ERROR; },
         STATUS_DEVICE_CONFIGURATION_ERROR, 1, 1, true},
    };
    int instance = 0;
    for (Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Clears what the previous row recorded. The driver may still be loaded, and DriverEntry
        // then does not run again, so the driver pointer and the table copy have to be filled in
        // by hand for the comparison further down.
        Reset();
        state.driver = pnp->LoadedDriver("tx47t");
        if (state.driver)
            std::copy(std::begin(state.driver->MajorFunction), std::end(state.driver->MajorFunction), state.afterEntry);
        state.behaviour.beforeAdd = [&](PDEVICE_OBJECT pdo) { c.arrange(pdo); };
        // Restores all companion settings at once, so that a version or lookup failure lasts for
        // one AddDevice and does not reach the next row.
        state.behaviour.afterAdd = [&](PDEVICE_OBJECT, NTSTATUS) { companion().settings = sim::CompanionSettings(); };
        sim::DevNode *node = Plug(u"S" + std::u16string(1, char16_t(u'0' + instance++)));
        ASSERT_FALSE(state.addResults.empty());
        EXPECT_EQ(state.addResults.back(), c.expected);
        EXPECT_EQ(node->state, sim::DevNodeState::Failed);
        ExpectDriverAsLoaded();
        EXPECT_EQ(LiveFrameworkBlocks(), 0u);
        EXPECT_EQ(Count("InitializeDriverContext"), c.initialised);
        EXPECT_EQ(Count("ReleaseDriverContext"), c.released);
        // The device hooks run also before the function layer's record exists.
        EXPECT_EQ(Count("RemoveDevice fc=null") + Count("RemoveDevice fc=set"), c.deviceCreated ? 1u : 0u);
        EXPECT_EQ(Count("FreeDeviceContext fc=null") + Count("FreeDeviceContext fc=set"), c.deviceCreated ? 1u : 0u);
        // Of these rows, only a failing device context comes late enough for the function layer's
        // record to exist when the hook runs.
        EXPECT_EQ(Count("FreeDeviceContext fc=set"), c.expected == STATUS_DEVICE_CONFIGURATION_ERROR ? 1u : 0u);
        if (c.expected == STATUS_OBJECT_NAME_COLLISION) {
            // The other owner's link survives the failure.
            EXPECT_EQ(io->LinkTarget(u"\\DosDevices\\tx47t1"), u"\\Device\\Elsewhere");
            // Removed by hand, because the next rows use the same link name and would fail with a
            // collision instead of their own error.
            UNICODE_STRING link;
            RtlInitUnicodeString(&link, KM_WTEXT("\\DosDevices\\tx47t1"));
            IoDeleteSymbolicLink(&link);
        }
    }
}

TEST_F(EntryTest, AddDeviceWithoutAPdoLeavesNoDevice) {
    sim::DevNode *node = Plug();
    ASSERT_NE(Fdo(node), nullptr);
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    // A missing PDO is not reported as an error: the call succeeds but has to undo the device
    // object it made.
    pnp->RunOnPnpThread([&] { status = VORNUSB_AddDevice(&state.descriptor, state.driver, nullptr); });
    EXPECT_EQ(status, STATUS_SUCCESS);
    EXPECT_EQ(Fdo(node), state.driver->DeviceObject);
    EXPECT_EQ(state.driver->DeviceObject->NextDevice, nullptr);
    EXPECT_EQ(Ext(node)->DriverContext->DeviceCount, 1);
    // The device that existed briefly was instance 1: its names are gone.
    EXPECT_TRUE(io->LinkTarget(u"\\DosDevices\\tx47t2").empty());
    // The one call comes from the ordinary plug; the device without a PDO did not get as far as
    // its own context.
    EXPECT_EQ(Count("CreateDeviceContext"), 1u);
}

TEST_F(EntryTest, DeletionWithAHandleOpenWaitsForTheClose) {
    sim::DevNode *node = Plug();
    PDEVICE_OBJECT fdo = Fdo(node);
    ASSERT_NE(fdo, nullptr);
    PFILE_OBJECT file = nullptr;
    ASSERT_EQ(io->OpenFile(u"\\DosDevices\\tx47t1", sim::IoOpenParameters{}, &file), STATUS_SUCCESS);
    EXPECT_EQ(Ext(node)->OpenHandleCount, 1);

    pnp->RunOnPnpThread([&] {
        // Stopping and unpublishing come first, so the link is gone and no new open can arrive by
        // it while the deletion waits for the handle.
        VORNUSB_StopAndUnpublish(fdo);
        VORNUSB_DeleteDevice(fdo);
    });
    ASSERT_TRUE(io->IsDevice(fdo));
    EXPECT_TRUE(VORNUSB_ExtensionOf(fdo)->DeletePending);
    EXPECT_EQ(Count("FreeDeviceContext fc=set"), 0u);
    EXPECT_EQ(Count("RemoveDevice fc=set"), 0u);
    EXPECT_TRUE(io->LinkTarget(u"\\DosDevices\\tx47t1").empty());

    io->CloseHandle(file);
    // Lets the work set off by the close finish, so the checks do not depend on the deletion being
    // done when CloseHandle returns.
    machine().RunUntilIdle();
    EXPECT_EQ(Count("last close deletes"), 1u);
    EXPECT_EQ(Count("RemoveDevice fc=set"), 1u);
    EXPECT_EQ(Count("FreeDeviceContext fc=set"), 1u);
    EXPECT_EQ(Count("ReleaseDriverContext"), 1u);
    EXPECT_FALSE(io->IsDevice(fdo));
    ExpectDriverAsLoaded();
}

TEST_F(EntryTest, ACreateDuringTeardownFailsAndTheTeardownGoesOn) {
    sim::DevNode *node = Plug();
    PDEVICE_OBJECT fdo = Fdo(node);
    ASSERT_NE(fdo, nullptr);
    VORNUSB_DEVICE_EXTENSION *ext = Ext(node);
    // A create is inside the create wrapper when the teardown begins.
    InterlockedIncrement(&ext->CreateTeardownCount);
    // Also shows that the count stood at 0 before. The test does not lower it again, so a teardown
    // that waited for it to reach zero would not finish.
    EXPECT_EQ(ext->CreateTeardownCount, 1);
    ASSERT_EQ(pnp->RequestRemove(node), STATUS_SUCCESS);
    EXPECT_EQ(Count("FreeDeviceContext fc=set"), 1u);
    EXPECT_EQ(Count("Unload"), 1u);
}

TEST_F(EntryTest, UnloadTearsDownTheDevicesStillThere) {
    sim::DevNode *node = Plug();
    ASSERT_NE(Fdo(node), nullptr);
    // Calls the unload routine directly while a device is present, unlike a removal, where the
    // last device goes first. The routine has to stop and free that device itself.
    pnp->RunOnPnpThread([&] { VORNUSB_DriverUnload(state.driver); });
    EXPECT_EQ(Count("StopDevice"), 1u);
    EXPECT_EQ(Count("FreeDeviceContext fc=set"), 1u);
    EXPECT_EQ(Count("ReleaseDriverContext"), 1u);
    ExpectDriverAsLoaded();
    EXPECT_EQ(LiveFrameworkBlocks(), 0u);
}

TEST_F(EntryTest, RemovalUnloadsTheDriverWithNothingLeft) {
    sim::DevNode *node = Plug();
    ASSERT_EQ(pnp->RequestRemove(node), STATUS_SUCCESS);
    EXPECT_EQ(Count("Unload"), 1u);
    EXPECT_EQ(pnp->LoadedDriver("tx47t"), nullptr);
    EXPECT_TRUE(std::equal(std::begin(state.atUnload), std::end(state.atUnload), std::begin(state.afterEntry)));
    EXPECT_EQ(LiveFrameworkBlocks(), 0u);
}

// What AddDevice takes from the settings, the driver key and the lower
// device's capabilities.
TEST_F(EntryTest, SettingsAndCapabilitiesTakenAtAddDevice) {
    struct Case {
        ULONG version;
        // An interval of 40 is stored as 32, while 8 stays. A timeout of 200000 is cut to 120000.
        // Idle intervals of 999 and 60001 are refused in favour of 5000, while 2000 is kept.
        // EnableSelectiveSuspend 1 becomes 3, while 4 and 9 are taken as they are.
        std::vector<std::pair<std::string, uint32_t>> values;
        DEVICE_POWER_STATE s1, s2, s3;
        // expected
        ULONG intervalMs, idleMs, configured, urbTimeoutMs;
        // D1 and D2 are the states that can be chosen: D1, D2, D3 gives D2, and D1, D3, D3 gives
        // D1. If none qualifies, as with D3 throughout, the result is D2. Version 1 ends at D2
        // although its row offers D1.
        DEVICE_POWER_STATE sleep;
    } cases[] = {
        {12, {}, PowerDeviceD3, PowerDeviceD3, PowerDeviceD3, 0, 0, 0, 0, PowerDeviceD2},
        {12, {}, PowerDeviceD1, PowerDeviceD2, PowerDeviceD3, 0, 0, 0, 0, PowerDeviceD2},
        // An unspecified entry names no state: the last real one below D3 is kept.
        {12, {}, PowerDeviceD1, PowerDeviceD3, PowerDeviceUnspecified, 0, 0, 0, 0, PowerDeviceD1},
        {12, {}, PowerDeviceUnspecified, PowerDeviceUnspecified, PowerDeviceUnspecified, 0, 0, 0, 0, PowerDeviceD2},
        {12, {}, PowerDeviceD0, PowerDeviceD0, PowerDeviceUnspecified, 0, 0, 0, 0, PowerDeviceD2},
        {12, {}, PowerDeviceD1, PowerDeviceD3, PowerDeviceD3, 0, 0, 0, 0, PowerDeviceD1},
        {12, {{"MinimumIntPipeInterval", 40}, {"EnableCUSBDTimeout", 200000}}, PowerDeviceD2, PowerDeviceD2,
         PowerDeviceD2, 32, 0, 0, 120000, PowerDeviceD2},
        {12, {{"MinimumIntPipeInterval", 8}, {"EnableCUSBDTimeout", 300}}, PowerDeviceD3, PowerDeviceD3, PowerDeviceD3,
         8, 0, 0, 300, PowerDeviceD2},
        {12, {{"EnableSelectiveSuspend", 1}, {"SSIdleDetectionInterval", 999}}, PowerDeviceD2, PowerDeviceD2,
         PowerDeviceD2, 0, 5000, 3, 0, PowerDeviceD2},
        {12, {{"EnableSelectiveSuspend", 4}, {"SSIdleDetectionInterval", 60001}}, PowerDeviceD2, PowerDeviceD2,
         PowerDeviceD2, 0, 5000, 4, 0, PowerDeviceD2},
        {5, {{"EnableSelectiveSuspend", 0x9}, {"SSIdleDetectionInterval", 2000}}, PowerDeviceD2, PowerDeviceD2,
         PowerDeviceD2, 0, 2000, 9, 0, PowerDeviceD2},
        // Selective suspend needs version 5; the oldest family has no device states to choose from.
        {4, {{"EnableSelectiveSuspend", 1}}, PowerDeviceD1, PowerDeviceD1, PowerDeviceD1, 0, 0, 0, 0, PowerDeviceD1},
        {1, {{"EnableSelectiveSuspend", 1}}, PowerDeviceD1, PowerDeviceD1, PowerDeviceD1, 0, 0, 0, 0, PowerDeviceD2},
    };
    int instance = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE("case " + std::to_string(instance));
        // Removing the only device at the end of a pass unloads the driver, so the next row loads
        // it afresh under its own version.
        companion().settings.versionCode = c.version;
        state.behaviour.beforeAdd = [&](PDEVICE_OBJECT pdo) {
            for (const auto &v : c.values) machine().Get<sim::Registry>().SetDword(DriverKey(pdo), v.first, v.second);
        };
        // Zeroed, so that the entries not set below read as PowerDeviceUnspecified.
        DEVICE_CAPABILITIES caps{};
        caps.DeviceState[PowerSystemWorking] = PowerDeviceD0;
        caps.DeviceState[PowerSystemSleeping1] = c.s1;
        caps.DeviceState[PowerSystemSleeping2] = c.s2;
        caps.DeviceState[PowerSystemSleeping3] = c.s3;
        sim::DevNode *node = Plug(u"C" + std::u16string(1, char16_t(u'a' + instance++)), &caps);
        VORNUSB_DEVICE_EXTENSION *ext = Ext(node);
        ASSERT_NE(ext, nullptr);
        EXPECT_EQ(ext->MinimumIntPipeInterval, c.intervalMs);
        EXPECT_EQ(ext->SsConfiguredFlags, c.configured);
        // The start takes the configured flags, with 0x80 once idle detection is armed.
        EXPECT_EQ(ext->SsFlags & ~0x80u, c.configured);
        // Rows without selective suspend carry 0 only as a filler, and their interval is not
        // compared.
        if (c.configured) {
            EXPECT_EQ(ext->IdleDetectionInterval, c.idleMs);
        }
        EXPECT_EQ(ext->UrbTimeoutMs, c.urbTimeoutMs);
        // Held in units of 100 ns, 10000 to the millisecond: 300 ms is 3,000,000.
        EXPECT_EQ(ext->UrbTimeout, LONGLONG(c.urbTimeoutMs) * 10000);
        EXPECT_EQ(ext->SleepDevicePowerState, c.sleep);
        EXPECT_EQ((Fdo(node)->Flags & DO_POWER_PAGABLE) != 0, c.version != 1);
        EXPECT_NE(Fdo(node)->Flags & DO_DIRECT_IO, 0u);
        // The I/O manager refuses opens while this flag is set, so it must have been cleared by
        // the end of AddDevice.
        EXPECT_EQ(Fdo(node)->Flags & DO_DEVICE_INITIALIZING, 0u);
        EXPECT_NE(Fdo(node)->Characteristics & FILE_DEVICE_SECURE_OPEN, 0u);
        EXPECT_EQ(c.version == 1 ? ext->Capabilities95 != nullptr : ext->Capabilities != nullptr, true);
        EXPECT_EQ(ext->PendingIrpQueue.HoldMask, VORNUSB_DEFAULT_HOLD_MASK);
        EXPECT_EQ(ext->PendingIrpQueue.HoldState, VORNUSB_RUN);  // released by the start
        EXPECT_EQ(ext->DevicePowerState, PowerDeviceD0);
        EXPECT_EQ(ext->IoCount, 0);
        EXPECT_NE(ext->IoFinalWorkItem, nullptr);
        EXPECT_EQ(pnp->RequestRemove(node), STATUS_SUCCESS);
    }
}

}  // namespace
}  // namespace fwtest
