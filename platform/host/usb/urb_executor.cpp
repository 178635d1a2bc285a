#include "usb/urb_executor.h"

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstring>

#include "sim/io_manager.h"
#include "usb/hub_internal.h"

namespace sim::usb {

// Every transfer-shaped URB keeps its flags, length, buffer and MDL at the
// same offsets, so one view serves them all.
static_assert(offsetof(struct _URB_CONTROL_TRANSFER, TransferFlags) ==
                  offsetof(struct _URB_BULK_OR_INTERRUPT_TRANSFER, TransferFlags),
              "transfer flags");
static_assert(offsetof(struct _URB_CONTROL_DESCRIPTOR_REQUEST, TransferBufferLength) ==
                  offsetof(struct _URB_CONTROL_TRANSFER, TransferBufferLength),
              "transfer length");
static_assert(offsetof(struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST, TransferBuffer) ==
                  offsetof(struct _URB_CONTROL_TRANSFER, TransferBuffer),
              "transfer buffer");
static_assert(offsetof(struct _URB_CONTROL_GET_STATUS_REQUEST, TransferBufferMDL) ==
                  offsetof(struct _URB_CONTROL_TRANSFER, TransferBufferMDL),
              "transfer MDL");

namespace {

constexpr size_t kInterfaceFixed = offsetof(USBD_INTERFACE_INFORMATION, Pipes);

std::string Hex(unsigned v, int width) {
    char b[16];
    std::snprintf(b, sizeof b, "%0*X", width, v);
    return b;
}

std::string Preview(const uint8_t *p, size_t n) {
    std::string out = "\"";
    size_t shown = std::min<size_t>(n, 24);
    for (size_t i = 0; i < shown; ++i) {
        uint8_t c = p[i];
        if (c == '\r') out += "\\r";
        else if (c == '\n') out += "\\n";
        else if (c >= 0x20 && c < 0x7F && c != '"') out += char(c);
        else out += "\\x" + Hex(c, 2);
    }
    out += n > shown ? "\"..." : "\"";
    return out;
}

const char *StandardRequestName(uint8_t request) {
    static const char *names[] = {"GET_STATUS",        "CLEAR_FEATURE",     "0x02",          "SET_FEATURE",
                                  "0x04",              "SET_ADDRESS",       "GET_DESCRIPTOR", "SET_DESCRIPTOR",
                                  "GET_CONFIGURATION", "SET_CONFIGURATION", "GET_INTERFACE", "SET_INTERFACE",
                                  "SYNC_FRAME"};
    return request < sizeof(names) / sizeof(names[0]) ? names[request] : nullptr;
}

const char *CdcRequestName(uint8_t request) {
    switch (request) {
        case 0x00: return "SEND_ENCAPSULATED_COMMAND";
        case 0x01: return "GET_ENCAPSULATED_RESPONSE";
        case 0x02: return "SET_COMM_FEATURE";
        case 0x03: return "GET_COMM_FEATURE";
        case 0x04: return "CLEAR_COMM_FEATURE";
        case 0x20: return "SET_LINE_CODING";
        case 0x21: return "GET_LINE_CODING";
        case 0x22: return "SET_CONTROL_LINE_STATE";
        case 0x23: return "SEND_BREAK";
        default: return nullptr;
    }
}

const char *DescriptorTypeName(uint8_t type) {
    switch (type) {
        case USB_DEVICE_DESCRIPTOR_TYPE: return "device";
        case USB_CONFIGURATION_DESCRIPTOR_TYPE: return "configuration";
        case USB_STRING_DESCRIPTOR_TYPE: return "string";
        case USB_DEVICE_QUALIFIER_DESCRIPTOR_TYPE: return "qualifier";
        default: return nullptr;
    }
}

std::string SetupText(const SetupPacket &s) {
    std::string name;
    if (s.Type() == BMREQUEST_STANDARD && StandardRequestName(s.bRequest)) {
        name = StandardRequestName(s.bRequest);
        if (s.bRequest == USB_REQUEST_GET_DESCRIPTOR) {
            const char *type = DescriptorTypeName(uint8_t(s.wValue >> 8));
            name += std::string(" ") + (type ? type : "type 0x" + Hex(s.wValue >> 8, 2)) + " " +
                    std::to_string(s.wValue & 0xFF);
        } else if (s.bRequest == USB_REQUEST_SET_CONFIGURATION) {
            name += " " + std::to_string(s.wValue);
        } else if (s.bRequest == USB_REQUEST_SET_INTERFACE) {
            name += " " + std::to_string(s.wIndex) + " alt " + std::to_string(s.wValue);
        } else if (s.bRequest == USB_REQUEST_CLEAR_FEATURE || s.bRequest == USB_REQUEST_SET_FEATURE) {
            if (s.Recipient() == BMREQUEST_TO_ENDPOINT && s.wValue == USB_FEATURE_ENDPOINT_STALL)
                name += " ENDPOINT_HALT 0x" + Hex(s.wIndex, 2);
            else if (s.Recipient() == BMREQUEST_TO_DEVICE && s.wValue == USB_FEATURE_REMOTE_WAKEUP)
                name += " REMOTE_WAKEUP";
        }
        return name;
    }
    if (s.Type() == BMREQUEST_CLASS && s.Recipient() == BMREQUEST_TO_INTERFACE && CdcRequestName(s.bRequest))
        return std::string(CdcRequestName(s.bRequest)) + " (interface " + std::to_string(s.wIndex) +
               (s.wValue ? ", value 0x" + Hex(s.wValue, 4) : std::string()) + ")";
    static const char *types[] = {"standard", "class", "vendor", "reserved"};
    return std::string(types[s.Type()]) + " request 0x" + Hex(s.bRequest, 2) + " value 0x" + Hex(s.wValue, 4) +
           " index 0x" + Hex(s.wIndex, 4);
}

// Walks a configuration blob; false when a descriptor's length is bad.
template <class Fn>
bool Walk(const Bytes &blob, Fn fn) {
    size_t at = 0;
    while (at < blob.size()) {
        if (at + 2 > blob.size()) return false;
        uint8_t len = blob[at];
        if (len < 2 || at + len > blob.size()) return false;
        fn(&blob[at], len);
        at += len;
    }
    return true;
}

// The interface descriptor of (number, alternate) and its endpoint descriptors.
bool FindInterface(const Bytes &config, uint8_t number, uint8_t alternate, const uint8_t **iface,
                   std::vector<const uint8_t *> *endpoints) {
    *iface = nullptr;
    endpoints->clear();
    bool inside = false;
    Walk(config, [&](const uint8_t *d, uint8_t len) {
        if (d[1] == USB_INTERFACE_DESCRIPTOR_TYPE && len >= sizeof(USB_INTERFACE_DESCRIPTOR)) {
            inside = !*iface && d[2] == number && d[3] == alternate;
            if (inside) *iface = d;
        } else if (inside && d[1] == USB_ENDPOINT_DESCRIPTOR_TYPE && len >= sizeof(USB_ENDPOINT_DESCRIPTOR)) {
            endpoints->push_back(d);
        }
    });
    return *iface != nullptr;
}

SetupPacket Setup(uint8_t type, uint8_t request, uint16_t value, uint16_t index, uint16_t length) {
    SetupPacket s;
    s.bmRequestType = type;
    s.bRequest = request;
    s.wValue = value;
    s.wIndex = index;
    s.wLength = length;
    return s;
}

// Size of each fixed-size URB function's structure; 0 for the rest.
size_t FixedSize(USHORT function) {
    switch (function) {
        case URB_FUNCTION_ABORT_PIPE:
        case URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL: return sizeof(struct _URB_PIPE_REQUEST);
        case URB_FUNCTION_TAKE_FRAME_LENGTH_CONTROL:
        case URB_FUNCTION_RELEASE_FRAME_LENGTH_CONTROL: return sizeof(struct _URB_FRAME_LENGTH_CONTROL);
        case URB_FUNCTION_GET_FRAME_LENGTH: return sizeof(struct _URB_GET_FRAME_LENGTH);
        case URB_FUNCTION_SET_FRAME_LENGTH: return sizeof(struct _URB_SET_FRAME_LENGTH);
        case URB_FUNCTION_GET_CURRENT_FRAME_NUMBER: return sizeof(struct _URB_GET_CURRENT_FRAME_NUMBER);
        case URB_FUNCTION_CONTROL_TRANSFER: return sizeof(struct _URB_CONTROL_TRANSFER);
        case URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER: return sizeof(struct _URB_BULK_OR_INTERRUPT_TRANSFER);
        case URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE:
        case URB_FUNCTION_SET_DESCRIPTOR_TO_DEVICE:
        case URB_FUNCTION_GET_DESCRIPTOR_FROM_ENDPOINT:
        case URB_FUNCTION_SET_DESCRIPTOR_TO_ENDPOINT:
        case URB_FUNCTION_GET_DESCRIPTOR_FROM_INTERFACE:
        case URB_FUNCTION_SET_DESCRIPTOR_TO_INTERFACE: return sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST);
        case URB_FUNCTION_SET_FEATURE_TO_DEVICE:
        case URB_FUNCTION_SET_FEATURE_TO_INTERFACE:
        case URB_FUNCTION_SET_FEATURE_TO_ENDPOINT:
        case URB_FUNCTION_SET_FEATURE_TO_OTHER:
        case URB_FUNCTION_CLEAR_FEATURE_TO_DEVICE:
        case URB_FUNCTION_CLEAR_FEATURE_TO_INTERFACE:
        case URB_FUNCTION_CLEAR_FEATURE_TO_ENDPOINT:
        case URB_FUNCTION_CLEAR_FEATURE_TO_OTHER: return sizeof(struct _URB_CONTROL_FEATURE_REQUEST);
        case URB_FUNCTION_GET_STATUS_FROM_DEVICE:
        case URB_FUNCTION_GET_STATUS_FROM_INTERFACE:
        case URB_FUNCTION_GET_STATUS_FROM_ENDPOINT:
        case URB_FUNCTION_GET_STATUS_FROM_OTHER: return sizeof(struct _URB_CONTROL_GET_STATUS_REQUEST);
        case URB_FUNCTION_VENDOR_DEVICE:
        case URB_FUNCTION_VENDOR_INTERFACE:
        case URB_FUNCTION_VENDOR_ENDPOINT:
        case URB_FUNCTION_VENDOR_OTHER:
        case URB_FUNCTION_CLASS_DEVICE:
        case URB_FUNCTION_CLASS_INTERFACE:
        case URB_FUNCTION_CLASS_ENDPOINT:
        case URB_FUNCTION_CLASS_OTHER: return sizeof(struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST);
        case URB_FUNCTION_GET_CONFIGURATION: return sizeof(struct _URB_CONTROL_GET_CONFIGURATION_REQUEST);
        case URB_FUNCTION_GET_INTERFACE: return sizeof(struct _URB_CONTROL_GET_INTERFACE_REQUEST);
        default: return 0;
    }
}

}  // namespace

