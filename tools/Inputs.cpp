#include "Inputs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "KernelFileSystems.h"
#include "Messages.h"
#include "Quoting.h"
#include "WholeFileReading.h"

namespace {
bool dashIsLiteral = false;
}  // namespace

void recordCommandLine(int argc, const char* const* argv) {
    bool afterEnd = false;
    dashIsLiteral = false;
    for (int i = 1; i < argc; ++i) {
        const std::string_view word = argv[i];
        dashIsLiteral = dashIsLiteral || (afterEnd && word == "-");
        afterEnd = afterEnd || word == "--";
    }
}

bool dashAfterEndOfOptions() {
    return dashIsLiteral;
}

namespace {

using adminkit_internal::UniqueFd;

std::string tooLarge(const std::string& name, size_t limit, const std::string& taker) {
    return name + " is too large: " + taker + " takes at most " + std::to_string(limit) + " bytes";
}

// Opens the input at `path` (standard input for "-") and takes its status: the descriptor to
// read, which `owned` closes unless it is standard input. -1 after the line that says why it
// cannot be read.
int openInput(const std::string& path, UniqueFd& owned, struct stat& info) {
    const bool standardInput = path == "-";
    if (!standardInput) {
        owned.reset(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
    }
    const int fd = standardInput ? STDIN_FILENO : owned.get();
    int error = 0;
    if (fd < 0 || fstat(fd, &info) != 0) {
        error = errno;
    } else if (S_ISDIR(info.st_mode)) {
        error = EISDIR;
    }
    if (error != 0) {
        fail("cannot read " + inputName(path) + ": " + std::strerror(error));
        return -1;
    }
    return fd;
}

// `input` less a final line ending when `lineEnd` drops it; nothing, after the line that says
// so, when what is left is larger than `limit`.
std::optional<Input> finished(Input input, size_t limit, FinalLineEnd lineEnd,
                              const std::string& taker) {
    if (lineEnd == FinalLineEnd::kDropped) {
        const std::string_view text = input.view();
        size_t size = text.size();
        if (size > 0 && text[size - 1] == '\n') {
            --size;
            if (size > 0 && text[size - 1] == '\r') {
                --size;
            }
        }
        input.shorten(size);
    }
    if (input.size() > limit) {
        fail(tooLarge(input.name(), limit, taker));
        return std::nullopt;
    }
    return input;
}

}  // namespace

std::string inputName(const std::string& path) {
    return path == "-" ? "standard input" : quote(path);
}

std::optional<Input> readInput(const std::string& path, size_t limit, const std::string& taker,
                               FinalLineEnd lineEnd) {
    // What may be read: the limit, and the line ending that is dropped after it.
    const size_t bound = limit + (lineEnd == FinalLineEnd::kDropped ? 2 : 0);
    std::optional<Input> input = readInput(
        path, bound, [limit, &taker](const std::string& name, std::optional<unsigned long long>) {
            return tooLarge(name, limit, taker);
        });
    if (!input) {
        return std::nullopt;
    }
    return finished(std::move(*input), limit, lineEnd, taker);
}

std::optional<Input> readInput(const std::string& path, size_t limit,
                               const TooLargeMessage& tooLargeMessage) {
    UniqueFd owned;
    struct stat info;
    const int fd = openInput(path, owned, info);
    if (fd < 0) {
        return std::nullopt;
    }
    const std::string name = inputName(path);
    adminkit_internal::WholeFile whole = adminkit_internal::readWhole(fd, limit);
    using adminkit_internal::ReadStatus;
    switch (whole.status) {
        case ReadStatus::kOk:
            return Input(name, std::move(whole.data), whole.size);
        case ReadStatus::kTooLarge: {
            std::optional<unsigned long long> size;
            if (adminkit_internal::sizeIsKnown(fd, info)) {
                size = static_cast<unsigned long long>(info.st_size);
            }
            fail(tooLargeMessage(name, size));
            return std::nullopt;
        }
        case ReadStatus::kNoMemory:
            whole.readError = ENOMEM;
            break;
        case ReadStatus::kOpenFailed:
        case ReadStatus::kReadFailed:
            break;
    }
    fail("cannot read " + name + ": " +
         (whole.readError != 0 ? std::strerror(whole.readError)
                               : "it was cut short while it was read"));
    return std::nullopt;
}

InputStream::InputStream(std::string name, UniqueFd fd, int descriptor, const struct stat& info,
                         bool rereadable, off_t start)
    : name_(std::move(name)),
      owned_(std::move(fd)),
      fd_(descriptor),
      info_(info),
      rereadable_(rereadable),
      start_(start) {}

std::optional<InputStream> InputStream::open(const std::string& path) {
    UniqueFd owned;
    struct stat info;
    const int fd = openInput(path, owned, info);
    if (fd < 0) {
        return std::nullopt;
    }
    const bool known = adminkit_internal::sizeIsKnown(fd, info);
    const off_t start = known ? lseek(fd, 0, SEEK_CUR) : -1;
    return InputStream(inputName(path), std::move(owned), fd, info, known && start >= 0, start);
}

bool InputStream::isFile(const struct stat& info) const {
    return info.st_dev == info_.st_dev && info.st_ino == info_.st_ino;
}

std::optional<unsigned long long> InputStream::knownSize() const {
    if (!rereadable_) {
        return std::nullopt;
    }
    return info_.st_size > start_ ? static_cast<unsigned long long>(info_.st_size - start_) : 0;
}

bool InputStream::rewind() {
    done_ = 0;
    ended_ = false;
    return rereadable_ && lseek(fd_, start_, SEEK_SET) == start_;
}

long InputStream::read(char* into, size_t length, std::string& failure) {
    size_t filled = 0;
    while (filled < length && !ended_) {
        const ssize_t got = TEMP_FAILURE_RETRY(::read(fd_, into + filled, length - filled));
        if (got < 0) {
            failure = "cannot read " + name_ + ": " + std::strerror(errno);
            return -1;
        }
        if (got == 0) {
            // A regular file that ends before its size said was cut short while it was read.
            if (rereadable_ &&
                done_ + filled < static_cast<unsigned long long>(info_.st_size - start_)) {
                failure = "cannot read " + name_ + ": it was cut short while it was read";
                return -1;
            }
            ended_ = true;
            break;
        }
        filled += static_cast<size_t>(got);
    }
    done_ += filled;
    return static_cast<long>(filled);
}
