#include "PathResolution.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <utility>
#include <vector>

#include "DescriptorLinks.h"

namespace adminkit_internal {
namespace {

// The kernel follows at most this many symbolic links in one lookup.
constexpr int kMaxLinks = 40;

// `name` in the directory at `directory`, as a path.
std::string joined(const std::string& directory, const std::string& name) {
    if (directory == ".") {
        return name;
    }
    return directory == "/" ? "/" + name : directory + "/" + name;
}

// Whether the kernel applies its rule for links in sticky directories that everyone may write
// (fs.protected_symlinks); where that cannot be read, it is taken to.
bool linksAreProtected() {
    const UniqueFd fd(open("/proc/sys/fs/protected_symlinks", O_RDONLY | O_CLOEXEC));
    char setting = '1';
    if (fd.valid() && read(fd.get(), &setting, 1) != 1) {
        setting = '1';
    }
    return setting != '0';
}

// Whether the kernel would follow the link `link`, found in the directory `directory`: in a
// sticky directory that everyone may write, only a link of the follower's own or of the
// directory's owner, so that no other user's link there can lead the write to a file elsewhere.
bool mayFollow(const struct stat& link, int directory) {
    struct stat parent;
    if (link.st_uid == geteuid()) {
        return true;
    }
    if (fstat(directory, &parent) != 0) {
        return false;
    }
    constexpr mode_t kSharedSticky = S_ISVTX | S_IWOTH;
    if ((parent.st_mode & kSharedSticky) != kSharedSticky || parent.st_uid == link.st_uid) {
        return true;
    }
    return !linksAreProtected();
}

// The text of the link `link`, an O_PATH descriptor: 0, or the errno of the failure.
int linkText(int link, std::string& text) {
    text.assign(PATH_MAX, '\0');
    const ssize_t length = readlinkat(link, "", text.data(), text.size());
    if (length < 0) {
        return errno;
    }
    if (length == 0 || static_cast<size_t>(length) >= text.size()) {
        return ENAMETOOLONG;
    }
    text.resize(static_cast<size_t>(length));
    return 0;
}

// What the last component of a walk must be.
enum class Final { kFile, kDirectory };

// The walk along a path, a component at a time, from the directory reached so far.
class Walk {
  public:
    Walk(const std::string& path, Final final)
        : final_(final), finalSlash_(path.size() > 1 && path.back() == '/') {
        const bool absolute = !path.empty() && path[0] == '/';
        directory_.reset(open(absolute ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
        startError_ = directory_.valid() ? 0 : errno;
        directoryPath_ = absolute ? "/" : ".";
        push(path);
    }

    int run(ResolvedPath& resolved) {
        if (startError_ != 0) {
            return startError_;
        }
        while (!pending_.empty() && !finished_) {
            std::string name = std::move(pending_.back());
            pending_.pop_back();
            const int error = step(name, resolved);
            if (error != 0) {
                return error;
            }
        }
        if (!finished_ && final_ == Final::kDirectory) {
            // The directory reached is the one named ("/", "dir/.").
            return finish(".", resolved);
        }
        return finished_ ? 0 : EISDIR;
    }

  private:
    // The components of `path`, pushed so that the first is taken next.
    void push(const std::string& path) {
        std::vector<std::string> names;
        for (size_t at = 0; at < path.size();) {
            const size_t end = std::min(path.find('/', at), path.size());
            if (end > at) {
                names.push_back(path.substr(at, end - at));
            }
            at = end + 1;
        }
        pending_.insert(pending_.end(), names.rbegin(), names.rend());
    }

    // Looks `name` up in the directory reached: descends into it, follows it, or, as the last
    // component, ends the walk there.
    int step(const std::string& name, ResolvedPath& resolved) {
        const bool last = pending_.empty();
        UniqueFd fd(openat(directory_.get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
        struct stat info;
        if (!fd.valid()) {
            if (errno != ENOENT || !last || final_ == Final::kDirectory) {
                return errno;
            }
            return finalSlash_ ? EISDIR : finish(name, resolved);
        }
        if (fstat(fd.get(), &info) != 0) {
            return errno;
        }
        if (S_ISLNK(info.st_mode)) {
            return throughLink(fd.get(), info, name, resolved);
        }
        if (last && final_ == Final::kFile) {
            if (S_ISDIR(info.st_mode)) {
                return EISDIR;
            }
            return finalSlash_ ? ENOTDIR : finish(name, resolved);
        }
        if (!S_ISDIR(info.st_mode)) {
            return ENOTDIR;
        }
        directory_ = std::move(fd);
        directoryPath_ = joined(directoryPath_, name);
        return 0;
    }

    // Goes on through the link `name`, open as `link`, whose status is `info`.
    int throughLink(int link, const struct stat& info, const std::string& name,
                    ResolvedPath& resolved) {
        std::string target;
        const int error = linkText(link, target);
        if (error != 0) {
            return error;
        }
        if (++links_ > kMaxLinks) {
            return ELOOP;
        }
        if (isDescriptorLink(link, target)) {
            if (pending_.empty() && final_ == Final::kFile) {
                resolved.throughDescriptor = true;
                resolved.append = descriptorAppends(directory_.get(), name);
                return finish(name, resolved);
            }
            // The kernel's own link to an open directory: only the kernel can go through it.
            UniqueFd behind(
                openat(directory_.get(), name.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
            if (!behind.valid()) {
                return errno;
            }
            directory_ = std::move(behind);
            directoryPath_ = joined(directoryPath_, name);
            return 0;
        }
        if (!mayFollow(info, directory_.get())) {
            return EACCES;
        }
        if (target[0] == '/') {
            directory_.reset(open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
            directoryPath_ = "/";
            if (!directory_.valid()) {
                return errno;
            }
        }
        push(target);
        return 0;
    }

    int finish(const std::string& name, ResolvedPath& resolved) {
        resolved.directory = std::move(directory_);
        resolved.directoryPath = directoryPath_;
        resolved.name = name;
        finished_ = true;
        return 0;
    }

    UniqueFd directory_;
    std::string directoryPath_;
    std::vector<std::string> pending_;  // the components still to walk, the next one last
    int links_ = 0;
    int startError_ = 0;
    Final final_;
    bool finalSlash_;
    bool finished_ = false;
};

bool sameFile(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

}  // namespace

std::string ResolvedPath::path() const {
    return joined(directoryPath, name);
}

int ResolvedPath::openForReading() {
    UniqueFd opened(openat(directory.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!opened.valid()) {
        return errno == EACCES ? 0 : errno;
    }
    directory = std::move(opened);
    readable = true;
    return 0;
}

int flushEntry(const ResolvedPath& resolved, int file) {
    if (resolved.readable) {
        return fsync(resolved.directory.get()) == 0 ? 0 : errno;
    }
    // A directory that may be written and searched but not read: its entry is on disk once the
    // whole file system is.
    return syncfs(file) == 0 ? 0 : errno;
}

int resolvePath(const std::string& path, ResolvedPath& resolved) {
    if (path.empty()) {
        return ENOENT;
    }
    resolved = ResolvedPath();
    return Walk(path, Final::kFile).run(resolved);
}

int resolveDirectory(const std::string& path, ResolvedPath& resolved) {
    resolved = ResolvedPath();
    return Walk(path.empty() ? "." : path, Final::kDirectory).run(resolved);
}

bool stillLeadsTo(const ResolvedPath& resolved, int fd) {
    struct stat held;
    struct stat named;
    if (fstat(resolved.directory.get(), &held) != 0 ||
        stat(resolved.directoryPath.c_str(), &named) != 0 || !sameFile(held, named)) {
        return false;
    }
    struct stat opened;
    const int follow = resolved.throughDescriptor ? 0 : AT_SYMLINK_NOFOLLOW;
    return fd < 0 ||
           (fstat(fd, &opened) == 0 &&
            fstatat(resolved.directory.get(), resolved.name.c_str(), &named, follow) == 0 &&
            sameFile(opened, named));
}

}  // namespace adminkit_internal
