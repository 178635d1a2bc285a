// setupapi's class installer over the simulated machine: the class-install
// parameters of a property change, DIF_PROPERTYCHANGE (disable) and
// DIF_REMOVE as their default handlers do them, the device install
// parameters that carry the restart flags, and SetupUninstallOEMInfA.
//
// Disabling or removing a running device asks the PnP manager for the
// orderly removal (query-remove through the real drivers, then remove, or
// cancel-remove on a veto). A veto does not fail the request: the change
// waits for the next start and DI_NEEDREBOOT says so. A device whose stack
// reported PNP_DEVICE_NOT_DISABLEABLE cannot be disabled at all.
#include <cstring>

#include "kernel/pnp_manager.h"
#include "win32/setupapi_state.h"

using sim::CurrentWin32;
using sim::Registry;
using sim::SetupDevice;

namespace {

const char kEnum[] = "\\Registry\\Machine\\System\\CurrentControlSet\\Enum\\";
const char kClass[] = "\\Registry\\Machine\\System\\CurrentControlSet\\Control\\Class\\";
const char kInfDirectory[] = "\\inf\\";
constexpr DWORD kConfigFlagDisabled = 0x00000001;  // CONFIGFLAG_DISABLED

BOOL Fail(DWORD error) {
    CurrentWin32().LastError() = error;
    return FALSE;
}

// Only the Administrators group may change or remove devices.
bool IsAdministrator() { return CurrentWin32().TokenHasEnabled("S-1-5-32-544"); }

// The devnode of a device that has a running stack, or null.
sim::DevNode *RunningNode(const SetupDevice &device) {
    auto *pnp = sim::CurrentMachine().Find<sim::PnpManager>();
    sim::DevNode *node = pnp ? pnp->Find(Registry::Widen(device.instancePath)) : nullptr;
    if (!node) return nullptr;
    switch (node->state) {
    case sim::DevNodeState::Started:
    case sim::DevNodeState::Stopped:
    case sim::DevNodeState::StopPending: return node;
    default: return nullptr;
    }
}

// An orderly removal of the running stack; false when a driver vetoed it.
bool RemoveStack(sim::DevNode *node) {
    auto &pnp = sim::CurrentMachine().Get<sim::PnpManager>();
    return NT_SUCCESS(pnp.RequestRemove(node));
}

void DeleteTree(Registry &reg, const std::string &path) {
    for (const auto &sub : reg.SubKeyNames(path)) DeleteTree(reg, path + "\\" + sub);
    HANDLE key = nullptr;
    if (!NT_SUCCESS(reg.NtOpenKey(nullptr, Registry::Widen(path), DELETE, true, &key))) return;
    reg.NtDeleteKey(key);
    reg.NtClose(key);
}

BOOL Disable(SetupDevice &device) {
    if (device.propChange.StateChange != DICS_DISABLE) return Fail(ERROR_INVALID_PARAMETER);
    Registry &reg = CurrentWin32().Reg();
    std::string enumKey = kEnum + device.instancePath;
    if (sim::DevNode *node = RunningNode(device)) {
        if (node->pnpDeviceState & PNP_DEVICE_NOT_DISABLEABLE) return Fail(ERROR_NOT_DISABLEABLE);
        if (!RemoveStack(node)) device.installFlags |= DI_NEEDREBOOT;
    }
    // The disabled state is kept for the next start, globally.
    uint32_t flags = reg.GetDword(enumKey, "ConfigFlags").value_or(0);
    reg.SetDword(enumKey, "ConfigFlags", flags | kConfigFlagDisabled);
    return TRUE;
}

BOOL Remove(SetupDevice &device) {
    Registry &reg = CurrentWin32().Reg();
    std::string enumKey = kEnum + device.instancePath;
    if (sim::DevNode *node = RunningNode(device)) {
        if (!RemoveStack(node)) {
            device.installFlags |= DI_NEEDREBOOT;
            sim::CurrentSetupApi().removeAtRestart.push_back(device.instancePath);
            return TRUE;
        }
    }
    // Every trace of the device goes: its driver key, its Enum key, and the
    // device's key above it once no instance is left in it.
    if (auto driver = reg.GetString(enumKey, "Driver"); driver && !driver->empty())
        DeleteTree(reg, kClass + Registry::Narrow(*driver));
    DeleteTree(reg, enumKey);
    std::string deviceKey = enumKey.substr(0, enumKey.rfind('\\'));
    if (reg.KeyExists(deviceKey) && reg.SubKeyNames(deviceKey).empty()) DeleteTree(reg, deviceKey);
    return TRUE;
}

// Does a device the system knows (present or not) use this INF?
bool InfInUse(Registry &reg, const std::string &infName) {
    std::string root = std::string(kEnum);
    root.pop_back();
    for (const auto &e : reg.SubKeyNames(root))
        for (const auto &d : reg.SubKeyNames(root + "\\" + e))
            for (const auto &i : reg.SubKeyNames(root + "\\" + e + "\\" + d)) {
                auto driver = reg.GetString(root + "\\" + e + "\\" + d + "\\" + i, "Driver");
                if (!driver || driver->empty()) continue;
                auto inf = reg.GetString(kClass + Registry::Narrow(*driver), "InfPath");
                if (inf && sim::Win32::Upper(Registry::Narrow(*inf)) == sim::Win32::Upper(infName)) return true;
            }
    return false;
}

}  // namespace

