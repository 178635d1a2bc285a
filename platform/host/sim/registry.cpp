#include "sim/registry.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>

namespace sim {

struct Registry::Key {
    std::u16string name;
    Key *parent = nullptr;
    std::map<std::u16string, KeyPtr> subkeys;                 // by upcased name: the enumeration order
    std::vector<std::pair<std::u16string, RegValue>> values;  // in the order first set
    std::u16string className;
    std::vector<uint8_t> security;
    bool isVolatile = false;
    bool deleted = false;
    int64_t lastWrite = 0;
};

namespace {

// The same folding as RtlUpcaseUnicodeChar, so names compare alike in every view.
char16_t Upcase(char16_t c) {
    if (c >= u'a' && c <= u'z') return static_cast<char16_t>(c - (u'a' - u'A'));
    if (c >= 0x00E0 && c <= 0x00FE && c != 0x00F7) return static_cast<char16_t>(c - 0x20);
    if (c == 0x00FF) return 0x0178;
    return c;
}

std::u16string Upper(const std::u16string &s) {
    std::u16string out(s);
    for (char16_t &c : out) c = Upcase(c);
    return out;
}

bool EqualNoCase(const std::u16string &a, const std::u16string &b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (Upcase(a[i]) != Upcase(b[i])) return false;
    return true;
}

std::vector<std::u16string> Split(const std::u16string &s) {
    std::vector<std::u16string> parts;
    size_t start = 0;
    for (;;) {
        size_t end = s.find(u'\\', start);
        parts.push_back(s.substr(start, end == std::u16string::npos ? std::u16string::npos : end - start));
        if (end == std::u16string::npos) break;
        start = end + 1;
    }
    return parts;
}

// "\REGISTRY\A\B" -> {"A", "B"}; false unless the path is absolute, under
// \Registry and without empty components.
bool ParseFullPath(const std::u16string &path, std::vector<std::u16string> *parts) {
    if (path.empty() || path[0] != u'\\') return false;
    std::vector<std::u16string> all = Split(path.substr(1));
    if (all.empty() || Upper(all[0]) != u"REGISTRY") return false;
    for (const auto &p : all)
        if (p.empty()) return false;
    parts->assign(all.begin() + 1, all.end());
    return true;
}

std::vector<uint8_t> Utf16Bytes(const std::u16string &s) {
    std::vector<uint8_t> out;
    out.reserve(s.size() * 2);
    for (char16_t c : s) {
        out.push_back(static_cast<uint8_t>(c & 0xFF));
        out.push_back(static_cast<uint8_t>(c >> 8));
    }
    return out;
}

std::u16string Utf16Chars(const std::vector<uint8_t> &data) {
    std::u16string out;
    for (size_t i = 0; i + 1 < data.size(); i += 2) out.push_back(static_cast<char16_t>(data[i] | (data[i + 1] << 8)));
    return out;
}

std::string Hex(uint64_t v, int digits) {
    char buf[24];
    std::snprintf(buf, sizeof buf, "%0*llx", digits, static_cast<unsigned long long>(v));
    return buf;
}

std::string HexBytes(const std::vector<uint8_t> &data) {
    std::string out;
    for (size_t i = 0; i < data.size(); ++i) {
        if (i) out += ',';
        out += Hex(data[i], 2);
    }
    return out;
}

// Text that the quoted form carries unchanged: no control characters and no
// unpaired surrogates.
bool Printable(const std::u16string &s) {
    for (size_t i = 0; i < s.size(); ++i) {
        char16_t c = s[i];
        if (c < 0x20 || c == 0x7F) return false;
        if (c >= 0xD800 && c <= 0xDBFF) {
            if (i + 1 >= s.size() || s[i + 1] < 0xDC00 || s[i + 1] > 0xDFFF) return false;
            ++i;
        } else if (c >= 0xDC00 && c <= 0xDFFF) {
            return false;
        }
    }
    return true;
}

// A backslash is doubled only where it would otherwise be read as an escape.
std::string Quote(const std::u16string &text) {
    std::string s = Registry::Narrow(text);
    std::string out = "\"";
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '"') {
            out += "\\\"";
        } else if (s[i] == '\\' && (i + 1 == s.size() || s[i + 1] == '\\' || s[i + 1] == '"')) {
            out += "\\\\";
        } else {
            out += s[i];
        }
    }
    return out + "\"";
}

// The strings of a canonical REG_SZ (one, then its terminator) or REG_MULTI_SZ.
bool CanonicalString(const std::vector<uint8_t> &data, std::u16string *text) {
    if (data.size() < 2 || data.size() % 2) return false;
    std::u16string chars = Utf16Chars(data);
    if (chars.back() != 0) return false;
    chars.pop_back();
    if (chars.find(char16_t(0)) != std::u16string::npos || !Printable(chars)) return false;
    *text = chars;
    return true;
}

bool CanonicalMulti(const std::vector<uint8_t> &data, std::vector<std::u16string> *texts) {
    if (data.size() < 2 || data.size() % 2) return false;
    std::u16string chars = Utf16Chars(data);
    texts->clear();
    if (chars.size() == 1) return chars[0] == 0;
    if (chars.size() < 3 || chars[chars.size() - 1] != 0 || chars[chars.size() - 2] != 0) return false;
    size_t start = 0;
    while (start < chars.size() - 1) {
        size_t end = chars.find(char16_t(0), start);
        if (end == start) return false;  // an empty string would end the list early
        std::u16string one = chars.substr(start, end - start);
        if (!Printable(one)) return false;
        texts->push_back(one);
        start = end + 1;
    }
    return true;
}

