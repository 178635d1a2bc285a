// Rtl registry helpers (RtlQueryRegistryValues, RtlWriteRegistryValue,
// RtlDeleteRegistryValue, RtlCheckRegistryKey) over the store's native layer,
// so injected failures reach them as they reach the Zw* routines.
//
// RtlQueryRegistryValues, as documented, and where the documentation is
// silent:
// - the table ends at an entry with neither QueryRoutine nor Name (and
//   neither DIRECT nor SUBKEY); a DIRECT or SUBKEY entry without a Name, or
//   any other entry without a QueryRoutine, is STATUS_INVALID_PARAMETER;
// - a SUBKEY entry opens Name relative to the key of the call (a missing one
//   fails the call); with a QueryRoutine it also reports every value of it;
//   TOPKEY goes back to the key of the call;
// - a value is reported through QueryRoutine, or stored at EntryContext for
//   DIRECT; REG_EXPAND_SZ is expanded and REG_MULTI_SZ split into its
//   strings, each reported as REG_SZ, unless NOEXPAND; an empty multi-string
//   reports nothing;
// - a missing value fails the call with STATUS_OBJECT_NAME_NOT_FOUND under
//   REQUIRED (default or not), else its default is reported as if stored, or
//   nothing when DefaultType is REG_NONE;
// - TYPECHECK compares the stored type (before expansion or splitting) with
//   the top byte of DefaultType; a default is not checked;
// - DIRECT without TYPECHECK on a key outside the system hives is bug check
//   0x139, as on Windows 8 and later;
// - DELETE deletes each value after it was reported.
// Only %SystemRoot% is expanded (RegistrySettings::systemRoot); Environment
// is not used.
//
// IRQL: all four are documented for PASSIVE_LEVEL only.
#include <cstring>
#include <string>
#include <vector>

#include "km/km.h"
#include "sim/machine.h"
#include "sim/registry.h"

using sim::Registry;
using sim::RegValue;