// ---- names ----

std::string UrbFunctionName(USHORT function) {
    static const char *names[] = {"SELECT_CONFIGURATION",
                                  "SELECT_INTERFACE",
                                  "ABORT_PIPE",
                                  "TAKE_FRAME_LENGTH_CONTROL",
                                  "RELEASE_FRAME_LENGTH_CONTROL",
                                  "GET_FRAME_LENGTH",
                                  "SET_FRAME_LENGTH",
                                  "GET_CURRENT_FRAME_NUMBER",
                                  "CONTROL_TRANSFER",
                                  "BULK_OR_INTERRUPT_TRANSFER",
                                  "ISOCH_TRANSFER",
                                  "GET_DESCRIPTOR_FROM_DEVICE",
                                  "SET_DESCRIPTOR_TO_DEVICE",
                                  "SET_FEATURE_TO_DEVICE",
                                  "SET_FEATURE_TO_INTERFACE",
                                  "SET_FEATURE_TO_ENDPOINT",
                                  "CLEAR_FEATURE_TO_DEVICE",
                                  "CLEAR_FEATURE_TO_INTERFACE",
                                  "CLEAR_FEATURE_TO_ENDPOINT",
                                  "GET_STATUS_FROM_DEVICE",
                                  "GET_STATUS_FROM_INTERFACE",
                                  "GET_STATUS_FROM_ENDPOINT",
                                  "RESERVED_0X0016",
                                  "VENDOR_DEVICE",
                                  "VENDOR_INTERFACE",
                                  "VENDOR_ENDPOINT",
                                  "CLASS_DEVICE",
                                  "CLASS_INTERFACE",
                                  "CLASS_ENDPOINT",
                                  "RESERVE_0X001D",
                                  "SYNC_RESET_PIPE_AND_CLEAR_STALL",
                                  "CLASS_OTHER",
                                  "VENDOR_OTHER",
                                  "GET_STATUS_FROM_OTHER",
                                  "CLEAR_FEATURE_TO_OTHER",
                                  "SET_FEATURE_TO_OTHER",
                                  "GET_DESCRIPTOR_FROM_ENDPOINT",
                                  "SET_DESCRIPTOR_TO_ENDPOINT",
                                  "GET_CONFIGURATION",
                                  "GET_INTERFACE",
                                  "GET_DESCRIPTOR_FROM_INTERFACE",
                                  "SET_DESCRIPTOR_TO_INTERFACE"};
    if (function < sizeof(names) / sizeof(names[0])) return names[function];
    return "function 0x" + Hex(function, 4);
}

std::string UsbdStatusName(USBD_STATUS status) {
    struct Name {
        USBD_STATUS status;
        const char *name;
    };
    static const Name names[] = {
        {USBD_STATUS_SUCCESS, "SUCCESS"},
        {USBD_STATUS_PENDING, "PENDING"},
        {USBD_STATUS_CRC, "CRC"},
        {USBD_STATUS_BTSTUFF, "BTSTUFF"},
        {USBD_STATUS_DATA_TOGGLE_MISMATCH, "DATA_TOGGLE_MISMATCH"},
        {USBD_STATUS_STALL_PID, "STALL_PID"},
        {USBD_STATUS_DEV_NOT_RESPONDING, "DEV_NOT_RESPONDING"},
        {USBD_STATUS_PID_CHECK_FAILURE, "PID_CHECK_FAILURE"},
        {USBD_STATUS_UNEXPECTED_PID, "UNEXPECTED_PID"},
        {USBD_STATUS_DATA_OVERRUN, "DATA_OVERRUN"},
        {USBD_STATUS_DATA_UNDERRUN, "DATA_UNDERRUN"},
        {USBD_STATUS_BUFFER_OVERRUN, "BUFFER_OVERRUN"},
        {USBD_STATUS_BUFFER_UNDERRUN, "BUFFER_UNDERRUN"},
        {USBD_STATUS_NOT_ACCESSED, "NOT_ACCESSED"},
        {USBD_STATUS_FIFO, "FIFO"},
        {USBD_STATUS_XACT_ERROR, "XACT_ERROR"},
        {USBD_STATUS_BABBLE_DETECTED, "BABBLE_DETECTED"},
        {USBD_STATUS_DATA_BUFFER_ERROR, "DATA_BUFFER_ERROR"},
        {USBD_STATUS_ENDPOINT_HALTED, "ENDPOINT_HALTED"},
        {USBD_STATUS_NO_MEMORY, "NO_MEMORY"},
        {USBD_STATUS_INVALID_URB_FUNCTION, "INVALID_URB_FUNCTION"},
        {USBD_STATUS_INVALID_PARAMETER, "INVALID_PARAMETER"},
        {USBD_STATUS_ERROR_BUSY, "ERROR_BUSY"},
        {USBD_STATUS_REQUEST_FAILED, "REQUEST_FAILED"},
        {USBD_STATUS_INVALID_PIPE_HANDLE, "INVALID_PIPE_HANDLE"},
        {USBD_STATUS_NO_BANDWIDTH, "NO_BANDWIDTH"},
        {USBD_STATUS_INTERNAL_HC_ERROR, "INTERNAL_HC_ERROR"},
        {USBD_STATUS_ERROR_SHORT_TRANSFER, "ERROR_SHORT_TRANSFER"},
        {USBD_STATUS_NOT_SUPPORTED, "NOT_SUPPORTED"},
        {USBD_STATUS_INVALID_CONFIGURATION_DESCRIPTOR, "INVALID_CONFIGURATION_DESCRIPTOR"},
        {USBD_STATUS_INSUFFICIENT_RESOURCES, "INSUFFICIENT_RESOURCES"},
        {USBD_STATUS_SET_CONFIG_FAILED, "SET_CONFIG_FAILED"},
        {USBD_STATUS_BUFFER_TOO_SMALL, "BUFFER_TOO_SMALL"},
        {USBD_STATUS_INTERFACE_NOT_FOUND, "INTERFACE_NOT_FOUND"},
        {USBD_STATUS_TIMEOUT, "TIMEOUT"},
        {USBD_STATUS_DEVICE_GONE, "DEVICE_GONE"},
        {USBD_STATUS_CANCELED, "CANCELED"},
    };
    for (const Name &n : names)
        if (n.status == status) return n.name;
    return "0x" + Hex(uint32_t(status), 8);
}

