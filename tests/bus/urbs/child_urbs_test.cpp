// The children's internal requests through the real stack: the URB filter's
// decisions, the synthesized descriptors, the configuration selections, the
// requests refused or rewritten, the private requests, the bus URB queue
// (one control request on the device at a time, cancel, default-pipe abort)
// and the MCPC link arbitration.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <random>

#include "testkit/app.h"
#include "tests/bus/urbs/urb_support.h"

namespace {

using bustest::Request;
using bustest::UrbBlock;
using bustest::UrbTest;
using sim::usb::HandsetModel;

// The number after Mi_ is the function's first interface: Mi_00 holds interfaces 0 and 1, Mi_02
// holds 2 and 3, as the configuration views tested below show. The names are what ChildPdo is
// given to find a child.
const std::u16string kModem = u"Mi_00";
const std::u16string kDiagnostic = u"Mi_02";
const std::u16string kHighSpeed = u"Mi_04";
const std::u16string kMcpc1 = u"Link_00&Mode_01";
const std::u16string kMcpc2 = u"Link_00&Mode_02";

const uint8_t kVendorInterfaceOut = 0x41;
const uint8_t kClassInterfaceOut = 0x21;

// Every test on this fixture starts with the handset plugged, the bus started and the two most
// used children looked up. Tests that must change the device or the driver key before it is
// plugged use OwnDeviceUrbTest instead.
class ChildUrbTest : public UrbTest {
public:
    // Public because the case builders are lambdas outside the class and cannot reach a protected
    // member.
    USBD_PIPE_HANDLE BusPipeFor(UCHAR endpoint) const { return BusPipe(endpoint); }

protected:
    // A failed ASSERT here makes gtest skip the test body, so the tests use modem and diagnostic
    // without checking them for null.
    void SetUp() override {
        UrbTest::SetUp();
        PlugHandset();
        ASSERT_TRUE(Started());
        modem = ChildPdo(kModem);
        diagnostic = ChildPdo(kDiagnostic);
        ASSERT_NE(modem, nullptr);
        ASSERT_NE(diagnostic, nullptr);
    }
    // Requests reaching the recording filter below the bus device.
    size_t Below() const { return SeenBelow().size(); }
    // A vendor request that the device keeps waiting while it holds its
    // control endpoint: the queue's current request.
    std::unique_ptr<Request> HoldWith(PDEVICE_OBJECT child, std::unique_ptr<UrbBlock> &block) {
        // The hold has to be in place before the request is sent, or the device would answer at
        // once and the queue would be free again. Endpoint 0 stays held until the test calls
        // Release(0).
        handset->Hold(0);
        // The caller owns the block, because the driver goes on using the URB after this function
        // has returned. It must live until the request completes.
        block = bustest::VendorOrClass(URB_FUNCTION_VENDOR_DEVICE, 0x70, 0, 0);
        std::unique_ptr<Request> r;
        // The thread writes to the local r by reference, so Send has to return within the run
        // below. It does so with the request still pending, and callers check with Done() that the
        // request is really held.
        machine().StartThread("holder", [&] { r = bustest::Send(child, block->urb()); });
        machine().RunFor(20);
        return r;
    }
    // Sends from a simulated thread and returns whether or not the request has completed, so a
    // test can look at one that is still waiting. The URB stays the caller's and must outlive the
    // request.
    std::unique_ptr<Request> SendOn(PDEVICE_OBJECT child, PURB urb, bool cancelled = false) {
        std::unique_ptr<Request> r;
        machine().StartThread("sender",
                              [&] { r = bustest::Send(child, urb, IOCTL_INTERNAL_USB_SUBMIT_URB, cancelled); });
        machine().RunFor(20);
        return r;
    }
    PDEVICE_OBJECT modem = nullptr;
    PDEVICE_OBJECT diagnostic = nullptr;
};

// ---- the filter ----

enum class Fate { PassedDown, Queued, Refused };

// One row of the filter table. The second argument of build takes ownership of linked URBs, which
// must stay alive as long as the URB that points to them. The status fields are read only when the
// fate is Refused.
struct FilterCase {
    const char *name;
    std::function<std::unique_ptr<UrbBlock>(ChildUrbTest &, std::vector<std::unique_ptr<UrbBlock>> &)> build;
    Fate fate;
    NTSTATUS status = STATUS_SUCCESS;  // refused: the IRP's status
    USBD_STATUS urb = 0;               // refused: the URB's status
};

// Builds a URB whose header claims any length. The block itself is made with 200 and only the
// Length field is changed, so a row can claim 0, 20, 24, 100 or 136 while the memory behind it
// stays the same size.
std::unique_ptr<UrbBlock> Raw(USHORT function, USHORT length) {
    auto b = std::make_unique<UrbBlock>(function, 200);
    b->urb()->UrbHeader.Length = length;
    return b;
}

class FilterTableTest : public ChildUrbTest, public ::testing::WithParamInterface<FilterCase> {};

// The modem child's request occupies the queue first, so the three fates can be told apart by the
// number of requests the recording filter has seen. A request that needs the queue cannot move,
// one that does not need it adds one to the count at once, and a refused one completes without
// adding any.
TEST_P(FilterTableTest, UrbIsPassedDownQueuedOrRefused) {
    const FilterCase &c = GetParam();
    std::unique_ptr<UrbBlock> holdBlock;
    auto held = HoldWith(modem, holdBlock);
    ASSERT_FALSE(held->Done());
    std::vector<std::unique_ptr<UrbBlock>> keep;
    std::vector<uint8_t> data(64);
    auto block = c.build(*this, keep);
    // Taken after the hold, so the held request is already counted and any increase comes from the
    // URB under test.
    const size_t before = Below();
    auto r = SendOn(diagnostic, block->urb());
    switch (c.fate) {
    // Only the arrival below is checked, not the status, because several of these rows are
    // malformed and their result is up to the stack underneath.
    case Fate::PassedDown:
        EXPECT_EQ(Below(), before + 1) << c.name;
        break;
    // STATUS_PENDING together with an unchanged count means the IRP waits in the bus driver and
    // not in the USB stack.
    case Fate::Queued:
        EXPECT_EQ(Below(), before) << c.name;
        EXPECT_EQ(r->returned, STATUS_PENDING);
        EXPECT_FALSE(r->Done());
        break;
    // The refusal happens inside the dispatch call, so the returned value and the IRP's status
    // must agree. The URB carries a code of its own: a reserved function gives
    // USBD_STATUS_INVALID_URB_FUNCTION, the other refused rows USBD_STATUS_REQUEST_FAILED.
    case Fate::Refused:
        EXPECT_EQ(Below(), before) << c.name;
        EXPECT_TRUE(r->Done());
        EXPECT_EQ(r->status, c.status) << c.name;
        EXPECT_EQ(r->returned, c.status) << c.name;
        EXPECT_EQ(r->UrbStatus(), c.urb) << c.name;
        break;
    }
    // Once the device answers the held request, the queue can start the waiting one. Whatever its
    // fate, the URB under test must have completed exactly once after this run.
    handset->Release(0);
    machine().RunFor(20);
    EXPECT_TRUE(r->Done()) << c.name;
    EXPECT_EQ(r->completions, 1);
    EXPECT_TRUE(held->Done());
    // The same count that had to stay at before while the endpoint was held must now be one
    // higher, which shows that the request was sent on and not just completed by the queue.
    if (c.fate == Fate::Queued) {
        EXPECT_EQ(Below(), before + 1) << c.name;
    }
    Free(*r);
    Free(*held);
}

// A bulk URB on endpoint 0x03, optionally with a second URB behind it through UrbLink. A null link
// gives a plain bulk transfer.
std::unique_ptr<UrbBlock> BulkLinkedTo(ChildUrbTest &t, std::vector<std::unique_ptr<UrbBlock>> &keep,
                                       std::unique_ptr<UrbBlock> link) {
    // Static because the URB refers to this buffer after the function has returned. The rows share
    // it, which does no harm as its contents are not checked.
    static std::vector<uint8_t> data(64);
    auto b = bustest::Bulk(t.BusPipeFor(0x03), &data, false);
    if (link) {
        // The raw pointer is taken before the move. Moving the unique_ptr into keep changes the
        // owner but not the block's address, so the link stays valid.
        b->urb()->UrbBulkOrInterruptTransfer.UrbLink = link->urb();
        keep.push_back(std::move(link));
    }
    return b;
}

// Bulk passes and well-formed control requests queue. So do URBs too short to be read as control
// requests: Length 20 is under the 24-byte header, and 100 is under the 136 bytes of a vendor
// request, yet both are passed down without queueing. For linked URBs the filter looks at the
// whole chain, and one bad member refuses all of it.
INSTANTIATE_TEST_SUITE_P(
    Urbs, FilterTableTest,
    ::testing::Values(
        FilterCase{"bulk", [](ChildUrbTest &t, auto &keep) { return BulkLinkedTo(t, keep, nullptr); }, Fate::PassedDown},
        FilterCase{"function 0x2A", [](ChildUrbTest &, auto &) { return Raw(0x2A, 136); }, Fate::PassedDown},
        FilterCase{"Length 20", [](ChildUrbTest &, auto &) { return Raw(URB_FUNCTION_VENDOR_DEVICE, 20); },
                   Fate::PassedDown},
        FilterCase{"vendor below its minimum", [](ChildUrbTest &, auto &) { return Raw(URB_FUNCTION_VENDOR_DEVICE, 100); },
                   Fate::PassedDown},
        FilterCase{"vendor device", [](ChildUrbTest &, auto &) { return bustest::VendorOrClass(URB_FUNCTION_VENDOR_DEVICE, 1, 0, 0); },
                   Fate::Queued},
        FilterCase{"class interface", [](ChildUrbTest &, auto &) { return bustest::VendorOrClass(URB_FUNCTION_CLASS_INTERFACE, 0x22, 3, 2); },
                   Fate::Queued},
        FilterCase{"set feature to endpoint", [](ChildUrbTest &, auto &) { return bustest::Feature(URB_FUNCTION_SET_FEATURE_TO_ENDPOINT, 0, 0x83); },
                   Fate::Queued},
        FilterCase{"control transfer",
                   [](ChildUrbTest &, auto &) {
                       // A raw setup packet must be treated like the ready-made vendor URB above:
                       // it also occupies the control endpoint. The default-pipe flag stands in
                       // for a pipe handle, so none is set.
                       auto b = std::make_unique<UrbBlock>(URB_FUNCTION_CONTROL_TRANSFER, sizeof(struct _URB_CONTROL_TRANSFER));
                       const UCHAR setup[8] = {0x40, 0x05, 0, 0, 0, 0, 0, 0};
                       std::memcpy(b->urb()->UrbControlTransfer.SetupPacket, setup, 8);
                       b->urb()->UrbControlTransfer.TransferFlags = USBD_DEFAULT_PIPE_TRANSFER;
                       return b;
                   },
                   Fate::Queued},
        FilterCase{"bulk linked to a vendor request",
                   [](ChildUrbTest &t, auto &keep) {
                       // A bulk URB alone would be passed down. The control request linked behind
                       // it is what makes the whole chain wait.
                       return BulkLinkedTo(t, keep, bustest::VendorOrClass(URB_FUNCTION_VENDOR_INTERFACE, 1, 0, 2));
                   },
                   Fate::Queued},
        FilterCase{"bulk linked to a select",
                   [](ChildUrbTest &t, auto &keep) {
                       // A selection cannot ride along in a chain. The child's own selections are
                       // handled separately, as the selection tests below show, and a linked one
                       // would get past that handling.
                       return BulkLinkedTo(t, keep, std::make_unique<UrbBlock>(URB_FUNCTION_SELECT_CONFIGURATION, 64));
                   },
                   Fate::Refused, STATUS_NOT_SUPPORTED, USBD_STATUS_REQUEST_FAILED},
        FilterCase{"bulk linked to a URB of Length 0",
                   [](ChildUrbTest &t, auto &keep) { return BulkLinkedTo(t, keep, Raw(URB_FUNCTION_VENDOR_DEVICE, 0)); },
                   Fate::Refused, STATUS_NOT_SUPPORTED, USBD_STATUS_REQUEST_FAILED},
        FilterCase{"bulk linked to a reserved function",
                   [](ChildUrbTest &t, auto &keep) { return BulkLinkedTo(t, keep, Raw(URB_FUNCTION_RESERVED_0X0016, 136)); },
                   Fate::Refused, STATUS_NOT_SUPPORTED, USBD_STATUS_REQUEST_FAILED},
        FilterCase{"bulk linked to itself",
                   [](ChildUrbTest &t, auto &keep) {
                       // The link can only be set once the block exists, so it is patched in
                       // afterwards. A walk along the chain that looked only for a null link would
                       // not end here.
                       auto b = BulkLinkedTo(t, keep, nullptr);
                       b->urb()->UrbBulkOrInterruptTransfer.UrbLink = b->urb();
                       return b;
                   },
                   Fate::Refused, STATUS_NOT_SUPPORTED, USBD_STATUS_REQUEST_FAILED},
        FilterCase{"reserved 0x16", [](ChildUrbTest &, auto &) { return Raw(URB_FUNCTION_RESERVED_0X0016, 24); },
                   Fate::Refused, STATUS_NOT_SUPPORTED, USBD_STATUS_INVALID_URB_FUNCTION},
        FilterCase{"reserved 0x1D", [](ChildUrbTest &, auto &) { return Raw(URB_FUNCTION_RESERVE_0X001D, 24); },
                   Fate::Refused, STATUS_NOT_SUPPORTED, USBD_STATUS_INVALID_URB_FUNCTION},
        FilterCase{"set feature test mode", [](ChildUrbTest &, auto &) { return bustest::Feature(URB_FUNCTION_SET_FEATURE_TO_DEVICE, 2); },
                   Fate::Refused, STATUS_NOT_SUPPORTED, USBD_STATUS_REQUEST_FAILED},
        FilterCase{"control transfer of test mode",
                   [](ChildUrbTest &, auto &) {
                       auto b = std::make_unique<UrbBlock>(URB_FUNCTION_CONTROL_TRANSFER, sizeof(struct _URB_CONTROL_TRANSFER));
                       // The same request as the row before it, written as a setup packet:
                       // SET_FEATURE with wValue 2, low byte first. The filter has to read the
                       // packet, or a child could reach test mode by this route.
                       const UCHAR setup[8] = {0x00, USB_REQUEST_SET_FEATURE, 2, 0, 0, 0, 0, 0};
                       std::memcpy(b->urb()->UrbControlTransfer.SetupPacket, setup, 8);
                       b->urb()->UrbControlTransfer.TransferFlags = USBD_DEFAULT_PIPE_TRANSFER;
                       return b;
                   },
                   Fate::Refused, STATUS_NOT_SUPPORTED, USBD_STATUS_REQUEST_FAILED},
        FilterCase{"set descriptor of a configuration",
                   [](ChildUrbTest &, auto &) {
                       auto b = std::make_unique<UrbBlock>(URB_FUNCTION_SET_DESCRIPTOR_TO_DEVICE, sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST));
                       // Only the descriptor type separates this refused row from the string row
                       // after it, which is queued. The decision therefore rests on DescriptorType
                       // and not on the URB function.
                       b->urb()->UrbControlDescriptorRequest.DescriptorType = USB_CONFIGURATION_DESCRIPTOR_TYPE;
                       return b;
                   },
                   Fate::Refused, STATUS_NOT_SUPPORTED, USBD_STATUS_REQUEST_FAILED},
        FilterCase{"set descriptor of a string",
                   [](ChildUrbTest &, auto &) {
                       auto b = std::make_unique<UrbBlock>(URB_FUNCTION_SET_DESCRIPTOR_TO_DEVICE, sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST));
                       b->urb()->UrbControlDescriptorRequest.DescriptorType = USB_STRING_DESCRIPTOR_TYPE;
                       return b;
                   },
                   Fate::Queued},
        FilterCase{"set feature remote wake", [](ChildUrbTest &, auto &) { return bustest::Feature(URB_FUNCTION_SET_FEATURE_TO_DEVICE, 1); },
                   Fate::Queued}),
    [](const ::testing::TestParamInfo<FilterCase> &info) {
        // Test names may hold only letters, digits and underscores, so "function 0x2A" becomes
        // function_0x2A. Names must still differ after the replacement. The cast to unsigned char
        // is there because isalnum is undefined for negative values.
        std::string n = info.param.name;
        for (char &ch : n)
            if (!isalnum((unsigned char)ch)) ch = '_';
        return n;
    });

