// Registry removal: the USB serial-number exceptions by VID/PID entry, key
// trees, and values of a key whose DACL keeps the administrator out.
#include <gtest/gtest.h>

#include "removal/removal_fixture.h"
#include "win32/key_security.h"

namespace uninstall_test {
namespace {

// Native path form, as the simulated registry's own calls take it. The paths handed to the
// deletion functions below are relative to HKEY_LOCAL_MACHINE instead, so the two forms must not
// be mixed.
const char kUsbFlags[] = "\\Registry\\Machine\\System\\CurrentControlSet\\Control\\UsbFlags";
// The built-in Administrators group and the Local System account, as SIDs in text form.
const char kAdmins[] = "S-1-5-32-544", kSystem[] = "S-1-5-18";

class RegistryRemovalTest : public RemovalTest {};

TEST_F(RegistryRemovalTest, SerialNumberExceptionsByEntry) {
    struct Case {
        const char *entry;
        bool deleted;
    };
    const Case cases[] = {
        {"0000", false},       // a vendor alone names no exception
        {"1234/47b0", true},   // read as numbers, written upper-case
        {"1234/47B1", false},  // no such value
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.entry);
        // Both values are written again for each case because the second case deletes the first
        // one. Without this the third case would find it already gone and fail its check.
        reg().SetDword(kUsbFlags, "IgnoreHWSerNum123447B0", 1);
        reg().SetDword(kUsbFlags, "IgnoreHWSerNum00000000", 1);
        UninstallListNode *list = nullptr;
        AddListText(&list, c.entry);
        // "1234/47b0" gives the two halves 1234 and 47B0, which joined to the prefix name
        // IgnoreHWSerNum123447B0. The result is true only for the entry whose value is really
        // there.
        EXPECT_EQ(DeleteIgnoreHwSerNumValues(list), c.deleted);
        EXPECT_EQ(!reg().GetValue(kUsbFlags, "IgnoreHWSerNum123447B0"), c.deleted);
        // A decoy for the entry "0000": if a missing product half were taken as zero, that entry
        // would name this value and delete it.
        EXPECT_TRUE(reg().GetValue(kUsbFlags, "IgnoreHWSerNum00000000"));
        FreeList(&list);
    }
}

TEST_F(RegistryRemovalTest, AMissingUsbFlagsKeyIsCreated) {
    UninstallListNode *list = nullptr;
    AddListText(&list, "1234/47B0");
    // False here means that no value was deleted, not that the key could not be opened; the next
    // check shows the key now exists.
    EXPECT_FALSE(DeleteIgnoreHwSerNumValues(list));
    EXPECT_TRUE(reg().KeyExists(kUsbFlags));
    FreeList(&list);
}

TEST_F(RegistryRemovalTest, TreesAreDeletedWithEverySubkey) {
    // The branch A\B\C goes three levels down and D is an empty sibling, so deleting just the
    // direct children would not be enough. Other shares the parent and must survive.
    Load(R"(
[Software\VORN\Product]
"InstallPath"="C:\\x"
[Software\VORN\Product\A\B\C]
"v"=dword:00000001
[Software\VORN\Product\D]
[Software\VORN\Other]
)");
    EXPECT_TRUE(DeleteRegistryTree("Software\\VORN\\Product"));
    EXPECT_FALSE(reg().KeyExists(std::string(kHklm) + "Software\\VORN\\Product"));
    EXPECT_TRUE(reg().KeyExists(std::string(kHklm) + "Software\\VORN\\Other"));
    // A path without '\' is not deleted.
    EXPECT_FALSE(DeleteRegistryTree("Software"));
    EXPECT_TRUE(reg().KeyExists(std::string(kHklm) + "Software"));
}

TEST_F(RegistryRemovalTest, AValueOfAKeyThatDeniesTheAdministratorIsDeletedAndTheDaclPutBack) {
    const std::string key = std::string(kHklm) + "System\\CurrentControlSet\\Services\\Class\\Modem\\0000";
    reg().SetString(key, "OEM Name", std::string("tx47 modem"));
    reg().SetString(key, "Other", std::string("kept"));
    // Administrators get KEY_READ, which does not include KEY_SET_VALUE, so deleting a value needs
    // the DACL changed first. Full access belongs to the system account alone.
    std::vector<uint8_t> dacl = sim::BuildKeySecurity(
        kAdmins, {{true, KEY_ALL_ACCESS, kSystem}, {true, KEY_READ, kAdmins}});
    reg().SetSecurity(key.c_str(), dacl);
    UninstallValueNode *values = nullptr;
    AddListValue(&values, "System\\CurrentControlSet\\Services\\Class\\Modem\\0000", "OEM Name");
    EXPECT_TRUE(DeleteRegistryValues(values));
    EXPECT_FALSE(reg().GetValue(key, "OEM Name"));
    EXPECT_TRUE(reg().GetValue(key, "Other"));
    // The whole descriptor is compared, so an entry left over from the temporary grant fails the
    // test even though the value was deleted.
    EXPECT_EQ(reg().Security(key.c_str()), dacl);
    FreeValueList(&values);
}

TEST_F(RegistryRemovalTest, TheDaclComesBackAlsoWhenTheDeletionFails) {
    const std::string key = std::string(kHklm) + "Software\\VORN\\Locked";
    reg().CreateKey(key);
    std::vector<uint8_t> dacl = sim::BuildKeySecurity(kAdmins, {{true, KEY_READ, kAdmins}});
    reg().SetSecurity(key.c_str(), dacl);
    UninstallValueNode *values = nullptr;
    // The key exists but has no such value, so the failure comes from the deletion itself and the
    // DACL still has to be put back on that path.
    AddListValue(&values, "Software\\VORN\\Locked", "Missing");
    EXPECT_FALSE(DeleteRegistryValues(values));
    EXPECT_EQ(reg().Security(key.c_str()), dacl);
    FreeValueList(&values);
}

TEST_F(RegistryRemovalTest, TheGrantAddsOneEntryForTheAdministratorsToTheKeysOwnDacl) {
    const std::string key = std::string(kHklm) + "Software\\VORN\\Locked";
    reg().CreateKey(key);
    // The deny entry stands first, as Windows expects of an ordered DACL. The result must keep
    // both entries in this order and add the new one after them.
    reg().SetSecurity(key.c_str(), sim::BuildKeySecurity(kAdmins, {{false, KEY_ALL_ACCESS, "S-1-5-4"},
                                                                   {true, KEY_READ, kAdmins}}));
    HKEY handle = nullptr;
    // READ_CONTROL is enough to read the DACL, so this open works whatever value rights the key
    // grants.
    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Software\\VORN\\Locked", 0, READ_CONTROL, &handle), ERROR_SUCCESS);
    DWORD size = 0;
    // With no buffer and a size of zero the call fails and stores the needed size, so its result
    // is not checked. The second call fills the buffer.
    RegGetKeySecurity(handle, DACL_SECURITY_INFORMATION, nullptr, &size);
    std::vector<uint8_t> saved(size);
    ASSERT_EQ(RegGetKeySecurity(handle, DACL_SECURITY_INFORMATION, saved.data(), &size), ERROR_SUCCESS);
    RegCloseKey(handle);
    // The saved descriptor is the base for the new DACL. The added entry carries KEY_SET_VALUE
    // alone, not full access, as the comparison below shows.
    ASSERT_TRUE(GrantInteractiveFullAccess("Software\\VORN\\Locked", saved.data()));
    EXPECT_EQ(reg().Security(key.c_str()),
              sim::BuildKeySecurity(kAdmins, {{false, KEY_ALL_ACCESS, "S-1-5-4"},
                                              {true, KEY_READ, kAdmins},
                                              {true, KEY_SET_VALUE, kAdmins}}));
}

}  // namespace
}  // namespace uninstall_test
