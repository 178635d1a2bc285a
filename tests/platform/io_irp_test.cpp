// IRP mechanics: completion routines by their invoke flags, the pending mark
// moving up the stack, STATUS_MORE_PROCESSING_REQUIRED, driver-owned IRPs
// and who owns a cancelable IRP.
#include <functional>
#include <string>

#include "km/km.h"
#include "sim/io_manager.h"
#include "testkit/machine_test.h"

namespace {

using sim::test::MachineTest;

constexpr ULONG kTag = 0x74727249;  // "Irrt"

// ---- the lower driver: completes at once, or queues cancelably ----

struct LowerState {
    bool queue = false;
    NTSTATUS status = STATUS_SUCCESS;
    int dispatched = 0;
    int cancelRoutines = 0;
    KSPIN_LOCK lock = 0;
    LIST_ENTRY pending;
    std::function<void(PIRP)> inCancelRoutine;    // runs after the routine let go of the cancel lock
    std::function<void(PIRP)> afterRoutineTaken;  // runs after the completing path took the routine back
};
LowerState lower;

void LowerCancel(PDEVICE_OBJECT, PIRP irp) {
    lower.cancelRoutines++;
    IoReleaseCancelSpinLock(irp->CancelIrql);
    if (lower.inCancelRoutine) lower.inCancelRoutine(irp);
    KIRQL old;
    KeAcquireSpinLock(&lower.lock, &old);
    for (PLIST_ENTRY e = lower.pending.Flink; e != &lower.pending; e = e->Flink) {
        if (e == &irp->Tail.Overlay.ListEntry) {
            RemoveEntryList(e);
            break;
        }
    }
    KeReleaseSpinLock(&lower.lock, old);
    irp->IoStatus.Status = STATUS_CANCELLED;
    irp->IoStatus.Information = 0;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
}

NTSTATUS LowerDispatch(PDEVICE_OBJECT, PIRP irp) {
    lower.dispatched++;
    if (!lower.queue) {
        NTSTATUS status = irp->Cancel ? STATUS_CANCELLED : lower.status;
        irp->IoStatus.Status = status;
        irp->IoStatus.Information = 7;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        return status;
    }
    IoMarkIrpPending(irp);
    KIRQL old;
    KeAcquireSpinLock(&lower.lock, &old);
    IoSetCancelRoutine(irp, LowerCancel);
    if (irp->Cancel && IoSetCancelRoutine(irp, nullptr) != nullptr) {
        // Cancelled before it was queued, and ours to complete.
        KeReleaseSpinLock(&lower.lock, old);
        irp->IoStatus.Status = STATUS_CANCELLED;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        return STATUS_PENDING;
    }
    InsertTailList(&lower.pending, &irp->Tail.Overlay.ListEntry);
    KeReleaseSpinLock(&lower.lock, old);
    return STATUS_PENDING;
}

// The device finishing the oldest queued request. False when there is none
// it may complete (a cancel routine has it).
bool LowerCompleteNext(NTSTATUS status) {
    KIRQL old;
    KeAcquireSpinLock(&lower.lock, &old);
    if (IsListEmpty(&lower.pending)) {
        KeReleaseSpinLock(&lower.lock, old);
        return false;
    }
    PIRP irp = CONTAINING_RECORD(lower.pending.Flink, IRP, Tail.Overlay.ListEntry);
    if (IoSetCancelRoutine(irp, nullptr) == nullptr) {
        // Being cancelled: the cancel routine takes it off the queue.
        KeReleaseSpinLock(&lower.lock, old);
        return false;
    }
    RemoveEntryList(&irp->Tail.Overlay.ListEntry);
    KeReleaseSpinLock(&lower.lock, old);
    if (lower.afterRoutineTaken) lower.afterRoutineTaken(irp);
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = 7;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return true;
}

// ---- the middle driver: forwards with a completion routine, or skips ----

struct MiddleState {
    PDEVICE_OBJECT next = nullptr;
    bool skip = false;
    bool markPending = false;  // marks pending itself and returns STATUS_PENDING
    bool stop = false;         // its completion routine returns STATUS_MORE_PROCESSING_REQUIRED
    BOOLEAN onSuccess = TRUE, onError = TRUE, onCancel = TRUE;
    int calls = 0;
    bool sawPending = false;
    PDEVICE_OBJECT sawDevice = nullptr;
    PIRP stopped = nullptr;
};
MiddleState middle;

NTSTATUS MiddleCompletion(PDEVICE_OBJECT device, PIRP irp, PVOID) {
    middle.calls++;
    middle.sawPending = irp->PendingReturned != FALSE;
    middle.sawDevice = device;
    if (middle.stop) {
        middle.stopped = irp;
        return STATUS_MORE_PROCESSING_REQUIRED;
    }
    if (irp->PendingReturned) IoMarkIrpPending(irp);
    return STATUS_SUCCESS;
}

NTSTATUS MiddleDispatch(PDEVICE_OBJECT, PIRP irp) {
    if (middle.skip) {
        IoSkipCurrentIrpStackLocation(irp);
        return IoCallDriver(middle.next, irp);
    }
    if (middle.markPending) IoMarkIrpPending(irp);
    IoCopyCurrentIrpStackLocationToNext(irp);
    IoSetCompletionRoutine(irp, MiddleCompletion, nullptr, middle.onSuccess, middle.onError, middle.onCancel);
    NTSTATUS status = IoCallDriver(middle.next, irp);
    return middle.markPending ? STATUS_PENDING : status;
}

NTSTATUS LowerEntry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
    driver->MajorFunction[IRP_MJ_INTERNAL_DEVICE_CONTROL] = LowerDispatch;
    driver->DriverUnload = [](PDRIVER_OBJECT) {};
    return STATUS_SUCCESS;
}

