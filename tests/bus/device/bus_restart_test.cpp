// Restarts after a failed scenario or identifier step, and the undo-record
// keys at device add, with test versions of the scenario and fix steps
// linked in place of the driver's.
#include <gtest/gtest.h>

#include "tests/bus/support/bus_fixture.h"
#include "usb/handset_model.h"

namespace {

struct Steps {
    NTSTATUS ids = STATUS_SUCCESS;
    int scenarioRuns = 0;
    int idRuns = 0;
    bool openUndoKeys = false;
};
Steps steps;

}  // namespace

NTSTATUS VORNBUS_ApplyScenario(PDEVICE_OBJECT, VORNBUS_FUNCTION *, VORNBUS_BUS_CONTEXT *) {
    ++steps.scenarioRuns;
    return STATUS_SUCCESS;
}

NTSTATUS VORNBUS_BuildFunctionIds(PDEVICE_OBJECT, VORNBUS_FUNCTION *) {
    ++steps.idRuns;
    return steps.ids;
}

// Opens the two undo-record keys as the fixes do, and leaves them open.
NTSTATUS VORNBUS_ApplyTcpWindowFix(PDEVICE_OBJECT bus) {
    VORNBUS_BUS_CONTEXT *context = VORNBUS_ContextOf(bus);
    if (!steps.openUndoKeys) return STATUS_SUCCESS;
    for (HANDLE *key : {&context->NewValuesKey, &context->OriginalValuesKey}) {
        UNICODE_STRING name;
        RtlInitUnicodeString(&name, KM_WTEXT("\\Registry\\Machine\\Software"));
        OBJECT_ATTRIBUTES attributes;
        InitializeObjectAttributes(&attributes, &name, OBJ_KERNEL_HANDLE, NULL, NULL);
        EXPECT_EQ(ZwOpenKey(key, KEY_READ, &attributes), STATUS_SUCCESS);
    }
    return STATUS_SUCCESS;
}

NTSTATUS VORNBUS_ApplyCallerIdFix(PDEVICE_OBJECT) { return STATUS_SUCCESS; }

NTSTATUS VORNBUS_WriteSystemSetting(PDEVICE_OBJECT, const WCHAR *, const WCHAR *, ULONG, ULONG) {
    return STATUS_SUCCESS;
}

namespace {

class BusRestartTest : public bustest::BusTest {
protected:
    void SetUp() override {
        BusTest::SetUp();
        steps = Steps();
    }
};

// A list whose identifiers failed is built again at the next start, so no
// child is ever made from it without identifiers.
TEST_F(BusRestartTest, FailedIdentifiersAreBuiltAgainAtTheNextStart) {
    PresetDword("TestMode", 1);
    steps.ids = STATUS_INSUFFICIENT_RESOURCES;
    Plug(std::make_shared<sim::usb::HandsetModel>());
    ASSERT_TRUE(Started());
    EXPECT_EQ(Context()->EnumerationStatus, STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(steps.scenarioRuns, 1);

    steps.ids = STATUS_SUCCESS;
    ASSERT_EQ(pnp->RequestStop(port->Node()), STATUS_SUCCESS);
    machine().RunUntilIdle();
    ASSERT_TRUE(Started());
    EXPECT_EQ(steps.scenarioRuns, 2);
    EXPECT_EQ(Context()->EnumerationStatus, STATUS_SUCCESS);
    ASSERT_NE(Context()->Functions, nullptr);

    // A good list is kept at the next start.
    const int idRuns = steps.idRuns;
    ASSERT_EQ(pnp->RequestStop(port->Node()), STATUS_SUCCESS);
    machine().RunUntilIdle();
    EXPECT_EQ(steps.scenarioRuns, 2);
    EXPECT_EQ(steps.idRuns, idRuns);
}

TEST_F(BusRestartTest, IdentifiersAreBuiltForEnabledTopLevelFunctionsOnly) {
    Plug(std::make_shared<sim::usb::HandsetModel>());
    ASSERT_TRUE(Started());
    // Modem, diagnostic, high speed and the MCPC interface's first mode.
    EXPECT_EQ(steps.idRuns, 4);
}

// The add closes the undo-record keys the fixes left open, and no close
// fails it.
TEST_F(BusRestartTest, UndoKeysLeftOpenAreClosedAtAdd) {
    steps.openUndoKeys = true;
    Plug(std::make_shared<sim::usb::HandsetModel>());
    ASSERT_TRUE(Started());
    EXPECT_EQ(Context()->NewValuesKey, nullptr);
    EXPECT_EQ(Context()->OriginalValuesKey, nullptr);
}

}  // namespace
