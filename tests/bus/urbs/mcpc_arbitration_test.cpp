// The MCPC link arbitration between the children of one MCPC interface:
// with one child per link and mode, one child at a time holds the link; the
// modem's own set-link/take sequence brings it up; a child that goes or
// deconfigures gives it up; without one child per mode everything passes.
#include <gtest/gtest.h>

#include "tests/bus/urbs/urb_support.h"

namespace {

using bustest::Request;
using bustest::UrbBlock;
using bustest::UrbTest;

const std::u16string kMcpc1 = u"Link_00&Mode_01";
const std::u16string kMcpc2 = u"Link_00&Mode_02";
const uint8_t kVendorInterfaceOut = 0x41;
const UCHAR kTake = 0x60, kSetLink = 0x62, kRelease = 0x63;

class McpcTest : public UrbTest {
protected:
    // The setting is stored before the handset is plugged in, so it is already there when the
    // children are made. With childPerMode false the second mode has no child and b stays null, so
    // a test that needs b checks it itself.
    void PlugWith(bool childPerMode) {
        if (childPerMode) PresetDword("EnableChildPerTAMode", 1);
        PlugHandset();
        ASSERT_TRUE(Started());
        a = ChildPdo(kMcpc1);
        ASSERT_NE(a, nullptr);
        b = ChildPdo(kMcpc2);
    }
    // The MCPC requests of the modem's link protocol, to the MCPC interface.
    NTSTATUS Mcpc(PDEVICE_OBJECT child, UCHAR request, USHORT value = 0) {
        std::vector<uint8_t> data = {0x02, 0x01};
        auto block = bustest::VendorOrClass(URB_FUNCTION_VENDOR_INTERFACE, request, value, HandsetModel::kMcpc,
                                            request == kSetLink ? &data : nullptr);
        auto r = Call(child, block->urb());
        const NTSTATUS status = r->status;
        lastUrbStatus = r->UrbStatus();
        Free(*r);
        return status;
    }
    // Counts over the whole log since the handset was plugged in, so tests compare a count taken
    // before a request with one taken after it.
    size_t SeenByDevice(UCHAR request) const { return Log(kVendorInterfaceOut, request).size(); }
    // The record belongs to the interface, not to one child, so reaching it through a also shows
    // what b did to it.
    VORNBUS_MCPC_INTERFACE *Record() const {
        return static_cast<VORNBUS_MCPC_INTERFACE *>(FunctionOf(a)->InterfaceNode->FunctionContext);
    }
    using HandsetModel = sim::usb::HandsetModel;
    PDEVICE_OBJECT a = nullptr;
    PDEVICE_OBJECT b = nullptr;
    USBD_STATUS lastUrbStatus = 0;
};

struct Step {
    char who;  // 'A' or 'B'
    UCHAR request;
    NTSTATUS status;
    char owner;  // 'A', 'B' or '-'
    ULONG linkState;
};

TEST_F(McpcTest, OneChildHoldsTheLinkAtATime) {
    PlugWith(true);
    ASSERT_NE(b, nullptr);
    // Each row after the first starts from the owner and link state the previous one left. A's
    // release in the fifth row frees the link, so B's release in the sixth is refused although
    // nobody holds it, and B's set-link in the seventh succeeds. B's take in the tenth moves the
    // state from 4 to 1 and keeps the owner. The last code, 0x44, passes without taking the link.
    const Step steps[] = {
        {'A', kTake, STATUS_SUCCESS, 'A', 1},
        {'B', kTake, STATUS_DEVICE_BUSY, 'A', 1},
        {'B', kSetLink, STATUS_DEVICE_BUSY, 'A', 1},
        {'A', kSetLink, STATUS_SUCCESS, 'A', 4},
        {'A', kRelease, STATUS_SUCCESS, '-', 0},
        {'B', kRelease, STATUS_DEVICE_BUSY, '-', 0},
        // A set-link on a free link takes it.
        {'B', kSetLink, STATUS_SUCCESS, 'B', 4},
        {'A', kTake, STATUS_DEVICE_BUSY, 'B', 4},
        {'A', kRelease, STATUS_DEVICE_BUSY, 'B', 4},
        {'B', kTake, STATUS_SUCCESS, 'B', 1},
        {'B', kRelease, STATUS_SUCCESS, '-', 0},
        {'A', 0x44, STATUS_SUCCESS, '-', 0},
    };
    for (const Step &s : steps) {
        SCOPED_TRACE(std::string(1, s.who) + " request " + std::to_string(s.request));
        // Taken per row because codes recur: A's take from the first row is already in the log
        // when B's is refused in the second.
        const size_t before = SeenByDevice(s.request);
        EXPECT_EQ(Mcpc(s.who == 'A' ? a : b, s.request), s.status);
        if (NT_SUCCESS(s.status)) {
            EXPECT_EQ(lastUrbStatus, USBD_STATUS_SUCCESS);
            EXPECT_EQ(SeenByDevice(s.request), before + 1);
        } else {
            EXPECT_EQ(lastUrbStatus, USBD_STATUS_REQUEST_FAILED);
            EXPECT_EQ(SeenByDevice(s.request), before) << "nothing reaches the device";
        }
        VORNBUS_FUNCTION *owner = s.owner == 'A' ? FunctionOf(a) : s.owner == 'B' ? FunctionOf(b) : nullptr;
        EXPECT_EQ(Record()->Owner, owner);
        EXPECT_EQ(Record()->LinkState, s.linkState);
    }
}

// The modem sets its link at start and at every return to D0, and takes it
// for its mode only once the link is active.
TEST_F(McpcTest, TheModemsSetLinkAndTakeSequenceBringsTheLinkUp) {
    PlugWith(true);
    // There is no release between the rounds, so the second set-link and take come from a child
    // that already owns the link and must still reach the device.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round == 0 ? "start" : "return to D0");
        const bool linkActive = NT_SUCCESS(Mcpc(a, kSetLink, 0));
        ASSERT_TRUE(linkActive);
        EXPECT_EQ(Mcpc(a, kTake, 1), STATUS_SUCCESS);
    }
    // Requests of other types are left out, so the comparison checks the order of the link
    // requests and that none was swallowed or sent twice.
    std::vector<UCHAR> seen;
    for (auto &rec : handset->ControlLog())
        if (rec.setup.bmRequestType == kVendorInterfaceOut) seen.push_back(rec.setup.bRequest);
    EXPECT_EQ(seen, (std::vector<UCHAR>{kSetLink, kTake, kSetLink, kTake}));
    EXPECT_EQ(Record()->Owner, FunctionOf(a));
    // The set-link carries link and mode as the modem sends them.
    auto setLinks = Log(kVendorInterfaceOut, kSetLink);
    EXPECT_EQ(setLinks[0].setup.wIndex, HandsetModel::kMcpc);
    EXPECT_EQ(setLinks[0].outData, (sim::usb::Bytes{0x02, 0x01}));
    // A sibling's own start sequence is refused while the link is held.
    EXPECT_EQ(Mcpc(b, kSetLink, 0), STATUS_DEVICE_BUSY);
}

