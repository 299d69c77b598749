// The front end's copy of the system-log messages on standard error. The components log through
// syslog() only; the operator of the front end looks on standard error. The front end defines
// syslog() itself, so that the components' calls reach it: it passes every message on to the C
// library's system log unchanged and copies the reasons of failures (warning level and more
// severe) to standard error, or every message with --log-stderr. The C library's LOG_PERROR
// cannot tell the levels apart: it would show every JSON object a lookup examines, documents
// held in the vault among them. Symbols of the executable take precedence over the C library's
// for the components linked into it, for a shared build of them, and (being exported) for the
// vault module that it loads. For the vault commands, the texts that the JSON lookup's messages
// take from the document are withheld from the copy (the system log keeps them).
//
// The lines that the components write to standard error themselves are taken around their calls
// (LibraryLines) and written again with the program's name, so that every line there is the
// front end's.

// The fortified <syslog.h> turns syslog() into a macro or an inline function of its own, which
// would stand in the way of this definition.
#undef _FORTIFY_SOURCE

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "Messages.h"
#include "Quoting.h"

namespace {

constexpr std::string_view kProgramPrefix = "adminkit: ";

// The least severe level copied: a higher number is less severe.
int copiedUpTo = LOG_WARNING;

bool documentTextsAreWithheld = false;

// The components' messages whose one %s is text taken from the document that a JSON lookup
// reads: the document itself, a member's text, or the reader's reason, which may quote it.
constexpr const char* kDocumentFormats[] = {
    "Request JSON: %s",
    "Not Validate Int Argument String: %s",
    "Out of Range String: %s",
    "Could not parse json string! Error: %s",
};

// While the components' standard error is taken (LibraryLines): the descriptor of the real one,
// and the file that takes their lines.
int realStandardError = -1;
int takenLines = -1;

// Writes to standard error through a buffer of its own, allocating nothing, so that it works
// where memory has run out: shown() writes a byte with anything invisible escaped, as \r or
// \ooo, so that a line shows nothing a terminal would act on.
class ShownLines {
  public:
    ShownLines() = default;
    ShownLines(const ShownLines&) = delete;
    ShownLines& operator=(const ShownLines&) = delete;
    ~ShownLines() { flush(); }

    void text(std::string_view text) {
        for (const char character : text) {
            put(character);
        }
    }

    void shown(char character) {
        const auto byte = static_cast<unsigned char>(character);
        if (byte >= 0x20 && byte != 0x7f) {
            put(character);
        } else if (byte == '\r') {
            text("\\r");
        } else {
            put('\\');
            put(static_cast<char>('0' + (byte >> 6)));
            put(static_cast<char>('0' + ((byte >> 3) & 7)));
            put(static_cast<char>('0' + (byte & 7)));
        }
    }

    void flush() {
        (void)!write(STDERR_FILENO, buffer_, used_);
        used_ = 0;
    }

  private:
    void put(char character) {
        if (used_ == sizeof buffer_) {
            flush();
        }
        buffer_[used_++] = character;
    }