// Map key: upcased path with the separator sorting below every character, so
// a key's subkeys follow it directly.
std::string SortKey(const std::u16string &path) {
    std::string s = Registry::Narrow(Upper(path));
    for (char &c : s)
        if (c == '\\') c = '\x01';
    return s;
}

std::string HandleText(HANDLE h) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(h)));
    return buf;
}

// Generic rights as the key object type maps them.
ACCESS_MASK MapAccess(ACCESS_MASK access) {
    ACCESS_MASK out = access & ~(GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE | GENERIC_ALL | MAXIMUM_ALLOWED);
    if (access & GENERIC_READ) out |= KEY_READ;
    if (access & GENERIC_WRITE) out |= KEY_WRITE;
    if (access & GENERIC_EXECUTE) out |= KEY_EXECUTE;
    if (access & (GENERIC_ALL | MAXIMUM_ALLOWED)) out |= KEY_ALL_ACCESS;
    return out;
}

// Fixture parser over one line.
struct LineParser {
    const std::string &s;
    size_t i;
    int line;

    [[noreturn]] void Fail(const std::string &what) const { throw RegistryParseError(line, what); }
    bool AtEnd() const { return i >= s.size(); }
    bool Eat(const char *word) {
        size_t n = std::char_traits<char>::length(word);
        if (s.compare(i, n, word) != 0) return false;
        i += n;
        return true;
    }
    void Expect(char c, const char *what) {
        if (AtEnd() || s[i] != c) Fail(std::string("expected ") + what);
        ++i;
    }
    void SkipBlanks() {
        while (!AtEnd() && (s[i] == ' ' || s[i] == '\t')) ++i;
    }
    std::u16string Quoted() {
        Expect('"', "a quoted string");
        std::string out;
        for (;;) {
            if (AtEnd()) Fail("unterminated string");
            char c = s[i++];
            if (c == '"') break;
            if (c == '\\' && !AtEnd() && (s[i] == '"' || s[i] == '\\')) c = s[i++];
            out += c;
        }
        return Registry::Widen(out);
    }
    static int HexDigit(char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    }
    uint64_t HexNumber(int maxDigits, const char *what) {
        uint64_t v = 0;
        int n = 0;
        while (!AtEnd() && HexDigit(s[i]) >= 0) {
            if (++n > maxDigits) Fail(std::string("too many digits in ") + what);
            v = (v << 4) | static_cast<uint64_t>(HexDigit(s[i++]));
        }
        if (n == 0) Fail(std::string("expected hex digits for ") + what);
        return v;
    }
    std::vector<uint8_t> HexBytes() {
        std::vector<uint8_t> out;
        SkipBlanks();
        if (AtEnd()) return out;
        for (;;) {
            if (i + 1 >= s.size() || HexDigit(s[i]) < 0 || HexDigit(s[i + 1]) < 0)
                Fail("expected a two-digit hex byte");
            out.push_back(static_cast<uint8_t>(HexDigit(s[i]) * 16 + HexDigit(s[i + 1])));
            i += 2;
            SkipBlanks();
            if (AtEnd()) return out;
            Expect(',', "',' between hex bytes");
            SkipBlanks();
        }
    }
    RegValue Data() {
        RegValue v;
        if (!AtEnd() && s[i] == '"') {
            v.type = REG_SZ;
            v.data = Utf16Bytes(Quoted() + u'\0');
        } else if (Eat("expand:")) {
            v.type = REG_EXPAND_SZ;
            v.data = Utf16Bytes(Quoted() + u'\0');
        } else if (Eat("multi:")) {
            v.type = REG_MULTI_SZ;
            std::u16string all;
            SkipBlanks();
            while (!AtEnd()) {
                std::u16string one = Quoted();
                if (one.empty()) Fail("a multi-string cannot hold an empty string");
                all += one + u'\0';
                SkipBlanks();
                if (AtEnd()) break;
                Expect(',', "',' between strings");
                SkipBlanks();
            }
            v.data = Utf16Bytes(all + u'\0');
        } else if (Eat("dword:")) {
            v.type = REG_DWORD;
            uint64_t n = HexNumber(8, "dword");
            for (int b = 0; b < 4; ++b) v.data.push_back(static_cast<uint8_t>(n >> (8 * b)));
        } else if (Eat("qword:")) {
            v.type = REG_QWORD;
            uint64_t n = HexNumber(16, "qword");
            for (int b = 0; b < 8; ++b) v.data.push_back(static_cast<uint8_t>(n >> (8 * b)));
        } else if (Eat("hex:")) {
            v.type = REG_BINARY;
            v.data = HexBytes();
        } else if (Eat("hex(")) {
            v.type = static_cast<uint32_t>(HexNumber(8, "the type"));
            Expect(')', "')' after the type");
            Expect(':', "':' after hex(type)");
            v.data = HexBytes();
        } else {
            Fail("unknown value data (expected \"text\", expand:, multi:, dword:, qword:, hex: or hex(type):)");
        }
        SkipBlanks();
        if (!AtEnd()) Fail("unexpected text after the value");
        return v;
    }
};

}  // namespace

