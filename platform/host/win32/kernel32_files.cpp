// kernel32's files over the in-memory file tree: directories, deletion with
// attributes and in-use files, searches with "." and "..", short names, and
// moves, delayed ones recorded where Windows records them (the Session
// Manager's PendingFileRenameOperations value).
#include <cstring>

#include "win32/win32.h"

using sim::CurrentWin32;
using sim::Win32;

namespace sim {
namespace {

const char *const kSessionManager = "\\Registry\\Machine\\System\\CurrentControlSet\\Control\\Session Manager";
const char *const kPendingRenames = "PendingFileRenameOperations";

// "C:\a\b" -> 'C', {"a", "b"}; false for anything that is not a full path.
bool SplitPath(const std::string &path, char *drive, std::vector<std::string> *parts) {
    if (path.size() < 2 || path[1] != ':' || !isalpha(static_cast<unsigned char>(path[0]))) return false;
    if (path.size() > 2 && path[2] != '\\' && path[2] != '/') return false;
    *drive = char(toupper(static_cast<unsigned char>(path[0])));
    parts->clear();
    std::string cur;
    for (size_t i = 3; i <= path.size(); ++i) {
        if (i == path.size() || path[i] == '\\' || path[i] == '/') {
            if (!cur.empty()) parts->push_back(cur);
            cur.clear();
        } else {
            cur += path[i];
        }
    }
    return true;
}

bool IsShortValid(const std::string &name) {
    size_t dot = name.find('.');
    std::string base = name.substr(0, dot), ext = dot == std::string::npos ? "" : name.substr(dot + 1);
    if (base.empty() || base.size() > 8 || ext.size() > 3 || ext.find('.') != std::string::npos) return false;
    for (char c : name)
        if (c == ' ' || c == '+' || c == ',' || c == ';' || c == '=' || c == '[' || c == ']' ||
            (c >= 'a' && c <= 'z'))
            return false;
    return true;
}

// The generated short name of a long one: six characters, "~1", the
// extension's first three.
std::string ShortOf(const Win32::Node &n) {
    if (!n.shortName.empty()) return n.shortName;
    if (IsShortValid(n.name)) return n.name;
    size_t dot = n.name.rfind('.');
    std::string base, ext;
    for (size_t i = 0; i < n.name.size() && i != dot && base.size() < 6; ++i)
        if (n.name[i] != ' ' && n.name[i] != '.') base += char(toupper(static_cast<unsigned char>(n.name[i])));
    if (dot != std::string::npos)
        for (size_t i = dot + 1; i < n.name.size() && ext.size() < 3; ++i)
            ext += char(toupper(static_cast<unsigned char>(n.name[i])));
    return base + "~1" + (ext.empty() ? "" : "." + ext);
}

bool WildMatch(const char *p, const char *s) {
    if (!*p) return !*s;
    if (*p == '*') {
        // "*.*" also matches names without a dot, as on Windows.
        if (strcmp(p, "*.*") == 0) return true;
        for (const char *t = s;; ++t) {
            if (WildMatch(p + 1, t)) return true;
            if (!*t) return false;
        }
    }
    if (!*s) return false;
    if (*p != '?' && toupper(static_cast<unsigned char>(*p)) != toupper(static_cast<unsigned char>(*s))) return false;
    return WildMatch(p + 1, s + 1);
}

// The rename list holds empty strings (a deletion's target), so it is read
// by its size, not up to the first empty string as a plain multi-string.
std::vector<std::u16string> SplitRenames(const std::vector<uint8_t> &data) {
    std::vector<std::u16string> out;
    std::u16string cur;
    size_t units = data.size() / 2;
    for (size_t i = 0; i < units; ++i) {
        char16_t c = char16_t(data[2 * i] | (data[2 * i + 1] << 8));
        if (c) {
            cur += c;
            continue;
        }
        out.push_back(cur);
        cur.clear();
    }
    // The list ends with one more terminator, which the loop reads as an
    // empty string of its own.
    if (out.size() % 2 == 1 && out.back().empty()) out.pop_back();
    return out;
}

std::vector<uint8_t> JoinRenames(const std::vector<std::u16string> &list) {
    std::vector<uint8_t> data;
    auto put = [&](char16_t c) {
        data.push_back(uint8_t(c));
        data.push_back(uint8_t(c >> 8));
    };
    for (const auto &s : list) {
        for (char16_t c : s) put(c);
        put(0);
    }
    put(0);
    return data;
}

DWORD Attributes(const Win32::Node &n) {
    DWORD a = n.attributes | (n.directory ? FILE_ATTRIBUTE_DIRECTORY : 0);
    return a ? a : FILE_ATTRIBUTE_NORMAL;
}

WIN32_FIND_DATAA Entry(const Win32::Node &n, const std::string &name) {
    WIN32_FIND_DATAA d;
    memset(&d, 0, sizeof d);
    d.dwFileAttributes = Attributes(n);
    d.nFileSizeLow = DWORD(n.content.size());
    strncpy(d.cFileName, name.c_str(), MAX_PATH - 1);
    // Only a name that is no valid short name has an alternate one.
    if (name != "." && name != ".." && !IsShortValid(name)) strncpy(d.cAlternateFileName, ShortOf(n).c_str(), 13);
    return d;
}

}  // namespace

void Win32::AddDrive(char letter) {
    char d = char(toupper(static_cast<unsigned char>(letter)));
    if (!drives_.count(d)) {
        drives_[d] = std::make_shared<Node>();
        drives_[d]->directory = true;
        drives_[d]->name = std::string(1, d) + ":";
    }
}

Win32::Node *Win32::FindNode(const std::string &path, bool *parentMissing, bool followLast) const {
    char drive;
    std::vector<std::string> parts;
    if (parentMissing) *parentMissing = false;
    auto fail = [&](bool parent) -> Node * {
        if (parentMissing) *parentMissing = parent;
        return nullptr;
    };
    if (!SplitPath(path, &drive, &parts)) return fail(true);
    auto d = drives_.find(drive);
    if (d == drives_.end()) return fail(true);
    Node *n = d->second.get();
    for (size_t i = 0; i < parts.size(); ++i) {
        if (!n->directory) return fail(true);
        auto it = n->children.find(Upper(parts[i]));
        if (it == n->children.end()) return fail(i + 1 < parts.size());
        n = it->second.get();
        // A junction leads on to its target, as the file system follows it.
        for (int hops = 0; !n->junctionTarget.empty() && (i + 1 < parts.size() || followLast); ++hops) {
            Node *target = hops < 32 ? FindNode(n->junctionTarget) : nullptr;
            if (!target) return fail(true);
            n = target;
        }
    }
    return n;
}

Win32::Node *Win32::FindParent(const std::string &path, std::string *leaf) const {
    char drive;
    std::vector<std::string> parts;
    if (!SplitPath(path, &drive, &parts) || parts.empty()) return nullptr;
    *leaf = parts.back();
    std::string parent = std::string(1, drive) + ":";
    for (size_t i = 0; i + 1 < parts.size(); ++i) parent += "\\" + parts[i];
    Node *p = FindNode(parent, nullptr, true);
    return p && p->directory ? p : nullptr;
}

void Win32::AddJunction(const std::string &path, const std::string &target) {
    AddDirectory(path);
    Node *n = FindNode(path);
    n->junctionTarget = target;
    n->attributes |= FILE_ATTRIBUTE_REPARSE_POINT;
}

Win32::NodePtr Win32::Detach(Node *node) {
    Node *parent = node->parent;
    auto it = parent->children.find(Upper(node->name));
    NodePtr keep = it->second;
    parent->children.erase(it);
    keep->parent = nullptr;
    return keep;
}

void Win32::AddDirectory(const std::string &path) {
    char drive;
    std::vector<std::string> parts;
    if (!SplitPath(path, &drive, &parts)) throw std::invalid_argument("not a full path: " + path);
    AddDrive(drive);
    Node *n = drives_[drive].get();
    for (const auto &p : parts) {
        NodePtr &child = n->children[Upper(p)];
        if (!child) {
            child = std::make_shared<Node>();
            child->name = p;
            child->directory = true;
            child->parent = n;
        }
        n = child.get();
    }
}

void Win32::AddFile(const std::string &path, const std::string &content, DWORD attributes) {
    size_t cut = path.find_last_of("\\/");
    AddDirectory(path.substr(0, cut));
    std::string leaf;
    Node *parent = FindParent(path, &leaf);
    NodePtr &child = parent->children[Upper(leaf)];
    child = std::make_shared<Node>();
    child->name = leaf;
    child->content = content;
    child->attributes = attributes;
    child->parent = parent;
}

void Win32::SetInUse(const std::string &path, bool inUse) {
    if (Node *n = FindNode(path)) n->inUse = inUse;
}

void Win32::SetShortName(const std::string &path, const std::string &shortName) {
    if (Node *n = FindNode(path)) n->shortName = shortName;
}

bool Win32::Exists(const std::string &path) const { return FindNode(path) != nullptr; }

std::optional<std::string> Win32::FileContent(const std::string &path) const {
    Node *n = FindNode(path);
    if (!n || n->directory) return std::nullopt;
    return n->content;
}

std::vector<std::string> Win32::List(const std::string &path) const {
    std::vector<std::string> out;
    if (Node *n = FindNode(path))
        for (const auto &[key, child] : n->children) out.push_back(child->name);
    return out;
}

std::vector<PendingRename> Win32::PendingRenames() const {
    std::vector<PendingRename> out;
    Registry *reg = machine_.Find<Registry>();
    auto value = reg ? reg->GetValue(kSessionManager, kPendingRenames) : std::nullopt;
    if (!value) return out;
    std::vector<std::u16string> list = SplitRenames(value->data);
    for (size_t i = 0; i + 1 < list.size(); i += 2)
        out.push_back({Registry::Narrow(list[i]), Registry::Narrow(list[i + 1])});
    return out;
}

}  // namespace sim