std::string NtStatusName(NTSTATUS status) {
    struct Name {
        NTSTATUS status;
        const char *name;
    };
    static const Name names[] = {
        {STATUS_SUCCESS, "STATUS_SUCCESS"},
        {STATUS_PENDING, "STATUS_PENDING"},
        {STATUS_CANCELLED, "STATUS_CANCELLED"},
        {STATUS_UNSUCCESSFUL, "STATUS_UNSUCCESSFUL"},
        {STATUS_INVALID_PARAMETER, "STATUS_INVALID_PARAMETER"},
        {STATUS_NOT_SUPPORTED, "STATUS_NOT_SUPPORTED"},
        {STATUS_DEVICE_NOT_CONNECTED, "STATUS_DEVICE_NOT_CONNECTED"},
        {STATUS_NO_SUCH_DEVICE, "STATUS_NO_SUCH_DEVICE"},
        {STATUS_DEVICE_BUSY, "STATUS_DEVICE_BUSY"},
        {STATUS_INVALID_DEVICE_REQUEST, "STATUS_INVALID_DEVICE_REQUEST"},
        {STATUS_INVALID_DEVICE_STATE, "STATUS_INVALID_DEVICE_STATE"},
        {STATUS_POWER_STATE_INVALID, "STATUS_POWER_STATE_INVALID"},
        {STATUS_BUFFER_TOO_SMALL, "STATUS_BUFFER_TOO_SMALL"},
        {STATUS_INSUFFICIENT_RESOURCES, "STATUS_INSUFFICIENT_RESOURCES"},
    };
    for (const Name &n : names)
        if (n.status == status) return n.name;
    return StatusText(status);
}

// ---- construction ----

UrbExecutor::UrbExecutor(UsbHost &host, PortDevice &device)
    : host_(host), device_(device), machine_(host.Owner()), model_(device.model) {
    std::weak_ptr<int> alive = alive_;
    listener_ = model_->AddListener([this, alive](uint8_t endpoint) {
        if (!alive.expired()) ScheduleKick(endpoint);
    });
}

UrbExecutor::~UrbExecutor() {
    if (listener_) model_->RemoveListener(listener_);
}

void UrbExecutor::Trace(const std::string &text) { host_.Note(device_.number, text); }

size_t UrbExecutor::Outstanding() const {
    size_t n = control_.size();
    for (const auto &kv : pipes_) n += kv.second->queue.size();
    return n;
}

// ---- submission ----

NTSTATUS UrbExecutor::Fail(PIRP irp, PURB urb, const StatusPair &pair, const std::string &why) {
    urb->UrbHeader.Status = pair.urb;
    Trace(UrbFunctionName(urb->UrbHeader.Function) + " refused (" + why + "): " + NtStatusName(pair.irp) + " / " +
          UsbdStatusName(pair.urb));
    return CompleteIrp(irp, pair.irp);
}

bool UrbExecutor::CheckLength(PURB urb, size_t size) {
    USHORT length = urb->UrbHeader.Length;
    if (length < size) return false;
    return host_.settings.urbLength == UrbLengthRule::AtLeast || length == size;
}

NTSTATUS UrbExecutor::Submit(PIRP irp, PURB urb) {
    const UsbHostSettings &s = host_.settings;
    if (!urb) return CompleteIrp(irp, STATUS_INVALID_PARAMETER);
    const USHORT function = urb->UrbHeader.Function;
    if (!device_.connected || device_.removed) {
        if (s.lateTraffic == LateTraffic::AfterUnplug || device_.surpriseRemoved || device_.removed)
            machine_.Report("usb.after_unplug", UrbFunctionName(function) + " sent to port " +
                                                    std::to_string(device_.number) + " after its device was " +
                                                    (device_.removed ? "removed" : "unplugged"));
        return Fail(irp, urb, s.afterUnplug, "device gone");
    }
    size_t fixed = FixedSize(function);
    if (fixed && !CheckLength(urb, fixed))
        return Fail(irp, urb, s.badLength,
                    "Hdr.Length " + std::to_string(urb->UrbHeader.Length) + ", structure " + std::to_string(fixed));
    switch (function) {
        case URB_FUNCTION_SELECT_CONFIGURATION: return SelectConfiguration(irp, urb);
        case URB_FUNCTION_SELECT_INTERFACE: return SelectInterface(irp, urb);
        case URB_FUNCTION_ABORT_PIPE:
        case URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL: return PipeRequest(irp, urb);
        case URB_FUNCTION_TAKE_FRAME_LENGTH_CONTROL:
        case URB_FUNCTION_RELEASE_FRAME_LENGTH_CONTROL:
        case URB_FUNCTION_GET_FRAME_LENGTH:
        case URB_FUNCTION_SET_FRAME_LENGTH: return Fail(irp, urb, s.notSupported, "frame length control");
        case URB_FUNCTION_GET_CURRENT_FRAME_NUMBER: return FrameNumber(irp, urb);
        case URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER: return BulkOrInterrupt(irp, urb);
        case URB_FUNCTION_ISOCH_TRANSFER: {
            auto &iso = urb->UrbIsochronousTransfer;
            size_t need = offsetof(struct _URB_ISOCH_TRANSFER, IsoPacket);
            if (urb->UrbHeader.Length < need ||
                urb->UrbHeader.Length < need + size_t(iso.NumberOfPackets) * sizeof(USBD_ISO_PACKET_DESCRIPTOR))
                return Fail(irp, urb, s.badLength, "isochronous packet list");
            NTSTATUS failed;
            Pipe *pipe = LookupPipe(irp, urb, iso.PipeHandle, &failed);
            if (!pipe) return failed;
            if (pipe->type != UsbdPipeTypeIsochronous)
                return Fail(irp, urb, s.badParameter, "not an isochronous pipe");
            return Fail(irp, urb, s.notSupported, "isochronous transfers");
        }
        case URB_FUNCTION_RESERVED_0X0016:
        case URB_FUNCTION_RESERVE_0X001D: return Fail(irp, urb, s.badFunction, "reserved function");
        default:
            if (function > URB_FUNCTION_SET_DESCRIPTOR_TO_INTERFACE)
                return Fail(irp, urb, s.badFunction, "unknown function");
            return ControlRequest(irp, urb);
    }
}

UrbExecutor::Pipe *UrbExecutor::LookupPipe(PIRP irp, PURB urb, USBD_PIPE_HANDLE handle, NTSTATUS *failed) {
    const std::string what = UrbFunctionName(urb->UrbHeader.Function);
    if (!configValue_) {
        machine_.Report("usb.unconfigured", what + " to port " + std::to_string(device_.number) +
                                                " while its device is not configured");
        *failed = Fail(irp, urb, host_.settings.badPipe, "not configured");
        return nullptr;
    }
    auto it = pipes_.find(handle);
    if (it != pipes_.end()) return it->second.get();
    char text[32];
    std::snprintf(text, sizeof text, "%p", handle);
    machine_.Report("usb.stale_pipe",
                    what + " to port " + std::to_string(device_.number) + " with pipe handle " + text +
                        (retired_.count(handle) ? ", of a configuration or interface setting no longer selected"
                                                : ", which is not a pipe handle of this device"));
    *failed = Fail(irp, urb, host_.settings.badPipe, "stale pipe handle");
    return nullptr;
}

