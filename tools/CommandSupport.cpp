#include "CommandSupport.h"

#include <fcntl.h>
#include <libgen.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <vector>

#include "CommandLine.h"
#include "KernelFileSystems.h"
#include "OwnedHandles.h"
#include "TemporaryFiles.h"

int fail(const std::string& message) {
    std::cerr << "adminkit: " << message << '\n';
    return kExitFailure;
}

void guardSecrets() {
    // Cannot fail for this argument.
    (void)prctl(PR_SET_DUMPABLE, 0);
}

void note(const std::string& message) {
    // The same line as a failure's, so that a note goes wherever the front end's lines go.
    (void)fail("note: " + message);
}

namespace {

// Where the digits of `text` begin, or npos when it is not an optional sign and digits alone.
size_t decimalDigits(std::string_view text) {
    const size_t start = !text.empty() && (text[0] == '-' || text[0] == '+') ? 1 : 0;
    if (start == text.size() || text.find_first_not_of("0123456789", start) != std::string::npos) {
        return std::string_view::npos;
    }
    return start;
}

}  // namespace

std::optional<int> decimalNumber(std::string_view text, int low, int high) {
    const size_t start = decimalDigits(text);
    if (start == std::string_view::npos) {
        return std::nullopt;
    }
    long long value = 0;
    for (size_t i = start; i < text.size(); ++i) {
        value = value * 10 + (text[i] - '0');
        // Past every int already, whatever the sign and the digits still to come.
        if (value > (1LL << 32)) {
            return std::nullopt;
        }
    }
    if (text[0] == '-') {
        value = -value;
    }
    if (value < low || value > high) {
        return std::nullopt;
    }
    return static_cast<int>(value);
}

CLI::Validator decimalIn(int low, int high) {
    return valueCheck(
        [low, high](std::string& text) {
            const std::optional<int> number = decimalNumber(text, low, high);
            if (number) {
                text = std::to_string(*number);
            }
            return number.has_value();
        },
        "it takes a whole number",
        "it takes a whole number from " + std::to_string(low) + " to " + std::to_string(high) +
            ", in decimal digits");
}

void addQuietFlag(CLI::App& command, bool& quiet) {
    command.add_flag("-q,--quiet", quiet,
                     "Print nothing: the exit status alone gives the answer, as with grep -q");
}

int answer(bool yes, bool quiet) {
    if (!quiet && !printLine(yes ? "yes" : "no")) {
        return kExitNoAnswer;
    }
    return yes ? kExitOk : kExitFailure;
}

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

using adminkit_internal::ContentSink;
using adminkit_internal::MallocBlock;
using adminkit_internal::UniqueFd;
using adminkit_internal::WriteResult;
using adminkit_internal::WriteStatus;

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

