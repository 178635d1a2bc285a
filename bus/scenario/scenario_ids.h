// The scenario of the Scenarios tree applied to the function list, and the
// scenario's description texts of a function.
#pragma once

#include "framework/framework.h"

#include "bus/grouping/function_list.h"
#include "bus/scenario/id_templates.h"

NTSTATUS VORNBUS_ApplyScenario(PDEVICE_OBJECT bus, VORNBUS_FUNCTION *first, VORNBUS_BUS_CONTEXT *context);

// The per-function steps; `path` is a growable string reused for every path.
NTSTATUS VORNBUS_ReadIdOverrides(VORNBUS_FUNCTION *function, PDEVICE_OBJECT pdo, ULONG scenario,
                                 UNICODE_STRING *path);
NTSTATUS VORNBUS_ReadInterfaceFlags(VORNBUS_FUNCTION *function, PDEVICE_OBJECT pdo, ULONG scenario,
                                    UNICODE_STRING *path);
NTSTATUS VORNBUS_ReadMcpcLinkMode(VORNBUS_FUNCTION *function, PDEVICE_OBJECT pdo, ULONG scenario,
                                  UNICODE_STRING *path);
NTSTATUS VORNBUS_ReadAdditionalIfcs(VORNBUS_FUNCTION *function, PDEVICE_OBJECT pdo, ULONG scenario,
                                    UNICODE_STRING *path);
NTSTATUS VORNBUS_ApplyDefaultTemplates(VORNBUS_FUNCTION *function, PDEVICE_OBJECT pdo, ULONG scenario,
                                       UNICODE_STRING *path);
// A negative previous status is returned as it is; a slot the scenario
// filled is kept; otherwise a pool copy of the built-in template with one
// more NUL.
NTSTATUS VORNBUS_CopyTemplate(NTSTATUS previous, VORNBUS_FUNCTION *function, WCHAR **slot, const WCHAR *builtIn);

// The scenario's description of a function for a locale ("lang_<xxxx>",
// else "default"), a pool copy the caller frees, or null. Only a path that
// cannot be formatted fails.
NTSTATUS VORNBUS_QueryDescriptionText(PDEVICE_OBJECT bus, VORNBUS_FUNCTION *function, WCHAR **text, LCID locale);
