// The CP210x-style bridge protocol against the bridge model: what each
// serial request puts on the wire and what the application sees, the
// rejected-rate cache, the purge rate limit, the modem-status remap and
// heuristics, the exception device, the device's comm status and
// properties, and the first-open trace.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "tests/serial/vendor/vendor_fixture.h"

namespace serialtest {
namespace {

using sim::usb::ControlMatch;
using sim::usb::Cp210xModel;
using sim::usb::Bytes;
using sim::usb::Reply;

// ---- baud rates ----

struct DivisorCase {
    const char *name;
    // The rate is both what the application sets and what it must read back afterwards, even where
    // the divisor cannot express it exactly.
    ULONG rate;
    NTSTATUS status;
    int divisor;  // -1: no request
};

class VendorDivisorTest : public VendorTest, public ::testing::WithParamInterface<DivisorCase> {};

// The expected divisors are 3686400 divided by the rate, rounded to nearest and sent in the 16-bit
// wValue. For 110 the quotient is 33512.7, so 33513 goes out. For 57 it is 64673.7, sent as 64674,
// which still fits. For 56 it would be 65829, above 65535, so the rate is refused before a request
// is made, as is 0.
TEST_P(VendorDivisorTest, RateToDivisor) {
    const DivisorCase &c = GetParam();
    Start();
    EXPECT_EQ(Set(IOCTL_SERIAL_SET_BAUD_RATE, c.rate).status, c.status);
    const auto sent = Requests(Cp210xModel::kSetBaudDiv);
    if (c.divisor < 0) {
        EXPECT_TRUE(sent.empty());
        return;
    }
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].setup.wValue, c.divisor);
    EXPECT_EQ(sent[0].setup.bmRequestType, 0x41);
    ULONG rate = 0;
    EXPECT_EQ(Ioctl(IOCTL_SERIAL_GET_BAUD_RATE, nullptr, 0, &rate, sizeof rate).status, STATUS_SUCCESS);
    // The driver reports the rate as requested, not one worked back from the divisor: 3686400 /
    // 33513 is slightly below 110, and an integer division would give 109.
    EXPECT_EQ(rate, c.rate);
}

INSTANTIATE_TEST_SUITE_P(Table, VendorDivisorTest,
                         ::testing::Values(DivisorCase{"r9600", 9600, STATUS_SUCCESS, 384},
                                           DivisorCase{"r115200", 115200, STATUS_SUCCESS, 32},
                                           DivisorCase{"r921600", 921600, STATUS_SUCCESS, 4},
                                           DivisorCase{"r110", 110, STATUS_SUCCESS, 33513},
                                           DivisorCase{"r57", 57, STATUS_SUCCESS, 64674},
                                           DivisorCase{"r56_too_slow", 56, STATUS_INVALID_PARAMETER, -1},
                                           DivisorCase{"r50_too_slow", 50, STATUS_INVALID_PARAMETER, -1},
                                           DivisorCase{"r0", 0, STATUS_INVALID_PARAMETER, -1}),
                         [](const ::testing::TestParamInfo<DivisorCase> &i) { return std::string(i.param.name); });

TEST_F(VendorTest, RefusedRateIsRefusedLocallyNextTime) {
    bridgeSettings.refusedRates = {12345};
    Start();
    // The first refusal has to come from the device, which is why one request is counted here. The
    // second attempt gives the application the same status, so the request count is what tells a
    // cached refusal from a fresh one.
    EXPECT_EQ(Set(IOCTL_SERIAL_SET_BAUD_RATE, ULONG(12345)).status, STATUS_INVALID_PARAMETER);
    EXPECT_EQ(Count(Cp210xModel::kSetBaudDiv), 1u);
    EXPECT_EQ(Set(IOCTL_SERIAL_SET_BAUD_RATE, ULONG(12345)).status, STATUS_INVALID_PARAMETER);
    EXPECT_EQ(Count(Cp210xModel::kSetBaudDiv), 1u) << "the cached rate went to the device again";
    // A standard rate the device refused is asked again: only non-standard
    // rates are looked up.
    bridge->InjectControl(ControlMatch(0x41, Cp210xModel::kSetBaudDiv, 384), Reply::Stall());
    // 9600 gives divisor 384, so it meets the injected stall, which is spent on this attempt. The
    // success that follows shows that the refusal was not remembered.
    EXPECT_EQ(Set(IOCTL_SERIAL_SET_BAUD_RATE, ULONG(9600)).status, STATUS_INVALID_PARAMETER);
    EXPECT_EQ(Set(IOCTL_SERIAL_SET_BAUD_RATE, ULONG(9600)).status, STATUS_SUCCESS);
}

