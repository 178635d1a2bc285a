// A small function driver, written for this test only, loaded on the CDC
// ACM model's port PDO through the PnP manager's install table: it selects
// the configuration, sets the line coding, and maps reads and writes onto
// the bulk pipes. An application then talks AT to the modem through the
// whole simulated stack.
#include <algorithm>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "kernel/wdm_helpers.h"
#include "kernel/pnp_manager.h"
#include "testkit/app.h"
#include "usb_stack_test.h"

namespace tacm {

using sim::wdm::ForwardAndWait;
inline NTSTATUS Complete(PIRP irp, NTSTATUS status, ULONG_PTR information = 0) {
    return sim::wdm::CompleteIrp(irp, status, information);
}

constexpr ULONG kTag = 0x6D636174;  // "tacm"

// What the driver saw, for the test to check.
struct Log {
    std::vector<std::string> events;
    USBD_STATUS lastUrbStatus = USBD_STATUS_SUCCESS;
    USB_CDC_LINE_CODING lineCoding = {9600, USB_CDC_STOP_BITS_1, USB_CDC_PARITY_NONE, 8};
};
Log g;

struct Ext {
    PDEVICE_OBJECT lower;
    UCHAR commInterface;
    USBD_PIPE_HANDLE bulkIn, bulkOut;
    UNICODE_STRING link;
    WCHAR linkBuffer[32];
};

NTSTATUS SubmitAndWait(Ext *ext, PURB urb) {
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    IO_STATUS_BLOCK iosb;
    PIRP irp = IoBuildDeviceIoControlRequest(IOCTL_INTERNAL_USB_SUBMIT_URB, ext->lower, nullptr, 0, nullptr, 0, TRUE,
                                             &done, &iosb);
    if (!irp) return STATUS_INSUFFICIENT_RESOURCES;
    IoGetNextIrpStackLocation(irp)->Parameters.Others.Argument1 = urb;
    NTSTATUS status = IoCallDriver(ext->lower, irp);
    if (status == STATUS_PENDING) {
        KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
        status = iosb.Status;
    }
    g.lastUrbStatus = urb->UrbHeader.Status;
    return status;
}

NTSTATUS ClassRequest(Ext *ext, UCHAR request, USHORT value, PVOID data, ULONG length) {
    URB urb;
    std::memset(&urb, 0, sizeof urb);
    UsbBuildVendorRequest(&urb, URB_FUNCTION_CLASS_INTERFACE, sizeof(struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST),
                          USBD_TRANSFER_DIRECTION_OUT, 0, request, value, ext->commInterface, data, nullptr, length,
                          nullptr);
    return SubmitAndWait(ext, &urb);
}

// Reads the configuration descriptor, selects it with every interface, and
// keeps the bulk pipes of the data interface.
NTSTATUS Configure(Ext *ext) {
    URB urb;
    USB_CONFIGURATION_DESCRIPTOR head;
    UsbBuildGetDescriptorRequest(&urb, sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST), USB_CONFIGURATION_DESCRIPTOR_TYPE,
                                 0, 0, &head, nullptr, sizeof head, nullptr);
    NTSTATUS status = SubmitAndWait(ext, &urb);
    if (!NT_SUCCESS(status)) return status;
    auto *config = static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPool, head.wTotalLength, kTag));
    UsbBuildGetDescriptorRequest(&urb, sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST), USB_CONFIGURATION_DESCRIPTOR_TYPE,
                                 0, 0, config, nullptr, head.wTotalLength, nullptr);
    status = SubmitAndWait(ext, &urb);
    if (!NT_SUCCESS(status)) {
        ExFreePoolWithTag(config, kTag);
        return status;
    }
    std::vector<PUSB_INTERFACE_DESCRIPTOR> interfaces;
    for (ULONG at = 0; at + 2 <= head.wTotalLength && config[at] >= 2; at += config[at])
        if (config[at + 1] == USB_INTERFACE_DESCRIPTOR_TYPE)
            interfaces.push_back(reinterpret_cast<PUSB_INTERFACE_DESCRIPTOR>(config + at));
    ULONG pipes = 0;
    for (auto *i : interfaces) pipes += i->bNumEndpoints;
    USHORT size = USHORT(GET_SELECT_CONFIGURATION_REQUEST_SIZE(interfaces.size(), pipes));
    auto *select = static_cast<PURB>(ExAllocatePoolWithTag(NonPagedPool, size, kTag));
    std::memset(select, 0, size);
    auto *rec = &select->UrbSelectConfiguration.Interface;
    for (auto *i : interfaces) {
        rec->Length = USHORT(GET_USBD_INTERFACE_SIZE(i->bNumEndpoints));
        rec->InterfaceNumber = i->bInterfaceNumber;
        rec->AlternateSetting = i->bAlternateSetting;
        for (ULONG p = 0; p < i->bNumEndpoints; ++p) rec->Pipes[p].MaximumTransferSize = 4096;
        rec = reinterpret_cast<PUSBD_INTERFACE_INFORMATION>(reinterpret_cast<PUCHAR>(rec) + rec->Length);
    }
    UsbBuildSelectConfigurationRequest(select, size, reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(config));
    status = SubmitAndWait(ext, select);
    if (NT_SUCCESS(status)) {
        rec = &select->UrbSelectConfiguration.Interface;
        for (size_t k = 0; k < interfaces.size(); ++k) {
            if (rec->Class == USB_CDC_CLASS_COMMUNICATIONS) ext->commInterface = rec->InterfaceNumber;
            for (ULONG p = 0; p < rec->NumberOfPipes; ++p) {
                const USBD_PIPE_INFORMATION &pipe = rec->Pipes[p];
                if (pipe.PipeType != UsbdPipeTypeBulk) continue;
                (USBD_PIPE_DIRECTION_IN(&pipe) ? ext->bulkIn : ext->bulkOut) = pipe.PipeHandle;
            }
            rec = reinterpret_cast<PUSBD_INTERFACE_INFORMATION>(reinterpret_cast<PUCHAR>(rec) + rec->Length);
        }
    }
    ExFreePoolWithTag(select, kTag);
    ExFreePoolWithTag(config, kTag);
    return status;
}

