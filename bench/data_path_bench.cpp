// The modem COM port's data path through the whole stack: application
// request -> I/O manager -> tx47mdm's serial layer -> simulated USB stack ->
// modem model in a call, and back; once straight on a CDC ACM modem, once
// through tx47bus's modem child of the composite handset (BM_Bus...). The
// modem answers at once, so the figures are the host's cost of the path,
// not a bus's. Each figure comes
// with its ratios to a memcpy of the same bytes and to the USB 2.0
// high-speed bulk rate (see ratios.h), all in CPU time of the one host
// thread the machine runs on; allocs_req counts pool allocations per
// request on the steady-state path (the I/O manager's IRP and buffered-I/O
// system buffer are two of them).
#include <benchmark/benchmark.h>

#include <deque>
#include <string>
#include <vector>

#include "bench_support.h"
#include "modem_port.h"
#include "ratios.h"

namespace {

using bench::Fixture;
using sim::test::App;

enum class Direction { Write, Read };

// Requests of one size in one direction, `depth` of them outstanding
// (0: synchronous, one at a time). Each Step completes the oldest request
// and, when overlapped, sends the next in its place.
class Pipeline {
public:
    Pipeline(bench::ModemPort &port, Direction direction, size_t size, size_t depth)
        : port_(port), direction_(direction), size_(size), depth_(depth),
          buffers_(depth == 0 ? 1 : depth, std::vector<unsigned char>(size, 'U')), farEnd_(size, 'U') {
        for (size_t slot = 0; slot < depth_; ++slot) Issue(slot);
    }

    bool Step() {
        if (direction_ == Direction::Read && !port_.SendFromRemote(farEnd_)) return false;
        // The model keeps every OUT transfer for tests to look at; here
        // that would be gigabytes.
        if (direction_ == Direction::Write && ++steps_ % 64 == 0) port_.ForgetOut();
        if (depth_ == 0) {
            unsigned char *b = buffers_[0].data();
            sim::IoResult r = direction_ == Direction::Write ? port_.app.Write(port_.handle, b, ULONG(size_))
                                                             : port_.app.Read(port_.handle, b, ULONG(size_));
            return r.status == STATUS_SUCCESS && r.information == size_;
        }
        const Out oldest = out_.front();
        out_.pop_front();
        sim::IoResult r = port_.app.Wait(oldest.request);
        port_.app.Forget(oldest.request);
        Issue(oldest.slot);
        return r.status == STATUS_SUCCESS && r.information == size_;
    }

    // Lets every outstanding request finish (the far end sends what reads wait for).
    bool Drain() {
        bool ok = true;
        while (!out_.empty()) {
            if (direction_ == Direction::Read) ok = port_.SendFromRemote(farEnd_) && ok;
            sim::IoResult r = port_.app.Wait(out_.front().request);
            port_.app.Forget(out_.front().request);
            out_.pop_front();
            ok = ok && r.status == STATUS_SUCCESS && r.information == size_;
        }
        return ok;
    }

private:
    struct Out {
        App::Request request;
        size_t slot;
    };
    void Issue(size_t slot) {
        unsigned char *b = buffers_[slot].data();
        App::Request q = direction_ == Direction::Write ? port_.app.WriteAsync(port_.handle, b, ULONG(size_))
                                                        : port_.app.ReadAsync(port_.handle, b, ULONG(size_));
        out_.push_back({q, slot});
    }

