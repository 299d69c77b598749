#include "Outputs.h"

#include <fcntl.h>
#include <libgen.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "KernelFileSystems.h"
#include "Messages.h"
#include "OwnedHandles.h"
#include "Quoting.h"
#include "TemporaryFiles.h"

namespace {

using adminkit_internal::ContentSink;
using adminkit_internal::MallocBlock;
using adminkit_internal::UniqueFd;
using adminkit_internal::WriteResult;
using adminkit_internal::WriteStatus;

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
    if (rest != "/fd") {
        return false;
    }
    const UniqueFd fd(open(directory.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    return fd.valid() && adminkit_internal::onProcFileSystem(fd.get());
}

// Whether opening `path` would reach this process's own standard output through the kernel's
// link for it, as /dev/stdout, /dev/fd/1, /proc/self/fd/1 and /proc/PID/fd/1 do.
bool reachesStandardOutput(const std::string& path) {
    const std::string link = adminkit_internal::descriptorLinkOf(path.c_str());
    const size_t slash = link.rfind('/');
    if (slash == std::string::npos || link.compare(slash, std::string::npos, "/1") != 0) {
        return false;
    }
    const MallocBlock<char> directory(realpath(link.substr(0, slash).c_str(), nullptr));
    return directory && isOwnDescriptorDirectory(directory.get());
}

// Whether output to `path` goes to standard output: "-", or a name of it.
bool isStandardOutput(const std::string& path) {
    return path == "-" || reachesStandardOutput(path);
}

// The temporary file that holds a result until it is whole: unnamed, in the output's directory
// (on the file system that must hold the result anyway), else in $TMPDIR or /tmp.
UniqueFd openSpool(const std::string& outputPath) {
    std::vector<std::string> directories;
    if (!isStandardOutput(outputPath)) {
        std::string copy = outputPath;
        directories.emplace_back(dirname(copy.data()));
    }
    for (std::string& directory : adminkit_internal::temporaryDirectories()) {
        directories.push_back(std::move(directory));
    }
    adminkit_internal::TemporaryFile spool = adminkit_internal::openTemporaryFile(directories);
    errno = spool.error;
    return std::move(spool.fd);
}

// Whether the result for standard output must be whole before any of it is written: standard
// output is the file that `input` reads, so that writing it would change what is still to be
// read. (A file named by its path is the engine's: where it writes one in place, it makes the
// result whole first.)
bool mustBeWholeFirst(const InputStream& input, const std::string& path) {
    struct stat info;
    return isStandardOutput(path) && fstat(STDOUT_FILENO, &info) == 0 && S_ISREG(info.st_mode) &&
           input.isFile(info);
}

// Writes what `produce` gives, piece by piece, to standard output when `path` names it, else to
// the file at `path` through the engine, which creates a file that does not exist yet as `newFile`
// says. `produce` may run more than once for one file and must give the same result each time,
// unless `contents` says that it may change (see replaceContents()). What became of the write
// (standard output is written in place).
WriteResult writeOutput(
    const std::string& path, const adminkit_internal::ContentWriter& produce, NewFile newFile,
    adminkit_internal::Contents contents = adminkit_internal::Contents::kSameEachRun) {
    // Standard output is written where it stands, however it is named: replacing the file behind
    // it would cut off what came before and what others write after.
    if (isStandardOutput(path)) {
        ContentSink sink(STDOUT_FILENO);
        produce(sink);
        if (sink.error() != 0) {
            return {WriteStatus::kFailed, sink.error()};
        }
        return {WriteStatus::kWrittenInPlace, 0};
    }
    // A file that exists keeps its mode either way.
    const mode_t mode = newFile == NewFile::kShared ? adminkit_internal::kSharedFileMode
                                                    : adminkit_internal::kPrivateFileMode;
    return adminkit_internal::replaceContents(path.c_str(), produce, contents, mode);
}

// True when `error` is 0; otherwise false after one line "adminkit: write error: <reason>" on
// standard error, the reason naming `path` (quote()) unless it is "-".
bool reportWriteError(const std::string& path, int error) {
    if (error == 0) {
        return true;
    }
    fail(std::string("write error: ") + (path == "-" ? "" : quote(path) + ": ") +
         std::strerror(error));
    return false;
}

// True when `result` is a success; otherwise false after one line on standard error: the write
// error's line, or "adminkit: " and notKnownOnDisk()'s line.
bool reportWriteResult(const std::string& path, const WriteResult& result) {
    if (result.status == WriteStatus::kNotKnownOnDisk) {
        fail(notKnownOnDisk(path, result.error));
        return false;
    }
    return reportWriteError(path, result.status == WriteStatus::kFailed ? result.error : 0);
}

}  // namespace

bool streamOutput(InputStream& input, const std::string& path, NewFile newFile,
                  const StreamTransform& transform) {
    std::string failure;
    WriteResult result;
    if ((isStandardOutput(path) || input.rereadable()) && !mustBeWholeFirst(input, path)) {
        // Standard output takes the result once; the engine may ask for it more than once, and
        // each time it is made afresh from the start of the input.
        bool first = true;
        result = writeOutput(
            path,
            [&](ContentSink& out) {
                if (!first && !input.rewind()) {
                    out.fail(errno != 0 ? errno : EIO);
                    return;
                }
                first = false;
                transform(input, out, failure);
                if (!failure.empty()) {
                    out.fail(EINVAL);
                }
            },
            newFile, adminkit_internal::Contents::kMayChange);
    } else {
        UniqueFd spool = openSpool(path);
        if (!spool.valid()) {
            return reportWriteError(path, errno);
        }
        ContentSink into(spool.get());
        transform(input, into, failure);
        if (!failure.empty()) {
            fail(failure);
            return false;
        }
        if (into.error() != 0) {
            return reportWriteError(path, into.error());
        }
        result = writeOutput(
            path, [&spool](ContentSink& out) { adminkit_internal::copyFileInto(spool.get(), out); },
            newFile);
    }
    if (!failure.empty()) {
        fail(failure);
        return false;
    }
    return reportWriteResult(path, result);
}

std::string notKnownOnDisk(const std::string& path, int error) {
    return quote(path) +
           ": the new contents are in place but not known to be on disk: " + std::strerror(error);
}

bool writeResult(const std::string& path, std::initializer_list<std::string_view> pieces,
                 NewFile newFile) {
    const WriteResult result = writeOutput(
        path,
        [pieces](ContentSink& sink) {
            for (std::string_view piece : pieces) {
                sink.write(piece);
            }
        },
        newFile);
    return reportWriteResult(path, result);
}

bool printLine(std::string_view line) {
    // Standard output, written where it stands as writeOutput() writes it.
    ContentSink sink(STDOUT_FILENO);
    sink.write(line);
    sink.write("\n");
    return reportWriteError("-", sink.error());
}
