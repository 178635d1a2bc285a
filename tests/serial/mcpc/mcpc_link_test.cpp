// The MCPC link requests against the modem model's MCPC interface: the
// outcomes of one request by how the device (or the stack below) treats
// it, the link state it leaves, one request at a time, the release, and
// the requests the start, open and power paths make.
#include "tests/serial/mcpc/mcpc_fixture.h"

#include "tests/framework/support/test_filter.h"

namespace mcpctest {
namespace {

using cdctest::initKnobs;
using sim::usb::McpcBehaviour;

constexpr uint8_t kSetLink = 0x62, kTake = 0x60, kRelease = 0x63;

// Values in `more` follow the link and mode, so a case can add settings without repeating these
// two.
std::vector<Value> LinkOneModeThree(std::vector<Value> more = {}) {
    std::vector<Value> v = {Dword("MCPCOperationalLink", 1), Dword("MCPCOperationalMode", 3)};
    v.insert(v.end(), more.begin(), more.end());
    return v;
}

// ---- one request and its outcome ----

struct TakeCase {
    const char *name;
    McpcBehaviour behaviour;
    // Time the device holds back its confirmation; it matters only to the Confirm behaviour.
    uint64_t answerDelayMs;
    bool busyBelow;  // the stack below refuses it, as the bus driver does out of turn
    NTSTATUS outcome;
    // When true the function must end with LinkGranted 1 and GrantedLink 3, otherwise with both at
    // 0.
    bool granted;
    bool reachesDevice;
    // Tells a stall from a busy device, as both end in STATUS_UNSUCCESSFUL.
    bool clearsHalt;
    uint64_t atLeastMs;  // virtual time the call takes at least
};

void PrintTo(const TakeCase &c, std::ostream *os) { *os << c.name; }

class McpcTakeTest : public McpcTest, public ::testing::WithParamInterface<TakeCase> {};

TEST_P(McpcTakeTest, Outcome) {
    const TakeCase &c = GetParam();
    PlugMcpc(LinkOneModeThree());
    ASSERT_TRUE(Started());
    // Drops the set-link request of the start, so the count below covers the take request alone.
    NewRequests();
    Device().Script(kTake, c.behaviour);
    Device().SetAnswerDelay(c.answerDelayMs);
    // Set only after the plug, so the start's own set-link request is not refused.
    if (c.busyBelow)
        below = [](PDEVICE_OBJECT filter, PIRP irp) {
            if (!IsMcpcRequest(irp)) return fwtest::FilterPassDown(filter, irp);
            // The request is completed here and never passed down, which is why the device sees
            // nothing in this case.
            irp->IoStatus.Status = STATUS_DEVICE_BUSY;
            IoCompleteRequest(irp, IO_NO_INCREMENT);
            return STATUS_DEVICE_BUSY;
        };
    // Taken as a baseline because the check below is on growth, not on an absolute count.
    const size_t halts = ClearHalts();
    const uint64_t start = machine().Now();
    EXPECT_EQ(VORNCDC_SetMcpcMode(Function(), 3), c.outcome);
    // The clock is virtual and only a lower bound is checked: an answer delayed by 40 ms must hold
    // the call for at least 40 ms.
    EXPECT_GE(machine().Now() - start, c.atLeastMs * sim::kMillisecond);
    EXPECT_EQ(Function()->LinkGranted, c.granted ? 1 : 0);
    EXPECT_EQ(Function()->GrantedLink, c.granted ? 3 : 0);
    EXPECT_EQ(NewRequests().size(), c.reachesDevice ? 1u : 0u);
    EXPECT_EQ(ClearHalts() > halts, c.clearsHalt);
    EXPECT_EQ(Function()->StartCount, 0) << "processing runs only around the request";
}

// The answer has one second to arrive. A delay of 40 ms is waited out and succeeds, while 1500 ms
// ends in the same time-out as no answer at all, with nothing granted. A refusal from below comes
// back with its own status, unlike a busy or stalled device, which gives STATUS_UNSUCCESSFUL.
INSTANTIATE_TEST_SUITE_P(
    Table, McpcTakeTest,
    ::testing::Values(
        // The confirmation is on the interrupt pipe before the request's own completion.
        TakeCase{"answered_before_completion", McpcBehaviour::Confirm, 0, false, STATUS_SUCCESS, true, true, false, 0},
        TakeCase{"answered_after_completion", McpcBehaviour::Confirm, 40, false, STATUS_SUCCESS, true, true, false, 40},
        TakeCase{"no_answer", McpcBehaviour::NoAnswer, 0, false, STATUS_IO_TIMEOUT, false, true, false, 1000},
        TakeCase{"answer_after_a_second", McpcBehaviour::Confirm, 1500, false, STATUS_IO_TIMEOUT, false, true, false,
                 1000},
        TakeCase{"stalled", McpcBehaviour::Stall, 0, false, STATUS_UNSUCCESSFUL, false, true, true, 0},
        TakeCase{"device_busy", McpcBehaviour::Busy, 0, false, STATUS_UNSUCCESSFUL, false, true, false, 0},
        TakeCase{"busy_from_below", McpcBehaviour::Confirm, 0, true, STATUS_DEVICE_BUSY, false, false, false, 0}),
    [](const auto &info) { return std::string(info.param.name); });

// LinkGranted records that the last take was confirmed and GrantedLink holds the mode it carried,
// so a confirmed take of mode 0 leaves 1 and 0. Code that asks whether a mode is held can't go by
// LinkGranted alone.
TEST_F(McpcTest, GivingTheModeUpLeavesTheGrantedLinkAtZero) {
    PlugMcpc(LinkOneModeThree());
    ASSERT_EQ(VORNCDC_SetMcpcMode(Function(), 3), STATUS_SUCCESS);
    ASSERT_EQ(Function()->GrantedLink, 3);
    EXPECT_EQ(VORNCDC_SetMcpcMode(Function(), 0), STATUS_SUCCESS);
    EXPECT_EQ(Function()->LinkGranted, 1);
    EXPECT_EQ(Function()->GrantedLink, 0);
}

// The answer timer has fired (1 s) before the submission completes
// successfully (the stack took longer than the request's 800 ms time-out to
// complete it): the request stays timed out.
TEST_F(McpcTest, ACompletionAfterTheAnswerTimerKeepsTheTimeOut) {
    PlugMcpc(LinkOneModeThree());
    Device().Script(kTake, McpcBehaviour::NoAnswer);
    // Raised after the plug so that the start is not slowed, and put back below before the
    // tear-down.
    usb->settings.completionLatency = 1200 * sim::kMillisecond;
    EXPECT_EQ(VORNCDC_SetMcpcMode(Function(), 3), STATUS_IO_TIMEOUT);
    usb->settings.completionLatency = sim::kMillisecond;
    EXPECT_EQ(Function()->LinkGranted, 0);
}

// All three requests await the same notification: a second request while
// the first awaits its answer is not sent.
TEST_F(McpcTest, ARequestWhileAnotherAwaitsItsAnswerIsNotSent) {
    PlugMcpc(LinkOneModeThree());
    VORNCDC_FUNCTION *f = Function();
    NewRequests();
    Device().Script(kTake, McpcBehaviour::NoAnswer);
    // The send functions are called directly here, so the test starts notification processing
    // itself and must balance it with the stop at the end.
    ASSERT_EQ(VORNCDC_StartNotificationProcessing(f), STATUS_SUCCESS);
    VORNCDC_MCPC_WAIT first, second;
    KeInitializeEvent(&first.Event, NotificationEvent, FALSE);
    KeInitializeEvent(&second.Event, NotificationEvent, FALSE);
    VORNCDC_SendMcpcTakeRequest(f, 3, &first);
    const UCHAR data[2] = {0x02, 0x03};
    // The refusal shows in two places with different codes: the call returns STATUS_DEVICE_BUSY,
    // while the wait record is signalled at once with STATUS_UNSUCCESSFUL.
    EXPECT_EQ(VORNCDC_SendMcpcLinkRequest(f, 1, sizeof data, data, &second), STATUS_DEVICE_BUSY);
    ASSERT_NE(KeReadStateEvent(&second.Event), 0);
    EXPECT_EQ(second.Status, STATUS_UNSUCCESSFUL);
    // Runs past the one-second answer timer, which ends the first request; the refused second one
    // must not have disturbed it.
    machine().RunFor(1100);
    ASSERT_NE(KeReadStateEvent(&first.Event), 0);
    EXPECT_EQ(first.Status, STATUS_IO_TIMEOUT);
    EXPECT_EQ(NewRequests(), (std::vector<Seen>{{kTake, 3, {}}}));
    EXPECT_EQ(VORNCDC_StopNotificationProcessingExGen(f), STATUS_SUCCESS);
}

TEST_F(McpcTest, ADataStageLongerThanTheRecordIsRefused) {
    PlugMcpc();
    VORNCDC_MCPC_WAIT wait;
    KeInitializeEvent(&wait.Event, NotificationEvent, FALSE);
    // One byte over the limit, the smallest size that has to be refused.
    std::vector<UCHAR> data(VORNCDC_MCPC_DATA_SIZE + 1, 2);
    NewRequests();
    EXPECT_EQ(VORNCDC_SendMcpcLinkRequest(Function(), 1, ULONG(data.size()), data.data(), &wait),
              STATUS_INVALID_PARAMETER);
    // The event is set on a refusal too, so a caller that waits on it regardless of the return
    // value doesn't hang.
    EXPECT_NE(KeReadStateEvent(&wait.Event), 0);
    EXPECT_EQ(wait.Status, STATUS_INVALID_PARAMETER);
    EXPECT_TRUE(NewRequests().empty());
}

// A stalled request is answered only after the halt was cleared, from a
// work item that keeps the device referenced: a removal meanwhile waits
// for it.
TEST_F(McpcTest, TheHaltClearingHoldsTheDevice) {
    PlugMcpc();
    VORNCDC_FUNCTION *f = Function();
    Device().Script(kTake, McpcBehaviour::Stall);
    // The clear-halt never ends while the device is there.
    acm->InjectControl(kHaltClearing, sim::usb::Reply::NoAnswer());
    ASSERT_EQ(VORNCDC_StartNotificationProcessing(f), STATUS_SUCCESS);
    // Lets the start of processing settle, so the reference count taken next is a steady baseline.
    machine().RunFor(20);
    const LONG_PTR idle = References();
    VORNCDC_MCPC_WAIT wait;
    KeInitializeEvent(&wait.Event, NotificationEvent, FALSE);
    VORNCDC_SendMcpcTakeRequest(f, 3, &wait);
    // Long enough for the stall and the clear-halt to go out, yet well short of the one-second
    // answer timer, so the event is still unset because of the pending clear-halt.
    machine().RunFor(50);
    EXPECT_EQ(ClearHalts(), 1u);
    EXPECT_GT(References(), idle);
    EXPECT_EQ(KeReadStateEvent(&wait.Event), 0);
    // Removal ends the clear-halt that never answers. The work item can then finish and signal the
    // waiter, and the test asks only for some failure status.
    usb->Unplug(port);
    machine().RunUntilIdle();
    EXPECT_NE(KeReadStateEvent(&wait.Event), 0);
    EXPECT_FALSE(NT_SUCCESS(wait.Status));
}

// ---- the release ----

struct ReleaseCase {
    const char *name;
    // Decides whether LinkActive is set when the release is called, and so whether there is
    // anything to release.
    McpcBehaviour setLink;  // at start
    McpcBehaviour release;
    NTSTATUS outcome;
    // Whether the release request reaches the device; the link fields must be cleared either way.
    bool sent;
};

void PrintTo(const ReleaseCase &c, std::ostream *os) { *os << c.name; }

class McpcReleaseTest : public McpcTest, public ::testing::WithParamInterface<ReleaseCase> {};

TEST_P(McpcReleaseTest, ClearsTheLink) {
    const ReleaseCase &c = GetParam();
    initKnobs.starts = 1;  // as the modem's init hook starts processing
    // Scripted through PlugMcpc because the set-link request goes out during the start, before the
    // test could reach the responder.
    PlugMcpc(LinkOneModeThree(), [&](sim::usb::McpcResponder &d) {
        d.Script(kSetLink, c.setLink);
        d.Script(kRelease, c.release);
    });
    VORNCDC_FUNCTION *f = Function();
    ASSERT_EQ(f->StartCount, 1);
    // Takes a mode first so that LinkGranted and GrantedLink are nonzero and their clearing is
    // really tested. With the link inactive there is nothing to take.
    if (f->LinkActive) {
        ASSERT_EQ(VORNCDC_SetMcpcMode(f, 3), STATUS_SUCCESS);
    }
    NewRequests();
    EXPECT_EQ(VORNCDC_ReleaseMcpcLink(f), c.outcome);
    // The value is the link number, 1 from LinkOneModeThree, and the request has no data stage.
    const std::vector<Seen> sent = {{kRelease, 1, {}}};
    EXPECT_EQ(NewRequests(), c.sent ? sent : std::vector<Seen>());
    EXPECT_EQ(f->LinkActive, 0);
    EXPECT_EQ(f->LinkGranted, 0);
    EXPECT_EQ(f->GrantedLink, 0);
    EXPECT_EQ(f->StartCount, 0) << "the release stops notification processing";
}

// A release that times out reports it but still clears the local state. With no active link the
// call succeeds without a request, and the processing started by the init hook is stopped all the
// same.
INSTANTIATE_TEST_SUITE_P(
    Table, McpcReleaseTest,
    ::testing::Values(ReleaseCase{"answered", McpcBehaviour::Confirm, McpcBehaviour::Confirm, STATUS_SUCCESS, true},
                      ReleaseCase{"unanswered", McpcBehaviour::Confirm, McpcBehaviour::NoAnswer, STATUS_IO_TIMEOUT,
                                  true},
                      // An unanswered set-link never made the link active.
                      ReleaseCase{"link_inactive", McpcBehaviour::NoAnswer, McpcBehaviour::Confirm, STATUS_SUCCESS,
                                  false}),
    [](const auto &info) { return std::string(info.param.name); });

// ---- the start, open and power paths ----

struct StartCase {
    const char *name;
    std::vector<Value> values;
    // Also the StartCount expected afterwards: any start the link set-up makes for its own answer
    // has to be balanced by a stop.
    int initStarts;  // notification starts of the init hook
    ULONG notificationControl;
};

void PrintTo(const StartCase &c, std::ostream *os) { *os << c.name; }

class McpcStartTest : public McpcTest, public ::testing::WithParamInterface<StartCase> {};

// With open/close notification control processing is not running at start;
// the set-up still has its data stage and reads its answer.
TEST_P(McpcStartTest, SetsTheLink) {
    const StartCase &c = GetParam();
    initKnobs.starts = c.initStarts;
    PlugMcpc(LinkOneModeThree(c.values));
    ASSERT_TRUE(Started());
    VORNCDC_FUNCTION *f = Function();
    // The link number travels as the request value and the mode as the second data byte, here 1
    // and 3.
    EXPECT_EQ(Requests(), (std::vector<Seen>{{kSetLink, 1, {0x02, 0x03}}}));
    EXPECT_EQ(f->LinkActive, 1);
    EXPECT_EQ(f->ActiveLink, 1);
    EXPECT_EQ(f->OperationalLink, 1);
    EXPECT_EQ(f->OperationalMode, 3);
    EXPECT_EQ(Serial()->EnableOpenCloseNotificationControl, c.notificationControl);
    EXPECT_EQ(f->StartCount, c.initStarts) << "processing left as the protocol had it";
    EXPECT_TRUE(Device().LinkSet());
}

// The last case shows that configuring selective suspend turns open/close notification control on
// without its own value being set.
INSTANTIATE_TEST_SUITE_P(
    Table, McpcStartTest,
    ::testing::Values(StartCase{"processing_from_start", {}, 1, 0},
                      StartCase{"open_close_notification_control", {Dword("EnableOpenCloseNotificationControl", 1)}, 0, 1},
                      StartCase{"selective_suspend_configured", {Dword("EnableSelectiveSuspend", 1)}, 0, 1}),
    [](const auto &info) { return std::string(info.param.name); });

// With neither value configured the set-link is still sent, with value 0 and a mode byte of 0.
TEST_F(McpcTest, TheDefaultsSetLinkZeroModeZero) {
    PlugMcpc();
    EXPECT_EQ(Requests(), (std::vector<Seen>{{kSetLink, 0, {0x02, 0x00}}}));
}

TEST_F(McpcTest, AnAcmFunctionSendsNothing) {
    settings.mcpc.enabled = false;
    PlugAcm(settings);
    ASSERT_TRUE(Started());
    // 0x41 is the request type of a host-to-device vendor request to an interface, so this catches
    // other vendor requests besides the three MCPC ones.
    EXPECT_TRUE(acm->ControlLogFor(sim::usb::ControlMatch(0x41)).empty());
    EXPECT_EQ(VORNCDC_McpcFunctionOf(fdo), nullptr);
}

struct OpenCase {
    const char *name;
    ULONG delay;  // DelaySetLinkUntilOpen
    // NewRequests empties its view at each step, so every list holds only what that step caused.
    std::vector<std::vector<Seen>> perStep;  // after start, first open, reopen
};

void PrintTo(const OpenCase &c, std::ostream *os) { *os << c.name; }

class McpcOpenTest : public McpcTest, public ::testing::WithParamInterface<OpenCase> {};

TEST_P(McpcOpenTest, SetsTheLinkOnce) {
    const OpenCase &c = GetParam();
    UseSerialDispatch();
    PlugMcpc(LinkOneModeThree({Dword("DelaySetLinkUntilOpen", c.delay)}));
    ASSERT_TRUE(Started());
    EXPECT_EQ(NewRequests(), c.perStep[0]) << "start";
    sim::test::App::Handle h = Open();
    ASSERT_NE(h, 0u);
    EXPECT_EQ(NewRequests(), c.perStep[1]) << "first open";
    EXPECT_EQ(Function()->LinkActive, 1);
    // Closing leaves the link active, which is why the next open has nothing to send.
    Close(h);
    h = Open();
    ASSERT_NE(h, 0u);
    EXPECT_EQ(NewRequests(), c.perStep[2]) << "open again, the link still active";
    Close(h);
}

const std::vector<Seen> kSetLinkOneThree = {{kSetLink, 1, {0x02, 0x03}}};

// The same single set-link request moves from the start to the first open when the delay is on;
// neither case repeats it on the reopen.
INSTANTIATE_TEST_SUITE_P(Table, McpcOpenTest,
                         ::testing::Values(OpenCase{"at_start", 0, {kSetLinkOneThree, {}, {}}},
                                           OpenCase{"delayed_until_open", 1, {{}, kSetLinkOneThree, {}}}),
                         [](const auto &info) { return std::string(info.param.name); });

struct PowerCase {
    const char *name;
    bool open;
    std::vector<Value> values;
    // Requests expected between the start of the sleep and the system going idle, in order.
    std::vector<Seen> asleep;
    std::vector<Seen> awake;
};

void PrintTo(const PowerCase &c, std::ostream *os) { *os << c.name; }

class McpcPowerTest : public McpcTest, public ::testing::WithParamInterface<PowerCase> {};

TEST_P(McpcPowerTest, RequestsAtSleepAndWake) {
    const PowerCase &c = GetParam();
    PlugMcpc(LinkOneModeThree(c.values));
    ASSERT_TRUE(Started());
    sim::test::App::Handle h = 0;
    if (c.open) h = Open();
    // Taken in the closed case as well, to show that a granted mode alone causes no requests at
    // power-down.
    ASSERT_EQ(VORNCDC_SetMcpcMode(Function(), 3), STATUS_SUCCESS);
    NewRequests();
    ASSERT_EQ(pm->Sleep(PowerSystemSleeping3), STATUS_SUCCESS);
    // Lets work still queued after the power change finish before the log is read.
    machine().RunUntilIdle();
    EXPECT_EQ(NewRequests(), c.asleep) << "power-down";
    pm->Wake();
    machine().RunUntilIdle();
    EXPECT_EQ(NewRequests(), c.awake) << "return to D0";
    EXPECT_EQ(Function()->LinkActive, 1);
    if (c.open) Close(h);
}

// The mode is given up before the link is released, and the comparison checks that order.
const std::vector<Seen> kAsleepOpen = {{kTake, 0, {}}, {kRelease, 1, {}}};
// The wake-up goes the other way: the link is set first, then mode 3, held before the sleep, is
// taken again.
const std::vector<Seen> kAwakeOpen = {{kSetLink, 1, {0x02, 0x03}}, {kTake, 3, {}}};

// Without an open handle the sleep sends nothing and the wake only sets the link, with no take to
// restore the mode. With one, the requests are the same whether or not notification control
// follows open and close.
INSTANTIATE_TEST_SUITE_P(
    Table, McpcPowerTest,
    ::testing::Values(PowerCase{"closed", false, {}, {}, kSetLinkOneThree},
                      PowerCase{"open", true, {}, kAsleepOpen, kAwakeOpen},
                      PowerCase{"open_with_open_close_notification_control",
                                true,
                                {Dword("EnableOpenCloseNotificationControl", 1)},
                                kAsleepOpen,
                                kAwakeOpen}),
    [](const auto &info) { return std::string(info.param.name); });

}  // namespace
}  // namespace mcpctest
