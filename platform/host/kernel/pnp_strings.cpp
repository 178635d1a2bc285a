#include "kernel/pnp_strings.h"

#include <cstring>

namespace sim {

PWCHAR PnpCopyText(const std::u16string &s, ULONG tag) { return PnpCopyMulti({s}, tag); }

PWCHAR PnpCopyMulti(const std::vector<std::u16string> &list, ULONG tag) {
    size_t n = 1;
    for (const auto &s : list) n += s.size() + 1;
    auto *p = static_cast<PWCHAR>(ExAllocatePoolWithTag(PagedPool, n * sizeof(WCHAR), tag));
    if (!p) return nullptr;
    PWCHAR q = p;
    for (const auto &s : list) {
        std::memcpy(q, s.data(), s.size() * sizeof(WCHAR));
        q += s.size();
        *q++ = 0;
    }
    *q = 0;
    return p;
}

}  // namespace sim
