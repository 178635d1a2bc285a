// The oldest family's power policy (system version code 1): system states
// map to fixed D-states, the default rule refuses a real low state while a
// handle is open, a granted state is told to the function layer, and a
// refusal completes the request; both through IRP_MJ_POWER and through the
// family's power-policy PnP minor.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/framework/power/power_fixture.h"

namespace fwtest {
namespace {

constexpr UCHAR kPowerPolicyMinor = 0x18;

struct PolicyCase {
    const char *name;
    ULONG type;  // Parameters.Power.Type, raw: values outside the enumeration too
    ULONG value;  // the system or device state
    bool handleOpen;
    NTSTATUS expected;
    DEVICE_POWER_STATE notified;  // NotifiedDevicePowerState afterwards (D0 when refused)
};

class Policy95Test : public PowerTest, public ::testing::WithParamInterface<PolicyCase> {
protected:
    void SetUp() override {
        PowerTest::SetUp();
        machine().Get<sim::Companion>().settings.versionCode = 1;
    }
    void Fill(PIO_STACK_LOCATION s, const PolicyCase &c) {
        SetPowerType(s, c.type);
        if (c.type == SystemPowerState)
            s->Parameters.Power.State.SystemState = (SYSTEM_POWER_STATE)c.value;
        else
            s->Parameters.Power.State.DeviceState = (DEVICE_POWER_STATE)c.value;
    }
    std::vector<std::string> Changes() const {
        std::vector<std::string> out;
        for (const auto &call : state.calls)
            if (call.rfind("Changed ", 0) == 0) out.push_back(call);
        return out;
    }
};

TEST_P(Policy95Test, PowerRequestMapsAndAsksTheFunctionLayer) {
    const PolicyCase &c = GetParam();
    PlugDevice();
    sim::test::App::Handle h = c.handleOpen ? OpenHandle() : 0;
    state.calls.clear();
    sim::IoResult r = App().SendIrp(fdo, IRP_MJ_POWER, IRP_MN_SET_POWER, PASSIVE_LEVEL,
                                    [&](PIRP, PIO_STACK_LOCATION s) { Fill(s, c); });
    // A granted request is passed to the root bus, which answers success.
    EXPECT_EQ(r.status, c.expected);
    EXPECT_EQ(ext->NotifiedDevicePowerState, c.notified);
    EXPECT_EQ(Changes(), c.notified == PowerDeviceD0 ? std::vector<std::string>{}
                                                     : std::vector<std::string>{"Changed " + DName(c.notified)});
    EXPECT_EQ(ext->DevicePowerState, PowerDeviceD0) << "the policy only asks; it changes no state";
    if (h) {
        EXPECT_EQ(App().Close(h), STATUS_SUCCESS);
    }
    EXPECT_EQ(VORNUSB_ReadIoCount(ext), 0);
}

TEST_P(Policy95Test, PowerPolicyPnpMinorAppliesTheSamePolicy) {
    const PolicyCase &c = GetParam();
    PlugDevice();
    sim::test::App::Handle h = c.handleOpen ? OpenHandle() : 0;
    state.calls.clear();
    NTSTATUS status = pnp->SendPnp(node, kPowerPolicyMinor, nullptr, [&](PIO_STACK_LOCATION s) { Fill(s, c); });
    // Granted, it goes down to the root bus, which leaves an unknown PnP
    // minor as it came (not supported).
    EXPECT_EQ(status, NT_SUCCESS(c.expected) ? STATUS_NOT_SUPPORTED : c.expected);
    EXPECT_EQ(ext->NotifiedDevicePowerState, c.notified);
    if (h) {
        EXPECT_EQ(App().Close(h), STATUS_SUCCESS);
    }
    EXPECT_EQ(VORNUSB_ReadIoCount(ext), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Map, Policy95Test,
    ::testing::Values(
        PolicyCase{"S0", SystemPowerState, PowerSystemWorking, false, STATUS_SUCCESS, PowerDeviceD0},
        PolicyCase{"S1", SystemPowerState, PowerSystemSleeping1, false, STATUS_SUCCESS, PowerDeviceD2},
        PolicyCase{"S2", SystemPowerState, PowerSystemSleeping2, false, STATUS_SUCCESS, PowerDeviceD2},
        PolicyCase{"S3", SystemPowerState, PowerSystemSleeping3, false, STATUS_SUCCESS, PowerDeviceD3},
        PolicyCase{"S4", SystemPowerState, PowerSystemHibernate, false, STATUS_SUCCESS, PowerDeviceD3},
        PolicyCase{"Shutdown", SystemPowerState, PowerSystemShutdown, false, STATUS_SUCCESS, PowerDeviceD3},
        PolicyCase{"SystemUnspecified", SystemPowerState, PowerSystemUnspecified, false, STATUS_INVALID_PARAMETER,
                   PowerDeviceD0},
        PolicyCase{"SystemOutOfRange", SystemPowerState, PowerSystemMaximum, false, STATUS_INVALID_PARAMETER,
                   PowerDeviceD0},
        PolicyCase{"S3WithHandleOpen", SystemPowerState, PowerSystemSleeping3, true, STATUS_DEVICE_BUSY, PowerDeviceD0},
        PolicyCase{"D2Closed", DevicePowerState, PowerDeviceD2, false, STATUS_SUCCESS, PowerDeviceD2},
        PolicyCase{"D1WithHandleOpen", DevicePowerState, PowerDeviceD1, true, STATUS_DEVICE_BUSY, PowerDeviceD0},
        PolicyCase{"D3WithHandleOpen", DevicePowerState, PowerDeviceD3, true, STATUS_DEVICE_BUSY, PowerDeviceD0},
        PolicyCase{"D0WithHandleOpen", DevicePowerState, PowerDeviceD0, true, STATUS_SUCCESS, PowerDeviceD0},
        // Values that are no real low state pass the default rule.
        PolicyCase{"OtherValueWithHandleOpen", DevicePowerState, 7, true, STATUS_SUCCESS, (DEVICE_POWER_STATE)7},
        PolicyCase{"OtherType", 2, PowerDeviceD2, false, STATUS_INVALID_PARAMETER, PowerDeviceD0}),
    [](const auto &info) { return std::string(info.param.name); });

}  // namespace
}  // namespace fwtest
