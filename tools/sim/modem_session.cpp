#include "modem_session.h"

#include <iostream>
#include <string>

#include "testkit/comm_terminal.h"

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

// Sends `text` and prints it with the answer read up to `result`.
bool Command(sim::test::CommTerminal &t, FarEnd &modem, const std::string &text, const std::string &result) {
    std::cout << "  > " << Shown(text) << "\n";
    if (!t.Write(text)) {
        std::cout << "  the write failed: error " << t.error << "\n";
        return false;
    }
    modem.Answer(result);
    const std::string answer = t.ReadUntil(result + "\r\n");
    std::cout << "  < " << Shown(answer) << "\n";
    return answer.find(result + "\r\n") != std::string::npos;
}

// Both ways at once: a write of `length` bytes while the far end sends as many.
bool Transfer(sim::Machine &machine, sim::test::CommTerminal &t, FarEnd &device, size_t length) {
    const std::string up = sim::test::Pattern(length, 1), down = sim::test::Pattern(length, 2);
    const size_t before = device.Received().size();
    const uint64_t start = machine.Now();
    sim::test::Overlapped write;
    if (!t.StartWrite(write, up)) return false;
    device.Send(down);
    const std::string got = t.ReadExactly(length);
    DWORD written = 0;
    BOOL ok = FALSE;
    const bool wrote = t.Finish(write, &written, &ok) && ok && written == length;
    const bool upIntact = wrote && device.Received().substr(before) == up;
    const bool downIntact = got == down;
    std::cout << "  " << length << " bytes each way in " << double(machine.Now() - start) / double(sim::kMillisecond)
              << " ms: to the device " << (upIntact ? "intact" : "NOT intact") << ", to the program "
              << (downIntact ? "intact" : "NOT intact (" + std::to_string(got.size()) + " bytes)") << "\n";
    return upIntact && downIntact;
}

// Opens `com` and sets a terminal program's line on it.
bool Open(sim::test::CommTerminal &t, const std::string &com) {
    if (!t.Open(com)) {
        std::cout << "  CreateFile \\\\.\\" << com << " failed: error " << t.error << "\n";
        return false;
    }
    std::cout << "  opened \\\\.\\" << com << "\n";
    if (!t.SetLine() || !t.SetReadTimeouts(1000)) {
        std::cout << "  setting the line failed\n";
        return false;
    }
    std::cout << "  SetCommState 115200 8N1, DTR and RTS on; SetCommTimeouts: reads return what arrived\n";
    return true;
}

void PrintState(const FarEnd &device) {
    const std::string state = device.State();
    if (!state.empty()) std::cout << "  " << state << "\n";
}

}  // namespace

bool RunModemSession(sim::Machine &machine, FarEnd &modem, const std::string &com) {
    sim::test::CommTerminal t;
    if (!Open(t, com)) return false;
    if (!Command(t, modem, "AT\r", "OK")) return false;
    if (!Command(t, modem, "ATD*99#\r", "CONNECT")) return false;
    PrintState(modem);
    if (!Transfer(machine, t, modem, 64 * 1024)) return false;
    // The escape wants a second of silence before and after it.
    machine.RunFor(1100);
    std::cout << "  (a second of silence)\n";
    if (!Command(t, modem, "+++", "OK")) return false;
    if (!Command(t, modem, "ATH\r", "OK")) return false;
    PrintState(modem);
    std::cout << "  closing the port\n";
    return true;
}

bool RunPortSession(sim::Machine &machine, FarEnd &device, const std::string &com, size_t length) {
    sim::test::CommTerminal t;
    if (!Open(t, com)) return false;
    if (!Transfer(machine, t, device, length)) return false;
    std::cout << "  closing the port\n";
    return true;
}

}  // namespace simulate
