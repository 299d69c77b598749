#include "UtilManager.h"

#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "CLocale.h"
#include "FileReplacement.h"

namespace {

constexpr char kReadErrorMessage[] = "Error reading file\n";
constexpr char kNoMemoryMessage[] = "Failed to allocate memory\n";

// ---------------------------------------------------------------------------------------------
// Calendar

constexpr int kFirstYear = 2019;  // quarter 1 is January to March of this year

// The quarter index of a year and a month numbered 0 to 11, held within int.
int quarterOf(long long year, int month) {
    if (year < kFirstYear) {
        return 0;
    }
    const long long quarter = (year - kFirstYear) * 4 + (month + 3) / 3;
    return quarter > INT_MAX ? INT_MAX : static_cast<int>(quarter);
}

// Both forms are read in the C locale, so that month names are the English abbreviations (and
// full names), compared without regard to case as the C locale compares them, whatever locale the
// caller has set.
bool parseDate(const char* text, struct tm& date) {
    const locale_t c = adminkit_internal::cLocale();
    if (text == nullptr || c == static_cast<locale_t>(nullptr)) {
        return false;
    }
    date = {};
    if (strptime_l(text, "%Y%m%d", &date, c) != nullptr) {
        return true;
    }
    date = {};
    return strptime_l(text, "%d-%b-%Y", &date, c) != nullptr;
}

struct QuarterEnd {
    int year;
    int month;  // 3, 6, 9 or 12
    int day;
};

// The last day of quarter `quarter` (1 or more). (quarter - 1) / 4 cannot overflow where the
// textbook (quarter + 3) / 4 would.
QuarterEnd quarterEnd(UtilManager& util, int quarter) {
    QuarterEnd end;
    end.year = (quarter - 1) / 4 + kFirstYear;
    end.month = (quarter - 1) % 4 * 3 + 3;
    end.day = util.getNumberOfDays(end.month, end.year);
    return end;
}

std::string twoDigits(int value) {
    return (value < 10 ? "0" : "") + std::to_string(value);
}

const char kNoQuarter[] = "N/A";

}  // namespace

bool UtilManager::isFileExists(const char* path) {
    struct stat info;
    return path != nullptr && stat(path, &info) == 0;
}

int UtilManager::readFile(char* path, unsigned char** buffer) {
    if (buffer == nullptr) {
        return -1;
    }
    *buffer = nullptr;
    using adminkit_internal::ReadStatus;
    adminkit_internal::WholeFile file = adminkit_internal::readWhole(path != nullptr ? path : "");
    switch (file.status) {
        case ReadStatus::kOk:
            *buffer = file.data.release();
            return static_cast<int>(file.size);
        case ReadStatus::kOpenFailed:
            std::fprintf(stderr, "Failed to open file: %s\n", std::strerror(file.openError));
            return -1;
        case ReadStatus::kNoMemory:
            std::fputs(kNoMemoryMessage, stderr);
            return -1;
        case ReadStatus::kTooLarge:
        case ReadStatus::kReadFailed:
            // The caller owns what was read so far, if anything.
            std::fputs(kReadErrorMessage, stderr);
            *buffer = file.data.release();
            return -1;
    }
    return -1;
}

void UtilManager::writeFile(const char* content, const char* path) {
    (void)adminkit_internal::writeTextFile(content, path);
}

std::string UtilManager::toUpperCase(std::string text) {
    for (char& byte : text) {
        byte = static_cast<char>(adminkit_internal::upperCaseInC(static_cast<unsigned char>(byte)));
    }
    return text;
}

bool UtilManager::isValidStr(const char* text) {
    struct tm date;
    return parseDate(text, date);
}

int UtilManager::convertDateToQuarter(const char* text) {
    struct tm date;
    if (!parseDate(text, date)) {
        return -1;
    }
    return quarterOf(static_cast<long long>(date.tm_year) + 1900, date.tm_mon);
}

int UtilManager::CalCurrentSmaQuarter() {
    const time_t now = std::time(nullptr);
    struct tm local;
    // Unlike localtime(), localtime_r() need not read TZ again; tzset() makes it follow a zone
    // set at run time.
    tzset();
    if (localtime_r(&now, &local) == nullptr) {
        return -1;
    }
    return quarterOf(static_cast<long long>(local.tm_year) + 1900, local.tm_mon);
}

std::string UtilManager::getLastDateOfQuarterUnformatted(int quarter) {
    if (quarter <= 0) {
        return kNoQuarter;
    }
    const QuarterEnd end = quarterEnd(*this, quarter);
    return std::to_string(end.year) + twoDigits(end.month) + twoDigits(end.day);
}

std::string UtilManager::getLastDateOfQuarter(int quarter) {
    if (quarter <= 0) {
        return kNoQuarter;
    }
    const QuarterEnd end = quarterEnd(*this, quarter);
    return std::to_string(end.year) + "/" + std::to_string(end.month) + "/" +
           std::to_string(end.day);
}

std::string UtilManager::getLastDateOfQuarterformatted(int quarter) {
    if (quarter <= 0) {
        return kNoQuarter;
    }
    const locale_t c = adminkit_internal::cLocale();
    if (c == static_cast<locale_t>(nullptr)) {
        return kNoQuarter;
    }
    const QuarterEnd end = quarterEnd(*this, quarter);
    struct tm date = {};
    date.tm_year = end.year - 1900;
    date.tm_mon = end.month - 1;
    date.tm_mday = end.day;
    // Room for a nine-digit year: "31-DEC-" and the largest year a quarter index can reach.
    char text[32];
    // The C locale's English abbreviation, whatever the caller's locale would name the month.
    const size_t length = strftime_l(text, sizeof text, "%d-%b-%Y", &date, c);
    return toUpperCase(std::string(text, length));
}

int UtilManager::getNumberOfDays(int month, int year) {
    switch (month) {
        case 1:
        case 3:
        case 5:
        case 7:
        case 8:
        case 10:
        case 12:
            return 31;
        case 2:
            return (year % 400 == 0 || (year % 4 == 0 && year % 100 != 0)) ? 29 : 28;
        default:
            return 30;
    }
}
