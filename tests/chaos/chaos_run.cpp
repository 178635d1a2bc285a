#include "tests/chaos/chaos_run.h"

#include <array>
#include <deque>
#include <memory>
#include <random>
#include <sstream>

#include "framework/device/device_extension.h"
#include "kernel/pnp_manager.h"
#include "kernel/power_manager.h"
#include "sim/io_manager.h"
#include "sim/machine.h"
#include "sim/pool.h"
#include "sim/registry.h"
#include "sim/verifier.h"
#include "testkit/app.h"
#include "tests/chaos/chaos_driver.h"
#include "tests/framework/support/test_driver.h"
#include "usb/cdc_acm_model.h"
#include "usb/hub.h"

namespace chaos {
namespace {

struct KindName {
    Step::Kind kind;
    const char *name;
    bool hasArg;
};
const KindName kNames[] = {
    {Step::Open, "open", false},           {Step::Close, "close", false},
    {Step::Read, "read", false},           {Step::Write, "write", false},
    {Step::Ioctl, "ioctl", true},          {Step::Cancel, "cancel", false},
    {Step::Data, "data", false},           {Step::Rebalance, "rebalance", false},
    {Step::QueryRemove, "query-remove", false}, {Step::Remove, "remove", false},
    {Step::Unplug, "unplug", false},       {Step::Plug, "plug", false},
    {Step::Sleep, "sleep", false},         {Step::Idle, "idle", true},
    {Step::PoolFault, "fault", true},
};

// The tags a fault may name: the driver's own three, and its IRPs ("Irp "
// allocated by the driver's code, such as the power requests it makes; the
// kernel's own IRPs are never failed, as Windows never fails them).
struct TagName {
    uint32_t tag;
    const char *name;
};
constexpr uint32_t kIrpTag = 0x20707249;  // "Irp "
const TagName kTags[] = {
    {fwtest::kGeneralTag, "QXgz"}, {fwtest::kStringTag, "QXgp"}, {fwtest::kEventLogTag, "QXPL"}, {kIrpTag, "Irp"}};

const char *TagText(uint32_t tag) {
    for (const TagName &t : kTags)
        if (t.tag == tag) return t.name;
    return "?";
}

// A step's pool failure: the n-th allocation of that tag made by the driver
// under test's own code, never by the kernel or another driver.
void ArmPoolFault(sim::Machine &machine, const Step &step) {
    machine.PoolLedger().FailNth(step.arg, step.tag, u"tx47t");
}

constexpr uint32_t kIdleIntervalMs = 1000;  // the shortest the setting allows: suspends come quickly

class Runner {
public:
    Runner() {
        fwtest::Reset();
        UseChaosSlots();
        usb_ = &machine_.Get<sim::usb::UsbHost>();
        pnp_ = &machine_.Get<sim::PnpManager>();
        pm_ = &machine_.Get<sim::PowerManager>();
        io_ = &machine_.Get<sim::IoManager>();
        fwtest::InstallForUsbTestDevice(*pnp_, "Chaos device");
        sim::PnpManager *pnp = pnp_;
        sim::Machine *machine = machineOwned_.get();
        fwtest::state.behaviour.beforeAdd = [pnp, machine](PDEVICE_OBJECT pdo) {
            sim::Registry &registry = machine->Get<sim::Registry>();
            const std::string key = pnp->DriverKey(pnp->NodeOf(pdo));
            registry.SetDword(key, "EnableSelectiveSuspend", 1);
            registry.SetDword(key, "SSIdleDetectionInterval", kIdleIntervalMs);
        };
        app_ = std::make_unique<sim::test::App>(machine_);
        PlugDevice();
    }

    Outcome Run(const Steps &steps) {
        Outcome outcome;
        size_t at = 0;
        try {
            for (; at < steps.size(); ++at) {
                Do(steps[at]);
                machine_.RunUntilIdle();
            }
            End(&outcome);
        } catch (const sim::Deadlock &d) {
            Fail(&outcome, "hung at step " + std::to_string(at + 1) + " (" + Text({steps[at < steps.size() ? at : 0]}) +
                               "): " + d.what());
            hung = true;
        }
        if (!hung) {
            app_.reset();
            try {
                machine_.Finish();
            } catch (const sim::Deadlock &d) {
                Fail(&outcome, std::string("hung at the end: ") + d.what());
                hung = true;
            }
        }
        for (const auto &v : machine_.Verify().Unwaived()) Fail(&outcome, "verifier: " + v.check + ": " + v.message);
        return outcome;
    }

private:
    // The first few findings say what went wrong; the rest (leaks of a hung
    // device and the like) follow from them.
    static void Fail(Outcome *outcome, const std::string &why) {
        if (!outcome->failed)
            outcome->why = why;
        else if (++outcome->more <= 3)
            outcome->why += "\n" + why;
        outcome->failed = true;
    }

