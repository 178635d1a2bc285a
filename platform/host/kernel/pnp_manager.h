// The PnP manager: the device tree, the install table that matches devices
// to drivers as an INF match does, driver loading and unloading, and the
// request sequences Windows sends to a device stack. All PnP requests run on
// the PnP manager's own PASSIVE_LEVEL thread, one at a time.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "sim/machine.h"

namespace sim {

// One line of the install table: devices whose hardware or compatible IDs
// contain one of `ids` get this driver as their function driver.
struct InstallEntry {
    std::vector<std::u16string> ids;
    std::string service;  // service key name, e.g. "tx47mdm"
    PDRIVER_INITIALIZE entry = nullptr;
    GUID classGuid{};
    std::string className = "Unknown";
    std::string description;  // DeviceDesc when the device gives none
    std::string manufacturer;
    // Lower filters loaded below the function driver (service names of other entries).
    std::vector<std::string> lowerFilters;
    // The class installer gives each device a COM name, as the Ports and
    // Modem class installers do: "PortName" in its Device Parameters key,
    // the lowest number not yet reserved (PnpSettings::firstComPort on).
    bool assignsComPort = false;
    // DWORD values the install section's AddReg writes into the driver key
    // (a driver's settings, as a handset maker's INF sets them).
    std::vector<std::pair<std::string, uint32_t>> driverKeyDwords;
};

// What a root-enumerated device the test plugs answers to the PnP queries.
struct RootDeviceSpec {
    std::u16string deviceId;  // e.g. u"ROOT\\TESTDEV"
    std::u16string instanceId = u"0000";
    std::vector<std::u16string> hardwareIds;
    std::vector<std::u16string> compatibleIds;
    std::u16string description;
    std::u16string location;
    DEVICE_CAPABILITIES capabilities{};  // Size/Version filled in by the root driver
    bool uniqueId = true;
};

enum class DevNodeState { Enumerated, Started, StopPending, Stopped, RemovePending, SurpriseRemoved, Removed, Failed };

struct DevNode {
    DevNode *parent = nullptr;
    std::vector<DevNode *> children;
    PDEVICE_OBJECT pdo = nullptr;
    std::u16string deviceId, instanceId, instancePath;
    std::vector<std::u16string> hardwareIds, compatibleIds;
    std::u16string description, location;
    DEVICE_CAPABILITIES capabilities{};
    std::string service;        // function driver's service, empty without a match
    std::string driverKeyName;  // "{guid}\\0000"
    DevNodeState state = DevNodeState::Enumerated;
    NTSTATUS problem = STATUS_SUCCESS;  // why it failed to start
    std::string problemText;            // the same in words, naming who failed
    bool present = true;                // still reported by its parent
    ULONG pnpDeviceState = 0;           // PNP_DEVICE_* flags its stack reported after start
    bool removeAfterClose = false;      // surprise-removed with a handle open
    std::vector<PDRIVER_OBJECT> drivers;
    std::vector<std::string> log;  // the PnP requests this devnode received, in order
};

struct PnpSettings {
    // The PnP manager waits this long between a query-stop/query-remove that
    // was vetoed and anything else it does; Windows does not document a delay.
    uint64_t vetoDelayMs = 0;
    // The first COM number the class installer hands out; a machine's own
    // serial ports usually hold COM1 and COM2.
    int firstComPort = 3;
};

class PnpManager : public Service {
public:
    explicit PnpManager(Machine &m);
    ~PnpManager() override;

    PnpSettings settings;

    // --- for tests ---
    void Install(const InstallEntry &entry);
    // Plugs a device under the root bus and lets the PnP manager enumerate,
    // load and start it; returns its devnode (after the machine ran until idle).
    DevNode *PlugRoot(const RootDeviceSpec &spec);
    // Takes a root device away: surprise removal if started, REMOVE after the last close.
    void UnplugRoot(DevNode *node);
    // Orderly removal as Device Manager asks for it: query-remove, then remove
    // or cancel-remove on a veto. Returns the query's status.
    NTSTATUS RequestRemove(DevNode *node);
    // Resource rebalance: query-stop, stop, start; or cancel-stop on a veto.
    NTSTATUS RequestStop(DevNode *node);
    // Sends one PnP request of the test's choosing to the top of the node's
    // stack on the PnP thread and returns its status and Information.
    NTSTATUS SendPnp(DevNode *node, UCHAR minor, ULONG_PTR *information = nullptr,
                     const std::function<void(PIO_STACK_LOCATION)> &fill = {});

    DevNode *Root() { return root_.get(); }
    DevNode *Find(const std::u16string &instancePath);
    DevNode *NodeOf(PDEVICE_OBJECT pdo);
    std::vector<DevNode *> Nodes();
    PDRIVER_OBJECT LoadedDriver(const std::string &service) const;
    std::string Tree() const;  // the device tree as a person would read it

    // --- for the kernel API and simulated bus drivers ---
    void InvalidateRelations(PDEVICE_OBJECT pdo, DEVICE_RELATION_TYPE type);
    void RequestEject(PDEVICE_OBJECT pdo);
    // The I/O manager tells when the last handle to a device stack closed.
    void StackClosed(PDEVICE_OBJECT anyDeviceOfStack);
    // Opens reach only a started stack; one being removed answers STATUS_DELETE_PENDING.
    NTSTATUS CheckCreate(PDEVICE_OBJECT named);
    std::string EnumKey(const DevNode *node) const;    // Enum\<instance path>
    std::string DriverKey(const DevNode *node) const;  // Control\Class\{guid}\NNNN
    // Runs `action` on the PnP thread and waits for it (test context).
    void RunOnPnpThread(std::function<void()> action);

    void OnFinish() override;

private:
    friend struct PnpThreadBody;
    void Post(std::function<void()> action);
    void ThreadMain();

    // Sequences, run on the PnP thread.
    void Enumerate(DevNode *parent);
    void Configure(DevNode *node);
    bool QueryIdentity(DevNode *node);
    void NotEnumerated(DevNode *node, NTSTATUS status, const std::string &why);
    void QueryCapabilities(DevNode *node);
    bool SubtreeHasOpenHandles(DevNode *node);
    bool LoadAndAdd(DevNode *node);
    void Start(DevNode *node);
    void SurpriseRemove(DevNode *node);
    void Remove(DevNode *node);
    void RemoveSubtree(DevNode *node, bool surprise);
    void UnloadUnused();

    NTSTATUS Send(DevNode *node, UCHAR minor, const std::function<void(PIO_STACK_LOCATION)> &fill,
                  ULONG_PTR *information);
    PDRIVER_OBJECT DriverFor(const std::string &service, NTSTATUS *status);
    const InstallEntry *Match(const DevNode *node) const;
    void WriteEnumKey(DevNode *node, const InstallEntry *entry);

    Machine &machine_;
    std::unique_ptr<DevNode> root_;
    std::vector<std::unique_ptr<DevNode>> nodes_;
    std::vector<InstallEntry> install_;
    std::map<std::string, PDRIVER_OBJECT> loaded_;
    std::map<std::string, int> classInstances_;
    std::set<int> comPortsReserved_;  // as the COM name database keeps them, also after removal
    std::deque<std::function<void()>> work_;
    Context *thread_ = nullptr;
    KEVENT workEvent_;
    bool stopping_ = false;
};

}  // namespace sim
