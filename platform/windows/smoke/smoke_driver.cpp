// Windows-only smoke image. It touches a spread of the km.h routines the
// drivers rely on, so the cross build proves they compile, link against the
// kernel and the HAL alone, and (when loaded on a test machine) behave.
#include "km/km.h"

namespace {

constexpr ULONG PoolTag(char a, char b, char c, char d) {
    // Pool dumps show the tag bytes in memory order.
    return (ULONG)(UCHAR)a | ((ULONG)(UCHAR)b << 8) | ((ULONG)(UCHAR)c << 16) | ((ULONG)(UCHAR)d << 24);
}
constexpr ULONG kStateTag = PoolTag('T', '4', '7', 's');
constexpr ULONG kNodeTag = PoolTag('T', '4', '7', 'n');

// Relative times are negative, in 100 ns units.
constexpr LONGLONG kMillisecond = -10 * 1000;

struct Node {
    LIST_ENTRY Link;
    ULONG Value;
};

struct SmokeState {
    KSPIN_LOCK Lock;
    LIST_ENTRY Nodes;
    KEVENT WorkDone;
    KEVENT TimerFired;
    KEVENT DpcRan;
    KMUTEX Mutex;
    KSEMAPHORE Semaphore;
    KTIMER Timer;
    KDPC TimerDpc;
    KDPC DirectDpc;
    WORK_QUEUE_ITEM Work;
    volatile LONG DpcRuns;
    volatile LONG WorkRuns;
    volatile LONGLONG Total;
    PVOID volatile Owner;
};

SmokeState *g_state = nullptr;

LARGE_INTEGER Relative(LONGLONG units) {
    LARGE_INTEGER t;
    t.QuadPart = units;
    return t;
}

// A wait that times out is retried: the routine that signals is certain to
// run, and the state must outlive it.
NTSTATUS WaitSignalled(PVOID object) {
    LARGE_INTEGER timeout = Relative(500 * kMillisecond);
    NTSTATUS status;
    do {
        status = KeWaitForSingleObject(object, Executive, KernelMode, FALSE, &timeout);
    } while (status == STATUS_TIMEOUT);
    return status;
}

void TimerDpcRoutine(PKDPC Dpc, PVOID DeferredContext, PVOID SystemArgument1, PVOID SystemArgument2) {
    auto *state = static_cast<SmokeState *>(DeferredContext);
    KeAcquireSpinLockAtDpcLevel(&state->Lock);
    InterlockedIncrement(&state->DpcRuns);
    KeReleaseSpinLockFromDpcLevel(&state->Lock);
    KeSetEvent(&state->TimerFired, IO_NO_INCREMENT, FALSE);
}

void DirectDpcRoutine(PKDPC Dpc, PVOID DeferredContext, PVOID SystemArgument1, PVOID SystemArgument2) {
    auto *state = static_cast<SmokeState *>(DeferredContext);
    InterlockedExchangeAdd(&state->DpcRuns, (LONG)(ULONG_PTR)SystemArgument1);
    KeSetEvent(&state->DpcRan, IO_NO_INCREMENT, FALSE);
}

void WorkRoutine(PVOID Parameter) {
    auto *state = static_cast<SmokeState *>(Parameter);
    InterlockedIncrement(&state->WorkRuns);
    KeSetEvent(&state->WorkDone, EVENT_INCREMENT, FALSE);
}

bool ExerciseLists(SmokeState *state) {
    for (ULONG i = 1; i <= 3; ++i) {
        auto *node = static_cast<Node *>(ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(Node), kNodeTag));
        if (node == nullptr) return false;
        RtlZeroMemory(node, sizeof(*node));
        node->Value = i;
        KIRQL irql;
        KeAcquireSpinLock(&state->Lock, &irql);
        if (i == 1)
            InsertHeadList(&state->Nodes, &node->Link);
        else
            InsertTailList(&state->Nodes, &node->Link);
        KeReleaseSpinLock(&state->Lock, irql);
    }
    // Take the middle one out and put it back in front: 2, 1, 3.
    PLIST_ENTRY second = state->Nodes.Flink->Flink;
    RemoveEntryList(second);
    InsertHeadList(&state->Nodes, second);
    ULONG order = 0;
    for (PLIST_ENTRY e = state->Nodes.Flink; e != &state->Nodes; e = e->Flink)
        order = order * 10 + CONTAINING_RECORD(e, Node, Link)->Value;
    return order == 213;
}