    void PlugDevice() {
        port_ = usb_->Plug(std::make_shared<sim::usb::CdcAcmModel>());
        machine_.RunUntilIdle();
        // Named, so a hang report says what is waited for.
        if (VORNUSB_DEVICE_EXTENSION *ext = VORNUSB_ExtensionOf(Fdo())) {
            const std::pair<const void *, const char *> names[] = {
                {&ext->IoDrainedEvent, "IoDrainedEvent"},           {&ext->IoRemovedEvent, "IoRemovedEvent"},
                {&ext->IoPowerDrainEvent, "IoPowerDrainEvent"},     {&ext->IdleIrpGoneEvent, "IdleIrpGoneEvent"},
                {&ext->IdleWorkerDoneEvent, "IdleWorkerDoneEvent"}, {&ext->ResumeWorkerDoneEvent, "ResumeWorkerDoneEvent"},
                {&ext->SsPowerEvent, "SsPowerEvent"},               {&ext->DeviceMutex, "device mutex"},
            };
            for (const auto &n : names) machine_.NameObject(n.first, n.second);
        }
    }

    bool Present() const { return port_ != nullptr && port_->Connected() && port_->Node() != nullptr; }

    PDEVICE_OBJECT Fdo() const {
        if (!Present() || fwtest::state.driver == nullptr) return nullptr;
        for (PDEVICE_OBJECT d = fwtest::state.driver->DeviceObject; d; d = d->NextDevice)
            if (io_->BottomOfStack(d) == port_->Pdo()) return d;
        return nullptr;
    }

    uint8_t *Buffer() {
        buffers_.emplace_back();
        return buffers_.back().data();
    }

    void Do(const Step &step) {
        switch (step.kind) {
            case Step::Open: {
                PDEVICE_OBJECT fdo = Fdo();
                VORNUSB_DEVICE_EXTENSION *ext = VORNUSB_ExtensionOf(fdo);
                if (ext == nullptr || ext->DeviceName.Buffer == nullptr) return;
                std::u16string name(ext->DeviceName.Buffer, ext->DeviceName.Length / sizeof(WCHAR));
                sim::test::App::Handle h = 0;
                sim::test::App::OpenOptions options;
                options.overlapped = true;
                if (NT_SUCCESS(app_->Open(name, &h, options))) handles_.push_back(h);
                return;
            }
            case Step::Close:
                if (handles_.empty()) return;
                app_->Close(handles_.front());
                handles_.pop_front();
                return;
            case Step::Read:
                if (!handles_.empty()) requests_.push_back(app_->ReadAsync(handles_.back(), Buffer(), 8));
                return;
            case Step::Write:
                if (!handles_.empty()) requests_.push_back(app_->WriteAsync(handles_.back(), Buffer(), 8));
                return;
            case Step::Ioctl:
                if (!handles_.empty())
                    requests_.push_back(app_->DeviceIoControlAsync(
                        handles_.back(), step.arg ? IOCTL_SERIAL_SET_DTR : IOCTL_SERIAL_GET_BAUD_RATE, nullptr, 0,
                        Buffer(), step.arg ? 0 : sizeof(ULONG)));
                return;
            case Step::Cancel:
                for (sim::test::App::Request r : requests_)
                    if (!app_->Done(r)) {
                        app_->Cancel(r);
                        return;
                    }
                return;
            case Step::Data:
                DeliverData();
                return;
            case Step::Rebalance:
                if (Present()) pnp_->RequestStop(port_->Node());
                return;
            case Step::QueryRemove:
                if (Present() && NT_SUCCESS(pnp_->SendPnp(port_->Node(), IRP_MN_QUERY_REMOVE_DEVICE)))
                    pnp_->SendPnp(port_->Node(), IRP_MN_CANCEL_REMOVE_DEVICE);
                return;
            case Step::Remove:
                if (Present() && NT_SUCCESS(pnp_->RequestRemove(port_->Node()))) {
                    usb_->Unplug(port_);
                    machine_.RunUntilIdle();
                    PlugDevice();
                }
                return;
            case Step::Unplug:
                if (port_ != nullptr && port_->Connected()) usb_->Unplug(port_);
                return;
            case Step::Plug:
                if (port_ == nullptr || !port_->Connected()) PlugDevice();
                return;
            case Step::Sleep:
                if (NT_SUCCESS(pm_->Sleep(PowerSystemSleeping3))) pm_->Wake();
                return;
            case Step::Idle:
                machine_.RunFor(step.arg);
                return;
            case Step::PoolFault:
                ArmPoolFault(machine_, step);
                return;
        }
    }

    // Every handle closed: every request must have ended by now, once.
    void End(Outcome *outcome) {
        machine_.PoolLedger().ClearFaults();
        while (!handles_.empty()) {
            app_->Close(handles_.front());
            handles_.pop_front();
            machine_.RunUntilIdle();
        }
        machine_.RunUntilIdle();
        for (size_t i = 0; i < requests_.size(); ++i)
            if (!app_->Done(requests_[i]))
                Fail(outcome, "application request " + std::to_string(i + 1) + " never completed");
        if (port_ != nullptr && port_->Connected()) usb_->Unplug(port_);
        machine_.RunUntilIdle();
    }

