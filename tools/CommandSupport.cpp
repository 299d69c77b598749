#include "CommandSupport.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <random>
#include <vector>

#include "OwnedHandles.h"

int fail(const std::string& message) {
    std::cerr << "adminkit: " << message << '\n';
    return kExitFailure;
}

namespace {

using adminkit_internal::MallocBlock;
using adminkit_internal::UniqueFd;

// Closes `file`; 0, or the errno of a close that reports a failed write.
int closeReporting(UniqueFd& file) {
    return file.close() ? 0 : errno;
}

// ---------------------------------------------------------------------------------------------
// Reading inputs

// Standard input starts with a block of this size, doubled as it fills.
constexpr size_t kFirstChunk = size_t{1} << 20;
// Regular files from this size on are mapped rather than read: the coding then reads the file's
// pages where they are, instead of a fresh copy that costs as much again to make. Smaller ones
// (key files among them) are read.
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
    if (mmap(region, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_FIXED | MAP_POPULATE, fd, 0) ==
        MAP_FAILED) {
        munmap(region, length);
        return nullptr;
    }
    auto* block = static_cast<unsigned char*>(region);
    // The mapping is private: this zero byte is the program's own, whatever the file does next.
    block[size] = 0;
    mappedLength = length;
    return block;
}

// Whether the size that fstat() gives is what the file holds: not for pipes and devices, nor for
// the kernel's files, which say 0 (/proc) or a page (sysfs) whatever they hold.
bool sizeIsKnown(int fd, const struct stat& info) {
    if (!S_ISREG(info.st_mode) || info.st_size <= 0) {
        return false;
    }
    struct statfs fileSystem;
    return fstatfs(fd, &fileSystem) != 0 || fileSystem.f_type != SYSFS_MAGIC;
}

std::string tooLarge(const std::string& name, size_t limit, const std::string& taker) {
    return name + " is too large: " + taker + " takes at most " + std::to_string(limit) + " bytes";
}

// ---------------------------------------------------------------------------------------------
// Writing results

// Writes every piece whole to `fd`; 0, or the errno of the write that failed.
int writeAll(int fd, std::initializer_list<std::string_view> pieces) {
    for (std::string_view piece : pieces) {
        while (!piece.empty()) {
            const ssize_t written = write(fd, piece.data(), piece.size());
            if (written < 0) {
                if (errno == EINTR) {
                    continue;
                }
                return errno;
            }
            piece.remove_prefix(static_cast<size_t>(written));
        }
    }
    return 0;
}

int writeInPlace(const std::string& path, std::initializer_list<std::string_view> pieces) {
    UniqueFd file(open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (file.get() < 0) {
        return errno;
    }
    const int error = writeAll(file.get(), pieces);
    const int closed = closeReporting(file);
    return error != 0 ? error : closed;
}

std::string directoryOf(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) {
        return ".";
    }
    return slash == 0 ? "/" : path.substr(0, slash);
}

// A name beside `target` that nothing has yet: ".NAME.XXXXXX" in its directory.
std::string stagingName(const std::string& target, std::mt19937_64& random) {
    const size_t slash = target.find_last_of('/');
    const std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
    const std::string prefix = target.substr(0, target.size() - base.size()) + "." + base + ".";
    static const char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    std::string name = prefix;
    for (int i = 0; i < 6; ++i) {
        name += kLetters[random() % (sizeof kLetters - 1)];
    }
    return name;
}

mode_t currentUmask() {
    const mode_t mask = umask(0);
    umask(mask);
    return mask;
}

// Whether a staging failure means that no new file can be made beside the target at all, so
// that the only way to write it is in place.
bool stagingRefused(int error) {
    return error == EACCES || error == EPERM || error == EROFS;
}

