// The front end's copy of the system-log messages on standard error. The components log through
// syslog() only; the operator of the front end looks on standard error. The front end defines
// syslog() itself, so that the components' calls reach it: it passes every message on to the C
// library's system log unchanged and copies the reasons of failures (warning level and more
// severe) to standard error, or every message with --log-stderr. The C library's LOG_PERROR
// cannot tell the levels apart: it would show every JSON object a lookup examines, documents
// held in the vault among them. Symbols of the executable take precedence over the C library's
// for the components linked into it, for a shared build of them, and (being exported) for the
// vault module that it loads.

// The fortified <syslog.h> turns syslog() into a macro or an inline function of its own, which
// would stand in the way of this definition.
#undef _FORTIFY_SOURCE

#include <syslog.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <string>

#include "CommandSupport.h"

namespace {

// The least severe level copied: a higher number is less severe.
int copiedUpTo = LOG_WARNING;

// Writes "adminkit: <message>" and one line feed, with the message's own final line feeds left out,
// its other line feeds as blanks and any other control character as \r or \ooo, so that the copy
// is one line and shows nothing invisible.
void copyMessage(const char* format, va_list args) {
    char buffer[2048];
    va_list measure;
    va_copy(measure, args);
    const int needed = std::vsnprintf(buffer, sizeof buffer, format, measure);
    va_end(measure);
    if (needed < 0) {
        return;
    }
    std::string line = "adminkit: ";
    try {
        std::string message(buffer, static_cast<size_t>(needed) < sizeof buffer
                                        ? static_cast<size_t>(needed)
                                        : sizeof buffer - 1);
        if (static_cast<size_t>(needed) >= sizeof buffer) {
            message.assign(static_cast<size_t>(needed) + 1, '\0');
            (void)std::vsnprintf(message.data(), message.size(), format, args);
            message.pop_back();
        }
        message.erase(message.find_last_not_of('\n') + 1);
        for (size_t at = 0; at < message.size(); ++at) {
            const char character = message[at];
            const auto byte = static_cast<unsigned char>(character);
            if (byte >= 0x20 && byte != 0x7f) {
                line += character;
            } else if (byte == '\n') {
                // A message of several lines, such as the JSON reader's, goes on after a blank.
                line += ' ';
                while (at + 1 < message.size() && message[at + 1] == ' ') {
                    ++at;
                }
            } else if (byte == '\r') {
                line += "\\r";
            } else {
                line += '\\';
                line += static_cast<char>('0' + (byte >> 6));
                line += static_cast<char>('0' + ((byte >> 3) & 7));
                line += static_cast<char>('0' + (byte & 7));
            }
        }
        line += '\n';
    } catch (...) {
        // Out of memory: the message stays in the system log.
        return;
    }
    (void)!write(STDERR_FILENO, line.data(), line.size());
}

void logAndCopy(int priority, const char* format, va_list args) {
    const bool copied =
        LOG_PRI(priority) <= copiedUpTo && (setlogmask(0) & LOG_MASK(LOG_PRI(priority))) != 0;
    va_list copy;
    va_copy(copy, args);
    vsyslog(priority, format, args);
    if (copied) {
        copyMessage(format, copy);
    }
    va_end(copy);
}

}  // namespace

void copySystemLog(bool everything) {
    copiedUpTo = everything ? LOG_DEBUG : LOG_WARNING;
}

extern "C" {

void syslog(int priority, const char* format, ...) {
    va_list args;
    va_start(args, format);
    logAndCopy(priority, format, args);
    va_end(args);
}

// What syslog() becomes where a caller is built with _FORTIFY_SOURCE: the C library's name.
// NOLINTNEXTLINE(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp)
void __syslog_chk(int priority, int, const char* format, ...) {
    va_list args;
    va_start(args, format);
    logAndCopy(priority, format, args);
    va_end(args);
}

}  // extern "C"
