#include "kernel/pnp_manager.h"

#include <algorithm>
#include <cstdio>
#include <sstream>

#include "kernel/pnp_bridge.h"
#include "kernel/pnp_root.h"
#include "sim/registry.h"

namespace sim {

namespace {

const char kServices[] = "\\Registry\\Machine\\System\\CurrentControlSet\\Services\\";
const char kEnum[] = "\\Registry\\Machine\\System\\CurrentControlSet\\Enum\\";
const char kClass[] = "\\Registry\\Machine\\System\\CurrentControlSet\\Control\\Class\\";

// Virtual time a test waits for one PnP action before calling it stuck.
constexpr uint64_t kActionLimitMs = 10 * 60 * 1000;

std::string Narrow(const std::u16string &s) { return Registry::Narrow(s); }
std::u16string Widen(const std::string &s) { return Registry::Widen(s); }

std::string Upper(std::string s) {
    for (char &c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

bool SameId(const std::u16string &a, const std::u16string &b) {
    return Upper(Narrow(a)) == Upper(Narrow(b));
}

std::vector<std::u16string> SplitMulti(const WCHAR *p) {
    std::vector<std::u16string> out;
    if (!p) return out;
    while (*p) {
        std::u16string one(p);
        p += one.size() + 1;
        out.push_back(std::move(one));
    }
    return out;
}

const char *MinorName(UCHAR minor) {
    static const char *names[] = {"START_DEVICE",
                                  "QUERY_REMOVE_DEVICE",
                                  "REMOVE_DEVICE",
                                  "CANCEL_REMOVE_DEVICE",
                                  "STOP_DEVICE",
                                  "QUERY_STOP_DEVICE",
                                  "CANCEL_STOP_DEVICE",
                                  "QUERY_DEVICE_RELATIONS",
                                  "QUERY_INTERFACE",
                                  "QUERY_CAPABILITIES",
                                  "QUERY_RESOURCES",
                                  "QUERY_RESOURCE_REQUIREMENTS",
                                  "QUERY_DEVICE_TEXT",
                                  "FILTER_RESOURCE_REQUIREMENTS",
                                  "0x0E",
                                  "READ_CONFIG",
                                  "WRITE_CONFIG",
                                  "EJECT",
                                  "SET_LOCK",
                                  "QUERY_ID",
                                  "QUERY_PNP_DEVICE_STATE",
                                  "QUERY_BUS_INFORMATION",
                                  "DEVICE_USAGE_NOTIFICATION",
                                  "SURPRISE_REMOVAL"};
    return minor < sizeof(names) / sizeof(names[0]) ? names[minor] : "other";
}

NTSTATUS PnpRequestDone(PDEVICE_OBJECT, PIRP, PVOID context) {
    KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

}  // namespace

std::string GuidText(const GUID &g) {
    char buf[40];
    std::snprintf(buf, sizeof buf, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", g.Data1, g.Data2, g.Data3,
                  g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
    return buf;
}

PnpManager::PnpManager(Machine &m) : machine_(m) {
    root_ = std::make_unique<DevNode>();
    root_->deviceId = u"HTREE\\ROOT";
    root_->instanceId = u"0";
    root_->instancePath = u"HTREE\\ROOT\\0";
    root_->state = DevNodeState::Started;
    root_->pdo = RootBus::Create(m, this);
    bridge::SetInstancePath(m, root_->pdo, root_->instancePath);
    bridge::Hook(m, this);
    thread_ = m.StartThread("pnp", [this] { ThreadMain(); });
}

PnpManager::~PnpManager() = default;

// ---- the PnP thread ----

void PnpManager::ThreadMain() {
    // Everything the PnP manager does is the kernel's own work; only the
    // drivers it calls run as themselves.
    OwnerScope kernel(machine_.Owners(), CodeOwner::Kernel());
    for (;;) {
        if (work_.empty()) {
            machine_.IdleWait("PnP manager, waiting for work");
            continue;
        }
        auto action = std::move(work_.front());
        work_.pop_front();
        action();
    }
}

void PnpManager::Post(std::function<void()> action) {
    work_.push_back(std::move(action));
    machine_.Wake(thread_);
}

void PnpManager::RunOnPnpThread(std::function<void()> action) {
    bool done = false;
    Post([&] {
        action();
        done = true;
    });
    if (machine_.Current() == thread_) {
        machine_.Report("pnp.misuse", "a PnP action waited for itself on the PnP thread");
        return;
    }
    if (!machine_.RunUntil([&] { return done && work_.empty(); }, kActionLimitMs))
        machine_.Report("pnp.stuck", "a PnP action did not finish within " + std::to_string(kActionLimitMs) + " ms");
}

// ---- sending requests ----

NTSTATUS PnpManager::Send(DevNode *node, UCHAR minor, const std::function<void(PIO_STACK_LOCATION)> &fill,
                          ULONG_PTR *information) {
    PDEVICE_OBJECT top = IoGetAttachedDeviceReference(node->pdo);
    PIRP irp = IoAllocateIrp(static_cast<CCHAR>(top->StackSize), FALSE);
    if (!irp) {
        // Never injected (the kernel's own allocations do not fail), so
        // only a host out of memory gets here; it is nobody's driver's fault.
        machine_.Report("pnp.out_of_memory", std::string("the PnP manager could not allocate its ") +
                                                 MinorName(minor) + " request");
        ObDereferenceObject(top);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // Every PnP request starts out as "not supported", so a stack that
    // ignores it answers that.
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    irp->IoStatus.Information = 0;
    PIO_STACK_LOCATION sl = IoGetNextIrpStackLocation(irp);
    sl->MajorFunction = IRP_MJ_PNP;
    sl->MinorFunction = minor;
    if (fill) fill(sl);
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    IoSetCompletionRoutine(irp, PnpRequestDone, &done, TRUE, TRUE, TRUE);
    node->log.push_back(MinorName(minor));
    NTSTATUS status = IoCallDriver(top, irp);
    if (status == STATUS_PENDING) KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    status = irp->IoStatus.Status;
    if (information) *information = irp->IoStatus.Information;
    IoFreeIrp(irp);
    ObDereferenceObject(top);
    return status;
}

NTSTATUS PnpManager::SendPnp(DevNode *node, UCHAR minor, ULONG_PTR *information,
                             const std::function<void(PIO_STACK_LOCATION)> &fill) {
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    RunOnPnpThread([&] { status = Send(node, minor, fill, information); });
    return status;
}

// ---- install table and drivers ----

void PnpManager::Install(const InstallEntry &entry) {
    install_.push_back(entry);
    Registry &reg = machine_.Get<Registry>();
    std::string key = kServices + entry.service;
    reg.CreateKey(key);
    reg.SetDword(key, "Type", 1);
    reg.SetDword(key, "Start", 3);
    reg.SetDword(key, "ErrorControl", 1);
    reg.SetString(key, "ImagePath", Widen("\\SystemRoot\\System32\\drivers\\" + entry.service + ".sys"));
}

const InstallEntry *PnpManager::Match(const DevNode *node) const {
    // Hardware IDs first, most specific first, as an INF ranking does; then
    // compatible IDs.
    for (const auto *list : {&node->hardwareIds, &node->compatibleIds})
        for (const auto &id : *list)
            for (const auto &e : install_)
                for (const auto &want : e.ids)
                    if (SameId(id, want)) return &e;
    return nullptr;
}

PDRIVER_OBJECT PnpManager::DriverFor(const std::string &service, NTSTATUS *status) {
    auto it = loaded_.find(service);
    if (it != loaded_.end()) {
        *status = STATUS_SUCCESS;
        return it->second;
    }
    const InstallEntry *entry = nullptr;
    for (const auto &e : install_)
        if (e.service == service) entry = &e;
    if (!entry || !entry->entry) {
        *status = STATUS_OBJECT_NAME_NOT_FOUND;
        return nullptr;
    }
    PDRIVER_OBJECT driver = bridge::LoadDriver(machine_, service, entry->entry, Widen(kServices + service), status);
    if (!driver) return nullptr;
    loaded_[service] = driver;
    return driver;
}

PDRIVER_OBJECT PnpManager::LoadedDriver(const std::string &service) const {
    auto it = loaded_.find(service);
    return it == loaded_.end() ? nullptr : it->second;
}

void PnpManager::UnloadUnused() {
    for (auto it = loaded_.begin(); it != loaded_.end();) {
        if (it->second->DeviceObject == nullptr) {
            bridge::UnloadDriver(machine_, it->second);
            it = loaded_.erase(it);
        } else {
            ++it;
        }
    }
}

// ---- registry ----

std::string PnpManager::EnumKey(const DevNode *node) const { return kEnum + Narrow(node->instancePath); }

std::string PnpManager::DriverKey(const DevNode *node) const {
    return node->driverKeyName.empty() ? std::string() : kClass + node->driverKeyName;
}

void PnpManager::WriteEnumKey(DevNode *node, const InstallEntry *entry) {
    Registry &reg = machine_.Get<Registry>();
    std::string key = EnumKey(node);
    reg.CreateKey(key);
    reg.SetMultiString(key, "HardwareID", node->hardwareIds);
    if (!node->compatibleIds.empty()) reg.SetMultiString(key, "CompatibleIDs", node->compatibleIds);
    if (!node->description.empty()) reg.SetString(key, "DeviceDesc", node->description);
    if (!node->location.empty()) reg.SetString(key, "LocationInformation", node->location);
    reg.SetDword(key, "Capabilities", 0);
    if (!entry) return;
    std::string guid = GuidText(entry->classGuid);
    if (node->driverKeyName.empty()) {
        // Driver keys are numbered per class in the order devices are installed.
        char number[8];
        std::snprintf(number, sizeof number, "%04d", classInstances_[guid]++);
        node->driverKeyName = guid + "\\" + number;
    }
    reg.SetString(key, "Service", Widen(entry->service));
    reg.SetString(key, "Driver", Widen(node->driverKeyName));
    reg.SetString(key, "ClassGUID", Widen(guid));
    reg.SetString(key, "Class", Widen(entry->className));
    if (node->description.empty() && !entry->description.empty()) reg.SetString(key, "DeviceDesc", Widen(entry->description));
    if (!entry->manufacturer.empty()) reg.SetString(key, "Mfg", Widen(entry->manufacturer));
    reg.CreateKey(key + "\\Device Parameters");
    if (entry->assignsComPort && !reg.GetString(key + "\\Device Parameters", "PortName")) {
        int number = settings.firstComPort;
        while (comPortsReserved_.count(number)) ++number;
        comPortsReserved_.insert(number);
        reg.SetString(key + "\\Device Parameters", "PortName", Widen("COM" + std::to_string(number)));
    }
    std::string classKey = std::string(kClass) + guid;
    reg.CreateKey(classKey);
    reg.SetString(classKey, "Class", Widen(entry->className));
    std::string driverKey = kClass + node->driverKeyName;
    reg.CreateKey(driverKey);
    reg.SetString(driverKey, "DriverDesc", Widen(entry->description.empty() ? entry->service : entry->description));
    reg.SetString(driverKey, "MatchingDeviceId", node->hardwareIds.empty() ? u"" : node->hardwareIds[0]);
    for (const auto &[name, value] : entry->driverKeyDwords) reg.SetDword(driverKey, name, value);
}

// ---- the sequences ----

void PnpManager::QueryCapabilities(DevNode *node) {
    DEVICE_CAPABILITIES caps;
    RtlZeroMemory(&caps, sizeof caps);
    caps.Size = sizeof caps;
    caps.Version = 1;
    caps.Address = 0xFFFFFFFF;
    caps.UINumber = 0xFFFFFFFF;
    if (NT_SUCCESS(Send(node, IRP_MN_QUERY_CAPABILITIES,
                        [&](PIO_STACK_LOCATION sl) { sl->Parameters.DeviceCapabilities.Capabilities = &caps; },
                        nullptr)))
        node->capabilities = caps;
}

bool PnpManager::SubtreeHasOpenHandles(DevNode *node) {
    if (node->pdo && bridge::OpenHandles(machine_, node->pdo) > 0) return true;
    for (DevNode *c : node->children)
        if (SubtreeHasOpenHandles(c)) return true;
    return false;
}

void PnpManager::NotEnumerated(DevNode *node, NTSTATUS status, const std::string &why) {
    node->state = DevNodeState::Failed;
    node->problem = status;
    node->problemText = "not enumerated: " + why;
    node->log.push_back(node->problemText);
}

bool PnpManager::QueryIdentity(DevNode *node) {
    // What a bus driver answers, or why not: a failure status, or success
    // with nothing (its own fault).
    struct Answer {
        NTSTATUS status;
        const WCHAR *text;
    };
    auto query = [&](UCHAR minor, int type) -> Answer {
        ULONG_PTR info = 0;
        NTSTATUS s = Send(
            node, minor,
            [&](PIO_STACK_LOCATION sl) {
                if (minor == IRP_MN_QUERY_ID)
                    sl->Parameters.QueryId.IdType = static_cast<BUS_QUERY_ID_TYPE>(type);
                else {
                    sl->Parameters.QueryDeviceText.DeviceTextType = static_cast<DEVICE_TEXT_TYPE>(type);
                    sl->Parameters.QueryDeviceText.LocaleId = 0x409;
                }
            },
            &info);
        return {s, NT_SUCCESS(s) ? reinterpret_cast<const WCHAR *>(info) : nullptr};
    };
    auto statusText = [](NTSTATUS s) {
        char buf[16];
        std::snprintf(buf, sizeof buf, "0x%08X", static_cast<unsigned>(s));
        return std::string(buf);
    };
    // The device ID and the instance ID name the device: without either the
    // PnP manager cannot give it an instance path, so it is not enumerated.
    auto requiredId = [&](int type, const char *what, std::u16string *out) {
        Answer a = query(IRP_MN_QUERY_ID, type);
        if (!NT_SUCCESS(a.status)) {
            NotEnumerated(node, a.status,
                          std::string("its bus driver failed the ") + what + " query with " + statusText(a.status));
            return false;
        }
        std::u16string text = a.text ? std::u16string(a.text) : std::u16string();
        if (a.text) ExFreePool(const_cast<WCHAR *>(a.text));
        if (text.empty()) {
            machine_.Report(type == BusQueryDeviceID ? "pnp.no_device_id" : "pnp.no_instance_id",
                            std::string("a child reported by its bus answers the ") + what +
                                " query with success and no ID");
            NotEnumerated(node, STATUS_UNSUCCESSFUL, std::string("its bus driver answered the ") + what +
                                                         " query with success and no ID");
            return false;
        }
        *out = text;
        return true;
    };
    auto text = [&](int type, std::u16string *out) {
        Answer a = query(IRP_MN_QUERY_DEVICE_TEXT, type);
        if (a.text) {
            *out = a.text;
            ExFreePool(const_cast<WCHAR *>(a.text));
        }
    };
    // Hardware and compatible IDs are optional: a bus that does not handle
    // the query leaves it "not supported"; any other failure is a failed query.
    auto optionalIds = [&](int type, const char *what, std::vector<std::u16string> *out) {
        Answer a = query(IRP_MN_QUERY_ID, type);
        if (a.text) {
            *out = SplitMulti(a.text);
            ExFreePool(const_cast<WCHAR *>(a.text));
        }
        if (NT_SUCCESS(a.status) || a.status == STATUS_NOT_SUPPORTED) return true;
        NotEnumerated(node, a.status, std::string("its bus driver failed the ") + what + " query with " + statusText(a.status));
        return false;
    };
    if (!requiredId(BusQueryDeviceID, "device-ID", &node->deviceId)) return false;
    if (!requiredId(BusQueryInstanceID, "instance-ID", &node->instanceId)) return false;
    QueryCapabilities(node);
    text(DeviceTextDescription, &node->description);
    text(DeviceTextLocationInformation, &node->location);
    if (!optionalIds(BusQueryHardwareIDs, "hardware-ID", &node->hardwareIds)) return false;
    if (!optionalIds(BusQueryCompatibleIDs, "compatible-ID", &node->compatibleIds)) return false;
    ULONG_PTR busInfo = 0;
    if (NT_SUCCESS(Send(node, IRP_MN_QUERY_BUS_INFORMATION, {}, &busInfo)) && busInfo)
        ExFreePool(reinterpret_cast<PVOID>(busInfo));

    // Without a unique ID the instance is named after its parent, as Windows does.
    std::u16string instance = node->instanceId;
    if (!node->capabilities.UniqueID && node->parent && node->parent != root_.get())
        instance = node->parent->instancePath.substr(node->parent->instancePath.rfind(u'\\') + 1) + u"&" + instance;
    std::u16string path = node->deviceId + u"\\" + instance;
    for (int n = 1; Find(path); ++n) path = node->deviceId + u"\\" + instance + u"_" + Widen(std::to_string(n));
    node->instancePath = path;
    bridge::SetInstancePath(machine_, node->pdo, node->instancePath);
    return true;
}

bool PnpManager::LoadAndAdd(DevNode *node) {
    const InstallEntry *entry = Match(node);
    WriteEnumKey(node, entry);
    if (!entry) {
        node->problem = STATUS_NO_SUCH_DEVICE;  // no driver installed for it
        return false;
    }
    node->service = entry->service;
    std::vector<std::string> services = entry->lowerFilters;
    services.push_back(entry->service);
    for (const auto &service : services) {
        NTSTATUS status;
        PDRIVER_OBJECT driver = DriverFor(service, &status);
        if (!driver) {
            node->problem = status;
            return false;
        }
        PDRIVER_ADD_DEVICE add = driver->DriverExtension->AddDevice;
        if (!add) {
            node->problem = STATUS_INVALID_DEVICE_REQUEST;
            return false;
        }
        node->log.push_back("AddDevice " + service);
        {
            OwnerScope owner(machine_.Owners(), machine_.Owners().OfDriver(driver));
            status = add(driver, node->pdo);
        }
        if (!NT_SUCCESS(status)) {
            node->problem = status;
            return false;
        }
        node->drivers.push_back(driver);
        PDEVICE_OBJECT top = IoGetAttachedDeviceReference(node->pdo);
        if (top->Flags & DO_DEVICE_INITIALIZING) {
            machine_.Report("pnp.device_initializing",
                            service + "'s AddDevice left DO_DEVICE_INITIALIZING set on its device");
            top->Flags &= ~DO_DEVICE_INITIALIZING;
        }
        ObDereferenceObject(top);
    }
    return true;
}

void PnpManager::Start(DevNode *node) {
    ULONG_PTR info = 0;
    if (NT_SUCCESS(Send(node, IRP_MN_QUERY_RESOURCE_REQUIREMENTS, {}, &info)) && info)
        ExFreePool(reinterpret_cast<PVOID>(info));
    NTSTATUS status = Send(
        node, IRP_MN_START_DEVICE,
        [](PIO_STACK_LOCATION sl) {
            sl->Parameters.StartDevice.AllocatedResources = nullptr;
            sl->Parameters.StartDevice.AllocatedResourcesTranslated = nullptr;
        },
        nullptr);
    if (!NT_SUCCESS(status)) {
        node->problem = status;
        node->state = DevNodeState::Failed;
        // A stack whose start failed is torn down at once.
        Send(node, IRP_MN_REMOVE_DEVICE, {}, nullptr);
        node->drivers.clear();
        UnloadUnused();
        return;
    }
    node->state = DevNodeState::Started;
    QueryCapabilities(node);
    ULONG_PTR state = 0;
    NTSTATUS stateStatus = Send(node, IRP_MN_QUERY_PNP_DEVICE_STATE, {}, &state);
    // Kept for who asks later (a device that may not be disabled says so here).
    node->pnpDeviceState = NT_SUCCESS(stateStatus) ? ULONG(state) : 0;
    if (NT_SUCCESS(stateStatus) && (state & (PNP_DEVICE_FAILED | PNP_DEVICE_REMOVED))) {
        node->problem = STATUS_DEVICE_DATA_ERROR;
        RemoveSubtree(node, true);
        return;
    }
    Enumerate(node);
}

void PnpManager::Configure(DevNode *node) {
    if (!QueryIdentity(node)) return;
    if (!LoadAndAdd(node)) {
        if (!node->drivers.empty()) {
            Send(node, IRP_MN_REMOVE_DEVICE, {}, nullptr);
            node->drivers.clear();
            UnloadUnused();
        }
        node->state = DevNodeState::Failed;
        return;
    }
    Start(node);
}

void PnpManager::Enumerate(DevNode *parent) {
    if (parent->state != DevNodeState::Started) return;
    ULONG_PTR info = 0;
    NTSTATUS status = Send(
        parent, IRP_MN_QUERY_DEVICE_RELATIONS,
        [](PIO_STACK_LOCATION sl) { sl->Parameters.QueryDeviceRelations.Type = BusRelations; }, &info);
    if (!NT_SUCCESS(status)) return;
    auto *relations = reinterpret_cast<PDEVICE_RELATIONS>(info);
    std::vector<PDEVICE_OBJECT> reported;
    if (relations) {
        for (ULONG i = 0; i < relations->Count; ++i) reported.push_back(relations->Objects[i]);
        ExFreePool(relations);
    }
    std::vector<DevNode *> added;
    for (PDEVICE_OBJECT pdo : reported) {
        DevNode *existing = nullptr;
        for (DevNode *c : parent->children)
            if (c->pdo == pdo && c->present) existing = c;
        if (existing) {
            ObDereferenceObject(pdo);  // the devnode already holds its reference
            continue;
        }
        auto node = std::make_unique<DevNode>();
        node->parent = parent;
        node->pdo = pdo;  // keeps the reference the relations gave
        parent->children.push_back(node.get());
        added.push_back(node.get());
        nodes_.push_back(std::move(node));
    }
    for (DevNode *c : std::vector<DevNode *>(parent->children)) {
        if (!c->present) continue;
        if (std::find(reported.begin(), reported.end(), c->pdo) == reported.end()) {
            c->present = false;
            RemoveSubtree(c, true);
        }
    }
    for (DevNode *c : added) Configure(c);
}

void PnpManager::SurpriseRemove(DevNode *node) {
    if (node->state == DevNodeState::Started || node->state == DevNodeState::Stopped ||
        node->state == DevNodeState::StopPending || node->state == DevNodeState::RemovePending) {
        Send(node, IRP_MN_SURPRISE_REMOVAL, {}, nullptr);
        node->state = DevNodeState::SurpriseRemoved;
    }
}

void PnpManager::Remove(DevNode *node) {
    // A bus that goes takes its children with it.
    for (DevNode *c : std::vector<DevNode *>(node->children)) {
        c->present = false;
        Remove(c);
    }
    // A device removed earlier gets one more REMOVE when it leaves its bus,
    // so the bus driver can delete the PDO.
    if (node->state != DevNodeState::Removed || !node->present) {
        Send(node, IRP_MN_REMOVE_DEVICE, {}, nullptr);
        node->state = DevNodeState::Removed;
        node->drivers.clear();
        node->removeAfterClose = false;
    }
    if (!node->present) {
        // Gone from its bus: the devnode goes, and with it our PDO reference.
        if (node->parent) {
            auto &siblings = node->parent->children;
            siblings.erase(std::remove(siblings.begin(), siblings.end(), node), siblings.end());
        }
        ObDereferenceObject(node->pdo);
        node->pdo = nullptr;
        node->parent = nullptr;
    }
    UnloadUnused();
}

void PnpManager::RemoveSubtree(DevNode *node, bool surprise) {
    if (!surprise) {
        Remove(node);
        return;
    }
    // Leaves first.
    std::function<void(DevNode *)> surpriseAll = [&](DevNode *n) {
        for (DevNode *c : n->children) surpriseAll(c);
        SurpriseRemove(n);
    };
    surpriseAll(node);
    // REMOVE comes only after the last handle to the subtree is closed.
    if (SubtreeHasOpenHandles(node))
        node->removeAfterClose = true;
    else
        Remove(node);
}

NTSTATUS PnpManager::CheckCreate(PDEVICE_OBJECT named) {
    DevNode *node = NodeOf(bridge::BottomOfStack(machine_, named));
    if (!node) return STATUS_SUCCESS;  // not a PnP device stack
    switch (node->state) {
        case DevNodeState::Started:
        case DevNodeState::StopPending:
        case DevNodeState::Stopped:
            return STATUS_SUCCESS;
        case DevNodeState::RemovePending:
        case DevNodeState::SurpriseRemoved:
        case DevNodeState::Removed:
            return STATUS_DELETE_PENDING;
        default:
            return STATUS_NO_SUCH_DEVICE;  // never started
    }
}

void PnpManager::StackClosed(PDEVICE_OBJECT device) {
    for (auto &n : nodes_) {
        DevNode *node = n.get();
        if (!node->removeAfterClose || !node->pdo) continue;
        if (!SubtreeHasOpenHandles(node)) {
            node->removeAfterClose = false;
            Post([this, node] { Remove(node); });
        }
    }
}

// ---- requests from tests and drivers ----

DevNode *PnpManager::PlugRoot(const RootDeviceSpec &spec) {
    PDEVICE_OBJECT pdo = RootBus::AddChild(machine_, root_->pdo, spec);
    DevNode *found = nullptr;
    RunOnPnpThread([&] {
        Enumerate(root_.get());
        found = NodeOf(pdo);
    });
    return found;
}

void PnpManager::UnplugRoot(DevNode *node) {
    RootBus::RemoveChild(machine_, root_->pdo, node->pdo);
    RunOnPnpThread([&] { Enumerate(root_.get()); });
}

NTSTATUS PnpManager::RequestRemove(DevNode *node) {
    NTSTATUS status = STATUS_SUCCESS;
    RunOnPnpThread([&] {
        std::vector<DevNode *> order;  // leaves first
        std::function<void(DevNode *)> collect = [&](DevNode *n) {
            for (DevNode *c : n->children) collect(c);
            if (n->state == DevNodeState::Started) order.push_back(n);
        };
        collect(node);
        std::vector<DevNode *> queried;
        for (DevNode *n : order) {
            status = Send(n, IRP_MN_QUERY_REMOVE_DEVICE, {}, nullptr);
            // The stack that vetoes hears the cancel as well.
            queried.push_back(n);
            if (!NT_SUCCESS(status)) break;
            n->state = DevNodeState::RemovePending;
        }
        if (!NT_SUCCESS(status)) {
            for (auto it = queried.rbegin(); it != queried.rend(); ++it) {
                Send(*it, IRP_MN_CANCEL_REMOVE_DEVICE, {}, nullptr);
                (*it)->state = DevNodeState::Started;
            }
            return;
        }
        Remove(node);
    });
    return status;
}

NTSTATUS PnpManager::RequestStop(DevNode *node) {
    NTSTATUS status = STATUS_SUCCESS;
    RunOnPnpThread([&] {
        status = Send(node, IRP_MN_QUERY_STOP_DEVICE, {}, nullptr);
        if (!NT_SUCCESS(status)) {
            Send(node, IRP_MN_CANCEL_STOP_DEVICE, {}, nullptr);
            return;
        }
        node->state = DevNodeState::StopPending;
        Send(node, IRP_MN_STOP_DEVICE, {}, nullptr);
        node->state = DevNodeState::Stopped;
        Start(node);
    });
    return status;
}

void PnpManager::InvalidateRelations(PDEVICE_OBJECT pdo, DEVICE_RELATION_TYPE type) {
    if (type != BusRelations) return;
    Post([this, pdo] {
        if (DevNode *node = NodeOf(pdo)) Enumerate(node);
    });
}

void PnpManager::RequestEject(PDEVICE_OBJECT pdo) {
    Post([this, pdo] {
        DevNode *node = NodeOf(pdo);
        if (!node) return;
        Send(node, IRP_MN_QUERY_REMOVE_DEVICE, {}, nullptr);
        Remove(node);
        Send(node, IRP_MN_EJECT, {}, nullptr);
    });
}

// ---- lookups ----

DevNode *PnpManager::Find(const std::u16string &instancePath) {
    if (SameId(root_->instancePath, instancePath)) return root_.get();
    for (auto &n : nodes_)
        if (n->pdo && SameId(n->instancePath, instancePath)) return n.get();
    return nullptr;
}

DevNode *PnpManager::NodeOf(PDEVICE_OBJECT pdo) {
    if (!pdo) return nullptr;
    if (root_->pdo == pdo) return root_.get();
    for (auto &n : nodes_)
        if (n->pdo == pdo) return n.get();
    return nullptr;
}

std::vector<DevNode *> PnpManager::Nodes() {
    std::vector<DevNode *> out;
    for (auto &n : nodes_)
        if (n->pdo) out.push_back(n.get());
    return out;
}

std::string PnpManager::Tree() const {
    std::ostringstream out;
    std::function<void(const DevNode *, int)> print = [&](const DevNode *n, int depth) {
        static const char *states[] = {"enumerated", "started",        "stop pending", "stopped",
                                       "remove pending", "surprise-removed", "removed", "failed"};
        out << std::string(depth * 2, ' ') << Narrow(n->instancePath) << "  [" << states[int(n->state)] << "]";
        if (!n->service.empty()) out << "  driver " << n->service;
        if (!n->description.empty()) out << "  \"" << Narrow(n->description) << "\"";
        out << "\n";
        for (const DevNode *c : n->children) print(c, depth + 1);
    };
    print(root_.get(), 0);
    return out.str();
}

void PnpManager::OnFinish() {
    // Every device still present is removed and every driver unloaded, so the
    // pool check that follows sees whether the drivers gave everything back.
    if (machine_.Current() != machine_.TestContext()) return;
    RunOnPnpThread([&] {
        for (DevNode *c : std::vector<DevNode *>(root_->children)) {
            c->present = false;
            RootBus::RemoveChild(machine_, root_->pdo, c->pdo);
            Remove(c);
        }
        UnloadUnused();
    });
    RootBus::Destroy(machine_, root_->pdo);
    root_->pdo = nullptr;
}

}  // namespace sim
