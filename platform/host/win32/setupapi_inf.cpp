// setupapi's INF reader over the file sandbox: sections, lines with an
// optional key and comma-separated fields, quoted fields, line continuation,
// comments and %strkey% substitution from [Strings], as SetupOpenInfFile
// and SetupGetStringField document them. A Windows 4 style INF must carry a
// [Version] Signature of "$Windows NT$", "$Chicago$" or "$Windows 95$".
#include <cstring>

#include "win32/setupapi_state.h"

using sim::CurrentWin32;
using sim::InfFile;
using sim::InfLine;
using sim::InfSection;
using sim::Win32;

namespace {

// Strips blanks at both ends, and a carriage return at the end only: Parse splits at '\n', so
// lines of a CRLF file still carry their '\r'. An all-blank string gives an empty one.
std::string Trim(const std::string &s) {
    size_t b = 0, e = s.size();
    while (b < e && (s[b] == ' ' || s[b] == '\t')) ++b;
    while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t' || s[e - 1] == '\r')) --e;
    return s.substr(b, e - b);
}

// Finds a section by name without regard to case. The pointer goes into the sections vector and is
// no longer valid once another section is added.
InfSection *FindSection(InfFile &inf, const std::string &name) {
    for (auto &s : inf.sections)
        if (Win32::Upper(s.name) == Win32::Upper(name)) return &s;
    return nullptr;
}

// One logical line split into fields at commas outside quotes; `key` is the
// text before an '=' outside quotes. Quotes are dropped, "" inside quotes is
// a quote, ';' outside quotes starts a comment.
InfLine SplitLine(const std::string &text) {
    InfLine line;
    std::vector<std::string> fields(1);
    bool quoted = false, sawEquals = false;
    std::string key;
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (quoted) {
            // A doubled quote is tested before a closing one, and the extra increment consumes its
            // second half: "a""b" in quotes yields a"b as one field.
            if (c == '"' && i + 1 < text.size() && text[i + 1] == '"') {
                fields.back() += '"';
                ++i;
            } else if (c == '"') {
                quoted = false;
            } else {
                fields.back() += c;
            }
            continue;
        }
        if (c == '"') quoted = true;
        else if (c == ';') break;
        else if (c == '=' && !sawEquals && fields.size() == 1) {
            // Only before the first comma: "a, b = c" has no key.
            sawEquals = true;
            // What was collected so far turns out to be the key, so it moves out of the first
            // field, which starts again empty for the first value.
            key = Trim(fields.back());
            fields.back().clear();
        } else if (c == ',') fields.emplace_back();
        else fields.back() += c;
    }
    for (auto &f : fields) f = Trim(f);
    line.hasKey = sawEquals;
    // Slot 0 is always filled, with an empty string when there is no key, so values start at index
    // 1 either way. The line a = b, "c,d" becomes the fields a, b and c,d.
    line.fields.push_back(sawEquals ? key : std::string());
    for (auto &f : fields) line.fields.push_back(f);
    return line;
}

std::unique_ptr<InfFile> Parse(const std::string &path, const std::string &content) {
    auto inf = std::make_unique<InfFile>();
    inf->path = path;
    InfSection *current = nullptr;
    std::string pending;
    size_t start = 0;
    // The test includes the end position so that a last line without a newline is still read. For
    // "a\nb", size 3, start goes 0, 2, 4 and the loop ends.
    while (start <= content.size()) {
        size_t end = content.find('\n', start);
        std::string raw = content.substr(start, end == std::string::npos ? std::string::npos : end - start);
        start = end == std::string::npos ? content.size() + 1 : end + 1;
        std::string text = Trim(raw);
        // A '\' at the end of a line continues it on the next.
        if (!text.empty() && text.back() == '\\') {
            // Trimming came first, so a backslash followed by blanks or a carriage return still
            // continues the line. "a = b, \" followed by "c" is parsed as "a = b, c".
            pending += text.substr(0, text.size() - 1);
            continue;
        }
        text = Trim(pending + text);
        pending.clear();
        if (text.empty() || text[0] == ';') continue;
        if (text[0] == '[') {
            size_t close = text.find(']');
            std::string name = Trim(text.substr(1, close == std::string::npos ? std::string::npos : close - 1));
            // A section name that appears again continues the earlier section, so names stay
            // unique and the lookups can stop at the first match.
            current = FindSection(*inf, name);
            if (!current) {
                inf->sections.push_back({name, {}});
                // Taken anew after push_back, since growing the vector may move the sections and
                // leave older pointers dangling.
                current = &inf->sections.back();
            }
            continue;
        }
        if (!current) continue;  // lines before the first section are ignored
        InfLine line = SplitLine(text);
        if (!line.hasKey && line.fields.size() == 2 && line.fields[1].empty()) continue;  // only a comment
        current->lines.push_back(std::move(line));
    }
    return inf;
}