// The model refuses nine distinct non-standard rates while the driver remembers eight. Entering
// the ninth, 9137, therefore pushes out the first, 1001.
TEST_F(VendorTest, RateCacheForgetsTheOldestOfNine) {
    const ULONG rates[9] = {1001, 2003, 3007, 4111, 5113, 6121, 7127, 8131, 9137};
    for (ULONG r : rates) bridgeSettings.refusedRates.insert(r);
    Start();
    for (ULONG r : rates) EXPECT_EQ(Set(IOCTL_SERIAL_SET_BAUD_RATE, r).status, STATUS_INVALID_PARAMETER);
    EXPECT_EQ(Count(Cp210xModel::kSetBaudDiv), 9u);
    // The last eight, the newest included, stay refused without a request.
    for (int i = 1; i < 9; ++i) EXPECT_EQ(Set(IOCTL_SERIAL_SET_BAUD_RATE, rates[i]).status, STATUS_INVALID_PARAMETER);
    // The loop starts at index 1 on purpose. Trying rates[0] here would send a request and, once
    // refused, put it back into the full cache at the expense of rates[1], which would spoil the
    // count of nine.
    EXPECT_EQ(Count(Cp210xModel::kSetBaudDiv), 9u);
    EXPECT_EQ(Context()->RejectedRateCount, 8u);
    // The oldest is forgotten and tried again.
    EXPECT_EQ(Set(IOCTL_SERIAL_SET_BAUD_RATE, rates[0]).status, STATUS_INVALID_PARAMETER);
    EXPECT_EQ(Count(Cp210xModel::kSetBaudDiv), 10u);
}

// ---- line control ----

TEST_F(VendorTest, LineControlIsSentAndStoredOnSuccess) {
    Start();
    const SERIAL_LINE_CONTROL line = {STOP_BITS_2, EVEN_PARITY, 7};
    EXPECT_EQ(Set(IOCTL_SERIAL_SET_LINE_CONTROL, line).status, STATUS_SUCCESS);
    // The word length sits in the high byte, the parity in bits 4 to 7 and the stop bits in the
    // low four. Seven data bits, even parity (2) and two stop bits (2) make 0x0700 | 0x0020 |
    // 0x0002 = 0x0722.
    EXPECT_EQ(bridge->LineControl(), 0x0722);
    // The stalled request carries a different, valid setting. Reading the line control back must
    // still give the earlier seven bits and even parity, which shows that the driver stores a
    // setting after the device accepts it and not before.
    bridge->InjectControl(ControlMatch(0x41, Cp210xModel::kSetLineCtl), Reply::Stall());
    const SERIAL_LINE_CONTROL refused = {STOP_BIT_1, NO_PARITY, 8};
    EXPECT_EQ(Set(IOCTL_SERIAL_SET_LINE_CONTROL, refused).status, STATUS_INVALID_PARAMETER);
    SERIAL_LINE_CONTROL now{};
    EXPECT_EQ(Ioctl(IOCTL_SERIAL_GET_LINE_CONTROL, nullptr, 0, &now, sizeof now).status, STATUS_SUCCESS);
    EXPECT_EQ(now.WordLength, 7);
    EXPECT_EQ(now.Parity, EVEN_PARITY);
    // Checked against the device's properties before anything is sent.
    const size_t before = Count(Cp210xModel::kSetLineCtl);
    const SERIAL_LINE_CONTROL nine = {STOP_BIT_1, NO_PARITY, 9};
    EXPECT_EQ(Set(IOCTL_SERIAL_SET_LINE_CONTROL, nine).status, STATUS_INVALID_PARAMETER);
    EXPECT_EQ(Count(Cp210xModel::kSetLineCtl), before);
}

// A reply shorter than SERIAL_COMMPROP's fixed part is no set of
// properties: the defaults take its place, so rates and line settings
// stay settable.
TEST_F(VendorTest, ShortPropertiesAtOpenFallBackToDefaults) {
    // Forty bytes end right before SettableData in SERIAL_COMMPROP. Were the partial record used
    // as it came, the check of the word length would have no data bits to go by and could refuse
    // eight bits.
    bridgeSettings.propertiesReplyLength = 40;
    Start();
    EXPECT_EQ(Set(IOCTL_SERIAL_SET_BAUD_RATE, ULONG(9600)).status, STATUS_SUCCESS);
    const SERIAL_LINE_CONTROL line = {STOP_BIT_1, NO_PARITY, 8};
    EXPECT_EQ(Set(IOCTL_SERIAL_SET_LINE_CONTROL, line).status, STATUS_SUCCESS);
    EXPECT_EQ(VORNMODEM_VendorProperties(Context())->SettableData & SERIAL_DATABITS_8, SERIAL_DATABITS_8);
}

// ---- control lines ----

TEST_F(VendorTest, DtrAndRtsFollowTheDevice) {
    // The high byte of wValue says which line to change and the low byte gives its new level, with
    // bit 0 for DTR and bit 1 for RTS. So 0x0100 drops DTR, 0x0101 raises it and 0x0202 raises
    // RTS, each leaving the other line alone. The steps build on one another and on both lines
    // being on after the open, so their order matters.
    Start();
    struct Step {
        ULONG code;
        uint16_t wValue;
        ULONG lines;
    };
    const Step steps[] = {
        {IOCTL_SERIAL_CLR_DTR, 0x0100, SERIAL_RTS_STATE},
        {IOCTL_SERIAL_CLR_RTS, 0x0200, 0},
        {IOCTL_SERIAL_SET_DTR, 0x0101, SERIAL_DTR_STATE},
        {IOCTL_SERIAL_SET_RTS, 0x0202, SERIAL_DTR_STATE | SERIAL_RTS_STATE},
        {IOCTL_SERIAL_CLR_DTR, 0x0100, SERIAL_RTS_STATE},
        {IOCTL_SERIAL_CLR_RTS, 0x0200, 0},
    };
    for (const Step &s : steps) {
        EXPECT_EQ(Ioctl(s.code, nullptr, 0).status, STATUS_SUCCESS);
        const auto sent = Requests(Cp210xModel::kSetMhs);
        ASSERT_FALSE(sent.empty());
        // The open and earlier steps may have left requests of the same kind in the log, so the
        // newest record is the one compared.
        EXPECT_EQ(sent.back().setup.wValue, s.wValue);
        EXPECT_EQ(DtrRts(), s.lines) << "after code " << std::hex << s.code;
    }
    // A refused request leaves the line as it was.
    bridge->InjectControl(ControlMatch(0x41, Cp210xModel::kSetMhs), Reply::Stall());
    // The last step left both lines off. Had the driver recorded the new state before the device
    // answered, DTR would now read as on.
    EXPECT_EQ(Ioctl(IOCTL_SERIAL_SET_DTR, nullptr, 0).status, STATUS_INVALID_PARAMETER);
    EXPECT_EQ(DtrRts(), 0u);
}