bool UrbExecutor::ClientBuffer(PIRP irp, PURB urb, ULONG length, PVOID buffer, PMDL mdl, PUCHAR *out,
                               NTSTATUS *failed) {
    const std::string what = UrbFunctionName(urb->UrbHeader.Function);
    auto *p = static_cast<PUCHAR>(buffer);
    if (!p && mdl) p = static_cast<PUCHAR>(MmGetMdlVirtualAddress(mdl));
    *out = p;
    if (length == 0) return true;
    if (!p) {
        *failed = Fail(irp, urb, host_.settings.badParameter, "no transfer buffer");
        return false;
    }
    size_t room = SIZE_MAX;
    if (!buffer && mdl) room = mdl->ByteCount;
    // A buffer in pool: the block's end bounds it.
    const auto &live = machine_.PoolLedger().Live();
    auto it = live.upper_bound(static_cast<void *>(p));
    if (it != live.begin()) {
        --it;
        auto *base = static_cast<PUCHAR>(it->first);
        if (p >= base && p < base + it->second.size) room = std::min<size_t>(room, base + it->second.size - p);
    }
    if (room < length) {
        machine_.Report("usb.short_buffer", what + " to port " + std::to_string(device_.number) + " of " +
                                                std::to_string(length) + " bytes with a buffer of " +
                                                std::to_string(room) + " bytes");
        *failed = Fail(irp, urb, host_.settings.badParameter, "buffer shorter than the transfer");
        return false;
    }
    return true;
}

NTSTATUS UrbExecutor::Queue(const TransferPtr &t) {
    PIRP irp = t->irp;
    t->id = ++nextId_;
    t->urb->UrbHeader.Status = USBD_STATUS_PENDING;
    IoMarkIrpPending(irp);
    if (!t->pipe && ++controlOutstanding_ > 1 && host_.settings.oneControlRequestAtATime)
        machine_.Report("usb.control_overlap", t->what + " to port " + std::to_string(device_.number) + " while " +
                                                   std::to_string(controlOutstanding_ - 1) +
                                                   " other control request(s) are outstanding");
    std::string text = "-> " + t->what;
    if (t->showLength) text += (t->in ? ", up to " : ", ") + std::to_string(t->length) + " bytes";
    if (t->preview) text += " " + Preview(t->buffer, t->length);
    Trace(text);
    // The cancel routine goes on before the transfer enters its queue: a
    // pump on the other processor may take a queued transfer to the wire at
    // once, and one it finds without a cancel routine it leaves to a cancel
    // that is not coming.
    IoSetCancelRoutine(irp, CancelRoutine);
    if (irp->Cancel) {
        // Cancelled before it was queued: it never reaches the wire.
        if (IoSetCancelRoutine(irp, nullptr)) {
            t->status = host_.settings.cancelled.irp;
            t->usbd = host_.settings.cancelled.urb;
            Deliver(t);
        } else if (!t->pipe && controlOutstanding_ > 0) {
            // The cancel routine has it already and completes it.
            --controlOutstanding_;
        }
        return STATUS_PENDING;
    }
    auto &queue = t->pipe ? t->pipe->queue : control_;
    queue.push_back(t);
    if (t->pipe)
        Pump(t->pipe);
    else
        PumpControl();
    return STATUS_PENDING;
}

// ---- selects ----

NTSTATUS UrbExecutor::SelectConfiguration(PIRP irp, PURB urb) {
    const UsbHostSettings &s = host_.settings;
    auto &sc = urb->UrbSelectConfiguration;
    const size_t fixed = offsetof(struct _URB_SELECT_CONFIGURATION, Interface);
    if (urb->UrbHeader.Length < fixed) return Fail(irp, urb, s.badLength, "shorter than the request header");
    auto t = std::make_shared<Transfer>();
    t->irp = irp;
    t->urb = urb;
    t->stageFailure = &s.selectFailed;
    if (!sc.ConfigurationDescriptor) {
        t->what = "SELECT_CONFIGURATION none (unconfigure)";
        t->stages.push_back({Setup(0x00, USB_REQUEST_SET_CONFIGURATION, 0, 0, 0), {}, false});
        t->onSuccess = [this](Transfer &done) {
            std::vector<TransferPtr> taken;
            RetireAll(&taken);
            CompleteNow(taken, host_.settings.aborted);
            configValue_ = 0;
            if (configHandle_) retiredConfigs_.insert(configHandle_);
            configHandle_ = nullptr;
            configDescriptor_.clear();
            done.urb->UrbSelectConfiguration.ConfigurationHandle = nullptr;
        };
        return Queue(t);
    }

    PUSB_CONFIGURATION_DESCRIPTOR cd = sc.ConfigurationDescriptor;
    PUCHAR bytes = nullptr;
    NTSTATUS failed;
    if (!ClientBuffer(irp, urb, sizeof(USB_CONFIGURATION_DESCRIPTOR), cd, nullptr, &bytes, &failed)) return failed;
    if (cd->bLength < sizeof(USB_CONFIGURATION_DESCRIPTOR) || cd->bDescriptorType != USB_CONFIGURATION_DESCRIPTOR_TYPE ||
        cd->wTotalLength < sizeof(USB_CONFIGURATION_DESCRIPTOR))
        return Fail(irp, urb, s.badConfigurationDescriptor, "not a configuration descriptor");
    if (!ClientBuffer(irp, urb, cd->wTotalLength, cd, nullptr, &bytes, &failed)) return failed;
    Bytes config(bytes, bytes + cd->wTotalLength);
    if (!Walk(config, [](const uint8_t *, uint8_t) {}))
        return Fail(irp, urb, s.badConfigurationDescriptor, "a descriptor runs past wTotalLength");

    // The client's interface list: one record per interface of the configuration.
    std::vector<PUSBD_INTERFACE_INFORMATION> records;
    size_t offset = fixed;
    for (int k = 0; k < cd->bNumInterfaces; ++k) {
        if (offset + kInterfaceFixed > urb->UrbHeader.Length)
            return Fail(irp, urb, s.badLength,
                        "room for " + std::to_string(k) + " of " + std::to_string(cd->bNumInterfaces) + " interfaces");
        auto *rec = reinterpret_cast<PUSBD_INTERFACE_INFORMATION>(reinterpret_cast<PUCHAR>(urb) + offset);
        const uint8_t *iface;
        std::vector<const uint8_t *> endpoints;
        if (!FindInterface(config, rec->InterfaceNumber, rec->AlternateSetting, &iface, &endpoints))
            return Fail(irp, urb, s.interfaceNotFound,
                        "interface " + std::to_string(rec->InterfaceNumber) + " alternate " +
                            std::to_string(rec->AlternateSetting));
        for (auto *other : records)
            if (other->InterfaceNumber == rec->InterfaceNumber)
                return Fail(irp, urb, s.badParameter, "interface listed twice");
        const uint8_t numEndpoints = iface[4];
        if (endpoints.size() < numEndpoints)
            return Fail(irp, urb, s.badConfigurationDescriptor, "fewer endpoint descriptors than bNumEndpoints");
        size_t need = GET_USBD_INTERFACE_SIZE(numEndpoints);
        if (rec->Length < need || offset + rec->Length > urb->UrbHeader.Length)
            return Fail(irp, urb, s.interfaceTooSmall,
                        "interface " + std::to_string(rec->InterfaceNumber) + " record of " +
                            std::to_string(rec->Length) + " bytes for " + std::to_string(numEndpoints) + " pipes");
        records.push_back(rec);
        offset += rec->Length;
    }

    const uint8_t value = cd->bConfigurationValue;
    t->what = "SELECT_CONFIGURATION " + std::to_string(value) + " (" + std::to_string(records.size()) + " interfaces)";
    t->stages.push_back({Setup(0x00, USB_REQUEST_SET_CONFIGURATION, value, 0, 0), {}, false});
    for (auto *rec : records)
        if (rec->AlternateSetting != 0)
            t->stages.push_back({Setup(0x01, USB_REQUEST_SET_INTERFACE, rec->AlternateSetting, rec->InterfaceNumber, 0),
                                 {},
                                 false});
    t->onSuccess = [this, records, config, value](Transfer &done) {
        std::vector<TransferPtr> taken;
        RetireAll(&taken);
        CompleteNow(taken, host_.settings.aborted);
        if (configHandle_) retiredConfigs_.insert(configHandle_);
        configValue_ = value;
        configDescriptor_ = config;
        configHandle_ = host_.NewHandle();
        for (auto *rec : records) {
            const uint8_t *iface;
            std::vector<const uint8_t *> endpoints;
            FindInterface(config, rec->InterfaceNumber, rec->AlternateSetting, &iface, &endpoints);
            rec->Reserved = 0;
            OpenInterface(interfaces_[rec->InterfaceNumber], rec, iface, endpoints);
        }
        done.urb->UrbSelectConfiguration.ConfigurationHandle = configHandle_;
    };
    return Queue(t);
}

