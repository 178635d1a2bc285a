// What the power tests share: the recording test driver with the
// framework's power code, plugged on the root bus (and named on it as
// \\.\tx47t1) with a lower filter below it that watches, fails or holds
// the power requests, and the simulated power manager driving it.
#pragma once

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "companion.h"
#include "framework/gate/io_count.h"
#include "framework/pnp/pnp_dispatch.h"
#include "framework/power/power.h"
#include "tests/framework/support/gate_fixture.h"
#include "kernel/power_manager.h"
#include "sim/registry.h"
#include "tests/framework/support/test_filter.h"

namespace fwtest {

inline const std::string kOk = " 0x00000000";

struct PowerKnobs {
    // A device SET_POWER to D0 fails below the framework with this status.
    NTSTATUS failD0 = STATUS_SUCCESS;
    // Device power requests seen going down the filter: "D3 QUERY at 100".
    std::vector<std::string> seenBelow;
    // What the DevicePowerFailed hook is told and answers.
    NTSTATUS powerFailedAnswer = STATUS_SUCCESS;
    std::vector<std::string> powerFailedCalls;
    // Counts at each SetDevicePower call.
    struct HookCounts {
        DEVICE_POWER_STATE state;
        LONG nonPower;  // requests in flight that are not power requests
        LONG power;     // power requests in flight
    };
    std::vector<HookCounts> countsAtHook;
    // The gate a slow create waits at before it takes the device mutex.
    KEVENT createGate;
};

// The filter's part in a WAIT_WAKE: it may run something as the request
// arrives (a cancel during the pass-down), and it may hold the request
// itself, as a bus driver does, reacting to a cancel at once or not.
struct WaitWakeKnobs {
    bool hold = false;
    bool completeOnCancel = true;
    bool cancelSeen = false;
    PIRP held = nullptr;
    int arrived = 0;
    std::function<void()> onArrival;
};
inline PowerKnobs knobs;
inline WaitWakeKnobs waitWake;

inline std::string DName(DEVICE_POWER_STATE d) { return "D" + std::to_string(int(d) - 1); }

inline void RecordSetDevicePower(PDEVICE_OBJECT device, DEVICE_POWER_STATE d) {
    VORNUSB_DEVICE_EXTENSION *ext = VORNUSB_ExtensionOf(device);
    state.calls.push_back("SetDevicePower " + DName(d));
    // A power request changes both counts under the queue's lock, so only
    // there is the difference the number of other requests; read apart, the
    // two can straddle a power request being counted or released on the
    // other processor.
    KIRQL irql;
    KeAcquireSpinLock(&ext->PendingIrpQueue.Lock, &irql);
    const LONG power = ext->PowerIrpCount;
    const LONG nonPower = VORNUSB_ReadIoCount(ext) - power;
    KeReleaseSpinLock(&ext->PendingIrpQueue.Lock, irql);
    knobs.countsAtHook.push_back({d, nonPower, power});
}

inline void RecordStateChanged(PDEVICE_OBJECT, DEVICE_POWER_STATE d) { state.calls.push_back("Changed " + DName(d)); }

inline NTSTATUS AllowAnyState(PDEVICE_OBJECT, SYSTEM_POWER_STATE, DEVICE_POWER_STATE) { return STATUS_SUCCESS; }

inline NTSTATUS RecordPowerFailed(PDEVICE_OBJECT, PIRP irp, POWER_STATE_TYPE type, NTSTATUS status) {
    knobs.powerFailedCalls.push_back("type " + std::to_string(int(type)) + " " + sim::StatusText(status) + " " +
                                     DName(IoGetCurrentIrpStackLocation(irp)->Parameters.Power.State.DeviceState));
    return knobs.powerFailedAnswer;
}

// A create as the serial layer has it: counted in flight while it waits for
// the device, then under the device mutex.
inline NTSTATUS SlowCreate(PDEVICE_OBJECT device, PIRP irp) {
    VORNUSB_DEVICE_EXTENSION *ext = VORNUSB_ExtensionOf(device);
    KeWaitForSingleObject(&knobs.createGate, Executive, KernelMode, FALSE, nullptr);
    KeWaitForSingleObject(&ext->DeviceMutex, Executive, KernelMode, FALSE, nullptr);
    InterlockedIncrement(&ext->OpenHandleCount);
    KeReleaseMutex(&ext->DeviceMutex, FALSE);
    irp->IoStatus.Status = STATUS_SUCCESS;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return STATUS_SUCCESS;
}

inline void HeldWaitWakeCancel(PDEVICE_OBJECT, PIRP irp) {
    IoReleaseCancelSpinLock(irp->CancelIrql);
    waitWake.cancelSeen = true;
    if (!waitWake.completeOnCancel) return;
    waitWake.held = nullptr;
    irp->IoStatus.Status = STATUS_CANCELLED;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
}

// Ends the held WAIT_WAKE from a DPC, as the bus would when the device
// signals wake (or late, after a cancel it did not act on).
inline void CompleteHeldWaitWake(NTSTATUS status) {
    PIRP irp = waitWake.held;
    waitWake.held = nullptr;
    if (irp == nullptr) return;
    sim::CurrentMachine().At(0, [irp, status] {
        if (IoSetCancelRoutine(irp, nullptr) != nullptr || waitWake.cancelSeen) {
            irp->IoStatus.Status = status;
            IoCompleteRequest(irp, IO_NO_INCREMENT);
        }
    });
}

inline NTSTATUS FilterPower(PDEVICE_OBJECT filter, PIRP irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    if (stack->MinorFunction == IRP_MN_WAIT_WAKE) {
        ++waitWake.arrived;
        if (waitWake.onArrival) waitWake.onArrival();
        if (waitWake.hold) {
            IoMarkIrpPending(irp);
            waitWake.held = irp;
            IoSetCancelRoutine(irp, HeldWaitWakeCancel);
            if (irp->Cancel && IoSetCancelRoutine(irp, nullptr) != nullptr) {
                waitWake.held = nullptr;
                irp->IoStatus.Status = STATUS_CANCELLED;
                IoCompleteRequest(irp, IO_NO_INCREMENT);
            }
            return STATUS_PENDING;
        }
    }
    if (stack->Parameters.Power.Type == DevicePowerState &&
        (stack->MinorFunction == IRP_MN_SET_POWER || stack->MinorFunction == IRP_MN_QUERY_POWER)) {
        const DEVICE_POWER_STATE d = stack->Parameters.Power.State.DeviceState;
        knobs.seenBelow.push_back(DName(d) + (stack->MinorFunction == IRP_MN_SET_POWER ? " SET" : " QUERY") + " at " +
                                  std::to_string(sim::CurrentMachine().NowMs()));
        if (stack->MinorFunction == IRP_MN_SET_POWER && d == PowerDeviceD0 && knobs.failD0 != STATUS_SUCCESS) {
            irp->IoStatus.Status = knobs.failD0;
            IoCompleteRequest(irp, IO_NO_INCREMENT);
            return knobs.failD0;
        }
    }
    IoSkipCurrentIrpStackLocation(irp);
    return PoCallDriver(FilterLower(filter), irp);
}

// Stores a power type as a requester may, any 32-bit value.
inline void SetPowerType(PIO_STACK_LOCATION s, ULONG type) {
    std::memcpy(&s->Parameters.Power.Type, &type, sizeof type);
}

inline DEVICE_CAPABILITIES StandardCapabilities() {
    DEVICE_CAPABILITIES c{};
    c.DeviceState[PowerSystemWorking] = PowerDeviceD0;
    c.DeviceState[PowerSystemSleeping1] = PowerDeviceD1;
    c.DeviceState[PowerSystemSleeping2] = PowerDeviceD2;
    c.DeviceState[PowerSystemSleeping3] = PowerDeviceD2;
    c.DeviceState[PowerSystemHibernate] = PowerDeviceD3;
    c.DeviceState[PowerSystemShutdown] = PowerDeviceD3;
    c.SystemWake = PowerSystemSleeping3;
    c.DeviceWake = PowerDeviceD2;
    return c;
}

class PowerTest : public GateTest {
protected:
    void SetUp() override {
        GateTest::SetUp();
        knobs.failD0 = STATUS_SUCCESS;
        knobs.seenBelow.clear();
        knobs.powerFailedAnswer = STATUS_SUCCESS;
        knobs.powerFailedCalls.clear();
        knobs.countsAtHook.clear();
        waitWake = WaitWakeKnobs();
        KeInitializeEvent(&knobs.createGate, NotificationEvent, FALSE);
        VORNUSB_DRIVER_DESCRIPTOR &d = state.descriptor;
        d.DispatchPower = VORNUSB_DispatchPower;
        d.DispatchPower95 = VORNUSB_DispatchPower95;
        d.DispatchRead = Io;
        d.DispatchWrite = Io;
        d.SetDevicePower = RecordSetDevicePower;
        d.DevicePowerStateChanged = RecordStateChanged;
        InstallLowerFilter(*pnp, "tx47pwf");
        filterHooks.power = FilterPower;
        sim::InstallEntry entry;
        entry.ids = {u"ROOT\\TX47P"};
        entry.service = "tx47t";
        entry.entry = DriverEntry;
        entry.description = "Framework power test device";
        entry.lowerFilters = {"tx47pwf"};
        pnp->Install(entry);
        pm = &machine().Get<sim::PowerManager>();
    }
    void TearDown() override {
        // Parked or held requests end before the machine checks for leftovers.
        while (!state.held.empty()) ReleaseHeld();
        GateTest::TearDown();
    }