void FreeNodes(SmokeState *state) {
    while (!IsListEmpty(&state->Nodes)) {
        PLIST_ENTRY e = RemoveTailList(&state->Nodes);
        ExFreePoolWithTag(CONTAINING_RECORD(e, Node, Link), kNodeTag);
    }
}

bool ExerciseInterlocked(SmokeState *state) {
    volatile LONG v = 0;
    InterlockedIncrement(&v);                     // 1
    InterlockedExchangeAdd(&v, 4);                // 5
    InterlockedOr(&v, 0x10);                      // 0x15
    InterlockedAnd(&v, 0x1C);                     // 0x14
    InterlockedXor(&v, 0x01);                     // 0x15
    if (InterlockedCompareExchange(&v, 7, 0x15) != 0x15) return false;
    if (InterlockedExchange(&v, 9) != 7) return false;
    if (InterlockedDecrement(&v) != 8) return false;

    InterlockedExchange64(&state->Total, 1);
    InterlockedIncrement64(&state->Total);
    if (InterlockedCompareExchange64(&state->Total, 40, 2) != 2) return false;
    if (InterlockedDecrement64(&state->Total) != 39) return false;

    if (InterlockedCompareExchangePointer(&state->Owner, state, nullptr) != nullptr) return false;
    return InterlockedExchangePointer(&state->Owner, nullptr) == state;
}

bool ExerciseStrings() {
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, KM_WTEXT("tx47"));

    WCHAR numberBuffer[12];
    UNICODE_STRING number = {0, sizeof(numberBuffer), numberBuffer};
    if (!NT_SUCCESS(RtlIntegerToUnicodeString(47, 10, &number))) return false;

    WCHAR textBuffer[32];
    UNICODE_STRING text = {0, sizeof(textBuffer), textBuffer};
    RtlCopyUnicodeString(&text, &name);
    if (!NT_SUCCESS(RtlAppendUnicodeToString(&text, KM_WTEXT("-")))) return false;
    if (!NT_SUCCESS(RtlAppendUnicodeStringToString(&text, &number))) return false;

    UNICODE_STRING expected;
    RtlInitUnicodeString(&expected, KM_WTEXT("TX47-47"));
    if (RtlCompareUnicodeString(&text, &expected, TRUE) != 0) return false;
    if (RtlEqualUnicodeString(&text, &expected, FALSE)) return false;
    if (!RtlPrefixUnicodeString(&name, &text, FALSE)) return false;

    ULONG value = 0;
    if (!NT_SUCCESS(RtlUnicodeStringToInteger(&number, 10, &value))) return false;
    if (!KD_DEBUGGER_NOT_PRESENT) DbgPrint("tx47smoke: %wZ\n", &text);
    return value == 47;
}

bool ExerciseTime() {
    LARGE_INTEGER ticksBefore, ticksAfter, now, precise, local;
    KeQueryTickCount(&ticksBefore);
    KeQuerySystemTime(&now);
    KeQuerySystemTimePrecise(&precise);
    ExSystemTimeToLocalTime(&now, &local);
    ULONGLONG interruptBefore = KeQueryInterruptTime();

    KeStallExecutionProcessor(50);
    LARGE_INTEGER delay = Relative(20 * kMillisecond);
    if (!NT_SUCCESS(KeDelayExecutionThread(KernelMode, FALSE, &delay))) return false;

    KeQueryTickCount(&ticksAfter);
    ULONG increment = KeQueryTimeIncrement();  // 100 ns units per tick
    LONGLONG elapsed = (ticksAfter.QuadPart - ticksBefore.QuadPart) * (LONGLONG)increment;
    return increment != 0 && elapsed >= 0 && precise.QuadPart >= now.QuadPart &&
           KeQueryInterruptTime() > interruptBefore;
}