RegistryParseError::RegistryParseError(int lineNumber, const std::string &message)
    : std::runtime_error("registry fixture line " + std::to_string(lineNumber) + ": " + message), line(lineNumber) {}

Registry::Registry(Machine &machine) : machine_(machine), root_(std::make_shared<Key>()) {
    root_->name = u"REGISTRY";
    root_->lastWrite = Now();
    // What every Windows machine has, and what the Rtl relative roots name.
    for (const char *path : {
             "\\REGISTRY\\MACHINE\\HARDWARE\\DEVICEMAP",
             "\\REGISTRY\\MACHINE\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion",
             "\\REGISTRY\\MACHINE\\SYSTEM\\CurrentControlSet\\Control",
             "\\REGISTRY\\MACHINE\\SYSTEM\\CurrentControlSet\\Enum",
             "\\REGISTRY\\MACHINE\\SYSTEM\\CurrentControlSet\\Services",
             "\\REGISTRY\\USER\\.DEFAULT",
         })
        CreateHost(path);
}

Registry::~Registry() {
    // Break the parent links so no shared key outlives a freed parent.
    Detach(root_);
}

void Registry::OnFinish() {
    for (const auto &kv : handles_) {
        const Handle &h = kv.second;
        char access[16];
        std::snprintf(access, sizeof access, "0x%x", h.access);
        machine_.Report("handle.registry_leak", "registry key handle " + HandleText(kv.first) + " to " + h.path +
                                                    " (access " + access + "), opened by " + h.openedBy +
                                                    ", was never closed");
    }
    handles_.clear();
}

// --- UTF-8 / UTF-16 ---

std::u16string Registry::Widen(const std::string &utf8) {
    std::u16string out;
    size_t i = 0;
    while (i < utf8.size()) {
        auto b = static_cast<unsigned char>(utf8[i]);
        uint32_t cp;
        size_t n;
        if (b < 0x80) {
            cp = b, n = 1;
        } else if ((b & 0xE0) == 0xC0) {
            cp = b & 0x1F, n = 2;
        } else if ((b & 0xF0) == 0xE0) {
            cp = b & 0x0F, n = 3;
        } else if ((b & 0xF8) == 0xF0) {
            cp = b & 0x07, n = 4;
        } else {
            out.push_back(0xFFFD);
            ++i;
            continue;
        }
        bool ok = i + n <= utf8.size();
        for (size_t k = 1; ok && k < n; ++k) {
            auto c = static_cast<unsigned char>(utf8[i + k]);
            if ((c & 0xC0) != 0x80) ok = false;
            cp = (cp << 6) | (c & 0x3F);
        }
        if (!ok) {
            out.push_back(0xFFFD);
            ++i;
            continue;
        }
        i += n;
        if (cp >= 0x10000) {
            cp -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(cp));
        }
    }
    return out;
}

std::string Registry::Narrow(const std::u16string &utf16) {
    std::string out;
    for (size_t i = 0; i < utf16.size(); ++i) {
        uint32_t cp = utf16[i];
        if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < utf16.size() && utf16[i + 1] >= 0xDC00 && utf16[i + 1] <= 0xDFFF) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (utf16[i + 1] - 0xDC00);
            ++i;
        } else if (cp >= 0xD800 && cp <= 0xDFFF) {
            cp = 0xFFFD;
        }
        if (cp < 0x80) {
            out += static_cast<char>(cp);
        } else if (cp < 0x800) {
            out += static_cast<char>(0xC0 | (cp >> 6));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            out += static_cast<char>(0xE0 | (cp >> 12));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (cp >> 18));
            out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        }
    }
    return out;
}

// --- tree ---

int64_t Registry::Now() const { return machine_.Settings().bootSystemTime + static_cast<int64_t>(machine_.Now()); }

void Registry::Touch(Key &key) const { key.lastWrite = Now(); }

std::u16string Registry::PathOf(const Key &key) const {
    std::vector<const Key *> chain;
    for (const Key *k = &key; k; k = k->parent) chain.push_back(k);
    std::u16string out;
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) out += u"\\" + (*it)->name;
    return out;
}

Registry::KeyPtr Registry::Find(const std::u16string &path) const {
    std::vector<std::u16string> parts;
    if (!ParseFullPath(path, &parts)) return nullptr;
    KeyPtr k = root_;
    for (const auto &p : parts) {
        auto it = k->subkeys.find(Upper(p));
        if (it == k->subkeys.end()) return nullptr;
        k = it->second;
    }
    return k;
}

Registry::KeyPtr Registry::FindHost(const std::string &path) const {
    std::vector<std::u16string> parts;
    if (!ParseFullPath(Widen(path), &parts)) throw std::invalid_argument("not a registry path: " + path);
    return Find(Widen(path));
}

Registry::KeyPtr Registry::AddChild(Key &parent, const std::u16string &name) {
    auto child = std::make_shared<Key>();
    child->name = name;
    child->parent = &parent;
    child->lastWrite = Now();
    parent.subkeys[Upper(name)] = child;
    return child;
}

