#include "FileReplacement.h"

#include <fcntl.h>
#include <libgen.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <string>

#include "DescriptorLinks.h"
#include "EngineSteps.h"
#include "InPlaceWrite.h"
#include "KernelFileSystems.h"
#include "PathResolution.h"
#include "StagedReplacement.h"

namespace adminkit_internal {
namespace {

// What a write is asked to do: its contents, and the mode of a file it creates.
struct Request {
    const ContentWriter& write;
    Contents contents;
    mode_t newFileMode;
};

// The outcome of the staged road, or of the road in place that it hands over to.
WriteResult afterStaging(const Step& step, ResolvedPath& place, UniqueFd& existing,
                         const Request& request) {
    switch (step.next) {
        case Next::kDone:
            return {WriteStatus::kReplaced, 0};
        case Next::kNotOnDisk:
            return {WriteStatus::kNotKnownOnDisk, step.error};
        case Next::kInPlace:
            break;
        case Next::kFailed:
        case Next::kTryNamed:
            return {WriteStatus::kFailed, step.error != 0 ? step.error : EIO};
    }
    if (existing.valid()) {
        return writeInPlace(place, existing, request.write, request.contents);
    }
    // Nothing can be staged here: the file is created where it is to be, and its entry flushed.
    existing.reset(openat(place.directory.get(), place.name.c_str(),
                          O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY,
                          request.newFileMode));
    if (!existing.valid()) {
        return {WriteStatus::kFailed, errno};
    }
    const int flushError = flushEntry(place, existing.get());
    const WriteResult written = writeInPlace(place, existing, request.write, request.contents);
    return written.status == WriteStatus::kFailed
               ? written
               : writtenUnlessUnflushed(written.status, flushError);
}

// Whether the open file `fd`, whose status is `info`, is written in place whatever the
// directory allows: a device or a FIFO is written through, never replaced; a file with other
// hard links is shared with them, so it is changed in place too; and so is a kernel file. A
// count of 0 means another writer has just put its file in this one's place: that one is
// replaced in turn.
bool writtenWhereItIs(int fd, const struct stat& info) {
    return !S_ISREG(info.st_mode) || info.st_nlink > 1 || onKernelFileSystem(fd);
}

// The work of replaceContents(), which may throw std::bad_alloc.
WriteResult replace(const char* path, const Request& request) {
    ResolvedPath place;
    if (const int error = resolvePath(path, place)) {
        return {WriteStatus::kFailed, error};
    }
    if (place.throughDescriptor) {
        UniqueFd behind(openBehindDescriptor(place));
        if (!behind.valid()) {
            return {WriteStatus::kFailed, errno};
        }
        return writeInPlace(place, behind, request.write, request.contents);
    }
    // Opening the name reached for writing, without following a link put there meanwhile, asks
    // for exactly the access a write in place needs, so a file the caller may not write is
    // never replaced; and its owner, mode and attributes are those of the very file opened.
    UniqueFd existing(openat(place.directory.get(), place.name.c_str(),
                             O_WRONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY));
    if (!existing.valid() && errno != ENOENT) {
        return {WriteStatus::kFailed, errno};
    }
    OldFile old;
    old.fd = existing.get();
    if (existing.valid()) {
        if (fstat(existing.get(), &old.info) != 0) {
            return {WriteStatus::kFailed, errno};
        }
        if (writtenWhereItIs(existing.get(), old.info)) {
            return writeInPlace(place, existing, request.write, request.contents);
        }
    }
    if (const int error = place.openForReading()) {
        return {WriteStatus::kFailed, error};
    }
    if (existing.valid() && renameRefused(place, old.info)) {
        return writeInPlace(place, existing, request.write, request.contents);
    }
    const Step step = existing.valid() ? replaceByStaging(place, old, request.write)
                                       : createByStaging(place, request.newFileMode, request.write);
    return afterStaging(step, place, existing, request);
}

// Creates the directory `directory` with `mode` (less the umask) when it is missing, one level
// only, and flushes it in its parent. 0, or the errno of a mkdir() that failed, which the write
// that follows meets; the errno of a failed flush goes to `flushError`.
int createDirectory(const std::string& directory, mode_t mode, int& flushError) {
    struct stat info;
    if (stat(directory.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
        return 0;
    }
    if (mkdir(directory.c_str(), mode) != 0) {
        return errno;
    }
    ResolvedPath parent;
    std::string copy = directory;
    flushError = resolveDirectory(dirname(copy.data()), parent);
    if (flushError == 0) {
        // The new directory's own descriptor, should the file system have to be flushed.
        copy = directory;
        const UniqueFd made(openat(parent.directory.get(), basename(copy.data()),
                                   O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        flushError = made.valid() ? parent.openForReading() : errno;
        if (flushError == 0) {
            flushError = flushEntry(parent, made.get());
        }
    }
    return 0;
}

}  // namespace

WriteResult replaceContents(const char* path, const ContentWriter& write, Contents contents,
                            mode_t newFileMode) {
    try {
        return replace(path, Request{write, contents, newFileMode});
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
    int flushError = 0;
    try {
        std::string copy = path;
        madeDirectory = createDirectory(dirname(copy.data()), 0750, flushError);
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
    if (result.status != WriteStatus::kFailed && result.error == 0) {
        result = writtenUnlessUnflushed(result.status, flushError);
    }
    return result;
}

}  // namespace adminkit_internal
