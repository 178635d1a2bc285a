// The scenario's description texts of a function, per locale.
#include "bus/scenario/scenario_ids.h"

#include "bus/scenario/scenario_values.h"

NTSTATUS VORNBUS_QueryDescriptionText(PDEVICE_OBJECT bus, VORNBUS_FUNCTION *function, WCHAR **text, LCID locale) {
    *text = NULL;
    VORNUSB_DEVICE_EXTENSION *extension = VORNUSB_ExtensionOf(bus);
    if (extension == NULL || function == NULL) return STATUS_INVALID_PARAMETER;
    PDEVICE_OBJECT pdo = extension->PhysicalDeviceObject;
    ULONG scenario = 0;
    if (!NT_SUCCESS(VORNBUS_ReadActiveScenario(pdo, &scenario))) scenario = 0;
    const ULONG number = function->InterfaceNode != NULL ? function->InterfaceNode->bInterfaceNumber : 0;
    UNICODE_STRING path = {0, 0, NULL};
    NTSTATUS status = VORNUSB_FormatStringWith(&path, TRUE, KM_WTEXT("Scenarios\\Scenario_%u\\ifc_%02x\\Description\\lang_%04x"),
                                               scenario, number, (ULONG)locale);
    if (NT_SUCCESS(status)) {
        VORNBUS_ReadScenarioString(pdo, PLUGPLAY_REGKEY_DRIVER, path.Buffer, text);
        if (*text == NULL) {
            path.Length = 0;
            status = VORNUSB_FormatStringWith(&path, TRUE, KM_WTEXT("Scenarios\\Scenario_%u\\ifc_%02x\\Description\\default"),
                                              scenario, number);
            if (NT_SUCCESS(status)) VORNBUS_ReadScenarioString(pdo, PLUGPLAY_REGKEY_DRIVER, path.Buffer, text);
        }
    }
    if (path.Buffer != NULL) ExFreePool(path.Buffer);
    return status;
}
