// Builds USB descriptors as the bytes a device returns: the device
// descriptor, configuration blobs (interfaces, alternate settings, endpoints,
// interface associations, CDC functional and other class-specific
// descriptors) and string descriptors. Counts and lengths are worked out
// from what was added; the override calls exist to make deliberately broken
// blobs for tests of descriptor parsers.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sim::usb {

using Bytes = std::vector<uint8_t>;

class DeviceDescriptorBuilder {
public:
    DeviceDescriptorBuilder &Usb(uint16_t bcdUsb);
    DeviceDescriptorBuilder &Class(uint8_t cls, uint8_t subClass = 0, uint8_t protocol = 0);
    DeviceDescriptorBuilder &MaxPacket0(uint8_t size);
    DeviceDescriptorBuilder &Ids(uint16_t vendorId, uint16_t productId);
    DeviceDescriptorBuilder &Release(uint16_t bcdDevice);
    DeviceDescriptorBuilder &Strings(uint8_t manufacturer, uint8_t product, uint8_t serialNumber);
    DeviceDescriptorBuilder &Configurations(uint8_t count);
    // Escape hatch: a bLength other than 18 (the bytes stay 18).
    DeviceDescriptorBuilder &OverrideLength(uint8_t bLength);

    Bytes Build() const;

private:
    uint16_t bcdUsb_ = 0x0200;
    uint8_t class_ = 0, subClass_ = 0, protocol_ = 0;
    uint8_t maxPacket0_ = 64;
    uint16_t vendorId_ = 0, productId_ = 0, bcdDevice_ = 0x0100;
    uint8_t iManufacturer_ = 0, iProduct_ = 0, iSerial_ = 0;
    uint8_t configurations_ = 1;
    std::optional<uint8_t> length_;
};

class ConfigurationBuilder {
public:
    ConfigurationBuilder &Value(uint8_t bConfigurationValue);  // default 1
    ConfigurationBuilder &String(uint8_t iConfiguration);
    ConfigurationBuilder &Attributes(uint8_t bmAttributes);  // default bus powered (0x80)
    ConfigurationBuilder &MaxPowerMa(unsigned milliamps);    // default 100 mA

    // Starts an interface (or an alternate setting of one); the endpoints and
    // class-specific descriptors added next belong to it.
    ConfigurationBuilder &Interface(uint8_t number, uint8_t alternate, uint8_t cls, uint8_t subClass, uint8_t protocol,
                                    uint8_t iInterface = 0);
    // `type` is USB_ENDPOINT_TYPE_*; further bmAttributes bits may be ORed in.
    ConfigurationBuilder &Endpoint(uint8_t address, uint8_t type, uint16_t maxPacket, uint8_t interval = 0);
    ConfigurationBuilder &Association(uint8_t firstInterface, uint8_t count, uint8_t cls, uint8_t subClass,
                                      uint8_t protocol, uint8_t iFunction = 0);

    // CDC functional descriptors (CS_INTERFACE).
    ConfigurationBuilder &CdcHeader(uint16_t bcdCdc = 0x0110);
    ConfigurationBuilder &CdcCallManagement(uint8_t capabilities, uint8_t dataInterface);
    ConfigurationBuilder &CdcAcm(uint8_t capabilities);
    ConfigurationBuilder &CdcUnion(uint8_t controlInterface, std::initializer_list<uint8_t> subordinates);
    ConfigurationBuilder &CdcMdlm(const std::array<uint8_t, 16> &guid, uint16_t bcdVersion = 0x0100);
    ConfigurationBuilder &CdcMdlmDetail(uint8_t guidDescriptorType, const Bytes &detail);

    // Any other descriptor: bLength, `type`, then `body`.
    ConfigurationBuilder &ClassSpecific(uint8_t type, const Bytes &body);
    // Bytes appended as given, with no length of their own worked out.
    ConfigurationBuilder &Raw(const Bytes &bytes);

    // Escape hatches. OverrideLength sets bLength of the descriptor added last
    // (of the configuration descriptor when none was); the bytes are unchanged.
    ConfigurationBuilder &OverrideLength(uint8_t bLength);
    ConfigurationBuilder &OverrideNumEndpoints(uint8_t count);  // of the last interface
    ConfigurationBuilder &OverrideTotalLength(uint16_t wTotalLength);
    ConfigurationBuilder &OverrideNumInterfaces(uint8_t count);
    // Cuts the finished blob to its first `size` bytes.
    ConfigurationBuilder &TruncateTo(size_t size);

    Bytes Build() const;

private:
    struct Item {
        Bytes bytes;
        bool isInterface = false;
        bool isEndpoint = false;
        std::optional<uint8_t> numEndpoints;
    };
    ConfigurationBuilder &Add(Bytes bytes);

    uint8_t value_ = 1;
    uint8_t iConfiguration_ = 0;
    uint8_t attributes_ = 0x80;
    uint8_t maxPower_ = 50;
    std::vector<Item> items_;
    std::optional<uint8_t> headerLength_;
    std::optional<uint16_t> totalLength_;
    std::optional<uint8_t> numInterfaces_;
    std::optional<size_t> truncate_;
};

// UTF-8 to UTF-16 (surrogate pairs for characters beyond the BMP).
std::u16string Utf16(std::string_view utf8);

// A string descriptor; text beyond 126 UTF-16 units does not fit bLength
// and is an error.
Bytes StringDescriptor(const std::u16string &text);
Bytes StringDescriptor(std::string_view utf8);
// String descriptor 0: the LANGIDs the device supports.
Bytes LanguageTable(const std::vector<uint16_t> &languageIds);

}  // namespace sim::usb