NTSTATUS UrbExecutor::SelectInterface(PIRP irp, PURB urb) {
    const UsbHostSettings &s = host_.settings;
    auto &si = urb->UrbSelectInterface;
    const size_t fixed = offsetof(struct _URB_SELECT_INTERFACE, Interface);
    if (urb->UrbHeader.Length < fixed + kInterfaceFixed) return Fail(irp, urb, s.badLength, "no interface record");
    if (!configValue_) {
        machine_.Report("usb.unconfigured", "SELECT_INTERFACE to port " + std::to_string(device_.number) +
                                                " while its device is not configured");
        return Fail(irp, urb, s.badParameter, "not configured");
    }
    if (si.ConfigurationHandle != configHandle_) {
        char text[32];
        std::snprintf(text, sizeof text, "%p", si.ConfigurationHandle);
        machine_.Report("usb.stale_configuration",
                        std::string("SELECT_INTERFACE to port ") + std::to_string(device_.number) +
                            " with configuration handle " + text +
                            (retiredConfigs_.count(si.ConfigurationHandle) ? ", of a configuration no longer selected"
                                                                           : ", which is not this device's"));
        return Fail(irp, urb, s.badParameter, "stale configuration handle");
    }
    USBD_INTERFACE_INFORMATION *rec = &si.Interface;
    const uint8_t *iface;
    std::vector<const uint8_t *> endpoints;
    if (!FindInterface(configDescriptor_, rec->InterfaceNumber, rec->AlternateSetting, &iface, &endpoints))
        return Fail(irp, urb, s.interfaceNotFound,
                    "interface " + std::to_string(rec->InterfaceNumber) + " alternate " +
                        std::to_string(rec->AlternateSetting));
    const uint8_t numEndpoints = iface[4];
    if (endpoints.size() < numEndpoints)
        return Fail(irp, urb, s.badConfigurationDescriptor, "fewer endpoint descriptors than bNumEndpoints");
    size_t need = GET_USBD_INTERFACE_SIZE(numEndpoints);
    if (rec->Length < need || fixed + rec->Length > urb->UrbHeader.Length)
        return Fail(irp, urb, s.interfaceTooSmall,
                    "record of " + std::to_string(rec->Length) + " bytes for " + std::to_string(numEndpoints) +
                        " pipes");
    auto t = std::make_shared<Transfer>();
    t->irp = irp;
    t->urb = urb;
    t->stageFailure = &s.selectFailed;
    t->what = "SELECT_INTERFACE " + std::to_string(rec->InterfaceNumber) + " alt " +
              std::to_string(rec->AlternateSetting);
    t->stages.push_back(
        {Setup(0x01, USB_REQUEST_SET_INTERFACE, rec->AlternateSetting, rec->InterfaceNumber, 0), {}, false});
    t->onSuccess = [this, rec](Transfer &) {
        const uint8_t *iface;
        std::vector<const uint8_t *> endpoints;
        FindInterface(configDescriptor_, rec->InterfaceNumber, rec->AlternateSetting, &iface, &endpoints);
        std::vector<TransferPtr> taken;
        Interface &state = interfaces_[rec->InterfaceNumber];
        RetireInterface(state, &taken);
        CompleteNow(taken, host_.settings.aborted);
        OpenInterface(state, rec, iface, endpoints);
    };
    return Queue(t);
}

void UrbExecutor::OpenInterface(Interface &state, PUSBD_INTERFACE_INFORMATION rec, const uint8_t *iface,
                                const std::vector<const uint8_t *> &endpoints) {
    state.number = rec->InterfaceNumber;
    state.alternate = rec->AlternateSetting;
    state.handle = host_.NewHandle();
    rec->Class = iface[5];
    rec->SubClass = iface[6];
    rec->Protocol = iface[7];
    rec->InterfaceHandle = state.handle;
    rec->NumberOfPipes = iface[4];
    for (ULONG i = 0; i < rec->NumberOfPipes; ++i) {
        Pipe *pipe = AddPipe(rec->InterfaceNumber, endpoints[i]);
        USBD_PIPE_INFORMATION &info = rec->Pipes[i];
        if (info.PipeFlags & USBD_PF_CHANGE_MAX_PACKET)
            pipe->maxPacket = info.MaximumPacketSize;
        else
            info.MaximumPacketSize = pipe->maxPacket;
        info.EndpointAddress = pipe->address;
        info.Interval = pipe->interval;
        info.PipeType = pipe->type;
        info.PipeHandle = pipe->handle;
        state.pipes.push_back(pipe);
    }
}

UrbExecutor::Pipe *UrbExecutor::AddPipe(uint8_t interfaceNumber, const uint8_t *d) {
    auto pipe = std::make_unique<Pipe>();
    pipe->handle = host_.NewHandle();
    pipe->address = d[2];
    pipe->type = static_cast<USBD_PIPE_TYPE>(d[3] & USB_ENDPOINT_TYPE_MASK);
    pipe->maxPacket = uint16_t((d[4] | d[5] << 8) & 0x7FF);
    pipe->interval = d[6];
    pipe->interfaceNumber = interfaceNumber;
    Pipe *raw = pipe.get();
    pipes_[raw->handle] = std::move(pipe);
    return raw;
}

void UrbExecutor::RetireInterface(Interface &iface, std::vector<TransferPtr> *taken) {
    for (Pipe *pipe : iface.pipes) {
        FlushQueue(pipe->queue, host_.settings.aborted, taken);
        const USBD_PIPE_HANDLE handle = pipe->handle;
        retired_.insert(handle);
        pipes_.erase(handle);
    }
    iface.pipes.clear();
}

void UrbExecutor::RetireAll(std::vector<TransferPtr> *taken) {
    for (auto &kv : interfaces_) RetireInterface(kv.second, taken);
    interfaces_.clear();
    for (auto &kv : pipes_) {
        FlushQueue(kv.second->queue, host_.settings.aborted, taken);
        retired_.insert(kv.first);
    }
    pipes_.clear();
}

UrbExecutor::Pipe *UrbExecutor::PipeByAddress(uint8_t address) {
    for (auto &kv : pipes_)
        if (kv.second->address == address) return kv.second.get();
    return nullptr;
}

// ---- pipe requests ----