// Once a line is handed to automatic handshaking, setting or clearing it by hand is an error. One
// line is tried with a set and the other with a clear, and the unchanged request count shows that
// the driver refused by itself.
TEST_F(VendorTest, HandshakeDrivenLinesAreRefusedLocally) {
    Start();
    SERIAL_HANDFLOW flow{};
    flow.ControlHandShake = SERIAL_DTR_HANDSHAKE;
    flow.FlowReplace = SERIAL_RTS_HANDSHAKE;
    EXPECT_EQ(Set(IOCTL_SERIAL_SET_HANDFLOW, flow).status, STATUS_SUCCESS);
    // SERIAL_HANDFLOW is four 32-bit fields, 16 bytes in total. The size is asserted first because
    // the comparison reads that many bytes from the model's buffer.
    ASSERT_EQ(bridge->Flow().size(), 16u);
    EXPECT_EQ(0, std::memcmp(bridge->Flow().data(), &flow, 16)) << "SET_FLOW carries the application's record";
    const size_t before = Count(Cp210xModel::kSetMhs);
    EXPECT_EQ(Ioctl(IOCTL_SERIAL_SET_DTR, nullptr, 0).status, STATUS_INVALID_PARAMETER);
    EXPECT_EQ(Ioctl(IOCTL_SERIAL_CLR_RTS, nullptr, 0).status, STATUS_INVALID_PARAMETER);
    EXPECT_EQ(Count(Cp210xModel::kSetMhs), before);
}

struct SimpleCase {
    const char *name;
    ULONG code;
    uint8_t request;
    uint16_t wValue;
    bool stalled;
    NTSTATUS status;
};

class VendorSimpleRequestTest : public VendorTest, public ::testing::WithParamInterface<SimpleCase> {};

TEST_P(VendorSimpleRequestTest, OneVendorRequest) {
    const SimpleCase &c = GetParam();
    Start();
    if (c.stalled) bridge->InjectControl(ControlMatch(0x41, c.request), Reply::Stall());
    // The comparison is relative because the open sends requests too. A reset is already in the
    // log by now, so the reset cases would fail against a fixed count of one.
    const size_t before = Count(c.request);
    EXPECT_EQ(Ioctl(c.code, nullptr, 0).status, c.status);
    const auto sent = Requests(c.request);
    // The record is logged even when the device stalls it, so the stalled cases go through the
    // same checks as the others.
    ASSERT_EQ(sent.size(), before + 1);
    EXPECT_EQ(sent.back().setup.wValue, c.wValue);
}

INSTANTIATE_TEST_SUITE_P(
    Table, VendorSimpleRequestTest,
    ::testing::Values(
        SimpleCase{"break_on", IOCTL_SERIAL_SET_BREAK_ON, Cp210xModel::kSetBreak, 1, false, STATUS_SUCCESS},
        SimpleCase{"break_off", IOCTL_SERIAL_SET_BREAK_OFF, Cp210xModel::kSetBreak, 0, false, STATUS_SUCCESS},
        SimpleCase{"break_stalled", IOCTL_SERIAL_SET_BREAK_ON, Cp210xModel::kSetBreak, 1, true, STATUS_INVALID_PARAMETER},
        SimpleCase{"xoff", IOCTL_SERIAL_SET_XOFF, Cp210xModel::kSetXoff, 0, false, STATUS_SUCCESS},
        SimpleCase{"xon", IOCTL_SERIAL_SET_XON, Cp210xModel::kSetXon, 0, false, STATUS_SUCCESS},
        SimpleCase{"reset", IOCTL_SERIAL_RESET_DEVICE, Cp210xModel::kReset, 0, false, STATUS_SUCCESS},
        // Lenient: a device that refuses the reset still reports success.
        SimpleCase{"reset_stalled", IOCTL_SERIAL_RESET_DEVICE, Cp210xModel::kReset, 0, true, STATUS_SUCCESS}),
    [](const ::testing::TestParamInfo<SimpleCase> &i) { return std::string(i.param.name); });

