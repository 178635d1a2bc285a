// The three KLSI chip versions: the properties each publishes, the rates
// each takes (the set-line request sends a rate's position in the list),
// and which version a bInterfaceProtocol value names.
#include "serial/klsi/klsi_protocol.h"

namespace {

const ULONG kRatesV20[] = {115200, 57600, 38400, 28800, 19200, 14400, 9600, 7200, 4800, 2400, 1200, 600};
// The newest chip adds one rate after the older list, so old indexes keep
// their meaning.
const ULONG kRatesV30[] = {115200, 57600, 38400, 28800, 19200, 14400, 9600, 7200, 4800, 2400, 1200, 600, 230400};

constexpr ULONG kCapabilities =
    SERIAL_PCF_DTRDSR | SERIAL_PCF_RTSCTS | SERIAL_PCF_CD | SERIAL_PCF_TOTALTIMEOUTS | SERIAL_PCF_INTTIMEOUTS;
constexpr ULONG kSettableParams = SERIAL_SP_PARITY | SERIAL_SP_BAUD | SERIAL_SP_DATABITS | SERIAL_SP_STOPBITS;
constexpr ULONG kSettableBaud = SERIAL_BAUD_600 | SERIAL_BAUD_1200 | SERIAL_BAUD_2400 | SERIAL_BAUD_4800 |
                                SERIAL_BAUD_7200 | SERIAL_BAUD_9600 | SERIAL_BAUD_14400 | SERIAL_BAUD_19200 |
                                SERIAL_BAUD_38400 | SERIAL_BAUD_57600 | SERIAL_BAUD_115200 | SERIAL_BAUD_USER;
constexpr USHORT kAnyDataBits = SERIAL_DATABITS_5 | SERIAL_DATABITS_6 | SERIAL_DATABITS_7 | SERIAL_DATABITS_8;
constexpr USHORT kStopParity = SERIAL_STOPBITS_10 | SERIAL_STOPBITS_20 | SERIAL_PARITY_NONE | SERIAL_PARITY_ODD |
                               SERIAL_PARITY_EVEN | SERIAL_PARITY_MARK;
// The chip's own value: the user-rate bit with 230400 beside it.
constexpr ULONG kMaxBaudV30 = 0x10038400u;
// The 60-byte header and 20 provider characters.
constexpr USHORT kPacketLength = 100;
constexpr USHORT kPacketVersion = 0x0100;
constexpr ULONG kQueue = 4096;

const VORNMODEM_KLSI_COMMPROP kPropertiesV10 = {
    kPacketLength, kPacketVersion, SERIAL_SP_SERIALCOMM, 0, kQueue, kQueue, SERIAL_BAUD_115200, SERIAL_SP_RS232,
    kCapabilities, kSettableParams, kSettableBaud, SERIAL_DATABITS_8, SERIAL_STOPBITS_10 | SERIAL_PARITY_NONE,
    kQueue, kQueue, 0, 0, KM_WTEXT("KLSI USB Serial V1.0")};
const VORNMODEM_KLSI_COMMPROP kPropertiesV20 = {
    kPacketLength, kPacketVersion, SERIAL_SP_SERIALCOMM, 0, kQueue, kQueue, SERIAL_BAUD_115200, SERIAL_SP_RS232,
    kCapabilities, kSettableParams, kSettableBaud, kAnyDataBits, kStopParity,
    kQueue, kQueue, 0, 0, KM_WTEXT("KLSI USB Serial V2.0")};
const VORNMODEM_KLSI_COMMPROP kPropertiesV30 = {
    kPacketLength, kPacketVersion, SERIAL_SP_SERIALCOMM, 0, kQueue, kQueue, kMaxBaudV30, SERIAL_SP_RS232,
    kCapabilities, kSettableParams, kSettableBaud, kAnyDataBits, kStopParity,
    kQueue, kQueue, 0, 0, KM_WTEXT("KLSI USB Serial V3.0")};

}  // namespace

const VORNMODEM_KLSI_CHIP VORNMODEM_KlsiChipV10 = {&kPropertiesV10, kRatesV20, sizeof kRatesV20 / sizeof kRatesV20[0]};
const VORNMODEM_KLSI_CHIP VORNMODEM_KlsiChipV20 = {&kPropertiesV20, kRatesV20, sizeof kRatesV20 / sizeof kRatesV20[0]};
const VORNMODEM_KLSI_CHIP VORNMODEM_KlsiChipV30 = {&kPropertiesV30, kRatesV30, sizeof kRatesV30 / sizeof kRatesV30[0]};

const VORNMODEM_KLSI_CHIP *VORNMODEM_KlsiChipFor(UCHAR protocolByte) {
    if (protocolByte == 2) return &VORNMODEM_KlsiChipV20;
    if (protocolByte == 4) return &VORNMODEM_KlsiChipV30;
    return &VORNMODEM_KlsiChipV10;
}

ULONG VORNMODEM_KlsiBaudIndex(const VORNMODEM_KLSI_CHIP *chip, ULONG rate) {
    ULONG index = 0;
    while (index < chip->BaudCount && chip->BaudRates[index] != rate) ++index;
    return index;
}