NTSTATUS UrbExecutor::PipeRequest(PIRP irp, PURB urb) {
    const UsbHostSettings &s = host_.settings;
    NTSTATUS failed;
    Pipe *pipe = LookupPipe(irp, urb, urb->UrbPipeRequest.PipeHandle, &failed);
    if (!pipe) return failed;
    auto t = std::make_shared<Transfer>();
    t->irp = irp;
    t->urb = urb;
    if (urb->UrbHeader.Function == URB_FUNCTION_ABORT_PIPE) {
        // The pipe's transfers end first, then the abort itself.
        std::vector<TransferPtr> taken;
        FlushQueue(pipe->queue, s.aborted, &taken);
        CompleteNow(taken, s.aborted);
        t->what = "ABORT_PIPE 0x" + Hex(pipe->address, 2) + " (" + std::to_string(taken.size()) + " ended)";
        t->id = ++nextId_;
        urb->UrbHeader.Status = USBD_STATUS_PENDING;
        IoMarkIrpPending(irp);
        Trace("-> " + t->what);
        std::weak_ptr<int> alive = alive_;
        host_.Later(s.completionLatency, [this, alive, t] {
            if (!alive.expired()) Deliver(t);
        });
        return STATUS_PENDING;
    }
    if (!pipe->queue.empty())
        return Fail(irp, urb, s.pipeBusy, std::to_string(pipe->queue.size()) + " transfers still queued");
    t->what = "SYNC_RESET_PIPE_AND_CLEAR_STALL 0x" + Hex(pipe->address, 2);
    t->stages.push_back(
        {Setup(0x02, USB_REQUEST_CLEAR_FEATURE, USB_FEATURE_ENDPOINT_STALL, pipe->address, 0), {}, false});
    const USBD_PIPE_HANDLE handle = pipe->handle;
    t->onSuccess = [this, handle](Transfer &) {
        auto it = pipes_.find(handle);
        if (it != pipes_.end()) it->second->halted = false;
    };
    return Queue(t);
}

NTSTATUS UrbExecutor::FrameNumber(PIRP irp, PURB urb) {
    urb->UrbGetCurrentFrameNumber.FrameNumber = ULONG(machine_.Now() / kMillisecond);
    urb->UrbHeader.Status = USBD_STATUS_SUCCESS;
    return CompleteIrp(irp, STATUS_SUCCESS);
}

// ---- data transfers ----

NTSTATUS UrbExecutor::BulkOrInterrupt(PIRP irp, PURB urb) {
    const UsbHostSettings &s = host_.settings;
    auto &b = urb->UrbBulkOrInterruptTransfer;
    NTSTATUS failed;
    Pipe *pipe = LookupPipe(irp, urb, b.PipeHandle, &failed);
    if (!pipe) return failed;
    if (pipe->type != UsbdPipeTypeBulk && pipe->type != UsbdPipeTypeInterrupt)
        return Fail(irp, urb, s.badParameter, "not a bulk or interrupt pipe");
    auto t = std::make_shared<Transfer>();
    t->irp = irp;
    t->urb = urb;
    t->pipe = pipe;
    // The pipe's endpoint decides the direction.
    t->in = USB_ENDPOINT_DIRECTION_IN(pipe->address) != 0;
    t->shortOk = (b.TransferFlags & USBD_SHORT_TRANSFER_OK) != 0;
    t->length = b.TransferBufferLength;
    if (!ClientBuffer(irp, urb, t->length, b.TransferBuffer, b.TransferBufferMDL, &t->buffer, &failed))
        return failed;
    t->what = std::string(pipe->type == UsbdPipeTypeBulk ? "BULK" : "INTERRUPT") + (t->in ? " IN" : " OUT") +
              " 0x" + Hex(pipe->address, 2);
    t->showLength = true;
    t->preview = !t->in && t->length;
    return Queue(t);
}

