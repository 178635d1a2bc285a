// What the USB stack tests share: a machine with the simulated root hub, a
// request sent to a port PDO the way a function driver sends it, and URB
// builders.
#pragma once

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "testkit/machine_test.h"
#include "usb/cdc_acm_model.h"
#include "usb/hub.h"

namespace sim::usb::test {

// One internal IOCTL in flight to a PDO. Completion is recorded (status,
// IRQL, virtual time) and the IRP freed; the object must outlive it.
class PdoRequest {
public:
    PdoRequest() = default;
    PdoRequest(const PdoRequest &) = delete;
    PdoRequest &operator=(const PdoRequest &) = delete;

    NTSTATUS SendUrb(PDEVICE_OBJECT pdo, void *urb) {
        return Send(pdo, IOCTL_INTERNAL_USB_SUBMIT_URB,
                    [urb](PIRP, PIO_STACK_LOCATION sl) { sl->Parameters.Others.Argument1 = urb; });
    }

    // An internal IOCTL; `fill(irp, stackLocation)` sets its parameters.
    template <class Fill>
    NTSTATUS Send(PDEVICE_OBJECT pdo, ULONG code, Fill fill) {
        return SendIrp(pdo, IRP_MJ_INTERNAL_DEVICE_CONTROL, 0, [&](PIRP irp, PIO_STACK_LOCATION sl) {
            sl->Parameters.DeviceIoControl.IoControlCode = code;
            fill(irp, sl);
        });
    }

    template <class Fill>
    NTSTATUS SendIrp(PDEVICE_OBJECT pdo, UCHAR major, UCHAR minor, Fill fill) {
        irp_ = IoAllocateIrp(CCHAR(pdo->StackSize), FALSE);
        irp_->IoStatus.Status = STATUS_NOT_SUPPORTED;
        PIO_STACK_LOCATION sl = IoGetNextIrpStackLocation(irp_);
        sl->MajorFunction = major;
        sl->MinorFunction = minor;
        fill(irp_, sl);
        IoSetCompletionRoutine(irp_, Completed, this, TRUE, TRUE, TRUE);
        returned_ = IoCallDriver(pdo, irp_);
        return returned_;
    }

    bool Done() const { return done_; }
    NTSTATUS Status() const { return status_; }
    NTSTATUS Returned() const { return returned_; }
    KIRQL CompletionIrql() const { return irql_; }
    uint64_t CompletedAt() const { return completedAt_; }
    // IoCancelIrp; whether a cancel routine ran.
    bool Cancel() { return irp_ && !done_ && IoCancelIrp(irp_); }

private:
    static NTSTATUS Completed(PDEVICE_OBJECT, PIRP irp, PVOID context) {
        auto *self = static_cast<PdoRequest *>(context);
        self->done_ = true;
        self->status_ = irp->IoStatus.Status;
        self->irql_ = KeGetCurrentIrql();
        self->completedAt_ = CurrentMachine().Now();
        self->irp_ = nullptr;
        IoFreeIrp(irp);
        return STATUS_MORE_PROCESSING_REQUIRED;
    }

    PIRP irp_ = nullptr;
    bool done_ = false;
    NTSTATUS status_ = STATUS_PENDING;
    NTSTATUS returned_ = STATUS_PENDING;
    KIRQL irql_ = 0;
    uint64_t completedAt_ = 0;
};

// A URB of any size, 8-byte aligned.
class UrbBuffer {
public:
    explicit UrbBuffer(size_t size = sizeof(URB)) : words_((size + 7) / 8, 0), size_(size) {}
    PURB get() { return reinterpret_cast<PURB>(words_.data()); }
    PURB operator->() { return get(); }
    size_t size() const { return size_; }
    template <class T>
    T *At(size_t offset) {
        return reinterpret_cast<T *>(reinterpret_cast<uint8_t *>(words_.data()) + offset);
    }

private:
    std::vector<uint64_t> words_;
    size_t size_;
};

struct InterfaceChoice {
    uint8_t number;
    uint8_t alternate;
    uint8_t pipes;
};

// SELECT_CONFIGURATION for `config` (the descriptor bytes stay in `config`).
inline UrbBuffer SelectConfigurationUrb(std::vector<uint8_t> &config, const std::vector<InterfaceChoice> &interfaces) {
    size_t pipes = 0;
    for (const auto &i : interfaces) pipes += i.pipes;
    size_t size = interfaces.empty() ? sizeof(struct _URB_SELECT_CONFIGURATION)
                                     : GET_SELECT_CONFIGURATION_REQUEST_SIZE(interfaces.size(), pipes);
    UrbBuffer urb(size);
    size_t offset = offsetof(struct _URB_SELECT_CONFIGURATION, Interface);
    for (const auto &i : interfaces) {
        auto *rec = urb.At<USBD_INTERFACE_INFORMATION>(offset);
        rec->Length = USHORT(GET_USBD_INTERFACE_SIZE(i.pipes));
        rec->InterfaceNumber = i.number;
        rec->AlternateSetting = i.alternate;
        for (int p = 0; p < i.pipes; ++p) rec->Pipes[p].MaximumTransferSize = USBD_DEFAULT_MAXIMUM_TRANSFER_SIZE;
        offset += rec->Length;
    }
    UsbBuildSelectConfigurationRequest(urb.get(), size,
                                       config.empty() ? nullptr
                                                      : reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(config.data()));
    return urb;
}

inline USBD_INTERFACE_INFORMATION *InterfaceOf(UrbBuffer &select, int index) {
    size_t offset = offsetof(struct _URB_SELECT_CONFIGURATION, Interface);
    for (int k = 0; k < index; ++k) offset += select.At<USBD_INTERFACE_INFORMATION>(offset)->Length;
    return select.At<USBD_INTERFACE_INFORMATION>(offset);
}

inline UrbBuffer BulkUrb(USBD_PIPE_HANDLE pipe, void *buffer, ULONG length, ULONG flags) {
    UrbBuffer urb(sizeof(struct _URB_BULK_OR_INTERRUPT_TRANSFER));
    UsbBuildInterruptOrBulkTransferRequest(urb.get(), sizeof(struct _URB_BULK_OR_INTERRUPT_TRANSFER), pipe, buffer,
                                           nullptr, length, flags, nullptr);
    return urb;
}

inline UrbBuffer PipeUrb(USHORT function, USBD_PIPE_HANDLE pipe) {
    UrbBuffer urb(sizeof(struct _URB_PIPE_REQUEST));
    urb->UrbHeader.Length = sizeof(struct _URB_PIPE_REQUEST);
    urb->UrbHeader.Function = function;
    urb->UrbPipeRequest.PipeHandle = pipe;
    return urb;
}

inline UrbBuffer DescriptorUrb(UCHAR type, UCHAR index, USHORT language, void *buffer, ULONG length) {
    UrbBuffer urb(sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST));
    UsbBuildGetDescriptorRequest(urb.get(), sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST), type, index, language,
                                 buffer, nullptr, length, nullptr);
    return urb;
}

