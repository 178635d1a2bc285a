// The function list over descriptor images: which interfaces become
// top-level functions, with what type, class triple, string index, disabled
// flag and members; the MCPC records; and pool failures during the build.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testkit/machine_test.h"
#include "tests/bus/support/grouping_bench.h"
#include "tests/bus/support/bus_fixture.h"
#include "usb/descriptor_builder.h"
#include "usb/handset_model.h"

namespace {

using sim::usb::Bytes;
using sim::usb::ConfigurationBuilder;

constexpr UCHAR kComm = 0x02, kData = 0x0A, kVendor = 0xFF;

struct Expected {
    ULONG interfaceNumber;
    ULONG type;
    UCHAR cls, sub, prot, string;
    bool disabled;
    std::vector<ULONG> members;
};

struct GroupingCase {
    std::string name;
    Bytes configuration;
    std::vector<Expected> functions;  // empty: no list at all
    ULONG childPerMode = 0;
    uint8_t deviceClass = 0xEF;
};

Bytes LinkList(uint8_t subtype, std::vector<uint8_t> modes) {
    Bytes body = {subtype, 0x00};
    body.insert(body.end(), modes.begin(), modes.end());
    return body;
}

// An MCPC interface with a union over `subordinates` and its link lists.
ConfigurationBuilder &Mcpc(ConfigurationBuilder &b, uint8_t number, std::initializer_list<uint8_t> subordinates,
                           std::vector<uint8_t> link0, std::vector<uint8_t> link1) {
    b.Interface(number, 0, kComm, 0x88, 0x01).CdcHeader().CdcUnion(number, subordinates);
    if (!link0.empty()) b.ClassSpecific(0x24, LinkList(0x11, link0));
    if (!link1.empty()) b.ClassSpecific(0x24, LinkList(0x12, link1));
    return b.Endpoint(uint8_t(0x81 + number), USB_ENDPOINT_TYPE_INTERRUPT, 16, 16);
}

ConfigurationBuilder &DataInterface(ConfigurationBuilder &b, uint8_t number) {
    return b.Interface(number, 0, kData, 0, 0)
        .Endpoint(uint8_t(0x88 + number), USB_ENDPOINT_TYPE_BULK, 64)
        .Endpoint(uint8_t(0x08 + number), USB_ENDPOINT_TYPE_BULK, 64);
}

ConfigurationBuilder &AcmControl(ConfigurationBuilder &b, uint8_t number, std::initializer_list<uint8_t> subordinates,
                                 uint8_t protocol = 0x01, uint8_t endpoint = 0) {
    b.Interface(number, 0, kComm, 0x02, protocol).CdcHeader().CdcAcm(0x06).CdcUnion(number, subordinates);
    return b.Endpoint(endpoint != 0 ? endpoint : uint8_t(0x81 + number), USB_ENDPOINT_TYPE_INTERRUPT, 16, 16);
}

std::vector<GroupingCase> Cases() {
    std::vector<GroupingCase> cases;
    auto add = [&](std::string name, ConfigurationBuilder b, std::vector<Expected> functions, ULONG childPerMode = 0,
                   uint8_t deviceClass = 0xEF) {
        cases.push_back({std::move(name), b.Build(), std::move(functions), childPerMode, deviceClass});
    };
    {
        ConfigurationBuilder b;
        b.Association(0, 2, 0x0E, 0x01, 0x00, 9).Interface(0, 0, kVendor, 1, 2, 1).Interface(1, 0, kVendor, 0, 0);
        add("AssociationMergesAndNames", b, {{0, 0, 0x0E, 0x01, 0x00, 9, false, {1}}});
    }
    {
        ConfigurationBuilder b;
        b.Association(0, 2, 0x00, 0x05, 0x06, 9).Interface(0, 0, kVendor, 1, 2, 1).Interface(1, 0, kVendor, 0, 0);
        add("AssociationWithoutClassGivesOnlyItsString", b, {{0, 0, kVendor, 1, 2, 9, false, {1}}});
    }
    {
        ConfigurationBuilder b;
        b.Association(0, 0, 0x0E, 0, 0, 9).Interface(0, 0, kVendor, 0, 0, 1).Interface(1, 0, kVendor, 0, 0);
        add("AssociationOfNoInterfacesIgnored", b,
            {{0, 0, kVendor, 0, 0, 1, false, {}}, {1, 0, kVendor, 0, 0, 0, false, {}}});
    }
    {
        ConfigurationBuilder b;
        b.Raw({7, 0x0B, 0, 2, 0x0E, 0, 0}).Interface(0, 0, kVendor, 0, 0).Interface(1, 0, kVendor, 0, 0);
        add("ShortAssociationIgnored", b, {{0, 0, kVendor, 0, 0, 0, false, {}}, {1, 0, kVendor, 0, 0, 0, false, {}}});
    }
    {
        ConfigurationBuilder b;
        b.Interface(0, 0, kVendor, 0, 0).Association(1, 255, 0x0E, 0, 0).Interface(1, 0, kVendor, 0, 0).Interface(
            2, 0, kVendor, 0, 0);
        add("AssociationPastInterface255Ignored", b,
            {{0, 0, kVendor, 0, 0, 0, false, {}}, {1, 0, kVendor, 0, 0, 0, false, {}}, {2, 0, kVendor, 0, 0, 0, false, {}}});
    }
    {
        ConfigurationBuilder b;
        b.Association(0, 1, 0x0E, 1, 0).Association(0, 2, 0x10, 1, 0).Interface(0, 0, kVendor, 0, 0).Interface(
            1, 0, kVendor, 0, 0);
        add("SecondAssociationForOneInterfaceNeverRead", b,
            {{0, 0, 0x0E, 1, 0, 0, false, {}}, {1, 0, kVendor, 0, 0, 0, false, {}}});
    }
    {
        ConfigurationBuilder b;
        b.Interface(0, 0, 0x01, 0x01, 0).ClassSpecific(0x24, {0x01, 0x00, 0x01, 0x1E, 0x00, 2, 1, 2});
        b.Interface(1, 0, 0x01, 0x02, 0).Interface(2, 0, 0x01, 0x02, 0).Interface(3, 0, 0x01, 0x02, 0);
        add("AudioCollectionTakesItsStreamingInterfaces", b,
            {{0, 2, 1, 1, 0, 0, false, {1, 2}}, {3, 0, 1, 2, 0, 0, false, {}}});
    }
    {
        ConfigurationBuilder b;
        // The header also claims interface 2; the association says 0 and 1.
        b.Association(0, 2, 0x01, 0x00, 0x00).Interface(0, 0, 0x01, 0x01, 0).ClassSpecific(
            0x24, {0x01, 0x00, 0x01, 0x1E, 0x00, 2, 1, 2});
        b.Interface(1, 0, 0x01, 0x02, 0).Interface(2, 0, 0x01, 0x02, 0);
        add("AudioInsideAnAssociationNotMergedAgain", b,
            {{0, 2, 1, 0, 0, 0, false, {1}}, {2, 0, 1, 2, 0, 0, false, {}}});
    }
    {
        ConfigurationBuilder b;
        AcmControl(b, 0, {1, 2});
        DataInterface(b, 1);
        b.Interface(2, 0, kVendor, 0, 0);
        add("UnionSubordinateNotOfDataClassStaysApart", b,
            {{0, 1, kComm, 2, 1, 0, false, {1}}, {2, 0, kVendor, 0, 0, 0, false, {}}});
    }
    {
        ConfigurationBuilder b;
        b.Interface(0, 0, kComm, 0x08, 0).CdcHeader().CdcUnion(0, {1});
        AcmControl(b, 1, {2});
        DataInterface(b, 2);
        add("WhcmWithoutEndpointsKeepsItsMembersApart", b,
            {{0, 1, kComm, 8, 0, 0, false, {}}, {1, 1, kComm, 2, 1, 0, false, {2}}});
    }
    {
        // A handset's WHCM collection over nine data interfaces.
        ConfigurationBuilder b;
        b.Interface(0, 0, kComm, 0x08, 0).CdcHeader().CdcUnion(0, {1, 2, 3, 4, 5, 6, 7, 8, 9});
        b.Endpoint(0x81, USB_ENDPOINT_TYPE_INTERRUPT, 16, 16);
        for (uint8_t n = 1; n <= 9; ++n) DataInterface(b, n);
        add("WhcmUnionOverMoreThanEightInterfaces", b, {{0, 1, kComm, 8, 0, 0, false, {1, 2, 3, 4, 5, 6, 7, 8, 9}}});
    }
    {
        // Three control interfaces reporting through one interrupt endpoint.
        ConfigurationBuilder b;
        AcmControl(b, 0, {1}, 0x01, 0x81);
        DataInterface(b, 1);
        AcmControl(b, 2, {3}, 0x01, 0x81);
        DataInterface(b, 3);
        AcmControl(b, 4, {5}, 0x01, 0x81);
        DataInterface(b, 5);
        add("ThreeControlInterfacesShareOneInterruptEndpoint", b,
            {{0, 1, kComm, 2, 1, 0, false, {1}}, {2, 1, kComm, 2, 1, 0, false, {3}}, {4, 1, kComm, 2, 1, 0, false, {5}}});
    }
    {
        // CDC functional descriptors in vendor interfaces, the union naming
        // only its own interface.
        ConfigurationBuilder b;
        b.Interface(0, 0, kVendor, 0, 0).CdcHeader().CdcUnion(0, {0}).Endpoint(0x81, USB_ENDPOINT_TYPE_BULK, 64);
        b.Interface(1, 0, kVendor, 0, 0).CdcHeader().CdcUnion(1, {1}).Endpoint(0x82, USB_ENDPOINT_TYPE_BULK, 64);
        add("CdcDescriptorsInsideVendorInterfaces", b,
            {{0, 0, kVendor, 0, 0, 0, false, {}}, {1, 0, kVendor, 0, 0, 0, false, {}}});
    }
    {
        // The device class says communications; associations group the functions.
        ConfigurationBuilder b;
        b.Association(0, 2, kComm, 2, 1, 4);
        AcmControl(b, 0, {1});
        DataInterface(b, 1);
        b.Association(2, 2, kComm, 2, 1, 5);
        AcmControl(b, 2, {3});
        DataInterface(b, 3);
        add("CommunicationsDeviceWithAssociations", b,
            {{0, 1, kComm, 2, 1, 4, false, {1}}, {2, 1, kComm, 2, 1, 5, false, {3}}}, 0, kComm);
    }
    {
        ConfigurationBuilder b;
        AcmControl(b, 0, {1}, 0xFF);
        DataInterface(b, 1);
        add("AcmWithAVendorProtocol", b, {{0, 1, kComm, 2, 0xFF, 0, false, {1}}});
    }
    {
        ConfigurationBuilder b;
        AcmControl(b, 0, {7});
        add("UnionNamingAMissingInterface", b, {{0, 1, kComm, 2, 1, 0, false, {}}});
    }
    {
        ConfigurationBuilder b;
        DataInterface(b, 0);
        AcmControl(b, 1, {0});
        add("ReversedUnion", b, {{1, 1, kComm, 2, 1, 0, false, {0}}});
    }
    for (ULONG perMode : {0u, 1u}) {
        ConfigurationBuilder b;
        Mcpc(b, 0, {1}, {0x01, 0x02}, {0x03});
        DataInterface(b, 1);
        const bool off = perMode == 0;
        add(perMode ? "McpcOneChildPerMode" : "McpcOneChild", b,
            {{0, 1, kComm, 0x88, 1, 0, false, {1}},
             {0, 1, kComm, 0x88, 1, 0, off, {1}},
             {0, 1, kComm, 0x88, 1, 0, off, {1}}},
            perMode);
    }
    {
        // Interfaces between the MCPC interface and its data interface stay.
        ConfigurationBuilder b;
        Mcpc(b, 0, {2}, {0x01}, {});
        b.Interface(1, 0, kVendor, 0, 0);
        DataInterface(b, 2);
        add("McpcInterfacesBeforeItsDataInterfaceKept", b,
            {{0, 1, kComm, 0x88, 1, 0, false, {2}}, {1, 0, kVendor, 0, 0, 0, false, {}}});
    }
    {
        // The data interface comes first: it is grouped once, and the walk
        // never goes back to it.
        ConfigurationBuilder b;
        DataInterface(b, 0);
        Mcpc(b, 1, {0}, {0x01}, {});
        add("McpcDataInterfaceBeforeIt", b, {{1, 1, kComm, 0x88, 1, 0, false, {0}}, {0, 0, kData, 0, 0, 0, true, {}}});
    }
    {
        ConfigurationBuilder b;
        Mcpc(b, 0, {1, 9}, {0x01}, {});
        DataInterface(b, 1);
        add("McpcUnionNamingAMissingInterface", b, {{1, 0, kData, 0, 0, 0, false, {}}});
    }
    {
        ConfigurationBuilder b;
        Mcpc(b, 0, {1}, {}, {});
        DataInterface(b, 1);
        add("McpcWithoutLinkLists", b, {{1, 0, kData, 0, 0, 0, false, {}}});
    }
    {
        ConfigurationBuilder b;
        b.Interface(0, 0, kComm, 0x88, 0x01).CdcHeader().CdcUnion(0, {1}).Raw({3, 0x24, 0x11});
        b.ClassSpecific(0x24, LinkList(0x12, {0x04})).Endpoint(0x81, USB_ENDPOINT_TYPE_INTERRUPT, 16, 16);
        DataInterface(b, 1);
        add("McpcListOfThreeBytesHasNoEntry", b, {{0, 1, kComm, 0x88, 1, 0, false, {1}}});
    }
    {
        // The first mode says none: no start choice, every record disabled.
        ConfigurationBuilder b;
        Mcpc(b, 0, {1}, {0xFF, 0x02}, {});
        DataInterface(b, 1);
        add("McpcWithoutAStartChoiceKeepsItsRecordsDisabled", b,
            {{0, 1, kComm, 0x88, 1, 0, true, {1}}, {0, 1, kComm, 0x88, 1, 0, true, {1}}});
    }
    {
        ConfigurationBuilder b;
        Mcpc(b, 0, {}, {}, {});
        add("OnlyAnMcpcInterfaceWithoutModes", b, {});
    }
    return cases;
}

class GroupingTest : public sim::test::MachineTest, public ::testing::WithParamInterface<GroupingCase> {
protected:
    VORNBUS_FUNCTION *Build(bustest::GroupingBench &bench, const GroupingCase &c, NTSTATUS *status) {
        VORNUSB_CONFIGURATION_NODE *node =
            bench.BuildTree(bustest::BenchDeviceDescriptor(c.deviceClass), {c.configuration}, status);
        if (node == nullptr) return nullptr;
        bench.Context()->EnableChildPerTAMode = c.childPerMode;
        *status = STATUS_SUCCESS;
        bench.Context()->Functions = VORNBUS_BuildFunctionList(status, node);
        return bench.Context()->Functions;
    }
};

TEST_P(GroupingTest, TopLevelFunctions) {
    const GroupingCase &c = GetParam();
    bustest::GroupingBench bench(machine());
    NTSTATUS status;
    VORNBUS_FUNCTION *root = Build(bench, c, &status);
    if (c.functions.empty()) {
        EXPECT_EQ(root, nullptr);
        EXPECT_EQ(status, STATUS_UNSUCCESSFUL);
        return;
    }
    ASSERT_NE(root, nullptr) << std::hex << status;
    auto top = bustest::TopLevel(root);
    ASSERT_EQ(top.size(), c.functions.size());
    for (size_t k = 0; k < top.size(); ++k) {
        const Expected &e = c.functions[k];
        VORNBUS_FUNCTION *f = top[k];
        SCOPED_TRACE("function " + std::to_string(k));
        EXPECT_EQ(f->InterfaceNode->bInterfaceNumber, e.interfaceNumber);
        EXPECT_EQ(f->Type, e.type);
        EXPECT_EQ(f->Class, e.cls);
        EXPECT_EQ(f->SubClass, e.sub);
        EXPECT_EQ(f->Protocol, e.prot);
        EXPECT_EQ(f->StringIndex, e.string);
        EXPECT_EQ(bool(f->Disabled), e.disabled);
        std::vector<ULONG> members;
        for (auto *m : bustest::Members(f)) members.push_back(m->InterfaceNode->bInterfaceNumber);
        EXPECT_EQ(members, e.members);
    }
}

INSTANTIATE_TEST_SUITE_P(Images, GroupingTest, ::testing::ValuesIn(Cases()),
                         [](const auto &info) { return info.param.name; });

class McpcTest : public sim::test::MachineTest {};

TEST_F(McpcTest, LinkModeRecordsAndTheStartChoice) {
    for (ULONG perMode : {0u, 1u}) {
        bustest::GroupingBench bench(machine());
        ConfigurationBuilder b;
        Mcpc(b, 0, {1}, {0x01, 0x02}, {0x03});
        DataInterface(b, 1);
        NTSTATUS status;
        VORNUSB_CONFIGURATION_NODE *node = bench.BuildTree(bustest::BenchDeviceDescriptor(), {b.Build()}, &status);
        ASSERT_NE(node, nullptr);
        bench.Context()->EnableChildPerTAMode = perMode;
        status = STATUS_SUCCESS;
        VORNBUS_FUNCTION *root = bench.Context()->Functions = VORNBUS_BuildFunctionList(&status, node);
        ASSERT_NE(root, nullptr);
        auto top = bustest::TopLevel(root);
        ASSERT_EQ(top.size(), 3u);
        const LONG links[3][3] = {{0, 0, -1}, {0, 1, -1}, {1, -1, 0}};  // Link, Link0Index, Link1Index
        const ULONG modes[3] = {1, 2, 3};
        for (size_t k = 0; k < 3; ++k) {
            EXPECT_EQ(top[k]->Link, ULONG(links[k][0]));
            EXPECT_EQ(top[k]->Link0Index, links[k][1]);
            EXPECT_EQ(top[k]->Link1Index, links[k][2]);
            EXPECT_EQ(top[k]->Mode, modes[k]);
            EXPECT_TRUE(top[k]->IsMcpcMode);
            EXPECT_EQ(bool(top[k]->IsMcpcPrimary), k == 0);
        }
        auto *mcpc = (VORNBUS_MCPC_INTERFACE *)node->Interfaces->FunctionContext;
        ASSERT_NE(mcpc, nullptr);
        EXPECT_EQ(mcpc->Link0Count, 2);
        EXPECT_EQ(mcpc->Link1Count, 1);
        EXPECT_TRUE(mcpc->Valid);
        EXPECT_EQ(mcpc->InitialLink, 0);
        EXPECT_EQ(mcpc->InitialMode, 1);
        EXPECT_EQ(bool(mcpc->ChildPerMode), perMode != 0);
        EXPECT_EQ(bool(mcpc->ChildPerModeAtGrouping), perMode != 0);
        EXPECT_EQ(mcpc->CurrentMode, perMode ? 0xFF : 1);
        EXPECT_EQ(mcpc->Owner, perMode ? nullptr : top[0]);
    }
}

TEST_F(McpcTest, SecondInterfaceWithTheSameFirstModeTakesItsNext) {
    bustest::GroupingBench bench(machine());
    ConfigurationBuilder b;
    Mcpc(b, 0, {1}, {0x05, 0x06}, {});
    DataInterface(b, 1);
    Mcpc(b, 2, {3}, {0x05, 0x07}, {});
    DataInterface(b, 3);
    NTSTATUS status;
    VORNUSB_CONFIGURATION_NODE *node = bench.BuildTree(bustest::BenchDeviceDescriptor(), {b.Build()}, &status);
    ASSERT_NE(node, nullptr);
    status = STATUS_SUCCESS;
    bench.Context()->Functions = VORNBUS_BuildFunctionList(&status, node);
    ASSERT_NE(bench.Context()->Functions, nullptr);
    auto *first = (VORNBUS_MCPC_INTERFACE *)VORNBUS_FindInterfaceNode(nullptr, node, 0)->FunctionContext;
    auto *second = (VORNBUS_MCPC_INTERFACE *)VORNBUS_FindInterfaceNode(nullptr, node, 2)->FunctionContext;
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->InitialMode, 5);
    EXPECT_EQ(second->InitialMode, 7);
    EXPECT_EQ(second->InitialLink, 0);
}

