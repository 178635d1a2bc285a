// The context-switch layer of the simulated machine: a fiber is a stack and
// the registers saved on it, switched in user mode on one host thread, so
// handing the processor from one execution context to another costs a
// register swap instead of a host-thread wake-up.
//
// The switch is hand-written for x86-64 (System V): it saves the
// callee-saved registers and the floating-point control words on the
// suspended fiber's own stack and keeps only the stack pointer in the Fiber.
// ucontext's swapcontext does the same plus a signal-mask system call on
// every switch, which costs more than the rest of a hand-over together.
//
// Stacks come from mmap with an inaccessible guard page below each, so an
// overflow faults at once instead of writing over a neighbour.
//
// Two pieces of per-thread state the host run-time keeps follow the fiber,
// not the thread: the C++ run-time's exception globals (caught exceptions,
// uncaught count), so a context switched out inside a catch block finds its
// own exception when it resumes; and, in ASan builds, the sanitizer's idea of
// the current stack and fake stack (every switch is annotated with
// __sanitizer_start_switch_fiber / __sanitizer_finish_switch_fiber, which
// keeps detect_stack_use_after_return and exceptions thrown on fibers clean).
#pragma once

#include <cstddef>

namespace sim {

// The exception-handling globals the Itanium C++ ABI defines per thread
// (__cxa_eh_globals): the stack of caught exceptions and the uncaught count.
struct FiberExceptionState {
    void *caughtExceptions = nullptr;
    unsigned int uncaughtExceptions = 0;
};

struct Fiber {
    // Saved stack pointer while the fiber is suspended; its registers sit
    // there (see the layout in fiber.cpp).
    void *sp = nullptr;
    // Usable stack [stackLow, stackLow + stackSize). For the host thread's
    // own stack these are learnt on the first switch away from it.
    void *stackLow = nullptr;
    size_t stackSize = 0;
    // The whole mapping, guard page included; null for the host thread.
    void *mapping = nullptr;
    size_t mappingSize = 0;
    FiberExceptionState exceptions;
    void *asanFakeStack = nullptr;
    void (*entry)(void *) = nullptr;
    void *argument = nullptr;
};

// Gives `fiber` a stack of `stackSize` bytes (rounded up to pages) and makes
// the first switch to it call entry(argument). `entry` must never return: a
// fiber ends by FiberExit. False when the stack cannot be mapped.
bool FiberCreate(Fiber *fiber, size_t stackSize, void (*entry)(void *), void *argument);
// Releases the stack of a fiber that is not running (finished or never
// started); the host thread keeps a few for the next fibers it creates. A
// fiber of the host thread's own stack is left alone.
void FiberDestroy(Fiber *fiber);
// Suspends `from` (the fiber running now) and resumes `to`; returns when
// something switches back to `from`.
void FiberSwitch(Fiber *from, Fiber *to);
// The last switch of a finished fiber: `from` never resumes, and its stack
// may be destroyed by whoever runs next.
[[noreturn]] void FiberExit(Fiber *from, Fiber *to);

// For the debugger: where a suspended fiber resumes (see tx47_sim_contexts
// in machine.cpp). False for a fiber that never ran or is running.
bool FiberResumePoint(const Fiber *fiber, void **pc, void **sp, void **fp);

}  // namespace sim
