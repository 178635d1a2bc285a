// Events, mutexes, semaphores and waits across contexts.
#include <string>
#include <vector>

#include "km/km.h"
#include "testkit/machine_test.h"

namespace {

using sim::test::MachineTest;
using sim::test::RelativeMs;

class SyncTest : public MachineTest {
protected:
    // Starts a thread that waits on `object` and records when it was released.
    sim::Context *Waiter(const std::string &name, PVOID object) {
        return machine().StartThread(name, [this, name, object] {
            NTSTATUS s = KeWaitForSingleObject(object, Executive, KernelMode, FALSE, nullptr);
            log.push_back(name + (s == STATUS_SUCCESS ? " woke" : " failed"));
        });
    }
    std::vector<std::string> log;
};

TEST_F(SyncTest, NotificationEventReleasesEveryWaiterAndStaysSignalled) {
    KEVENT e;
    KeInitializeEvent(&e, NotificationEvent, FALSE);
    Waiter("a", &e);
    Waiter("b", &e);
    machine().RunUntilIdle();
    EXPECT_TRUE(log.empty());
    EXPECT_EQ(KeSetEvent(&e, IO_NO_INCREMENT, FALSE), 0);
    machine().RunUntilIdle();
    EXPECT_EQ(log, (std::vector<std::string>{"a woke", "b woke"}));
    EXPECT_EQ(KeReadStateEvent(&e), 1);
    EXPECT_EQ(KeSetEvent(&e, IO_NO_INCREMENT, FALSE), 1);
    EXPECT_EQ(KeResetEvent(&e), 1);
    EXPECT_EQ(KeReadStateEvent(&e), 0);
}

TEST_F(SyncTest, SynchronizationEventReleasesOneWaiterPerSignalInWaitOrder) {
    KEVENT e;
    KeInitializeEvent(&e, SynchronizationEvent, FALSE);
    Waiter("a", &e);
    Waiter("b", &e);
    machine().RunUntilIdle();
    KeSetEvent(&e, IO_NO_INCREMENT, FALSE);
    machine().RunUntilIdle();
    EXPECT_EQ(log, std::vector<std::string>{"a woke"});
    EXPECT_EQ(KeReadStateEvent(&e), 0);  // consumed by the waiter
    KeSetEvent(&e, IO_NO_INCREMENT, FALSE);
    machine().RunUntilIdle();
    EXPECT_EQ(log, (std::vector<std::string>{"a woke", "b woke"}));
    // With nobody waiting, the signal stays until a wait takes it.
    KeSetEvent(&e, IO_NO_INCREMENT, FALSE);
    EXPECT_EQ(KeWaitForSingleObject(&e, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(KeReadStateEvent(&e), 0);
}

TEST_F(SyncTest, WaitWithTimeOutReturnsTimeoutAtTheRightVirtualTime) {
    KEVENT e;
    KeInitializeEvent(&e, NotificationEvent, FALSE);
    LARGE_INTEGER t = RelativeMs(1000);
    EXPECT_EQ(KeWaitForSingleObject(&e, Executive, KernelMode, FALSE, &t), STATUS_TIMEOUT);
    EXPECT_EQ(machine().NowMs(), 1000u);
    LARGE_INTEGER zero;
    zero.QuadPart = 0;
    EXPECT_EQ(KeWaitForSingleObject(&e, Executive, KernelMode, FALSE, &zero), STATUS_TIMEOUT);
    EXPECT_EQ(machine().NowMs(), 1000u);
    // Signalled before the time-out: success, at the signalling time.
    machine().StartThread("setter", [&] {
        LARGE_INTEGER d = RelativeMs(300);
        KeDelayExecutionThread(KernelMode, FALSE, &d);
        KeSetEvent(&e, IO_NO_INCREMENT, FALSE);
    });
    EXPECT_EQ(KeWaitForSingleObject(&e, Executive, KernelMode, FALSE, &t), STATUS_SUCCESS);
    EXPECT_EQ(machine().NowMs(), 1300u);
}

TEST_F(SyncTest, MutexIsRecursiveForItsOwnerAndExcludesOthers) {
    KMUTEX m;
    KeInitializeMutex(&m, 0);
    ASSERT_EQ(KeWaitForSingleObject(&m, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
    ASSERT_EQ(KeWaitForSingleObject(&m, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(KeReadStateMutex(&m), -1);
    machine().StartThread("other", [&] {
        KeWaitForSingleObject(&m, Executive, KernelMode, FALSE, nullptr);
        log.push_back("other woke");
        KeReleaseMutex(&m, FALSE);
    });
    machine().RunUntilIdle();
    EXPECT_TRUE(log.empty());
    KeReleaseMutex(&m, FALSE);
    machine().RunUntilIdle();
    EXPECT_TRUE(log.empty());  // still owned once
    KeReleaseMutex(&m, FALSE);
    machine().RunUntilIdle();
    EXPECT_EQ(log, std::vector<std::string>{"other woke"});
}

TEST_F(SyncTest, MutexReleasedByANonOwnerIsReportedAndStaysOwned) {
    KMUTEX m;
    KeInitializeMutex(&m, 0);
    auto *owner = machine().StartThread("owner", [&] {
        KeWaitForSingleObject(&m, Executive, KernelMode, FALSE, nullptr);
        LARGE_INTEGER d = RelativeMs(10);
        KeDelayExecutionThread(KernelMode, FALSE, &d);
        KeReleaseMutex(&m, FALSE);
    });
    machine().RunUntilIdle();
    KeReleaseMutex(&m, FALSE);
    ExpectViolation("mutex.not_owner");
    EXPECT_EQ(KeReadStateMutex(&m), 0);
    machine().RunFor(10);
    EXPECT_TRUE(machine().Finished(owner));
    EXPECT_EQ(KeReadStateMutex(&m), 1);
}

TEST_F(SyncTest, SemaphoreCountsReleases) {
    KSEMAPHORE s;
    KeInitializeSemaphore(&s, 0, 2);
    Waiter("a", &s);
    Waiter("b", &s);
    Waiter("c", &s);
    machine().RunUntilIdle();
    EXPECT_EQ(KeReleaseSemaphore(&s, 0, 2, FALSE), 0);
    machine().RunUntilIdle();
    EXPECT_EQ(log, (std::vector<std::string>{"a woke", "b woke"}));
    KeReleaseSemaphore(&s, 0, 1, FALSE);
    machine().RunUntilIdle();
    EXPECT_EQ(log.size(), 3u);
}

TEST_F(SyncTest, WaitForMultipleObjectsAnyAndAll) {
    KEVENT a, b;
    KeInitializeEvent(&a, NotificationEvent, FALSE);
    KeInitializeEvent(&b, SynchronizationEvent, FALSE);
    PVOID both[2] = {&a, &b};
    KeSetEvent(&b, IO_NO_INCREMENT, FALSE);
    EXPECT_EQ(KeWaitForMultipleObjects(2, both, WaitAny, Executive, KernelMode, FALSE, nullptr, nullptr),
              STATUS_WAIT_1);
    LARGE_INTEGER t = RelativeMs(5);
    KeSetEvent(&a, IO_NO_INCREMENT, FALSE);
    EXPECT_EQ(KeWaitForMultipleObjects(2, both, WaitAll, Executive, KernelMode, FALSE, &t, nullptr), STATUS_TIMEOUT);
    EXPECT_EQ(KeReadStateEvent(&a), 1);  // a failed WaitAll consumes nothing
    KeSetEvent(&b, IO_NO_INCREMENT, FALSE);
    EXPECT_EQ(KeWaitForMultipleObjects(2, both, WaitAll, Executive, KernelMode, FALSE, &t, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(KeReadStateEvent(&b), 0);
}

}  // namespace
