// Which MDLM functions each build binds: its own identifier and a sound CDC
// header are required, a Union is not, and only bulk endpoints of the data
// interface are data pipes. A refused function leaves the device unstarted
// and nothing allocated.
#include "tests/diag/support/diag_fixture.h"

namespace diagtest {
namespace {

using sim::usb::Bytes;
using sim::usb::ConfigurationBuilder;

// The MDLM descriptor cut one byte short of its identifier, followed by a
// descriptor whose length byte is the identifier's last byte: a compare
// that trusted the position would read that byte and match.
Bytes TruncatedMdlm(const Mdlm &id) {
    ConfigurationBuilder b;
    Bytes mdlm = {0x12, 0x00, 0x01};  // subtype and bcdVersion; the builder adds bLength and the type
    mdlm.insert(mdlm.end(), id.begin(), id.end() - 1);
    b.Interface(kControl, 0, 0x02, 0x0A, 0).CdcHeader().ClassSpecific(0x24, mdlm);
    b.ClassSpecific(0x24, Bytes(size_t(id[15] - 2), 0x7F));
    b.CdcUnion(kControl, {kData})
        .Interface(kData, 0, 0x0A, 0, 0)
        .Endpoint(kInEndpoint, USB_ENDPOINT_TYPE_BULK, 64)
        .Endpoint(kOutEndpoint, USB_ENDPOINT_TYPE_BULK, 64);
    return b.Build();
}

// A function of one communication interface with the given header and
// endpoints, optionally of another subclass.
Bytes Lone(const Mdlm &id, bool header, uint16_t bcdCdc, bool bulkPair, bool interruptIn, uint8_t subclass = 0x0A) {
    ConfigurationBuilder b;
    b.Interface(kControl, 0, 0x02, subclass, 0);
    if (header) b.CdcHeader(bcdCdc);
    b.CdcMdlm(id);
    if (interruptIn) b.Endpoint(kNotifyEndpoint, USB_ENDPOINT_TYPE_INTERRUPT, 16, 16);
    if (bulkPair)
        b.Endpoint(kInEndpoint, USB_ENDPOINT_TYPE_BULK, 64).Endpoint(kOutEndpoint, USB_ENDPOINT_TYPE_BULK, 64);
    return b.Build();
}

// A function whose configuration ends inside its MDLM descriptor: the
// device declares one byte fewer than the descriptor needs.
Bytes MdlmBeyondTotalLength(const Mdlm &id) {
    ConfigurationBuilder b;
    b.Interface(kControl, 0, 0x02, 0x0A, 0).CdcHeader().CdcMdlm(id);
    const size_t size = b.Build().size();
    b.OverrideTotalLength(uint16_t(size - 1)).TruncateTo(size - 1);
    return b.Build();
}

struct BindCase {
    const char *name;
    Bytes (*configuration)(const Build &);
    bool starts;
    NTSTATUS problem;    // when it does not start; STATUS_SUCCESS: any failure
    ULONG subordinates;  // when it starts
};

const BindCase kCases[] = {
    {"OwnIdentifier", [](const Build &b) { return Function(b.identifier); }, true, STATUS_SUCCESS, 1},
    {"OtherBuildsIdentifier", [](const Build &b) { return Function(b.other); }, false, STATUS_SUCCESS, 0},
    {"NoUnionOwnBulkPair", [](const Build &b) { return Lone(b.identifier, true, 0x0110, true, true); }, true,
     STATUS_SUCCESS, 0},
    {"LoneInterruptInEndpoint", [](const Build &b) { return Lone(b.identifier, true, 0x0110, false, true); }, false,
     STATUS_NO_SUCH_DEVICE, 0},
    {"NoHeader", [](const Build &b) { return Lone(b.identifier, false, 0, true, false); }, false, STATUS_SUCCESS, 0},
    {"HeaderBelowCdc1", [](const Build &b) { return Lone(b.identifier, true, 0x00FF, true, false); }, false,
     STATUS_SUCCESS, 0},
    {"HeaderAtCdc1", [](const Build &b) { return Lone(b.identifier, true, 0x0100, true, false); }, true,
     STATUS_SUCCESS, 0},
    {"AcmSubclass", [](const Build &b) { return Lone(b.identifier, true, 0x0110, true, false, 0x02); }, false,
     STATUS_SUCCESS, 0},
    {"TruncatedMdlmDescriptor", [](const Build &b) { return TruncatedMdlm(b.identifier); }, false, STATUS_SUCCESS, 0},
    {"MdlmBeyondTotalLength", [](const Build &b) { return MdlmBeyondTotalLength(b.identifier); }, false,
     STATUS_SUCCESS, 0},
};

class MdlmBindingTest : public DiagTest {};

TEST_P(MdlmBindingTest, Table) {
    for (const BindCase &c : kCases) {
        SCOPED_TRACE(c.name);
        // Each case on a fresh machine.
        TearDown();
        SetUp();
        Plug(c.configuration(B()));
        EXPECT_EQ(Started(), c.starts) << "problem " << std::hex << Problem();
        if (c.starts) {
            ASSERT_NE(Record(), nullptr);
            EXPECT_EQ(Record()->SubordinateCount, c.subordinates);
            EXPECT_EQ(Record()->McpcFunction, 0);
            EXPECT_EQ(Record()->NotificationSink, nullptr);
            EXPECT_EQ(ext->BoundInterfaceClass, &VORNDIAG_InterfaceClass);
            EXPECT_EQ(ext->BoundMatchEntry->FunctionData, &VORNDIAG_Protocol);
        } else {
            if (c.problem != STATUS_SUCCESS) {
                EXPECT_EQ(Problem(), c.problem);
            } else {
                EXPECT_NE(Problem(), STATUS_NO_SUCH_DEVICE) << "refused, not bound";
            }
            if (ext != nullptr) {
                EXPECT_EQ(ext->ClassInstance, nullptr);
            }
        }
    }
}

// The pipes of a function without a Union are the communication
// interface's own bulk endpoints, never its interrupt endpoint.
TEST_P(MdlmBindingTest, WithoutUnionThePipesAreTheInterfacesOwnBulkPair) {
    Plug(Lone(B().identifier, true, 0x0110, true, true));
    ASSERT_TRUE(Started());
    ASSERT_NE(Serial()->InPipe, nullptr);
    ASSERT_NE(Serial()->OutPipe, nullptr);
    EXPECT_EQ(Serial()->InPipe->EndpointAddress, kInEndpoint);
    EXPECT_EQ(Serial()->OutPipe->EndpointAddress, kOutEndpoint);
    EXPECT_EQ(Serial()->DataInterfaceNumber, kControl);
}

// With a Union the pipes come from the data interface, picked by type: an
// interrupt endpoint ahead of the bulk pair is not a data pipe.
TEST_P(MdlmBindingTest, WithUnionThePipesAreTheDataInterfacesFirstBulkPair) {
    ConfigurationBuilder b;
    b.Interface(kControl, 0, 0x02, 0x0A, 0)
        .CdcHeader()
        .CdcMdlm(B().identifier)
        .CdcUnion(kControl, {kData})
        .Endpoint(kNotifyEndpoint, USB_ENDPOINT_TYPE_INTERRUPT, 16, 16)
        .Interface(kData, 0, 0x0A, 0, 0)
        .Endpoint(0x84, USB_ENDPOINT_TYPE_INTERRUPT, 16, 16)
        .Endpoint(kOutEndpoint, USB_ENDPOINT_TYPE_BULK, 64)
        .Endpoint(kInEndpoint, USB_ENDPOINT_TYPE_BULK, 64)
        .Endpoint(0x85, USB_ENDPOINT_TYPE_BULK, 64);
    Plug(b.Build());
    ASSERT_TRUE(Started()) << std::hex << Problem();
    EXPECT_EQ(Serial()->InPipe->EndpointAddress, kInEndpoint);
    EXPECT_EQ(Serial()->OutPipe->EndpointAddress, kOutEndpoint);
    EXPECT_EQ(Serial()->DataInterfaceNumber, kData);
}

TEST_P(MdlmBindingTest, RemovalFreesEverything) {
    Plug(Function(B().identifier));
    ASSERT_TRUE(Started());
    usb->Unplug(port);
    machine().RunUntilIdle();
    EXPECT_EQ(LiveBlocks(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Builds, MdlmBindingTest, ::testing::Values(&kDiagBuild, &kKmmoBuild), BuildName);

}  // namespace
}  // namespace diagtest