inline UrbBuffer ClassInterfaceUrb(bool in, UCHAR request, USHORT value, USHORT index, void *buffer, ULONG length) {
    UrbBuffer urb(sizeof(struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST));
    UsbBuildVendorRequest(urb.get(), URB_FUNCTION_CLASS_INTERFACE, sizeof(struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST),
                          in ? USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK : USBD_TRANSFER_DIRECTION_OUT, 0,
                          request, value, index, buffer, nullptr, length, nullptr);
    return urb;
}

inline UrbBuffer FeatureUrb(USHORT function, USHORT selector, USHORT index) {
    UrbBuffer urb(sizeof(struct _URB_CONTROL_FEATURE_REQUEST));
    urb->UrbHeader.Length = sizeof(struct _URB_CONTROL_FEATURE_REQUEST);
    urb->UrbHeader.Function = function;
    urb->UrbControlFeatureRequest.FeatureSelector = selector;
    urb->UrbControlFeatureRequest.Index = index;
    return urb;
}

// A machine with the root hub booted and a device plugged in, but no
// function driver: the test sends its requests to the port PDO itself.
class UsbStackTest : public sim::test::MachineTest {
protected:
    void SetUp() override {
        MachineTest::SetUp();
        usb = &machine().Get<UsbHost>();
    }

public:
    UsbPort *PlugModem(CdcAcmSettings settings = {}) {
        modem = std::make_shared<CdcAcmModel>(settings);
        port = usb->Plug(modem);
        pdo = port->Pdo();
        return port;
    }

    // Sends the URB and lets virtual time pass until it completes.
    NTSTATUS Submit(void *urb, uint64_t maxMs = 1000) {
        PdoRequest request;
        request.SendUrb(pdo, urb);
        machine().RunUntil([&] { return request.Done(); }, maxMs);
        EXPECT_TRUE(request.Done()) << "the URB did not complete";
        if (!request.Done()) {
            request.Cancel();
            machine().RunUntilIdle();
        }
        return request.Status();
    }

    // Selects the modem's only configuration; the pipe handles land below.
    void ConfigureModem() {
        config = modem->ConfigurationDescriptor(0);
        UrbBuffer select = SelectConfigurationUrb(config, {{0, 0, 1}, {1, 0, 2}});
        ASSERT_EQ(Submit(select.get()), STATUS_SUCCESS);
        configHandle = select->UrbSelectConfiguration.ConfigurationHandle;
        interruptPipe = InterfaceOf(select, 0)->Pipes[0].PipeHandle;
        bulkIn = InterfaceOf(select, 1)->Pipes[0].PipeHandle;
        bulkOut = InterfaceOf(select, 1)->Pipes[1].PipeHandle;
    }

    UsbHost *usb = nullptr;
    std::shared_ptr<CdcAcmModel> modem;
    UsbPort *port = nullptr;
    PDEVICE_OBJECT pdo = nullptr;
    std::vector<uint8_t> config;
    USBD_CONFIGURATION_HANDLE configHandle = nullptr;
    USBD_PIPE_HANDLE interruptPipe = nullptr, bulkIn = nullptr, bulkOut = nullptr;
};

}  // namespace sim::usb::test
