#include "StagedReplacement.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>
#include <vector>

#include "OwnedHandles.h"

namespace adminkit_internal {
namespace {

constexpr int kNameAttempts = 100;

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

// Errors that are a lack of resources rather than an attribute that cannot be carried over.
bool lacksResources(int error) {
    return error == ENOMEM || error == ENOSPC || error == EDQUOT || error == EIO;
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

// How a staged file is made: unnamed where the file system has such files, else named.
enum class Staging { kUnnamed, kNamed };

// How a staged file reaches the final name: linked there directly where nothing has that name
// yet, or renamed over what has it.
enum class Arrival { kCreate, kReplace };

// The new contents on their way into the directory of `place`: an unnamed file where the file
// system has them, or a file under a temporary name, which is removed again unless it was
// renamed into place.
class StagedFile {
  public:
    explicit StagedFile(const ResolvedPath& place) : place_(place) {}
    ~StagedFile() { (void)discard(); }
    StagedFile(const StagedFile&) = delete;
    StagedFile& operator=(const StagedFile&) = delete;

    int fd() const { return fd_.get(); }
    int directory() const { return place_.directory.get(); }

    // Opens the file with `mode` (less the umask, as for any new file).
    Step create(Staging how, mode_t mode) {
        if (how == Staging::kUnnamed) {
            fd_.reset(openat(directory(), ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, mode));
            if (fd_.valid()) {
                return Step::done();
            }
            if (!lacksUnnamedFiles(errno)) {
                return afterCreationError(errno);
            }
        }
        for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
            std::string name = temporaryName(place_.name);
            fd_.reset(
                openat(directory(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
            if (fd_.valid()) {
                name_ = std::move(name);
                return Step::done();
            }
            if (errno != EEXIST) {
                return afterCreationError(errno);
            }
        }
        return Step::failed(EEXIST);
    }

    // Moves the staged file to the final name, whether or not a file of that name exists.
    Step moveIntoPlace(Arrival arrival) {
        const SignalsHeld held;
        if (!stillLeadsTo(place_, -1)) {
            return Step::failed(ESTALE);
        }
        if (name_.empty()) {
            const Step linked = giveName(arrival);
            if (!linked.isDone() || name_.empty()) {
                return linked;
            }
        }
        if (renameat(directory(), name_.c_str(), directory(), place_.name.c_str()) != 0) {
            const int error = errno;
            const int left = discard();
            if (left != 0) {
                return Step::failed(left);
            }
            return refusesRename(error) ? Step::inPlace() : Step::failed(error);
        }
        name_.clear();
        return Step::done();
    }

    // Removes the temporary name, if there is one: 0, or the errno of an unlink that the
    // directory refused (made append-only or immutable meanwhile), in which case the file is
    // left there emptied, and the failure must be reported.
    int discard() {
        if (name_.empty()) {
            return 0;
        }
        int error = 0;
        if (unlinkat(directory(), name_.c_str(), 0) != 0 && errno != ENOENT) {
            error = errno;
            (void)ftruncate(fd_.get(), 0);
        }
        name_.clear();
        return error;
    }

  private:
    // Gives the unnamed file the final name (with kCreate, where that is free) or else a
    // temporary one, kept in `name_` for the rename.
    Step giveName(Arrival arrival) {
        int error = arrival == Arrival::kCreate ? link(place_.name) : EEXIST;
        if (error == 0) {
            return Step::done();
        }
        for (int attempt = 0; error == EEXIST && attempt < kNameAttempts; ++attempt) {
            std::string name = temporaryName(place_.name);
            error = link(name);
            if (error == 0) {
                name_ = std::move(name);
            }
        }
        if (error == ENOENT) {
            return Step::tryNamed();  // neither way of linking a descriptor is open to us
        }
        return error == 0 ? Step::done() : afterCreationError(error);
    }

    // Links the unnamed file as `name`: 0, or the errno of the link.
    int link(const std::string& name) {
        if (linkat(fd_.get(), "", directory(), name.c_str(), AT_EMPTY_PATH) == 0) {
            return 0;
        }
        if (errno != ENOENT) {
            return errno;
        }
        // Before Linux 6.10, linking a descriptor needs a privilege that its /proc entry does not.
        const std::string self = "/proc/self/fd/" + std::to_string(fd_.get());
        if (linkat(AT_FDCWD, self.c_str(), directory(), name.c_str(), AT_SYMLINK_FOLLOW) == 0) {
            return 0;
        }
        return errno;
    }

    const ResolvedPath& place_;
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

// After an attribute could not be carried over: a lack of resources ends the replacement, any
// other error keeps the attribute by writing the file in place.
Step afterAttributeError(int error) {
    return lacksResources(error) ? Step::failed(error) : Step::inPlace();
}

// Carries every extended attribute of the file `from` over to the staged file `to`: POSIX ACLs,
// security labels and file capabilities are kept this way. An access ACL that `to` inherited from
// its directory but `from` does not have is removed, so that it grants no one more than before.
Step copyAttributes(int from, int to) {
    std::vector<char> names;
    if (!readAttribute(names,
                       [&](char* list, size_t size) { return flistxattr(from, list, size); })) {
        return errno == ENOTSUP ? Step::done()  // the file system keeps no attributes
                                : afterAttributeError(errno);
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
            return afterAttributeError(errno);
        }
        if (fsetxattr(to, name, value.data(), value.size(), 0) != 0) {
            return afterAttributeError(errno);
        }
        hasAccessAcl = hasAccessAcl || std::strcmp(name, kAccessAcl) == 0;
    }
    if (!hasAccessAcl && fremovexattr(to, kAccessAcl) != 0 && errno != ENODATA &&
        errno != ENOTSUP) {
        return afterAttributeError(errno);
    }
    return Step::done();
}

// One replacement or creation at `place`, tried with an unnamed staged file and then, where the
// file system cannot name one, with a named one.
class Replacement {
  public:
    Replacement(const ResolvedPath& place, const OldFile* old, mode_t mode,
                const ContentWriter& write)
        : place_(place), old_(old), mode_(mode), write_(write) {}

    Step run() {
        Step step = attempt(Staging::kUnnamed);
        if (step.next == Next::kTryNamed) {
            step = attempt(Staging::kNamed);
        }
        // No way is left to give a staged file a name.
        return step.next == Next::kTryNamed ? Step::failed(ENOENT) : step;
    }

  private:
    Step attempt(Staging how) {
        StagedFile staged(place_);
        Step step = staged.create(how, old_ != nullptr ? 0600 : mode_);
        if (step.isDone()) {
            step = fill(staged.fd());
        }
        if (step.isDone()) {
            step = staged.moveIntoPlace(old_ != nullptr ? Arrival::kReplace : Arrival::kCreate);
        }
        if (step.isDone()) {
            const int flushError = flushEntry(place_, staged.fd());
            return flushError == 0 ? step : Step{Next::kNotOnDisk, flushError};
        }
        // A name that cannot be removed is never left behind unreported.
        const int left = staged.discard();
        return left != 0 ? Step::failed(left) : step;
    }

    // Writes the contents into the staged file `fd` with the old file's owner, mode and
    // attributes, and flushes it.
    Step fill(int fd) {
        if (old_ != nullptr) {
            copyOwnership(fd, old_->info);
        }
        const int error = produceInto(fd, write_, fileSizeLimit());
        if (error != 0) {
            return Step::failed(error);
        }
        if (old_ != nullptr) {
            const Step copied = copyAttributes(old_->fd, fd);
            if (!copied.isDone()) {
                return copied;
            }
        }
        return fsync(fd) == 0 ? Step::done() : Step::failed(errno);
    }

    const ResolvedPath& place_;
    const OldFile* old_;  // null when the file is created
    mode_t mode_;
    const ContentWriter& write_;
};

}  // namespace

bool renameRefused(const ResolvedPath& place, const struct stat& file) {
    const int dirFd = place.directory.get();
    struct statx entry;
    if (statx(dirFd, place.name.c_str(), AT_SYMLINK_NOFOLLOW, STATX_INO, &entry) == 0 &&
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

Step replaceByStaging(const ResolvedPath& place, const OldFile& old, const ContentWriter& write) {
    return Replacement(place, &old, 0, write).run();
}

Step createByStaging(const ResolvedPath& place, mode_t mode, const ContentWriter& write) {
    return Replacement(place, nullptr, mode, write).run();
}

}  // namespace adminkit_internal
