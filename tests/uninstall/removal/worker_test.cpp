// The worker's steps on the Windows 95 family: the driver index files, and
// each key's recorded settings restored before the key is deleted.
#include <gtest/gtest.h>

#include "removal/removal_fixture.h"

namespace uninstall_test {
namespace {

class WorkerTest : public RemovalTest {};

// The setting starts out holding the value the record calls new, 65535, so the run must put back
// the old one, 4096. The record lives under the class key that the run also deletes, so restoring
// has to come first: once the key is gone, the old value is gone too.
TEST_F(WorkerTest, The95FamilyRestoresAKeysRecordBeforeDeletingTheKey) {
    context_.OsCode = kWin98se;
    win().Settings().windowsDirectory = "C:\\WINDOWS";
    StoreProgramPaths(&context_);
    AddFile("C:\\WINDOWS\\inf\\drvidx.bin");
    // Read-only on purpose: Windows refuses to delete a file with this attribute, so the worker
    // has to clear it first.
    win().AddFile("C:\\WINDOWS\\inf\\drvdata.bin", "", FILE_ATTRIBUTE_READONLY);
    const char *mstcp = "\\Registry\\Machine\\System\\CurrentControlSet\\Services\\VxD\\MSTCP";
    const char *classKey = "System\\CurrentControlSet\\Services\\Class\\USB\\0002";
    reg().SetValue(mstcp, "DefaultRcvWindow", REG_SZ, Text("65535"));
    Record(classKey, std::string(mstcp) + "\\DefaultRcvWindow", REG_SZ, Text("65535"), Text("4096"));
    AddListText(&context_.KeyList, classKey);
    EXPECT_EQ(UninstallWorker(&context_), UNINSTALL_RESULT_SUCCESS);
    // Text adds no terminator, so this compares the restored bytes exactly.
    EXPECT_EQ(reg().GetValue(mstcp, "DefaultRcvWindow")->data, Text("4096"));
    EXPECT_FALSE(reg().KeyExists(std::string(kHklm) + classKey));
    EXPECT_FALSE(win().Exists("C:\\WINDOWS\\inf\\drvidx.bin"));
    EXPECT_FALSE(win().Exists("C:\\WINDOWS\\inf\\drvdata.bin"));
    EXPECT_TRUE(context_.RebootNeeded);
}

}  // namespace
}  // namespace uninstall_test
