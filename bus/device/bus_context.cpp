// The bus context: created as the last step of the framework's AddDevice,
// freed at teardown.
#include "bus/device/bus_context.h"

#include "bus/children/children.h"
#include "bus/fixes/system_fixes.h"
#include "bus/grouping/function_list.h"
#include "bus/power/bus_power.h"
#include "bus/scenario/scenario_values.h"

namespace {

// "FakeMissingInterfaces" of the active scenario; no scenario, no value.
NTSTATUS ReadFakeMissingInterfaces(VORNUSB_DEVICE_EXTENSION *extension) {
    PDEVICE_OBJECT pdo = extension->PhysicalDeviceObject;
    ULONG scenario = 0;
    if (!NT_SUCCESS(VORNBUS_ReadActiveScenario(pdo, &scenario))) return STATUS_SUCCESS;
    WCHAR buffer[VORNBUS_SCENARIO_PATH_CHARS];
    UNICODE_STRING path = {0, (USHORT)sizeof buffer, buffer};
    NTSTATUS status = VORNBUS_FormatScenarioPath(&path, scenario, KM_WTEXT("FakeMissingInterfaces"));
    if (!NT_SUCCESS(status)) return status;
    ULONG fake = 0;
    if (NT_SUCCESS(VORNBUS_ReadScenarioDword(pdo, PLUGPLAY_REGKEY_DRIVER, buffer, &fake)) && fake != 0)
        extension->FakeMissingInterfaces = TRUE;
    return STATUS_SUCCESS;
}

}  // namespace

NTSTATUS VORNBUS_CreateDeviceContext(PDEVICE_OBJECT bus) {
    VORNUSB_DEVICE_EXTENSION *extension = VORNUSB_ExtensionOf(bus);
    if (extension == NULL) return STATUS_INVALID_PARAMETER;
    // A child whose identifiers match the bus's own INF would get a bus of
    // its own, whose children would again, until the IRP stack size runs out.
    if (extension->PhysicalDeviceObject->DriverObject == bus->DriverObject) return STATUS_NOT_SUPPORTED;
    bus->Flags |= DO_POWER_PAGABLE;
    VORNBUS_BUS_CONTEXT *context =
        (VORNBUS_BUS_CONTEXT *)ExAllocatePoolWithTag(NonPagedPool, sizeof(VORNBUS_BUS_CONTEXT), VORNUSB_TAG_GENERAL);
    if (context == NULL) return STATUS_INSUFFICIENT_RESOURCES;
    RtlZeroMemory(context, sizeof *context);
    NTSTATUS status = VORNBUS_QueryParentInstanceId(extension->PhysicalDeviceObject, &context->ParentInstanceId);
    if (!NT_SUCCESS(status)) {
        ExFreePool(context);
        return status;
    }
    extension->FunctionContext = context;
    context->Device = bus;
    context->Extension = extension;
    VORNBUS_InitializeUrbQueue(&context->UrbQueue, bus);
    KeInitializeMutex(&context->SelectLock, 0);

    status = VORNUSB_RegisterDeviceInterfaces(bus);
    if (!NT_SUCCESS(status)) return status;
    status = VORNBUS_JoinInstanceGroup(context);
    if (!NT_SUCCESS(status)) return status;
    status = ReadFakeMissingInterfaces(extension);
    if (!NT_SUCCESS(status)) return status;
    VORNBUS_ApplySystemFixes(bus);

    if (extension->SsConfiguredFlags != 0) {
        extension->SsConfiguredFlags |= VORNBUS_SS_KEEP_IDLE_PENDING;
        extension->IsIdle = VORNBUS_IsBusIdle;
        extension->IdleWorkRoutine = VORNBUS_BusIdleWorker;
    }
    return STATUS_SUCCESS;
}

void VORNBUS_FreeDeviceContext(PDEVICE_OBJECT bus) {
    VORNUSB_DEVICE_EXTENSION *extension = VORNUSB_ExtensionOf(bus);
    VORNBUS_BUS_CONTEXT *context = VORNBUS_ContextOf(bus);
    // An add that failed before the context existed leaves nothing to free.
    if (context == NULL) return;
    if (extension->SsFlags != 0) context->BusState = VORNBUS_STATE_REMOVED;
    // The queue lives in the context: nothing may still wait in it.
    VORNBUS_CloseUrbQueue(&context->UrbQueue);
    VORNBUS_RemoveDevice(bus);
    VORNBUS_LeaveInstanceGroup(context);
    if (context->ParentInstanceId != NULL) ExFreePool(context->ParentInstanceId);
    context->ParentInstanceId = NULL;
    VORNBUS_FreeFunctionList(context->Functions);
    context->Functions = NULL;
    VORNUSB_DisableDeviceInterfaces(bus);
    ExFreePool(context);
    extension->FunctionContext = NULL;
}