Registry::KeyPtr Registry::CreateHost(const std::string &path) {
    std::vector<std::u16string> parts;
    if (!ParseFullPath(Widen(path), &parts)) throw std::invalid_argument("not a registry path: " + path);
    KeyPtr k = root_;
    for (const auto &p : parts) {
        auto it = k->subkeys.find(Upper(p));
        k = it == k->subkeys.end() ? AddChild(*k, p) : it->second;
    }
    return k;
}

void Registry::Detach(const KeyPtr &key) {
    if (key->parent) key->parent->subkeys.erase(Upper(key->name));
    // Open handles keep deleted keys alive: they must not reach their
    // (possibly freed) relatives.
    std::vector<KeyPtr> stack{key};
    while (!stack.empty()) {
        KeyPtr k = stack.back();
        stack.pop_back();
        for (auto &kv : k->subkeys) stack.push_back(kv.second);
        k->subkeys.clear();
        k->parent = nullptr;
        k->deleted = true;
    }
}

RegKeyInfo Registry::Info(const Key &key) const {
    RegKeyInfo info;
    info.name = key.name;
    info.className = key.className;
    info.lastWriteTime = key.lastWrite;
    info.subKeys = static_cast<uint32_t>(key.subkeys.size());
    for (const auto &kv : key.subkeys) {
        info.maxNameLen = std::max<uint32_t>(info.maxNameLen, static_cast<uint32_t>(kv.second->name.size() * 2));
        info.maxClassLen = std::max<uint32_t>(info.maxClassLen, static_cast<uint32_t>(kv.second->className.size() * 2));
    }
    info.values = static_cast<uint32_t>(key.values.size());
    for (const auto &v : key.values) {
        info.maxValueNameLen = std::max<uint32_t>(info.maxValueNameLen, static_cast<uint32_t>(v.first.size() * 2));
        info.maxValueDataLen = std::max<uint32_t>(info.maxValueDataLen, static_cast<uint32_t>(v.second.data.size()));
    }
    return info;
}

// --- host API ---

bool Registry::KeyExists(const std::string &path) const { return FindHost(path) != nullptr; }

void Registry::CreateKey(const std::string &path) { CreateHost(path); }

bool Registry::DeleteKey(const std::string &path) {
    KeyPtr k = FindHost(path);
    if (!k || k == root_) return false;
    Detach(k);
    return true;
}

std::vector<std::string> Registry::SubKeyNames(const std::string &path) const {
    std::vector<std::string> out;
    if (KeyPtr k = FindHost(path))
        for (const auto &kv : k->subkeys) out.push_back(Narrow(kv.second->name));
    return out;
}

std::vector<std::string> Registry::ValueNames(const std::string &path) const {
    std::vector<std::string> out;
    if (KeyPtr k = FindHost(path))
        for (const auto &v : k->values) out.push_back(Narrow(v.first));
    return out;
}

namespace {
template <class Values>
auto FindValue(Values &values, const std::u16string &name) {
    auto it = values.begin();
    for (; it != values.end(); ++it)
        if (EqualNoCase(it->first, name)) break;
    return it;
}
}  // namespace

void Registry::SetValue(const std::string &path, const std::string &name, uint32_t type, std::vector<uint8_t> data) {
    KeyPtr k = CreateHost(path);
    std::u16string wide = Widen(name);
    auto it = FindValue(k->values, wide);
    if (it == k->values.end()) {
        k->values.push_back({wide, RegValue{type, std::move(data)}});
    } else {
        it->second = RegValue{type, std::move(data)};
    }
    Touch(*k);
}

std::optional<RegValue> Registry::GetValue(const std::string &path, const std::string &name) const {
    KeyPtr k = FindHost(path);
    if (!k) return std::nullopt;
    auto it = FindValue(k->values, Widen(name));
    if (it == k->values.end()) return std::nullopt;
    return it->second;
}

bool Registry::DeleteValue(const std::string &path, const std::string &name) {
    KeyPtr k = FindHost(path);
    if (!k) return false;
    auto it = FindValue(k->values, Widen(name));
    if (it == k->values.end()) return false;
    k->values.erase(it);
    Touch(*k);
    return true;
}

void Registry::SetDword(const std::string &path, const std::string &name, uint32_t value) {
    std::vector<uint8_t> data;
    for (int b = 0; b < 4; ++b) data.push_back(static_cast<uint8_t>(value >> (8 * b)));
    SetValue(path, name, REG_DWORD, data);
}

std::optional<uint32_t> Registry::GetDword(const std::string &path, const std::string &name) const {
    auto v = GetValue(path, name);
    if (!v || v->type != REG_DWORD || v->data.size() != 4) return std::nullopt;
    return static_cast<uint32_t>(v->data[0] | (v->data[1] << 8) | (v->data[2] << 16) |
                                 (static_cast<uint32_t>(v->data[3]) << 24));
}

void Registry::SetString(const std::string &path, const std::string &name, const std::u16string &text, uint32_t type) {
    SetValue(path, name, type, Utf16Bytes(text + u'\0'));
}

void Registry::SetString(const std::string &path, const std::string &name, const std::string &utf8, uint32_t type) {
    SetString(path, name, Widen(utf8), type);
}

std::optional<std::u16string> Registry::GetString(const std::string &path, const std::string &name) const {
    auto v = GetValue(path, name);
    if (!v || (v->type != REG_SZ && v->type != REG_EXPAND_SZ)) return std::nullopt;
    std::u16string chars = Utf16Chars(v->data);
    return chars.substr(0, chars.find(char16_t(0)));
}

