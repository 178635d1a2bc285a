// The yardsticks a data-path figure is divided by so that it compares across
// machines: a plain memcpy of the same bytes on this machine, measured in the
// same run, and the payload rate of a USB 2.0 high-speed bulk pipe.
#pragma once

#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdint>

namespace bench {

// 13 packets of 512 bytes in every 125 us microframe: 53.248 MB/s.
constexpr double kUsb2HighSpeedBulkBytesPerSecond = 13.0 * 512.0 / 125e-6;

// CPU seconds of the calling thread. The whole simulated machine runs on
// one host thread, so this is the cost on one core, and other work on a
// shared machine does not show in it as wall-clock time does.
double ThreadSeconds();

// Bytes per second of memcpy in blocks of `blockSize`, from cache, measured now.
double MemcpyBytesPerSecond(size_t blockSize);

// Counters of a transfer of `bytes` in `seconds` of `requests` requests of
// `blockSize` bytes: MB_s, x_memcpy (share of a memcpy's rate: 0.5 is half
// as fast), x_usb2hs (multiple of the high-speed bulk payload rate), and the
// cost of one request.
void SetTransferCounters(benchmark::State &state, uint64_t bytes, uint64_t requests, double seconds,
                         size_t blockSize);

}  // namespace bench
