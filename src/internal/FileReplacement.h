#pragma once

// Whole-file reading and writing, the engine behind UtilManager's readFile and writeFile and
// behind the front end's inputs and -o files. Not installed: it is no part of the library's
// interface.
//
// replaceContents() gives a regular file its new contents by writing them into a new file in the
// same directory, flushing it to disk and renaming it over the old one, so that a reader sees the
// old text or the new, never a mix, and two writers on one path leave one of their texts whole.
// The new file gets the old one's permission bits, its owner and group as far as the process may
// set them, and its extended attributes (POSIX ACLs and security labels included).
//
// The file is written in place, through the old inode, only where no new file can ever be made
// or renamed beside it: the directory may not be written, is append-only or immutable, or is on a
// read-only file system; the file lives on a kernel file system such as /proc or /sys, is a
// device or a FIFO, has other hard links, is mounted over its name (a bind-mounted file), is
// reached through a descriptor's link (/dev/stdout, /dev/fd/N, /proc/PID/fd/N: the file behind
// the descriptor, even one since removed, is written, and after its end where the descriptor
// appends), an extended attribute cannot be carried over, or the directory's rules refuse the
// rename (another user's file in a sticky directory). Where that can be known beforehand (a
// mount, the directory's flags), nothing is staged first. A lack of resources (a full file
// system, no inodes, no descriptors, no memory, a file-size limit) is a failure instead.
//
// A regular file written in place keeps its old contents until the new ones are sure to fit:
// they are measured first (the producer runs twice; contents that may change from one run to
// the next are instead made whole in an unnamed temporary file, which the file is written from,
// so that a producer failing half way never reaches the file), refused with EFBIG when they would
// pass the file-size limit (RLIMIT_FSIZE, so that SIGXFSZ is never raised), and written over the
// old ones only once room for all of them has been reserved; the file is then cut to its new
// length. Where the file system cannot reserve room, the part past the old end is written and
// flushed first instead; overwriting the rest then needs no new room, except on a file system that
// copies on write or in a sparse file's holes. A refusal leaves the old contents and gives back
// what was reserved. Catchable signals are held off from the first byte written to the last.
// Devices and FIFOs take the contents as they come, with no signal held off.
//
// What each way of writing can leave behind. A failure leaves the old contents and nothing beside
// them; a directory renamed away during the write is a failure (ESTALE), since the path would then
// name another file. A replacement: the new contents are staged in an unnamed file, which the
// kernel removes by itself when the process dies, and get a name only once they are whole on
// disk. That name, "." + the file's name + "." + eight letters and digits, in the file's
// directory, lives from the link to the rename that follows it at once; catchable signals are
// held off for those two calls, so only a kill that cannot be caught (SIGKILL, a power cut)
// landing between them leaves that file behind, holding the complete new contents. Where the
// file system has no unnamed files, the staged file carries that name for the whole write, and
// a kill meanwhile leaves it with part of the new contents. Should the directory refuse to
// remove a staged name (made append-only during the write), the file there is emptied and the
// write fails with the refusal's errno. The target itself always holds the old text or the new.
// A write in place: only a kill that cannot be caught or a power cut during the write, or an
// I/O error of the device itself, can leave the file with part of the new contents over the old;
// two processes writing one file in place at the same time may mix their texts.

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "OwnedHandles.h"
#include "WholeFileReading.h"

namespace adminkit_internal {

enum class WriteStatus {
    kReplaced,        // a new file took the old one's place, or was created, and is on disk
    kWrittenInPlace,  // the old inode was written (see above for when), and is on disk
    kFailed,          // the file keeps its old contents (see above for what a write may leave)
    // The file holds the new contents, but the flush that would put them (or its directory
    // entry) on disk failed: after a power cut it may hold the old ones, or a mix when it was
    // written in place. A failure all the same.
    kNotKnownOnDisk,
};

struct WriteResult {
    WriteStatus status = WriteStatus::kFailed;
    // With kFailed and kNotKnownOnDisk, the errno of what failed (or that the producer gave);
    // else 0.
    int error = 0;
};

// Where the new contents go, piece by piece. The first failure is kept and nothing more is
// written after it.
class ContentSink {
  public:
    static constexpr uint64_t kNoLimit = UINT64_MAX;