void Registry::SetMultiString(const std::string &path, const std::string &name,
                              const std::vector<std::u16string> &texts) {
    std::u16string all;
    for (const auto &t : texts) all += t + u'\0';
    SetValue(path, name, REG_MULTI_SZ, Utf16Bytes(all + u'\0'));
}

std::optional<std::vector<std::u16string>> Registry::GetMultiString(const std::string &path,
                                                                    const std::string &name) const {
    auto v = GetValue(path, name);
    if (!v || v->type != REG_MULTI_SZ) return std::nullopt;
    std::vector<std::u16string> out;
    std::u16string chars = Utf16Chars(v->data);
    size_t start = 0;
    while (start < chars.size()) {
        size_t end = chars.find(char16_t(0), start);
        if (end == start) break;
        out.push_back(chars.substr(start, end == std::u16string::npos ? std::u16string::npos : end - start));
        if (end == std::u16string::npos) break;
        start = end + 1;
    }
    return out;
}

void Registry::SetSecurity(const std::string &path, std::vector<uint8_t> blob) {
    CreateHost(path)->security = std::move(blob);
}

std::optional<std::vector<uint8_t>> Registry::Security(const std::string &path) const {
    KeyPtr k = FindHost(path);
    if (!k) return std::nullopt;
    return k->security;
}

bool Registry::IsVolatile(const std::string &path) const {
    KeyPtr k = FindHost(path);
    return k && k->isVolatile;
}

// --- fixtures ---

void Registry::Load(const std::string &text) {
    std::istringstream in(text);
    std::string raw;
    int lineNumber = 0;
    KeyPtr key;
    while (std::getline(in, raw)) {
        ++lineNumber;
        size_t b = raw.find_first_not_of(" \t\r");
        if (b == std::string::npos) continue;
        size_t e = raw.find_last_not_of(" \t\r");
        const std::string line = raw.substr(b, e - b + 1);
        if (line[0] == ';' || line[0] == '#') continue;
        LineParser p{line, 0, lineNumber};
        if (line[0] == '[') {
            if (line.back() != ']') p.Fail("a key section ends with ']'");
            std::string path = line.substr(1, line.size() - 2);
            std::vector<std::u16string> parts;
            if (!ParseFullPath(Widen(path), &parts))
                p.Fail("not a registry path (\\Registry\\..., no empty names): " + path);
            key = CreateHost(path);
            continue;
        }
        if (!key) p.Fail("a value or directive before the first [key]");
        if (line[0] == '!') {
            p.i = 1;
            if (p.Eat("volatile")) {
                key->isVolatile = true;
            } else if (p.Eat("class=")) {
                key->className = p.Quoted();
            } else if (p.Eat("security=hex:")) {
                key->security = p.HexBytes();
            } else {
                p.Fail("unknown directive (expected !volatile, !class= or !security=hex:)");
            }
            p.SkipBlanks();
            if (!p.AtEnd()) p.Fail("unexpected text after the directive");
            continue;
        }
        std::u16string name;
        if (line[0] == '@') {
            p.i = 1;
        } else if (line[0] == '"') {
            name = p.Quoted();
        } else {
            p.Fail("expected a [key], a \"value\"=, @= or a !directive");
        }
        p.SkipBlanks();
        p.Expect('=', "'=' after the value name");
        p.SkipBlanks();
        RegValue v = p.Data();
        auto it = FindValue(key->values, name);
        if (it == key->values.end()) {
            key->values.push_back({name, std::move(v)});
        } else {
            it->second = std::move(v);
        }
        Touch(*key);
    }
}

void Registry::LoadFile(const std::string &file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read registry fixture " + file);
    std::ostringstream text;
    text << in.rdbuf();
    Load(text.str());
}

std::string Registry::FormatData(const RegValue &v) {
    std::u16string text;
    std::vector<std::u16string> texts;
    switch (v.type) {
        case REG_SZ:
            if (CanonicalString(v.data, &text)) return Quote(text);
            break;
        case REG_EXPAND_SZ:
            if (CanonicalString(v.data, &text)) return "expand:" + Quote(text);
            break;
        case REG_MULTI_SZ:
            if (CanonicalMulti(v.data, &texts)) {
                std::string out = "multi:";
                for (size_t i = 0; i < texts.size(); ++i) out += (i ? "," : "") + Quote(texts[i]);
                return out;
            }
            break;
        case REG_DWORD:
            if (v.data.size() == 4)
                return "dword:" +
                       Hex(v.data[0] | (v.data[1] << 8) | (v.data[2] << 16) | (static_cast<uint64_t>(v.data[3]) << 24),
                           8);
            break;
        case REG_QWORD:
            if (v.data.size() == 8) {
                uint64_t n = 0;
                for (int b = 7; b >= 0; --b) n = (n << 8) | v.data[b];
                return "qword:" + Hex(n, 16);
            }
            break;
        case REG_BINARY: return "hex:" + HexBytes(v.data);
        default: break;
    }
    char type[16];
    std::snprintf(type, sizeof type, "%x", v.type);
    return std::string("hex(") + type + "):" + HexBytes(v.data);
}

