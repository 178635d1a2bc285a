// The PnP and power managers and the companion stand-ins, driven through
// small test-only drivers.
#include <algorithm>
#include <cstring>
#include <string>

#include "companion.h"
#include "kernel/pnp_manager.h"
#include "kernel/pnp_root.h"
#include "kernel/power_manager.h"
#include "pnp_test_drivers.h"
#include "sim/io_manager.h"
#include "sim/registry.h"
#include "testkit/app.h"
#include "testkit/machine_test.h"

namespace {

using sim::DevNode;
using sim::DevNodeState;
using sim::test::MachineTest;

// The first two bytes of the array form the fourth group when the GUID is printed, so this value
// reads {12345678-1234-5678-9ABC-DEF012345678}. DeviceKeysAndPropertiesFollowTheInstall spells
// that text out, so the two must change together.
constexpr GUID kTestClass = {0x12345678, 0x1234, 0x5678, {0x9A, 0xBC, 0xDE, 0xF0, 0x12, 0x34, 0x56, 0x78}};
// Has to equal the code the test function driver answers; "abcdef" sent with it comes back as
// "fedcba".
constexpr ULONG kReverse = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x800, METHOD_BUFFERED, FILE_ANY_ACCESS);

// Tests plug a device through one of the Plug helpers, then compare the node's state with the
// events the test drivers logged. The helpers install the drivers before plugging, because
// PlugRoot looks for them and starts the device within the call.
class PnpTest : public MachineTest {
protected:
    // The base runs first because machine() is needed below it. The test drivers keep events,
    // counts and behaviour in globals, and tests leave their changes to behaviour in place, so
    // each test depends on the Reset here.
    void SetUp() override {
        MachineTest::SetUp();
        testdrv::Reset();
        pnp = &machine().Get<sim::PnpManager>();
        io = &machine().Get<sim::IoManager>();
    }

    sim::InstallEntry Entry(const std::string &service, PDRIVER_INITIALIZE entry, std::u16string id) {
        sim::InstallEntry e;
        e.ids = {std::move(id)};
        e.service = service;
        e.entry = entry;
        e.classGuid = kTestClass;
        e.className = "TestClass";
        e.description = "Test device";
        return e;
    }

    // Returns the node even when the start or an AddDevice fails, so a test that injects a failure
    // must read node->state. Set testdrv::behaviour for AddDevice or START before calling this,
    // since both have run by the time it returns.
    DevNode *PlugTestDevice(bool withFilter = false) {
        auto fn = Entry("tfunc", testdrv::FunctionEntry, u"ROOT\\TESTDEV");
        if (withFilter) {
            // No device plugged here has the ID NONE, so the filter is never picked as a function
            // driver. It gets into a stack only through lowerFilters, by its service name.
            pnp->Install(Entry("tfilter", testdrv::FilterEntry, u"NONE"));
            fn.lowerFilters = {"tfilter"};
        }
        pnp->Install(fn);
        sim::RootDeviceSpec spec;
        spec.deviceId = u"ROOT\\TESTDEV";
        spec.hardwareIds = {u"ROOT\\TESTDEV"};
        spec.description = u"Test device";
        return pnp->PlugRoot(spec);
    }

    // The test bus driver with its one child, which the function driver drives.
    DevNode *PlugTestBus() {
        // Both drivers are installed before the bus is plugged, because the child is reported and
        // started during PlugRoot. The returned node is the bus; the child is its children[0].
        pnp->Install(Entry("tbus", testdrv::BusEntry, u"ROOT\\TESTBUS"));
        pnp->Install(Entry("tfunc", testdrv::FunctionEntry, u"TBUS\\CHILD"));
        sim::RootDeviceSpec spec;
        spec.deviceId = u"ROOT\\TESTBUS";
        spec.hardwareIds = {u"ROOT\\TESTBUS"};
        return pnp->PlugRoot(spec);
    }

    PFILE_OBJECT Open(const char16_t *name, NTSTATUS *status = nullptr) {
        PFILE_OBJECT file = nullptr;
        NTSTATUS s = io->OpenFile(name, sim::IoOpenParameters{}, &file);
        if (status) *status = s;
        return NT_SUCCESS(s) ? file : nullptr;
    }

    sim::IoResult Request(PFILE_OBJECT file, UCHAR major, void *in, ULONG inLen, void *out, ULONG outLen,
                          ULONG code = 0) {
        sim::IoRequestSpec spec;
        spec.target = IoGetRelatedDeviceObject(file);
        spec.file = file;
        spec.major = major;
        spec.ioControlCode = code;
        spec.inBuffer = in;
        spec.inLength = inLen;
        spec.outBuffer = out;
        spec.outLength = outLen;
        return io->SendAndWait(spec);
    }

