// VORNUSB_DEVICE_EXTENSION: the framework's per-device record, the extension
// of every device object the framework creates (and of the bus driver's
// children). IoCreateDevice zero-fills it.
#pragma once

#include "km/km.h"

#include "framework/device/driver_descriptor.h"
#include "framework/services/event_log.h"
#include "framework/services/registry_settings.h"
#include "framework/services/timers.h"

// Defined with the descriptor tree and interface binding.
typedef struct _VORNUSB_CONFIG_TREE VORNUSB_CONFIG_TREE;
typedef struct _VORNUSB_INTERFACE_CLASS VORNUSB_INTERFACE_CLASS;

// Hold states of the pending-IRP queue.
#define VORNUSB_HOLD 0u
#define VORNUSB_RUN 1u
#define VORNUSB_REMOVED 2u

// Parked while held once AddDevice succeeded: IRP_MJ_CREATE, IRP_MJ_READ and
// IRP_MJ_WRITE.
#define VORNUSB_DEFAULT_HOLD_MASK 25u

// CreateTeardownCount: each create in progress adds 1; a teardown adds this
// bias and keeps it, so a create that finds another create or the bias fails
// and a second teardown backs out, while a teardown is never held off by a
// create.
#define VORNUSB_TEARDOWN_BIAS 0x10000

typedef struct _VORNUSB_PENDING_IRP_QUEUE {
    ULONG HoldState;
    ULONG HoldMask;        // bit n: major function n is parked while HoldState is VORNUSB_HOLD
    ULONG DriverHoldMask;  // set by the function layer in CreateDeviceContext, else 0
    LIST_ENTRY Irps;       // oldest first, through Tail.Overlay.ListEntry
    KSPIN_LOCK Lock;
} VORNUSB_PENDING_IRP_QUEUE;

// The device interfaces registered for a device (pool, QXgz).
typedef struct _VORNUSB_REGISTERED_INTERFACE {
    const GUID *Guid;  // set once the interface is enabled
    UNICODE_STRING SymbolicLinkName;
} VORNUSB_REGISTERED_INTERFACE;

typedef struct _VORNUSB_REGISTERED_INTERFACES {
    ULONG_PTR Count;
    VORNUSB_REGISTERED_INTERFACE Entries[1];
} VORNUSB_REGISTERED_INTERFACES;

typedef BOOLEAN VORNUSB_IDLE_PREDICATE(VORNUSB_DEVICE_EXTENSION *extension);
typedef void VORNUSB_DISCONNECT_HOOK(VORNUSB_DEVICE_EXTENSION *extension);