namespace {

// Sets the error of a missing path: the file, or a directory on the way.
void SetMissing(Win32 &w, bool parentMissing) {
    w.LastError() = parentMissing ? ERROR_PATH_NOT_FOUND : ERROR_FILE_NOT_FOUND;
}

// The entry a path names, or none with the error of its absence set.
Win32::Node *Existing(Win32 &w, LPCSTR path) {
    bool parentMissing = true;
    Win32::Node *n = path ? w.FindNode(path, &parentMissing) : nullptr;
    if (!n) SetMissing(w, parentMissing);
    return n;
}

}  // namespace

BOOL WINAPI CreateDirectoryA(LPCSTR lpPathName, LPSECURITY_ATTRIBUTES lpSecurityAttributes) {
    Win32 &w = CurrentWin32();
    std::string leaf;
    Win32::Node *parent = lpPathName ? w.FindParent(lpPathName, &leaf) : nullptr;
    if (!parent) {
        w.LastError() = ERROR_PATH_NOT_FOUND;
        return FALSE;
    }
    if (parent->children.count(Win32::Upper(leaf))) {
        w.LastError() = ERROR_ALREADY_EXISTS;
        return FALSE;
    }
    w.AddDirectory(lpPathName);
    return TRUE;
}

BOOL WINAPI RemoveDirectoryA(LPCSTR lpPathName) {
    Win32 &w = CurrentWin32();
    Win32::Node *n = Existing(w, lpPathName);
    if (!n) return FALSE;
    if (!n->directory) {
        w.LastError() = ERROR_DIRECTORY;
        return FALSE;
    }
    if (!n->parent || (n->attributes & FILE_ATTRIBUTE_READONLY) || n->inUse) {
        w.LastError() = n->inUse ? ERROR_SHARING_VIOLATION : ERROR_ACCESS_DENIED;
        return FALSE;
    }
    if (!n->children.empty()) {
        w.LastError() = ERROR_DIR_NOT_EMPTY;
        return FALSE;
    }
    w.Detach(n);
    return TRUE;
}

