#include "UtilManager.h"

#include <fcntl.h>
#include <libgen.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <memory>

#include "OwnedHandles.h"

namespace {

using adminkit_internal::FilePtr;
using Block = adminkit_internal::MallocBlock<unsigned char>;
using Fd = adminkit_internal::UniqueFd;

// ---------------------------------------------------------------------------------------------
// readFile

// Sizes are ints, so a file holds at most INT_MAX bytes.
constexpr size_t kMaxFileSize = static_cast<size_t>(INT_MAX);
// The first block for a file whose size is not known in advance (a pipe, a file under /proc).
constexpr size_t kUnknownSizeChunk = 4096;

constexpr char kReadErrorMessage[] = "Error reading file\n";
constexpr char kNoMemoryMessage[] = "Failed to allocate memory\n";

enum class ReadResult { kOk, kNoMemory, kReadError, kTooLarge };

// Whether the size that stat() gives for the open file `fd` is what it holds. sysfs gives every
// file the size of a page, however much or little it holds.
bool sizeIsKnown(int fd, const struct stat& info) {
    if (!S_ISREG(info.st_mode) || info.st_size <= 0) {
        return false;
    }
    struct statfs fileSystem;
    return fstatfs(fd, &fileSystem) != 0 || fileSystem.f_type != SYSFS_MAGIC;
}

// Makes room in `block`, of `capacity` bytes, for one more byte after the `used` bytes and the
// zero byte that follows them; new bytes are zeroed.
bool grow(Block& block, size_t& capacity, size_t used) {
    if (used + 1 < capacity) {
        return true;
    }
    size_t wanted = capacity < kMaxFileSize / 2 ? capacity * 2 : kMaxFileSize + 1;
    auto* bigger = static_cast<unsigned char*>(std::realloc(block.get(), wanted));
    if (bigger == nullptr) {
        return false;
    }
    (void)block.release();
    block.reset(bigger);
    std::memset(bigger + capacity, 0, wanted - capacity);
    capacity = wanted;
    return true;
}

// Reads `file` to its end into `block`, which has `capacity` zeroed bytes, and stores the number
// of bytes read in `used`. The block grows as needed (a file that grew, or one whose size is not
// known in advance), but never beyond kMaxFileSize bytes and the zero byte after them.
ReadResult readToEnd(FILE* file, Block& block, size_t capacity, size_t& used) {
    used = 0;
    for (;;) {
        const size_t room = capacity - 1 - used;
        if (room > 0) {
            const size_t got = std::fread(block.get() + used, 1, room, file);
            used += got;
            if (got < room) {
                return std::ferror(file) ? ReadResult::kReadError : ReadResult::kOk;
            }
        }
        // The block is full: find out whether anything follows before making it bigger.
        const int next = std::fgetc(file);
        if (next == EOF) {
            return std::ferror(file) ? ReadResult::kReadError : ReadResult::kOk;
        }
        if (used >= kMaxFileSize) {
            return ReadResult::kTooLarge;
        }
        if (!grow(block, capacity, used)) {
            return ReadResult::kNoMemory;
        }
        block.get()[used++] = static_cast<unsigned char>(next);
    }
}

// ---------------------------------------------------------------------------------------------
// writeFile

// The path that `path` names once every symbolic link in its last component has been followed.
// A dangling link yields the missing file it points at, which the write then creates. On a loop
// or an unreadable link, `path` itself is returned and the write fails as the open would.
std::string resolveLinks(const std::string& path) {
    std::string current = path;
    for (int hops = 0; hops < 40; ++hops) {
        struct stat info;
        if (lstat(current.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) {
            return current;
        }
        std::string target(PATH_MAX, '\0');
        const ssize_t length = readlink(current.c_str(), target.data(), target.size());
        if (length <= 0 || static_cast<size_t>(length) >= target.size()) {
            return path;
        }
        target.resize(static_cast<size_t>(length));
        if (target[0] != '/') {
            const size_t slash = current.rfind('/');
            if (slash != std::string::npos) {
                target.insert(0, current, 0, slash + 1);
            }
        }
        current = target;
    }
    return path;
}

// The directory part and the last component of `path`, as dirname() and basename() give them.
std::string directoryOf(const std::string& path) {
    std::string copy = path;
    return dirname(copy.data());
}
std::string baseNameOf(const std::string& path) {
    std::string copy = path;
    return basename(copy.data());
}

bool writeAll(int fd, const char* data, size_t length) {
    while (length > 0) {
        const ssize_t written = ::write(fd, data, length);
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        data += written;
        length -= static_cast<size_t>(written);
    }
    return true;
}

// A name for a temporary file beside the target that no one else is likely to pick.
std::string temporaryName(const std::string& directory, const std::string& base) {
    static std::atomic<unsigned> counter{0};
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    uint64_t mix = static_cast<uint64_t>(now.tv_nsec) ^ (static_cast<uint64_t>(now.tv_sec) << 20) ^
                   (static_cast<uint64_t>(getpid()) << 40) ^ ++counter;
    static const char kLetters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    std::string suffix;
    for (int i = 0; i < 8; ++i) {
        mix = mix * 6364136223846793005ULL + 1442695040888963407ULL;
        suffix += kLetters[(mix >> 33) % (sizeof kLetters - 1)];
    }
    return directory + "/." + base + "." + suffix;
}

enum class Staging { kUnnamed, kNamed };
enum class Replace { kDone, kWriteFailed, kCannotStage };

// Links the unnamed file `fd` into `directory` under a fresh temporary name.
bool linkUnnamed(int fd, const std::string& directory, const std::string& base, std::string& name) {
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    for (int attempt = 0; attempt < 100; ++attempt) {
        name = temporaryName(directory, base);
        if (linkat(AT_FDCWD, self.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0) {
            return true;
        }
        if (errno != EEXIST) {
            return false;
        }
    }
    return false;
}

// Creates a new temporary file in `directory`: an unnamed one, which vanishes by itself if the
// process dies before it is linked in, or a named one where the file system has no unnamed
// files. `mode` is subject to the umask, as for any new file.
Fd createTemporary(Staging staging, const std::string& directory, const std::string& base,
                   mode_t mode, std::string& name) {
    if (staging == Staging::kUnnamed) {
        return Fd(open(directory.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, mode));
    }
    for (int attempt = 0; attempt < 100; ++attempt) {
        name = temporaryName(directory, base);
        const int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
        if (fd >= 0 || errno != EEXIST) {
            return Fd(fd);
        }
    }
    return Fd();
}

// Gives the temporary file the owner, group and permission bits of the file it replaces, as far
// as the process may; set-id bits are kept only along with the owner or group they refer to.
void copyOwnership(int fd, const struct stat& old) {
    mode_t mode = old.st_mode & 07777;
    if (fchown(fd, old.st_uid, old.st_gid) != 0) {
        mode &= ~static_cast<mode_t>(S_ISUID);
        if (fchown(fd, static_cast<uid_t>(-1), old.st_gid) != 0) {
            mode &= ~static_cast<mode_t>(S_ISGID);
        }
    }
    (void)fchmod(fd, mode);
}

void syncDirectory(const std::string& directory) {
    Fd fd(open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.valid()) {
        (void)fsync(fd.get());
    }
}

// Writes the contents into a new file beside `target` and renames it over `target`, so that
// readers see either the old contents or the new, never a part. `old` describes the file being
// replaced, or is null when there is none.
Replace replaceAtomically(Staging staging, const std::string& target, const struct stat* old,
                          const char* content, size_t length) {
    const std::string directory = directoryOf(target);
    const std::string base = baseNameOf(target);
    std::string name;
    Fd fd = createTemporary(staging, directory, base, old != nullptr ? 0600 : 0666, name);
    if (!fd.valid()) {
        return Replace::kCannotStage;
    }
    if (old != nullptr) {
        copyOwnership(fd.get(), *old);
    }
    if (!writeAll(fd.get(), content, length) || fsync(fd.get()) != 0) {
        if (staging == Staging::kNamed) {
            unlink(name.c_str());
        }
        return Replace::kWriteFailed;
    }
    if (staging == Staging::kUnnamed && !linkUnnamed(fd.get(), directory, base, name)) {
        return Replace::kCannotStage;
    }
    if (!fd.close()) {
        unlink(name.c_str());
        return Replace::kWriteFailed;
    }
    if (rename(name.c_str(), target.c_str()) != 0) {
        // A sticky directory or a file mounted over: the target stays as it was and may still
        // be written in place.
        unlink(name.c_str());
        return Replace::kCannotStage;
    }
    syncDirectory(directory);
    return Replace::kDone;
}

// Writes the contents through a plain open of `target` with `flags` added, as a write in place.
void writeInPlace(const std::string& target, int flags, const char* content, size_t length) {
    Fd fd(open(target.c_str(), O_WRONLY | O_CLOEXEC | flags, 0666));
    if (fd.valid()) {
        (void)writeAll(fd.get(), content, length);
    }
}

Replace replace(const std::string& target, const struct stat* old, const char* content,
                size_t length) {
    const Replace result = replaceAtomically(Staging::kUnnamed, target, old, content, length);
    if (result != Replace::kCannotStage) {
        return result;
    }
    return replaceAtomically(Staging::kNamed, target, old, content, length);
}

// The work of writeFile() on arguments that are present.
void writeContents(const char* content, const char* path) {
    // Create the file's directory when it is missing: one level, and the write below simply
    // fails when that was not enough.
    const std::string directory = directoryOf(path);
    struct stat info;
    if (stat(directory.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
        (void)mkdir(directory.c_str(), 0750);
    }

    const size_t length = std::strlen(content);
    const std::string target = resolveLinks(path);
    // Opening the existing file for writing asks for exactly the access a write in place needs,
    // so a file the caller may not write is never replaced.
    Fd existing(open(target.c_str(), O_WRONLY | O_CLOEXEC));
    if (!existing.valid()) {
        if (errno == ENOENT && replace(target, nullptr, content, length) == Replace::kCannotStage) {
            writeInPlace(target, O_CREAT | O_TRUNC, content, length);
        }
        return;
    }
    if (fstat(existing.get(), &info) != 0) {
        return;
    }
    if (!S_ISREG(info.st_mode)) {
        // A device or a FIFO is written through, never replaced.
        (void)writeAll(existing.get(), content, length);
        return;
    }
    // A file with other hard links is shared with them, so it is changed in place too.
    if (info.st_nlink != 1 || replace(target, &info, content, length) == Replace::kCannotStage) {
        existing.reset();
        writeInPlace(target, O_TRUNC, content, length);
    }
}

// ---------------------------------------------------------------------------------------------
// Calendar

constexpr int kFirstYear = 2019;  // quarter 1 is January to March of this year

// The quarter index of a year and a month numbered 0 to 11, held within int.
int quarterOf(long long year, int month) {
    if (year < kFirstYear) {
        return 0;
    }
    const long long quarter = (year - kFirstYear) * 4 + (month + 3) / 3;
    return quarter > INT_MAX ? INT_MAX : static_cast<int>(quarter);
}

bool parseDate(const char* text, struct tm& date) {
    if (text == nullptr) {
        return false;
    }
    date = {};
    if (strptime(text, "%Y%m%d", &date) != nullptr) {
        return true;
    }
    date = {};
    return strptime(text, "%d-%b-%Y", &date) != nullptr;
}

struct QuarterEnd {
    int year;
    int month;  // 3, 6, 9 or 12
    int day;
};

// The last day of quarter `quarter` (1 or more). (quarter - 1) / 4 cannot overflow where the
// textbook (quarter + 3) / 4 would.
QuarterEnd quarterEnd(UtilManager& util, int quarter) {
    QuarterEnd end;
    end.year = (quarter - 1) / 4 + kFirstYear;
    end.month = (quarter - 1) % 4 * 3 + 3;
    end.day = util.getNumberOfDays(end.month, end.year);
    return end;
}

std::string twoDigits(int value) {
    return (value < 10 ? "0" : "") + std::to_string(value);
}

const char kNoQuarter[] = "N/A";

}  // namespace

bool UtilManager::isFileExists(const char* path) {
    struct stat info;
    return path != nullptr && stat(path, &info) == 0;
}

int UtilManager::readFile(char* path, unsigned char** buffer) {
    if (buffer == nullptr) {
        return -1;
    }
    *buffer = nullptr;
    FilePtr file(std::fopen(path != nullptr ? path : "", "rb"));
    if (!file) {
        std::fprintf(stderr, "Failed to open file: %s\n", std::strerror(errno));
        return -1;
    }
    struct stat info;
    if (fstat(fileno(file.get()), &info) != 0) {
        std::fputs(kReadErrorMessage, stderr);
        return -1;
    }
    const bool knownSize = sizeIsKnown(fileno(file.get()), info);
    if (knownSize && static_cast<unsigned long long>(info.st_size) > kMaxFileSize) {
        std::fputs(kReadErrorMessage, stderr);
        return -1;
    }
    size_t capacity = knownSize ? static_cast<size_t>(info.st_size) + 1 : kUnknownSizeChunk;
    Block block(static_cast<unsigned char*>(std::calloc(capacity, 1)));
    if (!block) {
        std::fputs(kNoMemoryMessage, stderr);
        return -1;
    }
    size_t used = 0;
    const ReadResult result = readToEnd(file.get(), block, capacity, used);
    // A regular file that ends before its size said was cut short while it was read.
    const bool cutShort = knownSize && used < static_cast<size_t>(info.st_size);
    switch (result) {
        case ReadResult::kNoMemory:
            std::fputs(kNoMemoryMessage, stderr);
            return -1;
        case ReadResult::kTooLarge:
            std::fputs(kReadErrorMessage, stderr);
            return -1;
        case ReadResult::kReadError:
        case ReadResult::kOk:
            block.get()[used] = 0;
            if (result == ReadResult::kReadError || cutShort) {
                // The caller owns what was read so far.
                std::fputs(kReadErrorMessage, stderr);
                *buffer = block.release();
                return -1;
            }
            break;
    }
    if (used + 1 < capacity) {
        // Hand back no more than the contents and their zero byte.
        if (auto* fitted = static_cast<unsigned char*>(std::realloc(block.get(), used + 1))) {
            (void)block.release();
            block.reset(fitted);
        }
    }
    *buffer = block.release();
    return static_cast<int>(used);
}

void UtilManager::writeFile(const char* content, const char* path) {
    if (content == nullptr || path == nullptr || *path == '\0') {
        return;
    }
    try {
        writeContents(content, path);
    } catch (const std::exception&) {
        // Memory ran out for a copy of the path: the file keeps its old contents and no
        // temporary file is left behind.
    }
}

std::string UtilManager::toUpperCase(std::string text) {
    for (char& byte : text) {
        byte = static_cast<char>(std::toupper(static_cast<unsigned char>(byte)));
    }
    return text;
}

bool UtilManager::isValidStr(const char* text) {
    struct tm date;
    return parseDate(text, date);
}

int UtilManager::convertDateToQuarter(const char* text) {
    struct tm date;
    if (!parseDate(text, date)) {
        return -1;
    }
    return quarterOf(static_cast<long long>(date.tm_year) + 1900, date.tm_mon);
}

int UtilManager::CalCurrentSmaQuarter() {
    const time_t now = std::time(nullptr);
    struct tm local;
    // Unlike localtime(), localtime_r() need not read TZ again; tzset() makes it follow a zone
    // set at run time.
    tzset();
    if (localtime_r(&now, &local) == nullptr) {
        return -1;
    }
    return quarterOf(static_cast<long long>(local.tm_year) + 1900, local.tm_mon);
}

std::string UtilManager::getLastDateOfQuarterUnformatted(int quarter) {
    if (quarter <= 0) {
        return kNoQuarter;
    }
    const QuarterEnd end = quarterEnd(*this, quarter);
    return std::to_string(end.year) + twoDigits(end.month) + twoDigits(end.day);
}

std::string UtilManager::getLastDateOfQuarter(int quarter) {
    if (quarter <= 0) {
        return kNoQuarter;
    }
    const QuarterEnd end = quarterEnd(*this, quarter);
    return std::to_string(end.year) + "/" + std::to_string(end.month) + "/" +
           std::to_string(end.day);
}

std::string UtilManager::getLastDateOfQuarterformatted(int quarter) {
    if (quarter <= 0) {
        return kNoQuarter;
    }
    const QuarterEnd end = quarterEnd(*this, quarter);
    struct tm date = {};
    date.tm_year = end.year - 1900;
    date.tm_mon = end.month - 1;
    date.tm_mday = end.day;
    // Room for a nine-digit year: "31-DEC-" and the largest year a quarter index can reach.
    char text[32];
    const size_t length = std::strftime(text, sizeof text, "%d-%b-%Y", &date);
    return toUpperCase(std::string(text, length));
}

int UtilManager::getNumberOfDays(int month, int year) {
    switch (month) {
        case 1:
        case 3:
        case 5:
        case 7:
        case 8:
        case 10:
        case 12:
            return 31;
        case 2:
            return (year % 400 == 0 || (year % 4 == 0 && year % 100 != 0)) ? 29 : 28;
        default:
            return 30;
    }
}
