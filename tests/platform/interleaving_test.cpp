// The interleaving mode: races injected into small test-only drivers are
// found within the seed budget CI runs, the sound forms of the same drivers
// pass every seed of it, and a seed replays its run exactly.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "km/km.h"
#include "sim/io_manager.h"
#include "sim/machine.h"

namespace {

// Seeds each scenario runs under: the budget the CTest label gives each
// product suite (TX47_INTERLEAVE_SEEDS).
constexpr uint64_t kSeedBudget = 16;

enum class Race { CancelWithoutExchange, DpcAndCompletion, LostWakeup };

struct Outcome {
    std::vector<std::string> checks;  // the verifier's findings
    int completions = 0;
    int consumed = 0;
    uint64_t switches = 0;
    uint64_t hash = 0;
    bool Found() const { return !checks.empty(); }
};

// ---- the drivers' shared state (one machine at a time) ----

struct DriverState {
    bool sound = false;
    KSPIN_LOCK lock = 0;
    LIST_ENTRY queue;
    PIRP held = nullptr;  // the time-out driver's pending request
    KTIMER timer;
    KDPC timeoutDpc;
    KEVENT work;
    LIST_ENTRY items[8];
    int consumed = 0;
    int completions = 0;
};
DriverState state;
constexpr int kItems = 8;

void Complete(PIRP irp, NTSTATUS status) {
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = 0;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
}

// ---- a queue of cancelable requests ----

void QueueCancel(PDEVICE_OBJECT, PIRP irp) {
    IoReleaseCancelSpinLock(irp->CancelIrql);
    KIRQL old;
    KeAcquireSpinLock(&state.lock, &old);
    // Taken off by the completing path already: it left the entry linked to
    // itself, so this removal is harmless.
    RemoveEntryList(&irp->Tail.Overlay.ListEntry);
    InitializeListHead(&irp->Tail.Overlay.ListEntry);
    KeReleaseSpinLock(&state.lock, old);
    Complete(irp, STATUS_CANCELLED);
}

NTSTATUS QueueDispatch(PDEVICE_OBJECT, PIRP irp) {
    IoMarkIrpPending(irp);
    KIRQL old;
    KeAcquireSpinLock(&state.lock, &old);
    InsertTailList(&state.queue, &irp->Tail.Overlay.ListEntry);
    IoSetCancelRoutine(irp, QueueCancel);
    KeReleaseSpinLock(&state.lock, old);
    return STATUS_PENDING;
}

// The device finishing the queued request, at DISPATCH_LEVEL.
void QueueFinish() {
    KIRQL old;
    KeAcquireSpinLock(&state.lock, &old);
    if (IsListEmpty(&state.queue)) {
        KeReleaseSpinLock(&state.lock, old);
        return;
    }
    PLIST_ENTRY entry = RemoveHeadList(&state.queue);
    InitializeListHead(entry);
    KeReleaseSpinLock(&state.lock, old);
    PIRP irp = CONTAINING_RECORD(entry, IRP, Tail.Overlay.ListEntry);
    PDRIVER_CANCEL routine = IoSetCancelRoutine(irp, nullptr);
    // The exchange decides who owns the request: without a routine back, the
    // cancel routine has it and completes it.
    if (state.sound && routine == nullptr) return;
    Complete(irp, STATUS_SUCCESS);
}

// ---- a request with a time-out DPC ----

void TimeoutDpc(PKDPC, PVOID, PVOID, PVOID) {
    if (state.sound) {
        auto irp = static_cast<PIRP>(InterlockedExchangePointer(reinterpret_cast<PVOID volatile *>(&state.held), nullptr));
        if (irp) Complete(irp, STATUS_IO_TIMEOUT);
        return;
    }
    // Looks, completes, and only then forgets the request.
    PIRP irp = state.held;
    if (irp) {
        Complete(irp, STATUS_IO_TIMEOUT);
        state.held = nullptr;
    }
}

NTSTATUS TimeoutDispatch(PDEVICE_OBJECT, PIRP irp) {
    IoMarkIrpPending(irp);
    state.held = irp;
    LARGE_INTEGER due;
    due.QuadPart = -10 * int64_t(sim::kMillisecond);
    KeSetTimer(&state.timer, due, &state.timeoutDpc);
    return STATUS_PENDING;
}

// The device's answer, arriving just as the time-out expires.
void TimeoutAnswer() {
    if (state.sound) {
        auto irp = static_cast<PIRP>(InterlockedExchangePointer(reinterpret_cast<PVOID volatile *>(&state.held), nullptr));
        if (irp) {
            KeCancelTimer(&state.timer);
            Complete(irp, STATUS_SUCCESS);
        }
        return;
    }
    PIRP irp = state.held;
    if (irp) {
        KeCancelTimer(&state.timer);
        Complete(irp, STATUS_SUCCESS);
        state.held = nullptr;
    }
}

// ---- a worker thread fed through a queue and an event ----

void Consume() {
    while (state.consumed < kItems) {
        if (state.sound) KeClearEvent(&state.work);
        KIRQL old;
        KeAcquireSpinLock(&state.lock, &old);
        bool empty = IsListEmpty(&state.queue);
        if (!empty) RemoveHeadList(&state.queue);
        KeReleaseSpinLock(&state.lock, old);
        if (!empty) {
            state.consumed++;
            continue;
        }
        // Cleared after the look: a wake-up set in between is lost.
        if (!state.sound) KeClearEvent(&state.work);
        KeWaitForSingleObject(&state.work, Executive, KernelMode, FALSE, nullptr);
    }
}

void Produce() {
    for (int i = 0; i < kItems; ++i) {
        KIRQL old;
        KeAcquireSpinLock(&state.lock, &old);
        InsertTailList(&state.queue, &state.items[i]);
        KeReleaseSpinLock(&state.lock, old);
        KeSetEvent(&state.work, IO_NO_INCREMENT, FALSE);
    }
}

// ---- the harness ----

NTSTATUS OwnerCompletion(PDEVICE_OBJECT, PIRP, PVOID) {
    state.completions++;
    return STATUS_MORE_PROCESSING_REQUIRED;
}

NTSTATUS DriverEntryFor(PDRIVER_OBJECT driver, PDRIVER_DISPATCH dispatch) {
    driver->MajorFunction[IRP_MJ_INTERNAL_DEVICE_CONTROL] = dispatch;
    driver->DriverUnload = [](PDRIVER_OBJECT) {};
    return STATUS_SUCCESS;
}

Outcome RunRace(Race race, bool sound, uint64_t seed) {
    sim::MachineSettings settings;
    settings.processors = 2;
    settings.interleaveSeed = seed;
    Outcome out;
    {
        sim::Machine m(settings);
        state = DriverState();
        state.sound = sound;
        KeInitializeSpinLock(&state.lock);
        InitializeListHead(&state.queue);
        KeInitializeTimer(&state.timer);
        KeInitializeDpc(&state.timeoutDpc, TimeoutDpc, nullptr);
        KeInitializeEvent(&state.work, SynchronizationEvent, FALSE);
        auto &io = m.Get<sim::IoManager>();
        PDRIVER_OBJECT driver = io.LoadDriver(u"trace", race == Race::CancelWithoutExchange
                                                            ? [](PDRIVER_OBJECT d, PUNICODE_STRING) {
                                                                  return DriverEntryFor(d, QueueDispatch);
                                                              }
                                                            : [](PDRIVER_OBJECT d, PUNICODE_STRING) {
                                                                  return DriverEntryFor(d, TimeoutDispatch);
                                                              });
        PDEVICE_OBJECT device = nullptr;
        EXPECT_EQ(IoCreateDevice(driver, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &device), STATUS_SUCCESS);
        device->Flags &= ~DO_DEVICE_INITIALIZING;
        PIRP irp = nullptr;
        if (race != Race::LostWakeup) {
            irp = IoAllocateIrp(device->StackSize, FALSE);
            PIO_STACK_LOCATION sp = IoGetNextIrpStackLocation(irp);
            sp->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
            IoSetCompletionRoutine(irp, OwnerCompletion, nullptr, TRUE, TRUE, TRUE);
            IoCallDriver(device, irp);
        }
        switch (race) {
            case Race::CancelWithoutExchange:
                m.StartThread("canceller", [irp] { IoCancelIrp(irp); });
                m.StartThread("device", [] {
                    KIRQL old;
                    KeRaiseIrql(DISPATCH_LEVEL, &old);
                    QueueFinish();
                    KeLowerIrql(old);
                });
                break;
            case Race::DpcAndCompletion:
                m.StartThread("device", [] {
                    LARGE_INTEGER delay;
                    delay.QuadPart = -10 * int64_t(sim::kMillisecond);
                    KeDelayExecutionThread(KernelMode, FALSE, &delay);
                    TimeoutAnswer();
                });
                break;
            case Race::LostWakeup:
                m.StartThread("consumer", Consume);
                m.StartThread("producer", Produce);
                break;
        }
        m.RunFor(50);
        if (irp) IoFreeIrp(irp);
        IoDeleteDevice(device);
        m.Finish();
        for (const auto &v : m.Verify().Violations()) out.checks.push_back(v.check);
        out.switches = m.Switches();
        out.hash = m.ScheduleHash();
        out.completions = state.completions;
        out.consumed = state.consumed;
    }
    return out;
}

struct Case {
    const char *name;
    Race race;
};

class InjectedRaceTest : public ::testing::TestWithParam<Case> {};

TEST_P(InjectedRaceTest, FoundWithinTheSeedBudgetAndReplayedBySeed) {
    const Race race = GetParam().race;
    uint64_t found = 0;
    Outcome first;
    for (uint64_t seed = 1; seed <= kSeedBudget && !found; ++seed) {
        Outcome o = RunRace(race, false, seed);
        if (o.Found()) {
            found = seed;
            first = o;
        }
    }
    ASSERT_NE(found, 0u) << "no seed up to " << kSeedBudget << " found the race";
    // The seed replays the run: the same switches at the same points, the
    // same findings.
    Outcome again = RunRace(race, false, found);
    EXPECT_EQ(again.checks, first.checks) << "seed " << found;
    EXPECT_EQ(again.switches, first.switches) << "seed " << found;
    EXPECT_EQ(again.hash, first.hash) << "seed " << found;
    std::string checks;
    for (const auto &c : first.checks) checks += " " + c;
    std::printf("race found with seed %llu:%s\n", static_cast<unsigned long long>(found), checks.c_str());
}

TEST_P(InjectedRaceTest, SoundFormPassesEverySeed) {
    const Race race = GetParam().race;
    uint64_t switched = 0;
    for (uint64_t seed = 1; seed <= kSeedBudget; ++seed) {
        Outcome o = RunRace(race, true, seed);
        std::string checks;
        for (const auto &c : o.checks) checks += " " + c;
        EXPECT_FALSE(o.Found()) << "seed " << seed << ":" << checks;
        if (race == Race::LostWakeup)
            EXPECT_EQ(o.consumed, kItems) << "seed " << seed;
        else
            EXPECT_EQ(o.completions, 1) << "seed " << seed;
        switched += o.switches;
    }
    EXPECT_GT(switched, 0u) << "the processors never changed hands";
}

INSTANTIATE_TEST_SUITE_P(Races, InjectedRaceTest,
                         ::testing::Values(Case{"cancel_without_exchange", Race::CancelWithoutExchange},
                                           Case{"dpc_and_completion", Race::DpcAndCompletion},
                                           Case{"lost_wakeup", Race::LostWakeup}),
                         [](const ::testing::TestParamInfo<Case> &info) { return info.param.name; });

// A spin lock held on the other processor is waited for, not reported: two
// threads count under one lock with a synchronisation point between the
// read and the write, and no increment is lost.
KSPIN_LOCK counterLock;
LONG counter;
LONG touched;

TEST(InterleavingTest, SpinLockHeldOnTheOtherProcessorIsWaitedFor) {
    uint64_t waits = 0;
    for (uint64_t seed = 1; seed <= kSeedBudget; ++seed) {
        sim::MachineSettings settings;
        settings.processors = 2;
        settings.interleaveSeed = seed;
        sim::Machine m(settings);
        KeInitializeSpinLock(&counterLock);
        counter = 0;
        auto body = [] {
            for (int i = 0; i < 20; ++i) {
                KIRQL old;
                KeAcquireSpinLock(&counterLock, &old);
                LONG seen = counter;
                InterlockedOr(&touched, 0);
                counter = seen + 1;
                KeReleaseSpinLock(&counterLock, old);
            }
        };
        m.StartThread("a", body);
        m.StartThread("b", body);
        m.RunUntilIdle();
        m.Finish();
        EXPECT_EQ(counter, 40) << "seed " << seed;
        EXPECT_TRUE(m.Verify().Violations().empty()) << "seed " << seed << "\n" << m.Verify().Describe();
        waits += m.SpinWaits();
    }
    EXPECT_GT(waits, 0u) << "no acquisition ever found the lock held on the other processor";
}

// A driver that builds its IRP in a pool block of its own frees the block in
// the completion routine and returns STATUS_MORE_PROCESSING_REQUIRED, which
// ends the I/O manager's work on it. Before that routine has returned, a
// thread on the other processor may be given the same address for an IRP it
// allocates and be completing that one: the first completion must not take
// the newcomer's record for its own, or the newcomer is never released.
constexpr ULONG kReuseTag = 0x75657249;  // "Ireu"

struct Reuse {
    PIRP second = nullptr;
    KEVENT freed;
    KEVENT secondDone;
    LONG touched = 0;
};
Reuse reuse;

NTSTATUS CompleteAtOnce(PDEVICE_OBJECT, PIRP irp) {
    irp->IoStatus.Status = STATUS_SUCCESS;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return STATUS_SUCCESS;
}

NTSTATUS KeepIt(PDEVICE_OBJECT, PIRP, PVOID) { return STATUS_MORE_PROCESSING_REQUIRED; }

NTSTATUS FirstDone(PDEVICE_OBJECT, PIRP irp, PVOID) {
    ExFreePoolWithTag(irp, kReuseTag);
    KeSetEvent(&reuse.freed, IO_NO_INCREMENT, FALSE);
    // Switch points while the routine is still on the stack.
    for (int i = 0; i < 4; ++i) InterlockedIncrement(&reuse.touched);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

NTSTATUS SecondDone(PDEVICE_OBJECT, PIRP, PVOID) {
    for (int i = 0; i < 4; ++i) InterlockedIncrement(&reuse.touched);
    KeSetEvent(&reuse.secondDone, IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

TEST(InterleavingTest, IrpAtTheAddressOfOneFreedInItsCompletionRoutineKeepsItsOwnRecord) {
    int reused = 0;
    for (uint64_t seed = 1; seed <= kSeedBudget; ++seed) {
        sim::MachineSettings settings;
        settings.processors = 2;
        settings.interleaveSeed = seed;
        sim::Machine m(settings);
        reuse = Reuse();
        KeInitializeEvent(&reuse.freed, NotificationEvent, FALSE);
        KeInitializeEvent(&reuse.secondDone, NotificationEvent, FALSE);
        PDRIVER_OBJECT driver = m.Get<sim::IoManager>().LoadDriver(u"reuse", [](PDRIVER_OBJECT d, PUNICODE_STRING) {
            return DriverEntryFor(d, CompleteAtOnce);
        });
        PDEVICE_OBJECT device = nullptr;
        ASSERT_EQ(IoCreateDevice(driver, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &device), STATUS_SUCCESS);
        device->Flags &= ~DO_DEVICE_INITIALIZING;
        const CCHAR stack = device->StackSize;
        m.StartThread("reuser", [device, stack] {
            KeWaitForSingleObject(&reuse.freed, Executive, KernelMode, FALSE, nullptr);
            reuse.second = IoAllocateIrp(stack, FALSE);
            IoGetNextIrpStackLocation(reuse.second)->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
            IoSetCompletionRoutine(reuse.second, SecondDone, nullptr, TRUE, TRUE, TRUE);
            IoCallDriver(device, reuse.second);
            KeWaitForSingleObject(&reuse.secondDone, Executive, KernelMode, FALSE, nullptr);
            IoFreeIrp(reuse.second);
        });
        const USHORT size = IoSizeOfIrp(stack);
        auto first = static_cast<PIRP>(ExAllocatePoolWithTag(NonPagedPool, size, kReuseTag));
        // Sent once and kept, then built again and sent for the last time.
        for (PIO_COMPLETION_ROUTINE routine : {KeepIt, FirstDone}) {
            IoInitializeIrp(first, size, stack);
            IoGetNextIrpStackLocation(first)->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
            IoSetCompletionRoutine(first, routine, nullptr, TRUE, TRUE, TRUE);
            IoCallDriver(device, first);
        }
        m.RunUntilIdle();
        if (reuse.second == first) ++reused;
        IoDeleteDevice(device);
        m.Finish();
        EXPECT_TRUE(m.Verify().Violations().empty()) << "seed " << seed << "\n" << m.Verify().Describe();
    }
    // Under a sanitizer that holds freed memory back no address comes round
    // again, and there is nothing to show.
    if (reused == 0) GTEST_SKIP() << "the host never handed out a freed address again";
}

// Without the setting a machine keeps the one processor and never switches,
// whatever its drivers do.
TEST(InterleavingTest, OneProcessorByDefault) {
    sim::MachineSettings settings;
    if (std::getenv("TX47_INTERLEAVE_SEED")) GTEST_SKIP() << "the environment asks for the interleaving mode";
    sim::Machine m(settings);
    EXPECT_FALSE(m.Interleaved());
    LONG v = 0;
    for (int i = 0; i < 100; ++i) InterlockedIncrement(&v);
    EXPECT_EQ(m.Switches(), 0u);
}

}  // namespace
