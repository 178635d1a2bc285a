// The per-device ring of the last 128 power and PnP events: requests the
// framework made, IRPs seen, state changes; each stamped with the time of day
// and carrying a copy of the IRP and of its current stack location. It is the
// drivers' diagnostic record, read with a kernel debugger; nothing reads it
// back.
#pragma once

#include "km/km.h"

#define VORNUSB_EVENT_LOG_ENTRIES 128u

// Entry kinds; 0 marks an entry never written.
#define VORNUSB_EVENT_EMPTY 0u
#define VORNUSB_EVENT_POWER_REQUEST 1u
#define VORNUSB_EVENT_IRP 2u
#define VORNUSB_EVENT_STATE 3u

// Who made a logged power request.
#define VORNUSB_ORIGIN_SELECTIVE_SUSPEND 0u
#define VORNUSB_ORIGIN_SYSTEM_POWER 1u
#define VORNUSB_ORIGIN_WAIT_WAKE 2u

// Kind 1: a power request the framework made.
typedef struct _VORNUSB_EVENT_POWER_REQUEST_DATA {
    PDEVICE_OBJECT DeviceObject;
    PDEVICE_OBJECT TargetDeviceObject;
    ULONG Origin;
    UCHAR MinorFunction;
    ULONG PowerState;
} VORNUSB_EVENT_POWER_REQUEST_DATA;

// Kind 2: an IRP at some stage of its handling.
typedef struct _VORNUSB_EVENT_IRP_DATA {
    ULONG Stage;
    UCHAR MinorFunction;
    ULONG PowerType;  // Parameters.Power.Type of the current stack location
    ULONG Reserved;
    ULONG PowerState;  // Parameters.Power.State
    PIRP Irp;
} VORNUSB_EVENT_IRP_DATA;

// Kind 3: a state change.
typedef struct _VORNUSB_EVENT_STATE_DATA {
    ULONG State;
    PIRP Irp;
} VORNUSB_EVENT_STATE_DATA;

typedef struct _VORNUSB_EVENT_LOG_ENTRY {
    ULONG Kind;
    ULONG Code;
    ULONG TimeOfDay;  // milliseconds since midnight UTC
    ULONG Reserved;
    ULONG64 Value;
    union {
        VORNUSB_EVENT_POWER_REQUEST_DATA PowerRequest;
        VORNUSB_EVENT_IRP_DATA IrpSeen;
        VORNUSB_EVENT_STATE_DATA StateChange;
    };
} VORNUSB_EVENT_LOG_ENTRY;

// The 43008-byte pool block (QXPL): the headers, then one IRP copy and one
// stack-location copy per index.
typedef struct _VORNUSB_EVENT_LOG_BLOCK {
    VORNUSB_EVENT_LOG_ENTRY Entries[VORNUSB_EVENT_LOG_ENTRIES];
    IRP IrpCopies[VORNUSB_EVENT_LOG_ENTRIES];
    IO_STACK_LOCATION StackCopies[VORNUSB_EVENT_LOG_ENTRIES];
} VORNUSB_EVENT_LOG_BLOCK;

// The device extension's EventLog.
typedef struct _VORNUSB_EVENT_LOG {
    KSPIN_LOCK Lock;
    ULONG NextIndex;  // 0 to 127: the entry written next, the oldest once the ring is full
    VORNUSB_EVENT_LOG_BLOCK *Entries;
} VORNUSB_EVENT_LOG;

