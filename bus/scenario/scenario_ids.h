// The scenario of the Scenarios tree applied to the function list, and the
// three identifiers of each function expanded from its templates.
#pragma once

#include "framework/framework.h"

#include "bus/grouping/function_list.h"

NTSTATUS VORNBUS_ApplyScenario(PDEVICE_OBJECT bus, VORNBUS_FUNCTION *first, VORNBUS_BUS_CONTEXT *context);
NTSTATUS VORNBUS_BuildFunctionIds(PDEVICE_OBJECT bus, VORNBUS_FUNCTION *function);
