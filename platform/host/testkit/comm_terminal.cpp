#include "testkit/comm_terminal.h"

#include <algorithm>

namespace sim::test {

std::string Pattern(size_t length, uint32_t seed) {
    std::string out(length, '\0');
    for (char &c : out) {
        seed = seed * 1664525u + 1013904223u;
        c = char(seed >> 24);
    }
    return out;
}

bool SetBinaryLine(HANDLE port) {
    DCB dcb = {};
    dcb.DCBlength = sizeof dcb;
    if (!GetCommState(port, &dcb)) return false;
    dcb.BaudRate = 115200;
    dcb.ByteSize = 8;
    dcb.Parity = NOPARITY;
    dcb.StopBits = ONESTOPBIT;
    dcb.fBinary = TRUE;
    dcb.fDtrControl = DTR_CONTROL_ENABLE;
    dcb.fRtsControl = RTS_CONTROL_ENABLE;
    dcb.fOutxCtsFlow = FALSE;
    dcb.fOutxDsrFlow = FALSE;
    dcb.fOutX = FALSE;
    dcb.fInX = FALSE;
    dcb.fDsrSensitivity = FALSE;
    return SetCommState(port, &dcb) != FALSE;
}

bool CommTerminal::Open(const std::string &com) {
    const std::string path = "\\\\.\\" + com;
    handle_ = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED,
                          nullptr);
    error = handle_ == INVALID_HANDLE_VALUE ? GetLastError() : 0;
    return handle_ != INVALID_HANDLE_VALUE;
}

void CommTerminal::Close() {
    if (handle_ != INVALID_HANDLE_VALUE) CloseHandle(handle_);
    handle_ = INVALID_HANDLE_VALUE;
}

bool CommTerminal::SetReadTimeouts(DWORD ms) {
    COMMTIMEOUTS t = {MAXDWORD, MAXDWORD, ms, 0, 0};
    if (!SetCommTimeouts(handle_, &t)) return false;
    readTimeoutMs_ = ms;
    return true;
}

bool CommTerminal::StartWrite(Overlapped &o, const std::string &bytes) {
    if (WriteFile(handle_, bytes.data(), DWORD(bytes.size()), nullptr, &o.ov)) return true;
    error = GetLastError();
    return error == ERROR_IO_PENDING;
}

bool CommTerminal::StartRead(Overlapped &o, std::vector<char> &buffer) {
    if (ReadFile(handle_, buffer.data(), DWORD(buffer.size()), nullptr, &o.ov)) return true;
    error = GetLastError();
    return error == ERROR_IO_PENDING;
}

bool CommTerminal::Finish(Overlapped &o, DWORD *transferred, BOOL *ok, DWORD ms) {
    if (WaitForSingleObject(o.ov.hEvent, ms) != WAIT_OBJECT_0) return false;
    DWORD n = 0;
    const BOOL r = GetOverlappedResult(handle_, &o.ov, &n, TRUE);
    error = r ? 0 : GetLastError();
    if (transferred) *transferred = n;
    if (ok) *ok = r;
    return true;
}

bool CommTerminal::Write(const std::string &bytes) {
    Overlapped o;
    DWORD n = 0;
    BOOL ok = FALSE;
    return StartWrite(o, bytes) && Finish(o, &n, &ok) && ok && n == bytes.size();
}

std::string CommTerminal::ReadUntil(const std::string &text, DWORD ms) {
    std::string got;
    std::vector<char> buffer(256);
    // Each read that times out empty waits the read time-out.
    DWORD quiet = 0;
    while (got.find(text) == std::string::npos && quiet <= ms) {
        Overlapped o;
        DWORD n = 0;
        BOOL ok = FALSE;
        if (!StartRead(o, buffer) || !Finish(o, &n, &ok, ms + 1000) || !ok) break;
        if (n == 0) {
            if (readTimeoutMs_ == 0) break;
            quiet += readTimeoutMs_;
            continue;
        }
        quiet = 0;
        got.append(buffer.data(), n);
    }
    return got;
}

std::string CommTerminal::ReadExactly(size_t length, DWORD ms) {
    std::string got;
    std::vector<char> buffer(64 * 1024);
    while (got.size() < length) {
        buffer.resize(std::min(buffer.size(), length - got.size()));
        Overlapped o;
        DWORD n = 0;
        BOOL ok = FALSE;
        if (!StartRead(o, buffer) || !Finish(o, &n, &ok, ms + 1000) || !ok || n == 0) break;
        got.append(buffer.data(), n);
    }
    return got;
}

std::string CommTerminal::Command(const std::string &line, const std::string &result) {
    if (!Write(line + "\r")) return "(write failed)";
    return ReadUntil(result);
}

}  // namespace sim::test
