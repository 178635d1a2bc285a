#include "modem_session.h"

#include <cstdint>
#include <iostream>
#include <string>
#include <vector>

#include "um/um.h"

#ifndef MAXDWORD
#define MAXDWORD 0xFFFFFFFFu
#endif

namespace simulate {

namespace {

std::string Shown(const std::string &bytes) {
    std::string out;
    for (char c : bytes) {
        if (c == '\r') out += "\\r";
        else if (c == '\n') out += "\\n";
        else out += c;
    }
    return out;
}

std::string Pattern(size_t length, uint32_t seed) {
    std::string out(length, '\0');
    for (char &c : out) {
        seed = seed * 1664525u + 1013904223u;
        c = char(seed >> 24);
    }
    return out;
}

class Session {
public:
    explicit Session(sim::Machine &machine) : machine_(machine) {}
    ~Session() {
        if (port_ != INVALID_HANDLE_VALUE) CloseHandle(port_);
    }

    bool Open(const std::string &com) {
        const std::string path = "\\\\.\\" + com;
        port_ = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED,
                            nullptr);
        if (port_ == INVALID_HANDLE_VALUE) {
            std::cout << "  CreateFile " << path << " failed: error " << GetLastError() << "\n";
            return false;
        }
        std::cout << "  opened " << path << "\n";
        DCB dcb = {};
        dcb.DCBlength = sizeof dcb;
        GetCommState(port_, &dcb);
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
        // Reads return what arrived, or wait two seconds for the first byte
        // (the escape's answer comes after a second of silence).
        COMMTIMEOUTS t = {MAXDWORD, MAXDWORD, 2000, 0, 0};
        if (!SetCommState(port_, &dcb) || !SetCommTimeouts(port_, &t)) {
            std::cout << "  setting the line failed: error " << GetLastError() << "\n";
            return false;
        }
        std::cout << "  SetCommState 115200 8N1, DTR and RTS on; SetCommTimeouts: reads return what arrived\n";
        return true;
    }

    // Sends `text` and reads the answer up to `result`.
    bool Command(const std::string &text, const std::string &result) {
        std::cout << "  > " << Shown(text) << "\n";
        if (!Write(text)) return false;
        const std::string answer = ReadUntil(result);
        std::cout << "  < " << Shown(answer) << "\n";
        return answer.find(result) != std::string::npos;
    }

    bool Write(const std::string &bytes) {
        Request r;
        DWORD n = 0;
        if (!WriteFile(port_, bytes.data(), DWORD(bytes.size()), nullptr, &r.ov) && GetLastError() != ERROR_IO_PENDING)
            return false;
        return Finish(r, &n) && n == bytes.size();
    }

    std::string ReadUntil(const std::string &text, size_t limit = std::string::npos) {
        std::string got;
        std::vector<char> buffer(64 * 1024);
        while ((text.empty() || got.find(text) == std::string::npos) && got.size() < limit) {
            Request r;
            DWORD n = 0;
            if (!ReadFile(port_, buffer.data(), DWORD(buffer.size()), nullptr, &r.ov) && GetLastError() != ERROR_IO_PENDING)
                break;
            if (!Finish(r, &n) || n == 0) break;
            got.append(buffer.data(), n);
        }
        return got;
    }

    // Both ways at once: a write of `up` while the far end sends `down`.
    bool Transfer(sim::usb::CdcAcmModel &modem, size_t length) {
        const std::string up = Pattern(length, 1), down = Pattern(length, 2);
        const size_t before = modem.DataReceived().size();
        const uint64_t start = machine_.Now();
        Request w;
        if (!WriteFile(port_, up.data(), DWORD(up.size()), nullptr, &w.ov) && GetLastError() != ERROR_IO_PENDING)
            return false;
        modem.SendFromRemote(down);
        const std::string got = ReadUntil(std::string(), length);
        DWORD written = 0;
        const bool wrote = Finish(w, &written);
        const bool upIntact = wrote && modem.DataReceived().substr(before) == up;
        const bool downIntact = got == down;
        std::cout << "  " << length << " bytes each way in " << double(machine_.Now() - start) / double(sim::kMillisecond)
                  << " ms: to the modem " << (upIntact ? "intact" : "NOT intact") << ", to the program "
                  << (downIntact ? "intact" : "NOT intact (" + std::to_string(got.size()) + " bytes)") << "\n";
        return upIntact && downIntact;
    }

private:
    struct Request {
        OVERLAPPED ov{};
        Request() { ov.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr); }
        ~Request() { CloseHandle(ov.hEvent); }
    };
    bool Finish(Request &r, DWORD *n) {
        if (WaitForSingleObject(r.ov.hEvent, 5000) != WAIT_OBJECT_0) return false;
        return GetOverlappedResult(port_, &r.ov, n, TRUE) != FALSE;
    }

    sim::Machine &machine_;
    HANDLE port_ = INVALID_HANDLE_VALUE;
};

}  // namespace

bool RunModemSession(sim::Machine &machine, sim::usb::CdcAcmModel &modem, const std::string &com) {
    Session s(machine);
    if (!s.Open(com)) return false;
    if (!s.Command("AT\r", "OK\r\n")) return false;
    if (!s.Command("ATD*99#\r", "CONNECT\r\n")) return false;
    std::cout << "  the modem is " << (modem.InDataMode() ? "in data mode" : "NOT in data mode") << "\n";
    if (!s.Transfer(modem, 64 * 1024)) return false;
    // The escape wants a second of silence before and after it.
    machine.RunFor(1100);
    std::cout << "  (a second of silence)\n";
    if (!s.Command("+++", "OK\r\n")) return false;
    if (!s.Command("ATH\r", "OK\r\n")) return false;
    std::cout << "  the call is " << (modem.Online() ? "still up" : "down") << "; closing the port\n";
    return true;
}

}  // namespace simulate
