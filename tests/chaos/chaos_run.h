// Seeded chaos runs: a step list drawn from a seed, run on a fresh simulated
// machine (the recording test driver on the CDC ACM model, selective suspend
// on), checked at the end (nothing hung, every application request completed,
// the verifier clean), and shrunk to its shortest failing form when it fails.
// A step list prints as one line that Parse reads back.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace chaos {

struct Step {
    enum Kind {
        Open,       // a handle on the device
        Close,      // the oldest open handle
        Read,       // an overlapped read; it waits for data
        Write,      // an overlapped write
        Ioctl,      // an overlapped device control: one that wakes the device (arg 1) or one that does not
        Cancel,     // the oldest outstanding request
        Data,       // data arrives for the oldest waiting read
        Rebalance,  // query-stop, stop, start
        QueryRemove,  // query-remove, then cancel-remove
        Remove,     // an orderly removal and a replug
        Unplug,     // surprise removal
        Plug,       // a device on the port again
        Sleep,      // system sleep (S3) and wake
        Idle,       // arg ms of idle time
        PoolFault,  // fail the arg-th allocation from now with the tag
    } kind;
    uint32_t arg = 0;
    uint32_t tag = 0;
};
using Steps = std::vector<Step>;

std::string Text(const Steps &steps);
// FALSE (and `error` says why) for a line that names an unknown step.
bool Parse(const std::string &line, Steps *steps, std::string *error);
Steps Generate(uint64_t seed, size_t length);

struct Outcome {
    bool failed = false;
    std::string why;
    int more = 0;
};
Outcome Run(const Steps &steps);
// The shortest failing list reachable from a failing one by dropping steps.
Steps Shrink(Steps steps);

}  // namespace chaos
