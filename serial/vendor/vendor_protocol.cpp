// VORNMODEM_VendorProtocol: the bridge's request table, its port hooks and
// the serial layer's plain data-IN reader (raw data both ways).
#include "serial/vendor/vendor_protocol.h"

#include "serial/receive/receive_path.h"

const VORNMODEM_PROTOCOL_DESCRIPTOR VORNMODEM_VendorProtocol = {
    VORNMODEM_PROTOCOL_MARKER,
    &VORNMODEM_VendorIoctlTable,
    VORNMODEM_IOCTL_COUNT,
    NULL,  // no extension record
    VORNMODEM_VendorInitPort,
    NULL,  // PortStop
    VORNMODEM_VendorOpenPort,
    VORNMODEM_VendorClosePort,
    NULL,  // BuildRxUrb
    NULL,  // RxData
    VORNUSB_NoOpSuccess,
    NULL,  // TxFormat
    NULL,  // TxComplete
    VORNMODEM_FindDataPipes,
    VORNMODEM_PrepareRxBuffer,
    VORNMODEM_StartRxIrp,
    VORNMODEM_CheckRxSpace,
    VORNMODEM_RestartRxIrp,
    VORNMODEM_KillRxIrp,
    NULL,  // SendAtCmd
};

const VORNMODEM_IOCTL_TABLE VORNMODEM_VendorIoctlTable = {
    VORNMODEM_VendorIoctlSetBaudRate,     // 1 SET_BAUD_RATE
    VORNMODEM_IoctlSetQueueSize,          // 2 SET_QUEUE_SIZE
    VORNMODEM_VendorIoctlSetLineControl,  // 3 SET_LINE_CONTROL
    VORNMODEM_VendorIoctlSetBreakOn,      // 4 SET_BREAK_ON
    VORNMODEM_VendorIoctlSetBreakOff,     // 5 SET_BREAK_OFF
    VORNMODEM_VendorIoctlImmediateChar,   // 6 IMMEDIATE_CHAR
    VORNMODEM_IoctlSetTimeouts,           // 7 SET_TIMEOUTS
    VORNMODEM_IoctlGetTimeouts,           // 8 GET_TIMEOUTS
    VORNMODEM_VendorIoctlSetClrDtr,       // 9 SET_DTR
    VORNMODEM_VendorIoctlSetClrDtr,       // 10 CLR_DTR
    VORNMODEM_VendorIoctlResetDevice,     // 11 RESET_DEVICE
    VORNMODEM_VendorIoctlSetClrRts,       // 12 SET_RTS
    VORNMODEM_VendorIoctlSetClrRts,       // 13 CLR_RTS
    VORNMODEM_VendorIoctlSetXoff,         // 14 SET_XOFF
    VORNMODEM_VendorIoctlSetXon,          // 15 SET_XON
    VORNMODEM_IoctlGetWaitMask,           // 16 GET_WAIT_MASK
    VORNMODEM_IoctlSetWaitMask,           // 17 SET_WAIT_MASK
    VORNMODEM_IoctlWaitOnMask,            // 18 WAIT_ON_MASK
    VORNMODEM_VendorIoctlPurge,           // 19 PURGE
    VORNMODEM_IoctlGetBaudRate,           // 20 GET_BAUD_RATE
    VORNMODEM_IoctlGetLineControl,        // 21 GET_LINE_CONTROL
    VORNMODEM_IoctlGetChars,              // 22 GET_CHARS
    VORNMODEM_VendorIoctlSetChars,        // 23 SET_CHARS
    VORNMODEM_IoctlGetHandflow,           // 24 GET_HANDFLOW
    VORNMODEM_VendorIoctlSetHandflow,     // 25 SET_HANDFLOW
    VORNMODEM_VendorIoctlGetModemStatus,  // 26 GET_MODEMSTATUS
    VORNMODEM_VendorIoctlGetCommStatus,   // 27 GET_COMMSTATUS
    VORNMODEM_IoctlXoffCounter,           // 28 XOFF_COUNTER
    VORNMODEM_VendorIoctlGetProperties,   // 29 GET_PROPERTIES
    VORNMODEM_IoctlGetDtrRts,             // 30 GET_DTRRTS
    VORNMODEM_VendorIoctlLsrMstInsert,    // 31 LSRMST_INSERT
    VORNMODEM_IoctlConfigSize,            // 32 CONFIG_SIZE
    VORNMODEM_IoctlCommConfig,            // 33 GET_COMMCONFIG
    VORNMODEM_IoctlCommConfig,            // 34 SET_COMMCONFIG
    VORNMODEM_IoctlGetStats,              // 35 GET_STATS
    VORNMODEM_IoctlClearStats,            // 36 CLEAR_STATS
};
