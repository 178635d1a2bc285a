// VORNDIAG_Protocol: the serial engine bound to an MDLM data function. Line
// settings, control lines, breaks and flow control stay in the serial state;
// only data and the immediate character reach the device, on the serial
// layer's own read and write paths.
#include "diag/diag.h"

#include "serial/ioctl/default_handlers.h"
#include "serial/receive/receive_path.h"

const VORNMODEM_IOCTL_TABLE VORNDIAG_IoctlTable = {
    VORNDIAG_IoctlSetBaudRate,      // 1 SET_BAUD_RATE
    VORNMODEM_IoctlSetQueueSize,    // 2 SET_QUEUE_SIZE
    VORNDIAG_IoctlSetLineControl,   // 3 SET_LINE_CONTROL
    VORNMODEM_IoctlSetBreak,        // 4 SET_BREAK_ON
    VORNMODEM_IoctlSetBreak,        // 5 SET_BREAK_OFF
    VORNDIAG_IoctlImmediateChar,    // 6 IMMEDIATE_CHAR
    VORNMODEM_IoctlSetTimeouts,     // 7 SET_TIMEOUTS
    VORNMODEM_IoctlGetTimeouts,     // 8 GET_TIMEOUTS
    VORNMODEM_IoctlSetClrDtr,       // 9 SET_DTR
    VORNMODEM_IoctlSetClrDtr,       // 10 CLR_DTR
    VORNUSB_NoOpSuccess,            // 11 RESET_DEVICE
    VORNMODEM_IoctlSetClrRts,       // 12 SET_RTS
    VORNMODEM_IoctlSetClrRts,       // 13 CLR_RTS
    VORNMODEM_IoctlSetXoffXon,      // 14 SET_XOFF
    VORNMODEM_IoctlSetXoffXon,      // 15 SET_XON
    VORNMODEM_IoctlGetWaitMask,     // 16 GET_WAIT_MASK
    VORNMODEM_IoctlSetWaitMask,     // 17 SET_WAIT_MASK
    VORNMODEM_IoctlWaitOnMask,      // 18 WAIT_ON_MASK
    VORNMODEM_IoctlPurge,           // 19 PURGE
    VORNMODEM_IoctlGetBaudRate,     // 20 GET_BAUD_RATE
    VORNMODEM_IoctlGetLineControl,  // 21 GET_LINE_CONTROL
    VORNMODEM_IoctlGetChars,        // 22 GET_CHARS
    VORNMODEM_IoctlSetChars,        // 23 SET_CHARS
    VORNMODEM_IoctlGetHandflow,     // 24 GET_HANDFLOW
    VORNMODEM_IoctlSetHandflow,     // 25 SET_HANDFLOW
    VORNDIAG_IoctlGetModemStatus,   // 26 GET_MODEMSTATUS
    VORNMODEM_IoctlGetCommStatus,   // 27 GET_COMMSTATUS
    VORNMODEM_IoctlXoffCounter,     // 28 XOFF_COUNTER
    VORNDIAG_IoctlGetProperties,    // 29 GET_PROPERTIES
    VORNMODEM_IoctlGetDtrRts,       // 30 GET_DTRRTS
    VORNMODEM_IoctlLsrMstInsert,    // 31 LSRMST_INSERT
    VORNMODEM_IoctlConfigSize,      // 32 CONFIG_SIZE
    VORNMODEM_IoctlCommConfig,      // 33 GET_COMMCONFIG
    VORNMODEM_IoctlCommConfig,      // 34 SET_COMMCONFIG
    VORNMODEM_IoctlGetStats,        // 35 GET_STATS
    VORNMODEM_IoctlClearStats,      // 36 CLEAR_STATS
};

const VORNMODEM_PROTOCOL_DESCRIPTOR VORNDIAG_Protocol = {
    VORNMODEM_PROTOCOL_MARKER,
    &VORNDIAG_IoctlTable,
    VORNMODEM_IOCTL_COUNT,
    NULL,  // no extension record
    VORNDIAG_InitPort,
    NULL,  // PortStop
    NULL,  // PortOpen: nothing to open; an empty slot succeeds
    VORNDIAG_ClosePort,
    NULL,  // BuildRxUrb
    NULL,  // RxData
    VORNUSB_NoOpSuccess,
    NULL,  // TxFormat
    NULL,  // TxComplete
    VORNMODEM_FindDataPipes,
    VORNDIAG_PrepareDataInterface,
    VORNMODEM_StartRxIrp,
    VORNMODEM_CheckRxSpace,
    VORNMODEM_RestartRxIrp,
    VORNMODEM_KillRxIrp,
    NULL,  // SendAtCmd
};
