/*
 * Puts a hook beneath the driver and reads back what the device received. SetUp routes the lower
 * filter's internal device controls to FilterInternal, which finds the running test's `below`
 * through a file-level pointer and passes the request down when none is set. PlugMcpc builds the
 * model from `settings` and scripts its responder before plugging it in, so changes to `settings`
 * must come before that call.
 */
#include "tests/serial/mcpc/mcpc_fixture.h"

#include <ostream>

#include "sim/io_manager.h"
#include "tests/framework/support/test_filter.h"

namespace mcpctest {

namespace {

// FilterInternal gets no fixture argument, so the running test leaves its hook here.
std::function<NTSTATUS(PDEVICE_OBJECT, PIRP)> *currentBelow = nullptr;

NTSTATUS FilterInternal(PDEVICE_OBJECT filter, PIRP irp) {
    if (currentBelow != nullptr && *currentBelow) return (*currentBelow)(filter, irp);
    return fwtest::FilterPassDown(filter, irp);
}

}  // namespace

std::ostream &operator<<(std::ostream &os, const Seen &s) {
    os << "{0x" << std::hex << int(s.request) << " value 0x" << s.value << " data";
    for (uint8_t b : s.data) os << " " << int(b);
    return os << std::dec << "}";
}

// The order of the checks matters: Argument1 is a URB only for a submit-URB control, and the
// vendor request fields are valid only for that URB function.
bool IsMcpcRequest(PIRP irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    if (stack->Parameters.DeviceIoControl.IoControlCode != IOCTL_INTERNAL_USB_SUBMIT_URB) return false;
    PURB urb = (PURB)stack->Parameters.Others.Argument1;
    if (urb->UrbHeader.Function != URB_FUNCTION_VENDOR_INTERFACE) return false;
    const UCHAR request = urb->UrbControlVendorClassRequest.Request;
    return request == 0x60 || request == 0x62 || request == 0x63;
}

void McpcTest::SetUp() {
    CdcTest::SetUp();
    settings.mcpc.enabled = true;
    currentBelow = &below;
    lowerFilter = "tx47mcpf";
    fwtest::InstallLowerFilter(*pnp, lowerFilter);
    fwtest::filterHooks.internalDeviceControl = FilterInternal;
}

void McpcTest::TearDown() {
    // The base tear-down runs first, so requests it causes still pass through `below`.
    CdcTest::TearDown();
    below = nullptr;
    currentBelow = nullptr;
}

void McpcTest::PlugMcpc(std::vector<Value> values, std::function<void(sim::usb::McpcResponder &)> script) {
    acm = std::make_shared<sim::usb::CdcAcmModel>(settings);
    ASSERT_NE(acm->Mcpc(), nullptr);
    if (script) script(*acm->Mcpc());
    PlugModel(acm, std::move(values));
}

std::vector<Seen> McpcTest::Requests() {
    std::vector<Seen> all;
    for (const auto &r : Device().Requests()) all.push_back({r.request, r.value, r.data});
    return all;
}

std::vector<Seen> McpcTest::NewRequests() {
    std::vector<Seen> all = Requests();
    // The min keeps the start inside a log shorter than seen_: with seen_ 3 and one entry the
    // result is empty.
    std::vector<Seen> fresh(all.begin() + std::min(seen_, all.size()), all.end());
    seen_ = all.size();
    return fresh;
}

size_t McpcTest::ClearHalts() const {
    return acm->ControlLogFor(kHaltClearing).size();
}

LONG_PTR McpcTest::References() { return machine().Get<sim::IoManager>().ReferenceCount(fdo); }

}  // namespace mcpctest
