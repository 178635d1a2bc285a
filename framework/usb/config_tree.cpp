// Building and freeing the configuration-descriptor tree: the device
// descriptor copy, one node per configuration over its rewritten copy, and
// the interface, alternate-setting and endpoint nodes with their
// consistency checks.
#include "framework/usb/config_tree.h"

#include "framework/services/pool_tags.h"

namespace {

constexpr ULONG kDeviceDescriptorSize = 18;

template <class T>
T *AllocateZeroed(ULONG tag = VORNUSB_TAG_GENERAL) {
    T *block = (T *)ExAllocatePoolWithTag(NonPagedPool, sizeof(T), tag);
    if (block != NULL) RtlZeroMemory(block, sizeof(T));
    return block;
}

VORNUSB_LIST_LINKS *Links(PVOID node) { return (VORNUSB_LIST_LINKS *)node; }

// Links `node` in before `at`, which is in the list `*head`.
void InsertBefore(PVOID *head, PVOID at, PVOID node) {
    VORNUSB_LIST_LINKS *n = Links(node);
    VORNUSB_LIST_LINKS *a = Links(at);
    n->Next = a;
    n->Previous = a->Previous;
    a->Previous->Next = n;
    a->Previous = n;
    if (*head == at) *head = node;
}

void FreeIfSet(PVOID block) {
    if (block != NULL) ExFreePool(block);
}

BOOLEAN IsFakeInterface(const USB_INTERFACE_DESCRIPTOR *d) {
    return d->bInterfaceClass == VORNUSB_FAKE_INTERFACE_CLASS &&
           d->bInterfaceSubClass == VORNUSB_FAKE_INTERFACE_SUBCLASS &&
           d->bInterfaceProtocol == VORNUSB_FAKE_INTERFACE_PROTOCOL;
}

}  // namespace

// ---- lists ----

void VORNUSB_AppendListNode(PVOID *head, PVOID node) {
    VORNUSB_LIST_LINKS *n = Links(node);
    if (*head == NULL) {
        n->Next = n;
        n->Previous = n;
        *head = node;
        return;
    }
    VORNUSB_LIST_LINKS *first = Links(*head);
    VORNUSB_LIST_LINKS *last = first->Previous;
    n->Next = first;
    n->Previous = last;
    last->Next = n;
    first->Previous = n;
}

PVOID VORNUSB_RemoveListHead(PVOID *head) {
    VORNUSB_LIST_LINKS *h = Links(*head);
    if (h == NULL) return NULL;
    if (h->Next == h) {
        *head = NULL;
    } else {
        h->Previous->Next = h->Next;
        h->Next->Previous = h->Previous;
        *head = h->Next;
    }
    h->Next = NULL;
    h->Previous = NULL;
    return h;
}

// ---- freeing ----

void VORNUSB_FreeAlternateNode(PDEVICE_OBJECT device, VORNUSB_ALTERNATE_NODE *node) {
    while (VORNUSB_ENDPOINT_NODE *endpoint = (VORNUSB_ENDPOINT_NODE *)VORNUSB_RemoveListHead((PVOID *)&node->Endpoints)) {
        FreeIfSet(endpoint->PipeInformation);
        ExFreePool(endpoint);
    }
    FreeIfSet(node->SavedInterfaceInformation);
    node->SavedInterfaceInformation = NULL;
}

void VORNUSB_FreeInterfaceNode(PDEVICE_OBJECT device, VORNUSB_INTERFACE_NODE *node) {
    while (VORNUSB_ALTERNATE_NODE *alternate =
               (VORNUSB_ALTERNATE_NODE *)VORNUSB_RemoveListHead((PVOID *)&node->Alternates)) {
        VORNUSB_FreeAlternateNode(device, alternate);
        ExFreePool(alternate);
    }
    node->SelectedAlternate = NULL;
    FreeIfSet(node->FunctionContext);
    node->FunctionContext = NULL;
}

