// VORNMODEM_CdcModemProtocol: the CDC ACM request table with the plain data
// pipes; the modem's own port hooks fill their slots as they are built.
#include "serial/modem/modem_protocol.h"

#include "serial/acm/acm_requests.h"
#include "serial/at/at_channel.h"
#include "serial/receive/receive_path.h"

const VORNMODEM_PROTOCOL_DESCRIPTOR VORNMODEM_CdcModemProtocol = {
    VORNMODEM_PROTOCOL_MARKER,
    &VORNMODEM_AcmIoctlTable,
    VORNMODEM_IOCTL_COUNT,
    NULL,  // no extension record
    NULL,  // PortInit
    NULL,  // PortStop
    NULL,  // PortOpen
    NULL,  // PortClose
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
    VORNMODEM_SendAtCmd,
};
