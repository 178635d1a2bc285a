// The active scenario of the Scenarios tree applied to the function list:
// identifier templates read per interface, interface flags, MCPC link and
// mode, interfaces joined to a function, and the built-in templates where
// the scenario gave none.
#include "bus/scenario/scenario_ids.h"

#include "bus/scenario/id_templates.h"
#include "bus/scenario/scenario_values.h"

namespace {

const WCHAR kMtpPrefix[] = KM_WTEXT("USB\\MS_COMP_MTP");
// The array holds 16 characters with its terminator; leaving that out gives 15, so a longer
// identifier that starts with the prefix still matches.
const ULONG kMtpPrefixChars = sizeof kMtpPrefix / sizeof kMtpPrefix[0] - 1;

const UCHAR kWhcmSubClass = 8;

// A function without an interface node yields 0, so its paths name the same ifc_00 subkey as those
// of interface 0.
ULONG InterfaceNumberOf(const VORNBUS_FUNCTION *function) {
    return function->InterfaceNode != NULL ? function->InterfaceNode->bInterfaceNumber : 0;
}

// "Scenarios\Scenario_<n>\ifc_<xx>\<name>" into the reused path.
NTSTATUS InterfacePath(UNICODE_STRING *path, ULONG scenario, const VORNBUS_FUNCTION *function, const WCHAR *name) {
    // Resetting Length and keeping the buffer lets storage grown for an earlier path be used
    // again. For scenario 2, interface 10 and the name link, the result is
    // Scenarios\Scenario_2\ifc_0a\link.
    path->Length = 0;
    return VORNUSB_FormatStringWith(path, TRUE, KM_WTEXT("Scenarios\\Scenario_%u\\ifc_%02x\\%ls"), scenario,
                                    InterfaceNumberOf(function), name);
}

// The path must be NUL-terminated, because only its Buffer is passed on and the reader scans to
// the NUL. On failure *value keeps what the caller put there, which then serves as the default.
NTSTATUS ReadDword(PDEVICE_OBJECT pdo, const UNICODE_STRING *path, ULONG *value) {
    return VORNBUS_ReadScenarioDword(pdo, PLUGPLAY_REGKEY_DRIVER, path->Buffer, value);
}

// Null unless the interface has the MCPC subclass. The check has to come before the cast, since
// FunctionContext is taken for a VORNBUS_MCPC_INTERFACE only under that subclass.
VORNBUS_MCPC_INTERFACE *McpcOf(const VORNBUS_FUNCTION *function) {
    const PUSB_INTERFACE_DESCRIPTOR d = VORNBUS_InterfaceDescriptorOf(function);
    if (d == NULL || d->bInterfaceSubClass != VORNBUS_MCPC_SUBCLASS) return NULL;
    return (VORNBUS_MCPC_INTERFACE *)function->InterfaceNode->FunctionContext;
}

BOOLEAN HasMtpPrefix(const WCHAR *text) {
    // A shorter value is no match, and is not read past its end.
    ULONG chars = 0;
    while (chars < kMtpPrefixChars && text[chars] != 0) ++chars;
    if (chars < kMtpPrefixChars) return FALSE;
    // RtlCompareMemory returns the number of equal leading bytes, so a match is 30 bytes for the
    // 15 characters. The comparison is case-sensitive.
    return RtlCompareMemory(text, kMtpPrefix, kMtpPrefixChars * sizeof(WCHAR)) == kMtpPrefixChars * sizeof(WCHAR);
}

// The interface's own "EnableChildPerTAMode" over the bus-wide one.
void ApplyChildPerMode(VORNBUS_FUNCTION *function, VORNBUS_MCPC_INTERFACE *mcpc, ULONG value) {
    // Both flags follow the value, but owner, link and mode change only when the value differs
    // from ChildPerModeAtGrouping, and Overridden marks that case. Values other than 0 and 1 leave
    // everything as it was.
    if (value == 1) {
        mcpc->ChildPerModeValue = mcpc->ChildPerMode = TRUE;
        if (!mcpc->ChildPerModeAtGrouping) {
            mcpc->Owner = NULL;
            mcpc->CurrentLink = mcpc->CurrentMode = VORNBUS_MCPC_NONE;
            mcpc->Overridden = TRUE;
            function->Disabled = FALSE;
        }
    } else if (value == 0) {
        mcpc->ChildPerModeValue = mcpc->ChildPerMode = FALSE;
        if (mcpc->ChildPerModeAtGrouping) {
            mcpc->Overridden = TRUE;
            // Back to a single child: only the primary function of a valid interface takes
            // ownership and starts from the initial link and mode. Otherwise the function is
            // disabled.
            if (function->IsMcpcPrimary && mcpc->Valid) {
                mcpc->Owner = function;
                function->Disabled = FALSE;
                mcpc->CurrentLink = mcpc->InitialLink;
                mcpc->CurrentMode = mcpc->InitialMode;
            } else {
                function->Disabled = TRUE;
            }
        }
    }
}

}  // namespace