namespace {

// "Strg": strings RtlQueryRegistryValues allocates for DIRECT entries; the
// caller frees them.
constexpr ULONG kStringTag = 0x67727453;

Registry &Reg() { return sim::CurrentMachine().Get<Registry>(); }

std::u16string Cstr(PCWSTR s) {
    if (!s) return u"";
    size_t n = 0;
    while (s[n]) ++n;
    return std::u16string(s, n);
}

char16_t Upcase(char16_t c) { return (c >= u'a' && c <= u'z') ? static_cast<char16_t>(c - 32) : c; }

std::u16string Upper(std::u16string s) {
    for (char16_t &c : s) c = Upcase(c);
    return s;
}

// Handles a call opened, closed when it returns (or a bug check unwinds it).
struct OwnedHandles {
    Registry &reg;
    std::vector<HANDLE> handles;
    ~OwnedHandles() {
        for (HANDLE h : handles) reg.NtClose(h);
    }
    HANDLE Keep(HANDLE h) {
        handles.push_back(h);
        return h;
    }
    void Close(HANDLE h) {
        for (auto it = handles.begin(); it != handles.end(); ++it)
            if (*it == h) {
                reg.NtClose(h);
                handles.erase(it);
                return;
            }
    }
};

NTSTATUS BasePath(Registry &reg, ULONG root, std::u16string *base) {
    switch (root) {
        case RTL_REGISTRY_ABSOLUTE: base->clear(); return STATUS_SUCCESS;
        case RTL_REGISTRY_SERVICES:
            *base = u"\\Registry\\Machine\\System\\CurrentControlSet\\Services";
            return STATUS_SUCCESS;
        case RTL_REGISTRY_CONTROL:
            *base = u"\\Registry\\Machine\\System\\CurrentControlSet\\Control";
            return STATUS_SUCCESS;
        case RTL_REGISTRY_WINDOWS_NT:
            *base = u"\\Registry\\Machine\\Software\\Microsoft\\Windows NT\\CurrentVersion";
            return STATUS_SUCCESS;
        case RTL_REGISTRY_DEVICEMAP: *base = u"\\Registry\\Machine\\Hardware\\DeviceMap"; return STATUS_SUCCESS;
        case RTL_REGISTRY_USER: *base = Registry::Widen(reg.Settings().userRoot); return STATUS_SUCCESS;
        default: return STATUS_INVALID_PARAMETER;
    }
}

// The key RelativeTo and Path name; with RTL_REGISTRY_HANDLE, Path is the handle.
NTSTATUS OpenPath(OwnedHandles &owned, ULONG relativeTo, PCWSTR path, ACCESS_MASK access, bool create, HANDLE *out) {
    if (relativeTo & RTL_REGISTRY_HANDLE) {
        *out = reinterpret_cast<HANDLE>(const_cast<PWSTR>(path));
        return STATUS_SUCCESS;
    }
    std::u16string full;
    NTSTATUS status = BasePath(owned.reg, relativeTo & ~static_cast<ULONG>(RTL_REGISTRY_OPTIONAL), &full);
    if (!NT_SUCCESS(status)) return status;
    const std::u16string rel = Cstr(path);
    if (full.empty()) {
        full = rel;
    } else if (!rel.empty()) {
        full += u"\\" + rel;
    }
    HANDLE h = nullptr;
    status = create ? owned.reg.NtCreateKey(nullptr, full, access, nullptr, REG_OPTION_NON_VOLATILE, true, &h, nullptr)
                    : owned.reg.NtOpenKey(nullptr, full, access, true, &h);
    if (NT_SUCCESS(status)) *out = owned.Keep(h);
    return status;
}

// Untrusted hives must not be read into caller buffers without a type check.
bool SystemHive(const std::u16string &path) {
    const std::u16string p = Upper(path) + u"\\";
    for (const char16_t *hive : {u"HARDWARE", u"SOFTWARE", u"SYSTEM", u"SECURITY", u"SAM"})
        if (p.rfind(u"\\REGISTRY\\MACHINE\\" + std::u16string(hive) + u"\\", 0) == 0) return true;
    return false;
}

std::u16string Expand(const std::u16string &text, const std::u16string &systemRoot) {
    std::u16string out;
    size_t i = 0;
    while (i < text.size()) {
        size_t open = text.find(u'%', i);
        size_t close = open == std::u16string::npos ? open : text.find(u'%', open + 1);
        if (close == std::u16string::npos) {
            out += text.substr(i);
            break;
        }
        out += text.substr(i, open - i);
        const std::u16string name = text.substr(open + 1, close - open - 1);
        out += Upper(name) == u"SYSTEMROOT" ? systemRoot : text.substr(open, close - open + 1);
        i = close + 1;
    }
    return out;
}

std::u16string Chars(const std::vector<uint8_t> &data) {
    std::u16string out(data.size() / 2, u'\0');
    if (!out.empty()) std::memcpy(&out[0], data.data(), out.size() * 2);
    return out;
}

struct Query {
    Registry &reg;
    PVOID context;

    // Stores one value at EntryContext, as DIRECT documents it.
    NTSTATUS Direct(PRTL_QUERY_REGISTRY_TABLE e, ULONG type, const uint8_t *data, ULONG length) {
        if (!e->EntryContext) return STATUS_INVALID_PARAMETER;
        if (type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ) {
            auto *s = static_cast<PUNICODE_STRING>(e->EntryContext);
            const bool terminated = length >= 2 && data[length - 2] == 0 && data[length - 1] == 0;
            const ULONG text = terminated ? length - 2 : length;
            const ULONG need = text + 2;
            if (need > MAXUSHORT) return STATUS_BUFFER_TOO_SMALL;
            if (!s->Buffer) {
                s->Buffer = static_cast<PWSTR>(ExAllocatePoolWithTag(PagedPool, need, kStringTag));
                if (!s->Buffer) return STATUS_NO_MEMORY;
                s->MaximumLength = static_cast<USHORT>(need);
            } else if (length > s->MaximumLength) {
                return STATUS_BUFFER_TOO_SMALL;
            }
            if (length) std::memcpy(s->Buffer, data, length);
            if (!terminated && text + 2 <= s->MaximumLength) s->Buffer[text / 2] = 0;
            s->Length = static_cast<USHORT>(text);
            return STATUS_SUCCESS;
        }
        if (length <= sizeof(ULONG)) {
            if (length) std::memcpy(e->EntryContext, data, length);
            return STATUS_SUCCESS;
        }
        // Larger data: the buffer starts with its size; negative asks for
        // the bare data, positive for length and type in front of it.
        LONG size;
        std::memcpy(&size, e->EntryContext, sizeof size);
        auto *out = static_cast<uint8_t *>(e->EntryContext);
        if (size < 0) {
            if (-static_cast<int64_t>(size) < static_cast<int64_t>(length)) return STATUS_BUFFER_TOO_SMALL;
            std::memcpy(out, data, length);
        } else {
            if (static_cast<uint64_t>(size) < static_cast<uint64_t>(length) + 2 * sizeof(ULONG))
                return STATUS_BUFFER_TOO_SMALL;
            const ULONG header[2] = {length, type};
            std::memcpy(out, header, sizeof header);
            std::memcpy(out + sizeof header, data, length);
        }
        return STATUS_SUCCESS;
    }

