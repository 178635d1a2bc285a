// setupapi's device information sets over the simulated machine: devices are
// the instance keys of the registry's Enum tree (present when the PnP
// manager holds a devnode for them that is still reported), interfaces are
// the I/O manager's registered device interfaces. Registry properties are
// read from the device's Enum key, as the configuration manager reads them.
#include <cstring>

#include "kernel/pnp_manager.h"
#include "sim/io_manager.h"
#include "win32/setupapi_state.h"

namespace sim {
// Defined outside this file; SetupDiOpenClassRegKeyExA uses it to turn a class GUID into the last
// part of a registry path.
std::string GuidText(const GUID &g);
}

using sim::CurrentWin32;
using sim::DeviceInfoSet;
using sim::Registry;
using sim::SetupDevice;
using sim::SetupInterface;

namespace {

// Root of the device tree. Instance paths in this file are kept relative to it, so each registry
// access joins kEnum, a backslash and the instance path.
const char kEnum[] = "\\Registry\\Machine\\System\\CurrentControlSet\\Enum";

// Compares the raw bytes, which works because a GUID has no padding between its members.
bool SameGuid(const GUID &a, const GUID &b) { return memcmp(&a, &b, sizeof(GUID)) == 0; }

// Returns the digit's value, 0 to 15, or -1 for a character that is not hexadecimal, so ParseGuid
// can test for a negative result.
int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" as the registry keeps class GUIDs.
bool ParseGuid(const std::string &s, GUID *out) {
    // The length check comes first: it guarantees that every index used below, up to s[37], lies
    // inside the string.
    if (s.size() != 38 || s[0] != '{' || s[37] != '}') return false;
    uint8_t bytes[16];
    size_t pos = 1;
    for (int i = 0; i < 16; ++i) {
        // With the brace at 0, the dashes fall at 9, 14, 19 and 24. Four bytes from position 1
        // take eight digits and reach 9; skipping the dash gives 10, two more bytes reach 14, and
        // so on until the last six bytes run from 25 to 37, the closing brace.
        if (pos == 9 || pos == 14 || pos == 19 || pos == 24) {
            if (s[pos] != '-') return false;
            ++pos;
        }
        int hi = HexDigit(s[pos]), lo = HexDigit(s[pos + 1]);
        if (hi < 0 || lo < 0) return false;
        bytes[i] = uint8_t(hi * 16 + lo);
        pos += 2;
    }
    // The text shows the first three members most significant digit first, so they are assembled
    // by shifts: "12345678" gives bytes 12 34 56 78 and Data1 0x12345678. Data4 is a plain byte
    // array and is copied in text order. The output is written only after the whole text has
    // parsed, so a failure leaves it untouched.
    out->Data1 = (uint32_t(bytes[0]) << 24) | (uint32_t(bytes[1]) << 16) | (uint32_t(bytes[2]) << 8) | bytes[3];
    out->Data2 = uint16_t((bytes[4] << 8) | bytes[5]);
    out->Data3 = uint16_t((bytes[6] << 8) | bytes[7]);
    memcpy(out->Data4, bytes + 8, 8);
    return true;
}

// Tells whether the PnP manager still reports the device. An Enum key alone does not make a device
// present: a missing manager, a missing devnode, a cleared present flag or either removed state
// gives false.
bool IsPresent(const std::string &instancePath) {
    auto *pnp = sim::CurrentMachine().Find<sim::PnpManager>();
    if (!pnp) return false;
    sim::DevNode *node = pnp->Find(Registry::Widen(instancePath));
    return node && node->present && node->state != sim::DevNodeState::Removed &&
           node->state != sim::DevNodeState::SurpriseRemoved;
}

// Reads the setup class from the device's ClassGUID value. A missing or malformed value yields the
// all-zero GUID that g starts with, so such a device stays in the list but matches no ordinary
// class filter.
GUID ClassOf(Registry &reg, const std::string &instancePath) {
    GUID g{};
    auto text = reg.GetString(std::string(kEnum) + "\\" + instancePath, "ClassGUID");
    if (text) ParseGuid(Registry::Narrow(*text), &g);
    return g;
}

// Every instance key of the Enum tree: Enum\<enumerator>\<device>\<instance>.
std::vector<std::string> AllInstances(Registry &reg, LPCSTR enumerator) {
    // Collects paths relative to the Enum key, three levels deep. A null enumerator takes the
    // whole tree; otherwise only the first level is filtered, ignoring case as registry key names
    // do.
    std::vector<std::string> out;
    for (const auto &e : reg.SubKeyNames(kEnum)) {
        if (enumerator && sim::Win32::Upper(e) != sim::Win32::Upper(enumerator)) continue;
        std::string ePath = std::string(kEnum) + "\\" + e;
        for (const auto &d : reg.SubKeyNames(ePath))
            for (const auto &i : reg.SubKeyNames(ePath + "\\" + d)) out.push_back(e + "\\" + d + "\\" + i);
    }
    return out;
}

// Returns the index of the device in the set, adding it if needed. Paths are compared without
// case, so a device with several interfaces gets one entry that they all share. An index is
// returned rather than a pointer because push_back may move the elements.
size_t AddDevice(DeviceInfoSet &set, Registry &reg, const std::string &instancePath) {
    for (size_t i = 0; i < set.devices.size(); ++i)
        if (sim::Win32::Upper(set.devices[i].instancePath) == sim::Win32::Upper(instancePath)) return i;
    set.devices.push_back({instancePath, ClassOf(reg, instancePath)});
    return set.devices.size() - 1;
}

// The interface's symbolic link "\??\X#Y#Z#{guid}" as user mode names it.
std::string DevicePathOf(const std::u16string &link) {
    std::string s = Registry::Narrow(link);
    if (s.compare(0, 4, "\\??\\") == 0) s = "\\\\?\\" + s.substr(4);
    for (char &c : s) c = char(tolower(static_cast<unsigned char>(c)));
    return s;
}

// Fills an interface set from the I/O manager's registrations. A null interfaceClass takes every
// class. Without an I/O manager the set simply stays empty, which callers see as a list with no
// items.
void AddInterfaces(DeviceInfoSet &set, Registry &reg, const GUID *interfaceClass, bool present) {
    auto *io = sim::CurrentMachine().Find<sim::IoManager>();
    if (!io) return;
    for (const auto &i : io->Interfaces()) {
        if (interfaceClass && !SameGuid(i.interfaceClass, *interfaceClass)) continue;
        std::string instance = Registry::Narrow(io->InstancePath(i.pdo));
        // An interface whose device has no instance path cannot be tied to an Enum key, so it is
        // left out.
        if (instance.empty()) continue;
        // With the present filter, both the interface must be enabled and its device reported.
        // Without it, disabled interfaces are listed too and differ only in the active flag set
        // below.
        if (present && (!i.enabled || !IsPresent(instance))) continue;
        SetupInterface entry;
        // The device is added first because the entry stores its index, which stays correct when
        // the devices vector grows later in the loop.
        entry.device = AddDevice(set, reg, instance);
        entry.interfaceClass = i.interfaceClass;
        entry.devicePath = DevicePathOf(i.linkPath);
        entry.active = i.enabled;
        set.interfaces.push_back(entry);
    }
}

// Turns a caller's handle into its set, or sets ERROR_INVALID_HANDLE and returns null. Callers can
// therefore return failure straight away without setting an error themselves.
DeviceInfoSet *SetOf(HDEVINFO handle) {
    DeviceInfoSet *set = sim::CurrentSetupApi().Set(handle);
    if (!set) CurrentWin32().LastError() = ERROR_INVALID_HANDLE;
    return set;
}

// The device a caller's SP_DEVINFO_DATA names (DevInst is its index + 1).
const SetupDevice *DeviceOf(DeviceInfoSet &set, PSP_DEVINFO_DATA data) {
    if (!data || data->cbSize != sizeof(SP_DEVINFO_DATA)) {
        CurrentWin32().LastError() = ERROR_INVALID_PARAMETER;
        return nullptr;
    }
    // DevInst 0 is never handed out, so a zeroed structure is refused rather than taken for the
    // first device. In a set of three devices, 1 to 3 are accepted.
    if (data->DevInst == 0 || data->DevInst > set.devices.size()) {
        CurrentWin32().LastError() = ERROR_NO_SUCH_DEVINST;
        return nullptr;
    }
    // The pointer goes into the set's vector, so it must not be kept across an AddDevice on the
    // same set or past the set's destruction.
    return &set.devices[data->DevInst - 1];
}

// Writes the reverse of what DeviceOf reads: index 0 becomes DevInst 1. The numbers only mean
// something together with the set they came from. The caller must have checked cbSize, which is
// left as it was.
void FillDeviceData(const DeviceInfoSet &set, size_t index, PSP_DEVINFO_DATA data) {
    data->ClassGuid = set.devices[index].classGuid;
    data->DevInst = DWORD(index + 1);
    data->Reserved = 0;
}

// Pairs an SPDRP_ code with the name of the value that holds it in the device's Enum key.
struct Property {
    DWORD id;
    const char *valueName;
};

// The properties that can be queried. SetupDiGetDeviceRegistryPropertyA refuses a code missing
// here with ERROR_INVALID_PARAMETER, while a listed code whose value the device lacks gives
// ERROR_INVALID_DATA.
const Property kProperties[] = {
    {SPDRP_DEVICEDESC, "DeviceDesc"}, {SPDRP_HARDWAREID, "HardwareID"}, {SPDRP_COMPATIBLEIDS, "CompatibleIDs"},
    {SPDRP_SERVICE, "Service"},       {SPDRP_CLASS, "Class"},           {SPDRP_CLASSGUID, "ClassGUID"},
    {SPDRP_DRIVER, "Driver"},         {SPDRP_MFG, "Mfg"},
};

}  // namespace