BOOL WINAPI SetupDiSetClassInstallParamsA(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData,
                                          PSP_CLASSINSTALL_HEADER ClassInstallParams, DWORD ClassInstallParamsSize) {
    // Parameters for the whole set are not simulated: every caller here
    // names its device.
    SetupDevice *device = sim::DeviceOfCaller(DeviceInfoSet, DeviceInfoData);
    if (!device) return FALSE;
    if (!ClassInstallParams) {
        device->hasPropChange = false;
        device->installFlags &= ~DI_CLASSINSTALLPARAMS;
        return TRUE;
    }
    if (ClassInstallParams->cbSize != sizeof(SP_CLASSINSTALL_HEADER)) return Fail(ERROR_INVALID_USER_BUFFER);
    if (ClassInstallParams->InstallFunction != DIF_PROPERTYCHANGE) return Fail(ERROR_INVALID_PARAMETER);
    if (ClassInstallParamsSize != sizeof(SP_PROPCHANGE_PARAMS)) return Fail(ERROR_INVALID_PARAMETER);
    SP_PROPCHANGE_PARAMS params;
    memcpy(&params, ClassInstallParams, sizeof params);
    // A global change names no profile; a profile-specific one needs one.
    if (params.Scope != DICS_FLAG_GLOBAL && params.Scope != DICS_FLAG_CONFIGSPECIFIC) return Fail(ERROR_INVALID_FLAGS);
    if (params.StateChange < DICS_ENABLE || params.StateChange > DICS_STOP) return Fail(ERROR_INVALID_PARAMETER);
    device->propChange = params;
    device->hasPropChange = true;
    device->installFlags |= DI_CLASSINSTALLPARAMS;
    return TRUE;
}

BOOL WINAPI SetupDiCallClassInstaller(DI_FUNCTION InstallFunction, HDEVINFO DeviceInfoSet,
                                      PSP_DEVINFO_DATA DeviceInfoData) {
    SetupDevice *device = sim::DeviceOfCaller(DeviceInfoSet, DeviceInfoData);
    if (!device) return FALSE;
    if (InstallFunction != DIF_PROPERTYCHANGE && InstallFunction != DIF_REMOVE) return Fail(ERROR_INVALID_PARAMETER);
    if (!IsAdministrator()) return Fail(ERROR_ACCESS_DENIED);
    if (!CurrentWin32().Reg().KeyExists(kEnum + device->instancePath)) return Fail(ERROR_NO_SUCH_DEVINST);
    if (InstallFunction == DIF_REMOVE) return Remove(*device);
    if (!device->hasPropChange) return Fail(ERROR_NO_CLASSINSTALL_PARAMS);
    return Disable(*device);
}

BOOL WINAPI SetupDiGetDeviceInstallParamsA(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData,
                                           PSP_DEVINSTALL_PARAMS_A DeviceInstallParams) {
    SetupDevice *device = sim::DeviceOfCaller(DeviceInfoSet, DeviceInfoData);
    if (!device) return FALSE;
    if (!DeviceInstallParams || DeviceInstallParams->cbSize != sizeof(SP_DEVINSTALL_PARAMS_A))
        return Fail(ERROR_INVALID_USER_BUFFER);
    memset(DeviceInstallParams, 0, sizeof *DeviceInstallParams);
    DeviceInstallParams->cbSize = sizeof *DeviceInstallParams;
    DeviceInstallParams->Flags = device->installFlags;
    return TRUE;
}

BOOL WINAPI SetupUninstallOEMInfA(PCSTR InfFileName, DWORD Flags, PVOID Reserved) {
    sim::Win32 &w = CurrentWin32();
    if (!InfFileName || Reserved || (Flags & ~DWORD(SUOI_FORCEDELETE))) return Fail(ERROR_INVALID_PARAMETER);
    // A bare file name of the INF directory only.
    std::string name = InfFileName;
    if (name.empty() || name.find_first_of("\\/:") != std::string::npos) return Fail(ERROR_INVALID_PARAMETER);
    if (!IsAdministrator()) return Fail(ERROR_ACCESS_DENIED);
    std::string path = w.Settings().windowsDirectory + kInfDirectory + name;
    if (!w.Exists(path)) return Fail(ERROR_FILE_NOT_FOUND);
    if (!(Flags & SUOI_FORCEDELETE) && InfInUse(w.Reg(), name)) return Fail(ERROR_INF_IN_USE_BY_DEVICES);
    // The INF goes with its precompiled twin.
    w.Detach(w.FindNode(path));
    size_t dot = path.rfind('.');
    if (dot != std::string::npos)
        if (sim::Win32::Node *pnf = w.FindNode(path.substr(0, dot) + ".pnf")) w.Detach(pnf);
    return TRUE;
}
