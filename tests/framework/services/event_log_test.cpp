// The event log: the block, what each kind of entry holds where, the ring's
// wrap-around, the copies of an IRP and its stack location, the time of day.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <tuple>
#include <string>
#include <vector>

#include "framework/services/event_log.h"
#include "km/km.h"
#include "testkit/machine_test.h"

namespace {

constexpr uint32_t kEventLogTag = 0x4C505851;  // "QXPL"
constexpr size_t kBlockBytes = 43008;
constexpr size_t kEntryBytes = 56;
constexpr size_t kIrpCopies = 0x1C00;
constexpr size_t kStackCopies = 0x8400;
// 2026-01-01 00:00:00 UTC, the machine's boot time, is a midnight.
constexpr int64_t kMidnight = 134116128000000000LL;

class EventLogTest : public sim::test::MachineTest {
protected:
    void SetUp() override {
        MachineTest::SetUp();
        ASSERT_EQ(VORNUSB_CreateEventLog(&log), STATUS_SUCCESS);
    }
    void TearDown() override {
        VORNUSB_FreeEventLog(&log);
        MachineTest::TearDown();
    }

    const uint8_t *Block() const { return reinterpret_cast<const uint8_t *>(log.Entries); }
    template <class T>
    T At(size_t offset) const {
        T value;
        std::memcpy(&value, Block() + offset, sizeof value);
        return value;
    }
    // A field of the header at `index`, read from the bytes at its offset.
    template <class T>
    T Field(ULONG index, size_t offset) const {
        return At<T>(index * kEntryBytes + offset);
    }
    std::vector<uint8_t> IrpCopy(ULONG index) const {
        const uint8_t *p = Block() + kIrpCopies + index * sizeof(IRP);
        return {p, p + sizeof(IRP)};
    }
    std::vector<uint8_t> StackCopy(ULONG index) const {
        const uint8_t *p = Block() + kStackCopies + index * sizeof(IO_STACK_LOCATION);
        return {p, p + sizeof(IO_STACK_LOCATION)};
    }

