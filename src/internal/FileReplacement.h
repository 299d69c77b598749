#pragma once

// Whole-file reading and writing, the engine behind UtilManager's readFile and writeFile and
// behind the front end's inputs and -o files. Not installed: it is no part of the library's
// interface. Reading is WholeFileReading.h; the rest of this header is writing.
//
// How a file is written: the one table
// ------------------------------------
// Every write starts by following the path to a name in a directory held open (PathResolution.h):
// a component at a time, without following a link that the kernel would not follow (40 at most;
// in a sticky directory that everyone may write, only a link of the writer's own or of the
// directory's owner, where fs.protected_symlinks says so); a dangling link leads to the missing
// file it points at. The name is then opened for writing without following a link put there
// meanwhile (ELOOP), so that a file the caller may not write is never replaced, and every road
// below acts on that directory and that file: nothing is ever staged, linked or renamed in
// another directory, and a replacement takes its owner, group, mode and extended attributes (POSIX
// ACLs and security labels included) only from the file it replaces. Success (kReplaced,
// kWrittenInPlace) means on disk: the contents and the directory entry are flushed, each flush
// checked; where the directory may not be read (mode 0300), the whole file system is flushed
// through the new file instead. A flush that fails once the new contents are in place is
// kNotKnownOnDisk, with its errno. A directory renamed away meanwhile is a failure (ESTALE),
// since the path would then name another file.
//
// CASE                        ROAD: where it is                 WHAT A FAILURE / KILL / POWER CUT
//                                                               CAN LEAVE
// a missing name              staged (StagedReplacement.h): an  failure: nothing. kill: nothing,
//                             unnamed file in the directory,    or the file whole; see (*). power
//                             flushed, linked as the name       cut: no file, or the file whole;
//                                                               the file whole after success
// a regular file              staged: as above, with the old    failure: the old contents, nothing
//                             file's owner, mode and            beside them. kill: the old or the
//                             attributes, renamed over it       new contents; see (*). power cut:
//                                                               the old or the new contents; the
//                                                               new after success
// a hard link (other names)   in place (InPlaceWrite.h): the    failure: the old contents (**).
// a bind-mounted file, one    old inode is written once room    kill: a catchable signal is held
//   mounted from elsewhere    for the new contents is sure,     off, so the old or the new
// an unwritable, read-only,   then cut to its new length and    contents; SIGKILL may leave part
//   append-only or immutable  flushed; nothing is staged where  of the new over the old. power
//   directory                 that is known beforehand (a       cut: a mix, unless success was
// another user's file in a    mount, the directory's flags)     returned; kNotKnownOnDisk: the
//   sticky directory (the                                       new contents, not known to be on
//   rename is refused)                                          disk
// an attribute that cannot
//   be carried over
// a kernel file (/proc, /sys) in place: opened anew with        failure: what the kernel took.
//                             O_TRUNC, written as it comes      kill, power cut: the same
// a device or a FIFO          in place: written as it comes,    failure, kill: what was taken;
//                             no signal held off                a failed close is a failure
// a descriptor's link         the file behind the descriptor    as the row of that kind of file:
//   (/dev/stdout, /dev/fd/N,  (DescriptorLinks.h), even one     a regular file is written in
//   /proc/PID/fd/N)           since removed, after its end      place, never replaced
//                             where the descriptor appends
//
// (*) The staged file gets a name, "." + the file's name + "." + eight letters and digits, only
// when it must be renamed over a file; it lives from the link to the rename that follows at once,
// with catchable signals held off for the two calls, so only SIGKILL between them leaves it,
// holding the whole new contents. Where the file system has no unnamed files, the staged file
// carries that name for the whole write, and a kill meanwhile leaves it with part of the new
// contents. Should the directory refuse to remove a staged name (made append-only during the
// write), the file there is emptied and the write fails with the refusal's errno.
// (**) The new contents are measured first (the producer runs twice; contents that may change
// from one run to the next are instead made whole in an unnamed temporary file, which the file is
// written from, so that a producer failing half way never reaches the file), refused with EFBIG
// when they would pass the file-size limit (RLIMIT_FSIZE, so that SIGXFSZ is never raised), and
// written over the old ones only once room for all of them has been reserved. Where the file
// system cannot reserve room, the part past the old end is written and flushed first instead;
// overwriting the rest then needs no new room, except on a file system that copies on write or in
// a sparse file's holes. A refusal leaves the old contents and gives back what was reserved. Only
// an I/O error of the device itself while the old contents are overwritten can leave a mix, and
// two processes writing one file in place at the same time may mix their texts.
//
// A lack of resources (a full file system, no inodes, no descriptors, no memory, a file-size
// limit) is a failure, never a reason to write in place.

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
