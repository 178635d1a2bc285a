// The bus device's start, stop, query-remove, surprise-removal and
// query-interface slots.
#include "bus/device/bus_context.h"

#include "bus/grouping/function_list.h"
#include "bus/scenario/scenario_ids.h"

namespace {

// A missing or unreadable value reads as 0: deleting a value ends what it
// switched on.
ULONG StartSetting(VORNUSB_DEVICE_EXTENSION *extension, const WCHAR *name) {
    ULONG value = 0;
    if (!NT_SUCCESS(VORNUSB_ReadDriverKeyDword(extension->PhysicalDeviceObject, PLUGPLAY_REGKEY_DRIVER, name, &value)))
        value = 0;
    return value;
}

// Function list, scenario, then the identifiers of every enabled top-level
// function in list order, up to the first failure.
NTSTATUS Enumerate(PDEVICE_OBJECT bus, VORNUSB_DEVICE_EXTENSION *extension, VORNBUS_BUS_CONTEXT *context) {
    // Without a configuration tree the list builder receives null and reports the outcome through
    // status.
    VORNUSB_CONFIGURATION_NODE *selected =
        extension->ConfigTree != NULL ? extension->ConfigTree->SelectedConfiguration : NULL;
    NTSTATUS status = STATUS_SUCCESS;
    // The list is stored in the context before the later steps run. If one of them fails it stays
    // there, and the next start frees it.
    context->Functions = VORNBUS_BuildFunctionList(&status, selected);
    if (context->Functions == NULL) return status;
    status = VORNBUS_ApplyScenario(bus, context->Functions->FirstMember, context);
    if (!NT_SUCCESS(status)) return status;
    // "AdditionalIfcs" may have made the first function a member.
    VORNBUS_FUNCTION *first = context->Functions->FirstMember;
    // The list is circular, so the walk ends on returning to first. A disabled function leaves
    // status as it was: with A, B disabled and C, identifiers are built for A and C, but a failure
    // at A ends the walk before C.
    VORNBUS_FUNCTION *f = first;
    do {
        if (!f->Disabled) status = VORNBUS_BuildFunctionIds(bus, f);
        f = f->Next;
    } while (NT_SUCCESS(status) && f != first);
    return status;
}

}  // namespace

NTSTATUS VORNBUS_StartDevice(PDEVICE_OBJECT bus) {
    VORNUSB_DEVICE_EXTENSION *extension = VORNUSB_ExtensionOf(bus);
    VORNBUS_BUS_CONTEXT *context = VORNBUS_ContextOf(bus);
    if (context == NULL) return STATUS_INVALID_PARAMETER;
    // The four settings are read again on every start, so a changed registry value takes effect at
    // the next start without a new device add.
    context->TestMode = StartSetting(extension, KM_WTEXT("TestMode"));
    context->IdDescriptorHashPolicy = StartSetting(extension, KM_WTEXT("IdDescriptorHashPolicy"));
    context->MultipleInstancePolicy = StartSetting(extension, KM_WTEXT("MultipleInstancePolicy"));
    context->EnableChildPerTAMode = StartSetting(extension, KM_WTEXT("EnableChildPerTAMode"));
    if (VORNUSB_SystemVersionOf(extension) == VORNUSB_SYSTEM_VERSION_OLDEST) return STATUS_NOT_SUPPORTED;

    // Saved before the reset because the rebuild test below needs the last result. On the first
    // start the zeroed context reads as STATUS_SUCCESS with no list, so nothing is freed and
    // Enumerate runs.
    const NTSTATUS previous = context->EnumerationStatus;
    context->EnumerationStatus = STATUS_SUCCESS;
    // A list whose scenario or identifiers failed last time would give
    // children without identifiers: build it again.
    if (context->Functions != NULL && !NT_SUCCESS(previous)) {
        VORNBUS_FreeFunctionList(context->Functions);
        context->Functions = NULL;
    }
    // A list kept from a successful start is reused, and the status stays STATUS_SUCCESS.
    if (context->Functions == NULL) context->EnumerationStatus = Enumerate(bus, extension, context);

    // Zero stays zero. A nonzero count gains one on each start that gets this far, for example 1
    // becomes 2.
    if (extension->RemoteWakeEnabled != 0) InterlockedIncrement((volatile LONG *)&extension->RemoteWakeEnabled);
    if (extension->SsConfiguredFlags != 0) context->BusState = VORNBUS_STATE_STARTED;
    // Only the exact value 1 hides an enumeration failure from the caller. The failure stays in
    // EnumerationStatus, so the next start still rebuilds the list.
    return context->TestMode == 1 ? STATUS_SUCCESS : context->EnumerationStatus;
}

// The function list and the settings stay in the context, so a later start can reuse the list.
NTSTATUS VORNBUS_StopDevice(PDEVICE_OBJECT bus) {
    VORNBUS_BUS_CONTEXT *context = VORNBUS_ContextOf(bus);
    if (context == NULL) return STATUS_INVALID_PARAMETER;
    if (context->Extension->SsFlags != 0) context->BusState = VORNBUS_STATE_STOPPED;
    return STATUS_SUCCESS;
}

NTSTATUS VORNBUS_QueryRemoveDevice(PDEVICE_OBJECT bus) {
    VORNBUS_BUS_CONTEXT *context = VORNBUS_ContextOf(bus);
    if (context == NULL) return STATUS_INVALID_PARAMETER;
    // Only the state changes here. Nothing is released, and the removal is refused only when there
    // is no context.
    if (context->Extension->SsFlags != 0) context->BusState = VORNBUS_STATE_REMOVE_PENDING;
    return STATUS_SUCCESS;
}

void VORNBUS_SurpriseRemoval(PDEVICE_OBJECT bus) {
    VORNUSB_DEVICE_EXTENSION *extension = VORNUSB_ExtensionOf(bus);
    if (extension == NULL) return;
    VORNBUS_BUS_CONTEXT *context = VORNBUS_ContextOf(bus);
    // The context may be absent while the extension exists, so only the state change depends on
    // it. The interfaces are disabled and the device unpublished either way. The context itself
    // stays allocated until VORNBUS_FreeDeviceContext.
    if (context != NULL && extension->SsFlags != 0) context->BusState = VORNBUS_STATE_GONE;
    VORNUSB_DisableDeviceInterfaces(bus);
    VORNUSB_UnpublishDevice(extension);
}

NTSTATUS VORNBUS_QueryInterface(VORNUSB_DEVICE_EXTENSION *extension, PIRP irp, PIO_STACK_LOCATION stack) {
    UNREFERENCED_PARAMETER(extension);
    UNREFERENCED_PARAMETER(irp);
    UNREFERENCED_PARAMETER(stack);
    return STATUS_UNSUCCESSFUL;
}
