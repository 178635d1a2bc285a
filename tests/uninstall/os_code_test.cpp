// The uninstaller's Windows-version code over version tuples and the
// native architecture, and the version words that name sets of codes.
#include <gtest/gtest.h>

#include "testkit/machine_test.h"
#include "uninstall/main/uninstall_context.h"
#include "win32/win32.h"

namespace {

struct OsCase {
    const char *name;
    DWORD platform, major, minor, build;
    const char *csd;
    WORD architecture;
    INT code;
};

const WORD kX86 = PROCESSOR_ARCHITECTURE_INTEL, kX64 = PROCESSOR_ARCHITECTURE_AMD64,
           kIa64 = PROCESSOR_ARCHITECTURE_IA64, kArm = 5;
const DWORD k9x = VER_PLATFORM_WIN32_WINDOWS, kNt = VER_PLATFORM_WIN32_NT;

const OsCase kOsCases[] = {
    {"Win32s", VER_PLATFORM_WIN32s, 3, 10, 0, "", kX86, 0},
    {"95", k9x, 4, 0, 950, "", kX86, 1},
    {"95 OSR2", k9x, 4, 0, 1111, " B", kX86, 2},
    {"95 OSR2.5", k9x, 4, 0, 1212, " C", kX86, 2},
    {"98", k9x, 4, 10, 1998, "", kX86, 3},
    {"98 SE", k9x, 4, 10, 2222, " A", kX86, 4},
    {"4.10 build 3000", k9x, 4, 10, 0x040A0BB8, "", kX86, 5},
    {"Me", k9x, 4, 90, 3000, "", kX86, 5},
    {"9x 4.20", k9x, 4, 20, 0, "", kX86, 0},
    {"9x 5.0", k9x, 5, 0, 0, "", kX86, 0},
    {"NT 3.51", kNt, 3, 51, 1057, "", kX86, 6},
    {"NT 4", kNt, 4, 0, 1381, "Service Pack 6", kX86, 6},
    {"2000", kNt, 5, 0, 2195, "", kX86, 7},
    {"XP", kNt, 5, 1, 2600, "Service Pack 3", kX86, 8},
    {"2003 x86", kNt, 5, 2, 3790, "", kX86, 9},
    {"2003 x64", kNt, 5, 2, 3790, "", kX64, 10},
    {"2003 IA-64", kNt, 5, 2, 3790, "", kIa64, 11},
    {"2003 other", kNt, 5, 2, 3790, "", kArm, 0},
    {"NT 5.3", kNt, 5, 3, 0, "", kX86, 0},
    {"Vista x86", kNt, 6, 0, 6002, "", kX86, 12},
    {"Vista x64", kNt, 6, 0, 6002, "", kX64, 13},
    {"Vista IA-64", kNt, 6, 0, 6002, "", kIa64, 14},
    {"7 x86", kNt, 6, 1, 7601, "", kX86, 15},
    {"7 x64", kNt, 6, 1, 7601, "", kX64, 16},
    {"7 IA-64", kNt, 6, 1, 7601, "", kIa64, 17},
    {"8 and later without a manifest entry", kNt, 6, 2, 9200, "", kX64, 0},
    {"NT 6.3", kNt, 6, 3, 9600, "", kX64, 0},
    {"NT 7", kNt, 7, 0, 0, "", kX64, 18},
    {"10", kNt, 10, 0, 19045, "", kX64, 18},
};

class OsCodeTest : public sim::test::MachineTest {
protected:
    sim::Win32 &win() { return machine().Get<sim::Win32>(); }
};

TEST_F(OsCodeTest, VersionTuples) {
    for (const auto &c : kOsCases) {
        SCOPED_TRACE(c.name);
        win().Settings().version = {c.platform, c.major, c.minor, c.build, c.csd};
        win().Settings().nativeArchitecture = c.architecture;
        EXPECT_EQ(DetectOsCode(), c.code);
    }
}

// Where the native architecture cannot be read it counts as unknown, which
// only matters for NT 5.2 and 6.x.
TEST_F(OsCodeTest, ArchitectureUnknownWhenItsLookupFails) {
    struct Case {
        const char *name;
        void (*apply)(sim::Win32Settings &);
    };
    const Case cases[] = {
        {"no GetNativeSystemInfo", [](sim::Win32Settings &s) { s.hasGetNativeSystemInfo = false; }},
        {"no kernel32.dll", [](sim::Win32Settings &s) { s.kernel32Loadable = false; }},
        {"no system directory", [](sim::Win32Settings &s) { s.systemDirectory.clear(); }},
        {"version information fails", [](sim::Win32Settings &s) { s.versionFails = true; }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        win().Settings() = sim::Win32Settings();
        win().SetAdministrator(sim::AdminToken::Enabled);
        win().Settings().version = {kNt, 6, 1, 7601, ""};
        c.apply(win().Settings());
        EXPECT_EQ(DetectOsCode(), 0);
        win().Settings().version = {kNt, 5, 1, 2600, ""};
        EXPECT_EQ(DetectOsCode(), win().Settings().versionFails ? 0 : 8);
    }
}

TEST(VersionWordTest, WordsAndTheCodesTheyName) {
    struct Case {
        const char *text;
        std::vector<INT> codes;  // the codes it names; empty: no version word
        size_t consumed;
    };
    const Case cases[] = {
        {"win98vers", {3, 4}, 9},   {"win98se", {4}, 7},       {"win98", {3}, 5},
        {"WinMe", {5}, 5},          {"winver4", {3, 4, 5}, 7}, {"win2k", {7}, 5},
        {"winxp-quiet", {8}, 5},    {"winserv2003", {9}, 11},  {"winvista", {12, 13, 14}, 8},
        {"win7", {15, 16, 17}, 4},  {"win9", {}, 0},           {"windows", {}, 0},
        {"winver5", {7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17}, 7},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        for (INT code = 0; code <= 18; ++code) {
            BOOL matched = 2;
            LPCSTR after = MatchWindowsVersionWord(c.text, code, &matched);
            EXPECT_EQ(size_t(after - c.text), c.consumed);
            bool expected = std::find(c.codes.begin(), c.codes.end(), code) != c.codes.end();
            EXPECT_EQ(matched != 0, expected) << "code " << code;
        }
    }
}

}  // namespace