    std::unique_ptr<sim::Machine> machineOwned_ = std::make_unique<sim::Machine>();
    sim::Machine &machine_ = *machineOwned_;
    bool hung = false;
    sim::usb::UsbHost *usb_ = nullptr;
    sim::PnpManager *pnp_ = nullptr;
    sim::PowerManager *pm_ = nullptr;
    sim::IoManager *io_ = nullptr;
    std::unique_ptr<sim::test::App> app_;
    sim::usb::UsbPort *port_ = nullptr;
    std::deque<sim::test::App::Handle> handles_;
    std::vector<sim::test::App::Request> requests_;
    std::deque<std::array<uint8_t, 16>> buffers_;
};

}  // namespace

std::string Text(const Steps &steps) {
    std::ostringstream out;
    for (size_t i = 0; i < steps.size(); ++i) {
        const Step &s = steps[i];
        if (i) out << ' ';
        for (const KindName &k : kNames)
            if (k.kind == s.kind) out << k.name;
        if (s.kind == Step::PoolFault)
            out << ':' << TagText(s.tag) << ':' << s.arg;
        else if (s.kind == Step::Idle || s.kind == Step::Ioctl)
            out << ':' << s.arg;
    }
    return out.str();
}

bool Parse(const std::string &line, Steps *steps, std::string *error) {
    steps->clear();
    std::istringstream in(line);
    std::string word;
    while (in >> word) {
        std::string name = word, rest;
        const size_t colon = word.find(':');
        if (colon != std::string::npos) {
            name = word.substr(0, colon);
            rest = word.substr(colon + 1);
        }
        const KindName *kind = nullptr;
        for (const KindName &k : kNames)
            if (name == k.name) kind = &k;
        if (kind == nullptr || kind->hasArg != !rest.empty()) {
            *error = "unknown step \"" + word + "\"";
            return false;
        }
        Step step{kind->kind};
        if (kind->kind == Step::PoolFault) {
            const size_t second = rest.find(':');
            const std::string tag = rest.substr(0, second);
            for (const TagName &t : kTags)
                if (tag == t.name) step.tag = t.tag;
            if (step.tag == 0 || second == std::string::npos) {
                *error = "unknown pool fault \"" + word + "\" (fault:QXgz:n, fault:QXgp:n, fault:QXPL:n or fault:Irp:n)";
                return false;
            }
            rest = rest.substr(second + 1);
        }
        if (!rest.empty()) step.arg = uint32_t(std::stoul(rest));
        steps->push_back(step);
    }
    return true;
}

Steps Generate(uint64_t seed, size_t length) {
    // Weights: handles and I/O most often, the PnP and power changes less.
    static const std::pair<Step::Kind, int> kWeights[] = {
        {Step::Open, 8},      {Step::Close, 5},       {Step::Read, 8},   {Step::Write, 4},  {Step::Ioctl, 4},
        {Step::Cancel, 4},    {Step::Data, 4},        {Step::Rebalance, 4}, {Step::QueryRemove, 3},
        {Step::Remove, 2},    {Step::Unplug, 2},      {Step::Plug, 3},   {Step::Sleep, 2},  {Step::Idle, 8},
        {Step::PoolFault, 3},
    };
    // Idle times anywhere up to a few intervals, so that PnP and power
    // requests also land inside an idle check.
    const uint32_t kLongestIdleMs = 4 * kIdleIntervalMs;
    int total = 0;
    for (const auto &w : kWeights) total += w.second;
    std::mt19937_64 random(seed);
    Steps steps;
    for (size_t i = 0; i < length; ++i) {
        int pick = int(random() % uint64_t(total));
        Step::Kind kind = Step::Idle;
        for (const auto &w : kWeights) {
            if (pick < w.second) {
                kind = w.first;
                break;
            }
            pick -= w.second;
        }
        Step step{kind};
        if (kind == Step::Idle) step.arg = 10 * (1 + uint32_t(random() % (kLongestIdleMs / 10)));
        if (kind == Step::Ioctl) step.arg = uint32_t(random() % 2);
        if (kind == Step::PoolFault) {
            step.tag = kTags[random() % (sizeof kTags / sizeof kTags[0])].tag;
            step.arg = 1 + uint32_t(random() % 6);
        }
        steps.push_back(step);
    }
    return steps;
}

Outcome Run(const Steps &steps) {
    // A hung machine goes like any other: its stuck contexts unwind.
    return Runner().Run(steps);
}

Steps Shrink(Steps steps) {
    // Drop ever smaller chunks while the list still fails.
    for (size_t chunk = steps.size() / 2; chunk >= 1; chunk /= 2) {
        for (size_t at = 0; at + chunk <= steps.size();) {
            Steps shorter(steps.begin(), steps.begin() + at);
            shorter.insert(shorter.end(), steps.begin() + at + chunk, steps.end());
            if (Run(shorter).failed)
                steps = shorter;
            else
                at += chunk;
        }
    }
    return steps;
}

}  // namespace chaos
