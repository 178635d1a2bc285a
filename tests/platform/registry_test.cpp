// The registry: the kernel view (Zw*, Rtl*Registry*), the store's fixtures,
// snapshots and injected failures.
#include "sim/registry.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "km/km.h"
#include "testkit/machine_test.h"

namespace {

using sim::RegFault;
using sim::Registry;
using sim::RegOp;
using sim::RegValue;

const std::string kServices = "\\Registry\\Machine\\System\\CurrentControlSet\\Services";
const std::string kDriver = kServices + "\\tx47mdm";
const std::string kParams = kDriver + "\\Parameters";
// How the store spells the hive part of these paths.
const std::string kDriverStored = "\\REGISTRY\\MACHINE\\SYSTEM\\CurrentControlSet\\Services\\tx47mdm";

// A counted string that owns its text.
struct Name {
    explicit Name(const std::string &utf8) : text(Registry::Widen(utf8)) {
        us.Buffer = text.empty() ? nullptr : &text[0];
        us.Length = us.MaximumLength = static_cast<USHORT>(text.size() * sizeof(WCHAR));
    }
    Name(const Name &) = delete;
    std::u16string text;
    UNICODE_STRING us{};
};

class RegistryTest : public sim::test::MachineTest {
protected:
    Registry &reg() { return machine().Get<Registry>(); }

    NTSTATUS Open(const std::string &path, HANDLE *h, ACCESS_MASK access = KEY_READ, HANDLE root = nullptr) {
        Name n(path);
        OBJECT_ATTRIBUTES oa;
        InitializeObjectAttributes(&oa, &n.us, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, root, nullptr);
        return ZwOpenKey(h, access, &oa);
    }
    NTSTATUS Create(const std::string &path, HANDLE *h, ULONG options = REG_OPTION_NON_VOLATILE,
                    ULONG *disposition = nullptr, HANDLE root = nullptr, PUNICODE_STRING cls = nullptr) {
        Name n(path);
        OBJECT_ATTRIBUTES oa;
        InitializeObjectAttributes(&oa, &n.us, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, root, nullptr);
        return ZwCreateKey(h, KEY_ALL_ACCESS, &oa, 0, cls, options, disposition);
    }
    HANDLE MustOpen(const std::string &path, ACCESS_MASK access = KEY_ALL_ACCESS) {
        HANDLE h = nullptr;
        EXPECT_EQ(Open(path, &h, access), STATUS_SUCCESS) << path;
        return h;
    }
    void Close(HANDLE h) { EXPECT_EQ(ZwClose(h), STATUS_SUCCESS); }

