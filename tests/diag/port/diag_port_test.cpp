// The diagnostic port through its request table and its open, close and
// power sequences, for both builds: the requests at their buffer
// boundaries, what is kept and what reaches the device, the data
// interface's alternate settings, and the removal wait across a sleep.
#include <cstring>

#include "serial/dispatch/serial_dispatch.h"
#include "tests/diag/support/diag_fixture.h"

namespace diagtest {
namespace {

using sim::usb::Bytes;
using sim::usb::ConfigurationBuilder;

// Least significant byte first, the order in which a ULONG lies in the request buffer: 921600 is
// 0x000E1000 and becomes 00 10 0E 00.
Bytes Le32(uint32_t v) { return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}; }
// The order is that of SERIAL_LINE_CONTROL, stop bits, parity, word length, so 8N1 is written here
// back to front.
Bytes Line(uint8_t stopBits, uint8_t parity, uint8_t wordLength) { return {stopBits, parity, wordLength}; }

class DiagPortTest : public DiagTest {
protected:
    // Registry values have to be passed in here, since they are written just before the driver's
    // AddDevice runs; a test that needs another value has to start again with a new device.
    void Start(std::vector<std::pair<std::string, uint32_t>> values = {}) {
        Plug(Function(B().identifier), std::move(values));
        ASSERT_TRUE(Started()) << std::hex << Problem();
        handle = Open();
    }
    // The reply is filled with 0xEE first, so a test can tell bytes the driver wrote from bytes it
    // left alone. `out` receives all `outLength` bytes, also after a failure, and empty buffers go
    // down as null pointers with length 0.
    sim::IoResult Send(ULONG code, const Bytes &in, ULONG outLength, Bytes *out = nullptr) {
        Bytes reply(outLength, 0xEE);
        sim::IoResult r = Ioctl(code, in.empty() ? nullptr : in.data(), ULONG(in.size()),
                                outLength ? reply.data() : nullptr, outLength);
        if (out) *out = reply;
        return r;
    }
    // Reading has an effect of its own: change bits appear in one report and are gone from the
    // next, so the number of calls matters to a test that compares the whole value.
    uint32_t ModemStatus() {
        uint32_t v = 0;
        EXPECT_EQ(Ioctl(IOCTL_SERIAL_GET_MODEMSTATUS, nullptr, 0, &v, 4).status, STATUS_SUCCESS);
        return v;
    }
};

// ---- the request table at its boundaries ----

struct RequestCase {
    const char *name;
    ULONG code;
    Bytes in;
    ULONG outLength;
    NTSTATUS status;
    // Bytes reported as returned: 0 for a refused request or one without output, otherwise the
    // size of the reply and not of the buffer.
    ULONG_PTR information;
};

// Sizes are tried on both sides of each limit. Three input bytes are one short of a ULONG rate,
// and the properties fail at 63, pass at 64 and still return 64 into a buffer of 200.
const RequestCase kRequests[] = {
    {"BaudShortInput", IOCTL_SERIAL_SET_BAUD_RATE, {0x00, 0x84, 0x03}, 0, STATUS_BUFFER_TOO_SMALL, 0},
    {"BaudZero", IOCTL_SERIAL_SET_BAUD_RATE, Le32(0), 0, STATUS_INVALID_PARAMETER, 0},
    {"BaudUserRate", IOCTL_SERIAL_SET_BAUD_RATE, Le32(921600), 0, STATUS_SUCCESS, 0},
    {"LineShortInput", IOCTL_SERIAL_SET_LINE_CONTROL, {0, 0}, 0, STATUS_BUFFER_TOO_SMALL, 0},
    {"LineSixteenBits", IOCTL_SERIAL_SET_LINE_CONTROL, Line(STOP_BIT_1, NO_PARITY, 16), 0, STATUS_INVALID_PARAMETER, 0},
    {"LineFourBits", IOCTL_SERIAL_SET_LINE_CONTROL, Line(STOP_BIT_1, NO_PARITY, 4), 0, STATUS_INVALID_PARAMETER, 0},
    {"LineBadParity", IOCTL_SERIAL_SET_LINE_CONTROL, Line(STOP_BIT_1, 5, 8), 0, STATUS_INVALID_PARAMETER, 0},
    {"LineBadStopBits", IOCTL_SERIAL_SET_LINE_CONTROL, Line(3, NO_PARITY, 8), 0, STATUS_INVALID_PARAMETER, 0},
    {"LineSevenEvenTwo", IOCTL_SERIAL_SET_LINE_CONTROL, Line(STOP_BITS_2, EVEN_PARITY, 7), 0, STATUS_SUCCESS, 0},
    {"ModemStatusShortOutput", IOCTL_SERIAL_GET_MODEMSTATUS, {}, 3, STATUS_BUFFER_TOO_SMALL, 0},
    {"ModemStatus", IOCTL_SERIAL_GET_MODEMSTATUS, {}, 4, STATUS_SUCCESS, 4},
    {"Properties63", IOCTL_SERIAL_GET_PROPERTIES, {}, 63, STATUS_BUFFER_TOO_SMALL, 0},
    {"Properties64", IOCTL_SERIAL_GET_PROPERTIES, {}, 64, STATUS_SUCCESS, 64},
    {"PropertiesLargerBuffer", IOCTL_SERIAL_GET_PROPERTIES, {}, 200, STATUS_SUCCESS, 64},
    {"ImmediateCharEmpty", IOCTL_SERIAL_IMMEDIATE_CHAR, {}, 0, STATUS_BUFFER_TOO_SMALL, 0},
    {"ImmediateChar", IOCTL_SERIAL_IMMEDIATE_CHAR, {'Z'}, 0, STATUS_SUCCESS, 0},
    {"ResetDevice", IOCTL_SERIAL_RESET_DEVICE, {}, 0, STATUS_SUCCESS, 0},
};

TEST_P(DiagPortTest, RequestsAtTheirBoundaries) {
    // One open port serves the whole table, so a row runs with whatever the rows before it have
    // set. A new row must not count on the default rate or line.
    Start();
    for (const RequestCase &c : kRequests) {
        SCOPED_TRACE(c.name);
        const sim::IoResult r = Send(c.code, c.in, c.outLength);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.information, c.information);
    }
}

