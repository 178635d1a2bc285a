// The configuration-descriptor tree: the device descriptor, and for each
// configuration a rewritten copy of its descriptor with nodes for its
// interfaces, alternate settings and endpoints; the descriptor walkers; and
// the string-descriptor reader.
//
// Everything here comes from the device, so every length is checked before
// a field behind it is read: a broken device gets a failed build, never a
// read or write outside a block.
#pragma once

#include "km/km.h"

#include "framework/device/device_extension.h"

typedef struct _VORNUSB_CONFIGURATION_NODE VORNUSB_CONFIGURATION_NODE;
typedef struct _VORNUSB_INTERFACE_NODE VORNUSB_INTERFACE_NODE;
typedef struct _VORNUSB_ALTERNATE_NODE VORNUSB_ALTERNATE_NODE;
typedef struct _VORNUSB_ENDPOINT_NODE VORNUSB_ENDPOINT_NODE;

// Lists are circular and doubly linked through the first two pointers of
// their nodes; a list is its head pointer, NULL while empty.
typedef struct _VORNUSB_LIST_LINKS {
    struct _VORNUSB_LIST_LINKS *Next;
    struct _VORNUSB_LIST_LINKS *Previous;
} VORNUSB_LIST_LINKS;

struct _VORNUSB_CONFIG_TREE {
    PUSB_DEVICE_DESCRIPTOR DeviceDescriptor;  // the extension's copy
    UCHAR NumberOfConfigurations;
    VORNUSB_CONFIGURATION_NODE *SelectedConfiguration;
    VORNUSB_CONFIGURATION_NODE *Configurations;  // in configuration-number order
    PDEVICE_OBJECT DeviceObject;
};

struct _VORNUSB_CONFIGURATION_NODE {
    VORNUSB_CONFIGURATION_NODE *Next;
    VORNUSB_CONFIGURATION_NODE *Previous;
    VORNUSB_CONFIG_TREE *Tree;
    PUSB_CONFIGURATION_DESCRIPTOR Descriptor;  // the rewritten copy; every node below points into it
    ULONG bConfigurationValue;
    ULONG bNumInterfaces;  // fake interfaces included
    VORNUSB_INTERFACE_NODE *SelectedInterface;
    PURB SelectRequest;  // kept select-configuration request, or NULL
    VORNUSB_INTERFACE_NODE *Interfaces;
};

struct _VORNUSB_INTERFACE_NODE {
    VORNUSB_INTERFACE_NODE *Next;
    VORNUSB_INTERFACE_NODE *Previous;
    VORNUSB_CONFIGURATION_NODE *Configuration;
    ULONG bInterfaceNumber;
    ULONG Index;
    ULONG AlternateCount;
    BOOLEAN Fake;
    VORNUSB_ALTERNATE_NODE *SelectedAlternate;
    VORNUSB_ALTERNATE_NODE *Alternates;  // ascending bAlternateSetting, head is 0
    PVOID FunctionContext;               // pool; freed with the node when set
};

struct _VORNUSB_ALTERNATE_NODE {
    VORNUSB_ALTERNATE_NODE *Next;
    VORNUSB_ALTERNATE_NODE *Previous;
    VORNUSB_INTERFACE_NODE *Interface;
    PUSBD_INTERFACE_INFORMATION SavedInterfaceInformation;  // QXgp, or NULL
    PUSB_INTERFACE_DESCRIPTOR InterfaceDescriptor;
    ULONG bAlternateSetting;
    ULONG bNumEndpoints;
    VORNUSB_ENDPOINT_NODE *Endpoints;
};

struct _VORNUSB_ENDPOINT_NODE {
    VORNUSB_ENDPOINT_NODE *Next;
    VORNUSB_ENDPOINT_NODE *Previous;
    VORNUSB_ALTERNATE_NODE *Alternate;
    PUSB_ENDPOINT_DESCRIPTOR EndpointDescriptor;
    ULONG Index;
    PUSBD_PIPE_INFORMATION PipeInformation;  // own block
    ULONG MaximumTransferSize;
};

// Class, subclass and protocol of a fake interface: the letters "FAK".
#define VORNUSB_FAKE_INTERFACE_CLASS 0x46
#define VORNUSB_FAKE_INTERFACE_SUBCLASS 0x41
#define VORNUSB_FAKE_INTERFACE_PROTOCOL 0x4B

// ---- building (PASSIVE_LEVEL) ----
// One GET_DESCRIPTOR_FROM_DEVICE into `buffer`, sent with stall recovery;
// *transferred is what the stack reported (0 on failure, never more than
// `length`).
NTSTATUS VORNUSB_RequestDescriptor(PDEVICE_OBJECT device, UCHAR type, UCHAR index, USHORT language, PVOID buffer,
                                   ULONG length, PULONG transferred);
