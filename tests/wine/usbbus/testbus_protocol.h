// What the test bus driver and its device host say to each other through the
// bus's control device. Kernel and user mode both include this; it uses only
// fixed-size integers so both compilers lay the records out alike.
#pragma once

// The control device, opened by the device host as \\.\TX47TestBus.
#define TX47TB_CONTROL_DEVICE_NAME "\\Device\\TX47TestBusControl"
#define TX47TB_CONTROL_LINK_NAME "\\DosDevices\\TX47TestBus"
#define TX47TB_CONTROL_WIN32_NAME "\\\\.\\TX47TestBus"

// The control requests (buffered, of the unknown device type, function codes
// in the range left to vendors).
#define TX47TB_CTL(function) ((0x22u << 16) | ((function) << 2))
// In: TX47TB_PLUG. Reports a new child on the bus.
#define IOCTL_TX47TB_PLUG TX47TB_CTL(0x901u)
// In: the port number (a 32-bit integer). The child leaves the bus.
#define IOCTL_TX47TB_UNPLUG TX47TB_CTL(0x902u)
// Out: TX47TB_REQUEST and its bytes. Pends until a child has a request for
// the host.
#define IOCTL_TX47TB_GET_REQUEST TX47TB_CTL(0x903u)
// In: TX47TB_REPLY and its bytes. Completes the request of that id.
#define IOCTL_TX47TB_COMPLETE TX47TB_CTL(0x904u)
// Internal, to a child itself (not its stack), with the caller's buffer as
// it is (METHOD_NEITHER): out, a 32-bit integer, 1 once the child has been
// started since it last became a device, else 0. The Wine run's companion
// library asks it (see wine_device_node_lookups.cpp).
#define IOCTL_TX47TB_CHILD_STARTED (TX47TB_CTL(0x905u) | 3u)

#define TX47TB_MAX_PORTS 8u
#define TX47TB_TEXT_CHARS 64u
// The largest transfer a request carries; larger ones are refused.
#define TX47TB_MAX_DATA 65536u
// The largest URB passed through (a selection of a few interfaces).
#define TX47TB_MAX_URB 1024u

// One plugged device: the identity a hub reads from its descriptors.
struct TX47TB_PLUG {
    unsigned int Port;  // 1..TX47TB_MAX_PORTS
    unsigned short VendorId;
    unsigned short ProductId;
    unsigned short Revision;
    unsigned char DeviceClass;
    unsigned char DeviceSubClass;
    unsigned char DeviceProtocol;
    unsigned char Reserved[3];
    // UTF-16, zero-terminated.
    unsigned short SerialNumber[TX47TB_TEXT_CHARS];
    unsigned short Description[TX47TB_TEXT_CHARS];
};

// A child's internal request, as the host sees it: the internal control code,
// the URB as the function driver built it (pointers in it mean nothing to the
// host), then DataLength bytes: the transfer buffer's contents for a
// transfer, the configuration descriptor for a selection.
struct TX47TB_REQUEST {
    unsigned int Id;
    unsigned int Port;
    unsigned int IoControlCode;
    unsigned int UrbLength;
    unsigned int DataLength;
    unsigned int Reserved;
    // unsigned char Urb[UrbLength]; unsigned char Data[DataLength];
};

// The host's answer. Status completes the IRP. For a URB, Urb (UrbLength
// bytes) is the URB as the host left it: the bus takes the URB status, the
// transfer length, handles and the interface list from it, never a pointer.
// Data is what an IN transfer read, or the answer of a non-URB request (port
// status, bus information). Idle set on an idle notification makes the bus
// call the driver's idle callback; the request then stays pending.
struct TX47TB_REPLY {
    unsigned int Id;
    int Status;
    unsigned int UrbLength;
    unsigned int DataLength;
    unsigned int Idle;
    unsigned int Reserved;
    // unsigned char Urb[UrbLength]; unsigned char Data[DataLength];
};
