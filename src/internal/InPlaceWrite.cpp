#include "InPlaceWrite.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <string>
#include <vector>

#include "EngineSteps.h"
#include "KernelFileSystems.h"
#include "TemporaryFiles.h"

namespace adminkit_internal {
namespace {

off_t asOffset(uint64_t value) {
    return static_cast<off_t>(value);
}

// Errors of fallocate() on a file system that cannot reserve room for a file.
bool cannotReserve(int error) {
    return error == EOPNOTSUPP || error == ENOSYS;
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

// The bytes of a regular file that a write in place covers.
struct Span {
    uint64_t start;    // where the new contents begin: 0, or the old end when appending
    uint64_t end;      // where they end
    uint64_t oldSize;  // the old contents' length
    bool append;       // whether they go after the old contents
};

// Makes sure that the bytes of `span` will fit in the regular file `fd` before any old byte is
// overwritten: 0, or the errno of the failure. The room is reserved without changing the file's
// size. Where the file system cannot reserve room, the new bytes past the old end are written
// first instead (a write at the end, when appending, is nothing else) and flushed, so that a lack
// of room shows there. Either way, a failure is undone by cutting the file back to its old size.
int reserve(int fd, const Span& span, const ContentWriter& write) {
    if (span.end == span.start || fallocate(fd, FALLOC_FL_KEEP_SIZE, asOffset(span.start),
                                            asOffset(span.end - span.start)) == 0) {
        return 0;
    }
    if (!cannotReserve(errno)) {
        return errno;
    }
    if (span.append || span.end <= span.oldSize) {
        return 0;
    }
    if (lseek(fd, asOffset(span.oldSize), SEEK_SET) < 0) {
        return errno;
    }
    ContentSink tail(fd, ContentSink::kNoLimit, span.oldSize);
    write(tail);
    if (tail.error() != 0) {
        return tail.error();
    }
    return fdatasync(fd) == 0 ? 0 : errno;
}

// The new contents, ready to be written in place: measured, or made whole in a held copy.
struct Prepared {
    UniqueFd copy;  // the held copy, when the contents may change from one run to the next
    uint64_t length = 0;
    int error = 0;  // the producer's failure, or why no copy could be held
};

// Runs `write` once into an unnamed temporary file, so that a file written in place is then
// written from that copy and never from a writer that may fail or give other bytes on a later
// run: $TMPDIR, /tmp, else the directory `directory` of the file, whichever first holds the
// whole of the contents (a full one is passed over).
void holdContents(const std::string& directory, const ContentWriter& write, Prepared& held) {
    std::vector<std::string> places = temporaryDirectories();
    places.push_back(directory);
    for (size_t from = 0; from < places.size();) {
        TemporaryFile file = openTemporaryFile(places, from);
        if (!file.fd.valid()) {
            held.error = held.error != 0 ? held.error : file.error;
            return;
        }
        ContentSink sink(file.fd.get(), fileSizeLimit());
        write(sink);
        held.error = sink.error();
        if (held.error == 0) {
            held.copy = std::move(file.fd);
            held.length = sink.length();
            return;
        }
        if (held.error != ENOSPC && held.error != EDQUOT) {
            return;
        }
        from = file.place + 1;
    }
}

Prepared prepare(const ResolvedPath& place, const ContentWriter& produce, Contents contents) {
    Prepared prepared;
    if (contents == Contents::kMayChange) {
        holdContents(place.directoryPath, produce, prepared);
        return prepared;
    }
    ContentSink measure(-1);
    produce(measure);
    prepared.error = measure.error();
    prepared.length = measure.length();
    return prepared;
}

// The bytes that `length` new bytes cover in the file `fd`: 0, or EFBIG where they would pass
// the file-size limit, or the errno of the status that could not be taken.
int spanOf(int fd, bool append, uint64_t length, Span& span) {
    struct stat info;
    if (fstat(fd, &info) != 0) {
        return errno;
    }
    span.oldSize = static_cast<uint64_t>(info.st_size);
    span.append = append;
    span.start = append ? span.oldSize : 0;
    const uint64_t limit = std::min(fileSizeLimit(), static_cast<uint64_t>(INT64_MAX));
    if (span.start > limit || length > limit - span.start) {
        return EFBIG;
    }
    span.end = span.start + length;
    return 0;
}

// Writes `length` bytes from `write` over the old contents of the regular file `fd` at `place`
// (or after them), once room for them is sure, and cuts the file to its new length. Catchable
// signals are held off from the first byte written to the last.
WriteResult overwrite(const ResolvedPath& place, UniqueFd& fd, const ContentWriter& write,
                      uint64_t length) {
    const SignalsHeld held;
    // The path must still lead to the file: not where its directory has been renamed away and
    // another file has taken the name.
    if (!stillLeadsTo(place, fd.get())) {
        return {WriteStatus::kFailed, ESTALE};
    }
    Span span = {};
    int error = spanOf(fd.get(), place.append, length, span);
    if (error == 0) {
        error = reserve(fd.get(), span, write);
    }
    if (error == 0 && !span.append && lseek(fd.get(), 0, SEEK_SET) != 0) {
        error = errno;
    }
    bool overwritten = false;  // whether old bytes may have been overwritten
    if (error == 0) {
        overwritten = !span.append;
        error = produceInto(fd.get(), write, ContentSink::kNoLimit);
    }
    if (error == 0 && !span.append && ftruncate(fd.get(), asOffset(span.end)) != 0) {
        error = errno;
    }
    if (error == 0 && fdatasync(fd.get()) != 0) {
        // Every byte is written: the file holds the new contents, not known to be on disk.
        const int flushError = errno;
        (void)fd.close();
        return {WriteStatus::kNotKnownOnDisk, flushError};
    }
    if (error != 0 && !overwritten) {
        // Gives back any room reserved past the old end, and drops new bytes written there.
        (void)ftruncate(fd.get(), asOffset(span.oldSize));
    }
    if (!fd.close() && error == 0) {
        error = errno;
    }
    return error == 0 ? WriteResult{WriteStatus::kWrittenInPlace, 0}
                      : WriteResult{WriteStatus::kFailed, error};
}

// Writes the regular file `fd` at `place` in place, so that a failure leaves the old contents:
// the contents are measured first (or, where they may change from one run to the next, made
// whole in a copy that the file is then written from), refused when they pass the file-size
// limit, and written only once room for them is sure.
WriteResult writeRegularInPlace(const ResolvedPath& place, UniqueFd& fd,
                                const ContentWriter& produce, Contents contents) {
    const Prepared prepared = prepare(place, produce, contents);
    if (prepared.error != 0) {
        return {WriteStatus::kFailed, prepared.error};
    }
    if (!prepared.copy.valid()) {
        return overwrite(place, fd, produce, prepared.length);
    }
    const ContentWriter fromCopy = [&prepared](ContentSink& sink) {
        copyFileInto(prepared.copy.get(), sink);
    };
    return overwrite(place, fd, fromCopy, prepared.length);
}

}  // namespace

WriteResult writeInPlace(const ResolvedPath& place, UniqueFd& fd, const ContentWriter& write,
                         Contents contents) {
    struct stat info;
    if (fstat(fd.get(), &info) != 0) {
        return {WriteStatus::kFailed, errno};
    }
    if (!S_ISREG(info.st_mode)) {
        return writeThrough(fd, write);
    }
    if (onKernelFileSystem(fd.get())) {
        const int follow = place.throughDescriptor ? 0 : O_NOFOLLOW;
        fd.reset(openat(place.directory.get(), place.name.c_str(),
                        O_WRONLY | O_CLOEXEC | O_NOCTTY | O_TRUNC | follow));
        if (!fd.valid()) {
            return {WriteStatus::kFailed, errno};
        }
        return writeThrough(fd, write);
    }
    return writeRegularInPlace(place, fd, write, contents);
}

}  // namespace adminkit_internal
