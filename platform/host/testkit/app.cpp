#include "testkit/app.h"

namespace sim::test {

namespace {

bool StartsWith(const std::u16string &s, const std::u16string &prefix) {
    return s.size() >= prefix.size() && s.compare(0, prefix.size(), prefix) == 0;
}

// How long a closing application waits for its cancelled requests.
constexpr int64_t kExitWaitMs = 5000;

}  // namespace

App::App(Machine &machine) : machine_(machine), io_(machine.Get<IoManager>()) {}

App::~App() {
    if (CurrentMachineOrNull() != &machine_) return;  // the machine went first: nothing to give back
    try {
        // As a process exits: its outstanding I/O is cancelled and waited
        // for, then its handles close.
        for (auto &kv : requests_)
            if (!kv.second->done && kv.second->irp) IoCancelIrp(kv.second->irp);
        for (auto &kv : requests_) {
            Outstanding &o = *kv.second;
            if (o.done) continue;
            LARGE_INTEGER timeout;
            timeout.QuadPart = -kExitWaitMs * static_cast<int64_t>(kMillisecond);
            KeWaitForSingleObject(&o.event, Executive, KernelMode, FALSE, &timeout);
            if (!o.done)
                machine_.Report("app.request_not_completed",
                                "an application request was still outstanding " + std::to_string(kExitWaitMs) +
                                    " ms after it was cancelled at exit");
        }
        auto handles = handles_;
        handles_.clear();
        for (auto &kv : handles) io_.CloseHandle(kv.second);
    } catch (...) {
        // A bug check or deadlock while tearing down is already recorded.
    }
    for (auto &kv : requests_)
        if (!kv.second->done && kv.second->irp) io_.DetachRequest(kv.second->irp);
}

std::u16string App::NtPath(const std::u16string &path) {
    if (StartsWith(path, u"\\\\.\\") || StartsWith(path, u"\\\\?\\")) return u"\\??\\" + path.substr(4);
    if (StartsWith(path, u"\\")) return path;
    return u"\\??\\" + path;
}

NTSTATUS App::Open(const std::string &path, Handle *handle, const OpenOptions &options) {
    return Open(Widen(path), handle, options);
}

NTSTATUS App::Open(const std::u16string &path, Handle *handle, const OpenOptions &options) {
    *handle = kInvalidHandle;
    IoOpenParameters parameters;
    parameters.desiredAccess = options.access;
    parameters.shareAccess = options.shareAccess;
    parameters.createOptions = options.createOptions | (options.overlapped ? 0 : FILE_SYNCHRONOUS_IO_NONALERT);
    parameters.requestorMode = UserMode;
    PFILE_OBJECT file;
    // The application's requests are built by the I/O manager, not by a driver under test.
    OwnerScope kernel(machine_.Owners(), CodeOwner::Kernel());
    NTSTATUS status = io_.OpenFile(NtPath(path), parameters, &file);
    if (!NT_SUCCESS(status)) return status;
    Handle h = nextHandle_;
    nextHandle_ += 4;
    handles_[h] = file;
    *handle = h;
    return status;
}

NTSTATUS App::Close(Handle handle) {
    auto it = handles_.find(handle);
    if (it == handles_.end()) return STATUS_INVALID_HANDLE;
    PFILE_OBJECT file = it->second;
    handles_.erase(it);
    io_.CloseHandle(file);
    return STATUS_SUCCESS;
}

PFILE_OBJECT App::FileObject(Handle handle) const {
    auto it = handles_.find(handle);
    return it == handles_.end() ? nullptr : it->second;
}

IoResult App::Sync(Handle handle, UCHAR major, ULONG code, const void *in, ULONG inLength, void *out,
                   ULONG outLength, LONGLONG offset) {
    PFILE_OBJECT file = FileObject(handle);
    if (!file) return {STATUS_INVALID_HANDLE, 0};
    IoRequestSpec spec = ApplicationRequest(file, major, code, in, inLength, out, outLength, offset);
    OwnerScope kernel(machine_.Owners(), CodeOwner::Kernel());
    return io_.SendAndWait(std::move(spec));
}

IoResult App::Read(Handle handle, void *buffer, ULONG length, LONGLONG offset) {
    return Sync(handle, IRP_MJ_READ, 0, nullptr, 0, buffer, length, offset);
}

IoResult App::Write(Handle handle, const void *buffer, ULONG length, LONGLONG offset) {
    return Sync(handle, IRP_MJ_WRITE, 0, buffer, length, nullptr, 0, offset);
}

IoResult App::DeviceIoControl(Handle handle, ULONG code, const void *in, ULONG inLength, void *out,
                              ULONG outLength) {
    return Sync(handle, IRP_MJ_DEVICE_CONTROL, code, in, inLength, out, outLength, 0);
}

App::Request App::Async(Handle handle, UCHAR major, ULONG code, const void *in, ULONG inLength, void *out,
                        ULONG outLength, LONGLONG offset) {
    auto record = std::make_unique<Outstanding>();
    Outstanding *o = record.get();
    KeInitializeEvent(&o->event, NotificationEvent, FALSE);
    Request id = nextRequest_++;
    requests_[id] = std::move(record);
    PFILE_OBJECT file = FileObject(handle);
    if (!file) {
        o->done = true;
        o->result = {STATUS_INVALID_HANDLE, 0};
        return id;
    }
    IoRequestSpec spec = ApplicationRequest(file, major, code, in, inLength, out, outLength, offset);
    spec.event = &o->event;
    spec.iosb = &o->iosb;
    spec.onComplete = [o](const IO_STATUS_BLOCK &iosb) {
        o->done = true;
        o->result = {iosb.Status, iosb.Information};
        o->irp = nullptr;
    };
    NTSTATUS status;
    OwnerScope kernel(machine_.Owners(), CodeOwner::Kernel());
    PIRP irp = io_.BuildRequest(spec, &status);
    if (!irp) {
        o->done = true;
        o->result = {status, 0};
        return id;
    }
    o->irp = irp;
    PDEVICE_OBJECT target = spec.target;
    status = IoCallDriver(target, irp);
    if (status != STATUS_PENDING && o->done && o->result.status != status) {
        machine_.Report("irp.status_mismatch", MajorName(major) + " sent to " + io_.Describe(target) +
                                                   ": the dispatch routine returned " + StatusText(status) +
                                                   " but completed the IRP with " + StatusText(o->result.status));
        o->result.status = status;
    }
    return id;
}

App::Request App::ReadAsync(Handle handle, void *buffer, ULONG length, LONGLONG offset) {
    return Async(handle, IRP_MJ_READ, 0, nullptr, 0, buffer, length, offset);
}

App::Request App::WriteAsync(Handle handle, const void *buffer, ULONG length, LONGLONG offset) {
    return Async(handle, IRP_MJ_WRITE, 0, buffer, length, nullptr, 0, offset);
}

App::Request App::DeviceIoControlAsync(Handle handle, ULONG code, const void *in, ULONG inLength, void *out,
                                       ULONG outLength) {
    return Async(handle, IRP_MJ_DEVICE_CONTROL, code, in, inLength, out, outLength, 0);
}

bool App::Done(Request request) const {
    auto it = requests_.find(request);
    return it != requests_.end() && it->second->done;
}

IoResult App::Result(Request request) const {
    auto it = requests_.find(request);
    if (it == requests_.end()) return {STATUS_INVALID_PARAMETER, 0};
    return it->second->done ? it->second->result : IoResult{STATUS_PENDING, 0};
}

IoResult App::Wait(Request request, int64_t timeoutMs) {
    auto it = requests_.find(request);
    if (it == requests_.end()) return {STATUS_INVALID_PARAMETER, 0};
    Outstanding &o = *it->second;
    if (!o.done) {
        LARGE_INTEGER timeout;
        timeout.QuadPart = -timeoutMs * static_cast<int64_t>(kMillisecond);
        KeWaitForSingleObject(&o.event, Executive, KernelMode, FALSE, timeoutMs < 0 ? nullptr : &timeout);
    }
    return o.done ? o.result : IoResult{STATUS_TIMEOUT, 0};
}

void App::Forget(Request request) {
    auto it = requests_.find(request);
    if (it != requests_.end() && it->second->done) requests_.erase(it);
}

bool App::Cancel(Request request) {
    auto it = requests_.find(request);
    if (it == requests_.end() || it->second->done || !it->second->irp) return false;
    return IoCancelIrp(it->second->irp) != FALSE;
}

IoResult App::SendIrp(PDEVICE_OBJECT device, UCHAR major, UCHAR minor, KIRQL irql,
                      std::function<void(PIRP, PIO_STACK_LOCATION)> setup, NTSTATUS initialStatus) {
    IoRequestSpec spec;
    spec.target = device;
    spec.major = major;
    spec.minor = minor;
    spec.initialStatus = initialStatus;
    spec.setup = std::move(setup);
    OwnerScope kernel(machine_.Owners(), CodeOwner::Kernel());
    return io_.SendAndWait(std::move(spec), irql);
}

}  // namespace sim::test
