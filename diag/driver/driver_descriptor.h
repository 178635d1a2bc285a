// The driver descriptor of a diagnostic-port build: the serial drivers'
// descriptor with the MDLM match table; the builds differ only in name
// templates, AddDevice and identity.
#pragma once

#include "diag/diag.h"
#include "serial/dispatch/serial_driver_descriptor.h"

constexpr VORNUSB_DRIVER_DESCRIPTOR VORNDIAG_MakeDriverDescriptor(PDRIVER_ADD_DEVICE addDevice,
                                                                  const WCHAR *symbolicLinkTemplate,
                                                                  const WCHAR *deviceNameTemplate,
                                                                  const VORNDIAG_DRIVER_INFO *identity) {
    return VORNMODEM_MakeDriverDescriptor(addDevice, symbolicLinkTemplate, deviceNameTemplate,
                                          VORNDIAG_InterfaceMatchTable, &identity->Info);
}
