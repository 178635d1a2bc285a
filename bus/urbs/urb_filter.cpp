// The children's IOCTL_INTERNAL_USB_SUBMIT_URB: every URB is checked against
// the table of URB functions, handed to its handler when it has one, queued
// when it is a control request and otherwise passed to the bus device.
#include "bus/urbs/child_urbs.h"

namespace {

// Rows by URB function: {minimum Length, flags, handler}.
#define Q VORNBUS_URB_QUEUED
#define P VORNBUS_URB_PASSIVE
#define N VORNBUS_URB_NO_CHAIN
#define T VORNBUS_URB_TRANSFER

// Where a transfer's UrbLink lies, and the length it needs to be read.
const ULONG kUrbLinkEnd = FIELD_OFFSET(struct _URB_BULK_OR_INTERRUPT_TRANSFER, UrbLink) + sizeof(PVOID);

NTSTATUS PassDown(VORNUSB_DEVICE_EXTENSION *child, PIRP irp, PIO_STACK_LOCATION stack, BOOLEAN *complete) {
    return VORNBUS_ChildForwardInternal(child, irp, stack, complete);
}

}  // namespace

const VORNBUS_URB_ROW VORNBUS_URB_FUNCTION_TABLE[VORNBUS_URB_FUNCTIONS] = {
    {40, Q | P | N, VORNBUS_UrbSelectConfiguration},  // 0x00 SELECT_CONFIGURATION
    {56, Q | P | N, VORNBUS_UrbSelectInterface},      // 0x01 SELECT_INTERFACE
    {40, P | N, VORNBUS_UrbAbortPipe},                // 0x02 ABORT_PIPE
    {24, N, NULL},                                    // 0x03 TAKE_FRAME_LENGTH_CONTROL
    {24, N, NULL},                                    // 0x04 RELEASE_FRAME_LENGTH_CONTROL
    {32, N, NULL},                                    // 0x05 GET_FRAME_LENGTH
    {32, N, NULL},                                    // 0x06 SET_FRAME_LENGTH
    {32, N, NULL},                                    // 0x07 GET_CURRENT_FRAME_NUMBER
    // A control transfer is a control request like the others: it waits its
    // turn and its vendor requests are arbitrated.
    {136, Q | T, VORNBUS_UrbControlTransfer},   // 0x08 CONTROL_TRANSFER
    {128, T, NULL},                             // 0x09 BULK_OR_INTERRUPT_TRANSFER
    {152, T, NULL},                             // 0x0A ISOCH_TRANSFER
    {136, Q | T, VORNBUS_UrbGetDescriptor},     // 0x0B GET_DESCRIPTOR_FROM_DEVICE
    {136, Q | T, VORNBUS_UrbSetDescriptor},     // 0x0C SET_DESCRIPTOR_TO_DEVICE
    {136, Q, VORNBUS_UrbSetDescriptor},         // 0x0D SET_FEATURE_TO_DEVICE
    {136, Q, NULL},                             // 0x0E SET_FEATURE_TO_INTERFACE
    {136, Q, NULL},                             // 0x0F SET_FEATURE_TO_ENDPOINT
    {136, Q, NULL},                             // 0x10 CLEAR_FEATURE_TO_DEVICE
    {136, Q, NULL},                             // 0x11 CLEAR_FEATURE_TO_INTERFACE
    {136, Q, NULL},                             // 0x12 CLEAR_FEATURE_TO_ENDPOINT
    {136, Q | T, NULL},                         // 0x13 GET_STATUS_FROM_DEVICE
    {136, Q | T, NULL},                         // 0x14 GET_STATUS_FROM_INTERFACE
    {136, Q | T, NULL},                         // 0x15 GET_STATUS_FROM_ENDPOINT
    {24, 0, NULL},                              // 0x16 RESERVED_0X0016: refused
    {136, Q | T, NULL},                         // 0x17 VENDOR_DEVICE
    {136, Q | T, VORNBUS_UrbVendorInterface},   // 0x18 VENDOR_INTERFACE
    {136, Q | T, NULL},                         // 0x19 VENDOR_ENDPOINT
    {136, Q | T, NULL},                         // 0x1A CLASS_DEVICE
    {136, Q | T, VORNBUS_UrbClassInterface},    // 0x1B CLASS_INTERFACE
    {136, Q | T, NULL},                         // 0x1C CLASS_ENDPOINT
    {24, 0, NULL},                              // 0x1D RESERVE_0X001D: refused
    {40, P | N, NULL},                          // 0x1E SYNC_RESET_PIPE_AND_CLEAR_STALL
    {136, Q | T, NULL},                         // 0x1F CLASS_OTHER
    {136, Q | T, NULL},                         // 0x20 VENDOR_OTHER
    {136, Q | T, NULL},                         // 0x21 GET_STATUS_FROM_OTHER
    {136, Q, NULL},                             // 0x22 CLEAR_FEATURE_TO_OTHER
    {136, Q, NULL},                             // 0x23 SET_FEATURE_TO_OTHER
    {136, Q | T, NULL},                         // 0x24 GET_DESCRIPTOR_FROM_ENDPOINT
    {136, Q | T, NULL},                         // 0x25 SET_DESCRIPTOR_TO_ENDPOINT
    {136, Q | T, VORNBUS_UrbGetConfiguration},  // 0x26 GET_CONFIGURATION
    {136, Q | T, NULL},                         // 0x27 GET_INTERFACE
    {136, Q | T, NULL},                         // 0x28 GET_DESCRIPTOR_FROM_INTERFACE
    {136, Q | T, NULL},                         // 0x29 SET_DESCRIPTOR_TO_INTERFACE
};

