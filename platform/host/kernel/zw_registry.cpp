// Kernel view of the registry: the Zw* key routines over the store's native
// layer, laying out the information records as Windows does.
//
// Output buffers: when even the fixed part of a record does not fit the call
// is STATUS_BUFFER_TOO_SMALL and nothing is written; when the fixed part fits
// but the rest does not it is STATUS_BUFFER_OVERFLOW and the record is
// written as far as it fits. Either way *ResultLength is the size of the
// whole record, so a caller can allocate and ask again.
//
// IRQL: every routine here is documented for PASSIVE_LEVEL only.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "km/km.h"
#include "sim/machine.h"
#include "sim/registry.h"

using sim::Registry;
using sim::RegKeyInfo;
using sim::RegValue;

namespace {

constexpr uintptr_t kKernelHandleBits = 0xFFFFFFFF80000000ull;
// Key records carry this offset when the key has no class name.
constexpr ULONG kNoClass = 0xFFFFFFFFu;

Registry &Reg() { return sim::CurrentMachine().Get<Registry>(); }

bool ValidCounted(PCUNICODE_STRING s) {
    return s->Length % 2 == 0 && s->Length <= s->MaximumLength && (s->Length == 0 || s->Buffer);
}

std::u16string Text(PCUNICODE_STRING s) { return s->Length ? std::u16string(s->Buffer, s->Length / 2) : u""; }

// The object name of a key open or create, relative to RootDirectory or full.
NTSTATUS KeyName(POBJECT_ATTRIBUTES oa, std::u16string *name) {
    if (!oa) return STATUS_ACCESS_VIOLATION;
    if (oa->Length != sizeof(OBJECT_ATTRIBUTES)) return STATUS_INVALID_PARAMETER;
    if (!oa->ObjectName) {
        if (!oa->RootDirectory) return STATUS_OBJECT_NAME_INVALID;
        name->clear();
        return STATUS_SUCCESS;
    }
    if (!ValidCounted(oa->ObjectName)) return STATUS_OBJECT_NAME_INVALID;
    *name = Text(oa->ObjectName);
    return STATUS_SUCCESS;
}

NTSTATUS ReadValueName(PUNICODE_STRING s, std::u16string *name) {
    if (!s) return STATUS_ACCESS_VIOLATION;
    if (!ValidCounted(s)) return STATUS_INVALID_PARAMETER;
    *name = Text(s);
    return STATUS_SUCCESS;
}

// A record under construction: the fixed part first, then the variable parts.
struct Record {
    std::vector<uint8_t> bytes;
    size_t fixed = 0;

