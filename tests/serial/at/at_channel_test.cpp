// The CDC modem's AT command channel on the CDC ACM modem model: commands
// sent on the port's own data pipes while the application has the port
// open, with the echo and the final result code kept from the application
// and everything else passed on; transmissions that do not finish, time-outs,
// refusals, and the device leaving during the wait.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "serial/at/at_channel.h"
#include "serial/modem/modem_protocol.h"
#include "serial/write/write_path.h"
#include "tests/serial/acm/acm_fixture.h"

namespace serialtest {
namespace {

using sim::usb::Reply;

constexpr uint64_t kMs = sim::kMillisecond;

class AtChannelTest : public AcmTest {
protected:
    // Opens the port on the modem; `filter` is EnableAtCmdFilter, and the
    // AT settings are copied as the modem's init hook copies them.
    void StartAt(uint32_t filter, std::vector<Value> values = {}) {
        values.push_back(Dword("EnableAtCmdFilter", filter));
        Start(0, std::move(values));
        ASSERT_NE(handle, 0u);
        VORNMODEM_SERIAL_STATE *s = Serial();
        s->EnableAtCmdFilter = VORNMODEM_Setting(s->Settings, VORNMODEM_SETTING_ENABLE_AT_CMD_FILTER);
        s->AtCmdTimeOutInMs = VORNMODEM_Setting(s->Settings, VORNMODEM_SETTING_AT_CMD_TIMEOUT_IN_MS);
        // Reads return at once with what the port holds.
        SERIAL_TIMEOUTS timeouts{};
        timeouts.ReadIntervalTimeout = MAXULONG;
        ASSERT_EQ(Set(IOCTL_SERIAL_SET_TIMEOUTS, timeouts).status, STATUS_SUCCESS);
    }

    // One command from this (PASSIVE_LEVEL) context; the time it took.
    NTSTATUS Send(const std::string &command, ULONG timeoutMs = 0) {
        const uint64_t before = machine().Now();
        const NTSTATUS status =
            VORNMODEM_SendAtCmd(fdo, ULONG(command.size()), (const UCHAR *)command.data(), timeoutMs);
        elapsedMs = (machine().Now() - before) / kMs;
        return status;
    }

    // What the application reads from the port now.
    std::string AppReads() {
        machine().RunFor(20);
        char buffer[512] = {};
        const sim::IoResult r = app->Read(handle, buffer, sizeof buffer);
        EXPECT_EQ(r.status, STATUS_SUCCESS);
        return std::string(buffer, r.information);
    }

    uint8_t BulkIn() const { return modemSettings.bulkIn; }
    uint8_t BulkOut() const { return modemSettings.bulkOut; }

    // The bulk-OUT transfers going down, as `below` sees them; `answer`
    // completes one here instead of passing it on.
    static bool IsBulkOut(PIRP irp) {
        PURB urb = UrbOf(irp);
        return urb->UrbHeader.Function == URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER &&
               (urb->UrbBulkOrInterruptTransfer.TransferFlags & USBD_TRANSFER_DIRECTION_IN) == 0;
    }
    static std::string BytesOf(PIRP irp) {
        const auto &bulk = UrbOf(irp)->UrbBulkOrInterruptTransfer;
        return std::string((const char *)bulk.TransferBuffer, bulk.TransferBufferLength);
    }
    static NTSTATUS CompleteHere(PIRP irp) {
        UrbOf(irp)->UrbHeader.Status = USBD_STATUS_SUCCESS;
        irp->IoStatus.Status = STATUS_SUCCESS;
        irp->IoStatus.Information = 0;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        return STATUS_SUCCESS;
    }

    // The device's part played here: the command transfer is taken off the
    // stack (its bytes kept in `sent`), `blocks` are offered as separate IN
    // transfers and come in before the transfer completes.
    void AnswerEachTransfer(std::vector<std::string> blocks) {
        below = [this, blocks](PDEVICE_OBJECT filter, PIRP irp) {
            if (!IsBulkOut(irp)) return fwtest::FilterPassDown(filter, irp);
            sent = BytesOf(irp);
            for (const std::string &b : blocks) modem->Offer(BulkIn(), b);
            LARGE_INTEGER pause = sim::test::RelativeMs(10);
            KeDelayExecutionThread(KernelMode, FALSE, &pause);
            answerDoneBeforeSend = Serial()->AtAnswerDone != 0;
            return CompleteHere(irp);
        };
    }

