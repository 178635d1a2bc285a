// Fibers of the simulated machine: stacks, the x86-64 switch, and the
// sanitizer and C++ run-time state that follows each fiber (see fiber.h).
#include "sim/fiber.h"

#include <cxxabi.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#define TX47_FIBER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TX47_FIBER_ASAN 1
#endif
#endif

#if TX47_FIBER_ASAN
#include <sanitizer/asan_interface.h>
#include <sanitizer/common_interface_defs.h>
#endif

#if !defined(__x86_64__)
#error "the simulated machine's context switch is written for x86-64"
#endif

// A suspended fiber's stack, from its saved stack pointer upwards (8-byte
// slots): MXCSR and the x87 control word, r15, r14, r13, r12, rbx, rbp, then
// the address the switch returns to. The x87 and SSE control words are
// callee-saved in the System V ABI, so they travel with the fiber too.
extern "C" void tx47_fiber_switch(void **saveSp, void *resumeSp);
extern "C" void tx47_fiber_start();
asm(R"(
    .text
    .globl tx47_fiber_switch
    .type tx47_fiber_switch, @function
tx47_fiber_switch:
    .cfi_startproc
    pushq %rbp
    .cfi_adjust_cfa_offset 8
    pushq %rbx
    .cfi_adjust_cfa_offset 8
    pushq %r12
    .cfi_adjust_cfa_offset 8
    pushq %r13
    .cfi_adjust_cfa_offset 8
    pushq %r14
    .cfi_adjust_cfa_offset 8
    pushq %r15
    .cfi_adjust_cfa_offset 8
    subq $8, %rsp
    .cfi_adjust_cfa_offset 8
    stmxcsr (%rsp)
    fnstcw 4(%rsp)
    movq %rsp, (%rdi)
    movq %rsi, %rsp
    ldmxcsr (%rsp)
    fldcw 4(%rsp)
    addq $8, %rsp
    popq %r15
    popq %r14
    popq %r13
    popq %r12
    popq %rbx
    popq %rbp
    ret
    .cfi_endproc
    .size tx47_fiber_switch, .-tx47_fiber_switch

    .globl tx47_fiber_start
    .type tx47_fiber_start, @function
tx47_fiber_start:
    .cfi_startproc
    .cfi_undefined rip
    movq %r13, %rdi
    callq *%r12
    ud2
    .cfi_endproc
    .size tx47_fiber_start, .-tx47_fiber_start
)");