// ---- descriptors and configuration ----

TEST_F(ChildUrbTest, DeviceDescriptorHasOneConfigurationAndEighteenBytes) {
    // The 0xEE filling shows how far the driver wrote: byte 18 must still hold it after a request
    // for 64 bytes.
    std::vector<uint8_t> buffer(64, 0xEE);
    auto get = bustest::Descriptor(USB_DEVICE_DESCRIPTOR_TYPE, &buffer);
    auto r = Call(modem, get->urb());
    EXPECT_EQ(r->status, STATUS_SUCCESS);
    EXPECT_EQ(r->UrbStatus(), USBD_STATUS_SUCCESS);
    EXPECT_EQ(get->urb()->UrbControlDescriptorRequest.TransferBufferLength, 18u);
    EXPECT_EQ(buffer[17], 1);  // bNumConfigurations
    // The vendor ID is stored low byte first: 0x34 and 0x12 give 0x1234, the same value as in the
    // children's hardware IDs.
    EXPECT_EQ(buffer[8] | buffer[9] << 8, 0x1234);
    EXPECT_EQ(buffer[18], 0xEE);
    Free(*r);
}

// What one child should find in its configuration descriptor: only the interfaces of its own
// function, under the numbers they have on the real device.
struct ConfigurationView {
    std::u16string child;
    std::vector<uint8_t> interfaces;  // interface descriptors it holds (number, alternate 0)
};

