// The USB request core against the simulated USB stack: time-outs, the two
// ways a timed request can end, stall recovery, early failures, deferral
// from DISPATCH_LEVEL and the port status, each with the in-flight count
// back to 0 and every request freed once.
#include <cstring>

#include "framework/pnp/disconnect_check.h"
#include "tests/framework/usb/usb_function_test.h"

namespace fwusb {
namespace {

using sim::usb::ControlMatch;
using sim::usb::Reply;

constexpr UCHAR kVendorRequest = 0x42;
const ControlMatch kVendor(0xC0, kVendorRequest);
// CLEAR_FEATURE(ENDPOINT_HALT) to endpoint 0x80.
const ControlMatch kClearHaltEp0In(0x02, USB_REQUEST_CLEAR_FEATURE, 0, 0x80);

// A vendor IN request of a few bytes, kept by the test for the request's life.
struct VendorUrb {
    URB urb;
    UCHAR data[8];
    VendorUrb() {
        std::memset(this, 0, sizeof *this);
        UsbBuildVendorRequest(&urb, URB_FUNCTION_VENDOR_DEVICE, sizeof(struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST),
                              USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK, 0, kVendorRequest, 0, 0, data,
                              nullptr, sizeof data, nullptr);
    }
};

class RequestTest : public UsbFunctionTest {
protected:
    void SetUp() override {
        UsbFunctionTest::SetUp();
        scripted = PlugScripted();
    }
    std::shared_ptr<sim::usb::ScriptedDevice> scripted;
};

// ---- time-outs ----

struct TimeoutCase {
    const char *name;
    LONGLONG timeout;  // 100 ns units
    int firesAtMs;     // -1: no timer armed
};

const TimeoutCase kTimeouts[] = {
    {"OneMillisecondIsRaisedToTheFloor", 10000, 50},
    {"ExactlyTheFloor", 500000, 50},
    {"AboveTheFloor", 600000, 60},
    {"TimedFormLength", VORNUSB_TIMED_URB_TIMEOUT, 800},
    {"ZeroArmsNone", 0, -1},
    {"NegativeArmsNone", -10000, -1},
};

class TimeoutTest : public RequestTest, public ::testing::WithParamInterface<TimeoutCase> {};

TEST_P(TimeoutTest, AnUnansweredRequestTimesOutAtTheFloorOrNever) {
    const TimeoutCase &c = GetParam();
    scripted->On(kVendor, Reply::NoAnswer());
    VendorUrb v;
    CallbackRecord r;
    const uint64_t start = machine().NowMs();
    EXPECT_EQ(VORNUSB_SubmitUrbAsync(fdo, &v.urb, RecordCallback, &r, c.timeout), STATUS_PENDING);
    machine().RunFor(2000);
    if (c.firesAtMs < 0) {
        EXPECT_EQ(r.calls, 0) << "no timer may end the request";
        EXPECT_EQ(ext->IoCount, 1);
        usb->settings.unplugged = {STATUS_DEVICE_NOT_CONNECTED, USBD_STATUS_DEVICE_GONE};
        Unplug();
        EXPECT_EQ(r.calls, 1);
        EXPECT_EQ(r.status, STATUS_DEVICE_NOT_CONNECTED);
        return;
    }
    ASSERT_EQ(r.calls, 1);
    EXPECT_EQ(r.status, STATUS_IO_TIMEOUT) << "the cancel is reported as the time-out";
    EXPECT_TRUE(r.fromIrpCompletion);
    EXPECT_EQ(r.atMs - start, uint64_t(c.firesAtMs));
    ExpectQuiet();
}

INSTANTIATE_TEST_SUITE_P(Floor, TimeoutTest, ::testing::ValuesIn(kTimeouts),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(RequestTest, ACancelForAnotherReasonKeepsStatusCancelled) {
    scripted->On(kVendor, Reply::NoAnswer());
    usb->settings.unplugged = {STATUS_CANCELLED, USBD_STATUS_CANCELED};
    VendorUrb v;
    CallbackRecord r;
    VORNUSB_SubmitUrbAsync(fdo, &v.urb, RecordCallback, &r, 100 * sim::kMillisecond);
    machine().RunFor(20);
    Unplug();
    ASSERT_EQ(r.calls, 1);
    EXPECT_EQ(r.status, STATUS_CANCELLED) << "the timer had not fired";
    EXPECT_EQ(machine().TimersQueued(), 0u) << "the completion cancelled the timer";
    EXPECT_EQ(machine().PoolLedger().LiveCount(kIrpTag), 0u);
}

// ---- completion and time-out in both orders ----

struct RaceCase {
    const char *name;
    bool deviceAnswers;
    uint64_t completionLatencyMs;
    NTSTATUS status;
    int doneAtMs;
};

const RaceCase kRaces[] = {
    // The IRP completes first: the completion routine takes the timer off
    // the queue and frees the request.
    {"CompletionBeforeTimer", true, 1, STATUS_SUCCESS, 1},
    // The timer fires first: its DPC cancels the IRP, which completes inside
    // the cancel; the DPC drops the last reference.
    {"TimerBeforeCompletion", false, 1, STATUS_IO_TIMEOUT, 50},
    // The DPC runs while the IRP is already on its way back (no longer
    // cancellable); the completion that follows drops the last reference.
    {"TimerWhileCompletionIsUnderway", true, 60, STATUS_SUCCESS, 60},
};

class RaceTest : public RequestTest, public ::testing::WithParamInterface<RaceCase> {};

TEST_P(RaceTest, TheRequestIsReportedAndFreedExactlyOnce) {
    const RaceCase &c = GetParam();
    usb->settings.completionLatency = c.completionLatencyMs * sim::kMillisecond;
    if (c.deviceAnswers)
        scripted->On(kVendor, Reply::WithData({1, 2, 3}));
    else
        scripted->On(kVendor, Reply::NoAnswer());
    const size_t irpsBefore = machine().PoolLedger().LiveCount(kIrpTag);
    VendorUrb v;
    CallbackRecord r;
    const uint64_t start = machine().NowMs();
    VORNUSB_SubmitUrbAsync(fdo, &v.urb, RecordCallback, &r, 50 * sim::kMillisecond);
    EXPECT_EQ(machine().PoolLedger().LiveCount(kIrpTag), irpsBefore + 1);
    machine().RunFor(500);
    ASSERT_EQ(r.calls, 1);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.atMs - start, uint64_t(c.doneAtMs));
    EXPECT_EQ(r.irql, DISPATCH_LEVEL);
    if (c.status == STATUS_SUCCESS) {
        EXPECT_EQ(v.urb.UrbControlVendorClassRequest.TransferBufferLength, 3u);
    }
    EXPECT_EQ(machine().TimersQueued(), 0u);
    ExpectQuiet();  // a double free is the verifier's to report
}

INSTANTIATE_TEST_SUITE_P(Orders, RaceTest, ::testing::ValuesIn(kRaces),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- stall recovery ----

struct StallCase {
    const char *name;
    Reply reply;
    NTSTATUS irpStatus;  // the stack's status for a transfer the device failed
    bool recovers;
};

const StallCase kStalls[] = {
    {"StallPidRecovers", Reply::Stall(), STATUS_UNSUCCESSFUL, true},
    {"HaltedTransactionErrorRecovers", Reply::Fail(USBD_STATUS_XACT_ERROR), STATUS_UNSUCCESSFUL, true},
    {"StallCodeWithoutHaltedStateRecovers", Reply::Fail(KM_USBD_STATUS(0x80000004)), STATUS_UNSUCCESSFUL, true},
    {"DeviceGoneIsAnsweredAtOnce", Reply::Fail(USBD_STATUS_DEVICE_GONE), STATUS_UNSUCCESSFUL, false},
    {"ErrorWithoutHaltIsAnsweredAtOnce", Reply::Fail(USBD_STATUS_INVALID_PARAMETER), STATUS_UNSUCCESSFUL, false},
    {"WarningIrpStatusIsNotRecovered", Reply::Stall(), STATUS_DEVICE_BUSY, false},
};

class StallTest : public RequestTest, public ::testing::WithParamInterface<StallCase> {};

TEST_P(StallTest, TheWaiterLearnsTheFailureAfterAnyClearHalt) {
    const StallCase &c = GetParam();
    usb->settings.deviceError = c.irpStatus;
    scripted->On(kVendor, c.reply, 1);
    VendorUrb v;
    EXPECT_EQ(VORNUSB_CallUSBD_UnStall(fdo, &v.urb), c.irpStatus);
    EXPECT_EQ(ControlRequests(kClearHaltEp0In), c.recovers ? 1u : 0u);
    ExpectQuiet();
}

INSTANTIATE_TEST_SUITE_P(Statuses, StallTest, ::testing::ValuesIn(kStalls),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(RequestTest, TheWaiterStaysBlockedUntilTheClearHaltIsAnswered) {
    scripted->On(kVendor, Reply::Stall(), 1);
    scripted->On(kClearHaltEp0In, Reply::Nak(), 1);
    VendorUrb v;
    NTSTATUS result = STATUS_PENDING;
    sim::Context *waiter = machine().StartThread("waiter", [&] { result = VORNUSB_CallUSBD_UnStall(fdo, &v.urb); });
    machine().RunFor(300);
    EXPECT_FALSE(machine().Finished(waiter)) << "woken before the halt was cleared";
    EXPECT_EQ(ext->IoCount, 2) << "the recovering form's count and the clear-halt's";
    scripted->Release(0);  // the device answers the clear-halt now
    machine().RunFor(10);
    EXPECT_TRUE(machine().Finished(waiter));
    EXPECT_EQ(result, STATUS_UNSUCCESSFUL);
    EXPECT_EQ(ControlRequests(kClearHaltEp0In), 1u);
    ExpectQuiet();
}

void RecordAndNote(PDEVICE_OBJECT device, PURB urb, PVOID context, PIO_STATUS_BLOCK status, BOOLEAN fromIrp) {
    RecordCallback(device, urb, context, status, fromIrp);
    g.events.push_back("answered");
}

TEST_F(RequestTest, RemovalWaitsForTheRecoveryWorker) {
    // The worker's clear-halt is still unanswered when the device is removed;
    // removal must not finish under it. The device answers 200 ms later.
    scripted->On(kVendor, Reply::Stall(), 1);
    scripted->On(kClearHaltEp0In, Reply::Nak(), 1);
    VendorUrb v;
    CallbackRecord r;
    EXPECT_EQ(VORNUSB_CallUSBD_UnStall_Async_Timed(fdo, &v.urb, RecordAndNote, &r), STATUS_PENDING);
    machine().RunFor(50);
    EXPECT_EQ(r.calls, 0);
    EXPECT_EQ(ext->IoCount, 2) << "the recovering form's count and the clear-halt's";
    machine().At(200 * sim::kMillisecond, [this] { scripted->Release(0); });
    EXPECT_EQ(machine().Get<sim::PnpManager>().RequestRemove(port->Node()), STATUS_SUCCESS);
    machine().RunUntilIdle();
    ASSERT_EQ(r.calls, 1);
    EXPECT_EQ(r.status, STATUS_UNSUCCESSFUL) << "the failure the request had, not the clear-halt's";
    EXPECT_FALSE(r.fromIrpCompletion) << "the timed form always reports FALSE";
    EXPECT_TRUE(r.onWorker);
    EXPECT_EQ(g.events, (std::vector<std::string>{"answered", "REMOVE"}));
    EXPECT_EQ(g.fdo, nullptr);
    EXPECT_EQ(machine().PoolLedger().LiveCount(kIrpTag), 0u);
}

TEST_F(RequestTest, TheTimedFormReportsFalseAlsoOnSuccess) {
    scripted->On(kVendor, Reply::WithData({7}));
    VendorUrb v;
    CallbackRecord r;
    VORNUSB_CallUSBD_UnStall_Async_Timed(fdo, &v.urb, RecordCallback, &r);
    machine().RunFor(10);
    ASSERT_EQ(r.calls, 1);
    EXPECT_EQ(r.status, STATUS_SUCCESS);
    EXPECT_FALSE(r.fromIrpCompletion);
    ExpectQuiet();
}

// ---- early failures ----

TEST_F(RequestTest, AGoneDeviceAnswersDeviceBusyAtOnce) {
    ext->Gone = TRUE;
    const size_t before = model->ControlLog().size();
    VendorUrb v;
    v.urb.UrbHeader.Status = KM_USBD_STATUS(0xC0000011);
    EXPECT_EQ(VORNUSB_CallUSBD(fdo, &v.urb), STATUS_DEVICE_BUSY);
    EXPECT_EQ(v.urb.UrbHeader.Status, 0);
    CallbackRecord r;
    EXPECT_EQ(VORNUSB_SubmitUrbAsync(fdo, &v.urb, RecordCallback, &r, 0), STATUS_DEVICE_BUSY);
    EXPECT_EQ(r.calls, 1);
    EXPECT_EQ(r.status, STATUS_DEVICE_BUSY);
    EXPECT_FALSE(r.fromIrpCompletion);
    EXPECT_EQ(r.urbStatus, 0);
    ULONG portStatus = 0;
    EXPECT_EQ(VORNUSB_GetPortStatus(fdo, &portStatus), STATUS_DEVICE_BUSY);
    EXPECT_EQ(model->ControlLog().size(), before) << "nothing reached the device";
    ext->Gone = FALSE;
    ExpectQuiet();
}

TEST_F(RequestTest, InvalidArgumentsAreRefusedWithoutACallback) {
    CallbackRecord r;
    VendorUrb v;
    EXPECT_EQ(VORNUSB_SubmitUrbAsync(fdo, nullptr, RecordCallback, &r, 0), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(VORNUSB_SubmitUrbAsync(fdo, &v.urb, nullptr, &r, 0), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(VORNUSB_SubmitUrbAsync(nullptr, &v.urb, RecordCallback, &r, 0), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(VORNUSB_CallUSBD(fdo, nullptr), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(VORNUSB_CallUSBD_UnStall(fdo, nullptr), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(r.calls, 0);
    ExpectQuiet();
}

struct ExhaustionCase {
    const char *name;
    uint32_t tag;
    bool timedForm;
};

const ExhaustionCase kExhaustion[] = {
    {"NoIrp", kIrpTag, false},
    {"NoRequestRecordTimed", VORNUSB_TAG_GENERAL, true},
};

class ExhaustionTest : public RequestTest, public ::testing::WithParamInterface<ExhaustionCase> {};

TEST_P(ExhaustionTest, AFailedAllocationIsReportedOnceAndLeavesNothing) {
    const ExhaustionCase &c = GetParam();
    machine().PoolLedger().FailNth(1, c.tag);
    VendorUrb v;
    v.urb.UrbHeader.Status = KM_USBD_STATUS(0xC0000011);
    CallbackRecord r;
    if (c.timedForm)
        EXPECT_EQ(VORNUSB_CallUSBD_UnStall_Async_Timed(fdo, &v.urb, RecordCallback, &r), STATUS_INSUFFICIENT_RESOURCES);
    else
        EXPECT_EQ(VORNUSB_SubmitUrbAsync(fdo, &v.urb, RecordCallback, &r, 0), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(r.calls, 1);
    EXPECT_EQ(r.status, STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_FALSE(r.fromIrpCompletion);
    EXPECT_EQ(v.urb.UrbHeader.Status, 0);
    ExpectQuiet();
}

INSTANTIATE_TEST_SUITE_P(Pool, ExhaustionTest, ::testing::ValuesIn(kExhaustion),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- IRQL ----

TEST_F(RequestTest, ASubmissionFromDispatchLevelIsSentFromAWorker) {
    UCHAR buffer[18] = {};
    URB urb;
    UsbBuildGetDescriptorRequest(&urb, sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST), USB_DEVICE_DESCRIPTOR_TYPE, 0, 0,
                                 buffer, nullptr, sizeof buffer, nullptr);
    CallbackRecord r;
    const size_t before = model->ControlLog().size();
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    EXPECT_EQ(VORNUSB_SubmitUrbAsync(fdo, &urb, RecordCallback, &r, 0), STATUS_PENDING);
    EXPECT_EQ(ext->IoCount, 1) << "counted from the deferral on";
    KeLowerIrql(old);
    EXPECT_EQ(model->ControlLog().size(), before) << "nothing is sent before the worker runs";
    machine().RunFor(10);
    ASSERT_EQ(r.calls, 1);
    EXPECT_EQ(r.status, STATUS_SUCCESS);
    EXPECT_TRUE(r.fromIrpCompletion);
    EXPECT_EQ(urb.UrbControlDescriptorRequest.TransferBufferLength, 18u);
    EXPECT_EQ(buffer[1], USB_DEVICE_DESCRIPTOR_TYPE);
    ExpectQuiet();
}

TEST_F(RequestTest, ADeferredSubmissionToAGoneDeviceFailsInTheWorker) {
    VendorUrb v;
    CallbackRecord r;
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    EXPECT_EQ(VORNUSB_SubmitUrbAsync(fdo, &v.urb, RecordCallback, &r, 0), STATUS_PENDING);
    ext->Gone = TRUE;
    KeLowerIrql(old);
    machine().RunFor(10);
    ASSERT_EQ(r.calls, 1);
    EXPECT_EQ(r.status, STATUS_DEVICE_BUSY);
    EXPECT_FALSE(r.fromIrpCompletion);
    EXPECT_TRUE(r.onWorker);
    EXPECT_EQ(r.irql, PASSIVE_LEVEL);
    ext->Gone = FALSE;
    ExpectQuiet();
}

TEST_F(RequestTest, SynchronousFormsAbovePassiveLevelSubmitNothing) {
    const size_t before = model->ControlLog().size();
    const size_t poolBefore = machine().PoolLedger().Live().size();
    VendorUrb v;
    ULONG portStatus = 0xFF;
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    EXPECT_EQ(VORNUSB_CallUSBD(fdo, &v.urb), STATUS_NONCONTINUABLE_EXCEPTION);
    EXPECT_EQ(VORNUSB_CallUSBD_UnStall(fdo, &v.urb), STATUS_NONCONTINUABLE_EXCEPTION);
    EXPECT_EQ(VORNUSB_GetPortStatus(fdo, &portStatus), STATUS_NONCONTINUABLE_EXCEPTION);
    EXPECT_EQ(ext->IoCount, 0);
    KeLowerIrql(old);
    machine().RunFor(100);
    EXPECT_EQ(model->ControlLog().size(), before) << "a refused request still reached the device";
    EXPECT_EQ(machine().PoolLedger().Live().size(), poolBefore);
    EXPECT_EQ(portStatus, 0xFFu);
    ExpectQuiet();
}

// ---- port status and the clear-halt ----

TEST_F(RequestTest, PortStatusOfAConnectedEnabledPortIsThree) {
    ULONG portStatus = 0;
    EXPECT_EQ(VORNUSB_GetPortStatus(fdo, &portStatus), STATUS_SUCCESS);
    EXPECT_EQ(portStatus, ULONG(USBD_PORT_ENABLED | USBD_PORT_CONNECTED));
    EXPECT_EQ(VORNUSB_GetPortStatus(fdo, nullptr), STATUS_INVALID_PARAMETER);
    ExpectQuiet();
}

// The disconnect check asks the port: a connected port tells the function
// layer nothing.
int disconnectHookCalls = 0;
void CountDisconnect(VORNUSB_DEVICE_EXTENSION *) { ++disconnectHookCalls; }

TEST_F(RequestTest, TheDisconnectCheckLeavesAConnectedDeviceAlone) {
    disconnectHookCalls = 0;
    ext->DisconnectHook = CountDisconnect;
    VORNUSB_CheckDisconnected(ext);
    EXPECT_EQ(disconnectHookCalls, 0);
    EXPECT_FALSE(ext->DisconnectReported);
    ext->DisconnectHook = nullptr;
    ExpectQuiet();
}

TEST_F(RequestTest, UnStallEndpointClearsTheHaltOfEndpoint0x80) {
    EXPECT_EQ(VORNUSB_UnStallEndpoint(fdo), STATUS_SUCCESS);
    EXPECT_EQ(ControlRequests(kClearHaltEp0In), 1u);
    ExpectQuiet();
}

TEST_F(RequestTest, CallUsbdUsesTheDeviceTimeout) {
    ext->UrbTimeout = 10000;  // 1 ms, raised to the floor
    scripted->On(kVendor, Reply::NoAnswer());
    VendorUrb v;
    const uint64_t start = machine().NowMs();
    EXPECT_EQ(VORNUSB_CallUSBD(fdo, &v.urb), STATUS_IO_TIMEOUT);
    EXPECT_EQ(machine().NowMs() - start, 50u);
    ExpectQuiet();
}

}  // namespace
}  // namespace fwusb
