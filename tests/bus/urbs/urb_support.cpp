/*
 * Builds URBs, sends them to a device as IRPs and records how each one ended. The builders only
 * point at the caller's buffers, so a buffer has to outlive the use of its block. The sender's
 * completion routine copies the result into the Request and keeps the IRP allocated until Free.
 * Call sends from a simulated thread and drives the machine until the request completes, while
 * SendAndWait blocks the calling thread and frees the IRP itself.
 */
#include "tests/bus/urbs/urb_support.h"

#include <cstring>

namespace bustest {

namespace {

// The result is copied out so that status and information stay readable after Free. The event is
// set last, since a waiter may go on and free the IRP as soon as it is signalled.
NTSTATUS Counted(PDEVICE_OBJECT, PIRP irp, PVOID context) {
    auto *r = static_cast<Request *>(context);
    ++r->completions;
    r->status = irp->IoStatus.Status;
    r->information = irp->IoStatus.Information;
    KeSetEvent(&r->done, IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

}  // namespace

// The storage is at least a whole URB, so every union member can be reached through urb(), while
// the header states the length asked for: a request for 40 still gets sizeof(URB) bytes, with
// Length 40.
UrbBlock::UrbBlock(USHORT function, size_t length) : bytes(std::max(length, sizeof(URB)), 0) {
    urb()->UrbHeader.Length = USHORT(length);
    urb()->UrbHeader.Function = function;
}

std::unique_ptr<UrbBlock> VendorOrClass(USHORT function, UCHAR request, USHORT value, USHORT index,
                                        std::vector<uint8_t> *data, bool in) {
    auto b = std::make_unique<UrbBlock>(function, sizeof(struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST));
    auto &v = b->urb()->UrbControlVendorClassRequest;
    v.TransferFlags = in ? USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK : 0;
    v.Request = request;
    v.Value = value;
    v.Index = index;
    if (data != nullptr) {
        v.TransferBuffer = data->data();
        v.TransferBufferLength = ULONG(data->size());
    }
    return b;
}

std::unique_ptr<UrbBlock> Descriptor(UCHAR type, std::vector<uint8_t> *buffer) {
    auto b = std::make_unique<UrbBlock>(URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE,
                                        sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST));
    auto &d = b->urb()->UrbControlDescriptorRequest;
    d.DescriptorType = type;
    d.TransferBuffer = buffer->data();
    d.TransferBufferLength = ULONG(buffer->size());
    return b;
}

std::unique_ptr<UrbBlock> Bulk(USBD_PIPE_HANDLE pipe, std::vector<uint8_t> *buffer, bool in) {
    auto b = std::make_unique<UrbBlock>(URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER,
                                        sizeof(struct _URB_BULK_OR_INTERRUPT_TRANSFER));
    auto &t = b->urb()->UrbBulkOrInterruptTransfer;
    t.PipeHandle = pipe;
    t.TransferFlags = in ? USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK : 0;
    t.TransferBuffer = buffer->data();
    t.TransferBufferLength = ULONG(buffer->size());
    return b;
}

std::unique_ptr<UrbBlock> Feature(USHORT function, USHORT selector, USHORT index) {
    auto b = std::make_unique<UrbBlock>(function, sizeof(struct _URB_CONTROL_FEATURE_REQUEST));
    b->urb()->UrbControlFeatureRequest.FeatureSelector = selector;
    b->urb()->UrbControlFeatureRequest.Index = index;
    return b;
}

namespace {

// The IRP of one request, with a stack location of the sender's own whose
// completion routine counts the completion; the next location is filled
// by the caller and sent.
std::unique_ptr<Request> Prepare(PDEVICE_OBJECT target, ULONG code) {
    auto r = std::make_unique<Request>();
    KeInitializeEvent(&r->done, NotificationEvent, FALSE);
    // One location more than the target needs: the extra one is the sender's, and its completion
    // routine runs once the target's locations have been unwound. A StackSize of 2 gives 3
    // locations.
    PIRP irp = IoAllocateIrp(CCHAR(target->StackSize + 1), FALSE);
    r->irp = irp;
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    PIO_STACK_LOCATION own = IoGetNextIrpStackLocation(irp);
    own->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    IoSetCompletionRoutine(irp, Counted, r.get(), TRUE, TRUE, TRUE);
    IoSetNextIrpStackLocation(irp);
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    next->Parameters.DeviceIoControl.IoControlCode = code;
    return r;
}

}  // namespace

std::unique_ptr<Request> Send(PDEVICE_OBJECT target, PURB urb, ULONG code, bool cancelled) {
    auto r = Prepare(target, code);
    r->urb = urb;
    IoGetNextIrpStackLocation(r->irp)->Parameters.Others.Argument1 = urb;
    // Set before the call, so the IRP is already cancelled when the target first sees it.
    if (cancelled) r->irp->Cancel = TRUE;
    r->returned = IoCallDriver(target, r->irp);
    return r;
}

std::unique_ptr<Request> SendIoctl(PDEVICE_OBJECT target, ULONG code, void *systemBuffer, ULONG output) {
    auto r = Prepare(target, code);
    r->irp->AssociatedIrp.SystemBuffer = systemBuffer;
    IoGetNextIrpStackLocation(r->irp)->Parameters.DeviceIoControl.OutputBufferLength = output;
    r->returned = IoCallDriver(target, r->irp);
    return r;
}

// For completed requests only. The pointer is cleared, so a second Free does nothing.
void Free(Request &request) {
    if (request.irp != nullptr) IoFreeIrp(request.irp);
    request.irp = nullptr;
}

std::unique_ptr<Request> SendAndWait(PDEVICE_OBJECT target, PURB urb) {
    auto r = Send(target, urb);
    KeWaitForSingleObject(&r->done, Executive, KernelMode, FALSE, nullptr);
    Free(*r);
    return r;
}

void UrbTest::PlugHandset(sim::usb::HandsetSettings settings, bool withFilter) {
    handset = std::make_shared<sim::usb::HandsetModel>(std::move(settings));
    Plug(handset, withFilter);
}

// Compares the end of the id. The length check comes first because the subtraction would wrap for
// an id shorter than the ending. Null means that no child matched.
PDEVICE_OBJECT UrbTest::ChildPdo(const std::u16string &deviceIdEnd) const {
    for (sim::DevNode *c : Children()) {
        const std::u16string &id = c->deviceId;
        if (id.size() >= deviceIdEnd.size() &&
            id.compare(id.size() - deviceIdEnd.size(), deviceIdEnd.size(), deviceIdEnd) == 0)
            return c->pdo;
    }
    return nullptr;
}

VORNBUS_FUNCTION *UrbTest::FunctionOf(PDEVICE_OBJECT child) const {
    return VORNBUS_FunctionOfChild(VORNUSB_ExtensionOf(child));
}

// Looks the endpoint up in the bus's own selected configuration, which must exist. Null means that
// no pipe there has this address.
USBD_PIPE_HANDLE UrbTest::BusPipe(UCHAR endpoint) const {
    VORNUSB_CONFIGURATION_NODE *node = VORNUSB_ExtensionOf(Fdo())->ConfigTree->SelectedConfiguration;
    for (VORNUSB_INTERFACE_NODE *i = node->Interfaces; i != nullptr; i = VORNUSB_NextInList(node->Interfaces, i)) {
        PUSBD_INTERFACE_INFORMATION info =
            i->SelectedAlternate ? i->SelectedAlternate->SavedInterfaceInformation : nullptr;
        if (info == nullptr) continue;
        for (ULONG k = 0; k < info->NumberOfPipes; ++k)
            if (info->Pipes[k].EndpointAddress == endpoint) return info->Pipes[k].PipeHandle;
    }
    return nullptr;
}

std::unique_ptr<Request> UrbTest::Call(PDEVICE_OBJECT target, PURB urb, ULONG code) {
    std::unique_ptr<Request> out;
    sim::Context *c = machine().StartThread("function driver", [&] { out = Send(target, urb, code); });
    // out is empty until the thread has run Send, hence the test before Done. A request may stay
    // pending after the thread has finished, so both are waited for, up to the limit.
    machine().RunUntil([&] { return machine().Finished(c) && out && out->Done(); }, 10000);
    return out;
}

std::unique_ptr<UrbBlock> UrbTest::SelectFor(PDEVICE_OBJECT child, const std::vector<UCHAR> &interfaces,
                                             std::vector<uint8_t> *descriptor) {
    descriptor->assign(1024, 0);
    auto get = Descriptor(USB_CONFIGURATION_DESCRIPTOR_TYPE, descriptor);
    auto r = Call(child, get->urb());
    // The transfer length now holds the count returned, so the walk below ends with the real data
    // and not in the zero fill.
    descriptor->resize(get->urb()->UrbControlDescriptorRequest.TransferBufferLength);
    Free(*r);
    std::vector<std::pair<UCHAR, ULONG>> entries;  // interface, pipes
    for (UCHAR number : interfaces) {
        size_t offset = 0;
        ULONG pipes = 0;
        // Each descriptor starts with its length and type. A length below 2 ends the walk, as a
        // zero would never advance it. Only alternate setting 0 counts, and an interface that is
        // not found keeps 0 pipes.
        while (offset + 2 <= descriptor->size() && (*descriptor)[offset] >= 2) {
            const uint8_t *d = descriptor->data() + offset;
            if (d[1] == USB_INTERFACE_DESCRIPTOR_TYPE && d[2] == number && d[3] == 0) pipes = d[4];
            offset += d[0];
        }
        entries.push_back({number, pipes});
    }
    // 40 bytes for the fixed part, 24 for each interface and 24 for each pipe, as laid out in
    // 64-bit builds. Interfaces with 1 and 2 pipes need 40 + 48 + 72 = 160 bytes, with their
    // entries at 40 and 88.
    size_t length = 40;
    for (auto &e : entries) length += 24 + 24 * e.second;
    auto b = std::make_unique<UrbBlock>(URB_FUNCTION_SELECT_CONFIGURATION, length);
    b->urb()->UrbSelectConfiguration.ConfigurationDescriptor =
        reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(descriptor->data());
    size_t offset = 40;
    for (auto &e : entries) {
        auto *info = reinterpret_cast<PUSBD_INTERFACE_INFORMATION>(b->bytes.data() + offset);
        info->Length = USHORT(24 + 24 * e.second);
        info->InterfaceNumber = e.first;
        info->NumberOfPipes = e.second;
        for (ULONG k = 0; k < e.second; ++k) info->Pipes[k].MaximumTransferSize = USBD_DEFAULT_MAXIMUM_TRANSFER_SIZE;
        offset += info->Length;
    }
    return b;
}

std::vector<sim::usb::DeviceModel::ControlRecord> UrbTest::Log(uint8_t type, uint8_t request) const {
    return handset->ControlLogFor(sim::usb::ControlMatch(type, request));
}

}  // namespace bustest