    NTSTATUS Deliver(PRTL_QUERY_REGISTRY_TABLE e, PWSTR name, ULONG type, const uint8_t *data, ULONG length) {
        if (e->Flags & RTL_QUERY_REGISTRY_DIRECT) return Direct(e, type, data, length);
        NTSTATUS status = e->QueryRoutine(name, type, const_cast<uint8_t *>(data), length, context, e->EntryContext);
        return status == STATUS_BUFFER_TOO_SMALL ? STATUS_SUCCESS : status;  // documented as ignored
    }

    // One value, after the preprocessing NOEXPAND turns off.
    NTSTATUS Present(PRTL_QUERY_REGISTRY_TABLE e, PWSTR name, const RegValue &v) {
        const auto length = static_cast<ULONG>(v.data.size());
        if (!(e->Flags & RTL_QUERY_REGISTRY_NOEXPAND)) {
            if (v.type == REG_MULTI_SZ) {
                if (e->Flags & RTL_QUERY_REGISTRY_DIRECT)
                    sim::CurrentMachine().Report("rtl.direct_multi_sz",
                                                 "RtlQueryRegistryValues: DIRECT entry for REG_MULTI_SZ value " +
                                                     Registry::Narrow(Cstr(name)) + " without NOEXPAND");
                const std::u16string all = Chars(v.data);
                size_t start = 0;
                while (start < all.size() && all[start]) {
                    size_t end = all.find(u'\0', start);
                    if (end == std::u16string::npos) end = all.size();
                    std::u16string one = all.substr(start, end - start);
                    one.push_back(u'\0');
                    NTSTATUS status = Deliver(e, name, REG_SZ, reinterpret_cast<const uint8_t *>(one.data()),
                                              static_cast<ULONG>(one.size() * 2));
                    if (!NT_SUCCESS(status)) return status;
                    start = end + 1;
                }
                return STATUS_SUCCESS;
            }
            if (v.type == REG_EXPAND_SZ) {
                std::u16string text = Chars(v.data);
                text = text.substr(0, text.find(u'\0'));
                std::u16string expanded = Expand(text, reg.Settings().systemRoot);
                expanded.push_back(u'\0');
                return Deliver(e, name, REG_SZ, reinterpret_cast<const uint8_t *>(expanded.data()),
                               static_cast<ULONG>(expanded.size() * 2));
            }
        }
        return Deliver(e, name, v.type, v.data.data(), length);
    }

    NTSTATUS Default(PRTL_QUERY_REGISTRY_TABLE e) {
        const ULONG type = e->DefaultType & ~static_cast<ULONG>(RTL_QUERY_REGISTRY_TYPECHECK_MASK);
        if (type == REG_NONE) return STATUS_SUCCESS;
        ULONG length = e->DefaultLength;
        const auto *text = static_cast<const WCHAR *>(e->DefaultData);
        if (length == 0 && text && (type == REG_SZ || type == REG_EXPAND_SZ)) {
            length = static_cast<ULONG>((Cstr(text).size() + 1) * sizeof(WCHAR));
        } else if (length == 0 && text && type == REG_MULTI_SZ) {
            size_t n = 1;  // the empty list is its terminator alone
            if (text[0]) {
                n = 0;
                while (text[n] || text[n + 1]) ++n;
                n += 2;
            }
            length = static_cast<ULONG>(n * sizeof(WCHAR));
        }
        const auto *bytes = static_cast<const uint8_t *>(e->DefaultData);
        RegValue v{type, bytes ? std::vector<uint8_t>(bytes, bytes + length) : std::vector<uint8_t>()};
        return Present(e, e->Name, v);
    }

