// IRQL and spin locks. With one simulated processor a context that holds a
// spin lock runs at DISPATCH_LEVEL and is never switched out, so a lock found
// held on acquisition can only be a recursive acquisition (a hang on
// Windows). With two, a lock held on the other processor is waited for, as
// the real acquisition spins; acquisition and release are synchronisation
// points where the other processor may run.
#include <algorithm>
#include <sstream>

#include "kernel/ke_internal.h"

using namespace sim;

namespace sim {
uintptr_t KmLockClass(const void *lock) {
    auto &classes = CurrentMachine().LockClasses();
    auto it = classes.find(lock);
    return it != classes.end() ? it->second : reinterpret_cast<uintptr_t>(lock);
}
}  // namespace sim

namespace {

constexpr ULONG_PTR kHeldBit = 1;

std::string Addr(const void *p) {
    std::ostringstream out;
    out << p;
    return out.str();
}

void SetIrql(Context *c, KIRQL irql) {
    if (irql < DISPATCH_LEVEL && !c->spinLocks.empty())
        c->machine->Report("lock.held_below_dispatch",
                           c->name + " lowered IRQL below DISPATCH_LEVEL holding spin lock " + Addr(c->spinLocks.back()));
    c->irql = irql;
    c->machine->MaybeRunDpcs();
}

void Acquire(PKSPIN_LOCK lock) {
    Machine &m = CurrentMachine();
    m.SyncPoint("spin-lock acquire");
    Context *c = CurrentContext();
    while (*lock != 0) {
        auto holder = reinterpret_cast<Context *>(*lock & ~kHeldBit);
        if (holder == c)
            Crash("lock.recursive", c->name + " acquired spin lock " + m.ObjectName(lock) + " that it already holds",
                  0x0F);
        if (m.SpinOn(lock, holder)) continue;
        if (m.Interleaved())
            Crash("lock.deadlock", c->name + " waits for spin lock " + m.ObjectName(lock) + " held by " +
                                       holder->name + ", which cannot release it (it waits for a lock of " + c->name +
                                       "'s processor, or cannot run)",
                  0x0F);
        Crash("lock.held_elsewhere", c->name + " acquired spin lock " + m.ObjectName(lock) + " held by another context",
              0x0F);
    }
    uintptr_t cls = KmLockClass(lock);
    for (PKSPIN_LOCK held : c->spinLocks) m.Verify().NoteLockOrder(KmLockClass(held), cls);
    *lock = reinterpret_cast<ULONG_PTR>(c) | kHeldBit;
    c->spinLocks.push_back(lock);
}

void Release(PKSPIN_LOCK lock) {
    Context *c = CurrentContext();
    auto it = std::find(c->spinLocks.begin(), c->spinLocks.end(), lock);
    if (it == c->spinLocks.end()) {
        c->machine->Report("lock.not_owner",
                           c->name + " released spin lock " + c->machine->ObjectName(lock) + " that it does not hold");
        return;
    }
    c->spinLocks.erase(it);
    *lock = 0;
    c->machine->SyncPoint("spin-lock release");
}

}  // namespace

extern "C" {

KIRQL KeGetCurrentIrql(void) { return CurrentContext()->irql; }

void KeRaiseIrql(KIRQL NewIrql, PKIRQL OldIrql) {
    Context *c = CurrentContext();
    if (NewIrql < c->irql)
        c->machine->Report("irql.KeRaiseIrql", "KeRaiseIrql to " + std::to_string(NewIrql) + " from " +
                                                   std::to_string(c->irql) + " lowers the IRQL");
    *OldIrql = c->irql;
    c->irql = NewIrql;
}

KIRQL KeRaiseIrqlToDpcLevel(void) {
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    return old;
}

void KeLowerIrql(KIRQL NewIrql) {
    Context *c = CurrentContext();
    if (NewIrql > c->irql)
        c->machine->Report("irql.KeLowerIrql", "KeLowerIrql to " + std::to_string(NewIrql) + " from " +
                                                   std::to_string(c->irql) + " raises the IRQL");
    SetIrql(c, NewIrql);
}

void KeInitializeSpinLock(PKSPIN_LOCK SpinLock) {
    *SpinLock = 0;
    CurrentMachine().LockClasses()[SpinLock] = reinterpret_cast<uintptr_t>(__builtin_return_address(0));
}

void KeAcquireSpinLock(PKSPIN_LOCK SpinLock, PKIRQL OldIrql) {
    CheckIrql(DISPATCH_LEVEL, "KeAcquireSpinLock");
    Context *c = CurrentContext();
    Acquire(SpinLock);
    *OldIrql = c->irql;
    c->irql = DISPATCH_LEVEL;
}

KIRQL KeAcquireSpinLockRaiseToDpc(PKSPIN_LOCK SpinLock) {
    KIRQL old;
    KeAcquireSpinLock(SpinLock, &old);
    return old;
}

void KeReleaseSpinLock(PKSPIN_LOCK SpinLock, KIRQL NewIrql) {
    Context *c = CurrentContext();
    if (c->irql != DISPATCH_LEVEL)
        c->machine->Report("irql.KeReleaseSpinLock", "KeReleaseSpinLock called at IRQL " + std::to_string(c->irql));
    Release(SpinLock);
    if (NewIrql > c->irql)
        c->machine->Report("irql.KeReleaseSpinLock", "KeReleaseSpinLock restores IRQL " + std::to_string(NewIrql) +
                                                         " above the current one");
    SetIrql(c, NewIrql);
}

void KeAcquireSpinLockAtDpcLevel(PKSPIN_LOCK SpinLock) {
    Context *c = CurrentContext();
    if (c->irql < DISPATCH_LEVEL)
        c->machine->Report("irql.KeAcquireSpinLockAtDpcLevel",
                           "KeAcquireSpinLockAtDpcLevel called below DISPATCH_LEVEL by " + c->name);
    Acquire(SpinLock);
}

void KeReleaseSpinLockFromDpcLevel(PKSPIN_LOCK SpinLock) {
    Context *c = CurrentContext();
    if (c->irql < DISPATCH_LEVEL)
        c->machine->Report("irql.KeReleaseSpinLockFromDpcLevel",
                           "KeReleaseSpinLockFromDpcLevel called below DISPATCH_LEVEL by " + c->name);
    Release(SpinLock);
}

BOOLEAN KeTestSpinLock(PKSPIN_LOCK SpinLock) { return *SpinLock == 0; }

}  // extern "C"
