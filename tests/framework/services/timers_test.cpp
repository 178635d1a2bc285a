// The millisecond timers on the virtual clock.
#include <gtest/gtest.h>

#include <vector>

#include "framework/services/timers.h"
#include "testkit/machine_test.h"

namespace {

using sim::test::MachineTest;

// Serves as the context of CountTick, so it has to outlive the timer's last expiry, and machine
// must be set before the first one.
struct Ticks {
    VORNUSB_TIMER timer;
    std::vector<uint64_t> at;  // virtual ms of each expiry
    int cancelAt = 0;          // cancel from inside the handler on this expiry
    sim::Machine *machine = nullptr;
};

void CountTick(VORNUSB_TIMER *timer, PVOID context) {
    auto *t = static_cast<Ticks *>(context);
    EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
    t->at.push_back(t->machine->NowMs());
    // The expiry is recorded before this test, so cancelAt = 2 cancels during the second tick with
    // two entries in the list. Zero leaves the timer running.
    if (t->cancelAt != 0 && int(t->at.size()) == t->cancelAt) VORNUSB_CancelTimer(timer);
}

class TimerTest : public MachineTest {
protected:
    void SetUp() override {
        // The base set-up goes first because machine() is used on the next line.
        MachineTest::SetUp();
        ticks.machine = &machine();
        VORNUSB_InitializeTimer(&ticks.timer, CountTick, &ticks, nullptr);
    }
    Ticks ticks;
};

TEST_F(TimerTest, RepeatsOnTheVirtualClockUntilCancelled) {
    VORNUSB_StartTimer(&ticks.timer, 10);
    machine().RunFor(35);
    // In 35 ms a 10 ms timer expires at 10, 20 and 30; the next expiry would be at 40.
    EXPECT_EQ(ticks.at, (std::vector<uint64_t>{10, 20, 30}));
    VORNUSB_CancelTimer(&ticks.timer);
    EXPECT_EQ(ticks.timer.PendingCount, 0);
    machine().RunFor(100);
    EXPECT_EQ(ticks.at.size(), 3u);
    EXPECT_EQ(machine().TimersQueued(), 0u);
}

// A cancel that waited for running handlers would hang here, as the handler it waits for is the
// one calling it.
TEST_F(TimerTest, CancelFromItsOwnHandlerDoesNotWaitForItself) {
    ticks.cancelAt = 2;
    VORNUSB_StartTimer(&ticks.timer, 10);
    machine().RunFor(100);
    EXPECT_EQ(ticks.at, (std::vector<uint64_t>{10, 20}));
    EXPECT_EQ(ticks.timer.PendingCount, 0);
}

TEST_F(TimerTest, CancelAtDispatchLevelTakesBackAnExpiryNotYetRun) {
    VORNUSB_StartTimer(&ticks.timer, 10);
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    // Time passes while this processor cannot run the timer's DPC.
    KeStallExecutionProcessor(15000);
    // The stall lasts 15000 microseconds, 15 ms, so the 10 ms expiry is already due while its DPC
    // is held back. Cancel must withdraw it and drop its pending count, because waiting at this
    // level could not let it run.
    VORNUSB_CancelTimer(&ticks.timer);
    EXPECT_EQ(ticks.timer.PendingCount, 0);
    KeLowerIrql(old);
    // With the IRQL lowered, a DPC left in the queue would now run and add a tick.
    machine().RunFor(50);
    EXPECT_TRUE(ticks.at.empty());
}

TEST_F(TimerTest, ADisabledTimerDoesNotStart) {
    ticks.timer.Disabled = TRUE;
    VORNUSB_StartTimer(&ticks.timer, 10);
    machine().RunFor(50);
    EXPECT_TRUE(ticks.at.empty());
    EXPECT_EQ(ticks.timer.PendingCount, 0);
}

struct Work {
    VORNUSB_PERIODIC_TIMER timer;
    sim::Machine *machine = nullptr;
    std::vector<uint64_t> at;
    uint64_t blockMs = 0;  // each callback takes this long
    int running = 0, maxRunning = 0, finished = 0;
};

void DoWork(VORNUSB_PERIODIC_TIMER *, PVOID context) {
    auto *w = static_cast<Work *>(context);
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
    w->at.push_back(w->machine->NowMs());
    // The counter is raised before the maximum is taken, so two overlapping callbacks would give
    // maxRunning = 2.
    w->maxRunning = std::max(w->maxRunning, ++w->running);
    if (w->blockMs) {
        LARGE_INTEGER delay = sim::test::RelativeMs(int64_t(w->blockMs));
        // Blocking lets virtual time go on, so further expiries arrive while this callback is
        // still unfinished. That is what the overlap and stop tests rely on.
        KeDelayExecutionThread(KernelMode, FALSE, &delay);
    }
    --w->running;
    ++w->finished;
}

class PeriodicTimerTest : public MachineTest {
protected:
    void SetUp() override {
        MachineTest::SetUp();
        work.machine = &machine();
        ASSERT_EQ(VORNUSB_InitializePeriodicTimer(&work.timer, DoWork, &work, nullptr), STATUS_SUCCESS);
    }
    Work work;
};

TEST_F(PeriodicTimerTest, RunsTheCallbackAtPassiveLevelEachInterval) {
    VORNUSB_StartPeriodicTimer(&work.timer, 10);
    machine().RunFor(45);
    EXPECT_EQ(work.at, (std::vector<uint64_t>{10, 20, 30, 40}));
    VORNUSB_StopPeriodicTimer(&work.timer);
    machine().RunFor(100);
    EXPECT_EQ(work.at.size(), 4u);
    EXPECT_EQ(work.timer.WorkCount, 0);
    EXPECT_EQ(work.timer.Timer.PendingCount, 0);
    EXPECT_EQ(machine().TimersQueued(), 0u);
}

TEST_F(PeriodicTimerTest, ASlowCallbackIsNeverQueuedTwice) {
    work.blockMs = 25;
    VORNUSB_StartPeriodicTimer(&work.timer, 10);
    // A second start while work is outstanding must not double the work.
    machine().RunFor(15);
    // At 15 ms the callback that began at 10 is still in its 25 ms delay, so this start meets
    // outstanding work.
    VORNUSB_StartPeriodicTimer(&work.timer, 10);
    machine().RunFor(100);
    EXPECT_EQ(work.maxRunning, 1);
    EXPECT_GE(work.at.size(), 3u);
    // Starts are at least one callback length apart because a new run may begin only after the
    // previous one has ended.
    for (size_t i = 1; i < work.at.size(); ++i) EXPECT_GE(work.at[i] - work.at[i - 1], 25u) << i;
    VORNUSB_StopPeriodicTimer(&work.timer);
}

TEST_F(PeriodicTimerTest, StopWaitsForARunningCallback) {
    work.blockMs = 30;
    VORNUSB_StartPeriodicTimer(&work.timer, 10);
    // Stops the clock while the callback is inside its delay, so the stop below is called with
    // work really in progress. The 50 ms limit ends the wait if it does not start.
    ASSERT_TRUE(machine().RunUntil([&] { return work.running == 1; }, 50));
    VORNUSB_StopPeriodicTimer(&work.timer);
    // The callback must be finished by the time stop returns; otherwise its owner could free the
    // context under it.
    EXPECT_EQ(work.running, 0);
    EXPECT_EQ(work.finished, 1);
    const size_t runs = work.at.size();
    machine().RunFor(100);
    EXPECT_EQ(work.at.size(), runs);
    EXPECT_EQ(work.timer.WorkCount, 0);
}

TEST_F(PeriodicTimerTest, StopOfAnIdleTimerReturnsAtOnce) {
    const uint64_t before = machine().NowMs();
    VORNUSB_StopPeriodicTimer(&work.timer);
    // No virtual time may pass, since with nothing outstanding there is nothing to wait for.
    EXPECT_EQ(machine().NowMs(), before);
    work.timer.Disabled = TRUE;
    VORNUSB_StartPeriodicTimer(&work.timer, 10);
    machine().RunFor(50);
    EXPECT_TRUE(work.at.empty());
}

}  // namespace
