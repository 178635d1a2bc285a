// The bus device's configuration step: start request, tree, start command,
// then the framework's choice of configuration.
#include "bus/start/start_commands.h"

#include "bus/scenario/scenario_values.h"

namespace {

// The data stage of a setup packet is at most 0xFFFF bytes.
const ULONG kMaxStartCommand = VORNBUS_SETUP_PACKET_SIZE + 0xFFFF;

void SendStoredStartCommand(VORNUSB_DEVICE_EXTENSION *extension, ULONG scenario) {
    WCHAR buffer[VORNBUS_SCENARIO_PATH_CHARS];
    UNICODE_STRING path = {0, (USHORT)sizeof buffer, buffer};
    if (!NT_SUCCESS(VORNBUS_FormatScenarioPath(&path, scenario, KM_WTEXT("DeviceStartCommand")))) return;
    PDEVICE_OBJECT pdo = extension->PhysicalDeviceObject;
    ULONG size = 0;
    if (!NT_SUCCESS(VORNBUS_ReadScenarioBinary(pdo, PLUGPLAY_REGKEY_DRIVER, buffer, NULL, 0, &size)) || size == 0)
        return;
    // A value no setup packet can describe is not worth a pool block.
    if (size > kMaxStartCommand) return;
    UCHAR *command = (UCHAR *)ExAllocatePoolWithTag(NonPagedPool, size, VORNUSB_TAG_GENERAL);
    if (command == NULL) return;
    RtlZeroMemory(command, size);
    ULONG read = 0;
    if (NT_SUCCESS(VORNBUS_ReadScenarioBinary(pdo, PLUGPLAY_REGKEY_DRIVER, buffer, command, size, &read)))
        VORNBUS_SendDeviceStartCommand(extension->DeviceObject, command, read);
    ExFreePool(command);
}

}  // namespace

NTSTATUS VORNBUS_ConfigureDevice(PDEVICE_OBJECT device) {
    VORNUSB_DEVICE_EXTENSION *extension = VORNUSB_ExtensionOf(device);
    if (extension == NULL) return STATUS_INVALID_PARAMETER;
    ULONG scenario = 0;
    // Best effort: the configuration step runs whatever the device answered.
    if (NT_SUCCESS(VORNBUS_ReadActiveScenario(extension->PhysicalDeviceObject, &scenario)))
        VORNBUS_ReadStartRequestSettings(extension, scenario);
    return VORNUSB_ConfigureDevice(device);
}

NTSTATUS VORNBUS_SelectConfiguration(VORNUSB_DEVICE_EXTENSION *extension) {
    if (extension == NULL) return STATUS_INVALID_PARAMETER;
    ULONG scenario = 0;
    if (NT_SUCCESS(VORNBUS_ReadActiveScenario(extension->PhysicalDeviceObject, &scenario)))
        SendStoredStartCommand(extension, scenario);
    return VORNUSB_ChooseConfiguration(extension->DeviceObject);
}