    uint64_t elapsedMs = 0;
    std::string sent;
    bool answerDoneBeforeSend = false;
};

// ---- the answer scenarios ----

struct AnswerCase {
    const char *name;
    uint32_t filter;        // EnableAtCmdFilter
    bool echoWithAnswer;    // the model sends echo and answer in one block
    const char *command;
    NTSTATUS expected;
};

class AtAnswerTest : public AtChannelTest, public ::testing::WithParamInterface<AnswerCase> {};

// Neither the echo nor the final result code reaches the application, and
// the call ends on the answer, long before its time-out.
TEST_P(AtAnswerTest, EndsOnTheFinalResultCode) {
    const AnswerCase &c = GetParam();
    modemSettings.echoWithAnswer = c.echoWithAnswer;
    StartAt(c.filter);
    EXPECT_EQ(Send(c.command), c.expected);
    EXPECT_LT(elapsedMs, 100u);
    const std::string wire = std::string(c.command) + "\r";
    EXPECT_EQ(modem->OutBytes(BulkOut()), sim::usb::Bytes(wire.begin(), wire.end()));
    EXPECT_EQ(AppReads(), "");
    EXPECT_EQ(Serial()->AtFilterArmed, 0) << "idle again";
    EXPECT_EQ(Serial()->AtEchoLength, 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Table, AtAnswerTest,
    ::testing::Values(AnswerCase{"filter_ok_separate", 1, false, "AT", STATUS_SUCCESS},
                      // Common on real modems; taken for the echo alone, the
                      // call would wait for its time-out.
                      AnswerCase{"filter_ok_one_block", 1, true, "AT", STATUS_SUCCESS},
                      AnswerCase{"filter_error_separate", 1, false, "ATE2", STATUS_UNSUCCESSFUL},
                      AnswerCase{"filter_error_one_block", 1, true, "ATE2", STATUS_UNSUCCESSFUL},
                      AnswerCase{"collect_ok_separate", 0, false, "AT", STATUS_SUCCESS},
                      AnswerCase{"collect_ok_one_block", 0, true, "AT", STATUS_SUCCESS},
                      AnswerCase{"collect_error", 0, false, "ATE2", STATUS_UNSUCCESSFUL}),
    [](const ::testing::TestParamInfo<AnswerCase> &info) { return std::string(info.param.name); });

// With the filter off an answer split over blocks is collected until its
// last block ends it.
TEST_F(AtChannelTest, SplitAnswerIsCollected) {
    StartAt(0);
    AnswerEachTransfer({"\r\nO", "K\r\n"});
    EXPECT_EQ(Send("AT"), STATUS_SUCCESS);
    EXPECT_EQ(AppReads(), "");
}

// With the filter on, a block that is neither the echo nor a final result
// code is the application's; the command still ends on its answer.
TEST_F(AtChannelTest, UnsolicitedRingBeforeTheEchoReachesTheApplication) {
    StartAt(1);
    // The ring is on the IN endpoint ahead of the echo and the answer.
    modem->Hold(BulkIn());
    modem->InjectRing();
    machine().At(20 * kMs, [this] { modem->Release(BulkIn()); });
    EXPECT_EQ(Send("AT"), STATUS_SUCCESS);
    EXPECT_EQ(AppReads(), "\r\nRING\r\n");
}

// A block after "OK" that arrives before the caller looks at the result
// neither turns success into failure nor is lost to the application.
TEST_F(AtChannelTest, ResultIsKeptAndLaterDataPassesOn) {
    StartAt(1);
    AnswerEachTransfer({"AT\r", "\r\nOK\r\n", "\r\nRING\r\n"});
    EXPECT_EQ(Send("AT"), STATUS_SUCCESS);
    EXPECT_EQ(AppReads(), "\r\nRING\r\n");
}

// An echo and answer that are back before the transfer's IoCallDriver
// returns find the filter already armed.
TEST_F(AtChannelTest, FastAnswerNeverReachesTheApplication) {
    StartAt(1);
    AnswerEachTransfer({"AT\r", "\r\nOK\r\n"});
    EXPECT_EQ(Send("AT"), STATUS_SUCCESS);
    EXPECT_TRUE(answerDoneBeforeSend);
    EXPECT_EQ(AppReads(), "");
}

// While byte padding is on the command goes out in the padded format, as
// application data does.
TEST_F(AtChannelTest, CommandUsesThePaddedFormat) {
    StartAt(1);
    Serial()->PaddingOn = 1;
    Serial()->PadByte = 0xFF;
    AnswerEachTransfer({"ATZ\r", "\r\nOK\r\n"});
    EXPECT_EQ(Send("ATZ"), STATUS_SUCCESS);
    EXPECT_EQ(sent, std::string("\xFF\xFF" "AT" "\xFF\xFF" "Z\r", 8));
    Serial()->PaddingOn = 0;
}

// ---- time-outs ----

// A device that never takes the command: the OUT pipe is aborted after
// 500 ms, and the pipe serves the next command.
TEST_F(AtChannelTest, TransmissionThatNeverEndsIsAborted) {
    StartAt(1);
    modem->Hold(BulkOut());
    EXPECT_EQ(Send("AT"), STATUS_IO_TIMEOUT);
    EXPECT_GE(elapsedMs, 500u);
    EXPECT_LT(elapsedMs, 550u);
    EXPECT_TRUE(modem->OutBytes(BulkOut()).empty());
    modem->Release(BulkOut());
    EXPECT_EQ(Send("AT"), STATUS_SUCCESS);
}

// The port closes while the command is stuck: its pipes are forgotten, so
// there is no pipe to abort; the transfer alone is cancelled and the call
// still ends after 500 ms.
TEST_F(AtChannelTest, StuckTransmissionEndsAfterTheLastClose) {
    StartAt(1);
    modem->Hold(BulkOut());
    NTSTATUS result = STATUS_PENDING;
    machine().StartThread("at", [this, &result] { result = Send("AT"); });
    machine().RunFor(10);
    Close(handle);
    handle = 0;
    ASSERT_EQ(Serial()->OutPipe, nullptr);
    machine().RunFor(600);
    EXPECT_EQ(result, STATUS_IO_TIMEOUT);
    EXPECT_EQ(Serial()->AtCommandIrp, nullptr);
}

struct TimeoutCase {
    const char *name;
    ULONG argument;
    uint64_t expectedMs;
};

class AtTimeoutTest : public AtChannelTest, public ::testing::WithParamInterface<TimeoutCase> {};

// No answer: STATUS_UNSUCCESSFUL after the time-out given, or after
// AtCmdTimeOutInMs for 0.
TEST_P(AtTimeoutTest, NoAnswerEndsAfterTheTimeOut) {
    const TimeoutCase &c = GetParam();
    StartAt(1, {Dword("AtCmdTimeOutInMs", 2000)});
    modem->Hold(BulkIn());
    EXPECT_EQ(Send("AT", c.argument), STATUS_UNSUCCESSFUL);
    EXPECT_GE(elapsedMs, c.expectedMs);
    EXPECT_LT(elapsedMs, c.expectedMs + 50);
    modem->Release(BulkIn());
    EXPECT_EQ(AppReads(), "AT\r\r\nOK\r\n") << "the late answer is the application's";
}

INSTANTIATE_TEST_SUITE_P(Table, AtTimeoutTest,
                         ::testing::Values(TimeoutCase{"given", 300, 300}, TimeoutCase{"setting", 0, 2000}),
                         [](const ::testing::TestParamInfo<TimeoutCase> &info) {
                             return std::string(info.param.name);
                         });

// A stalled transmission resets the OUT pipe; the command then waits for an
// answer that does not come. The reset goes on with no write, and the
// application's next write goes out.
TEST_F(AtChannelTest, StalledTransmissionResetsThePipe) {
    StartAt(1);
    modem->InjectEndpoint(BulkOut(), Reply::Stall());
    EXPECT_EQ(Send("AT", 200), STATUS_UNSUCCESSFUL);
    machine().RunFor(20);
    EXPECT_FALSE(modem->Halted(BulkOut()));
    EXPECT_EQ(Serial()->PipeResetBusy, 0);
    EXPECT_EQ(Serial()->StartTimeReset, 0);
    const char data[] = "hello";
    const sim::IoResult w = app->Write(handle, data, 5);
    EXPECT_EQ(w.status, STATUS_SUCCESS);
    EXPECT_EQ(w.information, 5u);
}

// ---- refusals ----

TEST_F(AtChannelTest, LengthsTheEchoCopyCannotHoldAreRefused) {
    StartAt(1);
    const UCHAR command[4] = {'A', 'T', 0, 0};
    EXPECT_EQ(VORNMODEM_SendAtCmd(fdo, 0xFFFFFFFFu, command, 0), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(VORNMODEM_SendAtCmd(fdo, VORNMODEM_AT_BUFFER_SIZE, command, 0), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(VORNMODEM_SendAtCmd(fdo, 2, nullptr, 0), STATUS_INVALID_PARAMETER);
    EXPECT_TRUE(modem->OutBytes(BulkOut()).empty());
    EXPECT_EQ(Serial()->AtBusy, 0);
}

struct AllocationCase {
    const char *name;
    uint32_t tag;
    uint64_t nth;
};

class AtAllocationTest : public AtChannelTest, public ::testing::WithParamInterface<AllocationCase> {};

// No memory for the command copy, its IRP or its request block: nothing is
// sent, nothing is left behind, and the next command goes out.
TEST_P(AtAllocationTest, NoMemoryLeavesTheChannelIdle) {
    const AllocationCase &c = GetParam();
    StartAt(1);
    machine().PoolLedger().FailNth(c.nth, c.tag);
    EXPECT_EQ(Send("AT"), STATUS_INSUFFICIENT_RESOURCES);
    machine().PoolLedger().ClearFaults();
    EXPECT_TRUE(modem->OutBytes(BulkOut()).empty());
    EXPECT_EQ(Serial()->AtFilterArmed, 0);
    EXPECT_EQ(Serial()->AtCommandIrp, nullptr);
    EXPECT_EQ(Serial()->AtCommandBuffer, nullptr);
    EXPECT_EQ(Send("AT"), STATUS_SUCCESS);
}

INSTANTIATE_TEST_SUITE_P(Table, AtAllocationTest,
                         ::testing::Values(AllocationCase{"command_copy", VORNUSB_TAG_GENERAL, 1},
                                           AllocationCase{"irp", 0x20707249u /* "Irp " */, 1},
                                           AllocationCase{"request_block", VORNUSB_TAG_GENERAL, 2}),
                         [](const ::testing::TestParamInfo<AllocationCase> &info) {
                             return std::string(info.param.name);
                         });

// One command at a time: a second call while the first waits is refused
// and leaves the first alone.
TEST_F(AtChannelTest, SecondConcurrentCommandIsRefused) {
    StartAt(1);
    modem->Hold(BulkIn());
    NTSTATUS first = STATUS_PENDING;
    machine().StartThread("first", [this, &first] { first = Send("AT"); });
    machine().RunFor(10);
    ASSERT_EQ(first, STATUS_PENDING);
    const UCHAR other[] = {'A', 'T', 'Z'};
    EXPECT_EQ(VORNMODEM_SendAtCmd(fdo, 3, other, 0), STATUS_DEVICE_BUSY);
    modem->Release(BulkIn());
    machine().RunFor(50);
    EXPECT_EQ(first, STATUS_SUCCESS);
    EXPECT_EQ(modem->Commands(), std::vector<std::string>{"AT"});
}

// The abort of a command that does not go out would end an application
// write on the same pipe: no command while one is there, and the write
// goes on untouched.
TEST_F(AtChannelTest, RefusedWhileAnApplicationWriteIsOnThePipe) {
    StartAt(1);
    modem->Hold(BulkOut());
    // A whole command line of its own, which the model answers to the
    // application.
    const char data[] = "AT\r\n";
    const sim::test::App::Request w = app->WriteAsync(handle, data, 4);
    machine().RunFor(10);
    ASSERT_FALSE(app->Done(w));
    EXPECT_EQ(Send("AT"), STATUS_DEVICE_BUSY);
    EXPECT_LT(elapsedMs, 5u);
    modem->Release(BulkOut());
    EXPECT_EQ(app->Wait(w, 100).status, STATUS_SUCCESS);
    EXPECT_EQ(app->Result(w).information, 4u);
    EXPECT_EQ(Send("AT"), STATUS_SUCCESS) << "the pipe is free again";
}

// ---- the device leaving ----

// Surprise removal during the wait for the answer ends the call at once;
// a command after it fails at once.
TEST_F(AtChannelTest, SurpriseRemovalEndsTheWait) {
    StartAt(1);
    modem->Hold(BulkIn());
    NTSTATUS result = STATUS_PENDING;
    machine().StartThread("at", [this, &result] { result = Send("AT"); });
    machine().RunFor(50);
    ASSERT_EQ(result, STATUS_PENDING);
    usb->Unplug(port);
    machine().RunFor(20);
    EXPECT_EQ(result, STATUS_UNSUCCESSFUL);
    EXPECT_LT(elapsedMs, 100u);
    EXPECT_EQ(Serial()->AtFilterArmed, 0);
    EXPECT_FALSE(NT_SUCCESS(Send("AT")));
    EXPECT_LT(elapsedMs, 5u);
}

}  // namespace
}  // namespace serialtest
