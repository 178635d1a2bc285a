// AddDevice: the driver context on a driver's first device, then one device
// object per PDO, set up step by step. Every failure leaves the driver object
// as it was before the call.
#include "framework/device/device_extension.h"
#include "framework/device/device_interfaces.h"
#include "framework/device/device_naming.h"
#include "framework/pnp/disconnect_check.h"
#include "framework/device/driver_context.h"
#include "framework/gate/io_count.h"
#include "framework/pnp/pnp_requests.h"
#include "framework/services/pool_tags.h"
#include "framework/power/power.h"
#include "framework/power/selective_suspend.h"
#include "framework/pnp/start_stop.h"

namespace {

// Creates and prepares one framework device object for a PDO. The driver context is shared: it is
// taken from a device the driver already has, or created for the first one. Setup then reads
// settings, prepares the timer, request queue and I/O count, attaches to the stack, queries
// capabilities and lets the function layer add its context. Requests are held for all major
// functions until setup ends. Setup steps do not undo themselves; the entry routine stops,
// unpublishes and deletes the device when one fails.
constexpr ULONG kMaxIntPipeInterval = 32;
constexpr ULONG kIdleIntervalMin = 1000, kIdleIntervalMax = 60000, kIdleIntervalDefault = 5000;
constexpr ULONG kUrbTimeoutMaxMs = 120000;
constexpr ULONG kFirstSelectiveSuspendVersion = 5;
constexpr ULONG kAllMajors = 0xFFFFFFFFu;

ULONG Setting(const VORNUSB_DEVICE_EXTENSION *extension, ULONG index) { return extension->Settings[index].Value; }

// A value that cannot be read counts as 0, so callers cannot tell a missing value from a stored
// zero.
ULONG DriverKeyDword(PDEVICE_OBJECT pdo, const WCHAR *name) {
    ULONG value = 0;
    if (!NT_SUCCESS(VORNUSB_ReadDriverKeyDword(pdo, PLUGPLAY_REGKEY_DRIVER, name, &value))) value = 0;
    return value;
}

// The context any device of the driver holds: a framework device, or a bus
// driver's child, which keeps the context alive (and so findable) as long as
// it exists.
VORNUSB_DRIVER_CONTEXT *FindContext(PDRIVER_OBJECT driver) {
    for (PDEVICE_OBJECT device = driver->DeviceObject; device != NULL; device = device->NextDevice) {
        VORNUSB_DEVICE_EXTENSION *extension = VORNUSB_ExtensionOf(device);
        if (extension != NULL && extension->DriverContext != NULL) return extension->DriverContext;
    }
    return NULL;
}

void TakeSettings(VORNUSB_DEVICE_EXTENSION *extension, ULONG version) {
    PDEVICE_OBJECT pdo = extension->PhysicalDeviceObject;
    ULONG interval = Setting(extension, VORNUSB_FW_SETTING_MINIMUM_INT_PIPE_INTERVAL);
    // Too large a value is lowered to the limit, so 40 becomes 32. The idle interval below is
    // handled differently: out of range, it falls back to the default, so 500 becomes 5000, not
    // 1000.
    extension->MinimumIntPipeInterval = interval > kMaxIntPipeInterval ? kMaxIntPipeInterval : interval;
    // On older systems the field keeps the zero that IoCreateDevice gave it, which leaves transfer
    // sizes unchanged when interface entries are filled.
    if (version >= VORNUSB_SYSTEM_VERSION_NT_FIRST) extension->EnableCR3329 = DriverKeyDword(pdo, KM_WTEXT("EnableCR3329"));
    extension->AllowRemoteWakeup = Setting(extension, VORNUSB_FW_SETTING_ALLOW_REMOTE_WAKEUP);
    extension->SsFlags = 0;
    extension->SsConfiguredFlags = 0;
    if (version >= kFirstSelectiveSuspendVersion) {
        extension->SsConfiguredFlags = Setting(extension, VORNUSB_FW_SETTING_ENABLE_SELECTIVE_SUSPEND);
        if (extension->SsConfiguredFlags != 0) {
            ULONG idle = Setting(extension, VORNUSB_FW_SETTING_SS_IDLE_DETECTION_INTERVAL);
            extension->IdleDetectionInterval = idle < kIdleIntervalMin || idle > kIdleIntervalMax ? kIdleIntervalDefault : idle;
            VORNUSB_InitializeSelectiveSuspend(extension);
        }
    }
    extension->RemovableChildren = Setting(extension, VORNUSB_FW_SETTING_REMOVABLE_CHILDREN);
    extension->EnableCR6394 = Setting(extension, VORNUSB_FW_SETTING_ENABLE_CR6394);
    // A nonzero setting without a mode bit gets the default mode. Zero is left alone, since it
    // means selective suspend is off.
    if (extension->SsConfiguredFlags != 0 && (extension->SsConfiguredFlags & VORNUSB_SS_MODE_BITS) == 0)
        extension->SsConfiguredFlags |= VORNUSB_SS_DEFAULT_MODE;
}

void InitializeDeviceState(VORNUSB_DEVICE_EXTENSION *extension) {
    extension->PowerIrpCount = 0;
    KeInitializeEvent(&extension->SurpriseRemovedEvent, NotificationEvent, FALSE);
    VORNUSB_PENDING_IRP_QUEUE *queue = &extension->PendingIrpQueue;
    // The queue starts out holding, with a bit set for each major function, before the device is
    // attached. SetUpDevice narrows the mask as its last step.
    queue->HoldState = VORNUSB_HOLD;
    queue->HoldMask = kAllMajors;
    InitializeListHead(&queue->Irps);
    KeInitializeSpinLock(&queue->Lock);
}

// Must run before QueryCapabilities: it resets SleepDevicePowerState, which that function then
// sets, and the reverse order would lose the choice. The device is taken to be in D0 from the
// start.
void InitializePowerState(VORNUSB_DEVICE_EXTENSION *extension) {
    extension->SystemPowerState = PowerSystemWorking;
    extension->PreviousSystemPowerState = PowerSystemUnspecified;
    extension->SleepDevicePowerState = PowerDeviceUnspecified;
    extension->DevicePowerState = PowerDeviceD0;
    extension->NotifiedDevicePowerState = PowerDeviceD0;
    // The routine is called through the context's service table and is skipped where that entry is
    // NULL.
    VORNUSB_PO_SET_POWER_STATE *setPowerState = extension->DriverContext->Services.PoSetPowerState;
    if (setPowerState != NULL) {
        POWER_STATE state;
        state.DeviceState = PowerDeviceD0;
        setPowerState(extension->DeviceObject, DevicePowerState, state);
    }
}

// Allocates one of two block layouts, depending on the system version, and stores it in the
// extension before the query. A failed query leaves the block there and fails the setup.
NTSTATUS QueryCapabilities(VORNUSB_DEVICE_EXTENSION *extension, ULONG version) {
    PDEVICE_OBJECT device = extension->DeviceObject;
    NTSTATUS status;
    if (version == VORNUSB_SYSTEM_VERSION_OLDEST) {
        extension->Capabilities95 = ExAllocatePoolWithTag(NonPagedPool, VORNUSB_CAPABILITIES95_SIZE, VORNUSB_TAG_GENERAL);
        if (extension->Capabilities95 == NULL) return STATUS_INSUFFICIENT_RESOURCES;
        status = VORNUSB_QueryCapabilities95(device, extension->Capabilities95);
        // The oldest family's block carries no device states to choose from.
        extension->SleepDevicePowerState = PowerDeviceD2;
        return status;
    }
    extension->Capabilities =
        (PDEVICE_CAPABILITIES)ExAllocatePoolWithTag(NonPagedPool, sizeof(DEVICE_CAPABILITIES), VORNUSB_TAG_GENERAL);
    if (extension->Capabilities == NULL) return STATUS_INSUFFICIENT_RESOURCES;
    status = VORNUSB_QueryCapabilities(device, extension->Capabilities);
    if (NT_SUCCESS(status)) extension->SleepDevicePowerState = VORNUSB_SleepDeviceStateFrom(extension->Capabilities);
    return status;
}

void TakeRequestTimeout(VORNUSB_DEVICE_EXTENSION *extension) {
    PDEVICE_OBJECT pdo = extension->PhysicalDeviceObject;
    ULONG ms = DriverKeyDword(pdo, KM_WTEXT("EnableCUSBDTimeout"));
    if (ms > kUrbTimeoutMaxMs) ms = kUrbTimeoutMaxMs;
    extension->UrbTimeoutMs = ms;
    // UrbTimeout counts 100-ns units, so 5000 ms becomes 50,000,000. With 0 ms it keeps its
    // initial zero, meaning no timeout.
    if (ms != 0) extension->UrbTimeout = (LONGLONG)ms * 10000;
    extension->BreakOnUrbTimeout = DriverKeyDword(pdo, KM_WTEXT("EnableCUSBDTimeoutDbg"));
}

// Steps 5 to 15 on a named device object of the context.
NTSTATUS SetUpDevice(const VORNUSB_DRIVER_DESCRIPTOR *descriptor, PDEVICE_OBJECT fdo, PDEVICE_OBJECT pdo) {
    VORNUSB_DEVICE_EXTENSION *extension = VORNUSB_ExtensionOf(fdo);
    const ULONG version = extension->DriverContext->Services.SystemVersion;
    extension->Descriptor = descriptor;
    extension->Settings = NULL;
    extension->EventLog.Entries = NULL;
    KeInitializeMutex(&extension->DeviceMutex, 0);
    extension->DisconnectHook = NULL;
    extension->DisconnectReported = FALSE;
    fdo->Flags |= DO_DIRECT_IO;
    if (version != VORNUSB_SYSTEM_VERSION_OLDEST) fdo->Flags |= DO_POWER_PAGABLE;
    extension->PhysicalDeviceObject = pdo;
    extension->PoolTag = VORNUSB_TAG_GENERAL;
    extension->PendingIrpQueue.HoldMask = kAllMajors;

    NTSTATUS status = VORNUSB_ReadSettingsTable(&extension->Settings, VORNUSB_FrameworkSettings,
                                                VORNUSB_FW_SETTING_COUNT, pdo);
    if (!NT_SUCCESS(status)) return status;
    status = VORNUSB_CreateEventLog(&extension->EventLog);
    if (!NT_SUCCESS(status)) return status;
    status = VORNUSB_InitializePeriodicTimer(&extension->DisconnectPoller, VORNUSB_PollDisconnect, extension, NULL);
    if (!NT_SUCCESS(status)) return status;
    TakeSettings(extension, version);
    InitializeDeviceState(extension);
    status = VORNUSB_InitializeIoCount(extension);
    if (!NT_SUCCESS(status)) return status;

    // From here on, requests sent to the top of the stack can reach this device, so the queue, its
    // lock and the I/O count are set up beforehand.
    extension->LowerDeviceObject = IoAttachDeviceToDeviceStack(fdo, pdo);
    if (extension->LowerDeviceObject == NULL) return STATUS_UNSUCCESSFUL;
    InitializePowerState(extension);
    status = QueryCapabilities(extension, version);
    if (!NT_SUCCESS(status)) return status;
    TakeRequestTimeout(extension);

    status = descriptor->CreateDeviceContext(fdo);
    if (!NT_SUCCESS(status)) return status;
    // While this flag is set the I/O manager refuses opens of the device, so it is cleared once
    // the function layer's context exists.
    fdo->Flags &= ~DO_DEVICE_INITIALIZING;
    ULONG driverMask = extension->PendingIrpQueue.DriverHoldMask;
    // CreateDeviceContext may have chosen its own mask. If it left 0, the default 25 = 1 + 8 + 16
    // parks majors 0, 3 and 4, and the others, PnP among them, are no longer held.
    extension->PendingIrpQueue.HoldMask = driverMask != 0 ? driverMask : VORNUSB_DEFAULT_HOLD_MASK;
    return status;
}

}  // namespace