    Record(size_t fixedSize, size_t total) : bytes(total, 0), fixed(fixedSize) {}
    template <class T>
    void Put(size_t offset, T value) {
        std::memcpy(bytes.data() + offset, &value, sizeof value);
    }
    void PutChars(size_t offset, const std::u16string &s) {
        if (!s.empty()) std::memcpy(bytes.data() + offset, s.data(), s.size() * sizeof(char16_t));
    }
    void PutBytes(size_t offset, const std::vector<uint8_t> &data) {
        if (!data.empty()) std::memcpy(bytes.data() + offset, data.data(), data.size());
    }
};

NTSTATUS Deliver(const Record &r, PVOID buffer, ULONG length, PULONG resultLength) {
    if (!resultLength) return STATUS_ACCESS_VIOLATION;
    *resultLength = static_cast<ULONG>(r.bytes.size());
    if (length < r.fixed) return STATUS_BUFFER_TOO_SMALL;
    if (!buffer) return STATUS_ACCESS_VIOLATION;
    const size_t n = std::min<size_t>(length, r.bytes.size());
    std::memcpy(buffer, r.bytes.data(), n);
    return n < r.bytes.size() ? STATUS_BUFFER_OVERFLOW : STATUS_SUCCESS;
}

ULONG Bytes(const std::u16string &s) { return static_cast<ULONG>(s.size() * sizeof(WCHAR)); }

bool ValueRecord(KEY_VALUE_INFORMATION_CLASS cls, const std::u16string &name, const RegValue &v, Record *out) {
    const ULONG nameBytes = Bytes(name);
    const auto dataBytes = static_cast<ULONG>(v.data.size());
    switch (cls) {
        case KeyValueBasicInformation: {
            const size_t fixed = FIELD_OFFSET(KEY_VALUE_BASIC_INFORMATION, Name);
            Record r(fixed, fixed + nameBytes);
            r.Put(FIELD_OFFSET(KEY_VALUE_BASIC_INFORMATION, Type), ULONG(v.type));
            r.Put(FIELD_OFFSET(KEY_VALUE_BASIC_INFORMATION, NameLength), nameBytes);
            r.PutChars(fixed, name);
            *out = r;
            return true;
        }
        case KeyValueFullInformation: {
            const size_t fixed = FIELD_OFFSET(KEY_VALUE_FULL_INFORMATION, Name);
            // The data starts at the next ULONG boundary after the name.
            const ULONG dataOffset = static_cast<ULONG>((fixed + nameBytes + 3) & ~size_t(3));
            Record r(fixed, dataOffset + dataBytes);
            r.Put(FIELD_OFFSET(KEY_VALUE_FULL_INFORMATION, Type), ULONG(v.type));
            r.Put(FIELD_OFFSET(KEY_VALUE_FULL_INFORMATION, DataOffset), dataOffset);
            r.Put(FIELD_OFFSET(KEY_VALUE_FULL_INFORMATION, DataLength), dataBytes);
            r.Put(FIELD_OFFSET(KEY_VALUE_FULL_INFORMATION, NameLength), nameBytes);
            r.PutChars(fixed, name);
            r.PutBytes(dataOffset, v.data);
            *out = r;
            return true;
        }
        case KeyValuePartialInformation: {
            const size_t fixed = FIELD_OFFSET(KEY_VALUE_PARTIAL_INFORMATION, Data);
            Record r(fixed, fixed + dataBytes);
            r.Put(FIELD_OFFSET(KEY_VALUE_PARTIAL_INFORMATION, Type), ULONG(v.type));
            r.Put(FIELD_OFFSET(KEY_VALUE_PARTIAL_INFORMATION, DataLength), dataBytes);
            r.PutBytes(fixed, v.data);
            *out = r;
            return true;
        }
        default: return false;
    }
}

bool KeyRecord(KEY_INFORMATION_CLASS cls, const RegKeyInfo &k, Record *out) {
    const ULONG nameBytes = Bytes(k.name);
    const ULONG classBytes = Bytes(k.className);
    LARGE_INTEGER written;
    written.QuadPart = k.lastWriteTime;
    switch (cls) {
        case KeyBasicInformation: {
            const size_t fixed = FIELD_OFFSET(KEY_BASIC_INFORMATION, Name);
            Record r(fixed, fixed + nameBytes);
            r.Put(FIELD_OFFSET(KEY_BASIC_INFORMATION, LastWriteTime), written);
            r.Put(FIELD_OFFSET(KEY_BASIC_INFORMATION, NameLength), nameBytes);
            r.PutChars(fixed, k.name);
            *out = r;
            return true;
        }
        case KeyNodeInformation: {
            const size_t fixed = FIELD_OFFSET(KEY_NODE_INFORMATION, Name);
            Record r(fixed, fixed + nameBytes + classBytes);
            r.Put(FIELD_OFFSET(KEY_NODE_INFORMATION, LastWriteTime), written);
            r.Put(FIELD_OFFSET(KEY_NODE_INFORMATION, ClassOffset),
                  classBytes ? static_cast<ULONG>(fixed + nameBytes) : kNoClass);
            r.Put(FIELD_OFFSET(KEY_NODE_INFORMATION, ClassLength), classBytes);
            r.Put(FIELD_OFFSET(KEY_NODE_INFORMATION, NameLength), nameBytes);
            r.PutChars(fixed, k.name);
            r.PutChars(fixed + nameBytes, k.className);
            *out = r;
            return true;
        }
        case KeyFullInformation: {
            const size_t fixed = FIELD_OFFSET(KEY_FULL_INFORMATION, Class);
            Record r(fixed, fixed + classBytes);
            r.Put(FIELD_OFFSET(KEY_FULL_INFORMATION, LastWriteTime), written);
            r.Put(FIELD_OFFSET(KEY_FULL_INFORMATION, ClassOffset), classBytes ? static_cast<ULONG>(fixed) : kNoClass);
            r.Put(FIELD_OFFSET(KEY_FULL_INFORMATION, ClassLength), classBytes);
            r.Put(FIELD_OFFSET(KEY_FULL_INFORMATION, SubKeys), ULONG(k.subKeys));
            r.Put(FIELD_OFFSET(KEY_FULL_INFORMATION, MaxNameLen), ULONG(k.maxNameLen));
            r.Put(FIELD_OFFSET(KEY_FULL_INFORMATION, MaxClassLen), ULONG(k.maxClassLen));
            r.Put(FIELD_OFFSET(KEY_FULL_INFORMATION, Values), ULONG(k.values));
            r.Put(FIELD_OFFSET(KEY_FULL_INFORMATION, MaxValueNameLen), ULONG(k.maxValueNameLen));
            r.Put(FIELD_OFFSET(KEY_FULL_INFORMATION, MaxValueDataLen), ULONG(k.maxValueDataLen));
            r.PutChars(fixed, k.className);
            *out = r;
            return true;
        }
        default: return false;
    }
}

bool ValidValueClass(KEY_VALUE_INFORMATION_CLASS cls) {
    return cls == KeyValueBasicInformation || cls == KeyValueFullInformation || cls == KeyValuePartialInformation;
}

bool ValidKeyClass(KEY_INFORMATION_CLASS cls) {
    return cls == KeyBasicInformation || cls == KeyNodeInformation || cls == KeyFullInformation;
}

}  // namespace

