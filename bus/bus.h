// The composite bus driver as tx47bus's descriptor sees it: the bus device's
// slots and handlers, its configuration step and interface class, the
// function list, and the children, power and fix hooks the slots lead to.
#pragma once

#include "framework/framework.h"

#include "bus/device/bus_context.h"

#include "bus/start/start_commands.h"

#include "bus/grouping/function_list.h"

#include "bus/scenario/scenario_ids.h"
#include "bus/scenario/scenario_values.h"

#include "bus/children/children.h"
#include "bus/urbs/urb_queue.h"
#include "bus/urbs/child_urbs.h"
#include "bus/power/bus_power.h"
#include "bus/fixes/system_fixes.h"