    NTSTATUS SetDword(HANDLE h, const std::string &name, ULONG value) {
        Name n(name);
        return ZwSetValueKey(h, &n.us, 0, REG_DWORD, &value, sizeof value);
    }
    NTSTATUS QueryPartial(HANDLE h, const std::string &name, ULONG *type = nullptr) {
        Name n(name);
        UCHAR buffer[64];
        ULONG length = 0;
        NTSTATUS status = ZwQueryValueKey(h, &n.us, KeyValuePartialInformation, buffer, sizeof buffer, &length);
        if (type && NT_SUCCESS(status)) *type = reinterpret_cast<PKEY_VALUE_PARTIAL_INFORMATION>(buffer)->Type;
        return status;
    }
};

class RegistryZwTest : public RegistryTest {};
class RegistryRtlTest : public RegistryTest {
protected:
    void SetUp() override {
        RegistryTest::SetUp();
        reg().Load(R"(
[\Registry\Machine\System\CurrentControlSet\Services\tx47mdm\Parameters]
"Count"=dword:00000007
"Name"="modem"
"Path"=expand:"%SystemRoot%\System32\drivers"
"Ports"=multi:"COM5","COM6"
"Blob"=hex:01,02,03,04,05,06
"Small"=hex:0a,0b
"Big"=qword:0000000100000002

[\Registry\Machine\System\CurrentControlSet\Services\tx47mdm\Parameters\Sub]
"Inner"=dword:00000001
)");
    }
};
class RegistryStoreTest : public RegistryTest {};

// The names an enumeration returns, fetched as drivers do: ask for the size,
// then for the record.
template <class Enumerate>
std::vector<std::string> EnumerateNames(Enumerate enumerate, size_t nameOffset, size_t lengthOffset) {
    std::vector<std::string> names;
    for (ULONG i = 0;; ++i) {
        ULONG needed = 0;
        NTSTATUS status = enumerate(i, nullptr, 0, &needed);
        if (status == STATUS_NO_MORE_ENTRIES) break;
        EXPECT_EQ(status, STATUS_BUFFER_TOO_SMALL);
        std::vector<UCHAR> record(needed);
        ULONG got = 0;
        EXPECT_EQ(enumerate(i, record.data(), needed, &got), STATUS_SUCCESS);
        EXPECT_EQ(got, needed);
        ULONG nameLength;
        std::memcpy(&nameLength, record.data() + lengthOffset, sizeof nameLength);
        std::u16string name(nameLength / 2, u'\0');
        std::memcpy(&name[0], record.data() + nameOffset, nameLength);
        names.push_back(Registry::Narrow(name));
    }
    return names;
}

// --- Zw* ---

TEST_F(RegistryZwTest, OpenResolvesFullPathsCaseInsensitively) {
    reg().CreateKey(kParams);
    struct Case {
        std::string path;
        NTSTATUS status;
    } cases[] = {
        {kParams, STATUS_SUCCESS},
        {"\\REGISTRY\\machine\\SYSTEM\\currentcontrolset\\SERVICES\\TX47MDM\\parameters", STATUS_SUCCESS},
        {"\\Registry", STATUS_SUCCESS},
        {kDriver + "\\Missing", STATUS_OBJECT_NAME_NOT_FOUND},
        {kServices + "\\Missing\\Parameters", STATUS_OBJECT_NAME_NOT_FOUND},  // a missing parent, by default
        {"Registry\\Machine", STATUS_OBJECT_PATH_SYNTAX_BAD},                 // relative, with no root
        {"\\Device\\Serial0", STATUS_OBJECT_PATH_NOT_FOUND},
        {"\\Registry\\\\Machine", STATUS_OBJECT_NAME_INVALID},
        {"\\Registry\\Machine\\", STATUS_OBJECT_NAME_INVALID},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        HANDLE h = nullptr;
        EXPECT_EQ(Open(c.path, &h), c.status);
        if (c.status == STATUS_SUCCESS) {
            EXPECT_NE(h, nullptr);
            Close(h);
        }
    }
}

TEST_F(RegistryZwTest, MissingParentStatusIsASetting) {
    reg().Settings().missingParentStatus = STATUS_OBJECT_PATH_NOT_FOUND;
    HANDLE h = nullptr;
    EXPECT_EQ(Open(kServices + "\\Missing\\Parameters", &h), STATUS_OBJECT_PATH_NOT_FOUND);
    EXPECT_EQ(Create(kServices + "\\Missing\\Parameters", &h), STATUS_OBJECT_PATH_NOT_FOUND);
    EXPECT_EQ(Open(kServices + "\\Missing", &h), STATUS_OBJECT_NAME_NOT_FOUND);
}

TEST_F(RegistryZwTest, CreateReportsDispositionAndKeepsTheFirstSpelling) {
    HANDLE h = nullptr;
    ULONG disposition = 0;
    ASSERT_EQ(Create(kDriver, &h, REG_OPTION_NON_VOLATILE, &disposition), STATUS_SUCCESS);
    EXPECT_EQ(disposition, ULONG(REG_CREATED_NEW_KEY));
    Close(h);
    ASSERT_EQ(Create(kServices + "\\TX47MDM", &h, REG_OPTION_NON_VOLATILE, &disposition), STATUS_SUCCESS);
    EXPECT_EQ(disposition, ULONG(REG_OPENED_EXISTING_KEY));
    Close(h);
    EXPECT_EQ(reg().SubKeyNames(kServices), std::vector<std::string>{"tx47mdm"});

    ASSERT_EQ(Create(kDriver + "\\Enum", &h, REG_OPTION_VOLATILE), STATUS_SUCCESS);
    Close(h);
    EXPECT_TRUE(reg().IsVolatile(kDriver + "\\Enum"));
    EXPECT_FALSE(reg().IsVolatile(kDriver));
}

TEST_F(RegistryZwTest, CreateFailures) {
    reg().CreateKey(kDriver);
    HANDLE h = nullptr;
    ASSERT_EQ(Create(kDriver + "\\Enum", &h, REG_OPTION_VOLATILE), STATUS_SUCCESS);
    Close(h);
    struct Case {
        std::string path;
        ULONG options;
        NTSTATUS status;
    } cases[] = {
        {kDriver + "\\A\\B", REG_OPTION_NON_VOLATILE, STATUS_OBJECT_NAME_NOT_FOUND},  // no intermediate keys
        {"\\Registry\\Machine\\NewHive", REG_OPTION_NON_VOLATILE, STATUS_ACCESS_DENIED},
        {kDriver + "\\Enum\\0000", REG_OPTION_NON_VOLATILE, STATUS_CHILD_MUST_BE_VOLATILE},
        {kDriver + "\\Bad", 0x100, STATUS_INVALID_PARAMETER},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(Create(c.path, &h, c.options), c.status);
        EXPECT_FALSE(reg().KeyExists(c.path));
    }
    ASSERT_EQ(Create(kDriver + "\\Enum\\0000", &h, REG_OPTION_VOLATILE), STATUS_SUCCESS);
    Close(h);
}

TEST_F(RegistryZwTest, NamesRelativeToRootDirectory) {
    reg().CreateKey(kParams);
    HANDLE services = MustOpen(kServices, KEY_READ);
    HANDLE h = nullptr;
    ASSERT_EQ(Open("tx47mdm\\Parameters", &h, KEY_READ, services), STATUS_SUCCESS);
    Close(h);
    EXPECT_EQ(Open("\\tx47mdm", &h, KEY_READ, services), STATUS_OBJECT_PATH_SYNTAX_BAD);

    // An empty name opens the root key itself.
    ASSERT_EQ(Open("", &h, KEY_READ, services), STATUS_SUCCESS);
    UCHAR buffer[128];
    ULONG length = 0;
    ASSERT_EQ(ZwQueryKey(h, KeyBasicInformation, buffer, sizeof buffer, &length), STATUS_SUCCESS);
    auto *basic = reinterpret_cast<PKEY_BASIC_INFORMATION>(buffer);
    EXPECT_EQ(std::u16string(basic->Name, basic->NameLength / 2), u"Services");
    Close(h);

    // Creating a direct subkey needs KEY_CREATE_SUB_KEY on the root handle.
    ULONG disposition = 0;
    EXPECT_EQ(Create("tx47new", &h, REG_OPTION_NON_VOLATILE, &disposition, services), STATUS_ACCESS_DENIED);
    HANDLE writable = MustOpen(kServices, KEY_CREATE_SUB_KEY);
    ASSERT_EQ(Create("tx47new", &h, REG_OPTION_NON_VOLATILE, &disposition, writable), STATUS_SUCCESS);
    EXPECT_EQ(disposition, ULONG(REG_CREATED_NEW_KEY));
    EXPECT_TRUE(reg().KeyExists(kServices + "\\tx47new"));
    Close(h);
    Close(writable);
    Close(services);
}

TEST_F(RegistryZwTest, QueryValueSizesAndTooSmallStatuses) {
    reg().SetDword(kDriver, "Start", 3);
    HANDLE h = MustOpen(kDriver, KEY_READ);
    // "Start" is 10 bytes; full information aligns its data to a ULONG.
    struct Case {
        KEY_VALUE_INFORMATION_CLASS cls;
        ULONG fixed, total;
    } classes[] = {
        {KeyValueBasicInformation, 12, 22},
        {KeyValueFullInformation, 20, 36},
        {KeyValuePartialInformation, 12, 16},
    };
    for (const Case &c : classes) {
        const ULONG lengths[] = {0, c.fixed - 1, c.fixed, c.total - 1, c.total, c.total + 8};
        for (ULONG length : lengths) {
            SCOPED_TRACE(::testing::Message() << "class " << c.cls << " length " << length);
            std::vector<UCHAR> buffer(64, 0xCC);
            ULONG result = 0;
            Name n("START");  // any case finds it
            const NTSTATUS status = ZwQueryValueKey(h, &n.us, c.cls, length ? buffer.data() : nullptr, length, &result);
            const NTSTATUS expected = length < c.fixed   ? STATUS_BUFFER_TOO_SMALL
                                      : length < c.total ? STATUS_BUFFER_OVERFLOW
                                                         : STATUS_SUCCESS;
            EXPECT_EQ(status, expected);
            EXPECT_EQ(result, c.total);  // always what the whole record needs
            ULONG type = 0;
            std::memcpy(&type, buffer.data() + 4, sizeof type);  // Type follows TitleIndex in all three
            if (expected == STATUS_BUFFER_TOO_SMALL) {
                EXPECT_EQ(buffer, std::vector<UCHAR>(64, 0xCC));
            } else {
                EXPECT_EQ(type, ULONG(REG_DWORD));
            }
            for (size_t i = length; i < buffer.size(); ++i) ASSERT_EQ(buffer[i], 0xCC) << "written at " << i;
        }
    }

    UCHAR buffer[64];
    ULONG result = 0;
    Name n("start");
    ASSERT_EQ(ZwQueryValueKey(h, &n.us, KeyValueFullInformation, buffer, sizeof buffer, &result), STATUS_SUCCESS);
    auto *full = reinterpret_cast<PKEY_VALUE_FULL_INFORMATION>(buffer);
    EXPECT_EQ(std::u16string(full->Name, full->NameLength / 2), u"Start");  // as stored
    EXPECT_EQ(full->DataOffset, 32u);
    EXPECT_EQ(full->DataLength, 4u);
    ULONG data = 0;
    std::memcpy(&data, buffer + full->DataOffset, sizeof data);
    EXPECT_EQ(data, 3u);

    Name missing("Missing");
    EXPECT_EQ(ZwQueryValueKey(h, &missing.us, KeyValuePartialInformation, buffer, sizeof buffer, &result),
              STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_EQ(ZwQueryValueKey(h, &n.us, MaxKeyValueInfoClass, buffer, sizeof buffer, &result),
              STATUS_INVALID_PARAMETER);
    Close(h);
}

TEST_F(RegistryZwTest, SetDeleteAndEnumerate) {
    for (const char *sub : {"beta", "Alpha", "gamma"}) reg().CreateKey(kDriver + "\\" + sub);
    HANDLE h = MustOpen(kDriver);
    ASSERT_EQ(SetDword(h, "Zeta", 1), STATUS_SUCCESS);
    Name alpha("alpha");
    const char16_t text[] = u"x";
    ASSERT_EQ(ZwSetValueKey(h, &alpha.us, 0, REG_SZ, const_cast<char16_t *>(text), sizeof text), STATUS_SUCCESS);
    Name mid("Mid");
    UCHAR blob[6] = {1, 2, 3, 4, 5, 6};
    ASSERT_EQ(ZwSetValueKey(h, &mid.us, 0, REG_BINARY, blob, sizeof blob), STATUS_SUCCESS);
    ASSERT_EQ(SetDword(h, "ZETA", 2), STATUS_SUCCESS);  // replaces in place, keeps the first spelling

    auto values = [&] {
        return EnumerateNames([&](ULONG i, PVOID b, ULONG l,
                                  PULONG r) { return ZwEnumerateValueKey(h, i, KeyValueBasicInformation, b, l, r); },
                              FIELD_OFFSET(KEY_VALUE_BASIC_INFORMATION, Name),
                              FIELD_OFFSET(KEY_VALUE_BASIC_INFORMATION, NameLength));
    };
    EXPECT_EQ(values(), (std::vector<std::string>{"Zeta", "alpha", "Mid"}));  // in the order first set
    EXPECT_EQ(reg().GetDword(kDriver, "zeta"), 2u);

    // Subkeys enumerate in case-insensitive name order.
    EXPECT_EQ(
        EnumerateNames(
            [&](ULONG i, PVOID b, ULONG l, PULONG r) { return ZwEnumerateKey(h, i, KeyBasicInformation, b, l, r); },
            FIELD_OFFSET(KEY_BASIC_INFORMATION, Name), FIELD_OFFSET(KEY_BASIC_INFORMATION, NameLength)),
        (std::vector<std::string>{"Alpha", "beta", "gamma"}));

    UCHAR buffer[128];
    ULONG result = 0;
    ASSERT_EQ(ZwQueryKey(h, KeyFullInformation, buffer, sizeof buffer, &result), STATUS_SUCCESS);
    auto *full = reinterpret_cast<PKEY_FULL_INFORMATION>(buffer);
    EXPECT_EQ(full->SubKeys, 3u);
    EXPECT_EQ(full->MaxNameLen, 10u);  // "Alpha", "gamma"
    EXPECT_EQ(full->Values, 3u);
    EXPECT_EQ(full->MaxValueNameLen, 10u);  // "alpha"
    EXPECT_EQ(full->MaxValueDataLen, 6u);   // the blob
    EXPECT_EQ(full->ClassLength, 0u);

    Name midUpper("MID");
    EXPECT_EQ(ZwDeleteValueKey(h, &midUpper.us), STATUS_SUCCESS);
    EXPECT_EQ(ZwDeleteValueKey(h, &midUpper.us), STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_EQ(values(), (std::vector<std::string>{"Zeta", "alpha"}));
    Close(h);
}

TEST_F(RegistryZwTest, NodeInformationCarriesTheClass) {
    reg().CreateKey(kDriver);
    HANDLE h = nullptr;
    Name cls("Ports");
    ASSERT_EQ(Create(kDriver + "\\Device", &h, REG_OPTION_NON_VOLATILE, nullptr, nullptr, &cls.us), STATUS_SUCCESS);
    Close(h);
    h = MustOpen(kDriver, KEY_READ);
    UCHAR buffer[128];
    ULONG result = 0;
    ASSERT_EQ(ZwEnumerateKey(h, 0, KeyNodeInformation, buffer, sizeof buffer, &result), STATUS_SUCCESS);
    auto *node = reinterpret_cast<PKEY_NODE_INFORMATION>(buffer);
    EXPECT_EQ(std::u16string(node->Name, node->NameLength / 2), u"Device");
    ASSERT_EQ(node->ClassLength, 10u);
    EXPECT_EQ(node->ClassOffset, FIELD_OFFSET(KEY_NODE_INFORMATION, Name) + node->NameLength);
    EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t *>(buffer + node->ClassOffset), 5), u"Ports");
    EXPECT_EQ(result, node->ClassOffset + node->ClassLength);
    Close(h);
}

TEST_F(RegistryZwTest, HandleAccessIsChecked) {
    reg().SetDword(kDriver, "Start", 3);
    reg().CreateKey(kParams);
    enum Op { Query, Set, DeleteValue, EnumerateKeys, DeleteKey };
    struct Case {
        ACCESS_MASK access;
        Op op;
        NTSTATUS status;
    } cases[] = {
        {KEY_READ, Set, STATUS_ACCESS_DENIED},
        {KEY_READ, DeleteValue, STATUS_ACCESS_DENIED},
        {KEY_QUERY_VALUE, EnumerateKeys, STATUS_ACCESS_DENIED},
        {KEY_ENUMERATE_SUB_KEYS, Query, STATUS_ACCESS_DENIED},
        {KEY_WRITE, DeleteKey, STATUS_ACCESS_DENIED},
        {GENERIC_READ, Query, STATUS_SUCCESS},
        {GENERIC_WRITE, Set, STATUS_SUCCESS},
        {KEY_READ, EnumerateKeys, STATUS_SUCCESS},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(::testing::Message() << "access 0x" << std::hex << c.access << " op " << c.op);
        HANDLE h = MustOpen(kDriver, c.access);
        UCHAR buffer[64];
        ULONG result = 0;
        Name start("Start");
        switch (c.op) {
            case Query: EXPECT_EQ(QueryPartial(h, "Start"), c.status); break;
            case Set: EXPECT_EQ(SetDword(h, "Start", 4), c.status); break;
            case DeleteValue: EXPECT_EQ(ZwDeleteValueKey(h, &start.us), c.status); break;
            case EnumerateKeys:
                EXPECT_EQ(ZwEnumerateKey(h, 0, KeyBasicInformation, buffer, sizeof buffer, &result), c.status);
                break;
            case DeleteKey: EXPECT_EQ(ZwDeleteKey(h), c.status); break;
        }
        Close(h);
    }
}

TEST_F(RegistryZwTest, DeletedKeyInvalidatesEveryHandleToIt) {
    reg().SetDword(kParams, "Port", 5);
    HANDLE driver = MustOpen(kDriver);
    EXPECT_EQ(ZwDeleteKey(driver), STATUS_CANNOT_DELETE);  // it has a subkey

    HANDLE writer = MustOpen(kParams);
    HANDLE reader = MustOpen(kParams, KEY_READ);
    ASSERT_EQ(ZwDeleteKey(writer), STATUS_SUCCESS);
    EXPECT_FALSE(reg().KeyExists(kParams));
    EXPECT_EQ(QueryPartial(reader, "Port"), STATUS_KEY_DELETED);
    EXPECT_EQ(SetDword(writer, "Port", 6), STATUS_KEY_DELETED);
    EXPECT_EQ(ZwDeleteKey(writer), STATUS_KEY_DELETED);
    HANDLE h = nullptr;
    EXPECT_EQ(Open("Child", &h, KEY_READ, reader), STATUS_KEY_DELETED);
    Close(writer);
    Close(reader);
    EXPECT_EQ(Open(kParams, &h), STATUS_OBJECT_NAME_NOT_FOUND);

    ASSERT_EQ(ZwDeleteKey(driver), STATUS_SUCCESS);
    Close(driver);

    HANDLE hive = MustOpen("\\Registry\\Machine\\System");
    EXPECT_EQ(ZwDeleteKey(hive), STATUS_CANNOT_DELETE);
    Close(hive);
}

TEST_F(RegistryZwTest, StaleHandlesAreInvalidAndClosingTwiceIsABugCheck) {
    HANDLE h = MustOpen(kServices, KEY_READ);
    Close(h);
    UCHAR buffer[64];
    ULONG result = 0;
    EXPECT_EQ(ZwQueryKey(h, KeyBasicInformation, buffer, sizeof buffer, &result), STATUS_INVALID_HANDLE);
    EXPECT_EQ(QueryPartial(h, "Start"), STATUS_INVALID_HANDLE);

    uint32_t code = 0;
    try {
        ZwClose(h);
    } catch (const sim::BugCheck &bc) {
        code = bc.code;
    }
    EXPECT_EQ(code, 0x93u);
    ExpectViolation("handle.invalid_close");
}

TEST_F(RegistryZwTest, HandleLeftOpenIsReportedAtTheEnd) {
    HANDLE closed = MustOpen(kServices, KEY_READ);
    Close(closed);
    MustOpen(kServices, KEY_READ);
    machine().Finish();
    auto leaks = machine().Verify().Take("handle.registry_leak");
    ASSERT_EQ(leaks.size(), 1u);
    EXPECT_NE(leaks[0].message.find("\\REGISTRY\\MACHINE\\SYSTEM\\CurrentControlSet\\Services"), std::string::npos)
        << leaks[0].message;
    EXPECT_NE(leaks[0].message.find("opened by test"), std::string::npos) << leaks[0].message;
}

TEST_F(RegistryZwTest, InjectedFailuresHitTheirOperationOnceOrAlways) {
    enum Call { Open, QueryValue, SetValue, DeleteValue, DeleteKey, RtlQuery };
    struct Case {
        const char *what;
        RegFault fault;
        Call call;
        const char *value;       // the value the call names
        NTSTATUS first, second;  // the call, twice
        const char *otherValue;  // a value the fault must not hit
    } cases[] = {
        {"open once",
         {RegOp::Open, kDriver, std::nullopt, STATUS_INSUFFICIENT_RESOURCES, false},
         Open,
         nullptr,
         STATUS_INSUFFICIENT_RESOURCES,
         STATUS_SUCCESS,
         nullptr},
        {"query of one value, always",
         {RegOp::Query, kDriver, "start", STATUS_DEVICE_DATA_ERROR, true},
         QueryValue,
         "Start",
         STATUS_DEVICE_DATA_ERROR,
         STATUS_DEVICE_DATA_ERROR,
         "Type"},
        {"set of any value, once",
         {RegOp::Set, kDriver, std::nullopt, STATUS_NO_MEMORY, false},
         SetValue,
         "Start",
         STATUS_NO_MEMORY,
         STATUS_SUCCESS,
         nullptr},
        {"delete of one value",
         {RegOp::Delete, kDriver, "Type", STATUS_ACCESS_DENIED, true},
         DeleteValue,
         "Type",
         STATUS_ACCESS_DENIED,
         STATUS_ACCESS_DENIED,
         "Start"},
        {"delete of the key, once",
         {RegOp::Delete, kDriver, std::nullopt, STATUS_CANNOT_DELETE, false},
         DeleteKey,
         nullptr,
         STATUS_CANNOT_DELETE,
         STATUS_SUCCESS,
         nullptr},
        {"through RtlQueryRegistryValues",
         {RegOp::Query, kDriver, "Start", STATUS_IO_DEVICE_ERROR, false},
         RtlQuery,
         "Start",
         STATUS_IO_DEVICE_ERROR,
         STATUS_SUCCESS,
         "Type"},
    };
    for (Case &c : cases) {
        SCOPED_TRACE(c.what);
        reg().ClearFaults();
        reg().SetDword(kDriver, "Start", 3);
        reg().SetDword(kDriver, "Type", 1);
        reg().InjectFault(c.fault);
        auto run = [&](const char *value) -> NTSTATUS {
            HANDLE h = nullptr;
            NTSTATUS status = this->Open(kDriver, &h, KEY_ALL_ACCESS);
            if (c.call == Open || !NT_SUCCESS(status)) {
                if (NT_SUCCESS(status)) Close(h);
                return status;
            }
            Name n(value ? value : "");
            switch (c.call) {
                case QueryValue: status = QueryPartial(h, value); break;
                case SetValue: status = SetDword(h, value, 9); break;
                case DeleteValue:
                    status = ZwDeleteValueKey(h, &n.us);
                    reg().SetDword(kDriver, value, 1);
                    break;
                case DeleteKey: status = ZwDeleteKey(h); break;
                case RtlQuery: {
                    ULONG out = 0;
                    RTL_QUERY_REGISTRY_TABLE table[2] = {};
                    table[0].Flags = RTL_QUERY_REGISTRY_DIRECT | RTL_QUERY_REGISTRY_TYPECHECK;
                    table[0].Name = &n.text[0];
                    table[0].EntryContext = &out;
                    table[0].DefaultType = REG_DWORD << RTL_QUERY_REGISTRY_TYPECHECK_SHIFT;
                    status =
                        RtlQueryRegistryValues(RTL_REGISTRY_HANDLE, static_cast<PCWSTR>(h), table, nullptr, nullptr);
                    break;
                }
                case Open: break;
            }
            Close(h);
            return status;
        };
        if (c.otherValue) {
            EXPECT_EQ(run(c.otherValue), STATUS_SUCCESS);
        }
        EXPECT_EQ(run(c.value), c.first);
        EXPECT_EQ(run(c.value), c.second);
    }
}

TEST_F(RegistryZwTest, RoutinesAbovePassiveLevelAreReported) {
    HANDLE h = nullptr;
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    EXPECT_EQ(Open(kServices, &h), STATUS_SUCCESS);
    EXPECT_EQ(RtlCheckRegistryKey(RTL_REGISTRY_SERVICES, nullptr), STATUS_SUCCESS);
    KeLowerIrql(old);
    Close(h);
    ExpectViolation("irql.ZwOpenKey");
    ExpectViolation("irql.RtlCheckRegistryKey");
}

// --- RtlQueryRegistryValues ---

// Records every call as name=data in the fixture format; EntryContext, when
// set, is the status to return.
NTSTATUS Record(PWSTR name, ULONG type, PVOID data, ULONG length, PVOID context, PVOID entryContext) {
    auto *calls = static_cast<std::vector<std::string> *>(context);
    const auto *bytes = static_cast<const uint8_t *>(data);
    RegValue v{type, bytes ? std::vector<uint8_t>(bytes, bytes + length) : std::vector<uint8_t>()};
    calls->push_back((name ? Registry::Narrow(name) : std::string("(null)")) + "=" + Registry::FormatData(v));
    return entryContext ? *static_cast<const NTSTATUS *>(entryContext) : STATUS_SUCCESS;
}

struct Entry {
    PRTL_QUERY_REGISTRY_ROUTINE routine;
    ULONG flags;
    const char16_t *name;
    ULONG defaultType = REG_NONE;
    const void *defaultData = nullptr;
    ULONG defaultLength = 0;
    const NTSTATUS *result = nullptr;
};

std::vector<RTL_QUERY_REGISTRY_TABLE> Table(const std::vector<Entry> &entries) {
    std::vector<RTL_QUERY_REGISTRY_TABLE> table(entries.size() + 1);
    for (size_t i = 0; i < entries.size(); ++i) {
        const Entry &e = entries[i];
        table[i].QueryRoutine = e.routine;
        table[i].Flags = e.flags;
        table[i].Name = const_cast<PWSTR>(e.name);
        table[i].EntryContext = const_cast<NTSTATUS *>(e.result);
        table[i].DefaultType = e.defaultType;
        table[i].DefaultData = const_cast<void *>(e.defaultData);
        table[i].DefaultLength = e.defaultLength;
    }
    return table;
}

const ULONG kFortyTwo = 42;
const NTSTATUS kFail = STATUS_UNSUCCESSFUL;
const NTSTATUS kTooSmall = STATUS_BUFFER_TOO_SMALL;

TEST_F(RegistryRtlTest, QueryRoutineCases) {
    const auto R = Record;
    struct Case {
        const char *what;
        ULONG relativeTo;
        const char16_t *path;
        std::vector<Entry> entries;
        NTSTATUS status;
        std::vector<std::string> calls;
    } cases[] = {
        {"a named value",
         RTL_REGISTRY_SERVICES,
         u"tx47mdm\\Parameters",
         {{R, 0, u"Count"}},
         STATUS_SUCCESS,
         {"Count=dword:00000007"}},
        {"a full path",
         RTL_REGISTRY_ABSOLUTE,
         u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\tx47mdm\\Parameters",
         {{R, 0, u"name"}},
         STATUS_SUCCESS,
         {"name=\"modem\""}},
        {"a multi-string is split",
         RTL_REGISTRY_SERVICES,
         u"tx47mdm\\Parameters",
         {{R, 0, u"Ports"}},
         STATUS_SUCCESS,
         {"Ports=\"COM5\"", "Ports=\"COM6\""}},
        {"NOEXPAND keeps the multi-string",
         RTL_REGISTRY_SERVICES,
         u"tx47mdm\\Parameters",
         {{R, RTL_QUERY_REGISTRY_NOEXPAND, u"Ports"}},
         STATUS_SUCCESS,
         {"Ports=multi:\"COM5\",\"COM6\""}},
        {"an expandable string is expanded",
         RTL_REGISTRY_SERVICES,
         u"tx47mdm\\Parameters",
         {{R, 0, u"Path"}},
         STATUS_SUCCESS,
         {"Path=\"C:\\Windows\\System32\\drivers\""}},
        {"NOEXPAND keeps it as stored",
         RTL_REGISTRY_SERVICES,
         u"tx47mdm\\Parameters",
         {{R, RTL_QUERY_REGISTRY_NOEXPAND, u"Path"}},
         STATUS_SUCCESS,
         {"Path=expand:\"%SystemRoot%\\System32\\drivers\""}},
        {"a missing value gives its default",
         RTL_REGISTRY_SERVICES,
         u"tx47mdm\\Parameters",
         {{R, 0, u"Missing", REG_DWORD, &kFortyTwo, sizeof kFortyTwo}},
         STATUS_SUCCESS,
         {"Missing=dword:0000002a"}},
        {"a string default's length may be left to the routine",
         RTL_REGISTRY_SERVICES,
         u"tx47mdm\\Parameters",
         {{R, 0, u"Missing", REG_SZ, u"dflt", 0}},
         STATUS_SUCCESS,
         {"Missing=\"dflt\""}},
        {"a missing value without default is skipped",
         RTL_REGISTRY_SERVICES,
         u"tx47mdm\\Parameters",
         {{R, 0, u"Missing"}, {R, 0, u"Count"}},
         STATUS_SUCCESS,
         {"Count=dword:00000007"}},
        {"a missing REQUIRED value ends the call",
         RTL_REGISTRY_SERVICES,
         u"tx47mdm\\Parameters",
         {{R, RTL_QUERY_REGISTRY_REQUIRED, u"Missing"}, {R, 0, u"Count"}},
         STATUS_OBJECT_NAME_NOT_FOUND,
         {}},
        {"REQUIRED wins over a default",
         RTL_REGISTRY_SERVICES,
         u"tx47mdm\\Parameters",
         {{R, RTL_QUERY_REGISTRY_REQUIRED, u"Missing", REG_DWORD, &kFortyTwo, sizeof kFortyTwo}},
         STATUS_OBJECT_NAME_NOT_FOUND,
         {}},
        {"no name reports every value in order",
         RTL_REGISTRY_SERVICES,
         u"tx47mdm\\Parameters",
         {{R, 0, nullptr}},
         STATUS_SUCCESS,
         {"Count=dword:00000007", "Name=\"modem\"", "Path=\"C:\\Windows\\System32\\drivers\"", "Ports=\"COM5\"",
          "Ports=\"COM6\"", "Blob=hex:01,02,03,04,05,06", "Small=hex:0a,0b", "Big=qword:0000000100000002"}},
        {"NOVALUE calls once with nothing",
         RTL_REGISTRY_SERVICES,
         u"tx47mdm\\Parameters",
         {{R, RTL_QUERY_REGISTRY_NOVALUE, nullptr}},
         STATUS_SUCCESS,
         {"(null)=hex(0):"}},
        {"SUBKEY moves the following entries",
         RTL_REGISTRY_SERVICES,
         u"tx47mdm\\Parameters",
         {{nullptr, RTL_QUERY_REGISTRY_SUBKEY, u"Sub"}, {R, 0, u"Inner"}, {R, 0, u"Count"}},
         STATUS_SUCCESS,
         {"Inner=dword:00000001"}},
        {"TOPKEY moves them back",
         RTL_REGISTRY_SERVICES,
         u"tx47mdm\\Parameters",
         {{nullptr, RTL_QUERY_REGISTRY_SUBKEY, u"Sub"}, {R, RTL_QUERY_REGISTRY_TOPKEY, u"Count"}},
         STATUS_SUCCESS,
         {"Count=dword:00000007"}},
        {"SUBKEY with a routine reports the subkey's values",
         RTL_REGISTRY_SERVICES,
         u"tx47mdm\\Parameters",
         {{R, RTL_QUERY_REGISTRY_SUBKEY, u"Sub"}},
         STATUS_SUCCESS,
         {"Inner=dword:00000001"}},
        {"a missing SUBKEY ends the call",
         RTL_REGISTRY_SERVICES,
         u"tx47mdm\\Parameters",
         {{nullptr, RTL_QUERY_REGISTRY_SUBKEY, u"Nope"}, {R, 0, u"Count"}},
         STATUS_OBJECT_NAME_NOT_FOUND,
         {}},
        {"a routine's error ends the call",
         RTL_REGISTRY_SERVICES,
         u"tx47mdm\\Parameters",
         {{R, 0, u"Count", REG_NONE, nullptr, 0, &kFail}, {R, 0, u"Name"}},
         STATUS_UNSUCCESSFUL,
         {"Count=dword:00000007"}},
        {"a routine's STATUS_BUFFER_TOO_SMALL is ignored",
         RTL_REGISTRY_SERVICES,
         u"tx47mdm\\Parameters",
         {{R, 0, u"Count", REG_NONE, nullptr, 0, &kTooSmall}, {R, 0, u"Name"}},
         STATUS_SUCCESS,
         {"Count=dword:00000007", "Name=\"modem\""}},
        {"an entry without routine is invalid",
         RTL_REGISTRY_SERVICES,
         u"tx47mdm\\Parameters",
         {{nullptr, 0, u"Count"}},
         STATUS_INVALID_PARAMETER,
         {}},
        {"a missing key",
         RTL_REGISTRY_SERVICES,
         u"tx47mdm\\Nope",
         {{R, 0, u"Count"}},
         STATUS_OBJECT_NAME_NOT_FOUND,
         {}},
        {"a missing OPTIONAL key",
         RTL_REGISTRY_SERVICES | RTL_REGISTRY_OPTIONAL,
         u"tx47mdm\\Nope",
         {{R, 0, u"Count"}},
         STATUS_SUCCESS,
         {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<RTL_QUERY_REGISTRY_TABLE> table = Table(c.entries);
        std::vector<std::string> calls;
        EXPECT_EQ(RtlQueryRegistryValues(c.relativeTo, c.path, table.data(), &calls, nullptr), c.status);
        EXPECT_EQ(calls, c.calls);
    }
    EXPECT_EQ(reg().OpenHandles(), 0u);
}

TEST_F(RegistryRtlTest, DirectIntoNumbersAndBuffers) {
    auto bytes = [](std::initializer_list<int> list) {
        std::vector<UCHAR> v;
        for (int b : list) v.push_back(static_cast<UCHAR>(b));
        return v;
    };
    constexpr ULONG kCheck = RTL_QUERY_REGISTRY_TYPECHECK;
    struct Case {
        const char *what;
        const char16_t *name;
        ULONG flags;
        ULONG defaultType;
        LONG size;  // first LONG of the buffer; the rest is 0xEE
        NTSTATUS status;
        std::vector<UCHAR> expected;  // the buffer's first bytes afterwards
    } cases[] = {
        {"a DWORD", u"Count", 0, REG_NONE, 0, STATUS_SUCCESS, bytes({7, 0, 0, 0})},
        {"a DWORD, type checked", u"Count", kCheck, REG_DWORD << 24, 0, STATUS_SUCCESS, bytes({7, 0, 0, 0})},
        {"a DWORD of the wrong type", u"Count", kCheck, REG_SZ << 24, 0, STATUS_OBJECT_TYPE_MISMATCH,
         bytes({0, 0, 0, 0, 0xEE})},
        {"a default", u"Missing", kCheck, (REG_DWORD << 24) | REG_DWORD, 0, STATUS_SUCCESS, bytes({42, 0, 0, 0})},
        {"two bytes", u"Small", kCheck, REG_BINARY << 24, 0, STATUS_SUCCESS, bytes({0x0A, 0x0B, 0, 0, 0xEE})},
        {"bare data: negative size", u"Blob", kCheck, REG_BINARY << 24, -16, STATUS_SUCCESS,
         bytes({1, 2, 3, 4, 5, 6, 0xEE})},
        {"length and type first: positive size", u"Blob", kCheck, REG_BINARY << 24, 16, STATUS_SUCCESS,
         bytes({6, 0, 0, 0, 3, 0, 0, 0, 1, 2, 3, 4, 5, 6, 0xEE})},
        {"bare data too big", u"Blob", kCheck, REG_BINARY << 24, -4, STATUS_BUFFER_TOO_SMALL,
         bytes({0xFC, 0xFF, 0xFF, 0xFF, 0xEE})},
        {"length, type and data too big", u"Blob", kCheck, REG_BINARY << 24, 13, STATUS_BUFFER_TOO_SMALL,
         bytes({13, 0, 0, 0, 0xEE})},
        {"a QWORD is more than a ULONG", u"Big", kCheck, REG_QWORD << 24, -8, STATUS_SUCCESS,
         bytes({2, 0, 0, 0, 1, 0, 0, 0, 0xEE})},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<UCHAR> buffer(24, 0xEE);
        std::memcpy(buffer.data(), &c.size, sizeof c.size);
        RTL_QUERY_REGISTRY_TABLE table[2] = {};
        table[0].Flags = RTL_QUERY_REGISTRY_DIRECT | c.flags;
        table[0].Name = const_cast<PWSTR>(c.name);
        table[0].EntryContext = buffer.data();
        table[0].DefaultType = c.defaultType;
        table[0].DefaultData = const_cast<ULONG *>(&kFortyTwo);
        table[0].DefaultLength = sizeof kFortyTwo;
        EXPECT_EQ(RtlQueryRegistryValues(RTL_REGISTRY_SERVICES, u"tx47mdm\\Parameters", table, nullptr, nullptr),
                  c.status);
        EXPECT_EQ(std::vector<UCHAR>(buffer.begin(), buffer.begin() + c.expected.size()), c.expected);
    }
}

TEST_F(RegistryRtlTest, DirectIntoStrings) {
    constexpr ULONG kCheck = RTL_QUERY_REGISTRY_TYPECHECK;
    struct Case {
        const char *what;
        const char16_t *name;
        ULONG flags;
        ULONG defaultType;
        USHORT capacity;  // bytes of the caller's buffer; 0: Buffer is NULL
        NTSTATUS status;
        std::u16string text;
        USHORT maximum;
    } cases[] = {
        {"allocated for a NULL buffer", u"Name", kCheck, REG_SZ << 24, 0, STATUS_SUCCESS, u"modem", 12},
        {"into the caller's buffer", u"Name", kCheck, REG_SZ << 24, 12, STATUS_SUCCESS, u"modem", 12},
        {"the terminator must fit too", u"Name", kCheck, REG_SZ << 24, 10, STATUS_BUFFER_TOO_SMALL, u"", 10},
        {"expanded", u"Path", kCheck, REG_EXPAND_SZ << 24, 0, STATUS_SUCCESS, u"C:\\Windows\\System32\\drivers", 56},
        {"a whole multi-string with NOEXPAND", u"Ports", kCheck | RTL_QUERY_REGISTRY_NOEXPAND, REG_MULTI_SZ << 24, 64,
         STATUS_SUCCESS, std::u16string(u"COM5\0COM6\0", 10), 64},
        {"a string default", u"Missing", kCheck, (REG_SZ << 24) | REG_SZ, 0, STATUS_SUCCESS, u"dflt", 10},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<WCHAR> storage(c.capacity / 2 + 1, 0xAAAA);
        UNICODE_STRING s{0, c.capacity, c.capacity ? storage.data() : nullptr};
        RTL_QUERY_REGISTRY_TABLE table[2] = {};
        table[0].Flags = RTL_QUERY_REGISTRY_DIRECT | c.flags;
        table[0].Name = const_cast<PWSTR>(c.name);
        table[0].EntryContext = &s;
        table[0].DefaultType = c.defaultType;
        table[0].DefaultData = const_cast<char16_t *>(u"dflt");
        const size_t poolBefore = machine().PoolLedger().Live().size();
        EXPECT_EQ(RtlQueryRegistryValues(RTL_REGISTRY_SERVICES, u"tx47mdm\\Parameters", table, nullptr, nullptr),
                  c.status);
        EXPECT_EQ(s.MaximumLength, c.maximum);
        if (c.status != STATUS_SUCCESS) continue;
        ASSERT_NE(s.Buffer, nullptr);
        EXPECT_EQ(std::u16string(s.Buffer, s.Length / 2), c.text);
        if (c.capacity == 0) {
            EXPECT_EQ(machine().PoolLedger().Live().size(), poolBefore + 1);
            EXPECT_EQ(machine().PoolLedger().LiveCount(0x67727453 /* Strg */), 1u);
            ExFreePool(s.Buffer);
        } else {
            EXPECT_EQ(s.Buffer, storage.data());
        }
    }
}

TEST_F(RegistryRtlTest, DirectWithoutTypeCheckOutsideSystemHivesIsABugCheck) {
    reg().SetDword("\\Registry\\User\\.DEFAULT\\tx47", "Count", 1);
    ULONG value = 0;
    RTL_QUERY_REGISTRY_TABLE table[2] = {};
    table[0].Flags = RTL_QUERY_REGISTRY_DIRECT;
    table[0].Name = const_cast<PWSTR>(u"Count");
    table[0].EntryContext = &value;
    uint32_t code = 0;
    try {
        RtlQueryRegistryValues(RTL_REGISTRY_USER, u"tx47", table, nullptr, nullptr);
    } catch (const sim::BugCheck &bc) {
        code = bc.code;
    }
    EXPECT_EQ(code, 0x139u);
    ExpectViolation("rtl.direct_without_typecheck");
    EXPECT_EQ(reg().OpenHandles(), 0u);

    // The system hives are trusted.
    EXPECT_EQ(RtlQueryRegistryValues(RTL_REGISTRY_SERVICES, u"tx47mdm\\Parameters", table, nullptr, nullptr),
              STATUS_SUCCESS);
    EXPECT_EQ(value, 7u);
}

TEST_F(RegistryRtlTest, DeleteRemovesWhatWasReported) {
    std::vector<std::string> calls;
    std::vector<RTL_QUERY_REGISTRY_TABLE> table =
        Table({{Record, RTL_QUERY_REGISTRY_DELETE, u"Count"},
               {Record, RTL_QUERY_REGISTRY_SUBKEY | RTL_QUERY_REGISTRY_DELETE, u"Sub"}});
    EXPECT_EQ(RtlQueryRegistryValues(RTL_REGISTRY_SERVICES, u"tx47mdm\\Parameters", table.data(), &calls, nullptr),
              STATUS_SUCCESS);
    EXPECT_EQ(calls, (std::vector<std::string>{"Count=dword:00000007", "Inner=dword:00000001"}));
    EXPECT_FALSE(reg().GetValue(kParams, "Count"));
    EXPECT_TRUE(reg().GetValue(kParams, "Name"));
    EXPECT_TRUE(reg().ValueNames(kParams + "\\Sub").empty());
}

TEST_F(RegistryRtlTest, QueryThroughAnOpenHandle) {
    HANDLE h = MustOpen(kParams, KEY_READ | KEY_SET_VALUE);
    std::vector<std::string> calls;
    std::vector<RTL_QUERY_REGISTRY_TABLE> table = Table({{Record, 0, u"Count"}});
    EXPECT_EQ(RtlQueryRegistryValues(RTL_REGISTRY_HANDLE, static_cast<PCWSTR>(h), table.data(), &calls, nullptr),
              STATUS_SUCCESS);
    EXPECT_EQ(calls, std::vector<std::string>{"Count=dword:00000007"});
    ULONG v = 9;
    EXPECT_EQ(RtlWriteRegistryValue(RTL_REGISTRY_HANDLE, static_cast<PCWSTR>(h), u"Count", REG_DWORD, &v, sizeof v),
              STATUS_SUCCESS);
    EXPECT_EQ(reg().GetDword(kParams, "Count"), 9u);
    Close(h);  // still open: the routines do not close the caller's handle
}

TEST_F(RegistryRtlTest, WriteDeleteAndCheckAgainstEachRoot) {
    struct Case {
        ULONG relativeTo;
        std::string base;
        const char16_t *path;
    } cases[] = {
        {RTL_REGISTRY_SERVICES, kServices, u"tx47"},
        {RTL_REGISTRY_CONTROL, "\\Registry\\Machine\\System\\CurrentControlSet\\Control", u"tx47"},
        {RTL_REGISTRY_WINDOWS_NT, "\\Registry\\Machine\\Software\\Microsoft\\Windows NT\\CurrentVersion", u"tx47"},
        {RTL_REGISTRY_DEVICEMAP, "\\Registry\\Machine\\Hardware\\DeviceMap", u"tx47"},
        {RTL_REGISTRY_USER, "\\Registry\\User\\.Default", u"tx47"},
        {RTL_REGISTRY_ABSOLUTE, "\\Registry\\Machine\\Software", u"\\Registry\\Machine\\Software\\tx47"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.base);
        const std::string key = c.base + "\\tx47";
        ULONG v = 5;
        EXPECT_EQ(RtlCheckRegistryKey(c.relativeTo, const_cast<PWSTR>(c.path)), STATUS_OBJECT_NAME_NOT_FOUND);
        EXPECT_EQ(RtlWriteRegistryValue(c.relativeTo, c.path, u"V", REG_DWORD, &v, sizeof v),
                  STATUS_OBJECT_NAME_NOT_FOUND);  // the key must exist
        reg().CreateKey(key);
        EXPECT_EQ(RtlCheckRegistryKey(c.relativeTo, const_cast<PWSTR>(c.path)), STATUS_SUCCESS);
        EXPECT_EQ(RtlWriteRegistryValue(c.relativeTo, c.path, u"V", REG_DWORD, &v, sizeof v), STATUS_SUCCESS);
        EXPECT_EQ(reg().GetDword(key, "V"), 5u);
        EXPECT_EQ(RtlDeleteRegistryValue(c.relativeTo, c.path, u"v"), STATUS_SUCCESS);
        EXPECT_FALSE(reg().GetValue(key, "V"));
        EXPECT_EQ(RtlDeleteRegistryValue(c.relativeTo, c.path, u"V"), STATUS_OBJECT_NAME_NOT_FOUND);
    }
    EXPECT_EQ(RtlCheckRegistryKey(RTL_REGISTRY_MAXIMUM, const_cast<PWSTR>(u"tx47")), STATUS_INVALID_PARAMETER);

    reg().Settings().writeCreatesKey = true;
    ULONG v = 1;
    EXPECT_EQ(RtlWriteRegistryValue(RTL_REGISTRY_SERVICES, u"tx47new", u"V", REG_DWORD, &v, sizeof v), STATUS_SUCCESS);
    EXPECT_EQ(reg().GetDword(kServices + "\\tx47new", "V"), 1u);
}

// --- store: fixtures, snapshots ---

const char kFixture[] = R"(; tx47mdm as installed
[\Registry\Machine\System\CurrentControlSet\Services\tx47mdm]
"Start"=dword:00000003
"ImagePath"="\SystemRoot\System32\drivers\tx47mdm.sys"
"Quote"="say \"hi\" C:\\"
"List"=multi:"a","b"
"Empty"=multi:
"Data"=hex:01, 02,03
"Raw"=hex(0):
"Odd"=hex(1):41,00
"Big"=qword:100000002
@="default"
"Ünïcode"=expand:"%SystemRoot%"

  # the device's key
[\registry\machine\system\currentcontrolset\services\tx47mdm\Enum]
!volatile
!class="Ports"
!security=hex:01,00,04,80
"Count"=dword:1
)";

const char kDumped[] = R"([\REGISTRY\MACHINE\SYSTEM\CurrentControlSet\Services\tx47mdm]
"Start"=dword:00000003
"ImagePath"="\SystemRoot\System32\drivers\tx47mdm.sys"
"Quote"="say \"hi\" C:\\"
"List"=multi:"a","b"
"Empty"=multi:
"Data"=hex:01,02,03
"Raw"=hex(0):
"Odd"=hex(1):41,00
"Big"=qword:0000000100000002
@="default"
"Ünïcode"=expand:"%SystemRoot%"

[\REGISTRY\MACHINE\SYSTEM\CurrentControlSet\Services\tx47mdm\Enum]
!volatile
!class="Ports"
!security=hex:01,00,04,80
"Count"=dword:00000001
)";

TEST_F(RegistryStoreTest, FixtureLoadsAndDumpsBack) {
    reg().Load(kFixture);
    EXPECT_EQ(reg().GetDword(kDriver, "start"), 3u);
    EXPECT_EQ(reg().GetString(kDriver, "ImagePath"), std::u16string(u"\\SystemRoot\\System32\\drivers\\tx47mdm.sys"));
    EXPECT_EQ(reg().GetString(kDriver, "Quote"), std::u16string(u"say \"hi\" C:\\"));
    EXPECT_EQ(reg().GetString(kDriver, ""), std::u16string(u"default"));
    EXPECT_EQ(reg().GetMultiString(kDriver, "List"), (std::vector<std::u16string>{u"a", u"b"}));
    EXPECT_EQ(reg().GetValue(kDriver, "Empty")->data, (std::vector<uint8_t>{0, 0}));
    EXPECT_EQ(reg().GetValue(kDriver, "Odd")->data, (std::vector<uint8_t>{0x41, 0}));
    EXPECT_TRUE(reg().IsVolatile(kDriver + "\\Enum"));
    EXPECT_EQ(reg().Security(kDriver + "\\Enum"), (std::vector<uint8_t>{1, 0, 4, 0x80}));

    const std::string dump = reg().Dump(kDriver);
    EXPECT_EQ(dump, kDumped);

    Registry other(machine());
    other.Load(dump);
    EXPECT_EQ(other.Dump(kDriver), dump);
    EXPECT_TRUE(Registry::Diff(reg().Snapshot(), other.Snapshot()).empty());
}

TEST_F(RegistryStoreTest, ParseErrorsNameTheLine) {
    const std::string key = "[\\Registry\\Machine\\Software\\tx47]\n";
    struct Case {
        std::string text;
        int line;
    } cases[] = {
        {"\"Start\"=dword:3\n", 1},
        {"[\\Software\\tx47]\n", 1},
        {"[\\Registry\\Machine\\Software\\tx47\n", 1},
        {key + "\"A\"=dword:123456789\n", 2},
        {key + "\n; comment\n\"A\"=hex:1,2\n", 4},
        {key + "\"A\"=\"open\n", 2},
        {key + "\"A\"=text:\"x\"\n", 2},
        {key + "\"A\"=multi:\"a\",\"\"\n", 2},
        {key + "\"A\"=dword:1 trailing\n", 2},
        {key + "\"A\" dword:1\n", 2},
        {key + "!bogus\n", 2},
        {key + "Start=dword:1\n", 2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        sim::Registry fresh(machine());
        try {
            fresh.Load(c.text);
            ADD_FAILURE() << "no parse error";
        } catch (const sim::RegistryParseError &e) {
            EXPECT_EQ(e.line, c.line);
            EXPECT_NE(std::string(e.what()).find("line " + std::to_string(c.line)), std::string::npos) << e.what();
        }
    }
}

TEST_F(RegistryStoreTest, DiffListsWhatChanged) {
    reg().Load(R"([\Registry\Machine\System\CurrentControlSet\Services\tx47mdm]
"Start"=dword:00000003
"Type"=dword:00000001
[\Registry\Machine\System\CurrentControlSet\Services\tx47mdm\Enum]
"Count"=dword:00000001
)");
    const sim::RegistrySnapshot before = reg().Snapshot();
    EXPECT_TRUE(Registry::Diff(before, reg().Snapshot()).empty());

    HANDLE driver = MustOpen(kDriver);
    ASSERT_EQ(SetDword(driver, "Start", 4), STATUS_SUCCESS);
    Name type("Type");
    ASSERT_EQ(ZwDeleteValueKey(driver, &type.us), STATUS_SUCCESS);
    Name image("ImagePath");
    const char16_t path[] = u"x.sys";
    ASSERT_EQ(ZwSetValueKey(driver, &image.us, 0, REG_SZ, const_cast<char16_t *>(path), sizeof path), STATUS_SUCCESS);
    HANDLE params = nullptr;
    ASSERT_EQ(Create(kParams, &params), STATUS_SUCCESS);
    ASSERT_EQ(SetDword(params, "Port", 5), STATUS_SUCCESS);
    HANDLE device = MustOpen(kDriver + "\\Enum");
    ASSERT_EQ(ZwDeleteKey(device), STATUS_SUCCESS);
    for (HANDLE h : {driver, params, device}) Close(h);
    reg().SetSecurity(kDriver, {1, 2});

    const std::string d = kDriverStored;
    EXPECT_EQ(Registry::Diff(before, reg().Snapshot()), (std::vector<std::string>{
                                                            "~ " + d + " [security]: hex: -> hex:01,02",
                                                            "~ " + d + "\\Start: dword:00000003 -> dword:00000004",
                                                            "- " + d + "\\Type",
                                                            "+ " + d + "\\ImagePath: \"x.sys\"",
                                                            "- " + d + "\\Enum",
                                                            "+ " + d + "\\Parameters",
                                                            "+ " + d + "\\Parameters\\Port: dword:00000005",
                                                        }));
}

}  // namespace
