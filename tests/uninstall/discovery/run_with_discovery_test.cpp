// The frame over the real discovery: where the VID/PID list comes from
// decides whether an interactive run asks its confirmation question.
#include <gtest/gtest.h>

#include "discovery_fixture.h"

namespace uninstall_test {
namespace {

class RunWithDiscoveryTest : public DiscoveryTest {
protected:
    void SetUp() override {
        DiscoveryTest::SetUp();
        win().Settings().dialogTemplates[IDD_UNINSTALL] = {IDC_UNINSTALL_TEXT, IDC_UNINSTALL_START,
                                                            IDC_UNINSTALL_CANCEL};
        record_.DialogId = IDD_UNINSTALL;
        record_.TextControlId = IDC_UNINSTALL_TEXT;
        record_.StartButtonId = IDC_UNINSTALL_START;
        record_.CancelButtonId = IDC_UNINSTALL_CANCEL;
    }
};

TEST_F(RunWithDiscoveryTest, WithoutProductKeyTheRecordsListMakesTheRunAsk) {
    win().AnswerMessageBox(IDCANCEL);  // the confirmation
    win().AnswerMessageBox(IDOK);      // the cancelled box
    EXPECT_EQ(RunUninstaller(&record_, nullptr, ""), UNINSTALL_RESULT_CANCELLED);
    ASSERT_EQ(win().MessageBoxes().size(), 2u);
    EXPECT_EQ(win().MessageBoxes()[0].type, UINT(MB_OKCANCEL | MB_ICONWARNING));
}

TEST_F(RunWithDiscoveryTest, VidPidEntriesInTheProductKeyAskNothing) {
    Load(R"(
[Software\VORN\{5D3A9F14-7C2B-4e81-9B6D-0A4F2C8E7135}]
"VIDPID0000"="12ab/5678"
)");
    win().ScriptDialog({{sim::DialogStep::Click, IDC_UNINSTALL_CANCEL}});
    win().AnswerMessageBox(IDOK);  // the cancelled box
    EXPECT_EQ(RunUninstaller(&record_, nullptr, ""), UNINSTALL_RESULT_DIALOG_CANCELLED);
    ASSERT_EQ(win().MessageBoxes().size(), 1u);
    EXPECT_EQ(win().MessageBoxes()[0].type, UINT(MB_OK | MB_ICONINFORMATION));
}

}  // namespace
}  // namespace uninstall_test
