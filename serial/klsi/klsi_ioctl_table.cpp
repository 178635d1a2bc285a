// The KLSI bridge's serial request table: the common handlers except where
// the chip has to see the request.
#include "serial/klsi/klsi_protocol.h"

const VORNMODEM_IOCTL_TABLE VORNMODEM_KlsiIoctlTable = {
    VORNMODEM_KlsiIoctlSetBaudRate,    // 1 SET_BAUD_RATE
    VORNMODEM_IoctlSetQueueSize,       // 2 SET_QUEUE_SIZE
    VORNMODEM_KlsiIoctlSetLineControl, // 3 SET_LINE_CONTROL
    VORNMODEM_IoctlSetBreak,           // 4 SET_BREAK_ON
    VORNMODEM_IoctlSetBreak,           // 5 SET_BREAK_OFF
    VORNMODEM_KlsiIoctlImmediateChar,  // 6 IMMEDIATE_CHAR
    VORNMODEM_IoctlSetTimeouts,        // 7 SET_TIMEOUTS
    VORNMODEM_IoctlGetTimeouts,        // 8 GET_TIMEOUTS
    VORNMODEM_KlsiIoctlSetClrDtr,      // 9 SET_DTR
    VORNMODEM_KlsiIoctlSetClrDtr,      // 10 CLR_DTR
    VORNUSB_NoOpSuccess,               // 11 RESET_DEVICE
    VORNMODEM_KlsiIoctlSetClrRts,      // 12 SET_RTS
    VORNMODEM_KlsiIoctlSetClrRts,      // 13 CLR_RTS
    VORNMODEM_IoctlSetXoffXon,         // 14 SET_XOFF
    VORNMODEM_IoctlSetXoffXon,         // 15 SET_XON
    VORNMODEM_IoctlGetWaitMask,        // 16 GET_WAIT_MASK
    VORNMODEM_IoctlSetWaitMask,        // 17 SET_WAIT_MASK
    VORNMODEM_IoctlWaitOnMask,         // 18 WAIT_ON_MASK
    VORNMODEM_IoctlPurge,              // 19 PURGE
    VORNMODEM_IoctlGetBaudRate,        // 20 GET_BAUD_RATE
    VORNMODEM_IoctlGetLineControl,     // 21 GET_LINE_CONTROL
    VORNMODEM_IoctlGetChars,           // 22 GET_CHARS
    VORNMODEM_IoctlSetChars,           // 23 SET_CHARS
    VORNMODEM_IoctlGetHandflow,        // 24 GET_HANDFLOW
    VORNMODEM_KlsiIoctlSetHandflow,    // 25 SET_HANDFLOW
    VORNMODEM_KlsiIoctlGetModemStatus, // 26 GET_MODEMSTATUS
    VORNMODEM_IoctlGetCommStatus,      // 27 GET_COMMSTATUS
    VORNMODEM_IoctlXoffCounter,        // 28 XOFF_COUNTER
    VORNMODEM_KlsiIoctlGetProperties,  // 29 GET_PROPERTIES
    VORNMODEM_IoctlGetDtrRts,          // 30 GET_DTRRTS
    VORNMODEM_IoctlLsrMstInsert,       // 31 LSRMST_INSERT
    VORNMODEM_IoctlConfigSize,         // 32 CONFIG_SIZE
    VORNMODEM_IoctlCommConfig,         // 33 GET_COMMCONFIG
    VORNMODEM_IoctlCommConfig,         // 34 SET_COMMCONFIG
    VORNMODEM_IoctlGetStats,           // 35 GET_STATS
    VORNMODEM_IoctlClearStats,         // 36 CLEAR_STATS
};