// Looks a key up in [Strings], ignoring case; the first match wins. The found flag separates a key
// with an empty value from one that is missing, which Substitute treats differently.
std::string StringsValue(InfFile &inf, const std::string &key, bool *found) {
    *found = false;
    InfSection *strings = FindSection(inf, "Strings");
    if (!strings) return std::string();
    for (const auto &l : strings->lines)
        if (l.hasKey && Win32::Upper(l.fields[0]) == Win32::Upper(key) && l.fields.size() > 1) {
            *found = true;
            return l.fields[1];
        }
    return std::string();
}

// %strkey% replaced from [Strings] (an unknown key stays as it is); %% is a '%'.
std::string Substitute(InfFile &inf, const std::string &text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        size_t close = text.find('%', i + 1);
        // A '%' without a partner is literal, and the rest of the text is copied as it stands.
        if (close == std::string::npos) {
            out += text.substr(i);
            break;
        }
        std::string key = text.substr(i + 1, close - i - 1);
        bool found = false;
        std::string value = key.empty() ? "%" : StringsValue(inf, key, &found);
        // An empty key comes from "%%" and yields one '%'. If [Strings] has Dev = Disk, "%Dev% 1"
        // becomes "Disk 1", while an undefined "%Foo%" is put back with its percent signs.
        // Inserted values are not scanned again, so a value that names another key is not
        // expanded.
        out += key.empty() || found ? value : "%" + key + "%";
        i = close;
    }
    return out;
}

// The first Signature line in [Version] decides the result, compared without case. SplitLine has
// already dropped the quotes around the value, and no %strkey% is substituted here.
bool HasWin4Signature(InfFile &inf) {
    InfSection *version = FindSection(inf, "Version");
    if (!version) return false;
    for (const auto &l : version->lines) {
        if (!l.hasKey || Win32::Upper(l.fields[0]) != "SIGNATURE" || l.fields.size() < 2) continue;
        std::string s = Win32::Upper(l.fields[1]);
        return s == "$WINDOWS NT$" || s == "$CHICAGO$" || s == "$WINDOWS 95$";
    }
    return false;
}

// Resolves an INF handle, or sets ERROR_INVALID_HANDLE and returns null so callers can simply
// return failure.
InfFile *InfOf(PVOID handle) {
    InfFile *inf = sim::CurrentSetupApi().Inf(handle);
    if (!inf) CurrentWin32().LastError() = ERROR_INVALID_HANDLE;
    return inf;
}

}  // namespace

