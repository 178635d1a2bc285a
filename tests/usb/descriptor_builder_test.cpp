// Descriptor builder: the bytes a device would return.
#include <gtest/gtest.h>

#include "km/km.h"
#include "km/usb_cdc.h"
#include "usb/descriptor_builder.h"

namespace {

using sim::usb::Bytes;
using sim::usb::ConfigurationBuilder;
using sim::usb::DeviceDescriptorBuilder;

// A CDC ACM function behind an association, written out by hand.
const Bytes kAcmConfiguration = {
    0x09, 0x02, 0x4B, 0x00, 0x02, 0x01, 0x00, 0x80, 0x32,  // configuration, 75 bytes, 2 interfaces
    0x08, 0x0B, 0x00, 0x02, 0x02, 0x02, 0x01, 0x00,        // association: interfaces 0-1
    0x09, 0x04, 0x00, 0x00, 0x01, 0x02, 0x02, 0x01, 0x04,  // interface 0: communication, ACM, AT
    0x05, 0x24, 0x00, 0x10, 0x01,                          // header 1.10
    0x05, 0x24, 0x01, 0x01, 0x01,                          // call management
    0x04, 0x24, 0x02, 0x02,                                // ACM
    0x05, 0x24, 0x06, 0x00, 0x01,                          // union 0 -> 1
    0x07, 0x05, 0x81, 0x03, 0x10, 0x00, 0x0A,              // interrupt IN
    0x09, 0x04, 0x01, 0x00, 0x02, 0x0A, 0x00, 0x00, 0x00,  // interface 1: data
    0x07, 0x05, 0x82, 0x02, 0x40, 0x00, 0x00,              // bulk IN
    0x07, 0x05, 0x02, 0x02, 0x40, 0x00, 0x00,              // bulk OUT
};

ConfigurationBuilder AcmConfiguration() {
    ConfigurationBuilder b;
    b.MaxPowerMa(100)
        .Association(0, 2, USB_CDC_CLASS_COMMUNICATIONS, USB_CDC_SUBCLASS_ACM, USB_CDC_PROTOCOL_AT_V250)
        .Interface(0, 0, USB_CDC_CLASS_COMMUNICATIONS, USB_CDC_SUBCLASS_ACM, USB_CDC_PROTOCOL_AT_V250, 4)
        .CdcHeader(0x0110)
        .CdcCallManagement(USB_CDC_CALL_MGMT_HANDLES_CALLS, 1)
        .CdcAcm(USB_CDC_ACM_CAP_LINE)
        .CdcUnion(0, {1})
        .Endpoint(0x81, USB_ENDPOINT_TYPE_INTERRUPT, 16, 10)
        .Interface(1, 0, USB_CDC_CLASS_DATA, 0, 0)
        .Endpoint(0x82, USB_ENDPOINT_TYPE_BULK, 64)
        .Endpoint(0x02, USB_ENDPOINT_TYPE_BULK, 64);
    return b;
}

TEST(DescriptorBuilder, ConfigurationIsByteExact) { EXPECT_EQ(AcmConfiguration().Build(), kAcmConfiguration); }

TEST(DescriptorBuilder, DeviceDescriptorIsByteExact) {
    Bytes d = DeviceDescriptorBuilder()
                  .Usb(0x0200)
                  .Class(USB_DEVICE_CLASS_MISCELLANEOUS, 0x02, 0x01)
                  .MaxPacket0(64)
                  .Ids(0x1234, 0xABCD)
                  .Release(0x0318)
                  .Strings(1, 2, 3)
                  .Configurations(1)
                  .Build();
    EXPECT_EQ(d, (Bytes{0x12, 0x01, 0x00, 0x02, 0xEF, 0x02, 0x01, 0x40, 0x34, 0x12, 0xCD, 0xAB, 0x18, 0x03, 0x01,
                        0x02, 0x03, 0x01}));
    ASSERT_EQ(d.size(), sizeof(USB_DEVICE_DESCRIPTOR));
}

TEST(DescriptorBuilder, AlternateSettingsCountOnceAndOwnTheirEndpoints) {
    Bytes c = ConfigurationBuilder()
                  .Interface(0, 0, 0xFF, 0, 0)
                  .Endpoint(0x81, USB_ENDPOINT_TYPE_INTERRUPT, 8, 1)
                  .Interface(1, 0, USB_CDC_CLASS_DATA, 0, 0)
                  .Interface(1, 1, USB_CDC_CLASS_DATA, 0, 0)
                  .ClassSpecific(0x21, {0x01, 0x02})  // not an endpoint: not counted
                  .Endpoint(0x82, USB_ENDPOINT_TYPE_BULK, 512)
                  .Endpoint(0x03, USB_ENDPOINT_TYPE_BULK, 512)
                  .Build();
    const auto *config = reinterpret_cast<const USB_CONFIGURATION_DESCRIPTOR *>(c.data());
    EXPECT_EQ(config->bNumInterfaces, 2);
    EXPECT_EQ(config->wTotalLength, c.size());
    // bNumEndpoints of the three interface descriptors, at their offsets.
    EXPECT_EQ(c[9 + 4], 1);
    EXPECT_EQ(c[9 + 9 + 7 + 4], 0);
    EXPECT_EQ(c[9 + 9 + 7 + 9 + 4], 2);
    EXPECT_EQ(c[9 + 9 + 7 + 9 + 9], 4);  // class-specific: bLength of 2 + body
}

TEST(DescriptorBuilder, EscapeHatchesBreakOnlyWhatTheyName) {
    struct Case {
        const char *name;
        void (*apply)(ConfigurationBuilder &);
        size_t offset;  // the byte that changes
        uint8_t value;
        size_t size;  // of the blob
    };
    const Case cases[] = {
        {"total length", [](ConfigurationBuilder &b) { b.OverrideTotalLength(0x014B); }, 3, 0x01, 75},
        {"interface count", [](ConfigurationBuilder &b) { b.OverrideNumInterfaces(5); }, 4, 5, 75},
        {"endpoint count", [](ConfigurationBuilder &b) { b.OverrideNumEndpoints(7); }, 56, 7, 75},
        {"last descriptor length", [](ConfigurationBuilder &b) { b.OverrideLength(0xFF); }, 68, 0xFF, 75},
        {"truncated", [](ConfigurationBuilder &b) { b.TruncateTo(20); }, 2, 0x4B, 20},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ConfigurationBuilder b = AcmConfiguration();
        c.apply(b);
        Bytes got = b.Build();
        ASSERT_EQ(got.size(), c.size);
        Bytes expected(kAcmConfiguration.begin(), kAcmConfiguration.begin() + c.size);
        expected[c.offset] = c.value;
        EXPECT_EQ(got, expected);
    }
    // Before any descriptor, the override is the configuration's own bLength.
    Bytes header = ConfigurationBuilder().OverrideLength(4).Build();
    EXPECT_EQ(header, (Bytes{0x04, 0x02, 0x09, 0x00, 0x00, 0x01, 0x00, 0x80, 0x32}));
    EXPECT_THROW(ConfigurationBuilder().OverrideNumEndpoints(1), std::logic_error);
}

TEST(DescriptorBuilder, MdlmAndRawDescriptorsAreCopiedThrough) {
    std::array<uint8_t, 16> guid{};
    for (int i = 0; i < 16; ++i) guid[i] = uint8_t(0xA0 + i);
    Bytes c = ConfigurationBuilder()
                  .Interface(0, 0, USB_CDC_CLASS_COMMUNICATIONS, USB_CDC_SUBCLASS_MDLM, 0)
                  .CdcMdlm(guid, 0x0100)
                  .CdcMdlmDetail(0x00, {0x01, 0x02})
                  .Raw({0x03, 0x99, 0x42})
                  .Build();
    Bytes mdlm(c.begin() + 18, c.begin() + 18 + sizeof(USB_CDC_MDLM_DESCRIPTOR));
    EXPECT_EQ(mdlm[0], sizeof(USB_CDC_MDLM_DESCRIPTOR));
    EXPECT_EQ(mdlm[2], USB_CDC_FD_MDLM);
    EXPECT_EQ(mdlm[5], 0xA0);
    EXPECT_EQ(mdlm[20], 0xAF);
    Bytes tail(c.begin() + 18 + 21, c.end());
    EXPECT_EQ(tail, (Bytes{0x06, 0x24, 0x13, 0x00, 0x01, 0x02, 0x03, 0x99, 0x42}));
}

TEST(StringDescriptors, TextIsUtf16WithItsLength) {
    EXPECT_EQ(sim::usb::StringDescriptor("Ab"), (Bytes{0x06, 0x03, 'A', 0x00, 'b', 0x00}));
    // U+00E9, and U+1F4DE as a surrogate pair.
    EXPECT_EQ(sim::usb::StringDescriptor("\xC3\xA9\xF0\x9F\x93\x9E"),
              (Bytes{0x08, 0x03, 0xE9, 0x00, 0x3D, 0xD8, 0xDE, 0xDC}));
    EXPECT_EQ(sim::usb::StringDescriptor(""), (Bytes{0x02, 0x03}));
    EXPECT_EQ(sim::usb::StringDescriptor(std::string(126, 'x')).size(), 254u);
    EXPECT_THROW(sim::usb::StringDescriptor(std::string(127, 'x')), std::length_error);
    EXPECT_THROW(sim::usb::StringDescriptor("\xC3"), std::invalid_argument);
}

TEST(StringDescriptors, LanguageTableListsLangIds) {
    EXPECT_EQ(sim::usb::LanguageTable({0x0409, 0x0407}), (Bytes{0x06, 0x03, 0x09, 0x04, 0x07, 0x04}));
}

}  // namespace
