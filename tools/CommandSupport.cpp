#include "CommandSupport.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <iostream>

#include "OwnedHandles.h"

int fail(const std::string& message) {
    std::cerr << "adminkit: " << message << '\n';
    return kExitFailure;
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

// ---------------------------------------------------------------------------------------------
// Writing results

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
    struct statfs fileSystem;
    return rest == "/fd" && statfs(directory.c_str(), &fileSystem) == 0 &&
           fileSystem.f_type == PROC_SUPER_MAGIC;
}

// Whether opening `path` would reach this process's own standard output through the kernel's
// link for it, as /dev/stdout, /dev/fd/1, /proc/self/fd/1 and /proc/PID/fd/1 do. The links on
// the way are followed one at a time, up to the one in the descriptor directory, whose target is
// the file behind the descriptor rather than the descriptor itself.
bool reachesStandardOutput(const std::string& path) {
    std::string current = path;
    // As many links as the kernel follows in one path.
    for (int links = 0; links <= 40; ++links) {
        const size_t slash = current.rfind('/');
        const std::string directory = slash == std::string::npos ? "."
                                      : slash == 0               ? "/"
                                                                 : current.substr(0, slash);
        const std::string name = slash == std::string::npos ? current : current.substr(slash + 1);
        const MallocBlock<char> resolved(realpath(directory.c_str(), nullptr));
        if (!resolved || name.empty()) {
            return false;
        }
        if (name == "1" && isOwnDescriptorDirectory(resolved.get())) {
            return true;
        }
        // The resolved directory with a slash after it.
        std::string within = resolved.get();
        if (within.back() != '/') {
            within += '/';
        }
        char target[PATH_MAX];
        const ssize_t length = readlink((within + name).c_str(), target, sizeof target);
        if (length <= 0 || static_cast<size_t>(length) >= sizeof target) {
            return false;
        }
        current = target[0] == '/' ? std::string() : within;
        current.append(target, static_cast<size_t>(length));
    }
    return false;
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

int writeOutput(const std::string& path, const adminkit_internal::ContentWriter& produce) {
    // Standard output is written where it stands, however it is named: replacing the file behind
    // it would cut off what came before and what others write after.
    if (path == "-" || reachesStandardOutput(path)) {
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
    return path == "-" ? "standard input" : path;
}

std::optional<Input> readInput(const std::string& path, size_t limit, const std::string& taker,
                               FinalLineEnd lineEnd) {
    const std::string name = inputName(path);
    // What may be read: the limit, and the line ending that is dropped after it.
    const size_t bound = limit + (lineEnd == FinalLineEnd::kDropped ? 2 : 0);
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
    if (known && static_cast<unsigned long long>(info.st_size) > bound) {
        fail(tooLarge(name, limit, taker));
        return std::nullopt;
    }
    if (known && static_cast<size_t>(info.st_size) >= kMapFrom) {
        const auto size = static_cast<size_t>(info.st_size);
        size_t mappedLength = 0;
        if (unsigned char* mapped = mapWhole(fd, size, name, mappedLength)) {
            return finished(Input(name, mapped, size, mappedLength), limit, lineEnd, taker);
        }
    }
    // Room for the whole input and its zero byte, or for one more byte than may be read, which
    // tells that the input goes past it.
    const size_t most = bound + 2;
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
    if (used > bound) {
        fail(tooLarge(name, limit, taker));
        return std::nullopt;
    }
    block.get()[used] = 0;
    return finished(Input(name, block.release(), used), limit, lineEnd, taker);
}

bool reportWriteError(const std::string& path, int error) {
    if (error == 0) {
        return true;
    }
    fail(std::string("write error: ") + (path == "-" ? "" : path + ": ") + std::strerror(error));
    return false;
}

bool writeResult(const std::string& path, std::initializer_list<std::string_view> pieces) {
    return reportWriteError(path, writeToFile(path, pieces));
}

bool printLine(std::string_view line) {
    return writeResult("-", {line, "\n"});
}
