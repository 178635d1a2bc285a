// The framework as the layers built on it see it: the driver descriptor and
// device extension, the services, the IRP gate, PnP, power, the USB request
// core, the configuration tree and interface binding. Headers that only the
// framework's own files need are not included here.
#pragma once

#include "km/km.h"

#include "framework/services/companion_services.h"
#include "framework/services/counted_string.h"
#include "framework/services/event_log.h"
#include "framework/services/pool_tags.h"
#include "framework/services/registry_settings.h"
#include "framework/services/spin_lock_call.h"
#include "framework/services/timers.h"
#include "framework/services/wide_format.h"

#include "framework/device/device_extension.h"
#include "framework/device/device_interfaces.h"
#include "framework/device/device_naming.h"
#include "framework/device/driver_context.h"
#include "framework/device/driver_descriptor.h"

#include "framework/gate/default_handlers.h"
#include "framework/gate/io_count.h"
#include "framework/gate/irp_gate.h"
#include "framework/gate/pending_irp_queue.h"

#include "framework/pnp/pnp_dispatch.h"
#include "framework/pnp/pnp_requests.h"
#include "framework/pnp/start_stop.h"

#include "framework/power/power.h"
#include "framework/power/selective_suspend.h"
#include "framework/power/wait_wake.h"

#include "framework/usb/config_tree.h"
#include "framework/usb/usb_request.h"

#include "framework/binding/interface_binding.h"