class ConfigurationDescriptorTest : public ChildUrbTest, public ::testing::WithParamInterface<ConfigurationView> {};

// Drivers usually read nine bytes first to learn the total length, then ask again with a buffer of
// that size. Both answers must describe the same child view, so the long one is walked and the
// short one compared with its start.
TEST_P(ConfigurationDescriptorTest, NineBytesGiveTheHeaderALargeBufferTheWholeChildView) {
    PDEVICE_OBJECT child = ChildPdo(GetParam().child);
    ASSERT_NE(child, nullptr);
    std::vector<uint8_t> large(1024, 0xEE);
    auto whole = bustest::Descriptor(USB_CONFIGURATION_DESCRIPTOR_TYPE, &large);
    auto r = Call(child, whole->urb());
    ASSERT_EQ(r->status, STATUS_SUCCESS);
    EXPECT_EQ(r->UrbStatus(), USBD_STATUS_SUCCESS);
    // wTotalLength, low byte first. It has to describe the child's reduced view, and the transfer
    // length must match it even though 1024 bytes were offered.
    const ULONG total = large[2] | large[3] << 8;
    EXPECT_EQ(whole->urb()->UrbControlDescriptorRequest.TransferBufferLength, total);
    EXPECT_EQ(large[4], GetParam().interfaces.size());  // bNumInterfaces
    std::vector<uint8_t> seen;
    // Each step advances by the descriptor's own bLength. The bound of at + 2 makes sure that
    // length and type both lie inside the total.
    for (size_t at = 0; at + 2 <= total; at += large[at]) {
        // A length of 0 would keep the walk on the same descriptor for ever, so this must stop the
        // test and not just record a failure.
        ASSERT_GE(large[at], 2);
        EXPECT_NE(large[at + 1], 11) << "an interface association descriptor at " << at;
        // Byte 2 of an interface descriptor is its number. A second alternate setting would add
        // the same number again, so the comparison below also shows that each interface appears
        // once.
        if (large[at + 1] == USB_INTERFACE_DESCRIPTOR_TYPE) seen.push_back(large[at + 2]);
    }
    EXPECT_EQ(seen, GetParam().interfaces);
    Free(*r);

    std::vector<uint8_t> nine(9);
    auto header = bustest::Descriptor(USB_CONFIGURATION_DESCRIPTOR_TYPE, &nine);
    r = Call(child, header->urb());
    EXPECT_EQ(r->status, STATUS_SUCCESS);
    EXPECT_EQ(header->urb()->UrbControlDescriptorRequest.TransferBufferLength, 9u);
    // The header must be the start of the full view, with the full wTotalLength in it and not 9.
    // Otherwise a driver would take the nine bytes for the whole descriptor.
    EXPECT_TRUE(std::equal(nine.begin(), nine.end(), large.begin()));
    Free(*r);
}

INSTANTIATE_TEST_SUITE_P(Children, ConfigurationDescriptorTest,
                         ::testing::Values(ConfigurationView{kModem, {0, 1}}, ConfigurationView{kDiagnostic, {2, 3}},
                                           ConfigurationView{kMcpc1, {6, 7}}));

// The bus device is configured from the start, yet each child has to see a device that it
// configures itself. The answer follows the child's own selection: 0, then 1, then 0 again.
TEST_F(ChildUrbTest, GetConfigurationAnswersZeroUntilSelectedThenTheValue) {
    std::vector<uint8_t> value(1, 0xEE);
    auto get = bustest::VendorOrClass(URB_FUNCTION_GET_CONFIGURATION, 0, 0, 0, &value, true);
    auto r = Call(modem, get->urb());
    EXPECT_EQ(r->status, STATUS_SUCCESS);
    EXPECT_EQ(r->UrbStatus(), USBD_STATUS_SUCCESS);
    EXPECT_EQ(value[0], 0);
    Free(*r);
    std::vector<uint8_t> descriptor;
    // The descriptor vector backs the selection's configuration descriptor, so it is declared in
    // the test and outlives the request.
    auto select = SelectFor(modem, {0, 1}, &descriptor);
    r = Call(modem, select->urb());
    EXPECT_EQ(r->status, STATUS_SUCCESS);
    EXPECT_EQ(r->UrbStatus(), USBD_STATUS_SUCCESS);
    Free(*r);
    r = Call(modem, get->urb());
    EXPECT_EQ(value[0], 1);
    Free(*r);
    // Deconfigured: 0 again.
    auto none = std::make_unique<UrbBlock>(URB_FUNCTION_SELECT_CONFIGURATION, 40);
    // 40 bytes hold the 24-byte header, the descriptor pointer and the configuration handle, and
    // end where the first interface entry would begin. With no descriptor set, this is the request
    // that deconfigures a device.
    r = Call(modem, none->urb());
    EXPECT_EQ(r->status, STATUS_SUCCESS);
    Free(*r);
    r = Call(modem, get->urb());
    EXPECT_EQ(value[0], 0);
    Free(*r);
}

