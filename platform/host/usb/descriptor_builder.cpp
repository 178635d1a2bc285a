#include "usb/descriptor_builder.h"

#include <set>
#include <stdexcept>

#include "km/km.h"
#include "km/usb_cdc.h"

namespace sim::usb {

namespace {

void Put16(Bytes &b, uint16_t v) {
    b.push_back(uint8_t(v));
    b.push_back(uint8_t(v >> 8));
}

}  // namespace

// --- device descriptor ---

DeviceDescriptorBuilder &DeviceDescriptorBuilder::Usb(uint16_t bcdUsb) {
    bcdUsb_ = bcdUsb;
    return *this;
}

DeviceDescriptorBuilder &DeviceDescriptorBuilder::Class(uint8_t cls, uint8_t subClass, uint8_t protocol) {
    class_ = cls;
    subClass_ = subClass;
    protocol_ = protocol;
    return *this;
}

DeviceDescriptorBuilder &DeviceDescriptorBuilder::MaxPacket0(uint8_t size) {
    maxPacket0_ = size;
    return *this;
}

DeviceDescriptorBuilder &DeviceDescriptorBuilder::Ids(uint16_t vendorId, uint16_t productId) {
    vendorId_ = vendorId;
    productId_ = productId;
    return *this;
}

DeviceDescriptorBuilder &DeviceDescriptorBuilder::Release(uint16_t bcdDevice) {
    bcdDevice_ = bcdDevice;
    return *this;
}

DeviceDescriptorBuilder &DeviceDescriptorBuilder::Strings(uint8_t manufacturer, uint8_t product, uint8_t serialNumber) {
    iManufacturer_ = manufacturer;
    iProduct_ = product;
    iSerial_ = serialNumber;
    return *this;
}

DeviceDescriptorBuilder &DeviceDescriptorBuilder::Configurations(uint8_t count) {
    configurations_ = count;
    return *this;
}

DeviceDescriptorBuilder &DeviceDescriptorBuilder::OverrideLength(uint8_t bLength) {
    length_ = bLength;
    return *this;
}

Bytes DeviceDescriptorBuilder::Build() const {
    Bytes b;
    b.push_back(length_.value_or(sizeof(USB_DEVICE_DESCRIPTOR)));
    b.push_back(USB_DEVICE_DESCRIPTOR_TYPE);
    Put16(b, bcdUsb_);
    b.push_back(class_);
    b.push_back(subClass_);
    b.push_back(protocol_);
    b.push_back(maxPacket0_);
    Put16(b, vendorId_);
    Put16(b, productId_);
    Put16(b, bcdDevice_);
    b.push_back(iManufacturer_);
    b.push_back(iProduct_);
    b.push_back(iSerial_);
    b.push_back(configurations_);
    return b;
}

// --- configuration blob ---

ConfigurationBuilder &ConfigurationBuilder::Value(uint8_t bConfigurationValue) {
    value_ = bConfigurationValue;
    return *this;
}

ConfigurationBuilder &ConfigurationBuilder::String(uint8_t iConfiguration) {
    iConfiguration_ = iConfiguration;
    return *this;
}

ConfigurationBuilder &ConfigurationBuilder::Attributes(uint8_t bmAttributes) {
    attributes_ = bmAttributes;
    return *this;
}

ConfigurationBuilder &ConfigurationBuilder::MaxPowerMa(unsigned milliamps) {
    if (milliamps > 510) throw std::invalid_argument("MaxPower above 510 mA does not fit the descriptor");
    maxPower_ = uint8_t(milliamps / 2);
    return *this;
}

ConfigurationBuilder &ConfigurationBuilder::Add(Bytes bytes) {
    items_.emplace_back();
    items_.back().bytes = std::move(bytes);
    return *this;
}

ConfigurationBuilder &ConfigurationBuilder::Interface(uint8_t number, uint8_t alternate, uint8_t cls,
                                                      uint8_t subClass, uint8_t protocol, uint8_t iInterface) {
    Add({sizeof(USB_INTERFACE_DESCRIPTOR), USB_INTERFACE_DESCRIPTOR_TYPE, number, alternate, 0, cls, subClass,
         protocol, iInterface});
    items_.back().isInterface = true;
    return *this;
}

ConfigurationBuilder &ConfigurationBuilder::Endpoint(uint8_t address, uint8_t type, uint16_t maxPacket,
                                                     uint8_t interval) {
    Bytes b{sizeof(USB_ENDPOINT_DESCRIPTOR), USB_ENDPOINT_DESCRIPTOR_TYPE, address, type};
    Put16(b, maxPacket);
    b.push_back(interval);
    Add(std::move(b));
    items_.back().isEndpoint = true;
    return *this;
}

ConfigurationBuilder &ConfigurationBuilder::Association(uint8_t firstInterface, uint8_t count, uint8_t cls,
                                                        uint8_t subClass, uint8_t protocol, uint8_t iFunction) {
    return Add({sizeof(USB_INTERFACE_ASSOCIATION_DESCRIPTOR), USB_INTERFACE_ASSOCIATION_DESCRIPTOR_TYPE,
                firstInterface, count, cls, subClass, protocol, iFunction});
}

ConfigurationBuilder &ConfigurationBuilder::CdcHeader(uint16_t bcdCdc) {
    Bytes body{USB_CDC_FD_HEADER};
    Put16(body, bcdCdc);
    return ClassSpecific(USB_CDC_CS_INTERFACE, body);
}

ConfigurationBuilder &ConfigurationBuilder::CdcCallManagement(uint8_t capabilities, uint8_t dataInterface) {
    return ClassSpecific(USB_CDC_CS_INTERFACE, {USB_CDC_FD_CALL_MANAGEMENT, capabilities, dataInterface});
}

ConfigurationBuilder &ConfigurationBuilder::CdcAcm(uint8_t capabilities) {
    return ClassSpecific(USB_CDC_CS_INTERFACE, {USB_CDC_FD_ACM, capabilities});
}

ConfigurationBuilder &ConfigurationBuilder::CdcUnion(uint8_t controlInterface,
                                                     std::initializer_list<uint8_t> subordinates) {
    Bytes body{USB_CDC_FD_UNION, controlInterface};
    body.insert(body.end(), subordinates.begin(), subordinates.end());
    return ClassSpecific(USB_CDC_CS_INTERFACE, body);
}

ConfigurationBuilder &ConfigurationBuilder::CdcMdlm(const std::array<uint8_t, 16> &guid, uint16_t bcdVersion) {
    Bytes body{USB_CDC_FD_MDLM};
    Put16(body, bcdVersion);
    body.insert(body.end(), guid.begin(), guid.end());
    return ClassSpecific(USB_CDC_CS_INTERFACE, body);
}

ConfigurationBuilder &ConfigurationBuilder::CdcMdlmDetail(uint8_t guidDescriptorType, const Bytes &detail) {
    Bytes body{USB_CDC_FD_MDLM_DETAIL, guidDescriptorType};
    body.insert(body.end(), detail.begin(), detail.end());
    return ClassSpecific(USB_CDC_CS_INTERFACE, body);
}

ConfigurationBuilder &ConfigurationBuilder::ClassSpecific(uint8_t type, const Bytes &body) {
    if (body.size() > 253) throw std::length_error("descriptor body does not fit bLength");
    Bytes b{uint8_t(body.size() + 2), type};
    b.insert(b.end(), body.begin(), body.end());
    return Add(std::move(b));
}

ConfigurationBuilder &ConfigurationBuilder::Raw(const Bytes &bytes) { return Add(bytes); }

ConfigurationBuilder &ConfigurationBuilder::OverrideLength(uint8_t bLength) {
    if (items_.empty()) {
        headerLength_ = bLength;
    } else if (!items_.back().bytes.empty()) {
        items_.back().bytes[0] = bLength;
    }
    return *this;
}

ConfigurationBuilder &ConfigurationBuilder::OverrideNumEndpoints(uint8_t count) {
    for (auto it = items_.rbegin(); it != items_.rend(); ++it) {
        if (it->isInterface) {
            it->numEndpoints = count;
            return *this;
        }
    }
    throw std::logic_error("OverrideNumEndpoints before any interface");
}

ConfigurationBuilder &ConfigurationBuilder::OverrideTotalLength(uint16_t wTotalLength) {
    totalLength_ = wTotalLength;
    return *this;
}

ConfigurationBuilder &ConfigurationBuilder::OverrideNumInterfaces(uint8_t count) {
    numInterfaces_ = count;
    return *this;
}

ConfigurationBuilder &ConfigurationBuilder::TruncateTo(size_t size) {
    truncate_ = size;
    return *this;
}

Bytes ConfigurationBuilder::Build() const {
    std::vector<Bytes> parts;
    std::set<uint8_t> interfaceNumbers;
    size_t total = sizeof(USB_CONFIGURATION_DESCRIPTOR);
    // bNumEndpoints counts the endpoints up to the next interface descriptor.
    std::optional<size_t> counting;
    for (const Item &item : items_) {
        parts.push_back(item.bytes);
        total += item.bytes.size();
        if (item.isInterface) {
            interfaceNumbers.insert(item.bytes[2]);
            counting.reset();
            if (item.numEndpoints)
                parts.back()[4] = *item.numEndpoints;
            else
                counting = parts.size() - 1;
        } else if (item.isEndpoint && counting) {
            ++parts[*counting][4];
        }
    }
    if (total > 0xFFFF) throw std::length_error("configuration exceeds wTotalLength");

    Bytes b{headerLength_.value_or(sizeof(USB_CONFIGURATION_DESCRIPTOR)), USB_CONFIGURATION_DESCRIPTOR_TYPE};
    Put16(b, totalLength_.value_or(uint16_t(total)));
    b.push_back(numInterfaces_.value_or(uint8_t(interfaceNumbers.size())));
    b.push_back(value_);
    b.push_back(iConfiguration_);
    b.push_back(attributes_);
    b.push_back(maxPower_);
    for (const Bytes &p : parts) b.insert(b.end(), p.begin(), p.end());
    if (truncate_ && *truncate_ < b.size()) b.resize(*truncate_);
    return b;
}

// --- strings ---

std::u16string Utf16(std::string_view utf8) {
    std::u16string out;
    for (size_t i = 0; i < utf8.size();) {
        uint8_t c = uint8_t(utf8[i]);
        uint32_t cp;
        size_t n;
        if (c < 0x80) {
            cp = c;
            n = 1;
        } else if ((c >> 5) == 0x6) {
            cp = c & 0x1F;
            n = 2;
        } else if ((c >> 4) == 0xE) {
            cp = c & 0x0F;
            n = 3;
        } else if ((c >> 3) == 0x1E) {
            cp = c & 0x07;
            n = 4;
        } else {
            throw std::invalid_argument("invalid UTF-8");
        }
        if (i + n > utf8.size()) throw std::invalid_argument("truncated UTF-8");
        for (size_t k = 1; k < n; ++k) cp = (cp << 6) | (uint8_t(utf8[i + k]) & 0x3F);
        i += n;
        if (cp >= 0x10000) {
            cp -= 0x10000;
            out.push_back(char16_t(0xD800 + (cp >> 10)));
            out.push_back(char16_t(0xDC00 + (cp & 0x3FF)));
        } else {
            out.push_back(char16_t(cp));
        }
    }
    return out;
}

Bytes StringDescriptor(const std::u16string &text) {
    if (text.size() > 126) throw std::length_error("string descriptor longer than 126 characters");
    Bytes b{uint8_t(2 + 2 * text.size()), USB_STRING_DESCRIPTOR_TYPE};
    for (char16_t ch : text) Put16(b, uint16_t(ch));
    return b;
}

Bytes StringDescriptor(std::string_view utf8) { return StringDescriptor(Utf16(utf8)); }

Bytes LanguageTable(const std::vector<uint16_t> &languageIds) {
    if (languageIds.size() > 126) throw std::length_error("too many LANGIDs");
    Bytes b{uint8_t(2 + 2 * languageIds.size()), USB_STRING_DESCRIPTOR_TYPE};
    for (uint16_t id : languageIds) Put16(b, id);
    return b;
}

}  // namespace sim::usb
