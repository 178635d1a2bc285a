// kernel32's profile (.ini) files over the file tree, with Windows' handling
// of duplicates: a read finds the first section and the first key of a
// name; a write replaces that first key and leaves later duplicates alone;
// a section read or write covers every line, duplicates included.
#include <cstring>

#include "win32/win32.h"

using sim::CurrentWin32;
using sim::Win32;

namespace {

// Reads and rewrites .ini text held in the simulated file tree. Each exported call resolves the
// file name, has Load split the content into lines, and works on that private Profile through
// Find, IsSection and IsKey. Nothing is cached between calls, so a write must end in Store to take
// effect. Find yields a half-open line range that the callers loop over or edit, and indexes go
// stale once lines are inserted or erased. Results leave through CopyOne for a single string or
// CopyList for a list, which treat a short buffer differently.
std::string Trim(const std::string &s) {
    size_t b = s.find_first_not_of(" \t"), e = s.find_last_not_of(" \t\r");
    return b == std::string::npos ? "" : s.substr(b, e - b + 1);
}

struct Profile {
    std::vector<std::string> lines;

    // Takes the name up to the first ']' and ignores what follows it, so "[ Main ] x" gives
    // "Main". On false *name is left as it was.
    static bool IsSection(const std::string &line, std::string *name) {
        std::string t = Trim(line);
        if (t.size() < 2 || t[0] != '[') return false;
        size_t close = t.find(']');
        if (close == std::string::npos) return false;
        *name = Trim(t.substr(1, close - 1));
        return true;
    }
    // A line without '=' counts as a key with an empty value. The split is at the first '=', so
    // "a=b=c" gives key "a" and value "b=c". Comments, blank lines and anything starting with '['
    // are refused, even a '[' line that IsSection rejects for want of a ']'.
    static bool IsKey(const std::string &line, std::string *key, std::string *value) {
        std::string t = Trim(line);
        if (t.empty() || t[0] == ';' || t[0] == '[') return false;
        size_t eq = t.find('=');
        *key = Trim(eq == std::string::npos ? t : t.substr(0, eq));
        *value = eq == std::string::npos ? "" : Trim(t.substr(eq + 1));
        return true;
    }
    // [first line after the header, end) of the first section of that name.
    bool Find(const std::string &section, size_t *begin, size_t *end) const {
        // For lines "[a]", "x=1", "[b]", looking up "A" gives begin 1 and end 2. The header is
        // therefore at begin - 1, which the section delete relies on. On false neither output is
        // set, so callers must test the result before using them.
        std::string name;
        for (size_t i = 0; i < lines.size(); ++i) {
            if (IsSection(lines[i], &name) && Win32::Upper(name) == Win32::Upper(section)) {
                *begin = i + 1;
                *end = *begin;
                while (*end < lines.size() && !IsSection(lines[*end], &name)) ++*end;
                return true;
            }
        }
        return false;
    }
    std::string Text() const {
        std::string out;
        // Each line gets CRLF, so storing a file turns bare LF endings into CRLF and ends an
        // unterminated last line.
        for (const auto &l : lines) out += l + "\r\n";
        return out;
    }
};

// A bare name is in the Windows directory, as documented.
std::string FullName(Win32 &w, LPCSTR file) {
    std::string f = file ? file : "win.ini";
    // A name holding either kind of slash is left as given, even a relative one such as
    // "sub\x.ini".
    if (f.find('\\') == std::string::npos && f.find('/') == std::string::npos)
        f = w.Settings().windowsDirectory + "\\" + f;
    return f;
}

Profile Load(Win32 &w, const std::string &file) {
    Profile p;
    // A file with no content to read gives an empty profile, not an error. That lets the write
    // functions start a new file from nothing.
    if (auto content = w.FileContent(file)) {
        std::string cur;
        for (char c : *content) {
            if (c == '\n') {
                // The '\r' is dropped because Text adds it back; keeping it would double it on
                // each rewrite. Blank lines are kept as empty entries so that a rewrite preserves
                // them.
                if (!cur.empty() && cur.back() == '\r') cur.pop_back();
                p.lines.push_back(cur);
                cur.clear();
            } else {
                cur += c;
            }
        }
        // Keeps a last line that has no newline after it.
        if (!cur.empty()) p.lines.push_back(cur);
    }
    return p;
}

bool Store(Win32 &w, const std::string &file, const Profile &p) {
    Win32::Node *n = w.FindNode(file);
    // These checks come before any change, so a refused write leaves the old content whole.
    if (n && (n->directory || (n->attributes & FILE_ATTRIBUTE_READONLY) || n->inUse)) {
        w.LastError() = ERROR_ACCESS_DENIED;
        return false;
    }
    std::string leaf;
    // A new file needs an existing parent directory; none is created here.
    if (!n && !w.FindParent(file, &leaf)) {
        w.LastError() = ERROR_PATH_NOT_FOUND;
        return false;
    }
    if (n) {
        // Replaces the content in the existing node, so its attributes stay as they are.
        n->content = p.Text();
    } else {
        w.AddFile(file, p.Text());
    }
    return true;
}

// Copies a list of NUL-terminated strings and the final NUL; a list that
// does not fit is cut and the result is nSize - 2, as documented.
DWORD CopyList(const std::vector<std::string> &items, LPSTR out, DWORD nSize) {
    if (!out || nSize == 0) return 0;
    std::string all;
    for (const auto &s : items) all += s + '\0';
    // With items "ab" and "c" the list is 5 bytes plus the final NUL. nSize 6 fits and returns 5;
    // nSize 5 copies "ab" and its NUL, adds two more NULs and returns 3.
    if (all.size() + 1 <= nSize) {
        memcpy(out, all.data(), all.size());
        out[all.size()] = '\0';
        // An empty list has no item NUL to pair with the final one, so the second is written here
        // if there is room.
        if (all.empty() && nSize > 1) out[1] = '\0';
        return DWORD(all.size());
    }
    if (nSize < 2) {
        out[0] = '\0';
        return 0;
    }
    memcpy(out, all.data(), nSize - 2);
    out[nSize - 2] = '\0';
    out[nSize - 1] = '\0';
    return nSize - 2;
}

DWORD CopyOne(const std::string &s, LPSTR out, DWORD nSize) {
    if (!out || nSize == 0) return 0;
    // Cuts to leave room for the terminator: "hello" with nSize 4 becomes "hel" and returns 3.
    size_t n = s.size() < nSize ? s.size() : nSize - 1;
    memcpy(out, s.data(), n);
    out[n] = '\0';
    return DWORD(n);
}

}  // namespace

