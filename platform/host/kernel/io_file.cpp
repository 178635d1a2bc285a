// File objects: opening a device by name (IRP_MJ_CREATE), closing the
// handle (IRP_MJ_CLEANUP) and the last reference (IRP_MJ_CLOSE).
#include <sstream>

#include "sim/io_manager.h"

using namespace sim;

namespace {

constexpr ULONG kTagFile = 0x656C6946;  // "File"

std::string Hex(const void *p) {
    std::ostringstream out;
    out << p;
    return out.str();
}

}  // namespace

namespace sim {

IoManager::FileRecord *IoManager::FindFile(const FILE_OBJECT *file) {
    auto it = files_.find(const_cast<PFILE_OBJECT>(file));
    return it == files_.end() ? nullptr : it->second.get();
}

PDEVICE_OBJECT IoManager::NamedDeviceOf(PFILE_OBJECT file) const {
    auto it = files_.find(file);
    return it == files_.end() ? nullptr : it->second->named;
}

NTSTATUS IoManager::OpenFile(const std::u16string &ntPath, const IoOpenParameters &parameters, PFILE_OBJECT *file) {
    CheckIrql(PASSIVE_LEVEL, "OpenFile");
    *file = nullptr;
    PDEVICE_OBJECT named;
    std::u16string rest;
    NTSTATUS status = Resolve(ntPath, &named, &rest);
    if (!NT_SUCCESS(status)) return status;
    if (named->Flags & DO_DEVICE_INITIALIZING) return settings_.initializingOpenStatus;
    if (createCheck_) {
        status = createCheck_(named);
        if (!NT_SUCCESS(status)) return status;
    }
    // Exclusivity is a property of the named device object, whatever the
    // rest of the path says.
    if ((named->Flags & DO_EXCLUSIVE) && named->ReferenceCount != 0) return STATUS_ACCESS_DENIED;

    size_t size = sizeof(FILE_OBJECT) + (rest.size() + 1) * sizeof(WCHAR);
    auto f = static_cast<PFILE_OBJECT>(machine_.PoolLedger().Allocate(
        NonPagedPool, size, kTagFile, reinterpret_cast<uintptr_t>(__builtin_return_address(0)), machine_.Owners().Current()));
    if (!f) return STATUS_INSUFFICIENT_RESOURCES;
    RtlZeroMemory(f, size);
    f->Type = IO_TYPE_FILE;
    f->Size = sizeof(FILE_OBJECT);
    f->DeviceObject = named;
    auto name = reinterpret_cast<PWSTR>(f + 1);
    std::copy(rest.begin(), rest.end(), name);
    f->FileName.Buffer = name;
    f->FileName.Length = static_cast<USHORT>(rest.size() * sizeof(WCHAR));
    f->FileName.MaximumLength = static_cast<USHORT>((rest.size() + 1) * sizeof(WCHAR));
    if (parameters.createOptions & (FILE_SYNCHRONOUS_IO_ALERT | FILE_SYNCHRONOUS_IO_NONALERT))
        f->Flags |= FO_SYNCHRONOUS_IO;
    f->ReadAccess = (parameters.desiredAccess & (GENERIC_READ | GENERIC_ALL | FILE_READ_DATA)) ? TRUE : FALSE;
    f->WriteAccess = (parameters.desiredAccess & (GENERIC_WRITE | GENERIC_ALL | FILE_WRITE_DATA)) ? TRUE : FALSE;
    f->SharedRead = (parameters.shareAccess & FILE_SHARE_READ) ? TRUE : FALSE;
    f->SharedWrite = (parameters.shareAccess & FILE_SHARE_WRITE) ? TRUE : FALSE;
    f->SharedDelete = (parameters.shareAccess & FILE_SHARE_DELETE) ? TRUE : FALSE;
    KeInitializeEvent(&f->Lock, SynchronizationEvent, FALSE);
    KeInitializeEvent(&f->Event, NotificationEvent, FALSE);
    InitializeListHead(&f->IrpList);

    auto record = std::make_unique<FileRecord>();
    record->file = f;
    record->named = named;
    record->io = this;
    FileRecord *r = record.get();
    files_[f] = std::move(record);
    AddObject(f, ObjectKind::File);
    // The file object holds the device it was opened on.
    named->ReferenceCount++;
    Reference(named, "opening a file object");

    IO_SECURITY_CONTEXT security = {};
    security.DesiredAccess = parameters.desiredAccess;
    security.FullCreateOptions = parameters.createOptions;
    IoRequestSpec spec;
    spec.target = IoGetAttachedDevice(named);
    spec.file = f;
    spec.major = IRP_MJ_CREATE;
    spec.requestorMode = parameters.requestorMode;
    spec.setup = [&](PIRP irp, PIO_STACK_LOCATION sp) {
        irp->Flags |= IRP_CREATE_OPERATION | IRP_SYNCHRONOUS_API;
        sp->Parameters.Create.SecurityContext = &security;
        sp->Parameters.Create.Options = (parameters.disposition << 24) | (parameters.createOptions & 0x00FFFFFF);
        sp->Parameters.Create.ShareAccess = static_cast<USHORT>(parameters.shareAccess);
    };
    IoResult result = SendAndWait(std::move(spec));
    if (!NT_SUCCESS(result.status)) {
        // A failed create owes the driver neither CLEANUP nor CLOSE.
        ReleasePermanent(f);
        return result.status;
    }
    r->created = true;
    r->handleOpen = true;
    f->Flags |= FO_HANDLE_CREATED;
    *file = f;
    return result.status;
}

// Closing a handle cannot fail on Windows: the cleanup and close requests are
// the kernel's own and are never failed by injection.
void IoManager::CloseHandle(PFILE_OBJECT file) {
    CheckIrql(PASSIVE_LEVEL, "CloseHandle");
    OwnerScope kernel(machine_.Owners(), CodeOwner::Kernel());
    FileRecord *r = FindFile(file);
    if (!r || !r->handleOpen) {
        machine_.Report("file.bad_handle", "CloseHandle of " + Hex(file) + ", which has no open handle");
        return;
    }
    r->handleOpen = false;
    IoRequestSpec spec;
    spec.target = IoGetRelatedDeviceObject(file);
    spec.file = file;
    spec.major = IRP_MJ_CLEANUP;
    spec.setup = [](PIRP irp, PIO_STACK_LOCATION) { irp->Flags |= IRP_CLOSE_OPERATION | IRP_SYNCHRONOUS_API; };
    SendAndWait(std::move(spec));  // its status changes nothing, as on Windows
    file->Flags |= FO_CLEANUP_COMPLETE;
    ReleasePermanent(file);
}

void IoManager::SendClose(FileRecord &record) {
    OwnerScope kernel(machine_.Owners(), CodeOwner::Kernel());
    PFILE_OBJECT file = record.file;
    PDEVICE_OBJECT named = record.named;
    if (record.created) {
        IoRequestSpec spec;
        spec.target = IoGetAttachedDevice(named);
        spec.file = file;
        spec.referenceFile = false;
        spec.major = IRP_MJ_CLOSE;
        spec.setup = [](PIRP irp, PIO_STACK_LOCATION) { irp->Flags |= IRP_CLOSE_OPERATION | IRP_SYNCHRONOUS_API; };
        SendAndWait(std::move(spec));
    }
    bool created = record.created;
    named->ReferenceCount--;
    files_.erase(file);
    ExFreePool(file);
    if (created && fileClosed_ && !finishing_) fileClosed_(named);
    Dereference(named, "closing a file object");
}

size_t IoManager::OpenHandles(PDEVICE_OBJECT pdo) const {
    size_t n = 0;
    for (const auto &kv : files_)
        if (BottomOfStack(kv.second->named) == pdo) ++n;
    return n;
}

void IoManager::CloseWorker(PVOID context) {
    auto record = static_cast<FileRecord *>(context);
    record->io->SendClose(*record);
}

}  // namespace sim

