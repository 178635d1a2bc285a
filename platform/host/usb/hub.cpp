// The root hub: a root-enumerated device whose driver (built in, written
// with the kernel API) reports one port PDO per connected device model in
// its bus relations, and the host side that connects and disconnects them.
#include "kernel/wdm_helpers.h"
#include "usb/hub.h"

#include <cstdio>
#include <stdexcept>

#include "sim/io_manager.h"
#include "usb/hub_internal.h"

namespace sim::usb {

namespace {

using sim::wdm::ForwardAndWait;
using sim::wdm::PassDown;

// GUID_DEVCLASS_USB
constexpr GUID kUsbClass = {0x36FC9E60, 0xC465, 0x11CF, {0x80, 0x56, 0x44, 0x45, 0x53, 0x54, 0x00, 0x00}};
const char kHubService[] = "usbhub";

UsbHost &Host() { return CurrentMachine().Get<UsbHost>(); }

NTSTATUS HubFdoPnp(PDEVICE_OBJECT fdo, PIRP irp) {
    HubExtension *e = HubExt(fdo);
    PIO_STACK_LOCATION sl = IoGetCurrentIrpStackLocation(irp);
    switch (sl->MinorFunction) {
        case IRP_MN_START_DEVICE: {
            NTSTATUS status = ForwardAndWait(e->lower, irp);
            return CompleteIrp(irp, status);
        }
        case IRP_MN_QUERY_DEVICE_RELATIONS: {
            if (sl->Parameters.QueryDeviceRelations.Type != BusRelations) return PassDown(e->lower, irp);
            std::vector<PDEVICE_OBJECT> present = Host().PresentPdos();
            size_t bytes = sizeof(DEVICE_RELATIONS) + (present.empty() ? 0 : (present.size() - 1) * sizeof(PVOID));
            auto *rel = static_cast<PDEVICE_RELATIONS>(ExAllocatePoolWithTag(PagedPool, bytes, kHubTag));
            if (!rel) return CompleteIrp(irp, STATUS_INSUFFICIENT_RESOURCES);
            rel->Count = ULONG(present.size());
            for (size_t i = 0; i < present.size(); ++i) {
                rel->Objects[i] = present[i];
                ObReferenceObject(present[i]);
            }
            irp->IoStatus.Status = STATUS_SUCCESS;
            irp->IoStatus.Information = reinterpret_cast<ULONG_PTR>(rel);
            return PassDown(e->lower, irp);
        }
        case IRP_MN_REMOVE_DEVICE: {
            irp->IoStatus.Status = STATUS_SUCCESS;
            PDEVICE_OBJECT lower = e->lower;
            NTSTATUS status = PassDown(lower, irp);
            Host().HubRemoved();
            e->magic = 0;
            IoDetachDevice(lower);
            IoDeleteDevice(fdo);
            return status;
        }
        case IRP_MN_QUERY_STOP_DEVICE:
        case IRP_MN_CANCEL_STOP_DEVICE:
        case IRP_MN_STOP_DEVICE:
        case IRP_MN_QUERY_REMOVE_DEVICE:
        case IRP_MN_CANCEL_REMOVE_DEVICE:
        case IRP_MN_SURPRISE_REMOVAL:
            irp->IoStatus.Status = STATUS_SUCCESS;
            return PassDown(e->lower, irp);
        default:
            return PassDown(e->lower, irp);
    }
}

NTSTATUS HubPnp(PDEVICE_OBJECT device, PIRP irp) {
    HubExtension *e = HubExt(device);
    if (!e) return CompleteIrp(irp, irp->IoStatus.Status, irp->IoStatus.Information);
    return e->isFdo ? HubFdoPnp(device, irp) : PortPnp(device, irp);
}

NTSTATUS HubPower(PDEVICE_OBJECT device, PIRP irp) {
    HubExtension *e = HubExt(device);
    if (e && !e->isFdo) return PortPower(device, irp);
    PoStartNextPowerIrp(irp);
    if (!e) return CompleteIrp(irp, irp->IoStatus.Status);
    IoSkipCurrentIrpStackLocation(irp);
    return PoCallDriver(e->lower, irp);
}

NTSTATUS HubInternalControl(PDEVICE_OBJECT device, PIRP irp) {
    HubExtension *e = HubExt(device);
    if (e && !e->isFdo) return PortInternalControl(device, irp);
    return CompleteIrp(irp, STATUS_INVALID_DEVICE_REQUEST);
}

NTSTATUS HubOther(PDEVICE_OBJECT device, PIRP irp) {
    // WMI requests nobody above answered end here as they came.
    if (IoGetCurrentIrpStackLocation(irp)->MajorFunction == IRP_MJ_SYSTEM_CONTROL) {
        HubExtension *e = HubExt(device);
        if (e && e->isFdo) return PassDown(e->lower, irp);
        return CompleteIrp(irp, irp->IoStatus.Status, irp->IoStatus.Information);
    }
    // Neither the hub nor a port PDO without a function driver serves opens or I/O.
    return CompleteIrp(irp, STATUS_INVALID_DEVICE_REQUEST);
}

NTSTATUS HubAddDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo) {
    PDEVICE_OBJECT fdo = nullptr;
    NTSTATUS status = IoCreateDevice(driver, sizeof(HubExtension), nullptr, FILE_DEVICE_BUS_EXTENDER, 0, FALSE, &fdo);
    if (!NT_SUCCESS(status)) return status;
    auto *e = static_cast<HubExtension *>(fdo->DeviceExtension);
    e->magic = kHubMagic;
    e->isFdo = true;
    e->device = nullptr;
    e->lower = IoAttachDeviceToDeviceStack(fdo, pdo);
    fdo->Flags |= DO_POWER_PAGABLE;
    fdo->Flags &= ~DO_DEVICE_INITIALIZING;
    Host().SetHubDevices(fdo, pdo);
    return STATUS_SUCCESS;
}

void HubUnload(PDRIVER_OBJECT) {}

NTSTATUS HubDriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
    for (int i = 0; i <= IRP_MJ_MAXIMUM_FUNCTION; ++i) driver->MajorFunction[i] = HubOther;
    driver->MajorFunction[IRP_MJ_PNP] = HubPnp;
    driver->MajorFunction[IRP_MJ_POWER] = HubPower;
    driver->MajorFunction[IRP_MJ_INTERNAL_DEVICE_CONTROL] = HubInternalControl;
    driver->DriverExtension->AddDevice = HubAddDevice;
    driver->DriverUnload = HubUnload;
    return STATUS_SUCCESS;
}

}  // namespace

