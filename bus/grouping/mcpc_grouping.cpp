// An MCPC interface (subclass 0x88) expanded into one record per link and
// mode of its two link lists, with disabled records of its data interfaces
// for each, and its VORNBUS_MCPC_INTERFACE with the start choice.
#include "bus/grouping/function_list.h"

namespace {

const UCHAR *ModeList(const UCHAR *descriptor) { return descriptor + 4; }

// Link/mode entry `index` of one list, with the data-interface records that
// go with it. The first entry of the interface reuses `primary`.
NTSTATUS AddModeRecord(VORNBUS_FUNCTION *root, VORNBUS_FUNCTION *primary, BOOLEAN reusePrimary,
                       VORNUSB_CONFIGURATION_NODE *configuration, VORNUSB_INTERFACE_NODE *mcpc, ULONG link,
                       ULONG index, UCHAR mode, const UCHAR *subordinates, ULONG subordinateCount,
                       BOOLEAN childPerMode) {
    VORNBUS_FUNCTION *record = primary;
    if (!reusePrimary) {
        record = VORNBUS_NewFunctionRecord(mcpc, root);
        if (record == NULL) return STATUS_INSUFFICIENT_RESOURCES;
        record->Disabled = childPerMode ? FALSE : TRUE;
    }
    record->Link = link;
    record->Mode = mode;
    record->Link0Index = link == 0 ? (LONG)index : -1;
    record->Link1Index = link == 1 ? (LONG)index : -1;
    record->IsMcpcMode = TRUE;
    VORNBUS_LinkTopLevel(root, record);
    for (ULONG k = 0; k < subordinateCount; ++k) {
        VORNUSB_INTERFACE_NODE *node = VORNBUS_FindInterfaceNode(NULL, configuration, subordinates[k]);
        if (node == NULL) continue;
        for (ULONG a = 0; a < node->AlternateCount; ++a) {
            VORNBUS_FUNCTION *data = VORNBUS_NewFunctionRecord(node, root);
            if (data == NULL) return STATUS_INSUFFICIENT_RESOURCES;
            data->Disabled = TRUE;
            VORNBUS_LinkTopLevel(root, data);
        }
    }
    return STATUS_SUCCESS;
}

// The top-level records of the interface, walking the ring from `from`.
void DisableRecordsOf(VORNBUS_FUNCTION *from, VORNUSB_INTERFACE_NODE *mcpc) {
    VORNBUS_FUNCTION *r = from;
    do {
        if (r->InterfaceNode == mcpc) r->Disabled = TRUE;
        r = r->Next;
    } while (r != from);
}

}  // namespace

ULONG VORNBUS_McpcListLength(const UCHAR *descriptor) {
    if (descriptor == NULL || descriptor[0] <= 4) return 0;
    return (ULONG)descriptor[0] - 4;
}

ULONG VORNBUS_McpcSubordinates(VORNUSB_CONFIGURATION_NODE *configuration, VORNUSB_INTERFACE_NODE *mcpc,
                               const VORNBUS_FUNCTION *record, UCHAR *numbers) {
    if (record == NULL || record->Iad != NULL || mcpc == NULL || mcpc->Alternates == NULL) return 0;
    PUSB_COMMON_DESCRIPTOR u = VORNBUS_FindClassDescriptor(configuration->Descriptor, mcpc->Alternates->InterfaceDescriptor,
                                                           VORNBUS_CS_INTERFACE, VORNBUS_CDC_UNION_SUBTYPE);
    if (u == NULL || u->bLength < 4) return 0;
    // A union that repeats an interface, or names the MCPC interface itself,
    // would multiply the records made per link/mode entry.
    BOOLEAN seen[256];
    RtlZeroMemory(seen, sizeof seen);
    ULONG count = 0;
    const UCHAR *b = (const UCHAR *)u;
    for (ULONG k = 4; k < u->bLength; ++k) {
        if (b[k] == mcpc->bInterfaceNumber || seen[b[k]]) continue;
        seen[b[k]] = TRUE;
        numbers[count++] = b[k];
    }
    return count;
}

