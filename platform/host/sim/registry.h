// The registry store: one tree of keys and typed values that the kernel view
// (Zw*, Rtl*Registry*) and the Win32 view (Reg*) both work on.
//
// Three layers:
// - the store itself: keys with case-insensitive, case-preserving names
//   (subkeys enumerate in upcased-name order, as the hive's sorted lists do),
//   values as raw typed bytes in the order they were first set, and per key a
//   class name, a volatile flag and an opaque security (DACL) blob;
// - the native layer: handle-based operations returning NTSTATUS, with the
//   access checks and injected failures applied. The views are thin
//   formatters over it, so a fault injected here hits Zw*, Rtl* and Reg*
//   alike;
// - the host API for tests, the simulation runner and other simulated parts:
//   full paths ("\\Registry\\Machine\\System\\..."), UTF-8 names, no access
//   checks and no injected failures. A Win32 view maps its predefined keys
//   onto these paths (HKEY_LOCAL_MACHINE is \Registry\Machine).
//
// Fixture format (Load, LoadFile, Dump), line by line, UTF-8:
//
//   ; comment            (also '#'; blank lines are ignored, as are blanks
//                         around a line)
//   [\Registry\Machine\System\CurrentControlSet\Services\tx47mdm]
//                        starts a key section; the key and its parents are
//                        created. The path runs from the first '[' to the
//                        last ']' and must begin with \Registry.
//   !volatile            the section's key is volatile
//   !class="text"        the section's key's class name
//   !security=hex:01,02  the section's key's security blob
//   "Name"=<data>        a value of the section's key (replaced if present)
//   @=<data>             the key's default (unnamed) value
//
//   <data>:  "text"                 REG_SZ
//            expand:"text"          REG_EXPAND_SZ
//            multi:"a","b"          REG_MULTI_SZ (multi: alone is the empty list)
//            dword:00000003         REG_DWORD, 1 to 8 hex digits
//            qword:0000000100000000 REG_QWORD, 1 to 16 hex digits
//            hex:01,02,03           REG_BINARY (hex: alone is no bytes)
//            hex(N):01,02           type N (hex), the raw bytes
//
//   Inside quotes \" is a quote and \\ a backslash; any other backslash
//   stands for itself, so paths are written as they read. Strings are stored
//   as UTF-16 with their terminator; a multi-string is each string with its
//   terminator, then one more (the empty list is a lone terminator). Dump
//   writes any value whose bytes are not in that form as hex(N):.
//   A parse error throws RegistryParseError naming the line.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "km/km.h"
#include "sim/machine.h"