// Gives code outside this file the same handle and DevInst checks, with the last error already set
// when it returns null. Casting const away is valid because the set itself is not const.
sim::SetupDevice *sim::DeviceOfCaller(HDEVINFO handle, PSP_DEVINFO_DATA data) {
    sim::DeviceInfoSet *set = SetOf(handle);
    return set ? const_cast<SetupDevice *>(DeviceOf(*set, data)) : nullptr;
}

HDEVINFO WINAPI SetupDiGetClassDevsA(const GUID *ClassGuid, LPCSTR Enumerator, HWND hwndParent, DWORD Flags) {
    sim::Win32 &w = CurrentWin32();
    Registry &reg = w.Reg();
    bool all = (Flags & DIGCF_ALLCLASSES) != 0, present = (Flags & DIGCF_PRESENT) != 0;
    // A class GUID may be left out only when DIGCF_ALLCLASSES is given. The filters below rely on
    // this, since they dereference ClassGuid whenever that flag is absent.
    if (!ClassGuid && !all) {
        w.LastError() = ERROR_INVALID_PARAMETER;
        return INVALID_HANDLE_VALUE;
    }
    auto set = std::make_unique<DeviceInfoSet>();
    if (Flags & DIGCF_DEVICEINTERFACE) {
        // An interface set: ClassGuid is the interface class; the devices are
        // those the interfaces belong to.
        AddInterfaces(*set, reg, all ? nullptr : ClassGuid, present);
    } else {
        for (const auto &instance : AllInstances(reg, Enumerator)) {
            // The presence test and the class test both apply. With DIGCF_ALLCLASSES the class is
            // not compared at all, even if the caller passed one.
            if (present && !IsPresent(instance)) continue;
            if (!all && !SameGuid(ClassOf(reg, instance), *ClassGuid)) continue;
            AddDevice(*set, reg, instance);
        }
    }
    w.LastError() = ERROR_SUCCESS;
    // The set is a snapshot: devices arriving or leaving later do not change it. The state object
    // owns it from here until SetupDiDestroyDeviceInfoList. An empty result is still a valid
    // handle.
    return sim::CurrentSetupApi().AddSet(std::move(set));
}