    // Plugs the filtered power test device; the framework settings given are
    // in its driver key before AddDevice reads them.
    void PlugDevice(const DEVICE_CAPABILITIES &caps = StandardCapabilities(),
                    std::vector<std::pair<std::string, uint32_t>> settings = {}) {
        state.behaviour.beforeAdd = [this, settings](PDEVICE_OBJECT pdo) {
            for (const auto &s : settings)
                machine().Get<sim::Registry>().SetDword(pnp->DriverKey(pnp->NodeOf(pdo)), s.first, s.second);
        };
        sim::RootDeviceSpec spec;
        spec.deviceId = u"ROOT\\TX47P";
        spec.hardwareIds = {u"ROOT\\TX47P"};
        spec.description = u"Framework power test device";
        spec.capabilities = caps;
        node = pnp->PlugRoot(spec);
        ASSERT_NE(node, nullptr);
        fdo = Fdo(node);
        ASSERT_NE(fdo, nullptr);
        ext = VORNUSB_ExtensionOf(fdo);
        ASSERT_EQ(ext->PnpState, VORNUSB_PNP_STARTED);
        state.calls.clear();
    }
    sim::test::App::Handle OpenHandle() {
        sim::test::App::Handle h = 0;
        EXPECT_EQ(App().Open("\\\\.\\tx47t1", &h), STATUS_SUCCESS);
        return h;
    }
    // The requests the power manager saw completing since the last call.
    std::vector<std::string> Completed() {
        std::vector<std::string> out;
        out.swap(pm->completed);
        return out;
    }
    size_t Logged(ULONG code) const {
        size_t n = 0;
        if (!ext->EventLog.Entries) return 0;
        for (const auto &e : ext->EventLog.Entries->Entries)
            if (e.Kind != VORNUSB_EVENT_EMPTY && e.Code == code) ++n;
        return n;
    }
    void ExpectIdleCounts() {
        EXPECT_EQ(VORNUSB_ReadIoCount(ext), 0);
        EXPECT_EQ(ext->PowerIrpCount, 0);
    }

    sim::PowerManager *pm = nullptr;
    sim::DevNode *node = nullptr;
    PDEVICE_OBJECT fdo = nullptr;
    VORNUSB_DEVICE_EXTENSION *ext = nullptr;
};

}  // namespace fwtest
