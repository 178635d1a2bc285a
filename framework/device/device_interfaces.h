// The driver's device-interface classes for each device, and withdrawing a
// device's names and interfaces. PASSIVE_LEVEL.
#pragma once

#include "km/km.h"

#include "framework/device/device_extension.h"

// The product's device-interface class, in every driver's list: the
// uninstaller finds the product's devices by it. Text form
// "{5D3A9F14-7C2B-4e81-9B6D-0A4F2C8E7135}".
extern const GUID GUID_VORN_PRODUCT_INTERFACE;

// Registers and enables every class of the driver's list on the device's PDO
// and keeps the record in RegisteredInterfaces. Without the companion
// library's two interface routines, or with an empty list, does nothing and
// succeeds. On the first failure the interfaces already enabled are disabled
// again, nothing is kept, and the failure is returned.
NTSTATUS VORNUSB_RegisterDeviceInterfaces(PDEVICE_OBJECT device);

// Disables every registered interface, frees the record and clears
// RegisteredInterfaces; a failure does not stop the others, and the first
// one is returned. Nothing registered: STATUS_SUCCESS.
NTSTATUS VORNUSB_DisableDeviceInterfaces(PDEVICE_OBJECT device);

// Withdraws the device's links (the descriptor's DeleteSymbolicLinks, or the
// framework's own links) and its interfaces. Safe to repeat; always
// STATUS_SUCCESS.
NTSTATUS VORNUSB_UnpublishDevice(VORNUSB_DEVICE_EXTENSION *extension);