// Callers count MemberIndex up from 0 until the call fails with ERROR_NO_MORE_ITEMS. The cbSize
// check comes before the range check, so a wrongly sized structure is reported even when the index
// is past the end.
BOOL WINAPI SetupDiEnumDeviceInfo(HDEVINFO DeviceInfoSet, DWORD MemberIndex, PSP_DEVINFO_DATA DeviceInfoData) {
    sim::DeviceInfoSet *set = SetOf(DeviceInfoSet);
    if (!set) return FALSE;
    if (!DeviceInfoData || DeviceInfoData->cbSize != sizeof(SP_DEVINFO_DATA)) {
        CurrentWin32().LastError() = ERROR_INVALID_USER_BUFFER;
        return FALSE;
    }
    if (MemberIndex >= set->devices.size()) {
        CurrentWin32().LastError() = ERROR_NO_MORE_ITEMS;
        return FALSE;
    }
    FillDeviceData(*set, MemberIndex, DeviceInfoData);
    return TRUE;
}

BOOL WINAPI SetupDiEnumDeviceInterfaces(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData,
                                        const GUID *InterfaceClassGuid, DWORD MemberIndex,
                                        PSP_DEVICE_INTERFACE_DATA DeviceInterfaceData) {
    sim::Win32 &w = CurrentWin32();
    sim::DeviceInfoSet *set = SetOf(DeviceInfoSet);
    if (!set) return FALSE;
    if (!InterfaceClassGuid || !DeviceInterfaceData) {
        w.LastError() = ERROR_INVALID_PARAMETER;
        return FALSE;
    }
    if (DeviceInterfaceData->cbSize != sizeof(SP_DEVICE_INTERFACE_DATA)) {
        w.LastError() = ERROR_INVALID_USER_BUFFER;
        return FALSE;
    }
    const SetupDevice *device = nullptr;
    // A null DeviceInfoData means interfaces of any device. If one is given but does not resolve,
    // DeviceOf has already set the last error.
    if (DeviceInfoData && !(device = DeviceOf(*set, DeviceInfoData))) return FALSE;
    DWORD seen = 0;
    for (size_t i = 0; i < set->interfaces.size(); ++i) {
        const SetupInterface &entry = set->interfaces[i];
        if (!SameGuid(entry.interfaceClass, *InterfaceClassGuid)) continue;
        // Comparing addresses is enough here, because device points into this same vector and each
        // device appears in it once.
        if (device && &set->devices[entry.device] != device) continue;
        // MemberIndex counts only the interfaces that passed the filters. For index 1 the first
        // match sees 0 and is skipped, and the second sees 1 and is returned.
        if (seen++ != MemberIndex) continue;
        DeviceInterfaceData->InterfaceClassGuid = entry.interfaceClass;
        DeviceInterfaceData->Flags = entry.active ? SPINT_ACTIVE : 0;
        // Keeps the position in the whole set, not among the matches, plus one.
        // SetupDiGetDeviceInterfaceDetailA uses it to find the entry again, and 0 marks a
        // structure that was never filled in.
        DeviceInterfaceData->Reserved = ULONG_PTR(i + 1);
        return TRUE;
    }
    w.LastError() = ERROR_NO_MORE_ITEMS;
    return FALSE;
}

