#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

// Every fuzz target defines this; libFuzzer calls it once per input, and so does the replay driver
// that the test suite uses to run the committed corpus and past findings.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

// Stops the run on a broken property, so that the fuzzer keeps the input as a finding. It works
// in every build type: NDEBUG would turn assert() into nothing.
#define FUZZ_CHECK(condition)                                                                  \
    do {                                                                                       \
        if (!(condition)) {                                                                    \
            std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #condition); \
            std::abort();                                                                      \
        }                                                                                      \
    } while (0)

// The input as a NUL-terminated text, as the components expect their texts; an input that holds
// a zero byte is read as the text before it, like any C caller would pass it.
inline std::string asText(const uint8_t* data, size_t size) {
    return std::string(reinterpret_cast<const char*>(data), size);
}