    // Matches a whole event, at any position and any number of times. "tfunc: CANCEL_REMOVE"
    // therefore does not count as "tfunc: REMOVE", but a test that cares about order or count must
    // look at events itself.
    bool Logged(const std::string &event) {
        return std::find(testdrv::events.begin(), testdrv::events.end(), event) != testdrv::events.end();
    }

    // Both are borrowed from the machine in SetUp and are never freed here.
    sim::PnpManager *pnp = nullptr;
    sim::IoManager *io = nullptr;
};

TEST_F(PnpTest, TwoDeepStackLoadsStartsAndServesAnApplication) {
    DevNode *node = PlugTestDevice(true);
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(node->state, DevNodeState::Started);
    // Comparing the whole vector also proves that nothing else was logged. The lower filter is
    // added first because stacks are built from the bottom up.
    EXPECT_EQ(testdrv::events, (std::vector<std::string>{"tfilter: AddDevice", "tfunc: AddDevice", "tfunc: START ok"}));
    // The queries of a new device come before AddDevice; START, then the
    // capability, state and relation queries after it.
    auto &log = node->log;
    // Gives the index of the first match, or log.size() when there is none, so a comparison below
    // fails if its left-hand entry is missing.
    auto at = [&](const std::string &what) { return std::find(log.begin(), log.end(), what) - log.begin(); };
    EXPECT_LT(at("QUERY_ID"), at("AddDevice tfunc"));
    EXPECT_LT(at("AddDevice tfilter"), at("AddDevice tfunc"));
    EXPECT_LT(at("AddDevice tfunc"), at("START_DEVICE"));
    EXPECT_EQ(log.back(), "QUERY_DEVICE_RELATIONS");

    // An application opens the port by its DOS name and uses it.
    sim::test::App app(machine());
    sim::test::App::Handle h;
    ASSERT_EQ(app.Open("\\\\.\\TFUNC0", &h), STATUS_SUCCESS);
    char buffer[64] = {};
    auto read = app.Read(h, buffer, sizeof buffer);
    EXPECT_EQ(read.status, STATUS_SUCCESS);
    // The string is built from the returned byte count, so the driver need not send a terminator.
    EXPECT_EQ(std::string(buffer, read.information), testdrv::kReadData);
    char out[8] = {};
    // Six bytes go in and eight are offered for the answer; information must come back as 6, or
    // the string compared below would have the wrong length.
    auto ioctl = app.DeviceIoControl(h, kReverse, "abcdef", 6, out, sizeof out);
    EXPECT_EQ(ioctl.status, STATUS_SUCCESS);
    EXPECT_EQ(std::string(out, ioctl.information), "fedcba");
    EXPECT_EQ(app.Close(h), STATUS_SUCCESS);
}

TEST_F(PnpTest, VetoedQueryStopAndQueryRemoveAreCancelled) {
    DevNode *node = PlugTestDevice();
    // The driver refuses the query, so the PnP manager must tell the stack that the stop is off,
    // hand the driver's own status to the caller and leave the device running.
    testdrv::behaviour.queryStop = STATUS_DEVICE_BUSY;
    EXPECT_EQ(pnp->RequestStop(node), STATUS_DEVICE_BUSY);
    EXPECT_TRUE(Logged("tfunc: CANCEL_STOP"));
    EXPECT_EQ(node->state, DevNodeState::Started);
    testdrv::behaviour.queryRemove = STATUS_DEVICE_BUSY;
    EXPECT_EQ(pnp->RequestRemove(node), STATUS_DEVICE_BUSY);
    EXPECT_TRUE(Logged("tfunc: CANCEL_REMOVE"));
    EXPECT_EQ(node->state, DevNodeState::Started);
    // A refused query must end with the cancel; the real remove may not follow it.
    EXPECT_FALSE(Logged("tfunc: REMOVE"));
}

TEST_F(PnpTest, StopRestartsAndRemoveUnloadsTheDriver) {
    DevNode *node = PlugTestDevice();
    EXPECT_EQ(pnp->RequestStop(node), STATUS_SUCCESS);
    EXPECT_TRUE(Logged("tfunc: STOP"));
    // One START comes from plugging and the second from the restart that RequestStop does after
    // the STOP, so a stop request ends with the device running again.
    EXPECT_EQ(std::count(testdrv::events.begin(), testdrv::events.end(), "tfunc: START ok"), 2);
    EXPECT_EQ(pnp->RequestRemove(node), STATUS_SUCCESS);
    EXPECT_TRUE(Logged("tfunc: REMOVE"));
    EXPECT_TRUE(Logged("tfunc: Unload"));
    // This was the driver's only device, so its removal also unloads the driver and the lookup by
    // service name finds nothing.
    EXPECT_EQ(pnp->LoadedDriver("tfunc"), nullptr);
}