DWORD WINAPI GetPrivateProfileStringA(LPCSTR lpAppName, LPCSTR lpKeyName, LPCSTR lpDefault, LPSTR lpReturnedString,
                                      DWORD nSize, LPCSTR lpFileName) {
    Win32 &w = CurrentWin32();
    Profile p = Load(w, FullName(w, lpFileName));
    std::string name, key, value;
    // A null section name asks for the section names, and a null key name further down for the key
    // names of the first matching section. Both come back as lists.
    if (!lpAppName) {
        std::vector<std::string> sections;
        for (const auto &l : p.lines)
            if (Profile::IsSection(l, &name)) sections.push_back(name);
        return CopyList(sections, lpReturnedString, nSize);
    }
    size_t begin, end;
    bool found = p.Find(lpAppName, &begin, &end);
    if (!lpKeyName) {
        std::vector<std::string> keys;
        for (size_t i = begin; found && i < end; ++i)
            if (Profile::IsKey(p.lines[i], &key, &value)) keys.push_back(key);
        return CopyList(keys, lpReturnedString, nSize);
    }
    // A key that exists with an empty value returns here with length 0; the default is for a
    // missing key or section.
    for (size_t i = begin; found && i < end; ++i) {
        if (Profile::IsKey(p.lines[i], &key, &value) && Win32::Upper(key) == Win32::Upper(lpKeyName)) {
            // Matching quotes around a value are dropped.
            if (value.size() >= 2 && (value[0] == '"' || value[0] == '\'') && value.back() == value[0])
                value = value.substr(1, value.size() - 2);
            return CopyOne(value, lpReturnedString, nSize);
        }
    }
    w.LastError() = ERROR_FILE_NOT_FOUND;
    std::string def = lpDefault ? lpDefault : "";
    while (!def.empty() && def.back() == ' ') def.pop_back();
    return CopyOne(def, lpReturnedString, nSize);
}