enum class Leaving { Deconfigure, Remove, SurpriseRemoval };

class McpcLeavingTest : public McpcTest, public ::testing::WithParamInterface<Leaving> {};

// The sibling is refused before the owner leaves and accepted afterwards with the same requests,
// so the two outcomes differ by the owner's leaving.
TEST_P(McpcLeavingTest, TheOwnerGivesTheLinkUpAndItsSiblingGetsIt) {
    PlugWith(true);
    ASSERT_EQ(Mcpc(a, kSetLink), STATUS_SUCCESS);
    ASSERT_EQ(Mcpc(b, kSetLink), STATUS_DEVICE_BUSY);
    // selectB points into this vector, so it has to live until the last Call that sends the block.
    std::vector<uint8_t> descriptor;
    auto selectB = SelectFor(b, {HandsetModel::kMcpc, HandsetModel::kMcpcData}, &descriptor);
    auto r = Call(b, selectB->urb());
    EXPECT_EQ(r->status, STATUS_DEVICE_BUSY) << "the owner's sibling cannot select";
    EXPECT_EQ(r->UrbStatus(), USBD_STATUS_REQUEST_FAILED);
    Free(*r);
    switch (GetParam()) {
    case Leaving::Deconfigure: {
        // The block is zero-filled, so its configuration descriptor pointer is null, which asks
        // for the unconfigured state. 40 bytes is the request without interface entries.
        auto none = std::make_unique<UrbBlock>(URB_FUNCTION_SELECT_CONFIGURATION, 40);
        r = Call(a, none->urb());
        EXPECT_EQ(r->status, STATUS_SUCCESS);
        Free(*r);
        break;
    }
    case Leaving::Remove:
    case Leaving::SurpriseRemoval: {
        const UCHAR minor = GetParam() == Leaving::Remove ? IRP_MN_REMOVE_DEVICE : IRP_MN_SURPRISE_REMOVAL;
        pnp->RunOnPnpThread([&] {
            KEVENT done;
            KeInitializeEvent(&done, NotificationEvent, FALSE);
            PIRP irp = IoAllocateIrp(a->StackSize, FALSE);
            irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
            PIO_STACK_LOCATION sl = IoGetNextIrpStackLocation(irp);
            sl->MajorFunction = IRP_MJ_PNP;
            sl->MinorFunction = minor;
            // Returning STATUS_MORE_PROCESSING_REQUIRED stops the completion here and leaves the
            // IRP to this thread, which frees it below.
            IoSetCompletionRoutine(
                irp,
                [](PDEVICE_OBJECT, PIRP, PVOID e) {
                    KeSetEvent(static_cast<PKEVENT>(e), IO_NO_INCREMENT, FALSE);
                    return NTSTATUS(STATUS_MORE_PROCESSING_REQUIRED);
                },
                &done, TRUE, TRUE, TRUE);
            // The event is on this stack, so a pending request has to be waited out before the
            // lambda returns.
            if (IoCallDriver(a, irp) == STATUS_PENDING)
                KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
            IoFreeIrp(irp);
        });
        break;
    }
    }
    EXPECT_EQ(Record()->Owner, nullptr);
    EXPECT_EQ(Mcpc(b, kSetLink), STATUS_SUCCESS);
    EXPECT_EQ(Record()->Owner, FunctionOf(b));
    r = Call(b, selectB->urb());
    EXPECT_EQ(r->status, STATUS_SUCCESS);
    Free(*r);
}

INSTANTIATE_TEST_SUITE_P(Ways, McpcLeavingTest,
                         ::testing::Values(Leaving::Deconfigure, Leaving::Remove, Leaving::SurpriseRemoval));

TEST_F(McpcTest, WithoutOneChildPerModeEveryRequestPasses) {
    PlugWith(false);
    EXPECT_EQ(b, nullptr);
    // Starts with a release that no take came before and later repeats it, an order the
    // arbitration would refuse: in the table above a release on a free link ends in
    // STATUS_DEVICE_BUSY.
    for (UCHAR request : {kRelease, kSetLink, kTake, kRelease, kRelease, kTake}) {
        const size_t before = SeenByDevice(request);
        EXPECT_EQ(Mcpc(a, request), STATUS_SUCCESS);
        EXPECT_EQ(SeenByDevice(request), before + 1);
    }
}

}  // namespace