TEST_P(DiagPortTest, AcceptedRateIsReadBackAndNothingReachesTheDevice) {
    Start();
    // Taken after the open, so the control transfers of enumeration and opening are not counted
    // against the requests below.
    const size_t controlBefore = model->ControlLog().size();
    ASSERT_EQ(Send(IOCTL_SERIAL_SET_BAUD_RATE, Le32(230400), 0).status, STATUS_SUCCESS);
    uint32_t rate = 0;
    ASSERT_EQ(Ioctl(IOCTL_SERIAL_GET_BAUD_RATE, nullptr, 0, &rate, 4).status, STATUS_SUCCESS);
    EXPECT_EQ(rate, 230400u);
    ASSERT_EQ(Send(IOCTL_SERIAL_SET_BAUD_RATE, Le32(0), 0).status, STATUS_INVALID_PARAMETER);
    ASSERT_EQ(Ioctl(IOCTL_SERIAL_GET_BAUD_RATE, nullptr, 0, &rate, 4).status, STATUS_SUCCESS);
    EXPECT_EQ(rate, 230400u) << "a refused rate leaves the stored one";
    // The log as a whole must not have grown, which covers both sets, the refused one included,
    // and both reads.
    EXPECT_EQ(model->ControlLog().size(), controlBefore);
}

// The rate is stored on success whoever calls the handler, also a caller
// that completes the request itself.
TEST_P(DiagPortTest, RateStoredWhenTheCallerCompletes) {
    Start();
    // The handler is called directly with a hand-made IRP, bypassing the dispatch path that would
    // normally complete the request.
    PIRP irp = IoAllocateIrp(fdo->StackSize, FALSE);
    ULONG rate = 57600;
    irp->AssociatedIrp.SystemBuffer = &rate;
    // A new IRP has no current stack location yet. This step makes the first one current, without
    // which the next line would return a pointer outside the IRP's stack.
    IoSetNextIrpStackLocation(irp);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    stack->MajorFunction = IRP_MJ_DEVICE_CONTROL;
    stack->Parameters.DeviceIoControl.IoControlCode = IOCTL_SERIAL_SET_BAUD_RATE;
    stack->Parameters.DeviceIoControl.InputBufferLength = sizeof rate;
    BOOLEAN complete = FALSE;
    EXPECT_EQ(VORNDIAG_IoctlSetBaudRate(fdo, irp, &complete), STATUS_SUCCESS);
    // The buffer is a local variable, not pool, so the IRP gives it up before it is freed.
    irp->AssociatedIrp.SystemBuffer = nullptr;
    IoFreeIrp(irp);
    EXPECT_EQ(Serial()->BaudRate, 57600u);
}