extern "C" {

NTSTATUS ZwOpenKey(PHANDLE KeyHandle, ACCESS_MASK DesiredAccess, POBJECT_ATTRIBUTES ObjectAttributes) {
    sim::CheckIrql(PASSIVE_LEVEL, "ZwOpenKey");
    if (!KeyHandle) return STATUS_ACCESS_VIOLATION;
    std::u16string name;
    NTSTATUS status = KeyName(ObjectAttributes, &name);
    if (!NT_SUCCESS(status)) return status;
    HANDLE h = nullptr;
    // Registry names are case-insensitive whether or not OBJ_CASE_INSENSITIVE is given.
    status = Reg().NtOpenKey(ObjectAttributes->RootDirectory, name, DesiredAccess,
                             (ObjectAttributes->Attributes & OBJ_KERNEL_HANDLE) != 0, &h);
    if (NT_SUCCESS(status)) *KeyHandle = h;
    return status;
}

NTSTATUS ZwCreateKey(PHANDLE KeyHandle, ACCESS_MASK DesiredAccess, POBJECT_ATTRIBUTES ObjectAttributes,
                     ULONG TitleIndex, PUNICODE_STRING Class, ULONG CreateOptions, PULONG Disposition) {
    sim::CheckIrql(PASSIVE_LEVEL, "ZwCreateKey");
    if (!KeyHandle) return STATUS_ACCESS_VIOLATION;
    std::u16string name;
    NTSTATUS status = KeyName(ObjectAttributes, &name);
    if (!NT_SUCCESS(status)) return status;
    std::u16string className;
    if (Class) {
        if (!ValidCounted(Class)) return STATUS_INVALID_PARAMETER;
        className = Text(Class);
    }
    HANDLE h = nullptr;
    ULONG disposition = 0;
    status =
        Reg().NtCreateKey(ObjectAttributes->RootDirectory, name, DesiredAccess, Class ? &className : nullptr,
                          CreateOptions, (ObjectAttributes->Attributes & OBJ_KERNEL_HANDLE) != 0, &h, &disposition);
    if (!NT_SUCCESS(status)) return status;
    *KeyHandle = h;
    if (Disposition) *Disposition = disposition;
    return status;
}

// Only key handles exist so far; ZwClose moves to the object manager once
// other object types hand out handles.
NTSTATUS ZwClose(HANDLE Handle) {
    sim::CheckIrql(PASSIVE_LEVEL, "ZwClose");
    NTSTATUS status = Reg().NtClose(Handle);
    if (status == STATUS_INVALID_HANDLE &&
        (reinterpret_cast<uintptr_t>(Handle) & kKernelHandleBits) == kKernelHandleBits) {
        char text[32];
        std::snprintf(text, sizeof text, "0x%llx",
                      static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(Handle)));
        sim::Crash(
            "handle.invalid_close",
            std::string("ZwClose of kernel handle ") + text + ", which is not open (closed twice, or never opened)",
            0x93);
    }
    return status;
}

NTSTATUS ZwQueryValueKey(HANDLE KeyHandle, PUNICODE_STRING ValueName,
                         KEY_VALUE_INFORMATION_CLASS KeyValueInformationClass, PVOID KeyValueInformation, ULONG Length,
                         PULONG ResultLength) {
    sim::CheckIrql(PASSIVE_LEVEL, "ZwQueryValueKey");
    std::u16string name;
    NTSTATUS status = ReadValueName(ValueName, &name);
    if (!NT_SUCCESS(status)) return status;
    if (!ValidValueClass(KeyValueInformationClass)) return STATUS_INVALID_PARAMETER;
    std::u16string stored;
    RegValue v;
    status = Reg().NtQueryValueKey(KeyHandle, name, &stored, &v);
    if (!NT_SUCCESS(status)) return status;
    Record r(0, 0);
    ValueRecord(KeyValueInformationClass, stored, v, &r);
    return Deliver(r, KeyValueInformation, Length, ResultLength);
}

