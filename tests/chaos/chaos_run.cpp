/*
 * Turns lists of steps into runs against a simulated machine and reports what went wrong. Generate
 * draws a list from a seed, Text and Parse turn it into a replay line and back, Run plays it, and
 * Shrink reruns ever shorter lists to find a small one that still fails. A run builds a Runner
 * with its own machine, installs the target's drivers, plugs the device, performs the steps one by
 * one, then closes and unplugs everything and collects the verifier's findings. The test driver's
 * state is global, so runs must follow one another and not overlap.
 */
#include "tests/chaos/chaos_run.h"

#include <array>
#include <cstring>
#include <deque>
#include <memory>
#include <random>
#include <sstream>
#include <vector>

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
#include "tests/e2e/support/handset_install.h"
#include "tests/framework/support/test_driver.h"
#include "usb/cdc_acm_model.h"
#include "usb/handset_model.h"
#include "usb/hub.h"

namespace chaos {
namespace {

// Whether a step's text carries ":arg": never, always, or when it is not 0
// (the sizes the test driver's runs leave at their default).
enum ArgText { NoArg, WithArg, ArgIfSet };
struct KindName {
    Step::Kind kind;
    const char *name;
    ArgText arg;
};
// Text and Parse both use this table, so a step prints and reads back by the same rule. Each
// Step::Kind needs a row, because Text relies on finding one.
const KindName kNames[] = {
    {Step::Open, "open", NoArg},           {Step::Close, "close", NoArg},
    {Step::Read, "read", ArgIfSet},        {Step::Write, "write", ArgIfSet},
    {Step::Ioctl, "ioctl", WithArg},       {Step::Cancel, "cancel", NoArg},
    {Step::Data, "data", ArgIfSet},        {Step::Rebalance, "rebalance", NoArg},
    {Step::QueryRemove, "query-remove", NoArg}, {Step::Remove, "remove", NoArg},
    {Step::Unplug, "unplug", NoArg},       {Step::Plug, "plug", NoArg},
    {Step::Sleep, "sleep", NoArg},         {Step::Idle, "idle", WithArg},
    {Step::PoolFault, "fault", WithArg},   {Step::CancelIo, "cancel-io", NoArg},
    {Step::Baud, "baud", WithArg},         {Step::Line, "line", WithArg},
    {Step::Dtr, "dtr", WithArg},           {Step::Wait, "wait", WithArg},
    {Step::Purge, "purge", WithArg},       {Step::Timeouts, "timeouts", WithArg},
    {Step::Stall, "stall", WithArg},       {Step::UsbFail, "usb-fail", WithArg},
};

// The handset's ports in the order a step's port names them.
const handset::Function *const kHandsetFunctions[kHandsetPorts] = {&handset::kModem, &handset::kDiagnostic,
                                                                   &handset::kHighSpeed};

// SERIAL_TIMEOUTS a Timeouts step sets: none (reads wait for their bytes),
// return at once with what is there, a total time-out, and an interval
// time-out under a total one.
const SERIAL_TIMEOUTS kTimeouts[] = {
    {0, 0, 0, 0, 0},
    {MAXULONG, 0, 0, 0, 0},
    {0, 1, 100, 1, 200},
    {10, 0, 50, 0, 100},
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
constexpr ULONG kDefaultLength = 8;
// Longer than any time-out a step sets and than any transfer takes.
constexpr uint64_t kSettleMs = 1000;

// One run on one machine: the constructor installs the drivers and plugs the device, and Run plays
// a list. It serves for a single list, since Run destroys the application and finishes the
// machine.
class Runner {
public:
    Runner(Target target, uint64_t interleaveSeed)
        : target_(target), machineOwned_(std::make_unique<sim::Machine>(Settings(interleaveSeed))) {
        usb_ = &machine_.Get<sim::usb::UsbHost>();
        pnp_ = &machine_.Get<sim::PnpManager>();
        pm_ = &machine_.Get<sim::PowerManager>();
        io_ = &machine_.Get<sim::IoManager>();
        // The drivers go in before the device is plugged, so the first enumeration already finds
        // them, and the application exists before any step can open a port.
        if (target_ == Target::Handset)
            InstallHandset();
        else
            InstallTestDriver();
        app_ = std::make_unique<sim::test::App>(machine_);
        PlugDevice();
    }

    // A seed of 0 keeps the machine's default settings; any other value gives two processors and
    // passes the seed on for their interleaving. It is static because the constructor calls it
    // while members are still being initialised.
    static sim::MachineSettings Settings(uint64_t interleaveSeed) {
        sim::MachineSettings settings;
        if (interleaveSeed != 0) {
            settings.processors = 2;
            settings.interleaveSeed = interleaveSeed;
        }
        return settings;
    }

    void InstallTestDriver() {
        fwtest::Reset();
        UseChaosSlots();
        fwtest::InstallForUsbTestDevice(*pnp_, "Chaos device");
        sim::PnpManager *pnp = pnp_;
        sim::Machine *machine = machineOwned_.get();
        // The hook stays in the global test state and holds plain pointers into this Runner's
        // machine, so it is good only as long as the Runner lives. It sets the values under the
        // key of the device it is given, so a device plugged later in the run gets them too.
        fwtest::state.behaviour.beforeAdd = [pnp, machine](PDEVICE_OBJECT pdo) {
            sim::Registry &registry = machine->Get<sim::Registry>();
            const std::string key = pnp->DriverKey(pnp->NodeOf(pdo));
            registry.SetDword(key, "EnableSelectiveSuspend", 1);
            registry.SetDword(key, "SSIdleDetectionInterval", kIdleIntervalMs);
        };
    }

    // Every driver key gets selective suspend with the short interval, the
    // ports' idle check and the lines kept over a power-down while open, as
    // the end-to-end sessions set them.
    void InstallHandset() {
        handset::PrepareSerialRegistry(machine_);
        handset::Install install;
        install.driverKeyDwords = {{"EnableSelectiveSuspend", 1},
                                   {"SSIdleDetectionInterval", kIdleIntervalMs},
                                   {"EnableSelectiveSuspendHeuristics", 1},
                                   {"EnableCloseProcessingHeuristics", 2}};
        handset::InstallDrivers(machine_, install);
    }

    // Each step is followed by a run until the machine is idle, so the next one starts with its
    // effects settled. Requests that wait for data or for an event may still be open then, and
    // later steps meet them.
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
        // A hung run skips the orderly finish, which can itself end in a Deadlock. The verifier
        // below is asked either way, so its findings follow the hang in the report.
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
        // The first finding becomes the start of why, and more counts those after it, of which
        // three are added to the text. Six findings thus leave four in the text and more at 5.
        if (!outcome->failed)
            outcome->why = why;
        else if (++outcome->more <= 3)
            outcome->why += "\n" + why;
        outcome->failed = true;
    }

    // Makes a fresh model each time, so a device plugged in again has no injected replies or
    // offered data left over from the last one. Later steps reach the new device through port_ and
    // model_.
    void PlugDevice() {
        if (target_ == Target::Handset)
            model_ = std::make_shared<sim::usb::HandsetModel>();
        else
            model_ = std::make_shared<sim::usb::CdcAcmModel>();
        port_ = usb_->Plug(model_);
        machine_.RunUntilIdle();
        // Named, so a hang report says what is waited for.
        if (target_ == Target::TestDriver) {
            NameEvents(Fdo(), "");
            return;
        }
        if (!Present() || port_->Node()->pdo == nullptr) return;
        NameEvents(port_->Node()->pdo->AttachedDevice, "tx47bus ");
        for (const handset::Function *f : kHandsetFunctions)
            if (sim::DevNode *child = handset::Child(port_, f->childId); child && child->pdo)
                NameEvents(child->pdo->AttachedDevice, std::string(f->driver) + " ");
    }

    // Accepts a null fdo, which Fdo returns when it finds no device. The prefix tells the same
    // event of several drivers apart, as in "tx47bus IoDrainedEvent".
    void NameEvents(PDEVICE_OBJECT fdo, const std::string &prefix) {
        VORNUSB_DEVICE_EXTENSION *ext = fdo ? VORNUSB_ExtensionOf(fdo) : nullptr;
        if (ext == nullptr) return;
        const std::pair<const void *, const char *> names[] = {
            {&ext->IoDrainedEvent, "IoDrainedEvent"},           {&ext->IoRemovedEvent, "IoRemovedEvent"},
            {&ext->IoPowerDrainEvent, "IoPowerDrainEvent"},     {&ext->IdleIrpGoneEvent, "IdleIrpGoneEvent"},
            {&ext->IdleWorkerDoneEvent, "IdleWorkerDoneEvent"}, {&ext->ResumeWorkerDoneEvent, "ResumeWorkerDoneEvent"},
            {&ext->SsPowerEvent, "SsPowerEvent"},               {&ext->DeviceMutex, "device mutex"},
        };
        for (const auto &n : names) machine_.NameObject(n.first, prefix + n.second);
    }

    bool Present() const { return port_ != nullptr && port_->Connected() && port_->Node() != nullptr; }

    // The driver may have more than one device object, so each one's stack is followed to its
    // bottom and compared with the PDO of the port now in use. A device object left from before a
    // replug does not match.
    PDEVICE_OBJECT Fdo() const {
        if (!Present() || fwtest::state.driver == nullptr) return nullptr;
        for (PDEVICE_OBJECT d = fwtest::state.driver->DeviceObject; d; d = d->NextDevice)
            if (io_->BottomOfStack(d) == port_->Pdo()) return d;
        return nullptr;
    }

    // Buffers live until the run ends, so a request may complete any time.
    uint8_t *Buffer(size_t length) {
        // At least 16 bytes are allocated, so even a length of 0 yields a usable pointer. The fill
        // differs from one buffer to the next: the first starts 1, 8, 15 and the second 2, 9, 16,
        // with values wrapping at 256.
        buffers_.emplace_back(length < 16 ? 16 : length);
        std::vector<uint8_t> &b = buffers_.back();
        for (size_t i = 0; i < b.size(); ++i) b[i] = uint8_t(i * 7 + buffers_.size());
        return b.data();
    }
    // Copies the value into a kept buffer, since an overlapped request may still need its input
    // after the step's local variable is gone.
    template <typename T>
    uint8_t *Value(const T &value) {
        uint8_t *b = Buffer(sizeof value);
        memcpy(b, &value, sizeof value);
        return b;
    }

    std::deque<sim::test::App::Handle> &Handles(const Step &step) { return handles_[step.port % kHandsetPorts]; }
    // The port's newest handle, or kInvalidHandle.
    sim::test::App::Handle Newest(const Step &step) {
        // I/O goes to the newest handle while a Close step takes the oldest, so with two handles
        // open the port can still be used after one close.
        std::deque<sim::test::App::Handle> &h = Handles(step);
        return h.empty() ? sim::test::App::kInvalidHandle : h.back();
    }
    void Keep(sim::test::App::Handle handle, sim::test::App::Request request) {
        requests_.push_back({request, handle});
    }
    // An overlapped device control on the port's newest handle.
    void Control(const Step &step, ULONG code, const uint8_t *in, ULONG inLength, ULONG outLength = 0) {
        const sim::test::App::Handle h = Newest(step);
        if (h == sim::test::App::kInvalidHandle) return;
        Keep(h, app_->DeviceIoControlAsync(h, code, in, inLength, outLength ? Buffer(outLength) : nullptr,
                                           outLength));
    }
    // The step's endpoint of the port's data interface on the handset.
    uint8_t Endpoint(const Step &step) const {
        const handset::Function *f = kHandsetFunctions[step.port % kHandsetPorts];
        // An arg of 0 picks the IN endpoint and any other the OUT one, so "stall:0" meets reads
        // and "usb-fail:1" meets writes.
        return step.arg ? f->out : f->in;
    }
    bool OnHandset() const { return target_ == Target::Handset && Present(); }

    // Performs one step and passes over those that don't fit the current state, such as a close
    // with no handle or a plug with a device present, so a random list needs no valid order.
    // Reads, writes and controls are overlapped; they are kept in requests_ and checked in End.
    void Do(const Step &step) {
        switch (step.kind) {
            case Step::Open: {
                std::u16string name;
                if (target_ == Target::Handset) {
                    const std::string com = kHandsetFunctions[step.port % kHandsetPorts]->com;
                    name = u"\\\\.\\" + std::u16string(com.begin(), com.end());
                } else {
                    VORNUSB_DEVICE_EXTENSION *ext = VORNUSB_ExtensionOf(Fdo());
                    if (ext == nullptr || ext->DeviceName.Buffer == nullptr) return;
                    name.assign(ext->DeviceName.Buffer, ext->DeviceName.Length / sizeof(WCHAR));
                }
                sim::test::App::Handle h = 0;
                sim::test::App::OpenOptions options;
                options.overlapped = true;
                if (NT_SUCCESS(app_->Open(name, &h, options))) Handles(step).push_back(h);
                return;
            }
            case Step::Close:
                if (Handles(step).empty()) return;
                app_->Close(Handles(step).front());
                Handles(step).pop_front();
                return;
            case Step::Read:
            case Step::Write: {
                const sim::test::App::Handle h = Newest(step);
                if (h == sim::test::App::kInvalidHandle) return;
                const ULONG length = step.arg ? step.arg : kDefaultLength;
                Keep(h, step.kind == Step::Read ? app_->ReadAsync(h, Buffer(length), length)
                                                : app_->WriteAsync(h, Buffer(length), length));
                return;
            }
            case Step::Ioctl:
                if (target_ == Target::TestDriver)
                    Control(step, step.arg ? IOCTL_SERIAL_SET_DTR : IOCTL_SERIAL_GET_BAUD_RATE, nullptr, 0,
                            step.arg ? 0 : sizeof(ULONG));
                return;
            case Step::Cancel:
                // The oldest unfinished request of any port is cancelled, and just that one.
                for (const Request &r : requests_)
                    if (!app_->Done(r.request)) {
                        app_->Cancel(r.request);
                        return;
                    }
                return;
            case Step::CancelIo: {
                const sim::test::App::Handle h = Newest(step);
                for (const Request &r : requests_)
                    if (h != sim::test::App::kInvalidHandle && r.handle == h && !app_->Done(r.request))
                        app_->Cancel(r.request);
                return;
            }
            case Step::Data:
                // On the test driver the oldest waiting read completes with 0 bytes. On the
                // handset the bytes are offered at the port's IN endpoint, whether or not a read
                // is there to take them.
                if (target_ == Target::TestDriver)
                    DeliverData();
                else if (OnHandset()) {
                    const uint8_t *bytes = Buffer(step.arg);
                    model_->Offer(kHandsetFunctions[step.port % kHandsetPorts]->in,
                                  sim::usb::Bytes(bytes, bytes + step.arg));
                }
                return;
            case Step::Baud:
                Control(step, IOCTL_SERIAL_SET_BAUD_RATE, Value(ULONG(step.arg)), sizeof(ULONG));
                return;
            case Step::Line: {
                SERIAL_LINE_CONTROL line = {};
                // Three decimal digits hold the settings: 812 gives word length 8, parity 1 and
                // stop-bit code 2.
                line.WordLength = UCHAR(step.arg / 100);
                line.Parity = UCHAR(step.arg / 10 % 10);
                line.StopBits = UCHAR(step.arg % 10);
                Control(step, IOCTL_SERIAL_SET_LINE_CONTROL, Value(line), sizeof line);
                return;
            }
            case Step::Dtr:
                Control(step, step.arg ? IOCTL_SERIAL_SET_DTR : IOCTL_SERIAL_CLR_DTR, nullptr, 0);
                return;
            case Step::Wait:
                // The mask is sent before the wait, as the wait reports events of the mask in
                // force.
                Control(step, IOCTL_SERIAL_SET_WAIT_MASK, Value(ULONG(step.arg)), sizeof(ULONG));
                Control(step, IOCTL_SERIAL_WAIT_ON_MASK, nullptr, 0, sizeof(ULONG));
                return;
            case Step::Purge:
                Control(step, IOCTL_SERIAL_PURGE, Value(ULONG(step.arg)), sizeof(ULONG));
                return;
            case Step::Timeouts:
                // Arg picks a row of kTimeouts and wraps round, so 5 gives row 1.
                Control(step, IOCTL_SERIAL_SET_TIMEOUTS,
                        Value(kTimeouts[step.arg % (sizeof kTimeouts / sizeof kTimeouts[0])]),
                        sizeof(SERIAL_TIMEOUTS));
                return;
            case Step::Stall:
                if (OnHandset()) model_->InjectEndpoint(Endpoint(step), sim::usb::Reply::Stall());
                return;
            case Step::UsbFail:
                if (OnHandset())
                    model_->InjectEndpoint(Endpoint(step), sim::usb::Reply::Fail(USBD_STATUS_DEV_NOT_RESPONDING));
                return;
            case Step::Rebalance:
                if (Present()) pnp_->RequestStop(port_->Node());
                return;
            case Step::QueryRemove:
                if (Present() && NT_SUCCESS(pnp_->SendPnp(port_->Node(), IRP_MN_QUERY_REMOVE_DEVICE)))
                    pnp_->SendPnp(port_->Node(), IRP_MN_CANCEL_REMOVE_DEVICE);
                return;
            case Step::Remove:
                // After a granted removal the device is pulled and a new one plugged, so that
                // later steps have a device to work on. If the removal is refused, the device
                // stays plugged in.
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
                // The wake follows only a sleep that succeeded, since a refused one leaves no
                // sleeping system to wake.
                if (NT_SUCCESS(pm_->Sleep(PowerSystemSleeping3))) pm_->Wake();
                return;
            case Step::Idle:
                machine_.RunFor(step.arg);
                return;
            case Step::PoolFault:
                if (target_ == Target::TestDriver) ArmPoolFault(machine_, step);
                return;
        }
    }

    // Every handle closed: every request must have ended by now, once.
    void End(Outcome *outcome) {
        // A fault still armed must not hit the closing and unplugging below.
        machine_.PoolLedger().ClearFaults();
        for (std::deque<sim::test::App::Handle> &handles : handles_)
            while (!handles.empty()) {
                app_->Close(handles.front());
                handles.pop_front();
                machine_.RunUntilIdle();
            }
        // The handset answers after the bus latency: what was on the wire
        // when the last handle went has a moment to come back.
        if (target_ == Target::Handset) machine_.RunFor(kSettleMs);
        machine_.RunUntilIdle();
        // The check comes before the final unplug, so a request that only this removal would end
        // is reported as never completed.
        for (size_t i = 0; i < requests_.size(); ++i)
            if (!app_->Done(requests_[i].request))
                Fail(outcome, "application request " + std::to_string(i + 1) + " never completed");
        if (port_ != nullptr && port_->Connected()) usb_->Unplug(port_);
        machine_.RunUntilIdle();
    }

    struct Request {
        sim::test::App::Request request;
        sim::test::App::Handle handle;
    };

    Target target_;
    // machine_ refers to what this holds, so this member must be declared, and so initialised,
    // before it. The application comes later still and is therefore destroyed before the machine,
    // even after a hang.
    std::unique_ptr<sim::Machine> machineOwned_;
    sim::Machine &machine_ = *machineOwned_;
    bool hung = false;
    sim::usb::UsbHost *usb_ = nullptr;
    sim::PnpManager *pnp_ = nullptr;
    sim::PowerManager *pm_ = nullptr;
    sim::IoManager *io_ = nullptr;
    std::unique_ptr<sim::test::App> app_;
    std::shared_ptr<sim::usb::DeviceModel> model_;
    sim::usb::UsbPort *port_ = nullptr;
    std::array<std::deque<sim::test::App::Handle>, kHandsetPorts> handles_;
    std::vector<Request> requests_;
    std::deque<std::vector<uint8_t>> buffers_;
};

}  // namespace

// Writes the line that Parse reads back. Port 0 is left out, so a read of 64 bytes prints as
// "read:64" there and as "read@1:64" on port 1. An ArgIfSet arg of 0 is left out too, and a pool
// fault puts its tag before the count, as in "fault:Irp:2".
std::string Text(const Steps &steps) {
    std::ostringstream out;
    for (size_t i = 0; i < steps.size(); ++i) {
        const Step &s = steps[i];
        if (i) out << ' ';
        const KindName *kind = nullptr;
        for (const KindName &k : kNames)
            if (k.kind == s.kind) kind = &k;
        out << kind->name;
        if (s.port) out << '@' << s.port;
        if (s.kind == Step::PoolFault)
            out << ':' << TagText(s.tag) << ':' << s.arg;
        else if (kind->arg == WithArg || (kind->arg == ArgIfSet && s.arg))
            out << ':' << s.arg;
    }
    return out.str();
}

namespace {

// A decimal number that fits in 32 bits, and nothing else.
bool Number(const std::string &text, uint32_t *value) {
    // Ten digits at most fit easily in the 64-bit value stoull returns, so it has no cause to
    // throw. 4294967296 also has ten digits and is turned away by the range check after it. The
    // value is written only on success.
    if (text.empty() || text.size() > 10 || text.find_first_not_of("0123456789") != std::string::npos) return false;
    const unsigned long long v = std::stoull(text);
    if (v > 0xFFFFFFFFull) return false;
    *value = uint32_t(v);
    return true;
}

}  // namespace

// Replaces steps with the list read from line. On failure error names the word that was wrong and
// steps may already hold the words before it, so the result must be checked before the list is
// used.
bool Parse(const std::string &line, Steps *steps, std::string *error) {
    steps->clear();
    std::istringstream in(line);
    std::string word;
    while (in >> word) {
        std::string name = word, rest, port;
        // The first colon ends the name and port: "read@1:64" splits into "read@1" and "64", and
        // the name then into "read" and "1".
        const size_t colon = word.find(':');
        if (colon != std::string::npos) {
            name = word.substr(0, colon);
            rest = word.substr(colon + 1);
        }
        const size_t at = name.find('@');
        if (at != std::string::npos) {
            port = name.substr(at + 1);
            name = name.substr(0, at);
        }
        const KindName *kind = nullptr;
        for (const KindName &k : kNames)
            if (name == k.name) kind = &k;
        // A colon is refused on a step that takes no arg, and a step that needs one must have text
        // after it. "read:" passes here and fails at the number check below.
        if (kind == nullptr || (kind->arg == NoArg && colon != std::string::npos) ||
            (kind->arg == WithArg && rest.empty())) {
            *error = "unknown step \"" + word + "\"";
            return false;
        }
        Step step{kind->kind};
        if (at != std::string::npos && (!Number(port, &step.port) || step.port >= kHandsetPorts)) {
            *error = "unknown port in \"" + word + "\" (@0, @1 or @2)";
            return false;
        }
        if (kind->kind == Step::PoolFault) {
            // For "fault:Irp:2" rest is "Irp:2"; the tag is cut off here so that the common number
            // check below sees just the count 2.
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
        if (colon != std::string::npos && !Number(rest, &step.arg)) {
            *error = "not a number in \"" + word + "\"";
            return false;
        }
        steps->push_back(step);
    }
    return true;
}

namespace {

using Weights = std::vector<std::pair<Step::Kind, int>>;

// Takes a number below the total weight and walks the table, subtracting weights until it falls
// inside one. In the test driver's table a pick of 14 passes Open (8) and Close (5), and the 1
// left over falls in Read. The weights must add up to more than 0.
Step::Kind Draw(const Weights &weights, std::mt19937_64 &random) {
    int total = 0;
    for (const auto &w : weights) total += w.second;
    int pick = int(random() % uint64_t(total));
    for (const auto &w : weights) {
        if (pick < w.second) return w.first;
        pick -= w.second;
    }
    return Step::Idle;
}

// Idle times anywhere up to a few intervals, so that PnP and power requests
// also land inside an idle check.
uint32_t IdleMs(std::mt19937_64 &random) {
    const uint32_t kLongestIdleMs = 4 * kIdleIntervalMs;
    // With a 1000 ms interval this gives 10 to 4000 ms in steps of 10.
    return 10 * (1 + uint32_t(random() % (kLongestIdleMs / 10)));
}

Steps GenerateForTestDriver(uint64_t seed, size_t length) {
    // Weights: handles and I/O most often, the PnP and power changes less.
    static const Weights kWeights = {
        {Step::Open, 8},      {Step::Close, 5},       {Step::Read, 8},   {Step::Write, 4},  {Step::Ioctl, 4},
        {Step::Cancel, 4},    {Step::Data, 4},        {Step::Rebalance, 4}, {Step::QueryRemove, 3},
        {Step::Remove, 2},    {Step::Unplug, 2},      {Step::Plug, 3},   {Step::Sleep, 2},  {Step::Idle, 8},
        {Step::PoolFault, 3},
    };
    // The standard fixes the sequence of mt19937_64, and the draws here use remainders rather than
    // library distributions, so a seed keeps its list. Changing a weight or the order of the draws
    // changes which list a seed stands for.
    std::mt19937_64 random(seed);
    Steps steps;
    for (size_t i = 0; i < length; ++i) {
        Step step{Draw(kWeights, random)};
        if (step.kind == Step::Idle) step.arg = IdleMs(random);
        // 1 sets DTR and 0 asks for the baud rate, the two controls an Ioctl step can send.
        if (step.kind == Step::Ioctl) step.arg = uint32_t(random() % 2);
        if (step.kind == Step::PoolFault) {
            step.tag = kTags[random() % (sizeof kTags / sizeof kTags[0])].tag;
            step.arg = 1 + uint32_t(random() % 6);
        }
        steps.push_back(step);
    }
    return steps;
}

// Transfer sizes around the bulk packet size (64 bytes), and any size up to
// a few pages.
uint32_t Size(std::mt19937_64 &random) {
    static const uint32_t kSizes[] = {1, 63, 64, 65, 128, 512, 4096};
    // There are nine picks: 0 to 6 name a listed size, while 7 and 8 fall through to any size from
    // 1 to 8192.
    const size_t pick = random() % (sizeof kSizes / sizeof kSizes[0] + 2);
    if (pick < sizeof kSizes / sizeof kSizes[0]) return kSizes[pick];
    return 1 + uint32_t(random() % 8192);
}

// The bus suspends only once its children are past this age.
constexpr uint32_t kBusGraceMs = 30000;

Steps GenerateForHandset(uint64_t seed, size_t length) {
    // Weights: a terminal's handles, I/O and settings most often, the power
    // changes, faults and removals less.
    static const Weights kWeights = {
        {Step::Open, 8},     {Step::Close, 4},  {Step::Read, 8},     {Step::Write, 6},   {Step::Cancel, 3},
        {Step::CancelIo, 2}, {Step::Data, 6},   {Step::Baud, 2},     {Step::Line, 2},    {Step::Dtr, 2},
        {Step::Wait, 3},     {Step::Purge, 2},  {Step::Timeouts, 3}, {Step::Stall, 2},   {Step::UsbFail, 2},
        {Step::Sleep, 2},    {Step::Idle, 8},   {Step::Unplug, 2},   {Step::Plug, 3},
    };
    static const uint32_t kBauds[] = {300, 1200, 9600, 19200, 57600, 115200, 230400, 460800, 921600};
    static const uint32_t kWaitMasks[] = {SERIAL_EV_RXCHAR, SERIAL_EV_TXEMPTY,
                                          SERIAL_EV_CTS | SERIAL_EV_DSR | SERIAL_EV_RLSD | SERIAL_EV_RING,
                                          SERIAL_EV_RXCHAR | SERIAL_EV_TXEMPTY | SERIAL_EV_ERR | SERIAL_EV_BREAK};
    std::mt19937_64 random(seed);
    Steps steps;
    for (size_t i = 0; i < length; ++i) {
        Step step{Draw(kWeights, random)};
        switch (step.kind) {
            // These steps act on the whole machine or on the oldest request of any port, so they
            // keep port 0 and print without an "@".
            case Step::Sleep:
            case Step::Unplug:
            case Step::Plug:
            case Step::Cancel:
                break;
            case Step::Idle:
                // One idle time in four outlasts the grace the bus gives new
                // children, so the whole handset suspends selectively.
                step.arg = random() % 4 == 0 ? kBusGraceMs + 10 * uint32_t(random() % 1000) : IdleMs(random);
                break;
            default:
                step.port = uint32_t(random() % kHandsetPorts);
                break;
        }
        switch (step.kind) {
            case Step::Read:
            case Step::Write:
            case Step::Data:
                step.arg = Size(random);
                break;
            case Step::Baud:
                step.arg = kBauds[random() % (sizeof kBauds / sizeof kBauds[0])];
                break;
            case Step::Line:
                // Word lengths 5 to 8, the five parities, the three stop-bit codes.
                step.arg = (5 + uint32_t(random() % 4)) * 100 + uint32_t(random() % 5) * 10 + uint32_t(random() % 3);
                break;
            case Step::Dtr:
            case Step::Stall:
            case Step::UsbFail:
                step.arg = uint32_t(random() % 2);
                break;
            case Step::Wait:
                step.arg = kWaitMasks[random() % (sizeof kWaitMasks / sizeof kWaitMasks[0])];
                break;
            // 1 to 15 covers each non-empty mix of the four purge flags.
            case Step::Purge:
                step.arg = 1 + uint32_t(random() % 15);
                break;
            case Step::Timeouts:
                step.arg = uint32_t(random() % (sizeof kTimeouts / sizeof kTimeouts[0]));
                break;
            default:
                break;
        }
        steps.push_back(step);
    }
    return steps;
}

}  // namespace

Steps Generate(uint64_t seed, size_t length, Target target) {
    return target == Target::Handset ? GenerateForHandset(seed, length) : GenerateForTestDriver(seed, length);
}

Outcome Run(const Steps &steps, Target target, uint64_t interleaveSeed) {
    // A hung machine goes like any other: its stuck contexts unwind.
    return Runner(target, interleaveSeed).Run(steps);
}

// Each trial is a whole run on a new machine, and a failure with another cause than the first also
// counts. The list passed in should be one that fails; with fewer than two steps it comes back as
// it is.
Steps Shrink(Steps steps, Target target) {
    // Drop ever smaller chunks while the list still fails.
    for (size_t chunk = steps.size() / 2; chunk >= 1; chunk /= 2) {
        // After a cut that still fails, at stays put, because the following steps have moved into
        // its place; otherwise it moves past the chunk. A list of 30 steps is tried with chunks of
        // 15, 7, 3 and 1, however short it has become by then. A tail shorter than the chunk is
        // left to the smaller sizes.
        for (size_t at = 0; at + chunk <= steps.size();) {
            Steps shorter(steps.begin(), steps.begin() + at);
            shorter.insert(shorter.end(), steps.begin() + at + chunk, steps.end());
            if (Run(shorter, target).failed)
                steps = shorter;
            else
                at += chunk;
        }
    }
    return steps;
}

}  // namespace chaos