// The mask has one bit for each data bit, (1 << wordLength) - 1: 7 bits give 0x7F and 5 give 0x1F.
// With SuppressDataMasking set it stays 0xFF whatever the word length.
struct MaskCase {
    Bytes line;
    ULONG suppressDataMasking;
    UCHAR mask;
};

TEST_P(DiagPortTest, LineControlSetsTheReceiveDataMask) {
    const MaskCase cases[] = {
        {Line(STOP_BIT_1, NO_PARITY, 8), 0, 0xFF}, {Line(STOP_BIT_1, NO_PARITY, 7), 0, 0x7F},
        {Line(STOP_BITS_1_5, ODD_PARITY, 5), 0, 0x1F}, {Line(STOP_BIT_1, SPACE_PARITY, 6), 0, 0x3F},
        {Line(STOP_BIT_1, NO_PARITY, 7), 1, 0xFF},
    };
    for (const MaskCase &c : cases) {
        // Word length times ten plus the switch, so a failure under trace 71 is the 7-bit case
        // with masking suppressed.
        SCOPED_TRACE(int(c.line[2]) * 10 + int(c.suppressDataMasking));
        // The framework has already run SetUp, so each round first takes that machine down and
        // builds a new one. The switch is a driver-key value and needs a device added after it was
        // written.
        TearDown();
        SetUp();
        Start({{"SuppressDataMasking", c.suppressDataMasking}});
        ASSERT_EQ(Send(IOCTL_SERIAL_SET_LINE_CONTROL, c.line, 0).status, STATUS_SUCCESS);
        EXPECT_EQ(Serial()->DataMask, c.mask);
        Bytes got;
        ASSERT_EQ(Send(IOCTL_SERIAL_GET_LINE_CONTROL, {}, 3, &got).status, STATUS_SUCCESS);
        // The line reads back as it was set even when masking is suppressed: 7 data bits are
        // reported while the mask is 0xFF.
        EXPECT_EQ(got, c.line);
        // A refused setting leaves what was set.
        EXPECT_EQ(Send(IOCTL_SERIAL_SET_LINE_CONTROL, Line(STOP_BIT_1, NO_PARITY, 16), 0).status,
                  STATUS_INVALID_PARAMETER);
        EXPECT_EQ(Serial()->DataMask, c.mask);
    }
}

// CTS and DSR are on whatever the control lines are; DTR and RTS never
// appear in the reply.
TEST_P(DiagPortTest, ModemStatusAfterControlLineChanges) {
    Start();
    // The first report after start carries the change bits of CTS and DSR
    // coming on; after that only the lines.
    EXPECT_EQ(ModemStatus() & 0xF0u, uint32_t(VORNMODEM_MSR_CTS | VORNMODEM_MSR_DSR));
    // The order decides the last check of this test: DTR on, RTS on, DTR off, RTS off, DTR on
    // leaves DTR alone set. Here the whole status is compared, so a leftover change bit would fail
    // too.
    for (ULONG code : {IOCTL_SERIAL_SET_DTR, IOCTL_SERIAL_SET_RTS, IOCTL_SERIAL_CLR_DTR, IOCTL_SERIAL_CLR_RTS,
                       IOCTL_SERIAL_SET_DTR}) {
        SCOPED_TRACE(code);
        ASSERT_EQ(Send(code, {}, 0).status, STATUS_SUCCESS);
        EXPECT_EQ(ModemStatus(), uint32_t(VORNMODEM_MSR_CTS | VORNMODEM_MSR_DSR));
    }
    uint32_t dtrRts = 0;
    ASSERT_EQ(Ioctl(IOCTL_SERIAL_GET_DTRRTS, nullptr, 0, &dtrRts, 4).status, STATUS_SUCCESS);
    EXPECT_EQ(dtrRts, uint32_t(SERIAL_DTR_STATE)) << "the lines themselves are kept";
}