NTSTATUS ZwEnumerateValueKey(HANDLE KeyHandle, ULONG Index, KEY_VALUE_INFORMATION_CLASS KeyValueInformationClass,
                             PVOID KeyValueInformation, ULONG Length, PULONG ResultLength) {
    sim::CheckIrql(PASSIVE_LEVEL, "ZwEnumerateValueKey");
    if (!ValidValueClass(KeyValueInformationClass)) return STATUS_INVALID_PARAMETER;
    std::u16string name;
    RegValue v;
    NTSTATUS status = Reg().NtEnumerateValueKey(KeyHandle, Index, &name, &v);
    if (!NT_SUCCESS(status)) return status;
    Record r(0, 0);
    ValueRecord(KeyValueInformationClass, name, v, &r);
    return Deliver(r, KeyValueInformation, Length, ResultLength);
}

NTSTATUS ZwSetValueKey(HANDLE KeyHandle, PUNICODE_STRING ValueName, ULONG TitleIndex, ULONG Type, PVOID Data,
                       ULONG DataSize) {
    sim::CheckIrql(PASSIVE_LEVEL, "ZwSetValueKey");
    std::u16string name;
    NTSTATUS status = ReadValueName(ValueName, &name);
    if (!NT_SUCCESS(status)) return status;
    if (DataSize && !Data) return STATUS_ACCESS_VIOLATION;
    return Reg().NtSetValueKey(KeyHandle, name, Type, Data, DataSize);
}

NTSTATUS ZwDeleteValueKey(HANDLE KeyHandle, PUNICODE_STRING ValueName) {
    sim::CheckIrql(PASSIVE_LEVEL, "ZwDeleteValueKey");
    std::u16string name;
    NTSTATUS status = ReadValueName(ValueName, &name);
    if (!NT_SUCCESS(status)) return status;
    return Reg().NtDeleteValueKey(KeyHandle, name);
}

NTSTATUS ZwDeleteKey(HANDLE KeyHandle) {
    sim::CheckIrql(PASSIVE_LEVEL, "ZwDeleteKey");
    return Reg().NtDeleteKey(KeyHandle);
}

NTSTATUS ZwEnumerateKey(HANDLE KeyHandle, ULONG Index, KEY_INFORMATION_CLASS KeyInformationClass, PVOID KeyInformation,
                        ULONG Length, PULONG ResultLength) {
    sim::CheckIrql(PASSIVE_LEVEL, "ZwEnumerateKey");
    if (!ValidKeyClass(KeyInformationClass)) return STATUS_INVALID_PARAMETER;
    RegKeyInfo info;
    NTSTATUS status = Reg().NtEnumerateKey(KeyHandle, Index, &info);
    if (!NT_SUCCESS(status)) return status;
    Record r(0, 0);
    KeyRecord(KeyInformationClass, info, &r);
    return Deliver(r, KeyInformation, Length, ResultLength);
}

NTSTATUS ZwQueryKey(HANDLE KeyHandle, KEY_INFORMATION_CLASS KeyInformationClass, PVOID KeyInformation, ULONG Length,
                    PULONG ResultLength) {
    sim::CheckIrql(PASSIVE_LEVEL, "ZwQueryKey");
    // The other classes (name, cached, flags, ...) are valid on Windows but
    // not simulated.
    if (KeyInformationClass > KeyFullInformation && KeyInformationClass < MaxKeyInfoClass)
        return STATUS_NOT_IMPLEMENTED;
    if (!ValidKeyClass(KeyInformationClass)) return STATUS_INVALID_PARAMETER;
    RegKeyInfo info;
    NTSTATUS status = Reg().NtQueryKey(KeyHandle, &info);
    if (!NT_SUCCESS(status)) return status;
    Record r(0, 0);
    KeyRecord(KeyInformationClass, info, &r);
    return Deliver(r, KeyInformation, Length, ResultLength);
}

NTSTATUS ZwFlushKey(HANDLE KeyHandle) {
    sim::CheckIrql(PASSIVE_LEVEL, "ZwFlushKey");
    return Reg().NtFlushKey(KeyHandle);
}

}  // extern "C"