// Refills the three template slots from the scenario. A path failure returns at once, and the
// slots not yet reached keep their earlier templates; a failed read only leaves its slot null, for
// VORNBUS_CopyTemplate to fill later.
NTSTATUS VORNBUS_ReadIdOverrides(VORNBUS_FUNCTION *function, PDEVICE_OBJECT pdo, ULONG scenario,
                                 UNICODE_STRING *path) {
    struct Slot {
        const WCHAR *Name;
        WCHAR **Template;
    };
    // The value names are shifted against the fields: HardwareId feeds the device identifier,
    // HardwareIdList the hardware identifiers.
    const Slot slots[] = {{KM_WTEXT("HardwareId"), &function->DeviceIdTemplate},
                          {KM_WTEXT("HardwareIdList"), &function->HardwareIdTemplate},
                          {KM_WTEXT("CompatibleIdList"), &function->CompatibleIdTemplate}};
    for (const Slot &slot : slots) {
        NTSTATUS status = InterfacePath(path, scenario, function, slot.Name);
        if (!NT_SUCCESS(status)) return status;
        // The slot owns its pool block, so an earlier template is freed before the pointer is
        // overwritten.
        if (*slot.Template != NULL) ExFreePool(*slot.Template);
        *slot.Template = NULL;
        // Missing or unreadable (not a REG_SZ, empty): the built-in applies.
        VORNBUS_ReadScenarioString(pdo, PLUGPLAY_REGKEY_DRIVER, path->Buffer, slot.Template);
        // Only the hardware identifier template is tested, and IsMtp is set but not cleared, so a
        // function already marked keeps the mark.
        if (slot.Template == &function->HardwareIdTemplate && *slot.Template != NULL &&
            HasMtpPrefix(*slot.Template))
            function->IsMtp = TRUE;
    }
    return STATUS_SUCCESS;
}

// Must run before VORNBUS_ReadMcpcLinkMode, which uses the child-per-mode flags set here to decide
// whether link and mode are read.
NTSTATUS VORNBUS_ReadInterfaceFlags(VORNBUS_FUNCTION *function, PDEVICE_OBJECT pdo, ULONG scenario,
                                    UNICODE_STRING *path) {
    if (function->InterfaceNode == NULL) return STATUS_UNSUCCESSFUL;
    BOOLEAN disableOff = TRUE;  // "DisableIfc" absent, unreadable or 0
    if (NT_SUCCESS(InterfacePath(path, scenario, function, KM_WTEXT("DisableIfc")))) {
        ULONG disable = 0;
        NTSTATUS read = ReadDword(pdo, path, &disable);
        if (NT_SUCCESS(read)) {
            // Only 1 disables. A value such as 2 leaves Disabled alone but makes disableOff false,
            // so EnableChildPerTAMode is then not read.
            if (disable == 1) function->Disabled = TRUE;
            disableOff = disable == 0;
        } else if (read == STATUS_OBJECT_NAME_NOT_FOUND && function->InterfaceNode->Fake) {
            // Made up for a missing interface number: no child unless asked for.
            function->Disabled = TRUE;
        }
    }
    NTSTATUS status = InterfacePath(path, scenario, function, KM_WTEXT("NoDisplayInUI"));
    if (NT_SUCCESS(status)) {
        ULONG noDisplay = 0;
        status = ReadDword(pdo, path, &noDisplay);
        if (NT_SUCCESS(status)) function->NoDisplay = noDisplay != 0;
        else if (status == STATUS_OBJECT_NAME_NOT_FOUND) status = STATUS_SUCCESS;
    }
    VORNBUS_MCPC_INTERFACE *mcpc = McpcOf(function);
    // ApplyChildPerMode can clear Disabled, so an interface that DisableIfc turned off must not
    // get that far.
    if (!disableOff || mcpc == NULL) return status;
    status = InterfacePath(path, scenario, function, KM_WTEXT("EnableChildPerTAMode"));
    if (!NT_SUCCESS(status)) return status;
    ULONG perMode = 0;
    if (NT_SUCCESS(ReadDword(pdo, path, &perMode))) ApplyChildPerMode(function, mcpc, perMode);
    return STATUS_SUCCESS;
}

