// The interleaving mode: two virtual processors on the machine's one host
// thread. Each processor has the thread context whose fiber is on it (or
// its own idle context when none is), its own DPC queue and DPC context,
// and so its own IRQL. The host thread runs one processor at a time and
// hands over to the other only at synchronisation points (spin locks,
// interlocked operations, the cancel-routine exchange, IoCallDriver and
// IoCompleteRequest, KeSetEvent, KeInsertQueueDpc, DPC and work-item start)
// and when the running one blocks, waits for a spin lock the other holds,
// or has nothing to do. Whether a synchronisation point switches is drawn
// from a generator seeded with the run's seed, and everything else the
// machine does is deterministic, so a seed replays its run exactly.
//
// The idle context of a processor runs its DPCs, takes the next ready
// thread, and, when both processors have nothing to run, does what the
// one-processor scheduler does when its processor goes idle: moves time to
// the next due event, gives the test back its turn, or reports a deadlock.
#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "kernel/ke_internal.h"
#include "sim/machine.h"

namespace sim {

void Machine::StartProcessors() {
    rng_ = settings_.interleaveSeed;
    if (settings_.switchOdds == 0) settings_.switchOdds = 1;
    verifier_.SetNote("two processors, interleaving seed " + std::to_string(settings_.interleaveSeed) +
                      "; TX47_INTERLEAVE_SEED=" + std::to_string(settings_.interleaveSeed) + " replays the run");
    for (Processor &cpu : cpus_) {
        cpu.idle = std::make_unique<Context>();
        Context &idle = *cpu.idle;
        idle.machine = this;
        idle.name = "idle (processor " + std::to_string(cpu.index) + ")";
        idle.kind = ContextKind::Idle;
        idle.irql = DISPATCH_LEVEL;
        idle.state = RunState::Running;
        if (!FiberCreate(&idle.fiber, settings_.workerStackSize, &Machine::IdleEntry, &cpu)) {
            std::fprintf(stderr, "tx47 sim: no memory for the idle stack of processor %d\n", cpu.index);
            std::abort();
        }
    }
    cpus_[1].thread = cpus_[1].running = cpus_[1].idle.get();
}

void Machine::IdleEntry(void *processor) {
    auto *cpu = static_cast<Processor *>(processor);
    Machine *m = cpu->idle->machine;
    try {
        m->IdleLoop(*cpu);
    } catch (const ContextKilled &) {
    }
    m->ExitCurrent();
}

// Nothing runs on the processor and nothing is queued for it.
bool Machine::AtRest(const Processor &cpu) const {
    return cpu.thread == cpu.idle.get() && !cpu.runningDpcs && cpu.dpcQueue.empty() && !idleWork_;
}

// The processor has something to do if the host thread went there now.
bool Machine::CanRun(const Processor &cpu) const {
    if (cpu.spinningOn) return *cpu.spinningOn == 0;
    if (cpu.thread != cpu.idle.get() || cpu.runningDpcs) return true;
    return !cpu.dpcQueue.empty() || !ready_.empty();
}

void Machine::IdleLoop(Processor &cpu) {
    Context *self = cpu.idle.get();
    for (;;) {
        if (self->killed) throw ContextKilled{};
        RunDpcs();
        uint64_t due;
        if (NextDue(&due) && due <= now_ && DueNowPending()) {
            AdvanceTo(now_);
            continue;
        }
        if (!ready_.empty()) {
            Context *c = ready_.front();
            ready_.pop_front();
            TakeOnProcessor(cpu, c);
            continue;
        }
        Processor &other = cpus_[1 - cpu.index];
        if (!AtRest(other)) {
            SwitchProcessor(other.index);
            continue;
        }
        if (testContext_->state == RunState::IdleWait) {
            TakeOnProcessor(cpu, testContext_.get());
            continue;
        }
        if (NextDue(&due)) {
            idleWork_ = true;
            try {
                AdvanceTo(std::max(due, now_));
            } catch (...) {
                idleWork_ = false;
                throw;
            }
            idleWork_ = false;
            continue;
        }
        TakeOnProcessor(cpu, DeadlockToTest());
    }
}

// On the idle context of `cpu`: puts `c` on the processor and runs it until
// it leaves again.
void Machine::TakeOnProcessor(Processor &cpu, Context *c) {
    Context *idle = cpu.idle.get();
    c->state = RunState::Running;
    cpu.thread = cpu.running = c;
    SetCurrent(c);
    FiberSwitch(&idle->fiber, &c->fiber);
    // Back on the idle context: its thread blocked or ended, or the other
    // processor handed over while this one was idle.
}

// The current thread blocks or ends: its processor goes back to its idle
// context, which finds the next thing to run.
void Machine::LeaveProcessor(Context *self, bool exiting) {
    Processor &cpu = Here();
    Context *idle = cpu.idle.get();
    cpu.thread = cpu.running = idle;
    SetCurrent(idle);
    if (exiting) FiberExit(&self->fiber, &idle->fiber);
    FiberSwitch(&self->fiber, &idle->fiber);
}

void Machine::SwitchProcessor(int to) {
    Context *fiberOwner = Here().thread;
    Processor &target = cpus_[to];
    active_ = to;
    SetCurrent(target.running);
    FiberSwitch(&fiberOwner->fiber, &target.thread->fiber);
    // Resumed: whoever handed over set the processor and context back.
    if (fiberOwner->killed && tearingDown_) throw ContextKilled{};
}

uint64_t Machine::Draw() {
    // splitmix64: small, and the same sequence on every host.
    uint64_t z = (rng_ += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
}

void Machine::NoteSwitch(const char *where) {
    ++switches_;
    uint64_t h = 1469598103934665603ULL;
    for (const char *p = where; *p; ++p) h = (h ^ uint8_t(*p)) * 1099511628211ULL;
    scheduleHash_ = (scheduleHash_ ^ h ^ (syncPoints_ << 1) ^ uint64_t(active_)) * 1099511628211ULL;
}

void Machine::SyncPoint(const char *where) {
    if (cpus_.size() < 2 || tearingDown_) return;
    ++syncPoints_;
    Processor &other = cpus_[1 - active_];
    if (!CanRun(other)) return;
    if (Draw() % settings_.switchOdds != 0) return;
    NoteSwitch(where);
    SwitchProcessor(other.index);
}

bool Machine::SpinOn(PKSPIN_LOCK lock, const Context *holder) {
    if (!Interleaved() || tearingDown_) return false;
    Processor &me = Here();
    Processor &other = cpus_[1 - active_];
    if (holder != other.running && holder != other.thread) return false;
    // Each processor waiting for a lock the other holds: neither can go on.
    if (other.spinningOn && *other.spinningOn != 0) return false;
    me.spinningOn = lock;
    ++spinWaits_;
    NoteSwitch("spin-lock wait");
    SwitchProcessor(other.index);
    me.spinningOn = nullptr;
    return true;
}

void Machine::FlushOtherProcessorDpcs() {
    while (Interleaved() && !tearingDown_) {
        Processor &other = cpus_[1 - active_];
        if (other.dpcQueue.empty() && !other.runningDpcs) return;
        NoteSwitch("DPC flush");
        SwitchProcessor(other.index);
    }
}

}  // namespace sim

// The interlocked operations of the host's km.h are inline; they call here
// first so the interleaving mode can switch before each of them.
extern "C" void KmHostSyncPoint(void) {
    if (sim::Machine *m = sim::CurrentMachineOrNull()) m->SyncPoint("interlocked operation");
}