    // Writes to `fd`, or only counts the bytes when `fd` is -1. A piece that would take the
    // total past `limit` bytes fails with EFBIG before any of it is written, and the first `skip`
    // bytes are counted but not written.
    explicit ContentSink(int fd, uint64_t limit = kNoLimit, uint64_t skip = 0)
        : fd_(fd), limit_(limit), skip_(skip) {}
    ContentSink(const ContentSink&) = delete;
    ContentSink& operator=(const ContentSink&) = delete;

    void write(const char* data, size_t length);
    void write(std::string_view piece) { write(piece.data(), piece.size()); }
    // Abandons the contents with `error`, an errno value, when nothing has failed before: a file
    // being replaced keeps its old contents.
    void fail(int error) {
        if (error_ == 0) {
            error_ = error;
        }
    }
    // 0, or the errno of the first failure.
    int error() const { return error_; }
    // The bytes taken so far, written or not.
    uint64_t length() const { return length_; }

  private:
    int fd_;
    uint64_t limit_;
    uint64_t skip_;
    uint64_t length_ = 0;
    int error_ = 0;
};

// Writes the whole of the new contents into the sink, from the first byte. It may be called
// again for the same replacement (a file staged one way is staged another, or is then written
// in place), and must give the same contents each time unless it is said to be kMayChange. It
// may stop early once the sink has failed, and must not throw.
using ContentWriter = std::function<void(ContentSink&)>;

// Whether a ContentWriter gives the same contents each time it runs.
enum class Contents {
    kSameEachRun,  // made from what the caller holds, such as a text in memory
    // Made from an input that others may change or cut short meanwhile, so that a later run may
    // give other bytes, or fail. A file written in place is then not measured by a first run and
    // written by a second: one run goes into an unnamed temporary file ($TMPDIR, /tmp, else the
    // file's directory, the first that holds it whole), and the file is written from that copy.
    // Where none can hold it, the write fails with the file untouched.
    kMayChange,
};

// The mode of a file that a write creates, less the umask, as for any new file.
constexpr mode_t kSharedFileMode = 0666;
// The same for a file that holds a secret.
constexpr mode_t kPrivateFileMode = 0600;

// Gives the file at `path` the contents that `write` produces, as described above, so that they
// need not be in memory all at once. Symbolic links are followed as far as the kernel follows
// them, and a dangling link gets the missing file it points at. A missing file is created with
// `newFileMode` less the umask. Never throws.
WriteResult replaceContents(const char* path, const ContentWriter& write,
                            Contents contents = Contents::kSameEachRun,
                            mode_t newFileMode = kSharedFileMode);

// What UtilManager::writeFile does, with its result: creates the directory that holds `path`
// when it is missing (one level, mode 0750 less the umask), flushed in its parent, then gives
// the file the NUL-terminated `content` as replaceContents() does. A directory that could not
// be made is the reason given for a file that could then not be created. Never throws.
WriteResult writeTextFile(const char* content, const char* path);

// Copies the whole of the file `fd`, from its start, into `sink`; a failed read (or no memory for
// the copy) fails the sink. Never throws.
void copyFileInto(int fd, ContentSink& sink);

// The descriptor's link (/proc/PID/fd/N, or a path through /dev/fd and the like) that `path`
// leads to as its symbolic links are followed, as replaceContents() follows them: /dev/stdout
// leads to /proc/PID/fd/1. The empty text when it leads to no descriptor's link, or when that
// cannot be told. Never throws.
std::string descriptorLinkOf(const char* path);

}  // namespace adminkit_internal
