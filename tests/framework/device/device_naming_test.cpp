// Instance numbers, device and link names, device interfaces and their
// withdrawal, through the test driver on the simulated PnP manager.
#include <gtest/gtest.h>

#include <optional>

#include "companion.h"
#include "framework/device/device_interfaces.h"
#include "framework/device/device_naming.h"
#include "sim/io_manager.h"
#include "sim/registry.h"
#include "tests/framework/support/test_driver.h"

namespace fwtest {
namespace {

// Checks how the framework numbers, names, publishes and withdraws its devices. The first test
// calls the number formatter directly. The naming tests write values into a device's driver key
// just before its AddDevice, plug it, and compare the device extension with what the simulated
// registry and I/O manager then hold. The interface tests also make registration fail or repeat
// the withdrawal, and count what stays enabled. A device that was added is removed before the next
// case, which counts on free numbers and names.
TEST(InsertInstanceNumber, ReplacesTheSignsOrTheLastThreeCharacters) {
    struct Case {
        std::u16string name;
        ULONG number;
        // Three signs at the end give way to the number without padding, so 9 makes "x9". A tail
        // without signs loses its last three characters to padded digits, so "Modemxxx" with 7
        // ends in "007". Above 999 the low three digits remain: 1005 gives "005". A name of two
        // characters takes the low two digits of 345.
        std::u16string result;
    } cases[] = {
        {u"\\Device\\tx47mdm###", 12, u"\\Device\\tx47mdm12"},
        {u"x###", 0, u"x0"},
        {u"x###", 9, u"x9"},
        {u"x###", 100, u"x100"},
        {u"x###", 999, u"x999"},
        {u"x###", 1005, u"x005"},
        {u"###", 5, u"5"},
        {u"Modemxxx", 7, u"Modem007"},
        {u"Modem##xxx", 0, u"Modem##000"},
        {u"ab", 345, u"45"},
        {u"", 3, u""},
    };
    for (const Case &c : cases) {
        // The number is written into the buffer itself, so the call gets a copy and the table row
        // stays intact.
        std::u16string buffer = c.name;
        ULONG length = VORNUSB_InsertInstanceNumber(buffer.data(), c.number);
        // The string object keeps its old size when the text gets shorter, so the comparison reads
        // up to the terminator: "x###" with 9 leaves "x9" in a buffer of four characters.
        EXPECT_EQ(std::u16string(buffer.c_str()), c.result) << c.number;
        EXPECT_EQ(length, c.result.size());
    }
    EXPECT_EQ(VORNUSB_InsertInstanceNumber(nullptr, 1), 0u);
}

class NamingTest : public DriverTest {
protected:
    sim::Registry &registry() { return machine().Get<sim::Registry>(); }

    // Values written to a device's driver key before its AddDevice.
    struct Values {
        // An empty optional leaves the value out of the key, which is a different case from
        // storing 0.
        std::optional<uint32_t> saved;
        std::optional<std::u16string> published;
        std::optional<uint32_t> useInstance;
    };

    // The driver key is reached through the PDO, so the values are written from the hook that runs
    // ahead of AddDevice. The hook refers to `v` and is cleared before returning, so that a later
    // plug cannot run it on values that are gone.
    sim::DevNode *PlugWith(const Values &v) {
        state.behaviour.beforeAdd = [&](PDEVICE_OBJECT pdo) {
            std::string key = DriverKey(pdo);
            if (v.saved) registry().SetDword(key, "SavedInstanceNumber", *v.saved);
            if (v.published) registry().SetString(key, "PublishedDeviceName", *v.published);
            if (v.useInstance) registry().SetDword(key, "UseInstanceNumberForSymLink", *v.useInstance);
        };
        sim::DevNode *node = Plug(Id());
        ++plugs_;
        state.behaviour.beforeAdd = nullptr;
        return node;
    }

    // Makes "N0", "N1" and so on. It does not advance the counter; a caller that plugs with it has
    // to raise plugs_ afterwards.
    std::u16string Id() {
        std::string s = std::to_string(plugs_);
        return u"N" + std::u16string(s.begin(), s.end());
    }

