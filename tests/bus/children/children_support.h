// The bus's children on the simulated machine: a recording stand-in for the
// function drivers, installed for the child identifiers a test names, and
// helpers that read a child's devnode and identifiers.
#pragma once

#include <string>
#include <vector>

#include "tests/bus/support/bus_fixture.h"

namespace bustest {

// One PnP request a stand-in function driver saw, with the child PDO below it.
struct FunctionEvent {
    PDEVICE_OBJECT pdo;
    UCHAR minor;
};

class ChildrenTest : public BusTest {
protected:
    void SetUp() override;
    // The stand-in loads on children with one of these hardware IDs. Its
    // devices can be opened by name: "\Device\tx47fn<n>" in load order.
    void InstallFunctionDriver(const std::vector<std::u16string> &ids);

    std::vector<sim::DevNode *> Children(sim::DevNode *bus = nullptr) const;
    sim::DevNode *ChildWithDeviceId(const std::u16string &id, sim::DevNode *bus = nullptr) const;
    // The raw answer of the child to IRP_MN_QUERY_ID, as many characters as
    // `chars` (the caller knows how long it must be).
    std::u16string QueryIdRaw(sim::DevNode *child, BUS_QUERY_ID_TYPE type, size_t chars, NTSTATUS *status);
    std::vector<FunctionEvent> &Events() const;
    std::vector<UCHAR> EventsOf(PDEVICE_OBJECT pdo) const;
};

std::u16string U(const std::string &s);

}  // namespace bustest
