// What the machine needs of the kernel's dispatcher objects and timers.
#pragma once

#include <string>
#include <vector>

#include "sim/machine.h"

namespace sim {

// Satisfies the wait of `c` if its objects allow it now (consuming what a
// satisfied wait consumes); returns the wait status in *result.
bool KmTrySatisfyWait(Context *c, const std::vector<DISPATCHER_HEADER *> &objects, bool waitAll, NTSTATUS *result);
std::string KmDescribeObject(const DISPATCHER_HEADER *object);
// A timer reached its due time: signal it, queue its DPC, re-arm a periodic one.
void KmExpireTimer(PKTIMER timer);
// Lock class of a spin lock or mutex for the order graph.
uintptr_t KmLockClass(const void *lock);

}  // namespace sim
