#include "usb/handset_model.h"

#include "usb/descriptor_builder.h"

namespace sim::usb {

const std::array<uint8_t, 16> kDiagnosticMdlmId = {0x4E, 0x2A, 0x91, 0x7C, 0x3B, 0x58, 0x4D, 0x06,
                                                   0xA1, 0x6F, 0x22, 0xE8, 0x90, 0x15, 0xC7, 0x3D};
const std::array<uint8_t, 16> kHighSpeedMdlmId = {0x8B, 0x17, 0x5E, 0xD2, 0x64, 0x0C, 0x4A, 0xF9,
                                                  0xB3, 0x2D, 0x71, 0x9A, 0x06, 0xCE, 0x58, 0x44};

namespace {

constexpr uint8_t kCommunications = 0x02, kData = 0x0A;
constexpr uint8_t kAcm = 0x02, kMdlm = 0x0A, kMcpcSubclass = 0x88;
constexpr uint8_t kStartRequestType = 0xC0, kStartRequest = 0x11;

void AddMdlmFunction(ConfigurationBuilder &b, uint8_t control, uint8_t data, const std::array<uint8_t, 16> &id,
                     uint8_t endpoint, uint8_t iFunction) {
    b.Association(control, 2, kCommunications, kMdlm, 0, iFunction)
        .Interface(control, 0, kCommunications, kMdlm, 0, iFunction)
        .CdcHeader()
        .CdcMdlm(id)
        .CdcUnion(control, {data})
        .Interface(data, 0, kData, 0, 0)
        .Endpoint(uint8_t(0x80 | endpoint), USB_ENDPOINT_TYPE_BULK, 64)
        .Endpoint(endpoint, USB_ENDPOINT_TYPE_BULK, 64);
}

Bytes LinkList(uint8_t subtype, const std::vector<uint8_t> &modes) {
    Bytes body = {subtype, 0x00};
    body.insert(body.end(), modes.begin(), modes.end());
    return body;
}

}  // namespace

Bytes HandsetModel::Configuration(const HandsetSettings &s) {
    ConfigurationBuilder b;
    b.Value(1).Attributes(USB_CONFIG_BUS_POWERED | USB_CONFIG_REMOTE_WAKEUP).MaxPowerMa(100);
    b.Association(kModemControl, 2, kCommunications, kAcm, 0x01, 4)
        .Interface(kModemControl, 0, kCommunications, kAcm, 0x01, 4)
        .CdcHeader()
        .CdcCallManagement(0x03, kModemData)
        .CdcAcm(0x06)
        .CdcUnion(kModemControl, {kModemData})
        .Endpoint(0x81, USB_ENDPOINT_TYPE_INTERRUPT, 16, 16)
        .Interface(kModemData, 0, kData, 0, 0)
        .Endpoint(0x82, USB_ENDPOINT_TYPE_BULK, s.modemBulkMaxPacket)
        .Endpoint(0x02, USB_ENDPOINT_TYPE_BULK, s.modemBulkMaxPacket);
    AddMdlmFunction(b, kDiagnosticControl, kDiagnosticData, kDiagnosticMdlmId, 0x03, 5);
    AddMdlmFunction(b, kHighSpeedControl, kHighSpeedData, kHighSpeedMdlmId, 0x04, 6);
    b.Interface(kMcpc, 0, kCommunications, kMcpcSubclass, 0x01, 7)
        .CdcHeader()
        .CdcUnion(kMcpc, {kMcpcData});
    if (!s.link0Modes.empty()) b.ClassSpecific(0x24, LinkList(0x11, s.link0Modes));
    if (!s.link1Modes.empty()) b.ClassSpecific(0x24, LinkList(0x12, s.link1Modes));
    b.Endpoint(0x85, USB_ENDPOINT_TYPE_INTERRUPT, 16, 16)
        .Interface(kMcpcData, 0, kData, 0, 0)
        .Endpoint(0x86, USB_ENDPOINT_TYPE_BULK, 64)
        .Endpoint(0x06, USB_ENDPOINT_TYPE_BULK, 64);
    return b.Build();
}

HandsetModel::HandsetModel(HandsetSettings settings) : handset_(std::move(settings)) {
    SetDeviceDescriptor(DeviceDescriptorBuilder()
                            .Class(0xEF, 0x02, 0x01)  // functions grouped by interface associations
                            .Ids(handset_.vendorId, handset_.productId)
                            .Release(handset_.bcdDevice)
                            .Strings(1, 2, handset_.serialNumber.empty() ? 0 : 3)
                            .Build());
    AddConfiguration(Configuration(handset_));
    SetString(1, "Simulated Devices");
    SetString(2, "Composite Handset");
    if (!handset_.serialNumber.empty()) SetString(3, handset_.serialNumber);
    SetString(4, "Handset Modem");
    SetString(5, "Handset Diagnostic Port");
    SetString(6, "Handset High Speed Port");
    SetString(7, "Handset MCPC");
}

Reply HandsetModel::ClassOrVendorRequest(const SetupPacket &s, const Bytes &out) {
    if (s.bmRequestType == kStartRequestType && s.bRequest == kStartRequest) {
        const bool ready = int(startRequests_++) >= handset_.notReadyAnswers;
        Bytes answer = {0x00, 0x00, uint8_t(ready ? handset_.readyByte : 0)};
        answer.resize(handset_.startAnswerLength < 3 ? handset_.startAnswerLength : 3);
        return Reply::WithData(answer);
    }
    // Anything else a start command or a class driver may send is taken.
    if (s.DeviceToHost()) return Reply::WithData(Bytes(s.wLength, 0));
    return Reply::Ack();
}

}  // namespace sim::usb
