#include "FileReplacement.h"

#include <fcntl.h>
#include <libgen.h>
#include <linux/fs.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <string>
#include <vector>

#include "KernelFileSystems.h"

namespace adminkit_internal {
namespace {

using Block = MallocBlock<unsigned char>;

// ---------------------------------------------------------------------------------------------
// Reading

// Sizes are ints, so a file holds at most INT_MAX bytes.
constexpr size_t kMaxFileSize = static_cast<size_t>(INT_MAX);
// The first block for a file whose size is not known in advance (a pipe, a file under /proc).
constexpr size_t kUnknownSizeChunk = 4096;

enum class StreamResult { kOk, kNoMemory, kReadError, kTooLarge };

// Makes room in `block`, of `capacity` bytes, for one more byte after the `used` bytes and the
// zero byte that follows them, without going past `limit` bytes and that zero byte; new bytes are
// zeroed.
bool grow(Block& block, size_t& capacity, size_t used, size_t limit) {
    if (used + 1 < capacity) {
        return true;
    }
    const size_t wanted = capacity < (limit + 1) / 2 ? capacity * 2 : limit + 1;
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

// Reads what is left of `fd` into `block`, which has `capacity` zeroed bytes, and stores the
// number of bytes read in `used` (and the errno of a failed read in `error`). The block grows as
// needed (a file that grew, or one whose size is not known in advance), but never beyond `limit`
// bytes and the zero byte after them: one byte more is kTooLarge.
StreamResult readToEnd(int fd, Block& block, size_t capacity, size_t limit, size_t& used,
                       int& error) {
    used = 0;
    for (;;) {
        if (used + 1 == capacity) {
            // The block is full: find out whether anything follows before making it bigger.
            unsigned char next = 0;
            const ssize_t got = TEMP_FAILURE_RETRY(::read(fd, &next, 1));
            if (got <= 0) {
                error = got < 0 ? errno : 0;
                return got < 0 ? StreamResult::kReadError : StreamResult::kOk;
            }
            if (used >= limit) {
                return StreamResult::kTooLarge;
            }
            if (!grow(block, capacity, used, limit)) {
                return StreamResult::kNoMemory;
            }
            block.get()[used++] = next;
            continue;
        }
        const ssize_t got = TEMP_FAILURE_RETRY(::read(fd, block.get() + used, capacity - 1 - used));
        if (got <= 0) {
            error = got < 0 ? errno : 0;
            return got < 0 ? StreamResult::kReadError : StreamResult::kOk;
        }
        used += static_cast<size_t>(got);
    }
}

// ---------------------------------------------------------------------------------------------
// Writing

// The slices in which a temporary file is copied.
constexpr size_t kCopySlice = size_t{256} << 10;

// The kernel follows at most this many symbolic links in one lookup.
constexpr int kMaxLinks = 40;

// The directory part and the last component of `path`, as dirname() and basename() give them.
std::string directoryOf(const std::string& path) {
    std::string copy = path;
    return dirname(copy.data());
}
std::string baseNameOf(const std::string& path) {
    std::string copy = path;
    return basename(copy.data());
}

// Whether the symbolic link `link`, which reads `target`, is one of the kernel's links to an open
// file (/proc/PID/fd/N and the like): one on /proc that names no path of /proc's own. Opening
// such a link reaches the file behind it even where its text names no file, or another one
// ("PATH (deleted)", a file since replaced).
bool isDescriptorLink(const std::string& link, const std::string& target) {
    if (target[0] != '/' && target.find(':') == std::string::npos) {
        return false;  // /proc/self, /proc/mounts: plain links within /proc
    }
    const UniqueFd fd(open(link.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    return fd.valid() && onProcFileSystem(fd.get());
}

// Whether the descriptor behind the link `link` (.../fd/N) was opened for appending, as the
// fdinfo entry beside it tells.
bool descriptorAppends(const std::string& link) {
    const std::string number = baseNameOf(link);
    if (number.empty() || number.find_first_not_of("0123456789") != std::string::npos) {
        return false;
    }
    const UniqueFd fdDirectory(open(directoryOf(link).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    const UniqueFd info(
        fdDirectory.valid()
            ? openat(fdDirectory.get(), ("../fdinfo/" + number).c_str(), O_RDONLY | O_CLOEXEC)
            : -1);
    char text[4096];
    const ssize_t got = info.valid() ? read(info.get(), text, sizeof text - 1) : -1;
    if (got <= 0) {
        return false;
    }
    text[got] = '\0';
    const char* flags = std::strstr(text, "flags:");
    return flags != nullptr && (std::strtoul(flags + 6, nullptr, 8) & O_APPEND) != 0;
}

// Where a path leads once every symbolic link in its last component has been followed.
struct LinkTarget {
    // The file the links lead to; for a dangling link the missing file it points at, which the
    // write then creates.
    std::string path;
    // The path reaches an open file through a descriptor's link: the file behind it is written,
    // whatever its name now, and is never replaced.
    bool throughDescriptor = false;
    // That descriptor was opened for appending, and the new contents go after the old.
    bool append = false;
};

// Follows the links of `path`. Fails on a link that cannot be read or a chain longer than the
// kernel follows, with errno set.
bool resolveLinks(const std::string& path, LinkTarget& resolved) {
    std::string current = path;
    for (int hops = 0;; ++hops) {
        struct stat info;
        if (lstat(current.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) {
            resolved.path = current;
            return true;
        }
        if (hops == kMaxLinks) {
            errno = ELOOP;
            return false;
        }
        std::string target(PATH_MAX, '\0');
        const ssize_t length = readlink(current.c_str(), target.data(), target.size());
        if (length < 0) {
            return false;
        }
        if (length == 0 || static_cast<size_t>(length) >= target.size()) {
            errno = ENAMETOOLONG;
            return false;
        }
        target.resize(static_cast<size_t>(length));
        if (isDescriptorLink(current, target)) {
            resolved.path = current;
            resolved.throughDescriptor = true;
            resolved.append = descriptorAppends(current);
            return true;
        }
        if (target[0] != '/') {
            const size_t slash = current.rfind('/');
            if (slash != std::string::npos) {
                target.insert(0, current, 0, slash + 1);
            }
        }
        current = target;
    }
}

// The most that a file of this process may grow to (RLIMIT_FSIZE), or ContentSink::kNoLimit. A
// write past it would raise SIGXFSZ, which ends the process unless it is handled.
uint64_t fileSizeLimit() {
    struct rlimit limit;
    if (getrlimit(RLIMIT_FSIZE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
        return ContentSink::kNoLimit;
    }
    return static_cast<uint64_t>(limit.rlim_cur);
}

// Runs `write` into the open file `fd`, of which no more than `limit` bytes may be written: 0,
// or the errno of what failed.
int produceInto(int fd, const ContentWriter& write, uint64_t limit) {
    ContentSink sink(fd, limit);
    write(sink);
    return sink.error();
}

// What comes after a step of the replacement.
enum class Next {
    kDone,      // the new contents are in place
    kInPlace,   // no new file can be made or renamed here: write through the old inode
    kFailed,    // give up and leave the old file as it is
    kTryNamed,  // the file system cannot give the unnamed file a name: stage a named one
};

// Errors that say no new file may ever be made in the directory, whatever the resources.
bool refusesNewFiles(int error) {
    return error == EACCES || error == EPERM || error == EROFS;
}

// Errors of a rename that the directory's rules refuse: another user's file in a sticky
// directory, a target that is a mount point or is mounted from elsewhere.
bool refusesRename(int error) {
    return error == EACCES || error == EPERM || error == EBUSY || error == EXDEV;
}

// Errors of an O_TMPFILE open on a file system that has no unnamed files (EISDIR from kernels
// that predate them).
bool lacksUnnamedFiles(int error) {
    return error == EOPNOTSUPP || error == EISDIR || error == EINVAL;
}

// What follows a failure to make a file; its errno goes to `failure` when that is the end.
Next afterCreationError(int error, int& failure) {
    if (refusesNewFiles(error)) {
        return Next::kInPlace;
    }
    failure = error;
    return Next::kFailed;
}

// A name for a temporary file beside the target that no one else is likely to pick: "." + the
// target's name (shortened so that the whole fits in a name) + "." + eight letters and digits.
std::string temporaryName(const std::string& base) {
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
    constexpr size_t kRoom = NAME_MAX - 10;  // the two dots and the suffix
    return "." + base.substr(0, kRoom) + "." + suffix;
}

constexpr int kNameAttempts = 100;

// Holds off every signal that can be held off, on this thread, while it lives: a handled or
// terminating signal then lands before or after the calls it guards, never between them.
class SignalsHeld {
  public:
    SignalsHeld() {
        sigset_t all;
        sigfillset(&all);
        // A fault cannot wait: held off, it ends the process at once (and a handler of the
        // caller's own, such as one for a mapped input cut short, would never run).
        for (const int fault : {SIGBUS, SIGSEGV, SIGFPE, SIGILL, SIGTRAP, SIGSYS}) {
            sigdelset(&all, fault);
        }
        held_ = pthread_sigmask(SIG_BLOCK, &all, &saved_) == 0;
    }
    ~SignalsHeld() {
        if (held_) {
            pthread_sigmask(SIG_SETMASK, &saved_, nullptr);
        }
    }
    SignalsHeld(const SignalsHeld&) = delete;
    SignalsHeld& operator=(const SignalsHeld&) = delete;

  private:
    sigset_t saved_;
    bool held_;
};

// Whether the directory `dirFd` is still the one at the path `directory`, and not one that has
// been renamed away (a file put into it would not be at the path the caller named).
bool stillAt(int dirFd, const std::string& directory) {
    struct stat opened;
    struct stat named;
    return fstat(dirFd, &opened) == 0 && stat(directory.c_str(), &named) == 0 &&
           opened.st_dev == named.st_dev && opened.st_ino == named.st_ino;
}

// The new contents on their way into the directory `dirFd`, opened from the path `directory`:
// an unnamed file where the file system has them, or a file under a temporary name, which is
// removed again unless it was renamed into place.
class StagedFile {
  public:
    StagedFile(int dirFd, const std::string& directory) : dirFd_(dirFd), directory_(directory) {}
    ~StagedFile() { (void)discard(); }
    StagedFile(const StagedFile&) = delete;
    StagedFile& operator=(const StagedFile&) = delete;

    int fd() const { return fd_.get(); }

    // Opens the file with `mode` (less the umask, as for any new file); `base` is the name of
    // the target, from which a temporary name is made. The errno of a failure goes to `failure`.
    Next create(bool unnamed, const std::string& base, mode_t mode, int& failure) {
        if (unnamed) {
            fd_.reset(openat(dirFd_, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, mode));
            if (fd_.valid()) {
                return Next::kDone;
            }
            if (!lacksUnnamedFiles(errno)) {
                return afterCreationError(errno, failure);
            }
        }
        for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
            std::string name = temporaryName(base);
            fd_.reset(openat(dirFd_, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
            if (fd_.valid()) {
                name_ = std::move(name);
                return Next::kDone;
            }
            if (errno != EEXIST) {
                return afterCreationError(errno, failure);
            }
        }
        failure = EEXIST;
        return Next::kFailed;
    }

    // Gives the unnamed file the name `name`; the error of the link, or 0.
    int link(const std::string& name) {
        if (linkat(fd_.get(), "", dirFd_, name.c_str(), AT_EMPTY_PATH) == 0) {
            return 0;
        }
        if (errno != ENOENT) {
            return errno;
        }
        // Before Linux 6.10, linking a descriptor needs a privilege that its /proc entry does not.
        const std::string self = "/proc/self/fd/" + std::to_string(fd_.get());
        if (linkat(AT_FDCWD, self.c_str(), dirFd_, name.c_str(), AT_SYMLINK_FOLLOW) == 0) {
            return 0;
        }
        return errno;
    }

    // Moves the staged file over `base`, whether or not a file of that name exists. With
    // `createOnly`, an unnamed file is linked as `base` directly where that name is free. The
    // errno of a failure goes to `failure`.
    Next moveTo(const std::string& base, bool createOnly, int& failure) {
        const SignalsHeld held;
        if (!stillAt(dirFd_, directory_)) {
            failure = ESTALE;
            return Next::kFailed;
        }
        if (name_.empty()) {
            int error = createOnly ? link(base) : EEXIST;
            if (error == 0) {
                return Next::kDone;
            }
            for (int attempt = 0; error == EEXIST && attempt < kNameAttempts; ++attempt) {
                std::string name = temporaryName(base);
                error = link(name);
                if (error == 0) {
                    name_ = std::move(name);
                }
            }
            if (error == ENOENT) {
                return Next::kTryNamed;  // neither way of linking a descriptor is open to us
            }
            if (error != 0) {
                return afterCreationError(error, failure);
            }
        }
        if (renameat(dirFd_, name_.c_str(), dirFd_, base.c_str()) != 0) {
            const int error = errno;
            const int left = discard();
            if (left != 0) {
                failure = left;
                return Next::kFailed;
            }
            if (refusesRename(error)) {
                return Next::kInPlace;
            }
            failure = error;
            return Next::kFailed;
        }
        name_.clear();
        return Next::kDone;
    }

    // Removes the temporary name, if there is one: 0, or the errno of an unlink that the
    // directory refused (made append-only or immutable meanwhile), in which case the file is
    // left there emptied, and the failure must be reported.
    int discard() {
        if (name_.empty()) {
            return 0;
        }
        int error = 0;
        if (unlinkat(dirFd_, name_.c_str(), 0) != 0 && errno != ENOENT) {
            error = errno;
            (void)ftruncate(fd_.get(), 0);
        }
        name_.clear();
        return error;
    }

  private:
    int dirFd_;
    std::string directory_;
    UniqueFd fd_;
    std::string name_;  // the temporary name while it exists, empty otherwise
};

// Gives the staged file `fd` the owner, group and permission bits of the file it replaces, as
// far as the process may; set-id bits are kept only along with the owner or group they refer to.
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

// Errors that are a lack of resources rather than an attribute that cannot be carried over.
bool lacksResources(int error) {
    return error == ENOMEM || error == ENOSPC || error == EDQUOT || error == EIO;
}

// The list that flistxattr() or the value that fgetxattr() gives, which may change size between
// asking for its size and reading it.
template <typename Read>
bool readAttribute(std::vector<char>& into, Read read) {
    for (int attempt = 0; attempt < 10; ++attempt) {
        const ssize_t size = read(nullptr, 0);
        if (size < 0) {
            return false;
        }
        into.resize(static_cast<size_t>(size));
        const ssize_t got = read(into.data(), into.size());
        if (got >= 0) {
            into.resize(static_cast<size_t>(got));
            return true;
        }
        if (errno != ERANGE) {
            return false;
        }
    }
    errno = ERANGE;
    return false;
}

constexpr char kAccessAcl[] = "system.posix_acl_access";

// Carries every extended attribute of the file `from` over to the staged file `to`: POSIX ACLs,
// security labels and file capabilities are kept this way. An access ACL that `to` inherited from
// its directory but `from` does not have is removed, so that it grants no one more than before.
// The errno of a failure goes to `failure`.
Next copyAttributes(int from, int to, int& failure) {
    // A lack of resources ends the replacement; any other error keeps the attribute by writing
    // the file in place.
    const auto afterError = [&failure](int error) {
        if (!lacksResources(error)) {
            return Next::kInPlace;
        }
        failure = error;
        return Next::kFailed;
    };
    std::vector<char> names;
    if (!readAttribute(names,
                       [&](char* list, size_t size) { return flistxattr(from, list, size); })) {
        if (errno == ENOTSUP) {
            return Next::kDone;  // the file system keeps no attributes
        }
        return afterError(errno);
    }
    bool hasAccessAcl = false;
    std::vector<char> value;
    for (size_t at = 0; at < names.size(); at += std::strlen(names.data() + at) + 1) {
        const char* name = names.data() + at;
        if (!readAttribute(value, [&](char* data, size_t size) {
                return fgetxattr(from, name, data, size);
            })) {
            if (errno == ENODATA) {
                continue;  // removed meanwhile
            }
            return afterError(errno);
        }
        if (fsetxattr(to, name, value.data(), value.size(), 0) != 0) {
            return afterError(errno);
        }
        hasAccessAcl = hasAccessAcl || std::strcmp(name, kAccessAcl) == 0;
    }
    if (!hasAccessAcl && fremovexattr(to, kAccessAcl) != 0 && errno != ENODATA &&
        errno != ENOTSUP) {
        return afterError(errno);
    }
    return Next::kDone;
}

void syncDirectory(int dirFd) {
    (void)fsync(dirFd);
}

// Writes the contents through the open file `fd` and closes it: a failed close is the last news
// of a failed write.
WriteResult writeThrough(UniqueFd& fd, const ContentWriter& write) {
    int error = produceInto(fd.get(), write, ContentSink::kNoLimit);
    if (!fd.close() && error == 0) {
        error = errno;
    }
    if (error != 0) {
        return {WriteStatus::kFailed, error};
    }
    return {WriteStatus::kWrittenInPlace, 0};
}

off_t asOffset(uint64_t value) {
    return static_cast<off_t>(value);
}

// Errors of fallocate() on a file system that cannot reserve room for a file.
bool cannotReserve(int error) {
    return error == EOPNOTSUPP || error == ENOSYS;
}

// Makes sure that bytes `start` to `end` of the regular file `fd`, which holds `oldSize` bytes,
// will fit before any old byte is overwritten: 0, or the errno of the failure. The room is
// reserved without changing the file's size. Where the file system cannot reserve room, the new
// bytes past the old end are written first instead (a write at the end, `append`, is nothing
// else) and flushed, so that a lack of room shows there. Either way, a failure is undone by
// cutting the file back to `oldSize`.
int reserve(int fd, uint64_t start, uint64_t end, uint64_t oldSize, bool append,
            const ContentWriter& write) {
    if (end == start ||
        fallocate(fd, FALLOC_FL_KEEP_SIZE, asOffset(start), asOffset(end - start)) == 0) {
        return 0;
    }
    if (!cannotReserve(errno)) {
        return errno;
    }
    if (append || end <= oldSize) {
        return 0;
    }
    if (lseek(fd, asOffset(oldSize), SEEK_SET) < 0) {
        return errno;
    }
    ContentSink tail(fd, ContentSink::kNoLimit, oldSize);
    write(tail);
    if (tail.error() != 0) {
        return tail.error();
    }
    return fdatasync(fd) == 0 ? 0 : errno;
}

// Runs `write` once into an unnamed temporary file, so that a file written in place is then
// written from that copy and never from a writer that may fail or give other bytes on a later
// run: $TMPDIR, /tmp, else the directory `directory` of the file, whichever first holds the
// whole of the contents (a full one is passed over). 0 and the file in `held`, with the length
// in `length`; else the errno of what failed (the writer's own failure, or why no file could
// hold them).
int holdContents(const std::string& directory, const ContentWriter& write, UniqueFd& held,
                 uint64_t& length) {
    std::vector<std::string> places = temporaryDirectories();
    places.push_back(directory);
    int error = 0;
    for (const std::string& place : places) {
        UniqueFd fd(open(place.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
        if (!fd.valid()) {
            error = error != 0 ? error : errno;
            continue;
        }
        ContentSink sink(fd.get(), fileSizeLimit());
        write(sink);
        if (sink.error() == 0) {
            held = std::move(fd);
            length = sink.length();
            return 0;
        }
        error = sink.error();
        if (error != ENOSPC && error != EDQUOT) {
            return error;
        }
    }
    return error != 0 ? error : ENOENT;
}

// Writes the contents through `fd`, the regular file that `path` names, over its old contents
// (or after them, when `append`), so that a failure leaves the old contents: the contents are
// measured first (or, where they may change from one run to the next, made whole in a copy that
// the file is then written from), refused when they pass the file-size limit, and written only
// once room for them is sure; the file is cut to its new length at the end. Catchable signals
// are held off from the first byte written to the last, so that they end the process only
// before or after.
WriteResult writeRegularInPlace(const char* path, UniqueFd& fd, bool append,
                                const ContentWriter& produce, Contents contents) {
    UniqueFd copy;
    uint64_t length = 0;
    if (contents == Contents::kMayChange) {
        const int error = holdContents(directoryOf(path), produce, copy, length);
        if (error != 0) {
            return {WriteStatus::kFailed, error};
        }
    } else {
        ContentSink measure(-1);
        produce(measure);
        if (measure.error() != 0) {
            return {WriteStatus::kFailed, measure.error()};
        }
        length = measure.length();
    }
    const ContentWriter fromCopy = [&copy](ContentSink& sink) { copyFileInto(copy.get(), sink); };
    const ContentWriter& write = copy.valid() ? fromCopy : produce;

    const SignalsHeld held;
    struct stat info;
    struct stat named;
    if (fstat(fd.get(), &info) != 0) {
        return {WriteStatus::kFailed, errno};
    }
    // The path must still lead to the file: not where its directory has been renamed away and
    // another file has taken the name.
    if (stat(path, &named) != 0 || named.st_dev != info.st_dev || named.st_ino != info.st_ino) {
        return {WriteStatus::kFailed, ESTALE};
    }
    const uint64_t oldSize = static_cast<uint64_t>(info.st_size);
    const uint64_t start = append ? oldSize : 0;
    const uint64_t limit = std::min(fileSizeLimit(), static_cast<uint64_t>(INT64_MAX));
    if (start > limit || length > limit - start) {
        return {WriteStatus::kFailed, EFBIG};
    }
    const uint64_t end = start + length;

    int error = reserve(fd.get(), start, end, oldSize, append, write);
    bool overwritten = false;  // whether old bytes may have been overwritten
    if (error == 0 && !append && lseek(fd.get(), 0, SEEK_SET) != 0) {
        error = errno;
    }
    if (error == 0) {
        overwritten = !append;
        error = produceInto(fd.get(), write, ContentSink::kNoLimit);
    }
    if (error == 0 && !append && ftruncate(fd.get(), asOffset(end)) != 0) {
        error = errno;
    }
    if (error == 0 && fdatasync(fd.get()) != 0) {
        error = errno;
    }
    if (error != 0 && !overwritten) {
        // Gives back any room reserved past the old end, and drops new bytes written there.
        (void)ftruncate(fd.get(), asOffset(oldSize));
    }
    if (!fd.close() && error == 0) {
        error = errno;
    }
    if (error != 0) {
        return {WriteStatus::kFailed, error};
    }
    return {WriteStatus::kWrittenInPlace, 0};
}

// Writes the contents in place through `fd`, the file that `path` names, opened for writing (for
// appending, with `append`). A device or a FIFO takes them as they come, with no signal held
// off (a write to it may wait for ever); a kernel file gets them through an open that truncates
// it, as its interface expects; a regular file as writeRegularInPlace() writes one.
WriteResult writeInPlace(const char* path, UniqueFd& fd, bool append, const ContentWriter& write,
                         Contents contents) {
    struct stat info;
    if (fstat(fd.get(), &info) != 0) {
        return {WriteStatus::kFailed, errno};
    }
    if (!S_ISREG(info.st_mode)) {
        return writeThrough(fd, write);
    }
    if (onKernelFileSystem(fd.get())) {
        fd.reset(open(path, O_WRONLY | O_CLOEXEC | O_NOCTTY | O_TRUNC));
        if (!fd.valid()) {
            return {WriteStatus::kFailed, errno};
        }
        return writeThrough(fd, write);
    }
    return writeRegularInPlace(path, fd, append, write, contents);
}

// Whether a file renamed over `base` in the directory `dirFd` is refused whatever the resources,
// so that staging one would only leave something to undo: `base` is a mount point (a file
// mounted over, as containers mount /etc/hosts), or the directory is append-only or immutable.
// `file` is the status of the file at `base`.
bool renameRefused(int dirFd, const std::string& base, const struct stat& file) {
    struct statx entry;
    if (statx(dirFd, base.c_str(), AT_SYMLINK_NOFOLLOW, STATX_INO, &entry) == 0 &&
        (entry.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0) {
        if ((entry.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0) {
            return true;
        }
    } else {
        // Kernels before 5.8 do not say; a file on another device than its directory is
        // mounted there.
        struct stat directory;
        if (fstat(dirFd, &directory) == 0 && directory.st_dev != file.st_dev) {
            return true;
        }
    }
    constexpr uint64_t kFlags = STATX_ATTR_APPEND | STATX_ATTR_IMMUTABLE;
    if (statx(dirFd, "", AT_EMPTY_PATH, STATX_INO, &entry) == 0 &&
        (entry.stx_attributes_mask & kFlags) == kFlags) {
        return (entry.stx_attributes & kFlags) != 0;
    }
    int flags = 0;
    return ioctl(dirFd, FS_IOC_GETFLAGS, &flags) == 0 &&
           (flags & (FS_APPEND_FL | FS_IMMUTABLE_FL)) != 0;
}

// One attempt at putting the contents into the directory `dirFd`, opened from the path
// `directory`, under `base`, staged in an unnamed file or a named one. `old` is the open file
// being replaced and `oldInfo` its status, or -1 and null when there is none. The errno of a
// failure goes to `failure`.
Next stageAndMove(bool unnamed, int dirFd, const std::string& directory, const std::string& base,
                  int old, const struct stat* oldInfo, const ContentWriter& write, int& failure) {
    StagedFile staged(dirFd, directory);
    Next next = staged.create(unnamed, base, oldInfo != nullptr ? 0600 : 0666, failure);
    if (next != Next::kDone) {
        return next;
    }
    const auto stage = [&]() {
        if (oldInfo != nullptr) {
            copyOwnership(staged.fd(), *oldInfo);
        }
        failure = produceInto(staged.fd(), write, fileSizeLimit());
        if (failure != 0) {
            return Next::kFailed;
        }
        if (oldInfo != nullptr) {
            const Next copied = copyAttributes(old, staged.fd(), failure);
            if (copied != Next::kDone) {
                return copied;
            }
        }
        if (fsync(staged.fd()) != 0) {
            failure = errno;
            return Next::kFailed;
        }
        return staged.moveTo(base, oldInfo == nullptr, failure);
    };
    next = stage();
    if (next == Next::kDone) {
        syncDirectory(dirFd);
        return next;
    }
    // A name that cannot be removed is never left behind unreported.
    const int left = staged.discard();
    if (left != 0) {
        failure = left;
        return Next::kFailed;
    }
    return next;
}

// The work of replaceContents(), which may throw std::bad_alloc.
WriteResult replace(const char* path, const ContentWriter& write, Contents contents) {
    LinkTarget target;
    if (!resolveLinks(path, target)) {
        return {WriteStatus::kFailed, errno};
    }
    // The kernel's own lookup decides how far links are followed and whether the caller may
    // write the file: opening it for writing asks for exactly the access a write in place needs,
    // so a file the caller may not write is never replaced.
    UniqueFd existing(open(path, O_WRONLY | O_CLOEXEC | O_NOCTTY | (target.append ? O_APPEND : 0)));
    const bool creating = !existing.valid();
    if (creating && errno != ENOENT) {
        return {WriteStatus::kFailed, errno};
    }
    struct stat info;
    if (!creating) {
        if (fstat(existing.get(), &info) != 0) {
            return {WriteStatus::kFailed, errno};
        }
        // A device or a FIFO is written through, never replaced, and so is the file behind a
        // descriptor. A file with other hard links is shared with them, so it is changed in
        // place too. A count of 0 means another writer has just put its file in this one's
        // place: that one is replaced in turn.
        if (!S_ISREG(info.st_mode) || target.throughDescriptor || info.st_nlink > 1 ||
            onKernelFileSystem(existing.get())) {
            return writeInPlace(path, existing, target.append, write, contents);
        }
    }

    const std::string directory = directoryOf(target.path);
    const std::string base = baseNameOf(target.path);
    UniqueFd dirFd(open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dirFd.valid() && errno == EACCES) {
        // Enough to make files in, though not to flush the directory.
        dirFd.reset(open(directory.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    }
    if (!dirFd.valid()) {
        return {WriteStatus::kFailed, errno};
    }
    if (!creating && renameRefused(dirFd.get(), base, info)) {
        return writeInPlace(path, existing, false, write, contents);
    }

    const struct stat* oldInfo = creating ? nullptr : &info;
    int failure = 0;
    Next next =
        stageAndMove(true, dirFd.get(), directory, base, existing.get(), oldInfo, write, failure);
    if (next == Next::kTryNamed) {
        next = stageAndMove(false, dirFd.get(), directory, base, existing.get(), oldInfo, write,
                            failure);
    }
    switch (next) {
        case Next::kDone:
            return {WriteStatus::kReplaced, 0};
        case Next::kInPlace:
            if (creating) {
                existing.reset(open(path, O_WRONLY | O_CREAT | O_CLOEXEC | O_NOCTTY, 0666));
                if (!existing.valid()) {
                    return {WriteStatus::kFailed, errno};
                }
            }
            return writeInPlace(path, existing, false, write, contents);
        case Next::kFailed:
            break;
        case Next::kTryNamed:
            failure = ENOENT;  // no way is left to give a staged file a name
            break;
    }
    return {WriteStatus::kFailed, failure != 0 ? failure : EIO};
}

// Creates the directory that holds `path` with `mode` (less the umask) when it is missing: one
// level only. 0, or the errno of a mkdir() that failed, which the write that follows meets.
int createParentDirectory(const char* path, mode_t mode) {
    const std::string directory = directoryOf(path);
    struct stat info;
    if (stat(directory.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
        return 0;
    }
    return mkdir(directory.c_str(), mode) == 0 ? 0 : errno;
}

}  // namespace

std::vector<std::string> temporaryDirectories() {
    std::vector<std::string> directories;
    const char* tmp = std::getenv("TMPDIR");
    if (tmp != nullptr && *tmp == '/') {
        directories.emplace_back(tmp);
    }
    directories.emplace_back("/tmp");
    return directories;
}

void copyFileInto(int fd, ContentSink& sink) {
    const MallocBlock<char> slice(static_cast<char*>(std::malloc(kCopySlice)));
    if (!slice) {
        sink.fail(ENOMEM);
        return;
    }
    for (off_t at = 0; sink.error() == 0;) {
        const ssize_t got = TEMP_FAILURE_RETRY(pread(fd, slice.get(), kCopySlice, at));
        if (got < 0) {
            sink.fail(errno);
            return;
        }
        if (got == 0) {
            return;
        }
        sink.write(slice.get(), static_cast<size_t>(got));
        at += got;
    }
}

std::string descriptorLinkOf(const char* path) {
    try {
        LinkTarget target;
        return resolveLinks(path, target) && target.throughDescriptor ? target.path : "";
    } catch (const std::exception&) {
        return "";
    }
}

WholeFile readWhole(int fd, size_t limit) {
    WholeFile result;
    limit = std::min(limit, kMaxFileSize);
    struct stat info;
    if (fstat(fd, &info) != 0) {
        result.status = ReadStatus::kReadFailed;
        result.readError = errno;
        return result;
    }
    const bool knownSize = sizeIsKnown(fd, info);
    // What is left of a regular file: a descriptor handed down may stand past its start.
    off_t left = info.st_size;
    const off_t at = knownSize ? lseek(fd, 0, SEEK_CUR) : 0;
    if (at > 0) {
        left = at < info.st_size ? info.st_size - at : 0;
    }
    const auto expected = static_cast<size_t>(left);
    if (knownSize && static_cast<unsigned long long>(expected) > limit) {
        result.status = ReadStatus::kTooLarge;
        return result;
    }
    size_t capacity = knownSize ? expected + 1 : std::min(kUnknownSizeChunk, limit + 1);
    Block block(static_cast<unsigned char*>(std::calloc(capacity, 1)));
    if (!block) {
        result.status = ReadStatus::kNoMemory;
        return result;
    }
    size_t used = 0;
    switch (readToEnd(fd, block, capacity, limit, used, result.readError)) {
        case StreamResult::kNoMemory:
            result.status = ReadStatus::kNoMemory;
            return result;
        case StreamResult::kTooLarge:
            result.status = ReadStatus::kTooLarge;
            return result;
        case StreamResult::kReadError:
            result.status = ReadStatus::kReadFailed;
            break;
        case StreamResult::kOk:
            // A regular file that ends before its size said was cut short while it was read.
            if (knownSize && used < expected) {
                result.status = ReadStatus::kReadFailed;
            }
            break;
    }
    block.get()[used] = 0;
    if (result.status == ReadStatus::kOk && used < capacity - 1) {
        // Hand back no more than the contents and their zero byte.
        if (auto* fitted = static_cast<unsigned char*>(std::realloc(block.get(), used + 1))) {
            (void)block.release();
            block.reset(fitted);
        }
    }
    result.data = std::move(block);
    result.size = used;
    return result;
}

WholeFile readWhole(const char* path) {
    const UniqueFd fd(open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY));
    if (!fd.valid()) {
        WholeFile result;
        result.status = ReadStatus::kOpenFailed;
        result.openError = errno;
        return result;
    }
    return readWhole(fd.get(), kMaxFileSize);
}

void ContentSink::write(const char* data, size_t length) {
    if (error_ != 0) {
        return;
    }
    if (length > limit_ - length_) {
        fail(EFBIG);
        return;
    }
    length_ += length;
    const size_t skipped = static_cast<size_t>(std::min<uint64_t>(skip_, length));
    skip_ -= skipped;
    data += skipped;
    length -= skipped;
    while (fd_ >= 0 && error_ == 0 && length > 0) {
        const ssize_t written = ::write(fd_, data, length);
        if (written < 0) {
            if (errno != EINTR) {
                error_ = errno;
            }
            continue;
        }
        data += written;
        length -= static_cast<size_t>(written);
    }
}

WriteResult replaceContents(const char* path, const ContentWriter& write, Contents contents) {
    try {
        return replace(path, write, contents);
    } catch (const std::exception&) {
        // Memory ran out for a copy of the path: the file keeps its old contents, and a staged
        // file has been removed on the way out.
        return {WriteStatus::kFailed, ENOMEM};
    }
}

WriteResult writeTextFile(const char* content, const char* path) {
    if (content == nullptr || path == nullptr) {
        return {WriteStatus::kFailed, EINVAL};
    }
    if (*path == '\0') {
        return {WriteStatus::kFailed, ENOENT};
    }
    int madeDirectory = 0;
    try {
        madeDirectory = createParentDirectory(path, 0750);
    } catch (const std::exception&) {
        return {WriteStatus::kFailed, ENOMEM};
    }
    const size_t length = std::strlen(content);
    WriteResult result = replaceContents(
        path, [content, length](ContentSink& sink) { sink.write(content, length); });
    // A directory that could not be made is missing: why it could not be made says more.
    if (result.status == WriteStatus::kFailed && result.error == ENOENT && madeDirectory != 0) {
        result.error = madeDirectory;
    }
    return result;
}

}  // namespace adminkit_internal