void VORNUSB_FreeConfigurationNode(PDEVICE_OBJECT device, VORNUSB_CONFIGURATION_NODE *node) {
    while (VORNUSB_INTERFACE_NODE *interfaceNode =
               (VORNUSB_INTERFACE_NODE *)VORNUSB_RemoveListHead((PVOID *)&node->Interfaces)) {
        VORNUSB_FreeInterfaceNode(device, interfaceNode);
        ExFreePool(interfaceNode);
    }
    node->SelectedInterface = NULL;
    VORNUSB_DEVICE_EXTENSION *extension = VORNUSB_ExtensionOf(device);
    if (extension != NULL && node->Descriptor != NULL && extension->ConfigDescriptorInUse == node->Descriptor)
        extension->ConfigDescriptorInUse = NULL;
    FreeIfSet(node->SelectRequest);
    node->SelectRequest = NULL;
    FreeIfSet(node->Descriptor);
    node->Descriptor = NULL;
}

void VORNUSB_FreeConfigurationNodes(PDEVICE_OBJECT device, VORNUSB_CONFIG_TREE *tree) {
    while (VORNUSB_CONFIGURATION_NODE *node =
               (VORNUSB_CONFIGURATION_NODE *)VORNUSB_RemoveListHead((PVOID *)&tree->Configurations)) {
        VORNUSB_FreeConfigurationNode(device, node);
        ExFreePool(node);
    }
    tree->SelectedConfiguration = NULL;
}

void VORNUSB_FreeConfigurationTree(PDEVICE_OBJECT device, VORNUSB_DEVICE_EXTENSION *extension) {
    VORNUSB_CONFIG_TREE *tree = extension->ConfigTree;
    if (tree == NULL) return;
    extension->ConfigTree = NULL;
    VORNUSB_FreeConfigurationNodes(device, tree);
    ExFreePool(tree);
}

// ---- building ----

NTSTATUS VORNUSB_ReadDeviceDescriptor(PDEVICE_OBJECT device) {
    VORNUSB_DEVICE_EXTENSION *extension = VORNUSB_ExtensionOf(device);
    if (extension == NULL) return STATUS_INVALID_PARAMETER;
    if (extension->DeviceDescriptor != NULL) return STATUS_SUCCESS;
    UCHAR *buffer = (UCHAR *)ExAllocatePoolWithTag(NonPagedPool, kDeviceDescriptorSize, VORNUSB_TAG_STRINGS);
    if (buffer == NULL) return STATUS_INSUFFICIENT_RESOURCES;
    RtlZeroMemory(buffer, kDeviceDescriptorSize);
    ULONG transferred = 0;
    NTSTATUS status =
        VORNUSB_RequestDescriptor(device, USB_DEVICE_DESCRIPTOR_TYPE, 0, 0, buffer, kDeviceDescriptorSize, &transferred);
    if (NT_SUCCESS(status) && transferred < kDeviceDescriptorSize) status = STATUS_UNSUCCESSFUL;
    if (NT_SUCCESS(status) && buffer[0] == 0) status = STATUS_INVALID_PARAMETER;
    if (NT_SUCCESS(status)) {
        // The 18 bytes read always fit, whatever bLength claims.
        const ULONG size = buffer[0] > kDeviceDescriptorSize ? buffer[0] : kDeviceDescriptorSize;
        UCHAR *copy = (UCHAR *)ExAllocatePoolWithTag(NonPagedPool, size, VORNUSB_TAG_GENERAL);
        extension->DeviceDescriptor = (PUSB_DEVICE_DESCRIPTOR)copy;
        if (copy == NULL) {
            status = STATUS_INSUFFICIENT_RESOURCES;
        } else {
            RtlZeroMemory(copy, size);
            RtlCopyMemory(copy, buffer, kDeviceDescriptorSize);
        }
    }
    ExFreePool(buffer);
    return status;
}