HINF WINAPI SetupOpenInfFileA(LPCSTR FileName, LPCSTR InfClass, DWORD InfStyle, PUINT ErrorLine) {
    Win32 &w = CurrentWin32();
    if (ErrorLine) *ErrorLine = 0;
    // Only full paths: the system INF search path is not simulated.
    Win32::Node *node = FileName ? w.FindNode(FileName) : nullptr;
    if (!node || node->directory) {
        w.LastError() = ERROR_FILE_NOT_FOUND;
        return INVALID_HANDLE_VALUE;
    }
    // Parse copies the text into its own strings and accepts any content, so a file that is not an
    // INF is turned away only by the checks below.
    std::unique_ptr<InfFile> inf = Parse(FileName, node->content);
    // The signature matters only when INF_STYLE_WIN4 is asked for without INF_STYLE_OLDNT; with
    // both styles allowed, a file without one is accepted.
    if ((InfStyle & INF_STYLE_WIN4) && !HasWin4Signature(*inf) && !(InfStyle & INF_STYLE_OLDNT)) {
        w.LastError() = ERROR_WRONG_INF_STYLE;
        return INVALID_HANDLE_VALUE;
    }
    // A null or empty InfClass skips the class check. Otherwise [Version] must have a matching
    // Class value, compared after substitution so that it may be given as a %strkey%.
    if (InfClass && InfClass[0]) {
        bool found = false;
        InfSection *version = FindSection(*inf, "Version");
        // The conditional yields a temporary vector, a copy of the lines or an empty one, which
        // the range loop keeps alive. A missing [Version] therefore ends as a class mismatch.
        for (const auto &l : version ? version->lines : std::vector<InfLine>())
            if (l.hasKey && Win32::Upper(l.fields[0]) == "CLASS" && l.fields.size() > 1)
                found = Win32::Upper(Substitute(*inf, l.fields[1])) == Win32::Upper(InfClass);
        if (!found) {
            w.LastError() = ERROR_CLASS_MISMATCH;
            return INVALID_HANDLE_VALUE;
        }
    }
    return sim::CurrentSetupApi().AddInf(std::move(inf));
}

// Positions the context on the first line of a section, or on the first line with the given key.
// The context holds only the handle and two indexes, which remain usable because the parsed file
// is not changed after opening.
BOOL WINAPI SetupFindFirstLineA(HINF InfHandle, LPCSTR Section, LPCSTR Key, PINFCONTEXT Context) {
    Win32 &w = CurrentWin32();
    InfFile *inf = InfOf(InfHandle);
    if (!inf) return FALSE;
    if (!Section || !Context) {
        w.LastError() = ERROR_INVALID_PARAMETER;
        return FALSE;
    }
    for (size_t s = 0; s < inf->sections.size(); ++s) {
        if (Win32::Upper(inf->sections[s].name) != Win32::Upper(Section)) continue;
        const auto &lines = inf->sections[s].lines;
        for (size_t l = 0; l < lines.size(); ++l) {
            if (Key && (!lines[l].hasKey || Win32::Upper(lines[l].fields[0]) != Win32::Upper(Key))) continue;
            Context->Inf = InfHandle;
            Context->CurrentInf = InfHandle;
            Context->Section = UINT(s);
            Context->Line = UINT(l);
            return TRUE;
        }
        // The section exists but has no such line, or no lines at all. Names are unique after
        // Parse, so there is no need to look further.
        w.LastError() = ERROR_LINE_NOT_FOUND;
        return FALSE;
    }
    w.LastError() = ERROR_SECTION_NOT_FOUND;
    return FALSE;
}

// Moves to the next line of the same section, whatever its key: the context does not remember the
// key given to SetupFindFirstLineA.
BOOL WINAPI SetupFindNextLine(PINFCONTEXT ContextIn, PINFCONTEXT ContextOut) {
    Win32 &w = CurrentWin32();
    if (!ContextIn || !ContextOut) {
        w.LastError() = ERROR_INVALID_PARAMETER;
        return FALSE;
    }
    InfFile *inf = InfOf(ContextIn->Inf);
    if (!inf) return FALSE;
    if (ContextIn->Section >= inf->sections.size() ||
        ContextIn->Line + 1 >= inf->sections[ContextIn->Section].lines.size()) {
        w.LastError() = ERROR_LINE_NOT_FOUND;
        return FALSE;
    }
    *ContextOut = *ContextIn;
    // The copy above comes first so that both arguments may be the same context; the line then
    // still advances by exactly one.
    ContextOut->Line = ContextIn->Line + 1;
    return TRUE;
}

