// The I/O benchmarks' driver: see bench_driver.h.
#include "bench_driver.h"

#include "sim/io_manager.h"
#include "sim/machine.h"

namespace bench {

namespace {

struct Extension {
    Completion completion;
    WORK_QUEUE_ITEM work;
    PIRP pending;  // one request at a time: the application is synchronous
};

NTSTATUS CompleteNow(PIRP irp) {
    PIO_STACK_LOCATION sl = IoGetCurrentIrpStackLocation(irp);
    ULONG length = 0;
    if (sl->MajorFunction == IRP_MJ_WRITE) length = sl->Parameters.Write.Length;
    if (sl->MajorFunction == IRP_MJ_READ) length = sl->Parameters.Read.Length;
    irp->IoStatus.Status = STATUS_SUCCESS;
    irp->IoStatus.Information = length;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return STATUS_SUCCESS;
}

void CompleteFromWorker(PVOID context) {
    auto *ext = static_cast<Extension *>(context);
    PIRP irp = ext->pending;
    ext->pending = nullptr;
    CompleteNow(irp);
}

NTSTATUS DispatchOpenClose(PDEVICE_OBJECT, PIRP irp) {
    irp->IoStatus.Status = STATUS_SUCCESS;
    irp->IoStatus.Information = 0;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return STATUS_SUCCESS;
}

NTSTATUS DispatchReadWrite(PDEVICE_OBJECT device, PIRP irp) {
    auto *ext = static_cast<Extension *>(device->DeviceExtension);
    if (ext->completion == Completion::Inline || ext->pending != nullptr) return CompleteNow(irp);
    IoMarkIrpPending(irp);
    ext->pending = irp;
    ExInitializeWorkItem(&ext->work, CompleteFromWorker, ext);
    ExQueueWorkItem(&ext->work, DelayedWorkQueue);
    return STATUS_PENDING;
}

void Unload(PDRIVER_OBJECT driver) {
    while (driver->DeviceObject) IoDeleteDevice(driver->DeviceObject);
}

NTSTATUS Entry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
    driver->MajorFunction[IRP_MJ_CREATE] = DispatchOpenClose;
    driver->MajorFunction[IRP_MJ_CLEANUP] = DispatchOpenClose;
    driver->MajorFunction[IRP_MJ_CLOSE] = DispatchOpenClose;
    driver->MajorFunction[IRP_MJ_READ] = DispatchReadWrite;
    driver->MajorFunction[IRP_MJ_WRITE] = DispatchReadWrite;
    driver->DriverUnload = Unload;
    return STATUS_SUCCESS;
}

}  // namespace

PDEVICE_OBJECT LoadBenchDriver(Completion completion) {
    PDRIVER_OBJECT driver = sim::IoManager::Current().LoadDriver(u"txbench", Entry);
    if (driver == nullptr) return nullptr;
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, KM_WTEXT("\\Device\\TxBench0"));
    PDEVICE_OBJECT device = nullptr;
    if (IoCreateDevice(driver, sizeof(Extension), &name, FILE_DEVICE_UNKNOWN, 0, FALSE, &device) != STATUS_SUCCESS)
        return nullptr;
    auto *ext = static_cast<Extension *>(device->DeviceExtension);
    ext->completion = completion;
    ext->pending = nullptr;
    device->Flags |= DO_BUFFERED_IO;
    device->Flags &= ~DO_DEVICE_INITIALIZING;
    return device;
}

}  // namespace bench