VORNUSB_ALTERNATE_NODE *VORNUSB_BuildAlternateNode(PDEVICE_OBJECT device, VORNUSB_INTERFACE_NODE *interfaceNode,
                                                   PUSB_INTERFACE_DESCRIPTOR descriptor, NTSTATUS *status) {
    VORNUSB_ALTERNATE_NODE *node = AllocateZeroed<VORNUSB_ALTERNATE_NODE>();
    if (node == NULL) {
        *status = STATUS_INSUFFICIENT_RESOURCES;
        return NULL;
    }
    node->Interface = interfaceNode;
    node->InterfaceDescriptor = descriptor;
    node->bAlternateSetting = descriptor->bAlternateSetting;
    node->bNumEndpoints = descriptor->bNumEndpoints;

    PUSB_CONFIGURATION_DESCRIPTOR copy = interfaceNode->Configuration->Descriptor;
    ULONG count = 0;
    *status = STATUS_SUCCESS;
    for (PUSB_COMMON_DESCRIPTOR d = VORNUSB_NextDescriptor(copy, descriptor, -1); d != NULL;
         d = VORNUSB_NextDescriptor(copy, d, -1)) {
        if (d->bDescriptorType == USB_INTERFACE_DESCRIPTOR_TYPE) break;
        if (d->bDescriptorType != USB_ENDPOINT_DESCRIPTOR_TYPE) continue;
        if (d->bLength <= 6) break;
        // More than announced can only fail; stop before spending pool on it.
        if (count == node->bNumEndpoints) {
            *status = STATUS_UNSUCCESSFUL;
            break;
        }
        VORNUSB_ENDPOINT_NODE *endpoint = AllocateZeroed<VORNUSB_ENDPOINT_NODE>();
        PUSBD_PIPE_INFORMATION pipe = AllocateZeroed<USBD_PIPE_INFORMATION>();
        if (endpoint == NULL || pipe == NULL) {
            FreeIfSet(endpoint);
            FreeIfSet(pipe);
            *status = STATUS_INSUFFICIENT_RESOURCES;
            break;
        }
        endpoint->Alternate = node;
        endpoint->EndpointDescriptor = (PUSB_ENDPOINT_DESCRIPTOR)d;
        endpoint->Index = count++;
        endpoint->PipeInformation = pipe;
        endpoint->MaximumTransferSize = 0xFFFFFFFFu;
        VORNUSB_AppendListNode((PVOID *)&node->Endpoints, endpoint);
    }
    if (NT_SUCCESS(*status) && count != node->bNumEndpoints) *status = STATUS_UNSUCCESSFUL;
    if (!NT_SUCCESS(*status)) {
        VORNUSB_FreeAlternateNode(device, node);
        ExFreePool(node);
        return NULL;
    }
    return node;
}

VORNUSB_INTERFACE_NODE *VORNUSB_BuildInterfaceNode(PDEVICE_OBJECT device, ULONG bInterfaceNumber, ULONG index,
                                                   VORNUSB_CONFIGURATION_NODE *configuration, NTSTATUS *status) {
    VORNUSB_INTERFACE_NODE *node = AllocateZeroed<VORNUSB_INTERFACE_NODE>();
    if (node == NULL) {
        *status = STATUS_INSUFFICIENT_RESOURCES;
        return NULL;
    }
    node->Index = index;
    node->Configuration = configuration;
    node->bInterfaceNumber = bInterfaceNumber;
    const BOOLEAN fakes = VORNUSB_ExtensionOf(device)->FakeMissingInterfaces;
    PUSB_CONFIGURATION_DESCRIPTOR copy = configuration->Descriptor;
    *status = STATUS_SUCCESS;
    for (PUSB_INTERFACE_DESCRIPTOR d = VORNUSB_FindInterfaceDescriptor(copy, NULL, (LONG)bInterfaceNumber, -1);
         d != NULL && NT_SUCCESS(*status); d = VORNUSB_FindInterfaceDescriptor(copy, d, (LONG)bInterfaceNumber, -1)) {
        if (fakes && IsFakeInterface(d)) node->Fake = TRUE;
        VORNUSB_ALTERNATE_NODE *alternate = VORNUSB_BuildAlternateNode(device, node, d, status);
        if (alternate == NULL) break;
        VORNUSB_ALTERNATE_NODE *at = node->Alternates;
        BOOLEAN placed = FALSE;
        if (at != NULL) {
            do {
                if (at->bAlternateSetting == alternate->bAlternateSetting) {
                    *status = STATUS_UNSUCCESSFUL;
                    break;
                }
                if (at->bAlternateSetting > alternate->bAlternateSetting) {
                    InsertBefore((PVOID *)&node->Alternates, at, alternate);
                    placed = TRUE;
                    break;
                }
                at = at->Next;
            } while (at != node->Alternates);
        }
        if (!NT_SUCCESS(*status)) {
            VORNUSB_FreeAlternateNode(device, alternate);
            ExFreePool(alternate);
            break;
        }
        if (!placed) VORNUSB_AppendListNode((PVOID *)&node->Alternates, alternate);
        node->AlternateCount++;
    }
    if (NT_SUCCESS(*status) && (node->Alternates == NULL || node->Alternates->bAlternateSetting != 0))
        *status = STATUS_UNSUCCESSFUL;
    if (!NT_SUCCESS(*status)) {
        VORNUSB_FreeInterfaceNode(device, node);
        ExFreePool(node);
        return NULL;
    }
    return node;
}

