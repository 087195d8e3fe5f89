#pragma once

// A property that must hold for every input. A failure aborts, which libFuzzer records as a
// crash with the input that caused it.

#include <cstdio>
#include <cstdlib>

inline void Require(bool holds, const char* property)
{
    if (!holds)
    {
        std::fprintf(stderr, "property does not hold: %s\n", property);
        std::abort();
    }
}
