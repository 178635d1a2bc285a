// The root hub and its port PDOs: what the PnP manager learns of a plugged
// device, the port IOCTLs, selective suspend and remote wake.
#include <cstring>
#include <functional>
#include <ostream>
#include <string>

#include "sim/io_manager.h"
#include "usb/descriptor_builder.h"
#include "usb_stack_test.h"

namespace sim::usb::test {
namespace {

std::vector<std::string> Narrowed(const std::vector<std::u16string> &list) {
    std::vector<std::string> out;
    for (const auto &s : list) out.push_back(Narrow(s));
    return out;
}

// A device of two vendor interfaces, with the device-level class codes given.
std::shared_ptr<DeviceModel> TwoInterfaceDevice(uint8_t cls, uint8_t sub, uint8_t protocol, bool iad) {
    auto device = std::make_shared<ScriptedDevice>();
    device->SetDeviceDescriptor(DeviceDescriptorBuilder().Class(cls, sub, protocol).Ids(0x0ABC, 0x0100).Release(0x0210).Strings(0, 1, 0).Build());
    ConfigurationBuilder config;
    if (iad) config.Association(0, 2, 0xFF, 0x42, 0x01);
    config.Interface(0, 0, 0xFF, 0x42, 0x01).Endpoint(0x81, USB_ENDPOINT_TYPE_BULK, 64);
    config.Interface(1, 0, 0xFF, 0x42, 0x02).Endpoint(0x02, USB_ENDPOINT_TYPE_BULK, 64);
    device->AddConfiguration(config.Build());
    device->SetString(1, "Two Functions");
    return device;
}

struct IdentityCase {
    const char *name;
    std::function<std::shared_ptr<DeviceModel>()> model;
    std::vector<std::string> hardwareIds;
    std::vector<std::string> compatibleIds;
    std::string instancePath;
    bool uniqueId;
    std::string description;
};
void PrintTo(const IdentityCase &c, std::ostream *os) { *os << c.name; }

class IdentityTest : public UsbStackTest, public ::testing::WithParamInterface<IdentityCase> {};

std::shared_ptr<DeviceModel> Modem(std::string serial) {
    CdcAcmSettings s;
    s.serialNumber = std::move(serial);
    return std::make_shared<CdcAcmModel>(s);
}

const IdentityCase kIdentities[] = {
    {"ModemWithSerialNumber", [] { return Modem("0001"); },
     {"USB\\VID_1234&PID_5678&REV_0100", "USB\\VID_1234&PID_5678"},
     {"USB\\Class_02&SubClass_00&Prot_00", "USB\\Class_02&SubClass_00", "USB\\Class_02"},
     "USB\\VID_1234&PID_5678\\0001", true, "CDC ACM Modem"},
    {"ModemWithoutSerialNumberIsNamedAfterItsPort", [] { return Modem(""); },
     {"USB\\VID_1234&PID_5678&REV_0100", "USB\\VID_1234&PID_5678"},
     {"USB\\Class_02&SubClass_00&Prot_00", "USB\\Class_02&SubClass_00", "USB\\Class_02"},
     "USB\\VID_1234&PID_5678\\0&1", false, "CDC ACM Modem"},
    {"SerialNumberWithACommaIsNotUsed", [] { return Modem("12,34"); },
     {"USB\\VID_1234&PID_5678&REV_0100", "USB\\VID_1234&PID_5678"},
     {"USB\\Class_02&SubClass_00&Prot_00", "USB\\Class_02&SubClass_00", "USB\\Class_02"},
     "USB\\VID_1234&PID_5678\\0&1", false, "CDC ACM Modem"},
    {"CompositeWithoutDeviceClass", [] { return TwoInterfaceDevice(0, 0, 0, false); },
     {"USB\\VID_0ABC&PID_0100&REV_0210", "USB\\VID_0ABC&PID_0100"},
     {"USB\\DevClass_00&SubClass_00&Prot_00", "USB\\DevClass_00&SubClass_00", "USB\\DevClass_00", "USB\\COMPOSITE"},
     "USB\\VID_0ABC&PID_0100\\0&1", false, "Two Functions"},
    {"CompositeWithInterfaceAssociation", [] { return TwoInterfaceDevice(0xEF, 0x02, 0x01, true); },
     {"USB\\VID_0ABC&PID_0100&REV_0210", "USB\\VID_0ABC&PID_0100"},
     {"USB\\DevClass_EF&SubClass_02&Prot_01", "USB\\DevClass_EF&SubClass_02", "USB\\DevClass_EF", "USB\\COMPOSITE"},
     "USB\\VID_0ABC&PID_0100\\0&1", false, "Two Functions"},
    {"DeviceClassGivenIsNotComposite", [] { return TwoInterfaceDevice(0xFF, 0x10, 0x20, false); },
     {"USB\\VID_0ABC&PID_0100&REV_0210", "USB\\VID_0ABC&PID_0100"},
     {"USB\\Class_FF&SubClass_10&Prot_20", "USB\\Class_FF&SubClass_10", "USB\\Class_FF"},
     "USB\\VID_0ABC&PID_0100\\0&1", false, "Two Functions"},
    {"SingleInterfaceIsKnownByItsInterface",
     [] {
         auto device = std::make_shared<ScriptedDevice>();
         device->SetDeviceDescriptor(DeviceDescriptorBuilder().Ids(0x1111, 0x0001).Build());
         device->AddConfiguration(ConfigurationBuilder().Interface(0, 0, 0x0A, 0x01, 0x02).Build());
         return device;
     },
     {"USB\\VID_1111&PID_0001&REV_0100", "USB\\VID_1111&PID_0001"},
     {"USB\\Class_0A&SubClass_01&Prot_02", "USB\\Class_0A&SubClass_01", "USB\\Class_0A"},
     "USB\\VID_1111&PID_0001\\0&1", false, ""},
    {"DeviceDescriptorFailure",
     [] {
         auto device = std::make_shared<ScriptedDevice>();
         device->InjectControl(ControlMatch(0x80, USB_REQUEST_GET_DESCRIPTOR), Reply::Stall(), -1);
         return device;
     },
     {"USB\\DEVICE_DESCRIPTOR_FAILURE"}, {}, "USB\\DEVICE_DESCRIPTOR_FAILURE\\0&1", false,
     "Unknown USB Device (Device Descriptor Request Failed)"},
};

TEST_P(IdentityTest, ThePnpManagerLearnsWhatWindowsHubReports) {
    const IdentityCase &c = GetParam();
    UsbPort *p = usb->Plug(c.model());
    DevNode *node = p->Node();
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(node->parent, usb->RootHubNode());
    EXPECT_EQ(Narrowed(node->hardwareIds), c.hardwareIds);
    EXPECT_EQ(Narrowed(node->compatibleIds), c.compatibleIds);
    EXPECT_EQ(Narrow(node->instancePath), c.instancePath);
    EXPECT_EQ(bool(node->capabilities.UniqueID), c.uniqueId);
    EXPECT_EQ(Narrow(node->description), c.description);
    EXPECT_EQ(Narrow(node->location), "Port_#0001.Hub_#0001");
}

INSTANTIATE_TEST_SUITE_P(Devices, IdentityTest, ::testing::ValuesIn(kIdentities),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(UsbStackTest, CapabilitiesNameThePortAndFollowTheSettings) {
    usb->settings.surpriseRemovalOK = true;
    PlugModem();
    auto second = std::make_shared<CdcAcmModel>();
    usb->settings.surpriseRemovalOK = false;
    UsbPort *p2 = usb->Plug(second);
    const DEVICE_CAPABILITIES &caps1 = port->Node()->capabilities, &caps2 = p2->Node()->capabilities;
    EXPECT_EQ(caps1.Address, 1u);
    EXPECT_EQ(caps2.Address, 2u);
    EXPECT_TRUE(caps1.Removable);
    EXPECT_TRUE(caps1.SurpriseRemovalOK);
    EXPECT_FALSE(caps2.SurpriseRemovalOK);
    // The modem does not claim remote wake in its configuration.
    EXPECT_FALSE(caps1.WakeFromD2);
    EXPECT_EQ(caps1.DeviceWake, PowerDeviceUnspecified);
    EXPECT_EQ(caps1.DeviceState[PowerSystemWorking], PowerDeviceD0);
    EXPECT_EQ(caps1.DeviceState[PowerSystemSleeping3], PowerDeviceD3);
    // Both are children of the root hub, which the root bus enumerated.
    EXPECT_EQ(usb->RootHubNode()->service, "usbhub");
    EXPECT_EQ(usb->RootHubNode()->children.size(), 2u);
}

// A caller's capability block is filled only as far as its Size: the
// 32-byte block of the oldest system versions, or the whole record.
TEST_F(UsbStackTest, CapabilitiesFillOnlyTheCallersSize) {
    PlugModem();
    for (USHORT size : {USHORT(32), USHORT(sizeof(DEVICE_CAPABILITIES))}) {
        unsigned char block[sizeof(DEVICE_CAPABILITIES) + 16];
        std::memset(block, 0x5A, sizeof block);
        auto *caps = reinterpret_cast<PDEVICE_CAPABILITIES>(block);
        caps->Size = size;
        caps->Version = 1;
        NTSTATUS status = machine().Get<sim::PnpManager>().SendPnp(port->Node(), IRP_MN_QUERY_CAPABILITIES, nullptr, [&](PIO_STACK_LOCATION sl) {
            sl->Parameters.DeviceCapabilities.Capabilities = caps;
        });
        EXPECT_EQ(status, STATUS_SUCCESS);
        EXPECT_EQ(caps->Size, size);
        EXPECT_EQ(caps->Address, 1u) << "inside every block";
        for (size_t i = size; i < sizeof block; ++i)
            ASSERT_EQ(block[i], 0x5A) << "byte " << i << " past a " << size << "-byte block was written";
        if (size == sizeof(DEVICE_CAPABILITIES)) {
            EXPECT_EQ(caps->DeviceState[PowerSystemShutdown], PowerDeviceD3);
        }
    }
}

TEST_F(UsbStackTest, EnumerationReadsTheDescriptorsOnTheWire) {
    PlugModem();
    EXPECT_EQ(modem->Address(), 1) << "SET_ADDRESS to the port number";
    auto reads = modem->ControlLogFor(ControlMatch(0x80, USB_REQUEST_GET_DESCRIPTOR));
    ASSERT_GE(reads.size(), 4u);
    EXPECT_EQ(reads[0].setup.wValue >> 8, USB_DEVICE_DESCRIPTOR_TYPE);
    EXPECT_EQ(modem->ConfigurationValue(), 0) << "configuring is the function driver's business";
}

// ---- the port IOCTLs ----

struct IoctlCase {
    const char *name;
    ULONG code;
    NTSTATUS status;
    // Fills the request and checks what came back.
    std::function<void(UsbStackTest &, PIRP, PIO_STACK_LOCATION)> fill;
    std::function<void(UsbStackTest &)> check;
};
void PrintTo(const IoctlCase &c, std::ostream *os) { *os << c.name; }

class PortIoctlTest : public UsbStackTest, public ::testing::WithParamInterface<IoctlCase> {
public:
    ULONG value = 0;
    PDEVICE_OBJECT objects[2] = {};
    uint8_t buffer[256] = {};
};

PortIoctlTest &Self(UsbStackTest &t) { return static_cast<PortIoctlTest &>(t); }

const IoctlCase kIoctls[] = {
    {"PortStatusConnectedAndEnabled", IOCTL_INTERNAL_USB_GET_PORT_STATUS, STATUS_SUCCESS,
     [](UsbStackTest &t, PIRP, PIO_STACK_LOCATION sl) { sl->Parameters.Others.Argument1 = &Self(t).value; },
     [](UsbStackTest &t) { EXPECT_EQ(Self(t).value, ULONG(USBD_PORT_CONNECTED | USBD_PORT_ENABLED)); }},
    {"HubCountIncrementsOnce", IOCTL_INTERNAL_USB_GET_HUB_COUNT, STATUS_SUCCESS,
     [](UsbStackTest &t, PIRP, PIO_STACK_LOCATION sl) { sl->Parameters.Others.Argument1 = &Self(t).value; },
     [](UsbStackTest &t) { EXPECT_EQ(Self(t).value, 1u); }},
    {"RootHubPdo", IOCTL_INTERNAL_USB_GET_ROOTHUB_PDO, STATUS_SUCCESS,
     [](UsbStackTest &t, PIRP, PIO_STACK_LOCATION sl) {
         sl->Parameters.Others.Argument1 = &Self(t).objects[0];
         sl->Parameters.Others.Argument2 = &Self(t).objects[1];
     },
     [](UsbStackTest &t) {
         EXPECT_EQ(Self(t).objects[0], t.usb->HubPdo());
         EXPECT_EQ(Self(t).objects[1], t.usb->HubFdo());
     }},
    {"BusInfo", IOCTL_INTERNAL_USB_GET_BUS_INFO, STATUS_SUCCESS,
     [](UsbStackTest &t, PIRP, PIO_STACK_LOCATION sl) { sl->Parameters.Others.Argument1 = Self(t).buffer; },
     [](UsbStackTest &t) {
         ULONG fields[4];
         std::memcpy(fields, Self(t).buffer, sizeof fields);
         EXPECT_EQ(fields[1], 12000000u) << "TotalBandwidth";
         EXPECT_EQ(fields[3], 32u) << "ControllerNameLength of \\Device\\USBFDO-0";
     }},
    {"ControllerName", IOCTL_INTERNAL_USB_GET_CONTROLLER_NAME, STATUS_SUCCESS,
     [](UsbStackTest &t, PIRP, PIO_STACK_LOCATION sl) {
         sl->Parameters.Others.Argument1 = Self(t).buffer;
         sl->Parameters.Others.Argument2 = reinterpret_cast<PVOID>(ULONG_PTR(sizeof Self(t).buffer));
     },
     [](UsbStackTest &t) {
         std::u16string name(reinterpret_cast<const char16_t *>(Self(t).buffer + 4));
         EXPECT_EQ(Narrow(name), "\\Device\\USBFDO-0");
     }},
    {"ControllerNameBufferTooSmall", IOCTL_INTERNAL_USB_GET_CONTROLLER_NAME, STATUS_BUFFER_TOO_SMALL,
     [](UsbStackTest &t, PIRP, PIO_STACK_LOCATION sl) {
         sl->Parameters.Others.Argument1 = Self(t).buffer;
         sl->Parameters.Others.Argument2 = reinterpret_cast<PVOID>(ULONG_PTR(4));
     },
     nullptr},
    {"HubNameOfANonHubIsEmpty", IOCTL_INTERNAL_USB_GET_HUB_NAME, STATUS_SUCCESS,
     [](UsbStackTest &t, PIRP irp, PIO_STACK_LOCATION sl) {
         std::memset(Self(t).buffer, 0xEE, sizeof Self(t).buffer);
         irp->AssociatedIrp.SystemBuffer = Self(t).buffer;
         sl->Parameters.DeviceIoControl.OutputBufferLength = sizeof Self(t).buffer;
     },
     [](UsbStackTest &t) {
         EXPECT_EQ(Self(t).buffer[0], 0) << "ActualLength";
         EXPECT_EQ(Self(t).buffer[4], 0) << "empty name";
     }},
    {"ParentHubInfo", IOCTL_INTERNAL_USB_GET_PARENT_HUB_INFO, STATUS_SUCCESS,
     [](UsbStackTest &t, PIRP, PIO_STACK_LOCATION sl) {
         sl->Parameters.Others.Argument1 = &Self(t).objects[0];
         sl->Parameters.Others.Argument2 = &Self(t).value;
     },
     [](UsbStackTest &t) {
         EXPECT_EQ(Self(t).objects[0], t.usb->HubPdo());
         EXPECT_EQ(Self(t).value, 1u);
     }},
    {"EnablePortIsDeprecated", IOCTL_INTERNAL_USB_ENABLE_PORT, STATUS_NOT_SUPPORTED, nullptr, nullptr},
    {"BusGuidInfoIsDeprecated", IOCTL_INTERNAL_USB_GET_BUSGUID_INFO, STATUS_NOT_SUPPORTED, nullptr, nullptr},
    {"UnknownInternalIoctl", CTL_CODE(FILE_DEVICE_USB, 0x3FF, METHOD_NEITHER, FILE_ANY_ACCESS),
     STATUS_INVALID_DEVICE_REQUEST, nullptr, nullptr},
};

TEST_P(PortIoctlTest, Answers) {
    const IoctlCase &c = GetParam();
    PlugModem();
    PdoRequest request;
    NTSTATUS status = request.Send(pdo, c.code, [&](PIRP irp, PIO_STACK_LOCATION sl) {
        if (c.fill) c.fill(*this, irp, sl);
    });
    EXPECT_EQ(status, c.status);
    EXPECT_TRUE(request.Done());
    if (c.check) c.check(*this);
}

INSTANTIATE_TEST_SUITE_P(Ioctls, PortIoctlTest, ::testing::ValuesIn(kIoctls),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(UsbStackTest, ResetPortKeepsTheHandlesAndReselectsTheConfiguration) {
    PlugModem();
    ConfigureModem();
    PdoRequest reset;
    EXPECT_EQ(reset.Send(pdo, IOCTL_INTERNAL_USB_RESET_PORT, [](PIRP, PIO_STACK_LOCATION) {}), STATUS_PENDING);
    machine().RunUntil([&] { return reset.Done(); }, 100);
    EXPECT_EQ(reset.Status(), STATUS_SUCCESS);
    EXPECT_GE(reset.CompletedAt(), usb->settings.resetPortTime);
    EXPECT_EQ(modem->ConfigurationValue(), 1);
    EXPECT_EQ(modem->ControlLogFor(ControlMatch(0x00, USB_REQUEST_SET_CONFIGURATION)).size(), 2u);
    uint8_t bytes[3] = {'A', 'T', '\r'};
    UrbBuffer write = BulkUrb(bulkOut, bytes, 3, 0);
    EXPECT_EQ(Submit(write.get()), STATUS_SUCCESS) << "the pipe handle still works";
}

TEST_F(UsbStackTest, CyclePortReplugsTheDevice) {
    PlugModem();
    ConfigureModem();
    const std::u16string path = port->Node()->instancePath;
    // The old PDO is freed before the new one is made, so its address may
    // come back; the autogenerated name never does.
    auto &io = machine().Get<IoManager>();
    const std::u16string before = io.DeviceName(pdo);
    PdoRequest cycle;
    EXPECT_EQ(cycle.Send(pdo, IOCTL_INTERNAL_USB_CYCLE_PORT, [](PIRP, PIO_STACK_LOCATION) {}), STATUS_SUCCESS);
    machine().RunFor(10);
    EXPECT_FALSE(port->Connected()) << "disconnected first";
    machine().RunFor(usb->settings.cycleReconnectDelay / kMillisecond + 10);
    ASSERT_TRUE(port->Connected());
    EXPECT_EQ(port->Attachments(), 2);
    EXPECT_NE(io.DeviceName(port->Pdo()), before) << "a new PDO";
    ASSERT_NE(port->Node(), nullptr);
    EXPECT_EQ(port->Node()->instancePath, path) << "same serial number, same instance";
    EXPECT_EQ(modem->ConfigurationValue(), 0) << "a new enumeration";
    EXPECT_FALSE(port->Configured());
    EXPECT_EQ(modem->ControlLogFor(ControlMatch(0x00, USB_REQUEST_SET_ADDRESS)).size(), 2u);
}

TEST_F(UsbStackTest, DevicePulledOutDuringACyclePortStaysOut) {
    PlugModem();
    PdoRequest cycle;
    cycle.Send(pdo, IOCTL_INTERNAL_USB_CYCLE_PORT, [](PIRP, PIO_STACK_LOCATION) {});
    machine().RunFor(10);
    usb->Unplug(port);
    machine().RunFor(usb->settings.cycleReconnectDelay / kMillisecond + 10);
    EXPECT_FALSE(port->Connected());
    EXPECT_EQ(port->Attachments(), 1);
    EXPECT_EQ(usb->RootHubNode()->children.size(), 0u);
}

// ---- selective suspend ----

struct IdleRecord {
    int calls = 0;
    KIRQL irql = HIGH_LEVEL;
    std::string context;
    uint64_t at = 0;
};

void RecordIdle(PVOID context) {
    auto *r = static_cast<IdleRecord *>(context);
    ++r->calls;
    r->irql = KeGetCurrentIrql();
    r->context = CurrentContext()->name;
    r->at = CurrentMachine().Now();
}

// A power request to the PDO (the top of its stack: no function driver).
struct PowerRequest {
    bool done = false;
    NTSTATUS status = STATUS_PENDING;
    PIRP irp = nullptr;
    static void Done(PDEVICE_OBJECT, UCHAR, POWER_STATE, PVOID context, PIO_STATUS_BLOCK iosb) {
        auto *self = static_cast<PowerRequest *>(context);
        self->done = true;
        self->status = iosb->Status;
    }
};

class IdleTest : public UsbStackTest {
public:
    void SetUp() override {
        UsbStackTest::SetUp();
        usb->settings.idleCallbackDelay = 50 * kMillisecond;
        PlugModem();
    }

    void SubmitIdle(PdoRequest &request, IdleRecord &record, USB_IDLE_CALLBACK_INFO &info) {
        info.IdleCallback = RecordIdle;
        info.IdleContext = &record;
        request.Send(pdo, IOCTL_INTERNAL_USB_SUBMIT_IDLE_NOTIFICATION, [&](PIRP, PIO_STACK_LOCATION sl) {
            sl->Parameters.DeviceIoControl.Type3InputBuffer = &info;
            sl->Parameters.DeviceIoControl.InputBufferLength = sizeof info;
        });
    }

    void SetPower(DEVICE_POWER_STATE state) {
        PowerRequest r;
        POWER_STATE ps;
        ps.DeviceState = state;
        PoRequestPowerIrp(pdo, IRP_MN_SET_POWER, ps, PowerRequest::Done, &r, nullptr);
        machine().RunUntil([&] { return r.done; }, 100);
        EXPECT_EQ(r.status, STATUS_SUCCESS);
    }
};

TEST_F(IdleTest, CallbackRunsAtPassiveLevelOnTheHubWorkerAfterTheDelay) {
    PdoRequest request;
    IdleRecord record;
    USB_IDLE_CALLBACK_INFO info;
    const uint64_t sent = machine().Now();
    SubmitIdle(request, record, info);
    EXPECT_EQ(request.Returned(), STATUS_PENDING);
    machine().RunFor(20);
    EXPECT_EQ(record.calls, 0);
    machine().RunFor(100);
    EXPECT_EQ(record.calls, 1);
    EXPECT_EQ(record.irql, PASSIVE_LEVEL);
    EXPECT_EQ(record.context, "USB hub worker");
    EXPECT_EQ(record.at - sent, 50 * kMillisecond);
    EXPECT_FALSE(request.Done()) << "held after its callback";
    EXPECT_TRUE(port->IdleRequestHeld());
    // The device sleeps, then is asked back to D0: the idle request ends.
    SetPower(PowerDeviceD2);
    EXPECT_FALSE(request.Done());
    SetPower(PowerDeviceD0);
    EXPECT_TRUE(request.Done());
    EXPECT_EQ(request.Status(), STATUS_SUCCESS);
}

struct IdleEnding {
    const char *name;
    bool afterCallback;
    std::function<void(IdleTest &, PdoRequest &)> end;
    NTSTATUS status;
    int callbacks;
};
void PrintTo(const IdleEnding &c, std::ostream *os) { *os << c.name; }

class IdleEndingTest : public IdleTest, public ::testing::WithParamInterface<IdleEnding> {};

const IdleEnding kIdleEndings[] = {
    {"CancelBeforeTheCallback", false, [](IdleTest &, PdoRequest &r) { r.Cancel(); }, STATUS_CANCELLED, 0},
    {"CancelAfterTheCallback", true, [](IdleTest &, PdoRequest &r) { r.Cancel(); }, STATUS_CANCELLED, 1},
    {"UnplugAfterTheCallback", true, [](IdleTest &t, PdoRequest &) { t.usb->Unplug(t.port); }, STATUS_CANCELLED, 1},
    {"UnplugBeforeTheCallback", false, [](IdleTest &t, PdoRequest &) { t.usb->Unplug(t.port); }, STATUS_CANCELLED,
     0},
};

TEST_P(IdleEndingTest, CompletesWithTheDocumentedStatus) {
    const IdleEnding &c = GetParam();
    PdoRequest request;
    IdleRecord record;
    USB_IDLE_CALLBACK_INFO info;
    SubmitIdle(request, record, info);
    machine().RunFor(c.afterCallback ? 100 : 10);
    c.end(*this, request);
    machine().RunFor(200);
    EXPECT_TRUE(request.Done());
    EXPECT_EQ(request.Status(), c.status);
    EXPECT_EQ(record.calls, c.callbacks);
}

INSTANTIATE_TEST_SUITE_P(Endings, IdleEndingTest, ::testing::ValuesIn(kIdleEndings),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(IdleTest, OnlyOneIdleRequestAndOnlyFromD0) {
    PdoRequest first, second;
    IdleRecord record;
    USB_IDLE_CALLBACK_INFO info;
    SubmitIdle(first, record, info);
    SubmitIdle(second, record, info);
    EXPECT_EQ(second.Status(), STATUS_DEVICE_BUSY);
    first.Cancel();
    SetPower(PowerDeviceD2);
    PdoRequest asleep;
    SubmitIdle(asleep, record, info);
    EXPECT_EQ(asleep.Status(), STATUS_POWER_STATE_INVALID);
    SetPower(PowerDeviceD0);
}

// ---- remote wake ----

std::shared_ptr<ScriptedDevice> WakeCapableDevice() {
    auto device = std::make_shared<ScriptedDevice>();
    device->SetDeviceDescriptor(DeviceDescriptorBuilder().Ids(0x2222, 0x0001).Build());
    device->AddConfiguration(ConfigurationBuilder()
                                 .Attributes(USB_CONFIG_BUS_POWERED | USB_CONFIG_REMOTE_WAKEUP)
                                 .Interface(0, 0, 0xFF, 0, 0)
                                 .Endpoint(0x81, USB_ENDPOINT_TYPE_INTERRUPT, 8, 10)
                                 .Build());
    return device;
}

class WakeTest : public IdleTest {
public:
    void SetUp() override {
        UsbStackTest::SetUp();
        device = WakeCapableDevice();
        port = usb->Plug(device);
        pdo = port->Pdo();
    }

    void WaitWake(PowerRequest &r, SYSTEM_POWER_STATE from = PowerSystemSleeping3) {
        POWER_STATE ps;
        ps.SystemState = from;
        PoRequestPowerIrp(pdo, IRP_MN_WAIT_WAKE, ps, PowerRequest::Done, &r, &r.irp);
        machine().RunUntilIdle();
    }

    std::shared_ptr<ScriptedDevice> device;
};

TEST_F(WakeTest, HeldUntilTheArmedDeviceSignalsResume) {
    EXPECT_TRUE(port->Node()->capabilities.WakeFromD2);
    EXPECT_EQ(port->Node()->capabilities.DeviceWake, PowerDeviceD2);
    PowerRequest wake;
    WaitWake(wake);
    EXPECT_FALSE(wake.done);
    EXPECT_TRUE(port->WaitWakeHeld());
    EXPECT_FALSE(usb->RemoteWake(port)) << "not armed while in D0";
    SetPower(PowerDeviceD2);
    EXPECT_TRUE(device->RemoteWakeEnabled()) << "the hub armed it on suspend";
    EXPECT_TRUE(usb->RemoteWake(port));
    EXPECT_TRUE(wake.done);
    EXPECT_EQ(wake.status, STATUS_SUCCESS);
    SetPower(PowerDeviceD0);
    EXPECT_FALSE(device->RemoteWakeEnabled()) << "disarmed on resume";
}

TEST_F(WakeTest, CancelledDuplicatedOrTooDeep) {
    PowerRequest wake, duplicate, deep;
    WaitWake(wake);
    WaitWake(duplicate);
    EXPECT_TRUE(duplicate.done);
    EXPECT_EQ(duplicate.status, STATUS_DEVICE_BUSY);
    IoCancelIrp(wake.irp);
    machine().RunUntilIdle();
    EXPECT_TRUE(wake.done);
    EXPECT_EQ(wake.status, STATUS_CANCELLED);
    WaitWake(deep, PowerSystemHibernate);
    EXPECT_EQ(deep.status, STATUS_INVALID_DEVICE_STATE);
}

TEST_F(UsbStackTest, WaitWakeOnADeviceWithoutRemoteWakeIsNotSupported) {
    PlugModem();
    PowerRequest wake;
    POWER_STATE ps;
    ps.SystemState = PowerSystemSleeping3;
    PoRequestPowerIrp(pdo, IRP_MN_WAIT_WAKE, ps, PowerRequest::Done, &wake, nullptr);
    machine().RunUntilIdle();
    EXPECT_TRUE(wake.done);
    EXPECT_EQ(wake.status, STATUS_NOT_SUPPORTED);
}

}  // namespace
}  // namespace sim::usb::test
