// The transfer executor behind one port PDO: it checks each URB as a strict
// USB stack does, keeps the configuration and the pipes the client selected,
// queues transfers per endpoint and plays them against the device model, and
// completes them from the host controller's DPC after the settable latency.
// A URB refused by validation completes inside the call.
//
// Everything here runs on the simulated machine's single processor, from a
// dispatch routine (any IRQL up to DISPATCH_LEVEL), a cancel routine or a
// machine event at DISPATCH_LEVEL. State is consistent before any call that
// can run driver code (IoCompleteRequest), since a completion routine may
// submit the next URB at once.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "usb/device_model.h"
#include "usb/hub.h"

namespace sim::usb {

class UrbExecutor {
public:
    UrbExecutor(UsbHost &host, PortDevice &device);
    ~UrbExecutor();
    UrbExecutor(const UrbExecutor &) = delete;
    UrbExecutor &operator=(const UrbExecutor &) = delete;

    // IOCTL_INTERNAL_USB_SUBMIT_URB.
    NTSTATUS Submit(PIRP irp, PURB urb);
    // The device left the bus: every queued transfer completes with `pair`.
    void Disconnect(StatusPair pair);
    // The PDO was removed while the device stays attached: queued transfers
    // complete with `pair`, the pipes close and the device is unconfigured.
    void Close(StatusPair pair);
    // After a bus reset of the port: the stack selects the configuration and
    // alternate settings again; the client's handles stay valid. Queued
    // transfers complete with `pair` first.
    void ReselectAfterReset(StatusPair pair);

    bool Configured() const { return configValue_ != 0; }
    size_t Outstanding() const;
    // Cancel routine of every queued transfer.
    static void CancelRoutine(PDEVICE_OBJECT device, PIRP irp);

private:
    struct Pipe;
    struct Transfer;
    using TransferPtr = std::shared_ptr<Transfer>;

    struct Stage {
        SetupPacket setup;
        Bytes out;
        bool intoClientBuffer = false;  // the data stage of the client's request
    };

    struct Pipe {
        USBD_PIPE_HANDLE handle = nullptr;
        uint8_t address = 0;
        USBD_PIPE_TYPE type = UsbdPipeTypeBulk;
        uint16_t maxPacket = 0;
        uint8_t interval = 0;
        uint8_t interfaceNumber = 0;
        bool halted = false;  // in the stack, after a wire error
        std::deque<TransferPtr> queue;
    };

    struct Interface {
        uint8_t number = 0;
        uint8_t alternate = 0;
        USBD_INTERFACE_HANDLE handle = nullptr;
        std::vector<Pipe *> pipes;
    };

    struct Transfer {
        uint64_t id = 0;
        PIRP irp = nullptr;
        PURB urb = nullptr;
        Pipe *pipe = nullptr;  // nullptr: the default control pipe
        bool in = false;
        bool shortOk = true;
        PUCHAR buffer = nullptr;
        ULONG length = 0;
        ULONG done = 0;
        bool stuck = false;  // the device will never answer
        std::vector<Stage> stages;
        size_t stage = 0;
        // Runs when every stage was answered, before the completion is
        // scheduled: applies the request to the stack's state.
        std::function<void(Transfer &)> onSuccess;
        // The status pair of a failed stage of an internal sequence.
        const StatusPair *stageFailure = nullptr;
        NTSTATUS status = STATUS_SUCCESS;
        USBD_STATUS usbd = USBD_STATUS_SUCCESS;
        std::string what;
        bool showLength = false;  // a transfer with a data stage
        bool preview = false;     // show the OUT data in the trace
    };

    // --- validation and dispatch of each function ---
    NTSTATUS Fail(PIRP irp, PURB urb, const StatusPair &pair, const std::string &why);
    NTSTATUS Queue(const TransferPtr &t);
    bool CheckLength(PURB urb, size_t size);
    Pipe *LookupPipe(PIRP irp, PURB urb, USBD_PIPE_HANDLE handle, NTSTATUS *failed);
    bool ClientBuffer(PIRP irp, PURB urb, ULONG length, PVOID buffer, PMDL mdl, PUCHAR *out, NTSTATUS *failed);

    NTSTATUS SelectConfiguration(PIRP irp, PURB urb);
    NTSTATUS SelectInterface(PIRP irp, PURB urb);
    NTSTATUS PipeRequest(PIRP irp, PURB urb);
    NTSTATUS BulkOrInterrupt(PIRP irp, PURB urb);
    NTSTATUS ControlRequest(PIRP irp, PURB urb);
    NTSTATUS FrameNumber(PIRP irp, PURB urb);

    // --- the wire ---
    void Pump(Pipe *pipe);
    void PumpControl();
    void Kick(uint8_t endpoint);
    void ScheduleKick(uint8_t endpoint);
    void Finish(const TransferPtr &t, NTSTATUS status, USBD_STATUS usbd);
    void Deliver(const TransferPtr &t);
    void FlushQueue(std::deque<TransferPtr> &queue, const StatusPair &pair, std::vector<TransferPtr> *taken);
    void CompleteNow(std::vector<TransferPtr> &taken, const StatusPair &pair);
    TransferPtr TakeByIrp(PIRP irp);
    bool Detach(const TransferPtr &t);  // clears the cancel routine; false when a cancel owns the IRP

    // --- configuration state ---
    Pipe *AddPipe(uint8_t interfaceNumber, const uint8_t *endpointDescriptor);
    // A selected alternate setting: new interface handle and pipes, written
    // back into the caller's interface record.
    void OpenInterface(Interface &state, PUSBD_INTERFACE_INFORMATION rec, const uint8_t *iface,
                       const std::vector<const uint8_t *> &endpoints);
    void RetireInterface(Interface &iface, std::vector<TransferPtr> *taken);
    void RetireAll(std::vector<TransferPtr> *taken);
    Pipe *PipeByAddress(uint8_t address);

    void Trace(const std::string &text);
    std::string Describe(const Transfer &t) const;

    UsbHost &host_;
    PortDevice &device_;
    Machine &machine_;
    std::shared_ptr<DeviceModel> model_;
    int listener_ = 0;

    uint8_t configValue_ = 0;
    USBD_CONFIGURATION_HANDLE configHandle_ = nullptr;
    Bytes configDescriptor_;  // the one selected, as the client passed it
    std::map<uint8_t, Interface> interfaces_;
    std::map<USBD_PIPE_HANDLE, std::unique_ptr<Pipe>> pipes_;
    std::set<USBD_PIPE_HANDLE> retired_;
    std::set<USBD_CONFIGURATION_HANDLE> retiredConfigs_;
    std::deque<TransferPtr> control_;
    size_t controlOutstanding_ = 0;  // submitted on the default pipe, not yet completed
    std::set<uint8_t> kickPending_;
    uint64_t nextId_ = 0;
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

}  // namespace sim::usb
