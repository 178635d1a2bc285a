// The network configuration of the simulated machine, as netcfgx's objects
// see it: the installed components, the one system-wide write lock (which
// another program may hold for a scripted number of attempts), and the
// scripted results of Initialize, DeInstall and Apply.
//
// Installed components live in the machine's registry, in the stand-in's
// own layout below "System\CurrentControlSet\Control\Network": one key
// {class GUID}\{instance GUID} per component with its "ComponentId" and
// "DisplayName", and, when the component has one, its service key below
// "System\CurrentControlSet\Services". A removal takes effect at Apply and
// deletes both.
#pragma once

#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "sim/machine.h"
#include "um/um.h"

namespace sim {

inline constexpr GUID kNetClassAdapter = {0x4D36E972, 0xE325, 0x11CE, {0xBF, 0xC1, 0x08, 0x00, 0x2B, 0xE1, 0x03, 0x18}};
inline constexpr GUID kNetClassClient = {0x4D36E973, 0xE325, 0x11CE, {0xBF, 0xC1, 0x08, 0x00, 0x2B, 0xE1, 0x03, 0x18}};
inline constexpr GUID kNetClassService = {0x4D36E974, 0xE325, 0x11CE, {0xBF, 0xC1, 0x08, 0x00, 0x2B, 0xE1, 0x03, 0x18}};
inline constexpr GUID kNetClassProtocol = {0x4D36E975, 0xE325, 0x11CE, {0xBF, 0xC1, 0x08, 0x00, 0x2B, 0xE1, 0x03, 0x18}};

struct NetComponentSpec {
    GUID classGuid = kNetClassProtocol;
    std::string id;  // the INF id, compared case-insensitively
    std::string displayName;
    std::string service;  // empty: none
};

struct NetComponent {
    GUID classGuid{};
    std::string id, displayName, service;
    std::string key;  // its registry key
};

class NetworkConfiguration : public Service {
public:
    static constexpr char kRoot[] = "\\Registry\\Machine\\System\\CurrentControlSet\\Control\\Network";
    static constexpr char kServices[] = "\\Registry\\Machine\\System\\CurrentControlSet\\Services";

    explicit NetworkConfiguration(Machine &machine) : machine_(machine) {}
    // Reports "win32.unused_script" for scripted results nobody asked for.
    void OnFinish() override;

    // --- the installed components ---
    // Writes the component's keys; returns its key path.
    std::string AddComponent(const NetComponentSpec &spec);
    std::vector<NetComponent> Components() const;
    bool Installed(const std::string &id) const;

    // --- another program and the write lock ---
    // `holder` holds the lock and refuses the next `refusals` attempts
    // (each waits its whole time-out), then lets go; -1: until LetGo.
    void HoldLock(const std::string &holder, int refusals = -1);
    void LetGo();

    // --- scripted results, each used once, in order (default S_OK) ---
    void ScriptInitialize(HRESULT hr) { initializeResults_.push_back(hr); }
    void ScriptDeInstall(HRESULT hr) { deinstallResults_.push_back(hr); }
    void ScriptApply(HRESULT hr) { applyResults_.push_back(hr); }

    // --- what the program did ---
    // One line per call that reached the configuration: "AcquireWriteLock
    // 5000 <client>", "Initialize", "FindComponent <id>", "DeInstall <id>",
    // "Apply", "Uninitialize", "ReleaseWriteLock", ...
    const std::vector<std::string> &Calls() const { return calls_; }
    // The client that holds the lock now ("" when free).
    std::string LockHolder() const;

    // --- for the stand-in's objects ---
    struct Lock {
        enum Who { Free, Program, OtherProgram } who = Free;
        const void *object = nullptr;  // the program's configuration object holding it
        std::string client;
        int refusals = 0;  // another program's refusals left; -1: until LetGo
    };
    Lock lock;
    void Note(const std::string &call) { calls_.push_back(call); }
    Machine &Owner() { return machine_; }
    HRESULT NextInitialize() { return Next(initializeResults_); }
    HRESULT NextDeInstall() { return Next(deinstallResults_); }
    HRESULT NextApply() { return Next(applyResults_); }
    // The installed component of that id (in that class, when one is given).
    std::optional<NetComponent> Find(const std::u16string &id, const GUID *classGuid) const;
    void Remove(const NetComponent &component);

private:
    static HRESULT Next(std::deque<HRESULT> &results);
    Machine &machine_;
    std::deque<HRESULT> initializeResults_, deinstallResults_, applyResults_;
    std::vector<std::string> calls_;
    int instances_ = 0;
};

NetworkConfiguration &CurrentNetworkConfiguration();
// CoCreateInstance of CLSID_CNetCfg.
HRESULT CreateNetCfgObject(REFIID riid, void **ppv);

}  // namespace sim