TEST_F(PnpTest, SurpriseRemovalWithAHandleOpenRemovesAfterTheClose) {
    DevNode *node = PlugTestDevice();
    PFILE_OBJECT file = Open(u"\\DosDevices\\TFUNC0");
    ASSERT_NE(file, nullptr);
    // The surprise removal is sent at once, but the final REMOVE has to wait while a file is open
    // on the device, since the driver still has to see that file's cleanup and close.
    pnp->UnplugRoot(node);
    EXPECT_TRUE(Logged("tfunc: SURPRISE_REMOVAL"));
    EXPECT_FALSE(Logged("tfunc: REMOVE"));
    io->CloseHandle(file);
    // Lets the machine finish the removal that the close has released before the events are
    // checked.
    machine().RunUntilIdle();
    EXPECT_TRUE(Logged("tfunc: REMOVE"));
    EXPECT_TRUE(Logged("tfunc: Unload"));
}

TEST_F(PnpTest, BusChildIsEnumeratedAndRemovedWhenItLeaves) {
    DevNode *bus = PlugTestBus();
    ASSERT_NE(bus, nullptr);
    ASSERT_EQ(bus->children.size(), 1u);
    DevNode *child = bus->children[0];
    EXPECT_EQ(child->state, DevNodeState::Started);
    EXPECT_EQ(child->service, "tfunc");
    // No unique ID: the instance is named after its parent.
    EXPECT_EQ(sim::Registry::Narrow(child->instancePath), "TBUS\\CHILD\\0000&1");
    // The bus driver stops reporting its child. Once the machine has run, the child's stack has
    // seen the surprise removal and then the remove, and only after it is reported missing may the
    // bus driver delete the child's PDO.
    testdrv::UnplugBusChild();
    machine().RunUntilIdle();
    EXPECT_TRUE(bus->children.empty());
    EXPECT_TRUE(Logged("tfunc: SURPRISE_REMOVAL"));
    EXPECT_TRUE(Logged("tfunc: REMOVE"));
    EXPECT_TRUE(Logged("tbus: child deleted"));
}

TEST_F(PnpTest, DeviceWithoutADriverStaysEnumerated) {
    sim::RootDeviceSpec spec;
    spec.deviceId = u"ROOT\\NODRIVER";
    spec.hardwareIds = {u"ROOT\\NODRIVER"};
    DevNode *node = pnp->PlugRoot(spec);
    ASSERT_NE(node, nullptr);
    // The node exists and is returned, but no install entry matches its ID, so its state is Failed
    // and its service name is empty.
    EXPECT_EQ(node->state, DevNodeState::Failed);
    EXPECT_TRUE(node->service.empty());
}

TEST_F(PnpTest, FailedStartTearsTheStackDown) {
    // Must be set before plugging, because START is sent inside PlugTestDevice.
    testdrv::behaviour.start = STATUS_DEVICE_CONFIGURATION_ERROR;
    DevNode *node = PlugTestDevice();
    EXPECT_EQ(node->state, DevNodeState::Failed);
    // The node keeps the status the driver returned from START. The stack is then removed and the
    // driver unloaded, although the device never ran.
    EXPECT_EQ(node->problem, STATUS_DEVICE_CONFIGURATION_ERROR);
    EXPECT_TRUE(Logged("tfunc: REMOVE"));
    EXPECT_TRUE(Logged("tfunc: Unload"));
}

