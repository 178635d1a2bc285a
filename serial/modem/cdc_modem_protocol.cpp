// VORNMODEM_CdcModemProtocol: the CDC ACM request table, the modem's port
// hooks and receive-trailer strip, and the serial layer's data-IN reader.
#include "serial/modem/modem_protocol.h"

#include "serial/acm/acm_requests.h"
#include "serial/modem/modem_hooks.h"
#include "serial/at/at_channel.h"
#include "serial/receive/receive_path.h"

const VORNMODEM_PROTOCOL_DESCRIPTOR VORNMODEM_CdcModemProtocol = {
    VORNMODEM_PROTOCOL_MARKER,
    &VORNMODEM_AcmIoctlTable,
    VORNMODEM_IOCTL_COUNT,
    NULL,  // no extension record
    VORNMODEM_InitPort,
    VORNMODEM_StopPort,
    VORNMODEM_OpenPort,
    VORNMODEM_ClosePort,
    NULL,  // BuildRxUrb
    VORNMODEM_StripRxTrailer,
    VORNUSB_NoOpSuccess,
    NULL,  // TxFormat
    NULL,  // TxComplete
    VORNMODEM_FindModemDataPipes,
    VORNMODEM_PrepareDataInterface,
    VORNMODEM_StartRxIrp,
    VORNMODEM_CheckRxSpace,
    VORNMODEM_RestartRxIrp,
    VORNMODEM_KillRxIrp,
    VORNMODEM_SendAtCmd,
};
