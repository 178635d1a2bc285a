// What setupapi keeps per machine: the device information sets and the open
// INF files the program holds, with the end-of-run check that each was
// given back.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "win32/win32.h"

namespace sim {

struct SetupDevice {
    std::string instancePath;  // "USB\\VID_1234&PID_5678\\0001", the Enum key below Enum
    GUID classGuid{};
    DWORD installFlags = 0;  // SP_DEVINSTALL_PARAMS.Flags
    // The class-install parameters set for the next request, if any.
    bool hasPropChange = false;
    SP_PROPCHANGE_PARAMS propChange{};
};

struct SetupInterface {
    size_t device = 0;  // index into the set's devices
    GUID interfaceClass{};
    std::string devicePath;  // "\\\\?\\usb#vid_1234&pid_5678#0001#{guid}"
    bool active = false;
};

struct DeviceInfoSet {
    std::vector<SetupDevice> devices;
    std::vector<SetupInterface> interfaces;
};

struct InfLine {
    bool hasKey = false;
    std::vector<std::string> fields;  // [0] the key (empty without one), then the values
};

struct InfSection {
    std::string name;
    std::vector<InfLine> lines;
};

struct InfFile {
    std::string path;
    std::vector<InfSection> sections;  // one per name; repeated sections are merged
};

class SetupApiState : public Service {
public:
    explicit SetupApiState(Machine &machine) : machine_(machine) {}
    // Reports "handle.win32_leak" for every device information set and INF
    // handle the program did not give back.
    void OnFinish() override;

    HDEVINFO AddSet(std::unique_ptr<DeviceInfoSet> set);
    DeviceInfoSet *Set(HDEVINFO handle);
    bool DestroySet(HDEVINFO handle);

    // Devices whose removal a driver vetoed: Windows finishes it at the next
    // start. Their keys stay until then.
    std::vector<std::string> removeAtRestart;

    HINF AddInf(std::unique_ptr<InfFile> inf);
    InfFile *Inf(HINF handle);
    bool CloseInf(HINF handle);

private:
    Machine &machine_;
    std::map<HDEVINFO, std::unique_ptr<DeviceInfoSet>> sets_;
    std::map<HINF, std::unique_ptr<InfFile>> infs_;
};

SetupApiState &CurrentSetupApi();
// The device a caller's set and SP_DEVINFO_DATA name, or null with the
// error set as setupapi sets it.
SetupDevice *DeviceOfCaller(HDEVINFO set, PSP_DEVINFO_DATA data);

}  // namespace sim
