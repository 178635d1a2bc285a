#include "sim/verifier.h"

#include <algorithm>
#include <sstream>

namespace sim {

void Verifier::Report(const std::string &check, const std::string &message) {
    Violation v;
    v.check = check;
    v.message = note_.empty() ? message : message + " [" + note_ + "]";
    v.waived = waivers_.count(check) != 0;
    violations_.push_back(std::move(v));
}

void Verifier::Waive(const std::string &check, const std::string &reason) {
    waivers_[check] = reason;
    for (auto &v : violations_)
        if (v.check == check) v.waived = true;
}

std::vector<Violation> Verifier::Unwaived() const {
    std::vector<Violation> out;
    for (const auto &v : violations_)
        if (!v.waived) out.push_back(v);
    return out;
}

std::vector<Violation> Verifier::Take(const std::string &check) {
    std::vector<Violation> taken;
    auto keep = std::stable_partition(violations_.begin(), violations_.end(),
                                      [&](const Violation &v) { return v.check != check; });
    taken.assign(keep, violations_.end());
    violations_.erase(keep, violations_.end());
    return taken;
}

std::string Verifier::Describe() const {
    std::ostringstream out;
    for (const auto &v : violations_) {
        out << (v.waived ? "[waived] " : "") << v.check << ": " << v.message << "\n";
    }
    return out.str();
}

void Verifier::NameLockClass(uintptr_t lockClass, const std::string &name) { lockClassNames_[lockClass] = name; }

std::string Verifier::LockClassName(uintptr_t lockClass) const {
    auto it = lockClassNames_.find(lockClass);
    if (it != lockClassNames_.end()) return it->second;
    std::ostringstream out;
    out << "lock class 0x" << std::hex << lockClass;
    return out.str();
}

bool Verifier::Reaches(uintptr_t from, uintptr_t to, std::vector<uintptr_t> &path) const {
    // Depth-first search with an explicit stack; the graph is small.
    std::set<uintptr_t> seen;
    std::vector<std::pair<uintptr_t, std::vector<uintptr_t>>> stack{{from, {from}}};
    while (!stack.empty()) {
        auto [node, trail] = stack.back();
        stack.pop_back();
        if (node == to) {
            path = trail;
            return true;
        }
        if (!seen.insert(node).second) continue;
        auto it = lockEdges_.find(node);
        if (it == lockEdges_.end()) continue;
        for (uintptr_t next : it->second) {
            auto t = trail;
            t.push_back(next);
            stack.emplace_back(next, std::move(t));
        }
    }
    return false;
}

void Verifier::NoteLockOrder(uintptr_t heldClass, uintptr_t takenClass) {
    // Two locks of one class nested (two devices' locks) say nothing about order.
    if (heldClass == takenClass) return;
    auto &out = lockEdges_[heldClass];
    if (out.count(takenClass)) return;
    std::vector<uintptr_t> path;
    if (Reaches(takenClass, heldClass, path)) {
        auto key = std::minmax(heldClass, takenClass);
        if (reportedCycles_.insert(key).second) {
            std::ostringstream msg;
            msg << LockClassName(takenClass) << " taken while holding " << LockClassName(heldClass)
                << ", but the opposite order was seen before:";
            for (size_t i = 0; i < path.size(); ++i) msg << (i ? " -> " : " ") << LockClassName(path[i]);
            Report("lock.order", msg.str());
        }
    }
    out.insert(takenClass);
}

}  // namespace sim
