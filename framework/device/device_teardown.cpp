// Teardown of one device. It runs from PnP removal, the AddDevice failure
// path, unload, and the function layer's last close when it was deferred;
// it must therefore cope with a device at any stage of its set-up.
#include "framework/usb/config_tree.h"
#include "framework/device/device_extension.h"
#include "framework/device/device_interfaces.h"
#include "framework/device/driver_context.h"
#include "framework/services/counted_string.h"
#include "framework/gate/io_count.h"

namespace {

void FreeBlock(PVOID *block) {
    if (*block != NULL) ExFreePool(*block);
    *block = NULL;
}

void LeaveDriverContext(VORNUSB_DEVICE_EXTENSION *extension) {
    VORNUSB_DRIVER_CONTEXT *context = extension->DriverContext;
    if (context == NULL) return;
    RemoveEntryList(&extension->DriverListEntry);
    InitializeListHead(&extension->DriverListEntry);
    extension->DriverContext = NULL;
    VORNUSB_DereferenceDriverContext(context);
}

// Names the remove and unload paths normally withdrew. A link is deleted only
// when the framework made it; a name that failed to link was freed at once.
void FreeLeftoverLinks(VORNUSB_DEVICE_EXTENSION *extension) {
    const VORNUSB_DRIVER_DESCRIPTOR *descriptor = extension->Descriptor;
    const BOOLEAN ours = descriptor->CreateSymbolicLink == NULL && descriptor->DeleteSymbolicLinks == NULL;
    UNICODE_STRING *links[] = {&extension->SymbolicLinkName, &extension->SecondSymbolicLinkName};
    for (UNICODE_STRING *link : links) {
        if (link->Buffer == NULL) continue;
        if (ours) IoDeleteSymbolicLink(link);
        VORNUSB_FreeString(link);
    }
}

}  // namespace

NTSTATUS VORNUSB_DeleteDevice(PDEVICE_OBJECT device) {
    VORNUSB_DEVICE_EXTENSION *extension = VORNUSB_ExtensionOf(device);
    if (extension == NULL) return STATUS_SUCCESS;
    const BOOLEAN pollerReady = extension->DisconnectPoller.Callback != NULL;
    if (pollerReady) VORNUSB_StopPeriodicTimer(&extension->DisconnectPoller);

    // A create in progress does not hold the teardown off (the create then
    // fails); an open handle or a second teardown does.
    LONG before = InterlockedExchangeAdd(&extension->CreateTeardownCount, VORNUSB_TEARDOWN_BIAS);
    if (before >= VORNUSB_TEARDOWN_BIAS || InterlockedCompareExchange(&extension->OpenHandleCount, 0, 0) != 0) {
        InterlockedExchangeAdd(&extension->CreateTeardownCount, -VORNUSB_TEARDOWN_BIAS);
        extension->DeletePending = TRUE;
        return STATUS_SUCCESS;
    }

    const VORNUSB_DRIVER_DESCRIPTOR *descriptor = extension->Descriptor;
    if (descriptor->RemoveDevice != NULL) descriptor->RemoveDevice(device);
    if (extension->LowerDeviceObject != NULL) IoDetachDevice(extension->LowerDeviceObject);
    extension->LowerDeviceObject = NULL;
    extension->PhysicalDeviceObject = NULL;

    // The tree first: freeing a configuration node clears
    // ConfigDescriptorInUse when it pointed at that node's copy.
    VORNUSB_FreeConfigurationTree(device, extension);
    FreeBlock((PVOID *)&extension->ConfigDescriptorInUse);
    FreeBlock((PVOID *)&extension->DeviceDescriptor);

    descriptor->FreeDeviceContext(device);
    // Interfaces the function layer registered and did not withdraw.
    VORNUSB_DisableDeviceInterfaces(device);
    LeaveDriverContext(extension);

    FreeBlock(&extension->Capabilities95);
    FreeBlock((PVOID *)&extension->Capabilities);
    VORNUSB_FreeString(&extension->DeviceName);
    VORNUSB_FreeString(&extension->ComPortInterfaceName);
    FreeLeftoverLinks(extension);
    VORNUSB_FreeIoFinalWorkItem(extension);

    if (pollerReady) {
        extension->DisconnectPoller.Disabled = TRUE;
        extension->DisconnectPoller.Timer.Disabled = TRUE;
        VORNUSB_CancelTimer(&extension->DisconnectPoller.Timer);
    }
    VORNUSB_FreeEventLog(&extension->EventLog);
    FreeBlock((PVOID *)&extension->Settings);
    IoDeleteDevice(device);
    return STATUS_SUCCESS;
}
