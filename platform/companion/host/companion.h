// Host stand-in of the companion libraries: what a test can set and see.
#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

#include "sim/machine.h"

namespace sim {

struct CompanionSettings {
    // System version code: 1 the 95 family, 2-3 the 98 family, 4-12 the NT
    // family; 12 is the newest NT release.
    ULONG versionCode = 12;
    bool failVersionQuery = false;
    bool system98Gold = false;
    // Lookups that fail, by routine name ("IoOpenDeviceRegistryKey", "PoCallDriver", ...).
    std::set<std::string> failLookups;
    bool failAddSerialDevice = false;
    bool failReestablish = false;
};

class Companion : public Service {
public:
    explicit Companion(Machine &m) : machine_(m) {}

    CompanionSettings settings;
    // Every VORNCM_ call, in order: "Add fdo=... pdo=... -> handle", "Reestablish ...", "Remove ...".
    std::vector<std::string> log;

    struct Registration {
        const void *fdo = nullptr;
        const void *pdo = nullptr;
        bool live = true;
    };
    const std::map<const void *, Registration> &Registrations() const { return registrations_; }
    size_t LiveRegistrations() const;
    // A driver unloads: any port of its devices still registered is a fault.
    void CheckNoneRegisteredFor(const std::set<const void *> &deviceObjects);

    // The library side.
    PVOID Add(const void *fdo, const void *pdo);
    NTSTATUS Reestablish(PVOID handle);
    NTSTATUS Remove(PVOID handle);
    NTSTATUS Lookup(const char *routine, PVOID routineAddress, PVOID *address);

    void OnFinish() override;

private:
    bool CheckHandle(PVOID handle, const char *call);

    Machine &machine_;
    std::map<const void *, Registration> registrations_;
    std::vector<std::unique_ptr<char>> handleStorage_;
};

}  // namespace sim