TEST_F(VendorTest, CharactersGoToTheDevice) {
    Start();
    const UCHAR immediate = 'Z';
    EXPECT_EQ(Set(IOCTL_SERIAL_IMMEDIATE_CHAR, immediate).status, STATUS_SUCCESS);
    ASSERT_EQ(bridge->ImmediateChars().size(), 1u);
    EXPECT_EQ(bridge->ImmediateChars()[0], 'Z');
    // The count of characters under way must fall back to zero once the request completes,
    // otherwise later code would believe one is still being sent.
    EXPECT_EQ(Serial()->ImmediateCharsInFlight, 0);
    // A call without input is turned down on its length before there is a character to send.
    EXPECT_EQ(Ioctl(IOCTL_SERIAL_IMMEDIATE_CHAR, nullptr, 0).status, STATUS_BUFFER_TOO_SMALL);

    const UCHAR escape = 0xFE;
    EXPECT_EQ(Set(IOCTL_SERIAL_LSRMST_INSERT, escape).status, STATUS_SUCCESS);
    EXPECT_EQ(bridge->EventEscape(), 0xFE);
    EXPECT_EQ(Serial()->EscapeChar, 0) << "the device inserts the escapes";

    // The fields run end-of-file, error, break, event, XON, XOFF, so 0x7E is the event character
    // and 0x11 and 0x13 are the flow control pair. The six bytes go to the device in this same
    // order, which allows the plain memory comparison.
    const SERIAL_CHARS chars = {0x1A, 0x00, 0x00, 0x7E, 0x11, 0x13};
    EXPECT_EQ(Set(IOCTL_SERIAL_SET_CHARS, chars).status, STATUS_SUCCESS);
    ASSERT_EQ(bridge->Chars().size(), 6u);
    EXPECT_EQ(0, std::memcmp(bridge->Chars().data(), &chars, 6));
    SERIAL_CHARS now{};
    EXPECT_EQ(Ioctl(IOCTL_SERIAL_GET_CHARS, nullptr, 0, &now, sizeof now).status, STATUS_SUCCESS);
    EXPECT_EQ(now.EventChar, 0x7E);
    bridge->InjectControl(ControlMatch(0x41, Cp210xModel::kSetChars), Reply::Stall());
    SERIAL_CHARS refused = chars;
    refused.EventChar = 0x55;
    EXPECT_EQ(Set(IOCTL_SERIAL_SET_CHARS, refused).status, STATUS_INVALID_PARAMETER);
    EXPECT_EQ(Ioctl(IOCTL_SERIAL_GET_CHARS, nullptr, 0, &now, sizeof now).status, STATUS_SUCCESS);
    EXPECT_EQ(now.EventChar, 0x7E) << "kept only once the device took them";
}

// ---- purge ----

TEST_F(VendorTest, PurgeRateLimitIsCappedAtOneSecond) {
    Start({Dword("RateLimitPurgeMS", 5000)});
    // The configured 5000 ms is cut to 1000 ms when the driver reads it. The waits further down
    // are chosen for the capped value and would be too short for 5000.
    EXPECT_EQ(Context()->PurgeRateLimitMs, 1000u);
    // Moves the clock past a full window, so that the first purge cannot fall inside one that
    // began at start-up.
    machine().RunFor(1100);
    EXPECT_EQ(Set(IOCTL_SERIAL_PURGE, ULONG(SERIAL_PURGE_RXCLEAR)).status, STATUS_SUCCESS);
    machine().RunFor(10);
    // Only 10 ms have passed since the first purge, so this one does not reach the device, yet the
    // application is still told it succeeded. The differing purge flags show below which of the
    // requests got through.
    EXPECT_EQ(Set(IOCTL_SERIAL_PURGE, ULONG(SERIAL_PURGE_TXCLEAR)).status, STATUS_SUCCESS);
    ASSERT_EQ(bridge->Purges().size(), 1u) << "the second purge was inside the limit";
    EXPECT_EQ(bridge->Purges()[0], SERIAL_PURGE_RXCLEAR);
    // The third purge comes 1010 ms after the one that was sent, just outside the window, and is
    // forwarded again.
    machine().RunFor(1000);
    EXPECT_EQ(Set(IOCTL_SERIAL_PURGE, ULONG(SERIAL_PURGE_TXABORT)).status, STATUS_SUCCESS);
    ASSERT_EQ(bridge->Purges().size(), 2u);
    EXPECT_EQ(bridge->Purges()[1], SERIAL_PURGE_TXABORT);
}

TEST_F(VendorTest, PurgeWithoutLimitAlwaysReachesTheDevice) {
    Start();
    for (int i = 0; i < 3; ++i) EXPECT_EQ(Set(IOCTL_SERIAL_PURGE, ULONG(SERIAL_PURGE_RXCLEAR)).status, STATUS_SUCCESS);
    EXPECT_EQ(bridge->Purges().size(), 3u);
    // Lenient: a refused purge still succeeds.
    bridge->InjectControl(ControlMatch(0x41, Cp210xModel::kPurge), Reply::Stall());
    EXPECT_EQ(Set(IOCTL_SERIAL_PURGE, ULONG(SERIAL_PURGE_RXCLEAR)).status, STATUS_SUCCESS);
    // The valid flags occupy the low four bits. Zero asks for nothing and 0x10 lies outside the
    // mask, so both are rejected. The lenient handling covers refusals by the device, not bad
    // arguments.
    EXPECT_EQ(Set(IOCTL_SERIAL_PURGE, ULONG(0)).status, STATUS_INVALID_PARAMETER);
    EXPECT_EQ(Set(IOCTL_SERIAL_PURGE, ULONG(0x10)).status, STATUS_INVALID_PARAMETER);
}

// A purge that goes to the device is marked pending, so pending is what
// its dispatch answers, even when the request is finished before it
// returns (here: not sent on a device being removed).
TEST_F(VendorTest, PurgeSentToTheDeviceAnswersPending) {
    Start();
    ext->Gone = TRUE;
    const sim::IoResult r = Set(IOCTL_SERIAL_PURGE, ULONG(SERIAL_PURGE_RXCLEAR));
    // Cleared before the checks so that closing the port in TearDown finds a device that is
    // present again.
    ext->Gone = FALSE;
    EXPECT_EQ(r.status, STATUS_SUCCESS) << "lenient: the purge was done locally";
    EXPECT_TRUE(bridge->Purges().empty());
}