extern "C" {

PDEVICE_OBJECT IoGetRelatedDeviceObject(PFILE_OBJECT FileObject) {
    CheckIrql(DISPATCH_LEVEL, "IoGetRelatedDeviceObject");
    return IoGetAttachedDevice(FileObject->DeviceObject);
}

NTSTATUS IoGetDeviceObjectPointer(PUNICODE_STRING ObjectName, ACCESS_MASK DesiredAccess, PFILE_OBJECT *FileObject,
                                  PDEVICE_OBJECT *DeviceObject) {
    CheckIrql(PASSIVE_LEVEL, "IoGetDeviceObjectPointer");
    IoManager &io = IoManager::Current();
    IoOpenParameters parameters;
    parameters.desiredAccess = DesiredAccess;
    parameters.shareAccess = FILE_SHARE_READ | FILE_SHARE_WRITE;
    parameters.createOptions = FILE_NON_DIRECTORY_FILE;
    parameters.requestorMode = KernelMode;
    PFILE_OBJECT file;
    NTSTATUS status = io.OpenFile(FromUnicodeString(ObjectName), parameters, &file);
    if (!NT_SUCCESS(status)) return status;
    // The caller keeps a reference, not the handle: CLEANUP goes now, CLOSE
    // with the caller's ObDereferenceObject.
    io.Reference(file, "IoGetDeviceObjectPointer");
    io.CloseHandle(file);
    *FileObject = file;
    *DeviceObject = IoGetRelatedDeviceObject(file);
    return STATUS_SUCCESS;
}

}  // extern "C"
