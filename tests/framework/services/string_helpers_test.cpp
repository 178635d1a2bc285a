// Counted-string helpers, the bounded copy and the locked call.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "framework/services/counted_string.h"
#include "framework/services/spin_lock_call.h"
#include "km/km.h"
#include "testkit/machine_test.h"

namespace {

using std::u16string;

// These two tags tell the helpers apart: VORNUSB_ConcatStrings is expected to allocate under the
// general tag and VORNUSB_DuplicateString under the string tag. The same values pick which
// allocation FailNth makes fail, so a changed tag breaks both kinds of check.
constexpr uint32_t kGeneralTag = 0x7A675851;  // "QXgz"
constexpr uint32_t kStringTag = 0x70675851;   // "QXgp"

class StringHelpersTest : public sim::test::MachineTest {
protected:
    // Tag of the pool block behind a string's buffer.
    uint32_t TagOf(const UNICODE_STRING &s) {
        // The ledger is searched by buffer address. A buffer it does not know gives 0, so a wrong
        // pointer shows up as a failed comparison and not as a null dereference.
        const sim::PoolBlock *b = machine().PoolLedger().Find(s.Buffer);
        return b ? b->tag : 0;
    }
    size_t BlockSize(const UNICODE_STRING &s) {
        const sim::PoolBlock *b = machine().PoolLedger().Find(s.Buffer);
        return b ? b->size : 0;
    }
};

// The character count comes from Length, not from a terminator, so the terminator has to be
// checked separately.
u16string Text(const UNICODE_STRING &s) { return u16string(s.Buffer, s.Length / sizeof(WCHAR)); }

bool Zeroed(const UNICODE_STRING &s) { return s.Length == 0 && s.MaximumLength == 0 && s.Buffer == nullptr; }

// Every field starts non-zero and the pointer is unusable, so a later Zeroed() can hold only if
// the helper wrote all three fields. It must not be passed to Text() or to the free call as it
// stands.
UNICODE_STRING Garbage() {
    UNICODE_STRING s;
    s.Length = 0x1234;
    s.MaximumLength = 0x2000;
    s.Buffer = reinterpret_cast<PWSTR>(uintptr_t(0x10));
    return s;
}

TEST_F(StringHelpersTest, DuplicateMakesATerminatedPoolCopy) {
    const u16string tooLong(0x7FFF, u'a');  // 0xFFFE bytes
    const u16string longest(0x7FFE, u'b');  // 0xFFFC bytes
    // MaximumLength is a USHORT that also counts the two-byte terminator. 0x7FFE characters need
    // 0xFFFC + 2 = 0xFFFE bytes and fit, while 0x7FFF need 0xFFFE + 2 = 0x10000 and do not.
    struct Case {
        const char *name;
        const WCHAR *source;
        NTSTATUS status;
        USHORT length;
    } cases[] = {
        {"text", u"abc", STATUS_SUCCESS, 6},
        {"empty", u"", STATUS_SUCCESS, 0},
        {"null", nullptr, STATUS_SUCCESS, 0},
        {"longest", longest.c_str(), STATUS_SUCCESS, 0xFFFC},
        {"too long", tooLong.c_str(), STATUS_INVALID_PARAMETER, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        UNICODE_STRING s = Garbage();
        // This has to be an ASSERT: after an unexpected status the string may still hold the bad
        // pointer, which the checks below would read through.
        ASSERT_EQ(VORNUSB_DuplicateString(&s, c.source), c.status);
        if (c.status != STATUS_SUCCESS) {
            EXPECT_TRUE(Zeroed(s));
            continue;
        }
        EXPECT_EQ(s.Length, c.length);
        EXPECT_EQ(s.MaximumLength, c.length + 2);
        EXPECT_EQ(BlockSize(s), size_t(c.length) + 2);
        EXPECT_EQ(TagOf(s), kStringTag);
        // A null source counts as empty text, so it gives a two-byte block holding just the
        // terminator.
        EXPECT_EQ(Text(s), c.source ? u16string(c.source) : u16string());
        EXPECT_EQ(s.Buffer[s.Length / 2], 0);
        VORNUSB_FreeString(&s);
        EXPECT_TRUE(Zeroed(s));
    }
}

TEST_F(StringHelpersTest, ConcatJoinsThreePartsIntoOneTerminatedString) {
    UNICODE_STRING s = Garbage();
    ASSERT_EQ(VORNUSB_ConcatStrings(&s, u"\\Device\\", u"mdm", u"xxx"), STATUS_SUCCESS);
    EXPECT_EQ(Text(s), u"\\Device\\mdmxxx");
    // The parts have 8 + 3 + 3 = 14 characters, so Length is 28 bytes, MaximumLength adds 2 for
    // the terminator, and the terminator sits at index 14.
    EXPECT_EQ(s.Length, 28);
    EXPECT_EQ(s.MaximumLength, 30);
    EXPECT_EQ(s.Buffer[14], 0);
    EXPECT_EQ(TagOf(s), kGeneralTag);
    VORNUSB_FreeString(&s);

    // Empty parts are valid, unlike null ones, and still produce a buffer with a terminator.
    ASSERT_EQ(VORNUSB_ConcatStrings(&s, u"", u"", u""), STATUS_SUCCESS);
    EXPECT_EQ(s.Length, 0);
    EXPECT_EQ(s.MaximumLength, 2);
    VORNUSB_FreeString(&s);
}

TEST_F(StringHelpersTest, ConcatRefusesAMissingPartOrAResultTooLongForACountedString) {
    // Each part fits a counted string on its own, the three together do not.
    const u16string third(0x2AAB, u'x');
    // 0x2AAB characters are 21846 bytes. Three such parts make 65538, more than the 65535 a USHORT
    // length can express, so the sum has to be checked before it is narrowed.
    struct Case {
        const char *name;
        const WCHAR *a, *b, *c;
    } cases[] = {
        {"first null", nullptr, u"b", u"c"},
        {"second null", u"a", nullptr, u"c"},
        {"third null", u"a", u"b", nullptr},
        {"too long together", third.c_str(), third.c_str(), third.c_str()},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        UNICODE_STRING s = Garbage();
        EXPECT_EQ(VORNUSB_ConcatStrings(&s, c.a, c.b, c.c), STATUS_INVALID_PARAMETER);
        EXPECT_TRUE(Zeroed(s));
    }
    // A refused call must not leave a block behind, since the zeroed string gives the caller
    // nothing to free.
    EXPECT_EQ(machine().PoolLedger().Live().size(), 0u);
}

TEST_F(StringHelpersTest, FailedAllocationLeavesAZeroedString) {
    auto &pool = machine().PoolLedger();
    UNICODE_STRING s = Garbage();
    pool.FailNth(1, kStringTag);
    EXPECT_EQ(VORNUSB_DuplicateString(&s, u"abc"), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_TRUE(Zeroed(s));
    // The first call has zeroed the string, so it is filled with garbage again to make the second
    // check mean something.
    s = Garbage();
    pool.FailNth(1, kGeneralTag);
    EXPECT_EQ(VORNUSB_ConcatStrings(&s, u"a", u"b", u"c"), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_TRUE(Zeroed(s));
}

TEST_F(StringHelpersTest, FreeOfAnEmptyStringOnlyZeroesIt) {
    UNICODE_STRING s{};
    // The stray MaximumLength with a null Buffer shows that the fields are reset even when there
    // is no block to release.
    s.MaximumLength = 8;
    VORNUSB_FreeString(&s);
    EXPECT_TRUE(Zeroed(s));
    VORNUSB_FreeString(nullptr);
}

// A 10-byte buffer with a 2-byte guard after it, all 0xEE but `bytes` at `at`.
std::vector<uint8_t> Guarded(size_t at = 0, std::vector<uint8_t> bytes = {}) {
    std::vector<uint8_t> buffer(12, 0xEE);
    std::copy(bytes.begin(), bytes.end(), buffer.begin() + at);
    return buffer;
}

TEST(CopyBoundedTest, CopiesNoFurtherThanTheBufferEnds) {
    const uint8_t source[] = {1, 2, 3, 4, 5};
    // The expected return is the smaller of count and 10 - offset: at offset 8 with count 5, two
    // bytes go in. Offset 11 must be tested before subtracting, because 10 - 11 wraps in unsigned
    // arithmetic. Without a buffer the same number is returned and nothing is written.
    struct Case {
        const char *name;
        bool haveBuffer;
        ULONG offset;
        bool haveSource;
        ULONG count;
        ULONG returned;
        std::vector<uint8_t> after;
    } cases[] = {
        {"fits", true, 2, true, 5, 5, Guarded(2, {1, 2, 3, 4, 5})},
        {"cut at the end", true, 8, true, 5, 2, Guarded(8, {1, 2})},
        {"offset at the end", true, 10, true, 5, 0, Guarded()},
        {"offset past the end", true, 11, true, 5, 0, Guarded()},
        {"zeros without a source", true, 7, false, 5, 3, Guarded(7, {0, 0, 0})},
        {"nothing to copy", true, 3, true, 0, 0, Guarded()},
        {"no buffer", false, 8, true, 5, 2, Guarded()},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> buffer = Guarded();
        EXPECT_EQ(VORNUSB_CopyBounded(c.haveBuffer ? buffer.data() : nullptr, 10, c.offset,
                                      c.haveSource ? source : nullptr, c.count),
                  c.returned);
        // Comparing all 12 bytes also covers the bytes before the offset and the two guard bytes.
        EXPECT_EQ(buffer, c.after);
    }
}

struct LockedCall {
    KSPIN_LOCK *lock;
    KIRQL irql = 0;
    BOOLEAN answer;
};

// Runs inside the locked call and records the IRQL there, since the caller can only see the level
// before and after.
BOOLEAN Probe(void *argument) {
    auto *call = static_cast<LockedCall *>(argument);
    call->irql = KeGetCurrentIrql();
    return call->answer;
}

TEST_F(StringHelpersTest, LockedCallRunsTheRoutineAtDispatchLevelAndReturnsItsResult) {
    KSPIN_LOCK lock;
    KeInitializeSpinLock(&lock);
    // Both answers are tried so that a fixed return value cannot pass.
    for (BOOLEAN answer : {BOOLEAN(TRUE), BOOLEAN(FALSE)}) {
        LockedCall call{&lock, 0, answer};
        EXPECT_EQ(VORNUSB_CallWithSpinLock(&lock, Probe, &call), answer);
        EXPECT_EQ(call.irql, DISPATCH_LEVEL);
        EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
    }
}

}  // namespace
