#include "kernel/power_manager.h"

#include <functional>
#include <sstream>

#include "kernel/pnp_root.h"
#include "sim/io_manager.h"
#include "sim/registry.h"

namespace sim {

namespace {

constexpr ULONG kTag = 0x7265776F;  // "ower" in memory order: the power manager's requests

struct RequestContext {
    PDEVICE_OBJECT target;
    UCHAR minor;
    POWER_STATE state;
    PREQUEST_POWER_COMPLETE complete;
    PVOID context;
    // A request made at DISPATCH_LEVEL for a stack that takes power requests
    // only at PASSIVE_LEVEL is sent from a system worker.
    WORK_QUEUE_ITEM work;
    PDEVICE_OBJECT top;
    PIRP irp;
};

void SendFromWorker(PVOID parameter) {
    auto *rc = static_cast<RequestContext *>(parameter);
    PDEVICE_OBJECT top = rc->top;
    PoCallDriver(top, rc->irp);  // rc may be gone once the request completes
    ObDereferenceObject(top);
}

std::string StateName(SYSTEM_POWER_STATE s) { return "S" + std::to_string(int(s) - 1); }

struct SystemWait {
    KEVENT done;
    std::string name;
};

const char *MinorName(UCHAR minor) {
    switch (minor) {
        case IRP_MN_QUERY_POWER: return " QUERY";
        case IRP_MN_SET_POWER: return " SET";
        default: return "";
    }
}

NTSTATUS SystemRequestDone(PDEVICE_OBJECT, PIRP irp, PVOID context) {
    auto *wait = static_cast<SystemWait *>(context);
    PowerManager &pm = CurrentMachine().Get<PowerManager>();
    pm.CheckStartNext(irp);
    pm.completed.push_back(wait->name + " " + StatusText(irp->IoStatus.Status));
    KeSetEvent(&wait->done, IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

NTSTATUS DeviceRequestDone(PDEVICE_OBJECT, PIRP irp, PVOID context) {
    auto *rc = static_cast<RequestContext *>(context);
    PowerManager &pm = CurrentMachine().Get<PowerManager>();
    pm.CheckStartNext(irp);
    pm.completed.push_back((rc->minor == IRP_MN_WAIT_WAKE
                                ? std::string("WAIT_WAKE")
                                : "D" + std::to_string(int(rc->state.DeviceState) - 1) + MinorName(rc->minor)) +
                           " " + StatusText(irp->IoStatus.Status));
    if (rc->complete) rc->complete(rc->target, rc->minor, rc->state, rc->context, &irp->IoStatus);
    IoFreeIrp(irp);
    ExFreePoolWithTag(rc, kTag);
    return STATUS_MORE_PROCESSING_REQUIRED;
}


}  // namespace

// ---- bookkeeping of PoStartNextPowerIrp ----

void PowerManager::NoteDelivered(PIRP irp, PDEVICE_OBJECT device) { startNext_[irp].emplace(device, 0); }

void PowerManager::NoteStartNext(PIRP irp) {
    PDEVICE_OBJECT device = IoGetCurrentIrpStackLocation(irp)->DeviceObject;
    startNext_[irp][device]++;
}

void PowerManager::CheckStartNext(PIRP irp) {
    auto it = startNext_.find(irp);
    if (it == startNext_.end()) return;
    for (const auto &kv : it->second) {
        if (kv.second == 1) continue;
        PDEVICE_OBJECT d = kv.first;
        std::ostringstream msg;
        msg << "driver of device " << d << " called PoStartNextPowerIrp " << kv.second
            << " times for one power request (must be once)";
        machine_.Report("power.start_next", msg.str());
    }
    startNext_.erase(it);
}

POWER_STATE PowerManager::SetRecordedState(PDEVICE_OBJECT device, POWER_STATE_TYPE type, POWER_STATE state) {
    POWER_STATE old;
    if (type == DevicePowerState) {
        auto it = deviceStates_.find(device);
        old.DeviceState = it == deviceStates_.end() ? PowerDeviceD0 : it->second;
        deviceStates_[device] = state.DeviceState;
    } else {
        auto it = systemStates_.find(device);
        old.SystemState = it == systemStates_.end() ? PowerSystemWorking : it->second;
        systemStates_[device] = state.SystemState;
    }
    return old;
}

DEVICE_POWER_STATE PowerManager::RecordedDeviceState(PDEVICE_OBJECT device) const {
    auto it = deviceStates_.find(device);
    return it == deviceStates_.end() ? PowerDeviceD0 : it->second;
}

// ---- system transitions ----

std::vector<DevNode *> PowerManager::LeavesFirst() {
    std::vector<DevNode *> order;
    std::function<void(DevNode *)> walk = [&](DevNode *n) {
        for (DevNode *c : n->children) walk(c);
        if (n->pdo && n->parent && n->state == DevNodeState::Started) order.push_back(n);
    };
    walk(machine_.Get<PnpManager>().Root());
    return order;
}

NTSTATUS PowerManager::SendSystem(DevNode *node, UCHAR minor, SYSTEM_POWER_STATE state, POWER_ACTION action) {
    PDEVICE_OBJECT top = IoGetAttachedDeviceReference(node->pdo);
    PIRP irp = IoAllocateIrp(static_cast<CCHAR>(top->StackSize), FALSE);
    if (!irp) {
        ObDereferenceObject(top);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    PIO_STACK_LOCATION sl = IoGetNextIrpStackLocation(irp);
    sl->MajorFunction = IRP_MJ_POWER;
    sl->MinorFunction = minor;
    sl->Parameters.Power.SystemContext = 0;
    sl->Parameters.Power.Type = SystemPowerState;
    sl->Parameters.Power.State.SystemState = state;
    sl->Parameters.Power.ShutdownType = action;
    SystemWait wait;
    wait.name = StateName(state) + MinorName(minor);
    KeInitializeEvent(&wait.done, NotificationEvent, FALSE);
    IoSetCompletionRoutine(irp, SystemRequestDone, &wait, TRUE, TRUE, TRUE);
    NTSTATUS status = PoCallDriver(top, irp);
    if (status == STATUS_PENDING) KeWaitForSingleObject(&wait.done, Executive, KernelMode, FALSE, nullptr);
    status = irp->IoStatus.Status;
    IoFreeIrp(irp);
    ObDereferenceObject(top);
    log.push_back(StateName(state) + (minor == IRP_MN_QUERY_POWER ? " QUERY -> " : " SET -> ") +
                  Registry::Narrow(node->instancePath) + ": " + (NT_SUCCESS(status) ? "ok" : "failed"));
    return status;
}

NTSTATUS PowerManager::Sleep(SYSTEM_POWER_STATE state, POWER_ACTION action) {
    NTSTATUS result = STATUS_SUCCESS;
    machine_.Get<PnpManager>().RunOnPnpThread([&] {
        auto order = LeavesFirst();
        std::vector<DevNode *> queried;
        for (DevNode *n : order) {
            NTSTATUS s = SendSystem(n, IRP_MN_QUERY_POWER, state, action);
            if (!NT_SUCCESS(s)) {
                result = s;
                break;
            }
            queried.push_back(n);
        }
        if (!NT_SUCCESS(result)) {
            // A veto: the stacks already asked hear that the machine stays awake.
            for (DevNode *n : queried) SendSystem(n, IRP_MN_SET_POWER, PowerSystemWorking, PowerActionNone);
            return;
        }
        for (DevNode *n : order) SendSystem(n, IRP_MN_SET_POWER, state, action);
        systemState_ = state;
    });
    return result;
}

void PowerManager::Wake() {
    machine_.Get<PnpManager>().RunOnPnpThread([&] {
        auto order = LeavesFirst();
        for (auto it = order.rbegin(); it != order.rend(); ++it)
            SendSystem(*it, IRP_MN_SET_POWER, PowerSystemWorking, PowerActionSleep);
        systemState_ = PowerSystemWorking;
    });
}

bool PowerManager::RemoteWake(DevNode *node) {
    bool done = RootBus::SignalWake(node->pdo);
    machine_.RunUntilIdle();
    return done;
}

bool PowerManager::WaitWakeHeld(DevNode *node) { return RootBus::WaitWakeHeld(node->pdo); }

}  // namespace sim

using namespace sim;

extern "C" {

NTSTATUS PoCallDriver(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    CheckIrql(DISPATCH_LEVEL, "PoCallDriver");
    CurrentMachine().Get<PowerManager>().NoteDelivered(Irp, DeviceObject);
    return IoCallDriver(DeviceObject, Irp);
}

void PoStartNextPowerIrp(PIRP Irp) {
    CheckIrql(DISPATCH_LEVEL, "PoStartNextPowerIrp");
    CurrentMachine().Get<PowerManager>().NoteStartNext(Irp);
}

POWER_STATE PoSetPowerState(PDEVICE_OBJECT DeviceObject, POWER_STATE_TYPE Type, POWER_STATE State) {
    CheckIrql(DISPATCH_LEVEL, "PoSetPowerState");
    return CurrentMachine().Get<PowerManager>().SetRecordedState(DeviceObject, Type, State);
}

NTSTATUS PoRequestPowerIrp(PDEVICE_OBJECT DeviceObject, UCHAR MinorFunction, POWER_STATE PowerState,
                           PREQUEST_POWER_COMPLETE CompletionFunction, PVOID Context, PIRP *Irp) {
    CheckIrql(DISPATCH_LEVEL, "PoRequestPowerIrp");
    if (MinorFunction != IRP_MN_SET_POWER && MinorFunction != IRP_MN_QUERY_POWER && MinorFunction != IRP_MN_WAIT_WAKE)
        return STATUS_INVALID_PARAMETER_2;
    auto *rc = static_cast<RequestContext *>(ExAllocatePoolWithTag(NonPagedPool, sizeof(RequestContext), kTag));
    if (!rc) return STATUS_INSUFFICIENT_RESOURCES;
    // The request goes to the top of the stack the device object belongs to.
    PDEVICE_OBJECT top = IoGetAttachedDeviceReference(DeviceObject);
    PIRP irp = IoAllocateIrp(static_cast<CCHAR>(top->StackSize), FALSE);
    if (!irp) {
        ObDereferenceObject(top);
        ExFreePoolWithTag(rc, kTag);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    rc->target = DeviceObject;
    rc->minor = MinorFunction;
    rc->state = PowerState;
    rc->complete = CompletionFunction;
    rc->context = Context;
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    irp->IoStatus.Information = 0;
    PIO_STACK_LOCATION sl = IoGetNextIrpStackLocation(irp);
    sl->MajorFunction = IRP_MJ_POWER;
    sl->MinorFunction = MinorFunction;
    if (MinorFunction == IRP_MN_WAIT_WAKE) {
        sl->Parameters.WaitWake.PowerState = PowerState.SystemState;
    } else {
        sl->Parameters.Power.SystemContext = 0;
        sl->Parameters.Power.Type = DevicePowerState;
        sl->Parameters.Power.State = PowerState;
        sl->Parameters.Power.ShutdownType = PowerActionNone;
    }
    IoSetCompletionRoutine(irp, DeviceRequestDone, rc, TRUE, TRUE, TRUE);
    // The caller may need the IRP (to cancel a wait-wake) before it completes.
    if (Irp) *Irp = irp;
    // Documented: power requests reach a DO_POWER_PAGABLE driver at
    // PASSIVE_LEVEL only.
    if (KeGetCurrentIrql() >= DISPATCH_LEVEL && (top->Flags & DO_POWER_PAGABLE)) {
        rc->top = top;
        rc->irp = irp;
        ExInitializeWorkItem(&rc->work, SendFromWorker, rc);
        ExQueueWorkItem(&rc->work, CriticalWorkQueue);
        return STATUS_PENDING;
    }
    PoCallDriver(top, irp);
    ObDereferenceObject(top);
    return STATUS_PENDING;
}

}  // extern "C"
