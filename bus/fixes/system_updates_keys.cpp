// The two keys of the undo record under the bus device's driver key, open in
// the bus context only while the fixes of one device add run.
#include "bus/device/bus_context.h"
#include "bus/fixes/system_fixes.h"

namespace {

NTSTATUS CreateBelow(HANDLE driverKey, const WCHAR *name, HANDLE *key) {
    UNICODE_STRING text;
    RtlInitUnicodeString(&text, name);
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &text, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, driverKey, NULL);
    ULONG disposition = 0;
    return ZwCreateKey(key, KEY_ALL_ACCESS, &attributes, 0, NULL, REG_OPTION_NON_VOLATILE, &disposition);
}

void CloseKey(HANDLE *key) {
    if (*key != NULL) ZwClose(*key);
    *key = NULL;
}

}  // namespace

NTSTATUS VORNBUS_OpenSystemUpdatesKeys(PDEVICE_OBJECT bus) {
    VORNBUS_BUS_CONTEXT *context = VORNBUS_ContextOf(bus);
    if (context == NULL) return STATUS_INVALID_PARAMETER;
    // A half-open pair from an earlier failure is opened again whole, not
    // leaked.
    CloseKey(&context->OriginalValuesKey);
    CloseKey(&context->NewValuesKey);
    PVOID address = NULL;
    NTSTATUS status = VORNWH_FindIoOpenDeviceRegistryKey(&address);
    if (!NT_SUCCESS(status)) return status;
    if (address == NULL) return STATUS_UNSUCCESSFUL;
    HANDLE driverKey = NULL;
    status = VORNUSB_OpenDeviceRegistryKeyWith((VORNUSB_IO_OPEN_DEVICE_REGISTRY_KEY *)address,
                                               context->Extension->PhysicalDeviceObject, PLUGPLAY_REGKEY_DRIVER,
                                               KEY_CREATE_SUB_KEY, &driverKey);
    if (!NT_SUCCESS(status)) return status;
    status = CreateBelow(driverKey, KM_WTEXT("SystemUpdates_OriginalValues"), &context->OriginalValuesKey);
    if (NT_SUCCESS(status)) {
        status = CreateBelow(driverKey, KM_WTEXT("SystemUpdates_NewValues"), &context->NewValuesKey);
        // Without the new values the record cannot be written at all.
        if (!NT_SUCCESS(status)) CloseKey(&context->OriginalValuesKey);
    }
    ZwClose(driverKey);
    return status;
}

void VORNBUS_CloseSystemUpdatesKeys(PDEVICE_OBJECT bus) {
    VORNBUS_BUS_CONTEXT *context = VORNBUS_ContextOf(bus);
    if (context == NULL) return;
    CloseKey(&context->NewValuesKey);
    CloseKey(&context->OriginalValuesKey);
}
