// The configuration-descriptor tree built from descriptor images served by
// a device on the simulated USB stack: well-formed devices give the
// expected tree and rewritten copy, every malformed image a clean failure.
#include <cstring>
#include <functional>
#include <optional>
#include <sstream>

#include "tests/framework/usb/usb_function_test.h"

namespace fwusb {
namespace {

using sim::usb::Bytes;
using sim::usb::ConfigurationBuilder;
using sim::usb::ControlMatch;
using sim::usb::Reply;
using sim::usb::SetupPacket;

constexpr uint8_t kInt = USB_ENDPOINT_TYPE_INTERRUPT;
constexpr uint8_t kBulk = USB_ENDPOINT_TYPE_BULK;

// "c<value>/<interfaces> i<number>[F](a<alternate>:<endpoints>...)..."
std::string Render(const VORNUSB_CONFIG_TREE *tree) {
    std::ostringstream out;
    // Hex applies to the whole string, so interface 255 reads "iff" and endpoint 0x8F reads "8f"
    // in the expected trees.
    out << std::hex;
    const VORNUSB_CONFIGURATION_NODE *c = tree->Configurations;
    // The flag lets the loop start while c still equals the head, and coming back to the head ends
    // it, so the walk copes with a ring as well as with a list that ends in null. The null test
    // also covers an empty list. The three inner loops follow the same pattern.
    for (bool first = true; c != nullptr && (first || c != tree->Configurations); c = c->Next, first = false) {
        if (!first) out << " | ";
        out << "c" << c->bConfigurationValue << "/" << c->bNumInterfaces;
        const VORNUSB_INTERFACE_NODE *i = c->Interfaces;
        for (bool fi = true; i != nullptr && (fi || i != c->Interfaces); i = i->Next, fi = false) {
            out << " i" << i->bInterfaceNumber << (i->Fake ? "F" : "") << "(";
            const VORNUSB_ALTERNATE_NODE *a = i->Alternates;
            for (bool fa = true; a != nullptr && (fa || a != i->Alternates); a = a->Next, fa = false) {
                out << (fa ? "" : " ") << "a" << a->bAlternateSetting << ":";
                const VORNUSB_ENDPOINT_NODE *e = a->Endpoints;
                for (bool fe = true; e != nullptr && (fe || e != a->Endpoints); e = e->Next, fe = false) {
                    // Checked in passing, so each tree that is rendered has these endpoint
                    // defaults verified too. They are EXPECTs because a fatal ASSERT returns void
                    // and cannot be used in a function that returns a string.
                    EXPECT_EQ(e->MaximumTransferSize, 0xFFFFFFFFu);
                    EXPECT_NE(e->PipeInformation, nullptr);
                    // The cast keeps the one-byte address from being streamed as a character.
                    out << (fe ? "" : ",") << int(e->EndpointDescriptor->bEndpointAddress);
                }
            }
            out << ")";
        }
    }
    return out.str();
}

// Takes the length from the node's own wTotalLength, so comparing the result with an expected
// image also checks that field: a wrong total changes the size of the copy. The block behind
// Descriptor must be at least that long.
Bytes CopyOf(const VORNUSB_CONFIGURATION_NODE *node) {
    const auto *p = reinterpret_cast<const uint8_t *>(node->Descriptor);
    return Bytes(p, p + node->Descriptor->wTotalLength);
}

Bytes Join(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes &p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Writes wTotalLength, low byte first, from the current size, so it has to run after the last
// insertion. GappedWithFake grows from 41 to 50 bytes and gets 0x32, 0x00. A size above 65535
// would lose its upper bits.
void SetTotal(Bytes &b) {
    b[2] = uint8_t(b.size());
    b[3] = uint8_t(b.size() >> 8);
}

// ---- images ----

Bytes Composite() {
    return ConfigurationBuilder()
        .Association(0, 2, 0x02, 0x02, 0x01)
        .Interface(0, 0, 0x02, 0x02, 0x01)
        .CdcHeader()
        .CdcUnion(0, {1})
        .Endpoint(0x83, kInt, 8, 32)
        // The alternate settings come out of order; the node list is sorted.
        .Interface(1, 1, 0x0A, 0, 0)
        .Endpoint(0x84, kBulk, 64)
        .Endpoint(0x04, kBulk, 64)
        .Interface(1, 0, 0x0A, 0, 0)
        .Association(2, 1, 0xFF, 0, 0)
        .Interface(2, 0, 0xFF, 0, 0)
        .Endpoint(0x85, kBulk, 64)
        .OverrideNumInterfaces(3)
        .Build();
}

Bytes Gapped() {
    // Number 1 is absent and the count of 2 matches the interfaces present, not the highest number
    // plus one. The image is therefore consistent as it stands, and has exactly one hole to fill
    // when fakes are on.
    return ConfigurationBuilder()
        .Interface(0, 0, 0xFF, 0, 0)
        .Endpoint(0x81, kBulk, 64)
        .Interface(2, 0, 0xFF, 0, 0)
        .Endpoint(0x82, kBulk, 64)
        .OverrideNumInterfaces(2)
        .Build();
}

// The tests compare whole copies, so these two constants fix every byte of what the build inserts.
// A change to the inserted descriptors has to be made here as well.
const Bytes kFakeInterface1 = {0x09, 0x04, 0x01, 0x00, 0x00, 0x46, 0x41, 0x4B, 0x00};
const Bytes kFakeEndpoint = {0x07, 0x05, 0x8F, 0x02, 0x10, 0x00, 0x00};

Bytes GappedWithFake() {
    Bytes in = Gapped();
    // header, interface 0 + endpoint, the fake, interface 2 + endpoint
    Bytes out = Join({Bytes(in.begin(), in.begin() + 25), kFakeInterface1, Bytes(in.begin() + 25, in.end())});
    SetTotal(out);
    // Byte 4 is bNumInterfaces. The fake counts like a real interface, so the 2 from Gapped
    // becomes 3 and agrees with the "c1/3" in the expected tree.
    out[4] = 3;
    return out;
}

Bytes OutOfOrder() {
    // The step from 0 to 2 looks like a gap until interface 1 turns up behind it. The case runs
    // with fakes on and expects an unchanged copy, so a number may be called missing only after
    // the rest of the image has been searched. The expected tree lists 0, 2, 1: interfaces keep
    // the image's order, while alternate settings are sorted.
    return ConfigurationBuilder()
        .Interface(0, 0, 0xFF, 0, 0)
        .Interface(2, 0, 0xFF, 0, 0)
        .Interface(1, 0, 0xFF, 0, 0)
        .OverrideNumInterfaces(3)
        .Build();
}

Bytes OldestSystem() {
    // Interface 0 has no endpoint and interface 1 has an interrupt endpoint with interval 1, which
    // gives one place for each of the two changes that OldestSystemCopy expects.
    return ConfigurationBuilder()
        .Interface(0, 0, 0x02, 0x02, 0x01)
        .CdcHeader()
        .Interface(1, 0, 0x0A, 0, 0)
        .Endpoint(0x81, kInt, 8, 1)
        .Endpoint(0x02, kBulk, 64)
        .Build();
}

Bytes OldestSystemCopy() {
    Bytes in = OldestSystem();
    // header 9, interface 0 at 9, CDC header (5 bytes) at 18, interface 1 at 23
    Bytes out = Join({Bytes(in.begin(), in.begin() + 23), kFakeEndpoint, Bytes(in.begin() + 23, in.end())});
    out[9 + 4] = 1;               // bNumEndpoints of interface 0
    // Offsets are those of the new image: interface 1 has moved from 23 to 30, its first endpoint
    // starts at 39, and bInterval is byte 6 of that, at 45.
    out[23 + 7 + 9 + 6] = 2;      // bInterval of the interrupt endpoint
    SetTotal(out);
    return out;
}

Bytes Intervals() {
    // With a minimum of 8, the three endpoints separate the conditions of the rule. The interrupt
    // interval 4 is too small and is raised, the interrupt interval 16 is large enough and stays,
    // and the bulk endpoint keeps its 4 because it is not an interrupt endpoint.
    return ConfigurationBuilder()
        .Interface(0, 0, 0xFF, 0, 0)
        .Endpoint(0x81, kInt, 8, 4)
        .Endpoint(0x83, kInt, 8, 16)
        .Endpoint(0x82, kBulk, 64, 4)
        .Build();
}

Bytes IntervalsRaised() {
    Bytes out = Intervals();
    // The first endpoint starts at 18, after the 9-byte header and the 9-byte interface, and its
    // bInterval is byte 6.
    out[18 + 6] = 8;  // the first endpoint only
    return out;
}

Bytes HeaderOnly() { return ConfigurationBuilder().Build(); }

// The header and interface 0 in front of the tail are well formed, so a refusal comes from the
// tail itself.
Bytes WithTrailing(const Bytes &tail) { return ConfigurationBuilder().Interface(0, 0, 0xFF, 0, 0).Raw(tail).Build(); }

// A 65535-byte image whose only interface is number 255: the fake interfaces
// for 0 to 254 would not fit in a descriptor.
Bytes Huge() {
    Bytes out = {0x09, 0x02, 0, 0, 1, 1, 0, 0x80, 50};
    // What remains beside the header and the interface is 65517 bytes, which the loop fills with
    // 256 blocks of 255 bytes and one of 237. The interface then starts at offset 65526 and the
    // image ends exactly at the 16-bit limit, so even one 9-byte fake would be too much.
    const size_t padding = 0xFFFF - 9 - 9;
    size_t left = padding;
    while (left > 0) {
        // Never leave a single byte, which no descriptor can be.
        size_t n = left > 255 && left - 255 < 2 ? left - 2 : (left < 255 ? left : 255);
        Bytes d(n, 0);
        // n lies between 2 and 255 here, so it fits in the length byte and d[1] exists. A
        // remainder of 256 would be split into 254 and 2.
        d[0] = uint8_t(n);
        d[1] = 0x24;
        out.insert(out.end(), d.begin(), d.end());
        left -= n;
    }
    Bytes iface = {0x09, 0x04, 0xFF, 0x00, 0x00, 0xFF, 0x00, 0x00, 0x00};
    out.insert(out.end(), iface.begin(), iface.end());
    SetTotal(out);
    return out;
}

struct TreeCase {
    const char *name;
    // A function rather than ready-made bytes, so an image is built inside the test that uses it.
    // The vector's order is the order in which the device gets its configurations, and an empty
    // vector leaves it with none.
    std::function<std::vector<Bytes>()> configurations;
    DeviceSettings settings;
    // The expected status also selects the checks: a failure status requires a null tree, and tree
    // and firstCopy are then not looked at.
    NTSTATUS status;
    const char *tree;                     // when the build succeeds
    std::function<Bytes()> firstCopy;     // expected copy of configuration 1, if given
    // Runs after the configurations are added and before the device is plugged in, so its replies
    // can stand in for theirs.
    std::function<void(sim::usb::ScriptedDevice &)> script;
};

DeviceSettings Fakes() {
    DeviceSettings s;
    s.fakeMissingInterfaces = TRUE;
    return s;
}
DeviceSettings Version(ULONG version, ULONG minimumInterval = 0) {
    DeviceSettings s;
    s.systemVersion = version;
    s.minimumIntPipeInterval = minimumInterval;
    return s;
}

DeviceSettings OldestWithFakes() {
    DeviceSettings s = Version(1);
    s.fakeMissingInterfaces = TRUE;
    return s;
}

// Configuration reads answered by wLength: the header says 32 bytes, the
// full read says `second`.
std::function<void(sim::usb::ScriptedDevice &)> TotalChanges(uint16_t second) {
    return [second](sim::usb::ScriptedDevice &d) {
        d.On(ControlMatch(0x80, USB_REQUEST_GET_DESCRIPTOR, 0x0200), [second](const SetupPacket &s, const Bytes &) {
            Bytes b = ConfigurationBuilder().Interface(0, 0, 0xFF, 0, 0).Build();
            // Pads the 18-byte image so that the full read can return all 32 bytes that the header
            // announced.
            b.resize(32, 0);
            // A request for more than the 9 header bytes is taken as the full read. With
            // TotalChanges(40) that read claims more than the 32 bytes announced first, with
            // TotalChanges(20) fewer, and both cases expect STATUS_INVALID_PARAMETER.
            if (s.wLength > 9) {
                b[2] = uint8_t(second);
                b[3] = uint8_t(second >> 8);
            } else {
                b[2] = 32;
            }
            return Reply::WithData(b);
        });
    };
}

// The two failure statuses are kept apart: STATUS_UNSUCCESSFUL for a configuration that is missing
// or contradicts itself, STATUS_INVALID_PARAMETER for broken lengths or types and for a copy that
// would grow too large. Gapped, Intervals and Huge each run under two settings, so that the
// different outcome can only come from the setting.
const TreeCase kTrees[] = {
    {"CdcAcm", [] { return std::vector<Bytes>{AcmConfiguration()}; }, {}, STATUS_SUCCESS,
     "c1/2 i0(a0:81) i1(a0:82,2)", AcmConfiguration, nullptr},
    {"CompositeWithAssociationsAndAlternates", [] { return std::vector<Bytes>{Composite()}; }, {}, STATUS_SUCCESS,
     "c1/3 i0(a0:83) i1(a0: a1:84,4) i2(a0:85)", Composite, nullptr},
    {"TwoConfigurations",
     [] { return std::vector<Bytes>{AcmConfiguration(), ConfigurationBuilder().Value(2).Interface(0, 0, 0xFF, 0, 0).Build()}; },
     {}, STATUS_SUCCESS, "c1/2 i0(a0:81) i1(a0:82,2) | c2/1 i0(a0:)", nullptr, nullptr},
    {"GapFilledWithAFakeInterface", [] { return std::vector<Bytes>{Gapped()}; }, Fakes(), STATUS_SUCCESS,
     "c1/3 i0(a0:81) i1F(a0:) i2(a0:82)", GappedWithFake, nullptr},
    {"GapKeptWithoutTheFlag", [] { return std::vector<Bytes>{Gapped()}; }, {}, STATUS_SUCCESS,
     "c1/2 i0(a0:81) i2(a0:82)", Gapped, nullptr},
    {"NoFakeForAnInterfaceFoundLater", [] { return std::vector<Bytes>{OutOfOrder()}; }, Fakes(), STATUS_SUCCESS,
     "c1/3 i0(a0:) i2(a0:) i1(a0:)", OutOfOrder, nullptr},
    {"OldestSystemFakeEndpointAndInterval", [] { return std::vector<Bytes>{OldestSystem()}; }, Version(1),
     STATUS_SUCCESS, "c1/2 i0(a0:8f) i1(a0:81,2)", OldestSystemCopy, nullptr},
    {"MinimumIntervalOnCode5", [] { return std::vector<Bytes>{Intervals()}; }, Version(5, 8), STATUS_SUCCESS,
     "c1/1 i0(a0:81,83,82)", IntervalsRaised, nullptr},
    {"MinimumIntervalNotOnCode6", [] { return std::vector<Bytes>{Intervals()}; }, Version(6, 8), STATUS_SUCCESS,
     "c1/1 i0(a0:81,83,82)", Intervals, nullptr},
    {"HeaderOnly", [] { return std::vector<Bytes>{HeaderOnly()}; }, {}, STATUS_SUCCESS, "c1/0", HeaderOnly, nullptr},
    // Inconsistent structure.
    {"DuplicateAlternateSetting",
     [] { return std::vector<Bytes>{ConfigurationBuilder().Interface(0, 0, 0xFF, 0, 0).Interface(0, 0, 0xFF, 0, 0).Build()}; },
     {}, STATUS_UNSUCCESSFUL, nullptr, nullptr, nullptr},
    {"NoAlternateSettingZero",
     [] { return std::vector<Bytes>{ConfigurationBuilder().Interface(0, 1, 0xFF, 0, 0).Interface(0, 2, 0xFF, 0, 0).Build()}; },
     {}, STATUS_UNSUCCESSFUL, nullptr, nullptr, nullptr},
    {"FewerEndpointsThanAnnounced",
     [] {
         // Interface 1 begins while one of the two announced endpoints is still outstanding, so
         // the shortage has to be noticed at the next interface and not just at the end of the
         // image.
         return std::vector<Bytes>{ConfigurationBuilder()
                                       .Interface(0, 0, 0xFF, 0, 0)
                                       .Endpoint(0x81, kBulk, 64)
                                       .OverrideNumEndpoints(2)
                                       .Interface(1, 0, 0xFF, 0, 0)
                                       .Build()};
     },
     {}, STATUS_UNSUCCESSFUL, nullptr, nullptr, nullptr},
    {"MoreEndpointsThanAnnounced",
     [] {
         return std::vector<Bytes>{ConfigurationBuilder()
                                       .Interface(0, 0, 0xFF, 0, 0)
                                       .Endpoint(0x81, kBulk, 64)
                                       .Endpoint(0x02, kBulk, 64)
                                       .OverrideNumEndpoints(1)
                                       .Build()};
     },
     {}, STATUS_UNSUCCESSFUL, nullptr, nullptr, nullptr},
    {"MoreInterfacesThanAnnounced",
     [] { return std::vector<Bytes>{ConfigurationBuilder().Interface(0, 0, 0xFF, 0, 0).Interface(1, 0, 0xFF, 0, 0).OverrideNumInterfaces(1).Build()}; },
     {}, STATUS_UNSUCCESSFUL, nullptr, nullptr, nullptr},
    {"FewerInterfacesThanAnnounced",
     [] { return std::vector<Bytes>{ConfigurationBuilder().Interface(0, 0, 0xFF, 0, 0).OverrideNumInterfaces(2).Build()}; },
     {}, STATUS_UNSUCCESSFUL, nullptr, nullptr, nullptr},
    {"ConfigurationValueZero",
     [] { return std::vector<Bytes>{ConfigurationBuilder().Value(0).Interface(0, 0, 0xFF, 0, 0).Build()}; }, {},
     STATUS_UNSUCCESSFUL, nullptr, nullptr, nullptr},
    {"MissingConfiguration", [] { return std::vector<Bytes>{}; }, {}, STATUS_UNSUCCESSFUL, nullptr, nullptr, nullptr},
    // Broken descriptors.
    {"ZeroLengthDescriptor", [] { return std::vector<Bytes>{WithTrailing({0x00, 0x24})}; }, {},
     STATUS_INVALID_PARAMETER, nullptr, nullptr, nullptr},
    {"OneByteLengthDescriptor", [] { return std::vector<Bytes>{WithTrailing({0x01, 0x24})}; }, {},
     STATUS_INVALID_PARAMETER, nullptr, nullptr, nullptr},
    {"LoneTrailingByte", [] { return std::vector<Bytes>{WithTrailing({0x05})}; }, {}, STATUS_INVALID_PARAMETER,
     nullptr, nullptr, nullptr},
    {"DescriptorRunsPastTotalLength", [] { return std::vector<Bytes>{WithTrailing({0x08, 0x24, 0x01})}; }, {},
     STATUS_INVALID_PARAMETER, nullptr, nullptr, nullptr},
    // Bytes 2-4 of the last interface lie past the end of the block.
    {"ShortInterfaceAtTheEnd", [] { return std::vector<Bytes>{WithTrailing({0x03, 0x04, 0x01})}; }, OldestWithFakes(),
     STATUS_INVALID_PARAMETER, nullptr, nullptr, nullptr},
    {"EightByteInterface", [] { return std::vector<Bytes>{WithTrailing({0x08, 0x04, 0x01, 0x00, 0x00, 0xFF, 0x00, 0x00})}; },
     {}, STATUS_INVALID_PARAMETER, nullptr, nullptr, nullptr},
    {"ShortInterfaceInTheMiddle",
     [] { return std::vector<Bytes>{ConfigurationBuilder().Raw({0x03, 0x04, 0x00}).Interface(0, 0, 0xFF, 0, 0).Build()}; },
     Version(1), STATUS_INVALID_PARAMETER, nullptr, nullptr, nullptr},
    // Bytes 3 and 6 of the last endpoint lie past the end of the block.
    {"ShortEndpointAtTheEnd", [] { return std::vector<Bytes>{WithTrailing({0x04, 0x05, 0x81, 0x03})}; }, Version(5, 8),
     STATUS_INVALID_PARAMETER, nullptr, nullptr, nullptr},
    {"TotalLengthBelowTheHeader", [] { return std::vector<Bytes>{ConfigurationBuilder().OverrideTotalLength(5).Build()}; },
     {}, STATUS_INVALID_PARAMETER, nullptr, nullptr, nullptr},
    {"HeaderLengthBelowNine", [] { return std::vector<Bytes>{ConfigurationBuilder().OverrideLength(8).Build()}; }, {},
     STATUS_INVALID_PARAMETER, nullptr, nullptr, nullptr},
    {"HeaderOfTheWrongType", [] { return std::vector<Bytes>{Bytes{0x09, 0x04, 0x09, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}}; },
     {}, STATUS_INVALID_PARAMETER, nullptr, nullptr, nullptr},
    {"TotalLengthGrowsBetweenReads", [] { return std::vector<Bytes>{AcmConfiguration()}; }, {},
     STATUS_INVALID_PARAMETER, nullptr, nullptr, TotalChanges(40)},
    {"TotalLengthShrinksBetweenReads", [] { return std::vector<Bytes>{AcmConfiguration()}; }, {},
     STATUS_INVALID_PARAMETER, nullptr, nullptr, TotalChanges(20)},
    {"CopyWouldExceed65535Bytes", [] { return std::vector<Bytes>{Huge()}; }, Fakes(), STATUS_INVALID_PARAMETER,
     nullptr, nullptr, nullptr},
    {"HugeImageWithoutFakesBuilds", [] { return std::vector<Bytes>{Huge()}; }, {}, STATUS_SUCCESS, "c1/1 iff(a0:)",
     Huge, nullptr},
};

class TreeTest : public UsbFunctionTest, public ::testing::WithParamInterface<TreeCase> {};

TEST_P(TreeTest, BuildsTheExpectedTreeOrFailsCleanly) {
    const TreeCase &c = GetParam();
    // The settings reach the extension when AddDevice runs, so they must be in place before Plug.
    g.settings = c.settings;
    auto device = std::make_shared<sim::usb::ScriptedDevice>();
    std::vector<Bytes> configs = c.configurations();
    // With no configurations the device still announces one, so the build asks for a descriptor
    // that the device does not have. That is the MissingConfiguration case.
    device->SetDeviceDescriptor(TestDeviceDescriptor(uint8_t(configs.empty() ? 1 : configs.size())));
    for (const Bytes &b : configs) device->AddConfiguration(b);
    if (c.script) c.script(*device);
    Plug(device);

    // A starting value that no case expects, so a build that forgets to set the status is caught.
    NTSTATUS status = STATUS_PENDING;
    VORNUSB_CONFIG_TREE *tree = VORNUSB_BuildConfigurationTree(fdo, ext, &status);
    EXPECT_EQ(status, c.status);
    if (!NT_SUCCESS(c.status)) {
        EXPECT_EQ(tree, nullptr);
    } else {
        ASSERT_NE(tree, nullptr);
        EXPECT_EQ(tree->DeviceObject, fdo);
        EXPECT_EQ(tree->DeviceDescriptor, ext->DeviceDescriptor);
        EXPECT_EQ(Render(tree), c.tree);
        if (c.firstCopy) {
            EXPECT_EQ(CopyOf(tree->Configurations), c.firstCopy());
        }
        // VORNUSB_FreeConfigurationTree takes only the device and its extension, so the tree has
        // to be stored here to be found and freed.
        ext->ConfigTree = tree;
    }
    ExpectQuiet();
}

// The case names become part of the test names, so googletest needs them to be unique and made of
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Images, TreeTest, ::testing::ValuesIn(kTrees),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- the device descriptor ----

struct DeviceDescriptorCase {
    const char *name;
    std::function<Bytes()> bytes;
    NTSTATUS status;
    // Pool bytes expected for the copy: the larger of bLength and 18. A bLength of 1 gives 18 and
    // one of 64 gives 64. The failing cases hold 0, which is not compared.
    size_t blockSize;
};

Bytes WithLength(uint8_t length) {
    return sim::usb::DeviceDescriptorBuilder().Ids(0x1234, 0x5678).OverrideLength(length).Build();
}

const DeviceDescriptorCase kDeviceDescriptors[] = {
    {"Length1", [] { return WithLength(1); }, STATUS_SUCCESS, 18},
    {"Length17", [] { return WithLength(17); }, STATUS_SUCCESS, 18},
    {"Length18", [] { return WithLength(18); }, STATUS_SUCCESS, 18},
    {"Length64", [] { return WithLength(64); }, STATUS_SUCCESS, 64},
    {"Length0", [] { return WithLength(0); }, STATUS_INVALID_PARAMETER, 0},
    {"ShortReply",
     [] {
         Bytes b = WithLength(18);
         // The reply stops at 12 bytes although bLength still says 18. This short transfer gives
         // STATUS_UNSUCCESSFUL, while Length0, with a bad field, gives STATUS_INVALID_PARAMETER.
         b.resize(12);
         return b;
     },
     STATUS_UNSUCCESSFUL, 0},
};

class DeviceDescriptorTest : public UsbFunctionTest, public ::testing::WithParamInterface<DeviceDescriptorCase> {};

TEST_P(DeviceDescriptorTest, TheCopyHoldsThe18BytesRead) {
    const DeviceDescriptorCase &c = GetParam();
    auto device = std::make_shared<sim::usb::ScriptedDevice>();
    const Bytes served = c.bytes();
    device->SetDeviceDescriptor(served);
    device->AddConfiguration(AcmConfiguration());
    Plug(device);
    NTSTATUS status = STATUS_PENDING;
    VORNUSB_CONFIG_TREE *tree = VORNUSB_BuildConfigurationTree(fdo, ext, &status);
    EXPECT_EQ(status, c.status);
    if (NT_SUCCESS(c.status)) {
        ASSERT_NE(tree, nullptr);
        ext->ConfigTree = tree;
        // The ledger knows the size of the allocation, which the descriptor's contents cannot
        // show. It tells a 64-byte block from an 18-byte one even though the same 18 bytes are
        // compared.
        const auto &live = machine().PoolLedger().Live();
        auto it = live.find(ext->DeviceDescriptor);
        ASSERT_NE(it, live.end());
        EXPECT_EQ(it->second.size, c.blockSize);
        EXPECT_EQ(Bytes(reinterpret_cast<uint8_t *>(ext->DeviceDescriptor),
                        reinterpret_cast<uint8_t *>(ext->DeviceDescriptor) + 18),
                  Bytes(served.begin(), served.begin() + 18));
        EXPECT_EQ(Render(tree), "c1/2 i0(a0:81) i1(a0:82,2)");
        // Read once: a second build keeps the copy.
        PUSB_DEVICE_DESCRIPTOR first = ext->DeviceDescriptor;
        // The tree holds this same pointer in its DeviceDescriptor, so replacing the block here
        // would leave the tree pointing at the old one.
        EXPECT_EQ(VORNUSB_ReadDeviceDescriptor(fdo), STATUS_SUCCESS);
        EXPECT_EQ(ext->DeviceDescriptor, first);
    } else {
        EXPECT_EQ(tree, nullptr);
        EXPECT_EQ(ext->DeviceDescriptor, nullptr);
    }
    ExpectQuiet();
}

INSTANTIATE_TEST_SUITE_P(Lengths, DeviceDescriptorTest, ::testing::ValuesIn(kDeviceDescriptors),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- one request for a 9-byte configuration, remote wake-up, pool ----

TEST_F(UsbFunctionTest, ANineByteConfigurationIsReadOnce) {
    auto device = std::make_shared<sim::usb::ScriptedDevice>();
    device->SetDeviceDescriptor(TestDeviceDescriptor());
    device->AddConfiguration(HeaderOnly());
    Plug(device);
    const ControlMatch configReads(0x80, USB_REQUEST_GET_DESCRIPTOR, 0x0200);
    // Enumeration may already have read the configuration, so only the difference from this count
    // is checked.
    const size_t before = ControlRequests(configReads);
    PUSB_CONFIGURATION_DESCRIPTOR copy = nullptr;
    // Configuration 1 is requested as descriptor index 0, the low byte of the wValue 0x0200
    // matched above. The 9 header bytes are already the whole descriptor, so no second,
    // full-length read may follow.
    EXPECT_EQ(VORNUSB_ReadConfigurationDescriptor(fdo, 1, &copy), STATUS_SUCCESS);
    EXPECT_EQ(ControlRequests(configReads) - before, 1u);
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(Bytes(reinterpret_cast<uint8_t *>(copy), reinterpret_cast<uint8_t *>(copy) + 9), HeaderOnly());
    // The returned copy belongs to the caller.
    ExFreePool(copy);
    ExpectQuiet();
}

TEST_F(UsbFunctionTest, TheLastConfigurationDecidesRemoteWakeEnabled) {
    g.settings.allowRemoteWakeup = 1;
    auto device = std::make_shared<sim::usb::ScriptedDevice>();
    device->SetDeviceDescriptor(TestDeviceDescriptor(2));
    // Bit 5 of the attributes 0xA0 announces remote wake-up, and the second configuration is built
    // without setting it.
    device->AddConfiguration(ConfigurationBuilder().Attributes(0xA0).Interface(0, 0, 0xFF, 0, 0).Build());
    device->AddConfiguration(ConfigurationBuilder().Value(2).Interface(0, 0, 0xFF, 0, 0).Build());
    Plug(device);
    NTSTATUS status;
    ext->ConfigTree = VORNUSB_BuildConfigurationTree(fdo, ext, &status);
    ASSERT_EQ(status, STATUS_SUCCESS);
    // The two fields follow different rules: the enabled state is overwritten by the last
    // configuration, while the capable flag set by the first one stays.
    EXPECT_EQ(ext->RemoteWakeEnabled, 0u);
    EXPECT_EQ(ext->RemoteWakeCapable, TRUE);
}

constexpr ULONG kContextTag = 0x74657374u;

TEST_F(UsbFunctionTest, ConfigDescriptorInUseIsClearedWithItsNode) {
    PlugScripted();
    NTSTATUS status;
    ext->ConfigTree = VORNUSB_BuildConfigurationTree(fdo, ext, &status);
    ASSERT_EQ(status, STATUS_SUCCESS);
    // This is a second pointer to a block that the node owns. Freeing the tree has to clear it
    // too, or it would dangle.
    ext->ConfigDescriptorInUse = ext->ConfigTree->Configurations->Descriptor;
    // A tag of its own lets the ledger count this one allocation apart from the framework's
    // blocks.
    ext->ConfigTree->Configurations->Interfaces->FunctionContext = ExAllocatePoolWithTag(NonPagedPool, 16, kContextTag);
    VORNUSB_FreeConfigurationTree(fdo, ext);
    EXPECT_EQ(ext->ConfigTree, nullptr);
    EXPECT_EQ(ext->ConfigDescriptorInUse, nullptr);
    EXPECT_EQ(machine().PoolLedger().LiveCount(kContextTag), 0u) << "the function-layer context goes with its node";
}

TEST_F(UsbFunctionTest, EveryFailedAllocationFailsTheBuildAndLeavesNothing) {
    auto device = std::make_shared<sim::usb::ScriptedDevice>();
    device->SetDeviceDescriptor(TestDeviceDescriptor(2));
    device->AddConfiguration(Composite());
    device->AddConfiguration(ConfigurationBuilder().Value(2).Interface(0, 0, 0xFF, 0, 0).Build());
    Plug(device);
    sim::Pool &pool = machine().PoolLedger();
    const uint32_t tags[] = {VORNUSB_TAG_GENERAL, VORNUSB_TAG_STRINGS, kIrpTag};
    for (uint32_t tag : tags) {
        // Fails allocation 1, then 2, and so on, until a build finishes without reaching the armed
        // failure. If a build makes five allocations with a tag, rounds 1 to 5 must fail and round
        // 6 must succeed.
        for (uint64_t n = 1;; ++n) {
            const size_t before = pool.Live().size();
            const uint64_t injected = pool.InjectedFailures();
            pool.FailNth(n, tag);
            NTSTATUS status;
            VORNUSB_CONFIG_TREE *tree = VORNUSB_BuildConfigurationTree(fdo, ext, &status);
            // Lets pending work finish first, so that blocks released late do not count as left
            // over.
            machine().RunUntilIdle();
            if (pool.InjectedFailures() == injected) {
                ASSERT_NE(tree, nullptr);
                ext->ConfigTree = tree;
                VORNUSB_FreeConfigurationTree(fdo, ext);
                // Drops the cached device descriptor as well, so the builds for the next tag have
                // to read and allocate it again.
                ExFreePool(ext->DeviceDescriptor);
                ext->DeviceDescriptor = nullptr;
                // The failure armed for this round was not used up and would otherwise hit a later
                // allocation.
                pool.ClearFaults();
                break;
            }
            EXPECT_EQ(tree, nullptr) << "tag " << sim::TagText(tag) << " allocation " << n;
            EXPECT_EQ(status, STATUS_INSUFFICIENT_RESOURCES) << "tag " << sim::TagText(tag) << " allocation " << n;
            // A failed build may already have stored the device descriptor, which belongs to the
            // extension and not to the tree. It is freed here before the ledger is compared, and
            // so that the next round starts from the same state.
            if (ext->DeviceDescriptor) ExFreePool(ext->DeviceDescriptor);
            ext->DeviceDescriptor = nullptr;
            EXPECT_EQ(pool.Live().size(), before) << "tag " << sim::TagText(tag) << " allocation " << n;
            // Bounds the loop in case the builds never stop reaching the armed failure.
            ASSERT_LT(n, 400u);
        }
    }
    ExpectQuiet();
}

}  // namespace
}  // namespace fwusb
