// Scenario and identifiers until the templates are built: the functions
// keep what grouping gave them and get no identifiers yet (no child device
// is created before then).
#include "bus/scenario/scenario_ids.h"

NTSTATUS VORNBUS_ApplyScenario(PDEVICE_OBJECT bus, VORNBUS_FUNCTION *first, VORNBUS_BUS_CONTEXT *context) {
    UNREFERENCED_PARAMETER(bus);
    UNREFERENCED_PARAMETER(first);
    UNREFERENCED_PARAMETER(context);
    return STATUS_SUCCESS;
}

NTSTATUS VORNBUS_BuildFunctionIds(PDEVICE_OBJECT bus, VORNBUS_FUNCTION *function) {
    UNREFERENCED_PARAMETER(bus);
    UNREFERENCED_PARAMETER(function);
    return STATUS_SUCCESS;
}
