// Memory descriptor lists. The host has one flat address space, so locking
// records the pages and mapping returns the buffer's own address; what is
// checked is the order of the calls (lock before map, unlock before free).
#include <sstream>

#include "sim/io_manager.h"

using namespace sim;

namespace {

constexpr ULONG kTagMdl = 0x206C644D;  // "Mdl "
// Largest transfer one MDL describes on current x64 Windows.
constexpr ULONG_PTR kMaxMdlLength = 0x80000000u - PAGE_SIZE;

std::string Hex(const void *p) {
    std::ostringstream out;
    out << p;
    return out.str();
}

void FillPages(PMDL mdl) {
    PPFN_NUMBER pages = MmGetMdlPfnArray(mdl);
    ULONG count = ADDRESS_AND_SIZE_TO_SPAN_PAGES(MmGetMdlVirtualAddress(mdl), mdl->ByteCount);
    ULONG_PTR first = reinterpret_cast<ULONG_PTR>(mdl->StartVa) >> PAGE_SHIFT;
    for (ULONG i = 0; i < count; ++i) pages[i] = first + i;
}

Machine &M() { return CurrentMachine(); }

}  // namespace

extern "C" {

SIZE_T MmSizeOfMdl(PVOID Base, SIZE_T Length) {
    return sizeof(MDL) + sizeof(PFN_NUMBER) * ADDRESS_AND_SIZE_TO_SPAN_PAGES(Base, Length);
}

PMDL IoAllocateMdl(PVOID VirtualAddress, ULONG Length, BOOLEAN SecondaryBuffer, BOOLEAN ChargeQuota, PIRP Irp) {
    CheckIrql(DISPATCH_LEVEL, "IoAllocateMdl");
    if (Length == 0 || Length > kMaxMdlLength) return nullptr;
    SIZE_T size = MmSizeOfMdl(VirtualAddress, Length);
    auto mdl = static_cast<PMDL>(M().PoolLedger().Allocate(NonPagedPool, size, kTagMdl,
                                                           reinterpret_cast<uintptr_t>(__builtin_return_address(0)),
                                                           M().Owners().Current()));
    if (!mdl) return nullptr;
    MmInitializeMdl(mdl, VirtualAddress, Length);
    if (Irp) {
        if (!SecondaryBuffer) {
            Irp->MdlAddress = mdl;
        } else {
            PMDL *tail = &Irp->MdlAddress;
            while (*tail) tail = &(*tail)->Next;
            *tail = mdl;
        }
    }
    return mdl;
}

void IoFreeMdl(PMDL Mdl) {
    CheckIrql(DISPATCH_LEVEL, "IoFreeMdl");
    if (Mdl->MdlFlags & MDL_PAGES_LOCKED)
        M().Report("mdl.freed_locked", "IoFreeMdl of MDL " + Hex(Mdl) + " whose pages are still locked");
    ExFreePool(Mdl);
}

void MmProbeAndLockPages(PMDL MemoryDescriptorList, KPROCESSOR_MODE AccessMode, LOCK_OPERATION Operation) {
    CheckIrql(DISPATCH_LEVEL, "MmProbeAndLockPages");
    PMDL mdl = MemoryDescriptorList;
    if (mdl->MdlFlags & (MDL_PAGES_LOCKED | MDL_SOURCE_IS_NONPAGED_POOL | MDL_PARTIAL))
        Crash("mdl.locked_twice", "MmProbeAndLockPages of MDL " + Hex(mdl) + ", which is already locked or built",
              0x4A);
    FillPages(mdl);
    mdl->MdlFlags |= MDL_PAGES_LOCKED;
    if (Operation != IoReadAccess) mdl->MdlFlags |= MDL_WRITE_OPERATION;
}

void MmUnlockPages(PMDL MemoryDescriptorList) {
    CheckIrql(DISPATCH_LEVEL, "MmUnlockPages");
    PMDL mdl = MemoryDescriptorList;
    if (!(mdl->MdlFlags & MDL_PAGES_LOCKED)) {
        M().Report("mdl.unlock_not_locked", "MmUnlockPages of MDL " + Hex(mdl) + ", which is not locked");
        return;
    }
    mdl->MdlFlags &= ~(MDL_PAGES_LOCKED | MDL_WRITE_OPERATION | MDL_MAPPED_TO_SYSTEM_VA);
    mdl->MappedSystemVa = nullptr;
}

void MmBuildMdlForNonPagedPool(PMDL MemoryDescriptorList) {
    CheckIrql(DISPATCH_LEVEL, "MmBuildMdlForNonPagedPool");
    PMDL mdl = MemoryDescriptorList;
    FillPages(mdl);
    mdl->MappedSystemVa = MmGetMdlVirtualAddress(mdl);
    mdl->MdlFlags |= MDL_SOURCE_IS_NONPAGED_POOL;
}

PVOID MmMapLockedPagesSpecifyCache(PMDL MemoryDescriptorList, KPROCESSOR_MODE AccessMode,
                                   MEMORY_CACHING_TYPE CacheType, PVOID RequestedAddress, ULONG BugCheckOnFailure,
                                   ULONG Priority) {
    CheckIrql(DISPATCH_LEVEL, "MmMapLockedPagesSpecifyCache");
    PMDL mdl = MemoryDescriptorList;
    if (!(mdl->MdlFlags & (MDL_PAGES_LOCKED | MDL_SOURCE_IS_NONPAGED_POOL | MDL_PARTIAL)))
        Crash("mdl.map_not_locked", "mapping MDL " + Hex(mdl) + " whose pages were never locked", 0x41);
    mdl->MappedSystemVa = MmGetMdlVirtualAddress(mdl);
    mdl->MdlFlags |= (mdl->MdlFlags & MDL_PARTIAL) ? MDL_PARTIAL_HAS_BEEN_MAPPED : MDL_MAPPED_TO_SYSTEM_VA;
    return mdl->MappedSystemVa;
}

void MmUnmapLockedPages(PVOID BaseAddress, PMDL MemoryDescriptorList) {
    MemoryDescriptorList->MdlFlags &= ~(MDL_MAPPED_TO_SYSTEM_VA | MDL_PARTIAL_HAS_BEEN_MAPPED);
}

void IoBuildPartialMdl(PMDL SourceMdl, PMDL TargetMdl, PVOID VirtualAddress, ULONG Length) {
    auto base = static_cast<PUCHAR>(MmGetMdlVirtualAddress(SourceMdl));
    auto va = static_cast<PUCHAR>(VirtualAddress);
    if (va < base || va > base + SourceMdl->ByteCount)
        Crash("mdl.partial_out_of_range", "IoBuildPartialMdl at " + Hex(va) + " outside source MDL " + Hex(SourceMdl),
              0x4A);
    if (Length == 0) Length = static_cast<ULONG>(base + SourceMdl->ByteCount - va);
    if (va + Length > base + SourceMdl->ByteCount)
        Crash("mdl.partial_out_of_range",
              "IoBuildPartialMdl of " + std::to_string(Length) + " bytes runs past source MDL " + Hex(SourceMdl), 0x4A);
    CSHORT size = TargetMdl->Size;
    if (MmSizeOfMdl(VirtualAddress, Length) > static_cast<SIZE_T>(size))
        Crash("mdl.partial_too_small", "IoBuildPartialMdl into MDL " + Hex(TargetMdl) + ", too small for " +
                                           std::to_string(Length) + " bytes",
              0x4A);
    MmInitializeMdl(TargetMdl, VirtualAddress, Length);
    TargetMdl->Size = size;
    FillPages(TargetMdl);
    TargetMdl->MdlFlags = MDL_PARTIAL | (SourceMdl->MdlFlags & (MDL_IO_SPACE | MDL_SOURCE_IS_NONPAGED_POOL));
    if (SourceMdl->MdlFlags & MDL_SOURCE_IS_NONPAGED_POOL) TargetMdl->MappedSystemVa = VirtualAddress;
}

}  // extern "C"
