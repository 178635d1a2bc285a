// What the IRP gate and PnP tests share: requests sent straight to a device
// object and watched until they complete, and PnP requests run on a thread of
// their own so that a test can act while one waits.
#pragma once

#include <memory>

#include "tests/framework/support/test_driver.h"
#include "testkit/app.h"

namespace fwtest {

struct Sent {
    PIRP irp = nullptr;
    NTSTATUS returned = STATUS_PENDING;
    bool done = false;
    NTSTATUS status = STATUS_PENDING;
    ULONG_PTR information = 0;
    ~Sent() {
        if (irp) IoFreeIrp(irp);
    }
};

class GateTest : public DriverTest {
protected:
    void TearDown() override {
        app.reset();
        sent_.clear();
        DriverTest::TearDown();
    }

    // A driver-built request to the top of the device: major, length (or
    // control code) and a class for the file-information requests.
    Sent *Send(PDEVICE_OBJECT fdo, UCHAR major, ULONG length = 0) {
        auto s = std::make_unique<Sent>();
        s->irp = IoAllocateIrp(fdo->StackSize, FALSE);
        PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(s->irp);
        next->MajorFunction = major;
        if (major == IRP_MJ_DEVICE_CONTROL)
            next->Parameters.DeviceIoControl.IoControlCode = length;
        else
            next->Parameters.Read.Length = length;
        IoSetCompletionRoutine(s->irp, Done, s.get(), TRUE, TRUE, TRUE);
        s->returned = IoCallDriver(fdo, s->irp);
        sent_.push_back(std::move(s));
        return sent_.back().get();
    }

    // A PnP request to the top of the device, sent from a thread of its own
    // as the PnP manager sends it, so that the test can act while it waits.
    Sent *SendPnpAsync(PDEVICE_OBJECT fdo, UCHAR minor) {
        auto s = std::make_unique<Sent>();
        Sent *raw = s.get();
        sent_.push_back(std::move(s));
        raw->irp = IoAllocateIrp(fdo->StackSize, FALSE);
        raw->irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
        PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(raw->irp);
        next->MajorFunction = IRP_MJ_PNP;
        next->MinorFunction = minor;
        IoSetCompletionRoutine(raw->irp, Done, raw, TRUE, TRUE, TRUE);
        Start([raw, fdo] { raw->returned = IoCallDriver(fdo, raw->irp); });
        return raw;
    }

    // Runs `action` on a thread of its own; the machine runs until idle.
    void Start(std::function<void()> action) {
        machine().StartThread("pnp-caller", std::move(action));
        machine().RunUntilIdle();
    }

    std::unique_ptr<sim::test::App> app;
    sim::test::App &App() {
        if (!app) app = std::make_unique<sim::test::App>(machine());
        return *app;
    }

private:
    static NTSTATUS Done(PDEVICE_OBJECT, PIRP irp, PVOID context) {
        Sent *s = static_cast<Sent *>(context);
        s->done = true;
        s->status = irp->IoStatus.Status;
        s->information = irp->IoStatus.Information;
        return STATUS_MORE_PROCESSING_REQUIRED;
    }
    std::vector<std::unique_ptr<Sent>> sent_;
};

}  // namespace fwtest
