// Encodes and decodes base64 and converts a date to its quarter through the installed headers
// and libraries; exits with 0 only when both results are the expected ones.

#include <adminkit/Base64.h>
#include <adminkit/UtilManager.h>

#include <cstdlib>
#include <cstring>
#include <iostream>

int main() {
    int failures = 0;

    const char* encoded = base64Encode(reinterpret_cast<const unsigned char*>("Man"), 3);
    unsigned char* decoded = nullptr;
    const int decodedLength = encoded != nullptr ? base64Decode(encoded, 4, &decoded) : -1;
    if (encoded == nullptr || std::strcmp(encoded, "TWFu") != 0 || decodedLength != 3 ||
        std::memcmp(decoded, "Man", 3) != 0) {
        std::cerr << "base64 round trip of \"Man\" failed\n";
        ++failures;
    }
    std::free(const_cast<char*>(encoded));
    std::free(decoded);

    UtilManager util;
    const int quarter = util.convertDateToQuarter("20220315");
    if (quarter != 13) {
        std::cerr << "quarter of 20220315 is " << quarter << ", not 13\n";
        ++failures;
    }
    return failures == 0 ? 0 : 1;
}
