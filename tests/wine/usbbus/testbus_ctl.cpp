// The test bus's command-line tool, run under Wine by run-modem:
//
//   testbus_ctl install-bus <inf>          root device "Root\TX47TestBus", then
//                                          its driver from <inf>, as devcon does
//   testbus_ctl add-inf <inf>              SetupCopyOEMInf: a driver package
//                                          for devices yet to come
//   testbus_ctl plug <port> <vid> <pid> <rev> <class> <subclass> <protocol> <serial> <text>
//   testbus_ctl unplug <port>
//   testbus_ctl wait-device <device id prefix> present|absent <seconds>
//   testbus_ctl stall-next <seconds>       takes the next request a child
//                                          sends, prints it and stalls it
//   testbus_ctl dos-device <name>          prints what the DOS device name
//                                          (e.g. COM9) leads to
//
// Numbers are hexadecimal except the port and the seconds. Exit code 0 is
// success; every failure says what failed.
#include <windows.h>
#include <setupapi.h>
#include <newdev.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tests/wine/usbbus/testbus_protocol.h"

namespace {

// sizeof gives 18 here: 16 characters, the written zero and the literal's own terminator.
// InstallBus stores all 18 bytes as the device's hardware id list, then passes the same array as a
// plain string, which ends at the first zero.
constexpr char kBusHardwareId[] = "Root\\TX47TestBus\0";  // a multi-string: two zeros

// Returns 1 so that a caller can report and leave in one statement. It reads the thread's last
// error, so it belongs directly after the call that failed.
int Fail(const char *what) {
    std::printf("testbus_ctl: %s failed: error %lu\n", what, GetLastError());
    return 1;
}

// Creates the root device by hand, since nothing enumerates it, and then has Windows match it to
// the INF through its hardware id. The id must be set and the device registered before the driver
// update, which looks for existing devices with that id.
int InstallBus(const char *inf) {
    char full[MAX_PATH];
    if (!GetFullPathNameA(inf, MAX_PATH, full, nullptr)) return Fail("GetFullPathName");
    GUID classGuid;
    char className[MAX_CLASS_NAME];
    // The INF's own class decides where the device is created, so the tool needs no class GUID of
    // its own.
    if (!SetupDiGetINFClassA(full, &classGuid, className, sizeof(className), nullptr)) return Fail("SetupDiGetINFClass");
    HDEVINFO set = SetupDiCreateDeviceInfoList(&classGuid, nullptr);
    if (set == INVALID_HANDLE_VALUE) return Fail("SetupDiCreateDeviceInfoList");
    SP_DEVINFO_DATA device = {};
    device.cbSize = sizeof(device);
    int result = 0;
    // With DICD_GENERATE_ID the class name serves as the device's name and Windows appends a
    // unique instance number to it.
    if (!SetupDiCreateDeviceInfoA(set, className, &classGuid, nullptr, nullptr, DICD_GENERATE_ID, &device))
        result = Fail("SetupDiCreateDeviceInfo");
    else if (!SetupDiSetDeviceRegistryPropertyA(set, &device, SPDRP_HARDWAREID,
                                                reinterpret_cast<const BYTE *>(kBusHardwareId), sizeof(kBusHardwareId)))
        result = Fail("SetupDiSetDeviceRegistryProperty");
    else if (!SetupDiCallClassInstaller(DIF_REGISTERDEVICE, set, &device))
        result = Fail("DIF_REGISTERDEVICE");
    // Frees only the in-memory set; a device that reached DIF_REGISTERDEVICE stays registered.
    SetupDiDestroyDeviceInfoList(set);
    if (result) return result;
    BOOL reboot = FALSE;
    // INSTALLFLAG_FORCE takes this INF even where the device already has a driver that ranks
    // better.
    if (!UpdateDriverForPlugAndPlayDevicesA(nullptr, kBusHardwareId, full, INSTALLFLAG_FORCE, &reboot))
        return Fail("UpdateDriverForPlugAndPlayDevices");
    std::printf("testbus_ctl: bus installed%s\n", reboot ? " (restart asked for)" : "");
    return 0;
}

// Touches no device: the package only lands in the system's INF store, where a child plugged later
// can be matched against it. SPOST_PATH with no source location means that the package's files lie
// beside the INF.
int AddInf(const char *inf) {
    char full[MAX_PATH], installed[MAX_PATH];
    if (!GetFullPathNameA(inf, MAX_PATH, full, nullptr)) return Fail("GetFullPathName");
    if (!SetupCopyOEMInfA(full, nullptr, SPOST_PATH, 0, installed, sizeof(installed), nullptr, nullptr))
        return Fail("SetupCopyOEMInf");
    std::printf("testbus_ctl: %s installed as %s\n", inf, installed);
    return 0;
}

// Opens without FILE_FLAG_OVERLAPPED, so a DeviceIoControl on this handle returns only when the
// driver has finished. StallNext needs a timeout and therefore opens its own handle.
HANDLE OpenBus() {
    return CreateFileA(TX47TB_CONTROL_WIN32_NAME, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
}

// Cuts the text to TX47TB_TEXT_CHARS - 1 characters so that the zero always fits. The cast through
// unsigned char stops sign extension: byte 0xE9 becomes 0x00E9, not 0xFFE9.
void Widen(unsigned short *out, const char *text) {
    unsigned i = 0;
    for (; text[i] && i + 1 < TX47TB_TEXT_CHARS; ++i) out[i] = (unsigned char)text[i];
    out[i] = 0;
}

// Sends one input-only request on a handle of its own. A null what keeps a refused request silent,
// which lets Plug retry without printing each refusal; failing to open the bus is printed either
// way.
int Control(DWORD code, const void *in, DWORD length, const char *what) {
    HANDLE bus = OpenBus();
    if (bus == INVALID_HANDLE_VALUE) return Fail("opening the bus's control device");
    DWORD returned;
    BOOL ok = DeviceIoControl(bus, code, const_cast<void *>(in), length, nullptr, 0, &returned, nullptr);
    CloseHandle(bus);
    if (ok) return 0;
    return what ? Fail(what) : 1;
}

// Expects the nine arguments after the command, in the order of the usage text. Only the port is
// decimal: a vid of 1234 is sent as 0x1234.
int Plug(char **a) {
    TX47TB_PLUG plug = {};
    plug.Port = (unsigned)std::strtoul(a[0], nullptr, 10);
    plug.VendorId = (unsigned short)std::strtoul(a[1], nullptr, 16);
    plug.ProductId = (unsigned short)std::strtoul(a[2], nullptr, 16);
    plug.Revision = (unsigned short)std::strtoul(a[3], nullptr, 16);
    plug.DeviceClass = (unsigned char)std::strtoul(a[4], nullptr, 16);
    plug.DeviceSubClass = (unsigned char)std::strtoul(a[5], nullptr, 16);
    plug.DeviceProtocol = (unsigned char)std::strtoul(a[6], nullptr, 16);
    Widen(plug.SerialNumber, a[7]);
    Widen(plug.Description, a[8]);
    // A port is free again only once the PnP manager has removed the device
    // that was on it, which follows an unplug by a moment.
    DWORD deadline = GetTickCount() + 10000;
    // Any failure is retried, whatever its cause, so a plug that cannot succeed is reported only
    // after about ten seconds.
    while (Control(IOCTL_TX47TB_PLUG, &plug, sizeof(plug), nullptr) != 0) {
        // The signed difference survives the tick counter's wrap. With a deadline of 0x100 and a
        // count of 0xFFFFFF00 it is -512, so the loop goes on.
        if ((LONG)(GetTickCount() - deadline) >= 0) return Fail("plug");
        Sleep(100);
    }
    return 0;
}

// The number goes down as four bytes, which is the ULONG the driver's Unplug reads.
int Unplug(const char *port) {
    unsigned number = (unsigned)std::strtoul(port, nullptr, 10);
    return Control(IOCTL_TX47TB_UNPLUG, &number, sizeof(number), "unplug");
}

// Whether a present device's instance id starts with the prefix (any case).
bool DevicePresent(const char *prefix) {
    // No class and no enumerator is given, so the search covers devices of every setup class, but
    // only those present now.
    HDEVINFO set = SetupDiGetClassDevsA(nullptr, nullptr, nullptr, DIGCF_ALLCLASSES | DIGCF_PRESENT);
    if (set == INVALID_HANDLE_VALUE) return false;
    bool found = false;
    SP_DEVINFO_DATA device = {};
    device.cbSize = sizeof(device);
    char id[512];
    // Stops at the first match, or when SetupDiEnumDeviceInfo runs out of devices. An id that does
    // not fit the buffer is passed over.
    for (DWORD i = 0; !found && SetupDiEnumDeviceInfo(set, i, &device); ++i) {
        if (SetupDiGetDeviceInstanceIdA(set, &device, id, sizeof(id), nullptr) &&
            _strnicmp(id, prefix, std::strlen(prefix)) == 0)
            found = true;
    }
    SetupDiDestroyDeviceInfoList(set);
    return found;
}

// Polls ten times a second. The state is checked before the deadline, so a wait of 0 seconds still
// makes one check.
int WaitDevice(const char *prefix, const char *state, const char *seconds) {
    bool wanted = std::strcmp(state, "present") == 0;
    DWORD deadline = GetTickCount() + 1000 * (DWORD)std::strtoul(seconds, nullptr, 10);
    for (;;) {
        if (DevicePresent(prefix) == wanted) {
            std::printf("testbus_ctl: %s is %s\n", prefix, state);
            return 0;
        }
        if ((LONG)(GetTickCount() - deadline) >= 0) break;
        Sleep(100);
    }
    std::printf("testbus_ctl: %s did not become %s\n", prefix, state);
    return 1;
}

// A URB's header as the bus passes it on: Length and Function (16 bits
// each), then the 32-bit USBD status.
constexpr unsigned kUrbFunctionOffset = 2;
// The status takes bytes 4 to 7, so a URB must hold at least 8 bytes before it is read or patched.
constexpr unsigned kUrbStatusOffset = 4;
constexpr DWORD kIoctlSubmitUrb = 0x220003;  // IOCTL_INTERNAL_USB_SUBMIT_URB
// Completes the child's IRP as failed; the reason, a stall, travels separately in the URB's own
// status field.
constexpr LONG kStatusUnsuccessful = (LONG)0xC0000001;
constexpr LONG kUsbdStatusStallPid = (LONG)0xC0000004;

// Plays the device host for a single request: it takes one from the bus, overwrites the URB's
// status and sends the URB back as the answer. The handle is overlapped because the bus holds the
// first call until a child sends something.
int StallNext(const char *seconds) {
    HANDLE bus = CreateFileA(TX47TB_CONTROL_WIN32_NAME, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                             FILE_FLAG_OVERLAPPED, nullptr);
    if (bus == INVALID_HANDLE_VALUE) return Fail("opening the bus's control device");
    // The driver refuses a buffer smaller than its largest possible request, so this sum must
    // match the one it checks.
    const DWORD size = sizeof(TX47TB_REQUEST) + TX47TB_MAX_URB + TX47TB_MAX_DATA;
    std::string buffer(size, '\0');
    OVERLAPPED overlapped = {};
    overlapped.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    DWORD returned = 0;
    BOOL ok = DeviceIoControl(bus, IOCTL_TX47TB_GET_REQUEST, nullptr, 0, &buffer[0], size, &returned, &overlapped);
    if (!ok && GetLastError() == ERROR_IO_PENDING) {
        if (WaitForSingleObject(overlapped.hEvent, 1000 * (DWORD)std::strtoul(seconds, nullptr, 10)) != WAIT_OBJECT_0) {
            CancelIo(bus);
            // Waits until the cancelled request has really ended, since the driver may write to
            // the buffer and the OVERLAPPED until then.
            GetOverlappedResult(bus, &overlapped, &returned, TRUE);
            CloseHandle(bus);
            std::printf("testbus_ctl: no request within %s s\n", seconds);
            return 1;
        }
        ok = GetOverlappedResult(bus, &overlapped, &returned, FALSE);
    }
    if (!ok || returned < sizeof(TX47TB_REQUEST)) {
        CloseHandle(bus);
        return Fail("IOCTL_TX47TB_GET_REQUEST");
    }
    TX47TB_REQUEST request;
    std::memcpy(&request, buffer.data(), sizeof(request));
    // UrbLength is 0 for a request that is not a URB, which leaves this string empty and the
    // printed function 0.
    std::string urb = buffer.substr(sizeof(request), request.UrbLength);
    unsigned short function = 0;
    if (request.IoControlCode == kIoctlSubmitUrb && urb.size() >= kUrbStatusOffset + 4)
        std::memcpy(&function, urb.data() + kUrbFunctionOffset, sizeof(function));
    std::printf("testbus_ctl: request %u from port %u: control code 0x%X, URB function 0x%04X, %u data bytes\n",
                request.Id, request.Port, request.IoControlCode, function, request.DataLength);
    // The same URB back, stalled.
    if (urb.size() >= kUrbStatusOffset + 4) std::memcpy(&urb[kUrbStatusOffset], &kUsbdStatusStallPid, 4);
    // DataLength stays 0. For a read of 18 bytes the echoed URB still says 18, but the driver
    // limits the transferred length to the data supplied and reports 0.
    TX47TB_REPLY reply = {};
    reply.Id = request.Id;
    reply.Status = kStatusUnsuccessful;
    reply.UrbLength = (unsigned)urb.size();
    std::string answer(reinterpret_cast<const char *>(&reply), sizeof(reply));
    answer += urb;
    // The event is manual-reset and still signalled from the first request, so it is cleared
    // before it serves the second.
    ResetEvent(overlapped.hEvent);
    ok = DeviceIoControl(bus, IOCTL_TX47TB_COMPLETE, &answer[0], (DWORD)answer.size(), nullptr, 0, &returned,
                         &overlapped);
    if (!ok && GetLastError() == ERROR_IO_PENDING) ok = GetOverlappedResult(bus, &overlapped, &returned, TRUE);
    CloseHandle(overlapped.hEvent);
    CloseHandle(bus);
    // This also happens when the child's request was cancelled or failed in the meantime, as the
    // bus then no longer finds its id.
    if (!ok) return Fail("IOCTL_TX47TB_COMPLETE");
    std::printf("testbus_ctl: request %u stalled\n", request.Id);
    return 0;
}

// QueryDosDevice fills the buffer with a list of strings. Printing stops at the first zero, which
// shows the first entry, the mapping now in force.
int DosDevice(const char *name) {
    char target[1024];
    if (!QueryDosDeviceA(name, target, sizeof(target))) return Fail("QueryDosDevice");
    std::printf("testbus_ctl: %s leads to %s\n", name, target);
    return 0;
}

}  // namespace

// Each command needs its exact argument count: plug has 11, the program, the command and nine
// values. Anything else prints the usage and returns 2, which sets misuse apart from a failed
// command's 1.
int main(int argc, char **argv) {
    std::string command = argc > 1 ? argv[1] : "";
    if (command == "install-bus" && argc == 3) return InstallBus(argv[2]);
    if (command == "add-inf" && argc == 3) return AddInf(argv[2]);
    if (command == "plug" && argc == 11) return Plug(argv + 2);
    if (command == "unplug" && argc == 3) return Unplug(argv[2]);
    if (command == "stall-next" && argc == 3) return StallNext(argv[2]);
    if (command == "wait-device" && argc == 5) return WaitDevice(argv[2], argv[3], argv[4]);
    if (command == "dos-device" && argc == 3) return DosDevice(argv[2]);
    std::printf("usage: testbus_ctl install-bus <inf> | add-inf <inf> | plug <port> <vid> <pid> <rev> <class> "
                "<subclass> <protocol> <serial> <text> | unplug <port> | wait-device <id prefix> present|absent "
                "<seconds> | stall-next <seconds> | dos-device <name>\n");
    return 2;
}
