// The registry store: one tree of keys and typed values that the kernel view
// (Zw*, Rtl*Registry*) and the Win32 view (Reg*) both work on.
#pragma once

namespace sim {

class Registry {
public:
};

}  // namespace sim