TEST_F(PnpTest, DeviceKeysAndPropertiesFollowTheInstall) {
    DevNode *node = PlugTestDevice();
    HANDLE key = nullptr;
    ASSERT_EQ(IoOpenDeviceRegistryKey(node->pdo, PLUGPLAY_REGKEY_DRIVER, KEY_READ, &key), STATUS_SUCCESS);
    // The keys are opened only to prove that they exist, and each handle is closed before the
    // variable is reused.
    ZwClose(key);
    ASSERT_EQ(IoOpenDeviceRegistryKey(node->pdo, PLUGPLAY_REGKEY_DEVICE, KEY_READ, &key), STATUS_SUCCESS);
    ZwClose(key);
    // The name is the class GUID in braces followed by a four-digit number within the class; the
    // first device of the class gets 0000.
    EXPECT_EQ(node->driverKeyName, "{12345678-1234-5678-9ABC-DEF012345678}\\0000");
    auto &reg = machine().Get<sim::Registry>();
    EXPECT_TRUE(reg.KeyExists(pnp->EnumKey(node) + "\\Device Parameters"));
    EXPECT_EQ(reg.GetString(pnp->EnumKey(node), "Service"), std::u16string(u"tfunc"));

    // The two-call size protocol.
    ULONG length = 0;
    EXPECT_EQ(IoGetDeviceProperty(node->pdo, DevicePropertyDriverKeyName, 0, nullptr, &length), STATUS_BUFFER_TOO_SMALL);
    std::u16string expected = u"{12345678-1234-5678-9ABC-DEF012345678}\\0000";
    // The size is in bytes and includes the terminator: 38 characters of GUID with braces, a
    // backslash and 4 digits make 43, so (43 + 1) * 2 = 88.
    EXPECT_EQ(length, (expected.size() + 1) * 2);
    std::vector<WCHAR> buffer(length / 2);
    EXPECT_EQ(IoGetDeviceProperty(node->pdo, DevicePropertyDriverKeyName, length, buffer.data(), &length), STATUS_SUCCESS);
    // Reads up to the terminator, so this also checks that the property was returned with one.
    EXPECT_EQ(std::u16string(buffer.data()), expected);
    // Only a PDO has properties.
    PDEVICE_OBJECT top = IoGetAttachedDeviceReference(node->pdo);
    EXPECT_EQ(IoGetDeviceProperty(top, DevicePropertyDriverKeyName, 0, nullptr, &length), STATUS_INVALID_DEVICE_REQUEST);
    // IoGetAttachedDeviceReference took a reference on the top device, which has to be dropped
    // again or the device object could not go away.
    ObDereferenceObject(top);
}

TEST_F(PnpTest, SleepGoesLeavesFirstAndWakeRootFirst) {
    PlugTestBus();
    auto &power = machine().Get<sim::PowerManager>();
    EXPECT_EQ(power.Sleep(PowerSystemSleeping3), STATUS_SUCCESS);
    EXPECT_EQ(power.SystemState(), PowerSystemSleeping3);
    power.Wake();
    // Every node is asked before any node is set, so a refusal can still stop the sleep. Going
    // down, the child comes before the bus it depends on; on waking the bus must have power first.
    // The wake has no query, because a return to S0 is not put to a vote.
    EXPECT_EQ(power.log, (std::vector<std::string>{
                             "S3 QUERY -> TBUS\\CHILD\\0000&1: ok", "S3 QUERY -> ROOT\\TESTBUS\\0000: ok",
                             "S3 SET -> TBUS\\CHILD\\0000&1: ok", "S3 SET -> ROOT\\TESTBUS\\0000: ok",
                             "S0 SET -> ROOT\\TESTBUS\\0000: ok", "S0 SET -> TBUS\\CHILD\\0000&1: ok"}));
}

