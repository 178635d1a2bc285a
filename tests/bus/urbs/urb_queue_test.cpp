// The bus URB queue on its own, with a start routine of the test's that
// keeps every started request on the device until the test finishes it:
// the dispatcher's flag against a finish that lands while another routine
// owns it, a waiting request whose cancellation is in progress, and the
// queue's closing at teardown.
//
// With one virtual processor the window between the dispatcher's check and
// its clearing of the flag is opened by hand here; under the interleaving
// scheduler the same tests run across seeded switches.
#include <gtest/gtest.h>

#include <vector>

#include "bus/bus.h"
#include "testkit/machine_test.h"

namespace {

struct Fake {
    PIRP irp = nullptr;
    int completions = 0;
    NTSTATUS status = STATUS_PENDING;
    URB urb{};
};

std::vector<PIRP> started;

NTSTATUS Keep(VORNBUS_URB_QUEUE *, PDEVICE_OBJECT, PIRP irp, PIO_STACK_LOCATION, BOOLEAN fromQueue) {
    started.push_back(irp);
    if (!fromQueue) IoMarkIrpPending(irp);
    return STATUS_PENDING;
}

NTSTATUS Counted(PDEVICE_OBJECT, PIRP irp, PVOID context) {
    auto *f = static_cast<Fake *>(context);
    ++f->completions;
    f->status = irp->IoStatus.Status;
    return STATUS_MORE_PROCESSING_REQUIRED;
}

class UrbQueueTest : public sim::test::MachineTest {
protected:
    void SetUp() override {
        MachineTest::SetUp();
        started.clear();
        VORNBUS_InitializeUrbQueue(&queue, nullptr);
        queue.StartRoutine = Keep;
    }
    void TearDown() override {
        for (auto &f : fakes)
            if (f->irp) IoFreeIrp(f->irp);
        fakes.clear();
        MachineTest::TearDown();
    }
    Fake *NewIrp() {
        fakes.push_back(std::make_unique<Fake>());
        Fake *f = fakes.back().get();
        f->urb.UrbHeader.Length = sizeof(struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST);
        f->urb.UrbHeader.Function = URB_FUNCTION_VENDOR_DEVICE;
        f->irp = IoAllocateIrp(2, FALSE);
        f->irp->IoStatus.Status = STATUS_PENDING;
        PIO_STACK_LOCATION own = IoGetNextIrpStackLocation(f->irp);
        own->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
        own->Parameters.Others.Argument1 = &f->urb;
        IoSetCompletionRoutine(f->irp, Counted, f, TRUE, TRUE, TRUE);
        IoSetNextIrpStackLocation(f->irp);
        return f;
    }
    NTSTATUS Queue(Fake *f) { return VORNBUS_QueueChildUrb(&queue, f->irp); }
    void Finish(Fake *f) {
        f->irp->IoStatus.Status = STATUS_SUCCESS;
        VORNBUS_FinishChildUrb(&queue, f->irp, STATUS_SUCCESS);
    }

    VORNBUS_URB_QUEUE queue;
    std::vector<std::unique_ptr<Fake>> fakes;
};

TEST_F(UrbQueueTest, AFinishLandingWhileTheDispatcherOwnsTheFlagStillStartsTheNext) {
    Fake *a = NewIrp();
    Fake *b = NewIrp();
    EXPECT_EQ(Queue(a), STATUS_PENDING);
    EXPECT_EQ(Queue(b), STATUS_PENDING);
    ASSERT_EQ(started, (std::vector<PIRP>{a->irp}));
    // A dispatcher (another request's, or another finish) has seen A
    // current and stands before clearing its flag when A finishes.
    queue.Dispatching = TRUE;
    Finish(a);
    EXPECT_EQ(a->completions, 1);
    EXPECT_EQ(started.size(), 1u) << "the flag's owner starts the next one";
    // The dispatcher goes on: it must not leave B waiting.
    VORNBUS_RunUrbQueue(&queue);
    EXPECT_EQ(started, (std::vector<PIRP>{a->irp, b->irp}));
    EXPECT_FALSE(queue.Dispatching);
    Finish(b);
    EXPECT_EQ(b->completions, 1);
    EXPECT_EQ(queue.Count, 0);
}

TEST_F(UrbQueueTest, AWaitingRequestBeingCancelledIsPassedOverNotAStop) {
    Fake *a = NewIrp();
    Fake *b = NewIrp();
    Fake *c = NewIrp();
    Queue(a);
    Queue(b);
    Queue(c);
    // B's cancellation has taken its cancel routine but not yet run it.
    b->irp->Cancel = TRUE;
    PDRIVER_CANCEL routine = IoSetCancelRoutine(b->irp, nullptr);
    ASSERT_EQ(routine, VORNBUS_ChildUrbCancel);
    Finish(a);
    EXPECT_EQ(started, (std::vector<PIRP>{a->irp, c->irp}));
    IoAcquireCancelSpinLock(&b->irp->CancelIrql);
    routine(nullptr, b->irp);
    EXPECT_EQ(b->status, STATUS_CANCELLED);
    EXPECT_EQ(b->urb.UrbHeader.Status, USBD_STATUS_CANCELED);
    Finish(c);
    EXPECT_EQ(queue.Count, 0);
}

TEST_F(UrbQueueTest, ClosingCompletesTheWaitingWaitsForTheCurrentAndRefusesNewOnes) {
    Fake *a = NewIrp();
    Fake *b = NewIrp();
    Fake *c = NewIrp();
    Queue(a);
    Queue(b);
    Queue(c);
    bool closed = false;
    sim::Context *closer = machine().StartThread("teardown", [&] {
        VORNBUS_CloseUrbQueue(&queue);
        closed = true;
    });
    machine().RunUntilIdle();
    EXPECT_EQ(b->status, STATUS_DELETE_PENDING);
    EXPECT_EQ(c->status, STATUS_DELETE_PENDING);
    EXPECT_EQ(b->urb.UrbHeader.Status, USBD_STATUS_DEVICE_GONE);
    EXPECT_FALSE(closed) << "the current request is still on the device";
    machine().At(5 * sim::kMillisecond, [&] { Finish(a); });
    machine().RunFor(10);
    EXPECT_TRUE(machine().Finished(closer));
    EXPECT_TRUE(closed);
    EXPECT_EQ(a->status, STATUS_SUCCESS);
    Fake *d = NewIrp();
    EXPECT_EQ(Queue(d), STATUS_DELETE_PENDING);
    EXPECT_EQ(d->status, STATUS_DELETE_PENDING);
    EXPECT_EQ(started.size(), 1u);
    for (Fake *f : {a, b, c, d}) EXPECT_EQ(f->completions, 1);
}

}  // namespace