TEST_F(ChildUrbTest, SelectionReturnsTheRealHandlesAndClearsEveryHaltByItsAddress) {
    std::vector<uint8_t> descriptor;
    // The diagnostic control interface has no endpoint: its 24-byte entry
    // last in the list is selected too.
    auto select = SelectFor(diagnostic, {3, 2}, &descriptor);
    // The log may already hold SET_INTERFACE requests from the bus starting up. Only those after
    // this position belong to the child's selection.
    const size_t setInterfaces = Log(0x01, USB_REQUEST_SET_INTERFACE).size();
    auto r = Call(diagnostic, select->urb());
    ASSERT_EQ(r->status, STATUS_SUCCESS);
    // The first entry is interface 3, the one with the two bulk endpoints, because the list was
    // given as 3, 2.
    auto *data = &select->urb()->UrbSelectConfiguration.Interface;
    ASSERT_EQ(data->NumberOfPipes, 2u);
    std::vector<uint16_t> cleared;
    // For a halt on an endpoint, wIndex is the endpoint address, so 0x83 is the IN side and 0x03
    // the OUT side of endpoint 3. The whole log is compared, so no other endpoint may have been
    // cleared since the device was plugged.
    for (auto &rec : Log(0x02, USB_REQUEST_CLEAR_FEATURE)) cleared.push_back(rec.setup.wIndex);
    EXPECT_EQ(cleared, (std::vector<uint16_t>{0x83, 0x03}));
    for (ULONG k = 0; k < 2; ++k) EXPECT_EQ(data->Pipes[k].PipeHandle, BusPipe(data->Pipes[k].EndpointAddress));
    // The child gets the bus device's own configuration handle. No second configuration is opened
    // for it.
    EXPECT_EQ(select->urb()->UrbSelectConfiguration.ConfigurationHandle,
              VORNUSB_ExtensionOf(Fdo())->ConfigurationHandle);
    std::vector<uint16_t> selected;
    auto log = Log(0x01, USB_REQUEST_SET_INTERFACE);
    for (size_t i = setInterfaces; i < log.size(); ++i) selected.push_back(log[i].setup.wIndex);
    // The interfaces are selected in the order of the request's entries, 3 before 2, and not
    // sorted by number.
    EXPECT_EQ(selected, (std::vector<uint16_t>{3, 2}));
    Free(*r);
}

// spoil damages one thing in a selection that is otherwise valid, so the refusal can be traced to
// that change. The IRP's status and the URB's status are checked separately.
struct BadSelect {
    const char *name;
    std::function<void(UrbBlock &)> spoil;
    NTSTATUS status;
    USBD_STATUS urb;
};

class BadSelectTest : public ChildUrbTest, public ::testing::WithParamInterface<BadSelect> {};

TEST_P(BadSelectTest, IsRefused) {
    std::vector<uint8_t> descriptor;
    auto select = SelectFor(diagnostic, {3}, &descriptor);
    GetParam().spoil(*select);
    // The log already holds the requests made while the device started, so the test compares its
    // size before and after. A bad selection must be found out before the first request is sent,
    // or the device would be left half configured.
    const size_t before = handset->ControlLog().size();
    auto r = Call(diagnostic, select->urb());
    EXPECT_EQ(r->status, GetParam().status);
    EXPECT_EQ(r->UrbStatus(), GetParam().urb);
    EXPECT_EQ(handset->ControlLog().size(), before) << "nothing reaches the device";
    Free(*r);
}

// The sizes follow from a valid request for interface 3: 40 bytes up to the first entry, 24 for
// the entry and 24 for each of two pipes, 112 in all. A Length of 63 is one byte short of an entry
// without pipes (40 + 24 = 64), and an entry Length of 200 runs past the end.
INSTANTIATE_TEST_SUITE_P(
    Selects, BadSelectTest,
    ::testing::Values(
        BadSelect{"other configuration value",
                  [](UrbBlock &b) { b.urb()->UrbSelectConfiguration.ConfigurationDescriptor->bConfigurationValue = 2; },
                  STATUS_INVALID_PARAMETER, USBD_STATUS_INVALID_PARAMETER},
        BadSelect{"no room for an interface", [](UrbBlock &b) { b.urb()->UrbHeader.Length = 63; },
                  STATUS_INVALID_PARAMETER, USBD_STATUS_INVALID_PARAMETER},
        BadSelect{"entry of Length 0", [](UrbBlock &b) { b.urb()->UrbSelectConfiguration.Interface.Length = 0; },
                  STATUS_INVALID_PARAMETER, USBD_STATUS_INVALID_PARAMETER},
        BadSelect{"entry longer than the request",
                  [](UrbBlock &b) { b.urb()->UrbSelectConfiguration.Interface.Length = 200; }, STATUS_INVALID_PARAMETER,
                  USBD_STATUS_INVALID_PARAMETER},
        // Two pipes, but the entry holds only one.
        BadSelect{"entry too short for its pipes",
                  [](UrbBlock &b) {
                      // 48 is the 24-byte entry plus one pipe of 24.
                      b.urb()->UrbSelectConfiguration.Interface.Length = 48;
                      // The request is shortened to match, 40 + 48 = 88. The entry then fits
                      // exactly, and the missing room for the second pipe is all that is wrong.
                      b.urb()->UrbHeader.Length = 88;
                  },
                  STATUS_INVALID_PARAMETER, USBD_STATUS_INVALID_PARAMETER},
        BadSelect{"interface the configuration lacks",
                  [](UrbBlock &b) { b.urb()->UrbSelectConfiguration.Interface.InterfaceNumber = 9; },
                  STATUS_INVALID_PARAMETER, USBD_STATUS_INVALID_PARAMETER}),
    [](const ::testing::TestParamInfo<BadSelect> &info) {
        // As in the filter table, characters gtest does not accept in a name become underscores.
        std::string n = info.param.name;
        for (char &ch : n)
            if (!isalnum((unsigned char)ch)) ch = '_';
        return n;
    });

// A child may select an alternate setting of its own interface, but the driver has to check the
// entry against the request's length before it reads or fills the pipes.
TEST_F(ChildUrbTest, SelectInterfaceWithinItsLengthOnly) {
    // 32 bytes of header and configuration handle, 24 for the interface entry and 24 for each of
    // the two pipes: 104 in all.
    const size_t length = 32 + 24 + 2 * 24;
    struct Row {
        USHORT urbLength;
        UCHAR alternate;
        NTSTATUS status;
        USBD_STATUS urb;
    };
    // In the second row the request claims 80 bytes, which leaves 48 after the first 32, while the
    // entry claims 72. The third row has valid lengths but an alternate setting that the interface
    // lacks, and its URB status is a different one.
    for (const Row &row : {Row{USHORT(length), 0, STATUS_SUCCESS, USBD_STATUS_SUCCESS},
                           // The entry claims more than the request holds.
                           Row{USHORT(length - 24), 0, STATUS_INVALID_PARAMETER, USBD_STATUS_REQUEST_FAILED},
                           Row{USHORT(length), 5, STATUS_INVALID_PARAMETER, USBD_STATUS_INVALID_PARAMETER}}) {
        UrbBlock block(URB_FUNCTION_SELECT_INTERFACE, length);
        // The block is made with the full length and only the claim shrinks, so the entry below
        // can be filled in completely for every row.
        block.urb()->UrbHeader.Length = row.urbLength;
        auto &entry = block.urb()->UrbSelectInterface.Interface;
        entry.Length = 24 + 2 * 24;
        entry.InterfaceNumber = HandsetModel::kDiagnosticData;
        entry.AlternateSetting = row.alternate;
        entry.NumberOfPipes = 2;
        auto r = Call(diagnostic, block.urb());
        EXPECT_EQ(r->status, row.status) << row.urbLength << " " << int(row.alternate);
        EXPECT_EQ(r->UrbStatus(), row.urb);
        if (NT_SUCCESS(row.status)) {
            // The handles must be those of the bus device's own pipes, since the child's later
            // transfers are passed down with them.
            for (ULONG k = 0; k < 2; ++k) EXPECT_EQ(entry.Pipes[k].PipeHandle, BusPipe(entry.Pipes[k].EndpointAddress));
        }
        Free(*r);
    }
}

