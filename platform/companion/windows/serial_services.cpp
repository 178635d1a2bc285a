// Windows stand-in of tx47cm's serial port services: bookkeeping of the
// registered ports, enough for the drivers to link and run against.
#include "km/km.h"

#define VORN_EXPORT extern "C" __declspec(dllexport)

namespace {

constexpr ULONG kTag = 0x6D635851;     // "QXcm"
constexpr ULONG kMarker = 0x4D43584Fu;  // marks a live registration

struct Registration {
    ULONG marker;
    PDEVICE_OBJECT fdo;
    PDEVICE_OBJECT pdo;
};

Registration *Valid(PVOID handle) {
    auto *r = static_cast<Registration *>(handle);
    return r && r->marker == kMarker ? r : nullptr;
}

}  // namespace

VORN_EXPORT PVOID VORNCM_AddSerialDevice(PDEVICE_OBJECT fdo, PDEVICE_OBJECT pdo) {
    auto *r = static_cast<Registration *>(ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(Registration), kTag));
    if (!r) return NULL;
    r->marker = kMarker;
    r->fdo = fdo;
    r->pdo = pdo;
    return r;
}

VORN_EXPORT NTSTATUS VORNCM_ReestablishSerialConnection(PVOID handle) {
    return Valid(handle) ? STATUS_SUCCESS : STATUS_INVALID_HANDLE;
}

VORN_EXPORT NTSTATUS VORNCM_RemoveSerialDevice(PVOID handle) {
    Registration *r = Valid(handle);
    if (!r) return STATUS_INVALID_HANDLE;
    r->marker = 0;
    ExFreePoolWithTag(r, kTag);
    return STATUS_SUCCESS;
}