NTSTATUS StartDevice(Ext *ext) {
    NTSTATUS status = Configure(ext);
    if (!NT_SUCCESS(status)) return status;
    status = ClassRequest(ext, USB_CDC_REQUEST_SET_LINE_CODING, 0, &g.lineCoding, sizeof g.lineCoding);
    if (!NT_SUCCESS(status)) return status;
    return ClassRequest(ext, USB_CDC_REQUEST_SET_CONTROL_LINE_STATE, USB_CDC_CONTROL_LINE_DTR | USB_CDC_CONTROL_LINE_RTS,
                        nullptr, 0);
}

NTSTATUS Pnp(PDEVICE_OBJECT device, PIRP irp) {
    auto *ext = static_cast<Ext *>(device->DeviceExtension);
    switch (IoGetCurrentIrpStackLocation(irp)->MinorFunction) {
        case IRP_MN_START_DEVICE: {
            NTSTATUS status = ForwardAndWait(ext->lower, irp);
            if (NT_SUCCESS(status)) status = StartDevice(ext);
            g.events.push_back(std::string("START ") + (NT_SUCCESS(status) ? "ok" : "failed"));
            return Complete(irp, status);
        }
        case IRP_MN_SURPRISE_REMOVAL:
            g.events.push_back("SURPRISE_REMOVAL");
            irp->IoStatus.Status = STATUS_SUCCESS;
            break;
        case IRP_MN_REMOVE_DEVICE: {
            g.events.push_back("REMOVE");
            irp->IoStatus.Status = STATUS_SUCCESS;
            IoSkipCurrentIrpStackLocation(irp);
            NTSTATUS status = IoCallDriver(ext->lower, irp);
            IoDeleteSymbolicLink(&ext->link);
            IoDetachDevice(ext->lower);
            IoDeleteDevice(device);
            return status;
        }
        default:
            break;
    }
    IoSkipCurrentIrpStackLocation(irp);
    return IoCallDriver(ext->lower, irp);
}

NTSTATUS Power(PDEVICE_OBJECT device, PIRP irp) {
    PoStartNextPowerIrp(irp);
    IoSkipCurrentIrpStackLocation(irp);
    return PoCallDriver(static_cast<Ext *>(device->DeviceExtension)->lower, irp);
}

NTSTATUS CreateClose(PDEVICE_OBJECT, PIRP irp) { return Complete(irp, STATUS_SUCCESS); }

NTSTATUS TransferDone(PDEVICE_OBJECT, PIRP irp, PVOID context) {
    auto *urb = static_cast<PURB>(context);
    if (irp->PendingReturned) IoMarkIrpPending(irp);
    g.lastUrbStatus = urb->UrbHeader.Status;
    irp->IoStatus.Information = NT_SUCCESS(irp->IoStatus.Status) ? urb->UrbBulkOrInterruptTransfer.TransferBufferLength : 0;
    ExFreePoolWithTag(urb, kTag);
    return STATUS_SUCCESS;
}