TEST_F(PnpTest, VetoedSleepKeepsTheMachineAwake) {
    PlugTestDevice();
    // The driver refuses the system power query, and Sleep must return that status with the system
    // still in the working state.
    testdrv::behaviour.queryPower = STATUS_UNSUCCESSFUL;
    auto &power = machine().Get<sim::PowerManager>();
    EXPECT_EQ(power.Sleep(PowerSystemSleeping3), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(power.SystemState(), PowerSystemWorking);
    EXPECT_FALSE(Logged("tfunc: S2"));
}

TEST_F(PnpTest, DevicePowerRequestReachesTheStackAndCallsBack) {
    // On the sleep request the driver asks for device state D3 itself, and its completion callback
    // logs "D3 request done ok".
    testdrv::behaviour.requestD3OnSleep = true;
    DevNode *node = PlugTestDevice();
    auto &power = machine().Get<sim::PowerManager>();
    power.Sleep(PowerSystemSleeping1);
    // The D3 request is separate from the system power request that caused it, so the machine is
    // run until it has completed too.
    machine().RunUntilIdle();
    EXPECT_TRUE(Logged("tfunc: D3 request done ok"));
    PDEVICE_OBJECT top = IoGetAttachedDeviceReference(node->pdo);
    EXPECT_EQ(power.RecordedDeviceState(top), PowerDeviceD3);
    ObDereferenceObject(top);
    power.Wake();
}

// The starting values describe a request still outstanding, so a callback that never runs shows up
// as done == false.
struct WakeRecord {
    bool done = false;
    NTSTATUS status = STATUS_PENDING;
};

// The context is a WakeRecord on the test's stack, so the request has to complete before that
// record goes out of scope.
void WakeDone(PDEVICE_OBJECT, UCHAR, POWER_STATE, PVOID context, PIO_STATUS_BLOCK iosb) {
    auto *r = static_cast<WakeRecord *>(context);
    r->done = true;
    r->status = iosb->Status;
}

TEST_F(PnpTest, WaitWakeIsHeldUntilWakeOrCancel) {
    DevNode *node = PlugTestDevice();
    auto &power = machine().Get<sim::PowerManager>();
    POWER_STATE s;
    // For a wait-wake request this names the deepest system state from which the device may wake
    // the machine, not a state to enter.
    s.SystemState = PowerSystemSleeping3;
    // The first round ends the request by a wake signal, the second by cancelling it. Each has its
    // own record, so nothing carries over.
    for (bool wake : {true, false}) {
        WakeRecord r;
        PIRP irp = nullptr;
        // Pending is the normal answer. The IRP pointer handed back is needed for IoCancelIrp and
        // may be used only while the request is still held.
        EXPECT_EQ(PoRequestPowerIrp(node->pdo, IRP_MN_WAIT_WAKE, s, WakeDone, &r, &irp), STATUS_PENDING);
        machine().RunUntilIdle();
        EXPECT_TRUE(power.WaitWakeHeld(node));
        EXPECT_FALSE(r.done);
        if (wake) {
            // The status is read straight after this call, so RemoteWake must have completed the
            // request before it returns; the cancel branch runs the machine first.
            EXPECT_TRUE(power.RemoteWake(node));
            EXPECT_EQ(r.status, STATUS_SUCCESS);
        } else {
            IoCancelIrp(irp);
            machine().RunUntilIdle();
            EXPECT_EQ(r.status, STATUS_CANCELLED);
        }
        EXPECT_TRUE(r.done);
    }
}

TEST_F(PnpTest, StartingTheNextPowerIrpTwiceIsReported) {
    PlugTestDevice();
    // The driver now starts the next power IRP twice for each one it handles. The setting returns
    // to 1 before Wake, so only the sleep's requests break the rule.
    testdrv::behaviour.startNextPerPowerIrp = 2;
    machine().Get<sim::PowerManager>().Sleep(PowerSystemSleeping1);
    testdrv::behaviour.startNextPerPowerIrp = 1;
    machine().Get<sim::PowerManager>().Wake();
    EXPECT_GE(machine().Verify().Take("power.start_next").size(), 2u);  // query and set
}

TEST_F(PnpTest, DriverLeakIsFoundWhenTheRunEnds) {
    // The driver leaks when it is removed, and the test does not remove the device itself, so the
    // leak appears only during Finish. That is why Finish is called here, before the violation is
    // expected.
    testdrv::behaviour.leakOnRemove = true;
    PlugTestDevice();
    machine().Finish();  // removes every device and unloads every driver first
    EXPECT_TRUE(Logged("tfunc: REMOVE"));
    ExpectViolation("pool.leak");
}

// ---- companion stand-ins ----

TEST_F(MachineTest, CompanionReportsTheVersionAndFindsKernelRoutines) {
    auto &c = machine().Get<sim::Companion>();
    ULONG code = 0;
    EXPECT_EQ(VORNWH_QuerySystemVersion(&code), STATUS_SUCCESS);
    EXPECT_EQ(code, 12u);
    // Settings are read on each call, so a change takes effect on the next query.
    c.settings.versionCode = 1;
    VORNWH_QuerySystemVersion(&code);
    EXPECT_EQ(code, 1u);
    EXPECT_FALSE(NT_SUCCESS(VORNWH_QuerySystem98Gold()));
    c.settings.system98Gold = true;
    EXPECT_EQ(VORNWH_QuerySystem98Gold(), STATUS_SUCCESS);
    PVOID address = nullptr;
    EXPECT_EQ(VORNWH_FindPoCallDriver(&address), STATUS_SUCCESS);
    EXPECT_EQ(address, reinterpret_cast<PVOID>(&PoCallDriver));
    c.settings.failLookups = {"IoOpenDeviceRegistryKey"};
    EXPECT_FALSE(NT_SUCCESS(VORNWH_FindIoOpenDeviceRegistryKey(&address)));
    // address still held PoCallDriver from the lookup above, so this proves that a failed lookup
    // clears its output.
    EXPECT_EQ(address, nullptr);
    c.settings.failVersionQuery = true;
    EXPECT_FALSE(NT_SUCCESS(VORNWH_QuerySystemVersion(&code)));
}

TEST_F(MachineTest, CompanionChecksSerialHandles) {
    auto &c = machine().Get<sim::Companion>();
    // The two integers only supply distinct addresses to act as device objects. This works as long
    // as the companion stores the pointers and never reads through them.
    int fdo, pdo;
    auto *f = reinterpret_cast<PDEVICE_OBJECT>(&fdo);
    auto *p = reinterpret_cast<PDEVICE_OBJECT>(&pdo);
    PVOID h = VORNCM_AddSerialDevice(f, p);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(VORNCM_ReestablishSerialConnection(h), STATUS_SUCCESS);
    c.settings.failReestablish = true;
    EXPECT_FALSE(NT_SUCCESS(VORNCM_ReestablishSerialConnection(h)));
    EXPECT_EQ(VORNCM_RemoveSerialDevice(h), STATUS_SUCCESS);
    // The handle ended with the first removal. Using it again both returns an error and records
    // the stale-handle violation expected below.
    EXPECT_EQ(VORNCM_RemoveSerialDevice(h), STATUS_INVALID_HANDLE);
    ExpectViolation("companion.stale_handle");
    c.settings.failAddSerialDevice = true;
    EXPECT_EQ(VORNCM_AddSerialDevice(f, p), nullptr);
    c.settings.failAddSerialDevice = false;
    VORNCM_AddSerialDevice(f, p);  // left registered
    machine().Finish();
    ExpectViolation("companion.registered_at_end");
    // Calls that failed are logged too: the first add, two reestablishes, two removes, the failed
    // add and the last add make 7.
    EXPECT_EQ(c.log.size(), 7u);
}

}  // namespace