std::string Registry::Dump(const std::string &under) const {
    KeyPtr top = FindHost(under);
    if (!top) return "";
    std::string out;
    std::vector<KeyPtr> stack{top};
    while (!stack.empty()) {
        KeyPtr k = stack.back();
        stack.pop_back();
        for (auto it = k->subkeys.rbegin(); it != k->subkeys.rend(); ++it) stack.push_back(it->second);
        if (k->values.empty() && k->className.empty() && k->security.empty() && !k->isVolatile && !k->subkeys.empty())
            continue;
        if (!out.empty()) out += '\n';
        out += "[" + Narrow(PathOf(*k)) + "]\n";
        if (k->isVolatile) out += "!volatile\n";
        if (!k->className.empty()) out += "!class=" + Quote(k->className) + "\n";
        if (!k->security.empty()) out += "!security=hex:" + HexBytes(k->security) + "\n";
        for (const auto &v : k->values)
            out += (v.first.empty() ? std::string("@") : Quote(v.first)) + "=" + FormatData(v.second) + "\n";
    }
    return out;
}

// --- snapshots ---

RegistrySnapshot Registry::Snapshot() const {
    RegistrySnapshot snap;
    std::vector<KeyPtr> stack{root_};
    while (!stack.empty()) {
        KeyPtr k = stack.back();
        stack.pop_back();
        for (auto &kv : k->subkeys) stack.push_back(kv.second);
        std::u16string path = PathOf(*k);
        RegistrySnapshot::Key &entry = snap.keys[SortKey(path)];
        entry.path = Narrow(path);
        entry.security = k->security;
        for (const auto &v : k->values) entry.values.push_back({Narrow(v.first), v.second});
    }
    return snap;
}

std::vector<std::string> Registry::Diff(const RegistrySnapshot &before, const RegistrySnapshot &after) {
    std::vector<std::string> out;
    auto name = [](const std::string &n) { return n.empty() ? std::string("@") : n; };
    auto findValue = [](const RegistrySnapshot::Key &k, const std::string &n) {
        std::u16string wide = Upper(Widen(n));
        for (const auto &v : k.values)
            if (Upper(Widen(v.first)) == wide) return &v.second;
        return static_cast<const RegValue *>(nullptr);
    };
    auto b = before.keys.begin();
    auto a = after.keys.begin();
    while (b != before.keys.end() || a != after.keys.end()) {
        if (a == after.keys.end() || (b != before.keys.end() && b->first < a->first)) {
            out.push_back("- " + b->second.path);
            ++b;
            continue;
        }
        if (b == before.keys.end() || a->first < b->first) {
            out.push_back("+ " + a->second.path);
            for (const auto &v : a->second.values)
                out.push_back("+ " + a->second.path + "\\" + name(v.first) + ": " + FormatData(v.second));
            ++a;
            continue;
        }
        const auto &kb = b->second;
        const auto &ka = a->second;
        if (kb.security != ka.security)
            out.push_back("~ " + ka.path + " [security]: hex:" + HexBytes(kb.security) +
                          " -> hex:" + HexBytes(ka.security));
        for (const auto &v : kb.values) {
            const RegValue *now = findValue(ka, v.first);
            if (!now) {
                out.push_back("- " + ka.path + "\\" + name(v.first));
            } else if (*now != v.second) {
                out.push_back("~ " + ka.path + "\\" + name(v.first) + ": " + FormatData(v.second) + " -> " +
                              FormatData(*now));
            }
        }
        for (const auto &v : ka.values)
            if (!findValue(kb, v.first))
                out.push_back("+ " + ka.path + "\\" + name(v.first) + ": " + FormatData(v.second));
        ++a;
        ++b;
    }
    return out;
}

// --- failure injection ---

void Registry::InjectFault(RegFault fault) {
    std::vector<std::u16string> parts;
    if (!ParseFullPath(Widen(fault.key), &parts)) throw std::invalid_argument("not a registry path: " + fault.key);
    faults_.push_back(std::move(fault));
}

NTSTATUS Registry::TakeFault(RegOp op, const std::u16string &keyPath, const std::u16string *value) {
    const std::u16string key = Upper(keyPath);
    for (auto it = faults_.begin(); it != faults_.end(); ++it) {
        if (it->op != op || Upper(Widen(it->key)) != key) continue;
        if (it->value && (!value || Upper(Widen(*it->value)) != Upper(*value))) continue;
        NTSTATUS status = it->status;
        if (!it->always) faults_.erase(it);
        return status;
    }
    return STATUS_SUCCESS;
}

// --- native layer ---

HANDLE Registry::NewHandle(const KeyPtr &key, ACCESS_MASK access, bool kernel) {
    // Values are never reused, so a stale handle stays invalid. Kernel handles
    // have the high bit set, as on Windows.
    uintptr_t value = 4 * nextHandle_++;
    if (kernel) value |= static_cast<uintptr_t>(0xFFFFFFFF80000000ull);
    HANDLE h = reinterpret_cast<HANDLE>(value);
    Handle &entry = handles_[h];
    entry.key = key;
    entry.access = access;
    entry.path = Narrow(PathOf(*key));
    entry.openedBy = CurrentMachineOrNull() ? CurrentContext()->name : "host";
    return h;
}

Registry::Handle *Registry::Lookup(HANDLE handle, NTSTATUS *status) {
    auto it = handles_.find(handle);
    if (it == handles_.end()) {
        *status = STATUS_INVALID_HANDLE;
        return nullptr;
    }
    *status = STATUS_SUCCESS;
    return &it->second;
}

