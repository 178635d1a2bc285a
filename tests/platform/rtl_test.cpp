// Run-time library: counted strings, memory comparison, linked lists.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "km/km.h"
#include "testkit/machine_test.h"

namespace {

using std::u16string;

class RtlStringTest : public sim::test::MachineTest {};
class RtlListTest : public sim::test::MachineTest {};
class RtlIrqlTest : public sim::test::MachineTest {};

constexpr WCHAR kSentinel = 0xAAAA;

// A counted string over caller-owned storage of `capacityChars` characters,
// filled with a sentinel so writes past what a routine may touch show up.
// One extra character beyond the capacity catches writes past MaximumLength.
struct Buffer {
    explicit Buffer(size_t capacityChars, const u16string &initial = u"")
        : storage(capacityChars + 1, kSentinel) {
        const size_t n = initial.copy(storage.data(), capacityChars);
        str.Buffer = storage.data();
        str.Length = static_cast<USHORT>(n * sizeof(WCHAR));
        str.MaximumLength = static_cast<USHORT>(capacityChars * sizeof(WCHAR));
    }
    u16string Text() const { return u16string(storage.data(), str.Length / sizeof(WCHAR)); }
    // The character just after the counted text: a terminator or untouched.
    WCHAR After() const { return storage[str.Length / sizeof(WCHAR)]; }

    std::vector<WCHAR> storage;
    UNICODE_STRING str{};
};

// A read-only counted view of `text`, whose storage need not be terminated.
UNICODE_STRING View(const u16string &text) {
    UNICODE_STRING s;
    s.Buffer = const_cast<PWSTR>(text.data());
    s.Length = static_cast<USHORT>(text.size() * sizeof(WCHAR));
    s.MaximumLength = s.Length;
    return s;
}
// A view of a temporary would dangle.
UNICODE_STRING View(u16string &&) = delete;

std::string Narrow(const u16string &s) {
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

int Sign(LONG v) { return v < 0 ? -1 : (v > 0 ? 1 : 0); }

TEST_F(RtlStringTest, InitUnicodeStringCountsBytesAndCapsLongSources) {
    UNICODE_STRING s;
    RtlInitUnicodeString(&s, nullptr);
    EXPECT_EQ(s.Length, 0);
    EXPECT_EQ(s.MaximumLength, 0);
    EXPECT_EQ(s.Buffer, nullptr);

    struct Case {
        size_t chars;
        USHORT length, maximum;
    } cases[] = {
        {0, 0, 2},
        {3, 6, 8},
        {0x7FFD, 0xFFFA, 0xFFFC},  // longest that is not capped
        {0x7FFE, 0xFFFC, 0xFFFE},
        {0x7FFF, 0xFFFC, 0xFFFE},  // would need MaximumLength 0x10000
        {0x20000, 0xFFFC, 0xFFFE},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.chars);
        u16string src(c.chars, u'x');
        RtlInitUnicodeString(&s, src.c_str());
        EXPECT_EQ(s.Buffer, src.c_str());
        EXPECT_EQ(s.Length, c.length);
        EXPECT_EQ(s.MaximumLength, c.maximum);
    }
}

TEST_F(RtlStringTest, InitAnsiStringCountsBytesAndCapsLongSources) {
    ANSI_STRING s;
    RtlInitAnsiString(&s, nullptr);
    EXPECT_EQ(s.Length, 0);
    EXPECT_EQ(s.MaximumLength, 0);
    EXPECT_EQ(s.Buffer, nullptr);

    struct Case {
        size_t chars;
        USHORT length, maximum;
    } cases[] = {
        {0, 0, 1},
        {3, 3, 4},
        {0xFFFE, 0xFFFE, 0xFFFF},
        {0xFFFF, 0xFFFE, 0xFFFF},
        {0x30000, 0xFFFE, 0xFFFF},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.chars);
        std::string src(c.chars, 'x');
        RtlInitAnsiString(&s, src.c_str());
        EXPECT_EQ(s.Buffer, src.c_str());
        EXPECT_EQ(s.Length, c.length);
        EXPECT_EQ(s.MaximumLength, c.maximum);
    }
}

