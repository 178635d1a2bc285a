// Contexts as fibers: what the host thread's own state must do across
// switches (exceptions in flight, the current machine), teardown of blocked
// contexts, machines one after another and side by side, and the guard page.
#include <gtest/gtest.h>

#include <exception>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "km/km.h"
#include "sim/machine.h"
#include "testkit/machine_test.h"

namespace {

using sim::test::MachineTest;

// Round trips between the test context and one thread; true when every
// round trip came back and the machine ended clean.
bool PingPong(int rounds) {
    sim::Machine machine;
    KEVENT ping, pong;
    KeInitializeEvent(&ping, SynchronizationEvent, FALSE);
    KeInitializeEvent(&pong, SynchronizationEvent, FALSE);
    int answered = 0;
    machine.StartThread("pong", [&] {
        for (int i = 0; i < rounds; ++i) {
            KeWaitForSingleObject(&ping, Executive, KernelMode, FALSE, nullptr);
            ++answered;
            KeSetEvent(&pong, IO_NO_INCREMENT, FALSE);
        }
    });
    for (int i = 0; i < rounds; ++i) {
        KeSetEvent(&ping, IO_NO_INCREMENT, FALSE);
        KeWaitForSingleObject(&pong, Executive, KernelMode, FALSE, nullptr);
        if (&sim::CurrentMachine() != &machine) return false;
    }
    machine.Finish();
    return answered == rounds && machine.Verify().Unwaived().empty();
}

TEST(FiberMachineTest, MachinesOnTwoHostThreadsRunAtTheSameTime) {
    bool results[2] = {false, false};
    std::thread first([&] { results[0] = PingPong(20000); });
    std::thread second([&] { results[1] = PingPong(20000); });
    first.join();
    second.join();
    EXPECT_TRUE(results[0]);
    EXPECT_TRUE(results[1]);
    EXPECT_EQ(sim::CurrentMachineOrNull(), nullptr);
}

TEST(FiberMachineTest, MachinesOneAfterAnotherOnOneThreadWithContextsLeftBlocked) {
    for (int run = 0; run < 3; ++run) {
        {
            sim::Machine machine;
            static KEVENT never;
            KeInitializeEvent(&never, NotificationEvent, FALSE);
            machine.StartThread("stuck", [] { KeWaitForSingleObject(&never, Executive, KernelMode, FALSE, nullptr); });
            machine.RunUntilIdle();
            machine.Finish();
            EXPECT_EQ(machine.Verify().Take("sched.blocked_at_end").size(), 1u);
        }
        EXPECT_EQ(sim::CurrentMachineOrNull(), nullptr);
        EXPECT_TRUE(PingPong(100)) << "run " << run;
    }
}

TEST(FiberMachineTest, ContextBlockedAtTheEndUnwindsBeforeItsStackGoes) {
    std::vector<std::string> log;
    {
        sim::Machine machine;
        static KEVENT never;
        KeInitializeEvent(&never, NotificationEvent, FALSE);
        machine.StartThread("stuck", [&log] {
            struct Guard {
                std::vector<std::string> &log;
                ~Guard() { log.push_back(std::string("unwound, exception in flight: ") +
                                         (std::uncaught_exceptions() > 0 ? "yes" : "no")); }
            } guard{log};
            std::string onTheStack(200, 'x');  // freed by the unwinding too (ASan would see a leak)
            KeWaitForSingleObject(&never, Executive, KernelMode, FALSE, nullptr);
            log.push_back("the wait returned");
        });
        machine.RunUntilIdle();
        machine.Finish();
        EXPECT_EQ(machine.Verify().Take("sched.blocked_at_end").size(), 1u);
        EXPECT_TRUE(log.empty());
    }
    EXPECT_EQ(log, (std::vector<std::string>{"unwound, exception in flight: yes"}));
}

TEST_F(MachineTest, ExceptionBeingHandledSurvivesASwitchToAContextThatThrows) {
    KEVENT go;
    KeInitializeEvent(&go, SynchronizationEvent, FALSE);
    std::string seenByThread;
    machine().StartThread("thrower", [&] {
        KeWaitForSingleObject(&go, Executive, KernelMode, FALSE, nullptr);
        try {
            throw std::runtime_error("thread's own");
        } catch (const std::exception &e) {
            seenByThread = e.what();
        }
    });
    std::string rethrown;
    try {
        try {
            throw std::runtime_error("test's");
        } catch (...) {
            // Still handling it while the other context throws and catches.
            KeSetEvent(&go, IO_NO_INCREMENT, FALSE);
            machine().RunUntilIdle();
            EXPECT_EQ(std::uncaught_exceptions(), 0);
            throw;
        }
    } catch (const std::exception &e) {
        rethrown = e.what();
    }
    EXPECT_EQ(seenByThread, "thread's own");
    EXPECT_EQ(rethrown, "test's");
}

int Deep(int n) {
    volatile char frame[1024];
    frame[0] = char(n);
    return n == 0 ? frame[0] : Deep(n - 1) + frame[0];
}

TEST(FiberMachineDeathTest, StackOverflowHitsTheGuardPage) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            sim::MachineSettings settings;
            settings.threadStackSize = 64 * 1024;
            sim::Machine machine(settings);
            machine.StartThread("deep", [] { Deep(1000); });
            machine.RunUntilIdle();
        },
        "");
}

}  // namespace
