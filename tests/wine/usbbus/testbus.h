// The test bus driver's device records and the routines its files share. The
// bus stands in for a USB hub under Wine: one root-enumerated bus device, a
// child per plugged device, and a control device through which the device
// host plugs devices and answers the children's USB requests.
#pragma once

#include "km/km.h"
#include "tests/wine/usbbus/testbus_protocol.h"

// "T7Tb" in pool dumps.
constexpr ULONG kTestBusTag = (ULONG)'T' | ((ULONG)'7' << 8) | ((ULONG)'T' << 16) | ((ULONG)'b' << 24);

enum TESTBUS_KIND { TestBusBus, TestBusChild, TestBusControl };

struct TESTBUS_CHILD;

struct TESTBUS_BUS {
    TESTBUS_KIND Kind;
    PDEVICE_OBJECT Self;
    PDEVICE_OBJECT Lower;
    PDEVICE_OBJECT Pdo;
    PDEVICE_OBJECT Control;
    KSPIN_LOCK Lock;
    // Guarded by Lock.
    TESTBUS_CHILD *Children[TX47TB_MAX_PORTS];
    LIST_ENTRY HostWaits;  // the host's pending IOCTL_TX47TB_GET_REQUEST
    LIST_ENTRY Queued;     // children's requests the host has not taken yet
    LIST_ENTRY Taken;      // children's requests the host is working on
    ULONG NextId;
};

struct TESTBUS_CHILD {
    TESTBUS_KIND Kind;
    PDEVICE_OBJECT Self;
    TESTBUS_BUS *Bus;
    TX47TB_PLUG Plug;
    // Guarded by the bus's lock.
    BOOLEAN Plugged;   // false once unplugged: left out of the bus relations
    BOOLEAN Reported;  // the PnP manager has seen it in the bus relations
    BOOLEAN Gone;      // surprise-removed or removed: requests are refused
    BOOLEAN Started;   // START_DEVICE reached it since its last removal
};

struct TESTBUS_CONTROL {
    TESTBUS_KIND Kind;
    TESTBUS_BUS *Bus;
};

inline TESTBUS_KIND TestBusKindOf(PDEVICE_OBJECT device) {
    return *static_cast<TESTBUS_KIND *>(device->DeviceExtension);
}

NTSTATUS TestBusCompleteRequest(PIRP irp, NTSTATUS status, ULONG_PTR information);

// testbus_child.cpp
NTSTATUS TestBusCreateChild(TESTBUS_BUS *bus, const TX47TB_PLUG *plug);
NTSTATUS TestBusChildPnp(TESTBUS_CHILD *child, PIRP irp);
NTSTATUS TestBusChildPower(TESTBUS_CHILD *child, PIRP irp);

// testbus_host_link.cpp
NTSTATUS TestBusChildInternalRequest(TESTBUS_CHILD *child, PIRP irp);
NTSTATUS TestBusHostGetRequest(TESTBUS_BUS *bus, PIRP irp);
NTSTATUS TestBusHostComplete(TESTBUS_BUS *bus, PIRP irp);
// Completes every request of the child (every child's with nullptr) the host
// still holds or has not taken, as a hub does when its device leaves.
void TestBusFailChildRequests(TESTBUS_BUS *bus, TESTBUS_CHILD *child, NTSTATUS status);