TEST_F(VendorTest, SuppressedPurgeStaysLocal) {
    Start({Dword("SuppressDevicePurge", 1)});
    bridge->SendFromRemote({'a', 'b', 'c'});
    Settle();
    // Confirms that the three bytes reached the ring. Without this the zero count after the purge
    // would hold even if the purge had done nothing.
    EXPECT_EQ(VORNMODEM_RingBytesHeld(Serial()->RxRing), 3u);
    EXPECT_EQ(Set(IOCTL_SERIAL_PURGE, ULONG(SERIAL_PURGE_RXCLEAR)).status, STATUS_SUCCESS);
    EXPECT_EQ(VORNMODEM_RingBytesHeld(Serial()->RxRing), 0u) << "purged locally";
    EXPECT_TRUE(bridge->Purges().empty());
}

// ---- modem status ----

struct StatusCase {
    const char *name;
    uint8_t device;
    // Alt selects the remap table when it is 1, while heuristics is a set of flags. Both are
    // configuration values passed to Start, so they have to be known before the model is plugged.
    ULONG alt;
    ULONG heuristics;
    UCHAR lines;  // the line bits the application sees
};

class VendorModemStatusTest : public VendorTest, public ::testing::WithParamInterface<StatusCase> {};

TEST_P(VendorModemStatusTest, LinesTheApplicationSees) {
    const StatusCase &c = GetParam();
    Start({Dword("AltModemStatus", c.alt), Dword("EnableMdmStatusHeuristics", c.heuristics)});
    bridge->SetRawStatus(c.device);
    Settle();
    // The first read may report change bits in the low half, since the lines have moved since the
    // open, so it is masked with 0xF0. Reading clears them, and the second read must therefore
    // equal the line bits exactly.
    const ULONG first = ModemStatus();
    EXPECT_EQ(first & 0xF0, c.lines);
    // Unchanged lines show no change bits, whatever the device's low bits.
    EXPECT_EQ(ModemStatus(), c.lines);
}

// With heuristics 3 a device value of 0x10 is shown as 0xB0, that is with 0x80 and 0x20 added;
// with heuristics 1 a value of 0 becomes 0x80. In the remapped case 0x05 the images are 0x02 and
// 0x01, both in the change bits, so no line shows.
INSTANTIATE_TEST_SUITE_P(
    Table, VendorModemStatusTest,
    ::testing::Values(StatusCase{"plain", 0xB0, 0, 0, 0xB0},
                      // DTR and RTS of the device are no input lines.
                      StatusCase{"plain_with_dtr_rts", 0x13, 0, 0, 0x10},
                      StatusCase{"plain_with_dtr", 0x11, 0, 0, 0x10},
                      StatusCase{"remap_0x30", 0x30, 1, 0, 0xC0},
                      StatusCase{"remap_0x05", 0x05, 1, 0, 0x00},
                      StatusCase{"remap_0x0A", 0x0A, 1, 0, 0x30},
                      StatusCase{"heuristics_dcd_dsr", 0x10, 0, 3, 0xB0},
                      StatusCase{"heuristics_dcd", 0x00, 0, 1, 0x80}),
    [](const ::testing::TestParamInfo<StatusCase> &i) { return std::string(i.param.name); });

TEST(VendorRemapTable, EachBitHasItsImage) {
    // The table is the OR of one image for each of the six input bits, which is why 64 entries
    // cover it. Index 0x0A has bits 1 and 3 set, giving 0x10 | 0x20 = 0x30, and index 0x30 gives
    // 0x40 | 0x80 = 0xC0.
    const UCHAR images[6] = {0x02, 0x10, 0x01, 0x20, 0x40, 0x80};
    for (unsigned i = 0; i < 64; ++i) {
        UCHAR expected = 0;
        for (int b = 0; b < 6; ++b)
            if (i & (1u << b)) expected |= images[b];
        EXPECT_EQ(VORNMODEM_AltModemStatusMap[i], expected) << i;
    }
}

TEST_F(VendorTest, PollTurnsLineChangesIntoEvents) {
    Start();
    ULONG mask = SERIAL_EV_RLSD;
    EXPECT_EQ(Set(IOCTL_SERIAL_SET_WAIT_MASK, mask).status, STATUS_SUCCESS);
    ULONG events = 0;
    // The wait is issued before the line changes and stays outstanding. The events variable must
    // outlive it, because the result is written there on completion.
    auto wait = app->DeviceIoControlAsync(handle, IOCTL_SERIAL_WAIT_ON_MASK, nullptr, 0, &events, sizeof events);
    Settle();
    // 0x80 is the carrier detect line, which SERIAL_EV_RLSD reports. The test does not ask for the
    // modem status itself, so the driver's own poll has to notice the change; the 200 ms that
    // follow give it time to run.
    bridge->SetInputLines(0x80);
    machine().RunFor(200);
    ASSERT_TRUE(app->Done(wait));
    EXPECT_EQ(app->Result(wait).status, STATUS_SUCCESS);
    EXPECT_EQ(events, ULONG(SERIAL_EV_RLSD));
}

