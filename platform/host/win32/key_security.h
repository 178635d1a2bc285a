// Key security for the Win32 registry view: the self-relative security
// descriptor kept as a key's security blob in the store, the access check a
// stored DACL implies for the process token, and the parsing and merging
// RegGetKeySecurity and RegSetKeySecurity need.
//
// A key with no stored blob has no DACL: everyone gets every right, as with
// a NULL DACL. The owner is always granted READ_CONTROL and WRITE_DAC.
#pragma once

#include <string>
#include <vector>

#include "win32/win32.h"

namespace sim {

// GENERIC_* rights mapped to key rights (MAXIMUM_ALLOWED is kept).
ACCESS_MASK MapKeyAccess(ACCESS_MASK desired);
// Whether a stored descriptor grants the token every right in `desired`.
bool KeyAccessGranted(const Win32 &w, const std::vector<uint8_t> &sd, ACCESS_MASK desired);
// Whether a registry handle from the Reg* functions holds `need`.
bool HandleHasAccess(const Win32 &w, HANDLE handle, ACCESS_MASK need);
// The parts of a stored descriptor that `si` names, self-relative.
std::vector<uint8_t> SelectSecurity(const std::vector<uint8_t> &stored, SECURITY_INFORMATION si);
// The stored descriptor with the parts `si` names taken from `in` (absolute
// or self-relative); false when `in` is malformed.
bool MergeSecurity(const std::vector<uint8_t> &stored, PSECURITY_DESCRIPTOR in, SECURITY_INFORMATION si,
                   std::vector<uint8_t> *out);

// SIDs in their binary form <-> "S-1-5-32-544".
std::string SidToString(const void *sid, size_t room);
std::vector<uint8_t> SidFromString(const std::string &text);

// For tests: a self-relative descriptor with an owner and a DACL of
// allow/deny entries.
struct AceSpec {
    bool allow = true;
    ACCESS_MASK mask = 0;
    std::string sid;
};
std::vector<uint8_t> BuildKeySecurity(const std::string &owner, const std::vector<AceSpec> &dacl);

}  // namespace sim