// Replaces the regular file `target` (or creates it when `old` is null) with the pieces through
// a new file in the same directory: an unnamed one where the file system makes them, else a
// named one. The new file gets the old one's permissions (and owner, where the process may set
// it), or 0666 less the umask. 0 or an errno; -1 when staging is refused, so that the caller
// writes in place.
int replaceWhole(const std::string& target, const struct stat* old,
                 std::initializer_list<std::string_view> pieces) {
    const std::string directory = directoryOf(target);
    std::random_device seed;
    std::mt19937_64 random(seed());
    std::string staged;
    UniqueFd file(open(directory.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666));
    if (file.get() < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
        // No unnamed files here: make a named one, which a failure below removes again.
        for (int attempt = 0; attempt < 100 && file.get() < 0; ++attempt) {
            staged = stagingName(target, random);
            file.reset(open(staged.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
            if (file.get() < 0 && errno != EEXIST) {
                break;
            }
        }
    }
    if (file.get() < 0) {
        return stagingRefused(errno) ? -1 : errno;
    }
    const auto discard = [&](int error) {
        if (!staged.empty()) {
            unlink(staged.c_str());
        }
        return error;
    };
    int error = writeAll(file.get(), pieces);
    if (error == 0) {
        const mode_t mode = old != nullptr ? old->st_mode & 07777 : 0666 & ~currentUmask();
        if (old != nullptr && fchown(file.get(), old->st_uid, old->st_gid) != 0) {
            // Another owner cannot be given away by an unprivileged process; the group may.
            (void)!fchown(file.get(), static_cast<uid_t>(-1), old->st_gid);
        }
        if (fchmod(file.get(), mode) != 0) {
            error = errno;
        }
    }
    if (error == 0 && staged.empty()) {
        // Give the unnamed file a name of its own beside the target, then rename it over.
        const std::string self = "/proc/self/fd/" + std::to_string(file.get());
        for (int attempt = 0; attempt < 100; ++attempt) {
            staged = stagingName(target, random);
            if (linkat(AT_FDCWD, self.c_str(), AT_FDCWD, staged.c_str(), AT_SYMLINK_FOLLOW) == 0) {
                break;
            }
            error = errno;
            staged.clear();
            if (error != EEXIST) {
                break;
            }
        }
        if (staged.empty() && error == 0) {
            error = EEXIST;
        }
    }
    if (error == 0) {
        error = closeReporting(file);
    }
    if (error == 0 && rename(staged.c_str(), target.c_str()) != 0) {
        error = errno;
    }
    return error != 0 ? discard(error) : 0;
}

}  // namespace

int writeToFile(const std::string& path, std::initializer_list<std::string_view> pieces) {
    struct stat info;
    if (stat(path.c_str(), &info) != 0) {
        if (errno != ENOENT) {
            return errno;
        }
        struct stat link;
        if (lstat(path.c_str(), &link) == 0) {
            // A dangling link: the write creates the file it points at.
            return writeInPlace(path, pieces);
        }
        const int error = replaceWhole(path, nullptr, pieces);
        return error == -1 ? writeInPlace(path, pieces) : error;
    }
    if (S_ISDIR(info.st_mode)) {
        return EISDIR;
    }
    // Devices and FIFOs cannot be replaced, and a file with other names would lose them.
    if (!S_ISREG(info.st_mode) || info.st_nlink > 1) {
        return writeInPlace(path, pieces);
    }
    // A link stays a link: the file that it leads to is replaced.
    MallocBlock<char> resolved(realpath(path.c_str(), nullptr));
    if (!resolved) {
        return errno;
    }
    const int error = replaceWhole(resolved.get(), &info, pieces);
    return error == -1 ? writeInPlace(path, pieces) : error;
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
    const bool known = sizeIsKnown(fd, info);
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

bool writeResult(const std::string& path, std::initializer_list<std::string_view> pieces) {
    const bool standardOutput = path == "-";
    const int error = standardOutput ? writeAll(STDOUT_FILENO, pieces) : writeToFile(path, pieces);
    if (error != 0) {
        fail(std::string("write error: ") + (standardOutput ? "" : path + ": ") +
             std::strerror(error));
        return false;
    }
    return true;
}

bool printLine(std::string_view line) {
    return writeResult("-", {line, "\n"});
}
