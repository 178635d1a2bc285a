#include "companion.h"

#include <sstream>

namespace sim {

namespace {
std::string Ptr(const void *p) {
    std::ostringstream out;
    out << p;
    return out.str();
}
}  // namespace

size_t Companion::LiveRegistrations() const {
    size_t n = 0;
    for (const auto &kv : registrations_) n += kv.second.live ? 1 : 0;
    return n;
}

bool Companion::CheckHandle(PVOID handle, const char *call) {
    auto it = registrations_.find(handle);
    if (it == registrations_.end()) {
        machine_.Report("companion.bad_handle", std::string(call) + " with handle " + Ptr(handle) +
                                                    ", which VORNCM_AddSerialDevice never returned");
        return false;
    }
    if (!it->second.live) {
        machine_.Report("companion.stale_handle",
                        std::string(call) + " with handle " + Ptr(handle) + " after it was removed");
        return false;
    }
    return true;
}

PVOID Companion::Add(const void *fdo, const void *pdo) {
    CheckIrql(PASSIVE_LEVEL, "VORNCM_AddSerialDevice");
    if (settings.failAddSerialDevice) {
        log.push_back("Add fdo=" + Ptr(fdo) + " pdo=" + Ptr(pdo) + " -> NULL");
        return nullptr;
    }
    // Handles are distinct addresses that stay unique for the whole run.
    handleStorage_.emplace_back(new char(0));
    PVOID handle = handleStorage_.back().get();
    registrations_[handle] = {fdo, pdo, true};
    log.push_back("Add fdo=" + Ptr(fdo) + " pdo=" + Ptr(pdo) + " -> " + Ptr(handle));
    return handle;
}

NTSTATUS Companion::Reestablish(PVOID handle) {
    CheckIrql(PASSIVE_LEVEL, "VORNCM_ReestablishSerialConnection");
    log.push_back("Reestablish " + Ptr(handle));
    if (!CheckHandle(handle, "VORNCM_ReestablishSerialConnection")) return STATUS_INVALID_HANDLE;
    return settings.failReestablish ? STATUS_UNSUCCESSFUL : STATUS_SUCCESS;
}

NTSTATUS Companion::Remove(PVOID handle) {
    CheckIrql(PASSIVE_LEVEL, "VORNCM_RemoveSerialDevice");
    log.push_back("Remove " + Ptr(handle));
    if (!CheckHandle(handle, "VORNCM_RemoveSerialDevice")) return STATUS_INVALID_HANDLE;
    registrations_[handle].live = false;
    return STATUS_SUCCESS;
}

NTSTATUS Companion::Lookup(const char *routine, PVOID routineAddress, PVOID *address) {
    if (settings.failLookups.count(routine)) {
        *address = nullptr;
        return STATUS_NOT_FOUND;
    }
    *address = routineAddress;
    return STATUS_SUCCESS;
}

void Companion::CheckNoneRegisteredFor(const std::set<const void *> &deviceObjects) {
    for (const auto &kv : registrations_) {
        if (kv.second.live && (deviceObjects.count(kv.second.fdo) || deviceObjects.count(kv.second.pdo)))
            machine_.Report("companion.registered_at_unload",
                            "serial port handle " + Ptr(kv.first) + " of device " + Ptr(kv.second.fdo) +
                                " is still registered when its driver unloads");
    }
}

void Companion::OnFinish() {
    for (const auto &kv : registrations_)
        if (kv.second.live)
            machine_.Report("companion.registered_at_end",
                            "serial port handle " + Ptr(kv.first) + " is still registered at the end of the run");
}

}  // namespace sim
