// A terminal program on a COM port through the Win32 comm API, with
// overlapped requests as dialers and file-transfer programs use them; the
// application side of the end-to-end tests and of the simulation runner.
// Waits run the simulated machine.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "um/um.h"

#ifndef MAXDWORD
#define MAXDWORD 0xFFFFFFFFu
#endif

namespace sim::test {

// One overlapped request with its own manual-reset event.
struct Overlapped {
    OVERLAPPED ov{};
    Overlapped() { ov.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr); }
    ~Overlapped() { CloseHandle(ov.hEvent); }
    Overlapped(const Overlapped &) = delete;
    Overlapped &operator=(const Overlapped &) = delete;
};

// 115200 8N1, binary, DTR and RTS on, no handshake: a terminal program's
// line for a binary transfer, set from a modified GetCommState.
bool SetBinaryLine(HANDLE port);

// Every byte value, in an order that differs with the seed.
std::string Pattern(size_t length, uint32_t seed);

class CommTerminal {
public:
    ~CommTerminal() { Close(); }
    // Opens "\\.\<com>" overlapped; false with the error in `error`.
    bool Open(const std::string &com);
    void Close();
    HANDLE Handle() const { return handle_; }
    DWORD error = 0;

    bool SetLine() { return SetBinaryLine(handle_); }
    // Reads return what arrived, or wait up to `ms` for the first byte.
    bool SetReadTimeouts(DWORD ms);

    // Starts an overlapped request; true when it is under way or done.
    bool StartWrite(Overlapped &o, const std::string &bytes);
    bool StartRead(Overlapped &o, std::vector<char> &buffer);
    // Waits up to `ms` of virtual time; false when the request is still out.
    // `ok` and `error` tell how it ended.
    bool Finish(Overlapped &o, DWORD *transferred, BOOL *ok, DWORD ms = 5000);

    bool Write(const std::string &bytes);
    // Reads until `text` arrived or about `ms` passed without a byte;
    // returns everything read.
    std::string ReadUntil(const std::string &text, DWORD ms = 2000);
    // Reads exactly `length` bytes, or what came before `ms` passed without one.
    std::string ReadExactly(size_t length, DWORD ms = 2000);
    // Sends a command line and reads its answer up to `result`.
    std::string Command(const std::string &line, const std::string &result);

private:
    HANDLE handle_ = INVALID_HANDLE_VALUE;
    DWORD readTimeoutMs_ = 0;
};

}  // namespace sim::test
