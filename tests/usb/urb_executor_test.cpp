// The URB executor behind a port PDO, driven by URBs sent straight to the
// PDO: what a strict stack refuses, what the selects return, and how
// transfers meet the device model on the wire.
#include <functional>
#include <set>
#include <ostream>
#include <string>

#include "usb/descriptor_builder.h"
#include "usb_stack_test.h"

namespace sim::usb::test {
namespace {

constexpr uint8_t kInterruptIn = 0x81, kBulkIn = 0x82, kBulkOut = 0x02;
constexpr ULONG kTestTag = 0x74736554;  // "Test"

std::string Text(const uint8_t *p, size_t n) { return std::string(reinterpret_cast<const char *>(p), n); }

// ---- validation: refused inside the call, with the documented pairs ----

struct ValidationCase {
    const char *name;
    bool configure;
    // Builds the URB; may allocate what `cleanup` frees.
    std::function<UrbBuffer(class UrbValidationTest &)> build;
    NTSTATUS status;
    USBD_STATUS usbd;
    const char *violation;  // verifier check the URB trips, or nullptr
};
void PrintTo(const ValidationCase &c, std::ostream *os) { *os << c.name; }

class UrbValidationTest : public UsbStackTest, public ::testing::WithParamInterface<ValidationCase> {
public:
    uint8_t data[64] = {};
    void *pool = nullptr;
    PMDL mdl = nullptr;
};

UrbBuffer Bulk(UrbValidationTest &t, USBD_PIPE_HANDLE pipe, ULONG length = 64) {
    return BulkUrb(pipe, t.data, length, USBD_SHORT_TRANSFER_OK);
}

const ValidationCase kValidation[] = {
    {"BulkLengthShort", true,
     [](UrbValidationTest &t) {
         UrbBuffer u = Bulk(t, t.bulkIn);
         u->UrbHeader.Length -= 8;
         return u;
     },
     STATUS_INVALID_PARAMETER, USBD_STATUS_INVALID_PARAMETER, nullptr},
    {"DescriptorLengthZero", false,
     [](UrbValidationTest &t) {
         UrbBuffer u = DescriptorUrb(USB_DEVICE_DESCRIPTOR_TYPE, 0, 0, t.data, 18);
         u->UrbHeader.Length = 0;
         return u;
     },
     STATUS_INVALID_PARAMETER, USBD_STATUS_INVALID_PARAMETER, nullptr},
    {"ReservedFunction16", false,
     [](UrbValidationTest &) {
         UrbBuffer u;
         u->UrbHeader.Length = sizeof(URB);
         u->UrbHeader.Function = URB_FUNCTION_RESERVED_0X0016;
         return u;
     },
     STATUS_INVALID_PARAMETER, USBD_STATUS_INVALID_URB_FUNCTION, nullptr},
    {"ReservedFunction1D", false,
     [](UrbValidationTest &) {
         UrbBuffer u;
         u->UrbHeader.Length = sizeof(URB);
         u->UrbHeader.Function = URB_FUNCTION_RESERVE_0X001D;
         return u;
     },
     STATUS_INVALID_PARAMETER, USBD_STATUS_INVALID_URB_FUNCTION, nullptr},
    {"FunctionPastTheTable", false,
     [](UrbValidationTest &) {
         UrbBuffer u;
         u->UrbHeader.Length = sizeof(URB);
         u->UrbHeader.Function = 0x0032;
         return u;
     },
     STATUS_INVALID_PARAMETER, USBD_STATUS_INVALID_URB_FUNCTION, nullptr},
    {"FrameLengthControl", false,
     [](UrbValidationTest &) {
         UrbBuffer u;
         u->UrbHeader.Length = sizeof(struct _URB_FRAME_LENGTH_CONTROL);
         u->UrbHeader.Function = URB_FUNCTION_TAKE_FRAME_LENGTH_CONTROL;
         return u;
     },
     STATUS_NOT_SUPPORTED, USBD_STATUS_NOT_SUPPORTED, nullptr},
    {"BulkWhileUnconfigured", false, [](UrbValidationTest &t) { return Bulk(t, reinterpret_cast<void *>(0x40)); },
     STATUS_INVALID_PARAMETER, USBD_STATUS_INVALID_PIPE_HANDLE, "usb.unconfigured"},
    {"AbortWhileUnconfigured", false,
     [](UrbValidationTest &) { return PipeUrb(URB_FUNCTION_ABORT_PIPE, reinterpret_cast<void *>(0x40)); },
     STATUS_INVALID_PARAMETER, USBD_STATUS_INVALID_PIPE_HANDLE, "usb.unconfigured"},
    {"PipeHandleNeverIssued", true, [](UrbValidationTest &t) { return Bulk(t, reinterpret_cast<void *>(0x1234)); },
     STATUS_INVALID_PARAMETER, USBD_STATUS_INVALID_PIPE_HANDLE, "usb.stale_pipe"},
    {"PipeHandleOfAnEarlierSelect", true,
     [](UrbValidationTest &t) {
         USBD_PIPE_HANDLE old = t.bulkIn;
         t.ConfigureModem();  // new handles; the old ones are stale
         return Bulk(t, old);
     },
     STATUS_INVALID_PARAMETER, USBD_STATUS_INVALID_PIPE_HANDLE, "usb.stale_pipe"},
    {"SelectInterfaceWhileUnconfigured", false,
     [](UrbValidationTest &) {
         UrbBuffer u(GET_SELECT_INTERFACE_REQUEST_SIZE(2));
         UsbBuildSelectInterfaceRequest(u.get(), USHORT(u.size()), reinterpret_cast<void *>(0x40), 1, 0);
         return u;
     },
     STATUS_INVALID_PARAMETER, USBD_STATUS_INVALID_PARAMETER, "usb.unconfigured"},
    {"SelectInterfaceStaleConfigurationHandle", true,
     [](UrbValidationTest &t) {
         USBD_CONFIGURATION_HANDLE old = t.configHandle;
         t.ConfigureModem();
         UrbBuffer u(GET_SELECT_INTERFACE_REQUEST_SIZE(2));
         UsbBuildSelectInterfaceRequest(u.get(), USHORT(u.size()), old, 1, 0);
         return u;
     },
     STATUS_INVALID_PARAMETER, USBD_STATUS_INVALID_PARAMETER, "usb.stale_configuration"},
    {"NoTransferBuffer", true,
     [](UrbValidationTest &t) { return BulkUrb(t.bulkIn, nullptr, 64, USBD_SHORT_TRANSFER_OK); },
     STATUS_INVALID_PARAMETER, USBD_STATUS_INVALID_PARAMETER, nullptr},
    {"PoolBufferShorterThanTheTransfer", true,
     [](UrbValidationTest &t) {
         t.pool = ExAllocatePoolWithTag(NonPagedPool, 16, kTestTag);
         return BulkUrb(t.bulkIn, t.pool, 64, USBD_SHORT_TRANSFER_OK);
     },
     STATUS_INVALID_PARAMETER, USBD_STATUS_INVALID_PARAMETER, "usb.short_buffer"},
    {"MdlShorterThanTheTransfer", true,
     [](UrbValidationTest &t) {
         t.mdl = IoAllocateMdl(t.data, 16, FALSE, FALSE, nullptr);
         MmBuildMdlForNonPagedPool(t.mdl);
         UrbBuffer u = BulkUrb(t.bulkIn, nullptr, 64, USBD_SHORT_TRANSFER_OK);
         u->UrbBulkOrInterruptTransfer.TransferBufferMDL = t.mdl;
         return u;
     },
     STATUS_INVALID_PARAMETER, USBD_STATUS_INVALID_PARAMETER, "usb.short_buffer"},
    {"SetConfigurationThroughControlTransfer", true,
     [](UrbValidationTest &t) {
         UrbBuffer u(sizeof(struct _URB_CONTROL_TRANSFER));
         u->UrbHeader.Length = sizeof(struct _URB_CONTROL_TRANSFER);
         u->UrbHeader.Function = URB_FUNCTION_CONTROL_TRANSFER;
         u->UrbControlTransfer.TransferFlags = USBD_DEFAULT_PIPE_TRANSFER;
         const uint8_t setup[8] = {0x00, USB_REQUEST_SET_CONFIGURATION, 1, 0, 0, 0, 0, 0};
         std::memcpy(u->UrbControlTransfer.SetupPacket, setup, 8);
         return u;
     },
     STATUS_INVALID_PARAMETER, USBD_STATUS_INVALID_PARAMETER, nullptr},
    {"GetStatusIntoOneByte", false,
     [](UrbValidationTest &t) {
         UrbBuffer u(sizeof(struct _URB_CONTROL_GET_STATUS_REQUEST));
         u->UrbHeader.Length = sizeof(struct _URB_CONTROL_GET_STATUS_REQUEST);
         u->UrbHeader.Function = URB_FUNCTION_GET_STATUS_FROM_DEVICE;
         u->UrbControlGetStatusRequest.TransferBuffer = t.data;
         u->UrbControlGetStatusRequest.TransferBufferLength = 1;
         return u;
     },
     STATUS_INVALID_PARAMETER, USBD_STATUS_INVALID_PARAMETER, nullptr},
    {"IsochronousTransferOnABulkPipe", true,
     [](UrbValidationTest &t) {
         UrbBuffer u(sizeof(struct _URB_ISOCH_TRANSFER));
         u->UrbHeader.Length = sizeof(struct _URB_ISOCH_TRANSFER);
         u->UrbHeader.Function = URB_FUNCTION_ISOCH_TRANSFER;
         u->UrbIsochronousTransfer.PipeHandle = t.bulkIn;
         u->UrbIsochronousTransfer.NumberOfPackets = 1;
         return u;
     },
     STATUS_INVALID_PARAMETER, USBD_STATUS_INVALID_PARAMETER, nullptr},
};

TEST_P(UrbValidationTest, RefusedInsideTheCall) {
    const ValidationCase &c = GetParam();
    PlugModem();
    if (c.configure) ConfigureModem();
    UrbBuffer urb = c.build(*this);
    PdoRequest request;
    NTSTATUS returned = request.SendUrb(pdo, urb.get());
    EXPECT_TRUE(request.Done()) << "an early failure completes inside the call";
    EXPECT_EQ(returned, c.status);
    EXPECT_EQ(request.Status(), c.status);
    EXPECT_EQ(urb->UrbHeader.Status, c.usbd);
    if (c.violation) ExpectViolation(c.violation);
    if (pool) ExFreePoolWithTag(pool, kTestTag);
    if (mdl) IoFreeMdl(mdl);
    machine().RunUntilIdle();
}

INSTANTIATE_TEST_SUITE_P(Urbs, UrbValidationTest, ::testing::ValuesIn(kValidation),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(UsbStackTest, ExactLengthRuleRefusesALargerHeaderLength) {
    usb->settings.urbLength = UrbLengthRule::Exact;
    PlugModem();
    uint8_t buffer[18];
    UrbBuffer urb = DescriptorUrb(USB_DEVICE_DESCRIPTOR_TYPE, 0, 0, buffer, sizeof buffer);
    urb->UrbHeader.Length = sizeof(URB);
    EXPECT_EQ(Submit(urb.get()), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(urb->UrbHeader.Status, USBD_STATUS_INVALID_PARAMETER);
    usb->settings.urbLength = UrbLengthRule::AtLeast;
    EXPECT_EQ(Submit(urb.get()), STATUS_SUCCESS);
}

// ---- selects ----

TEST_F(UsbStackTest, SelectConfigurationFillsHandlesAndPipeInformation) {
    PlugModem();
    config = modem->ConfigurationDescriptor(0);
    UrbBuffer select = SelectConfigurationUrb(config, {{0, 0, 1}, {1, 0, 2}});
    PdoRequest request;
    EXPECT_EQ(request.SendUrb(pdo, select.get()), STATUS_PENDING);
    machine().RunUntil([&] { return request.Done(); }, 100);
    ASSERT_EQ(request.Status(), STATUS_SUCCESS);
    EXPECT_EQ(select->UrbHeader.Status, USBD_STATUS_SUCCESS);
    EXPECT_NE(select->UrbHeader.UsbdDeviceHandle, nullptr);
    EXPECT_NE(select->UrbSelectConfiguration.ConfigurationHandle, nullptr);
    EXPECT_EQ(modem->ConfigurationValue(), 1);
    EXPECT_TRUE(port->Configured());

    struct PipeWant {
        int interfaceIndex, pipe;
        uint8_t address;
        USBD_PIPE_TYPE type;
        USHORT maxPacket;
        UCHAR interval;
    };
    const PipeWant pipes[] = {{0, 0, kInterruptIn, UsbdPipeTypeInterrupt, 16, 16},
                              {1, 0, kBulkIn, UsbdPipeTypeBulk, 64, 0},
                              {1, 1, kBulkOut, UsbdPipeTypeBulk, 64, 0}};
    std::set<void *> handles{select->UrbSelectConfiguration.ConfigurationHandle};
    for (const PipeWant &w : pipes) {
        const USBD_PIPE_INFORMATION &p = InterfaceOf(select, w.interfaceIndex)->Pipes[w.pipe];
        SCOPED_TRACE(w.address);
        EXPECT_EQ(p.EndpointAddress, w.address);
        EXPECT_EQ(p.PipeType, w.type);
        EXPECT_EQ(p.MaximumPacketSize, w.maxPacket);
        EXPECT_EQ(p.Interval, w.interval);
        EXPECT_EQ(p.MaximumTransferSize, USBD_DEFAULT_MAXIMUM_TRANSFER_SIZE) << "the client's value is kept";
        EXPECT_TRUE(handles.insert(p.PipeHandle).second) << "every handle is distinct";
    }
    const USBD_INTERFACE_INFORMATION *comm = InterfaceOf(select, 0), *data = InterfaceOf(select, 1);
    EXPECT_EQ(comm->Class, USB_CDC_CLASS_COMMUNICATIONS);
    EXPECT_EQ(comm->SubClass, USB_CDC_SUBCLASS_ACM);
    EXPECT_EQ(comm->Protocol, USB_CDC_PROTOCOL_AT_V250);
    EXPECT_EQ(comm->NumberOfPipes, 1u);
    EXPECT_EQ(data->Class, USB_CDC_CLASS_DATA);
    EXPECT_EQ(data->NumberOfPipes, 2u);
    EXPECT_TRUE(handles.insert(comm->InterfaceHandle).second);
    EXPECT_TRUE(handles.insert(data->InterfaceHandle).second);
}

struct SelectFailure {
    const char *name;
    std::function<void(std::vector<uint8_t> &config, UrbBuffer &urb)> spoil;
    NTSTATUS status;
    USBD_STATUS usbd;
};
void PrintTo(const SelectFailure &c, std::ostream *os) { *os << c.name; }

class SelectFailureTest : public UsbStackTest, public ::testing::WithParamInterface<SelectFailure> {};

const SelectFailure kSelectFailures[] = {
    {"InterfaceRecordTooShortForItsPipes", [](auto &, UrbBuffer &u) { InterfaceOf(u, 1)->Length = 48; },
     STATUS_INVALID_PARAMETER, USBD_STATUS_BUFFER_TOO_SMALL},
    {"NoSuchInterface", [](auto &, UrbBuffer &u) { InterfaceOf(u, 1)->InterfaceNumber = 5; }, STATUS_INVALID_PARAMETER,
     USBD_STATUS_INTERFACE_NOT_FOUND},
    {"NoSuchAlternateSetting", [](auto &, UrbBuffer &u) { InterfaceOf(u, 0)->AlternateSetting = 1; },
     STATUS_INVALID_PARAMETER, USBD_STATUS_INTERFACE_NOT_FOUND},
    {"InterfaceListedTwice", [](auto &, UrbBuffer &u) { InterfaceOf(u, 1)->InterfaceNumber = 0; },
     STATUS_INVALID_PARAMETER, USBD_STATUS_INVALID_PARAMETER},
    {"UrbTooShortForTheInterfaces", [](auto &, UrbBuffer &u) { u->UrbHeader.Length = 88; }, STATUS_INVALID_PARAMETER,
     USBD_STATUS_INVALID_PARAMETER},
    {"NotAConfigurationDescriptor", [](auto &config, UrbBuffer &) { config[1] = USB_INTERFACE_DESCRIPTOR_TYPE; },
     STATUS_INVALID_PARAMETER, USBD_STATUS_INVALID_CONFIGURATION_DESCRIPTOR},
    {"DescriptorRunsPastTotalLength", [](auto &config, UrbBuffer &) { config[9] = 0x40; }, STATUS_INVALID_PARAMETER,
     USBD_STATUS_INVALID_CONFIGURATION_DESCRIPTOR},
};

TEST_P(SelectFailureTest, RefusedWithoutTouchingTheDevice) {
    PlugModem();
    config = modem->ConfigurationDescriptor(0);
    UrbBuffer select = SelectConfigurationUrb(config, {{0, 0, 1}, {1, 0, 2}});
    GetParam().spoil(config, select);
    PdoRequest request;
    EXPECT_EQ(request.SendUrb(pdo, select.get()), GetParam().status);
    EXPECT_EQ(select->UrbHeader.Status, GetParam().usbd);
    EXPECT_EQ(modem->ConfigurationValue(), 0);
    EXPECT_FALSE(port->Configured());
}

INSTANTIATE_TEST_SUITE_P(Selects, SelectFailureTest, ::testing::ValuesIn(kSelectFailures),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(UsbStackTest, DeviceStallingSetConfigurationFailsTheSelect) {
    PlugModem();
    modem->InjectControl(ControlMatch(0x00, USB_REQUEST_SET_CONFIGURATION), Reply::Stall());
    config = modem->ConfigurationDescriptor(0);
    UrbBuffer select = SelectConfigurationUrb(config, {{0, 0, 1}, {1, 0, 2}});
    EXPECT_EQ(Submit(select.get()), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(select->UrbHeader.Status, USBD_STATUS_SET_CONFIG_FAILED);
    EXPECT_FALSE(port->Configured());
}

TEST_F(UsbStackTest, NullDescriptorUnconfiguresAndRetiresThePipes) {
    PlugModem();
    ConfigureModem();
    std::vector<uint8_t> none;
    UrbBuffer unconfigure = SelectConfigurationUrb(none, {});
    ASSERT_EQ(Submit(unconfigure.get()), STATUS_SUCCESS);
    EXPECT_EQ(unconfigure->UrbSelectConfiguration.ConfigurationHandle, nullptr);
    EXPECT_EQ(modem->ConfigurationValue(), 0);
    EXPECT_FALSE(port->Configured());
    uint8_t buffer[64];
    UrbBuffer read = BulkUrb(bulkIn, buffer, sizeof buffer, USBD_SHORT_TRANSFER_OK);
    EXPECT_EQ(Submit(read.get()), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(read->UrbHeader.Status, USBD_STATUS_INVALID_PIPE_HANDLE);
    ExpectViolation("usb.unconfigured");
}

// A device whose interface 0 has a zero-bandwidth default setting and an
// alternate setting with two bulk endpoints.
std::shared_ptr<ScriptedDevice> AlternateSettingDevice() {
    auto device = std::make_shared<ScriptedDevice>();
    device->SetDeviceDescriptor(DeviceDescriptorBuilder().Ids(0x1111, 0x2222).Build());
    device->AddConfiguration(ConfigurationBuilder()
                                 .Interface(0, 0, 0xFF, 0, 0)
                                 .Interface(0, 1, 0xFF, 0, 0)
                                 .Endpoint(0x81, USB_ENDPOINT_TYPE_BULK, 64)
                                 .Endpoint(0x01, USB_ENDPOINT_TYPE_BULK, 64)
                                 .Build());
    return device;
}

TEST_F(UsbStackTest, SelectInterfaceSwitchesAlternateSettingsAndHandles) {
    auto device = AlternateSettingDevice();
    port = usb->Plug(device);
    pdo = port->Pdo();
    config = device->ConfigurationDescriptor(0);
    UrbBuffer select = SelectConfigurationUrb(config, {{0, 0, 0}});
    ASSERT_EQ(Submit(select.get()), STATUS_SUCCESS);
    EXPECT_EQ(InterfaceOf(select, 0)->NumberOfPipes, 0u);

    auto selectInterface = [&](uint8_t alternate, int pipes) {
        UrbBuffer u(GET_SELECT_INTERFACE_REQUEST_SIZE(pipes));
        UsbBuildSelectInterfaceRequest(u.get(), USHORT(u.size()), select->UrbSelectConfiguration.ConfigurationHandle,
                                       0, alternate);
        EXPECT_EQ(Submit(u.get()), STATUS_SUCCESS);
        return u;
    };
    UrbBuffer alt1 = selectInterface(1, 2);
    EXPECT_EQ(device->AlternateSetting(0), 1);
    const USBD_INTERFACE_INFORMATION &iface = alt1->UrbSelectInterface.Interface;
    ASSERT_EQ(iface.NumberOfPipes, 2u);
    EXPECT_EQ(iface.AlternateSetting, 1);
    EXPECT_EQ(iface.Pipes[0].EndpointAddress, 0x81);
    EXPECT_EQ(iface.Pipes[1].EndpointAddress, 0x01);
    USBD_PIPE_HANDLE out = iface.Pipes[1].PipeHandle;
    uint8_t bytes[3] = {1, 2, 3};
    UrbBuffer write = BulkUrb(out, bytes, 3, 0);
    EXPECT_EQ(Submit(write.get()), STATUS_SUCCESS);
    EXPECT_EQ(device->OutBytes(0x01), (Bytes{1, 2, 3}));

    selectInterface(0, 0);
    EXPECT_EQ(device->AlternateSetting(0), 0);
    UrbBuffer stale = BulkUrb(out, bytes, 3, 0);
    EXPECT_EQ(Submit(stale.get()), STATUS_INVALID_PARAMETER);
    ExpectViolation("usb.stale_pipe");
}

// ---- descriptors ----

struct DescriptorCase {
    const char *name;
    UCHAR type, index;
    ULONG buffer;
    ULONG expected;
};
void PrintTo(const DescriptorCase &c, std::ostream *os) { *os << c.name; }

class DescriptorTest : public UsbStackTest, public ::testing::WithParamInterface<DescriptorCase> {};

const DescriptorCase kDescriptors[] = {
    {"DeviceInEightBytes", USB_DEVICE_DESCRIPTOR_TYPE, 0, 8, 8},
    {"DeviceInALargeBuffer", USB_DEVICE_DESCRIPTOR_TYPE, 0, 255, 18},
    {"ConfigurationHeaderOnly", USB_CONFIGURATION_DESCRIPTOR_TYPE, 0, 9, 9},
    {"ConfigurationCutShort", USB_CONFIGURATION_DESCRIPTOR_TYPE, 0, 20, 20},
    {"WholeConfiguration", USB_CONFIGURATION_DESCRIPTOR_TYPE, 0, 1024, 0},  // 0: wTotalLength
    {"LanguageTable", USB_STRING_DESCRIPTOR_TYPE, 0, 255, 4},
    {"ProductStringCutShort", USB_STRING_DESCRIPTOR_TYPE, 2, 6, 6},
};

TEST_P(DescriptorTest, ServedFromTheDeviceAndTruncatedToTheBuffer) {
    const DescriptorCase &c = GetParam();
    PlugModem();
    std::vector<uint8_t> buffer(c.buffer, 0xEE);
    UrbBuffer urb = DescriptorUrb(c.type, c.index, 0x0409, buffer.data(), c.buffer);
    ASSERT_EQ(Submit(urb.get()), STATUS_SUCCESS);
    ULONG expected = c.expected ? c.expected : ULONG(modem->ConfigurationDescriptor(0).size());
    EXPECT_EQ(urb->UrbControlDescriptorRequest.TransferBufferLength, expected);
    EXPECT_EQ(buffer[1], c.type);
    if (expected < c.buffer) {
        EXPECT_EQ(buffer[expected], 0xEE) << "nothing written past the data";
    }
    if (c.type == USB_CONFIGURATION_DESCRIPTOR_TYPE) {
        EXPECT_EQ(buffer[2] | buffer[3] << 8, int(modem->ConfigurationDescriptor(0).size())) << "wTotalLength";
    }
}

INSTANTIATE_TEST_SUITE_P(Descriptors, DescriptorTest, ::testing::ValuesIn(kDescriptors),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(UsbStackTest, MissingStringIsAStall) {
    PlugModem();
    uint8_t buffer[255];
    UrbBuffer urb = DescriptorUrb(USB_STRING_DESCRIPTOR_TYPE, 9, 0x0409, buffer, sizeof buffer);
    EXPECT_EQ(Submit(urb.get()), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(urb->UrbHeader.Status, USBD_STATUS_STALL_PID);
    EXPECT_EQ(urb->UrbControlDescriptorRequest.TransferBufferLength, 0u);
}

// ---- bulk and interrupt transfers ----

TEST_F(UsbStackTest, BulkInIsHeldUntilTheDeviceOffersData) {
    PlugModem();
    ConfigureModem();
    uint8_t buffer[64];
    UrbBuffer read = BulkUrb(bulkIn, buffer, sizeof buffer, USBD_SHORT_TRANSFER_OK);
    PdoRequest request;
    EXPECT_EQ(request.SendUrb(pdo, read.get()), STATUS_PENDING);
    machine().RunFor(500);
    EXPECT_FALSE(request.Done());
    EXPECT_EQ(port->OutstandingTransfers(), 1u);

    const uint64_t offered = machine().Now();
    modem->Offer(kBulkIn, "hello");
    machine().RunUntil([&] { return request.Done(); }, 100);
    ASSERT_TRUE(request.Done());
    EXPECT_EQ(request.Status(), STATUS_SUCCESS);
    EXPECT_EQ(read->UrbHeader.Status, USBD_STATUS_SUCCESS);
    EXPECT_EQ(Text(buffer, read->UrbBulkOrInterruptTransfer.TransferBufferLength), "hello");
    EXPECT_EQ(request.CompletionIrql(), DISPATCH_LEVEL) << "completed from the host controller's DPC";
    EXPECT_EQ(request.CompletedAt() - offered, usb->settings.completionLatency);
}

TEST_F(UsbStackTest, CompletionLatencyIsASetting) {
    usb->settings.completionLatency = 25 * kMillisecond;
    PlugModem();
    ConfigureModem();
    uint8_t bytes[2] = {'A', 'T'};
    UrbBuffer write = BulkUrb(bulkOut, bytes, 2, 0);
    PdoRequest request;
    const uint64_t sent = machine().Now();
    request.SendUrb(pdo, write.get());
    machine().RunUntil([&] { return request.Done(); }, 100);
    EXPECT_EQ(request.CompletedAt() - sent, 25 * kMillisecond);
}

struct PacketCase {
    const char *name;
    std::vector<Bytes> packets;  // offered one by one, as given
    ULONG length;
    bool shortOk;
    bool strictShort;  // UHCI/OHCI behaviour
    ULONG transferred;
    NTSTATUS status;
    USBD_STATUS usbd;
    size_t leftInDevice;  // bytes the device still holds
};
void PrintTo(const PacketCase &c, std::ostream *os) { *os << c.name; }

class PacketTest : public UsbStackTest, public ::testing::WithParamInterface<PacketCase> {};

Bytes Fill(size_t n, uint8_t v) { return Bytes(n, v); }

const PacketCase kPackets[] = {
    {"ShortPacketEndsTheTransfer", {Bytes{'h', 'i'}}, 64, true, false, 2, STATUS_SUCCESS, USBD_STATUS_SUCCESS, 0},
    {"FullPacketFillsTheTransfer", {Fill(64, 1)}, 64, true, false, 64, STATUS_SUCCESS, USBD_STATUS_SUCCESS, 0},
    {"ZeroLengthPacketEndsAfterFullOne", {Fill(64, 1), Bytes{}}, 128, true, false, 64, STATUS_SUCCESS,
     USBD_STATUS_SUCCESS, 0},
    {"ZeroLengthPacketAlone", {Bytes{}}, 64, true, false, 0, STATUS_SUCCESS, USBD_STATUS_SUCCESS, 0},
    {"PacketsJoinIntoOneLargeTransfer", {Fill(64, 1), Fill(64, 2), Fill(64, 3), Fill(8, 4)}, 256, true, false, 200,
     STATUS_SUCCESS, USBD_STATUS_SUCCESS, 0},
    {"TransferEndsWhenItsRoomIsFull", {Fill(64, 1), Fill(64, 2), Fill(64, 3), Fill(8, 4)}, 128, true, false, 128,
     STATUS_SUCCESS, USBD_STATUS_SUCCESS, 72},
    {"ShortWithoutTheFlagOnAnEhciStack", {Bytes{'h', 'i'}}, 64, false, false, 2, STATUS_SUCCESS, USBD_STATUS_SUCCESS,
     0},
    {"ShortWithoutTheFlagOnAStrictStack", {Bytes{'h', 'i'}}, 64, false, true, 2, STATUS_UNSUCCESSFUL,
     USBD_STATUS_DATA_UNDERRUN, 0},
    {"ShortWithTheFlagOnAStrictStack", {Bytes{'h', 'i'}}, 64, true, true, 2, STATUS_SUCCESS, USBD_STATUS_SUCCESS, 0},
    {"BabbleFillsTheBufferAndFails", {Fill(100, 7)}, 64, true, false, 64, STATUS_UNSUCCESSFUL,
     USBD_STATUS_DATA_OVERRUN, 0},
};

TEST_P(PacketTest, InTransferEndsAsTheWireSays) {
    const PacketCase &c = GetParam();
    usb->settings.shortPacketNeedsFlag = c.strictShort;
    PlugModem();
    ConfigureModem();
    for (const Bytes &p : c.packets) modem->OfferPacket(kBulkIn, p);
    std::vector<uint8_t> buffer(c.length);
    UrbBuffer read = BulkUrb(bulkIn, buffer.data(), c.length, c.shortOk ? USBD_SHORT_TRANSFER_OK : 0);
    EXPECT_EQ(Submit(read.get()), c.status);
    EXPECT_EQ(read->UrbHeader.Status, c.usbd);
    EXPECT_EQ(read->UrbBulkOrInterruptTransfer.TransferBufferLength, c.transferred);
    EXPECT_EQ(modem->PendingInBytes(kBulkIn), c.leftInDevice);
}

INSTANTIATE_TEST_SUITE_P(Packets, PacketTest, ::testing::ValuesIn(kPackets),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(UsbStackTest, OutTransfersReachTheDeviceWhole) {
    PlugModem();
    ConfigureModem();
    Bytes big(300, 'a');
    UrbBuffer write = BulkUrb(bulkOut, big.data(), ULONG(big.size()), 0);
    EXPECT_EQ(Submit(write.get()), STATUS_SUCCESS);
    EXPECT_EQ(write->UrbBulkOrInterruptTransfer.TransferBufferLength, 300u);
    UrbBuffer zero = BulkUrb(bulkOut, nullptr, 0, 0);
    EXPECT_EQ(Submit(zero.get()), STATUS_SUCCESS);
    ASSERT_EQ(modem->OutTransfers(kBulkOut).size(), 2u);
    EXPECT_EQ(modem->OutTransfers(kBulkOut)[0], big);
    EXPECT_TRUE(modem->OutTransfers(kBulkOut)[1].empty()) << "a zero-length packet";
}

// ---- wire errors, halts and their clearing ----

struct WireErrorCase {
    const char *name;
    Reply reply;
    USBD_STATUS usbd;
};
void PrintTo(const WireErrorCase &c, std::ostream *os) { *os << c.name; }

class WireErrorTest : public UsbStackTest, public ::testing::WithParamInterface<WireErrorCase> {};

const WireErrorCase kWireErrors[] = {
    {"Stall", Reply::Stall(), USBD_STATUS_STALL_PID},
    {"TransactionError", Reply::Fail(USBD_STATUS_XACT_ERROR), USBD_STATUS_XACT_ERROR},
    {"DataUnderrun", Reply::Fail(USBD_STATUS_DATA_UNDERRUN), USBD_STATUS_DATA_UNDERRUN},
    {"DeviceNotResponding", Reply::Fail(USBD_STATUS_DEV_NOT_RESPONDING), USBD_STATUS_DEV_NOT_RESPONDING},
};

TEST_P(WireErrorTest, FailsTheTransferAndHaltsThePipeUntilReset) {
    PlugModem();
    ConfigureModem();
    modem->InjectEndpoint(kBulkOut, GetParam().reply);
    uint8_t bytes[2] = {'A', 'T'};
    UrbBuffer first = BulkUrb(bulkOut, bytes, 2, 0);
    EXPECT_EQ(Submit(first.get()), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(first->UrbHeader.Status, GetParam().usbd);
    // The stack holds the pipe halted: the next transfer never reaches the device.
    modem->ClearHalt(kBulkOut);
    UrbBuffer second = BulkUrb(bulkOut, bytes, 2, 0);
    EXPECT_EQ(Submit(second.get()), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(second->UrbHeader.Status, USBD_STATUS_ENDPOINT_HALTED);
    EXPECT_TRUE(modem->OutTransfers(kBulkOut).empty());
    UrbBuffer reset = PipeUrb(URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL, bulkOut);
    EXPECT_EQ(Submit(reset.get()), STATUS_SUCCESS);
    UrbBuffer third = BulkUrb(bulkOut, bytes, 2, 0);
    EXPECT_EQ(Submit(third.get()), STATUS_SUCCESS);
    EXPECT_EQ(modem->OutBytes(kBulkOut), (Bytes{'A', 'T'}));
}

INSTANTIATE_TEST_SUITE_P(Errors, WireErrorTest, ::testing::ValuesIn(kWireErrors),
                         [](const auto &info) { return std::string(info.param.name); });

struct ClearCase {
    const char *name;
    std::function<UrbBuffer(USBD_PIPE_HANDLE)> clear;
};
void PrintTo(const ClearCase &c, std::ostream *os) { *os << c.name; }

class StallClearTest : public UsbStackTest, public ::testing::WithParamInterface<ClearCase> {};

const ClearCase kClears[] = {
    {"ClearFeatureEndpointHalt",
     [](USBD_PIPE_HANDLE) {
         return FeatureUrb(URB_FUNCTION_CLEAR_FEATURE_TO_ENDPOINT, USB_FEATURE_ENDPOINT_STALL, kBulkIn);
     }},
    {"SyncResetPipeAndClearStall",
     [](USBD_PIPE_HANDLE pipe) { return PipeUrb(URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL, pipe); }},
};

TEST_P(StallClearTest, StalledThenHaltedThenCleared) {
    PlugModem();
    ConfigureModem();
    modem->InjectEndpoint(kBulkIn, Reply::Stall());
    uint8_t buffer[64];
    UrbBuffer first = BulkUrb(bulkIn, buffer, sizeof buffer, USBD_SHORT_TRANSFER_OK);
    EXPECT_EQ(Submit(first.get()), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(first->UrbHeader.Status, USBD_STATUS_STALL_PID);
    EXPECT_TRUE(modem->Halted(kBulkIn));

    modem->Offer(kBulkIn, "data");
    UrbBuffer halted = BulkUrb(bulkIn, buffer, sizeof buffer, USBD_SHORT_TRANSFER_OK);
    EXPECT_EQ(Submit(halted.get()), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(halted->UrbHeader.Status, USBD_STATUS_ENDPOINT_HALTED);
    EXPECT_EQ(modem->PendingInBytes(kBulkIn), 4u) << "the device was not asked";

    UrbBuffer clear = GetParam().clear(bulkIn);
    EXPECT_EQ(Submit(clear.get()), STATUS_SUCCESS);
    EXPECT_FALSE(modem->Halted(kBulkIn));
    UrbBuffer after = BulkUrb(bulkIn, buffer, sizeof buffer, USBD_SHORT_TRANSFER_OK);
    EXPECT_EQ(Submit(after.get()), STATUS_SUCCESS);
    EXPECT_EQ(Text(buffer, after->UrbBulkOrInterruptTransfer.TransferBufferLength), "data");
}

INSTANTIATE_TEST_SUITE_P(Clears, StallClearTest, ::testing::ValuesIn(kClears),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(UsbStackTest, ResetPipeWithTransfersQueuedIsRefused) {
    PlugModem();
    ConfigureModem();
    uint8_t buffer[64];
    UrbBuffer read = BulkUrb(bulkIn, buffer, sizeof buffer, USBD_SHORT_TRANSFER_OK);
    PdoRequest pending;
    pending.SendUrb(pdo, read.get());
    UrbBuffer reset = PipeUrb(URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL, bulkIn);
    EXPECT_EQ(Submit(reset.get()), STATUS_DEVICE_BUSY);
    EXPECT_EQ(reset->UrbHeader.Status, USBD_STATUS_ERROR_BUSY);
    pending.Cancel();
    machine().RunUntilIdle();
    EXPECT_TRUE(pending.Done());
}

TEST_F(UsbStackTest, AbortPipeEndsThePipesTransfersBeforeItself) {
    PlugModem();
    ConfigureModem();
    uint8_t a[64], b[64], c[16];
    UrbBuffer readA = BulkUrb(bulkIn, a, 64, USBD_SHORT_TRANSFER_OK);
    UrbBuffer readB = BulkUrb(bulkIn, b, 64, USBD_SHORT_TRANSFER_OK);
    UrbBuffer notify = BulkUrb(interruptPipe, c, 16, USBD_SHORT_TRANSFER_OK);
    PdoRequest first, second, other;
    first.SendUrb(pdo, readA.get());
    second.SendUrb(pdo, readB.get());
    other.SendUrb(pdo, notify.get());
    machine().RunFor(10);
    ASSERT_FALSE(first.Done());

    UrbBuffer abort = PipeUrb(URB_FUNCTION_ABORT_PIPE, bulkIn);
    PdoRequest aborting;
    aborting.SendUrb(pdo, abort.get());
    machine().RunUntil([&] { return aborting.Done(); }, 100);
    EXPECT_EQ(aborting.Status(), STATUS_SUCCESS);
    for (PdoRequest *r : {&first, &second}) {
        EXPECT_TRUE(r->Done());
        EXPECT_EQ(r->Status(), STATUS_CANCELLED);
        EXPECT_LT(r->CompletedAt(), aborting.CompletedAt());
    }
    EXPECT_EQ(readA->UrbHeader.Status, USBD_STATUS_CANCELED);
    EXPECT_EQ(readB->UrbHeader.Status, USBD_STATUS_CANCELED);
    EXPECT_FALSE(other.Done()) << "another pipe's transfer stays";
    // The pipe works on afterwards.
    modem->Offer(kBulkIn, "x");
    UrbBuffer after = BulkUrb(bulkIn, a, 64, USBD_SHORT_TRANSFER_OK);
    EXPECT_EQ(Submit(after.get()), STATUS_SUCCESS);
    other.Cancel();
    machine().RunUntilIdle();
}

// ---- requests the device never answers ----

TEST_F(UsbStackTest, NeverAnsweredTransferWaitsForItsCancel) {
    PlugModem();
    ConfigureModem();
    modem->InjectEndpoint(kBulkIn, Reply::NoAnswer());
    modem->Offer(kBulkIn, "later");
    uint8_t a[64], b[64];
    UrbBuffer stuck = BulkUrb(bulkIn, a, 64, USBD_SHORT_TRANSFER_OK);
    UrbBuffer behind = BulkUrb(bulkIn, b, 64, USBD_SHORT_TRANSFER_OK);
    PdoRequest first, second;
    first.SendUrb(pdo, stuck.get());
    second.SendUrb(pdo, behind.get());
    machine().RunFor(60 * 1000);
    EXPECT_FALSE(first.Done());
    EXPECT_FALSE(second.Done()) << "queued behind the transfer the device does not answer";
    EXPECT_EQ(port->OutstandingTransfers(), 2u);

    EXPECT_TRUE(first.Cancel());
    EXPECT_TRUE(first.Done()) << "the cancel routine completes it";
    EXPECT_EQ(first.Status(), STATUS_CANCELLED);
    EXPECT_EQ(stuck->UrbHeader.Status, USBD_STATUS_CANCELED);
    machine().RunUntil([&] { return second.Done(); }, 100);
    EXPECT_EQ(second.Status(), STATUS_SUCCESS);
    EXPECT_EQ(Text(b, behind->UrbBulkOrInterruptTransfer.TransferBufferLength), "later");
}

TEST_F(UsbStackTest, NeverAnsweredControlRequestWaitsForItsCancel) {
    PlugModem();
    modem->InjectControl(ControlMatch(USB_CDC_REQUEST_TYPE_IN, USB_CDC_REQUEST_GET_LINE_CODING), Reply::NoAnswer());
    uint8_t coding[7];
    UrbBuffer get = ClassInterfaceUrb(true, USB_CDC_REQUEST_GET_LINE_CODING, 0, 0, coding, sizeof coding);
    PdoRequest request;
    request.SendUrb(pdo, get.get());
    machine().RunFor(10 * 1000);
    EXPECT_FALSE(request.Done());
    request.Cancel();
    EXPECT_EQ(request.Status(), STATUS_CANCELLED);
    EXPECT_EQ(get->UrbHeader.Status, USBD_STATUS_CANCELED);
    // The default pipe is free again.
    UrbBuffer again = ClassInterfaceUrb(true, USB_CDC_REQUEST_GET_LINE_CODING, 0, 0, coding, sizeof coding);
    EXPECT_EQ(Submit(again.get()), STATUS_SUCCESS);
    EXPECT_EQ(again->UrbControlVendorClassRequest.TransferBufferLength, 7u);
}

TEST_F(UsbStackTest, ClassRequestReachesTheDeviceWithItsData) {
    PlugModem();
    const uint8_t coding[7] = {0x80, 0x25, 0, 0, 0, 0, 8};  // 9600 8N1
    UrbBuffer set = ClassInterfaceUrb(false, USB_CDC_REQUEST_SET_LINE_CODING, 0, 0, const_cast<uint8_t *>(coding), 7);
    EXPECT_EQ(Submit(set.get()), STATUS_SUCCESS);
    EXPECT_EQ(modem->LineCoding().dwDTERate, 9600u);
    EXPECT_EQ(modem->LineCoding().bDataBits, 8);
    auto log = modem->ControlLogFor(ControlMatch(USB_CDC_REQUEST_TYPE_OUT, USB_CDC_REQUEST_SET_LINE_CODING));
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].setup.wLength, 7);
}

}  // namespace
}  // namespace sim::usb::test