NTSTATUS UrbExecutor::ControlRequest(PIRP irp, PURB urb) {
    const UsbHostSettings &s = host_.settings;
    const USHORT function = urb->UrbHeader.Function;
    auto &c = urb->UrbControlTransfer;
    SetupPacket setup;
    bool in = false;
    auto recipient = [](USHORT f, USHORT device, USHORT iface, USHORT endpoint) -> uint8_t {
        return f == device ? BMREQUEST_TO_DEVICE
                           : f == iface ? BMREQUEST_TO_INTERFACE : f == endpoint ? BMREQUEST_TO_ENDPOINT : BMREQUEST_TO_OTHER;
    };
    switch (function) {
        case URB_FUNCTION_CONTROL_TRANSFER: {
            if (!(c.TransferFlags & USBD_DEFAULT_PIPE_TRANSFER)) {
                NTSTATUS failed;
                Pipe *pipe = LookupPipe(irp, urb, c.PipeHandle, &failed);
                if (!pipe) return failed;
                if (pipe->type != UsbdPipeTypeControl) return Fail(irp, urb, s.badParameter, "not a control pipe");
            }
            setup = SetupPacket::FromBytes(c.SetupPacket);
            in = setup.DeviceToHost();
            if (c.TransferBufferLength && in != (USBD_TRANSFER_DIRECTION(c.TransferFlags) == USBD_TRANSFER_DIRECTION_IN))
                return Fail(irp, urb, s.badParameter, "TransferFlags direction disagrees with the setup packet");
            // The stack owns the device's configuration and interface settings.
            if (setup.Type() == BMREQUEST_STANDARD &&
                (setup.bRequest == USB_REQUEST_SET_ADDRESS || setup.bRequest == USB_REQUEST_SET_CONFIGURATION ||
                 setup.bRequest == USB_REQUEST_SET_INTERFACE))
                return Fail(irp, urb, s.badParameter, "standard request reserved to the stack");
            break;
        }
        case URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE:
        case URB_FUNCTION_GET_DESCRIPTOR_FROM_INTERFACE:
        case URB_FUNCTION_GET_DESCRIPTOR_FROM_ENDPOINT:
        case URB_FUNCTION_SET_DESCRIPTOR_TO_DEVICE:
        case URB_FUNCTION_SET_DESCRIPTOR_TO_INTERFACE:
        case URB_FUNCTION_SET_DESCRIPTOR_TO_ENDPOINT: {
            auto &d = urb->UrbControlDescriptorRequest;
            in = function == URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE ||
                 function == URB_FUNCTION_GET_DESCRIPTOR_FROM_INTERFACE ||
                 function == URB_FUNCTION_GET_DESCRIPTOR_FROM_ENDPOINT;
            uint8_t r = in ? recipient(function, URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE,
                                       URB_FUNCTION_GET_DESCRIPTOR_FROM_INTERFACE, URB_FUNCTION_GET_DESCRIPTOR_FROM_ENDPOINT)
                           : recipient(function, URB_FUNCTION_SET_DESCRIPTOR_TO_DEVICE,
                                       URB_FUNCTION_SET_DESCRIPTOR_TO_INTERFACE, URB_FUNCTION_SET_DESCRIPTOR_TO_ENDPOINT);
            setup = Setup(uint8_t((in ? 0x80 : 0x00) | r), in ? USB_REQUEST_GET_DESCRIPTOR : USB_REQUEST_SET_DESCRIPTOR,
                          USB_DESCRIPTOR_MAKE_TYPE_AND_INDEX(d.DescriptorType, d.Index), d.LanguageId, 0);
            break;
        }
        case URB_FUNCTION_SET_FEATURE_TO_DEVICE:
        case URB_FUNCTION_SET_FEATURE_TO_INTERFACE:
        case URB_FUNCTION_SET_FEATURE_TO_ENDPOINT:
        case URB_FUNCTION_SET_FEATURE_TO_OTHER:
        case URB_FUNCTION_CLEAR_FEATURE_TO_DEVICE:
        case URB_FUNCTION_CLEAR_FEATURE_TO_INTERFACE:
        case URB_FUNCTION_CLEAR_FEATURE_TO_ENDPOINT:
        case URB_FUNCTION_CLEAR_FEATURE_TO_OTHER: {
            auto &f = urb->UrbControlFeatureRequest;
            bool set = function == URB_FUNCTION_SET_FEATURE_TO_DEVICE || function == URB_FUNCTION_SET_FEATURE_TO_INTERFACE ||
                       function == URB_FUNCTION_SET_FEATURE_TO_ENDPOINT || function == URB_FUNCTION_SET_FEATURE_TO_OTHER;
            uint8_t r = set ? recipient(function, URB_FUNCTION_SET_FEATURE_TO_DEVICE, URB_FUNCTION_SET_FEATURE_TO_INTERFACE,
                                        URB_FUNCTION_SET_FEATURE_TO_ENDPOINT)
                            : recipient(function, URB_FUNCTION_CLEAR_FEATURE_TO_DEVICE,
                                        URB_FUNCTION_CLEAR_FEATURE_TO_INTERFACE, URB_FUNCTION_CLEAR_FEATURE_TO_ENDPOINT);
            setup = Setup(r, set ? USB_REQUEST_SET_FEATURE : USB_REQUEST_CLEAR_FEATURE, f.FeatureSelector, f.Index, 0);
            // No data stage: whatever length the client left there is not used.
            auto t = std::make_shared<Transfer>();
            t->irp = irp;
            t->urb = urb;
            std::string request = SetupText(setup);
            size_t space = request.find(' ');
            t->what = UrbFunctionName(function) + (space == std::string::npos ? "" : request.substr(space));
            t->stages.push_back({setup, {}, true});
            if (!set && r == BMREQUEST_TO_ENDPOINT && f.FeatureSelector == USB_FEATURE_ENDPOINT_STALL) {
                const uint8_t address = uint8_t(f.Index);
                t->onSuccess = [this, address](Transfer &) {
                    if (Pipe *pipe = PipeByAddress(address)) pipe->halted = false;
                };
            }
            return Queue(t);
        }
        case URB_FUNCTION_GET_STATUS_FROM_DEVICE:
        case URB_FUNCTION_GET_STATUS_FROM_INTERFACE:
        case URB_FUNCTION_GET_STATUS_FROM_ENDPOINT:
        case URB_FUNCTION_GET_STATUS_FROM_OTHER:
            if (c.TransferBufferLength < 2) return Fail(irp, urb, s.badParameter, "GET_STATUS needs 2 bytes");
            in = true;
            setup = Setup(uint8_t(0x80 | recipient(function, URB_FUNCTION_GET_STATUS_FROM_DEVICE,
                                                   URB_FUNCTION_GET_STATUS_FROM_INTERFACE,
                                                   URB_FUNCTION_GET_STATUS_FROM_ENDPOINT)),
                          USB_REQUEST_GET_STATUS, 0, urb->UrbControlGetStatusRequest.Index, 0);
            break;
        case URB_FUNCTION_VENDOR_DEVICE:
        case URB_FUNCTION_VENDOR_INTERFACE:
        case URB_FUNCTION_VENDOR_ENDPOINT:
        case URB_FUNCTION_VENDOR_OTHER:
        case URB_FUNCTION_CLASS_DEVICE:
        case URB_FUNCTION_CLASS_INTERFACE:
        case URB_FUNCTION_CLASS_ENDPOINT:
        case URB_FUNCTION_CLASS_OTHER: {
            auto &v = urb->UrbControlVendorClassRequest;
            bool vendor = function == URB_FUNCTION_VENDOR_DEVICE || function == URB_FUNCTION_VENDOR_INTERFACE ||
                          function == URB_FUNCTION_VENDOR_ENDPOINT || function == URB_FUNCTION_VENDOR_OTHER;
            uint8_t r = vendor ? recipient(function, URB_FUNCTION_VENDOR_DEVICE, URB_FUNCTION_VENDOR_INTERFACE,
                                           URB_FUNCTION_VENDOR_ENDPOINT)
                               : recipient(function, URB_FUNCTION_CLASS_DEVICE, URB_FUNCTION_CLASS_INTERFACE,
                                           URB_FUNCTION_CLASS_ENDPOINT);
            in = USBD_TRANSFER_DIRECTION(v.TransferFlags) == USBD_TRANSFER_DIRECTION_IN;
            uint8_t type = uint8_t((in ? 0x80 : 0x00) | (vendor ? BMREQUEST_VENDOR : BMREQUEST_CLASS) << 5 | r |
                                   (v.RequestTypeReservedBits & 0x1C));
            setup = Setup(type, v.Request, v.Value, v.Index, 0);
            break;
        }
        case URB_FUNCTION_GET_CONFIGURATION:
            if (c.TransferBufferLength < 1) return Fail(irp, urb, s.badParameter, "GET_CONFIGURATION needs 1 byte");
            in = true;
            setup = Setup(0x80, USB_REQUEST_GET_CONFIGURATION, 0, 0, 0);
            break;
        case URB_FUNCTION_GET_INTERFACE:
            if (c.TransferBufferLength < 1) return Fail(irp, urb, s.badParameter, "GET_INTERFACE needs 1 byte");
            in = true;
            setup = Setup(0x81, USB_REQUEST_GET_INTERFACE, 0, urb->UrbControlGetInterfaceRequest.Interface, 0);
            break;
        default:
            return Fail(irp, urb, s.badFunction, "unknown function");
    }
    ULONG length = c.TransferBufferLength;
    if (function == URB_FUNCTION_GET_STATUS_FROM_DEVICE || function == URB_FUNCTION_GET_STATUS_FROM_INTERFACE ||
        function == URB_FUNCTION_GET_STATUS_FROM_ENDPOINT || function == URB_FUNCTION_GET_STATUS_FROM_OTHER)
        length = 2;
    else if (function == URB_FUNCTION_GET_CONFIGURATION || function == URB_FUNCTION_GET_INTERFACE)
        length = 1;
    if (length > 0xFFFF) return Fail(irp, urb, s.badParameter, "longer than a control transfer can be");
    auto t = std::make_shared<Transfer>();
    t->irp = irp;
    t->urb = urb;
    t->in = in;
    t->length = length;
    NTSTATUS failed;
    if (!ClientBuffer(irp, urb, length, c.TransferBuffer, c.TransferBufferMDL, &t->buffer, &failed)) return failed;
    setup.wLength = uint16_t(length);
    Stage stage{setup, {}, true};
    if (!in && length) stage.out.assign(t->buffer, t->buffer + length);
    t->stages.push_back(stage);
    std::string request = SetupText(setup);
    // The function's name already says which standard request it is.
    if (setup.Type() == BMREQUEST_STANDARD && function != URB_FUNCTION_CONTROL_TRANSFER) {
        size_t space = request.find(' ');
        request = space == std::string::npos ? "" : request.substr(space + 1);
    }
    t->what = UrbFunctionName(function) + (request.empty() ? "" : " " + request);
    t->showLength = true;
    t->preview = !in && length;
    return Queue(t);
}

// ---- the wire ----

bool UrbExecutor::Detach(const TransferPtr &t) { return IoSetCancelRoutine(t->irp, nullptr) != nullptr; }

void UrbExecutor::Finish(const TransferPtr &t, NTSTATUS status, USBD_STATUS usbd) {
    auto &queue = t->pipe ? t->pipe->queue : control_;
    auto it = std::find(queue.begin(), queue.end(), t);
    if (it != queue.end()) queue.erase(it);
    // The transfer is done on the wire; a cancel can no longer take it.
    if (!Detach(t)) return;
    t->status = status;
    t->usbd = usbd;
    std::weak_ptr<int> alive = alive_;
    host_.Later(host_.settings.completionLatency, [this, alive, t] {
        if (!alive.expired()) Deliver(t);
    });
}

void UrbExecutor::Deliver(const TransferPtr &t) {
    if (!t->pipe && controlOutstanding_ > 0) --controlOutstanding_;
    PURB urb = t->urb;
    urb->UrbHeader.Status = t->usbd;
    urb->UrbHeader.UsbdDeviceHandle = device_.deviceHandle;
    const USHORT f = urb->UrbHeader.Function;
    if (f != URB_FUNCTION_SELECT_CONFIGURATION && f != URB_FUNCTION_SELECT_INTERFACE && f != URB_FUNCTION_ABORT_PIPE &&
        f != URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL)
        urb->UrbControlTransfer.TransferBufferLength = t->done;
    std::string text = "<- " + t->what + ": ";
    if (t->showLength) {
        text += std::to_string(t->done) + " bytes";
        // Descriptors are shown decoded elsewhere; data is shown as text.
        const bool descriptor = f == URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE ||
                                f == URB_FUNCTION_GET_DESCRIPTOR_FROM_INTERFACE ||
                                f == URB_FUNCTION_GET_DESCRIPTOR_FROM_ENDPOINT;
        if (t->in && t->done && !descriptor) text += " " + Preview(t->buffer, t->done);
        text += ", ";
    }
    Trace(text + NtStatusName(t->status) + " / " + UsbdStatusName(t->usbd));
    CompleteIrp(t->irp, t->status);
}

