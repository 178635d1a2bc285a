// Runs a GoogleTest fixture of the simulated machine once per fuzz input:
// the fixture's own set-up and tear-down (with its verifier check), and any
// failure the fixture or the target reports through GoogleTest aborts, so
// libFuzzer keeps the input.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <utility>

namespace fuzzsupport {

class AbortOnFailure : public ::testing::EmptyTestEventListener {
public:
    void OnTestPartResult(const ::testing::TestPartResult &result) override {
        if (!result.failed()) return;
        std::fprintf(stderr, "%s:%d: %s\n", result.file_name() ? result.file_name() : "?", result.line_number(),
                     result.message());
        std::abort();
    }
};

// Installs the listener once; call at the start of every input.
inline void AbortOnAnyFailure() {
    static bool installed = [] {
        ::testing::UnitTest::GetInstance()->listeners().Append(new AbortOnFailure);
        return true;
    }();
    (void)installed;
}

// A test fixture made runnable outside a test: a fuzz target derives its
// input's runner from it and adds a public Run(data, size).
template <typename Test>
class Once : public Test {
public:
    void TestBody() override {}
    void Begin() { this->SetUp(); }
    void End() { this->TearDown(); }
};

// `Fixture` derives from Once<some test fixture>; `args` go to its
// constructor.
template <typename Fixture, typename... Args>
void RunOnce(const uint8_t *data, size_t size, Args &&...args) {
    AbortOnAnyFailure();
    Fixture fixture(std::forward<Args>(args)...);
    fixture.Begin();
    fixture.Run(data, size);
    fixture.End();
}

}  // namespace fuzzsupport
