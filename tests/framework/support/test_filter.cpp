#include "tests/framework/support/test_filter.h"

namespace fwtest {

FilterHooks filterHooks;

PDEVICE_OBJECT FilterLower(PDEVICE_OBJECT filter) { return *(PDEVICE_OBJECT *)filter->DeviceExtension; }

NTSTATUS FilterPassDown(PDEVICE_OBJECT filter, PIRP irp) {
    IoSkipCurrentIrpStackLocation(irp);
    return IoCallDriver(FilterLower(filter), irp);
}

namespace {

NTSTATUS Internal(PDEVICE_OBJECT device, PIRP irp) {
    if (filterHooks.internalDeviceControl) return filterHooks.internalDeviceControl(device, irp);
    return FilterPassDown(device, irp);
}

NTSTATUS Power(PDEVICE_OBJECT device, PIRP irp) {
    PoStartNextPowerIrp(irp);
    if (filterHooks.power) return filterHooks.power(device, irp);
    IoSkipCurrentIrpStackLocation(irp);
    return PoCallDriver(FilterLower(device), irp);
}

NTSTATUS Pnp(PDEVICE_OBJECT device, PIRP irp) {
    PDEVICE_OBJECT lower = FilterLower(device);
    const bool remove = IoGetCurrentIrpStackLocation(irp)->MinorFunction == IRP_MN_REMOVE_DEVICE;
    IoSkipCurrentIrpStackLocation(irp);
    NTSTATUS status = IoCallDriver(lower, irp);
    if (remove) {
        IoDetachDevice(lower);
        IoDeleteDevice(device);
    }
    return status;
}

NTSTATUS Add(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo) {
    PDEVICE_OBJECT device = nullptr;
    NTSTATUS status = IoCreateDevice(driver, sizeof(PVOID), nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &device);
    if (!NT_SUCCESS(status)) return status;
    *(PDEVICE_OBJECT *)device->DeviceExtension = IoAttachDeviceToDeviceStack(device, pdo);
    device->Flags |= DO_POWER_PAGABLE;
    device->Flags &= ~DO_DEVICE_INITIALIZING;
    return STATUS_SUCCESS;
}

NTSTATUS Entry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
    for (int major = 0; major <= IRP_MJ_MAXIMUM_FUNCTION; ++major) driver->MajorFunction[major] = FilterPassDown;
    driver->MajorFunction[IRP_MJ_INTERNAL_DEVICE_CONTROL] = Internal;
    driver->MajorFunction[IRP_MJ_POWER] = Power;
    driver->MajorFunction[IRP_MJ_PNP] = Pnp;
    driver->DriverExtension->AddDevice = Add;
    return STATUS_SUCCESS;
}

}  // namespace

void InstallLowerFilter(sim::PnpManager &pnp, const std::string &service) {
    filterHooks = FilterHooks();
    sim::InstallEntry entry;
    entry.service = service;
    entry.entry = Entry;
    pnp.Install(entry);
}

}  // namespace fwtest