    bench::ModemPort &port_;
    Direction direction_;
    size_t size_;
    size_t depth_;
    std::vector<std::vector<unsigned char>> buffers_;
    std::string farEnd_;
    std::deque<Out> out_;
    uint64_t steps_ = 0;
};

// Seconds for `count` steps of a fresh pipeline, drained afterwards.
double TimeSteps(bench::ModemPort &port, Direction direction, size_t size, size_t depth, size_t count, bool *ok) {
    Pipeline p(port, direction, size, depth);
    const double start = bench::ThreadSeconds();
    for (size_t i = 0; i < count && *ok; ++i) *ok = p.Step();
    const double seconds = bench::ThreadSeconds() - start;
    *ok = p.Drain() && *ok;
    return seconds;
}

// Throughput: range(0) bytes a request, range(1) outstanding (0: synchronous).
void Throughput(benchmark::State &state, Fixture fixture, Direction direction) {
    const size_t size = size_t(state.range(0));
    const size_t depth = size_t(state.range(1));
    sim::Machine machine;
    uint64_t requests = 0, allocations = 0;
    double seconds = 0;
    {
        bench::ModemPort port(machine, fixture);
        if (!port.Ready()) {
            state.SkipWithError(port.error.c_str());
            return;
        }
        Pipeline p(port, direction, size, depth);
        // The first requests warm the I/O manager's and the stack's recycled nodes.
        for (int i = 0; i < 32; ++i) p.Step();
        const uint64_t allocatedBefore = machine.PoolLedger().Allocations();
        const double start = bench::ThreadSeconds();
        for (auto _ : state) {
            if (!p.Step()) {
                state.SkipWithError("a request failed");
                break;
            }
            ++requests;
        }
        seconds = bench::ThreadSeconds() - start;
        allocations = machine.PoolLedger().Allocations() - allocatedBefore;
        if (!p.Drain()) state.SkipWithError("a request failed at the end");
        port.Shut();
    }
    bench::FinishClean(machine, state);
    bench::SetTransferCounters(state, requests * size, requests, seconds, size);
    if (requests) state.counters["allocs_req"] = double(allocations) / double(requests);
}

void BM_PortWrite(benchmark::State &state) { Throughput(state, Fixture::CdcAcm, Direction::Write); }
void BM_PortRead(benchmark::State &state) { Throughput(state, Fixture::CdcAcm, Direction::Read); }
void BM_BusPortWrite(benchmark::State &state) { Throughput(state, Fixture::BusChild, Direction::Write); }
void BM_BusPortRead(benchmark::State &state) { Throughput(state, Fixture::BusChild, Direction::Read); }

void Sizes(benchmark::internal::Benchmark *b) {
    b->ArgNames({"bytes", "outstanding"});
    for (int depth : {0, 16})
        for (int size : {1, 64, 512, 4096, 65536}) b->Args({size, depth});
}
BENCHMARK(BM_PortWrite)->Apply(Sizes);
BENCHMARK(BM_PortRead)->Apply(Sizes);
BENCHMARK(BM_BusPortWrite)->Apply(Sizes);
BENCHMARK(BM_BusPortRead)->Apply(Sizes);

// Per-request cost of 64-byte requests with range(0) queued, and its ratio
// to the cost with one queued, measured on the same port just before.
void QueuedCost(benchmark::State &state, Fixture fixture, Direction direction) {
    constexpr size_t kSize = 64;
    constexpr size_t kCalibration = 4000;
    const size_t depth = size_t(state.range(0));
    sim::Machine machine;
    uint64_t requests = 0;
    double seconds = 0, single = 0;
    {
        bench::ModemPort port(machine, fixture);
        if (!port.Ready()) {
            state.SkipWithError(port.error.c_str());
            return;
        }
        bool ok = true;
        TimeSteps(port, direction, kSize, 1, 256, &ok);  // warm-up
        single = TimeSteps(port, direction, kSize, 1, kCalibration, &ok) / double(kCalibration);
        Pipeline p(port, direction, kSize, depth);
        const double start = bench::ThreadSeconds();
        for (auto _ : state) {
            if (!ok || !p.Step()) {
                state.SkipWithError("a request failed");
                break;
            }
            ++requests;
        }
        seconds = bench::ThreadSeconds() - start;
        if (!p.Drain()) state.SkipWithError("a request failed at the end");
        port.Shut();
    }
    bench::FinishClean(machine, state);
    if (requests == 0) return;
    const double each = seconds / double(requests);
    state.counters["us_req"] = each * 1e6;
    state.counters["x_queued1"] = each / single;
    state.SetItemsProcessed(int64_t(requests));
}

void BM_QueuedWriteCost(benchmark::State &state) { QueuedCost(state, Fixture::CdcAcm, Direction::Write); }
void BM_QueuedReadCost(benchmark::State &state) { QueuedCost(state, Fixture::CdcAcm, Direction::Read); }
void BM_BusQueuedWriteCost(benchmark::State &state) { QueuedCost(state, Fixture::BusChild, Direction::Write); }
void BM_BusQueuedReadCost(benchmark::State &state) { QueuedCost(state, Fixture::BusChild, Direction::Read); }
BENCHMARK(BM_QueuedWriteCost)->ArgName("queued")->Arg(1)->Arg(16)->Arg(256);
BENCHMARK(BM_QueuedReadCost)->ArgName("queued")->Arg(1)->Arg(16)->Arg(256);
BENCHMARK(BM_BusQueuedWriteCost)->ArgName("queued")->Arg(1)->Arg(16)->Arg(256);
BENCHMARK(BM_BusQueuedReadCost)->ArgName("queued")->Arg(1)->Arg(16)->Arg(256);

// Pool in use for one open port in a call, by tag (bytes and blocks), over
// what the machine held before the device was plugged; one item is a whole
// machine: install, plug, open, dial, close, unplug. Through the bus child
// the bus's own devices are in it too.
void OpenPortPool(benchmark::State &state, Fixture fixture) {
    std::map<uint32_t, bench::TagUse> held;
    for (auto _ : state) {
        sim::Machine machine;
        const auto before = bench::PoolByTag(machine);
        {
            bench::ModemPort port(machine, fixture);
            if (!port.Ready()) {
                state.SkipWithError(port.error.c_str());
                return;
            }
            held = bench::PoolByTag(machine);
            for (const auto &kv : before) {
                held[kv.first].bytes -= kv.second.bytes;
                held[kv.first].blocks -= kv.second.blocks;
            }
            port.Shut();
        }
        bench::FinishClean(machine, state);
    }
    for (const auto &kv : held) {
        if (kv.second.blocks == 0) continue;
        std::string tag = sim::TagText(kv.first);
        for (char &c : tag)
            if (c == ' ') c = '_';
        state.counters["B_" + tag] = double(kv.second.bytes);
        state.counters["n_" + tag] = double(kv.second.blocks);
    }
    state.SetItemsProcessed(state.iterations());
}
void BM_OpenPortPool(benchmark::State &state) { OpenPortPool(state, Fixture::CdcAcm); }
void BM_BusOpenPortPool(benchmark::State &state) { OpenPortPool(state, Fixture::BusChild); }
BENCHMARK(BM_OpenPortPool);
BENCHMARK(BM_BusOpenPortPool);

}  // namespace