BOOL WINAPI WritePrivateProfileStringA(LPCSTR lpAppName, LPCSTR lpKeyName, LPCSTR lpString, LPCSTR lpFileName) {
    Win32 &w = CurrentWin32();
    if (!lpAppName) {
        w.LastError() = ERROR_INVALID_PARAMETER;
        return FALSE;
    }
    std::string file = FullName(w, lpFileName);
    Profile p = Load(w, file);
    size_t begin, end;
    bool found = p.Find(lpAppName, &begin, &end);
    if (!lpKeyName) {  // deletes the section
        // begin - 1 takes the header line along with its body.
        if (found) p.lines.erase(p.lines.begin() + long(begin) - 1, p.lines.begin() + long(end));
        return Store(w, file, p);
    }
    std::string key, value;
    for (size_t i = begin; found && i < end; ++i) {
        // Returns straight after the first match, so erasing inside the loop is harmless to the
        // index.
        if (Profile::IsKey(p.lines[i], &key, &value) && Win32::Upper(key) == Win32::Upper(lpKeyName)) {
            if (lpString) {
                p.lines[i] = std::string(lpKeyName) + "=" + lpString;
            } else {
                p.lines.erase(p.lines.begin() + long(i));
            }
            return Store(w, file, p);
        }
    }
    // Removing a key that is not there still goes through Store, so a read-only file or missing
    // directory is reported as for any write.
    if (!lpString) return Store(w, file, p);
    std::string line = std::string(lpKeyName) + "=" + lpString;
    if (!found) {
        p.lines.push_back(std::string("[") + lpAppName + "]");
        p.lines.push_back(line);
    } else {
        // After the section's last key, before any blank lines that close it.
        size_t at = end;
        while (at > begin && Trim(p.lines[at - 1]).empty()) --at;
        // For "[a]", "x=1", "", "[b]" the range is 1 to 3; at steps back to 2, and the new key
        // lands between "x=1" and the blank line.
        p.lines.insert(p.lines.begin() + long(at), line);
    }
    return Store(w, file, p);
}

DWORD WINAPI GetPrivateProfileSectionA(LPCSTR lpAppName, LPSTR lpReturnedString, DWORD nSize, LPCSTR lpFileName) {
    Win32 &w = CurrentWin32();
    Profile p = Load(w, FullName(w, lpFileName));
    size_t begin, end;
    std::vector<std::string> lines;
    // A null or unknown section name gives an empty list.
    if (lpAppName && p.Find(lpAppName, &begin, &end))
        for (size_t i = begin; i < end; ++i) {
            std::string t = Trim(p.lines[i]);
            // Lines are returned trimmed but otherwise whole, with quotes kept and lines without
            // '=' included.
            if (!t.empty() && t[0] != ';') lines.push_back(t);
        }
    return CopyList(lines, lpReturnedString, nSize);
}

BOOL WINAPI WritePrivateProfileSectionA(LPCSTR lpAppName, LPCSTR lpString, LPCSTR lpFileName) {
    Win32 &w = CurrentWin32();
    if (!lpAppName) {
        w.LastError() = ERROR_INVALID_PARAMETER;
        return FALSE;
    }
    std::string file = FullName(w, lpFileName);
    Profile p = Load(w, file);
    size_t begin, end;
    bool found = p.Find(lpAppName, &begin, &end);
    std::vector<std::string> lines;
    // Steps over each string and its NUL until an empty string ends the list. A null lpString
    // gives no lines, which empties the section but keeps its header.
    for (const char *s = lpString; s && *s; s += strlen(s) + 1) lines.push_back(s);
    if (!found) {
        p.lines.push_back(std::string("[") + lpAppName + "]");
        // An empty range after the new header lets the erase and insert below serve both cases.
        begin = end = p.lines.size();
    }
    p.lines.erase(p.lines.begin() + long(begin), p.lines.begin() + long(end));
    p.lines.insert(p.lines.begin() + long(begin), lines.begin(), lines.end());
    return Store(w, file, p);
}
