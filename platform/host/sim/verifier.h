// The verifier: every rule a driver breaks is recorded here as a named
// violation. A test fails on any violation it did not expect or waive.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace sim {

struct Violation {
    std::string check;    // e.g. "irql.wait_at_dispatch"
    std::string message;  // what happened, with the object's history
    bool waived = false;
};

// A driver did something the real kernel answers with a bug check; the
// context that did it cannot go on.
struct BugCheck : std::runtime_error {
    BugCheck(uint32_t bugCheckCode, const std::string &what) : std::runtime_error(what), code(bugCheckCode) {}
    uint32_t code;
};

class Verifier {
public:
    void Report(const std::string &check, const std::string &message);
    // Appended to every report's message (the interleaving seed that
    // reproduces the run).
    void SetNote(const std::string &note) { note_ = note; }
    // A test may accept a named check for a stated reason.
    void Waive(const std::string &check, const std::string &reason);

    const std::vector<Violation> &Violations() const { return violations_; }
    std::vector<Violation> Unwaived() const;
    // Removes and returns the violations of one check (for tests that provoke it).
    std::vector<Violation> Take(const std::string &check);
    std::string Describe() const;

    // Lock-order graph over lock classes. Acquiring `taken` while `held` is
    // held adds the edge held -> taken; an edge that closes a cycle is reported.
    void NoteLockOrder(uintptr_t heldClass, uintptr_t takenClass);
    void NameLockClass(uintptr_t lockClass, const std::string &name);
    std::string LockClassName(uintptr_t lockClass) const;

private:
    bool Reaches(uintptr_t from, uintptr_t to, std::vector<uintptr_t> &path) const;

    std::vector<Violation> violations_;
    std::string note_;
    std::map<std::string, std::string> waivers_;
    std::map<uintptr_t, std::set<uintptr_t>> lockEdges_;
    std::set<std::pair<uintptr_t, uintptr_t>> reportedCycles_;
    std::map<uintptr_t, std::string> lockClassNames_;
};

}  // namespace sim
