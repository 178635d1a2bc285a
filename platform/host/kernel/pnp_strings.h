// What a simulated bus driver hands the PnP manager as IDs and device texts:
// paged-pool copies the PnP manager frees.
#pragma once

#include <string>
#include <vector>

#include "km/km.h"

namespace sim {

// A NUL-terminated copy of `s` (NULL when pool runs out).
PWCHAR PnpCopyText(const std::u16string &s, ULONG tag);
// A REG_MULTI_SZ-style list: each string terminated, the list by one more NUL.
PWCHAR PnpCopyMulti(const std::vector<std::u16string> &list, ULONG tag);

}  // namespace sim