    NTSTATUS One(HANDLE key, PRTL_QUERY_REGISTRY_TABLE e) {
        const std::u16string name = Cstr(e->Name);
        RegValue v;
        NTSTATUS status = reg.NtQueryValueKey(key, name, nullptr, &v);
        if (status == STATUS_OBJECT_NAME_NOT_FOUND)
            return (e->Flags & RTL_QUERY_REGISTRY_REQUIRED) ? status : Default(e);
        if (!NT_SUCCESS(status)) return status;
        if ((e->Flags & RTL_QUERY_REGISTRY_DIRECT) && (e->Flags & RTL_QUERY_REGISTRY_TYPECHECK) &&
            v.type != (e->DefaultType >> RTL_QUERY_REGISTRY_TYPECHECK_SHIFT))
            return STATUS_OBJECT_TYPE_MISMATCH;
        status = Present(e, e->Name, v);
        if (NT_SUCCESS(status) && (e->Flags & RTL_QUERY_REGISTRY_DELETE)) status = reg.NtDeleteValueKey(key, name);
        return status;
    }

    NTSTATUS All(HANDLE key, PRTL_QUERY_REGISTRY_TABLE e) {
        bool any = false;
        for (ULONG i = 0;;) {
            std::u16string name;
            RegValue v;
            NTSTATUS status = reg.NtEnumerateValueKey(key, i, &name, &v);
            if (status == STATUS_NO_MORE_ENTRIES) break;
            if (!NT_SUCCESS(status)) return status;
            any = true;
            std::u16string terminated = name;  // the routine gets a terminated copy
            status = Present(e, &terminated[0], v);
            if (!NT_SUCCESS(status)) return status;
            if (e->Flags & RTL_QUERY_REGISTRY_DELETE) {
                status = reg.NtDeleteValueKey(key, name);
                if (!NT_SUCCESS(status)) return status;
            } else {
                ++i;
            }
        }
        return (!any && (e->Flags & RTL_QUERY_REGISTRY_REQUIRED)) ? STATUS_OBJECT_NAME_NOT_FOUND : STATUS_SUCCESS;
    }
};

bool EndOfTable(const RTL_QUERY_REGISTRY_TABLE *e) {
    return !e->QueryRoutine && !e->Name && !(e->Flags & (RTL_QUERY_REGISTRY_SUBKEY | RTL_QUERY_REGISTRY_DIRECT));
}

}  // namespace

