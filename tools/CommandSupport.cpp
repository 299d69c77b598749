#include "CommandSupport.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <iostream>

#include "OwnedHandles.h"

int fail(const std::string& message) {
    std::cerr << "adminkit: " << message << '\n';
    return kExitFailure;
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
    return CLI::Validator(
        [low, high](std::string& text) -> std::string {
            if (const std::optional<int> number = decimalNumber(text, low, high)) {
                text = std::to_string(*number);
                return {};
            }
            return "it takes a whole number from " + std::to_string(low) + " to " +
                   std::to_string(high) + ", in decimal digits";
        },
        "");
}

void addQuietFlag(CLI::App& command, bool& quiet) {
    command.add_flag("-q,--quiet", quiet,
                     "Print nothing: the exit status alone gives the answer, as with grep -q");
}

int answer(bool yes, bool quiet) {
    if (!quiet && !printLine(yes ? "yes" : "no")) {
        return kExitFailure;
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

using adminkit_internal::MallocBlock;
using adminkit_internal::UniqueFd;

// ---------------------------------------------------------------------------------------------
// Reading inputs

// Standard input starts with a block of this size, doubled as it fills.
constexpr size_t kFirstChunk = size_t{1} << 20;
// Regular files from this size on are mapped rather than read: the coding then reads the file's
// pages where they are, instead of a fresh copy that costs as much again to make. The pages are
// mapped as they are first touched (populating them all at once costs more than it saves).
// Smaller files (key files among them) are read.
constexpr size_t kMapFrom = size_t{8} << 20;

// What the bus-error handler says when a mapped file turns out shorter than it was.
char busErrorMessage[1024];
size_t busErrorLength = 0;

void onBusError(int) {
    (void)!write(STDERR_FILENO, busErrorMessage, busErrorLength);
    _exit(kExitFailure);
}

// Maps the `size` bytes of the regular file `fd`, of which `name` is the path, followed by a
// zero byte; null when it cannot be mapped, so that it is read instead.
unsigned char* mapWhole(int fd, size_t size, const std::string& name, size_t& mappedLength) {
    // A file cut short under the mapping raises SIGBUS at the first touch past its new end.
    const std::string message =
        "adminkit: cannot read " + name + ": it was cut short while it was read\n";
    busErrorLength = std::min(message.size(), sizeof busErrorMessage);
    std::memcpy(busErrorMessage, message.data(), busErrorLength);
    struct sigaction action {};
    action.sa_handler = onBusError;
    sigemptyset(&action.sa_mask);
    if (sigaction(SIGBUS, &action, nullptr) != 0) {
        return nullptr;
    }
    // The file goes over the start of a zeroed region that has room for the zero byte after it,
    // in a page of its own where the file ends at a page boundary.
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    const size_t length = (size + page) / page * page;
    void* region =
        mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (region == MAP_FAILED) {
        return nullptr;
    }
    if (mmap(region, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_FIXED, fd, 0) == MAP_FAILED) {
        munmap(region, length);
        return nullptr;
    }
    auto* block = static_cast<unsigned char*>(region);
    // The mapping is private: this zero byte is the program's own, whatever the file does next.
    block[size] = 0;
    mappedLength = length;
    return block;
}

std::string tooLarge(const std::string& name, size_t limit, const std::string& taker) {
    return name + " is too large: " + taker + " takes at most " + std::to_string(limit) + " bytes";
}

}  // namespace

int writeOutput(const std::string& path, const adminkit_internal::ContentWriter& produce) {
    if (path == "-") {
        adminkit_internal::ContentSink sink(STDOUT_FILENO);
        produce(sink);
        return sink.error();
    }
    return adminkit_internal::replaceContents(path.c_str(), produce).error;
}

int writeToFile(const std::string& path, std::initializer_list<std::string_view> pieces) {
    return writeOutput(path, [pieces](adminkit_internal::ContentSink& sink) {
        for (std::string_view piece : pieces) {
            sink.write(piece);
        }
    });
}

void Input::Release::operator()(unsigned char* block) const {
    if (mappedLength != 0) {
        munmap(block, mappedLength);
    } else {
        std::free(block);
    }
}

std::string inputName(const std::string& path) {
    return path == "-" ? "standard input" : quote(path);
}

std::optional<Input> readInput(const std::string& path, size_t limit, const std::string& taker) {
    const std::string name = inputName(path);
    const bool standardInput = path == "-";
    UniqueFd opened(standardInput ? -1 : open(path.c_str(), O_RDONLY | O_CLOEXEC));
    const int fd = standardInput ? STDIN_FILENO : opened.get();
    const auto cannotRead = [&name](int error) {
        fail("cannot read " + name + ": " + std::strerror(error));
        return std::nullopt;
    };
    struct stat info;
    if (fd < 0 || fstat(fd, &info) != 0) {
        return cannotRead(errno);
    }
    if (S_ISDIR(info.st_mode)) {
        return cannotRead(EISDIR);
    }
    const bool known = adminkit_internal::sizeIsKnown(fd, info);
    if (known && static_cast<unsigned long long>(info.st_size) > limit) {
        fail(tooLarge(name, limit, taker));
        return std::nullopt;
    }
    if (known && static_cast<size_t>(info.st_size) >= kMapFrom) {
        const auto size = static_cast<size_t>(info.st_size);
        size_t mappedLength = 0;
        if (unsigned char* mapped = mapWhole(fd, size, name, mappedLength)) {
            return Input(name, mapped, size, mappedLength);
        }
    }
    // Room for the whole input and its zero byte, or for one more byte than the limit, which
    // tells that the input goes past it.
    const size_t most = limit + 2;
    size_t capacity = known ? static_cast<size_t>(info.st_size) + 1 : std::min(kFirstChunk, most);
    MallocBlock<unsigned char> block(static_cast<unsigned char*>(std::malloc(capacity)));
    if (!block) {
        return cannotRead(ENOMEM);
    }
    // Grows the block toward `most`: 0, ENOMEM, or -1 when it is as large as it may be.
    const auto grow = [&]() -> int {
        if (capacity >= most) {
            return -1;
        }
        const size_t wanted = capacity < most / 2 ? capacity * 2 : most;
        auto* bigger = static_cast<unsigned char*>(std::realloc(block.get(), wanted));
        if (bigger == nullptr) {
            return ENOMEM;
        }
        (void)block.release();
        block.reset(bigger);
        capacity = wanted;
        return 0;
    };
    size_t used = 0;
    bool probed = false;
    for (;;) {
        if (used + 1 == capacity) {
            unsigned char extra = 0;
            bool grew = false;
            if (known && !probed) {
                // The file holds what its size said: look whether it grew meanwhile before
                // making the block any bigger.
                probed = true;
                const ssize_t got = TEMP_FAILURE_RETRY(read(fd, &extra, 1));
                if (got < 0) {
                    return cannotRead(errno);
                }
                if (got == 0) {
                    break;
                }
                grew = true;
            }
            const int grown = grow();
            if (grown == -1) {
                fail(tooLarge(name, limit, taker));
                return std::nullopt;
            }
            if (grown != 0) {
                return cannotRead(grown);
            }
            if (grew) {
                block.get()[used++] = extra;
            }
        }
        const ssize_t got = TEMP_FAILURE_RETRY(read(fd, block.get() + used, capacity - 1 - used));
        if (got < 0) {
            return cannotRead(errno);
        }
        if (got == 0) {
            break;
        }
        used += static_cast<size_t>(got);
    }
    if (used > limit) {
        fail(tooLarge(name, limit, taker));
        return std::nullopt;
    }
    block.get()[used] = 0;
    return Input(name, block.release(), used);
}

bool reportWriteError(const std::string& path, int error) {
    if (error == 0) {
        return true;
    }
    fail(std::string("write error: ") + (path == "-" ? "" : quote(path) + ": ") +
         std::strerror(error));
    return false;
}

bool writeResult(const std::string& path, std::initializer_list<std::string_view> pieces) {
    return reportWriteError(path, writeToFile(path, pieces));
}

bool printLine(std::string_view line) {
    return writeResult("-", {line, "\n"});
}
