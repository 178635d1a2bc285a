// A child's internal requests: the table of internal control codes, the
// URB filter with its table of URB functions, the private requests, and the
// URB handlers that keep up each child's view of a whole device of its own
// (configuration and interface selection mapped onto the bus device's,
// synthesized descriptors, the default-pipe abort, the MTP index rewrite
// and the MCPC link arbitration).
//
// The URBs come from the function drivers above the children: their
// lengths are checked against each function's structure before a field
// behind the header is read, and the lists they carry are walked within
// their own lengths.
#pragma once

#include "framework/framework.h"

#include "bus/children/children.h"
#include "bus/device/bus_context.h"
#include "bus/grouping/function_list.h"
#include "bus/urbs/urb_queue.h"

// Flags of a URB function's row.
#define VORNBUS_URB_QUEUED 0x1u    // through the bus URB queue, one at a time on the device
#define VORNBUS_URB_PASSIVE 0x2u   // sent at PASSIVE_LEVEL (a work item when started above)
#define VORNBUS_URB_NO_CHAIN 0x4u  // not a transfer: no UrbLink, and it breaks a chain
#define VORNBUS_URB_TRANSFER 0x8u

// The URB functions the table knows: 0x00 to 0x29.
#define VORNBUS_URB_FUNCTIONS 42u
// The smallest URB: its header.
#define VORNBUS_URB_HEADER_LENGTH 24u
// Longest UrbLink chain followed; a longer one (or a cycle) is refused.
#define VORNBUS_URB_CHAIN_LIMIT 32u

// The private requests the children answer (FILE_DEVICE_USB, METHOD_NEITHER).
#define VORNBUS_IOCTL_CYCLE_PORT CTL_CODE(FILE_DEVICE_USB, 0xA01, METHOD_NEITHER, FILE_ANY_ACCESS)
#define VORNBUS_IOCTL_GET_CONFIG_DESCRIPTOR CTL_CODE(FILE_DEVICE_USB, 0xA02, METHOD_NEITHER, FILE_ANY_ACCESS)
#define VORNBUS_IOCTL_PRIVATE_3 CTL_CODE(FILE_DEVICE_USB, 0xA03, METHOD_NEITHER, FILE_ANY_ACCESS)
#define VORNBUS_IOCTL_PRIVATE_4 CTL_CODE(FILE_DEVICE_USB, 0xA04, METHOD_NEITHER, FILE_ANY_ACCESS)
#define VORNBUS_IOCTL_PRIVATE_5 CTL_CODE(FILE_DEVICE_USB, 0xA05, METHOD_NEITHER, FILE_ANY_ACCESS)

// The three MCPC link requests.
#define VORNBUS_MCPC_TAKE 0x60
#define VORNBUS_MCPC_SET_LINK 0x62
#define VORNBUS_MCPC_RELEASE 0x63

// LinkState of a VORNBUS_MCPC_INTERFACE.
#define VORNBUS_LINK_NONE 0u
#define VORNBUS_LINK_TAKEN 1u
#define VORNBUS_LINK_SELECTED_UNSTARTED 2u
#define VORNBUS_LINK_SELECTED 3u
#define VORNBUS_LINK_SET 4u
#define VORNBUS_LINK_TAKEN_IN_MODE 5u

// A URB handler finishes the request (returns its status with *complete
// still TRUE), takes the IRP over (clears it), or declines with
// STATUS_MORE_PROCESSING_REQUIRED: the request travels on as its row says.
typedef NTSTATUS VORNBUS_URB_HANDLER(VORNUSB_DEVICE_EXTENSION *child, PIRP irp, PURB urb, BOOLEAN *complete);

typedef struct _VORNBUS_URB_ROW {
    ULONG MinimumLength;
    ULONG Flags;
    VORNBUS_URB_HANDLER *Handler;
} VORNBUS_URB_ROW;

extern const VORNBUS_URB_ROW VORNBUS_URB_FUNCTION_TABLE[VORNBUS_URB_FUNCTIONS];
#define VORNBUS_INTERNAL_IOCTL_ROWS 18u
extern const VORNBUS_IOCTL_ROW VORNBUS_INTERNAL_IOCTL_TABLE[VORNBUS_INTERNAL_IOCTL_ROWS];

// The row of a URB function, or null above 0x29.
const VORNBUS_URB_ROW *VORNBUS_UrbRow(ULONG function);

// ---- the internal-request path ----
VORNBUS_IOCTL_HANDLER VORNBUS_FilterChildUrb;
// One linked URB: TRUE when its Length and Function fit a row.
BOOLEAN VORNBUS_CheckUrb(PURB urb, ULONG *function, const VORNBUS_URB_ROW **row);
VORNBUS_IOCTL_HANDLER VORNBUS_ChildCyclePort;
VORNBUS_IOCTL_HANDLER VORNBUS_ChildGetConfigDescriptor;
NTSTATUS VORNBUS_CopyToChildBuffer(PVOID buffer, PMDL mdl, ULONG bufferLength, PULONG information, const void *source,
                                   ULONG sourceLength);
// A URB's request finished by a handler: its URB status is 0 for success,
// `failure` otherwise; returns `status`.
NTSTATUS VORNBUS_FinishUrb(PURB urb, NTSTATUS status, USBD_STATUS failure);

// ---- the handlers ----
VORNBUS_URB_HANDLER VORNBUS_UrbSelectConfiguration;
VORNBUS_URB_HANDLER VORNBUS_UrbSelectInterface;
VORNBUS_URB_HANDLER VORNBUS_UrbAbortPipe;
VORNBUS_URB_HANDLER VORNBUS_UrbControlTransfer;
VORNBUS_URB_HANDLER VORNBUS_UrbGetDescriptor;
VORNBUS_URB_HANDLER VORNBUS_UrbSetDescriptor;
VORNBUS_URB_HANDLER VORNBUS_UrbVendorInterface;
VORNBUS_URB_HANDLER VORNBUS_UrbClassInterface;
VORNBUS_URB_HANDLER VORNBUS_UrbGetConfiguration;

NTSTATUS VORNBUS_SelectChildInterface(PDEVICE_OBJECT bus, PURB urb, PUSBD_INTERFACE_INFORMATION entry);
// The child's configuration descriptor (QXgz; the caller frees it).
PUSB_CONFIGURATION_DESCRIPTOR VORNBUS_BuildChildConfigDescriptor(NTSTATUS *status, VORNBUS_FUNCTION *function);
// The bus device's device descriptor with one configuration (18 bytes).
NTSTATUS VORNBUS_ChildDeviceDescriptor(VORNBUS_FUNCTION *function, PUSB_DEVICE_DESCRIPTOR out);
// A request of the bus's own, sent through the bus URB queue and waited
// for (PASSIVE_LEVEL), so that it too reaches the device one at a time.
NTSTATUS VORNBUS_CallThroughQueue(VORNBUS_BUS_CONTEXT *context, PURB urb);

// ---- MCPC ----
// The MCPC record the arbitration uses for a function, or null when the
// function's interface is not arbitrated (no record, not a link/mode
// record, or one child serves every mode).
VORNBUS_MCPC_INTERFACE *VORNBUS_ArbitratedMcpc(VORNBUS_FUNCTION *function);
// The arbitration of one MCPC request: STATUS_SUCCESS lets it through,
// STATUS_DEVICE_BUSY refuses it.
NTSTATUS VORNBUS_ArbitrateMcpcRequest(VORNBUS_FUNCTION *function, UCHAR request);
// A child that deconfigures, is removed or goes away gives the link up.
void VORNBUS_ReleaseMcpcOwnership(VORNBUS_FUNCTION *function);