// A reply without its byte is no modem status: the request fails.
TEST_F(VendorTest, ModemStatusWithoutDataFails) {
    Start();
    // The poll sends the same request, so a reply good for one use could be spent on it before the
    // application's call. The count of -1 keeps the empty reply in force.
    bridge->InjectControl(ControlMatch(0xC1, Cp210xModel::kGetMdmSts), Reply::WithData({}), -1);
    ULONG status = 0xDEAD;
    const sim::IoResult r = Ioctl(IOCTL_SERIAL_GET_MODEMSTATUS, nullptr, 0, &status, sizeof status);
    EXPECT_EQ(r.status, STATUS_DEVICE_DATA_ERROR);
    EXPECT_EQ(r.information, 0u);
    // The buffer must keep its starting value, so a failed request does not pass off a made-up
    // status as real.
    EXPECT_EQ(status, 0xDEADu);
    // Two bytes cannot hold a ULONG. The size is checked ahead of the device's answer, which is
    // why the status differs from the one above although the empty reply is still in place.
    EXPECT_EQ(Ioctl(IOCTL_SERIAL_GET_MODEMSTATUS, nullptr, 0, &status, 2).status, STATUS_BUFFER_TOO_SMALL);
}

// ---- the exception device ----

struct ExceptionCase {
    const char *name;
    uint16_t vendor;
    uint16_t release;
    bool exception;
};

class VendorExceptionTest : public VendorTest, public ::testing::WithParamInterface<ExceptionCase> {};

// The exception device is sent neither a reset, a modem status query nor a line control request,
// while the application sees success for each. A change that adds a request at open or on these
// paths has to keep that split.
TEST_P(VendorExceptionTest, SkipsWhatTheDeviceDoesNotTake) {
    const ExceptionCase &c = GetParam();
    bridgeSettings.vendorId = c.vendor;
    bridgeSettings.bcdDevice = c.release;
    Start();
    EXPECT_EQ(bridge->Resets(), c.exception ? 0 : 1);
    EXPECT_TRUE(bridge->Enabled());
    EXPECT_EQ(Count(Cp210xModel::kGetMdmSts) == 0, c.exception) << "the poll runs only on other devices";
    ULONG status = 0xDEAD;
    const sim::IoResult r = Ioctl(IOCTL_SERIAL_GET_MODEMSTATUS, nullptr, 0, &status, sizeof status);
    EXPECT_EQ(r.status, STATUS_SUCCESS);
    // For the exception device the call succeeds with zero bytes returned, so a caller has to look
    // at the length before using the status.
    EXPECT_EQ(r.information, c.exception ? 0u : 4u);
    const SERIAL_LINE_CONTROL line = {STOP_BIT_1, ODD_PARITY, 7};
    EXPECT_EQ(Set(IOCTL_SERIAL_SET_LINE_CONTROL, line).status, STATUS_SUCCESS);
    EXPECT_EQ(Count(Cp210xModel::kSetLineCtl), c.exception ? 0u : 1u);
    // The setting is stored in both cases, even when no request was sent, so a later read gives
    // the application what it set.
    EXPECT_EQ(Serial()->WordLength, 7);
    const size_t resets = bridge->Resets();
    EXPECT_EQ(Ioctl(IOCTL_SERIAL_RESET_DEVICE, nullptr, 0).status, STATUS_SUCCESS);
    EXPECT_EQ(size_t(bridge->Resets()), resets + (c.exception ? 0 : 1));
}

// Both the vendor and the release decide. With the exception vendor, 0x0100 and 0x0001 qualify but
// 0x0101 does not, so 0x0100 is the last release treated this way. Another vendor with release
// 0x0100 is an ordinary device.
INSTANTIATE_TEST_SUITE_P(
    Table, VendorExceptionTest,
    ::testing::Values(ExceptionCase{"exception", VORNMODEM_CP_EXCEPTION_VENDOR_ID, 0x0100, true},
                      ExceptionCase{"exception_old", VORNMODEM_CP_EXCEPTION_VENDOR_ID, 0x0001, true},
                      ExceptionCase{"same_vendor_newer", VORNMODEM_CP_EXCEPTION_VENDOR_ID, 0x0101, false},
                      ExceptionCase{"other_vendor", 0x1234, 0x0100, false}),
    [](const ::testing::TestParamInfo<ExceptionCase> &i) { return std::string(i.param.name); });

// ---- comm status ----

TEST_F(VendorTest, CommStatusMergesTheDevicesAnswer) {
    Start({Dword("SendRequestForCommStatus", 1)});
    sim::usb::Cp210xModel::CommStatus device;
    device.errors = SERIAL_ERROR_FRAMING;
    device.holdReasons = SERIAL_TX_WAITING_FOR_CTS;
    device.inQueue = 77;
    device.outQueue = 500;
    device.eof = 1;
    bridge->SetCommStatus(device);
    SERIAL_STATUS s;
    // Filling the record with 0xCC makes a field the driver forgets to write stand out;
    // WaitForImmediate, for instance, would read as true.
    std::memset(&s, 0xCC, sizeof s);
    sim::IoResult r = Ioctl(IOCTL_SERIAL_GET_COMMSTATUS, nullptr, 0, &s, sizeof s);
    EXPECT_EQ(r.status, STATUS_SUCCESS);
    EXPECT_EQ(r.information, sizeof(SERIAL_STATUS));
    EXPECT_EQ(s.Errors, ULONG(SERIAL_ERROR_FRAMING));
    EXPECT_EQ(s.HoldReasons, ULONG(SERIAL_TX_WAITING_FOR_CTS));
    // The device claims 77 bytes in its input queue, but the application is given the count held
    // by the driver, here zero. The output count of 500, the error and the hold reason do come
    // from the device.
    EXPECT_EQ(s.AmountInInQueue, 0u) << "the local ring's count";
    EXPECT_EQ(s.AmountInOutQueue, 500u);
    EXPECT_TRUE(s.EofReceived);
    EXPECT_FALSE(s.WaitForImmediate);
    EXPECT_EQ(Count(Cp210xModel::kGetCommStatus), 1u);
    // SERIAL_STATUS takes 20 bytes with its padding, so 19 is one short.
    EXPECT_EQ(Ioctl(IOCTL_SERIAL_GET_COMMSTATUS, nullptr, 0, &s, 19).status, STATUS_BUFFER_TOO_SMALL);
}

