// What the removal tests share: the discovery fixture's machine and context,
// the framework's recording test driver installed for ROOT\TX47T devices
// that register the product's interface class, and the bus driver's undo
// record written the way the bus driver writes it.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "discovery/discovery_fixture.h"
#include "kernel/pnp_manager.h"
#include "uninstall/removal/removal.h"

namespace uninstall_test {

inline const char kTcpParameters[] = "\\Registry\\Machine\\System\\CurrentControlSet\\Services\\Tcpip\\Parameters";
inline const char kTestClass[] = "{6E7A2C41-1B5D-4F3A-9C8E-2D4B6A8F0C13}";

std::vector<uint8_t> Dword(uint32_t value);
// A REG_SZ as the bus driver writes it: the decimal text, no terminator.
std::vector<uint8_t> Text(const std::string &text);

class RemovalTest : public DiscoveryTest {
protected:
    void SetUp() override;

    // ROOT\TX47T\<instance>, started by the test driver; its hardware ID
    // is made the product's through the ID list.
    sim::DevNode *PlugTestDevice(const std::string &instance);
    // The instance's stack says it may not be disabled (set before it is plugged).
    void NotDisableable(const std::string &instance);
    std::string EnumKey(const sim::DevNode *node) const;
    std::string DriverKeyPath(const sim::DevNode *node) const;

    // One setting of the undo record below an HKEY_LOCAL_MACHINE driver-key
    // path ("System\CurrentControlSet\Control\Class\{...}\0000").
    void Record(const std::string &driverKey, const std::string &recordName, uint32_t type,
                const std::vector<uint8_t> &newData, std::optional<std::vector<uint8_t>> oldData = std::nullopt,
                uint32_t oldType = 0);
    // What another program and the system leave, which a removal of the
    // product must not touch: an uninstall entry with its program, a USB
    // serial-number exception, another driver with its INF, and the keys
    // the run reads or writes (program files, RunOnce, Session Manager).
    void OtherSoftware();
    // The NT-family context of a run with the product's ID list.
    void NtContext();

    // Every file and directory below `dir`, in full paths.
    std::set<std::string> Files(const std::string &dir);
    // Against `before`, the registry changed only at or below `places`.
    void ExpectChangedOnlyAt(const sim::RegistrySnapshot &before, const std::vector<std::string> &places);
    // Against `before`, nothing at or below `places` differs.
    void ExpectUnchangedAt(const sim::RegistrySnapshot &before, const std::vector<std::string> &places);
    // Of `before`, exactly `gone` is missing and nothing was added.
    void ExpectFilesGone(const std::set<std::string> &before, const std::vector<std::string> &gone);
    // The delay-until-reboot list's sources, in order.
    std::vector<std::string> PendingDeletions();

    sim::PnpManager *pnp = nullptr;
};

}  // namespace uninstall_test
