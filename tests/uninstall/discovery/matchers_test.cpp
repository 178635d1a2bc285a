// The hardware-ID matcher, the VID/PID entry reading and the GUID text
// parser, case by case.
#include <gtest/gtest.h>

#include <cstring>

#include "discovery_fixture.h"

namespace uninstall_test {
namespace {

class MatchersTest : public DiscoveryTest {
protected:
    // Builds both lists for a single call and frees them again, so no case sees another's entries.
    // A null list stands for an empty one, which is what a case with {} passes.
    bool Match(const char *id, std::vector<const char *> vidPids, std::vector<const char *> ids) {
        UninstallListNode *v = nullptr, *i = nullptr;
        for (auto *e : vidPids) AddListText(&v, e);
        for (auto *e : ids) AddListText(&i, e);
        bool matched = MatchHardwareId(id, v, i) != FALSE;
        FreeList(&v);
        FreeList(&i);
        return matched;
    }
};

// A VID/PID entry is compared as whole tokens: "12ab/5678" needs both VID_12AB and PID_5678 in the
// ID, while "1234" accepts any product of that vendor. An entry of the ID list is a substring
// searched without regard to case. One hit in either list is enough.
TEST_F(MatchersTest, HardwareIdMatch) {
    struct Case {
        const char *name;
        const char *id;
        std::vector<const char *> vidPids, ids;
        bool matched;
    };
    // The malformed entries are paired with IDs in which a plain text search would find them:
    // "123" is the start of VID_1234 and "1234/567" the start of VID_1234 with PID_5678. A token
    // may end at '&', at a backslash or at the end of the ID, but not before a further digit, as
    // in VID_12345.
    const Case cases[] = {
        {"vendor and product, any case", "USB\\VID_12AB&PID_5678&MI_02", {"12ab/5678"}, {}, true},
        {"upper-case entry", "usb\\vid_12ab&pid_5678", {"12AB/5678"}, {}, true},
        {"other product", "USB\\VID_1234&PID_9999", {"1234/5678"}, {}, false},
        {"vendor-only entry", "USB\\VID_1234&PID_9999", {"1234"}, {}, true},
        {"0000 is vendor 0000", "USB\\VID_0000&PID_0042&REV_0001", {"0000"}, {}, true},
        {"0000 is no other vendor", "USB\\VID_0BDA&PID_0042", {"0000"}, {}, false},
        {"ID substring", "TX47BUS\\tx47CR_MODEM&MI_00", {}, {"tx47cr"}, true},
        {"either list", "ROOT\\TX47CR", {"1234/5678"}, {"tx47CR"}, true},
        {"both lists empty", "USB\\VID_1234&PID_5678", {}, {}, false},
        // Entries that would widen the match are not read at all.
        {"empty entry", "USB\\VID_1234&PID_5678", {""}, {}, false},
        {"entry with a slash and no product", "USB\\VID_1234&PID_5678", {"1234/"}, {}, false},
        {"short product", "USB\\VID_1234&PID_5678", {"1234/567"}, {}, false},
        {"short vendor", "USB\\VID_1234&PID_5678", {"123"}, {}, false},
        {"long product", "USB\\VID_1234&PID_56789", {"1234/56789"}, {}, false},
        {"not hex", "USB\\VID_12G4&PID_5678", {"12g4/5678"}, {}, false},
        {"empty ID substring", "USB\\VID_1234&PID_5678", {}, {""}, false},
        // Tokens stand whole in the ID.
        {"vendor is a prefix of a longer vendor", "USB\\VID_12345&PID_5678", {"1234"}, {}, false},
        {"product is a prefix of a longer product", "USB\\VID_1234&PID_56789", {"1234/5678"}, {}, false},
        {"vendor inside another word", "USB\\XVID_1234&PID_5678", {"1234"}, {}, false},
        {"vendor at the end", "USB\\VID_1234", {"1234"}, {}, true},
        {"token before a backslash", "USB\\VID_1234&PID_5678\\6&1234", {"1234/5678"}, {}, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Match(c.id, c.vidPids, c.ids), c.matched);
    }
}

// Two lengths are accepted: four hex digits, or nine characters with '/' in the middle. The digits
// are read as hex, so "12aB" gives 0x12AB, and a vendor-only entry reports product 0 with
// hasProduct false.
TEST_F(MatchersTest, VidPidEntries) {
    struct Case {
        const char *entry;
        bool valid;
        DWORD vendor = 0, product = 0;
        bool hasProduct = false;
    };
    const Case cases[] = {
        {"0000", true, 0, 0, false},
        {"12aB", true, 0x12AB, 0, false},
        {"1234/5678", true, 0x1234, 0x5678, true},
        {"", false},
        {"1234/", false},
        {"1/2", false},
        {"123", false},
        {"12345", false},
        {"1234-5678", false},
        {"1234/567", false},
        {"1234/5678x", false},
        {"x234/5678", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.entry);
        // The outputs start at values that "0000" must overwrite: 99 has to become 0 and TRUE has
        // to become FALSE. A parser that left the product fields untouched for a vendor-only entry
        // would fail here.
        DWORD vendor = 99, product = 99;
        BOOL hasProduct = TRUE;
        ASSERT_EQ(ParseVidPidEntry(c.entry, &vendor, &product, &hasProduct) != FALSE, c.valid);
        // A refused entry promises nothing about the outputs, so they are not compared.
        if (!c.valid) continue;
        EXPECT_EQ(vendor, c.vendor);
        EXPECT_EQ(product, c.product);
        EXPECT_EQ(hasProduct != FALSE, c.hasProduct);
    }
}

// The accepted form is 38 characters: two braces, four dashes and 32 hex digits grouped
// 8-4-4-4-12, in either case. Some refused texts keep that length and break one position, such as
// a dash moved by one digit or a space in place of the last digit, so a length check alone is not
// enough.
TEST_F(MatchersTest, GuidText) {
    // The first three groups are numbers, while the last two fill the byte array in reading order,
    // from 0x9B to 0x35.
    const GUID product = {0x5D3A9F14, 0x7C2B, 0x4e81, {0x9B, 0x6D, 0x0A, 0x4F, 0x2C, 0x8E, 0x71, 0x35}};
    struct Case {
        const char *text;
        bool valid;
    };
    const Case cases[] = {
        {"{5D3A9F14-7C2B-4e81-9B6D-0A4F2C8E7135}", true},
        {"{5d3a9f14-7c2b-4E81-9b6d-0a4f2c8e7135}", true},
        {"5D3A9F14-7C2B-4e81-9B6D-0A4F2C8E7135", false},
        {"{5D3A9F14-7C2B-4e81-9B6D-0A4F2C8E7135", false},
        {"{5D3A9F14-7C2B-4e81-9B6D-0A4F2C8E71350}", false},
        {"{5D3A9F14-7C2B-4e81-9B6D-0A4F2C8E713}", false},
        {"{5D3A9F14:7C2B-4e81-9B6D-0A4F2C8E7135}", false},
        {"{5D3A9F14-7C2B-4e81-9B6D0-A4F2C8E7135}", false},
        {"{5D3A9F1G-7C2B-4e81-9B6D-0A4F2C8E7135}", false},
        {"{5D3A9F14-7C2B-4e81-9B6D-0A4F2C8E713 }", false},
        {"", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        GUID g{};
        ASSERT_EQ(ParseGuidText(c.text, &g) != FALSE, c.valid);
        if (c.valid) {
            // A GUID has no padding between its fields, so comparing the raw bytes compares the
            // whole value.
            EXPECT_EQ(memcmp(&g, &product, sizeof g), 0);
        }
    }
    // Null text is refused like malformed text, not read.
    GUID out{};
    EXPECT_FALSE(ParseGuidText(nullptr, &out));
}

}  // namespace
}  // namespace uninstall_test