TEST_F(VendorTest, ShortOrMissingCommStatusGivesTheLocalAnswer) {
    bridgeSettings.commStatusReplyLength = 12;
    Start({Dword("SendRequestForCommStatus", 1)});
    sim::usb::Cp210xModel::CommStatus device;
    device.errors = SERIAL_ERROR_OVERRUN;
    device.outQueue = 500;
    bridge->SetCommStatus(device);
    SERIAL_STATUS s{};
    EXPECT_EQ(Ioctl(IOCTL_SERIAL_GET_COMMSTATUS, nullptr, 0, &s, sizeof s).status, STATUS_SUCCESS);
    // Nothing is taken from a partial reply, neither the overrun error nor the 500 queued bytes,
    // so the result does not mix local values with half a record.
    EXPECT_EQ(s.Errors, 0u);
    EXPECT_EQ(s.AmountInOutQueue, 0u);
    // This covers the other way to lose the answer, a stall instead of a short reply. The query
    // still succeeds with a full-sized record.
    bridge->InjectControl(ControlMatch(0xC1, Cp210xModel::kGetCommStatus), Reply::Stall());
    const sim::IoResult r = Ioctl(IOCTL_SERIAL_GET_COMMSTATUS, nullptr, 0, &s, sizeof s);
    EXPECT_EQ(r.status, STATUS_SUCCESS);
    EXPECT_EQ(r.information, sizeof(SERIAL_STATUS));
}

TEST_F(VendorTest, CommStatusStaysLocalUnlessAsked) {
    Start();
    SERIAL_STATUS s{};
    EXPECT_EQ(Ioctl(IOCTL_SERIAL_GET_COMMSTATUS, nullptr, 0, &s, sizeof s).status, STATUS_SUCCESS);
    EXPECT_EQ(Count(Cp210xModel::kGetCommStatus), 0u);
}

// ---- properties ----

struct PropertiesCase {
    const char *name;
    ULONG output;
    // Without a value the model answers by itself; zero is different and stands for a reply that
    // carries no data.
    std::optional<size_t> reply;
    NTSTATUS status;
    ULONG information;
    int asked;  // wLength of GET_PROPS, -1: not sent
};

class VendorPropertiesTest : public VendorTest, public ::testing::WithParamInterface<PropertiesCase> {};

TEST_P(VendorPropertiesTest, BufferSizesAndReplies) {
    const PropertiesCase &c = GetParam();
    Start();
    // The model keeps its settings; a short reply is scripted per request.
    if (c.reply) {
        // Starts from the default record and cuts it to length, so the short cases differ from a
        // good reply in size alone.
        Bytes reply = Cp210xModel::DefaultProperties();
        reply.resize(*c.reply);
        bridge->InjectControl(ControlMatch(0xC1, Cp210xModel::kGetProps), Reply::WithData(reply));
    }
    // The open has already asked for the properties once, so the count is compared with this one
    // and not with zero.
    const size_t before = Count(Cp210xModel::kGetProps);
    std::vector<uint8_t> out(c.output, 0xCC);
    const sim::IoResult r = Ioctl(IOCTL_SERIAL_GET_PROPERTIES, nullptr, 0, out.data(), c.output);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.information, c.information);
    const auto sent = Requests(Cp210xModel::kGetProps);
    if (c.asked < 0) {
        EXPECT_EQ(sent.size(), before);
        return;
    }
    ASSERT_EQ(sent.size(), before + 1);
    EXPECT_EQ(sent.back().setup.wLength, c.asked);
    if (c.status != STATUS_SUCCESS) return;
    SERIAL_COMMPROP p;
    // The output is a plain byte vector, so the record is copied out instead of being read through
    // a cast pointer.
    std::memcpy(&p, out.data(), sizeof p);
    EXPECT_EQ(p.CurrentRxQueue, 640u) << "the device's receive queue";
    EXPECT_EQ(p.MaxRxQueue, 0u);
    EXPECT_EQ(p.MaxTxQueue, 0u);
    EXPECT_EQ(p.CurrentTxQueue, 0u);
    EXPECT_EQ(p.MaxBaud, ULONG(SERIAL_BAUD_USER)) << "921600 has no standard bit";
    EXPECT_EQ(p.ProvCapabilities & 0xC0u, 0xC0u);
    EXPECT_EQ(p.ProvSubType, ULONG(SERIAL_SP_RS232));
}

