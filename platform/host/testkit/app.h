// The application side of a simulated machine: open a device by its DOS
// name ("\\.\COM5") or a device interface's link, read, write and send
// device I/O controls synchronously or overlapped, cancel, close; and a raw
// IRP helper for sending any request to a device object.
//
// Calls run on the calling context (the test's own or one from
// Machine::StartThread) at PASSIVE_LEVEL; a synchronous call waits on a
// kernel event, so the scheduler runs the drivers meanwhile. An App must be
// destroyed before its machine; its destructor cancels what is still
// outstanding and closes the handles still open, as process exit does.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "sim/io_manager.h"

namespace sim::test {

class App {
public:
    using Handle = uint32_t;
    using Request = uint64_t;
    static constexpr Handle kInvalidHandle = 0;

    struct OpenOptions {
        ACCESS_MASK access = GENERIC_READ | GENERIC_WRITE;
        ULONG shareAccess = 0;
        ULONG createOptions = 0;  // FILE_DIRECTORY_FILE and the like
        bool overlapped = false;  // without it the file object is FO_SYNCHRONOUS_IO
    };

    explicit App(Machine &machine);
    ~App();
    App(const App &) = delete;
    App &operator=(const App &) = delete;

    // Win32 path ("\\.\COM5", "\\?\USB#...#{guid}", "COM5") or NT path
    // ("\DosDevices\COM5", "\Device\Serial0").
    NTSTATUS Open(const std::string &path, Handle *handle, const OpenOptions &options);
    NTSTATUS Open(const std::string &path, Handle *handle) { return Open(path, handle, OpenOptions()); }
    NTSTATUS Open(const std::u16string &path, Handle *handle, const OpenOptions &options);
    // IRP_MJ_CLEANUP now, IRP_MJ_CLOSE when the last reference goes.
    NTSTATUS Close(Handle handle);

    IoResult Read(Handle handle, void *buffer, ULONG length, LONGLONG offset = 0);
    IoResult Write(Handle handle, const void *buffer, ULONG length, LONGLONG offset = 0);
    IoResult DeviceIoControl(Handle handle, ULONG code, const void *in, ULONG inLength, void *out, ULONG outLength);

    // Overlapped: the buffers must stay valid until the request is done.
    Request ReadAsync(Handle handle, void *buffer, ULONG length, LONGLONG offset = 0);
    Request WriteAsync(Handle handle, const void *buffer, ULONG length, LONGLONG offset = 0);
    Request DeviceIoControlAsync(Handle handle, ULONG code, const void *in, ULONG inLength, void *out,
                                 ULONG outLength);
    bool Done(Request request) const;
    IoResult Result(Request request) const;  // STATUS_PENDING while outstanding
    // Waits for the request; STATUS_TIMEOUT when it is still outstanding
    // after timeoutMs of virtual time (negative: no time-out).
    IoResult Wait(Request request, int64_t timeoutMs = -1);
    // IoCancelIrp on the request's IRP; whether a cancel routine ran.
    bool Cancel(Request request);
    // Drops the record of a finished request (its result is gone); a program
    // issuing millions of requests keeps only those still out.
    void Forget(Request request);

    // Sends any request to `device` (as given, not the top of its stack) at
    // `irql` and waits for it. `setup` fills in the stack location.
    IoResult SendIrp(PDEVICE_OBJECT device, UCHAR major, UCHAR minor, KIRQL irql = PASSIVE_LEVEL,
                     std::function<void(PIRP, PIO_STACK_LOCATION)> setup = {},
                     NTSTATUS initialStatus = STATUS_NOT_SUPPORTED);

    PFILE_OBJECT FileObject(Handle handle) const;
    static std::u16string NtPath(const std::u16string &path);

private:
    struct Outstanding {
        KEVENT event;
        IO_STATUS_BLOCK iosb = {};
        bool done = false;
        IoResult result;
        PIRP irp = nullptr;
    };

    IoResult Sync(Handle handle, UCHAR major, ULONG code, const void *in, ULONG inLength, void *out, ULONG outLength,
                  LONGLONG offset);
    Request Async(Handle handle, UCHAR major, ULONG code, const void *in, ULONG inLength, void *out, ULONG outLength,
                  LONGLONG offset);

    Machine &machine_;
    IoManager &io_;
    std::map<Handle, PFILE_OBJECT> handles_;
    std::map<Request, std::unique_ptr<Outstanding>> requests_;
    Handle nextHandle_ = 4;
    Request nextRequest_ = 1;
};

}  // namespace sim::test
