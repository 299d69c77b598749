#pragma once

// Whole-file reading, for UtilManager's readFile and the front end's inputs. Not installed.

#include <cstddef>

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

// Reads the whole file at `path`. A regular file is read to the size that fstat() gives, and a
// file of 2 GiB or more is refused before anything is allocated; pipes and the kernel's files,
// whose size is not known in advance (see sizeIsKnown()), are read to their end.
WholeFile readWhole(const char* path);

// Reads what is left of the open file `fd` in the same way, taking at most `limit` bytes (and
// never 2 GiB or more): a regular file whose size passes the bound is refused before anything is
// allocated, and a stream stops being read one byte past it, so that an endless one is never
// read further. The descriptor stays open.
WholeFile readWhole(int fd, size_t limit);

}  // namespace adminkit_internal
