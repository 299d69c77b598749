// Reads the input as a date text, and its first four bytes as a quarter index. A text is a date
// exactly when it converts to a quarter, and the last day of that quarter converts back to it.

#include <cstring>
#include <string>

#include "FuzzSupport.h"
#include "UtilManager.h"

namespace {

void checkDateText(UtilManager& util, const std::string& text) {
    const bool valid = util.isValidStr(text.c_str());
    const int quarter = util.convertDateToQuarter(text.c_str());
    FUZZ_CHECK(valid == (quarter != -1));
    FUZZ_CHECK(quarter >= -1);
    if (quarter >= 1) {
        const std::string lastDay = util.getLastDateOfQuarterUnformatted(quarter);
        FUZZ_CHECK(util.convertDateToQuarter(lastDay.c_str()) == quarter);
    }
}

void checkQuarter(UtilManager& util, int quarter) {
    const std::string forms[] = {util.getLastDateOfQuarterUnformatted(quarter),
                                 util.getLastDateOfQuarter(quarter),
                                 util.getLastDateOfQuarterformatted(quarter)};
    for (const std::string& form : forms) {
        FUZZ_CHECK((form == "N/A") == (quarter <= 0));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    UtilManager util;
    checkDateText(util, asText(data, size));
    if (size >= sizeof(int)) {
        int quarter;
        std::memcpy(&quarter, data, sizeof quarter);
        checkQuarter(util, quarter);
    }
    return 0;
}
