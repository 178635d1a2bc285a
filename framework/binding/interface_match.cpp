// Which match entry takes an alternate setting, and the binding walk over a
// configuration's interfaces and alternate settings.
#include "framework/binding/interface_binding.h"

const VORNUSB_INTERFACE_MATCH_ENTRY *VORNUSB_MatchInterfaceDriver(PDEVICE_OBJECT device,
                                                                  VORNUSB_ALTERNATE_NODE *alternate) {
    VORNUSB_DEVICE_EXTENSION *extension = VORNUSB_ExtensionOf(device);
    if (extension == NULL || alternate == NULL || alternate->InterfaceDescriptor == NULL) return NULL;
    const VORNUSB_INTERFACE_MATCH_ENTRY *entry = extension->Descriptor->InterfaceMatchTable;
    if (entry == NULL) return NULL;
    const PUSB_INTERFACE_DESCRIPTOR d = alternate->InterfaceDescriptor;
    for (; entry->InterfaceClass != NULL; ++entry) {
        if (entry->MatchInterface != NULL) {
            if (NT_SUCCESS(entry->MatchInterface(extension, entry, alternate))) return entry;
            continue;
        }
        const VORNUSB_INTERFACE_CLASS *c = entry->InterfaceClass;
        if (c->bInterfaceClass != (LONG)d->bInterfaceClass) continue;
        if (c->bInterfaceSubClass != -1 && c->bInterfaceSubClass != (SHORT)d->bInterfaceSubClass) continue;
        if (c->bInterfaceProtocol != -1 && c->bInterfaceProtocol != (SHORT)d->bInterfaceProtocol) continue;
        return entry;
    }
    return NULL;
}

NTSTATUS VORNUSB_SelectConfiguration(VORNUSB_DEVICE_EXTENSION *extension, ULONG position) {
    if (extension == NULL) return STATUS_UNSUCCESSFUL;
    VORNUSB_CONFIG_TREE *tree = extension->ConfigTree;
    if (tree == NULL || tree->Configurations == NULL) return STATUS_UNSUCCESSFUL;
    VORNUSB_CONFIGURATION_NODE *node = tree->Configurations;
    // Position 0 or past the end takes the last node.
    if (position == 0) {
        node = node->Previous;
    } else {
        for (ULONG n = 1; n < position; ++n) {
            VORNUSB_CONFIGURATION_NODE *next = VORNUSB_NextInList(tree->Configurations, node);
            if (next == NULL) {
                node = tree->Configurations->Previous;
                break;
            }
            node = next;
        }
    }
    if (node->Interfaces == NULL) return STATUS_UNSUCCESSFUL;
    extension->ConfigDescriptorInUse = node->Descriptor;
    PDEVICE_OBJECT device = extension->DeviceObject;
    NTSTATUS result = STATUS_UNSUCCESSFUL;
    for (VORNUSB_INTERFACE_NODE *i = node->Interfaces; i != NULL; i = VORNUSB_NextInList(node->Interfaces, i)) {
        for (VORNUSB_ALTERNATE_NODE *a = i->Alternates; a != NULL; a = VORNUSB_NextInList(i->Alternates, a)) {
            const VORNUSB_INTERFACE_MATCH_ENTRY *entry = VORNUSB_MatchInterfaceDriver(device, a);
            if (entry == NULL) {
                result = STATUS_UNSUCCESSFUL;
                continue;
            }
            const VORNUSB_INTERFACE_CLASS *c = entry->InterfaceClass;
            PVOID instance = NULL;
            result = c->OpenInterface(device, a, &instance);
            if (!NT_SUCCESS(result)) continue;
            if (entry->BindInterface != NULL) result = entry->BindInterface(extension, entry, a);
            extension->BoundMatchEntry = entry;
            extension->BoundInterfaceClass = c;
            extension->ClassInstance = instance;
            if (NT_SUCCESS(result)) {
                if (tree->SelectedConfiguration != NULL) tree->SelectedConfiguration->SelectedInterface = i;
                return result;
            }
            if (c->CloseInterface != NULL) c->CloseInterface(device);
            if (extension->ClassInstance != NULL) ExFreePool(extension->ClassInstance);
            extension->BoundMatchEntry = NULL;
            extension->BoundInterfaceClass = NULL;
            extension->ClassInstance = NULL;
        }
    }
    extension->ConfigDescriptorInUse = NULL;
    return result;
}

NTSTATUS VORNUSB_ConfigureDevice(PDEVICE_OBJECT device) {
    VORNUSB_DEVICE_EXTENSION *extension = VORNUSB_ExtensionOf(device);
    if (extension == NULL) return STATUS_INVALID_PARAMETER;
    if (extension->ConfigTree == NULL) {
        NTSTATUS status = STATUS_UNSUCCESSFUL;
        VORNUSB_CONFIG_TREE *tree = VORNUSB_BuildConfigurationTree(device, extension, &status);
        if (tree == NULL) return NT_SUCCESS(status) ? STATUS_UNSUCCESSFUL : status;
        extension->ConfigTree = tree;
    }
    if (extension->Descriptor->SelectConfiguration != NULL) return extension->Descriptor->SelectConfiguration(extension);
    return VORNUSB_ChooseConfiguration(device);
}

NTSTATUS VORNUSB_ChooseConfiguration(PDEVICE_OBJECT device) {
    VORNUSB_DEVICE_EXTENSION *extension = VORNUSB_ExtensionOf(device);
    if (extension == NULL || extension->ConfigTree == NULL) return STATUS_INVALID_PARAMETER;
    NTSTATUS result = STATUS_DEVICE_CONFIGURATION_ERROR;
    const VORNUSB_SETTING_VALUE *preferred =
        extension->Settings != NULL ? &extension->Settings[VORNUSB_FW_SETTING_CONFIGURATION] : NULL;
    if (preferred != NULL && preferred->Found) {
        result = VORNUSB_SelectConfiguration(extension, preferred->Value);
        if (NT_SUCCESS(result)) return result;
    }
    ULONG count = 0;
    for (VORNUSB_CONFIGURATION_NODE *c = extension->ConfigTree->Configurations; c != NULL;
         c = VORNUSB_NextInList(extension->ConfigTree->Configurations, c))
        ++count;
    for (ULONG n = 1; n <= count; ++n) {
        result = VORNUSB_SelectConfiguration(extension, n);
        if (NT_SUCCESS(result)) break;
    }
    return result;
}
