// Discovery and removal doubles for the main-flow tests: the discovery fills
// every list (so each way out must free them) and scans the product key's
// switches as the real one does; the worker only records that it ran.
#include "fake_installation.h"

#include "uninstall/discovery/discovery.h"
#include "uninstall/removal/removal.h"

using uninstall_test::FakeInstallation;

namespace {
FakeInstallation &Fake() { return sim::CurrentMachine().Get<FakeInstallation>(); }
}  // namespace

INT CollectUninstallItems(UninstallContext *context) {
    FakeInstallation &fake = Fake();
    ++fake.discoveries;
    StoreProgramPaths(context);
    AddListText(&context->IdList, "tx47CR");
    AddListText(&context->DriverKeyList, "{4D36E96D-E325-11CE-BFC1-08002BE10318}\\0001");
    AddListText(&context->FileList, "C:\\Windows\\system32\\drivers\\tx47bus.sys");
    AddListText(&context->KeyList, "Software\\VORN\\{5D3A9F14-7C2B-4e81-9B6D-0A4F2C8E7135}");
    AddListValue(&context->ValueList, "System\\CurrentControlSet\\Services\\Class\\Modem\\0000", "OEM Name");
    AddListText(&context->DeviceList, "{4D36E978-E325-11CE-BFC1-08002BE10318}\\0003");
    if (fake.recordVidPids) {
        for (ProductTextList v = context->Record->VidPids; v && *v; ++v) AddListText(&context->VidPidList, *v);
    } else {
        AddListText(&context->VidPidList, "1234/5678");
        context->VidPidFromKey = 1;
    }
    if (!fake.keySwitches.empty()) ParseUninstallSwitches(fake.keySwitches.c_str(), context);
    return 0;
}

BOOL BuildDeviceList(DeviceListHolder *holder, const GUID *interfaceClass) {
    holder->Count = Fake().productDevices;
    return TRUE;
}

void FreeDeviceList(DeviceListHolder *holder) { holder->Count = 0; }

BOOL FindCompatibleDriver(UninstallListNode *vidPidList, INT osCode) { return Fake().compatibleDriver; }

BOOL ParseGuidText(LPCSTR text, GUID *guid) { return text != nullptr; }

INT UninstallWorker(UninstallContext *context) {
    FakeInstallation &fake = Fake();
    ++fake.workerRuns;
    if (fake.rebootNeeded) context->RebootNeeded = 1;
    return fake.workerFails ? UNINSTALL_RESULT_NOT_REMOVED : UNINSTALL_RESULT_SUCCESS;
}