// ---- ports ----

bool UsbPort::Connected() const { return device_ && device_->connected; }

PDEVICE_OBJECT UsbPort::Pdo() const { return device_ && !device_->deleted ? device_->pdo : nullptr; }

DevNode *UsbPort::Node() const {
    PDEVICE_OBJECT pdo = Pdo();
    return pdo ? host_->Owner().Get<PnpManager>().NodeOf(pdo) : nullptr;
}

bool UsbPort::Configured() const { return device_ && device_->executor->Configured(); }

size_t UsbPort::OutstandingTransfers() const { return device_ ? device_->executor->Outstanding() : 0; }

bool UsbPort::IdleRequestHeld() const { return device_ && device_->idleIrp; }

int UsbPort::IdleCallbacks() const { return device_ ? device_->idleCallbacks : 0; }

bool UsbPort::WaitWakeHeld() const { return device_ && device_->waitWake; }

DEVICE_POWER_STATE UsbPort::PowerState() const { return device_ ? device_->power : PowerDeviceUnspecified; }

// ---- the host ----

UsbHost::UsbHost(Machine &machine) : machine_(machine), pnp_(machine.Get<PnpManager>()) {
    KeInitializeDpc(&dpc_, HostControllerDpc, this);
}

UsbHost::~UsbHost() = default;

