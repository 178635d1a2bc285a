/*
 * Serialises callbacks that share one lock.
 */
#include "framework/services/spin_lock_call.h"

BOOLEAN VORNUSB_CallWithSpinLock(KSPIN_LOCK *lock, VORNUSB_LOCKED_ROUTINE *routine, void *argument) {
    KIRQL oldIrql;
    KeAcquireSpinLock(lock, &oldIrql);
    // The routine must not take this lock again: spin locks are not recursive.
    const BOOLEAN result = routine(argument);
    KeReleaseSpinLock(lock, oldIrql);
    return result;
}