namespace sim {

struct RegistrySettings {
    // Status of ZwOpenKey/ZwCreateKey when a key on the way to the named one
    // is missing (the named key itself missing is STATUS_OBJECT_NAME_NOT_FOUND).
    // The documentation does not say; by default it is the same as for a
    // missing key.
    NTSTATUS missingParentStatus = STATUS_OBJECT_NAME_NOT_FOUND;
    // RTL_REGISTRY_OPTIONAL when the key named by RelativeTo/Path is missing:
    // true, RtlQueryRegistryValues succeeds without processing the table;
    // false, the flag changes nothing and the call fails with
    // STATUS_OBJECT_NAME_NOT_FOUND.
    bool optionalKeyMissingSucceeds = true;
    // RtlWriteRegistryValue on a key that does not exist: false fails with
    // STATUS_OBJECT_NAME_NOT_FOUND; true creates it (its parent must exist).
    bool writeCreatesKey = false;
    // What RtlQueryRegistryValues puts for %SystemRoot% when it expands a
    // REG_EXPAND_SZ value; other variables are left as they are.
    std::u16string systemRoot = u"C:\\Windows";
    // Where RTL_REGISTRY_USER points: the current user's hive, which for a
    // system thread (every driver thread here) is the default user's.
    std::string userRoot = "\\Registry\\User\\.DEFAULT";
};

struct RegValue {
    uint32_t type = REG_NONE;
    std::vector<uint8_t> data;
    bool operator==(const RegValue &o) const { return type == o.type && data == o.data; }
    bool operator!=(const RegValue &o) const { return !(*this == o); }
};

// Which operation an injected failure hits.
enum class RegOp {
    Open,    // open or create of the key
    Query,   // query or enumerate a value, enumerate subkeys, query the key
    Set,     // set a value
    Delete,  // delete a value, delete the key
};

struct RegFault {
    RegOp op = RegOp::Query;
    std::string key;                   // full path, case-insensitive
    std::optional<std::string> value;  // only operations on this value; unset: every one of `op` on the key
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    bool always = false;  // false: the next matching operation only
};

struct RegistryParseError : std::runtime_error {
    RegistryParseError(int line, const std::string &message);
    int line;
};

// The whole store at one moment, for comparing before and after.
struct RegistrySnapshot {
    struct Key {
        std::string path;
        std::vector<std::pair<std::string, RegValue>> values;  // in enumeration order
        std::vector<uint8_t> security;
    };
    std::map<std::string, Key> keys;  // by upcased path
};

// What ZwQueryKey/ZwEnumerateKey report about one key.
struct RegKeyInfo {
    std::u16string name;
    std::u16string className;
    int64_t lastWriteTime = 0;
    uint32_t subKeys = 0, maxNameLen = 0, maxClassLen = 0;
    uint32_t values = 0, maxValueNameLen = 0, maxValueDataLen = 0;
};

class Registry : public Service {
public:
    explicit Registry(Machine &machine);
    ~Registry() override;
    // Reports "handle.registry_leak" for every handle still open, then closes it.
    void OnFinish() override;

    RegistrySettings &Settings() { return settings_; }

    // --- host API (full paths, UTF-8 names; "" is the default value) ---
    bool KeyExists(const std::string &path) const;
    void CreateKey(const std::string &path);  // with its parents
    bool DeleteKey(const std::string &path);  // with its subtree; false if missing
    std::vector<std::string> SubKeyNames(const std::string &path) const;
    std::vector<std::string> ValueNames(const std::string &path) const;
    void SetValue(const std::string &path, const std::string &name, uint32_t type, std::vector<uint8_t> data);
    std::optional<RegValue> GetValue(const std::string &path, const std::string &name) const;
    bool DeleteValue(const std::string &path, const std::string &name);
    void SetDword(const std::string &path, const std::string &name, uint32_t value);
    // The value if it is a REG_DWORD of four bytes.
    std::optional<uint32_t> GetDword(const std::string &path, const std::string &name) const;
    void SetString(const std::string &path, const std::string &name, const std::u16string &text,
                   uint32_t type = REG_SZ);
    void SetString(const std::string &path, const std::string &name, const std::string &utf8, uint32_t type = REG_SZ);
    // A REG_SZ or REG_EXPAND_SZ value up to its first terminator.
    std::optional<std::u16string> GetString(const std::string &path, const std::string &name) const;
    void SetMultiString(const std::string &path, const std::string &name, const std::vector<std::u16string> &texts);
    std::optional<std::vector<std::u16string>> GetMultiString(const std::string &path, const std::string &name) const;
    void SetSecurity(const std::string &path, std::vector<uint8_t> blob);  // creates the key
    std::optional<std::vector<uint8_t>> Security(const std::string &path) const;
    bool IsVolatile(const std::string &path) const;

    // Fixtures (grammar above) and snapshots.
    void Load(const std::string &text);
    void LoadFile(const std::string &file);
    // The key `under` and everything below it; a key gets a section when it
    // has values, a class, a security blob or the volatile flag, or no subkeys.
    std::string Dump(const std::string &under = "\\Registry") const;
    RegistrySnapshot Snapshot() const;
    // "+ key", "- key", "+ key\value: data", "- key\value",
    // "~ key\value: old -> new", "~ key [security]: old -> new"; sorted by
    // path, a key before its values; the default value is shown as @.
    static std::vector<std::string> Diff(const RegistrySnapshot &before, const RegistrySnapshot &after);
    // A value's data as the fixture format writes it.
    static std::string FormatData(const RegValue &value);