struct _VORNUSB_DEVICE_EXTENSION {
    PDRIVER_OBJECT DriverObject;
    VORNUSB_DRIVER_CONTEXT *DriverContext;  // null once released
    PDEVICE_OBJECT PhysicalDeviceObject;
    PDEVICE_OBJECT LowerDeviceObject;
    PDEVICE_OBJECT DeviceObject;
    ULONG InstanceNumber;
    LONG OpenHandleCount;      // kept by the function layer's create and close
    LONG CreateTeardownCount;  // see VORNUSB_TEARDOWN_BIAS
    PVOID FunctionContext;     // the function layer's record; null until CreateDeviceContext sets it
    const VORNUSB_DRIVER_DESCRIPTOR *Descriptor;
    VORNUSB_SETTING_VALUE *Settings;  // the framework's 14 settings
    const VORNUSB_INTERFACE_MATCH_ENTRY *BoundMatchEntry;
    const VORNUSB_INTERFACE_CLASS *BoundInterfaceClass;
    PVOID ClassInstance;
    PVOID Capabilities95;  // 32-byte block, system version code 1
    PDEVICE_CAPABILITIES Capabilities;
    SYSTEM_POWER_STATE SystemPowerState;
    SYSTEM_POWER_STATE PreviousSystemPowerState;
    DEVICE_POWER_STATE SleepDevicePowerState;
    DEVICE_POWER_STATE DevicePowerState;
    DEVICE_POWER_STATE NotifiedDevicePowerState;
    DEVICE_POWER_STATE PriorDevicePowerState;
    ULONG PnpState;
    ULONG PreviousPnpState;
    VORNUSB_EVENT_LOG EventLog;
    KMUTEX DeviceMutex;
    VORNUSB_PERIODIC_TIMER DisconnectPoller;
    VORNUSB_DISCONNECT_HOOK *DisconnectHook;
    BOOLEAN DisconnectReported;
    BOOLEAN Missing;
    PUSB_DEVICE_DESCRIPTOR DeviceDescriptor;
    PUSB_CONFIGURATION_DESCRIPTOR ConfigDescriptorInUse;
    BOOLEAN FakeMissingInterfaces;
    ULONG MinimumIntPipeInterval;
    USBD_CONFIGURATION_HANDLE ConfigurationHandle;
    VORNUSB_CONFIG_TREE *ConfigTree;
    BOOLEAN RemoteWakeCapable;
    BOOLEAN NotStarted;
    BOOLEAN Gone;
    BOOLEAN DeletePending;
    WORK_QUEUE_ITEM DeferredDeleteWorkItem;
    UNICODE_STRING DeviceName;
    UNICODE_STRING SymbolicLinkName;
    UNICODE_STRING ComPortInterfaceName;
    UNICODE_STRING SecondSymbolicLinkName;
    VORNUSB_REGISTERED_INTERFACES *RegisteredInterfaces;
    LONGLONG UrbTimeout;  // 100-ns units, 0 none
    ULONG PoolTag;
    LONG IoCount;
    LONG PowerIrpCount;
    KEVENT SurpriseRemovedEvent;
    KEVENT IoRemovedEvent;
    KEVENT IoDrainedEvent;
    KEVENT IoPowerDrainEvent;  // set at every decrement: a power drain looks at the counts again
    PWORK_QUEUE_ITEM IoFinalWorkItem;
    LONG IoFinalQueued;
    KSPIN_LOCK IoCountLock;  // IoCount with its events and the final work item change together
    VORNUSB_PENDING_IRP_QUEUE PendingIrpQueue;
    BOOLEAN PowerUpWhileOpen;
    ULONG RemovableChildren;
    // selective suspend
    ULONG SsFlags;
    ULONG SsConfiguredFlags;
    ULONG IdleDetectionInterval;
    VORNUSB_IDLE_PREDICATE *IsIdle;
    PWORKER_THREAD_ROUTINE IdleWorkRoutine;
    PWORKER_THREAD_ROUTINE ResumeWorkRoutine;
    PIRP IdleIrp;
    PUSB_IDLE_CALLBACK_INFO IdleCallbackInfo;
    LONG IdleIrpBusy;
    LONG IdleIrpReferences;
    KSPIN_LOCK IdleIrpLock;
    KEVENT IdleIrpGoneEvent;
    KEVENT ResumeWorkerDoneEvent;
    KEVENT SsPowerEvent;
    DEVICE_POWER_STATE SsRequestedPowerState;
    BOOLEAN PowerUpDeferred;
    LONG PowerUpOwed;
    ULONG CreateRequestCount;
    ULONG SsState;
    LONG SsBusyCount;
    ULONG AllowRemoteWakeup;
    // wait-wake
    PIRP WaitWakeIrp;
    LONG WaitWakeCompletionClaim;
    LONG WaitWakeRequested;
    LONG WaitWakeInFlight;
    LONG WakeSignalled;
    ULONG RemoteWakeEnabled;
    VORNUSB_TIMER IdleTimer;
    KEVENT IdleWorkerDoneEvent;  // the idle timer's
    ULONG EnableCR3329;
    ULONG EnableCR6394;
    ULONG UrbTimeoutMs;
    ULONG BreakOnUrbTimeout;
    LIST_ENTRY DriverListEntry;
    PDRIVER_DISPATCH DeviceDispatch[VORNUSB_MAJOR_COUNT];
};

// The framework extension of a device object, or null.
inline VORNUSB_DEVICE_EXTENSION *VORNUSB_ExtensionOf(PDEVICE_OBJECT device) {
    return device != NULL ? (VORNUSB_DEVICE_EXTENSION *)device->DeviceExtension : NULL;
}
