// Children's URBs on the simulated machine: URB builders, a sender that
// plays a function driver (one IRP per URB, completion counted), and a
// fixture with the handset plugged and its children enumerated.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "tests/bus/children/children_support.h"
#include "usb/handset_model.h"

namespace bustest {

// One URB in its own zeroed block of `length` bytes (at least a URB).
struct UrbBlock {
    explicit UrbBlock(USHORT function, size_t length = sizeof(URB));
    PURB urb() { return reinterpret_cast<PURB>(bytes.data()); }
    std::vector<uint8_t> bytes;
};

std::unique_ptr<UrbBlock> VendorOrClass(USHORT function, UCHAR request, USHORT value, USHORT index,
                                        std::vector<uint8_t> *data = nullptr, bool in = false);
std::unique_ptr<UrbBlock> Descriptor(UCHAR type, std::vector<uint8_t> *buffer);
std::unique_ptr<UrbBlock> Bulk(USBD_PIPE_HANDLE pipe, std::vector<uint8_t> *buffer, bool in);
std::unique_ptr<UrbBlock> Feature(USHORT function, USHORT selector, USHORT index = 0);

// One request sent the way a function driver sends it: IRP_MJ_INTERNAL_
// DEVICE_CONTROL to the top of the device's stack, completion counted.
struct Request {
    PIRP irp = nullptr;
    PURB urb = nullptr;
    NTSTATUS returned = STATUS_PENDING;
    int completions = 0;
    NTSTATUS status = STATUS_PENDING;
    ULONG_PTR information = 0;
    KEVENT done;
    bool Done() const { return completions > 0; }
    USBD_STATUS UrbStatus() const { return urb->UrbHeader.Status; }
};

// Sends without waiting (any PASSIVE_LEVEL context). `cancelled` sets the
// IRP's Cancel flag first.
std::unique_ptr<Request> Send(PDEVICE_OBJECT target, PURB urb, ULONG code = IOCTL_INTERNAL_USB_SUBMIT_URB,
                              bool cancelled = false);
// Sends an internal control request with a system buffer of `output` bytes.
std::unique_ptr<Request> SendIoctl(PDEVICE_OBJECT target, ULONG code, void *systemBuffer, ULONG output);
void Free(Request &request);
// Sends and waits on the calling PASSIVE_LEVEL context; the IRP is freed.
std::unique_ptr<Request> SendAndWait(PDEVICE_OBJECT target, PURB urb);

class UrbTest : public ChildrenTest {
protected:
    void PlugHandset(sim::usb::HandsetSettings settings = {}, bool withFilter = true);
    // The child PDO of a hardware-ID suffix "Mi_00" ... (device ID ends with it).
    PDEVICE_OBJECT ChildPdo(const std::u16string &deviceIdEnd) const;
    VORNBUS_FUNCTION *FunctionOf(PDEVICE_OBJECT child) const;
    // The bus device's pipe handle for an endpoint address.
    USBD_PIPE_HANDLE BusPipe(UCHAR endpoint) const;
    // Sends and waits on a fresh thread; the machine runs until it is done.
    std::unique_ptr<Request> Call(PDEVICE_OBJECT target, PURB urb, ULONG code = IOCTL_INTERNAL_USB_SUBMIT_URB);
    // A select-configuration URB for the listed interfaces of the child's
    // view at alternate setting 0, from the child's own configuration
    // descriptor (kept in `descriptor`).
    std::unique_ptr<UrbBlock> SelectFor(PDEVICE_OBJECT child, const std::vector<UCHAR> &interfaces,
                                        std::vector<uint8_t> *descriptor);
    std::vector<sim::usb::DeviceModel::ControlRecord> Log(uint8_t type, uint8_t request) const;

    std::shared_ptr<sim::usb::HandsetModel> handset;
};

}  // namespace bustest
