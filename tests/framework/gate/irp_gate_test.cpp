// The IRP gate: parking while the device is held and replay, cancellation of
// parked requests, the refusals, the default handlers and the call-driver
// work routine.
#include <gtest/gtest.h>

#include "framework/gate/default_handlers.h"
#include "framework/gate/io_count.h"
#include "framework/gate/irp_gate.h"
#include "framework/gate/pending_irp_queue.h"
#include "framework/pnp/pnp_dispatch.h"
#include "tests/framework/support/gate_fixture.h"

namespace fwtest {
namespace {

class IrpGateTest : public GateTest {
protected:
    void SetUp() override {
        GateTest::SetUp();
        state.descriptor.DispatchRead = Io;
        state.descriptor.DispatchWrite = Io;
        state.descriptor.DispatchDeviceControl = Io;
    }
};

// Requests that arrive between AddDevice and the start: held majors wait,
// others run at once; the start replays them in order.
TEST_F(IrpGateTest, RequestsBeforeTheStartWaitForItAndRunInOrder) {
    std::vector<Sent *> early;
    state.behaviour.afterAdd = [&](PDEVICE_OBJECT pdo, NTSTATUS) {
        PDEVICE_OBJECT fdo = state.driver->DeviceObject;
        ASSERT_NE(fdo, nullptr);
        early.push_back(Send(fdo, IRP_MJ_READ, 1));
        early.push_back(Send(fdo, IRP_MJ_WRITE, 2));
        early.push_back(Send(fdo, IRP_MJ_DEVICE_CONTROL, IOCTL_SERIAL_SET_BAUD_RATE));
        early.push_back(Send(fdo, IRP_MJ_READ, 3));
        (void)pdo;
    };
    sim::DevNode *node = Plug();
    ASSERT_EQ(early.size(), 4u);
    EXPECT_EQ(early[0]->returned, STATUS_PENDING);
    EXPECT_EQ(early[1]->returned, STATUS_PENDING);
    EXPECT_EQ(early[2]->returned, STATUS_SUCCESS);  // not a held major
    for (Sent *s : early) EXPECT_TRUE(s->done);
    std::vector<std::string> io;
    for (const std::string &c : state.calls)
        if (c.rfind("read", 0) == 0 || c.rfind("write", 0) == 0 || c.rfind("ioctl", 0) == 0) io.push_back(c);
    EXPECT_EQ(io, (std::vector<std::string>{"ioctl 0x1B0004", "read 1", "write 2", "read 3"}));
    EXPECT_EQ(Ext(node)->IoCount, 0);
}

PIRP cancelInSlot = nullptr;

// A write slot that cancels another request while the replay is under way.
NTSTATUS CancellingWrite(PDEVICE_OBJECT device, PIRP irp) {
    if (cancelInSlot) IoCancelIrp(cancelInSlot);
    cancelInSlot = nullptr;
    return Io(device, irp);
}

// A parked request the application cancels completes once, with
// STATUS_CANCELLED, and is not replayed: cancelled while parked, and
// cancelled by the slot of the request replayed before it.
TEST_F(IrpGateTest, CancelledParkedRequestsAreNotReplayed) {
    int instance = 0;
    for (bool duringReplay : {false, true}) {
        SCOPED_TRACE(duringReplay ? "during replay" : "while parked");
        state.descriptor.DispatchWrite = duringReplay ? CancellingWrite : Io;
        sim::DevNode *node = Plug(u"C" + std::u16string(1, char16_t(u'0' + instance++)));
        PDEVICE_OBJECT fdo = Fdo(node);
        VORNUSB_DEVICE_EXTENSION *ext = Ext(node);
        state.calls.clear();
        ext->PendingIrpQueue.HoldState = VORNUSB_HOLD;
        Sent *first = Send(fdo, IRP_MJ_WRITE, 1);
        Sent *second = Send(fdo, IRP_MJ_READ, 2);
        Sent *third = Send(fdo, IRP_MJ_WRITE, 3);
        ASSERT_EQ(second->returned, STATUS_PENDING);
        if (duringReplay) {
            cancelInSlot = second->irp;
        } else {
            EXPECT_TRUE(IoCancelIrp(second->irp));
            EXPECT_EQ(second->status, STATUS_CANCELLED);
        }
        EXPECT_FALSE(first->done);
        ext->PendingIrpQueue.HoldState = VORNUSB_RUN;
        pnp->RunOnPnpThread([&] { VORNUSB_ReplayQueuedIrps(fdo); });
        EXPECT_EQ(second->status, STATUS_CANCELLED);
        EXPECT_EQ(state.calls, (std::vector<std::string>{"write 1", "write 3"}));
        EXPECT_EQ(first->status, STATUS_SUCCESS);
        EXPECT_EQ(third->status, STATUS_SUCCESS);
        EXPECT_EQ(ext->IoCount, 0);
        EXPECT_EQ(pnp->RequestRemove(node), STATUS_SUCCESS);
    }
}

// After the replay a cancel finds no cancel routine and changes nothing.
TEST_F(IrpGateTest, ACancelAfterTheReplayLeavesTheRequestToTheSlot) {
    sim::DevNode *node = Plug();
    PDEVICE_OBJECT fdo = Fdo(node);
    Ext(node)->PendingIrpQueue.HoldState = VORNUSB_HOLD;
    state.holdIo = true;
    Sent *read = Send(fdo, IRP_MJ_READ, 4);
    Ext(node)->PendingIrpQueue.HoldState = VORNUSB_RUN;
    pnp->RunOnPnpThread([&] { VORNUSB_ReplayQueuedIrps(fdo); });
    ASSERT_EQ(state.held.size(), 1u);
    EXPECT_FALSE(IoCancelIrp(read->irp));
    EXPECT_FALSE(read->done);
    ReleaseHeld();
    EXPECT_EQ(read->status, STATUS_SUCCESS);
}

// The refusals: outside D0 at DISPATCH_LEVEL; a removed device passes
// requests down; an empty slot passes down; a create after removal fails.
TEST_F(IrpGateTest, RefusalsAndPassDown) {
    state.descriptor.DispatchWrite = nullptr;
    sim::DevNode *node = Plug();
    PDEVICE_OBJECT fdo = Fdo(node);
    VORNUSB_DEVICE_EXTENSION *ext = Ext(node);

    ext->DevicePowerState = PowerDeviceD2;
    sim::IoResult atDispatch = App().SendIrp(fdo, IRP_MJ_READ, 0, DISPATCH_LEVEL);
    EXPECT_EQ(atDispatch.status, STATUS_DEVICE_NOT_READY);
    sim::IoResult atPassive = App().SendIrp(fdo, IRP_MJ_READ, 0, PASSIVE_LEVEL);
    EXPECT_EQ(atPassive.status, STATUS_SUCCESS);  // only DISPATCH_LEVEL needs D0
    ext->DevicePowerState = PowerDeviceD0;
    EXPECT_EQ(App().SendIrp(fdo, IRP_MJ_READ, 0, DISPATCH_LEVEL).status, STATUS_SUCCESS);

    // No write slot: the PDO below answers.
    const size_t before = state.calls.size();
    NTSTATUS passed = App().SendIrp(fdo, IRP_MJ_WRITE, 0).status;
    EXPECT_NE(passed, STATUS_SUCCESS);
    EXPECT_EQ(state.calls.size(), before);

    ext->PendingIrpQueue.HoldState = VORNUSB_REMOVED;
    EXPECT_EQ(App().SendIrp(fdo, IRP_MJ_READ, 0).status, passed);
    EXPECT_EQ(Count("read 0"), 2u);
    EXPECT_EQ(App().SendIrp(fdo, IRP_MJ_CREATE, 0).status, STATUS_ACCESS_DENIED);
    ext->PendingIrpQueue.HoldState = VORNUSB_RUN;
}

// Too few stack locations left for the lower device: refused, not completed.
TEST_F(IrpGateTest, TheTrampolineNeedsALocationForTheLowerDevice) {
    sim::DevNode *node = Plug();
    PDEVICE_OBJECT fdo = Fdo(node);
    PIRP irp = IoAllocateIrp(fdo->StackSize - 1, FALSE);
    IoGetNextIrpStackLocation(irp)->MajorFunction = IRP_MJ_READ;
    IoSetNextIrpStackLocation(irp);
    EXPECT_EQ(VORNUSB_DispatchTrampoline[IRP_MJ_READ](fdo, irp), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(Count("read 0"), 0u);
    IoFreeIrp(irp);
    EXPECT_EQ(VORNUSB_DispatchDefault(nullptr, nullptr), STATUS_INVALID_PARAMETER);
}

// A create that arrives while the device is being torn down fails, and the
// teardown goes on.
NTSTATUS createDuringTeardown = STATUS_PENDING;
sim::test::App *teardownApp = nullptr;
void CreateWhileRemoving(PDEVICE_OBJECT device) {
    createDuringTeardown = teardownApp->SendIrp(device, IRP_MJ_CREATE, 0).status;
}

TEST_F(IrpGateTest, ACreateDuringTheTeardownFails) {
    state.descriptor.RemoveDevice = CreateWhileRemoving;
    teardownApp = &App();
    sim::DevNode *node = Plug();
    PDEVICE_OBJECT fdo = Fdo(node);
    EXPECT_EQ(pnp->RequestRemove(node), STATUS_SUCCESS);
    EXPECT_EQ(createDuringTeardown, STATUS_ACCESS_DENIED);
    EXPECT_FALSE(io->IsDevice(fdo));
    EXPECT_EQ(Count("FreeDeviceContext fc=set"), 1u);
}

// Of two creates that overlap, the second fails: the create slot lets one
// in while the first is still inside. A create after the first has left
// succeeds again.
NTSTATUS overlappingCreate = STATUS_PENDING;
bool sendOverlapping = false;
NTSTATUS CreateLettingASecondIn(PDEVICE_OBJECT device, PIRP irp) {
    if (sendOverlapping) {
        sendOverlapping = false;
        overlappingCreate = teardownApp->SendIrp(device, IRP_MJ_CREATE, 0).status;
    }
    state.calls.push_back("create");
    irp->IoStatus.Status = STATUS_SUCCESS;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return STATUS_SUCCESS;
}

TEST_F(IrpGateTest, OfTwoOverlappingCreatesTheSecondFails) {
    state.descriptor.DispatchCreate = CreateLettingASecondIn;
    teardownApp = &App();
    sim::DevNode *node = Plug();
    PDEVICE_OBJECT fdo = Fdo(node);
    sendOverlapping = true;
    EXPECT_EQ(App().SendIrp(fdo, IRP_MJ_CREATE, 0).status, STATUS_SUCCESS);
    EXPECT_EQ(overlappingCreate, STATUS_ACCESS_DENIED);
    EXPECT_EQ(Count("create"), 1u);
    EXPECT_EQ(Ext(node)->CreateTeardownCount, 0);
    EXPECT_EQ(App().SendIrp(fdo, IRP_MJ_CREATE, 0).status, STATUS_SUCCESS);
    EXPECT_EQ(Count("create"), 2u);
}

// A cleanup request carries no parameters: whatever its stack location
// holds, the system power state is left alone.
TEST_F(IrpGateTest, CleanupReadsNoParameters) {
    sim::DevNode *node = Plug();
    sim::IoResult r = App().SendIrp(Fdo(node), IRP_MJ_CLEANUP, 0, PASSIVE_LEVEL,
                                    [](PIRP, PIO_STACK_LOCATION stack) {
                                        *(ULONG *)&stack->Parameters = 6;  // PowerSystemShutdown's value
                                    });
    EXPECT_EQ(r.status, STATUS_SUCCESS);
    EXPECT_EQ(Ext(node)->SystemPowerState, PowerSystemWorking);
}

TEST_F(IrpGateTest, FileInformationClasses) {
    state.descriptor.DispatchQueryInformation = VORNUSB_QueryFileInformation;
    state.descriptor.DispatchSetInformation = VORNUSB_SetFileInformation;
    sim::DevNode *node = Plug();
    PDEVICE_OBJECT fdo = Fdo(node);
    struct Case {
        UCHAR major;
        FILE_INFORMATION_CLASS cls;
        ULONG length;
        NTSTATUS status;
        ULONG_PTR information;
    } cases[] = {
        {IRP_MJ_QUERY_INFORMATION, FileStandardInformation, 40, STATUS_SUCCESS, 24},
        {IRP_MJ_QUERY_INFORMATION, FileStandardInformation, 10, STATUS_SUCCESS, 10},
        {IRP_MJ_QUERY_INFORMATION, FilePositionInformation, 8, STATUS_SUCCESS, 8},
        {IRP_MJ_QUERY_INFORMATION, FilePositionInformation, 3, STATUS_SUCCESS, 3},
        {IRP_MJ_QUERY_INFORMATION, FileEndOfFileInformation, 8, STATUS_INVALID_PARAMETER, 0},
        {IRP_MJ_SET_INFORMATION, FileEndOfFileInformation, 8, STATUS_SUCCESS, 0},
        {IRP_MJ_SET_INFORMATION, FilePositionInformation, 8, STATUS_INVALID_PARAMETER, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.major) + "/" + std::to_string(c.cls) + "/" + std::to_string(c.length));
        unsigned char buffer[40];
        memset(buffer, 0xAB, sizeof buffer);
        sim::IoResult r = App().SendIrp(fdo, c.major, 0, PASSIVE_LEVEL, [&](PIRP irp, PIO_STACK_LOCATION stack) {
            irp->AssociatedIrp.SystemBuffer = buffer;
            if (c.major == IRP_MJ_QUERY_INFORMATION) {
                stack->Parameters.QueryFile.FileInformationClass = c.cls;
                stack->Parameters.QueryFile.Length = c.length;
            } else {
                stack->Parameters.SetFile.FileInformationClass = c.cls;
                stack->Parameters.SetFile.Length = c.length;
            }
        });
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.information, c.information);
        for (ULONG i = 0; i < sizeof buffer; ++i)
            ASSERT_EQ(buffer[i], i < c.information ? 0 : 0xAB) << "byte " << i;
    }
}

// The call-driver work routine: a started device sends the prepared IRP
// down; a device not started fails it, running the prepared completion
// routine only when it asked to run on errors, for the device that set it.
struct Seen {
    int calls = 0;
    PDEVICE_OBJECT device = nullptr;
    NTSTATUS status = 0;
    NTSTATUS answer = STATUS_MORE_PROCESSING_REQUIRED;
    int upperCalls = 0;
};

NTSTATUS Prepared(PDEVICE_OBJECT device, PIRP irp, PVOID context) {
    Seen *seen = static_cast<Seen *>(context);
    ++seen->calls;
    seen->device = device;
    seen->status = irp->IoStatus.Status;
    return seen->answer;
}

NTSTATUS Upper(PDEVICE_OBJECT, PIRP, PVOID context) {
    ++static_cast<Seen *>(context)->upperCalls;
    return STATUS_MORE_PROCESSING_REQUIRED;
}

int released = 0;
void CountRelease(VORNUSB_CALL_DRIVER_WORK_ITEM *record) {
    ++released;
    ExFreePool(record);
}

TEST_F(IrpGateTest, CallDriverWorkRoutine) {
    sim::DevNode *node = Plug();
    PDEVICE_OBJECT fdo = Fdo(node);
    VORNUSB_DEVICE_EXTENSION *ext = Ext(node);
    struct Case {
        bool started;
        bool success, error, cancel;
        NTSTATUS answer;
        // expected
        int preparedCalls;
        int upperCalls;  // the IRP completed here
    } cases[] = {
        {false, false, true, false, STATUS_MORE_PROCESSING_REQUIRED, 1, 0},
        {false, false, true, false, STATUS_SUCCESS, 1, 1},
        {false, true, false, false, STATUS_SUCCESS, 0, 1},
        {false, false, false, true, STATUS_SUCCESS, 0, 1},
        {true, true, true, true, STATUS_MORE_PROCESSING_REQUIRED, 1, 0},
    };
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE("case " + std::to_string(n++));
        Seen seen;
        seen.answer = c.answer;
        ext->NotStarted = c.started ? FALSE : TRUE;
        // One location of the caller's own above the device's.
        PIRP irp = IoAllocateIrp(fdo->StackSize + 1, FALSE);
        IoSetCompletionRoutine(irp, Upper, &seen, TRUE, TRUE, TRUE);
        IoSetNextIrpStackLocation(irp);
        IoGetCurrentIrpStackLocation(irp)->DeviceObject = fdo;
        PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
        next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
        IoSetCompletionRoutine(irp, Prepared, &seen, c.success, c.error, c.cancel);
        auto *record = (VORNUSB_CALL_DRIVER_WORK_ITEM *)ExAllocatePoolWithTag(NonPagedPool, sizeof(VORNUSB_CALL_DRIVER_WORK_ITEM), kGeneralTag);
        RtlZeroMemory(record, sizeof *record);
        ExInitializeWorkItem(&record->WorkItem, VORNUSB_CallDriverWorkRoutine, record);
        record->DeviceObject = fdo;
        record->Irp = irp;
        record->ReleaseRoutine = n % 2 ? CountRelease : nullptr;
        const int releasedBefore = released;
        ExQueueWorkItem(&record->WorkItem, DelayedWorkQueue);
        machine().RunUntilIdle();
        EXPECT_EQ(released - releasedBefore, n % 2 ? 1 : 0);
        EXPECT_EQ(seen.calls, c.preparedCalls);
        if (!c.started && seen.calls != 0) {
            EXPECT_EQ(seen.device, fdo);
            EXPECT_EQ(seen.status, STATUS_DEVICE_BUSY);
        }
        EXPECT_EQ(seen.upperCalls, c.upperCalls);
        if (!c.started) {
            EXPECT_EQ(irp->IoStatus.Status, STATUS_DEVICE_BUSY);
        }
        IoFreeIrp(irp);
    }
    ext->NotStarted = FALSE;
}

}  // namespace
}  // namespace fwtest