namespace {

// Laid over the start of a device extension, so the extension must be at least this large.
struct DeviceWork {
    WORK_QUEUE_ITEM item;
    PDEVICE_OBJECT device;
    bool dereference;
    bool ran;
};

// The flag is set before the reference is dropped, because this record lies inside the device's
// extension. If that was the last reference, the device and the record go with it, so nothing may
// touch w afterwards.
void RunDeviceWork(PVOID p) {
    auto *w = static_cast<DeviceWork *>(p);
    w->ran = true;
    if (w->dereference) ObDereferenceObject(w->device);
}

TEST_F(PnpTest, WorkForADeviceMustHoldAReferenceOnIt) {
    DevNode *node = PlugTestDevice();
    PDEVICE_OBJECT fdo = IoGetAttachedDeviceReference(node->pdo);
    // The reference is dropped at once, leaving a bare pointer. It stays valid because the device
    // remains plugged in, and it keeps this reference from hiding the missing one in the first
    // round.
    ObDereferenceObject(fdo);
    // The work item lives in the device's extension, as a driver's would.
    for (bool referenced : {false, true}) {
        auto *w = static_cast<DeviceWork *>(fdo->DeviceExtension);
        // The extension belongs to the function driver, so its bytes are copied out here and put
        // back at the end of each round, before the driver needs them for its removal.
        DeviceWork saved = *w;
        w->device = fdo;
        w->dereference = referenced;
        w->ran = false;
        // Taken before the item is queued, so the device is held for the whole time the work is
        // outstanding; RunDeviceWork gives it back.
        if (referenced) ObReferenceObject(fdo);
        ExInitializeWorkItem(&w->item, RunDeviceWork, w);
        ExQueueWorkItem(&w->item, DelayedWorkQueue);
        machine().RunUntilIdle();
        EXPECT_TRUE(w->ran);
        // The first round queues without a reference and gives one record, the second gives none.
        // Take therefore also has to clear what it returns, or the first record would be counted
        // again.
        EXPECT_EQ(machine().Verify().Take("workitem.no_device_reference").size(), referenced ? 0u : 1u);
        *w = saved;
    }
}

// ---- injected pool failures reach only the drivers under test ----

constexpr ULONG kIrpTag = 0x20707249;     // "Irp "
constexpr ULONG kDeviceTag = 0x69766544;  // "Devi"

// Closing a handle cannot fail, whatever is injected: the driver sees its
// cleanup and close, and the surprise-removed device then goes.
TEST_F(PnpTest, InjectedFailuresNeverLoseTheCloseOfAHandle) {
    DevNode *node = PlugTestDevice();
    PFILE_OBJECT file = Open(u"\\DosDevices\\TFUNC0");
    ASSERT_NE(file, nullptr);
    pnp->UnplugRoot(node);
    // Without arguments every tag and every driver is covered. It is switched on only after the
    // plug, open and unplug, so that the close and the removal it releases are what run under
    // failure.
    machine().PoolLedger().FailAll();
    io->CloseHandle(file);
    machine().RunUntilIdle();
    machine().PoolLedger().ClearFaults();
    EXPECT_EQ(testdrv::counts.cleanups, 1);
    EXPECT_EQ(testdrv::counts.closes, 1);
    EXPECT_TRUE(Logged("tfunc: REMOVE"));
    // Zero means that no allocation was refused on this path, so the close did not merely survive
    // a failure.
    EXPECT_EQ(machine().PoolLedger().InjectedFailures(), 0u);
}

// The PnP manager's own requests are never failed: a veto is cancelled and
// a removal removes, with every allocation failing.
TEST_F(PnpTest, InjectedFailuresNeverLoseThePnpManagersRequests) {
    DevNode *node = PlugTestDevice();
    machine().PoolLedger().FailAll();
    testdrv::behaviour.queryRemove = STATUS_DEVICE_BUSY;
    EXPECT_EQ(pnp->RequestRemove(node), STATUS_DEVICE_BUSY);
    EXPECT_TRUE(Logged("tfunc: CANCEL_REMOVE"));
    EXPECT_EQ(node->state, DevNodeState::Started);
    // The veto is lifted but the allocations still fail, so the second request takes the whole
    // path through remove and unload.
    testdrv::behaviour.queryRemove = STATUS_SUCCESS;
    EXPECT_EQ(pnp->RequestRemove(node), STATUS_SUCCESS);
    EXPECT_TRUE(Logged("tfunc: REMOVE"));
    EXPECT_TRUE(Logged("tfunc: Unload"));
    machine().PoolLedger().ClearFaults();
}

// A failure injected by driver, tag and count hits that driver's own
// allocation only; without a driver, the first allocation of any driver
// under test (the filter is added first), never the kernel's.
struct InjectCase {
    const char *name;
    std::u16string driver;
    bool filterAdded, functionAdded;
};

class PnpInjectionTest : public PnpTest, public ::testing::WithParamInterface<InjectCase> {};

TEST_P(PnpInjectionTest, HitsOnlyTheNamedDriver) {
    const InjectCase &c = GetParam();
    // Armed before plugging because the device objects are created in AddDevice. The count starts
    // at 1, so this refuses the first matching allocation.
    machine().PoolLedger().FailNth(1, kDeviceTag, c.driver);
    DevNode *node = PlugTestDevice(true);
    machine().PoolLedger().ClearFaults();
    ASSERT_NE(node, nullptr);
    // ClearFaults ends the injection but keeps the count, which is why it can be read here.
    EXPECT_EQ(machine().PoolLedger().InjectedFailures(), 1u);
    EXPECT_EQ(Logged("tfilter: AddDevice"), c.filterAdded);
    EXPECT_EQ(Logged("tfunc: AddDevice"), c.functionAdded);
    // One driver failing AddDevice fails the whole device, even when the filter below it was added
    // successfully.
    EXPECT_EQ(node->state, DevNodeState::Failed);
    EXPECT_EQ(node->problem, STATUS_INSUFFICIENT_RESOURCES);
}

// The upper-case entry shows that driver names are compared without regard to case. The AnyDriver
// entry expects the same as Filter, because the filter makes the first allocation. The names
// become part of the test names, so they must be unique and free of spaces.
INSTANTIATE_TEST_SUITE_P(ByDriver, PnpInjectionTest,
                         ::testing::Values(InjectCase{"Function", u"tfunc", true, false},
                                           InjectCase{"FunctionInOtherCase", u"TFUNC", true, false},
                                           InjectCase{"Filter", u"tfilter", false, false},
                                           InjectCase{"AnyDriver", u"", false, false}),
                         [](const ::testing::TestParamInfo<InjectCase> &info) { return std::string(info.param.name); });

// Work a driver queues and its DPCs run as its own code, wherever the
// machine runs them.
TEST_F(PnpTest, InjectionByDriverFollowsItsWorkItemsAndDpcs) {
    // The work item and the DPC both write into this local, so both must have run before the test
    // returns.
    struct Deferred {
        WORK_QUEUE_ITEM item;
        KDPC dpc;
        PVOID fromWork = nullptr, fromDpc = nullptr;
    } d;
    machine().StartThread("driver code", [&] {
        // Set up while the driver's code runs (as from its dispatch routine).
        sim::OwnerScope driver(machine().Owners(), {sim::CodeOwner::Kind::Driver, u"tfunc"});
        // The scope ends with this lambda, while the callbacks may run later. The owner therefore
        // has to travel with the work item and the DPC, which is what this test checks.
        ExInitializeWorkItem(
            &d.item, [](PVOID p) { static_cast<Deferred *>(p)->fromWork = ExAllocatePoolWithTag(NonPagedPool, 8, kDeviceTag); },
            &d);
        KeInitializeDpc(
            &d.dpc,
            [](PKDPC, PVOID p, PVOID, PVOID) {
                static_cast<Deferred *>(p)->fromDpc = ExAllocatePoolWithTag(NonPagedPool, 8, kDeviceTag);
            },
            &d);
        ExQueueWorkItem(&d.item, DelayedWorkQueue);
        KeInsertQueueDpc(&d.dpc, nullptr, nullptr);
    });
    // Tag 0 stands for any tag, so the allocations tagged kDeviceTag are covered. It must be in
    // force before the callbacks run.
    machine().PoolLedger().FailAll(0, u"tfunc");
    machine().RunUntilIdle();
    machine().PoolLedger().ClearFaults();
    EXPECT_EQ(d.fromWork, nullptr);
    EXPECT_EQ(d.fromDpc, nullptr);
    // The pointers start as null and would also be null if a callback had never run; a count of 2
    // proves that both ran and were refused.
    EXPECT_EQ(machine().PoolLedger().InjectedFailures(), 2u);
}

// ---- identity queries ----

// The PnP manager's own requests never fail, so a bus and its child are
// enumerated with every IRP allocation failing (it used to blame the bus
// for the missing device ID).
TEST_F(PnpTest, IdentityQueriesDoNotFailOnTheKernelsOwnAllocations) {
    // The fault covers the child as well, because PlugRoot returns only after the bus's child has
    // been enumerated and started.
    machine().PoolLedger().FailAll(kIrpTag);
    DevNode *bus = PlugTestBus();
    machine().PoolLedger().ClearFaults();
    ASSERT_NE(bus, nullptr);
    EXPECT_EQ(bus->state, DevNodeState::Started);
    ASSERT_EQ(bus->children.size(), 1u);
    EXPECT_EQ(bus->children[0]->state, DevNodeState::Started);
}

// A bus driver that fails an identity query: the child is not enumerated
// (no driver, no instance path), the devnode says why, and the
// PnP thread goes on. Only success with no ID is the bus driver's fault.
struct IdentityCase {
    const char *name;
    int type;
    NTSTATUS status;
    bool uniqueId;
    const char *cause;   // in the devnode's problem text
    const char *fault;   // the verifier check, if the bus driver is at fault
};

class PnpIdentityTest : public PnpTest, public ::testing::WithParamInterface<IdentityCase> {};

TEST_P(PnpIdentityTest, ChildIsNotEnumeratedAndTheCauseIsNamed) {
    const IdentityCase &c = GetParam();
    // Set before plugging, as the child is queried within PlugTestBus.
    testdrv::behaviour.childQueryFails = c.type;
    testdrv::behaviour.childQueryStatus = c.status;
    testdrv::behaviour.childUniqueId = c.uniqueId;
    DevNode *bus = PlugTestBus();
    ASSERT_NE(bus, nullptr);
    ASSERT_EQ(bus->children.size(), 1u);
    DevNode *child = bus->children[0];
    EXPECT_EQ(child->state, DevNodeState::Failed);
    // Success without an ID is no usable error code, so the node shows STATUS_UNSUCCESSFUL; a real
    // failure is passed on unchanged.
    EXPECT_EQ(child->problem, NT_SUCCESS(c.status) ? STATUS_UNSUCCESSFUL : c.status);
    EXPECT_NE(child->problemText.find(c.cause), std::string::npos) << child->problemText;
    EXPECT_TRUE(child->instancePath.empty());
    EXPECT_FALSE(Logged("tfunc: AddDevice"));
    // Where the query itself failed, fault is null and no violation is expected.
    if (c.fault) ExpectViolation(c.fault);
    // The PnP thread still works: the child leaves its bus and is deleted.
    testdrv::UnplugBusChild();
    machine().RunUntilIdle();
    EXPECT_TRUE(bus->children.empty());
    EXPECT_TRUE(Logged("tbus: child deleted"));
}

// 0xC000009A in the expected texts is STATUS_INSUFFICIENT_RESOURCES, so those texts must change if
// a case's status does. The instance-ID failure appears with and without a unique ID, because the
// name is built differently in each case and both must stop the enumeration.
INSTANTIATE_TEST_SUITE_P(
    Queries, PnpIdentityTest,
    ::testing::Values(
        IdentityCase{"DeviceIdOutOfMemory", BusQueryDeviceID, STATUS_INSUFFICIENT_RESOURCES, false, "device-ID query with 0xC000009A", nullptr},
        IdentityCase{"DeviceIdEmpty", BusQueryDeviceID, STATUS_SUCCESS, false, "device-ID query with success and no ID", "pnp.no_device_id"},
        IdentityCase{"InstanceIdFailed", BusQueryInstanceID, STATUS_INSUFFICIENT_RESOURCES, true, "instance-ID query with 0xC000009A", nullptr},
        IdentityCase{"InstanceIdFailedWithParentPrefix", BusQueryInstanceID, STATUS_INSUFFICIENT_RESOURCES, false, "instance-ID query", nullptr},
        IdentityCase{"InstanceIdEmpty", BusQueryInstanceID, STATUS_SUCCESS, true, "instance-ID query with success and no ID", "pnp.no_instance_id"},
        IdentityCase{"HardwareIdsFailed", BusQueryHardwareIDs, STATUS_INSUFFICIENT_RESOURCES, false, "hardware-ID query with 0xC000009A", nullptr}),
    [](const ::testing::TestParamInfo<IdentityCase> &info) { return std::string(info.param.name); });

}  // namespace