// Entries are numbered 0000, 0001 and so on. The first one that cannot be read ends the list as a
// success, so entries after a gap are not seen; only a path that cannot be formatted fails.
NTSTATUS VORNBUS_ReadAdditionalIfcs(VORNBUS_FUNCTION *function, PDEVICE_OBJECT pdo, ULONG scenario,
                                    UNICODE_STRING *path) {
    for (ULONG k = 0;; ++k) {
        path->Length = 0;
        NTSTATUS status = VORNUSB_FormatStringWith(path, TRUE, KM_WTEXT("Scenarios\\Scenario_%u\\ifc_%02x\\AdditionalIfcs\\%04u"),
                                                   scenario, InterfaceNumberOf(function), k);
        if (!NT_SUCCESS(status)) return status;
        ULONG number = 0;
        if (!NT_SUCCESS(ReadDword(pdo, path, &number))) return STATUS_SUCCESS;
        // Interface numbers are one byte; a larger value is skipped and the next entry is still
        // read.
        if (number < 256) VORNBUS_MoveInterface(function, VORNBUS_FindTopLevelRecord(function->Parent, number));
    }
}

// Passing the status through lets callers chain the three slots: after one failure the later slots
// are left untouched and that failure comes out at the end.
NTSTATUS VORNBUS_CopyTemplate(NTSTATUS previous, VORNBUS_FUNCTION *function, WCHAR **slot, const WCHAR *builtIn) {
    UNREFERENCED_PARAMETER(function);
    if (!NT_SUCCESS(previous)) return previous;
    if (*slot != NULL) return previous;
    UNICODE_STRING copy = {0, 0, NULL};
    // One NUL more than the text: the template ends in an empty entry.
    NTSTATUS status = VORNUSB_FormatStringWith(&copy, TRUE, KM_WTEXT("%ls%c"), builtIn, 0);
    if (!NT_SUCCESS(status)) {
        if (copy.Buffer != NULL) ExFreePool(copy.Buffer);
        return status;
    }
    *slot = copy.Buffer;
    return status;
}

NTSTATUS VORNBUS_ReadMcpcLinkMode(VORNBUS_FUNCTION *function, PDEVICE_OBJECT pdo, ULONG scenario,
                                  UNICODE_STRING *path) {
    NTSTATUS status = VORNBUS_ReadAdditionalIfcs(function, pdo, scenario, path);
    VORNBUS_MCPC_INTERFACE *mcpc = McpcOf(function);
    // With one child per mode, the function gets no single link and mode from the scenario, so the
    // two values are not read.
    const BOOLEAN perMode = mcpc != NULL && (mcpc->ChildPerMode || mcpc->ChildPerModeValue);
    if (!perMode && NT_SUCCESS(status)) {
        ULONG value = 0;
        if (NT_SUCCESS(InterfacePath(path, scenario, function, KM_WTEXT("link"))) &&
            NT_SUCCESS(ReadDword(pdo, path, &value)))
            function->Link = value;
        if (NT_SUCCESS(InterfacePath(path, scenario, function, KM_WTEXT("mode"))) &&
            NT_SUCCESS(ReadDword(pdo, path, &value)))
            function->Mode = value;
        // A missing value leaves the Link or Mode the function already had, so the range check
        // covers those as well. A mode of 256 disables the function, 255 does not.
        if (function->Link > 255 || function->Mode > 255) function->Disabled = TRUE;
    }
    status = VORNBUS_CopyTemplate(status, function, &function->DeviceIdTemplate, VORNBUS_McpcDeviceIdTemplate);
    status = VORNBUS_CopyTemplate(status, function, &function->HardwareIdTemplate, VORNBUS_McpcHardwareIdTemplate);
    return VORNBUS_CopyTemplate(status, function, &function->CompatibleIdTemplate, VORNBUS_McpcCompatibleIdTemplate);
}