namespace sim {

namespace {

constexpr int kSavedSlots = 8;  // control words, six registers, return address
// MXCSR with every exception masked, x87 control word 0x037F: the values a
// new thread starts with.
constexpr uint64_t kInitialControlWords = 0x1F80ull | (0x037Full << 32);

#if TX47_FIBER_ASAN
// The fiber that is switching away on this thread, so the one resuming can
// tell it the stack bounds it learns (only the host thread's own stack needs
// that; a mapped fiber's bounds are known from the start).
thread_local Fiber *t_switchingFrom = nullptr;

void FinishSwitch(Fiber *self) {
    const void *oldLow = nullptr;
    size_t oldSize = 0;
    __sanitizer_finish_switch_fiber(self->asanFakeStack, &oldLow, &oldSize);
    Fiber *from = t_switchingFrom;
    if (from != nullptr && from->stackLow == nullptr) {
        from->stackLow = const_cast<void *>(oldLow);
        from->stackSize = oldSize;
    }
}
#endif

// The run-time keeps the exception globals per thread; each fiber gets its own.
void ExchangeExceptionState(Fiber *from, Fiber *to) {
    auto *globals = reinterpret_cast<FiberExceptionState *>(abi::__cxa_get_globals());
    from->exceptions = *globals;
    *globals = to->exceptions;
}

// Where tx47_fiber_start goes (r12) with the fiber (r13) as its argument.
[[noreturn]] void FiberBoot(Fiber *self) {
#if TX47_FIBER_ASAN
    FinishSwitch(self);
#endif
    self->entry(self->argument);
    std::abort();  // a fiber ends by FiberExit, never by returning
}

size_t PageSize() {
    static const size_t size = size_t(sysconf(_SC_PAGESIZE));
    return size;
}

// Stacks of finished fibers kept for the next ones on this host thread: a
// fuzz target or benchmark builds a machine per input, and a fresh mapping
// costs a page fault for every page touched again. Host memory only; no
// simulated state lives here.
class StackCache {
public:
    ~StackCache() {
        for (const Mapping &m : free_) munmap(m.base, m.size);
    }
    void *Take(size_t size) {
        for (size_t i = 0; i < free_.size(); ++i) {
            if (free_[i].size != size) continue;
            void *base = free_[i].base;
            free_[i] = free_.back();
            free_.pop_back();
            return base;
        }
        return nullptr;
    }
    void Give(void *base, size_t size) {
        if (free_.size() < kKept) {
            free_.push_back({base, size});
            return;
        }
        munmap(base, size);
    }

private:
    struct Mapping {
        void *base;
        size_t size;
    };
    static constexpr size_t kKept = 16;
    std::vector<Mapping> free_;
};
thread_local StackCache t_stacks;

void *MapStack(size_t mappingSize) {
    if (void *cached = t_stacks.Take(mappingSize)) return cached;
    void *mapping = mmap(nullptr, mappingSize, PROT_READ | PROT_WRITE,
                         MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK, -1, 0);
    if (mapping == MAP_FAILED) return nullptr;
    if (mprotect(mapping, PageSize(), PROT_NONE) != 0) {
        munmap(mapping, mappingSize);
        return nullptr;
    }
    return mapping;
}

}  // namespace

bool FiberCreate(Fiber *fiber, size_t stackSize, void (*entry)(void *), void *argument) {
    const size_t page = PageSize();
    const size_t usable = (stackSize + page - 1) / page * page;
    void *mapping = MapStack(usable + page);
    if (mapping == nullptr) return false;
    fiber->mapping = mapping;
    fiber->mappingSize = usable + page;
    fiber->stackLow = static_cast<char *>(mapping) + page;
    fiber->stackSize = usable;
    fiber->entry = entry;
    fiber->argument = argument;
    fiber->exceptions = {};
    fiber->asanFakeStack = nullptr;

    // The first switch "returns" into tx47_fiber_start, which calls
    // FiberBoot(fiber) with a 16-byte aligned stack; a zero frame
    // pointer and return address end every backtrace there.
    auto top = reinterpret_cast<uintptr_t>(fiber->stackLow) + usable;
    auto *slot = reinterpret_cast<uint64_t *>(top) - kSavedSlots - 2;
    slot[0] = kInitialControlWords;
    slot[1] = 0;                                                   // r15
    slot[2] = 0;                                                   // r14
    slot[3] = reinterpret_cast<uint64_t>(fiber);                   // r13
    slot[4] = reinterpret_cast<uint64_t>(&FiberBoot);             // r12
    slot[5] = 0;                                                   // rbx
    slot[6] = 0;                                                   // rbp
    slot[7] = reinterpret_cast<uint64_t>(&tx47_fiber_start);      // return address
    slot[8] = 0;
    slot[9] = 0;
    fiber->sp = slot;
    return true;
}

void FiberDestroy(Fiber *fiber) {
    if (fiber->mapping == nullptr) return;
#if TX47_FIBER_ASAN
    // Frames left by a fiber that never returned keep their poison in the
    // shadow; the next fiber on this stack must start clean.
    __asan_unpoison_memory_region(fiber->stackLow, fiber->stackSize);
#endif
    t_stacks.Give(fiber->mapping, fiber->mappingSize);
    *fiber = Fiber();
}

void FiberSwitch(Fiber *from, Fiber *to) {
    ExchangeExceptionState(from, to);
#if TX47_FIBER_ASAN
    t_switchingFrom = from;
    __sanitizer_start_switch_fiber(&from->asanFakeStack, to->stackLow, to->stackSize);
#endif
    tx47_fiber_switch(&from->sp, to->sp);
#if TX47_FIBER_ASAN
    FinishSwitch(from);
#endif
}

void FiberExit(Fiber *from, Fiber *to) {
    ExchangeExceptionState(from, to);
#if TX47_FIBER_ASAN
    t_switchingFrom = from;
    // No place to keep the fake stack: the sanitizer frees it.
    __sanitizer_start_switch_fiber(nullptr, to->stackLow, to->stackSize);
#endif
    tx47_fiber_switch(&from->sp, to->sp);
    std::abort();
}

bool FiberResumePoint(const Fiber *fiber, void **pc, void **sp, void **fp) {
    if (fiber->sp == nullptr) return false;
    auto *slot = static_cast<void *const *>(fiber->sp);
    *fp = slot[6];
    *pc = slot[7];
    *sp = const_cast<void **>(slot) + kSavedSlots;
    return true;
}

}  // namespace sim