DevNode *UsbHost::Boot() {
    if (hubNode_) return hubNode_;
    // The hub is the simulated system's own driver, never one under test.
    machine_.Owners().MarkSystemDriver(Widen(kHubService));
    OwnerScope kernel(machine_.Owners(), CodeOwner::Kernel());
    for (int n = 1; n <= settings.portCount; ++n) {
        auto port = std::make_unique<UsbPort>();
        port->host_ = this;
        port->number_ = n;
        ports_.push_back(std::move(port));
    }
    worker_ = machine_.StartThread("USB hub worker", [this] { WorkerMain(); });
    InstallEntry entry;
    entry.ids = {u"USB\\ROOT_HUB20"};
    entry.service = kHubService;
    entry.entry = HubDriverEntry;
    entry.classGuid = kUsbClass;
    entry.className = "USB";
    entry.description = "USB Root Hub";
    entry.manufacturer = "(Standard USB Host Controller)";
    pnp_.Install(entry);
    RootDeviceSpec spec;
    spec.deviceId = u"USB\\ROOT_HUB20";
    spec.instanceId = u"0";
    spec.hardwareIds = {u"USB\\ROOT_HUB20"};
    spec.description = u"USB Root Hub";
    hubNode_ = pnp_.PlugRoot(spec);
    if (!hubNode_ || !hubFdo_ || hubNode_->state != DevNodeState::Started)
        throw std::runtime_error("the simulated USB root hub did not start");
    Note(0, "root hub started, " + std::to_string(settings.portCount) + " ports");
    return hubNode_;
}

UsbPort *UsbHost::Port(int number) {
    if (number < 1 || number > int(ports_.size())) return nullptr;
    return ports_[number - 1].get();
}

UsbPort *UsbHost::Plug(std::shared_ptr<DeviceModel> model, int number) {
    Boot();
    OwnerScope kernel(machine_.Owners(), CodeOwner::Kernel());
    UsbPort *port = nullptr;
    if (number == 0) {
        // A port in the middle of a cycle-port is not free.
        for (auto &p : ports_)
            if (!p->Connected() && !(p->device_ && p->device_->cycling)) {
                port = p.get();
                break;
            }
        if (!port) throw std::runtime_error("every port of the simulated root hub is in use");
    } else {
        port = Port(number);
        if (!port) throw std::runtime_error("the simulated root hub has no port " + std::to_string(number));
        if (port->Connected()) throw std::runtime_error("port " + std::to_string(number) + " is in use");
    }
    port->model_ = std::move(model);
    if (!Attach(*port)) throw std::runtime_error("the port PDO could not be created");
    IoInvalidateDeviceRelations(hubPdo_, BusRelations);
    WaitForPnp();
    return port;
}

PortDevice *UsbHost::Attach(UsbPort &port) {
    auto device = std::make_unique<PortDevice>();
    PortDevice *d = device.get();
    d->host = this;
    d->port = &port;
    d->number = port.number_;
    d->model = port.model_;
    d->deviceHandle = NewHandle();
    Note(d->number, "device connected");
    d->identity = EnumerateDevice(*this, *d->model, d->number);
    d->executor = std::make_unique<UrbExecutor>(*this, *d);
    d->pdo = CreatePortPdo(hubFdo_->DriverObject, *d);
    if (!d->pdo) return nullptr;
    port.device_ = d;
    ++port.attachments_;
    devices_.push_back(std::move(device));
    return d;
}

void UsbHost::Unplug(UsbPort *port) {
    if (!port || !port->device_) return;
    // Pulled out between a cycle-port's disconnect and its reconnect.
    port->device_->cycling = false;
    if (!port->Connected()) return;
    Disconnect(port->device_);
    IoInvalidateDeviceRelations(hubPdo_, BusRelations);
    WaitForPnp();
}

void UsbHost::Disconnect(PortDevice *d) {
    if (!d->connected) return;
    d->connected = false;
    d->enabled = false;
    Note(d->number, "disconnected");
    d->executor->Disconnect(settings.unplugged);
    // The PnP manager sends the REMOVE that deletes the PDO of a device it
    // knows; one it never saw goes now.
    if (!d->deleted && !d->reported) {
        PortEndHeldRequests(*d, true);
        d->deleted = true;
        IoDeleteDevice(d->pdo);
    }
}

bool UsbHost::RemoteWake(UsbPort *port) {
    if (!port || !port->device_) return false;
    bool woke = WaitWakeSignal(*port->device_);
    machine_.RunUntilIdle();
    return woke;
}