BOOL WINAPI DeleteFileA(LPCSTR lpFileName) {
    Win32 &w = CurrentWin32();
    Win32::Node *n = Existing(w, lpFileName);
    if (!n) return FALSE;
    // A directory or a read-only file cannot be deleted; an open one is
    // shared with another program.
    if (n->directory || (n->attributes & FILE_ATTRIBUTE_READONLY)) {
        w.LastError() = ERROR_ACCESS_DENIED;
        return FALSE;
    }
    if (n->inUse) {
        w.LastError() = ERROR_SHARING_VIOLATION;
        return FALSE;
    }
    w.Detach(n);
    return TRUE;
}

DWORD WINAPI GetFileAttributesA(LPCSTR lpFileName) {
    Win32 &w = CurrentWin32();
    Win32::Node *n = Existing(w, lpFileName);
    if (!n) return INVALID_FILE_ATTRIBUTES;
    return sim::Attributes(*n);
}

BOOL WINAPI SetFileAttributesA(LPCSTR lpFileName, DWORD dwFileAttributes) {
    Win32 &w = CurrentWin32();
    Win32::Node *n = Existing(w, lpFileName);
    if (!n) return FALSE;
    const DWORD settable = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM |
                           FILE_ATTRIBUTE_ARCHIVE;
    // The reparse attribute belongs to the entry, not to the caller.
    n->attributes = (dwFileAttributes & settable) | (n->attributes & FILE_ATTRIBUTE_REPARSE_POINT);
    return TRUE;
}