// ---- private requests and internal codes ----

TEST_F(ChildUrbTest, PrivateCopyOfTheConfigurationDescriptor) {
    // This is the descriptor the bus device itself selected, with the interfaces of every
    // function. The ordinary descriptor request answers with the child's reduced view instead.
    const PUSB_CONFIGURATION_DESCRIPTOR copy =
        VORNUSB_ExtensionOf(Fdo())->ConfigTree->SelectedConfiguration->Descriptor;
    // One buffer shorter than the descriptor and one of 4096 bytes. A short buffer is not an
    // error: the request succeeds with as much as fits, and information tells how much that was.
    for (ULONG length : {9u, 4096u}) {
        std::vector<uint8_t> buffer(length, 0xEE);
        std::unique_ptr<Request> r;
        machine().StartThread("ioctl", [&] { r = bustest::SendIoctl(modem, 0x22280B, buffer.data(), length); });
        machine().RunFor(20);
        ASSERT_TRUE(r->Done());
        EXPECT_EQ(r->status, STATUS_SUCCESS);
        const ULONG expected = std::min<ULONG>(length, copy->wTotalLength);
        EXPECT_EQ(r->information, expected);
        EXPECT_EQ(std::memcmp(buffer.data(), copy, expected), 0);
        Free(*r);
    }
}

// status is compared only for codes the bus driver answers itself. The result of a forwarded code
// belongs to the stack below.
struct CodeCase {
    ULONG code;
    bool reachesBelow;
    NTSTATUS status;  // when it does not
};

class InternalCodeTest : public ChildUrbTest, public ::testing::WithParamInterface<CodeCase> {};

TEST_P(InternalCodeTest, IsAnsweredOrForwarded) {
    const size_t before = Below();
    std::unique_ptr<Request> r;
    // The codes are sent with no buffer and a length of 0, so a handler must not touch one.
    machine().StartThread("ioctl", [&] { r = bustest::SendIoctl(modem, GetParam().code, nullptr, 0); });
    machine().RunFor(20);
    ASSERT_TRUE(r->Done());
    if (GetParam().reachesBelow) {
        ASSERT_EQ(Below(), before + 1);
        // A forwarded code must arrive below unchanged.
        EXPECT_EQ(SeenBelow().back().code, GetParam().code);
    } else {
        EXPECT_EQ(Below(), before);
        EXPECT_EQ(r->status, GetParam().status);
    }
    Free(*r);
}

// Codes are compared as a whole. The private code 0x222807 cycles the port in the test below, but
// with an access bit set it is 0x226807, matches nothing and is forwarded like any unknown code.
INSTANTIATE_TEST_SUITE_P(Codes, InternalCodeTest,
                         ::testing::Values(CodeCase{IOCTL_INTERNAL_USB_RESET_PORT, false, STATUS_SUCCESS},
                                           CodeCase{IOCTL_INTERNAL_USB_ENABLE_PORT, false, STATUS_INVALID_PARAMETER},
                                           CodeCase{IOCTL_INTERNAL_USB_CYCLE_PORT, false, STATUS_INVALID_PARAMETER},
                                           CodeCase{0x22280F, false, STATUS_INVALID_PARAMETER},
                                           CodeCase{0x222817, false, STATUS_INVALID_PARAMETER},
                                           CodeCase{IOCTL_INTERNAL_USB_GET_PORT_STATUS, true, 0},
                                           // The access bits differ: not the table's row.
                                           CodeCase{IOCTL_INTERNAL_USB_RESET_PORT | 0xC000, true, 0},
                                           CodeCase{0x222807 | 0x4000, true, 0}));

// The private code is not forwarded as it is: the bus driver turns it into a cycle-port request of
// its own, and the device then detaches and attaches again.
TEST_F(ChildUrbTest, PrivateReEnumerateCyclesThePort) {
    const int attachments = port->Attachments();
    const size_t before = Below();
    std::unique_ptr<Request> r;
    machine().StartThread("ioctl", [&] { r = bustest::SendIoctl(modem, 0x222807, nullptr, 0); });
    machine().RunFor(20);
    // Must stop the test on failure, because the next line reads the first request recorded after
    // before.
    ASSERT_GT(Below(), before);
    EXPECT_EQ(SeenBelow()[before].code, ULONG(IOCTL_INTERNAL_USB_CYCLE_PORT));
    // The detach and the new attachment take longer than the request itself, so the machine runs
    // on before the attachments are counted.
    machine().RunFor(500);
    EXPECT_EQ(port->Attachments(), attachments + 1);
    if (r->irp) Free(*r);
}

// ---- the queue ----

TEST_F(ChildUrbTest, CancellingAWaitingRequestLeavesTheCurrentOneRunning) {
    std::unique_ptr<UrbBlock> holdBlock;
    auto held = HoldWith(modem, holdBlock);
    auto waiting = bustest::VendorOrClass(URB_FUNCTION_VENDOR_DEVICE, 0x71, 0, 0);
    auto r = SendOn(diagnostic, waiting->urb());
    ASSERT_EQ(r->returned, STATUS_PENDING);
    // The waiting IRP is in the bus driver's queue, so the driver's own cancel handling has to
    // take it out and complete it. The device still holds its endpoint and cannot help.
    IoCancelIrp(r->irp);
    machine().RunFor(20);
    EXPECT_EQ(r->status, STATUS_CANCELLED);
    EXPECT_EQ(r->completions, 1);
    EXPECT_FALSE(held->Done());
    handset->Release(0);
    machine().RunFor(20);
    EXPECT_EQ(held->status, STATUS_SUCCESS);
    // Checked after the release. While the endpoint was held the log would have been empty in any
    // case, and only now could a cancelled entry left in the queue have been sent.
    EXPECT_TRUE(Log(0x40, 0x71).empty());
    Free(*r);
    Free(*held);
}

TEST_F(ChildUrbTest, CancelledBeforeItWaitsIsPendingAndCompletedCancelled) {
    std::unique_ptr<UrbBlock> holdBlock;
    auto held = HoldWith(modem, holdBlock);
    auto waiting = bustest::VendorOrClass(URB_FUNCTION_VENDOR_DEVICE, 0x71, 0, 0);
    // The IRP is already cancelled when the driver comes to queue it, so no later cancel call will
    // arrive to finish it. The driver has to notice this itself while it queues the request.
    auto r = SendOn(diagnostic, waiting->urb(), true);
    // Marked pending, so pending is what the dispatch returns.
    EXPECT_EQ(r->returned, STATUS_PENDING);
    // Checked before the release: the completion must not depend on the current request ending.
    EXPECT_EQ(r->status, STATUS_CANCELLED);
    handset->Release(0);
    machine().RunFor(20);
    Free(*r);
    Free(*held);
}