    VORNUSB_EVENT_LOG log{};
};

std::vector<uint8_t> BytesOf(const void *p, size_t n) {
    const auto *b = static_cast<const uint8_t *>(p);
    return {b, b + n};
}
bool AllZero(const std::vector<uint8_t> &bytes) {
    for (uint8_t b : bytes)
        if (b) return false;
    return true;
}

// An IRP with two stack locations laid out as the I/O manager lays one out,
// in memory the test owns. `current` is the current location's number; 3
// (StackCount + 1) is an IRP not yet sent to any driver.
struct IrpImage {
    explicit IrpImage(CHAR current = 2) : storage(sizeof(IRP) + 2 * sizeof(IO_STACK_LOCATION)) {
        irp = reinterpret_cast<IRP *>(storage.data());
        irp->Type = 6;
        irp->Size = static_cast<USHORT>(storage.size());
        irp->StackCount = 2;
        irp->CurrentLocation = current;
        irp->IoStatus.Status = STATUS_PENDING;
        irp->Tail.Overlay.CurrentStackLocation = Location(current);
        for (CHAR n = 1; n <= 2; ++n) {
            IO_STACK_LOCATION *s = Location(n);
            s->MajorFunction = IRP_MJ_POWER;
            s->MinorFunction = IRP_MN_SET_POWER;
            s->Parameters.Power.Type = DevicePowerState;
            s->Parameters.Power.State.DeviceState = n == 2 ? PowerDeviceD3 : PowerDeviceD2;
        }
    }
    IO_STACK_LOCATION *Location(CHAR n) {
        return reinterpret_cast<IO_STACK_LOCATION *>(storage.data() + sizeof(IRP)) + (n - 1);
    }
    std::vector<uint8_t> storage;
    IRP *irp = nullptr;
};

TEST_F(EventLogTest, NewLogIsOneZeroedBlockWithEveryEntryEmpty) {
    auto &pool = machine().PoolLedger();
    EXPECT_EQ(pool.LiveCount(kEventLogTag), 1u);
    EXPECT_EQ(pool.LiveBytes(kEventLogTag), kBlockBytes);
    EXPECT_EQ(log.NextIndex, 0u);
    EXPECT_TRUE(AllZero(BytesOf(log.Entries, kBlockBytes)));
    VORNUSB_FreeEventLog(&log);
    EXPECT_EQ(log.Entries, nullptr);
    EXPECT_EQ(pool.LiveCount(kEventLogTag), 0u);
}

TEST_F(EventLogTest, WithoutABlockCreationFailsAndWritersRecordNothing) {
    VORNUSB_FreeEventLog(&log);
    machine().PoolLedger().FailNth(1, kEventLogTag);
    EXPECT_EQ(VORNUSB_CreateEventLog(&log), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(log.Entries, nullptr);
    IrpImage image;
    VORNUSB_LogIrp(&log, image.irp, 1, 2, 41);
    VORNUSB_LogState(&log, 1, nullptr, 2, 60);
    VORNUSB_LogPowerRequest(&log, nullptr, nullptr, 0, IRP_MN_SET_POWER, 1, 2, 20);
    EXPECT_EQ(log.NextIndex, 0u);
}

// Each kind puts its fields at fixed offsets of the 56-byte header; a
// debugger extension reads them there.
struct KindCase {
    const char *name;
    std::function<void(VORNUSB_EVENT_LOG *, IRP *)> write;
    ULONG kind;
    // (offset, width in bytes, value) within the header
    std::vector<std::tuple<size_t, size_t, uint64_t>> fields;
};

TEST_F(EventLogTest, EachKindWritesItsFieldsAtTheirOffsets) {
    IrpImage image;
    IRP *irp = image.irp;
    auto *device = reinterpret_cast<DEVICE_OBJECT *>(uintptr_t(0x1000));
    auto *target = reinterpret_cast<DEVICE_OBJECT *>(uintptr_t(0x2000));
    const uint64_t irpAddress = reinterpret_cast<uintptr_t>(irp);
    const std::vector<KindCase> cases = {
        {"power request",
         [&](VORNUSB_EVENT_LOG *l, IRP *) {
             VORNUSB_LogPowerRequest(l, device, target, VORNUSB_ORIGIN_WAIT_WAKE, IRP_MN_WAIT_WAKE, 4,
                                     0x1122334455667788ull, 16);
         },
         VORNUSB_EVENT_POWER_REQUEST,
         {{0x04, 4, 16},
          {0x10, 8, 0x1122334455667788ull},
          {0x18, 8, 0x1000},
          {0x20, 8, 0x2000},
          {0x28, 4, 2},
          {0x2C, 1, IRP_MN_WAIT_WAKE},
          {0x30, 4, 4}}},
        {"IRP seen",
         [](VORNUSB_EVENT_LOG *l, IRP *i) { VORNUSB_LogIrp(l, i, 7, 50, 43); },
         VORNUSB_EVENT_IRP,
         {{0x04, 4, 43},
          {0x10, 8, 50},
          {0x18, 4, 7},
          {0x1C, 1, IRP_MN_SET_POWER},
          {0x20, 4, DevicePowerState},
          {0x28, 4, PowerDeviceD3},
          {0x30, 8, irpAddress}}},
        {"state change with an IRP",
         [](VORNUSB_EVENT_LOG *l, IRP *i) { VORNUSB_LogState(l, 0xABCD, i, 9, 57); },
         VORNUSB_EVENT_STATE,
         {{0x04, 4, 57}, {0x10, 8, 9}, {0x18, 4, 0xABCD}, {0x20, 8, irpAddress}}},
        {"state change without an IRP",
         [](VORNUSB_EVENT_LOG *l, IRP *) { VORNUSB_LogState(l, 3, nullptr, 0, 63); },
         VORNUSB_EVENT_STATE,
         {{0x04, 4, 63}, {0x18, 4, 3}, {0x20, 8, 0}}},
    };
    for (const KindCase &c : cases) {
        SCOPED_TRACE(c.name);
        const ULONG index = log.NextIndex;
        c.write(&log, irp);
        EXPECT_EQ(Field<ULONG>(index, 0x00), c.kind);
        for (const auto &[offset, width, value] : c.fields) {
            uint64_t got = 0;
            std::memcpy(&got, Block() + index * kEntryBytes + offset, width);
            EXPECT_EQ(got, value) << "at offset 0x" << std::hex << offset;
        }
    }
    EXPECT_EQ(log.NextIndex, cases.size());
}

TEST_F(EventLogTest, IrpEntryCopiesTheIrpAndItsCurrentStackLocation) {
    IrpImage image;
    VORNUSB_LogIrp(&log, image.irp, 1, 0, 32);
    EXPECT_EQ(IrpCopy(0), BytesOf(image.irp, sizeof(IRP)));
    EXPECT_EQ(StackCopy(0), BytesOf(image.Location(2), sizeof(IO_STACK_LOCATION)));

    // One driver further down, the copy is of the location now current.
    IoSetNextIrpStackLocation(image.irp);
    VORNUSB_LogIrp(&log, image.irp, 2, 0, 34);
    EXPECT_EQ(StackCopy(1), BytesOf(image.Location(1), sizeof(IO_STACK_LOCATION)));
    EXPECT_EQ(Field<ULONG>(1, 0x28), ULONG(PowerDeviceD2));
}

// An IRP that no driver has yet (current location StackCount + 1) points
// its current location past its own stack: nothing may be copied from there.
TEST_F(EventLogTest, IrpWithoutCurrentStackLocationLeavesTheStackCopyZero) {
    for (CHAR current : {CHAR(3), CHAR(0)}) {
        SCOPED_TRACE(int(current));
        IrpImage image(current);
        const ULONG index = log.NextIndex;
        VORNUSB_LogIrp(&log, image.irp, 1, 0, 44);
        EXPECT_EQ(IrpCopy(index), BytesOf(image.irp, sizeof(IRP)));
        EXPECT_TRUE(AllZero(StackCopy(index)));
        EXPECT_EQ(Field<uint8_t>(index, 0x1C), 0);
        EXPECT_EQ(Field<ULONG>(index, 0x20), 0u);
        EXPECT_EQ(Field<ULONG>(index, 0x28), 0u);
    }
}

TEST_F(EventLogTest, AfterOneHundredThirtyEventsTheOldestTwoAreOverwritten) {
    for (ULONG event = 1; event <= 130; ++event) VORNUSB_LogState(&log, event, nullptr, event, 60);
    EXPECT_EQ(log.NextIndex, 2u);
    EXPECT_EQ(Field<ULONG>(0, 0x18), 129u);
    EXPECT_EQ(Field<ULONG>(1, 0x18), 130u);
    EXPECT_EQ(Field<ULONG>(2, 0x18), 3u);
    EXPECT_EQ(Field<ULONG>(127, 0x18), 128u);
    for (ULONG index = 0; index < VORNUSB_EVENT_LOG_ENTRIES; ++index)
        ASSERT_EQ(Field<ULONG>(index, 0x00), VORNUSB_EVENT_STATE) << index;
}

// A slot keeps nothing of the event it held before: an entry without an IRP
// or stack location has zero copies even where an IRP event was.
TEST_F(EventLogTest, ReusedSlotCarriesNoCopiesOfTheOlderEvent) {
    IrpImage image;
    for (ULONG i = 0; i < VORNUSB_EVENT_LOG_ENTRIES; ++i) VORNUSB_LogIrp(&log, image.irp, i, 0, 35);
    ASSERT_EQ(log.NextIndex, 0u);
    VORNUSB_LogState(&log, 1, nullptr, 0, 62);
    VORNUSB_LogPowerRequest(&log, nullptr, nullptr, VORNUSB_ORIGIN_SYSTEM_POWER, IRP_MN_SET_POWER, 3, 50, 14);
    VORNUSB_LogState(&log, 2, image.irp, 0, 51);
    for (ULONG index : {0u, 1u}) {
        SCOPED_TRACE(index);
        EXPECT_TRUE(AllZero(IrpCopy(index)));
        EXPECT_TRUE(AllZero(StackCopy(index)));
    }
    EXPECT_EQ(IrpCopy(2), BytesOf(image.irp, sizeof(IRP)));
    EXPECT_TRUE(AllZero(StackCopy(2)));
    EXPECT_FALSE(AllZero(StackCopy(3)));  // not yet reused
}

TEST_F(EventLogTest, WritersRunAtDispatchLevel) {
    IrpImage image;
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    VORNUSB_LogIrp(&log, image.irp, 1, 0, 36);
    VORNUSB_LogState(&log, 1, nullptr, 0, 53);
    VORNUSB_LogPowerRequest(&log, nullptr, nullptr, VORNUSB_ORIGIN_SELECTIVE_SUSPEND, IRP_MN_SET_POWER, 2, 8, 20);
    KeLowerIrql(old);
    EXPECT_EQ(log.NextIndex, 3u);
}

// The stamp is milliseconds since midnight UTC of the system time.
TEST_F(EventLogTest, TimeOfDayIsMillisecondsSinceMidnightUtc) {
    ASSERT_EQ(machine().Settings().bootSystemTime, kMidnight);
    struct Step {
        uint64_t advanceMs;
        ULONG expected;
    };
    const Step steps[] = {
        {0, 0},
        {1500, 1500},                           // 00:00:01.5
        {86400000 - 1500 - 1, 86399999},        // 23:59:59.999
        {2, 1},                                 // 00:00:00.001 the next day
    };
    for (const Step &s : steps) {
        machine().RunFor(s.advanceMs);
        ULONG ms = 0xFFFFFFFF;
        VORNUSB_GetTimeOfDayMs(&ms);
        EXPECT_EQ(ms, s.expected);
        const ULONG index = log.NextIndex;
        VORNUSB_LogState(&log, 0, nullptr, 0, 60);
        EXPECT_EQ(Field<ULONG>(index, 0x08), s.expected);
    }
}

}  // namespace