VORNUSB_CONFIGURATION_NODE *VORNUSB_BuildConfigurationNode(PDEVICE_OBJECT device, VORNUSB_DEVICE_EXTENSION *extension,
                                                           ULONG configurationNumber, VORNUSB_CONFIG_TREE *tree,
                                                           NTSTATUS *status) {
    VORNUSB_CONFIGURATION_NODE *node = AllocateZeroed<VORNUSB_CONFIGURATION_NODE>();
    if (node == NULL) {
        *status = STATUS_INSUFFICIENT_RESOURCES;
        return NULL;
    }
    *status = VORNUSB_ReadConfigurationDescriptor(device, configurationNumber, &node->Descriptor);
    if (NT_SUCCESS(*status)) {
        const UCHAR *copy = (const UCHAR *)node->Descriptor;
        node->Tree = tree;
        node->bConfigurationValue = copy[5];
        node->bNumInterfaces = copy[4];
        // Selecting value 0 would put the device back in its address state:
        // every interface selection after it fails.
        if (node->bConfigurationValue == 0) *status = STATUS_UNSUCCESSFUL;
        // Whether remote wake is used follows the configuration selected,
        // not the last one built; here only the capability is noted.
        if (extension->AllowRemoteWakeup != 0 && (copy[7] & USB_CONFIG_REMOTE_WAKEUP) != 0)
            extension->RemoteWakeCapable = 1;
        PUSB_INTERFACE_DESCRIPTOR previous = NULL;
        for (ULONG index = 0; index < node->bNumInterfaces && NT_SUCCESS(*status); ++index) {
            PUSB_INTERFACE_DESCRIPTOR d = VORNUSB_FindInterfaceDescriptor(node->Descriptor, previous, -1, 0);
            if (d == NULL) {
                *status = STATUS_UNSUCCESSFUL;
                break;
            }
            VORNUSB_INTERFACE_NODE *interfaceNode =
                VORNUSB_BuildInterfaceNode(device, d->bInterfaceNumber, index, node, status);
            if (interfaceNode == NULL) break;
            VORNUSB_AppendListNode((PVOID *)&node->Interfaces, interfaceNode);
            previous = d;
        }
        // More interfaces than the header announces.
        if (NT_SUCCESS(*status) && VORNUSB_FindInterfaceDescriptor(node->Descriptor, previous, -1, 0) != NULL)
            *status = STATUS_UNSUCCESSFUL;
    }
    if (!NT_SUCCESS(*status)) {
        VORNUSB_FreeConfigurationNode(device, node);
        ExFreePool(node);
        return NULL;
    }
    return node;
}

VORNUSB_CONFIG_TREE *VORNUSB_BuildConfigurationTree(PDEVICE_OBJECT device, VORNUSB_DEVICE_EXTENSION *extension,
                                                    NTSTATUS *status) {
    VORNUSB_CONFIG_TREE *tree = AllocateZeroed<VORNUSB_CONFIG_TREE>();
    if (tree == NULL) {
        *status = STATUS_INSUFFICIENT_RESOURCES;
        return NULL;
    }
    *status = VORNUSB_ReadDeviceDescriptor(device);
    if (!NT_SUCCESS(*status)) {
        ExFreePool(tree);
        return NULL;
    }
    tree->DeviceDescriptor = extension->DeviceDescriptor;
    tree->DeviceObject = device;
    tree->NumberOfConfigurations = extension->DeviceDescriptor->bNumConfigurations;
    for (ULONG number = 1; number <= tree->NumberOfConfigurations; ++number) {
        VORNUSB_CONFIGURATION_NODE *node = VORNUSB_BuildConfigurationNode(device, extension, number, tree, status);
        if (node == NULL) break;
        VORNUSB_AppendListNode((PVOID *)&tree->Configurations, node);
    }
    if (!NT_SUCCESS(*status)) {
        VORNUSB_FreeConfigurationNodes(device, tree);
        ExFreePool(tree);
        return NULL;
    }
    return tree;
}