#undef Q
#undef P
#undef N
#undef T

const VORNBUS_URB_ROW *VORNBUS_UrbRow(ULONG function) {
    return function < VORNBUS_URB_FUNCTIONS ? &VORNBUS_URB_FUNCTION_TABLE[function] : NULL;
}

// A linked URB cannot be probed for readability from kernel mode, so only
// its header decides; a Length of 0 is not taken on trust.
BOOLEAN VORNBUS_CheckUrb(PURB urb, ULONG *function, const VORNBUS_URB_ROW **row) {
    if (urb == NULL) return FALSE;
    const ULONG code = urb->UrbHeader.Function;
    const VORNBUS_URB_ROW *found = VORNBUS_UrbRow(code);
    if (found == NULL || urb->UrbHeader.Length < VORNBUS_URB_HEADER_LENGTH ||
        urb->UrbHeader.Length < found->MinimumLength)
        return FALSE;
    *function = code;
    *row = found;
    return TRUE;
}

NTSTATUS VORNBUS_FilterChildUrb(VORNUSB_DEVICE_EXTENSION *child, PIRP irp, PIO_STACK_LOCATION stack,
                                BOOLEAN *complete) {
    PURB urb = (PURB)stack->Parameters.Others.Argument1;
    VORNBUS_BUS_CONTEXT *context = child != NULL ? VORNBUS_BusOfChild(child) : NULL;
    const VORNBUS_URB_ROW *row = urb != NULL ? VORNBUS_UrbRow(urb->UrbHeader.Function) : NULL;
    if (row == NULL || urb->UrbHeader.Length < VORNBUS_URB_HEADER_LENGTH ||
        urb->UrbHeader.Length < row->MinimumLength) {
        // The stack below answers malformed URBs; an orphan has none.
        if (context == NULL) return STATUS_INVALID_PARAMETER;
        return PassDown(child, irp, stack, complete);
    }
    // An orphan, or a bus device going away, takes no more requests.
    if (context == NULL || context->UrbQueue.Closed)
        return VORNBUS_FinishUrb(urb, STATUS_DELETE_PENDING, USBD_STATUS_DEVICE_GONE);
    // The two reserved functions have no structure behind their header.
    if (row->Flags == 0) return VORNBUS_FinishUrb(urb, STATUS_NOT_SUPPORTED, USBD_STATUS_INVALID_URB_FUNCTION);

    urb->UrbHeader.Status = USBD_STATUS_PENDING;
    ULONG flags = row->Flags;
    if ((flags & VORNBUS_URB_NO_CHAIN) == 0 && urb->UrbHeader.Length >= kUrbLinkEnd) {
        ULONG links = 0;
        for (PURB link = urb->UrbBulkOrInterruptTransfer.UrbLink; link != NULL;
             link = link->UrbBulkOrInterruptTransfer.UrbLink) {
            ULONG function = 0;
            const VORNBUS_URB_ROW *linked = NULL;
            if (++links > VORNBUS_URB_CHAIN_LIMIT || !VORNBUS_CheckUrb(link, &function, &linked) ||
                (linked->Flags & VORNBUS_URB_NO_CHAIN) != 0 || linked->Flags == 0 ||
                link->UrbHeader.Length < kUrbLinkEnd) {
                urb->UrbBulkOrInterruptTransfer.TransferBufferLength = 0;
                urb->UrbHeader.Status = USBD_STATUS_REQUEST_FAILED;
                return STATUS_NOT_SUPPORTED;
            }
            flags |= linked->Flags & VORNBUS_URB_QUEUED;
        }
    }
    if (row->Handler != NULL) {
        NTSTATUS status = row->Handler(child, irp, urb, complete);
        if (!*complete || status != STATUS_MORE_PROCESSING_REQUIRED) return status;
    }
    // Once the bus device was told its device is gone, nothing more is sent
    // to it; a child's late request (a pipe reset its work item sends after
    // the surprise removal) ends here as the stack would end it.
    if ((flags & VORNBUS_URB_QUEUED) == 0 && context->Extension->Gone)
        return VORNBUS_FinishUrb(urb, STATUS_DELETE_PENDING, USBD_STATUS_DEVICE_GONE);
    *complete = FALSE;
    if ((flags & VORNBUS_URB_QUEUED) != 0) {
        VORNBUS_IRP_SENDER(irp) = VORNBUS_FunctionOfChild(child);
        IoCopyCurrentIrpStackLocationToNext(irp);
        return VORNBUS_QueueChildUrb(&context->UrbQueue, irp);
    }
    return PassDown(child, irp, stack, complete);
}