void UsbHost::CyclePort(PortDevice *d) {
    // The disconnect and the reconnect run on the hub's worker thread, as
    // Windows' hub does them, at PASSIVE_LEVEL.
    d->cycling = true;
    QueueWork([this, d] {
        Disconnect(d);
        IoInvalidateDeviceRelations(hubPdo_, BusRelations);
        UsbPort *port = d->port;
        Later(settings.cycleReconnectDelay, [this, d, port] {
            QueueWork([this, d, port] {
                // Unless the device was pulled out or replaced meanwhile.
                if (port->device_ != d || !d->cycling || !hubFdo_) return;
                d->cycling = false;
                if (Attach(*port)) IoInvalidateDeviceRelations(hubPdo_, BusRelations);
            });
        });
    });
}

void UsbHost::SetHubDevices(PDEVICE_OBJECT fdo, PDEVICE_OBJECT pdo) {
    hubFdo_ = fdo;
    hubPdo_ = pdo;
}

std::vector<PDEVICE_OBJECT> UsbHost::PresentPdos() {
    std::vector<PDEVICE_OBJECT> out;
    for (auto &port : ports_) {
        PortDevice *d = port->device_;
        if (d && d->connected && !d->deleted) {
            d->reported = true;
            out.push_back(d->pdo);
        }
    }
    return out;
}

void UsbHost::HubRemoved() {
    for (auto &d : devices_) {
        if (d->deleted) continue;
        PortEndHeldRequests(*d, true);
        d->executor->Disconnect(settings.unplugged);
        d->connected = false;
        d->deleted = true;
        IoDeleteDevice(d->pdo);
    }
    hubFdo_ = nullptr;
    hubNode_ = nullptr;
}

void UsbHost::PdoRemoved(PortDevice *d) {
    if (d->connected || d->deleted) return;
    d->deleted = true;
    IoDeleteDevice(d->pdo);
}

void UsbHost::WaitForPnp() {
    // The PnP manager's work is queued in order: an empty action behind the
    // enumeration returns once it is done.
    pnp_.RunOnPnpThread([] {});
}

void UsbHost::QueueWork(std::function<void()> work) {
    work_.push_back(std::move(work));
    machine_.Wake(worker_);
}

void UsbHost::Later(uint64_t delay, std::function<void()> fn) {
    if (delay) {
        machine_.At(delay, std::move(fn));
        return;
    }
    dpcWork_.push_back(std::move(fn));
    KeInsertQueueDpc(&dpc_, nullptr, nullptr);
}

void UsbHost::HostControllerDpc(PKDPC, PVOID context, PVOID, PVOID) {
    auto *self = static_cast<UsbHost *>(context);
    while (!self->dpcWork_.empty()) {
        auto fn = std::move(self->dpcWork_.front());
        self->dpcWork_.pop_front();
        fn();
    }
}

void UsbHost::WorkerMain() {
    OwnerScope kernel(machine_.Owners(), CodeOwner::Kernel());
    for (;;) {
        if (work_.empty()) {
            machine_.IdleWait("USB hub worker, waiting for work");
            continue;
        }
        auto work = std::move(work_.front());
        work_.pop_front();
        work();
    }
}

void *UsbHost::NewHandle() {
    // Kernel-looking values, never reused, never dereferenced by the stack.
    ++nextHandle_;
    return reinterpret_cast<void *>(uintptr_t(0xFFFFB10000000000ull) + nextHandle_ * 0x40);
}

void UsbHost::Note(int port, std::string text) {
    trace_.push_back({machine_.Now(), port, std::move(text)});
    while (settings.traceLimit && trace_.size() > settings.traceLimit) trace_.pop_front();
}

std::string UsbHost::TraceText(size_t last) const {
    std::string out;
    size_t from = last && trace_.size() > last ? trace_.size() - last : 0;
    for (size_t i = from; i < trace_.size(); ++i) {
        const TraceEntry &e = trace_[i];
        char head[48];
        std::snprintf(head, sizeof head, "%9.3f ms  %s", double(e.time) / double(kMillisecond),
                      e.port ? ("port " + std::to_string(e.port)).c_str() : "hub   ");
        out += std::string(head) + "  " + e.text + "\n";
    }
    return out;
}

}  // namespace sim::usb