TEST_P(DiagPortTest, PropertiesAreTheTemplatesFirst64Bytes) {
    Start();
    Bytes got;
    // The buffer is six bytes larger than the reply, which leaves room to see a write past byte
    // 64.
    ASSERT_EQ(Send(IOCTL_SERIAL_GET_PROPERTIES, {}, 70, &got).information, 64u);
    SERIAL_COMMPROP p;
    std::memcpy(&p, got.data(), sizeof p < 64 ? sizeof p : 64);
    // The length field keeps the template's 100 although 64 bytes are returned, so it can't be
    // used as the size of the reply.
    EXPECT_EQ(p.PacketLength, 100);
    EXPECT_EQ(p.PacketVersion, 2);
    EXPECT_EQ(p.MaxBaud, SERIAL_BAUD_USER);
    EXPECT_EQ(p.SettableBaud, 0x1007FFFFu);
    EXPECT_EQ(p.SettableData, 0x000F);
    EXPECT_EQ(p.SettableStopParity, 0x1F07);
    EXPECT_EQ(p.MaxTxQueue, 4096u);
    // ProvChar starts at offset 60 in 16-bit characters, so 60 and 62 hold the low bytes of the
    // first two.
    EXPECT_EQ(got[60], 'P');
    EXPECT_EQ(got[62], 'L');
    EXPECT_EQ(got[64], 0xEE) << "nothing beyond 64 bytes is written";
}

TEST_P(DiagPortTest, ImmediateCharIsSentAsOneByteTransfer) {
    Start();
    const ULONG before = Serial()->PerfStats.TransmittedCount;
    ASSERT_EQ(Send(IOCTL_SERIAL_IMMEDIATE_CHAR, {'Q'}, 0).status, STATUS_SUCCESS);
    // The transfer is looked for only once the machine is idle, when it has had time to reach the
    // model.
    machine().RunUntilIdle();
    // Fatal on purpose, as the next line indexes the first transfer.
    ASSERT_EQ(model->OutTransfers(kOutEndpoint).size(), 1u);
    EXPECT_EQ(model->OutTransfers(kOutEndpoint)[0], Bytes({'Q'}));
    EXPECT_EQ(Serial()->PerfStats.TransmittedCount, before + 1);
}

TEST_P(DiagPortTest, IdentityRequestOnlyWithItsSwitch) {
    for (uint32_t on : {1u, 0u}) {
        SCOPED_TRACE(on);
        TearDown();
        SetUp();
        Start({{"EnableCR1146", on}});
        Bytes got;
        // One byte short of the 44 the request needs. `got` is filled afresh by the second call,
        // so only that reply is compared below.
        const sim::IoResult shortReply = Send(VORNMODEM_IOCTL_PORT_IDENTITY, {}, 43, &got);
        const sim::IoResult r = Send(VORNMODEM_IOCTL_PORT_IDENTITY, {}, 44, &got);
        if (on) {
            EXPECT_EQ(shortReply.status, STATUS_BUFFER_TOO_SMALL);
            ASSERT_EQ(r.status, STATUS_SUCCESS);
            ASSERT_EQ(r.information, 44u);
            // The text is 43 characters long; the 44th byte counts in the length but is not
            // compared.
            EXPECT_EQ(std::string(got.begin(), got.begin() + 43), VORNDIAG_PORT_IDENTITY);
        } else {
            // With the switch off the exact status is left open; what counts is that the request
            // fails and returns no bytes.
            EXPECT_NE(r.status, STATUS_SUCCESS);
            EXPECT_EQ(r.information, 0u);
        }
    }
}

// ---- open, close and the data interface ----

// Alternate 0 and 1 both carry bulk pairs of different packet sizes.
Bytes TwoDataAlternates(const Mdlm &id) {
    // Both alternates use the same endpoint addresses, so only the packet size, 64 or 512, shows
    // which one a pipe came from. There is no notification endpoint, unlike in Function().
    ConfigurationBuilder b;
    b.Interface(kControl, 0, 0x02, 0x0A, 0)
        .CdcHeader()
        .CdcMdlm(id)
        .CdcUnion(kControl, {kData})
        .Interface(kData, 0, 0x0A, 0, 0)
        .Endpoint(kInEndpoint, USB_ENDPOINT_TYPE_BULK, 64)
        .Endpoint(kOutEndpoint, USB_ENDPOINT_TYPE_BULK, 64)
        .Interface(kData, 1, 0x0A, 0, 0)
        .Endpoint(kInEndpoint, USB_ENDPOINT_TYPE_BULK, 512)
        .Endpoint(kOutEndpoint, USB_ENDPOINT_TYPE_BULK, 512);
    return b.Build();
}

