// The serial settings as creation takes them from the driver key: the ring
// size, the initial line control, the request time-out and the
// suspend/hibernate word with its system-version fix-ups, each through a
// real device add on the simulated USB stack.
#include <gtest/gtest.h>

#include "serial/state/serial_layer_routines.h"
#include "tests/serial/support/serial_fixture.h"

namespace serialtest {
namespace {

// ---- ring size ----

struct RingCase {
    const char *name;
    // System version code, set before the plug. It picks the default size when the registry gives
    // none that is usable: 0xE000 for 4, 0x4000 for 3.
    ULONG version;
    std::vector<Value> values;
    // Expected size after fallback and multiplication, so it can differ from the ReceiveQueueSize
    // in the row.
    ULONG size;
};

// Shared by the table below and by plain TEST_F cases. Those run without a parameter, so they must
// not call GetParam.
class RingSizeTest : public SerialTest, public ::testing::WithParamInterface<RingCase> {};

TEST_P(RingSizeTest, RecordedSizeBufferAndLimitsAgree) {
    const RingCase &c = GetParam();
    // The version has to be in place before Plug, because the device add inside it already chooses
    // the default size.
    SetVersion(c.version);
    Plug(c.values);
    ASSERT_TRUE(Started());
    VORNMODEM_SERIAL_STATE *s = Serial();
    EXPECT_EQ(s->RingSize, c.size);
    ASSERT_NE(s->RxRing, nullptr);
    // End points one past the last byte, so the difference is the full capacity and not one less.
    EXPECT_EQ(ULONG(s->RxRing->End - s->RxRing->Start), c.size) << "the buffer has the recorded size";
    EXPECT_EQ(s->RxRing->GuardHead, VORNMODEM_RX_RING_GUARD_HEAD);
    EXPECT_EQ(s->RxRing->GuardTail, VORNMODEM_RX_RING_GUARD_TAIL);
    EXPECT_EQ(s->RxRing->ReadPointer, s->RxRing->Start);
    EXPECT_EQ(s->RxRing->WritePointer, s->RxRing->Start);
    // The limits follow the final size, not the registry value. For 0xE000 (57344) they are 28672
    // and 7168.
    EXPECT_EQ(s->HandFlow.XonLimit, LONG(c.size / 2));
    EXPECT_EQ(s->HandFlow.XoffLimit, LONG(c.size / 8));
    // The integer divisions come before the multiplication, so the rounding is part of the
    // expected value. 57344 gives 3584 + 43008 = 46592, and 600 gives 37 + 450 = 487.
    EXPECT_EQ(s->RingMark80, c.size / 16 + 3 * (c.size / 4));
}

// The rows around 512 fix the lower bound: 512 is taken as it is, while 511 is not raised to 512
// but replaced by the version's default. With bulk streams on, the size is multiplied by the
// object count, so 512 with 40 objects gives 512 * 31 = 15872, and 600 with no count gives 600 * 2
// = 1200. Without EnableRxBulkStream the count has no effect on the size.
INSTANTIATE_TEST_SUITE_P(
    Table, RingSizeTest,
    ::testing::Values(RingCase{"absent_nt", 4, {}, 0xE000}, RingCase{"absent_98", 3, {}, 0x4000},
                      RingCase{"q511_nt", 4, {Dword("ReceiveQueueSize", 511)}, 0xE000},
                      RingCase{"q511_98", 3, {Dword("ReceiveQueueSize", 511)}, 0x4000},
                      RingCase{"q512_nt", 4, {Dword("ReceiveQueueSize", 512)}, 512},
                      RingCase{"q512_98", 3, {Dword("ReceiveQueueSize", 512)}, 512},
                      // bulk streams multiply; the object count is clamped to 2..31
                      RingCase{"stream_40", 12,
                               {Dword("ReceiveQueueSize", 512), Dword("EnableRxBulkStream", 1),
                                Dword("nRxBulkStreamObjects", 40)},
                               512 * 31},
                      RingCase{"stream_1", 12,
                               {Dword("ReceiveQueueSize", 1024), Dword("EnableRxBulkStream", 1),
                                Dword("nRxBulkStreamObjects", 1)},
                               1024 * 2},
                      RingCase{"stream_default", 12, {Dword("ReceiveQueueSize", 600), Dword("EnableRxBulkStream", 1)},
                               1200},
                      RingCase{"objects_without_stream", 12,
                               {Dword("ReceiveQueueSize", 600), Dword("nRxBulkStreamObjects", 40)}, 600}),
    [](const ::testing::TestParamInfo<RingCase> &info) { return std::string(info.param.name); });

// The count itself is stored clamped, not just clamped for the size calculation: 40 is kept as 31.
TEST_F(RingSizeTest, BulkStreamObjectsAreKeptClamped) {
    Plug({Dword("EnableRxBulkStream", 1), Dword("nRxBulkStreamObjects", 40)});
    ASSERT_TRUE(Started());
    EXPECT_EQ(Serial()->RxBulkStreamObjects, 31u);
}

// A size from the registry that no pool block can have, multiplied by the
// stream count, must not wrap round to a small ring.
TEST_F(RingSizeTest, ASizeBeyondAnyPoolBlockFailsTheAddCleanly) {
    // 0x10000000 * 16 is exactly 2^32, which is 0 in 32 bits. The count 16 lies within 2..31, so
    // clamping does not change the product.
    Plug({Dword("ReceiveQueueSize", 0x10000000), Dword("EnableRxBulkStream", 1), Dword("nRxBulkStreamObjects", 16)});
    EXPECT_EQ(fdo, nullptr);
    // Stops the test before the index below if no add result, or more than one, was recorded.
    ASSERT_EQ(fwtest::state.addResults.size(), 1u);
    EXPECT_EQ(fwtest::state.addResults[0], STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(LiveSerialBlocks(), 0u);
}

// ---- line control ----

struct LineCase {
    const char *name;
    std::vector<Value> values;
    // Expected codes. Parity runs 0 none, 1 odd, 2 even, 3 mark, 4 space; stop bits are 0 for one,
    // 1 for one and a half, 2 for two. The mask has one bit set for each data bit unless masking
    // is suppressed.
    UCHAR wordLength, dataMask, parity, stopBits;
};

class LineControlTest : public SerialTest, public ::testing::WithParamInterface<LineCase> {};

TEST_P(LineControlTest, ParsedAtCreation) {
    const LineCase &c = GetParam();
    Plug(c.values);
    ASSERT_TRUE(Started());
    VORNMODEM_SERIAL_STATE *s = Serial();
    EXPECT_EQ(s->WordLength, c.wordLength);
    EXPECT_EQ(s->DataMask, c.dataMask);
    EXPECT_EQ(s->Parity, c.parity);
    EXPECT_EQ(s->StopBits, c.stopBits);
}

// Each part of the text falls back on its own and leaves the others alone. "9N1" keeps the default
// 7 data bits, "8X1.5" gets no parity but still one and a half stop bits, and "8N3" falls back to
// one stop bit. The stop-bits text must match to its end, so the trailing x in "5M1.5x" gives 0.
// Letters count in either case, and a text that ends early leaves the remaining parts at their
// defaults. SuppressDataMasking widens the mask to 0xFF while the word length stays 7.
INSTANTIATE_TEST_SUITE_P(
    Table, LineControlTest,
    ::testing::Values(LineCase{"absent", {}, 7, 0x7F, 0, 0},
                      LineCase{"8N1", {Text("InitialLineControl", u"8N1")}, 8, 0xFF, 0, 0},
                      LineCase{"7E1", {Text("InitialLineControl", u"7E1")}, 7, 0x7F, 2, 0},
                      LineCase{"9N1", {Text("InitialLineControl", u"9N1")}, 7, 0x7F, 0, 0},
                      LineCase{"8X1_5", {Text("InitialLineControl", u"8X1.5")}, 8, 0xFF, 0, 1},
                      LineCase{"8N3", {Text("InitialLineControl", u"8N3")}, 8, 0xFF, 0, 0},
                      LineCase{"6o2", {Text("InitialLineControl", u"6o2")}, 6, 0x3F, 1, 2},
                      LineCase{"5M1_5x", {Text("InitialLineControl", u"5M1.5x")}, 5, 0x1F, 3, 0},
                      LineCase{"empty", {Text("InitialLineControl", u"")}, 7, 0x7F, 0, 0},
                      LineCase{"5", {Text("InitialLineControl", u"5")}, 5, 0x1F, 0, 0},
                      LineCase{"sS", {Text("InitialLineControl", u"8s")}, 8, 0xFF, 4, 0},
                      LineCase{"suppress_masking",
                               {Text("InitialLineControl", u"7E1"), Dword("SuppressDataMasking", 1)}, 7, 0xFF, 2, 0}),
    [](const ::testing::TestParamInfo<LineCase> &info) { return std::string(info.param.name); });

TEST_F(LineControlTest, DefaultsOfANewPort) {
    Plug();
    ASSERT_TRUE(Started());
    VORNMODEM_SERIAL_STATE *s = Serial();
    EXPECT_EQ(s->BaudRate, 1200u);
    // 0x11 and 0x13 are the usual ASCII XON and XOFF control characters.
    EXPECT_EQ(s->Chars.XonChar, 0x11);
    EXPECT_EQ(s->Chars.XoffChar, 0x13);
    EXPECT_EQ(s->Chars.EofChar, 0);
    EXPECT_EQ(s->HandFlow.ControlHandShake, SERIAL_DTR_CONTROL);
    EXPECT_EQ(s->HandFlow.FlowReplace, SERIAL_RTS_CONTROL);
    // Agrees with the two handshake settings above: DTR and RTS are both held on, with neither
    // used for flow control.
    EXPECT_EQ(s->ModemControl, VORNMODEM_MCR_DTR | VORNMODEM_MCR_RTS);
    EXPECT_EQ(s->ShortIntervalAmount, -1);
    EXPECT_EQ(s->LongIntervalAmount, -10000000);
    EXPECT_EQ(s->CutOverAmount, 200000000);
    EXPECT_EQ(s->DefaultIoctlTable, &VORNMODEM_DefaultIoctlTable);
    EXPECT_EQ(s->DefaultIoctlCount, 36u);
    EXPECT_EQ(s->Protocol, &kRecordingProtocol) << "bound at start";
    // Buffered and direct I/O are alternative ways of passing the caller's data, so the test
    // checks that one is set and the other is not. DO_EXCLUSIVE limits the device to one open
    // handle at a time.
    EXPECT_TRUE(fdo->Flags & DO_BUFFERED_IO);
    EXPECT_TRUE(fdo->Flags & DO_EXCLUSIVE);
    EXPECT_FALSE(fdo->Flags & DO_DIRECT_IO);
}

// A REG_SZ of an odd byte count (half a character at its end, no
// terminator) is read as its whole characters and nothing beyond.
TEST_F(LineControlTest, OddLengthTextIsReadWithinItsData) {
    // The value is written as raw bytes from the hook, so that it is in the driver key before the
    // add reads it. Five bytes make two whole UTF-16 characters, "8E", and the low half of a
    // third. Reading on to complete the "2" would go past the data.
    fwtest::state.behaviour.beforeAdd = [this](PDEVICE_OBJECT pdo) {
        registry->SetValue(pnp->DriverKey(pnp->NodeOf(pdo)), "InitialLineControl", REG_SZ, {'8', 0, 'E', 0, '2'});
    };
    Plug();
    ASSERT_TRUE(Started());
    EXPECT_EQ(Serial()->WordLength, 8);
    EXPECT_EQ(Serial()->Parity, 2);
    EXPECT_EQ(Serial()->StopBits, 0) << "the half character is not a stop-bits text";
}

// ---- request time-out ----

struct TimeoutCase {
    const char *name;
    std::vector<Value> values;
    // In units of 100 ns, hence the factor of 10000 per millisecond in the table.
    LONGLONG urbTimeout;
};

class TimeoutDelayTest : public SerialTest, public ::testing::WithParamInterface<TimeoutCase> {};

TEST_P(TimeoutDelayTest, SetsTheRequestTimeout) {
    const TimeoutCase &c = GetParam();
    Plug(c.values);
    ASSERT_TRUE(Started());
    EXPECT_EQ(ext->UrbTimeout, c.urbTimeout);
}

// A zero that is present differs from an absent value: absent leaves the time-out at 0 or at the
// framework's value, while 0 and 10 are both raised to the floor of 50 ms, which is 500000 units.
// An override wins even when it is shorter than the framework's value, as with 200 over 300.
INSTANTIATE_TEST_SUITE_P(
    Table, TimeoutDelayTest,
    ::testing::Values(TimeoutCase{"absent", {}, 0},
                      TimeoutCase{"absent_framework_value", {Dword("EnableCUSBDTimeout", 300)}, 300 * 10000},
                      TimeoutCase{"zero", {Dword("OverrideTimeoutDelayMS", 0)}, 50 * 10000},
                      TimeoutCase{"ten", {Dword("OverrideTimeoutDelayMS", 10)}, 50 * 10000},
                      TimeoutCase{"two_hundred", {Dword("OverrideTimeoutDelayMS", 200)}, 200 * 10000},
                      TimeoutCase{"over_framework_value",
                                  {Dword("EnableCUSBDTimeout", 300), Dword("OverrideTimeoutDelayMS", 200)},
                                  200 * 10000},
                      // no wrap-around: the framework's own bound of 120 s
                      TimeoutCase{"huge", {Dword("OverrideTimeoutDelayMS", 0xFFFFFFFF)}, 120000LL * 10000}),
    [](const ::testing::TestParamInfo<TimeoutCase> &info) { return std::string(info.param.name); });

// ---- suspend/hibernate word ----

struct SuspendCase {
    const char *name;
    ULONG version;
    std::vector<Value> values;
    // Expected word after the fix-up. In these rows only bit 0 can differ from the registry value.
    ULONG word;
};

class SuspendHibernateTest : public SerialTest, public ::testing::WithParamInterface<SuspendCase> {};

TEST_P(SuspendHibernateTest, FixedUpByVersion) {
    const SuspendCase &c = GetParam();
    SetVersion(c.version);
    Plug(c.values);
    ASSERT_TRUE(Started());
    EXPECT_EQ(Serial()->EnableSuspendHibernateHeuristics, c.word);
}

// Shortens the rows below, which nearly all set this one value.
Value Word(ULONG v) { return Dword("EnableSuspendHibernateHeuristics", v); }

// Bit 0 is worked out and not taken from the registry: version 3 turns a 1 into 0, and version 12
// turns 0 into 1. On versions 2, 3 and 5 it is set when bit 31 comes together with the version's
// own bit, which is 3, 4 and 2 in that order. So 0x80000010 becomes 0x80000011 on version 3 but
// stays unchanged on version 2. Bit 1 blocks this on version 3, yet on version 12 the word 2 still
// becomes 3. AllowSuspendWhileOpen leaves the word as it is in the zero rows.
INSTANTIATE_TEST_SUITE_P(
    Table, SuspendHibernateTest,
    ::testing::Values(SuspendCase{"nt_zero", 12, {}, 1}, SuspendCase{"v3_zero", 3, {}, 0},
                      SuspendCase{"v3_bit0_cleared", 3, {Word(1)}, 0},
                      SuspendCase{"v3_bits31_4", 3, {Word(0x80000010)}, 0x80000011},
                      SuspendCase{"v2_bits31_4", 2, {Word(0x80000010)}, 0x80000010},
                      SuspendCase{"v2_bits31_3", 2, {Word(0x80000008)}, 0x80000009},
                      SuspendCase{"v3_bit4_without_31", 3, {Word(0x10)}, 0x10},
                      SuspendCase{"v3_refused_stays_refused", 3, {Word(0x80000012)}, 0x80000012},
                      SuspendCase{"v4_bits31_2", 4, {Word(0x80000004)}, 0x80000004},
                      SuspendCase{"v5_bits31_2", 5, {Word(0x80000004)}, 0x80000005},
                      SuspendCase{"nt_refused", 12, {Word(2)}, 3},
                      SuspendCase{"allow_while_open_nt", 12, {Dword("AllowSuspendWhileOpen", 1)}, 1},
                      SuspendCase{"allow_while_open_v3", 3, {Dword("AllowSuspendWhileOpen", 1)}, 0}),
    [](const ::testing::TestParamInfo<SuspendCase> &info) { return std::string(info.param.name); });

// ---- the other copies ----

TEST_F(SerialTest, CopiesKeptAtCreation) {
    // Several values are chosen so that the kept copy must differ from the registry: 9000 is cut
    // to 4096, the 7 for AltModemStatus becomes a plain 1, and the 4 for surprise removal gains
    // bit 0.
    Plug({Dword("MinGetEncapsulatedSize", 9000), Dword("WantClearFeaturePriorToClassOpen", 1),
          Dword("EnableSurpriseRemovalHeuristics", 4), Dword("AltModemStatus", 7), Dword("InitialBaudRate", 9600),
          Dword("EnableSelectiveSuspendHeuristics", 5), Dword("EnableCloseProcessingHeuristics", 1)});
    ASSERT_TRUE(Started());
    VORNMODEM_SERIAL_STATE *s = Serial();
    EXPECT_EQ(s->MinGetEncapsulatedSize, 4096u);
    EXPECT_EQ(s->ReaderAfterOpen, 0) << "the reader starts before the open hook";
    EXPECT_EQ(s->EnableSurpriseRemovalHeuristics, 5u) << "bit 0 is always set";
    EXPECT_EQ(s->AltModemStatus, 1);
    EXPECT_EQ(s->BaudRate, 9600u);
    EXPECT_EQ(s->EnableSelectiveSuspendHeuristics, 5u);
    // Without selective suspend configured the idle check is not installed.
    EXPECT_NE(ext->IsIdle, VORNMODEM_IsPortIdle);
    EXPECT_EQ(s->EnableCloseProcessingHeuristics, 1u);
    // Not among the values given above, so this checks the default.
    EXPECT_EQ(s->EnableOpenCloseNotificationControl, 0u);
}

// Every row is read: a value of the wrong type fails the add even where the
// row changes nothing, and the failed add leaves nothing behind.
TEST_F(SerialTest, TextWhereADwordBelongsFailsTheAdd) {
    Plug({Text("RingBufferHigh", u"4096")});
    EXPECT_EQ(fdo, nullptr);
    ASSERT_EQ(fwtest::state.addResults.size(), 1u);
    // Only failure is required here; the exact status is left open.
    EXPECT_FALSE(NT_SUCCESS(fwtest::state.addResults[0]));
    EXPECT_EQ(LiveSerialBlocks(), 0u);
}

// With DisableCommPortRegistration the framework's own link names the device.
TEST_F(SerialTest, DisabledRegistrationMakesTheFrameworkLink) {
    sim::test::App::Handle h = 0;
    Plug({Dword("DisableCommPortRegistration", 1)});
    ASSERT_TRUE(Started());
    // The Win32 prefix resolves through the DOS device names, so the open succeeds only if a link
    // called tx47t1 exists.
    EXPECT_EQ(app->Open("\\\\.\\tx47t1", &h), STATUS_SUCCESS);
    Close(h);
    EXPECT_TRUE(companion->log.empty()) << "no companion registration either";
}

TEST_F(SerialTest, RegisteredPortMakesNoFrameworkLink) {
    sim::test::App::Handle h = 0;
    Plug();
    ASSERT_TRUE(Started());
    // The same open as in the previous test, now expected to fail, so there is no handle to close.
    EXPECT_NE(app->Open("\\\\.\\tx47t1", &h), STATUS_SUCCESS);
    ASSERT_EQ(companion->log.size(), 1u);
    // rfind with position 0 can match only at the very start, which makes this a prefix test.
    EXPECT_EQ(companion->log[0].rfind("Add ", 0), 0u);
}

}  // namespace
}  // namespace serialtest