// At the abort the queue holds three requests: the modem's 0x70 is current, and the diagnostic
// child's 0x72 and the modem's 0x73 wait behind it. The two of the modem must end cancelled and
// 0x72 must move up.
TEST_F(ChildUrbTest, DefaultPipeAbortCancelsOnlyThatChildsRequestsAndTheQueueMovesOn) {
    std::unique_ptr<UrbBlock> holdBlock;
    auto current = HoldWith(modem, holdBlock);
    auto other = bustest::VendorOrClass(URB_FUNCTION_VENDOR_DEVICE, 0x72, 0, 0);
    auto mine = bustest::VendorOrClass(URB_FUNCTION_VENDOR_DEVICE, 0x73, 0, 0);
    auto otherR = SendOn(diagnostic, other->urb());
    auto mineR = SendOn(modem, mine->urb());
    ASSERT_FALSE(otherR->Done());
    ASSERT_FALSE(mineR->Done());
    // The current request is already counted. Of what follows, only the other child's request may
    // add to the count, so the abort must be answered by the bus driver and not passed down.
    const size_t before = Below();
    // No pipe handle is filled in, which makes this an abort of the default pipe. Passed down as
    // it is, it would hit the requests of every child, since they share the device's one control
    // endpoint.
    auto abort = std::make_unique<UrbBlock>(URB_FUNCTION_ABORT_PIPE, sizeof(struct _URB_PIPE_REQUEST));
    auto abortR = SendOn(modem, abort->urb());
    EXPECT_EQ(abortR->status, STATUS_SUCCESS);
    EXPECT_EQ(abortR->UrbStatus(), USBD_STATUS_SUCCESS);
    EXPECT_EQ(mineR->status, STATUS_CANCELLED);
    // The request already on the device must be cancelled too. Until it ends, the next one cannot
    // start.
    EXPECT_EQ(current->status, STATUS_CANCELLED);
    // The other child's request starts without anything else arriving.
    EXPECT_EQ(Below(), before + 1);
    // The other child's request is now the one the device is holding, so it needs the release to
    // succeed.
    handset->Release(0);
    machine().RunFor(20);
    EXPECT_EQ(otherR->status, STATUS_SUCCESS);
    EXPECT_EQ(Log(0x40, 0x72).size(), 1u);
    EXPECT_TRUE(Log(0x40, 0x73).empty());
    for (auto *r : {&current, &otherR, &mineR, &abortR}) {
        EXPECT_EQ((*r)->completions, 1);
        Free(**r);
    }
}

// Two function drivers, each on its own thread, select, read descriptors
// and send class and vendor requests while bulk data flows both ways; the
// device never sees two control requests at once, and each selection's
// requests reach it together.
TEST_F(ChildUrbTest, TwoFunctionDriversShareTheDeviceOneControlRequestAtATime) {
    usb->settings.oneControlRequestAtATime = true;
    // 4096 bytes are just enough for the reader's 16 reads of 256 bytes.
    handset->Offer(0x83, sim::usb::Bytes(4096, 0x5A));
    // What a driver thread and the test share. The threads only count, and the test checks the
    // counts once they have finished.
    struct Driver {
        PDEVICE_OBJECT child;
        std::vector<UCHAR> interfaces;
        UCHAR bulkOut;
        int failures = 0;
        int rounds = 0;
        KEVENT selected{};
    };
    Driver drivers[2] = {{modem, {0, 1}, 0x02}, {diagnostic, {2, 3}, 0x03}};
    // SET_INTERFACE requests logged before this point come from the plug and are left out of the
    // order check at the end.
    const size_t setInterfaces = Log(0x01, USB_REQUEST_SET_INTERFACE).size();
    for (Driver &d : drivers) {
        // Both events are initialised before the reader starts, which waits on one of them. A
        // notification event stays signalled, so it does not matter whether the selection or the
        // wait comes first.
        KeInitializeEvent(&d.selected, NotificationEvent, FALSE);
        auto descriptor = std::make_shared<std::vector<uint8_t>>();
        // The thread outlives this pass of the loop, so it shares ownership of the selection and
        // of the descriptor behind it. Shared pointers also keep the lambda copyable, which a
        // unique_ptr would not.
        auto select = std::shared_ptr<UrbBlock>(SelectFor(d.child, d.interfaces, descriptor.get()));
        machine().StartThread("function driver", [this, &d, select, descriptor] {
            if (!NT_SUCCESS(bustest::SendAndWait(d.child, select->urb())->status)) ++d.failures;
            // Set even when the selection failed. The reader then goes on, and the failure shows
            // in the count instead of as a hang.
            KeSetEvent(&d.selected, IO_NO_INCREMENT, FALSE);
            for (int round = 0; round < 20; ++round) {
                std::vector<uint8_t> buffer(1024);
                // Both descriptor reads use the same buffer. That works because each request is
                // waited for before the next is sent.
                auto device = bustest::Descriptor(USB_DEVICE_DESCRIPTOR_TYPE, &buffer);
                auto configuration = bustest::Descriptor(USB_CONFIGURATION_DESCRIPTOR_TYPE, &buffer);
                std::vector<uint8_t> coding = {0x80, 0x25, 0, 0, 0, 0, 8};
                auto cls = bustest::VendorOrClass(URB_FUNCTION_CLASS_INTERFACE, 0x20, 0, d.interfaces[0], &coding);
                auto vendor = bustest::VendorOrClass(URB_FUNCTION_VENDOR_INTERFACE, 0x44, 0, d.interfaces[0]);
                std::vector<uint8_t> out(64, uint8_t(round));
                // The pipe is looked up inside the loop, after the thread's own selection, since
                // the selection is what makes the handle valid for this child.
                auto bulk = bustest::Bulk(BusPipe(d.bulkOut), &out, false);
                for (UrbBlock *b : {device.get(), configuration.get(), cls.get(), vendor.get(), bulk.get()})
                    if (!NT_SUCCESS(bustest::SendAndWait(d.child, b->urb())->status)) ++d.failures;
                ++d.rounds;
            }
        });
    }
    int reads = 0;
    machine().StartThread("reader", [this, &reads, &drivers] {
        // The pipe handles of the diagnostic function's own selection.
        KeWaitForSingleObject(&drivers[1].selected, Executive, KernelMode, FALSE, nullptr);
        for (int i = 0; i < 16; ++i) {
            std::vector<uint8_t> in(256);
            auto bulk = bustest::Bulk(BusPipe(0x83), &in, true);
            if (NT_SUCCESS(bustest::SendAndWait(diagnostic, bulk->urb())->status)) ++reads;
        }
    });
    // The time limit turns a stalled queue into failed counts below instead of an endless run.
    machine().RunUntil([&] { return drivers[0].rounds == 20 && drivers[1].rounds == 20 && reads == 16; }, 60000);
    for (Driver &d : drivers) {
        EXPECT_EQ(d.rounds, 20);
        EXPECT_EQ(d.failures, 0);
    }
    EXPECT_EQ(reads, 16);
    // 20 rounds of 64 bytes, 1280 on each OUT endpoint: no bulk transfer was lost or sent twice.
    EXPECT_EQ(handset->OutBytes(0x02).size(), 20u * 64);
    EXPECT_EQ(handset->OutBytes(0x03).size(), 20u * 64);
    // Each selection's SET_INTERFACE requests are contiguous.
    std::vector<uint16_t> order;
    auto log = Log(0x01, USB_REQUEST_SET_INTERFACE);
    for (size_t i = setInterfaces; i < log.size(); ++i) order.push_back(log[i].setup.wIndex);
    ASSERT_EQ(order.size(), 4u);
    // Halving the interface number gives the driver: 0 and 1 become 0, 2 and 3 become 1. The order
    // 0, 1, 2, 3 passes, and so does 2, 3, 0, 1, but 0, 2, 1, 3 fails because 0 and 1 differ.
    EXPECT_EQ(order[0] / 2, order[1] / 2);
    EXPECT_EQ(order[2] / 2, order[3] / 2);
}