NTSTATUS VORNUSB_AddDevice(const VORNUSB_DRIVER_DESCRIPTOR *descriptor, PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo) {
    if (descriptor == NULL || driver == NULL) return STATUS_INVALID_PARAMETER;
    VORNUSB_DRIVER_CONTEXT *context = FindContext(driver);
    BOOLEAN created = FALSE;
    NTSTATUS status;
    if (context == NULL) {
        status = VORNUSB_CreateDriverContext(descriptor, driver, &context);
        if (!NT_SUCCESS(status)) return status;
        // Remembers that this call made the context. If no device object comes to exist to carry
        // it, it is released below; a context found on another device is left alone.
        created = TRUE;
    }

    PDEVICE_OBJECT fdo = NULL;
    status = VORNUSB_CreateDevice(driver, pdo, &fdo, context, descriptor);
    if (status != STATUS_SUCCESS) {
        if (fdo != NULL) {
            // The device carries the context reference and the names; its
            // teardown gives both back.
            VORNUSB_DeleteDevice(fdo);
        } else if (created) {
            VORNUSB_ReleaseDriverContext(descriptor, context);
        }
        // Success codes other than STATUS_SUCCESS also end up here. They are turned into a
        // failure, so the caller is not told of success after the device was torn down.
        return NT_SUCCESS(status) ? STATUS_UNSUCCESSFUL : status;
    }
    // Without a PDO there is nothing to attach to: the new device is deleted again and the call
    // still reports success.
    if (pdo == NULL) {
        VORNUSB_DeleteDevice(fdo);
        return STATUS_SUCCESS;
    }

    status = SetUpDevice(descriptor, fdo, pdo);
    if (!NT_SUCCESS(status)) {
        VORNUSB_StopAndUnpublish(fdo);
        VORNUSB_DeleteDevice(fdo);
    }
    return status;
}

// Also runs on devices whose setup stopped halfway, so the routines it calls must cope with parts
// not yet set up. Stopping comes first, then Gone is set before the names are unpublished; the
// result of the stop is not passed on.
NTSTATUS VORNUSB_StopAndUnpublish(PDEVICE_OBJECT device) {
    VORNUSB_DEVICE_EXTENSION *extension = VORNUSB_ExtensionOf(device);
    if (extension == NULL) return STATUS_INVALID_PARAMETER;
    VORNUSB_StopDevice(device);
    extension->Gone = TRUE;
    VORNUSB_UnpublishDevice(extension);
    return STATUS_SUCCESS;
}
