// Kernel timers, DPCs, system time and the debugger hooks.
#include <sstream>

#include "kernel/ke_internal.h"

using namespace sim;

namespace {

constexpr UCHAR kDpcObjectType = 19;

uint64_t DueOf(Machine &m, LARGE_INTEGER due) {
    if (due.QuadPart < 0) return m.Now() + static_cast<uint64_t>(-due.QuadPart);
    int64_t t = due.QuadPart - m.Settings().bootSystemTime;
    return t > static_cast<int64_t>(m.Now()) ? static_cast<uint64_t>(t) : m.Now();
}

}  // namespace

namespace sim {

void KmExpireTimer(PKTIMER timer) {
    Machine &m = CurrentMachine();
    m.Timers().erase(timer);
    timer->Header.Inserted = FALSE;
    timer->Header.SignalState = 1;
    m.ObjectSignaled();
    if (timer->Period > 0) {
        timer->DueTime.QuadPart = m.Now() + uint64_t(timer->Period) * kMillisecond;
        m.Timers()[timer] = {timer->DueTime.QuadPart, m.NextSerial()};
        timer->Header.Inserted = TRUE;
    }
    if (timer->Dpc) {
        LARGE_INTEGER systemTime;
        KeQuerySystemTime(&systemTime);
        KeInsertQueueDpc(timer->Dpc, reinterpret_cast<PVOID>(uintptr_t(systemTime.LowPart)),
                         reinterpret_cast<PVOID>(uintptr_t(uint32_t(systemTime.HighPart))));
    }
}

}  // namespace sim