// Reads and writes become bulk transfers on the read or write IRP itself.
NTSTATUS ReadWrite(PDEVICE_OBJECT device, PIRP irp) {
    auto *ext = static_cast<Ext *>(device->DeviceExtension);
    PIO_STACK_LOCATION sl = IoGetCurrentIrpStackLocation(irp);
    const bool read = sl->MajorFunction == IRP_MJ_READ;
    ULONG length = read ? sl->Parameters.Read.Length : sl->Parameters.Write.Length;
    auto *urb = static_cast<PURB>(ExAllocatePoolWithTag(NonPagedPool, sizeof(URB), kTag));
    UsbBuildInterruptOrBulkTransferRequest(urb, sizeof(struct _URB_BULK_OR_INTERRUPT_TRANSFER),
                                           read ? ext->bulkIn : ext->bulkOut, irp->AssociatedIrp.SystemBuffer, nullptr,
                                           length, read ? USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK : 0,
                                           nullptr);
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    next->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
    next->Parameters.Others.Argument1 = urb;
    IoSetCompletionRoutine(irp, TransferDone, urb, TRUE, TRUE, TRUE);
    return IoCallDriver(ext->lower, irp);
}

NTSTATUS AddDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo) {
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, KM_WTEXT("\\Device\\tacm0"));
    PDEVICE_OBJECT fdo = nullptr;
    NTSTATUS status = IoCreateDevice(driver, sizeof(Ext), &name, FILE_DEVICE_UNKNOWN, 0, FALSE, &fdo);
    if (!NT_SUCCESS(status)) return status;
    auto *ext = static_cast<Ext *>(fdo->DeviceExtension);
    std::memset(ext, 0, sizeof *ext);
    const std::u16string link = u"\\DosDevices\\TACM0";
    std::memcpy(ext->linkBuffer, link.c_str(), (link.size() + 1) * sizeof(WCHAR));
    RtlInitUnicodeString(&ext->link, ext->linkBuffer);
    IoCreateSymbolicLink(&ext->link, &name);
    ext->lower = IoAttachDeviceToDeviceStack(fdo, pdo);
    fdo->Flags |= DO_BUFFERED_IO | DO_POWER_PAGABLE;
    fdo->Flags &= ~DO_DEVICE_INITIALIZING;
    return STATUS_SUCCESS;
}

void Unload(PDRIVER_OBJECT) {}

NTSTATUS Entry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
    driver->MajorFunction[IRP_MJ_CREATE] = CreateClose;
    driver->MajorFunction[IRP_MJ_CLOSE] = CreateClose;
    driver->MajorFunction[IRP_MJ_CLEANUP] = CreateClose;
    driver->MajorFunction[IRP_MJ_READ] = ReadWrite;
    driver->MajorFunction[IRP_MJ_WRITE] = ReadWrite;
    driver->MajorFunction[IRP_MJ_PNP] = Pnp;
    driver->MajorFunction[IRP_MJ_POWER] = Power;
    driver->DriverExtension->AddDevice = AddDevice;
    driver->DriverUnload = Unload;
    return STATUS_SUCCESS;
}

}  // namespace tacm

namespace sim::usb::test {
namespace {

class AcmDriverTest : public UsbStackTest {
protected:
    void SetUp() override {
        UsbStackTest::SetUp();
        tacm::g = tacm::Log{};
        InstallEntry entry;
        entry.ids = {u"USB\\VID_1234&PID_5678"};
        entry.service = "tacm";
        entry.entry = tacm::Entry;
        entry.className = "Modem";
        entry.description = "Test ACM modem";
        machine().Get<PnpManager>().Install(entry);
        PlugModem();
        app = std::make_unique<sim::test::App>(machine());
    }

    void TearDown() override {
        app.reset();
        UsbStackTest::TearDown();
    }

    // Reads until `until` has arrived (or 10 reads came back without it).
    std::string ReadUntil(sim::test::App::Handle h, const std::string &until) {
        std::string got;
        for (int i = 0; i < 10 && got.find(until) == std::string::npos; ++i) {
            char buffer[64];
            IoResult r = app->Read(h, buffer, sizeof buffer);
            if (!NT_SUCCESS(r.status)) break;
            got.append(buffer, r.information);
        }
        return got;
    }

