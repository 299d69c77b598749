// Looks the member "value" up in the input as a JSON document, and reads the input as the
// integer text of a member. No input may crash, throw or give a result outside the contract:
// the lookup never gives less than 0, and the conversion agrees with strtoll().

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string>

#include "FuzzSupport.h"
#include "JsonManager.h"

namespace {

// What convertStrToVal() must give for `text`: its leading base-10 integer, or -1 when there is
// none or it does not fit an int.
int expectedInteger(const std::string& text) {
    const char* start = text.c_str();
    char* end = nullptr;
    errno = 0;
    const long long number = std::strtoll(start, &end, 10);
    if (end == start || errno == ERANGE || number < INT_MIN || number > INT_MAX) {
        return -1;
    }
    return static_cast<int>(number);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    JsonManager json;
    const std::string text(reinterpret_cast<const char*>(data), size);

    int value = -7;
    json.parseJsonDataValue(text, "value", value);
    FUZZ_CHECK(value >= 0);

    FUZZ_CHECK(json.convertStrToVal(text) == expectedInteger(text));
    return 0;
}
