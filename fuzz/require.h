// A fuzz target's check: a property that must hold for every input. A
// broken one aborts, so that libFuzzer keeps the input that broke it.
#ifndef VANTOR_FUZZ_REQUIRE_H
#define VANTOR_FUZZ_REQUIRE_H

#include <cstdio>
#include <cstdlib>

inline void Require(bool condition, const char *what) {
    if (!condition) {
        std::fprintf(stderr, "broken: %s\n", what);
        std::abort();
    }
}

#endif