NTSTATUS VORNBUS_GroupMcpcFunctions(VORNUSB_CONFIGURATION_NODE *configuration, VORNUSB_INTERFACE_NODE **iterator,
                                    VORNBUS_FUNCTION *root, VORNBUS_FUNCTION *record) {
    VORNUSB_INTERFACE_NODE *mcpc = record != NULL ? record->InterfaceNode : (iterator != NULL ? *iterator : NULL);
    PDEVICE_OBJECT bus = configuration != NULL && configuration->Tree != NULL ? configuration->Tree->DeviceObject : NULL;
    VORNBUS_BUS_CONTEXT *context = VORNBUS_ContextOf(bus);
    if (context == NULL || configuration->Descriptor == NULL || mcpc == NULL || mcpc->Alternates == NULL ||
        record == NULL || root == NULL) {
        if (record != NULL) ExFreePool(record);
        return STATUS_UNSUCCESSFUL;
    }
    PUSB_CONFIGURATION_DESCRIPTOR copy = configuration->Descriptor;
    PUSB_INTERFACE_DESCRIPTOR descriptor = mcpc->Alternates->InterfaceDescriptor;
    // Cleared first, so a record on the node after this call is this build's.
    if (mcpc->FunctionContext != NULL) ExFreePool(mcpc->FunctionContext);
    mcpc->FunctionContext = NULL;

    if (record->Iad == NULL) {
        PUSB_COMMON_DESCRIPTOR u = VORNBUS_FindClassDescriptor(copy, descriptor, VORNBUS_CS_INTERFACE,
                                                               VORNBUS_CDC_UNION_SUBTYPE);
        if (u != NULL && u->bLength >= 4) {
            for (ULONG k = 4; k < u->bLength; ++k) {
                if (VORNBUS_FindInterfaceNode(bus, configuration, ((const UCHAR *)u)[k]) == NULL) {
                    ExFreePool(record);
                    return STATUS_UNSUCCESSFUL;
                }
            }
        }
    }
    UCHAR subordinates[256];
    const ULONG subordinateCount = VORNBUS_McpcSubordinates(configuration, mcpc, record, subordinates);

    const UCHAR *lists[2] = {
        (const UCHAR *)VORNBUS_FindClassDescriptor(copy, descriptor, -1, VORNBUS_MCPC_LINK0_LIST),
        (const UCHAR *)VORNBUS_FindClassDescriptor(copy, descriptor, -1, VORNBUS_MCPC_LINK1_LIST),
    };
    const ULONG counts[2] = {VORNBUS_McpcListLength(lists[0]), VORNBUS_McpcListLength(lists[1])};
    // Neither list offers a mode: no function, and the record is in no ring yet.
    if (counts[0] + counts[1] == 0) {
        ExFreePool(record);
        return STATUS_UNSUCCESSFUL;
    }
    record->IsMcpcPrimary = TRUE;
    const BOOLEAN childPerMode = context->EnableChildPerTAMode != 0;
    BOOLEAN primaryUsed = FALSE;
    for (ULONG link = 0; link < 2; ++link) {
        for (ULONG i = 0; i < counts[link]; ++i) {
            NTSTATUS status = AddModeRecord(root, record, !primaryUsed, configuration, mcpc, link, i,
                                            ModeList(lists[link])[i], subordinates, subordinateCount, childPerMode);
            primaryUsed = TRUE;
            if (!NT_SUCCESS(status)) return status;
        }
    }

    VORNBUS_MCPC_INTERFACE *info = (VORNBUS_MCPC_INTERFACE *)ExAllocatePoolWithTag(
        NonPagedPool, sizeof(VORNBUS_MCPC_INTERFACE), VORNUSB_TAG_GENERAL);
    if (info == NULL) return STATUS_INSUFFICIENT_RESOURCES;
    RtlZeroMemory(info, sizeof *info);
    KeInitializeSpinLock(&info->SpinLock);
    info->InterfaceNode = mcpc;
    info->Link0Count = (UCHAR)counts[0];
    info->Link1Count = (UCHAR)counts[1];
    info->Link0Descriptor = (PUCHAR)lists[0];
    info->Link1Descriptor = (PUCHAR)lists[1];
    mcpc->FunctionContext = info;

    NTSTATUS status = VORNBUS_ChooseMcpcStartMode(bus, info);
    if (!NT_SUCCESS(status)) {
        DisableRecordsOf(record, mcpc);
    } else {
        info->Valid = TRUE;
        if (childPerMode) {
            info->ChildPerMode = info->ChildPerModeAtGrouping = TRUE;
            info->CurrentLink = info->CurrentMode = VORNBUS_MCPC_NONE;
        } else {
            info->CurrentLink = info->InitialLink;
            info->CurrentMode = info->InitialMode;
            info->Owner = record;
        }
    }
    return status;
}

NTSTATUS VORNBUS_ChooseMcpcStartMode(PDEVICE_OBJECT bus, VORNBUS_MCPC_INTERFACE *mcpc) {
    UNREFERENCED_PARAMETER(bus);
    if (mcpc == NULL) return STATUS_INVALID_PARAMETER;
    const UCHAR *lists[2] = {mcpc->Link0Descriptor, mcpc->Link1Descriptor};
    const ULONG counts[2] = {mcpc->Link0Count, mcpc->Link1Count};
    // Candidate k: link-0 entries first, then link-1 entries.
    const ULONG total = counts[0] + counts[1];
    auto linkOf = [&](ULONG k) { return k < counts[0] ? 0u : 1u; };
    auto modeOf = [&](ULONG k) { return ModeList(lists[linkOf(k)])[k < counts[0] ? k : k - counts[0]]; };
    if (total == 0 || modeOf(0) == VORNBUS_MCPC_NONE) {
        mcpc->InitialMode = VORNBUS_MCPC_NONE;
        return STATUS_UNSUCCESSFUL;
    }
    ULONG choice = 0;
    VORNUSB_INTERFACE_NODE *self = mcpc->InterfaceNode;
    VORNUSB_CONFIGURATION_NODE *configuration = self != NULL ? self->Configuration : NULL;
    if (configuration != NULL) {
        for (VORNUSB_INTERFACE_NODE *i = configuration->Interfaces; i != NULL;
             i = VORNUSB_NextInList(configuration->Interfaces, i)) {
            const VORNBUS_MCPC_INTERFACE *other = (const VORNBUS_MCPC_INTERFACE *)i->FunctionContext;
            if (i == self || other == NULL || other->InitialMode != modeOf(0)) continue;
            if (total > 1) choice = 1;
            break;
        }
    }
    mcpc->InitialLink = (UCHAR)linkOf(choice);
    mcpc->InitialMode = modeOf(choice);
    return STATUS_SUCCESS;
}
