// The function list: the interfaces of the selected configuration turned
// into VORNBUS_FUNCTION records, one tree of two levels under a root record.
// Interfaces that belong together (an association, an audio collection, a
// CDC union, a WHCM collection) are merged into one top-level function; an
// MCPC interface is expanded into one record per link and mode it offers.
// Every top-level record that is not disabled later becomes a child device.
//
// Everything here reads descriptors that came from the device: each length
// is checked before the bytes behind it are read, and no count taken from a
// descriptor reaches beyond it.
#pragma once

#include "framework/framework.h"

#include "bus/device/bus_context.h"

#define VORNBUS_FUNCTION_PLAIN 0u
#define VORNBUS_FUNCTION_COMMUNICATIONS 1u
#define VORNBUS_FUNCTION_AUDIO 2u

// The MCPC interface subclass and its two link-list descriptor subtypes.
#define VORNBUS_MCPC_SUBCLASS 0x88
#define VORNBUS_MCPC_LINK0_LIST 0x11
#define VORNBUS_MCPC_LINK1_LIST 0x12
#define VORNBUS_MCPC_NONE 0xFF

// Class-specific descriptors read by the merge passes.
#define VORNBUS_CS_INTERFACE 0x24
#define VORNBUS_CDC_UNION_SUBTYPE 6
#define VORNBUS_AUDIO_HEADER_SUBTYPE 1
#define VORNBUS_INTERFACE_ASSOCIATION_TYPE 11

struct _VORNBUS_FUNCTION {
    ULONG Type;
    VORNBUS_FUNCTION *Parent;
    VORNBUS_FUNCTION *FirstMember;
    VORNBUS_FUNCTION *Next;
    VORNBUS_FUNCTION *Prev;
    VORNBUS_FUNCTION *AllNext;
    VORNBUS_FUNCTION *AllPrev;
    BOOLEAN Disabled;
    BOOLEAN NoDisplay;
    BOOLEAN Started;
    VORNUSB_INTERFACE_NODE *InterfaceNode;
    PDEVICE_OBJECT ChildDevice;
    UNICODE_STRING DeviceId;
    UNICODE_STRING HardwareIds;
    UNICODE_STRING CompatibleIds;
    WCHAR *DeviceIdTemplate;
    WCHAR *HardwareIdTemplate;
    WCHAR *CompatibleIdTemplate;
    void *ChildConfiguration;
    UCHAR Class;
    UCHAR SubClass;
    UCHAR Protocol;
    UCHAR StringIndex;
    PUSB_INTERFACE_ASSOCIATION_DESCRIPTOR Iad;
    // The child's idle and wait-wake fields.
    PUSB_IDLE_CALLBACK_INFO ChildIdleCallbackInfo;
    PIRP ChildIdleIrp;
    LONG ChildIdleBusy;
    KSPIN_LOCK ChildIdleLock;
    ULONG ChildIdleState;
    PIRP ChildWaitWakeIrp;
    LONG ChildWaitWakeHeld;
    BOOLEAN IsMtp;
    PIRP ParkedPowerIrp;
    ULONG Link;  // 256 or more: no link
    ULONG Mode;  // 256 or more: no mode
    LONG Link0Index;
    LONG Link1Index;
    BOOLEAN IsMcpcMode;
    BOOLEAN IsMcpcPrimary;
    // What the child counts for in the bus context's counters: StartedChildren
    // (else UnstartedChildren), and FreshChildren. Each counter moves only
    // with its flag, so every change is undone exactly once.
    BOOLEAN ChildCountedStarted;
    BOOLEAN ChildCountedFresh;
    // The PnP manager holds the child and still owes it a remove: set when
    // the child is created or started, cleared by its remove. The bus's
    // teardown must not delete such a child.
    BOOLEAN ChildRemoveOwed;
};

typedef struct _VORNBUS_MCPC_INTERFACE {
    KSPIN_LOCK SpinLock;
    VORNBUS_FUNCTION *Owner;
    ULONG LinkState;
    VORNUSB_INTERFACE_NODE *InterfaceNode;
    UCHAR CurrentLink;
    UCHAR CurrentMode;
    UCHAR InitialLink;
    UCHAR InitialMode;
    UCHAR Link0Count;
    UCHAR Link1Count;
    BOOLEAN Valid;
    BOOLEAN ChildPerMode;
    BOOLEAN ChildPerModeAtGrouping;
    BOOLEAN ChildPerModeValue;
    BOOLEAN Overridden;
    PUCHAR Link0Descriptor;
    PUCHAR Link1Descriptor;
} VORNBUS_MCPC_INTERFACE;

