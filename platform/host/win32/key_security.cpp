// Self-relative security descriptors of registry keys and the access check
// over their DACLs (see key_security.h).
#include "win32/key_security.h"

#include <cstring>

namespace sim {
namespace {

// Converts security descriptors between bytes and a Parts value, and decides access from them.
// ParseRelative reads stored blobs, ParseAny reads a caller's descriptor in either layout, and
// Serialize writes Parts back as one block. SidLength and AclLength measure and check the pieces
// first, and return 0 for a malformed one; the access loop depends on that check to step through
// entries. SelectSecurity and MergeSecurity fall back to DefaultParts when a stored blob is empty
// or does not parse, whereas KeyAccessGranted grants on an empty blob and refuses on a broken one.
constexpr size_t kHeader = 20;  // SECURITY_DESCRIPTOR_RELATIVE

// Two different states must stay apart. daclPresent with empty dacl bytes is a NULL DACL, which
// grants everything; a DACL with no entries still has its 8-byte ACL header and grants nothing by
// itself.
struct Parts {
    std::vector<uint8_t> owner, group, dacl;
    bool daclPresent = false;
};

uint32_t Read32(const std::vector<uint8_t> &b, size_t at) {
    uint32_t v = 0;
    memcpy(&v, b.data() + at, 4);
    return v;
}

size_t SidLength(const uint8_t *p, size_t room) {
    if (room < 8 || p[0] != SID_REVISION || p[1] > SID_MAX_SUB_AUTHORITIES) return 0;
    // Eight fixed bytes, then four for each subauthority: S-1-5-32-544 has two, so 16 bytes.
    size_t n = 8 + 4 * size_t(p[1]);
    return n <= room ? n : 0;
}

size_t AclLength(const uint8_t *p, size_t room) {
    if (room < sizeof(ACL)) return 0;
    ACL acl;
    memcpy(&acl, p, sizeof acl);
    if (acl.AclSize < sizeof(ACL) || acl.AclSize > room) return 0;
    size_t at = sizeof(ACL);
    for (WORD i = 0; i < acl.AceCount; ++i) {
        ACE_HEADER h;
        if (at + sizeof h > acl.AclSize) return 0;
        memcpy(&h, p + at, sizeof h);
        // An entry must at least cover its own header. This also makes the walk move forward,
        // since a size of 0 would stay on the same entry.
        if (h.AceSize < sizeof(ACE_HEADER) || at + h.AceSize > acl.AclSize) return 0;
        at += h.AceSize;
    }
    return acl.AclSize;
}

bool ParseRelative(const std::vector<uint8_t> &b, Parts *out) {
    if (b.size() < kHeader || b[0] != SECURITY_DESCRIPTOR_REVISION) return false;
    // The control word is stored low byte first.
    WORD control = WORD(b[2] | (b[3] << 8));
    uint32_t owner = Read32(b, 4), group = Read32(b, 8), dacl = Read32(b, 16);
    auto take = [&](uint32_t off, bool isAcl, std::vector<uint8_t> *to) {
        // Offset 0 means the part is absent, which is valid and leaves its vector empty.
        if (!off) return true;
        if (off >= b.size()) return false;
        size_t n = isAcl ? AclLength(b.data() + off, b.size() - off) : SidLength(b.data() + off, b.size() - off);
        if (!n) return false;
        to->assign(b.begin() + off, b.begin() + off + n);
        return true;
    };
    out->daclPresent = (control & SE_DACL_PRESENT) != 0;
    // The DACL offset counts only when the control bit says a DACL is present.
    return take(owner, false, &out->owner) && take(group, false, &out->group) &&
           (!out->daclPresent || take(dacl, true, &out->dacl));
}

bool ParseAny(PSECURITY_DESCRIPTOR in, Parts *out) {
    auto *sd = static_cast<const SECURITY_DESCRIPTOR *>(in);
    // Revision and Control sit at the same place in both layouts, so they can be read before the
    // layout is known.
    if (sd->Revision != SECURITY_DESCRIPTOR_REVISION) return false;
    if (sd->Control & SE_SELF_RELATIVE) {
        // Its length is not passed; bound it by what its offsets reach.
        auto *rel = static_cast<const SECURITY_DESCRIPTOR_RELATIVE *>(in);
        // Grows to the furthest end of any part. An owner of 16 bytes at offset 20 gives 36, and
        // an 8-byte ACL at 36 gives 44; that many bytes are copied and parsed.
        size_t end = kHeader;
        const uint8_t *base = static_cast<const uint8_t *>(in);
        for (DWORD off : {rel->Owner, rel->Group, rel->Dacl}) {
            if (!off) continue;
            size_t n = off == rel->Dacl ? AclLength(base + off, 65536) : SidLength(base + off, 68);
            if (!n) return false;
            if (off + n > end) end = off + n;
        }
        return ParseRelative(std::vector<uint8_t>(base, base + end), out);
    }
    if (sd->Owner) {
        // 68 is the longest SID: 8 bytes plus 15 subauthorities of 4.
        size_t n = SidLength(static_cast<const uint8_t *>(sd->Owner), 68);
        if (!n) return false;
        out->owner.assign(static_cast<const uint8_t *>(sd->Owner), static_cast<const uint8_t *>(sd->Owner) + n);
    }
    if (sd->Group) {
        size_t n = SidLength(static_cast<const uint8_t *>(sd->Group), 68);
        if (!n) return false;
        out->group.assign(static_cast<const uint8_t *>(sd->Group), static_cast<const uint8_t *>(sd->Group) + n);
    }
    out->daclPresent = (sd->Control & SE_DACL_PRESENT) != 0;
    // A present but null pointer leaves dacl empty, which is how Parts records a NULL DACL.
    if (out->daclPresent && sd->Dacl) {
        const uint8_t *p = reinterpret_cast<const uint8_t *>(sd->Dacl);
        size_t n = AclLength(p, 65535);
        if (!n) return false;
        out->dacl.assign(p, p + n);
    }
    return true;
}

std::vector<uint8_t> Serialize(const Parts &p) {
    std::vector<uint8_t> b(kHeader, 0);
    b[0] = SECURITY_DESCRIPTOR_REVISION;
    WORD control = SE_SELF_RELATIVE | (p.daclPresent ? SE_DACL_PRESENT : 0);
    b[2] = uint8_t(control);
    b[3] = uint8_t(control >> 8);
    auto put = [&](const std::vector<uint8_t> &part, size_t field) {
        // An empty part keeps offset 0, so a NULL DACL is written as the present bit with no
        // offset and parses back the same.
        if (part.empty()) return;
        // The offset is the block's size before the part is appended. With an owner of 16 bytes
        // and no group, the owner is at 20 and the DACL at 36.
        uint32_t off = uint32_t(b.size());
        memcpy(b.data() + field, &off, 4);
        b.insert(b.end(), part.begin(), part.end());
    };
    put(p.owner, 4);
    put(p.group, 8);
    if (p.daclPresent) put(p.dacl, 16);
    return b;
}

// What a key without a stored descriptor reports: owned by Administrators,
// a NULL DACL.
Parts DefaultParts() {
    Parts p;
    p.owner = SidFromString("S-1-5-32-544");
    p.daclPresent = true;
    return p;
}

}  // namespace

ACCESS_MASK MapKeyAccess(ACCESS_MASK desired) {
    // The generic bits are removed and replaced by key rights; specific bits already present pass
    // through.
    ACCESS_MASK m = desired & ~(GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE | GENERIC_ALL);
    if (desired & GENERIC_READ) m |= KEY_READ;
    if (desired & GENERIC_WRITE) m |= KEY_WRITE;
    if (desired & GENERIC_EXECUTE) m |= KEY_EXECUTE;
    if (desired & GENERIC_ALL) m |= KEY_ALL_ACCESS;
    return m;
}

bool KeyAccessGranted(const Win32 &w, const std::vector<uint8_t> &sd, ACCESS_MASK desired) {
    if (sd.empty()) return true;
    Parts p;
    if (!ParseRelative(sd, &p)) return false;
    // MAXIMUM_ALLOWED is a request, not a right an entry could grant, so it is dropped. Asked for
    // alone, it leaves nothing wanted and the check succeeds.
    ACCESS_MASK want = MapKeyAccess(desired) & ~MAXIMUM_ALLOWED;
    ACCESS_MASK granted = 0;
    // Done before the entries are walked, so a deny entry cannot take these two rights from the
    // owner.
    if (!p.owner.empty() && w.TokenHasEnabled(SidToString(p.owner.data(), p.owner.size())))
        granted |= READ_CONTROL | WRITE_DAC;
    if (!p.daclPresent || p.dacl.empty()) return true;  // no DACL, or a NULL DACL
    ACL acl;
    memcpy(&acl, p.dacl.data(), sizeof acl);
    size_t at = sizeof(ACL);
    // Entries count in order, and the walk stops once nothing wanted is left ungranted. A deny
    // placed after an allow for the same right therefore has no effect.
    for (WORD i = 0; i < acl.AceCount && (want & ~granted); ++i) {
        ACE_HEADER h;
        memcpy(&h, p.dacl.data() + at, sizeof h);
        // The minimum is 16 bytes: a 4-byte header, a 4-byte mask and the shortest SID of 8.
        // Smaller entries and other types are stepped over without effect.
        if (h.AceSize >= sizeof(ACCESS_ALLOWED_ACE) - 4 + 8 &&
            (h.AceType == ACCESS_ALLOWED_ACE_TYPE || h.AceType == ACCESS_DENIED_ACE_TYPE)) {
            ACCESS_MASK mask;
            memcpy(&mask, p.dacl.data() + at + 4, 4);
            // Entries may hold generic rights too, so they are mapped the same way as the request
            // before comparing.
            mask = MapKeyAccess(mask);
            std::string sid = SidToString(p.dacl.data() + at + 8, h.AceSize - 8);
            if (h.AceType == ACCESS_DENIED_ACE_TYPE) {
                // Deny entries apply to deny-only groups too.
                if ((w.TokenHasEnabled(sid) || w.TokenHasDenyOnly(sid)) && (mask & want & ~granted)) return false;
            } else if (w.TokenHasEnabled(sid)) {
                granted |= mask;
            }
        }
        at += h.AceSize;
    }
    // Rights that no entry mentioned count as refused.
    return (want & ~granted) == 0;
}

bool HandleHasAccess(const Win32 &w, HANDLE handle, ACCESS_MASK need) {
    auto it = w.keyRights.find(handle);
    if (it == w.keyRights.end()) return true;  // a predefined key, opened for the call
    // Each needed bit must be held; a partial overlap is not enough.
    return (it->second & need) == need;
}

std::vector<uint8_t> SelectSecurity(const std::vector<uint8_t> &stored, SECURITY_INFORMATION si) {
    Parts p;
    if (stored.empty() || !ParseRelative(stored, &p)) p = DefaultParts();
    // Parts not asked for are removed, so their offsets are 0 in the result.
    if (!(si & OWNER_SECURITY_INFORMATION)) p.owner.clear();
    if (!(si & GROUP_SECURITY_INFORMATION)) p.group.clear();
    if (!(si & DACL_SECURITY_INFORMATION)) {
        p.daclPresent = false;
        p.dacl.clear();
    }
    return Serialize(p);
}

bool MergeSecurity(const std::vector<uint8_t> &stored, PSECURITY_DESCRIPTOR in, SECURITY_INFORMATION si,
                   std::vector<uint8_t> *out) {
    Parts cur;
    if (stored.empty() || !ParseRelative(stored, &cur)) cur = DefaultParts();
    Parts next;
    // Fails before *out is touched, so the caller's value survives a malformed input.
    if (!ParseAny(in, &next)) return false;
    // A named part is taken even when the input lacks it, which then clears the stored one.
    if (si & OWNER_SECURITY_INFORMATION) cur.owner = next.owner;
    if (si & GROUP_SECURITY_INFORMATION) cur.group = next.group;
    if (si & DACL_SECURITY_INFORMATION) {
        cur.daclPresent = next.daclPresent;
        cur.dacl = next.dacl;
    }
    *out = Serialize(cur);
    return true;
}

std::string SidToString(const void *sid, size_t room) {
    const uint8_t *p = static_cast<const uint8_t *>(sid);
    size_t n = SidLength(p, room);
    if (!n) return "";
    uint64_t authority = 0;
    // The six authority bytes are big-endian, unlike the subauthorities, which are copied in
    // native order.
    for (int i = 2; i < 8; ++i) authority = (authority << 8) | p[i];
    std::string s = "S-1-" + std::to_string(authority);
    for (int i = 0; i < p[1]; ++i) {
        uint32_t sub;
        memcpy(&sub, p + 8 + 4 * i, 4);
        s += "-" + std::to_string(sub);
    }
    return s;
}

// The text must start with "S-1-" and have a number between the dashes, since std::stoull throws
// on anything else. For "S-1-5-32-544" the parts are 5, 32 and 544: the first is the authority,
// and the other two make the subauthority count 2.
std::vector<uint8_t> SidFromString(const std::string &text) {
    std::vector<uint64_t> parts;
    size_t at = 4;  // after "S-1-"
    while (at <= text.size()) {
        size_t end = text.find('-', at);
        parts.push_back(std::stoull(text.substr(at, end == std::string::npos ? std::string::npos : end - at)));
        if (end == std::string::npos) break;
        at = end + 1;
    }
    std::vector<uint8_t> b(8, 0);
    b[0] = SID_REVISION;
    b[1] = uint8_t(parts.size() - 1);
    for (int i = 0; i < 6; ++i) b[2 + i] = uint8_t(parts[0] >> (8 * (5 - i)));
    for (size_t i = 1; i < parts.size(); ++i) {
        uint32_t sub = uint32_t(parts[i]);
        b.insert(b.end(), reinterpret_cast<uint8_t *>(&sub), reinterpret_cast<uint8_t *>(&sub) + 4);
    }
    return b;
}

std::vector<uint8_t> BuildKeySecurity(const std::string &owner, const std::vector<AceSpec> &dacl) {
    Parts p;
    if (!owner.empty()) p.owner = SidFromString(owner);
    p.daclPresent = true;
    // Reserves the ACL header, which is filled in last because it holds the total size. With no
    // entries given, the result is an empty DACL, not a NULL one.
    p.dacl.assign(sizeof(ACL), 0);
    for (const auto &ace : dacl) {
        std::vector<uint8_t> sid = SidFromString(ace.sid);
        // The entry size covers header, mask and SID: 8 + 16 = 24 for S-1-5-32-544.
        ACE_HEADER h{BYTE(ace.allow ? ACCESS_ALLOWED_ACE_TYPE : ACCESS_DENIED_ACE_TYPE), 0, WORD(8 + sid.size())};
        size_t at = p.dacl.size();
        p.dacl.resize(at + h.AceSize);
        memcpy(p.dacl.data() + at, &h, sizeof h);
        memcpy(p.dacl.data() + at + 4, &ace.mask, 4);
        memcpy(p.dacl.data() + at + 8, sid.data(), sid.size());
    }
    ACL acl{ACL_REVISION, 0, WORD(p.dacl.size()), WORD(dacl.size()), 0};
    memcpy(p.dacl.data(), &acl, sizeof acl);
    return Serialize(p);
}

}  // namespace sim
