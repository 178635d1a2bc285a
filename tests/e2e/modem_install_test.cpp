// tx47mdm on CDC ACM modems as Windows installs it: the PnP manager loads the
// driver by the modem's hardware ID, the CDC class binds the modem function,
// each port gets its device name, its COM name with the DOS link and the
// SERIALCOMM value, and the driver's device interfaces; unplugging takes
// all of it away again and unloads the driver with its pool returned.
#include <gtest/gtest.h>

#include <string>

#include "framework/framework.h"
#include "serial/cdc/cdc_function.h"
#include "serial/modem/modem_protocol.h"
#include "serial/registration/com_port_registration.h"
#include "tests/e2e/modem_machine.h"
#include "tx47mdm/tx47mdm_descriptor.h"

namespace e2e {
namespace {

struct InstallCase {
    const char *name;
    int modems;
};

class ModemInstall : public ModemMachineTest, public ::testing::WithParamInterface<InstallCase> {};

INSTANTIATE_TEST_SUITE_P(Modems, ModemInstall, ::testing::Values(InstallCase{"one", 1}, InstallCase{"two", 2}),
                         [](const auto &info) { return std::string(info.param.name); });

// The classes the driver lists, and the COM-port class of the serial layer.
std::vector<const GUID *> InterfaceClasses() {
    const VORNUSB_INTERFACE_GUID_LIST *list = TX47MDM_DriverDescriptor.DriverInfo->InterfaceGuids;
    std::vector<const GUID *> classes(list->Guids, list->Guids + list->Count);
    classes.push_back(&VORNMODEM_ComPortInterfaceGuid);
    return classes;
}

TEST_P(ModemInstall, EachModemBecomesAComPortAndGoesAwayWhole) {
    std::vector<sim::usb::UsbPort *> ports;
    for (int i = 0; i < GetParam().modems; ++i) ports.push_back(Plug());
    ASSERT_NE(pnp->LoadedDriver(kService), nullptr) << "the PnP manager did not load tx47mdm";

    for (int i = 0; i < GetParam().modems; ++i) {
        SCOPED_TRACE("modem " + std::to_string(i));
        sim::DevNode *node = ports[i]->Node();
        ASSERT_NE(node, nullptr);
        EXPECT_EQ(node->service, kService);
        EXPECT_EQ(node->state, sim::DevNodeState::Started) << node->problemText;
        PDEVICE_OBJECT fdo = Fdo(ports[i]);
        ASSERT_NE(fdo, nullptr);
        VORNUSB_DEVICE_EXTENSION *ext = VORNUSB_ExtensionOf(fdo);
        EXPECT_EQ(fdo->DeviceType, ULONG(FILE_DEVICE_SERIAL_PORT));
        // The CDC class bound the communication interface; the modem
        // protocol found the data interface's pipes.
        EXPECT_EQ(ext->BoundInterfaceClass, &VORNCDC_InterfaceClass);
        VORNMODEM_SERIAL_STATE *serial = Serial(ports[i]);
        ASSERT_NE(serial, nullptr);
        EXPECT_EQ(serial->Protocol, &VORNMODEM_CdcModemProtocol);
        ASSERT_NE(serial->InPipe, nullptr);
        ASSERT_NE(serial->OutPipe, nullptr);
        EXPECT_EQ(serial->InPipe->EndpointAddress, Modem(i)->Acm().bulkIn);
        EXPECT_EQ(serial->OutPipe->EndpointAddress, Modem(i)->Acm().bulkOut);

        const std::u16string device = u"\\Device\\tx47mdm" + Wide(std::to_string(i));
        const std::string com = "COM" + std::to_string(3 + i);
        EXPECT_EQ(DeviceName(ports[i]), device);
        EXPECT_EQ(io->LinkTarget(u"\\DosDevices\\" + Wide(com)), device);
        // The framework makes no link of its own for a serial port.
        EXPECT_EQ(io->LinkTarget(u"\\DosDevices\\tx47mdm" + Wide(std::to_string(i + 1))), u"");
        EXPECT_EQ(registry->GetString(kSerialComm, std::string(device.begin(), device.end())), Wide(com));
        for (const GUID *c : InterfaceClasses())
            EXPECT_EQ(io->DeviceInterfaces(*c, node->pdo).size(), 1u) << "an interface class is not enabled";
    }

    for (int i = 0; i < GetParam().modems; ++i) {
        SCOPED_TRACE("unplugged modem " + std::to_string(i));
        const std::u16string device = u"\\Device\\tx47mdm" + Wide(std::to_string(i));
        PDEVICE_OBJECT pdo = ports[i]->Node()->pdo;
        Unplug(ports[i]);
        EXPECT_EQ(io->LinkTarget(u"\\DosDevices\\COM" + Wide(std::to_string(3 + i))), u"");
        EXPECT_FALSE(registry->GetString(kSerialComm, std::string(device.begin(), device.end())).has_value());
        for (const GUID *c : InterfaceClasses()) EXPECT_TRUE(io->DeviceInterfaces(*c, pdo).empty());
    }
    EXPECT_EQ(pnp->LoadedDriver(kService), nullptr) << "the driver stayed loaded without devices";
    EXPECT_EQ(LiveDriverBlocks(), 0u);
}

}  // namespace
}  // namespace e2e
