// libFuzzer target: the bus driver's function grouping (associations, audio
// collections, CDC unions, WHCM collections, MCPC interfaces) over arbitrary
// configuration descriptors that the framework's tree builder accepts. Each
// input gets a fresh simulated machine; a crash, a sanitizer or verifier
// finding, pool left behind, a broken ring, or an interface grouped into two
// functions (other than an MCPC interface's per-mode copies) aborts.
//
// Input: byte 0 flags (bit 0 EnableChildPerTAMode; bit 1 fake missing
// interfaces; bits 2-3 system version 1/4/5/12; bit 4 keep the header as
// given, otherwise its bLength, type and wTotalLength are made to fit),
// byte 1 pool fault (low 6 bits: n-th QXgz allocation of the build, 0 none),
// then the configuration descriptor.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>
#include <vector>

#include "sim/machine.h"
#include "tests/bus/support/grouping_bench.h"
#include "tests/fuzz/support/machine_end.h"

namespace {

[[noreturn]] void Fail(const char *what) {
    std::fprintf(stderr, "function grouping: %s\n", what);
    std::abort();
}

// Every record once in the all-records ring and once in the tree under the
// root, with parents that match.
void CheckStructure(VORNBUS_FUNCTION *root, std::vector<VORNBUS_FUNCTION *> *records) {
    size_t ringCount = 0;
    for (VORNBUS_FUNCTION *r = root->AllNext; r != root; r = r->AllNext) {
        if (r->AllNext->AllPrev != r || ++ringCount > 1000000) Fail("all-records ring broken");
        records->push_back(r);
    }
    size_t treeCount = 0;
    std::vector<VORNBUS_FUNCTION *> parents = {root};
    while (!parents.empty()) {
        VORNBUS_FUNCTION *p = parents.back();
        parents.pop_back();
        VORNBUS_FUNCTION *first = p->FirstMember;
        if (first == nullptr) continue;
        VORNBUS_FUNCTION *m = first;
        do {
            if (m->Parent != p || m->Next->Prev != m) Fail("member ring broken");
            if (++treeCount > ringCount) Fail("a record is in the tree twice");
            parents.push_back(m);
            m = m->Next;
        } while (m != first);
    }
    if (treeCount != ringCount) Fail("a record is in no member ring");
}

void CheckInterfaces(VORNUSB_CONFIGURATION_NODE *configuration, const std::vector<VORNBUS_FUNCTION *> &records) {
    // The data interfaces the MCPC interfaces copy per mode.
    std::set<ULONG> mcpcData;
    for (VORNBUS_FUNCTION *r : records) {
        if (!r->IsMcpcPrimary) continue;
        UCHAR numbers[256];
        const ULONG count = VORNBUS_McpcSubordinates(configuration, r->InterfaceNode, r, numbers);
        for (ULONG k = 0; k < count; ++k) mcpcData.insert(numbers[k]);
    }
    std::map<VORNUSB_INTERFACE_NODE *, int> plain;
    for (VORNBUS_FUNCTION *r : records) {
        if (r->InterfaceNode == nullptr) Fail("record without interface");
        if (r->IsMcpcMode) {
            if (r->InterfaceNode->FunctionContext == nullptr) Fail("link/mode record of an interface without MCPC record");
            continue;
        }
        if (mcpcData.count(r->InterfaceNode->bInterfaceNumber)) continue;
        if (++plain[r->InterfaceNode] > 1) Fail("an interface in two functions");
    }
}

void Run(const uint8_t *data, size_t size) {
    if (size < 2) return;
    const uint8_t flags = data[0];
    const uint8_t fault = data[1] & 0x3F;
    std::vector<uint8_t> configuration(data + 2, data + size);
    if (configuration.size() > 0xFFFF) configuration.resize(0xFFFF);
    if ((flags & 0x10) == 0 && configuration.size() >= 4) {
        configuration[0] = 9;
        configuration[1] = USB_CONFIGURATION_DESCRIPTOR_TYPE;
        configuration[2] = uint8_t(configuration.size());
        configuration[3] = uint8_t(configuration.size() >> 8);
    }
    static const ULONG kVersions[] = {1, 4, 5, 12};
    sim::Machine machine;
    {
        bustest::GroupingBench bench(machine, kVersions[(flags >> 2) & 3]);
        bench.Extension()->FakeMissingInterfaces = (flags & 2) != 0;
        NTSTATUS status;
        VORNUSB_CONFIGURATION_NODE *node =
            bench.BuildTree(bustest::BenchDeviceDescriptor(), {configuration}, &status);
        if (node != nullptr) {
            bench.Context()->EnableChildPerTAMode = flags & 1;
            // Twice: a second build over the same tree starts from what the first left.
            for (int pass = 0; pass < 2; ++pass) {
                if (pass == 0 && fault != 0) machine.PoolLedger().FailNth(fault, bustest::kGeneralTag);
                status = STATUS_SUCCESS;
                VORNBUS_FUNCTION *root = VORNBUS_BuildFunctionList(&status, node);
                machine.PoolLedger().ClearFaults();
                if (root == nullptr) {
                    if (NT_SUCCESS(status)) Fail("no list, yet success");
                    continue;
                }
                std::vector<VORNBUS_FUNCTION *> records;
                CheckStructure(root, &records);
                CheckInterfaces(node, records);
                VORNBUS_FreeFunctionList(root);
            }
        }
    }
    fuzzsupport::FinishAndAbortOnFindings(machine);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    Run(data, size);
    return 0;
}