    std::unique_ptr<sim::test::App> app;
};

TEST_F(AcmDriverTest, AtCommandGetsOkThroughTheSimulatedStack) {
    DevNode *node = port->Node();
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(node->state, DevNodeState::Started);
    EXPECT_EQ(node->service, "tacm");
    EXPECT_EQ(tacm::g.events, std::vector<std::string>{"START ok"});
    EXPECT_EQ(modem->ConfigurationValue(), 1);
    EXPECT_EQ(modem->LineCoding().dwDTERate, 9600u);
    EXPECT_EQ(modem->LineCoding().bDataBits, 8);
    EXPECT_TRUE(modem->Dtr());

    sim::test::App::Handle h;
    ASSERT_EQ(app->Open("\\\\.\\TACM0", &h), STATUS_SUCCESS);
    IoResult w = app->Write(h, "AT\r", 3);
    EXPECT_EQ(w.status, STATUS_SUCCESS);
    EXPECT_EQ(w.information, 3u);
    std::string answer = ReadUntil(h, "OK\r\n");
    EXPECT_EQ(answer, "AT\r\r\nOK\r\n") << "the echo, then the result";
    EXPECT_EQ(modem->Commands(), std::vector<std::string>{"AT"});
    EXPECT_NE(usb->TraceText().find("SET_LINE_CODING"), std::string::npos);
    app->Close(h);
}

struct UnplugCase {
    const char *name;
    StatusPair pair;
};
void PrintTo(const UnplugCase &c, std::ostream *os) { *os << c.name; }

class UnplugTest : public AcmDriverTest, public ::testing::WithParamInterface<UnplugCase> {};

const UnplugCase kUnplugs[] = {
    {"DefaultPair", {STATUS_DEVICE_NOT_CONNECTED, USBD_STATUS_DEVICE_GONE}},
    {"NoSuchDevicePair", {STATUS_NO_SUCH_DEVICE, USBD_STATUS_DEVICE_GONE}},
    {"CancelledPair", {STATUS_CANCELLED, USBD_STATUS_CANCELED}},
};

TEST_P(UnplugTest, OutstandingTransfersCompleteWithThePairThenSurpriseRemoval) {
    const StatusPair pair = GetParam().pair;
    usb->settings.unplugged = pair;
    sim::test::App::Handle h;
    ASSERT_EQ(app->Open("\\\\.\\TACM0", &h), STATUS_SUCCESS);
    // A read waiting for data and a write the device holds off.
    char buffer[64];
    auto read = app->ReadAsync(h, buffer, sizeof buffer);
    modem->Hold(0x02);
    auto write = app->WriteAsync(h, "ATD123\r", 7);
    machine().RunFor(100);
    ASSERT_FALSE(app->Done(read));
    ASSERT_FALSE(app->Done(write));
    EXPECT_EQ(port->OutstandingTransfers(), 2u);

    DevNode *node = port->Node();
    PDEVICE_OBJECT portPdo = port->Pdo();
    usb->Unplug(port);
    EXPECT_EQ(app->Result(read).status, pair.irp);
    EXPECT_EQ(app->Result(write).status, pair.irp);
    EXPECT_EQ(tacm::g.lastUrbStatus, pair.urb);
    EXPECT_EQ(tacm::g.events, (std::vector<std::string>{"START ok", "SURPRISE_REMOVAL"}));
    EXPECT_EQ(node->state, DevNodeState::SurpriseRemoved) << "the handle is still open";

    // The PDO stays until the REMOVE; its port says the device is gone.
    PdoRequest status;
    ULONG portStatus = 0xFF;
    status.Send(portPdo, IOCTL_INTERNAL_USB_GET_PORT_STATUS,
                [&](PIRP, PIO_STACK_LOCATION sl) { sl->Parameters.Others.Argument1 = &portStatus; });
    EXPECT_EQ(status.Status(), STATUS_SUCCESS);
    EXPECT_EQ(portStatus, 0u);

    // Traffic after the surprise removal is the driver's fault.
    IoResult late = app->Write(h, "AT\r", 3);
    EXPECT_EQ(late.status, usb->settings.afterUnplug.irp);
    EXPECT_EQ(tacm::g.lastUrbStatus, usb->settings.afterUnplug.urb);
    ExpectViolation("usb.after_unplug");

    app->Close(h);
    machine().RunUntilIdle();
    EXPECT_EQ(tacm::g.events.back(), "REMOVE");
    EXPECT_EQ(port->Pdo(), nullptr) << "deleted with its REMOVE";
}

INSTANTIATE_TEST_SUITE_P(Pairs, UnplugTest, ::testing::ValuesIn(kUnplugs),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
}  // namespace sim::usb::test