TEST(McpcListTest, EntryCountNeverNegative) {
    const UCHAR lengths[][2] = {{0, 0}, {3, 0}, {4, 0}, {5, 1}, {255, 251}};
    for (const auto &l : lengths) {
        UCHAR d[4] = {l[0], 0x24, 0x11, 0};
        EXPECT_EQ(VORNBUS_McpcListLength(d), ULONG(l[1])) << int(l[0]);
    }
    EXPECT_EQ(VORNBUS_McpcListLength(nullptr), 0u);
}

// Every allocation of the build failing in turn: no list, nothing left.
TEST_F(McpcTest, PoolFailureDuringTheBuildFreesEverything) {
    const Bytes handset = sim::usb::HandsetModel::Configuration({});
    for (uint64_t n = 1;; ++n) {
        bustest::GroupingBench bench(machine());
        NTSTATUS status;
        VORNUSB_CONFIGURATION_NODE *node = bench.BuildTree(bustest::BenchDeviceDescriptor(), {handset}, &status);
        ASSERT_NE(node, nullptr);
        const size_t before = machine().PoolLedger().LiveCount(bustest::kGeneralTag);
        const uint64_t failures = machine().PoolLedger().InjectedFailures();
        machine().PoolLedger().FailNth(n, bustest::kGeneralTag);
        status = STATUS_SUCCESS;
        VORNBUS_FUNCTION *root = VORNBUS_BuildFunctionList(&status, node);
        const bool injected = machine().PoolLedger().InjectedFailures() > failures;
        machine().PoolLedger().ClearFaults();
        if (root != nullptr) {
            VORNBUS_FreeFunctionList(root);
            ASSERT_FALSE(injected) << "allocation " << n << " failed but the build succeeded";
            ASSERT_GT(n, 5u);
            break;
        }
        EXPECT_EQ(status, STATUS_INSUFFICIENT_RESOURCES) << n;
        // The MCPC record on the node goes with the tree; the list is gone.
        size_t left = machine().PoolLedger().LiveCount(bustest::kGeneralTag);
        for (auto *i = node->Interfaces; i; i = VORNUSB_NextInList(node->Interfaces, i))
            if (i->FunctionContext) --left;
        EXPECT_EQ(left, before) << n;
    }
}

}  // namespace