extern "C" {

NTSTATUS RtlQueryRegistryValues(ULONG RelativeTo, PCWSTR Path, PRTL_QUERY_REGISTRY_TABLE QueryTable, PVOID Context,
                                PVOID Environment) {
    sim::CheckIrql(PASSIVE_LEVEL, "RtlQueryRegistryValues");
    if (!QueryTable) return STATUS_INVALID_PARAMETER;
    Registry &reg = Reg();
    OwnedHandles owned{reg, {}};
    ACCESS_MASK access = KEY_READ;
    for (const RTL_QUERY_REGISTRY_TABLE *e = QueryTable; !EndOfTable(e); ++e)
        if (e->Flags & RTL_QUERY_REGISTRY_DELETE) access |= KEY_SET_VALUE;
    HANDLE top = nullptr;
    NTSTATUS status = OpenPath(owned, RelativeTo, Path, access, false, &top);
    if (status == STATUS_OBJECT_NAME_NOT_FOUND && (RelativeTo & RTL_REGISTRY_OPTIONAL) &&
        reg.Settings().optionalKeyMissingSucceeds)
        return STATUS_SUCCESS;
    if (!NT_SUCCESS(status)) return status;

    Query query{reg, Context};
    HANDLE current = top;
    HANDLE sub = nullptr;
    for (PRTL_QUERY_REGISTRY_TABLE e = QueryTable; !EndOfTable(e); ++e) {
        const ULONG flags = e->Flags;
        if ((flags & (RTL_QUERY_REGISTRY_SUBKEY | RTL_QUERY_REGISTRY_DIRECT)) && !e->Name)
            return STATUS_INVALID_PARAMETER;
        if (flags & (RTL_QUERY_REGISTRY_TOPKEY | RTL_QUERY_REGISTRY_SUBKEY)) {
            if (sub) owned.Close(sub);
            sub = nullptr;
            current = top;
        }
        if (flags & RTL_QUERY_REGISTRY_SUBKEY) {
            HANDLE h = nullptr;
            status = reg.NtOpenKey(top, Cstr(e->Name), access, true, &h);
            if (!NT_SUCCESS(status)) return status;
            current = sub = owned.Keep(h);
            if (!e->QueryRoutine) continue;
            status = query.All(current, e);
            if (!NT_SUCCESS(status)) return status;
            continue;
        }
        if (flags & RTL_QUERY_REGISTRY_DIRECT) {
            const std::u16string path = reg.HandlePath(current);
            if (!(flags & RTL_QUERY_REGISTRY_TYPECHECK) && !path.empty() && !SystemHive(path))
                sim::Crash("rtl.direct_without_typecheck",
                           "RtlQueryRegistryValues: DIRECT entry " + Registry::Narrow(Cstr(e->Name)) + " for " +
                               Registry::Narrow(path) + ", outside the system hives, without TYPECHECK",
                           0x139);
            status = query.One(current, e);
        } else if (!e->QueryRoutine) {
            return STATUS_INVALID_PARAMETER;
        } else if (e->Name) {
            status = query.One(current, e);
        } else if (flags & RTL_QUERY_REGISTRY_NOVALUE) {
            status = e->QueryRoutine(nullptr, REG_NONE, nullptr, 0, Context, e->EntryContext);
            if (status == STATUS_BUFFER_TOO_SMALL) status = STATUS_SUCCESS;
        } else {
            status = query.All(current, e);
        }
        if (!NT_SUCCESS(status)) return status;
    }
    return STATUS_SUCCESS;
}

NTSTATUS RtlWriteRegistryValue(ULONG RelativeTo, PCWSTR Path, PCWSTR ValueName, ULONG ValueType, PVOID ValueData,
                               ULONG ValueLength) {
    sim::CheckIrql(PASSIVE_LEVEL, "RtlWriteRegistryValue");
    Registry &reg = Reg();
    OwnedHandles owned{reg, {}};
    HANDLE key = nullptr;
    NTSTATUS status = OpenPath(owned, RelativeTo, Path, KEY_SET_VALUE, reg.Settings().writeCreatesKey, &key);
    if (!NT_SUCCESS(status)) return status;
    if (ValueLength && !ValueData) return STATUS_ACCESS_VIOLATION;
    return reg.NtSetValueKey(key, Cstr(ValueName), ValueType, ValueData, ValueLength);
}

NTSTATUS RtlDeleteRegistryValue(ULONG RelativeTo, PCWSTR Path, PCWSTR ValueName) {
    sim::CheckIrql(PASSIVE_LEVEL, "RtlDeleteRegistryValue");
    Registry &reg = Reg();
    OwnedHandles owned{reg, {}};
    HANDLE key = nullptr;
    NTSTATUS status = OpenPath(owned, RelativeTo, Path, KEY_SET_VALUE, false, &key);
    if (!NT_SUCCESS(status)) return status;
    return reg.NtDeleteValueKey(key, Cstr(ValueName));
}

NTSTATUS RtlCheckRegistryKey(ULONG RelativeTo, PWSTR Path) {
    sim::CheckIrql(PASSIVE_LEVEL, "RtlCheckRegistryKey");
    Registry &reg = Reg();
    if (RelativeTo & RTL_REGISTRY_HANDLE)
        return reg.IsHandle(reinterpret_cast<HANDLE>(Path)) ? STATUS_SUCCESS : STATUS_INVALID_HANDLE;
    OwnedHandles owned{reg, {}};
    HANDLE key = nullptr;
    return OpenPath(owned, RelativeTo, Path, KEY_READ, false, &key);
}

}  // extern "C"
