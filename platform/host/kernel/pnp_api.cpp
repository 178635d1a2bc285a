// The PnP manager's kernel routines: device properties, device registry
// keys, relation invalidation and eject requests.
#include <cstring>

#include "kernel/pnp_manager.h"
#include "sim/registry.h"

using namespace sim;

namespace sim {
std::string GuidText(const GUID &g);
}

namespace {

PnpManager &Pnp() { return CurrentMachine().Get<PnpManager>(); }

std::vector<uint8_t> TextBytes(const std::u16string &s) {
    std::vector<uint8_t> out((s.size() + 1) * sizeof(WCHAR), 0);
    std::memcpy(out.data(), s.data(), s.size() * sizeof(WCHAR));
    return out;
}

std::vector<uint8_t> MultiBytes(const std::vector<std::u16string> &list) {
    std::u16string all;
    for (const auto &s : list) {
        all += s;
        all.push_back(0);
    }
    all.push_back(0);
    std::vector<uint8_t> out(all.size() * sizeof(WCHAR));
    std::memcpy(out.data(), all.data(), out.size());
    return out;
}

std::vector<uint8_t> UlongBytes(ULONG v) {
    std::vector<uint8_t> out(sizeof v);
    std::memcpy(out.data(), &v, sizeof v);
    return out;
}

}  // namespace

extern "C" {

NTSTATUS IoGetDeviceProperty(PDEVICE_OBJECT DeviceObject, DEVICE_REGISTRY_PROPERTY DeviceProperty, ULONG BufferLength,
                             PVOID PropertyBuffer, PULONG ResultLength) {
    CheckIrql(PASSIVE_LEVEL, "IoGetDeviceProperty");
    PnpManager &pnp = Pnp();
    DevNode *node = pnp.NodeOf(DeviceObject);
    if (!node) return STATUS_INVALID_DEVICE_REQUEST;  // only a PDO has device properties
    Registry &reg = CurrentMachine().Get<Registry>();
    std::string enumKey = pnp.EnumKey(node);
    std::vector<uint8_t> data;
    auto fromEnum = [&](const char *value) -> bool {
        auto s = reg.GetString(enumKey, value);
        if (!s) return false;
        data = TextBytes(*s);
        return true;
    };
    switch (DeviceProperty) {
        case DevicePropertyDeviceDescription:
            if (!fromEnum("DeviceDesc")) return STATUS_OBJECT_NAME_NOT_FOUND;
            break;
        case DevicePropertyHardwareID: data = MultiBytes(node->hardwareIds); break;
        case DevicePropertyCompatibleIDs: data = MultiBytes(node->compatibleIds); break;
        case DevicePropertyClassName:
            if (!fromEnum("Class")) return STATUS_OBJECT_NAME_NOT_FOUND;
            break;
        case DevicePropertyClassGuid:
            if (!fromEnum("ClassGUID")) return STATUS_OBJECT_NAME_NOT_FOUND;
            break;
        case DevicePropertyDriverKeyName:
            if (node->driverKeyName.empty()) return STATUS_OBJECT_NAME_NOT_FOUND;
            data = TextBytes(Registry::Widen(node->driverKeyName));
            break;
        case DevicePropertyManufacturer:
            if (!fromEnum("Mfg")) return STATUS_OBJECT_NAME_NOT_FOUND;
            break;
        case DevicePropertyFriendlyName:
            if (!fromEnum("FriendlyName")) return STATUS_OBJECT_NAME_NOT_FOUND;
            break;
        case DevicePropertyLocationInformation:
            if (!fromEnum("LocationInformation")) return STATUS_OBJECT_NAME_NOT_FOUND;
            break;
        case DevicePropertyEnumeratorName:
            data = TextBytes(node->deviceId.substr(0, node->deviceId.find(u'\\')));
            break;
        case DevicePropertyAddress:
            if (node->capabilities.Address == 0xFFFFFFFF) return STATUS_OBJECT_NAME_NOT_FOUND;
            data = UlongBytes(node->capabilities.Address);
            break;
        case DevicePropertyUINumber:
            if (node->capabilities.UINumber == 0xFFFFFFFF) return STATUS_OBJECT_NAME_NOT_FOUND;
            data = UlongBytes(node->capabilities.UINumber);
            break;
        case DevicePropertyInstallState:
            data = UlongBytes(node->service.empty() ? 3 /* InstallStateFailedInstall */ : 0 /* installed */);
            break;
        case DevicePropertyRemovalPolicy:
            // RemovalPolicyExpectSurpriseRemoval for removable devices, else orderly removal.
            data = UlongBytes(node->capabilities.Removable ? 3 : 2);
            break;
        case DevicePropertyBootConfiguration:
        case DevicePropertyBootConfigurationTranslated:
        case DevicePropertyBusTypeGuid:
        case DevicePropertyLegacyBusType:
        case DevicePropertyBusNumber:
        case DevicePropertyPhysicalDeviceObjectName:
        case DevicePropertyResourceRequirements:
        case DevicePropertyAllocatedResources:
        case DevicePropertyContainerID:
            return STATUS_OBJECT_NAME_NOT_FOUND;
        default:
            return STATUS_INVALID_PARAMETER_2;
    }
    *ResultLength = static_cast<ULONG>(data.size());
    if (BufferLength < data.size()) return STATUS_BUFFER_TOO_SMALL;
    std::memcpy(PropertyBuffer, data.data(), data.size());
    return STATUS_SUCCESS;
}

NTSTATUS IoOpenDeviceRegistryKey(PDEVICE_OBJECT DeviceObject, ULONG DevInstKeyType, ACCESS_MASK DesiredAccess,
                                 PHANDLE DevInstRegKey) {
    CheckIrql(PASSIVE_LEVEL, "IoOpenDeviceRegistryKey");
    PnpManager &pnp = Pnp();
    DevNode *node = pnp.NodeOf(DeviceObject);
    if (!node) return STATUS_INVALID_DEVICE_REQUEST;
    std::string path;
    switch (DevInstKeyType & ~ULONG(PLUGPLAY_REGKEY_CURRENT_HWPROFILE)) {
        case PLUGPLAY_REGKEY_DEVICE: path = pnp.EnumKey(node) + "\\Device Parameters"; break;
        case PLUGPLAY_REGKEY_DRIVER:
            path = pnp.DriverKey(node);
            if (path.empty()) return STATUS_OBJECT_NAME_NOT_FOUND;  // no driver installed
            break;
        default: return STATUS_INVALID_PARAMETER;
    }
    Registry &reg = CurrentMachine().Get<Registry>();
    reg.CreateKey(path);
    ULONG disposition = 0;
    return reg.NtCreateKey(nullptr, Registry::Widen(path), DesiredAccess, nullptr, 0, true, DevInstRegKey,
                           &disposition);
}

void IoInvalidateDeviceRelations(PDEVICE_OBJECT DeviceObject, DEVICE_RELATION_TYPE Type) {
    CheckIrql(DISPATCH_LEVEL, "IoInvalidateDeviceRelations");
    Pnp().InvalidateRelations(DeviceObject, Type);
}

void IoRequestDeviceEject(PDEVICE_OBJECT PhysicalDeviceObject) {
    CheckIrql(DISPATCH_LEVEL, "IoRequestDeviceEject");
    Pnp().RequestEject(PhysicalDeviceObject);
}

}  // extern "C"