NTSTATUS Registry::Check(HANDLE handle, ACCESS_MASK need, Handle **out) {
    NTSTATUS status;
    Handle *h = Lookup(handle, &status);
    if (!h) return status;
    if (h->key->deleted) return STATUS_KEY_DELETED;
    if ((h->access & need) != need) return STATUS_ACCESS_DENIED;
    *out = h;
    return STATUS_SUCCESS;
}

std::u16string Registry::HandlePath(HANDLE handle) const {
    auto it = handles_.find(handle);
    if (it == handles_.end()) return u"";
    return it->second.key->deleted ? Widen(it->second.path) : PathOf(*it->second.key);
}

NTSTATUS Registry::Resolve(HANDLE root, const std::u16string &name, KeyPtr *start, std::vector<std::u16string> *parts) {
    parts->clear();
    if (root) {
        Handle *h = nullptr;
        NTSTATUS status = Check(root, 0, &h);
        if (!NT_SUCCESS(status)) return status;
        if (!name.empty() && name[0] == u'\\') return STATUS_OBJECT_PATH_SYNTAX_BAD;
        *start = h->key;
        if (!name.empty()) *parts = Split(name);
    } else {
        if (name.empty() || name[0] != u'\\') return STATUS_OBJECT_PATH_SYNTAX_BAD;
        std::vector<std::u16string> all = Split(name.substr(1));
        // Only the \Registry branch of the object namespace exists here.
        if (Upper(all[0]) != u"REGISTRY")
            return all.size() > 1 ? STATUS_OBJECT_PATH_NOT_FOUND : STATUS_OBJECT_NAME_NOT_FOUND;
        *start = root_;
        parts->assign(all.begin() + 1, all.end());
    }
    for (const auto &p : *parts)
        if (p.empty()) return STATUS_OBJECT_NAME_INVALID;
    return STATUS_SUCCESS;
}

NTSTATUS Registry::NtOpenKey(HANDLE root, const std::u16string &name, ACCESS_MASK access, bool kernel, HANDLE *out) {
    KeyPtr k;
    std::vector<std::u16string> parts;
    NTSTATUS status = Resolve(root, name, &k, &parts);
    if (!NT_SUCCESS(status)) return status;
    std::u16string target = PathOf(*k);
    for (const auto &p : parts) target += u"\\" + p;
    status = TakeFault(RegOp::Open, target, nullptr);
    if (status != STATUS_SUCCESS) return status;
    for (size_t i = 0; i < parts.size(); ++i) {
        auto it = k->subkeys.find(Upper(parts[i]));
        if (it == k->subkeys.end())
            return i + 1 < parts.size() ? settings_.missingParentStatus : STATUS_OBJECT_NAME_NOT_FOUND;
        k = it->second;
    }
    *out = NewHandle(k, MapAccess(access), kernel);
    return STATUS_SUCCESS;
}

NTSTATUS Registry::NtCreateKey(HANDLE root, const std::u16string &name, ACCESS_MASK access,
                               const std::u16string *className, ULONG options, bool kernel, HANDLE *out,
                               ULONG *disposition) {
    if (options & ~static_cast<ULONG>(REG_LEGAL_OPTION)) return STATUS_INVALID_PARAMETER;
    if (options & REG_OPTION_CREATE_LINK) return STATUS_NOT_IMPLEMENTED;  // symbolic links are not simulated
    KeyPtr k;
    std::vector<std::u16string> parts;
    NTSTATUS status = Resolve(root, name, &k, &parts);
    if (!NT_SUCCESS(status)) return status;
    std::u16string target = PathOf(*k);
    for (const auto &p : parts) target += u"\\" + p;
    status = TakeFault(RegOp::Open, target, nullptr);
    if (status != STATUS_SUCCESS) return status;
    for (size_t i = 0; i + 1 < parts.size(); ++i) {
        auto it = k->subkeys.find(Upper(parts[i]));
        if (it == k->subkeys.end()) return settings_.missingParentStatus;
        k = it->second;
    }
    ULONG result = REG_OPENED_EXISTING_KEY;
    if (!parts.empty()) {
        auto it = k->subkeys.find(Upper(parts.back()));
        if (it != k->subkeys.end()) {
            k = it->second;
        } else {
            // Hives are loaded by the system, never created under \Registry,
            // \Registry\Machine or \Registry\User.
            if (k == root_ || k->parent == root_.get()) return STATUS_ACCESS_DENIED;
            if (root && parts.size() == 1) {
                Handle *h = nullptr;
                status = Check(root, KEY_CREATE_SUB_KEY, &h);
                if (!NT_SUCCESS(status)) return status;
            }
            if (k->isVolatile && !(options & REG_OPTION_VOLATILE)) return STATUS_CHILD_MUST_BE_VOLATILE;
            KeyPtr child = AddChild(*k, parts.back());
            child->isVolatile = (options & REG_OPTION_VOLATILE) != 0;
            if (className) child->className = *className;
            Touch(*k);
            k = child;
            result = REG_CREATED_NEW_KEY;
        }
    }
    *out = NewHandle(k, MapAccess(access), kernel);
    if (disposition) *disposition = result;
    return STATUS_SUCCESS;
}