// The length asked for is the smaller of the caller's buffer and 576, so 600 and 4096 both become
// 576 while 64 stays 64. A buffer of 40 is rejected before a request is sent. Unlike at open,
// where defaults step in, a reply under 64 bytes makes the query fail with no data returned.
INSTANTIATE_TEST_SUITE_P(
    Table, VendorPropertiesTest,
    ::testing::Values(PropertiesCase{"too_small", 40, std::nullopt, STATUS_BUFFER_TOO_SMALL, 0, -1},
                      PropertiesCase{"exact", 64, std::nullopt, STATUS_SUCCESS, 64, 64},
                      // The device is asked for no more than the properties record.
                      PropertiesCase{"large_buffer", 4096, std::nullopt, STATUS_SUCCESS, 64, 576},
                      PropertiesCase{"short_reply", 64, 60, STATUS_DEVICE_DATA_ERROR, 0, 64},
                      PropertiesCase{"empty_reply", 600, 0, STATUS_DEVICE_DATA_ERROR, 0, 576}),
    [](const ::testing::TestParamInfo<PropertiesCase> &i) { return std::string(i.param.name); });

// ---- open and close ----

TEST_F(VendorTest, FirstOpenTraceAndLastClose) {
    // Plugs the model without opening the port, so the log can be checked for silence between the
    // plug and the first open.
    Start({}, false);
    EXPECT_TRUE(bridge->VendorRequests().empty()) << "nothing before the open";
    handle = Open();
    Settle();
    const std::vector<uint8_t> sent = bridge->VendorRequests();
    // Has to be an assertion that stops the test, because the range below would run past the end
    // of a shorter log.
    ASSERT_GE(sent.size(), 5u);
    EXPECT_EQ(std::vector<uint8_t>(sent.begin(), sent.begin() + 5),
              (std::vector<uint8_t>{Cp210xModel::kReset, Cp210xModel::kIfcEnable, Cp210xModel::kSetFlow,
                                    Cp210xModel::kGetProps, Cp210xModel::kGetMdmSts}));
    const auto enable = Requests(Cp210xModel::kIfcEnable);
    ASSERT_EQ(enable.size(), 1u);
    EXPECT_EQ(enable[0].setup.wValue, 1);
    const Bytes flow = bridge->Flow();
    // These are four little-endian 32-bit fields. The first is 1, DTR held on, and the second is
    // 0x40, RTS held on; both limits are zero. This is why the two lines read as on straight after
    // an open.
    const Bytes expected = {1, 0, 0, 0, 0x40, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(flow, expected);
    EXPECT_EQ(Requests(Cp210xModel::kGetProps)[0].setup.wLength, 576);
    // CTS and DSR read as on until the device says otherwise.
    EXPECT_EQ(Serial()->ModemControl & 0x30u, 0x30u);

    Close(handle);
    // Zeroed so that TearDown does not close the same handle a second time.
    handle = 0;
    Settle();
    // Read after Settle, so a poll still under way at the close is counted here and not mistaken
    // for a new one during the 500 ms below.
    const size_t polls = Count(Cp210xModel::kGetMdmSts);
    EXPECT_FALSE(bridge->Enabled());
    EXPECT_EQ(bridge->VendorRequests().back(), Cp210xModel::kIfcEnable);
    machine().RunFor(500);
    EXPECT_EQ(Count(Cp210xModel::kGetMdmSts), polls) << "the poll ends with the last close";
}

TEST_F(VendorTest, MatchTakesTwoEndpointVendorInterfacesOnly) {
    USB_INTERFACE_DESCRIPTOR d{};
    VORNUSB_ALTERNATE_NODE a{};
    a.InterfaceDescriptor = &d;
    struct Case {
        UCHAR cls, sub;
        ULONG endpoints;
        bool match;
    };
    // Among these cases a match needs two endpoints, class and subclass each 0x00 or 0xFF, and
    // 0xFF in at least one of them. Thus 0xFF/0x02 fails on the subclass although its class is the
    // vendor one.
    const Case cases[] = {{0xFF, 0x00, 2, true}, {0x00, 0xFF, 2, true}, {0xFF, 0xFF, 2, true},
                          {0xFF, 0x00, 3, false}, {0x02, 0x00, 2, false}, {0xFF, 0x02, 2, false}};
    for (const Case &c : cases) {
        d.bInterfaceClass = c.cls;
        d.bInterfaceSubClass = c.sub;
        a.bNumEndpoints = c.endpoints;
        EXPECT_EQ(NT_SUCCESS(VORNMODEM_VendorMatchInterface(nullptr, nullptr, &a)), c.match)
            << int(c.cls) << "/" << int(c.sub) << "/" << c.endpoints;
    }
    // A missing alternate setting counts as a match, so callers may pass null without getting a
    // refusal.
    EXPECT_EQ(VORNMODEM_VendorMatchInterface(nullptr, nullptr, nullptr), STATUS_SUCCESS);
}

TEST_F(VendorTest, ContextLivesFromBindToUnbind) {
    // The context already exists after binding, with no handle open, so its lifetime does not
    // depend on the port being used.
    Start({}, false);
    ASSERT_NE(Context(), nullptr);
    usb->Unplug(port);
    machine().RunUntilIdle();
    // Unplugging has to run the unbind to its end first, hence the wait for idle. A count above
    // zero would mean that a pool block with this tag outlived the device.
    EXPECT_EQ(machine().PoolLedger().LiveCount(VORNUSB_TAG_GENERAL), 0u);
}

}  // namespace
}  // namespace serialtest