BOOL WINAPI SetupDiGetDeviceInterfaceDetailA(HDEVINFO DeviceInfoSet, PSP_DEVICE_INTERFACE_DATA DeviceInterfaceData,
                                             PSP_DEVICE_INTERFACE_DETAIL_DATA_A DeviceInterfaceDetailData,
                                             DWORD DeviceInterfaceDetailDataSize, PDWORD RequiredSize,
                                             PSP_DEVINFO_DATA DeviceInfoData) {
    sim::Win32 &w = CurrentWin32();
    sim::DeviceInfoSet *set = SetOf(DeviceInfoSet);
    if (!set) return FALSE;
    if (!DeviceInterfaceData || DeviceInterfaceData->cbSize != sizeof(SP_DEVICE_INTERFACE_DATA) ||
        DeviceInterfaceData->Reserved == 0 || DeviceInterfaceData->Reserved > set->interfaces.size()) {
        w.LastError() = ERROR_INVALID_PARAMETER;
        return FALSE;
    }
    const SetupInterface &entry = set->interfaces[DeviceInterfaceData->Reserved - 1];
    // Counts the header before DevicePath, the text and its terminator: a 60 character path needs
    // 4 + 60 + 1 = 65 bytes.
    DWORD required = DWORD(offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_A, DevicePath) + entry.devicePath.size() + 1);
    // Written before the buffer is looked at, so the usual first call with a null buffer and size
    // 0 learns the size although it fails with ERROR_INSUFFICIENT_BUFFER.
    if (RequiredSize) *RequiredSize = required;
    if (!DeviceInterfaceDetailData) {
        w.LastError() = DeviceInterfaceDetailDataSize ? ERROR_INVALID_PARAMETER : ERROR_INSUFFICIENT_BUFFER;
        return FALSE;
    }
    // cbSize is the size of the fixed structure, not of the caller's whole buffer; the latter
    // comes in DeviceInterfaceDetailDataSize.
    if (DeviceInterfaceDetailData->cbSize != sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A)) {
        w.LastError() = ERROR_INVALID_USER_BUFFER;
        return FALSE;
    }
    if (DeviceInterfaceDetailDataSize < required) {
        w.LastError() = ERROR_INSUFFICIENT_BUFFER;
        return FALSE;
    }
    if (DeviceInfoData) {
        if (DeviceInfoData->cbSize != sizeof(SP_DEVINFO_DATA)) {
            w.LastError() = ERROR_INVALID_USER_BUFFER;
            return FALSE;
        }
        FillDeviceData(*set, entry.device, DeviceInfoData);
    }
    memcpy(DeviceInterfaceDetailData->DevicePath, entry.devicePath.c_str(), entry.devicePath.size() + 1);
    return TRUE;
}

