// Verifier rules against small drivers that break them: each rule has a
// faulty driver it must catch and a correct twin, doing the same work the
// right way, that it must leave alone.
//
// The driver is one named device ("\Device\trule", opened as "\\.\TRULE")
// whose device-control request does the rule's work; below it sits a second
// device of the same driver that completes whatever reaches it.
#include <cstring>
#include <string>

#include "km/km.h"
#include "sim/io_manager.h"
#include "testkit/app.h"
#include "testkit/machine_test.h"

namespace {

using sim::test::App;

constexpr ULONG kTag = 0x6C757254;  // "Trul"
constexpr ULONG Ioctl(ULONG n, ULONG method) { return CTL_CODE(FILE_DEVICE_UNKNOWN, 0x900 + n, method, FILE_ANY_ACCESS); }

enum class Rule { ZeroSizeAllocation, StaleExtension, SetEventWithoutWait, RoutineAfterSkip, SystemBufferOverrun };

struct Ext {
    bool isTop;
    PDEVICE_OBJECT lower;  // top device only
    ULONG counter;
};

// A timer whose DPC touches a device after its owner deleted it.
struct Later {
    KTIMER timer;
    KDPC dpc;
    PDEVICE_OBJECT device;
    Ext *ext;
    bool holdsReference;
};

struct {
    Rule rule = Rule::ZeroSizeAllocation;
    bool faulty = false;
    PDEVICE_OBJECT top = nullptr, bottom = nullptr;
    KEVENT event;
    int routineCalls = 0;
} g;

NTSTATUS Complete(PIRP irp, NTSTATUS status, ULONG_PTR information = 0) {
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = information;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

void LaterDpc(PKDPC, PVOID context, PVOID, PVOID) {
    auto *later = static_cast<Later *>(context);
    later->ext->counter++;
    if (later->holdsReference) ObDereferenceObject(later->device);
    ExFreePoolWithTag(later, kTag);
}

NTSTATUS RoutineDone(PDEVICE_OBJECT, PIRP irp, PVOID) {
    g.routineCalls++;
    if (irp->PendingReturned) IoMarkIrpPending(irp);
    return STATUS_CONTINUE_COMPLETION;
}

// A scratch device the stale-extension rule creates, arms a timer for and deletes.
NTSTATUS DeleteWithTimerArmed(PDEVICE_OBJECT top, PIRP irp) {
    PDEVICE_OBJECT scratch;
    NTSTATUS status = IoCreateDevice(top->DriverObject, sizeof(Ext), nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &scratch);
    if (!NT_SUCCESS(status)) return Complete(irp, status);
    auto *later = static_cast<Later *>(ExAllocatePoolWithTag(NonPagedPool, sizeof(Later), kTag));
    later->device = scratch;
    later->ext = static_cast<Ext *>(scratch->DeviceExtension);
    later->ext->counter = 0;
    // The correct driver keeps the device until its last use.
    later->holdsReference = !g.faulty;
    if (later->holdsReference) ObReferenceObject(scratch);
    KeInitializeTimer(&later->timer);
    KeInitializeDpc(&later->dpc, LaterDpc, later);
    LARGE_INTEGER due;
    due.QuadPart = -10 * 10000LL;
    KeSetTimer(&later->timer, due, &later->dpc);
    IoDeleteDevice(scratch);
    return Complete(irp, STATUS_SUCCESS);
}

NTSTATUS TopControl(PDEVICE_OBJECT device, PIRP irp) {
    PIO_STACK_LOCATION sl = IoGetCurrentIrpStackLocation(irp);
    auto *ext = static_cast<Ext *>(device->DeviceExtension);
    const ULONG in = sl->Parameters.DeviceIoControl.InputBufferLength;
    const ULONG out = sl->Parameters.DeviceIoControl.OutputBufferLength;
    switch (g.rule) {
        case Rule::ZeroSizeAllocation: {
            // A copy of the caller's input: the correct driver refuses an empty one.
            if (!g.faulty && in == 0) return Complete(irp, STATUS_INVALID_PARAMETER);
            PVOID copy = ExAllocatePoolWithTag(NonPagedPool, in, kTag);
            if (!copy) return Complete(irp, STATUS_INSUFFICIENT_RESOURCES);
            ExFreePoolWithTag(copy, kTag);
            return Complete(irp, STATUS_SUCCESS);
        }
        case Rule::StaleExtension:
            return DeleteWithTimerArmed(device, irp);
        case Rule::SetEventWithoutWait:
            KeSetEvent(&g.event, IO_NO_INCREMENT, TRUE);
            if (!g.faulty) KeWaitForSingleObject(&g.event, Executive, KernelMode, FALSE, nullptr);
            return Complete(irp, STATUS_SUCCESS);
        case Rule::RoutineAfterSkip:
            if (g.faulty)
                IoSkipCurrentIrpStackLocation(irp);
            else
                IoCopyCurrentIrpStackLocationToNext(irp);
            IoSetCompletionRoutine(irp, RoutineDone, nullptr, TRUE, TRUE, TRUE);
            return IoCallDriver(ext->lower, irp);
        case Rule::SystemBufferOverrun: {
            // Fills the output; the faulty driver counts a trailing record it has no room for.
            const ULONG fill = g.faulty ? out + 4 : out;
            std::memset(irp->AssociatedIrp.SystemBuffer, 0x11, fill);
            return Complete(irp, STATUS_SUCCESS, out);
        }
    }
    return Complete(irp, STATUS_INVALID_DEVICE_REQUEST);
}

NTSTATUS Dispatch(PDEVICE_OBJECT device, PIRP irp) {
    auto *ext = static_cast<Ext *>(device->DeviceExtension);
    PIO_STACK_LOCATION sl = IoGetCurrentIrpStackLocation(irp);
    if (ext->isTop && sl->MajorFunction == IRP_MJ_DEVICE_CONTROL) return TopControl(device, irp);
    return Complete(irp, STATUS_SUCCESS);
}

void Unload(PDRIVER_OBJECT) {
    IoDetachDevice(g.bottom);
    IoDeleteDevice(g.top);
    IoDeleteDevice(g.bottom);
}

NTSTATUS Entry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
    for (auto &f : driver->MajorFunction) f = Dispatch;
    driver->DriverUnload = Unload;
    UNICODE_STRING name, link;
    RtlInitUnicodeString(&name, KM_WTEXT("\\Device\\trule"));
    RtlInitUnicodeString(&link, KM_WTEXT("\\DosDevices\\TRULE"));
    NTSTATUS status = IoCreateDevice(driver, sizeof(Ext), &name, FILE_DEVICE_UNKNOWN, 0, FALSE, &g.bottom);
    if (!NT_SUCCESS(status)) return status;
    status = IoCreateDevice(driver, sizeof(Ext), nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &g.top);
    if (!NT_SUCCESS(status)) {
        IoDeleteDevice(g.bottom);
        return status;
    }
    auto *bottom = static_cast<Ext *>(g.bottom->DeviceExtension);
    auto *top = static_cast<Ext *>(g.top->DeviceExtension);
    bottom->isTop = false;
    bottom->lower = nullptr;
    top->isTop = true;
    g.bottom->Flags &= ~DO_DEVICE_INITIALIZING;
    top->lower = IoAttachDeviceToDeviceStack(g.top, g.bottom);
    g.top->Flags |= DO_BUFFERED_IO;
    IoCreateSymbolicLink(&link, &name);
    return STATUS_SUCCESS;
}

struct RuleCase {
    const char *name;
    Rule rule;
    const char *check;
    ULONG code;
    ULONG outLength;
};

class VerifierRuleTest : public sim::test::MachineTest, public ::testing::WithParamInterface<std::tuple<RuleCase, bool>> {
protected:
    // Loads the driver and sends it the rule's request; whether the driver
    // bug-checked the machine.
    bool Run(const RuleCase &c, bool faulty) {
        g = {};
        g.rule = c.rule;
        g.faulty = faulty;
        KeInitializeEvent(&g.event, NotificationEvent, FALSE);
        auto &io = machine().Get<sim::IoManager>();
        EXPECT_NE(io.LoadDriver(u"trule", Entry), nullptr);
        App app(machine());
        App::Handle h;
        EXPECT_EQ(app.Open("\\\\.\\TRULE", &h), STATUS_SUCCESS);
        unsigned char out[16] = {};
        bool bugCheck = false;
        try {
            app.DeviceIoControl(h, c.code, nullptr, 0, out, c.outLength);
        } catch (const sim::BugCheck &) {
            bugCheck = true;
        }
        machine().RunFor(20);
        app.Close(h);
        return bugCheck;
    }
};

TEST_P(VerifierRuleTest, CatchesTheFaultyDriverOnly) {
    const RuleCase &c = std::get<0>(GetParam());
    const bool faulty = std::get<1>(GetParam());
    const bool bugCheck = Run(c, faulty);
    if (c.rule == Rule::ZeroSizeAllocation) {
        EXPECT_EQ(bugCheck, faulty);
    }
    if (c.rule == Rule::RoutineAfterSkip) {
        EXPECT_EQ(g.routineCalls, 1);
    }
    if (bugCheck) {
        // The bug check stopped the request inside the driver: it never
        // ends, and the driver holding it is never unloaded.
        machine().Finish();
        for (const char *consequence : {"irp.pending_at_end", "pool.leak", "object.reference_leak"})
            machine().Verify().Take(consequence);
    } else {
        machine().Finish();
    }
    EXPECT_EQ(machine().Verify().Take(c.check).size(), faulty ? 1u : 0u) << machine().Verify().Describe();
}

const RuleCase kRules[] = {
    {"ZeroSizeAllocation", Rule::ZeroSizeAllocation, "pool.zero_size", Ioctl(0, METHOD_NEITHER), 0},
    {"ExtensionUsedAfterTheLastReference", Rule::StaleExtension, "device.used_after_free", Ioctl(1, METHOD_NEITHER), 0},
    {"SetEventWithWaitNotFollowedByAWait", Rule::SetEventWithoutWait, "event.set_wait_not_followed",
     Ioctl(2, METHOD_NEITHER), 0},
    {"CompletionRoutineAfterSkip", Rule::RoutineAfterSkip, "irp.completion_routine_after_skip",
     Ioctl(3, METHOD_NEITHER), 0},
    {"SystemBufferWrittenPastItsOutput", Rule::SystemBufferOverrun, "irp.system_buffer_overrun",
     Ioctl(4, METHOD_BUFFERED), 8},
};

INSTANTIATE_TEST_SUITE_P(Rules, VerifierRuleTest, ::testing::Combine(::testing::ValuesIn(kRules), ::testing::Bool()),
                         [](const ::testing::TestParamInfo<std::tuple<RuleCase, bool>> &info) {
                             return std::string(std::get<0>(info.param).name) +
                                    (std::get<1>(info.param) ? "_Faulty" : "_Correct");
                         });

}  // namespace