BOOL WINAPI SetupGetStringFieldA(PINFCONTEXT Context, DWORD FieldIndex, LPSTR ReturnBuffer, DWORD ReturnBufferSize,
                                 PDWORD RequiredSize) {
    Win32 &w = CurrentWin32();
    if (!Context) {
        w.LastError() = ERROR_INVALID_PARAMETER;
        return FALSE;
    }
    InfFile *inf = InfOf(Context->Inf);
    if (!inf) return FALSE;
    // The context is the caller's memory, so both indexes are checked again before use, the
    // section first because the second test depends on it.
    if (Context->Section >= inf->sections.size() || Context->Line >= inf->sections[Context->Section].lines.size()) {
        w.LastError() = ERROR_INVALID_PARAMETER;
        return FALSE;
    }
    const InfLine &line = inf->sections[Context->Section].lines[Context->Line];
    // Index 0 is the key, empty for a line without one, and values count from 1.
    if (FieldIndex >= line.fields.size()) {
        w.LastError() = ERROR_INVALID_PARAMETER;
        return FALSE;
    }
    // The [Strings] section's own values are taken as written.
    bool inStrings = Win32::Upper(inf->sections[Context->Section].name) == "STRINGS";
    std::string text = inStrings ? line.fields[FieldIndex] : Substitute(*inf, line.fields[FieldIndex]);
    // Measured after substitution and including the terminator, so a field that expands to "Disk"
    // needs 5 bytes.
    DWORD required = DWORD(text.size() + 1);
    if (RequiredSize) *RequiredSize = required;
    // A null buffer with size 0 is a size query and succeeds, unlike the one in
    // SetupDiGetDeviceInterfaceDetailA, which reports failure.
    if (!ReturnBuffer) {
        if (ReturnBufferSize) {
            w.LastError() = ERROR_INVALID_PARAMETER;
            return FALSE;
        }
        return TRUE;
    }
    if (ReturnBufferSize < required) {
        w.LastError() = ERROR_INSUFFICIENT_BUFFER;
        return FALSE;
    }
    memcpy(ReturnBuffer, text.c_str(), required);
    return TRUE;
}

// An unknown or already closed handle is ignored, since there is no return value to report it
// through.
void WINAPI SetupCloseInfFile(HINF InfHandle) { sim::CurrentSetupApi().CloseInf(InfHandle); }

// --- the per-machine state ---
namespace sim {

// The state is fetched from the current machine on each call, so a handle is known only to the
// machine it was opened on.
SetupApiState &CurrentSetupApi() { return CurrentMachine().Get<SetupApiState>(); }

// Reports every set and INF the program left open, one report each, and then frees them. The
// reports must come before the clearing, as they read the maps.
void SetupApiState::OnFinish() {
    for (size_t i = 0; i < sets_.size(); ++i) machine_.Report("handle.win32_leak", "device information set not destroyed");
    for (auto &[h, inf] : infs_) machine_.Report("handle.win32_leak", "INF file left open: " + inf->path);
    sets_.clear();
    infs_.clear();
}

HDEVINFO SetupApiState::AddSet(std::unique_ptr<DeviceInfoSet> set) {
    // The handle is the object's own address, taken before the move because the unique_ptr is null
    // afterwards. The object stays at that address while the map owns it.
    HDEVINFO h = set.get();
    sets_[h] = std::move(set);
    return h;
}

// The handle is only compared as a map key and never dereferenced, so a stale or made-up value
// gives null.
DeviceInfoSet *SetupApiState::Set(HDEVINFO handle) {
    auto it = sets_.find(handle);
    return it == sets_.end() ? nullptr : it->second.get();
}

// Erasing the entry destroys the set through its unique_ptr; the erased count, 0 or 1, tells
// whether the handle was known.
bool SetupApiState::DestroySet(HDEVINFO handle) { return sets_.erase(handle) != 0; }

// Takes ownership and uses the address as the handle, in the same way as AddSet.
HINF SetupApiState::AddInf(std::unique_ptr<InfFile> inf) {
    HINF h = inf.get();
    infs_[h] = std::move(inf);
    return h;
}

InfFile *SetupApiState::Inf(HINF handle) {
    auto it = infs_.find(handle);
    return it == infs_.end() ? nullptr : it->second.get();
}

// Frees the parsed file, so contexts that still carry this handle fail in InfOf afterwards.
bool SetupApiState::CloseInf(HINF handle) { return infs_.erase(handle) != 0; }

}  // namespace sim