HANDLE WINAPI FindFirstFileA(LPCSTR lpFileName, LPWIN32_FIND_DATAA lpFindFileData) {
    Win32 &w = CurrentWin32();
    std::string pattern;
    Win32::Node *dir = lpFileName && lpFindFileData ? w.FindParent(lpFileName, &pattern) : nullptr;
    if (!dir) {
        w.LastError() = ERROR_PATH_NOT_FOUND;
        return INVALID_HANDLE_VALUE;
    }
    Win32::HandleObject search{Win32::HandleKind::Find, lpFileName};
    // Every directory but a drive's root lists "." and ".." first.
    if (dir->parent) {
        for (const char *dot : {".", ".."})
            if (sim::WildMatch(pattern.c_str(), dot)) search.found.push_back(sim::Entry(*dir, dot));
    }
    for (const auto &[key, child] : dir->children)
        if (sim::WildMatch(pattern.c_str(), child->name.c_str()) ||
            sim::WildMatch(pattern.c_str(), sim::ShortOf(*child).c_str()))
            search.found.push_back(sim::Entry(*child, child->name));
    if (search.found.empty()) {
        w.LastError() = ERROR_FILE_NOT_FOUND;
        return INVALID_HANDLE_VALUE;
    }
    *lpFindFileData = search.found[0];
    search.next = 1;
    return w.NewHandle(std::move(search));
}

BOOL WINAPI FindNextFileA(HANDLE hFindFile, LPWIN32_FIND_DATAA lpFindFileData) {
    Win32 &w = CurrentWin32();
    Win32::HandleObject *o = w.LookupHandle(hFindFile);
    if (!o || o->kind != Win32::HandleKind::Find || !lpFindFileData) {
        w.LastError() = ERROR_INVALID_HANDLE;
        return FALSE;
    }
    if (o->next >= o->found.size()) {
        w.LastError() = ERROR_NO_MORE_FILES;
        return FALSE;
    }
    *lpFindFileData = o->found[o->next++];
    return TRUE;
}