    char buffer_[1024];
    size_t used_ = 0;
};

// The message that `format` and `args` make, or for one of kDocumentFormats while document texts
// are withheld, the format with its text's size in place of the text.
std::string formatMessage(const char* format, va_list args) {
    if (documentTextsAreWithheld) {
        for (const char* documentFormat : kDocumentFormats) {
            if (std::strcmp(format, documentFormat) == 0) {
                const char* text = va_arg(args, const char*);
                return std::string(format, std::strlen(format) - 2) + "(" +
                       withheldText(text != nullptr ? std::strlen(text) : 0) + ")";
            }
        }
    }
    char buffer[2048];
    va_list measure;
    va_copy(measure, args);
    const int needed = std::vsnprintf(buffer, sizeof buffer, format, measure);
    va_end(measure);
    if (needed < 0) {
        return {};
    }
    if (static_cast<size_t>(needed) < sizeof buffer) {
        return std::string(buffer, static_cast<size_t>(needed));
    }
    std::string message(static_cast<size_t>(needed) + 1, '\0');
    (void)std::vsnprintf(message.data(), message.size(), format, args);
    message.pop_back();
    return message;
}

// Writes "adminkit: <message>" and one line feed, with the message's own final line feeds left out
// and its other line feeds as blanks, so that the copy is one line. While the components' lines
// are taken, the copy goes among them without the program's name, which it gets with them.
void copyMessage(const char* format, va_list args) {
    std::string message;
    try {
        message = formatMessage(format, args);
    } catch (...) {
        // Out of memory: the message stays in the system log.
        return;
    }
    message.erase(message.find_last_not_of('\n') + 1);
    if (message.empty()) {
        return;
    }
    ShownLines line;
    if (takenLines < 0) {
        line.text(kProgramPrefix);
    }
    for (size_t at = 0; at < message.size(); ++at) {
        if (message[at] == '\n') {
            // A message of several lines, such as the JSON reader's, goes on after a blank.
            line.text(" ");
            while (at + 1 < message.size() && message[at + 1] == ' ') {
                ++at;
            }
        } else {
            line.shown(message[at]);
        }
    }
    line.text("\n");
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

void withholdDocumentTexts() {
    documentTextsAreWithheld = true;
}

bool documentTextsWithheld() {
    return documentTextsAreWithheld;
}

std::string withheldText(size_t bytes) {
    return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes") + " withheld";
}

namespace {

// Gives standard error back and writes every line that was taken, "adminkit: " first and
// nothing invisible in it; empty lines say nothing and are left out. Also run at exit, for a
// component that ends the process while its lines are taken (the codec, out of memory).
size_t giveBackLines() {
    if (takenLines < 0) {
        return 0;
    }
    (void)std::fflush(stderr);
    (void)dup2(realStandardError, STDERR_FILENO);
    close(realStandardError);
    realStandardError = -1;
    ShownLines lines;
    bool lineStart = true;
    size_t count = 0;
    char chunk[4096];
    off_t at = 0;
    for (ssize_t got; (got = pread(takenLines, chunk, sizeof chunk, at)) > 0; at += got) {
        for (ssize_t i = 0; i < got; ++i) {
            if (chunk[i] == '\n') {
                if (!lineStart) {
                    lines.text("\n");
                }
                lineStart = true;
                continue;
            }
            if (lineStart) {
                lines.text(kProgramPrefix);
                lineStart = false;
                ++count;
            }
            lines.shown(chunk[i]);
        }
    }
    if (!lineStart) {
        lines.text("\n");
    }
    close(takenLines);
    takenLines = -1;
    return count;
}

void giveBackLinesAtExit() {
    (void)giveBackLines();
}

}  // namespace

// Defined by a sanitizer's runtime alone: the function that it calls before it ends the process
// on a fault, once its report has gone to standard error.
// NOLINTNEXTLINE(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp)
extern "C" __attribute__((weak)) void __sanitizer_set_death_callback(void (*callback)());

namespace {

// Whether the lines are given back at exit and, under a sanitizer, when it ends the process on a
// fault, whose report would otherwise go, unseen, into the file that takes them.
bool giveBackLinesAtTheEnd() {
    if (__sanitizer_set_death_callback != nullptr) {
        __sanitizer_set_death_callback(giveBackLinesAtExit);
    }
    return std::atexit(giveBackLinesAtExit) == 0;
}

}  // namespace

LibraryLines::LibraryLines() {
    if (takenLines >= 0) {
        // An outer LibraryLines takes them.
        return;
    }
    // A file-size limit holds the memory file too: the lines written past it would be lost, so
    // under one they go out as the components write them.
    rlimit fileSize{};
    if (getrlimit(RLIMIT_FSIZE, &fileSize) != 0 || fileSize.rlim_cur != RLIM_INFINITY) {
        return;
    }
    static const bool atExit = giveBackLinesAtTheEnd();
    (void)std::fflush(stderr);
    // Where no file can be had, the lines go out as the components write them.
    const int taken = memfd_create("adminkit-library-lines", MFD_CLOEXEC);
    if (!atExit || taken < 0) {
        if (taken >= 0) {
            close(taken);
        }
        return;
    }
    const int real = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    if (real < 0 || dup2(taken, STDERR_FILENO) < 0) {
        if (real >= 0) {
            close(real);
        }
        close(taken);
        return;
    }
    realStandardError = real;
    takenLines = taken;
    owner_ = true;
}

LibraryLines::~LibraryLines() {
    (void)giveBack();
}

bool LibraryLines::giveBack() {
    if (!owner_) {
        return true;
    }
    owner_ = false;
    return giveBackLines() != 0;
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
