// Timers, DPCs and time on the simulated machine, through the kernel API.
#include <chrono>
#include <vector>

#include "km/km.h"
#include "testkit/machine_test.h"

namespace {

using sim::kMillisecond;
using sim::test::MachineTest;
using sim::test::RelativeMs;

struct DpcRecord {
    std::vector<uint64_t> firedAtMs;
    std::vector<KIRQL> irql;
};

void RecordDpc(PKDPC, PVOID context, PVOID, PVOID) {
    auto *r = static_cast<DpcRecord *>(context);
    r->firedAtMs.push_back(sim::CurrentMachine().NowMs());
    r->irql.push_back(KeGetCurrentIrql());
}

class TimerTest : public MachineTest {
protected:
    void SetUp() override {
        MachineTest::SetUp();
        KeInitializeTimer(&timer);
        KeInitializeDpc(&dpc, RecordDpc, &record);
    }
    KTIMER timer;
    KDPC dpc;
    DpcRecord record;
};

TEST_F(TimerTest, FiresAtItsVirtualDueTimeAtDispatchLevel) {
    EXPECT_FALSE(KeSetTimer(&timer, RelativeMs(250), &dpc));
    machine().RunFor(249);
    EXPECT_TRUE(record.firedAtMs.empty());
    EXPECT_FALSE(KeReadStateTimer(&timer));
    machine().RunFor(1);
    ASSERT_EQ(record.firedAtMs, std::vector<uint64_t>{250});
    EXPECT_EQ(record.irql[0], DISPATCH_LEVEL);
    EXPECT_TRUE(KeReadStateTimer(&timer));
}

TEST_F(TimerTest, SetAndCancelReportWhetherTheTimerWasQueued) {
    EXPECT_FALSE(KeCancelTimer(&timer));
    EXPECT_FALSE(KeSetTimer(&timer, RelativeMs(100), &dpc));
    EXPECT_TRUE(KeSetTimer(&timer, RelativeMs(300), &dpc));  // re-arming moves the due time
    machine().RunFor(200);
    EXPECT_TRUE(record.firedAtMs.empty());
    EXPECT_TRUE(KeCancelTimer(&timer));
    EXPECT_FALSE(KeCancelTimer(&timer));
    machine().RunFor(500);
    EXPECT_TRUE(record.firedAtMs.empty());
    // Expired timers are no longer queued.
    KeSetTimer(&timer, RelativeMs(10), &dpc);
    machine().RunFor(10);
    EXPECT_FALSE(KeCancelTimer(&timer));
    EXPECT_EQ(record.firedAtMs.size(), 1u);
}

TEST_F(TimerTest, AbsoluteDueTimeIsSystemTime) {
    LARGE_INTEGER now, due;
    KeQuerySystemTime(&now);
    due.QuadPart = now.QuadPart + 40 * kMillisecond;
    KeSetTimer(&timer, due, &dpc);
    machine().RunFor(100);
    EXPECT_EQ(record.firedAtMs, std::vector<uint64_t>{40});
    // A due time in the past expires as soon as the processor is idle.
    due.QuadPart = now.QuadPart;
    KeSetTimer(&timer, due, &dpc);
    machine().RunFor(0);
    EXPECT_EQ(record.firedAtMs, (std::vector<uint64_t>{40, 100}));
}

TEST_F(TimerTest, PeriodicTimerRearmsUntilCancelled) {
    KeSetTimerEx(&timer, RelativeMs(10), 50, &dpc);
    machine().RunFor(200);
    EXPECT_EQ(record.firedAtMs, (std::vector<uint64_t>{10, 60, 110, 160}));
    EXPECT_TRUE(KeCancelTimer(&timer));
    machine().RunFor(200);
    EXPECT_EQ(record.firedAtMs.size(), 4u);
}

TEST_F(TimerTest, TimerIsAWaitableObject) {
    KTIMER sync;
    KeInitializeTimerEx(&sync, SynchronizationTimer);
    KeSetTimer(&timer, RelativeMs(30), nullptr);
    KeSetTimer(&sync, RelativeMs(30), nullptr);
    EXPECT_EQ(KeWaitForSingleObject(&timer, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(machine().NowMs(), 30u);
    EXPECT_EQ(KeWaitForSingleObject(&sync, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
    // A notification timer stays signalled; a synchronization timer resets when a wait takes it.
    EXPECT_TRUE(KeReadStateTimer(&timer));
    EXPECT_FALSE(KeReadStateTimer(&sync));
}

TEST_F(TimerTest, TimersCanFollowTheClockTick) {
    machine().MutableSettings().timersFollowTick = true;  // 15.625 ms tick
    KeSetTimer(&timer, RelativeMs(20), &dpc);
    machine().RunFor(40);
    ASSERT_EQ(record.firedAtMs.size(), 1u);
    EXPECT_EQ(record.firedAtMs[0], 31u);  // the second tick, 31.25 ms
}

TEST_F(TimerTest, LongVirtualTimeoutsCostNoRealTime) {
    auto start = std::chrono::steady_clock::now();
    KEVENT never;
    KeInitializeEvent(&never, NotificationEvent, FALSE);
    LARGE_INTEGER hour = RelativeMs(3600 * 1000);
    EXPECT_EQ(KeWaitForSingleObject(&never, Executive, KernelMode, FALSE, &hour), STATUS_TIMEOUT);
    EXPECT_EQ(machine().NowMs(), 3600u * 1000);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
}

class DpcTest : public MachineTest {
protected:
    void SetUp() override {
        MachineTest::SetUp();
        KeInitializeDpc(&dpc, RecordDpc, &record);
    }
    KDPC dpc;
    DpcRecord record;
};

TEST_F(DpcTest, RunsAtOnceFromPassiveLevel) {
    EXPECT_TRUE(KeInsertQueueDpc(&dpc, nullptr, nullptr));
    ASSERT_EQ(record.irql.size(), 1u);
    EXPECT_EQ(record.irql[0], DISPATCH_LEVEL);
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
}

TEST_F(DpcTest, WaitsUntilTheIrqlDropsBelowDispatch) {
    KSPIN_LOCK lock;
    KeInitializeSpinLock(&lock);
    KIRQL old;
    KeAcquireSpinLock(&lock, &old);
    EXPECT_TRUE(KeInsertQueueDpc(&dpc, nullptr, nullptr));
    EXPECT_FALSE(KeInsertQueueDpc(&dpc, nullptr, nullptr));  // already queued
    EXPECT_TRUE(record.irql.empty());
    KeReleaseSpinLock(&lock, old);
    EXPECT_EQ(record.irql.size(), 1u);

    KeRaiseIrql(DISPATCH_LEVEL, &old);
    KeInsertQueueDpc(&dpc, nullptr, nullptr);
    KIRQL apc;
    KeLowerIrql(APC_LEVEL);  // below DISPATCH_LEVEL: the DPC runs here
    EXPECT_EQ(record.irql.size(), 2u);
    KeRaiseIrql(DISPATCH_LEVEL, &apc);
    KeLowerIrql(old);
}

TEST_F(DpcTest, RemoveQueueDpcTakesAQueuedDpcBack) {
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    KeInsertQueueDpc(&dpc, nullptr, nullptr);
    EXPECT_TRUE(KeRemoveQueueDpc(&dpc));
    EXPECT_FALSE(KeRemoveQueueDpc(&dpc));
    KeLowerIrql(old);
    EXPECT_TRUE(record.irql.empty());
    EXPECT_TRUE(KeInsertQueueDpc(&dpc, nullptr, nullptr));  // may be queued again
    EXPECT_EQ(record.irql.size(), 1u);
}

struct Chain {
    KDPC first, second;
    std::vector<int> order;
};

TEST_F(DpcTest, ADpcQueuedFromADpcRunsAfterIt) {
    static Chain chain;
    chain.order.clear();
    KeInitializeDpc(
        &chain.first,
        [](PKDPC, PVOID, PVOID, PVOID) {
            KeInsertQueueDpc(&chain.second, nullptr, nullptr);
            chain.order.push_back(1);
        },
        nullptr);
    KeInitializeDpc(
        &chain.second, [](PKDPC, PVOID, PVOID, PVOID) { chain.order.push_back(2); }, nullptr);
    KeInsertQueueDpc(&chain.first, nullptr, nullptr);
    EXPECT_EQ(chain.order, (std::vector<int>{1, 2}));
}

TEST_F(MachineTest, TimeQueriesFollowTheVirtualClock) {
    LARGE_INTEGER t0, t1, ticks;
    KeQuerySystemTime(&t0);
    EXPECT_EQ(KeQueryTimeIncrement(), 156250u);
    machine().RunFor(1000);
    KeQuerySystemTime(&t1);
    EXPECT_EQ(t1.QuadPart - t0.QuadPart, 1000 * int64_t(kMillisecond));
    KeQueryTickCount(&ticks);
    EXPECT_EQ(ticks.QuadPart, 64);  // 1000 ms / 15.625 ms
    EXPECT_EQ(KeQueryInterruptTime(), 1000 * kMillisecond);
    KeStallExecutionProcessor(50);
    EXPECT_EQ(KeQueryInterruptTime(), 1000 * kMillisecond + 500);
}

TEST_F(MachineTest, StallLetsDueTimersFire) {
    KTIMER timer;
    KDPC dpc;
    DpcRecord record;
    KeInitializeTimer(&timer);
    KeInitializeDpc(&dpc, RecordDpc, &record);
    KeSetTimer(&timer, RelativeMs(1), &dpc);
    for (int i = 0; i < 20; ++i) KeStallExecutionProcessor(50);
    EXPECT_EQ(record.firedAtMs, std::vector<uint64_t>{1});
}

}  // namespace
