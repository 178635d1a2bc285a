// The start request: the scenario's settings, and the vendor request sent
// until the device answers ready or the tries are used up.
#include "bus/start/start_commands.h"

#include "bus/scenario/scenario_values.h"

namespace {

// A 3-byte answer; byte 2 of 1 or 2 means ready.
const UCHAR kReadyA = 1;
const UCHAR kReadyB = 2;

// One block: the request block, then the answer buffer.
typedef struct _START_REQUEST_BLOCK {
    URB Urb;
    // The request's transfer buffer. Sharing the URB's nonpaged allocation, it lives exactly as
    // long as the URB does.
    UCHAR Answer[VORNBUS_START_REQUEST_LENGTH];
} START_REQUEST_BLOCK;

// Reads one DWORD of the scenario, or gives the fallback if the path cannot be formed or the read
// fails. pathStatus tells only about the path; a failed read shows up just as the fallback.
ULONG ScenarioValue(PDEVICE_OBJECT pdo, ULONG scenario, const WCHAR *name, ULONG fallback, NTSTATUS *pathStatus) {
    WCHAR buffer[VORNBUS_SCENARIO_PATH_CHARS];
    UNICODE_STRING path = {0, (USHORT)sizeof buffer, buffer};
    *pathStatus = VORNBUS_FormatScenarioPath(&path, scenario, name);
    ULONG value = fallback;
    if (NT_SUCCESS(*pathStatus) && !NT_SUCCESS(VORNBUS_ReadScenarioDword(pdo, PLUGPLAY_REGKEY_DRIVER, buffer, &value)))
        value = fallback;
    return value;
}

}  // namespace

NTSTATUS VORNBUS_ReadStartRequestSettings(VORNUSB_DEVICE_EXTENSION *extension, ULONG scenario) {
    if (extension == NULL) return STATUS_INVALID_PARAMETER;
    PDEVICE_OBJECT pdo = extension->PhysicalDeviceObject;
    NTSTATUS pathStatus;
    // The request is opt-in: a missing value reads as 0, and nothing is sent.
    if (ScenarioValue(pdo, scenario, KM_WTEXT("EnableCR6293"), 0, &pathStatus) == 0) return STATUS_SUCCESS;
    const ULONG value =
        ScenarioValue(pdo, scenario, KM_WTEXT("CR6293_AC_wValue"), VORNBUS_START_REQUEST_DEFAULT_VALUE, &pathStatus);
    const ULONG index =
        ScenarioValue(pdo, scenario, KM_WTEXT("CR6293_AC_wIndex"), VORNBUS_START_REQUEST_DEFAULT_INDEX, &pathStatus);
    const ULONG delay = ScenarioValue(pdo, scenario, KM_WTEXT("CR6293_AC_RetryDelayInMs"),
                                      VORNBUS_START_REQUEST_DEFAULT_DELAY_MS, &pathStatus);
    const ULONG count = ScenarioValue(pdo, scenario, KM_WTEXT("CR6293_AC_RetryCount"),
                                      VORNBUS_START_REQUEST_DEFAULT_COUNT, &pathStatus);
    // Value and index are cut to the 16 bits of a setup word: 0x10002 is sent as 0x0002.
    return VORNBUS_SendStartRequest(extension, (USHORT)value, (USHORT)index, delay, count);
}

NTSTATUS VORNBUS_SendStartRequest(VORNUSB_DEVICE_EXTENSION *extension, USHORT value, USHORT index, ULONG delayMs,
                                  ULONG count) {
    if (extension == NULL) return STATUS_INVALID_PARAMETER;
    // After these limits the waits add up to at most 10 times 2000 ms, or 20 seconds, besides the
    // time the requests take.
    if (count == 0) count = 1;
    if (count > VORNBUS_START_REQUEST_MAX_COUNT) count = VORNBUS_START_REQUEST_MAX_COUNT;
    if (delayMs > VORNBUS_START_REQUEST_MAX_DELAY_MS) delayMs = VORNBUS_START_REQUEST_MAX_DELAY_MS;
    // With the default value and index the packet is C0 11 02 00 00 00 03 00.
    const UCHAR setup[VORNBUS_SETUP_PACKET_SIZE] = {
        VORNBUS_START_REQUEST_TYPE, VORNBUS_START_REQUEST, (UCHAR)value, (UCHAR)(value >> 8),
        (UCHAR)index,               (UCHAR)(index >> 8),   (UCHAR)VORNBUS_START_REQUEST_LENGTH, 0};
    for (ULONG tries = 0; tries < count; ++tries) {
        // Each try gets a fresh zeroed block, so neither the length the USB stack wrote back nor
        // an old answer carries over.
        START_REQUEST_BLOCK *block =
            (START_REQUEST_BLOCK *)ExAllocatePoolWithTag(NonPagedPool, sizeof(START_REQUEST_BLOCK), VORNUSB_TAG_GENERAL);
        if (block == NULL) return STATUS_INSUFFICIENT_RESOURCES;
        RtlZeroMemory(block, sizeof *block);
        NTSTATUS status =
            VORNBUS_SetupToUrbFunction(extension, &block->Urb, setup, block->Answer, VORNBUS_START_REQUEST_LENGTH);
        if (NT_SUCCESS(status)) status = VORNUSB_CallUSBD_UnStall(extension->DeviceObject, &block->Urb);
        BOOLEAN ready = FALSE;
        if (NT_SUCCESS(status)) {
            // On completion this field holds the number of bytes received. A shorter answer would
            // leave Answer[2] at its zeroed value, so it is reported as an error and not as "not
            // ready".
            if (block->Urb.UrbControlVendorClassRequest.TransferBufferLength != VORNBUS_START_REQUEST_LENGTH)
                status = STATUS_DEVICE_CONFIGURATION_ERROR;
            else
                ready = block->Answer[2] == kReadyA || block->Answer[2] == kReadyB;
        }
        ExFreePool(block);
        // Only a complete answer that is not ready leads to another try; a failed request ends the
        // loop at once.
        if (!NT_SUCCESS(status) || ready) return status;
        LARGE_INTEGER wait;
        // A negative time is relative, in units of 100 ns: 1024 ms becomes -10240000. The wait
        // also follows the last try.
        wait.QuadPart = -(LONGLONG)delayMs * 10000;
        KeDelayExecutionThread(KernelMode, FALSE, &wait);
    }
    // Never ready: configuration goes on all the same.
    return STATUS_SUCCESS;
}
