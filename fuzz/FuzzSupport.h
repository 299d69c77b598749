#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

// Every fuzz target defines this; libFuzzer calls it once per input, and so does the replay driver
// that the test suite uses to run the committed corpus and past findings.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

#if defined(__SANITIZE_ADDRESS__)
#define ADMINKIT_FUZZ_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ADMINKIT_FUZZ_SANITIZED 1
#endif
#endif
#ifdef ADMINKIT_FUZZ_SANITIZED
#include <sanitizer/common_interface_defs.h>
#endif

// Reports a broken property and stops the run, so that the fuzzer keeps the input as a finding.
// libFuzzer closes standard error when told to keep the targets quiet, so the report also goes
// where the sanitizers report.
[[noreturn]] inline void fuzzCheckFailed(const char* file, int line, const char* condition) {
    char report[512];
    std::snprintf(report, sizeof report, "%s:%d: check failed: %s", file, line, condition);
    std::fprintf(stderr, "%s\n", report);
#ifdef ADMINKIT_FUZZ_SANITIZED
    __sanitizer_report_error_summary(report);
#endif
    std::abort();
}

// Works in every build type: NDEBUG would turn assert() into nothing.
#define FUZZ_CHECK(condition)                                \
    do {                                                     \
        if (!(condition)) {                                  \
            fuzzCheckFailed(__FILE__, __LINE__, #condition); \
        }                                                    \
    } while (0)

// The input as a NUL-terminated text, as the components expect their texts; an input that holds
// a zero byte is read as the text before it, like any C caller would pass it.
inline std::string asText(const uint8_t* data, size_t size) {
    return std::string(reinterpret_cast<const char*>(data), size);
}
