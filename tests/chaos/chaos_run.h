// Seeded chaos runs: a step list drawn from a seed, run on a fresh simulated
// machine with selective suspend on, checked at the end (nothing hung, every
// application request completed, the verifier clean), and shrunk to its
// shortest failing form when it fails. A run has one of two targets: the
// recording test driver on the CDC ACM model, or the product (tx47bus on the
// composite handset, tx47mdm, tx47diag and tx47kmmo on its children). A step
// list prints as one line that Parse reads back.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace chaos {

enum class Target {
    TestDriver,  // the recording test driver on the CDC ACM model
    Handset,     // the product's four drivers on the composite handset
};

// The handset's ports, as a step's `port` names them.
constexpr uint32_t kHandsetPorts = 3;  // 0 the modem (COM3), 1 diagnostic (COM7), 2 high-speed (COM8)

// Steps with a port act on that port's handles (the test driver has one
// port, 0). A step that has no meaning on a run's target does nothing there.
struct Step {
    enum Kind {
        Open,       // a handle on the port
        Close,      // the port's oldest open handle
        Read,       // an overlapped read of arg bytes (8 when 0) on the port's newest handle
        Write,      // an overlapped write of arg bytes (8 when 0)
        Ioctl,      // test driver: an overlapped device control that wakes the device (arg 1) or does not
        Cancel,     // the oldest outstanding request
        Data,       // test driver: data for the oldest waiting read; handset: arg bytes on the port's bulk IN
        Rebalance,  // query-stop, stop, start
        QueryRemove,  // query-remove, then cancel-remove
        Remove,     // an orderly removal and a replug
        Unplug,     // surprise removal
        Plug,       // a device on the port again
        Sleep,      // system sleep (S3) and wake
        Idle,       // arg ms of idle time
        PoolFault,  // test driver: fail the arg-th allocation from now with the tag
        // The handset's serial requests, each overlapped on the port's newest handle.
        CancelIo,   // every outstanding request of that handle
        Baud,       // IOCTL_SERIAL_SET_BAUD_RATE to arg
        Line,       // IOCTL_SERIAL_SET_LINE_CONTROL, arg = word length * 100 + parity * 10 + stop bits
        Dtr,        // IOCTL_SERIAL_SET_DTR (arg 1) or IOCTL_SERIAL_CLR_DTR (arg 0)
        Wait,       // IOCTL_SERIAL_SET_WAIT_MASK to arg, then IOCTL_SERIAL_WAIT_ON_MASK
        Purge,      // IOCTL_SERIAL_PURGE with the SERIAL_PURGE_* bits in arg
        Timeouts,   // IOCTL_SERIAL_SET_TIMEOUTS: arg 0 none, 1 return at once, 2 total, 3 interval and total
        // The handset model's faults on the port's bulk IN (arg 0) or OUT (arg 1) endpoint.
        Stall,      // the next transfer stalls, halting the endpoint
        UsbFail,    // the next transfer ends with a transaction error
    } kind;
    uint32_t arg = 0;
    uint32_t tag = 0;
    uint32_t port = 0;
};
using Steps = std::vector<Step>;

std::string Text(const Steps &steps);
// FALSE (and `error` says why) for a line that names an unknown step.
bool Parse(const std::string &line, Steps *steps, std::string *error);
Steps Generate(uint64_t seed, size_t length, Target target = Target::TestDriver);

struct Outcome {
    bool failed = false;
    std::string why;
    int more = 0;
};
// A non-zero `interleaveSeed` runs the list on two processors switched as
// that seed decides (the environment's seed applies otherwise).
Outcome Run(const Steps &steps, Target target = Target::TestDriver, uint64_t interleaveSeed = 0);
// The shortest failing list reachable from a failing one by dropping steps.
Steps Shrink(Steps steps, Target target = Target::TestDriver);

}  // namespace chaos
