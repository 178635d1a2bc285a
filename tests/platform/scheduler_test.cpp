// Contexts, system work items, deadlock reports and the test's run controls.
#include <string>
#include <vector>

#include "km/km.h"
#include "testkit/machine_test.h"

namespace {

using sim::test::MachineTest;
using sim::test::RelativeMs;

struct WorkRecord {
    WORK_QUEUE_ITEM item;
    KEVENT *gate = nullptr;
    std::vector<std::string> *log = nullptr;
    std::string name;
};

void BlockingWork(PVOID p) {
    auto *w = static_cast<WorkRecord *>(p);
    w->log->push_back(w->name + " start irql=" + std::to_string(KeGetCurrentIrql()));
    if (w->gate) KeWaitForSingleObject(w->gate, Executive, KernelMode, FALSE, nullptr);
    w->log->push_back(w->name + " end");
}

TEST_F(MachineTest, WorkItemMayBlockWhileOthersProgress) {
    std::vector<std::string> log;
    KEVENT gate;
    KeInitializeEvent(&gate, NotificationEvent, FALSE);
    WorkRecord blocker{{}, &gate, &log, "blocker"};
    WorkRecord quick{{}, nullptr, &log, "quick"};
    ExInitializeWorkItem(&blocker.item, BlockingWork, &blocker);
    ExInitializeWorkItem(&quick.item, BlockingWork, &quick);
    ExQueueWorkItem(&blocker.item, DelayedWorkQueue);
    ExQueueWorkItem(&quick.item, DelayedWorkQueue);
    EXPECT_TRUE(log.empty());  // nothing runs until the test gives up the processor
    machine().RunUntilIdle();
    EXPECT_EQ(log, (std::vector<std::string>{"blocker start irql=0", "quick start irql=0", "quick end"}));
    KeSetEvent(&gate, IO_NO_INCREMENT, FALSE);
    machine().RunUntilIdle();
    EXPECT_EQ(log.back(), "blocker end");
}

TEST_F(MachineTest, WorkQueuedFromADpcRunsAtPassiveLevel) {
    static std::vector<std::string> log;
    log.clear();
    static WorkRecord work{{}, nullptr, &log, "from-dpc"};
    ExInitializeWorkItem(&work.item, BlockingWork, &work);
    KDPC dpc;
    KeInitializeDpc(
        &dpc, [](PKDPC, PVOID, PVOID, PVOID) { ExQueueWorkItem(&work.item, CriticalWorkQueue); }, nullptr);
    KeInsertQueueDpc(&dpc, nullptr, nullptr);
    machine().RunUntilIdle();
    EXPECT_EQ(log, (std::vector<std::string>{"from-dpc start irql=0", "from-dpc end"}));
}

TEST_F(MachineTest, ContextsRunOneAtATimeInAFixedOrder) {
    std::string trace;
    for (char name : std::string("abc")) {
        machine().StartThread(std::string(1, name), [&trace, name] {
            for (int i = 0; i < 3; ++i) {
                trace += name;
                LARGE_INTEGER d = RelativeMs(1);
                KeDelayExecutionThread(KernelMode, FALSE, &d);
            }
        });
    }
    machine().RunFor(10);
    EXPECT_EQ(trace, "abcabcabc");
}

TEST_F(MachineTest, DeadlockIsReportedNamingEveryBlockedContext) {
    KEVENT never, alsoNever;
    KeInitializeEvent(&never, NotificationEvent, FALSE);
    KeInitializeEvent(&alsoNever, SynchronizationEvent, FALSE);
    machine().NameObject(&never, "start event");
    machine().NameObject(&alsoNever, "reply event");
    machine().StartThread("app", [&] { KeWaitForSingleObject(&alsoNever, Executive, KernelMode, FALSE, nullptr); });
    try {
        KeWaitForSingleObject(&never, Executive, KernelMode, FALSE, nullptr);
        FAIL() << "the wait returned";
    } catch (const sim::Deadlock &d) {
        std::string report = d.what();
        EXPECT_NE(report.find("test: waits on notification event 'start event' (not signalled)"), std::string::npos)
            << report;
        EXPECT_NE(report.find("app: waits on synchronization event 'reply event'"), std::string::npos) << report;
    }
    ExpectViolation("sched.deadlock");
    KeSetEvent(&alsoNever, IO_NO_INCREMENT, FALSE);  // let the app end so the run ends clean
}

TEST_F(MachineTest, ContextLeftBlockedAtTheEndIsReported) {
    static KEVENT never;
    KeInitializeEvent(&never, NotificationEvent, FALSE);
    machine().StartThread("stuck", [] { KeWaitForSingleObject(&never, Executive, KernelMode, FALSE, nullptr); });
    machine().Finish();
    ExpectViolation("sched.blocked_at_end");
}

TEST_F(MachineTest, RunUntilStopsWhenTheConditionHoldsOrTimeRunsOut) {
    KTIMER timer;
    KeInitializeTimer(&timer);
    KeSetTimer(&timer, RelativeMs(70), nullptr);
    EXPECT_TRUE(machine().RunUntil([&] { return KeReadStateTimer(&timer) != 0; }, 1000));
    EXPECT_EQ(machine().NowMs(), 70u);
    EXPECT_FALSE(machine().RunUntil([] { return false; }, 30));
    EXPECT_EQ(machine().NowMs(), 100u);
}

TEST_F(MachineTest, ScheduledEventsRunAtDispatchLevelAtTheirTime) {
    std::vector<std::pair<uint64_t, KIRQL>> seen;
    machine().At(20 * sim::kMillisecond, [&] { seen.push_back({machine().NowMs(), KeGetCurrentIrql()}); });
    machine().RunFor(50);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].first, 20u);
    EXPECT_EQ(seen[0].second, DISPATCH_LEVEL);
    // An event due now runs before the test gets the processor back, without moving time.
    machine().At(0, [&] { seen.push_back({machine().NowMs(), KeGetCurrentIrql()}); });
    machine().RunUntilIdle();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1].first, 50u);
}

}  // namespace