bool ExerciseDispatcherObjects(SmokeState *state) {
    LARGE_INTEGER timeout = Relative(100 * kMillisecond);

    if (KeWaitForSingleObject(&state->Mutex, Executive, KernelMode, FALSE, &timeout) != STATUS_SUCCESS)
        return false;
    KeReleaseMutex(&state->Mutex, FALSE);

    // Nothing signals this one, so the wait must end by time-out.
    LARGE_INTEGER poll = Relative(0);
    if (KeWaitForSingleObject(&state->Semaphore, Executive, KernelMode, FALSE, &poll) != STATUS_TIMEOUT)
        return false;
    KeReleaseSemaphore(&state->Semaphore, SEMAPHORE_INCREMENT, 1, FALSE);
    if (KeWaitForSingleObject(&state->Semaphore, Executive, KernelMode, FALSE, &timeout) != STATUS_SUCCESS)
        return false;

    ExInitializeWorkItem(&state->Work, WorkRoutine, state);
    ExQueueWorkItem(&state->Work, DelayedWorkQueue);
    if (WaitSignalled(&state->WorkDone) != STATUS_SUCCESS) return false;
    KeClearEvent(&state->WorkDone);
    if (KeReadStateEvent(&state->WorkDone) != 0) return false;

    KeSetTimerEx(&state->Timer, Relative(10 * kMillisecond), 0, &state->TimerDpc);
    if (WaitSignalled(&state->TimerFired) != STATUS_SUCCESS) return false;

    // At DISPATCH_LEVEL a DPC queued on this processor cannot run yet, so it
    // can surely be taken back out; queued again, it runs once IRQL drops.
    KIRQL irql = KeRaiseIrqlToDpcLevel();
    KeInsertQueueDpc(&state->DirectDpc, (PVOID)(ULONG_PTR)100, nullptr);
    BOOLEAN removed = KeRemoveQueueDpc(&state->DirectDpc);
    KeInsertQueueDpc(&state->DirectDpc, (PVOID)(ULONG_PTR)10, nullptr);
    KeLowerIrql(irql);
    if (!removed || WaitSignalled(&state->DpcRan) != STATUS_SUCCESS) return false;

    return state->WorkRuns == 1 && state->DpcRuns == 11;
}

void Cleanup(SmokeState *state) {
    KeCancelTimer(&state->Timer);
    KeRemoveQueueDpc(&state->TimerDpc);
    KeRemoveQueueDpc(&state->DirectDpc);
    // A DPC already running elsewhere still holds the state.
    KeFlushQueuedDpcs();
    FreeNodes(state);
    ExFreePoolWithTag(state, kStateTag);
}

void SmokeUnload(PDRIVER_OBJECT DriverObject) {
    if (g_state != nullptr) Cleanup(g_state);
    g_state = nullptr;
}

}  // namespace

extern "C" NTSTATUS DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath) {
    // Bound by import from the companion export driver, as the product drivers are.
    ULONG versionCode = 0;
    if (!NT_SUCCESS(VORNWH_QuerySystemVersion(&versionCode))) return STATUS_UNSUCCESSFUL;

    auto *state = static_cast<SmokeState *>(ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(SmokeState), kStateTag));
    if (state == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    RtlZeroMemory(state, sizeof(*state));

    KeInitializeSpinLock(&state->Lock);
    InitializeListHead(&state->Nodes);
    KeInitializeEvent(&state->WorkDone, NotificationEvent, FALSE);
    KeInitializeEvent(&state->TimerFired, SynchronizationEvent, FALSE);
    KeInitializeEvent(&state->DpcRan, SynchronizationEvent, FALSE);
    KeInitializeMutex(&state->Mutex, 0);
    KeInitializeSemaphore(&state->Semaphore, 0, 1);
    KeInitializeTimerEx(&state->Timer, NotificationTimer);
    KeInitializeDpc(&state->TimerDpc, TimerDpcRoutine, state);
    KeInitializeDpc(&state->DirectDpc, DirectDpcRoutine, state);

    bool ok = ExerciseLists(state) && ExerciseInterlocked(state) && ExerciseStrings() && ExerciseTime() &&
              ExerciseDispatcherObjects(state);
    if (!ok) {
        Cleanup(state);
        return STATUS_UNSUCCESSFUL;
    }

    g_state = state;
    DriverObject->DriverUnload = SmokeUnload;
    return STATUS_SUCCESS;
}
