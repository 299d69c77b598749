#include "CommandSupport.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <iostream>
#include <random>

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

// Writes `piece` whole to `fd`; 0, or the errno of the write that failed.
int writeAll(int fd, std::string_view piece) {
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
    return 0;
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

// Whether a staging failure means that no new file can ever be made beside the target, so that
// the only way to write it is in place.
bool stagingRefused(int error) {
    return error == EACCES || error == EPERM || error == EROFS;
}

}  // namespace

ResultWriter::ResultWriter(const std::string& path) {
    if (path == "-") {
        fd_ = STDOUT_FILENO;
        mode_ = Mode::kStandardOutput;
        return;
    }
    struct stat info;
    if (stat(path.c_str(), &info) != 0) {
        struct stat link;
        if (errno != ENOENT) {
            error_ = errno;
        } else if (lstat(path.c_str(), &link) == 0 || !stage(path, nullptr)) {
            // A dangling link (the write creates the file that it points at), or a directory
            // where no new file can be made.
            openInPlace(path);
        }
        return;
    }
    if (S_ISDIR(info.st_mode)) {
        error_ = EISDIR;
        return;
    }
    // Devices and FIFOs cannot be replaced, and a file with other names would lose them.
    if (!S_ISREG(info.st_mode) || info.st_nlink > 1) {
        openInPlace(path);
        return;
    }
    // A link stays a link: the file that it leads to is replaced.
    MallocBlock<char> resolved(realpath(path.c_str(), nullptr));
    if (!resolved) {
        error_ = errno;
    } else if (!stage(resolved.get(), &info)) {
        openInPlace(path);
    }
}

ResultWriter::~ResultWriter() {
    if (mode_ != Mode::kStandardOutput && fd_ >= 0) {
        close(fd_);
    }
    if (!staged_.empty()) {
        unlink(staged_.c_str());
    }
}

void ResultWriter::openInPlace(const std::string& path) {
    fd_ = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd_ < 0) {
        error_ = errno;
    }
    mode_ = Mode::kInPlace;
}

bool ResultWriter::stage(const std::string& target, const struct stat* old) {
    target_ = target;
    mode_ = Mode::kStaged;
    hasOld_ = old != nullptr;
    if (hasOld_) {
        old_ = *old;
    }
    fd_ = open(directoryOf(target).c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
    if (fd_ < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
        // No unnamed files here: a named one, which the destructor removes unless it is renamed.
        std::random_device seed;
        std::mt19937_64 random(seed());
        for (int attempt = 0; attempt < 100 && fd_ < 0; ++attempt) {
            staged_ = stagingName(target, random);
            fd_ = open(staged_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
            if (fd_ < 0) {
                const int error = errno;
                staged_.clear();
                errno = error;
                if (error != EEXIST) {
                    break;
                }
            }
        }
    }
    if (fd_ >= 0) {
        return true;
    }
    if (stagingRefused(errno)) {
        return false;
    }
    error_ = errno;
    return true;
}

void ResultWriter::write(std::string_view piece) {
    if (error_ == 0) {
        error_ = writeAll(fd_, piece);
    }
}

int ResultWriter::finish() {
    if (error_ != 0 || mode_ == Mode::kStandardOutput) {
        return error_;
    }
    if (mode_ == Mode::kStaged) {
        const mode_t mode = hasOld_ ? old_.st_mode & 07777 : 0666 & ~currentUmask();
        if (hasOld_ && fchown(fd_, old_.st_uid, old_.st_gid) != 0) {
            // Another owner cannot be given away by an unprivileged process; the group may.
            (void)!fchown(fd_, static_cast<uid_t>(-1), old_.st_gid);
        }
        if (fchmod(fd_, mode) != 0) {
            return error_ = errno;
        }
        if (staged_.empty()) {
            // Give the unnamed file a name of its own beside the target, to rename it over.
            std::random_device seed;
            std::mt19937_64 random(seed());
            const std::string self = "/proc/self/fd/" + std::to_string(fd_);
            for (int attempt = 0; attempt < 100 && staged_.empty(); ++attempt) {
                const std::string name = stagingName(target_, random);
                if (linkat(AT_FDCWD, self.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) ==
                    0) {
                    staged_ = name;
                } else if (errno != EEXIST) {
                    return error_ = errno;
                }
            }
            if (staged_.empty()) {
                return error_ = EEXIST;
            }
        }
    }
    const int fd = fd_;
    fd_ = -1;
    if (close(fd) != 0) {
        return error_ = errno;
    }
    if (mode_ == Mode::kStaged) {
        if (rename(staged_.c_str(), target_.c_str()) != 0) {
            return error_ = errno;
        }
        staged_.clear();
    }
    return 0;
}

int writeToFile(const std::string& path, std::initializer_list<std::string_view> pieces) {
    ResultWriter writer(path);
    for (std::string_view piece : pieces) {
        writer.write(piece);
    }
    return writer.finish();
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