    // Failure injection for the native layer.
    void InjectFault(RegFault fault);
    void ClearFaults() { faults_.clear(); }

    // --- native layer (handles; used by the kernel and Win32 views) ---
    // `name` is relative to `root` (a key handle) or, with no root, a full
    // path. `kernel` gives a kernel handle (OBJ_KERNEL_HANDLE).
    NTSTATUS NtOpenKey(HANDLE root, const std::u16string &name, ACCESS_MASK access, bool kernel, HANDLE *out);
    NTSTATUS NtCreateKey(HANDLE root, const std::u16string &name, ACCESS_MASK access, const std::u16string *className,
                         ULONG options, bool kernel, HANDLE *out, ULONG *disposition);
    NTSTATUS NtClose(HANDLE handle);
    NTSTATUS NtQueryValueKey(HANDLE handle, const std::u16string &name, std::u16string *storedName, RegValue *out);
    NTSTATUS NtEnumerateValueKey(HANDLE handle, ULONG index, std::u16string *name, RegValue *out);
    NTSTATUS NtSetValueKey(HANDLE handle, const std::u16string &name, uint32_t type, const void *data, size_t size);
    NTSTATUS NtDeleteValueKey(HANDLE handle, const std::u16string &name);
    NTSTATUS NtDeleteKey(HANDLE handle);
    NTSTATUS NtEnumerateKey(HANDLE handle, ULONG index, RegKeyInfo *out);
    NTSTATUS NtQueryKey(HANDLE handle, RegKeyInfo *out);
    NTSTATUS NtFlushKey(HANDLE handle);
    bool IsHandle(HANDLE handle) const { return handles_.count(handle) != 0; }
    // Full path of the key a handle refers to (empty for an unknown handle).
    std::u16string HandlePath(HANDLE handle) const;
    size_t OpenHandles() const { return handles_.size(); }

    // UTF-8 <-> UTF-16 (unpaired surrogates become U+FFFD).
    static std::u16string Widen(const std::string &utf8);
    static std::string Narrow(const std::u16string &utf16);

private:
    struct Key;
    using KeyPtr = std::shared_ptr<Key>;
    struct Handle {
        KeyPtr key;
        ACCESS_MASK access = 0;
        std::string path;      // at open time, for reports
        std::string openedBy;  // the context that opened it
    };

    KeyPtr Find(const std::u16string &path) const;
    KeyPtr FindHost(const std::string &path) const;
    KeyPtr CreateHost(const std::string &path);
    KeyPtr AddChild(Key &parent, const std::u16string &name);
    void Detach(const KeyPtr &key);
    std::u16string PathOf(const Key &key) const;
    int64_t Now() const;
    void Touch(Key &key) const;
    Handle *Lookup(HANDLE handle, NTSTATUS *status);
    NTSTATUS Check(HANDLE handle, ACCESS_MASK need, Handle **out);
    HANDLE NewHandle(const KeyPtr &key, ACCESS_MASK access, bool kernel);
    NTSTATUS Resolve(HANDLE root, const std::u16string &name, KeyPtr *start, std::vector<std::u16string> *parts);
    NTSTATUS TakeFault(RegOp op, const std::u16string &keyPath, const std::u16string *value);
    RegKeyInfo Info(const Key &key) const;

    Machine &machine_;
    RegistrySettings settings_;
    KeyPtr root_;
    std::map<HANDLE, Handle> handles_;
    uint64_t nextHandle_ = 1;
    std::vector<RegFault> faults_;
};

}  // namespace sim