TEST_F(RtlStringTest, CompareMemoryReturnsLengthOfMatchingPrefix) {
    const UCHAR a[] = {1, 2, 3, 4, 5};
    struct Case {
        std::vector<UCHAR> b;
        SIZE_T length, expected;
    } cases[] = {
        {{1, 2, 3, 4, 5}, 5, 5},
        {{9, 2, 3, 4, 5}, 5, 0},
        {{1, 2, 3, 9, 5}, 5, 3},
        {{1, 2, 3, 9, 5}, 3, 3},  // difference beyond Length is not seen
        {{1, 2, 3, 4, 9}, 5, 4},
        {{9, 9, 9, 9, 9}, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(::testing::Message() << "length " << c.length << " expected " << c.expected);
        EXPECT_EQ(RtlCompareMemory(a, c.b.data(), c.length), c.expected);
    }
}

TEST_F(RtlStringTest, CopyUnicodeStringTruncatesToDestinationAndTerminatesWhenRoom) {
    struct Case {
        u16string src;
        size_t capacity;
        u16string expected;
        bool terminated;
    } cases[] = {
        {u"abc", 8, u"abc", true},
        {u"abc", 4, u"abc", true},
        {u"abc", 3, u"abc", false},  // exact fit: no room for a terminator
        {u"abcdef", 4, u"abcd", false},
        {u"", 4, u"", true},
        {u"abc", 0, u"", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(::testing::Message() << Narrow(c.src) << " into " << c.capacity);
        Buffer dst(c.capacity, u"zz");
        UNICODE_STRING src = View(c.src);
        RtlCopyUnicodeString(&dst.str, &src);
        EXPECT_EQ(dst.Text(), c.expected);
        EXPECT_EQ(dst.After(), c.terminated ? UNICODE_NULL : kSentinel);
        EXPECT_EQ(dst.str.MaximumLength, c.capacity * sizeof(WCHAR));
        EXPECT_EQ(dst.str.Buffer, dst.storage.data());
    }
}

TEST_F(RtlStringTest, CopyUnicodeStringFromNullEmptiesDestination) {
    Buffer dst(8, u"abc");
    RtlCopyUnicodeString(&dst.str, nullptr);
    EXPECT_EQ(dst.str.Length, 0);
    EXPECT_EQ(dst.str.MaximumLength, 16);
    EXPECT_EQ(dst.str.Buffer, dst.storage.data());
}

struct AppendCase {
    u16string initial, append;
    size_t capacity;
    NTSTATUS status;
    u16string expected;
};

const AppendCase kAppendCases[] = {
    {u"ab", u"cd", 8, STATUS_SUCCESS, u"abcd"},
    {u"ab", u"cd", 4, STATUS_SUCCESS, u"abcd"},  // exact fit
    {u"", u"abc", 3, STATUS_SUCCESS, u"abc"},
    {u"ab", u"", 2, STATUS_SUCCESS, u"ab"},
    {u"ab", u"cde", 4, STATUS_BUFFER_TOO_SMALL, u"ab"},
    {u"abcd", u"e", 4, STATUS_BUFFER_TOO_SMALL, u"abcd"},
};

TEST_F(RtlStringTest, AppendUnicodeStringToStringFailsWithoutChangeWhenItDoesNotFit) {
    for (const AppendCase &c : kAppendCases) {
        SCOPED_TRACE(::testing::Message() << Narrow(c.initial) << " + " << Narrow(c.append) << " in "
                                          << c.capacity);
        Buffer dst(c.capacity, c.initial);
        const std::vector<WCHAR> before = dst.storage;
        UNICODE_STRING src = View(c.append);
        EXPECT_EQ(RtlAppendUnicodeStringToString(&dst.str, &src), c.status);
        EXPECT_EQ(dst.Text(), c.expected);
        if (c.status != STATUS_SUCCESS) {
            EXPECT_EQ(dst.storage, before);
        }
        EXPECT_EQ(dst.storage.back(), kSentinel);
    }
}

TEST_F(RtlStringTest, AppendUnicodeToStringFailsWithoutChangeAndTerminatesWhenRoom) {
    for (const AppendCase &c : kAppendCases) {
        SCOPED_TRACE(::testing::Message() << Narrow(c.initial) << " + " << Narrow(c.append) << " in "
                                          << c.capacity);
        Buffer dst(c.capacity, c.initial);
        const std::vector<WCHAR> before = dst.storage;
        EXPECT_EQ(RtlAppendUnicodeToString(&dst.str, c.append.c_str()), c.status);
        EXPECT_EQ(dst.Text(), c.expected);
        if (c.status != STATUS_SUCCESS) {
            EXPECT_EQ(dst.storage, before);
        } else {
            const bool room = dst.str.Length + sizeof(WCHAR) <= dst.str.MaximumLength;
            EXPECT_EQ(dst.After(), room ? UNICODE_NULL : kSentinel);
        }
    }
}

TEST_F(RtlStringTest, AppendUnicodeToStringAcceptsNullSource) {
    Buffer dst(4, u"ab");
    EXPECT_EQ(RtlAppendUnicodeToString(&dst.str, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(dst.Text(), u"ab");
}

TEST_F(RtlStringTest, CompareUnicodeStringOrdersByCharacterThenLength) {
    struct Case {
        u16string a, b;
        BOOLEAN insensitive;
        int sign;
    } cases[] = {
        {u"abc", u"abc", FALSE, 0},
        {u"abc", u"abd", FALSE, -1},
        {u"abd", u"abc", FALSE, 1},
        {u"ab", u"abc", FALSE, -1},
        {u"abc", u"ab", FALSE, 1},
        {u"", u"", FALSE, 0},
        {u"b", u"abc", FALSE, 1},  // first difference decides before length
        {u"ABC", u"abc", FALSE, -1},
        {u"ABC", u"abc", TRUE, 0},
        {u"a", u"B", FALSE, 1},  // 'a' > 'B' as code units...
        {u"a", u"B", TRUE, -1},  // ...but 'A' < 'B' once upcased
        {u"\u00E9t\u00E9", u"\u00C9T\u00C9", TRUE, 0},
        {u"\uFFFF", u"a", FALSE, 1},  // code units compare unsigned
        {u"\u8000", u"\u7FFF", FALSE, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(::testing::Message() << Narrow(c.a) << " vs " << Narrow(c.b)
                                          << (c.insensitive ? " (insensitive)" : ""));
        UNICODE_STRING a = View(c.a), b = View(c.b);
        EXPECT_EQ(Sign(RtlCompareUnicodeString(&a, &b, c.insensitive)), c.sign);
        EXPECT_EQ(RtlEqualUnicodeString(&a, &b, c.insensitive), c.sign == 0 ? TRUE : FALSE);
    }
}

TEST_F(RtlStringTest, StringComparisonsUseLengthNotTerminator) {
    const u16string storage = u"abcXYZ";
    UNICODE_STRING shortView = View(storage);
    shortView.Length = 3 * sizeof(WCHAR);
    const u16string abcText = u"abc";
    UNICODE_STRING abc = View(abcText);
    EXPECT_EQ(RtlCompareUnicodeString(&shortView, &abc, FALSE), 0);
    EXPECT_TRUE(RtlEqualUnicodeString(&shortView, &abc, FALSE));

    const u16string embedded(u"ab\0c", 4);
    UNICODE_STRING withNul = View(embedded);
    const u16string abText = u"ab";
    UNICODE_STRING ab = View(abText);
    EXPECT_GT(RtlCompareUnicodeString(&withNul, &ab, FALSE), 0);
    EXPECT_FALSE(RtlEqualUnicodeString(&withNul, &ab, FALSE));
}

TEST_F(RtlStringTest, PrefixUnicodeString) {
    struct Case {
        u16string prefix, string;
        BOOLEAN insensitive, expected;
    } cases[] = {
        {u"ab", u"abc", FALSE, TRUE},
        {u"abc", u"abc", FALSE, TRUE},
        {u"", u"abc", FALSE, TRUE},
        {u"abc", u"ab", FALSE, FALSE},
        {u"ac", u"abc", FALSE, FALSE},
        {u"AB", u"abc", FALSE, FALSE},
        {u"AB", u"abc", TRUE, TRUE},
        {u"\u00FF", u"\u0178x", TRUE, TRUE},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(::testing::Message() << Narrow(c.prefix) << " of " << Narrow(c.string)
                                          << (c.insensitive ? " (insensitive)" : ""));
        UNICODE_STRING p = View(c.prefix), s = View(c.string);
        EXPECT_EQ(RtlPrefixUnicodeString(&p, &s, c.insensitive), c.expected);
    }
}

TEST_F(RtlStringTest, UnicodeStringToInteger) {
    struct Case {
        u16string text;
        ULONG base;
        NTSTATUS status;
        ULONG value;
    } cases[] = {
        {u"123", 10, STATUS_SUCCESS, 123},
        {u"-345", 10, STATUS_SUCCESS, static_cast<ULONG>(-345)},
        {u"+678abc", 10, STATUS_SUCCESS, 678},
        {u"+678abc", 16, STATUS_SUCCESS, 0x678ABC},
        {u"DeadBeef", 16, STATUS_SUCCESS, 0xDEADBEEF},
        {u"xyz", 10, STATUS_SUCCESS, 0},
        {u"+", 10, STATUS_SUCCESS, 0},
        {u" \t\r\n42", 10, STATUS_SUCCESS, 42},
        {u"1012", 2, STATUS_SUCCESS, 5},
        {u"789", 8, STATUS_SUCCESS, 7},
        {u"4294967295", 10, STATUS_SUCCESS, 0xFFFFFFFF},
        {u"-1", 10, STATUS_SUCCESS, 0xFFFFFFFF},
        {u"-2147483648", 10, STATUS_SUCCESS, 0x80000000},
        // Base 0: the prefix chooses, decimal otherwise.
        {u"0x1F", 0, STATUS_SUCCESS, 0x1F},
        {u"0o17", 0, STATUS_SUCCESS, 017},
        {u"0b101", 0, STATUS_SUCCESS, 5},
        {u"017", 0, STATUS_SUCCESS, 17},
        {u"99", 0, STATUS_SUCCESS, 99},
        {u"  -0x10", 0, STATUS_SUCCESS, static_cast<ULONG>(-16)},
        {u"0", 0, STATUS_SUCCESS, 0},
        // Errors.
        {u"", 10, STATUS_INVALID_PARAMETER, 0},
        {u"12", 3, STATUS_INVALID_PARAMETER, 0},
        {u"12", 36, STATUS_INVALID_PARAMETER, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(::testing::Message() << '"' << Narrow(c.text) << "\" base " << c.base);
        UNICODE_STRING s = View(c.text);
        ULONG value = 0x5A5A5A5A;
        EXPECT_EQ(RtlUnicodeStringToInteger(&s, c.base, &value), c.status);
        if (c.status == STATUS_SUCCESS) {
            EXPECT_EQ(value, c.value);
        }
    }
}

TEST_F(RtlStringTest, UnicodeStringToIntegerStopsAtLength) {
    const u16string storage = u"12345";
    UNICODE_STRING s = View(storage);
    s.Length = 2 * sizeof(WCHAR);
    ULONG value = 0;
    EXPECT_EQ(RtlUnicodeStringToInteger(&s, 10, &value), STATUS_SUCCESS);
    EXPECT_EQ(value, 12u);
}

TEST_F(RtlStringTest, IntegerToUnicodeString) {
    struct Case {
        ULONG value, base;
        size_t capacity;
        NTSTATUS status;
        u16string expected;
    } cases[] = {
        {123, 10, 8, STATUS_SUCCESS, u"123"},
        {123, 0, 8, STATUS_SUCCESS, u"123"},
        {0, 10, 8, STATUS_SUCCESS, u"0"},
        {0xFFFFFFFF, 10, 16, STATUS_SUCCESS, u"4294967295"},
        {0xABCDEF01, 16, 16, STATUS_SUCCESS, u"ABCDEF01"},
        {8, 8, 8, STATUS_SUCCESS, u"10"},
        {5, 2, 8, STATUS_SUCCESS, u"101"},
        {0xFFFFFFFF, 2, 33, STATUS_SUCCESS, u"11111111111111111111111111111111"},
        {123, 10, 3, STATUS_SUCCESS, u"123"},  // digits fit, terminator does not
        {1234, 10, 3, STATUS_BUFFER_OVERFLOW, u"zz"},
        {5, 10, 0, STATUS_BUFFER_OVERFLOW, u""},
        {123, 7, 8, STATUS_INVALID_PARAMETER, u"zz"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(::testing::Message() << c.value << " base " << c.base << " in " << c.capacity);
        Buffer out(c.capacity, u"zz");
        const std::vector<WCHAR> before = out.storage;
        EXPECT_EQ(RtlIntegerToUnicodeString(c.value, c.base, &out.str), c.status);
        EXPECT_EQ(out.Text(), c.expected);
        if (c.status != STATUS_SUCCESS) {
            EXPECT_EQ(out.storage, before);
        } else {
            const bool room = out.str.Length + sizeof(WCHAR) <= out.str.MaximumLength;
            EXPECT_EQ(out.After(), room ? UNICODE_NULL : kSentinel);
        }
    }
}

TEST_F(RtlStringTest, UpcaseUnicodeCharCoversAsciiAndLatin1) {
    struct Case {
        WCHAR in, out;
    } cases[] = {
        {u'a', u'A'},
        {u'z', u'Z'},
        {u'A', u'A'},
        {u'`', u'`'},  // neighbours of the a-z range
        {u'{', u'{'},
        {u'5', u'5'},
        {0x00E0, 0x00C0},
        {0x00FE, 0x00DE},
        {0x00C0, 0x00C0},
        {0x00F7, 0x00F7},  // division sign has no case
        {0x00DF, 0x00DF},  // sharp s has no one-character capital
        {0x00FF, 0x0178},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(::testing::Message() << std::hex << "U+" << static_cast<unsigned>(c.in));
        EXPECT_EQ(RtlUpcaseUnicodeChar(c.in), c.out);
    }
}

// --- lists ---

std::vector<PLIST_ENTRY> Forward(PLIST_ENTRY head) {
    std::vector<PLIST_ENTRY> out;
    for (PLIST_ENTRY e = head->Flink; e != head && out.size() < 16; e = e->Flink) out.push_back(e);
    return out;
}

std::vector<PLIST_ENTRY> Backward(PLIST_ENTRY head) {
    std::vector<PLIST_ENTRY> out;
    for (PLIST_ENTRY e = head->Blink; e != head && out.size() < 16; e = e->Blink) out.insert(out.begin(), e);
    return out;
}

TEST_F(RtlListTest, InsertAndRemoveKeepBothDirectionsLinked) {
    LIST_ENTRY head, a, b, c;
    InitializeListHead(&head);
    EXPECT_TRUE(IsListEmpty(&head));

    InsertTailList(&head, &a);
    InsertTailList(&head, &b);
    InsertHeadList(&head, &c);
    EXPECT_FALSE(IsListEmpty(&head));
    const std::vector<PLIST_ENTRY> order{&c, &a, &b};
    EXPECT_EQ(Forward(&head), order);
    EXPECT_EQ(Backward(&head), order);

    EXPECT_EQ(RemoveHeadList(&head), &c);
    EXPECT_EQ(RemoveTailList(&head), &b);
    EXPECT_EQ(Forward(&head), std::vector<PLIST_ENTRY>{&a});
    EXPECT_EQ(Backward(&head), std::vector<PLIST_ENTRY>{&a});
}

TEST_F(RtlListTest, RemoveEntryListReportsWhetherListBecameEmpty) {
    LIST_ENTRY head, a, b;
    InitializeListHead(&head);
    InsertTailList(&head, &a);
    InsertTailList(&head, &b);

    EXPECT_FALSE(RemoveEntryList(&a));
    EXPECT_EQ(Forward(&head), std::vector<PLIST_ENTRY>{&b});
    EXPECT_TRUE(RemoveEntryList(&b));
    EXPECT_TRUE(IsListEmpty(&head));
    EXPECT_EQ(head.Blink, &head);
}

TEST_F(RtlListTest, AppendTailListJoinsSecondListAfterFirst) {
    LIST_ENTRY head1, head2, a, b, c;
    InitializeListHead(&head1);
    InitializeListHead(&head2);
    InsertTailList(&head1, &a);
    InsertTailList(&head2, &b);
    InsertTailList(&head2, &c);

    // The second head comes along as an ordinary entry; unlinking it leaves
    // one list.
    AppendTailList(&head1, &head2);
    RemoveEntryList(&head2);
    const std::vector<PLIST_ENTRY> order{&a, &b, &c};
    EXPECT_EQ(Forward(&head1), order);
    EXPECT_EQ(Backward(&head1), order);
}

TEST_F(RtlListTest, SingleListIsLastInFirstOut) {
    SINGLE_LIST_ENTRY head{nullptr}, a, b;
    EXPECT_EQ(PopEntryList(&head), nullptr);
    PushEntryList(&head, &a);
    PushEntryList(&head, &b);
    EXPECT_EQ(PopEntryList(&head), &b);
    EXPECT_EQ(PopEntryList(&head), &a);
    EXPECT_EQ(PopEntryList(&head), nullptr);
}

TEST_F(RtlListTest, BrokenLinkIsABugCheckNamingTheEntry) {
    // head <-> a <-> b, then one link is broken before one operation.
    struct Case {
        const char *name;
        void (*corrupt)(LIST_ENTRY &head, LIST_ENTRY &a, LIST_ENTRY &b, LIST_ENTRY &stray);
        void (*operate)(LIST_ENTRY &head, LIST_ENTRY &a, LIST_ENTRY &extra);
        int reported;  // 0 = head, 1 = a
    } cases[] = {
        {"remove entry whose successor points elsewhere",
         [](LIST_ENTRY &, LIST_ENTRY &, LIST_ENTRY &b, LIST_ENTRY &stray) { b.Blink = &stray; },
         [](LIST_ENTRY &, LIST_ENTRY &a, LIST_ENTRY &) { RemoveEntryList(&a); }, 1},
        {"remove entry whose predecessor points elsewhere",
         [](LIST_ENTRY &head, LIST_ENTRY &, LIST_ENTRY &, LIST_ENTRY &stray) { head.Flink = &stray; },
         [](LIST_ENTRY &, LIST_ENTRY &a, LIST_ENTRY &) { RemoveEntryList(&a); }, 1},
        {"remove head of list whose first entry is broken",
         [](LIST_ENTRY &, LIST_ENTRY &, LIST_ENTRY &b, LIST_ENTRY &stray) { b.Blink = &stray; },
         [](LIST_ENTRY &head, LIST_ENTRY &, LIST_ENTRY &) { RemoveHeadList(&head); }, 1},
        {"insert at tail after a broken last entry",
         [](LIST_ENTRY &, LIST_ENTRY &, LIST_ENTRY &b, LIST_ENTRY &stray) { b.Flink = &stray; },
         [](LIST_ENTRY &head, LIST_ENTRY &, LIST_ENTRY &extra) { InsertTailList(&head, &extra); }, 0},
        {"insert at head before a broken first entry",
         [](LIST_ENTRY &, LIST_ENTRY &a, LIST_ENTRY &, LIST_ENTRY &stray) { a.Blink = &stray; },
         [](LIST_ENTRY &head, LIST_ENTRY &, LIST_ENTRY &extra) { InsertHeadList(&head, &extra); }, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        LIST_ENTRY head, a, b, stray, extra;
        InitializeListHead(&head);
        InitializeListHead(&stray);
        InsertTailList(&head, &a);
        InsertTailList(&head, &b);
        c.corrupt(head, a, b, stray);
        const LIST_ENTRY headBefore = head, aBefore = a, bBefore = b;

        uint32_t code = 0;
        EXPECT_THROW(
            {
                try {
                    c.operate(head, a, extra);
                } catch (const sim::BugCheck &bc) {
                    code = bc.code;
                    throw;
                }
            },
            sim::BugCheck);
        EXPECT_EQ(code, 0x139u);

        // Stopped before touching any link.
        EXPECT_EQ(head.Flink, headBefore.Flink);
        EXPECT_EQ(head.Blink, headBefore.Blink);
        EXPECT_EQ(a.Flink, aBefore.Flink);
        EXPECT_EQ(a.Blink, aBefore.Blink);
        EXPECT_EQ(b.Flink, bBefore.Flink);
        EXPECT_EQ(b.Blink, bBefore.Blink);

        auto taken = machine().Verify().Take("list.corrupt");
        ASSERT_EQ(taken.size(), 1u);
        char address[32];
        std::snprintf(address, sizeof address, "%p", static_cast<void *>(c.reported == 0 ? &head : &a));
        EXPECT_NE(taken[0].message.find(address), std::string::npos) << taken[0].message;
    }
}

// --- IRQL ---

TEST_F(RtlIrqlTest, PassiveOnlyRoutineAtDispatchIsReported) {
    UNICODE_STRING s;
    ULONG value = 0;
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    RtlInitUnicodeString(&s, KM_WTEXT("42"));  // allowed up to DISPATCH_LEVEL
    RtlUnicodeStringToInteger(&s, 10, &value);
    KeLowerIrql(old);

    EXPECT_EQ(machine().Verify().Take("irql.RtlUnicodeStringToInteger").size(), 1u);
    EXPECT_TRUE(machine().Verify().Take("irql.RtlInitUnicodeString").empty());
}

}  // namespace
