// Keeps the fuzz targets' messages out of the machine's system log. Each message is still
// formatted, so that a text which reached the format argument would show up under the
// sanitizers instead of going unnoticed.

#include <syslog.h>

#include <cstdarg>
#include <cstdio>

namespace {

void format(const char* text, va_list args) {
    char line[1024];
    std::vsnprintf(line, sizeof line, text, args);
}

}  // namespace

extern "C" {

void vsyslog(int, const char* text, va_list args) {
    format(text, args);
}

void syslog(int, const char* text, ...) {
    va_list args;
    va_start(args, text);
    format(text, args);
    va_end(args);
}

void __vsyslog_chk(int, int, const char* text, va_list args) {
    format(text, args);
}

void __syslog_chk(int, int, const char* text, ...) {
    va_list args;
    va_start(args, text);
    format(text, args);
    va_end(args);
}

}  // extern "C"
