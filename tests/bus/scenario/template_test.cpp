// The template expander over a small keyword table, and the descriptor
// checksum's vectors.
#include <gtest/gtest.h>

#include <string>

#include "bus/bus.h"
#include "testkit/machine_test.h"

namespace {

// Widens byte by byte up to the first NUL, one UTF-16 unit per char, so it suits ASCII text only.
std::u16string W(const char *s) { return std::u16string(s, s + std::char_traits<char>::length(s)); }

// Both lengths are in bytes, so "VID" gives 6. The buffer is borrowed from s, which must outlive
// the result.
UNICODE_STRING Counted(const std::u16string &s) {
    return {USHORT(s.size() * 2), USHORT(s.size() * 2), const_cast<WCHAR *>(s.c_str())};
}

class ExpandTest : public sim::test::MachineTest {
protected:
    const std::u16string names[VORNBUS_KEYWORD_COUNT] = {u"VID", u"PID", u"REV",  u"OS",   u"IFC",
                                                         u"CLASS", u"SUBCLASS", u"PROT", u"LINK", u"MODE"};
    const std::u16string values[VORNBUS_KEYWORD_COUNT] = {u"0abc", u"1234", u"0100", u"NT", u"02",
                                                          u"02",   u"0a",   u"00",   u"00", u"01"};
    // Refilled by each Expand; its entries point into names and values, which live as long as the
    // fixture.
    VORNBUS_ID_KEYWORD table[VORNBUS_KEYWORD_COUNT];

    // The expansion (Length characters, NULs included), or the failure.
    NTSTATUS Expand(const WCHAR *text, ULONG active, std::u16string *out) {
        for (ULONG k = 0; k < VORNBUS_KEYWORD_COUNT; ++k) table[k] = {Counted(names[k]), Counted(values[k])};
        VORNBUS_KEYWORD_TABLE keywords = {table, active};
        // Starting with no buffer means that a non-null one afterwards came from the expander, and
        // this helper then has to free it. When there is none, *out keeps what it held.
        UNICODE_STRING target = {0, 0, nullptr};
        VORNUSB_STRING_SINK sink = {&target, STATUS_SUCCESS, TRUE};
        NTSTATUS status = VORNBUS_ExpandTemplate(&target, &keywords, text, &sink);
        if (target.Buffer != nullptr) {
            // Length counts bytes, hence the halving. Passing an explicit count keeps embedded
            // NULs, where assigning from the pointer alone would stop at the first.
            out->assign(target.Buffer, target.Length / 2);
            // Terminated after its Length.
            EXPECT_EQ(target.Buffer[target.Length / 2], 0);
            ExFreePool(target.Buffer);
        }
        return status;
    }
};

struct ExpandCase {
    const char *name;
    const char *text;
    // How many leading table entries count as known: 8 stops before LINK at index 8, and 10 takes
    // in LINK and MODE.
    ULONG active;
    NTSTATUS status;
    std::u16string expansion;
};

class ExpandTable : public ExpandTest, public ::testing::WithParamInterface<ExpandCase> {};

TEST_P(ExpandTable, Expands) {
    const ExpandCase &c = GetParam();
    const std::u16string text = W(c.text);
    std::u16string out;
    EXPECT_EQ(Expand(text.c_str(), c.active, &out), c.status);
    if (NT_SUCCESS(c.status)) {
        EXPECT_EQ(out, c.expansion);
    }
}

// In EntryEndsGiveNul each "$," turns into one NUL, so "a$,b$,$," gives a, NUL, b, NUL, NUL: five
// units. The expected string needs its explicit 5, or it would end after the "a". "$VIDx" fails
// because the name runs on through the x, while the braces in "${VID}x" end it.
INSTANTIATE_TEST_SUITE_P(
    Cases, ExpandTable,
    ::testing::Values(ExpandCase{"Plain", "USB\\Vid_$VID&Pid_$PID", 8, STATUS_SUCCESS, u"USB\\Vid_0abc&Pid_1234"},
                      ExpandCase{"DoubledDollar", "a$$b", 8, STATUS_SUCCESS, u"a$b"},
                      ExpandCase{"Braces", "${VID}x", 8, STATUS_SUCCESS, u"0abcx"},
                      ExpandCase{"RunNamesVIDx", "$VIDx", 8, STATUS_UNSUCCESSFUL, u""},
                      ExpandCase{"UnclosedBrace", "${VID", 8, STATUS_UNSUCCESSFUL, u""},
                      ExpandCase{"EmptyBraces", "${}", 8, STATUS_UNSUCCESSFUL, u""},
                      ExpandCase{"OtherCharInBraces", "${V-D}", 8, STATUS_UNSUCCESSFUL, u""},
                      ExpandCase{"LoneDollarAtEnd", "abc$", 8, STATUS_UNSUCCESSFUL, u""},
                      ExpandCase{"DollarThenPunctuation", "$-", 8, STATUS_UNSUCCESSFUL, u""},
                      ExpandCase{"CaseSensitive", "$vid", 8, STATUS_UNSUCCESSFUL, u""},
                      ExpandCase{"EntryEndsGiveNul", "a$,b$,$,", 8, STATUS_SUCCESS, std::u16string(u"a\0b\0\0", 5)},
                      ExpandCase{"LinkInactive", "$LINK", 8, STATUS_UNSUCCESSFUL, u""},
                      ExpandCase{"LinkActive", "$LINK&$MODE", 10, STATUS_SUCCESS, u"00&01"},
                      ExpandCase{"Empty", "", 8, STATUS_UNSUCCESSFUL, u""}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(ExpandTest, NullTemplateIsInvalid) {
    std::u16string out;
    EXPECT_EQ(Expand(nullptr, 8, &out), STATUS_INVALID_PARAMETER);
}

TEST(DescriptorHash, Vectors) {
    // Character arrays rather than string literals, so that sizeof gives 9 and 3 with no
    // terminator hashed.
    const UCHAR digits[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
    const UCHAR letters[] = {'a', 'b', 'c'};
    EXPECT_EQ(VORNBUS_DescriptorHash(digits, sizeof digits, 0), 0x593C);
    EXPECT_EQ(VORNBUS_DescriptorHash(letters, sizeof letters, 0), 0x9738);
    // Chained: the second run starts where the first ended.
    EXPECT_EQ(VORNBUS_DescriptorHash(digits + 4, 5, VORNBUS_DescriptorHash(digits, 4, 0)), 0x593C);
    // With zero bytes to read, the starting value comes back unchanged.
    EXPECT_EQ(VORNBUS_DescriptorHash(digits, 0, 0x1234), 0x1234);
}

}  // namespace