BOOL WINAPI SetupDiGetDeviceRegistryPropertyA(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData, DWORD Property,
                                              PDWORD PropertyRegDataType, PBYTE PropertyBuffer,
                                              DWORD PropertyBufferSize, PDWORD RequiredSize) {
    sim::Win32 &w = CurrentWin32();
    sim::DeviceInfoSet *set = SetOf(DeviceInfoSet);
    if (!set) return FALSE;
    const SetupDevice *device = DeviceOf(*set, DeviceInfoData);
    if (!device) return FALSE;
    const char *valueName = nullptr;
    for (const auto &p : kProperties)
        if (p.id == Property) valueName = p.valueName;
    if (!valueName) {
        w.LastError() = ERROR_INVALID_PARAMETER;
        return FALSE;
    }
    auto value = w.Reg().GetValue(std::string(kEnum) + "\\" + device->instancePath, valueName);
    // A property the device does not have.
    if (!value) {
        w.LastError() = ERROR_INVALID_DATA;
        return FALSE;
    }
    // Works on a copy because string values are held as UTF-16 and this ANSI entry point returns
    // them converted. A value of 8 bytes is passed on as 8 / 2 = 4 characters. Other types are
    // returned byte for byte.
    std::vector<uint8_t> data = value->data;
    if (value->type == REG_SZ || value->type == REG_EXPAND_SZ || value->type == REG_MULTI_SZ) {
        std::string a = sim::Win32::WideToAnsi(reinterpret_cast<const char16_t *>(value->data.data()),
                                               value->data.size() / 2);
        data.assign(a.begin(), a.end());
    }
    if (PropertyRegDataType) *PropertyRegDataType = value->type;
    // Type and size are reported before the buffer check, so a call with a null buffer works as a
    // size query. The size is that of the converted data, not of the stored value.
    if (RequiredSize) *RequiredSize = DWORD(data.size());
    if (!PropertyBuffer || PropertyBufferSize < data.size()) {
        w.LastError() = ERROR_INSUFFICIENT_BUFFER;
        return FALSE;
    }
    // An empty vector may have a null data pointer, which must not be passed to memcpy.
    if (!data.empty()) memcpy(PropertyBuffer, data.data(), data.size());
    return TRUE;
}

HKEY WINAPI SetupDiOpenClassRegKeyExA(const GUID *ClassGuid, REGSAM samDesired, DWORD Flags, LPCSTR MachineName,
                                      PVOID Reserved) {
    sim::Win32 &w = CurrentWin32();
    // Flags is compared as a whole, so exactly one of the two values is accepted; a combination or
    // zero leaves root null.
    const char *root = Flags == DIOCR_INSTALLER   ? "System\\CurrentControlSet\\Control\\Class"
                       : Flags == DIOCR_INTERFACE ? "System\\CurrentControlSet\\Control\\DeviceClasses"
                                                  : nullptr;
    // Remote machines are not simulated.
    if (!root || (MachineName && MachineName[0]) || Reserved) {
        w.LastError() = root ? ERROR_INVALID_PARAMETER : ERROR_INVALID_FLAGS;
        return reinterpret_cast<HKEY>(INVALID_HANDLE_VALUE);
    }
    std::string path = root;
    if (ClassGuid) path += "\\" + sim::GuidText(*ClassGuid);
    // The key is opened, never created.
    HKEY key = nullptr;
    LSTATUS status = RegOpenKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, samDesired, &key);
    if (status != ERROR_SUCCESS) {
        // A missing key means an unknown class only if a class was named; without ClassGuid the
        // registry's own error is passed on.
        w.LastError() = status == ERROR_FILE_NOT_FOUND && ClassGuid ? ERROR_INVALID_CLASS : DWORD(status);
        // Failure is INVALID_HANDLE_VALUE, not null, so callers must compare against that.
        return reinterpret_cast<HKEY>(INVALID_HANDLE_VALUE);
    }
    return key;
}

// Frees the set with its devices and interfaces. A second call with the same handle finds nothing
// and fails with ERROR_INVALID_HANDLE.
BOOL WINAPI SetupDiDestroyDeviceInfoList(HDEVINFO DeviceInfoSet) {
    if (sim::CurrentSetupApi().DestroySet(DeviceInfoSet)) return TRUE;
    CurrentWin32().LastError() = ERROR_INVALID_HANDLE;
    return FALSE;
}