BOOL WINAPI FindClose(HANDLE hFindFile) {
    Win32 &w = CurrentWin32();
    Win32::HandleObject *o = w.LookupHandle(hFindFile);
    if (!o || o->kind != Win32::HandleKind::Find) {
        w.LastError() = ERROR_INVALID_HANDLE;
        return FALSE;
    }
    w.CloseWin32Handle(hFindFile);
    return TRUE;
}

DWORD WINAPI GetShortPathNameA(LPCSTR lpszLongPath, LPSTR lpszShortPath, DWORD cchBuffer) {
    Win32 &w = CurrentWin32();
    Win32::Node *n = Existing(w, lpszLongPath);
    if (!n) return 0;
    std::string out;
    for (Win32::Node *p = n; p->parent; p = p->parent) out = "\\" + sim::ShortOf(*p) + out;
    Win32::Node *root = n;
    while (root->parent) root = root->parent;
    out = root->name + (out.empty() ? "\\" : out);
    if (!lpszShortPath || out.size() + 1 > cchBuffer) return DWORD(out.size() + 1);
    memcpy(lpszShortPath, out.c_str(), out.size() + 1);
    return DWORD(out.size());
}

BOOL WINAPI MoveFileExA(LPCSTR lpExistingFileName, LPCSTR lpNewFileName, DWORD dwFlags) {
    Win32 &w = CurrentWin32();
    if (!lpExistingFileName || ((dwFlags & MOVEFILE_DELAY_UNTIL_REBOOT) && (dwFlags & MOVEFILE_COPY_ALLOWED))) {
        w.LastError() = ERROR_INVALID_PARAMETER;
        return FALSE;
    }
    bool parentMissing = false;
    Win32::Node *n = w.FindNode(lpExistingFileName, &parentMissing);
    if (dwFlags & MOVEFILE_DELAY_UNTIL_REBOOT) {
        if (!n && w.Settings().delayedMoveNeedsSource) {
            SetMissing(w, parentMissing);
            return FALSE;
        }
        // Only administrators (and the system) may write the Session
        // Manager's list.
        if (!w.TokenHasEnabled("S-1-5-32-544") && !w.TokenHasEnabled("S-1-5-18")) {
            w.LastError() = ERROR_ACCESS_DENIED;
            return FALSE;
        }
        auto &reg = w.Reg();
        auto stored = reg.GetValue(sim::kSessionManager, sim::kPendingRenames);
        std::vector<std::u16string> list = stored ? sim::SplitRenames(stored->data) : std::vector<std::u16string>();
        list.push_back(sim::Registry::Widen(std::string("\\??\\") + lpExistingFileName));
        std::string to;
        if (lpNewFileName)
            to = std::string((dwFlags & MOVEFILE_REPLACE_EXISTING) ? "!" : "") + "\\??\\" + lpNewFileName;
        list.push_back(sim::Registry::Widen(to));
        reg.SetValue(sim::kSessionManager, sim::kPendingRenames, REG_MULTI_SZ, sim::JoinRenames(list));
        return TRUE;
    }
    if (!n) {
        SetMissing(w, parentMissing);
        return FALSE;
    }
    std::string leaf;
    Win32::Node *parent = lpNewFileName ? w.FindParent(lpNewFileName, &leaf) : nullptr;
    if (!parent) {
        w.LastError() = ERROR_PATH_NOT_FOUND;
        return FALSE;
    }
    if (n->inUse) {
        w.LastError() = ERROR_SHARING_VIOLATION;
        return FALSE;
    }
    auto existing = parent->children.find(Win32::Upper(leaf));
    if (existing != parent->children.end()) {
        if (!(dwFlags & MOVEFILE_REPLACE_EXISTING) || existing->second->directory) {
            w.LastError() = ERROR_ALREADY_EXISTS;
            return FALSE;
        }
        parent->children.erase(existing);
    }
    Win32::NodePtr moved = w.Detach(n);
    moved->name = leaf;
    moved->parent = parent;
    parent->children[Win32::Upper(leaf)] = moved;
    return TRUE;
}
