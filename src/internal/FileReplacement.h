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
// or renamed beside it: the directory may not be written or is on a read-only file system, the
// file lives on a kernel file system such as /proc or /sys, it is a device or a FIFO, it has
// other hard links, an extended attribute cannot be carried over, or the directory's rules refuse
// the rename (another user's file in a sticky directory, a file mounted over). A lack of
// resources (a full file system, no inodes, no descriptors, no memory, a file-size limit) is a
// failure instead: the old file keeps its contents and nothing is left beside it.
//
// What a kill can leave behind: the new contents are staged in an unnamed file, which the kernel
// removes by itself when the process dies, and get a name only once they are whole on disk. That
// name, "." + the file's name + "." + eight letters and digits, in the file's directory, lives
// from the link to the rename that follows it at once; catchable signals are held off for those
// two calls, so only a kill that cannot be caught (SIGKILL, a power cut) landing between them
// leaves that file behind, holding the complete new contents. Where the file system has no unnamed
// files, the staged file carries that name for the whole write, and a kill meanwhile leaves it
// with part of the new contents. The target itself always holds the old text or the new.

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <string_view>

#include "OwnedHandles.h"

namespace adminkit_internal {

enum class ReadStatus {
    kOk,          // `data` holds the contents
    kOpenFailed,  // the file could not be opened; `openError` holds the errno
    kNoMemory,    // no block could be allocated or grown for the contents
    kTooLarge,    // the file holds more than the bound (2 GiB or more, which an int cannot
                  // measure, unless a smaller bound was given)
    kReadFailed,  // a read failed (`readError` holds the errno) or the file was cut short while
                  // it was read (`readError` is 0); `data` holds what was read so far, or is
                  // null when nothing could be examined
};

struct WholeFile {
    ReadStatus status = ReadStatus::kOk;
    int openError = 0;
    int readError = 0;
    // The contents followed by one zero byte: `size` + 1 bytes from malloc.
    MallocBlock<unsigned char> data;
    size_t size = 0;
};

// Whether the size that fstat() gives for the open file `fd` is what it holds: not for pipes and
// devices, nor for the kernel's files, which say 0 (/proc) or a page (sysfs) whatever they hold.
bool sizeIsKnown(int fd, const struct stat& info);

// Reads the whole file at `path`. A regular file is read to the size that fstat() gives, and a
// file of 2 GiB or more is refused before anything is allocated; pipes and the files of /proc
// and /sys, whose size is not known in advance, are read to their end.
WholeFile readWhole(const char* path);

// Reads what is left of the open file `fd` in the same way, taking at most `limit` bytes (and
// never 2 GiB or more): a regular file whose size passes the bound is refused before anything is
// allocated, and a stream stops being read one byte past it, so that an endless one is never
// read further. The descriptor stays open.
WholeFile readWhole(int fd, size_t limit);

enum class WriteStatus {
    kReplaced,        // a new file took the old one's place, or was created
    kWrittenInPlace,  // the old inode was written (see above for when)
    kFailed,          // nothing was changed, unless the file was being written in place
};

struct WriteResult {
    WriteStatus status = WriteStatus::kFailed;
    int error = 0;  // with kFailed, the errno of what failed (or that the producer gave); else 0
};

// Where the new contents go, piece by piece. The first failure is kept and nothing more is
// written after it.
class ContentSink {
  public:
    explicit ContentSink(int fd) : fd_(fd) {}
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

  private:
    int fd_;
    int error_ = 0;
};

// Writes the whole of the new contents into the sink, from the first byte. It may be called
// again for the same replacement (a file staged one way is staged another, or is then written
// in place), and must give the same contents each time. It may stop early once the sink has
// failed, and must not throw.
using ContentWriter = std::function<void(ContentSink&)>;

// Gives the file at `path` the contents that `write` produces, as described above, so that they
// need not be in memory all at once. Symbolic links are followed as far as the kernel follows
// them, and a dangling link gets the missing file it points at. Never throws.
WriteResult replaceContents(const char* path, const ContentWriter& write);

// The same for the `length` bytes at `content`.
WriteStatus replaceContents(const char* path, const char* content, size_t length);

// Creates the directory that holds `path` with `mode` (less the umask) when it is missing: one
// level only, and a failure is left to the write that follows. Never throws.
void createParentDirectory(const char* path, mode_t mode);

}  // namespace adminkit_internal