// Three children's drivers send a random mix of control requests (some
// cancelled, some aborted with the default pipe), descriptor reads and bulk
// transfers while the device now and then keeps its control endpoint
// waiting: every IRP completes exactly once and nothing stalls.
TEST_F(ChildUrbTest, LongRandomRunCompletesEveryRequestOnceWithoutAStall) {
    usb->settings.oneControlRequestAtATime = true;
    // The index is used throughout: child t has its first interface at 2 * t and its bulk OUT
    // endpoint at outPipes[t].
    PDEVICE_OBJECT children[3] = {modem, diagnostic, ChildPdo(kHighSpeed)};
    ASSERT_NE(children[2], nullptr);
    const UCHAR outPipes[3] = {0x02, 0x03, 0x04};
    // A fixed seed, so that the same mix of requests can be run again after a failure.
    std::mt19937 random(4711);
    // The URB, the request and the data stay together until the end of the test, because a request
    // may complete long after the thread has moved on. Each is held by pointer, so the addresses
    // stay the same while the list grows.
    struct Sent {
        std::unique_ptr<UrbBlock> block;
        std::unique_ptr<Request> request;
        std::vector<uint8_t> data;
    };
    std::vector<std::unique_ptr<Sent>> all;
    int finishedThreads = 0;
    for (int t = 0; t < 3; ++t) {
        // Drawn here and not in the thread, so each thread's choices do not depend on the order in
        // which the threads run.
        const unsigned seed = random();
        machine().StartThread("driver", [&, t, seed] {
            std::mt19937 rng(seed);
            for (int i = 0; i < 120; ++i) {
                auto s = std::make_unique<Sent>();
                s->data.assign(64, uint8_t(i));
                // Six kinds, equally likely: vendor, class, configuration descriptor, bulk, vendor
                // with a cancel, and default-pipe abort.
                const int kind = int(rng() % 6);
                // About half of the requests are not waited for, so one child can have several in
                // the queue at once.
                bool wait = rng() % 2 == 0;
                bool cancel = false;
                switch (kind) {
                case 0:
                    s->block = bustest::VendorOrClass(URB_FUNCTION_VENDOR_DEVICE, 0x50, USHORT(i), 0);
                    break;
                case 1:
                    s->block = bustest::VendorOrClass(URB_FUNCTION_CLASS_INTERFACE, 0x22, 3, USHORT(2 * t), &s->data);
                    break;
                case 2:
                    s->block = bustest::Descriptor(USB_CONFIGURATION_DESCRIPTOR_TYPE, &s->data);
                    break;
                case 3:
                    s->block = bustest::Bulk(BusPipe(outPipes[t]), &s->data, false);
                    break;
                case 4:
                    s->block = bustest::VendorOrClass(URB_FUNCTION_VENDOR_DEVICE, 0x51, USHORT(i), 0);
                    // The cancel comes right after the send and may meet the request waiting, on
                    // the device or already complete. Each outcome is accepted, as long as the
                    // request completes once.
                    cancel = true;
                    wait = false;
                    break;
                default:
                    // An abort hits this child's own earlier requests, so requests of the other
                    // kinds may end cancelled as well.
                    s->block = std::make_unique<UrbBlock>(URB_FUNCTION_ABORT_PIPE, sizeof(struct _URB_PIPE_REQUEST));
                    break;
                }
                s->request = bustest::Send(children[t], s->block->urb());
                // The IRP is still valid even if it has completed, because nothing is freed before
                // the threads have finished.
                if (cancel) IoCancelIrp(s->request->irp);
                if (wait) KeWaitForSingleObject(&s->request->done, Executive, KernelMode, FALSE, nullptr);
                all.push_back(std::move(s));
            }
            ++finishedThreads;
        });
    }
    // The device keeps its control endpoint waiting now and then.
    std::function<void()> toggle = [&] {
        // A hold ends at the next call, and a free endpoint is held one time in three. Requests
        // thus pile up for a while and then drain.
        if (handset->Holding(0))
            handset->Release(0);
        else if (random() % 3 == 0)
            handset->Hold(0);
        // Stops scheduling itself once the threads are done.
        if (finishedThreads < 3) machine().At(3 * sim::kMillisecond, toggle);
    };
    machine().At(sim::kMillisecond, toggle);
    machine().RunUntil([&] { return finishedThreads == 3; }, 600000);
    // A hold may still be in force when the last thread finishes, and the control requests behind
    // it could not end.
    if (handset->Holding(0)) handset->Release(0);
    machine().RunFor(100);
    EXPECT_EQ(finishedThreads, 3);
    // Three threads with 120 requests each.
    ASSERT_EQ(all.size(), 360u);
    size_t cancelled = 0;
    for (auto &s : all) {
        EXPECT_EQ(s->request->completions, 1);
        if (s->request->status == STATUS_CANCELLED) ++cancelled;
        Free(*s->request);
    }
    // Makes sure that the mix really reached the cancel paths. A run without a single cancelled
    // request would prove less.
    EXPECT_GT(cancelled, 0u);
    // With every request complete, nothing may be left waiting and no request may still count as
    // current, or the next control request would wait for ever.
    EXPECT_EQ(Context()->UrbQueue.Count, 0);
    EXPECT_EQ(Context()->UrbQueue.Current, nullptr);
}

// Based on UrbTest and not on ChildUrbTest, because these tests set up the device, the driver key
// or a function driver before the handset is plugged.
class OwnDeviceUrbTest : public UrbTest {
protected:
    // The handset with a function-driver stand-in on every child, its
    // modem child's device open through `app`, so the child outlives a
    // surprise removal.
    void PlugWithModemOpen(sim::test::App &app, sim::test::App::Handle *h) {
        const std::u16string ids = u"USB\\Vid_1234&Pid_47b0&";
        // Installed before the plug, so each child finds its driver as soon as it appears.
        InstallFunctionDriver({ids + u"Mi_00", ids + u"Mi_02", ids + u"Mi_04", ids + u"Mi_06&Link_00&Mode_01&Os_NT"});
        PlugHandset();
        ASSERT_TRUE(Started());
        // An ASSERT leaves only this helper, not the test that called it, so callers check
        // HasFatalFailure() before they go on.
        ASSERT_EQ(app.Open("\\Device\\tx47fn0", h), STATUS_SUCCESS);
    }
};

// A device descriptor claiming more than 18 bytes: the child gets the 18
// bytes of the record, not bLength bytes read past it.
TEST_F(OwnDeviceUrbTest, ALongerBLengthFromTheDeviceStillGivesEighteenBytes) {
    handset = std::make_shared<HandsetModel>();
    sim::usb::Bytes device = handset->DeviceDescriptor();
    // Byte 0 is bLength. The descriptor is really extended to 32 bytes, so the device delivers as
    // much as it claims.
    device[0] = 32;
    device.resize(32, 0);
    // Has to come before the plug, since the bus driver reads the descriptor while it starts.
    handset->SetDeviceDescriptor(device);
    Plug(handset, true);
    ASSERT_TRUE(Started());
    std::vector<uint8_t> buffer(64, 0xEE);
    auto get = bustest::Descriptor(USB_DEVICE_DESCRIPTOR_TYPE, &buffer);
    auto r = Call(ChildPdo(kModem), get->urb());
    EXPECT_EQ(r->status, STATUS_SUCCESS);
    EXPECT_EQ(get->urb()->UrbControlDescriptorRequest.TransferBufferLength, 18u);
    EXPECT_EQ(buffer[17], 1);
    // Still the filling, so not even the zeros that follow the 18 bytes on the device were copied.
    EXPECT_EQ(buffer[18], 0xEE);
    Free(*r);
}

