// The memcpy yardstick and the transfer counters.
#include "ratios.h"

#include <chrono>
#include <cstring>
#include <vector>

namespace bench {

double MemcpyBytesPerSecond(size_t blockSize) {
    std::vector<unsigned char> from(blockSize, 0x55), to(blockSize);
    // Enough copies for a few milliseconds whatever the block size.
    const size_t copies = blockSize >= (1u << 22) ? 16 : (size_t(64) << 20) / blockSize;
    using Clock = std::chrono::steady_clock;
    double best = 0;
    for (int round = 0; round < 3; ++round) {
        const auto start = Clock::now();
        for (size_t i = 0; i < copies; ++i) {
            benchmark::DoNotOptimize(from.data());
            std::memcpy(to.data(), from.data(), blockSize);
            benchmark::ClobberMemory();
        }
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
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
