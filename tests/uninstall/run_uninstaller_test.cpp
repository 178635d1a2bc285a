// The main flow, run by run: command line x Windows version x administrator
// x mutex x answers x restart need -> exit code, the boxes shown (exact
// bytes and flags), the restart action and the RunOnce entry.
#include <gtest/gtest.h>

#include "fake_installation.h"
#include "testkit/machine_test.h"
#include "uninstall/main/uninstall_context.h"
#include "win32/win32.h"

namespace {

using sim::AdminToken;
using sim::DialogStep;
using uninstall_test::FakeInstallation;

// The product's texts as code-page 932 bytes.
const char kCaption[] = "\x83h\x83\x89\x83\x43\x83o\x82\xCC\x83\x41\x83\x93\x83\x43\x83\x93\x83X\x83g\x81[\x83\x8B";
// In these literals a byte that is also a hexadecimal digit character, such as 0x41 or 0x43, has
// to stay an escape. \x takes every hexadecimal digit that follows it, so a plain letter A after
// \x83 would be read as part of the same escape. Letters outside A to F, as in \x83X, can stand as
// they are.
const char kDialogText[] = "BELMARO USB CDMA Modem \x83\x5C\x83t\x83g\x83\x45\x83\x46\x83\x41\x82\xCC\x83\x41\x83\x93\x83\x43\x83\x93\x83X\x83g\x81[\x83\x8B\x82\xF0\x8AJ\x8En\x82\xB5\x82\xDC\x82\xB7\x81\x42";
const char kStartText[] = "\x83\x41\x83\x93\x83\x43\x83\x93\x83X\x83g\x81[\x83\x8B";
const char kCancelText[] = "\x83L\x83\x83\x83\x93\x83Z\x83\x8B";
const char kCancelledText[] = "\x83h\x83\x89\x83\x43\x83o\x82\xCC\x83\x41\x83\x93\x83\x43\x83\x93\x83X\x83g\x81[\x83\x8B\x82\xF0\x92\x86\x8E~\x82\xB5\x82\xDC\x82\xB7\x81\x42";
const char kSuccessText[] = "BELMARO USB CDMA Modem \x83\x5C\x83t\x83g\x83\x45\x83\x46\x83\x41\x82\xCC\x83\x41\x83\x93\x83\x43\x83\x93\x83X\x83g\x81[\x83\x8B\x82\xCD\x90\xAC\x8C\xF7\x82\xB5\x82\xDC\x82\xB5\x82\xBD\x81\x42";
const char kConfirmText[] = "\x8C\xDD\x8A\xB7\x90\xAB\x82\xCC\x82\xA0\x82\xE9\x83h\x83\x89\x83\x43\x83o\x82\xAA\x8C\xA9\x82\xC2\x82\xA9\x82\xE8\x82\xDC\x82\xB5\x82\xBD\x81\x42\n\x8C\xC3\x82\xA2\x83o\x81[\x83W\x83\x87\x83\x93\x82\xCC\x83h\x83\x89\x83\x43\x83o\x82\xAA\x83\x43\x83\x93\x83X\x83g\x81[\x83\x8B\x82\xB3\x82\xEA\x82\xC4\x82\xA2\x82\xBD\x89\xC2\x94\x5C\x90\xAB\x82\xAA\x82\xA0\x82\xE8\x82\xDC\x82\xB7\x81\x42\n\x83h\x83\x89\x83\x43\x83o\x82\xF0\x83\x41\x83\x93\x83\x43\x83\x93\x83X\x83g\x81[\x83\x8B\x82\xB5\x82\xDC\x82\xB7\x82\xA9?";
const char kFailureText[] = "BELMARO USB CDMA Modem \x83\x5C\x83t\x83g\x83\x45\x83\x46\x83\x41\x82\xCC\x83\x41\x83\x93\x83\x43\x83\x93\x83X\x83g\x81[\x83\x8B\x82\xCD\x8E\xB8\x94s\x82\xB5\x82\xDC\x82\xB5\x82\xBD\x81\x42";

const char kRunOnce[] = "\\Registry\\Machine\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\RunOnce";
const char kOwnPath[] = "C:\\Program Files\\VORN\\TX47Uninstall.exe";
// The path is quoted because it contains a space. The added switch is what lets the second run do
// the removal: -before_rebooting can also come from the record or the product key, which are still
// there after the restart, and without the override the run would only register itself again.
const char kRerun[] = "\"C:\\Program Files\\VORN\\TX47Uninstall.exe\" -ignore_before_reboot_cmd";

// Only kAsk offers Cancel, so an IDCANCEL answer makes sense for the confirmation box alone.
const UINT kInfo = MB_OK | MB_ICONINFORMATION, kError = MB_OK | MB_ICONERROR, kAsk = MB_OKCANCEL | MB_ICONWARNING;

// One message box as the user saw it. The owner window is not part of it, because Boxes() checks
// that separately. Equality covers the type too, so a right text with the wrong icon or buttons
// still fails.
struct Box {
    std::string text, caption;
    UINT type;
    bool operator==(const Box &o) const { return text == o.text && caption == o.caption && type == o.type; }
};
// gtest uses this operator to print the boxes when a comparison fails; without it a mismatch would
// show as raw bytes.
std::ostream &operator<<(std::ostream &os, const Box &b) { return os << "[" << b.caption << "] " << b.text << " " << b.type; }

Box Success() { return {kSuccessText, kCaption, kInfo}; }
Box Cancelled() { return {kCancelledText, kCaption, kInfo}; }
Box Confirm() { return {kConfirmText, kCaption, kAsk}; }
// The number in the text is the exit code of the run, and the record's text for that result, if
// there is one, follows on a second line. Failure(10, kText10) is kFailureText, then " (10)", a
// line break and "Not this Windows."
Box Failure(int result, const char *extra = nullptr) {
    std::string text = std::string(kFailureText) + " (" + std::to_string(result) + ")";
    if (extra) text += std::string("\n") + extra;
    return {text, kCaption, kError};
}

// Held and CannotCreate both end the run with 4 and no box, even when it is not quiet.
enum class Mutex { Free, Held, CannotCreate };
// What Apply() changes in the test's copy of the record. Plain leaves it as SetUp() made it.
enum class Record { Plain, WithResultTexts, NoFailureText, ExtraBeforeRebooting };
// Eight, Nt4 and W95 are the systems the run refuses with 9; the other four pass the version
// check.
enum class Windows { Seven64, Xp, Vista32, Eight, Nt4, W95, W98 };

const char kText10[] = "Not this Windows.", kText12[] = "No compatible driver.", kText13[] = "Log on as an administrator.",
           kText14[] = "Unplug the handset.";

// One row of the table: the machine and command line first, then what the run must leave behind.
// The defaults describe an administrator on Windows 7 with nothing in the way, and a run that
// shows, prompts and removes nothing. The rows use designated initializers, which must follow
// declaration order, so moving a field here means reordering the rows that name it.
struct RunCase {
    const char *name;
    // The rows pin down how switches are read. Case does not matter, a longer word such as
    // -quietly counts as -quiet, and a new switch may start without a space, as in
    // -ensure_winxp-quiet. A dash inside a path starts a switch too, so C:\my-dir\x.exe is refused
    // with 8.
    const char *commandLine;
    // Version refusals with 9 come before the switches take effect: Windows 8 shows its box
    // despite -quiet, and Windows 95 given -bogus ends with 9, not 8. The -ensure_ switches are a
    // separate check that ends with 10.
    Windows windows = Windows::Seven64;
    // Checked after the switches are read, so -quiet hides the refusal, and before the RunOnce
    // entry is written, so a standard user's -before_rebooting leaves no entry. DenyOnly counts as
    // no administrator. Windows 98 passes with Absent.
    AdminToken admin = AdminToken::Enabled;
    Mutex mutex = Mutex::Free;
    Record record = Record::Plain;
    // Matched to boxes by position; a box beyond the end of this list is answered OK. In "confirm
    // cancelled" IDCANCEL goes to the confirmation and OK to the box that reports the
    // cancellation.
    std::vector<int> answers = {};
    std::vector<DialogStep> dialog = {};  // empty: no dialog expected
    // Gives exit code 2 after a complete removal, but 0 with -msi_mode, which also overrides
    // -force_rebooting. A prompt follows in an interactive run unless -leave_source is given;
    // -force_rebootprompt brings it back there and in a quiet run.
    bool rebootNeeded = false;
    // Exit code 15 outranks both the 2 for a needed restart and the 0 of -msi_mode. An interactive
    // run still prompts for the restart after showing the failure.
    bool workerFails = false;  // devices or files remain
    // With the plain record an interactive run asks for confirmation. With the result texts set,
    // the same machine is checked for a compatible driver instead: without one the run ends with
    // 12, and with one it goes on without asking.
    bool recordVidPids = false;
    // Switches stored in the product key, which join those of the command line. A -quiet from here
    // does not silence errors when the command line has -show_error.
    std::string keySwitches = "";
    bool compatibleDriver = false;
    unsigned productDevices = 0;
    // With -ignore_all_error a refused switch still shows Failure(8) and removes nothing, yet the
    // exit code is 0.
    int exitCode = 0;
    std::vector<Box> boxes = {};
    int prompts = 0;
    int restarts = 0;
    // Null means the run must leave no entry, which is checked as well.
    const char *runOnce = nullptr;
    // Rows that are refused or cancelled leave this at 0, and so assert that the worker never
    // started.
    int workerRuns = 0;
};

const DialogStep kStart{DialogStep::Click, IDC_UNINSTALL_START};
const DialogStep kCancel{DialogStep::Click, IDC_UNINSTALL_CANCEL};
// Closing the window must count as Cancel: both end with 5 and the cancelled box.
const DialogStep kClose{DialogStep::Close, 0};
// The dialog cannot be made at all, which is a failure with -1 and not a cancellation.
const DialogStep kNoDialog{DialogStep::CannotCreate, 0};

const RunCase kRuns[] = {
    // Removal, interactive and quiet.
    {.name = "interactive", .commandLine = "", .dialog = {kStart}, .boxes = {Success()}, .workerRuns = 1},
    {.name = "quiet", .commandLine = "-quiet", .workerRuns = 1},
    {.name = "upper-case quiet", .commandLine = "-QUIET", .workerRuns = 1},
    {.name = "quiet prefix word", .commandLine = "-quietly", .workerRuns = 1},
    {.name = "Windows 98 needs no administrator", .commandLine = "", .windows = Windows::W98,
     .admin = AdminToken::Absent, .dialog = {kStart}, .boxes = {Success()}, .workerRuns = 1},
    {.name = "XP", .commandLine = "-quiet", .windows = Windows::Xp, .workerRuns = 1},
    // Restart decisions.
    {.name = "reboot interactive", .commandLine = "", .dialog = {kStart}, .rebootNeeded = true, .exitCode = 2,
     .boxes = {Success()}, .prompts = 1, .workerRuns = 1},
    {.name = "reboot quiet: no prompt", .commandLine = "-quiet", .rebootNeeded = true, .exitCode = 2, .workerRuns = 1},
    {.name = "reboot quiet with prompt", .commandLine = "-quiet -force_rebootprompt", .rebootNeeded = true,
     .exitCode = 2, .prompts = 1, .workerRuns = 1},
    {.name = "reboot leave source", .commandLine = "-leave_source", .dialog = {kStart}, .rebootNeeded = true,
     .exitCode = 2, .boxes = {Success()}, .workerRuns = 1},
    {.name = "reboot leave source with prompt", .commandLine = "-leave_source -force_rebootprompt",
     .dialog = {kStart}, .rebootNeeded = true, .exitCode = 2, .boxes = {Success()}, .prompts = 1, .workerRuns = 1},
    {.name = "forced restart", .commandLine = "-quiet -force_rebooting", .rebootNeeded = true, .exitCode = 2,
     .restarts = 1, .workerRuns = 1},
    {.name = "msi mode wins over forced restart", .commandLine = "-msi_mode -force_rebooting", .dialog = {kStart},
     .rebootNeeded = true, .boxes = {Success()}, .workerRuns = 1},
    // A removal that left devices or files behind is a failure, restart or not.
    {.name = "removal incomplete", .commandLine = "", .dialog = {kStart}, .workerFails = true, .exitCode = 15,
     .boxes = {Failure(15)}, .workerRuns = 1},
    {.name = "removal incomplete, restart still prompted", .commandLine = "", .dialog = {kStart}, .rebootNeeded = true,
     .workerFails = true, .exitCode = 15, .boxes = {Failure(15)}, .prompts = 1, .workerRuns = 1},
    {.name = "removal incomplete in msi mode", .commandLine = "-quiet -msi_mode", .rebootNeeded = true,
     .workerFails = true, .exitCode = 15, .workerRuns = 1},
    {.name = "no reboot, no prompt even when forced", .commandLine = "-force_rebootprompt", .dialog = {kStart},
     .boxes = {Success()}, .workerRuns = 1},
    // Confirmation when the record's VID/PID list is in use.
    {.name = "confirm cancelled", .commandLine = "", .answers = {IDCANCEL}, .recordVidPids = true, .exitCode = 3,
     .boxes = {Confirm(), Cancelled()}},
    {.name = "confirm accepted", .commandLine = "", .answers = {IDOK}, .dialog = {kStart}, .recordVidPids = true,
     .boxes = {Confirm(), Success()}, .workerRuns = 1},
    {.name = "quiet asks nothing", .commandLine = "-quiet", .recordVidPids = true, .workerRuns = 1},
    {.name = "quiet with show_error shows no success box", .commandLine = "-quiet -show_error", .answers = {},
     .recordVidPids = false, .workerRuns = 1},
    // Single instance.
    {.name = "second instance", .commandLine = "-ignore_all_error", .mutex = Mutex::Held, .exitCode = 4},
    {.name = "mutex cannot be made", .commandLine = "", .mutex = Mutex::CannotCreate, .exitCode = 4},
    // The dialog.
    {.name = "dialog cancel", .commandLine = "", .dialog = {kCancel}, .exitCode = 5, .boxes = {Cancelled()}},
    {.name = "dialog closed", .commandLine = "", .dialog = {kClose}, .exitCode = 5, .boxes = {Cancelled()}},
    {.name = "dialog cancel quiet is impossible", .commandLine = "-show_error", .dialog = {kCancel}, .exitCode = 5,
     .boxes = {Cancelled()}},
    {.name = "no dialog", .commandLine = "", .dialog = {kNoDialog}, .exitCode = -1, .boxes = {Failure(-1)}},
    // Refused command lines.
    {.name = "unknown switch", .commandLine = "-bogus", .exitCode = 8, .boxes = {Failure(8)}},
    {.name = "unknown switch quiet", .commandLine = "-quiet -bogus", .exitCode = 8},
    {.name = "unknown switch quiet shown", .commandLine = "-quiet -show_error -bogus", .exitCode = 8,
     .boxes = {Failure(8)}},
    {.name = "show_error alone is interactive", .commandLine = "-show_error -bogus", .exitCode = 8,
     .boxes = {Failure(8)}},
    {.name = "path with a dash", .commandLine = "C:\\my-dir\\x.exe", .exitCode = 8, .boxes = {Failure(8)}},
    {.name = "ensure with no win word", .commandLine = "-ensure_foo", .exitCode = 8, .boxes = {Failure(8)}},
    {.name = "ignore all errors", .commandLine = "-ignore_all_error -bogus", .boxes = {Failure(8)}},
    {.name = "no failure text", .commandLine = "-bogus", .record = Record::NoFailureText, .exitCode = 8,
     .boxes = {{"Software was not uninstalled successfully (8)", "Uninstall", kError}}},
    // Windows versions.
    {.name = "ensure xp on 7", .commandLine = "-ensure_winxp", .exitCode = 10, .boxes = {Failure(10)}},
    {.name = "ensure xp on 7 with its text", .commandLine = "-ensure_winxp", .record = Record::WithResultTexts,
     .exitCode = 10, .boxes = {Failure(10, kText10)}},
    {.name = "ensure xp on xp", .commandLine = "-ensure_winxp-quiet", .windows = Windows::Xp, .workerRuns = 1},
    {.name = "ensure winver5 on 7", .commandLine = "-ensure_winver5 -quiet", .workerRuns = 1},
    {.name = "ensure win9", .commandLine = "-ensure_win9", .exitCode = 10, .boxes = {Failure(10)}},
    {.name = "Windows 8 is not in the table", .commandLine = "-quiet", .windows = Windows::Eight, .exitCode = 9,
     .boxes = {Failure(9)}},
    {.name = "NT 4", .commandLine = "", .windows = Windows::Nt4, .exitCode = 9, .boxes = {Failure(9)}},
    {.name = "Windows 95 reads no switch", .commandLine = "-bogus", .windows = Windows::W95, .exitCode = 9,
     .boxes = {Failure(9)}},
    // Administrator.
    {.name = "standard user", .commandLine = "", .admin = AdminToken::Absent, .exitCode = 13, .boxes = {Failure(13)}},
    {.name = "filtered administrator token", .commandLine = "", .admin = AdminToken::DenyOnly, .exitCode = 13,
     .boxes = {Failure(13)}},
    {.name = "standard user with its text", .commandLine = "", .windows = Windows::Vista32,
     .admin = AdminToken::Absent, .record = Record::WithResultTexts, .exitCode = 13,
     .boxes = {Failure(13, kText13)}},
    {.name = "standard user quiet", .commandLine = "-quiet", .admin = AdminToken::Absent, .exitCode = 13},
    {.name = "show_error before a quiet from the product key", .commandLine = "-show_error",
     .admin = AdminToken::Absent, .keySwitches = "-quiet", .exitCode = 13, .boxes = {Failure(13)}},
    // Pre-checks the record switches on.
    {.name = "product device present", .commandLine = "", .record = Record::WithResultTexts, .productDevices = 1,
     .exitCode = 14, .boxes = {Failure(14, kText14)}},
    {.name = "no compatible driver", .commandLine = "", .record = Record::WithResultTexts, .recordVidPids = true,
     .exitCode = 12, .boxes = {Failure(12, kText12)}},
    {.name = "compatible driver found", .commandLine = "", .record = Record::WithResultTexts, .dialog = {kStart},
     .recordVidPids = true, .compatibleDriver = true, .boxes = {Success()}, .workerRuns = 1},
    // The re-run entry.
    {.name = "before rebooting", .commandLine = "-before_rebooting", .prompts = 1, .runOnce = kRerun},
    {.name = "before rebooting from the record", .commandLine = "", .record = Record::ExtraBeforeRebooting,
     .prompts = 1, .runOnce = kRerun},
    {.name = "before rebooting from the product key", .commandLine = "-quiet", .keySwitches = "-before_rebooting",
     .prompts = 1, .runOnce = kRerun},
    {.name = "before rebooting ignored", .commandLine = "-before_rebooting -ignore_before_reboot_cmd -quiet",
     .workerRuns = 1},
    {.name = "before rebooting by a standard user", .commandLine = "-before_rebooting", .admin = AdminToken::DenyOnly,
     .exitCode = 13, .boxes = {Failure(13)}},
};

// Call it on a fresh machine: apart from Vista32, the cases set only the version and rely on the
// simulator's default architecture. NT 4 and Windows 95 both report 4.0, so only the platform id
// tells them apart.
void SetWindows(sim::Win32Settings &s, Windows w) {
    switch (w) {
    case Windows::Seven64: s.version = {VER_PLATFORM_WIN32_NT, 6, 1, 7601, "Service Pack 1"}; break;
    case Windows::Xp: s.version = {VER_PLATFORM_WIN32_NT, 5, 1, 2600, "Service Pack 3"}; break;
    case Windows::Vista32:
        s.version = {VER_PLATFORM_WIN32_NT, 6, 0, 6002, "Service Pack 2"};
        s.nativeArchitecture = PROCESSOR_ARCHITECTURE_INTEL;
        break;
    case Windows::Eight: s.version = {VER_PLATFORM_WIN32_NT, 6, 2, 9200, ""}; break;
    case Windows::Nt4: s.version = {VER_PLATFORM_WIN32_NT, 4, 0, 1381, "Service Pack 6"}; break;
    case Windows::W95: s.version = {VER_PLATFORM_WIN32_WINDOWS, 4, 0, 950, ""}; break;
    case Windows::W98: s.version = {VER_PLATFORM_WIN32_WINDOWS, 4, 10, 1998, ""}; break;
    }
}

class RunUninstallerTest : public sim::test::MachineTest {
protected:
    void SetUp() override {
        MachineTest::SetUp();
        // The control ids the simulated dialog is made of. They must be the ones written to the
        // record below, or the flow would address controls the dialog does not have.
        win().Settings().dialogTemplates[IDD_UNINSTALL] = {IDC_UNINSTALL_TEXT, IDC_UNINSTALL_START,
                                                            IDC_UNINSTALL_CANCEL};
        // Writing the re-run entry needs this key to exist; the test of the failed write deletes
        // it.
        machine().Get<sim::Registry>().CreateKey(kRunOnce);
        // A copy, so that a test can change texts and switches without touching the global record
        // that later tests start from. The ids are filled in here because these tests call
        // RunUninstaller directly, while in the program WinMain writes them.
        record_ = TX47ProductRecord;
        record_.DialogId = IDD_UNINSTALL;
        record_.TextControlId = IDC_UNINSTALL_TEXT;
        record_.StartButtonId = IDC_UNINSTALL_START;
        record_.CancelButtonId = IDC_UNINSTALL_CANCEL;
    }
    sim::Win32 &win() { return machine().Get<sim::Win32>(); }
    FakeInstallation &fake() { return machine().Get<FakeInstallation>(); }
    void Apply(Record r) {
        if (r == Record::WithResultTexts) {
            record_.Result10Text = kText10;
            record_.Result12Text = kText12;
            record_.Result13Text = kText13;
            record_.Result14Text = kText14;
        } else if (r == Record::NoFailureText) {
            // Without this text the run falls back to an English message, and to the caption
            // "Uninstall" as well, although the record's own caption is still set.
            record_.FailureText = nullptr;
        } else if (r == Record::ExtraBeforeRebooting) {
            record_.ExtraSwitches = "-before_rebooting";
        }
    }
    // Lists the boxes shown since the machine was made, in order. A second run on the same machine
    // adds to the list and does not replace it.
    std::vector<Box> Boxes() {
        std::vector<Box> out;
        for (const auto &b : win().MessageBoxes()) {
            EXPECT_EQ(b.owner, nullptr);
            out.push_back({b.text, b.caption, b.type});
        }
        return out;
    }
    ProductRecord record_;
};

TEST_F(RunUninstallerTest, Runs) {
    for (const RunCase &run : kRuns) {
        SCOPED_TRACE(run.name);
        // A fresh machine per run.
        TearDown();
        SetUp();
        SetWindows(win().Settings(), run.windows);
        win().SetAdministrator(run.admin);
        // The name comes from the record, so this holds the same mutex the run will ask for.
        if (run.mutex == Mutex::Held) win().HoldMutex(record_.ProductGuid);
        if (run.mutex == Mutex::CannotCreate) win().Settings().mutexCreateError = ERROR_ACCESS_DENIED;
        Apply(run.record);
        // Every box is answered: the scripted answers first, OK for the rest.
        for (size_t i = 0; i < run.boxes.size(); ++i)
            win().AnswerMessageBox(i < run.answers.size() ? run.answers[i] : IDOK);
        if (!run.dialog.empty()) win().ScriptDialog(run.dialog);
        fake().rebootNeeded = run.rebootNeeded;
        fake().workerFails = run.workerFails;
        fake().recordVidPids = run.recordVidPids;
        fake().keySwitches = run.keySwitches;
        fake().compatibleDriver = run.compatibleDriver;
        fake().productDevices = run.productDevices;

        EXPECT_EQ(RunUninstaller(&record_, nullptr, run.commandLine), run.exitCode);
        // Compares number, order and content, so an extra box fails the row as much as a missing
        // one.
        EXPECT_EQ(Boxes(), run.boxes);
        EXPECT_EQ(win().RebootPrompts(), run.prompts);
        EXPECT_EQ(int(win().Shutdowns().size()), run.restarts);
        for (const auto &s : win().Shutdowns()) {
            EXPECT_EQ(s.flags, UINT(EWX_REBOOT | EWX_FORCE));
            EXPECT_TRUE(s.succeeded);  // the privilege was enabled first
        }
        // The value is named after the program's file name, without its directory.
        auto entry = machine().Get<sim::Registry>().GetString(kRunOnce, "TX47Uninstall.exe");
        if (run.runOnce) {
            // An ASSERT leaves the whole test, so a missing entry also skips the rows after this
            // one. It is needed because the next line dereferences the entry.
            ASSERT_TRUE(entry.has_value());
            EXPECT_EQ(sim::Registry::Narrow(*entry), run.runOnce);
        } else {
            EXPECT_FALSE(entry.has_value());
        }
        EXPECT_EQ(fake().workerRuns, run.workerRuns);
        EXPECT_FALSE(win().DialogOpen());
    }
}

// "-before_rebooting" whose RunOnce entry cannot be written reports it
// instead of ending with 0, and prompts for no restart.
TEST_F(RunUninstallerTest, RerunEntryThatCannotBeWrittenIsAFailure) {
    struct Case {
        const char *name;
        bool removeKey;
        std::string ownPath;
    };
    // The second path has 3 + 300 + 4 = 307 characters, more than the 260 of MAX_PATH. The RunOnce
    // key is left in place there, so the path alone causes the failure.
    const Case cases[] = {
        {"RunOnce key missing", true, kOwnPath},
        {"own path too long", false, "C:\\" + std::string(300, 'x') + ".exe"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        if (c.removeKey) machine().Get<sim::Registry>().DeleteKey(kRunOnce);
        win().Settings().modulePath = c.ownPath;
        win().AnswerMessageBox(IDOK);
        // The result is 11, as the box expected below shows.
        EXPECT_EQ(RunUninstaller(&record_, nullptr, "-before_rebooting"), UNINSTALL_RESULT_RERUN_NOT_REGISTERED);
        EXPECT_EQ(Boxes(), std::vector<Box>{Failure(11)});
        EXPECT_EQ(win().RebootPrompts(), 0);
        EXPECT_FALSE(machine().Get<sim::Registry>().GetString(kRunOnce, "TX47Uninstall.exe").has_value());
    }
}

TEST_F(RunUninstallerTest, OverLongCommandLineIsRefused) {
    // 7 + 1100 = 1107 characters. The line is refused as a whole, before its leading -quiet can
    // take effect, so the box appears and needs an answer.
    std::string line = "-quiet " + std::string(1100, 'a');
    win().AnswerMessageBox(IDOK);
    EXPECT_EQ(RunUninstaller(&record_, nullptr, line.c_str()), UNINSTALL_RESULT_BAD_SWITCH);
    EXPECT_EQ(Boxes(), std::vector<Box>{Failure(8)});  // quiet was never read
    record_.ExtraSwitches = "-quiet";
    // Here the command line and the record's switches add up: 1020 characters and the six of
    // -quiet make at least 1026. The refusal is again shown in a box, so a -quiet from the record
    // does not hide it either.
    std::string nearlyFull(1020, 'a');
    win().AnswerMessageBox(IDOK);
    EXPECT_EQ(RunUninstaller(&record_, nullptr, nearlyFull.c_str()), UNINSTALL_RESULT_BAD_SWITCH);
    // Both runs used the same machine, so the first box is still in the list.
    EXPECT_EQ(Boxes(), (std::vector<Box>{Failure(8), Failure(8)}));
}

TEST_F(RunUninstallerTest, DialogShowsTheRecordTextsAndRunsTheWorkerOnStart) {
    win().ScriptDialog({kStart});
    win().AnswerMessageBox(IDOK);
    EXPECT_EQ(RunUninstaller(&record_, nullptr, ""), 0);
    // The order matters. The record's texts are set first, then control 1002 changes to the
    // progress text and both buttons are hidden, so that neither can be pressed during the
    // removal, and the dialog ends last. "Uninstalling..." is what appears when the record gives
    // no progress text.
    const std::vector<std::string> expected = {
        "style: 0x80C00A80",
        std::string("caption: ") + kCaption,
        std::string("text 1002: ") + kDialogText,
        std::string("text 1003: ") + kStartText,
        std::string("text 1004: ") + kCancelText,
        "text 1002: Uninstalling...",
        "show 1003: 0",
        "show 1004: 0",
        "end: 0",
    };
    EXPECT_EQ(win().UiLog(), expected);
    EXPECT_EQ(fake().workerRuns, 1);
    EXPECT_EQ(Boxes(), std::vector<Box>{Success()});
}

TEST_F(RunUninstallerTest, ProgressTextFromTheRecord) {
    record_.ProgressText = "\x83\x41...";
    win().ScriptDialog({kStart});
    win().AnswerMessageBox(IDOK);
    EXPECT_EQ(RunUninstaller(&record_, nullptr, ""), 0);
    // Index 5 follows the style, the caption and the three control texts, as in the list of the
    // test above. The size is asserted first so that a shorter log fails without being read past
    // its end.
    ASSERT_GT(win().UiLog().size(), 5u);
    EXPECT_EQ(win().UiLog()[5], "text 1002: \x83\x41...");
}

// The one test here that goes through WinMain, and so through the global record and not record_.
// The ids it writes stay there for the rest of the process, which does no harm to other tests:
// SetUp() puts the same values in its copy.
TEST_F(RunUninstallerTest, WinMainWritesTheDialogIdsAndRunsTheFlow) {
    win().ScriptDialog({kStart});
    win().AnswerMessageBox(IDOK);
    EXPECT_EQ(WinMain(nullptr, nullptr, const_cast<LPSTR>(""), SW_SHOW), 0);
    EXPECT_EQ(TX47ProductRecord.DialogId, IDD_UNINSTALL);
    EXPECT_EQ(TX47ProductRecord.CancelButtonId, IDC_UNINSTALL_CANCEL);
    EXPECT_EQ(Boxes(), std::vector<Box>{Success()});
}

}  // namespace