void UrbExecutor::Pump(Pipe *pipe) {
    const UsbHostSettings &s = host_.settings;
    while (!pipe->queue.empty()) {
        TransferPtr t = pipe->queue.front();
        if (t->stuck) return;
        if (pipe->halted) {
            Finish(t, s.endpointHalted.irp, s.endpointHalted.urb);
            continue;
        }
        Reply r = t->in ? model_->TakeIn(pipe->address, t->length - t->done)
                        : model_->Out(pipe->address, Bytes(t->buffer, t->buffer + t->length));
        if (r.answer == Answer::Nak) return;
        if (r.answer == Answer::NoAnswer) {
            t->stuck = true;
            Trace("   " + t->what + ": the device does not answer");
            return;
        }
        if (t->in && !r.data.empty()) {
            size_t n = std::min<size_t>(r.data.size(), t->length - t->done);
            std::memcpy(t->buffer + t->done, r.data.data(), n);
            t->done += ULONG(n);
        }
        if (r.answer == Answer::Stall || r.answer == Answer::Fail) {
            if (s.haltPipeOnError && USBD_HALTED(r.status)) pipe->halted = true;
            Finish(t, s.deviceError, r.status);
            continue;
        }
        if (!t->in) {
            t->done = t->length;
            Finish(t, STATUS_SUCCESS, USBD_STATUS_SUCCESS);
            continue;
        }
        if (!r.ended) return;  // the rest when the device offers more
        if (t->done < t->length && s.shortPacketNeedsFlag && !t->shortOk) {
            pipe->halted = true;
            Finish(t, s.shortPacket.irp, s.shortPacket.urb);
            continue;
        }
        Finish(t, STATUS_SUCCESS, USBD_STATUS_SUCCESS);
    }
}

void UrbExecutor::PumpControl() {
    const UsbHostSettings &s = host_.settings;
    while (!control_.empty()) {
        TransferPtr t = control_.front();
        if (t->stuck) return;
        Stage &stage = t->stages[t->stage];
        Reply r = model_->Control(stage.setup, stage.out);
        if (r.answer == Answer::Nak) return;
        if (r.answer == Answer::NoAnswer) {
            t->stuck = true;
            Trace("   " + t->what + ": the device does not answer");
            return;
        }
        if (r.answer == Answer::Stall || r.answer == Answer::Fail) {
            // A control endpoint stall is cleared by the next setup packet:
            // the default pipe does not halt.
            NTSTATUS status = t->stageFailure ? t->stageFailure->irp : s.deviceError;
            Finish(t, status, t->stageFailure ? t->stageFailure->urb : r.status);
            continue;
        }
        if (stage.intoClientBuffer) {
            if (stage.setup.DeviceToHost()) {
                size_t n = std::min<size_t>(r.data.size(), t->length);
                if (n) std::memcpy(t->buffer, r.data.data(), n);
                t->done = ULONG(n);
            } else {
                t->done = ULONG(stage.out.size());
            }
        }
        if (++t->stage < t->stages.size()) continue;
        if (t->onSuccess) t->onSuccess(*t);
        Finish(t, STATUS_SUCCESS, USBD_STATUS_SUCCESS);
    }
}

void UrbExecutor::Kick(uint8_t endpoint) {
    if (endpoint == 0) {
        PumpControl();
        return;
    }
    if (Pipe *pipe = PipeByAddress(endpoint)) Pump(pipe);
}

void UrbExecutor::ScheduleKick(uint8_t endpoint) {
    if (!kickPending_.insert(endpoint).second) return;
    std::weak_ptr<int> alive = alive_;
    host_.Later(0, [this, alive, endpoint] {
        if (alive.expired()) return;
        kickPending_.erase(endpoint);
        if (device_.connected) Kick(endpoint);
    });
}

void UrbExecutor::FlushQueue(std::deque<TransferPtr> &queue, const StatusPair &pair, std::vector<TransferPtr> *taken) {
    std::deque<TransferPtr> keep;
    for (auto &t : queue) {
        if (Detach(t)) {
            t->status = pair.irp;
            t->usbd = pair.urb;
            taken->push_back(t);
        } else {
            keep.push_back(t);  // its cancel routine is about to take it
        }
    }
    queue.swap(keep);
}

void UrbExecutor::CompleteNow(std::vector<TransferPtr> &taken, const StatusPair &pair) {
    // From the host controller's DPC, ahead of anything completing later.
    std::weak_ptr<int> alive = alive_;
    for (auto &t : taken) {
        t->status = pair.irp;
        t->usbd = pair.urb;
        host_.Later(0, [this, alive, t] {
            if (!alive.expired()) Deliver(t);
        });
    }
    taken.clear();
}

UrbExecutor::TransferPtr UrbExecutor::TakeByIrp(PIRP irp) {
    auto take = [&](std::deque<TransferPtr> &queue) -> TransferPtr {
        for (auto it = queue.begin(); it != queue.end(); ++it) {
            if ((*it)->irp == irp) {
                TransferPtr t = *it;
                queue.erase(it);
                return t;
            }
        }
        return nullptr;
    };
    if (TransferPtr t = take(control_)) return t;
    for (auto &kv : pipes_)
        if (TransferPtr t = take(kv.second->queue)) return t;
    return nullptr;
}

void UrbExecutor::CancelRoutine(PDEVICE_OBJECT device, PIRP irp) {
    IoReleaseCancelSpinLock(irp->CancelIrql);
    PortDevice *port = PortOf(device);
    TransferPtr t = port && port->executor ? port->executor->TakeByIrp(irp) : nullptr;
    if (!t) {
        CompleteIrp(irp, STATUS_CANCELLED);
        return;
    }
    UrbExecutor &self = *port->executor;
    t->status = self.host_.settings.cancelled.irp;
    t->usbd = self.host_.settings.cancelled.urb;
    self.Deliver(t);
    // What was queued behind it may go now.
    self.ScheduleKick(t->pipe ? t->pipe->address : 0);
}

// ---- port events ----

void UrbExecutor::Disconnect(StatusPair pair) {
    if (listener_) {
        model_->RemoveListener(listener_);
        listener_ = 0;
    }
    std::vector<TransferPtr> taken;
    FlushQueue(control_, pair, &taken);
    for (auto &kv : pipes_) FlushQueue(kv.second->queue, pair, &taken);
    CompleteNow(taken, pair);
}

void UrbExecutor::Close(StatusPair pair) {
    std::vector<TransferPtr> taken;
    FlushQueue(control_, pair, &taken);
    RetireAll(&taken);
    CompleteNow(taken, pair);
    if (configHandle_) retiredConfigs_.insert(configHandle_);
    configHandle_ = nullptr;
    configDescriptor_.clear();
    if (configValue_ && device_.connected) {
        model_->Control(Setup(0x00, USB_REQUEST_SET_CONFIGURATION, 0, 0, 0));
        Trace("   SET_CONFIGURATION 0 (the PDO was removed)");
    }
    configValue_ = 0;
}

void UrbExecutor::ReselectAfterReset(StatusPair pair) {
    std::vector<TransferPtr> taken;
    FlushQueue(control_, pair, &taken);
    for (auto &kv : pipes_) {
        FlushQueue(kv.second->queue, pair, &taken);
        kv.second->halted = false;
    }
    CompleteNow(taken, pair);
    if (!configValue_) return;
    model_->Control(Setup(0x00, USB_REQUEST_SET_CONFIGURATION, configValue_, 0, 0));
    for (auto &kv : interfaces_)
        if (kv.second.alternate)
            model_->Control(Setup(0x01, USB_REQUEST_SET_INTERFACE, kv.second.alternate, kv.first, 0));
    Trace("   configuration " + std::to_string(configValue_) + " selected again after the reset");
}

}  // namespace sim::usb
