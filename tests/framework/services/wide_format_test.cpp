// The wide formatter: directives, layout, sinks, and the counted-string sink's
// growth, cutting and statuses.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "framework/services/wide_format.h"
#include "km/km.h"
#include "testkit/machine_test.h"

namespace {

using std::u16string;
using Slots = std::vector<VORNUSB_FORMAT_ARG>;

class WideFormatTest : public sim::test::MachineTest {};

constexpr ULONG kStringTag = 0x7A675851;  // "QXgz", the tag a growing string is reallocated with
// Not zero and not part of any expected text, so a slot that still holds it was not written, not
// even with a terminator.
constexpr WCHAR kSentinel = 0xAAAA;

std::string Show(const u16string &s) {
    std::string out;
    for (char16_t c : s) {
        if (c >= 0x20 && c < 0x7F) {
            out += static_cast<char>(c);
        } else {
            char hex[12];
            std::snprintf(hex, sizeof hex, "\\u%04X", static_cast<unsigned>(c));
            out += hex;
        }
    }
    return out;
}

// The list borrows the vector's storage, so the vector must outlive the call that reads the list
// and must not be resized meanwhile.
VORNUSB_FORMAT_ARGS ListOf(const Slots &slots) { return {slots.data(), static_cast<ULONG>(slots.size())}; }

// A string that may grow: starts empty with no buffer, owns what it grows into.
struct PoolString {
    PoolString() = default;
    // The destructor frees the buffer, so a copy would free it a second time.
    PoolString(const PoolString &) = delete;
    ~PoolString() {
        // Buffer stays null when nothing was allocated, for example after a failed first growth.
        if (str.Buffer) ExFreePool(str.Buffer);
    }
    u16string Text() const { return str.Buffer ? u16string(str.Buffer, str.Length / sizeof(WCHAR)) : u16string(); }
    // Reads the slot just past the text, where the terminator belongs. Buffer must not be null, so
    // callers test it first or use it after a successful append.
    WCHAR After() const { return str.Buffer[str.Length / sizeof(WCHAR)]; }
    UNICODE_STRING str{};
};

// A fixed string over caller storage of `capacity` characters, with one
// sentinel character beyond it to catch writes past MaximumLength.
struct FixedString {
    // The initial text must fit in the capacity, because the copy stops there while Length is
    // taken from the full size. Length may equal MaximumLength, which models a string with no room
    // for a terminator.
    explicit FixedString(size_t capacity, const u16string &initial = u"") : storage(capacity + 1, kSentinel) {
        initial.copy(storage.data(), capacity);
        // Points into storage, so storage must not be resized afterwards.
        str.Buffer = storage.data();
        str.Length = static_cast<USHORT>(initial.size() * sizeof(WCHAR));
        str.MaximumLength = static_cast<USHORT>(capacity * sizeof(WCHAR));
    }
    u16string Text() const { return u16string(storage.data(), str.Length / sizeof(WCHAR)); }
    // With the string full the index equals the capacity, which is the extra sentinel slot and
    // therefore still in range.
    WCHAR After() const { return storage[str.Length / sizeof(WCHAR)]; }
    std::vector<WCHAR> storage;
    UNICODE_STRING str{};
};

// A sink that records each offer and takes at most `capacity` characters in
// all, or fails every call.
struct Recorder {
    static LONG Sink(void *context, const WCHAR *text, ULONG count) {
        auto *r = static_cast<Recorder *>(context);
        // The count is recorded before failing or cutting, so offers holds what the formatter
        // sent, not what was kept.
        r->offers.push_back(count);
        if (r->fail) return -1;
        // The text cannot outgrow the capacity, so the subtraction does not wrap as long as
        // capacity is set before the first call. With capacity 20, two offers of 16 take 16 and
        // then 4.
        const size_t take = std::min<size_t>(count, r->capacity - r->text.size());
        r->text.append(text, take);
        return static_cast<LONG>(take);
    }
    LONG Format(const char16_t *format, const Slots &slots = {}) {
        const VORNUSB_FORMAT_ARGS list = ListOf(slots);
        return VORNUSB_FormatToSink(Sink, this, format, &list);
    }
    size_t capacity = SIZE_MAX;
    bool fail = false;
    u16string text;
    std::vector<ULONG> offers;
};

// A wide string stored from an odd address, as %S and %B must accept.
struct UnalignedWide {
    // Bytes are given low byte first, and the caller supplies the two zero bytes that end a
    // string. Storing them from index 1 makes the address odd.
    explicit UnalignedWide(const std::vector<uint8_t> &bytes) : storage(bytes.size() + 1) {
        std::copy(bytes.begin(), bytes.end(), storage.begin() + 1);
    }
    // Meant for directives that read byte by byte; it must not be dereferenced as a WCHAR. It is
    // valid while this object lives.
    const WCHAR *get() const { return reinterpret_cast<const WCHAR *>(storage.data() + 1); }
    std::vector<uint8_t> storage;
};

// A nested list is passed by address, so the pair lives at namespace scope and outlasts the tables
// that point to it.
const VORNUSB_FORMAT_ARG kPairSlots[] = {1, 2};
const VORNUSB_FORMAT_ARGS kPair = VORNUSB_FORMAT_ARGS_OF(kPairSlots);

TEST_F(WideFormatTest, DirectivesProduceTheirText) {
    const UnalignedWide hi({'h', 0, 'i', 0, 0, 0});
    const UnalignedWide e9({0xE9, 0x00, 0, 0});
    // Has no terminator after the last character, so it can be used only with a directive that
    // takes a length.
    const WCHAR withNul[] = {u'a', 0, u'b'};
    // Precision sets the digits first and width then pads the result: %5.3d of 5 becomes 005 and
    // then two spaces plus 005. The # prefix is added even to zero, so %#o of 0 gives 00. Negative
    // narrow characters are sign-extended, which turns the byte E9 into FFE9.
    struct Case {
        const char16_t *format;
        // Slots are taken in order, and a directive may use more than one: * takes one for the
        // number, %b and %B take a pointer and a length, and %: takes a format and a list. The
        // float directives take none, so in %f%u the 7 goes to %u. A null %b still uses up its
        // length, which keeps the 9 for the following %u.
        Slots args;
        // %C changes a plain q to Q but leaves the accented letter as it is. Expected texts with
        // an embedded zero give their length, since otherwise the literal would end at the zero.
        u16string expected;
    } cases[] = {
        // Numbers: flags, width, precision, prefixes.
        {u"%04x", {0x1F}, u"001f"},
        {u"%#X", {255}, u"0XFF"},
        {u"%#x", {0}, u"0x0"},
        {u"%x|%X", {0xDEADBEEFu, 0xDEADBEEFu}, u"deadbeef|DEADBEEF"},
        {u"%5d", {-42}, u"  -42"},
        {u"%-5d|", {-42}, u"-42  |"},
        {u"%05d", {-42}, u"-0042"},
        {u"%+d", {7}, u"+7"},
        {u"% d", {7}, u" 7"},
        {u"%+ d|%+d", {7, -7}, u"+7|-7"},
        {u"%d", {INT32_MIN}, u"-2147483648"},
        {u"%.0d", {0}, u""},
        {u"%d", {0}, u"0"},
        {u"%.3d|%5.3d|%-6.3d|", {5, 5, -5}, u"005|  005|-005  |"},
        {u"%#o|%o|%#o", {8, 8, 0}, u"010|10|00"},
        {u"%u|%u", {0xFFFFFFFFu, -1}, u"4294967295|4294967295"},
        {u"%u|%d", {0x100000005ull, 0x1FFFFFFFFull}, u"5|-1"},  // only the low 32 bits count
        {u"%p|%#p", {reinterpret_cast<void *>(0x12345678ABCDEF01ull), reinterpret_cast<void *>(0xAB)},
         u"abcdef01|0Xab"},
        {u"%#06x|%-#6x|", {0x1F, 0x1F}, u"0x001f|0x1f  |"},
        {u"%08.3x", {0x1F}, u"0000001f"},  // the fill is zeros whatever the precision
        {u"%lu,%lc,%ld,%ls", {9600, u'N', 8, u"1"}, u"9600,N,8,1"},
        {u"%ls_%03u", {u"mdm", 5}, u"mdm_005"},
        // "*" takes width and precision from the list; negative counts as 0.
        {u"%*d|%*d|", {4, 7, -4, 7}, u"   7|7|"},
        {u"%.*d|%.*d|%.*d|%.d", {3, 7, -2, 7, -1, 0, 0}, u"007|7||"},
        // Characters.
        {u"%c%3c", {'A', 'x'}, u"A  x"},
        {u"%c", {static_cast<CHAR>(0xE9)}, u"\xFFE9"},
        {u"%lc|%C|%C", {u'\x00E9', u'q', u'\x00E9'}, u"\x00E9|Q|\x00E9"},
        {u"%ls%c", {u"ab", 0}, u16string(u"ab\0", 3)},
        // Strings, zero-terminated and counted.
        {u"%s|%.3s|%ls|%.2ls", {"abc", "abcdef", u"name", u"name"}, u"abc|abc|name|na"},
        {u"%s", {"caf\xE9"}, u"caf\xFFE9"},
        {u"%6s|%-6s|%06s", {"ab", "ab", "ab"}, u"    ab|ab    |0000ab"},
        {u"%b|%lb|%.1lb", {"abcdef", 4, u"wide", 2, u"wide", 3}, u"abcd|wi|w"},
        {u"%lb", {withNul, 3}, u16string(u"a\0b", 3)},
        {u"%S|%.1S|%B", {hi.get(), hi.get(), hi.get(), 1}, u"hi|h|h"},
        {u"%S", {e9.get()}, u"\x00E9"},
        // Null strings, whole whatever the precision; %b and %B still take their length.
        {u"%s|%ls|%S", {nullptr, nullptr, nullptr}, u"{NULL}|{NULL}|{NULL}"},
        {u"%b%u|%B%u", {nullptr, 5, 9, nullptr, 5, 8}, u"{NULL}9|{NULL}8"},
        {u"%.2s|%8s", {nullptr, nullptr}, u"{NULL}|  {NULL}"},
        // Everything else.
        {u"100%%|%3%", {}, u"100%|  %"},
        {u"%f|%e|%g|%E|%G", {}, u"no floats yet|no floats yet|no floats yet|NO FLOATS YET|NO FLOATS YET"},
        {u"%f%u", {7}, u"no floats yet7"},
        {u"%i%u|%Q|%ly|%4i", {3}, u"%i3|%Q|%y|  %i"},
        {u"[%:] %u", {u"%u-%u", &kPair, 9}, u"[1-2] 9"},
        {u"%9:|", {u"%u-%u", &kPair}, u"1-2|"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(Show(c.format));
        // A new string for each case, because formatting appends to what is already there.
        PoolString s;
        const VORNUSB_FORMAT_ARGS list = ListOf(c.args);
        EXPECT_EQ(VORNUSB_FormatString(&s.str, TRUE, c.format, &list), STATUS_SUCCESS);
        EXPECT_EQ(Show(s.Text()), Show(c.expected));
        // A format without output may leave Buffer null, and After() would then read through it.
        if (s.str.Buffer) {
            EXPECT_EQ(s.After(), 0);
        }
    }
}

TEST_F(WideFormatTest, MalformedFormatsAndMissingArgumentsFail) {
    // Declared before its slots because one of them holds its address; the contents are filled in
    // afterwards. The result is a format that expands itself, which would recurse without end if
    // the depth were not limited.
    VORNUSB_FORMAT_ARGS self;
    const VORNUSB_FORMAT_ARG selfSlots[] = {u"%:", &self};
    self = VORNUSB_FORMAT_ARGS_OF(selfSlots);
    // The formats either end inside a directive or run out of slots part way. %*d with one slot
    // has its width but no value, %b has a pointer but no length, and %: has a format but no list.
    struct Case {
        const char16_t *format;
        Slots args;
    } cases[] = {
        {u"abc%", {}},          {u"%-5", {}},           {u"%l", {}},
        {u"%.*", {3}},          {u"%u", {}},            {u"%*d", {4}},
        {u"%b", {"abc"}},       {u"%u %u", {1}},        {u"%:", {u"%u"}},
        {u"%:", {nullptr, &kPair}},
        {u"%:", {u"%u", nullptr}},  // a null nested list is empty
        {u"%:", {u"%:", &self}},    // nesting is bounded
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(Show(c.format));
        Recorder r;
        EXPECT_EQ(r.Format(c.format, c.args), -1);
    }

    Recorder r;
    // A null list acts as one with no slots: %u fails for want of an argument, while plain text
    // needs none and returns its 5 characters.
    EXPECT_EQ(VORNUSB_FormatToSink(Recorder::Sink, &r, u"%u", nullptr), -1);
    EXPECT_EQ(VORNUSB_FormatToSink(Recorder::Sink, &r, u"plain", nullptr), 5);
    EXPECT_EQ(VORNUSB_FormatToSink(Recorder::Sink, &r, nullptr, nullptr), -1);
    EXPECT_EQ(VORNUSB_FormatToSink(nullptr, &r, u"plain", nullptr), -1);

    PoolString s;
    // Through the string interface a formatting failure is STATUS_UNSUCCESSFUL, whereas a null
    // string or format is reported as an invalid parameter.
    EXPECT_EQ(VORNUSB_FormatStringWith(&s.str, TRUE, u"%u"), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(VORNUSB_FormatStringWith(nullptr, TRUE, u"x"), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(VORNUSB_FormatStringWith(&s.str, TRUE, nullptr), STATUS_INVALID_PARAMETER);
}

TEST_F(WideFormatTest, SinkSeesRunsBlocksFillsAndByteReadCharacters) {
    const std::string narrow130(130, 'n');
    const u16string wide100(100, u'w');
    const UnalignedWide ab({'a', 0, 'b', 0, 0, 0});
    // Offers show how output is split. Narrow text goes in blocks of 64, so 130 characters give
    // 64, 64 and 2, while wide text is sent whole. %40d of 1 needs 39 fill characters, sent as 16,
    // 16 and 7, before its digit. %#.4x of 0xA sends a prefix of 2, three zeros and one digit.
    struct Case {
        const char16_t *format;
        Slots args;
        std::vector<ULONG> offers;
        LONG result;
    } cases[] = {
        // Empty plain runs are offered too.
        {u"%d", {1}, {0, 1, 0}, 1},
        {u"ab%5dcd", {1}, {2, 4, 1, 2}, 9},
        {u"%s", {narrow130.c_str()}, {0, 64, 64, 2, 0}, 130},
        {u"%ls", {wide100.c_str()}, {0, 100, 0}, 100},
        {u"%40d", {1}, {0, 16, 16, 7, 1, 0}, 40},
        {u"%#.4x", {0xA}, {0, 2, 3, 1, 0}, 6},
        {u"%S", {ab.get()}, {0, 1, 1, 0}, 2},
        {u"%:", {u"<%u>", &kPair}, {0, 1, 1, 1, 0}, 3},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(Show(c.format));
        Recorder r;
        EXPECT_EQ(r.Format(c.format, c.args), c.result);
        EXPECT_EQ(r.offers, c.offers);
        // The recorder has no limit here, so the returned total must equal what it kept.
        EXPECT_EQ(r.text.size(), static_cast<size_t>(c.result));
    }
}

TEST_F(WideFormatTest, SinkThatTakesLessCutsTextButFailsRunsAndFills) {
    const UnalignedWide abc({'a', 0, 'b', 0, 'c', 0, 0, 0});
    // The result depends on which piece is cut. Text cut in a directive still returns the count
    // taken, but a plain run or fill that is not taken in full returns -1. So %-10s alone gives 3,
    // and the | after it, with no room left, turns that into -1. In %10ls the fill of 4 comes
    // first and already exceeds the capacity of 3.
    struct Case {
        const char16_t *format;
        Slots args;
        size_t capacity;
        LONG result;
        u16string kept;
    } cases[] = {
        {u"abcdef", {}, 3, -1, u"abc"},
        // Narrow text not taken in full ends the directive: no trailing fill.
        {u"%-10s", {"abcdef"}, 3, 3, u"abc"},
        {u"%-10s|", {"abcdef"}, 3, -1, u"abc"},
        // Wide text is one piece; the fill after it still has to fit.
        {u"%ls", {u"abcdef"}, 3, 3, u"abc"},
        {u"%-10ls", {u"abcdef"}, 3, -1, u"abc"},
        {u"%10ls", {u"abcdef"}, 3, -1, u"   "},
        {u"%S", {abc.get()}, 1, 1, u"a"},
        {u"%#x", {0}, 1, -1, u"0"},  // cut prefix, then the zeros do not fit
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(Show(c.format));
        Recorder r;
        // Must be set before formatting, since the sink works out its remaining room from it.
        r.capacity = c.capacity;
        EXPECT_EQ(r.Format(c.format, c.args), c.result);
        EXPECT_EQ(Show(r.text), Show(c.kept));
    }

    Recorder failing;
    failing.fail = true;
    // Even an empty format offers one empty run, so a failing sink is noticed, and the single
    // offer shows that formatting stopped there.
    EXPECT_EQ(failing.Format(u""), -1);
    EXPECT_EQ(failing.offers.size(), 1u);
}

TEST_F(WideFormatTest, FormatDigitsWritesBackwardsBeforeEnd) {
    // Zero produces no digits at all, so a caller that wants a 0 printed has to add it. Bases
    // outside 2 to 16 also produce none. In base 3, 35 is 27 + 0 + 6 + 2, which gives 1022.
    struct Case {
        ULONG value, base;
        u16string digits;
    } cases[] = {
        {0, 10, u""},
        {255, 16, u"ff"},
        {255, 2, u"11111111"},
        {8, 8, u"10"},
        {35, 3, u"1022"},
        {0xFFFFFFFFu, 10, u"4294967295"},
        {0xFFFFFFFFu, 16, u"ffffffff"},
        {0xFFFFFFFFu, 8, u"37777777777"},
        {0xFFFFFFFFu, 2, u16string(32, u'1')},
        {12, 0, u""},
        {12, 1, u""},
        {12, 17, u""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.value << " base " << c.base);
        std::vector<WCHAR> buffer(40, kSentinel);
        // The longest result is 32 binary digits, so an end at index 36 leaves 4 untouched slots
        // in front of it and 4 behind.
        WCHAR *end = buffer.data() + 36;
        WCHAR *first = VORNUSB_FormatDigits(end, c.value, c.base);
        EXPECT_EQ(Show(u16string(first, end)), Show(c.digits));
        // Counts the slots still untouched: two digits must leave 38 sentinels. A terminator
        // written at end, or a stray write before the first digit, lowers the count.
        EXPECT_EQ(std::count(buffer.begin(), buffer.end(), kSentinel), 40 - (end - first));
    }
}

TEST_F(WideFormatTest, FormatFillSendsBlocksOfSixteen) {
    // A zero or negative count succeeds without calling the sink. With room for 20, the second
    // block of 16 is taken only in part, so the fill fails and the last 8 are not offered.
    struct Case {
        LONG count;
        size_t capacity;
        LONG result;
        std::vector<ULONG> offers;
    } cases[] = {
        {0, SIZE_MAX, 0, {}},
        {-3, SIZE_MAX, 0, {}},
        {40, SIZE_MAX, 40, {16, 16, 8}},
        {40, 20, -1, {16, 16}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.count);
        Recorder r;
        r.capacity = c.capacity;
        EXPECT_EQ(VORNUSB_FormatFill(Recorder::Sink, &r, c.count, u'.'), c.result);
        EXPECT_EQ(r.offers, c.offers);
    }
}

TEST_F(WideFormatTest, StringSinkKeepsRoomForTheTerminator) {
    FixedString f(4);
    VORNUSB_STRING_SINK sink = {&f.str, STATUS_SUCCESS, FALSE};
    // Four characters of storage leave three for text, because one is held back for the
    // terminator.
    EXPECT_EQ(VORNUSB_AppendToStringSink(&sink, u"abcdef", 6), 3);
    // A fixed string that is full returns 0 and keeps its success status, so the caller has to
    // compare counts to notice a cut.
    EXPECT_EQ(VORNUSB_AppendToStringSink(&sink, u"x", 1), 0);
    EXPECT_EQ(f.Text(), u"abc");
    EXPECT_EQ(f.After(), kSentinel);  // the sink only appends; terminating is the caller's
    EXPECT_EQ(sink.Status, STATUS_SUCCESS);

    // Here Length equals MaximumLength, so room minus terminator would be negative. It must count
    // as no room and not wrap to a large value.
    FixedString full(3, u"xyz");
    VORNUSB_STRING_SINK fullSink = {&full.str, STATUS_SUCCESS, FALSE};
    EXPECT_EQ(VORNUSB_AppendToStringSink(&fullSink, u"a", 1), 0);
    EXPECT_EQ(VORNUSB_AppendToStringSink(&fullSink, u"", 0), 0);
    EXPECT_EQ(full.Text(), u"xyz");
}

TEST_F(WideFormatTest, StringSinkGrowsByTheNeedPlusSlackUpToTheLimit) {
    PoolString s;
    // The last field allows the sink to replace the string's buffer with a larger one.
    VORNUSB_STRING_SINK sink = {&s.str, STATUS_SUCCESS, TRUE};
    const u16string ten(10, u'a');
    ASSERT_EQ(VORNUSB_AppendToStringSink(&sink, ten.c_str(), 10), 10);
    EXPECT_EQ(s.str.MaximumLength, (10 + 256) * 2);
    EXPECT_EQ(machine().PoolLedger().LiveBytes(kStringTag), (10u + 256) * 2);

    const u16string more(300, u'b');
    ASSERT_EQ(VORNUSB_AppendToStringSink(&sink, more.c_str(), 300), 300);
    // The new size is the offered 300 plus the 10 already present plus 256 spare, 566 characters
    // or 1132 bytes.
    EXPECT_EQ(s.str.MaximumLength, (300 + 10 + 256) * 2);
    EXPECT_EQ(s.Text(), ten + more);
    EXPECT_EQ(machine().PoolLedger().LiveCount(kStringTag), 1u);  // the old buffer went back

    // A sum over the limit grows to the limit and takes what fits there.
    const u16string huge(32700, u'c');
    // 310 characters are present, and 32700 + 310 + 256 = 33266 exceeds the limit of 32766. One
    // slot stays reserved, so the text may reach 32765 and 32455 of the offered characters are
    // taken.
    EXPECT_EQ(VORNUSB_AppendToStringSink(&sink, huge.c_str(), 32700), 32765 - 310);
    EXPECT_EQ(s.str.MaximumLength, 32766 * 2);
    EXPECT_EQ(sink.Status, STATUS_SUCCESS);

    // At the limit there is nothing to grow into.
    EXPECT_EQ(VORNUSB_AppendToStringSink(&sink, u"d", 1), -1);
    EXPECT_EQ(sink.Status, STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(s.str.Length, 32765 * 2);
}

TEST_F(WideFormatTest, StringSinkKeepsTheOldBufferWhenGrowingFails) {
    PoolString s;
    VORNUSB_STRING_SINK sink = {&s.str, STATUS_SUCCESS, TRUE};
    ASSERT_EQ(VORNUSB_AppendToStringSink(&sink, u"abc", 3), 3);
    WCHAR *old = s.str.Buffer;
    const USHORT oldMax = s.str.MaximumLength;

    // The first append left a buffer of 3 + 256 = 259 characters, so 400 more force an allocation,
    // and that is the one made to fail.
    machine().PoolLedger().FailNth(1);
    const u16string big(400, u'x');
    EXPECT_EQ(VORNUSB_AppendToStringSink(&sink, big.c_str(), 400), -1);
    EXPECT_EQ(sink.Status, STATUS_INSUFFICIENT_RESOURCES);
    // The new buffer has to be obtained before the old one is given up, or a failed growth would
    // lose the text.
    EXPECT_EQ(s.str.Buffer, old);
    EXPECT_EQ(s.str.MaximumLength, oldMax);
    EXPECT_EQ(s.Text().substr(0, 3), u"abc");
    EXPECT_EQ(machine().PoolLedger().LiveCount(kStringTag), 1u);
}

// Success means every character offered was taken, counted from the length
// on entry; a cut never passes as whole.
TEST_F(WideFormatTest, FixedStringStatusSaysWhetherTheTextIsWhole) {
    const u16string twelve = u"abcdefghijkl";
    // Which piece was cut decides the status. Plain text that does not fit makes the formatter
    // fail, giving STATUS_UNSUCCESSFUL and no terminator. A cut directive ends normally and gives
    // STATUS_BUFFER_OVERFLOW with a terminator, if there is room for one. For the append cut, 8 of
    // 9 usable characters are taken, so just the 1 of 123 goes in.
    struct Case {
        const char *what;
        size_t capacity;
        u16string initial;
        const char16_t *format;
        Slots args;
        NTSTATUS status;
        u16string kept;
        // False also for a string full on entry: even a success there leaves the text without a
        // terminator.
        bool terminated;
    } cases[] = {
        {"plain text too long", 10, u"", u"abcdefghijkl", {}, STATUS_UNSUCCESSFUL, u"abcdefghi", false},
        {"wide text cut", 10, u"", u"%ls", {twelve.c_str()}, STATUS_BUFFER_OVERFLOW, u"abcdefghi", true},
        {"narrow text cut", 10, u"", u"%s", {"abcdefghijkl"}, STATUS_BUFFER_OVERFLOW, u"abcdefghi", true},
        {"exact fit", 10, u"", u"%ls", {u"abcdefghi"}, STATUS_SUCCESS, u"abcdefghi", true},
        {"append fits", 10, u"ab", u"%u", {1234567}, STATUS_SUCCESS, u"ab1234567", true},
        {"append cut", 10, u"abcdefgh", u"%u", {123}, STATUS_BUFFER_OVERFLOW, u"abcdefgh1", true},
        {"full on entry, nothing to add", 3, u"xyz", u"", {}, STATUS_SUCCESS, u"xyz", false},
        {"full on entry, directive", 3, u"xyz", u"%ls", {u"a"}, STATUS_BUFFER_OVERFLOW, u"xyz", false},
        {"full on entry, plain text", 3, u"xyz", u"a", {}, STATUS_UNSUCCESSFUL, u"xyz", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        FixedString f(c.capacity, c.initial);
        const VORNUSB_FORMAT_ARGS list = ListOf(c.args);
        EXPECT_EQ(VORNUSB_FormatString(&f.str, FALSE, c.format, &list), c.status);
        EXPECT_EQ(Show(f.Text()), Show(c.kept));
        EXPECT_EQ(f.str.MaximumLength, c.capacity * 2);
        // For a full string this reads the sentinel beyond the capacity, so it also shows that no
        // terminator was written past MaximumLength.
        EXPECT_EQ(f.After(), c.terminated ? 0 : kSentinel);
    }
    // With growing not allowed, formatting must not touch the pool at all.
    EXPECT_EQ(machine().PoolLedger().Allocations(), 0u);
}

TEST_F(WideFormatTest, GrowableStringAppendsAtItsEnd) {
    PoolString s;
    ASSERT_EQ(VORNUSB_FormatStringWith(&s.str, TRUE, u"\\Device\\"), STATUS_SUCCESS);
    // Starts at Length, so it overwrites the terminator left by the first call.
    ASSERT_EQ(VORNUSB_FormatStringWith(&s.str, TRUE, u"%ls%u", u"tx47bus", 3u), STATUS_SUCCESS);
    EXPECT_EQ(s.Text(), u"\\Device\\tx47bus3");
    EXPECT_EQ(s.After(), 0);

    // Growing in the middle of an append keeps what was there.
    const u16string long300(300, u'z');
    // The first call made room for 8 + 256 = 264 characters. The 16 present, the dash and 300 more
    // need 317, so the buffer is replaced after the dash has been added.
    ASSERT_EQ(VORNUSB_FormatStringWith(&s.str, TRUE, u"-%ls", long300.c_str()), STATUS_SUCCESS);
    EXPECT_EQ(s.Text(), u"\\Device\\tx47bus3-" + long300);
    EXPECT_EQ(s.After(), 0);
    EXPECT_EQ(machine().PoolLedger().LiveCount(kStringTag), 1u);
}

TEST_F(WideFormatTest, GrowableStringStopsAtItsLimit) {
    const u16string huge(40000, u'h');
    PoolString s;
    // A growable string stopped by the size limit reports STATUS_BUFFER_TOO_SMALL even though the
    // part that fitted is kept and terminated.
    EXPECT_EQ(VORNUSB_FormatStringWith(&s.str, TRUE, u"%ls", huge.c_str()), STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(s.str.Length, 32765 * 2);
    EXPECT_EQ(s.str.MaximumLength, 32766 * 2);
    EXPECT_EQ(s.After(), 0);

    // With the string at its limit, even one more character must be refused and the length left
    // alone.
    EXPECT_EQ(VORNUSB_FormatStringWith(&s.str, TRUE, u"x"), STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(s.str.Length, 32765 * 2);
}

TEST_F(WideFormatTest, GrowthFailureReportsInsufficientResources) {
    PoolString empty;
    machine().PoolLedger().FailNth(1);
    EXPECT_EQ(VORNUSB_FormatStringWith(&empty.str, TRUE, u"%u", 5u), STATUS_INSUFFICIENT_RESOURCES);
    // The string is still without a buffer, so its destructor has nothing to free.
    EXPECT_EQ(empty.str.Buffer, nullptr);
    EXPECT_EQ(empty.str.Length, 0);

    PoolString s;
    ASSERT_EQ(VORNUSB_FormatStringWith(&s.str, TRUE, u"abc"), STATUS_SUCCESS);
    WCHAR *old = s.str.Buffer;
    machine().PoolLedger().FailNth(1);
    const u16string big(400, u'x');
    EXPECT_EQ(VORNUSB_FormatStringWith(&s.str, TRUE, u"%ls", big.c_str()), STATUS_INSUFFICIENT_RESOURCES);
    // The caller keeps its old buffer and text after the failure and remains responsible for
    // freeing it.
    EXPECT_EQ(s.str.Buffer, old);
    EXPECT_EQ(s.Text().substr(0, 3), u"abc");
    // Confirms that both armed failures were really hit, so neither status came from another
    // cause.
    EXPECT_EQ(machine().PoolLedger().InjectedFailures(), 2u);
}

TEST_F(WideFormatTest, CallSiteFormsBuildTheSameList) {
    // One array mixes a wide string, a number, a nested list and a format, each converted to a
    // slot of the same size.
    const VORNUSB_FORMAT_ARG slots[] = {u"mdm", 7u, &kPair, u"(%u,%u)"};
    const VORNUSB_FORMAT_ARGS args = VORNUSB_FORMAT_ARGS_OF(slots);
    static_assert(sizeof(slots) == 4 * 8, "one slot per argument");
    EXPECT_EQ(args.Count, 4u);

    PoolString a;
    // Only the first two slots are used. Slots left over are not an error.
    EXPECT_EQ(VORNUSB_FormatString(&a.str, TRUE, u"%ls%02u", &args), STATUS_SUCCESS);
    PoolString b;
    // The same values are given directly in the call. For %: the format comes before its list, so
    // the last two are in the opposite order to the array above.
    EXPECT_EQ(VORNUSB_FormatStringWith(&b.str, TRUE, u"%ls%02u%:", u"mdm", 7u, u"(%u,%u)", &kPair),
              STATUS_SUCCESS);
    EXPECT_EQ(a.Text(), u"mdm07");
    EXPECT_EQ(b.Text(), u"mdm07(1,2)");
}

}  // namespace
