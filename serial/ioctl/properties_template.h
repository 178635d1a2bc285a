// A protocol's constant properties: SERIAL_COMMPROP's layout with room for
// the whole provider text and its terminator, so a GET_PROPERTIES handler
// can hand out the header and as many characters as the caller's buffer
// takes.
#pragma once

#include "framework/framework.h"

typedef struct _VORNMODEM_PROPERTIES_TEMPLATE {
    USHORT PacketLength;
    USHORT PacketVersion;
    ULONG ServiceMask;
    ULONG Reserved1;
    ULONG MaxTxQueue;
    ULONG MaxRxQueue;
    ULONG MaxBaud;
    ULONG ProvSubType;
    ULONG ProvCapabilities;
    ULONG SettableParams;
    ULONG SettableBaud;
    USHORT SettableData;
    USHORT SettableStopParity;
    ULONG CurrentTxQueue;
    ULONG CurrentRxQueue;
    ULONG ProvSpec1;
    ULONG ProvSpec2;
    WCHAR ProvChar[21];
} VORNMODEM_PROPERTIES_TEMPLATE;
static_assert(FIELD_OFFSET(VORNMODEM_PROPERTIES_TEMPLATE, ProvChar) == FIELD_OFFSET(SERIAL_COMMPROP, ProvChar),
              "the template has SERIAL_COMMPROP's layout");