NTSTATUS MiddleEntry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
    driver->MajorFunction[IRP_MJ_INTERNAL_DEVICE_CONTROL] = MiddleDispatch;
    driver->DriverUnload = [](PDRIVER_OBJECT) {};
    return STATUS_SUCCESS;
}

// ---- the IRP's owner: the test, as a driver that allocated the IRP ----

struct Owner {
    int calls = 0;
    bool pendingReturned = false;
    bool cancel = false;
    NTSTATUS status = STATUS_PENDING;
    ULONG_PTR information = 0;
    PDEVICE_OBJECT device = reinterpret_cast<PDEVICE_OBJECT>(1);
    bool freeIrp = true;
};

NTSTATUS OwnerCompletion(PDEVICE_OBJECT device, PIRP irp, PVOID context) {
    auto owner = static_cast<Owner *>(context);
    owner->calls++;
    owner->pendingReturned = irp->PendingReturned != FALSE;
    owner->cancel = irp->Cancel != FALSE;
    owner->status = irp->IoStatus.Status;
    owner->information = irp->IoStatus.Information;
    owner->device = device;
    if (owner->freeIrp) IoFreeIrp(irp);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

void Prepare(PIRP irp, Owner &owner) {
    PIO_STACK_LOCATION sp = IoGetNextIrpStackLocation(irp);
    sp->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    IoSetCompletionRoutine(irp, OwnerCompletion, &owner, TRUE, TRUE, TRUE);
}

class IrpTest : public MachineTest {
protected:
    void SetUp() override {
        MachineTest::SetUp();
        lower = LowerState();
        middle = MiddleState();
        KeInitializeSpinLock(&lower.lock);
        InitializeListHead(&lower.pending);
        auto &io = machine().Get<sim::IoManager>();
        PDRIVER_OBJECT lowerDriver = io.LoadDriver(u"tlower", LowerEntry);
        PDRIVER_OBJECT middleDriver = io.LoadDriver(u"tmiddle", MiddleEntry);
        ASSERT_EQ(IoCreateDevice(lowerDriver, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &lowerDevice),
                  STATUS_SUCCESS);
        lowerDevice->Flags &= ~DO_DEVICE_INITIALIZING;
        ASSERT_EQ(IoCreateDevice(middleDriver, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &middleDevice),
                  STATUS_SUCCESS);
        middle.next = IoAttachDeviceToDeviceStack(middleDevice, lowerDevice);
        ASSERT_EQ(middle.next, lowerDevice);
        middleDevice->Flags &= ~DO_DEVICE_INITIALIZING;
    }

    void TearDown() override {
        IoDetachDevice(lowerDevice);
        IoDeleteDevice(middleDevice);
        IoDeleteDevice(lowerDevice);
        MachineTest::TearDown();
    }

    // Allocates an IRP for the top of the stack and sends it.
    NTSTATUS Send(Owner &owner, bool cancelFirst = false, PIRP *sent = nullptr) {
        PIRP irp = IoAllocateIrp(middleDevice->StackSize, FALSE);
        Prepare(irp, owner);
        if (cancelFirst) {
            EXPECT_FALSE(IoCancelIrp(irp));
        }
        if (sent) *sent = irp;
        return IoCallDriver(middleDevice, irp);
    }

    bool CompleteAtDispatch(NTSTATUS status) {
        KIRQL old;
        KeRaiseIrql(DISPATCH_LEVEL, &old);
        bool done = LowerCompleteNext(status);
        KeLowerIrql(old);
        return done;
    }

    PDEVICE_OBJECT lowerDevice = nullptr;
    PDEVICE_OBJECT middleDevice = nullptr;
};

TEST_F(IrpTest, CompletionRoutinesRunByInvokeFlagsAndThePendingMarkMovesUp) {
    enum Outcome { Success, Error, Cancelled };
    for (int flags = 0; flags < 8; ++flags) {
        for (Outcome outcome : {Success, Error, Cancelled}) {
            for (bool pending : {false, true}) {
                SCOPED_TRACE("flags " + std::to_string(flags) + " outcome " + std::to_string(outcome) +
                             (pending ? " pending" : " at once"));
                middle.onSuccess = (flags & 1) != 0;
                middle.onError = (flags & 2) != 0;
                middle.onCancel = (flags & 4) != 0;
                middle.calls = 0;
                lower.queue = pending;
                lower.status = outcome == Error ? STATUS_UNSUCCESSFUL : STATUS_SUCCESS;
                NTSTATUS expected = outcome == Success ? STATUS_SUCCESS
                                    : outcome == Error ? STATUS_UNSUCCESSFUL
                                                       : STATUS_CANCELLED;
                Owner owner;
                PIRP irp;
                NTSTATUS returned = Send(owner, outcome == Cancelled && !pending, &irp);
                if (pending) {
                    EXPECT_EQ(returned, STATUS_PENDING);
                    EXPECT_EQ(owner.calls, 0);
                    if (outcome == Cancelled)
                        EXPECT_TRUE(IoCancelIrp(irp));
                    else
                        EXPECT_TRUE(CompleteAtDispatch(lower.status));
                } else {
                    EXPECT_EQ(returned, expected);
                }
                bool invoked = (middle.onSuccess && outcome == Success) || (middle.onError && outcome != Success) ||
                               (middle.onCancel && outcome == Cancelled);
                EXPECT_EQ(middle.calls, invoked ? 1 : 0);
                if (invoked) {
                    EXPECT_EQ(middle.sawPending, pending);
                    EXPECT_EQ(middle.sawDevice, middleDevice);
                }
                EXPECT_EQ(owner.calls, 1);
                EXPECT_EQ(owner.status, expected);
                EXPECT_EQ(owner.pendingReturned, pending);  // moved up by the routine or by the I/O manager
                EXPECT_EQ(owner.device, nullptr);           // past the last location there is no device
                EXPECT_TRUE(machine().Verify().Violations().empty()) << machine().Verify().Describe();
            }
        }
    }
}

TEST_F(IrpTest, SkippedLevelSharesItsLocationWithTheLowerDriver) {
    middle.skip = true;
    lower.queue = true;
    Owner owner;
    EXPECT_EQ(Send(owner), STATUS_PENDING);
    EXPECT_TRUE(CompleteAtDispatch(STATUS_SUCCESS));
    EXPECT_EQ(middle.calls, 0);
    EXPECT_EQ(owner.calls, 1);
    EXPECT_TRUE(owner.pendingReturned);
    EXPECT_EQ(owner.information, 7u);
}

TEST_F(IrpTest, MoreProcessingRequiredStopsCompletionUntilTheDriverCompletesAgain) {
    for (bool pending : {false, true}) {
        SCOPED_TRACE(pending ? "lower pends" : "lower completes at once");
        middle.stop = true;
        middle.markPending = true;
        middle.calls = 0;
        lower.queue = pending;
        Owner owner;
        EXPECT_EQ(Send(owner), STATUS_PENDING);
        if (pending) {
            EXPECT_TRUE(CompleteAtDispatch(STATUS_SUCCESS));
        }
        ASSERT_EQ(middle.calls, 1);
        EXPECT_EQ(owner.calls, 0);  // stopped at the middle level
        // The middle driver finishes its own part later and completes again.
        PIRP irp = middle.stopped;
        EXPECT_EQ(IoGetCurrentIrpStackLocation(irp)->DeviceObject, middleDevice);
        irp->IoStatus.Status = STATUS_DEVICE_BUSY;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        EXPECT_EQ(owner.calls, 1);
        EXPECT_EQ(owner.status, STATUS_DEVICE_BUSY);
        EXPECT_TRUE(owner.pendingReturned);
    }
}

TEST_F(IrpTest, DriverOwnedIrpsAreReusedAfterTheirCompletionStops) {
    // An IRP in the driver's own pool memory, initialised for each use.
    const CCHAR stack = middleDevice->StackSize;
    auto pooled = static_cast<PIRP>(ExAllocatePoolWithTag(NonPagedPool, IoSizeOfIrp(stack), kTag));
    // One from IoAllocateIrp, reused with IoReuseIrp.
    PIRP allocated = IoAllocateIrp(stack, FALSE);
    const UCHAR allocationFlags = allocated->AllocationFlags;
    const NTSTATUS statuses[] = {STATUS_SUCCESS, STATUS_UNSUCCESSFUL, STATUS_SUCCESS};
    for (NTSTATUS status : statuses) {
        lower.status = status;
        IoInitializeIrp(pooled, IoSizeOfIrp(stack), stack);
        EXPECT_EQ(pooled->CurrentLocation, stack + 1);
        Owner a;
        a.freeIrp = false;
        Prepare(pooled, a);
        EXPECT_EQ(IoCallDriver(middleDevice, pooled), status);
        EXPECT_EQ(a.calls, 1);
        EXPECT_EQ(a.status, status);

        IoReuseIrp(allocated, STATUS_NOT_SUPPORTED);
        EXPECT_EQ(allocated->AllocationFlags, allocationFlags);
        EXPECT_EQ(allocated->IoStatus.Status, STATUS_NOT_SUPPORTED);
        EXPECT_EQ(allocated->CurrentLocation, stack + 1);
        Owner b;
        b.freeIrp = false;
        Prepare(allocated, b);
        EXPECT_EQ(IoCallDriver(middleDevice, allocated), status);
        EXPECT_EQ(b.calls, 1);
    }
    EXPECT_EQ(lower.dispatched, 6);
    IoFreeIrp(pooled);  // not IoAllocateIrp's to free
    ExpectViolation("irp.free_not_allocated");
    ExFreePool(pooled);
    IoFreeIrp(allocated);
    IoFreeIrp(allocated);
    ExpectViolation("irp.freed_twice");
}

TEST_F(IrpTest, CancelOwnershipCompletesEachRequestExactlyOnce) {
    enum class When { NotCancelled, BeforeSend, WhileQueued, DuringCompletion, AfterRoutineTaken };
    struct Case {
        When when;
        bool cancelReturns;
        NTSTATUS status;
        int cancelRoutines;
    };
    const Case cases[] = {
        {When::NotCancelled, false, STATUS_SUCCESS, 0},
        {When::BeforeSend, false, STATUS_CANCELLED, 0},
        {When::WhileQueued, true, STATUS_CANCELLED, 1},
        {When::DuringCompletion, true, STATUS_CANCELLED, 1},
        {When::AfterRoutineTaken, false, STATUS_SUCCESS, 0},
    };
    lower.queue = true;
    middle.skip = true;
    for (const Case &c : cases) {
        SCOPED_TRACE(static_cast<int>(c.when));
        lower.cancelRoutines = 0;
        lower.inCancelRoutine = nullptr;
        lower.afterRoutineTaken = nullptr;
        Owner owner;
        PIRP irp;
        BOOLEAN cancelled = FALSE;
        Send(owner, c.when == When::BeforeSend, &irp);
        switch (c.when) {
            case When::NotCancelled: EXPECT_TRUE(CompleteAtDispatch(STATUS_SUCCESS)); break;
            case When::BeforeSend: break;
            case When::WhileQueued: cancelled = IoCancelIrp(irp); break;
            case When::DuringCompletion:
                // The device finishes the request while its cancel routine
                // is on its way to the queue lock.
                lower.inCancelRoutine = [](PIRP) { EXPECT_FALSE(LowerCompleteNext(STATUS_SUCCESS)); };
                cancelled = IoCancelIrp(irp);
                break;
            case When::AfterRoutineTaken:
                lower.afterRoutineTaken = [&](PIRP held) { cancelled = IoCancelIrp(held); };
                EXPECT_TRUE(CompleteAtDispatch(STATUS_SUCCESS));
                break;
        }
        if (c.when != When::BeforeSend) {
            EXPECT_EQ(cancelled != FALSE, c.cancelReturns);
        }
        EXPECT_EQ(owner.calls, 1);
        EXPECT_EQ(owner.status, c.status);
        EXPECT_EQ(owner.cancel, c.when != When::NotCancelled);
        EXPECT_EQ(lower.cancelRoutines, c.cancelRoutines);
        EXPECT_TRUE(IsListEmpty(&lower.pending));
    }
}

TEST_F(IrpTest, CancelSpinLockIsOneLockClassNamedCancel) {
    KSPIN_LOCK deviceLock;
    KeInitializeSpinLock(&deviceLock);
    machine().NameLockClass(&deviceLock, "device state");
    KIRQL cancelIrql, old;
    IoAcquireCancelSpinLock(&cancelIrql);
    EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
    KeAcquireSpinLockAtDpcLevel(&deviceLock);
    KeReleaseSpinLockFromDpcLevel(&deviceLock);
    IoReleaseCancelSpinLock(cancelIrql);
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
    KeAcquireSpinLock(&deviceLock, &old);
    IoAcquireCancelSpinLock(&cancelIrql);
    IoReleaseCancelSpinLock(cancelIrql);
    KeReleaseSpinLock(&deviceLock, old);
    auto v = machine().Verify().Take("lock.order");
    ASSERT_EQ(v.size(), 1u);
    EXPECT_NE(v[0].message.find("cancel taken while holding device state"), std::string::npos) << v[0].message;
}

TEST_F(IrpTest, CancelRoutineThatKeepsTheCancelLockIsReported) {
    lower.queue = true;
    middle.skip = true;
    Owner owner;
    PIRP irp;
    Send(owner, false, &irp);
    // Take the IRP over with a routine that forgets IoReleaseCancelSpinLock.
    KIRQL old;
    KeAcquireSpinLock(&lower.lock, &old);
    RemoveEntryList(&irp->Tail.Overlay.ListEntry);
    KeReleaseSpinLock(&lower.lock, old);
    IoSetCancelRoutine(irp, [](PDEVICE_OBJECT, PIRP held) {
        held->IoStatus.Status = STATUS_CANCELLED;
        IoCompleteRequest(held, IO_NO_INCREMENT);
    });
    EXPECT_TRUE(IoCancelIrp(irp));
    ExpectViolation("irp.cancel_lock_not_released");
    EXPECT_EQ(owner.calls, 1);
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
}

}  // namespace