TEST_P(DiagPortTest, FirstOpenTakesTheFirstAlternateWithDataEndpointsAndLastCloseSelectsZero) {
    Plug(TwoDataAlternates(B().identifier));
    ASSERT_TRUE(Started());
    handle = Open();
    EXPECT_EQ(model->AlternateSetting(kData), 0);
    ASSERT_NE(Serial()->InTransferBuffer, nullptr);
    // 64 is the size in alternate 0, so the pipe really comes from the setting the model reports.
    EXPECT_EQ(Serial()->InPipe->MaximumPacketSize, 64);
    // Whatever moved the data interface meanwhile, the last close puts it
    // back to alternate setting 0. (The reader goes first, as its transfer
    // would be on a pipe no longer selected.)
    Serial()->Protocol->KillRxIrp(fdo);
    // Done through the driver's own call, so driver and device agree on alternate 1 before the
    // close.
    ASSERT_EQ(VORNUSB_SelectAlternateSetting(fdo, kData, 1), STATUS_SUCCESS);
    ASSERT_EQ(model->AlternateSetting(kData), 1);
    Close(handle);
    EXPECT_EQ(model->AlternateSetting(kData), 0);
    // And the next open finds it again.
    handle = Open();
    EXPECT_EQ(model->AlternateSetting(kData), 0);
}

TEST_P(DiagPortTest, ZeroMaximumPacketSizeRefusesTheOpen) {
    // A packet size of 0 on both bulk endpoints does not stop the device from starting; it is the
    // open that fails.
    Plug(Function(B().identifier, 0));
    ASSERT_TRUE(Started()) << std::hex << Problem();
    ASSERT_EQ(Serial()->InPipe->MaximumPacketSize, 0);
    // Every failed first open reaches the application as no such device.
    Open(STATUS_NO_SUCH_DEVICE);
    EXPECT_EQ(Serial()->InTransferBuffer, nullptr);
    // Called directly, the function shows its own status, which the open turns into
    // STATUS_NO_SUCH_DEVICE. Neither path may leave a transfer buffer behind.
    EXPECT_EQ(VORNDIAG_PrepareDataInterface(fdo), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(Serial()->InTransferBuffer, nullptr);
}

TEST_P(DiagPortTest, DataBothWays) {
    Start();
    const char text[] = "AT&V";
    // Four bytes, without the terminating zero of the literal.
    ASSERT_EQ(app->Write(handle, text, 4).status, STATUS_SUCCESS);
    machine().RunUntilIdle();
    EXPECT_EQ(model->OutBytes(kOutEndpoint), Bytes(text, text + 4));
    model->Offer(kInEndpoint, std::string_view("OK\r\n"));
    machine().RunFor(10);
    char buffer[4] = {};
    const sim::IoResult r = app->Read(handle, buffer, 4);
    EXPECT_EQ(r.status, STATUS_SUCCESS);
    // Built from the returned count, so a short read shows up as a shorter string.
    EXPECT_EQ(std::string(buffer, r.information), "OK\r\n");
}

// ---- the removal wait across a power-down ----

TEST_P(DiagPortTest, RemovalWaitSurvivesSleepAndCompletesAtRemoval) {
    Start({{"EnableCR1146", 1}});
    // The pending request writes here when it completes, so the variable has to live until then.
    ULONG removed = 0;
    const sim::test::App::Request wait =
        app->DeviceIoControlAsync(handle, VORNMODEM_IOCTL_WAIT_FOR_REMOVAL, nullptr, 0, &removed, sizeof removed);
    machine().RunUntilIdle();
    ASSERT_FALSE(app->Done(wait));
    ASSERT_EQ(pm->Sleep(PowerSystemSleeping3), STATUS_SUCCESS);
    machine().RunUntilIdle();
    pm->Wake();
    machine().RunUntilIdle();
    EXPECT_FALSE(app->Done(wait)) << "the wait is still held after D0";
    // Still the one wait: a second is refused.
    ULONG second = 0;
    EXPECT_EQ(Ioctl(VORNMODEM_IOCTL_WAIT_FOR_REMOVAL, nullptr, 0, &second, sizeof second).status, STATUS_CANCELLED);
    // The handle is still open at this point: it is the removal that completes the wait, not a
    // close.
    usb->Unplug(port);
    machine().RunUntilIdle();
    ASSERT_TRUE(app->Done(wait)) << "the wait was lost";
    EXPECT_EQ(app->Result(wait).status, STATUS_SUCCESS);
    EXPECT_EQ(removed, 1u);
    // TearDown closes the handle only while the port is connected, so after an unplug the test has
    // to do it.
    Close(handle);
}

// The parameters are addresses of the two builds, and BuildName makes the driver name the suffix
// of each case.
INSTANTIATE_TEST_SUITE_P(Builds, DiagPortTest, ::testing::Values(&kDiagBuild, &kKmmoBuild), BuildName);

}  // namespace
}  // namespace diagtest
