// Stands in for the C library's system-log calls inside the test binaries, so that tests see the
// exact level and text of every message the components log. Symbols defined in the executable
// take precedence over the C library's, for the static and the shared build of the library alike.

#include <syslog.h>

#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "TestSupport.h"

namespace {

std::mutex& logMutex() {
    static std::mutex mutex;
    return mutex;
}

std::vector<LogEntry>& logEntries() {
    static std::vector<LogEntry> entries;
    return entries;
}

void record(int priority, const char* format, va_list args) {
    if ((LOG_MASK(LOG_PRI(priority)) & setlogmask(0)) == 0) {
        return;
    }
    va_list measure;
    va_copy(measure, args);
    const int needed = std::vsnprintf(nullptr, 0, format, measure);
    va_end(measure);
    std::string text(needed > 0 ? static_cast<size_t>(needed) : 0, '\0');
    if (needed > 0) {
        std::vsnprintf(text.data(), text.size() + 1, format, args);
    }
    std::lock_guard<std::mutex> lock(logMutex());
    logEntries().push_back({LOG_PRI(priority), std::move(text)});
}

}  // namespace

std::vector<LogEntry> syslogEntries() {
    std::lock_guard<std::mutex> lock(logMutex());
    return logEntries();
}

void clearSyslog() {
    std::lock_guard<std::mutex> lock(logMutex());
    logEntries().clear();
}

extern "C" {

void vsyslog(int priority, const char* format, va_list args) {
    record(priority, format, args);
}

void syslog(int priority, const char* format, ...) {
    va_list args;
    va_start(args, format);
    record(priority, format, args);
    va_end(args);
}

// What syslog() and vsyslog() become when a caller is built with _FORTIFY_SOURCE.
void __vsyslog_chk(int priority, int, const char* format, va_list args) {
    record(priority, format, args);
}

void __syslog_chk(int priority, int, const char* format, ...) {
    va_list args;
    va_start(args, format);
    record(priority, format, args);
    va_end(args);
}

}  // extern "C"
