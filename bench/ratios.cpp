// The memcpy yardstick and the transfer counters.
#include "ratios.h"

#include <time.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace bench {

double ThreadSeconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

double MemcpyBytesPerSecond(size_t blockSize) {
    // Both ends page-aligned: ends a few bytes apart modulo a page send
    // some memcpy builds down a path many times slower (false store-to-load
    // aliasing), which would make the yardstick itself the noise.
    constexpr uintptr_t kPage = 4096;
    const size_t span = (blockSize + kPage - 1) & ~(kPage - 1);
    std::vector<unsigned char> memory(2 * span + kPage, 0x55);
    unsigned char *from = reinterpret_cast<unsigned char *>((uintptr_t(memory.data()) + kPage - 1) & ~(kPage - 1));
    unsigned char *to = from + span;
    // Enough copies for a few milliseconds whatever the block size.
    const size_t copies = blockSize >= (1u << 22) ? 16 : (size_t(64) << 20) / blockSize;
    double best = 0;
    for (int round = 0; round < 5; ++round) {
        const double start = ThreadSeconds();
        for (size_t i = 0; i < copies; ++i) {
            benchmark::DoNotOptimize(from);
            std::memcpy(to, from, blockSize);
            benchmark::ClobberMemory();
        }
        const double seconds = ThreadSeconds() - start;
        const double rate = double(copies) * double(blockSize) / seconds;
        if (rate > best) best = rate;
    }
    return best;
}

void SetTransferCounters(benchmark::State &state, uint64_t bytes, uint64_t requests, double seconds,
                         size_t blockSize) {
    if (seconds <= 0 || requests == 0) return;
    const double rate = double(bytes) / seconds;
    state.counters["MB_s"] = rate / 1e6;
    state.counters["x_memcpy"] = rate / MemcpyBytesPerSecond(blockSize);
    state.counters["x_usb2hs"] = rate / kUsb2HighSpeedBulkBytesPerSecond;
    state.counters["us_req"] = seconds * 1e6 / double(requests);
    state.SetBytesProcessed(int64_t(bytes));
    state.SetItemsProcessed(int64_t(requests));
}

}  // namespace bench
