// Pool allocation through the machine's ledger, with the checks Windows
// makes on free (and a few it cannot make cheaply).
#include <algorithm>
#include <sstream>

#include "kernel/ke_internal.h"
#include "sim/io_manager.h"

using namespace sim;

namespace {

constexpr ULONG kTagNone = 0x656E6F4E;  // "None", the tag ExAllocatePool gives

bool IsPaged(POOL_TYPE t) { return t == PagedPool || t == PagedPoolCacheAligned; }

std::string Addr(const void *p) {
    std::ostringstream out;
    out << p;
    return out.str();
}

constexpr ULONG kBugCheckDriverVerifierDetectedViolation = 0xC4;

PVOID Allocate(POOL_TYPE PoolType, SIZE_T NumberOfBytes, ULONG Tag, uintptr_t site) {
    CheckIrql(IsPaged(PoolType) ? APC_LEVEL : DISPATCH_LEVEL, "ExAllocatePoolWithTag");
    Machine &m = CurrentMachine();
    // Driver Verifier stops the machine on a request for no memory at all.
    if (NumberOfBytes == 0)
        Crash("pool.zero_size", "ExAllocatePoolWithTag of 0 bytes (tag '" + TagText(Tag) + "')",
              kBugCheckDriverVerifierDetectedViolation);
    return m.PoolLedger().Allocate(PoolType, NumberOfBytes, Tag, site, m.Owners().Current());
}

// Memory that the kernel still links to must not be freed: a queued timer,
// DPC or work item, or an object a context is waiting on.
void CheckNothingQueuedIn(Machine &m, const void *p, const PoolBlock &b) {
    auto begin = reinterpret_cast<uintptr_t>(p);
    auto inside = [&](const void *q) {
        auto a = reinterpret_cast<uintptr_t>(q);
        return a >= begin && a < begin + b.size;
    };
    // The timers are ordered by address: only those inside the block.
    auto &timers = m.Timers();
    for (auto it = timers.lower_bound(static_cast<PKTIMER>(const_cast<void *>(p))); it != timers.end() && inside(it->first);
         ++it)
        m.Report("pool.free_queued_timer", "freed block " + Addr(p) + " (tag '" + TagText(b.tag) +
                                                   "') holds queued timer " + m.ObjectName(it->first));
    if (m.DpcQueuedIn(p, b.size))
        m.Report("pool.free_queued_dpc", "freed block " + Addr(p) + " (tag '" + TagText(b.tag) + "') holds a queued DPC");
    if (m.WorkQueued(p, b.size))
        m.Report("pool.free_queued_work_item",
                 "freed block " + Addr(p) + " (tag '" + TagText(b.tag) + "') holds a queued work item");
    if (m.WaitedObjectIn(p, b.size))
        m.Report("pool.free_waited_object",
                 "freed block " + Addr(p) + " (tag '" + TagText(b.tag) + "') holds an object a context waits on");
    m.ForgetKernelObjectsIn(p, b.size);
}

void Free(PVOID P, ULONG Tag, bool checkTag, bool quarantine) {
    CheckIrql(DISPATCH_LEVEL, "ExFreePool");
    Machine &m = CurrentMachine();
    if (!P) Crash("pool.free_null", "ExFreePool(NULL)", 0xC2);
    const PoolBlock *b = m.PoolLedger().Find(P);
    if (!b) {
        if (m.PoolLedger().WasFreed(P))
            m.Report("pool.double_free", "block " + Addr(P) + " freed twice");
        else
            m.Report("pool.bad_pointer", "ExFreePool of " + Addr(P) + ", which is not a pool block");
        return;
    }
    if (checkTag && b->tag != Tag)
        m.Report("pool.wrong_tag", "block " + Addr(P) + " of tag '" + TagText(b->tag) + "' freed with tag '" +
                                       TagText(Tag) + "'");
    CheckNothingQueuedIn(m, P, *b);
    if (IoManager *io = m.Find<IoManager>()) io->ForgetIrpsIn(P, b->size);
    m.PoolLedger().Release(P, nullptr, quarantine);
}

}  // namespace

namespace sim {

void KmFreeQuarantined(PVOID block) { Free(block, 0, false, true); }

}  // namespace sim

extern "C" {

PVOID ExAllocatePoolWithTag(POOL_TYPE PoolType, SIZE_T NumberOfBytes, ULONG Tag) {
    return Allocate(PoolType, NumberOfBytes, Tag, reinterpret_cast<uintptr_t>(__builtin_return_address(0)));
}

PVOID ExAllocatePool(POOL_TYPE PoolType, SIZE_T NumberOfBytes) {
    return Allocate(PoolType, NumberOfBytes, kTagNone, reinterpret_cast<uintptr_t>(__builtin_return_address(0)));
}

void ExFreePool(PVOID P) { Free(P, 0, false, false); }

void ExFreePoolWithTag(PVOID P, ULONG Tag) { Free(P, Tag, true, false); }

void ExQueueWorkItem(PWORK_QUEUE_ITEM WorkItem, WORK_QUEUE_TYPE QueueType) {
    CheckIrql(DISPATCH_LEVEL, "ExQueueWorkItem");
    if (QueueType < CriticalWorkQueue || QueueType > HyperCriticalWorkQueue)
        Crash("workitem.bad_queue", "ExQueueWorkItem to queue " + std::to_string(QueueType), 0xE4);
    if (!WorkItem->WorkerRoutine) Crash("workitem.no_routine", "ExQueueWorkItem of an item with no routine", 0xE4);
    Machine &m = CurrentMachine();
    // Work done for a device (its item or its context lives in the device's
    // extension) must hold a reference on the device, or the device may be
    // deleted before the work runs.
    if (IoManager *io = m.Find<IoManager>()) {
        PDEVICE_OBJECT device = io->DeviceContaining(WorkItem->Parameter);
        if (!device) device = io->DeviceContaining(WorkItem);
        if (device && io->ReferenceCount(device) <= io->BaseReferences(device))
            m.Report("workitem.no_device_reference",
                     "work item queued for " + io->Describe(device) + " without a reference on the device");
    }
    m.Owners().Remember(WorkItem);
    m.QueueWork(WorkItem, QueueType);
}

}  // extern "C"