NTSTATUS VORNBUS_ApplyDefaultTemplates(VORNBUS_FUNCTION *function, PDEVICE_OBJECT pdo, ULONG scenario,
                                       UNICODE_STRING *path) {
    NTSTATUS status = VORNBUS_ReadAdditionalIfcs(function, pdo, scenario, path);
    status = VORNBUS_CopyTemplate(status, function, &function->DeviceIdTemplate, VORNBUS_PlainDeviceIdTemplate);
    status = VORNBUS_CopyTemplate(status, function, &function->HardwareIdTemplate, VORNBUS_PlainHardwareIdTemplate);
    return VORNBUS_CopyTemplate(status, function, &function->CompatibleIdTemplate,
                                VORNBUS_PlainCompatibleIdTemplate);
}

NTSTATUS VORNBUS_ApplyScenario(PDEVICE_OBJECT bus, VORNBUS_FUNCTION *first, VORNBUS_BUS_CONTEXT *context) {
    VORNUSB_DEVICE_EXTENSION *extension = VORNUSB_ExtensionOf(bus);
    if (extension == NULL || first == NULL || context == NULL) return STATUS_INVALID_PARAMETER;
    PDEVICE_OBJECT pdo = extension->PhysicalDeviceObject;
    ULONG scenario = 0;
    // Without a readable number the walk still runs, against the Scenario_0 subtree.
    if (!NT_SUCCESS(VORNBUS_ReadActiveScenario(pdo, &scenario))) scenario = 0;
    VORNBUS_FUNCTION *root = first->Parent;
    UNICODE_STRING path = {0, 0, NULL};
    NTSTATUS status = STATUS_SUCCESS;
    // "AdditionalIfcs" moves records out of the ring as it is walked: the
    // walk goes on from each visited record and ends where the ring starts,
    // which is never a record not yet visited.
    VORNBUS_FUNCTION *f = first;
    while (NT_SUCCESS(status)) {
        // Overrides come first, so that the built-in copies further down fill only the slots the
        // scenario left null.
        status = VORNBUS_ReadIdOverrides(f, pdo, scenario, &path);
        if (NT_SUCCESS(status)) status = VORNBUS_ReadInterfaceFlags(f, pdo, scenario, &path);
        if (f->Type == VORNBUS_FUNCTION_COMMUNICATIONS) {
            if (!NT_SUCCESS(status)) break;
            const PUSB_INTERFACE_DESCRIPTOR d = VORNBUS_InterfaceDescriptorOf(f);
            if (d != NULL && d->bInterfaceClass == 2 && d->bInterfaceSubClass == VORNBUS_MCPC_SUBCLASS) {
                status = VORNBUS_ReadMcpcLinkMode(f, pdo, scenario, &path);
            } else {
                f->Link = f->Mode = 0;
                if (d != NULL && d->bInterfaceClass == 2 && d->bInterfaceSubClass == kWhcmSubClass &&
                    d->bNumEndpoints == 0 && context->EnableWHCM == 0)
                    f->Disabled = TRUE;
                // The result is dropped, so in this branch a failed path or copy does not stop the
                // walk and the slot stays null. For functions of other types the same failure ends
                // it.
                VORNBUS_ApplyDefaultTemplates(f, pdo, scenario, &path);
                status = STATUS_SUCCESS;
            }
        } else if (NT_SUCCESS(status)) {
            status = VORNBUS_ApplyDefaultTemplates(f, pdo, scenario, &path);
        }
        f = f->Next;
        if (f == root->FirstMember) break;
    }
    // One block, grown as needed, serves the paths of the whole walk, so it is freed once, after
    // failure as after success.
    if (path.Buffer != NULL) ExFreePool(path.Buffer);
    return status;
}