// ---- the list ----
// The root of the list for `configuration`, or null with *status set (the
// caller sets STATUS_SUCCESS first).
VORNBUS_FUNCTION *VORNBUS_BuildFunctionList(NTSTATUS *status, VORNUSB_CONFIGURATION_NODE *configuration);
void VORNBUS_FreeFunctionList(VORNBUS_FUNCTION *root);
// Makes `member` a member of `target`; nothing when either is null, both are
// the same record, or they do not share a Parent.
void VORNBUS_MoveInterface(VORNBUS_FUNCTION *target, VORNBUS_FUNCTION *member);

// A zeroed record for an interface (null: the root) with the class triple
// and string index of its interface descriptor, in no ring yet; null when
// the pool has none.
VORNBUS_FUNCTION *VORNBUS_NewFunctionRecord(VORNUSB_INTERFACE_NODE *interfaceNode, VORNBUS_FUNCTION *root);
// Appends a record to the all-records ring and to the root's members.
void VORNBUS_LinkTopLevel(VORNBUS_FUNCTION *root, VORNBUS_FUNCTION *record);

// ---- MCPC ----
// Expands an MCPC interface into its link/mode records. The list walk's
// iterator is left where it was: the union's subordinates are skipped by the
// walk (VORNBUS_McpcSubordinates), not jumped over.
NTSTATUS VORNBUS_GroupMcpcFunctions(VORNUSB_CONFIGURATION_NODE *configuration, VORNUSB_INTERFACE_NODE **iterator,
                                    VORNBUS_FUNCTION *root, VORNBUS_FUNCTION *record);
NTSTATUS VORNBUS_ChooseMcpcStartMode(PDEVICE_OBJECT bus, VORNBUS_MCPC_INTERFACE *mcpc);
// The entries of an MCPC link-list descriptor: max(bLength - 4, 0).
ULONG VORNBUS_McpcListLength(const UCHAR *descriptor);

// The MCPC interface's union, as grouping uses it: its distinct subordinate
// interface numbers, other than the MCPC interface's own, in union order,
// into `numbers` (room for 256). None when the record has an association or
// the interface has no union of bLength >= 4.
ULONG VORNBUS_McpcSubordinates(VORNUSB_CONFIGURATION_NODE *configuration, VORNUSB_INTERFACE_NODE *mcpc,
                               const VORNBUS_FUNCTION *record, UCHAR *numbers);

// ---- merge passes (the root's members, in ring order) ----
void VORNBUS_MergeAssociations(VORNBUS_FUNCTION *root);
void VORNBUS_MergeAudioCollections(VORNBUS_FUNCTION *root, PUSB_CONFIGURATION_DESCRIPTOR copy);
void VORNBUS_MergeCdcUnions(VORNBUS_FUNCTION *root, VORNUSB_CONFIGURATION_NODE *configuration);
void VORNBUS_MergeWhcmCollections(VORNBUS_FUNCTION *root, PUSB_CONFIGURATION_DESCRIPTOR copy);
// The first top-level record whose interface has bInterfaceNumber `number`.
VORNBUS_FUNCTION *VORNBUS_FindTopLevelRecord(VORNBUS_FUNCTION *root, ULONG number);

// ---- helpers ----
// The first descriptor after `start` of `type` (-1: any) with bLength >= 3
// and `subtype`; the search ends at the next interface descriptor.
PUSB_COMMON_DESCRIPTOR VORNBUS_FindClassDescriptor(PUSB_CONFIGURATION_DESCRIPTOR configuration, PVOID start,
                                                   LONG type, LONG subtype);
// The interface node with that number in `configuration` (null: the bus
// device's selected configuration), or null.
VORNUSB_INTERFACE_NODE *VORNBUS_FindInterfaceNode(PDEVICE_OBJECT bus, VORNUSB_CONFIGURATION_NODE *configuration,
                                                  ULONG number);
// The interface descriptor of an interface's alternate setting 0, or null.
PUSB_INTERFACE_DESCRIPTOR VORNBUS_InterfaceDescriptorOf(const VORNBUS_FUNCTION *record);