// The scenario marks the diagnostic function as MTP: its class requests are
// steered to its own interface, whatever index the driver used; another
// function's index is left alone.
TEST_F(OwnDeviceUrbTest, ClassRequestsOfAnMtpFunctionGoToItsInterface) {
    // Written before the plug, because the value has to be in the driver key when the bus driver's
    // AddDevice runs.
    PresetString("Scenarios\\Scenario_0\\ifc_02\\HardwareIdList", "USB\\MS_COMP_MTP&Vorn$,$,");
    PlugHandset();
    ASSERT_TRUE(Started());
    PDEVICE_OBJECT mtp = nullptr;
    for (sim::DevNode *c : Children())
        if (FunctionOf(c->pdo)->IsMtp) mtp = c->pdo;
    ASSERT_NE(mtp, nullptr);
    // The function begins at interface 2, and that is the index its class requests must end up
    // with.
    EXPECT_EQ(FunctionOf(mtp)->InterfaceNode->bInterfaceNumber, 2u);
    struct Row {
        PDEVICE_OBJECT child;
        USHORT index;
        USHORT reaches;
    };
    // The first three rows send 0, 2 and 7 on the MTP child, and each must arrive with 2. The last
    // sends 5 on the modem child, which has only interfaces 0 and 1, and it still arrives as 5.
    for (const Row &row : {Row{mtp, 0, 2}, Row{mtp, 2, 2}, Row{mtp, 7, 2}, Row{ChildPdo(kModem), 5, 5}}) {
        auto cls = bustest::VendorOrClass(URB_FUNCTION_CLASS_INTERFACE, 0x66, 0, row.index);
        auto r = Call(row.child, cls->urb());
        EXPECT_EQ(r->status, STATUS_SUCCESS);
        // The log grows from row to row, so the last entry is the one this request made.
        EXPECT_EQ(Log(0x21, 0x66).back().setup.wIndex, row.reaches) << row.index;
        Free(*r);
    }
}

// A surprise-removed child whose handle stays open outlives the bus device
// as an orphan: it has no queue to wait in, so its URBs are refused.
TEST_F(OwnDeviceUrbTest, AnOrphansUrbsAreRefused) {
    sim::test::App app(machine());
    sim::test::App::Handle h = 0;
    PlugWithModemOpen(app, &h);
    if (HasFatalFailure()) return;
    // Looked up while the child is still listed. The open handle keeps the device object alive, so
    // the pointer can be used after the unplug.
    PDEVICE_OBJECT orphan = ChildPdo(kModem);
    usb->Unplug(port);
    machine().RunUntilIdle();
    PDEVICE_OBJECT bus = Fdo();
    // The open handle on the child also holds back the removal of the bus device, which is why it
    // still exists here and the test has to send the remove itself.
    ASSERT_NE(bus, nullptr);
    // Armed before the remove is sent: the filter completes it there, so the stack below the bus
    // device is not taken down with it.
    bustest::HoldNextRemoveAtFilter();
    // With the child's handle still open, the bus device goes away and leaves the child behind.
    pnp->RunOnPnpThread([&] {
        sim::test::App pnpSide(machine());
        pnpSide.SendIrp(bus, IRP_MJ_PNP, IRP_MN_REMOVE_DEVICE);
    });
    machine().RunUntilIdle();
    // Confirms that the child was marked as left behind. Without this the refusals below could
    // have another cause.
    ASSERT_TRUE(VORNUSB_ExtensionOf(orphan)->Missing);
    auto vendor = bustest::VendorOrClass(URB_FUNCTION_VENDOR_DEVICE, 0x50, 0, 0);
    auto r = Call(orphan, vendor->urb());
    EXPECT_EQ(r->status, STATUS_DELETE_PENDING);
    EXPECT_EQ(r->UrbStatus(), USBD_STATUS_DEVICE_GONE);
    Free(*r);
    // While the bus device exists, function 0x2A is passed down, as the filter table shows. An
    // orphan has nothing to pass it to, so it is refused, with another status than the vendor
    // request above.
    auto malformed = std::make_unique<UrbBlock>(0x2A, 136);
    r = Call(orphan, malformed->urb());
    EXPECT_EQ(r->status, STATUS_INVALID_PARAMETER);
    Free(*r);
    // Closed only after the last request, since the handle is what keeps the orphan alive.
    EXPECT_EQ(app.Close(h), STATUS_SUCCESS);
    machine().RunUntilIdle();
}

// Pulled out while one child's control request was on the wire and another
// waited behind it: once the bus device was told the device is gone, the
// waiting request and a child's late pipe reset end with STATUS_DELETE_PENDING
// instead of reaching the gone device.
TEST_F(OwnDeviceUrbTest, NothingMoreReachesTheDeviceAfterTheBusIsToldItIsGone) {
    sim::test::App app(machine());
    sim::test::App::Handle h = 0;
    PlugWithModemOpen(app, &h);
    if (HasFatalFailure()) return;
    PDEVICE_OBJECT modem = ChildPdo(kModem);
    auto first = bustest::VendorOrClass(URB_FUNCTION_VENDOR_DEVICE, 0x50, 0, 0);
    auto second = bustest::VendorOrClass(URB_FUNCTION_VENDOR_DEVICE, 0x51, 0, 0);
    // Sent straight from the test without waiting. The machine does not run between the two calls,
    // so the second request finds the first one still on the device.
    auto onTheWire = bustest::Send(modem, first->urb());
    auto waiting = bustest::Send(modem, second->urb());
    // The first one's answer is still on its way when the device goes.
    usb->Unplug(port);
    machine().RunUntilIdle();
    // The flag the refusals depend on. It must be set before the results below mean anything.
    ASSERT_TRUE(VORNUSB_ExtensionOf(Fdo())->Gone);
    machine().RunFor(10);
    // Its status is left open, as the answer and the unplug compete. It only has to complete once.
    EXPECT_EQ(onTheWire->completions, 1);
    ASSERT_EQ(waiting->completions, 1);
    EXPECT_EQ(waiting->status, STATUS_DELETE_PENDING);
    EXPECT_EQ(waiting->UrbStatus(), USBD_STATUS_DEVICE_GONE);
    EXPECT_TRUE(Log(0x40, 0x51).empty()) << "the waiting request reached the device";
    // A reset with a stall clear sends a control request to the device, so it too must be stopped
    // once the device is gone, although it carries a valid pipe handle.
    UrbBlock reset(URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL, sizeof(struct _URB_PIPE_REQUEST));
    reset.urb()->UrbPipeRequest.PipeHandle = BusPipe(0x02);
    auto late = Call(modem, reset.urb());
    EXPECT_EQ(late->status, STATUS_DELETE_PENDING);
    EXPECT_EQ(late->UrbStatus(), USBD_STATUS_DEVICE_GONE);
    for (Request *r : {onTheWire.get(), waiting.get(), late.get()}) Free(*r);
    // The handle kept the child in place for the late reset. Closing it lets the removal finish in
    // the run that follows.
    EXPECT_EQ(app.Close(h), STATUS_SUCCESS);
    machine().RunUntilIdle();
}

}  // namespace