static_assert(sizeof(VORNUSB_EVENT_LOG_ENTRY) == 56, "event log entry");
static_assert(offsetof(VORNUSB_EVENT_LOG_ENTRY, Kind) == 0x00, "Kind");
static_assert(offsetof(VORNUSB_EVENT_LOG_ENTRY, Code) == 0x04, "Code");
static_assert(offsetof(VORNUSB_EVENT_LOG_ENTRY, TimeOfDay) == 0x08, "TimeOfDay");
static_assert(offsetof(VORNUSB_EVENT_LOG_ENTRY, Value) == 0x10, "Value");
static_assert(offsetof(VORNUSB_EVENT_LOG_ENTRY, PowerRequest.DeviceObject) == 0x18, "request: device");
static_assert(offsetof(VORNUSB_EVENT_LOG_ENTRY, PowerRequest.TargetDeviceObject) == 0x20, "request: target");
static_assert(offsetof(VORNUSB_EVENT_LOG_ENTRY, PowerRequest.Origin) == 0x28, "request: origin");
static_assert(offsetof(VORNUSB_EVENT_LOG_ENTRY, PowerRequest.MinorFunction) == 0x2C, "request: minor");
static_assert(offsetof(VORNUSB_EVENT_LOG_ENTRY, PowerRequest.PowerState) == 0x30, "request: power state");
static_assert(offsetof(VORNUSB_EVENT_LOG_ENTRY, IrpSeen.Stage) == 0x18, "irp: stage");
static_assert(offsetof(VORNUSB_EVENT_LOG_ENTRY, IrpSeen.MinorFunction) == 0x1C, "irp: minor");
static_assert(offsetof(VORNUSB_EVENT_LOG_ENTRY, IrpSeen.PowerType) == 0x20, "irp: power type");
static_assert(offsetof(VORNUSB_EVENT_LOG_ENTRY, IrpSeen.PowerState) == 0x28, "irp: power state");
static_assert(offsetof(VORNUSB_EVENT_LOG_ENTRY, IrpSeen.Irp) == 0x30, "irp: IRP");
static_assert(offsetof(VORNUSB_EVENT_LOG_ENTRY, StateChange.State) == 0x18, "state: state");
static_assert(offsetof(VORNUSB_EVENT_LOG_ENTRY, StateChange.Irp) == 0x20, "state: IRP");
static_assert(offsetof(VORNUSB_EVENT_LOG_BLOCK, Entries) == 0x0000, "headers");
static_assert(offsetof(VORNUSB_EVENT_LOG_BLOCK, IrpCopies) == 0x1C00, "IRP copies");
static_assert(offsetof(VORNUSB_EVENT_LOG_BLOCK, StackCopies) == 0x8400, "stack-location copies");
static_assert(sizeof(VORNUSB_EVENT_LOG_BLOCK) == 43008, "event log block");

// Allocates the zero-filled block (every entry empty), initialises the lock
// and sets the next index to 0. STATUS_INSUFFICIENT_RESOURCES when the pool
// has no block; the log is then left without one.
NTSTATUS VORNUSB_CreateEventLog(VORNUSB_EVENT_LOG *log);

// Frees the block, if any, and clears the pointer.
void VORNUSB_FreeEventLog(VORNUSB_EVENT_LOG *log);

// The writers, callable at any IRQL up to DISPATCH_LEVEL. Each takes the slot
// at NextIndex, overwriting the oldest event once the ring is full. A log
// without a block records nothing.

// Kind 1. The slot's IRP and stack copies are zeroed.
void VORNUSB_LogPowerRequest(VORNUSB_EVENT_LOG *log, DEVICE_OBJECT *device, DEVICE_OBJECT *target, ULONG origin,
                             UCHAR minorFunction, ULONG powerState, ULONG64 value, ULONG code);

// Kind 2: copies the IRP and its current stack location. An IRP with no
// current stack location (not yet sent, or past its last driver) leaves the
// stack copy and the fields taken from it zero.
void VORNUSB_LogIrp(VORNUSB_EVENT_LOG *log, IRP *irp, ULONG stage, ULONG64 value, ULONG code);

// Kind 3: copies the IRP, or zeroes the copy without one; the stack copy is
// zeroed.
void VORNUSB_LogState(VORNUSB_EVENT_LOG *log, ULONG state, IRP *irp, ULONG64 value, ULONG code);

// The system time as milliseconds since midnight UTC.
void VORNUSB_GetTimeOfDayMs(ULONG *milliseconds);
