#include "framework/device/driver_context.h"

#include "framework/gate/irp_gate.h"
#include "framework/services/pool_tags.h"

namespace {

void Restore(VORNUSB_DRIVER_CONTEXT *context) {
    for (ULONG major = 0; major < VORNUSB_MAJOR_COUNT; ++major)
        context->DriverObject->MajorFunction[major] = context->SavedMajorFunctions[major];
}

void Discard(VORNUSB_DRIVER_CONTEXT *context) {
    Restore(context);
    ExFreePool(context);
}

}  // namespace

NTSTATUS VORNUSB_CreateDriverContext(const VORNUSB_DRIVER_DESCRIPTOR *descriptor, PDRIVER_OBJECT driver,
                                     VORNUSB_DRIVER_CONTEXT **out) {
    *out = NULL;
    VORNUSB_DRIVER_CONTEXT *context = (VORNUSB_DRIVER_CONTEXT *)ExAllocatePoolWithTag(
        NonPagedPool, sizeof(VORNUSB_DRIVER_CONTEXT), VORNUSB_TAG_GENERAL);
    if (context == NULL) return STATUS_INSUFFICIENT_RESOURCES;
    RtlZeroMemory(context, sizeof *context);
    context->DriverObject = driver;
    context->DeviceCount = 0;
    context->Descriptor = descriptor;
    InitializeListHead(&context->Devices);
    for (ULONG major = 0; major < VORNUSB_MAJOR_COUNT; ++major) {
        context->SavedMajorFunctions[major] = driver->MajorFunction[major];
        driver->MajorFunction[major] = VORNUSB_DispatchTrampoline[major];
    }
    NTSTATUS status = VORNUSB_LoadCompanionServices(&context->Services);
    // The power path calls PoCallDriver for every power request it passes on.
    if (NT_SUCCESS(status) && context->Services.PoCallDriver == NULL) status = STATUS_PROCEDURE_NOT_FOUND;
    if (!NT_SUCCESS(status)) {
        Discard(context);
        return status;
    }
    status = descriptor->InitializeDriverContext(context);
    // Only plain success will do; a warning or informational status fails too.
    if (status != STATUS_SUCCESS) {
        Discard(context);
        return NT_SUCCESS(status) ? STATUS_UNSUCCESSFUL : status;
    }
    *out = context;
    return STATUS_SUCCESS;
}

void VORNUSB_ReleaseDriverContext(const VORNUSB_DRIVER_DESCRIPTOR *descriptor, VORNUSB_DRIVER_CONTEXT *context) {
    descriptor->ReleaseDriverContext(context);
    Discard(context);
}

void VORNUSB_ReferenceDriverContext(VORNUSB_DRIVER_CONTEXT *context) { InterlockedIncrement(&context->DeviceCount); }

void VORNUSB_DereferenceDriverContext(VORNUSB_DRIVER_CONTEXT *context) {
    if (InterlockedDecrement(&context->DeviceCount) == 0) VORNUSB_ReleaseDriverContext(context->Descriptor, context);
}
