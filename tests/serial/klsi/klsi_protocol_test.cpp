// The KLSI bridge through tx47mdm's match table on the bridge model: which
// interfaces bind, what each chip version publishes and accepts, the line
// settings the chip sees at open and on request, the bulk framing both
// ways, flow control, the register patch, and the failures of the chip's
// replies.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "tests/serial/klsi/klsi_fixture.h"

namespace serialtest {
namespace {

using sim::usb::ControlMatch;
using sim::usb::KlsiLine;
using sim::usb::KlsiModel;
using sim::usb::Reply;

constexpr uint8_t kVendorOut = 0x41;
constexpr uint8_t kVendorIn = 0xC1;
constexpr ULONG kNtVersion = 12;
constexpr ULONG kWin9xVersion = 3;  // no modem-status poll

// ---- matching ----

struct MatchCase {
    const char *name;
    uint8_t cls, subClass;
    bool third;  // the interrupt endpoint
    int klsiSetting;  // -1: absent
    bool binds;
};

class KlsiMatch : public KlsiTest, public ::testing::WithParamInterface<MatchCase> {};

INSTANTIATE_TEST_SUITE_P(
    Interfaces, KlsiMatch,
    ::testing::Values(MatchCase{"vendor_three_endpoints", 0xFF, 0xFF, true, -1, true},
                      MatchCase{"class_zero", 0x00, 0x00, true, -1, true},
                      MatchCase{"two_endpoints", 0xFF, 0xFF, false, -1, false},
                      MatchCase{"setting_zero", 0xFF, 0xFF, true, 0, false},
                      MatchCase{"setting_one", 0xFF, 0xFF, true, 1, true},
                      MatchCase{"other_subclass", 0xFF, 0x01, true, -1, false},
                      MatchCase{"cdc_data_class", 0x0A, 0x00, true, -1, false}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_P(KlsiMatch, BindsOnlyAVendorInterfaceWithThreeEndpoints) {
    const MatchCase &c = GetParam();
    chipSettings.interfaceClass = c.cls;
    chipSettings.interfaceSubClass = c.subClass;
    chipSettings.interruptEndpoint = c.third;
    std::vector<Value> values;
    if (c.klsiSetting >= 0) values.push_back(Dword("KlsiProtocol", uint32_t(c.klsiSetting)));
    Start(values, false);
    EXPECT_EQ(Bound(), c.binds);
    if (c.binds) {
        EXPECT_TRUE(Started());
    }
}

// ---- chips: properties, rates, line control ----

struct ChipCase {
    const char *name;
    uint8_t protocol;
    const char16_t *provider;
    ULONG maxBaudNt, maxBaud95;
    USHORT data, stopParity;
};

class KlsiChips : public KlsiTest, public ::testing::WithParamInterface<ChipCase> {};

INSTANTIATE_TEST_SUITE_P(
    Versions, KlsiChips,
    ::testing::Values(ChipCase{"protocol_0_v10", 0, u"KLSI USB Serial V1.0", 0x20000, 0x20000, 0x0008, 0x0101},
                      ChipCase{"protocol_3_v10", 3, u"KLSI USB Serial V1.0", 0x20000, 0x20000, 0x0008, 0x0101},
                      ChipCase{"protocol_2_v20", 2, u"KLSI USB Serial V2.0", 0x20000, 0x20000, 0x000F, 0x0F05},
                      ChipCase{"protocol_4_v30", 4, u"KLSI USB Serial V3.0", 0x10000000, 0x10038400, 0x000F, 0x0F05}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_P(KlsiChips, PropertiesAreTheChipsTemplate) {
    const ChipCase &c = GetParam();
    for (ULONG version : {kNtVersion, kWin9xVersion}) {
        SCOPED_TRACE(version);
        chipSettings.protocol = c.protocol;
        SetVersion(version);
        Start({}, false);
        ASSERT_TRUE(Bound());
        OpenPort();
        ASSERT_EQ(VORNMODEM_KlsiContextOf(Serial())->Chip->Properties->ProvChar[0], u'K');
        EXPECT_EQ(std::u16string(VORNMODEM_KlsiContextOf(Serial())->Chip->Properties->ProvChar), c.provider);
        uint8_t raw[100];
        std::memset(raw, 0xCC, sizeof raw);
        EXPECT_EQ(Ioctl(IOCTL_SERIAL_GET_PROPERTIES, nullptr, 0, raw, 63).status, STATUS_BUFFER_TOO_SMALL);
        const sim::IoResult r = Ioctl(IOCTL_SERIAL_GET_PROPERTIES, nullptr, 0, raw, sizeof raw);
        ASSERT_EQ(r.status, STATUS_SUCCESS);
        EXPECT_EQ(r.information, 64u);
        SERIAL_COMMPROP p;
        std::memcpy(&p, raw, sizeof p);
        EXPECT_EQ(p.PacketLength, 100);
        EXPECT_EQ(p.PacketVersion, 0x0100);
        EXPECT_EQ(p.MaxTxQueue, 4096u);
        EXPECT_EQ(p.ProvCapabilities, 0xC7u);
        EXPECT_EQ(p.SettableParams, 0x0Fu);
        EXPECT_EQ(p.SettableBaud, 0x10067F60u);
        EXPECT_EQ(p.MaxBaud, version == kNtVersion ? c.maxBaudNt : c.maxBaud95);
        EXPECT_EQ(p.SettableData, c.data);
        EXPECT_EQ(p.SettableStopParity, c.stopParity);
        EXPECT_EQ(raw[60], 'K');
        EXPECT_EQ(raw[62], 'L');
        EXPECT_EQ(raw[64], 0xCC) << "only the 64-byte record is written";
        ClosePort();
        usb->Unplug(port);
        machine().RunUntilIdle();
    }
}

struct RateCase {
    const char *name;
    uint8_t protocol;
    ULONG rate;
    NTSTATUS status;
};

class KlsiRates : public KlsiTest, public ::testing::WithParamInterface<RateCase> {};

INSTANTIATE_TEST_SUITE_P(
    Lists, KlsiRates,
    ::testing::Values(RateCase{"v30_230400", 4, 230400, STATUS_SUCCESS},
                      RateCase{"v10_230400_refused", 0, 230400, STATUS_INVALID_PARAMETER},
                      RateCase{"v20_230400_refused", 2, 230400, STATUS_INVALID_PARAMETER},
                      RateCase{"v20_110_refused", 2, 110, STATUS_INVALID_PARAMETER},
                      RateCase{"v30_110_refused", 4, 110, STATUS_INVALID_PARAMETER},
                      RateCase{"v10_600", 0, 600, STATUS_SUCCESS},
                      RateCase{"v20_28800", 2, 28800, STATUS_SUCCESS},
                      RateCase{"v20_115200", 2, 115200, STATUS_SUCCESS}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_P(KlsiRates, OnlyTheChipsRatesReachIt) {
    const RateCase &c = GetParam();
    chipSettings.protocol = c.protocol;
    Start();
    ASSERT_TRUE(Bound());
    const ULONG before = Serial()->BaudRate;
    const size_t sent = chip->LineRequests().size();
    EXPECT_EQ(Set(IOCTL_SERIAL_SET_BAUD_RATE, c.rate).status, c.status);
    if (c.status == STATUS_SUCCESS) {
        ASSERT_EQ(chip->LineRequests().size(), sent + 1);
        EXPECT_EQ(chip->RateOf(chip->LineRequests().back()), c.rate);
        EXPECT_EQ(Serial()->BaudRate, c.rate);
    } else {
        EXPECT_EQ(chip->LineRequests().size(), sent) << "a refused rate reached the chip";
        EXPECT_EQ(Serial()->BaudRate, before);
    }
    EXPECT_EQ(Ioctl(IOCTL_SERIAL_SET_BAUD_RATE, &c.rate, 3).status, STATUS_BUFFER_TOO_SMALL);
}

struct LineCase {
    const char *name;
    uint8_t protocol;
    UCHAR wordLength, parity, stopBits;
    NTSTATUS status;
};

class KlsiLineControl : public KlsiTest, public ::testing::WithParamInterface<LineCase> {};

INSTANTIATE_TEST_SUITE_P(
    Settings, KlsiLineControl,
    ::testing::Values(LineCase{"v10_8n1", 0, 8, NO_PARITY, STOP_BIT_1, STATUS_SUCCESS},
                      LineCase{"v10_7_bits", 0, 7, NO_PARITY, STOP_BIT_1, STATUS_INVALID_PARAMETER},
                      LineCase{"v10_even", 0, 8, EVEN_PARITY, STOP_BIT_1, STATUS_INVALID_PARAMETER},
                      LineCase{"v10_two_stop", 0, 8, NO_PARITY, STOP_BITS_2, STATUS_INVALID_PARAMETER},
                      LineCase{"v20_7e2", 2, 7, EVEN_PARITY, STOP_BITS_2, STATUS_SUCCESS},
                      LineCase{"v20_5_mark", 2, 5, MARK_PARITY, STOP_BIT_1, STATUS_SUCCESS},
                      LineCase{"v20_space", 2, 8, SPACE_PARITY, STOP_BIT_1, STATUS_INVALID_PARAMETER},
                      LineCase{"v30_one_and_half", 4, 8, NO_PARITY, STOP_BITS_1_5, STATUS_INVALID_PARAMETER},
                      LineCase{"v30_16_bits", 4, 16, NO_PARITY, STOP_BIT_1, STATUS_INVALID_PARAMETER}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_P(KlsiLineControl, CheckedAgainstTheChipThenSent) {
    const LineCase &c = GetParam();
    chipSettings.protocol = c.protocol;
    Start();
    ASSERT_TRUE(Bound());
    const size_t sent = chip->LineRequests().size();
    SERIAL_LINE_CONTROL line{c.stopBits, c.parity, c.wordLength};
    EXPECT_EQ(Set(IOCTL_SERIAL_SET_LINE_CONTROL, line).status, c.status);
    if (c.status == STATUS_SUCCESS) {
        ASSERT_EQ(chip->LineRequests().size(), sent + 1);
        const KlsiLine &seen = chip->LineRequests().back();
        EXPECT_EQ(seen.wordLength, c.wordLength);
        EXPECT_EQ(seen.parity, c.parity);
        EXPECT_EQ(seen.stopBits, c.stopBits);
        EXPECT_EQ(Serial()->DataMask, UCHAR((1u << c.wordLength) - 1u));
    } else {
        EXPECT_EQ(chip->LineRequests().size(), sent);
    }
    EXPECT_EQ(Ioctl(IOCTL_SERIAL_SET_LINE_CONTROL, &line, 2).status, STATUS_BUFFER_TOO_SMALL);
}

// ---- first open and last close ----

struct ResyncCase {
    const char *name;
    ULONG rate;  // the port's rate before the open
    std::vector<ULONG> seen;
    ULONG kept;
};

class KlsiResync : public KlsiTest, public ::testing::WithParamInterface<ResyncCase> {};

INSTANTIATE_TEST_SUITE_P(Rates, KlsiResync,
                         ::testing::Values(ResyncCase{"from_1200", 1200, {19200, 9600}, 9600},
                                           ResyncCase{"from_9600", 9600, {19200, 9600}, 9600},
                                           ResyncCase{"from_115200", 115200, {9600, 115200}, 115200}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_P(KlsiResync, TheChipSeesAnotherRateFirst) {
    const ResyncCase &c = GetParam();
    Start();
    ASSERT_TRUE(Bound());
    ASSERT_EQ(Set(IOCTL_SERIAL_SET_BAUD_RATE, c.rate).status, STATUS_SUCCESS);
    ClosePort();
    const size_t before = chip->LineRequests().size();
    OpenPort();
    std::vector<ULONG> seen;
    for (size_t i = before; i < chip->LineRequests().size(); ++i) seen.push_back(chip->RateOf(chip->LineRequests()[i]));
    EXPECT_EQ(seen, c.seen);
    ULONG rate = 0;
    ASSERT_EQ(Ioctl(IOCTL_SERIAL_GET_BAUD_RATE, nullptr, 0, &rate, sizeof rate).status, STATUS_SUCCESS);
    EXPECT_EQ(rate, c.kept);
}

TEST_F(KlsiTest, DtrFollowsOpenAndCloseFromVersionTwo) {
    for (uint8_t protocol : {uint8_t(0), uint8_t(2), uint8_t(4)}) {
        SCOPED_TRACE(int(protocol));
        chipSettings.protocol = protocol;
        Start();
        ASSERT_TRUE(Bound());
        EXPECT_EQ(chip->Dtr(), protocol >= 2);
        EXPECT_EQ(Requests(kVendorOut, KlsiModel::kSetControlLines), protocol >= 2 ? 1u : 0u);
        ClosePort();
        EXPECT_FALSE(chip->Dtr());
        EXPECT_EQ(Requests(kVendorOut, KlsiModel::kSetControlLines), protocol >= 2 ? 2u : 0u);
        usb->Unplug(port);
        machine().RunUntilIdle();
    }
}

// A failed open has no close: the poll it started must end with it, and
// the port keeps its rate.
struct OpenFailureCase {
    const char *name;
    uint8_t request;  // the vendor OUT request the chip stalls
};

class KlsiOpenFailure : public KlsiTest, public ::testing::WithParamInterface<OpenFailureCase> {};

INSTANTIATE_TEST_SUITE_P(Steps, KlsiOpenFailure,
                         ::testing::Values(OpenFailureCase{"resync", KlsiModel::kSetLine},
                                           OpenFailureCase{"control_lines", KlsiModel::kSetControlLines}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_P(KlsiOpenFailure, StopsTheModemStatusPoll) {
    Start({}, false);
    ASSERT_TRUE(Bound());
    // The port's first rate, 1200, is taken as 9600 by the resync, which
    // sends 19200 first: a failure must not leave the port at 19200.
    ASSERT_EQ(Serial()->BaudRate, 1200u);
    const ULONG rate = 9600;
    chip->InjectControl(ControlMatch(kVendorOut, GetParam().request), Reply::Stall(), 1);
    sim::test::App::Handle h = 0;
    EXPECT_NE(app->Open(DeviceName(), &h, {}), STATUS_SUCCESS);
    machine().RunFor(10);
    EXPECT_EQ(Serial()->PollEnabled, 0);
    EXPECT_EQ(Serial()->BaudRate, rate);
    const size_t polls = Requests(kVendorIn, KlsiModel::kGetLines);
    machine().RunFor(500);
    EXPECT_EQ(Requests(kVendorIn, KlsiModel::kGetLines), polls) << "the poll went on after the failed open";

    // The next open starts it again.
    chip->SetLines(KlsiModel::kDsr);
    OpenPort();
    machine().RunFor(500);
    EXPECT_GT(Requests(kVendorIn, KlsiModel::kGetLines), polls + 5);
    EXPECT_EQ(Serial()->ModemStatus & 0xF0, KlsiModel::kDsr);
}

// ---- bulk framing ----

TEST_F(KlsiTest, WritesArePackedSixtyTwoBytesAPacket) {
    struct Case {
        size_t length;
        std::vector<size_t> transfers;
    };
    Start();
    ASSERT_TRUE(Bound());
    for (const Case &c : {Case{4000, {4096, 64}}, Case{70, {128}}, Case{62, {64}}, Case{1, {64}}}) {
        SCOPED_TRACE(c.length);
        chip->ClearOut(chipSettings.bulkOut);
        std::string data(c.length, '\0');
        for (size_t i = 0; i < c.length; ++i) data[i] = char('a' + i % 26);
        const std::string before = chip->DataReceived();
        const sim::IoResult r = app->Write(handle, data.data(), ULONG(data.size()));
        EXPECT_EQ(r.status, STATUS_SUCCESS);
        EXPECT_EQ(r.information, c.length);
        std::vector<size_t> transfers;
        for (const auto &t : chip->OutTransfers(chipSettings.bulkOut)) transfers.push_back(t.size());
        EXPECT_EQ(transfers, c.transfers);
        EXPECT_EQ(chip->DataReceived().substr(before.size()), data);
    }
    // The first transfer of the 4000 bytes is 64 packets of 62; the 70
    // bytes are 62 and 8.
    const auto &counts = chip->OutPacketCounts();
    ASSERT_GE(counts.size(), 68u);
    EXPECT_EQ(std::vector<uint16_t>(counts.begin(), counts.begin() + 64), std::vector<uint16_t>(64, 62));
    EXPECT_EQ(counts[64], 32);
    EXPECT_EQ(counts[65], 62);
    EXPECT_EQ(counts[66], 8);
}

TEST_F(KlsiTest, ImmediateCharIsOnePacketOfCountOne) {
    Start();
    ASSERT_TRUE(Bound());
    chip->ClearOut(chipSettings.bulkOut);
    const UCHAR c = 'X';
    EXPECT_EQ(Set(IOCTL_SERIAL_IMMEDIATE_CHAR, c).status, STATUS_SUCCESS);
    ASSERT_EQ(chip->OutTransfers(chipSettings.bulkOut).size(), 1u);
    const auto &t = chip->OutTransfers(chipSettings.bulkOut)[0];
    ASSERT_EQ(t.size(), 64u);
    EXPECT_EQ(t[0], 1);
    EXPECT_EQ(t[1], 0);
    EXPECT_EQ(t[2], 'X');
    EXPECT_EQ(Ioctl(IOCTL_SERIAL_IMMEDIATE_CHAR, &c, 0).status, STATUS_BUFFER_TOO_SMALL);
}

TEST_F(KlsiTest, ReceivedTransfersGiveTheCountedBytes) {
    Start();
    ASSERT_TRUE(Bound());
    ReadsReturnAtOnce();
    chip->SendFromRemote("hello");
    machine().RunFor(10);
    EXPECT_EQ(ReadAvailable(), "hello");

    // A full packet whose count says 5: the rest is padding.
    sim::usb::Bytes full(64, 'z');
    full[0] = 5;
    full[1] = 0;
    std::memcpy(full.data() + 2, "abcde", 5);
    chip->OfferPacket(chipSettings.bulkIn, full);
    chip->OfferPacket(chipSettings.bulkIn, {});
    machine().RunFor(10);
    EXPECT_EQ(ReadAvailable(), "abcde");

    const std::string big(200, 'q');
    chip->SendFromRemote(big);
    machine().RunFor(50);
    EXPECT_EQ(ReadAvailable(), big);
}

TEST_F(KlsiTest, ABadTransferIsDroppedAndThePipeReset) {
    struct Case {
        const char *name;
        sim::usb::Bytes packet;
    };
    Start();
    ASSERT_TRUE(Bound());
    ReadsReturnAtOnce();
    for (const Case &c : {Case{"one_byte", {0x05}}, Case{"count_lies", {0x10, 0x00, 'x', 'y'}},
                          Case{"count_huge", {0xFF, 0xFF, 'x', 'y', 'z'}}}) {
        SCOPED_TRACE(c.name);
        chip->OfferPacket(chipSettings.bulkIn, c.packet);
        machine().RunFor(10);
        EXPECT_TRUE(Serial()->ReaderFlags & VORNMODEM_READER_RESET_BEFORE_START)
            << "no pipe reset before the next read";
        EXPECT_EQ(ReadAvailable(), "");
        // The read restarted the reader, and data flow again.
        chip->SendFromRemote("ok");
        machine().RunFor(10);
        EXPECT_EQ(ReadAvailable(), "ok");
    }
}

// ---- flow control ----

struct FlowCase {
    const char *name;
    ULONG controlHandShake, flowReplace;
    bool strict, suppress;
    NTSTATUS status;
    int flowMode;  // the set-flow request's wValue; -1: none sent
};

class KlsiFlow : public KlsiTest, public ::testing::WithParamInterface<FlowCase> {};

INSTANTIATE_TEST_SUITE_P(
    Handshakes, KlsiFlow,
    ::testing::Values(FlowCase{"rts_handshake", SERIAL_DTR_CONTROL, SERIAL_RTS_HANDSHAKE, false, false, STATUS_SUCCESS, 1},
                      FlowCase{"cts_handshake", SERIAL_DTR_CONTROL | SERIAL_CTS_HANDSHAKE, SERIAL_RTS_CONTROL, false,
                               false, STATUS_SUCCESS, 1},
                      FlowCase{"dsr_handshake", SERIAL_DTR_CONTROL | SERIAL_DSR_HANDSHAKE, SERIAL_RTS_CONTROL, false,
                               false, STATUS_SUCCESS, 2},
                      FlowCase{"dtr_handshake", SERIAL_DTR_HANDSHAKE, SERIAL_RTS_CONTROL, false, false, STATUS_SUCCESS,
                               2},
                      FlowCase{"none", SERIAL_DTR_CONTROL, SERIAL_RTS_CONTROL, false, false, STATUS_SUCCESS, 0},
                      FlowCase{"suppressed", SERIAL_DTR_CONTROL, SERIAL_RTS_HANDSHAKE, false, true, STATUS_SUCCESS, -1},
                      FlowCase{"strict_plain", SERIAL_DTR_CONTROL, SERIAL_RTS_CONTROL, true, false, STATUS_SUCCESS, 0},
                      FlowCase{"strict_rts_handshake", SERIAL_DTR_CONTROL, SERIAL_RTS_HANDSHAKE, true, false,
                               STATUS_INVALID_PARAMETER, -1},
                      FlowCase{"strict_dtr_handshake", SERIAL_DTR_HANDSHAKE, SERIAL_RTS_CONTROL, true, false,
                               STATUS_INVALID_PARAMETER, -1},
                      FlowCase{"strict_cts", SERIAL_DTR_CONTROL | SERIAL_CTS_HANDSHAKE, SERIAL_RTS_CONTROL, true,
                               false, STATUS_INVALID_PARAMETER, -1},
                      FlowCase{"strict_auto_transmit", SERIAL_DTR_CONTROL, SERIAL_RTS_CONTROL | SERIAL_AUTO_TRANSMIT,
                               true, false, STATUS_INVALID_PARAMETER, -1}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_P(KlsiFlow, TheChipLearnsTheFlowMode) {
    const FlowCase &c = GetParam();
    Start({Dword("StrictSetHandflow", c.strict), Dword("SuppressSetFlowControl", c.suppress)});
    ASSERT_TRUE(Bound());
    SERIAL_HANDFLOW flow{};
    ASSERT_EQ(Ioctl(IOCTL_SERIAL_GET_HANDFLOW, nullptr, 0, &flow, sizeof flow).status, STATUS_SUCCESS);
    flow.ControlHandShake = c.controlHandShake;
    flow.FlowReplace = c.flowReplace;
    const size_t lines = chip->ControlLineRequests().size();
    EXPECT_EQ(Set(IOCTL_SERIAL_SET_HANDFLOW, flow).status, c.status);
    if (c.flowMode >= 0) {
        ASSERT_EQ(chip->FlowRequests().size(), 1u);
        EXPECT_EQ(chip->FlowRequests()[0], c.flowMode);
    } else {
        EXPECT_TRUE(chip->FlowRequests().empty());
    }
    EXPECT_EQ(chip->ControlLineRequests().size(), lines + (c.suppress ? 1 : 0));
    EXPECT_EQ(Ioctl(IOCTL_SERIAL_SET_HANDFLOW, &flow, 15).status, STATUS_BUFFER_TOO_SMALL);
}

TEST_F(KlsiTest, DtrAndRtsReachTheChip) {
    Start();
    ASSERT_TRUE(Bound());
    EXPECT_EQ(Ioctl(IOCTL_SERIAL_SET_RTS, nullptr, 0).status, STATUS_SUCCESS);
    EXPECT_TRUE(chip->Rts());
    EXPECT_EQ(Ioctl(IOCTL_SERIAL_CLR_DTR, nullptr, 0).status, STATUS_SUCCESS);
    EXPECT_FALSE(chip->Dtr());
    EXPECT_EQ(chip->ControlLineRequests().back(), 2u);
    EXPECT_EQ(Ioctl(IOCTL_SERIAL_SET_DTR, nullptr, 0).status, STATUS_SUCCESS);
    EXPECT_EQ(chip->ControlLineRequests().back(), 3u);
    chip->InjectControl(ControlMatch(kVendorOut, KlsiModel::kSetControlLines), Reply::Stall(), 1);
    EXPECT_EQ(Ioctl(IOCTL_SERIAL_CLR_RTS, nullptr, 0).status, STATUS_INVALID_PARAMETER);
}

// ---- the register patch ----

struct PatchCase {
    const char *name;
    uint32_t select;       // register 0x046A
    int replyLength;       // of the first read; -1: stalled, 4: whole
    bool patched;
};

class KlsiPatch : public KlsiTest, public ::testing::WithParamInterface<PatchCase> {};

INSTANTIATE_TEST_SUITE_P(Registers, KlsiPatch,
                         ::testing::Values(PatchCase{"factory_value", 0xC024FFFF, 4, true},
                                           PatchCase{"already_patched", 0xC024DFFF, 4, false},
                                           PatchCase{"other_value", 0x00000000, 4, false},
                                           PatchCase{"read_stalled", 0xC024FFFF, -1, false},
                                           PatchCase{"short_reply", 0xC024FFFF, 3, false}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_P(KlsiPatch, OnlyTheFactoryValueIsPatched) {
    const PatchCase &c = GetParam();
    chipSettings.registers[0x046A] = c.select;
    prepareChip = [&c](KlsiModel &m) {
        const ControlMatch read(kVendorIn, KlsiModel::kRegister, 7, 0x046A);
        if (c.replyLength < 0) m.InjectControl(read, Reply::Stall(), 1);
        if (c.replyLength >= 0 && c.replyLength < 4) {
            sim::usb::Bytes part = {0xFF, 0xFF, 0x24, 0xC0};
            part.resize(size_t(c.replyLength));
            m.InjectControl(read, Reply::WithData(part), 1);
        }
    };
    Start();
    ASSERT_TRUE(Bound());
    EXPECT_TRUE(Started()) << "the port starts whatever the patch did";
    using Writes = std::vector<std::pair<uint16_t, uint32_t>>;
    if (c.patched)
        EXPECT_EQ(chip->RegisterWrites(), (Writes{{0x046A, 0xC024DFFF}, {0xC024, 0x2111}, {0xC028, 0x2222}}));
    else
        EXPECT_TRUE(chip->RegisterWrites().empty());
}

// ---- modem status ----

struct StatusCase {
    const char *name;
    int replyLength;  // -1: stalled
    NTSTATUS status;
};

class KlsiModemStatus : public KlsiTest, public ::testing::WithParamInterface<StatusCase> {};

INSTANTIATE_TEST_SUITE_P(Replies, KlsiModemStatus,
                         ::testing::Values(StatusCase{"whole", 2, STATUS_SUCCESS},
                                           StatusCase{"one_byte", 1, STATUS_SUCCESS},
                                           StatusCase{"no_data", 0, STATUS_DEVICE_DATA_ERROR},
                                           StatusCase{"stalled", -1, STATUS_UNSUCCESSFUL}),
                         [](const auto &info) { return std::string(info.param.name); });

// The poll is the NT family's; on the 9x family only the application
// asks, so each reply is the application's.
TEST_P(KlsiModemStatus, ARequestWithoutDataFails) {
    const StatusCase &c = GetParam();
    SetVersion(kWin9xVersion);
    Start();
    ASSERT_TRUE(Bound());
    // The low bits are the chip's own DTR/RTS echo, not change bits.
    chip->SetLines(KlsiModel::kCts | KlsiModel::kDcd | 0x03);
    const ControlMatch lines(kVendorIn, KlsiModel::kGetLines);
    if (c.replyLength < 0) chip->InjectControl(lines, Reply::Stall(), 1);
    if (c.replyLength >= 0 && c.replyLength < 2) {
        sim::usb::Bytes part = {uint8_t(KlsiModel::kCts | KlsiModel::kDcd | 0x03), 0};
        part.resize(size_t(c.replyLength));
        chip->InjectControl(lines, Reply::WithData(part), 1);
    }
    ULONG status = 0xCCCCCCCCu;
    const sim::IoResult r = Ioctl(IOCTL_SERIAL_GET_MODEMSTATUS, nullptr, 0, &status, sizeof status);
    if (c.status == STATUS_UNSUCCESSFUL) {
        EXPECT_FALSE(NT_SUCCESS(r.status));
    } else {
        EXPECT_EQ(r.status, c.status);
    }
    if (r.status == STATUS_SUCCESS) {
        EXPECT_EQ(r.information, 4u);
        EXPECT_EQ(status & 0xF0, ULONG(KlsiModel::kCts | KlsiModel::kDcd));
        EXPECT_EQ(status & 0x0F, ULONG(VORNMODEM_MSR_DCTS | VORNMODEM_MSR_DDCD));
    } else {
        EXPECT_EQ(r.information, 0u);
    }
    EXPECT_EQ(Ioctl(IOCTL_SERIAL_GET_MODEMSTATUS, nullptr, 0, &status, 3).status, STATUS_BUFFER_TOO_SMALL);
}

TEST_F(KlsiTest, ThePollFollowsTheLinesWhileOpen) {
    Start();
    ASSERT_TRUE(Bound());
    ULONG mask = SERIAL_EV_DSR;
    ASSERT_EQ(Set(IOCTL_SERIAL_SET_WAIT_MASK, mask).status, STATUS_SUCCESS);
    ULONG events = 0;
    sim::test::App::Request wait =
        app->DeviceIoControlAsync(handle, IOCTL_SERIAL_WAIT_ON_MASK, nullptr, 0, &events, sizeof events);
    chip->SetLines(KlsiModel::kDsr);
    const sim::IoResult r = app->Wait(wait, 1000);
    EXPECT_EQ(r.status, STATUS_SUCCESS);
    EXPECT_EQ(events, ULONG(SERIAL_EV_DSR));
    ClosePort();
    const size_t polls = Requests(kVendorIn, KlsiModel::kGetLines);
    machine().RunFor(500);
    EXPECT_EQ(Requests(kVendorIn, KlsiModel::kGetLines), polls) << "the poll outlived the close";
}

}  // namespace
}  // namespace serialtest