extern "C" {

// ---- timers ----

void KeInitializeTimerEx(PKTIMER Timer, TIMER_TYPE Type) {
    CheckIrql(DISPATCH_LEVEL, "KeInitializeTimerEx");
    Timer->Header.Lock = 0;
    Timer->Header.Type = Type == NotificationTimer ? KM_OBJECT_TIMER_NOTIFICATION : KM_OBJECT_TIMER_SYNCHRONIZATION;
    Timer->Header.Size = sizeof(KTIMER) / sizeof(LONG);
    Timer->Header.SignalState = 0;
    InitializeListHead(&Timer->Header.WaitListHead);
    Timer->DueTime.QuadPart = 0;
    Timer->TimerListEntry.Flink = Timer->TimerListEntry.Blink = nullptr;
    Timer->Dpc = nullptr;
    Timer->Processor = 0;
    Timer->Period = 0;
    // Re-initialising a queued timer would corrupt the timer table on Windows.
    Machine &m = CurrentMachine();
    if (m.Timers().count(Timer)) {
        m.Report("timer.reinitialised_while_queued", "KeInitializeTimer on a queued timer " + m.ObjectName(Timer));
        m.Timers().erase(Timer);
    }
}

void KeInitializeTimer(PKTIMER Timer) { KeInitializeTimerEx(Timer, NotificationTimer); }

BOOLEAN KeSetTimerEx(PKTIMER Timer, LARGE_INTEGER DueTime, LONG Period, PKDPC Dpc) {
    CheckIrql(DISPATCH_LEVEL, "KeSetTimerEx");
    Machine &m = CurrentMachine();
    if (Timer->Header.Type != KM_OBJECT_TIMER_NOTIFICATION && Timer->Header.Type != KM_OBJECT_TIMER_SYNCHRONIZATION)
        Crash("timer.not_initialised", "KeSetTimer on an uninitialised timer " + m.ObjectName(Timer), 0x0A);
    bool wasQueued = m.Timers().erase(Timer) != 0;
    Timer->Header.SignalState = 0;
    Timer->Dpc = Dpc;
    Timer->Period = Period < 0 ? 0 : Period;
    Timer->DueTime.QuadPart = DueOf(m, DueTime);
    Timer->Header.Inserted = TRUE;
    m.Timers()[Timer] = {Timer->DueTime.QuadPart, m.NextSerial()};
    return wasQueued ? TRUE : FALSE;
}

BOOLEAN KeSetTimer(PKTIMER Timer, LARGE_INTEGER DueTime, PKDPC Dpc) { return KeSetTimerEx(Timer, DueTime, 0, Dpc); }

BOOLEAN KeCancelTimer(PKTIMER Timer) {
    CheckIrql(DISPATCH_LEVEL, "KeCancelTimer");
    Machine &m = CurrentMachine();
    bool removed = m.Timers().erase(Timer) != 0;
    Timer->Header.Inserted = FALSE;
    return removed ? TRUE : FALSE;
}

BOOLEAN KeReadStateTimer(PKTIMER Timer) { return Timer->Header.SignalState > 0 ? TRUE : FALSE; }

// ---- DPCs ----

void KeInitializeDpc(PRKDPC Dpc, PKDEFERRED_ROUTINE DeferredRoutine, PVOID DeferredContext) {
    Dpc->TargetInfoAsUlong = 0;
    Dpc->Type = kDpcObjectType;
    Dpc->Importance = MediumImportance;
    Dpc->DpcListEntry.Next = nullptr;
    Dpc->ProcessorHistory = 0;
    Dpc->DeferredRoutine = DeferredRoutine;
    Dpc->DeferredContext = DeferredContext;
    // The routine runs later as the code that set it up.
    if (Machine *m = CurrentMachineOrNull()) m->Owners().Remember(Dpc);
    Dpc->SystemArgument1 = nullptr;
    Dpc->SystemArgument2 = nullptr;
    Dpc->DpcData = nullptr;
}

BOOLEAN KeInsertQueueDpc(PRKDPC Dpc, PVOID SystemArgument1, PVOID SystemArgument2) {
    Machine &m = CurrentMachine();
    if (Dpc->Type != kDpcObjectType)
        Crash("dpc.not_initialised", "KeInsertQueueDpc on an uninitialised DPC " + m.ObjectName(Dpc), 0x0A);
    if (Dpc->DpcData) return FALSE;
    Dpc->DpcData = &m;  // queued marker, as the kernel keeps its DPC data pointer there
    Dpc->SystemArgument1 = SystemArgument1;
    Dpc->SystemArgument2 = SystemArgument2;
    m.QueueDpc(Dpc, Dpc->Importance == HighImportance);
    m.MaybeRunDpcs();
    m.SyncPoint("KeInsertQueueDpc");
    return TRUE;
}

BOOLEAN KeRemoveQueueDpc(PRKDPC Dpc) {
    Machine &m = CurrentMachine();
    if (!Dpc->DpcData) return FALSE;
    Dpc->DpcData = nullptr;
    return m.DequeueDpc(Dpc) ? TRUE : FALSE;
}

void KeFlushQueuedDpcs(void) {
    CheckIrql(PASSIVE_LEVEL, "KeFlushQueuedDpcs");
    CurrentMachine().RunDpcs();
    CurrentMachine().FlushOtherProcessorDpcs();
}

void KeSetImportanceDpc(PRKDPC Dpc, KDPC_IMPORTANCE Importance) { Dpc->Importance = static_cast<UCHAR>(Importance); }

// ---- time ----

void KeQueryTickCount(PLARGE_INTEGER CurrentCount) {
    Machine &m = CurrentMachine();
    CurrentCount->QuadPart = static_cast<LONGLONG>(m.Now() / m.Settings().tick);
}

ULONG KeQueryTimeIncrement(void) { return static_cast<ULONG>(CurrentMachine().Settings().tick); }

void KeQuerySystemTime(PLARGE_INTEGER CurrentTime) {
    Machine &m = CurrentMachine();
    CurrentTime->QuadPart = m.Settings().bootSystemTime + static_cast<LONGLONG>(m.Now());
}

ULONGLONG KeQueryInterruptTime(void) { return CurrentMachine().Now(); }

void ExSystemTimeToLocalTime(PLARGE_INTEGER SystemTime, PLARGE_INTEGER LocalTime) {
    LocalTime->QuadPart = SystemTime->QuadPart - CurrentMachine().Settings().timeZoneBias;
}

// ---- debugger ----

BOOLEAN KmHostDebuggerNotPresent(void) { return CurrentMachine().Settings().debuggerPresent ? FALSE : TRUE; }

void DbgBreakPoint(void) {
    Machine &m = CurrentMachine();
    if (!m.Settings().debuggerPresent)
        Crash("debug.break_without_debugger", "DbgBreakPoint with no kernel debugger attached", 0x1E);
    m.NoteDebugBreak();
}

ULONG DbgPrint(PCSTR Format, ...) { return 0; }

void KeBugCheckEx(ULONG BugCheckCode, ULONG_PTR P1, ULONG_PTR P2, ULONG_PTR P3, ULONG_PTR P4) {
    std::ostringstream msg;
    msg << "KeBugCheckEx(0x" << std::hex << BugCheckCode << ", 0x" << P1 << ", 0x" << P2 << ", 0x" << P3 << ", 0x"
        << P4 << ")";
    Crash("bugcheck", msg.str(), BugCheckCode);
}

}  // extern "C"