    std::optional<uint32_t> Saved(sim::DevNode *node) {
        return registry().GetDword(pnp->DriverKey(node), "SavedInstanceNumber");
    }

    void RemoveAll(std::vector<sim::DevNode *> &nodes) {
        for (sim::DevNode *n : nodes) EXPECT_EQ(pnp->RequestRemove(n), STATUS_SUCCESS);
        nodes.clear();
    }

    // Length counts bytes, not characters, and leaves out the terminator: 14 bytes give 7
    // characters.
    static std::u16string Text(const UNICODE_STRING &s) {
        return std::u16string(s.Buffer, s.Length / sizeof(WCHAR));
    }

    int plugs_ = 0;
};

TEST_F(NamingTest, InstanceNumbersFollowTheDevicesAndTheSavedValues) {
    const std::optional<uint32_t> none;
    struct Case {
        const char *what;
        std::vector<std::optional<uint32_t>> saved;  // per device, in plug order
        // A saved number is granted while it is free, as with 7 next to 0 and 1. If it is taken,
        // the device gets another but its saved value stays: 2 wanted with 0 to 7 in use gives 8
        // and leaves 2 in the key.
        std::vector<ULONG> numbers;
        std::vector<std::optional<uint32_t>> savedAfter;
    } cases[] = {
        {"first device alone saves nothing", {none}, {0}, {none}},
        {"a second device saves both", {none, none}, {0, 1}, {0u, 1u}},
        {"saved 0 while 0 to 2 exist", {none, none, none, 0u}, {0, 1, 2, 3}, {0u, 1u, 2u, 0u}},
        {"saved 7 while 0 and 1 exist", {none, none, 7u}, {0, 1, 7}, {0u, 1u, 7u}},
        {"0 to 7 taken, 2 wanted", {none, none, none, none, none, none, none, none, 2u},
         {0, 1, 2, 3, 4, 5, 6, 7, 8}, {0u, 1u, 2u, 3u, 4u, 5u, 6u, 7u, 2u}},
        {"negative counts as 0", {0xFFFFFFFFu}, {0}, {0xFFFFFFFFu}},
        // Values that cannot name a device are ignored, not obeyed.
        {"1000 and above are ignored", {1000u, 1023u, 5000u}, {0, 1, 2}, {0u, 1u, 2u}},
        {"1024 does not block the driver", {1024u, none}, {0, 1}, {0u, 1u}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<sim::DevNode *> nodes;
        for (size_t i = 0; i < c.saved.size(); ++i) {
            Values v;
            v.saved = c.saved[i];
            nodes.push_back(PlugWith(v));
            ASSERT_NE(Ext(nodes.back()), nullptr) << "device " << i;
            EXPECT_EQ(Ext(nodes.back())->InstanceNumber, c.numbers[i]) << "device " << i;
        }
        // Read after the last plug, because a later device can change an earlier one's key: the
        // first has no saved value until the second arrives, and then has 0.
        for (size_t i = 0; i < nodes.size(); ++i) EXPECT_EQ(Saved(nodes[i]), c.savedAfter[i]) << "device " << i;
        RemoveAll(nodes);
    }
}

TEST_F(NamingTest, NamesComeFromTheTemplatesOrAPlainPublishedName) {
    struct Case {
        const char *what;
        Values values;
        const char16_t *linkTemplate;
        const char16_t *nameTemplate;
        // The link carries the instance number plus one, so instance 9 pairs tx47t9 with tx47t10.
        // With the link flag at 1 both carry the same number, as for 999.
        std::u16string device, link;
    } cases[] = {
        {"instance 0", {0u, {}, {}}, u"\\DosDevices\\tx47t#", u"\\Device\\tx47t###", u"\\Device\\tx47t0",
         u"\\DosDevices\\tx47t1"},
        {"instance 9", {9u, {}, {}}, u"\\DosDevices\\tx47t#", u"\\Device\\tx47t###", u"\\Device\\tx47t9",
         u"\\DosDevices\\tx47t10"},
        {"instance 12", {12u, {}, {}}, u"\\DosDevices\\tx47t#", u"\\Device\\tx47t###", u"\\Device\\tx47t12",
         u"\\DosDevices\\tx47t13"},
        {"instance 100", {100u, {}, {}}, u"\\DosDevices\\tx47t#", u"\\Device\\tx47t###", u"\\Device\\tx47t100",
         u"\\DosDevices\\tx47t101"},
        {"instance 999, link by number", {999u, {}, 1u}, u"\\DosDevices\\tx47t#", u"\\Device\\tx47t###",
         u"\\Device\\tx47t999", u"\\DosDevices\\tx47t999"},
        {"single sign in both", {12u, {}, {}}, u"\\DosDevices\\tx47t#", u"\\Device\\tx47t#", u"\\Device\\tx47t12",
         u"\\DosDevices\\tx47t13"},
        {"three signs in both", {0u, {}, {}}, u"\\DosDevices\\tx47t###", u"\\Device\\tx47t###", u"\\Device\\tx47t0",
         u"\\DosDevices\\tx47t1"},
        {"no signs", {5u, {}, {}}, u"\\DosDevices\\tx47tlnk", u"\\Device\\tx47tdev", u"\\Device\\tx47t005",
         u"\\DosDevices\\tx47t006"},
        {"published plain", {0u, u"Modem", {}}, nullptr, nullptr, u"\\Device\\Modem000", u"\\DosDevices\\Modem001"},
        {"published one sign", {0u, u"Modem#", {}}, nullptr, nullptr, u"\\Device\\Modem0", u"\\DosDevices\\Modem1"},
        {"published three signs", {0u, u"Modem###", 1u}, nullptr, nullptr, u"\\Device\\Modem0",
         u"\\DosDevices\\Modem0"},
        {"published two signs", {0u, u"Modem##", {}}, nullptr, nullptr, u"\\Device\\Modem##000",
         u"\\DosDevices\\Modem##001"},
        // Anything that could reach another object falls back to the templates.
        {"backslash", {0u, u"..\\Evil", {}}, nullptr, nullptr, u"\\Device\\tx47t0", u"\\DosDevices\\tx47t1"},
        {"global prefix", {0u, u"Global\\COM1", {}}, nullptr, nullptr, u"\\Device\\tx47t0", u"\\DosDevices\\tx47t1"},
        {"drive", {0u, u"C:", {}}, nullptr, nullptr, u"\\Device\\tx47t0", u"\\DosDevices\\tx47t1"},
        {"slash", {0u, u"a/b", {}}, nullptr, nullptr, u"\\Device\\tx47t0", u"\\DosDevices\\tx47t1"},
        {"sign inside", {0u, u"Mo#dem", {}}, nullptr, nullptr, u"\\Device\\tx47t0", u"\\DosDevices\\tx47t1"},
        {"too long", {0u, std::u16string(65, u'a'), {}}, nullptr, nullptr, u"\\Device\\tx47t0",
         u"\\DosDevices\\tx47t1"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Rows with null templates get the usual pair, which is also what a rejected published
        // name falls back to. The descriptor takes bare pointers to these strings, so they must
        // outlive the plug below.
        std::u16string link = c.linkTemplate ? c.linkTemplate : u"\\DosDevices\\tx47t#";
        std::u16string name = c.nameTemplate ? c.nameTemplate : u"\\Device\\tx47t###";
        state.descriptor.SymbolicLinkTemplate = link.c_str();
        state.descriptor.DeviceNameTemplate = name.c_str();
        sim::DevNode *node = PlugWith(c.values);
        VORNUSB_DEVICE_EXTENSION *ext = Ext(node);
        ASSERT_NE(ext, nullptr);
        EXPECT_EQ(Text(ext->DeviceName), c.device);
        EXPECT_EQ(Text(ext->SymbolicLinkName), c.link);
        EXPECT_EQ(io->DeviceName(Fdo(node)), c.device);
        EXPECT_EQ(io->LinkTarget(c.link), c.device);
        // The names are read from the extension, so they are compared before the removal.
        // Afterwards the link must be gone, or the next row that resolves to tx47t1 would collide
        // with it.
        EXPECT_EQ(pnp->RequestRemove(node), STATUS_SUCCESS);
        EXPECT_TRUE(io->LinkTarget(c.link).empty());
    }
}

class InterfaceTest : public NamingTest {
protected:
    size_t Enabled(sim::DevNode *node, const GUID &g) { return io->DeviceInterfaces(g, node->pdo).size(); }
};

// Each row fails one class later than the row before. When the third fails, the work done for A
// and B has to be undone, and AddDevice as a whole reports the failure.
TEST_F(InterfaceTest, AFailingClassDisablesTheOnesAlreadyEnabled) {
    struct Case {
        const char *what;
        std::vector<const GUID *> guids;
        uint64_t failName;  // fail the n-th name the I/O manager hands out (0: none)
        NTSTATUS expected;
    } cases[] = {
        {"registering the first fails", {&kInterfaceA, &kInterfaceB, &kInterfaceC}, 1, STATUS_INSUFFICIENT_RESOURCES},
        {"registering the second fails", {&kInterfaceA, &kInterfaceB, &kInterfaceC}, 2, STATUS_INSUFFICIENT_RESOURCES},
        {"registering the third fails", {&kInterfaceA, &kInterfaceB, &kInterfaceC}, 3, STATUS_INSUFFICIENT_RESOURCES},
    };
    state.behaviour.registerInterfaces = true;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        SetInterfaces(c.guids);
        state.behaviour.beforeAdd = [&](PDEVICE_OBJECT) {
            // Arming the fault in this hook starts the count at AddDevice, so 2 hits the name of
            // the second class and names handed out earlier do not shift it.
            if (c.failName) machine().PoolLedger().FailNth(c.failName, kIoNameTag);
        };
        state.behaviour.afterAdd = [&](PDEVICE_OBJECT, NTSTATUS) { machine().PoolLedger().ClearFaults(); };
        const size_t namesBefore = machine().PoolLedger().LiveCount(kIoNameTag);
        sim::DevNode *node = Plug(Id());
        ++plugs_;
        EXPECT_EQ(state.addResults.back(), c.expected);
        for (const GUID *g : {&kInterfaceA, &kInterfaceB, &kInterfaceC}) EXPECT_EQ(Enabled(node, *g), 0u);
        EXPECT_EQ(machine().PoolLedger().LiveCount(kIoNameTag), namesBefore);
        EXPECT_EQ(LiveFrameworkBlocks(), 0u);
    }
}

TEST_F(InterfaceTest, RegisteredInterfacesAreEnabledAndWithdrawnOnce) {
    state.behaviour.registerInterfaces = true;
    SetInterfaces({&kInterfaceA, &kInterfaceB, &kInterfaceC});
    sim::DevNode *node = Plug();
    VORNUSB_DEVICE_EXTENSION *ext = Ext(node);
    ASSERT_NE(ext, nullptr);
    ASSERT_NE(ext->RegisteredInterfaces, nullptr);
    EXPECT_EQ(ext->RegisteredInterfaces->Count, 3u);
    for (const GUID *g : {&kInterfaceA, &kInterfaceB, &kInterfaceC}) EXPECT_EQ(Enabled(node, *g), 1u);

    NTSTATUS first = STATUS_UNSUCCESSFUL, second = STATUS_UNSUCCESSFUL;
    // The second call meets a device with nothing left to withdraw and must still report success.
    // Both statuses start as failures, so a first or second call that did not run would show.
    pnp->RunOnPnpThread([&] {
        first = VORNUSB_UnpublishDevice(ext);
        second = VORNUSB_UnpublishDevice(ext);
    });
    EXPECT_EQ(first, STATUS_SUCCESS);
    EXPECT_EQ(second, STATUS_SUCCESS);
    EXPECT_EQ(ext->RegisteredInterfaces, nullptr);
    EXPECT_EQ(ext->SymbolicLinkName.Buffer, nullptr);
    EXPECT_TRUE(io->LinkTarget(u"\\DosDevices\\tx47t1").empty());
    for (const GUID *g : {&kInterfaceA, &kInterfaceB, &kInterfaceC}) EXPECT_EQ(Enabled(node, *g), 0u);
    EXPECT_EQ(pnp->RequestRemove(node), STATUS_SUCCESS);
}

TEST_F(InterfaceTest, DisablingGoesOnPastAFailureAndReturnsIt) {
    state.behaviour.registerInterfaces = true;
    SetInterfaces({&kInterfaceA, &kInterfaceB, &kInterfaceC});
    sim::DevNode *node = Plug();
    VORNUSB_DEVICE_EXTENSION *ext = Ext(node);
    ASSERT_NE(ext, nullptr);
    // Somebody else already disabled the second.
    ASSERT_EQ(IoSetDeviceInterfaceState(&ext->RegisteredInterfaces->Entries[1].SymbolicLinkName, FALSE),
              STATUS_SUCCESS);
    NTSTATUS status = STATUS_SUCCESS;
    // The second entry fails because it is already disabled. The third is disabled all the same,
    // and the failure is kept as the result.
    pnp->RunOnPnpThread([&] { status = VORNUSB_DisableDeviceInterfaces(Fdo(node)); });
    EXPECT_EQ(status, STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_EQ(ext->RegisteredInterfaces, nullptr);
    for (const GUID *g : {&kInterfaceA, &kInterfaceB, &kInterfaceC}) EXPECT_EQ(Enabled(node, *g), 0u);
    EXPECT_EQ(pnp->RequestRemove(node), STATUS_SUCCESS);
    EXPECT_EQ(LiveFrameworkBlocks(), 0u);
}

TEST_F(InterfaceTest, WithoutTheLibraryRoutinesNothingIsRegistered) {
    state.behaviour.registerInterfaces = true;
    SetInterfaces({&kInterfaceA});
    // The routine is looked up by name and can be absent. The interfaces are then skipped and the
    // device is still added, instead of AddDevice failing.
    machine().Get<sim::Companion>().settings.failLookups = {"IoSetDeviceInterfaceState"};
    sim::DevNode *node = Plug();
    ASSERT_NE(Ext(node), nullptr);
    EXPECT_EQ(Ext(node)->RegisteredInterfaces, nullptr);
    EXPECT_EQ(Enabled(node, kInterfaceA), 0u);
    EXPECT_EQ(pnp->RequestRemove(node), STATUS_SUCCESS);
}

namespace hooks {
// Globals, because the descriptor takes plain function pointers, which cannot carry a test's
// state. The test resets them before use.
int created = 0, deleted = 0;
NTSTATUS CreateLink(PDEVICE_OBJECT) {
    ++created;
    return STATUS_SUCCESS;
}
void DeleteLinks(PDEVICE_OBJECT) { ++deleted; }
}  // namespace hooks

TEST_F(InterfaceTest, TheDescriptorsLinkHooksReplaceTheFrameworksLinks) {
    hooks::created = hooks::deleted = 0;
    state.descriptor.CreateSymbolicLink = hooks::CreateLink;
    state.descriptor.DeleteSymbolicLinks = hooks::DeleteLinks;
    sim::DevNode *node = Plug();
    VORNUSB_DEVICE_EXTENSION *ext = Ext(node);
    ASSERT_NE(ext, nullptr);
    EXPECT_EQ(hooks::created, 1);
    // The hook makes no link itself, so an empty target shows that the framework did not add its
    // own beside it.
    EXPECT_TRUE(io->LinkTarget(u"\\DosDevices\\tx47t1").empty());
    pnp->RunOnPnpThread([&] {
        VORNUSB_UnpublishDevice(ext);
        VORNUSB_UnpublishDevice(ext);
    });
    // The delete hook is called on each unpublish, even when nothing is left, so it has to stand
    // repeated calls. Checked before the removal, so the count covers just the two calls above.
    EXPECT_EQ(hooks::deleted, 2);
    EXPECT_EQ(pnp->RequestRemove(node), STATUS_SUCCESS);
    EXPECT_EQ(LiveFrameworkBlocks(), 0u);
}

}  // namespace
}  // namespace fwtest