VORNUSB_CONFIG_TREE *VORNUSB_BuildConfigurationTree(PDEVICE_OBJECT device, VORNUSB_DEVICE_EXTENSION *extension,
                                                    NTSTATUS *status);
NTSTATUS VORNUSB_ReadDeviceDescriptor(PDEVICE_OBJECT device);
VORNUSB_CONFIGURATION_NODE *VORNUSB_BuildConfigurationNode(PDEVICE_OBJECT device, VORNUSB_DEVICE_EXTENSION *extension,
                                                           ULONG configurationNumber, VORNUSB_CONFIG_TREE *tree,
                                                           NTSTATUS *status);
NTSTATUS VORNUSB_ReadConfigurationDescriptor(PDEVICE_OBJECT device, ULONG configurationNumber,
                                             PUSB_CONFIGURATION_DESCRIPTOR *copy);
NTSTATUS VORNUSB_RewriteConfigurationDescriptor(PUSB_CONFIGURATION_DESCRIPTOR *copy,
                                                VORNUSB_DEVICE_EXTENSION *extension,
                                                PUSB_CONFIGURATION_DESCRIPTOR descriptor,
                                                BOOLEAN fakeMissingInterfaces);
// Appends `descriptor` (bLength bytes) at *position, growing the block when
// needed; while the copy is built its wTotalLength holds the block size.
NTSTATUS VORNUSB_AppendDescriptor(PUSB_CONFIGURATION_DESCRIPTOR *copy, ULONG *position,
                                  const USB_COMMON_DESCRIPTOR *descriptor);
VORNUSB_INTERFACE_NODE *VORNUSB_BuildInterfaceNode(PDEVICE_OBJECT device, ULONG bInterfaceNumber, ULONG index,
                                                   VORNUSB_CONFIGURATION_NODE *configuration, NTSTATUS *status);
VORNUSB_ALTERNATE_NODE *VORNUSB_BuildAlternateNode(PDEVICE_OBJECT device, VORNUSB_INTERFACE_NODE *interfaceNode,
                                                   PUSB_INTERFACE_DESCRIPTOR descriptor, NTSTATUS *status);

// ---- freeing ----
// Every configuration node of the tree; the tree block stays with its owner.
void VORNUSB_FreeConfigurationNodes(PDEVICE_OBJECT device, VORNUSB_CONFIG_TREE *tree);
// One node's children and owned blocks; the caller frees the node.
void VORNUSB_FreeConfigurationNode(PDEVICE_OBJECT device, VORNUSB_CONFIGURATION_NODE *node);
void VORNUSB_FreeInterfaceNode(PDEVICE_OBJECT device, VORNUSB_INTERFACE_NODE *node);
void VORNUSB_FreeAlternateNode(PDEVICE_OBJECT device, VORNUSB_ALTERNATE_NODE *node);
// Unlinks and returns the head node of a list, or NULL.
PVOID VORNUSB_RemoveListHead(PVOID *head);
// Appends a node (whose first two pointers are its links) at the tail.
void VORNUSB_AppendListNode(PVOID *head, PVOID node);
// The extension's tree, nodes and block, for teardown; ConfigTree is cleared.
void VORNUSB_FreeConfigurationTree(PDEVICE_OBJECT device, VORNUSB_DEVICE_EXTENSION *extension);

// ---- walkers (any IRQL, no allocation) ----
// Only descriptors lying wholly inside the block's wTotalLength are returned.
PUSB_COMMON_DESCRIPTOR VORNUSB_NextDescriptor(PUSB_CONFIGURATION_DESCRIPTOR configuration, PVOID current, LONG type);
PUSB_INTERFACE_DESCRIPTOR VORNUSB_FindInterfaceDescriptor(PUSB_CONFIGURATION_DESCRIPTOR configuration, PVOID start,
                                                          LONG bInterfaceNumber, LONG bAlternateSetting);
PUSB_COMMON_DESCRIPTOR VORNUSB_FindClassDescriptor(PUSB_CONFIGURATION_DESCRIPTOR configuration, PVOID start, LONG type,
                                                   LONG subtype);

// ---- string descriptors (PASSIVE_LEVEL) ----
#define VORNUSB_STRING_BLOCK_SIZE 255u
NTSTATUS VORNUSB_RequestStringDescriptor(PDEVICE_OBJECT device, UCHAR index, USHORT language, PVOID buffer,
                                         PULONG transferred);
// A 255-byte block holding the string descriptor (the caller frees it), or
// NULL with *status (when given) telling why.
PUSB_STRING_DESCRIPTOR VORNUSB_ReadStringDescriptor(NTSTATUS *status, PDEVICE_OBJECT device, UCHAR index,
                                                    ULONG language);

// The system version code the rewrite keys on (0 without a driver context).
ULONG VORNUSB_SystemVersionOf(VORNUSB_DEVICE_EXTENSION *extension);
