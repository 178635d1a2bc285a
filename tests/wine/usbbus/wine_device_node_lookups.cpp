// The companion stand-in's device-node lookups as the Wine run builds them
// (test-only, in the run's own tx47cm.sys): the kernel's routines, called so
// that they treat a device stack that is still being built as Windows does.
//
// Wine's IoOpenDeviceRegistryKey and IoRegisterDeviceInterface learn the
// device's instance from an IRP_MN_QUERY_ID sent to the top of its device
// stack; Windows reads the device node and sends no IRP. A function driver
// that calls them in its AddDevice after attaching gets that query itself,
// at a time when Windows lets no request reach it. So before the stack's
// first start the call is made with the stack cut above the PDO, and the
// query goes to the PDO alone. Until that start the PnP manager is the only
// one to reach the stack, and it waits for the AddDevice that makes the call.
// Wine sets no DO_DEVICE_INITIALIZING at IoCreateDevice, so the test bus's
// child says whether it has been started.
#include "platform/companion/windows/routine_lookup.h"
#include "tests/wine/usbbus/testbus_protocol.h"

namespace {

// Whether `pdo` is a test bus child that has not been started since it last
// became a device; false for any other PDO.
bool NotStartedYet(PDEVICE_OBJECT pdo) {
    ULONG started = 1;
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    IO_STATUS_BLOCK io;
    PIRP irp = IoBuildDeviceIoControlRequest(IOCTL_TX47TB_CHILD_STARTED, pdo, nullptr, 0, &started,
                                             sizeof(started), TRUE, &done, &io);
    if (!irp) return false;
    NTSTATUS status = IoCallDriver(pdo, irp);
    if (status == STATUS_PENDING) {
        KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
        status = io.Status;
    }
    return NT_SUCCESS(status) && io.Information >= sizeof(started) && started == 0;
}

// Runs `call` with the stack above `pdo` cut off while it has not started.
template <class Call>
NTSTATUS AsOnWindows(PDEVICE_OBJECT pdo, Call call) {
    if (!pdo || !pdo->AttachedDevice || !NotStartedYet(pdo)) return call();
    PDEVICE_OBJECT above = pdo->AttachedDevice;
    pdo->AttachedDevice = nullptr;
    NTSTATUS status = call();
    pdo->AttachedDevice = above;
    return status;
}

NTSTATUS OpenDeviceRegistryKey(PDEVICE_OBJECT pdo, ULONG keyType, ACCESS_MASK access, PHANDLE key) {
    return AsOnWindows(pdo, [&] { return IoOpenDeviceRegistryKey(pdo, keyType, access, key); });
}

NTSTATUS RegisterDeviceInterface(PDEVICE_OBJECT pdo, const GUID *guid, PUNICODE_STRING reference,
                                 PUNICODE_STRING link) {
    return AsOnWindows(pdo, [&] { return IoRegisterDeviceInterface(pdo, guid, reference, link); });
}

}  // namespace

VORN_EXPORT NTSTATUS VORNWH_FindIoOpenDeviceRegistryKey(PVOID *address) {
    *address = reinterpret_cast<PVOID>(&OpenDeviceRegistryKey);
    return STATUS_SUCCESS;
}
VORN_EXPORT NTSTATUS VORNWH_FindIoRegisterDeviceInterface(PVOID *address) {
    *address = reinterpret_cast<PVOID>(&RegisterDeviceInterface);
    return STATUS_SUCCESS;
}
