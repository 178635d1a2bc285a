// Device interfaces and the withdrawal of a device's names.
#include "framework/device/device_interfaces.h"

#include "framework/services/companion_services.h"
#include "framework/services/counted_string.h"
#include "framework/services/pool_tags.h"

const GUID GUID_VORN_PRODUCT_INTERFACE = {
    0x5D3A9F14, 0x7C2B, 0x4E81, {0x9B, 0x6D, 0x0A, 0x4F, 0x2C, 0x8E, 0x71, 0x35}};

namespace {

// Names from IoRegisterDeviceInterface belong to the caller, who frees them
// as the I/O manager documents (RtlFreeUnicodeString).
void FreeInterfaceName(UNICODE_STRING *name) {
    if (name->Buffer != NULL) RtlFreeUnicodeString(name);
    name->Buffer = NULL;
    name->Length = name->MaximumLength = 0;
}

// Disables the enabled entries and frees every name and the record; returns
// the first failure of the disabling.
NTSTATUS Withdraw(VORNUSB_REGISTERED_INTERFACES *record, ULONG entries,
                  VORNUSB_IO_SET_DEVICE_INTERFACE_STATE *setState) {
    NTSTATUS first = STATUS_SUCCESS;
    for (ULONG i = 0; i < entries; ++i) {
        VORNUSB_REGISTERED_INTERFACE *entry = &record->Entries[i];
        if (entry->Guid != NULL && entry->SymbolicLinkName.Buffer != NULL && setState != NULL) {
            NTSTATUS status = setState(&entry->SymbolicLinkName, FALSE);
            if (!NT_SUCCESS(status) && NT_SUCCESS(first)) first = status;
        }
        FreeInterfaceName(&entry->SymbolicLinkName);
    }
    ExFreePool(record);
    return first;
}

}  // namespace

NTSTATUS VORNUSB_RegisterDeviceInterfaces(PDEVICE_OBJECT device) {
    VORNUSB_DEVICE_EXTENSION *extension = VORNUSB_ExtensionOf(device);
    if (extension == NULL) return STATUS_INVALID_PARAMETER;
    const VORNUSB_DRIVER_INFO *info = extension->Descriptor->DriverInfo;
    const VORNUSB_INTERFACE_GUID_LIST *list = info != NULL ? info->InterfaceGuids : NULL;
    VORNUSB_INTERFACE_ROUTINES routines;
    if (!VORNUSB_FindInterfaceRoutines(&routines) || list == NULL || list->Count == 0 || list->Guids == NULL)
        return STATUS_SUCCESS;
    // A second registration would lose the first record's names.
    if (extension->RegisteredInterfaces != NULL) return STATUS_SUCCESS;

    const SIZE_T bytes =
        FIELD_OFFSET(VORNUSB_REGISTERED_INTERFACES, Entries) + (SIZE_T)list->Count * sizeof(VORNUSB_REGISTERED_INTERFACE);
    VORNUSB_REGISTERED_INTERFACES *record =
        (VORNUSB_REGISTERED_INTERFACES *)ExAllocatePoolWithTag(NonPagedPool, bytes, VORNUSB_TAG_GENERAL);
    if (record == NULL) return STATUS_INSUFFICIENT_RESOURCES;
    RtlZeroMemory(record, bytes);

    NTSTATUS status = STATUS_SUCCESS;
    for (ULONG i = 0; i < list->Count; ++i) {
        VORNUSB_REGISTERED_INTERFACE *entry = &record->Entries[i];
        status = routines.RegisterDeviceInterface(extension->PhysicalDeviceObject, list->Guids[i], NULL,
                                                  &entry->SymbolicLinkName);
        if (NT_SUCCESS(status)) status = routines.SetDeviceInterfaceState(&entry->SymbolicLinkName, TRUE);
        if (!NT_SUCCESS(status)) {
            Withdraw(record, i + 1, routines.SetDeviceInterfaceState);
            return status;
        }
        entry->Guid = list->Guids[i];
    }
    record->Count = list->Count;
    extension->RegisteredInterfaces = record;
    return status;
}

NTSTATUS VORNUSB_DisableDeviceInterfaces(PDEVICE_OBJECT device) {
    VORNUSB_DEVICE_EXTENSION *extension = VORNUSB_ExtensionOf(device);
    if (extension == NULL) return STATUS_INVALID_PARAMETER;
    VORNUSB_REGISTERED_INTERFACES *record =
        (VORNUSB_REGISTERED_INTERFACES *)InterlockedExchangePointer((PVOID *)&extension->RegisteredInterfaces, NULL);
    if (record == NULL) return STATUS_SUCCESS;
    VORNUSB_INTERFACE_ROUTINES routines;
    VORNUSB_FindInterfaceRoutines(&routines);
    // Without the routine nothing can be disabled; the memory still goes.
    NTSTATUS status = Withdraw(record, (ULONG)record->Count, routines.SetDeviceInterfaceState);
    return routines.SetDeviceInterfaceState != NULL ? status : STATUS_SUCCESS;
}

NTSTATUS VORNUSB_UnpublishDevice(VORNUSB_DEVICE_EXTENSION *extension) {
    if (extension == NULL) return STATUS_SUCCESS;
    const VORNUSB_DRIVER_DESCRIPTOR *descriptor = extension->Descriptor;
    if (descriptor != NULL && descriptor->DeleteSymbolicLinks != NULL) {
        descriptor->DeleteSymbolicLinks(extension->DeviceObject);
    } else if (descriptor == NULL || descriptor->CreateSymbolicLink == NULL) {
        UNICODE_STRING *links[] = {&extension->SymbolicLinkName, &extension->SecondSymbolicLinkName};
        for (UNICODE_STRING *link : links) {
            if (link->Buffer == NULL) continue;
            IoDeleteSymbolicLink(link);
            VORNUSB_FreeString(link);
        }
    }
    VORNUSB_DisableDeviceInterfaces(extension->DeviceObject);
    return STATUS_SUCCESS;
}
