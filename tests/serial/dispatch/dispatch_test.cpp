// The serial dispatch slots through the framework's trampolines, driven by
// an application handle: I/O-control routing, the error-abort gate, the open
// with its refusals and unwinding, close, the private requests and the
// deferred deletion after the last close.
#include <gtest/gtest.h>

#include <cstring>

#include "serial/control/modem_status.h"
#include "serial/dispatch/serial_dispatch.h"
#include "tests/serial/support/serial_fixture.h"

namespace serialtest {
namespace {

using fwtest::state;
using sim::test::App;
using Calls = std::vector<std::string>;

// CTL_CODE keeps the transfer method in the low two bits and the function number just above them,
// so kSerialCode(1) equals IOCTL_SERIAL_SET_BAUD_RATE and kSerialCode(1, METHOD_NEITHER) differs
// from it only in those two bits.
constexpr ULONG kSerialCode(ULONG function, ULONG method = METHOD_BUFFERED) {
    return CTL_CODE(FILE_DEVICE_SERIAL_PORT, function, method, FILE_ANY_ACCESS);
}

// Shared by all the suites below. Tests reach the driver either through an application handle
// (Ioctl, app->Read, app->Open) or by an IRP sent straight to the device object (SendToDevice),
// then compare the status and the names recorded in protocol.calls.
class DispatchTest : public SerialTest {
protected:
    // Plugs with the serial dispatch slots and opens the port; the calls of
    // start and open are forgotten.
    App::Handle PlugAndOpen(std::vector<Value> values = {}) {
        // The dispatch slots are chosen before the device is plugged, as in the tests that do
        // these steps themselves.
        UseSerialDispatch();
        Plug(std::move(values));
        // The ASSERT macros return without a value and do not compile in a function that returns a
        // handle, so a failed start is recorded here and the open is still tried.
        EXPECT_TRUE(Started());
        App::Handle h = Open();
        protocol.calls.clear();
        return h;
    }
    // Sends a request without input and waits for its result. The output stays in the member out
    // until the next call refills it; a length of 0 passes a null pointer.
    sim::IoResult Ioctl(App::Handle h, ULONG code, ULONG outLength = 64) {
        // The nonzero fill tells bytes the driver never wrote from zeros it did write.
        out.assign(outLength, 0xCC);
        return app->DeviceIoControl(h, code, nullptr, 0, out.empty() ? nullptr : out.data(), outLength);
    }
    // Sends one IRP of the given major function to the device object, without an application
    // handle. The query and set forms of the stack parameters both begin with the length and the
    // information class, so filling QueryFile serves both; a flush uses neither.
    sim::IoResult SendToDevice(UCHAR major) {
        return app->SendIrp(fdo, major, 0, PASSIVE_LEVEL, [](PIRP irp, PIO_STACK_LOCATION stack) {
            // Static because the IRP keeps the pointer after this lambda has returned.
            static uint8_t buffer[64];
            irp->AssociatedIrp.SystemBuffer = buffer;
            stack->Parameters.QueryFile.Length = sizeof buffer;
            stack->Parameters.QueryFile.FileInformationClass = FileStandardInformation;
        });
    }
    std::vector<uint8_t> out;
};

// ---- I/O-control routing ----

struct RouteCase {
    const char *name;
    ULONG code;
    ULONG privateRequests;  // EnableCR1146
    bool removed;           // the serial state's removed flag, as surprise removal sets it
    NTSTATUS status;
    // The exact protocol calls expected. Empty means that no protocol handler runs, which also
    // holds for a request the dispatcher answers with success itself, as in identity_switched_on.
    Calls calls;
};

class RouteTest : public DispatchTest, public ::testing::WithParamInterface<RouteCase> {};

// The extension is present in every row, so a refusal in the extension's range comes from the
// routing and not from a missing table. The removed flag is set only after the open and is cleared
// before the close, so that neither runs as on a removed device.
TEST_P(RouteTest, ReachesTheRightHandler) {
    const RouteCase &c = GetParam();
    protocol.withExtension = true;
    App::Handle h = PlugAndOpen({Dword("EnableCR1146", c.privateRequests)});
    // The framework passes requests down once it has removed the device, so
    // only the serial layer's own flag brings them here after removal.
    Serial()->Removed = c.removed;
    EXPECT_EQ(Ioctl(h, c.code).status, c.status);
    EXPECT_EQ(protocol.calls, c.calls);
    Serial()->Removed = FALSE;
    Close(h);
}

// The rows sit on the edges of the ranges: functions 1 and 36 are served while 0 and 37 are
// refused, and 40 and 41 reach the extension while 42 does not. With the removed flag set, 1 and
// 36 answer STATUS_DELETE_PENDING, but 37 is still an invalid request and 41 still reaches the
// extension, so the flag matters only for a function inside the standard range. EnableCR1146 swaps
// the extension's requests for the private ones.
INSTANTIATE_TEST_SUITE_P(
    Table, RouteTest,
    ::testing::Values(
        RouteCase{"function_1", IOCTL_SERIAL_SET_BAUD_RATE, 0, false, STATUS_SUCCESS, {"Ioctl 1"}},
        RouteCase{"function_36", IOCTL_SERIAL_CLEAR_STATS, 0, false, STATUS_SUCCESS, {"Ioctl 36"}},
        RouteCase{"function_0", kSerialCode(0), 0, false, STATUS_INVALID_DEVICE_REQUEST, {}},
        RouteCase{"function_37", kSerialCode(37), 0, false, STATUS_INVALID_DEVICE_REQUEST, {}},
        RouteCase{"method_neither", kSerialCode(1, METHOD_NEITHER), 0, false, STATUS_INVALID_DEVICE_REQUEST, {}},
        RouteCase{"other_device_type", CTL_CODE(FILE_DEVICE_UNKNOWN, 1, METHOD_BUFFERED, FILE_ANY_ACCESS), 0, false,
                  STATUS_INVALID_DEVICE_REQUEST, {}},
        RouteCase{"extension_table", kSerialCode(40), 0, false, STATUS_SUCCESS, {"ExtensionIoctl 40"}},
        RouteCase{"extension_table_end", kSerialCode(42), 0, false, STATUS_INVALID_DEVICE_REQUEST, {}},
        RouteCase{"identity_switched_off", VORNMODEM_IOCTL_PORT_IDENTITY, 0, false, STATUS_INVALID_DEVICE_REQUEST, {}},
        RouteCase{"identity_switched_on", VORNMODEM_IOCTL_PORT_IDENTITY, 1, false, STATUS_SUCCESS, {}},
        RouteCase{"switch_on_hides_the_extension", kSerialCode(40), 1, false, STATUS_INVALID_DEVICE_REQUEST, {}},
        RouteCase{"removed_function_1", IOCTL_SERIAL_SET_BAUD_RATE, 0, true, STATUS_DELETE_PENDING, {}},
        RouteCase{"removed_function_36", IOCTL_SERIAL_CLEAR_STATS, 0, true, STATUS_DELETE_PENDING, {}},
        RouteCase{"removed_function_37", kSerialCode(37), 0, true, STATUS_INVALID_DEVICE_REQUEST, {}},
        RouteCase{"removed_extension", kSerialCode(41), 0, true, STATUS_SUCCESS, {"ExtensionIoctl 41"}}),
    [](const ::testing::TestParamInfo<RouteCase> &info) { return std::string(info.param.name); });

// A handler's result is the request's; one that keeps the IRP is not
// completed by the dispatcher.
TEST_F(DispatchTest, HandlerResultCompletesTheRequest) {
    App::Handle h = PlugAndOpen();
    // The key for a forced result is the bare handler name, while the recorded call also carries
    // the function number, as in "Ioctl 1".
    protocol.results["Ioctl"] = STATUS_INVALID_PARAMETER;
    EXPECT_EQ(Ioctl(h, IOCTL_SERIAL_SET_LINE_CONTROL).status, STATUS_INVALID_PARAMETER);
    Close(h);
}

// An application's request carries whatever its sender put in its
// parameter words; only the poll's own IRP is the serial layer's.
TEST_F(DispatchTest, OnlyThePollIrpIsOwn) {
    protocol.withExtension = true;
    App::Handle h = PlugAndOpen();
    // The alignment to 64 leaves the low six bits of the address zero, so input + 0x20 surely has
    // bit 0x20 set. With METHOD_NEITHER the sender's input pointer travels unchanged in the stack
    // location's fourth argument word, which is where the hook looks for it.
    alignas(64) static uint8_t input[64];
    // Set by the hook, so that the test fails if the hook never ran and its expectations were
    // never evaluated.
    bool checked = false;
    protocol.onIoctl = [&checked, this](PDEVICE_OBJECT, PIRP irp) {
        const ULONG_PTR word = (ULONG_PTR)IoGetCurrentIrpStackLocation(irp)->Parameters.Others.Argument4;
        EXPECT_NE(word & 0x20, 0u) << "the sender's word carries the poll's mark";
        EXPECT_FALSE(VORNMODEM_IsOwnIrp(Serial(), irp));
        checked = true;
    };
    // Function 40 is routed to the extension even with METHOD_NEITHER, whereas function 1 with
    // that method is refused in RouteTest.
    EXPECT_EQ(app->DeviceIoControl(h, kSerialCode(40, METHOD_NEITHER), input + 0x20, 4, nullptr, 0).status,
              STATUS_SUCCESS);
    EXPECT_TRUE(checked);
    EXPECT_TRUE(VORNMODEM_IsOwnIrp(Serial(), Serial()->PollIrp));
    // The hook holds a reference to the local checked, so it is dropped before that variable goes
    // out of scope.
    protocol.onIoctl = nullptr;
    Close(h);
}

// ---- the error-abort gate ----

enum class Gated { Read, Write, DeviceControl, Flush, QueryInformation, SetInformation };

struct GateCase {
    const char *name;
    Gated request;
};

// Runs each gated request kind against the same three combinations of handshake bit and recorded
// error.
class ErrorAbortTest : public DispatchTest, public ::testing::WithParamInterface<GateCase> {
protected:
    // Reads, writes and control requests go through the handle; the flush and the two information
    // requests go straight to the device object.
    sim::IoResult Send(App::Handle h) {
        switch (GetParam().request) {
            case Gated::Read: return app->Read(h, nullptr, 0);
            case Gated::Write: return app->Write(h, nullptr, 0);
            case Gated::DeviceControl: return Ioctl(h, IOCTL_SERIAL_GET_BAUD_RATE);
            case Gated::Flush: return SendToDevice(IRP_MJ_FLUSH_BUFFERS);
            case Gated::QueryInformation: return SendToDevice(IRP_MJ_QUERY_INFORMATION);
            case Gated::SetInformation: return SendToDevice(IRP_MJ_SET_INFORMATION);
        }
        return {};
    }
    // Overwrites the whole handshake word instead of adding a bit, so a later call without
    // SERIAL_ERROR_ABORT really switches the gate off.
    void Abort(ULONG handshake, ULONG errors) {
        Serial()->HandFlow.ControlHandShake = handshake;
        Serial()->ErrorWord = errors;
    }
};

// The gate needs both the handshake bit and a nonzero error word. When it closes, the request ends
// with STATUS_CANCELLED and no bytes, before any protocol handler runs. For the open gate only
// "not cancelled" is checked, because the request kinds need not share one result.
TEST_P(ErrorAbortTest, RefusesEverythingButTheStatusQuery) {
    App::Handle h = PlugAndOpen();
    Abort(SERIAL_ERROR_ABORT | SERIAL_DTR_CONTROL, SERIAL_ERROR_FRAMING);
    const sim::IoResult r = Send(h);
    EXPECT_EQ(r.status, STATUS_CANCELLED);
    EXPECT_EQ(r.information, 0u);
    EXPECT_EQ(protocol.calls, Calls{});
    // Without the handshake bit, or without a recorded error, it passes.
    Abort(SERIAL_DTR_CONTROL, SERIAL_ERROR_FRAMING);
    EXPECT_NE(Send(h).status, STATUS_CANCELLED);
    // This also leaves the error word at 0, so the close below runs with the gate open.
    Abort(SERIAL_ERROR_ABORT | SERIAL_DTR_CONTROL, 0);
    EXPECT_NE(Send(h).status, STATUS_CANCELLED);
    Close(h);
}

// A transfer of no bytes otherwise succeeds at once, as TransfersOfNoBytesCompleteAtOnce shows.
// Its cancellation here means that the gate is tested before that shortcut.
INSTANTIATE_TEST_SUITE_P(
    Table, ErrorAbortTest,
    ::testing::Values(GateCase{"read_of_no_bytes", Gated::Read}, GateCase{"write_of_no_bytes", Gated::Write},
                      GateCase{"device_control", Gated::DeviceControl}, GateCase{"flush", Gated::Flush},
                      GateCase{"query_information", Gated::QueryInformation},
                      GateCase{"set_information", Gated::SetInformation}),
    [](const ::testing::TestParamInfo<GateCase> &info) { return std::string(info.param.name); });

// IOCTL_SERIAL_GET_COMMSTATUS is function 27. Win32's ClearCommError relies on it to fetch and
// reset the errors, so an application could not leave the aborted state if the gate refused it
// too.
TEST_F(DispatchTest, TheStatusQueryPassesTheGate) {
    App::Handle h = PlugAndOpen();
    Serial()->HandFlow.ControlHandShake |= SERIAL_ERROR_ABORT;
    Serial()->ErrorWord = SERIAL_ERROR_OVERRUN;
    EXPECT_EQ(Ioctl(h, IOCTL_SERIAL_GET_COMMSTATUS).status, STATUS_SUCCESS);
    EXPECT_EQ(protocol.calls, Calls{"Ioctl 27"});
    Serial()->ErrorWord = 0;
    Close(h);
}

// Reads and writes of no bytes have nothing to wait for.
TEST_F(DispatchTest, TransfersOfNoBytesCompleteAtOnce) {
    App::Handle h = PlugAndOpen();
    for (bool read : {true, false}) {
        const sim::IoResult r = read ? app->Read(h, nullptr, 0) : app->Write(h, nullptr, 0);
        EXPECT_EQ(r.status, STATUS_SUCCESS);
        EXPECT_EQ(r.information, 0u);
    }
    // Neither transfer may stay behind as the current one, since it has already been completed.
    EXPECT_EQ(Serial()->CurrentReadIrp, nullptr);
    EXPECT_EQ(Serial()->CurrentWriteIrp, nullptr);
    Close(h);
}

// ---- open ----

struct RefusalCase {
    const char *name;
    // The conditions stand in the order in which the open checks them.
    bool notStarted, gone, noState, serialHandleOpen, directory;
    NTSTATUS status;
};

class CreateRefusalTest : public DispatchTest, public ::testing::WithParamInterface<RefusalCase> {};

// Refusals come in a fixed order, run no open sequence and leave the counts
// as they were; the port opens normally afterwards.
TEST_P(CreateRefusalTest, FirstRefusalWins) {
    // The four state conditions are forced directly into the extension and the serial state after
    // a normal start; the directory condition comes in through the create options.
    const RefusalCase &c = GetParam();
    UseSerialDispatch();
    Plug();
    ASSERT_TRUE(Started());
    protocol.calls.clear();
    // Fetched before FunctionContext may be cleared, because this pointer is what restores it
    // further down.
    VORNMODEM_SERIAL_STATE *serial = Serial();
    ext->NotStarted = c.notStarted;
    ext->Gone = c.gone;
    if (c.noState) ext->FunctionContext = nullptr;
    // A count of 1 stands for an open serial handle without a real open, so the protocol count
    // stays 0.
    serial->SerialOpenCount = c.serialHandleOpen ? 1 : 0;
    App::OpenOptions options;
    options.createOptions = c.directory ? FILE_DIRECTORY_FILE : 0;
    App::Handle h = 0;
    EXPECT_EQ(app->Open(DeviceName(), &h, options), c.status);
    EXPECT_EQ(protocol.calls, Calls{});
    EXPECT_EQ(ext->OpenHandleCount, 0);
    EXPECT_EQ(ext->CreateTeardownCount, 0);
    // All forced conditions are undone before the final open; any one left in place would refuse
    // it.
    ext->NotStarted = FALSE;
    ext->Gone = FALSE;
    ext->FunctionContext = serial;
    serial->SerialOpenCount = 0;
    EXPECT_EQ(serial->ProtocolOpenCount, 0);
    h = Open();
    EXPECT_EQ(ext->OpenHandleCount, 1);
    Close(h);
}

// Each row drops the first condition of the row above and keeps all the later ones. The status
// therefore names the earliest check that applies: with everything set it is STATUS_CANCELLED, and
// with only the directory option left it is STATUS_NOT_A_DIRECTORY.
INSTANTIATE_TEST_SUITE_P(
    Table, CreateRefusalTest,
    ::testing::Values(RefusalCase{"not_started", true, true, true, true, true, STATUS_CANCELLED},
                      RefusalCase{"gone", false, true, true, true, true, STATUS_DEVICE_BUSY},
                      RefusalCase{"no_serial_state", false, false, true, true, true, STATUS_NO_SUCH_DEVICE},
                      RefusalCase{"handle_open", false, false, false, true, true, STATUS_ACCESS_DENIED},
                      RefusalCase{"directory", false, false, false, false, true, STATUS_NOT_A_DIRECTORY}),
    [](const ::testing::TestParamInfo<RefusalCase> &info) { return std::string(info.param.name); });

// The port is exclusive: a second open is refused and the first session
// goes on untouched.
TEST_F(DispatchTest, SecondOpenRefused) {
    App::Handle h = PlugAndOpen();
    App::Handle second = 0;
    EXPECT_EQ(app->Open(DeviceName(), &second, {}), STATUS_ACCESS_DENIED);
    // The refused open must not touch the running session: no protocol call is made, and both
    // counts below stay at 1.
    EXPECT_EQ(protocol.calls, Calls{});
    EXPECT_EQ(Ioctl(h, IOCTL_SERIAL_GET_BAUD_RATE).status, STATUS_SUCCESS);
    EXPECT_EQ(ext->OpenHandleCount, 1);
    EXPECT_EQ(Serial()->ProtocolOpenCount, 1);
    Close(h);
}

struct TspCase {
    const char *name;
    // Appended to the device name, so the driver receives it as the name of the file being opened.
    std::u16string suffix;
    ULONG heuristics;  // EnableSelectiveSuspendHeuristics
    bool busy;
};

class TspTest : public DispatchTest, public ::testing::WithParamInterface<TspCase> {};

// Only the exact name marks the port busy, and only while bit 2 allows it;
// the close clears the mark.
TEST_P(TspTest, MarksThePortBusyUntilClose) {
    const TspCase &c = GetParam();
    UseSerialDispatch();
    Plug({Dword("EnableSelectiveSuspendHeuristics", c.heuristics)});
    ASSERT_TRUE(Started());
    App::Handle h = 0;
    ASSERT_EQ(app->Open(DeviceName() + c.suffix, &h, {}), STATUS_SUCCESS);
    // The busy mark is kept in the same word as the permission bit, so it has to be masked out
    // rather than comparing the whole value.
    EXPECT_EQ((Serial()->EnableSelectiveSuspendHeuristics & VORNMODEM_SS_PORT_BUSY) != 0, c.busy);
    Close(h);
    EXPECT_EQ(Serial()->EnableSelectiveSuspendHeuristics & VORNMODEM_SS_PORT_BUSY, 0u);
}

// The value 4 has just bit 2 set. The name is compared with case and in full: "\tsp" and "\Tsp0"
// open the port normally but leave it unmarked, as does the right name when the value is 0.
INSTANTIATE_TEST_SUITE_P(Table, TspTest,
                         ::testing::Values(TspCase{"tsp", u"\\Tsp", 4, true}, TspCase{"lower_case", u"\\tsp", 4, false},
                                           TspCase{"longer", u"\\Tsp0", 4, false},
                                           TspCase{"not_allowed", u"\\Tsp", 0, false},
                                           TspCase{"no_name", u"", 4, false}),
                         [](const ::testing::TestParamInfo<TspCase> &info) { return std::string(info.param.name); });

// A failed first open undoes what it started, answers STATUS_NO_SUCH_DEVICE
// for a failed sequence (the open hook's own status for a refused hook), and
// leaves no count raised: the port opens again.
struct FirstOpenCase {
    const char *name;
    // The protocol call that is made to fail, by its recorded name.
    const char *failing;
    NTSTATUS status;
    // The whole sequence in order: the steps up to the failing one, then those that undo them.
    Calls calls;
};

class FirstOpenFailureTest : public DispatchTest, public ::testing::WithParamInterface<FirstOpenCase> {};

// Every row fails with STATUS_INSUFFICIENT_RESOURCES, so a different status in the table shows
// that the open replaced the step's own. The second open then proves that nothing was left behind,
// because a raised count would refuse it or skip the sequence.
TEST_P(FirstOpenFailureTest, UnwindsAndLeavesThePortOpenable) {
    const FirstOpenCase &c = GetParam();
    protocol.withExtension = true;
    UseSerialDispatch();
    Plug();
    ASSERT_TRUE(Started());
    protocol.calls.clear();
    protocol.results[c.failing] = STATUS_INSUFFICIENT_RESOURCES;
    App::Handle h = 0;
    EXPECT_EQ(app->Open(DeviceName(), &h, {}), c.status);
    EXPECT_EQ(protocol.calls, c.calls);
    EXPECT_EQ(ext->OpenHandleCount, 0);
    EXPECT_EQ(Serial()->SerialOpenCount, 0);
    EXPECT_EQ(Serial()->ProtocolOpenCount, 0);
    EXPECT_EQ(ext->CreateTeardownCount, 0);
    // The forced failure would otherwise hit the second open as well.
    protocol.results.clear();
    protocol.calls.clear();
    h = Open();
    EXPECT_EQ(protocol.calls, (Calls{"PrepareRx", "PortOpen", "StartRxIrp", "ExtensionOpen"}));
    Close(h);
}

// A failed PrepareRx has nothing to undo. A failed PortOpen runs KillRxIrp but not PortClose, as
// the port never opened. From StartRxIrp on both run, with the receive IRP killed before the port
// is closed, the same order as in a normal last close.
INSTANTIATE_TEST_SUITE_P(
    Table, FirstOpenFailureTest,
    ::testing::Values(
        FirstOpenCase{"prepare_rx", "PrepareRx", STATUS_NO_SUCH_DEVICE, {"PrepareRx"}},
        FirstOpenCase{"port_open", "PortOpen", STATUS_NO_SUCH_DEVICE, {"PrepareRx", "PortOpen", "KillRxIrp"}},
        FirstOpenCase{"start_rx_irp",
                      "StartRxIrp",
                      STATUS_NO_SUCH_DEVICE,
                      {"PrepareRx", "PortOpen", "StartRxIrp", "KillRxIrp", "PortClose"}},
        FirstOpenCase{"extension_open_hook",
                      "ExtensionOpen",
                      STATUS_INSUFFICIENT_RESOURCES,
                      {"PrepareRx", "PortOpen", "StartRxIrp", "ExtensionOpen", "KillRxIrp", "PortClose"}}),
    [](const ::testing::TestParamInfo<FirstOpenCase> &info) { return std::string(info.param.name); });

// ---- close ----

// Only the last protocol user runs the last-close sequence.
TEST_F(DispatchTest, CloseWithAProtocolCountAboveOne) {
    App::Handle h = PlugAndOpen();
    // Stands for a second protocol user beside the handle. The close lowers the count from 2 to 1
    // and runs nothing; the next open raises it from 1 to 2 and also skips the open sequence.
    // Setting it back to 1 makes the following close the last one.
    Serial()->ProtocolOpenCount = 2;
    Close(h);
    EXPECT_EQ(protocol.calls, Calls{});
    EXPECT_EQ(Serial()->ProtocolOpenCount, 1);
    EXPECT_EQ(ext->OpenHandleCount, 0);
    EXPECT_EQ(Serial()->SerialOpenCount, 0);
    h = Open();
    EXPECT_EQ(protocol.calls, Calls{});
    EXPECT_EQ(Serial()->ProtocolOpenCount, 2);
    Serial()->ProtocolOpenCount = 1;
    Close(h);
    EXPECT_EQ(protocol.calls, (Calls{"KillRxIrp", "PortClose"}));
    EXPECT_EQ(Serial()->ProtocolOpenCount, 0);
}

NTSTATUS AllowRemove(PDEVICE_OBJECT) { return STATUS_SUCCESS; }

// Removal with the port open only defers the deletion; the last close
// finishes it, once.
TEST_F(DispatchTest, RemovalWithAHandleOpenDeletesAtTheLastClose) {
    // Set before the device is plugged, so that the callback is in place when the removal is
    // requested.
    state.descriptor.QueryRemoveDevice = AllowRemove;
    App::Handle h = PlugAndOpen();
    // After the deletion this pointer serves only as a key for the pool ledger and is not
    // dereferenced.
    VORNMODEM_SERIAL_STATE *serial = Serial();
    ASSERT_EQ(pnp->RequestRemove(port->Node()), STATUS_SUCCESS);
    EXPECT_TRUE(ext->DeletePending);
    // The device object has to survive the removal while the handle is open; the same check after
    // the close expects null.
    EXPECT_NE(state.driver->DeviceObject, nullptr);
    Close(h);
    // Lets the work left by the close run to its end before the memory and the registrations are
    // counted.
    machine().RunUntilIdle();
    EXPECT_EQ(machine().PoolLedger().Find(serial), nullptr);
    EXPECT_EQ(state.driver->DeviceObject, nullptr);
    EXPECT_EQ(companion->LiveRegistrations(), 0u);
    EXPECT_EQ(LiveSerialBlocks(), 0u);
}

// ---- private requests ----

constexpr uint8_t kIdentity[44] = "tx47 port identity, forty-four bytes long!";

struct IdentityCase {
    ULONG outLength;
    NTSTATUS status;
    ULONG_PTR information;
};

class IdentityTest : public DispatchTest, public ::testing::WithParamInterface<IdentityCase> {};

// The request exists only with EnableCR1146 set. The identity is put into the serial state after
// the open, and the comparison is skipped for a refusal, which reports 0 bytes.
TEST_P(IdentityTest, CopiedIntoABufferThatHoldsIt) {
    App::Handle h = PlugAndOpen({Dword("EnableCR1146", 1)});
    Serial()->PortIdentity = const_cast<PUCHAR>(kIdentity);
    Serial()->PortIdentityLength = sizeof kIdentity;
    const sim::IoResult r = Ioctl(h, VORNMODEM_IOCTL_PORT_IDENTITY, GetParam().outLength);
    EXPECT_EQ(r.status, GetParam().status);
    EXPECT_EQ(r.information, GetParam().information);
    if (r.information != 0) {
        EXPECT_EQ(memcmp(out.data(), kIdentity, sizeof kIdentity), 0);
    }
    Close(h);
}

// A buffer of 43 bytes is one short and is refused rather than filled in part. With 44 the
// identity just fits, and with 64 the reported length is still 44, the size of the identity and
// not of the buffer.
INSTANTIATE_TEST_SUITE_P(Table, IdentityTest,
                         ::testing::Values(IdentityCase{43, STATUS_BUFFER_TOO_SMALL, 0},
                                           IdentityCase{44, STATUS_SUCCESS, 44}, IdentityCase{64, STATUS_SUCCESS, 44}));

// Tests of the request that stays pending until the device is removed, the handle is cleaned up or
// the request is cancelled.
class RemovalWaitTest : public DispatchTest {
protected:
    App::Handle PlugAndOpenWithWait() { return PlugAndOpen({Dword("EnableCR1146", 1)}); }
    // Returns while the request may still be pending, so value has to outlive it. The caller
    // learns of the end through app->Done and app->Result.
    App::Request Wait(App::Handle h, ULONG *value, ULONG length = sizeof(ULONG)) {
        return app->DeviceIoControlAsync(h, VORNMODEM_IOCTL_WAIT_FOR_REMOVAL, nullptr, 0, value, length);
    }
    // Runs the simulated machine until it has no more work. A pending wait does not count as work,
    // so this returns while one is outstanding.
    void Settle() { machine().RunUntilIdle(); }
};

TEST_F(RemovalWaitTest, ShortBufferRefused) {
    App::Handle h = PlugAndOpenWithWait();
    // Three bytes cannot hold the ULONG answer. The blocking helper can be used because the
    // refusal completes the request at once instead of leaving it pending.
    const sim::IoResult r = Ioctl(h, VORNMODEM_IOCTL_WAIT_FOR_REMOVAL, 3);
    EXPECT_EQ(r.status, STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(r.information, 0u);
    Close(h);
}

TEST_F(RemovalWaitTest, SurpriseRemovalReportsOne) {
    App::Handle h = PlugAndOpenWithWait();
    ULONG value = 0;
    App::Request w = Wait(h, &value);
    Settle();
    // Still pending after the machine has gone idle, so the completion seen below is caused by the
    // unplugging.
    EXPECT_FALSE(app->Done(w));
    usb->Unplug(port);
    Settle();
    ASSERT_TRUE(app->Done(w));
    EXPECT_EQ(app->Result(w).status, STATUS_SUCCESS);
    EXPECT_EQ(app->Result(w).information, sizeof(ULONG));
    EXPECT_EQ(value, 1u);
}

// Cleanup and cancel end the wait; the removal then finds nothing to
// complete.
TEST_F(RemovalWaitTest, CleanupCancels) {
    App::Handle h = PlugAndOpenWithWait();
    ULONG value = 0;
    App::Request w = Wait(h, &value);
    Settle();
    Close(h);
    Settle();
    ASSERT_TRUE(app->Done(w));
    EXPECT_EQ(app->Result(w).status, STATUS_CANCELLED);
    // Both the stored IRP and the pending flag have to be reset, or a later removal would act on a
    // request that is already finished.
    EXPECT_EQ(Serial()->RemovalWaitIrp, nullptr);
    EXPECT_FALSE(Serial()->RemovalWaitPending);
}

TEST_F(RemovalWaitTest, CancelThenRemoval) {
    App::Handle h = PlugAndOpenWithWait();
    ULONG value = 0;
    App::Request w = Wait(h, &value);
    Settle();
    // Cancel reports whether the request could still be cancelled; the completion itself is only
    // checked once the machine has settled.
    EXPECT_TRUE(app->Cancel(w));
    Settle();
    EXPECT_EQ(app->Result(w).status, STATUS_CANCELLED);
    EXPECT_EQ(app->Result(w).information, 0u);
    EXPECT_EQ(Serial()->RemovalWaitIrp, nullptr);
    // Nothing is left for the completion to touch.
    EXPECT_EQ(VORNMODEM_CompleteRemovalWait(Serial(), STATUS_SUCCESS), STATUS_SUCCESS);
    usb->Unplug(port);
    Settle();
    // A removal writes 1 into the buffer of a waiting request, so the 0 shows that the cancelled
    // one was left alone.
    EXPECT_EQ(value, 0u);
    Close(h);
}

// One wait at a time: a second one is refused and the first still gets the
// removal; after a cancel a new wait takes its place.
TEST_F(RemovalWaitTest, SecondWait) {
    App::Handle h = PlugAndOpenWithWait();
    ULONG first = 0, second = 0, third = 0;
    App::Request w1 = Wait(h, &first);
    App::Request w2 = Wait(h, &second);
    Settle();
    ASSERT_TRUE(app->Done(w2));
    // The newcomer is the one turned away, with the same status as a cancelled wait; the first
    // stays pending.
    EXPECT_EQ(app->Result(w2).status, STATUS_CANCELLED);
    EXPECT_FALSE(app->Done(w1));
    EXPECT_TRUE(app->Cancel(w1));
    // Sent without settling in between, so the cancel alone must already have freed the place for
    // a new wait.
    App::Request w3 = Wait(h, &third);
    Settle();
    EXPECT_EQ(app->Result(w1).status, STATUS_CANCELLED);
    EXPECT_FALSE(app->Done(w3));
    usb->Unplug(port);
    Settle();
    EXPECT_EQ(app->Result(w3).status, STATUS_SUCCESS);
    EXPECT_EQ(third, 1u);
    // Only the wait that was pending at the removal receives the 1; the cancelled and the refused
    // one keep their initial 0.
    EXPECT_EQ(first, 0u);
    EXPECT_EQ(second, 0u);
}

// ---- internal requests ----

struct BusyCase {
    const char *name;
    ULONG heuristics;
    ULONG code;
    // The state before is forced by the test, and the state after is read from the same bit.
    bool busyBefore, busyAfter;
};

class InternalRequestTest : public DispatchTest, public ::testing::WithParamInterface<BusyCase> {};

// The requests go straight to the device object and no handle is opened, so marking and clearing
// do not depend on an open port.
TEST_P(InternalRequestTest, MarksOrClearsThePortBusy) {
    const BusyCase &c = GetParam();
    UseSerialDispatch();
    Plug({Dword("EnableSelectiveSuspendHeuristics", c.heuristics)});
    ASSERT_TRUE(Started());
    if (c.busyBefore) Serial()->EnableSelectiveSuspendHeuristics |= VORNMODEM_SS_PORT_BUSY;
    const sim::IoResult r = app->SendIrp(fdo, IRP_MJ_INTERNAL_DEVICE_CONTROL, 0, PASSIVE_LEVEL,
                                         [&c](PIRP, PIO_STACK_LOCATION stack) {
                                             stack->Parameters.DeviceIoControl.IoControlCode = c.code;
                                         });
    EXPECT_EQ(r.status, STATUS_SUCCESS);
    EXPECT_EQ((Serial()->EnableSelectiveSuspendHeuristics & VORNMODEM_SS_PORT_BUSY) != 0, c.busyAfter);
}

// Marking needs bit 2 in the configured value, but clearing does not, so a mark can be removed
// even with the value 0. The request succeeds in all four rows; mark_not_allowed differs only in
// leaving the bit unset.
INSTANTIATE_TEST_SUITE_P(
    Table, InternalRequestTest,
    ::testing::Values(BusyCase{"mark", 4, VORNMODEM_IOCTL_INTERNAL_MARK_BUSY, false, true},
                      BusyCase{"mark_not_allowed", 0, VORNMODEM_IOCTL_INTERNAL_MARK_BUSY, false, false},
                      BusyCase{"clear", 4, VORNMODEM_IOCTL_INTERNAL_CLEAR_BUSY, true, false},
                      BusyCase{"clear_without_permission", 0, VORNMODEM_IOCTL_INTERNAL_CLEAR_BUSY, true, false}),
    [](const ::testing::TestParamInfo<BusyCase> &info) { return std::string(info.param.name); });

// Any other internal request goes to the device below unchanged.
TEST_F(DispatchTest, OtherInternalRequestsGoDown) {
    UseSerialDispatch();
    Plug();
    ASSERT_TRUE(Started());
    // Starts at 0, so the connected bit checked at the end can only have been written by the
    // device below.
    ULONG portStatus = 0;
    const sim::IoResult r = app->SendIrp(fdo, IRP_MJ_INTERNAL_DEVICE_CONTROL, 0, PASSIVE_LEVEL,
                                         [&portStatus](PIRP, PIO_STACK_LOCATION stack) {
                                             stack->Parameters.DeviceIoControl.IoControlCode =
                                                 IOCTL_INTERNAL_USB_GET_PORT_STATUS;
                                             // This USB request takes the address of its result in
                                             // the first argument word, so the status arrives only
                                             // if the stack parameters are passed down intact.
                                             stack->Parameters.Others.Argument1 = &portStatus;
                                         });
    EXPECT_EQ(r.status, STATUS_SUCCESS);
    EXPECT_NE(portStatus & USBD_PORT_CONNECTED, 0u);
}

}  // namespace
}  // namespace serialtest