NTSTATUS Registry::NtClose(HANDLE handle) { return handles_.erase(handle) ? STATUS_SUCCESS : STATUS_INVALID_HANDLE; }

NTSTATUS Registry::NtQueryValueKey(HANDLE handle, const std::u16string &name, std::u16string *storedName,
                                   RegValue *out) {
    Handle *h = nullptr;
    NTSTATUS status = Check(handle, KEY_QUERY_VALUE, &h);
    if (!NT_SUCCESS(status)) return status;
    status = TakeFault(RegOp::Query, PathOf(*h->key), &name);
    if (status != STATUS_SUCCESS) return status;
    auto it = FindValue(h->key->values, name);
    if (it == h->key->values.end()) return STATUS_OBJECT_NAME_NOT_FOUND;
    if (storedName) *storedName = it->first;
    *out = it->second;
    return STATUS_SUCCESS;
}

NTSTATUS Registry::NtEnumerateValueKey(HANDLE handle, ULONG index, std::u16string *name, RegValue *out) {
    Handle *h = nullptr;
    NTSTATUS status = Check(handle, KEY_QUERY_VALUE, &h);
    if (!NT_SUCCESS(status)) return status;
    const auto &values = h->key->values;
    const std::u16string *entryName = index < values.size() ? &values[index].first : nullptr;
    status = TakeFault(RegOp::Query, PathOf(*h->key), entryName);
    if (status != STATUS_SUCCESS) return status;
    if (!entryName) return STATUS_NO_MORE_ENTRIES;
    *name = values[index].first;
    *out = values[index].second;
    return STATUS_SUCCESS;
}

NTSTATUS Registry::NtSetValueKey(HANDLE handle, const std::u16string &name, uint32_t type, const void *data,
                                 size_t size) {
    Handle *h = nullptr;
    NTSTATUS status = Check(handle, KEY_SET_VALUE, &h);
    if (!NT_SUCCESS(status)) return status;
    status = TakeFault(RegOp::Set, PathOf(*h->key), &name);
    if (status != STATUS_SUCCESS) return status;
    const auto *bytes = static_cast<const uint8_t *>(data);
    RegValue v{type, std::vector<uint8_t>(bytes, bytes + size)};
    auto it = FindValue(h->key->values, name);
    if (it == h->key->values.end()) {
        h->key->values.push_back({name, std::move(v)});
    } else {
        it->second = std::move(v);  // the stored name keeps its case
    }
    Touch(*h->key);
    return STATUS_SUCCESS;
}

NTSTATUS Registry::NtDeleteValueKey(HANDLE handle, const std::u16string &name) {
    Handle *h = nullptr;
    NTSTATUS status = Check(handle, KEY_SET_VALUE, &h);
    if (!NT_SUCCESS(status)) return status;
    status = TakeFault(RegOp::Delete, PathOf(*h->key), &name);
    if (status != STATUS_SUCCESS) return status;
    auto it = FindValue(h->key->values, name);
    if (it == h->key->values.end()) return STATUS_OBJECT_NAME_NOT_FOUND;
    h->key->values.erase(it);
    Touch(*h->key);
    return STATUS_SUCCESS;
}

NTSTATUS Registry::NtDeleteKey(HANDLE handle) {
    Handle *h = nullptr;
    NTSTATUS status = Check(handle, DELETE, &h);
    if (!NT_SUCCESS(status)) return status;
    KeyPtr k = h->key;
    status = TakeFault(RegOp::Delete, PathOf(*k), nullptr);
    if (status != STATUS_SUCCESS) return status;
    // \Registry, \Registry\Machine, \Registry\User and the hive roots stay.
    if (k == root_ || k->parent == root_.get() || k->parent->parent == root_.get()) return STATUS_CANNOT_DELETE;
    if (!k->subkeys.empty()) return STATUS_CANNOT_DELETE;
    Key *parent = k->parent;
    Detach(k);
    Touch(*parent);
    return STATUS_SUCCESS;
}

NTSTATUS Registry::NtEnumerateKey(HANDLE handle, ULONG index, RegKeyInfo *out) {
    Handle *h = nullptr;
    NTSTATUS status = Check(handle, KEY_ENUMERATE_SUB_KEYS, &h);
    if (!NT_SUCCESS(status)) return status;
    status = TakeFault(RegOp::Query, PathOf(*h->key), nullptr);
    if (status != STATUS_SUCCESS) return status;
    if (index >= h->key->subkeys.size()) return STATUS_NO_MORE_ENTRIES;
    auto it = h->key->subkeys.begin();
    std::advance(it, index);
    *out = Info(*it->second);
    return STATUS_SUCCESS;
}

NTSTATUS Registry::NtQueryKey(HANDLE handle, RegKeyInfo *out) {
    Handle *h = nullptr;
    NTSTATUS status = Check(handle, KEY_QUERY_VALUE, &h);
    if (!NT_SUCCESS(status)) return status;
    status = TakeFault(RegOp::Query, PathOf(*h->key), nullptr);
    if (status != STATUS_SUCCESS) return status;
    *out = Info(*h->key);
    return STATUS_SUCCESS;
}

NTSTATUS Registry::NtFlushKey(HANDLE handle) {
    Handle *h = nullptr;
    return Check(handle, 0, &h);  // nothing is cached, so there is nothing to write
}

}  // namespace sim