// Whether `directory`, a path with its links resolved, is this process's directory of
// descriptors in /proc: /proc/PID/fd, or /proc/PID/task/TID/fd of one of its threads.
bool isOwnDescriptorDirectory(const std::string& directory) {
    const std::string own = "/proc/" + std::to_string(getpid());
    if (directory.compare(0, own.size(), own) != 0) {
        return false;
    }
    std::string rest = directory.substr(own.size());
    const std::string task = "/task/";
    if (rest.compare(0, task.size(), task) == 0) {
        const size_t end = rest.find('/', task.size());
        if (end == std::string::npos || end == task.size() ||
            rest.find_first_not_of("0123456789", task.size()) != end) {
            return false;
        }
        rest.erase(0, end);
    }
    if (rest != "/fd") {
        return false;
    }
    const UniqueFd fd(open(directory.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    return fd.valid() && adminkit_internal::onProcFileSystem(fd.get());
}

// Whether opening `path` would reach this process's own standard output through the kernel's
// link for it, as /dev/stdout, /dev/fd/1, /proc/self/fd/1 and /proc/PID/fd/1 do.
bool reachesStandardOutput(const std::string& path) {
    const std::string link = adminkit_internal::descriptorLinkOf(path.c_str());
    const size_t slash = link.rfind('/');
    if (slash == std::string::npos || link.compare(slash, std::string::npos, "/1") != 0) {
        return false;
    }
    const MallocBlock<char> directory(realpath(link.substr(0, slash).c_str(), nullptr));
    return directory && isOwnDescriptorDirectory(directory.get());
}

// Whether output to `path` goes to standard output: "-", or a name of it.
bool isStandardOutput(const std::string& path) {
    return path == "-" || reachesStandardOutput(path);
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

// The temporary file that holds a result until it is whole: unnamed, in the output's directory
// (on the file system that must hold the result anyway), else in $TMPDIR or /tmp.
UniqueFd openSpool(const std::string& outputPath) {
    std::vector<std::string> directories;
    if (!isStandardOutput(outputPath)) {
        std::string copy = outputPath;
        directories.emplace_back(dirname(copy.data()));
    }
    for (std::string& directory : adminkit_internal::temporaryDirectories()) {
        directories.push_back(std::move(directory));
    }
    adminkit_internal::TemporaryFile spool = adminkit_internal::openTemporaryFile(directories);
    errno = spool.error;
    return std::move(spool.fd);
}

// Whether the result for standard output must be whole before any of it is written: standard
// output is the file that `input` reads, so that writing it would change what is still to be
// read. (A file named by its path is the engine's: where it writes one in place, it makes the
// result whole first.)
bool mustBeWholeFirst(const InputStream& input, const std::string& path) {
    struct stat info;
    return isStandardOutput(path) && fstat(STDOUT_FILENO, &info) == 0 && S_ISREG(info.st_mode) &&
           input.isFile(info);
}

}  // namespace

WriteResult writeOutput(const std::string& path, const adminkit_internal::ContentWriter& produce,
                        NewFile newFile, adminkit_internal::Contents contents) {
    // Standard output is written where it stands, however it is named: replacing the file behind
    // it would cut off what came before and what others write after.
    if (isStandardOutput(path)) {
        ContentSink sink(STDOUT_FILENO);
        produce(sink);
        if (sink.error() != 0) {
            return {WriteStatus::kFailed, sink.error()};
        }
        return {WriteStatus::kWrittenInPlace, 0};
    }
    // A file that exists keeps its mode either way.
    const mode_t mode = newFile == NewFile::kShared ? adminkit_internal::kSharedFileMode
                                                    : adminkit_internal::kPrivateFileMode;
    return adminkit_internal::replaceContents(path.c_str(), produce, contents, mode);
}

WriteResult writeToFile(const std::string& path, std::initializer_list<std::string_view> pieces,
                        NewFile newFile) {
    return writeOutput(
        path,
        [pieces](ContentSink& sink) {
            for (std::string_view piece : pieces) {
                sink.write(piece);
            }
        },
        newFile);
}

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

bool streamOutput(InputStream& input, const std::string& path, NewFile newFile,
                  const StreamTransform& transform) {
    std::string failure;
    WriteResult result;
    if ((isStandardOutput(path) || input.rereadable()) && !mustBeWholeFirst(input, path)) {
        // Standard output takes the result once; the engine may ask for it more than once, and
        // each time it is made afresh from the start of the input.
        bool first = true;
        result = writeOutput(
            path,
            [&](ContentSink& out) {
                if (!first && !input.rewind()) {
                    out.fail(errno != 0 ? errno : EIO);
                    return;
                }
                first = false;
                transform(input, out, failure);
                if (!failure.empty()) {
                    out.fail(EINVAL);
                }
            },
            newFile, adminkit_internal::Contents::kMayChange);
    } else {
        UniqueFd spool = openSpool(path);
        if (!spool.valid()) {
            return reportWriteError(path, errno);
        }
        ContentSink into(spool.get());
        transform(input, into, failure);
        if (!failure.empty()) {
            fail(failure);
            return false;
        }
        if (into.error() != 0) {
            return reportWriteError(path, into.error());
        }
        result = writeOutput(
            path, [&spool](ContentSink& out) { adminkit_internal::copyFileInto(spool.get(), out); },
            newFile);
    }
    if (!failure.empty()) {
        fail(failure);
        return false;
    }
    return reportWriteResult(path, result);
}

bool reportWriteError(const std::string& path, int error) {
    if (error == 0) {
        return true;
    }
    fail(std::string("write error: ") + (path == "-" ? "" : quote(path) + ": ") +
         std::strerror(error));
    return false;
}

std::string notKnownOnDisk(const std::string& path, int error) {
    return quote(path) +
           ": the new contents are in place but not known to be on disk: " + std::strerror(error);
}

bool reportWriteResult(const std::string& path, const WriteResult& result) {
    if (result.status == WriteStatus::kNotKnownOnDisk) {
        fail(notKnownOnDisk(path, result.error));
        return false;
    }
    return reportWriteError(path, result.status == WriteStatus::kFailed ? result.error : 0);
}

bool writeResult(const std::string& path, std::initializer_list<std::string_view> pieces,
                 NewFile newFile) {
    return reportWriteResult(path, writeToFile(path, pieces, newFile));
}

bool printLine(std::string_view line) {
    return writeResult("-", {line, "\n"});
}
