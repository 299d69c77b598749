#include "WholeFileReading.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "KernelFileSystems.h"

namespace adminkit_internal {
namespace {

using Block = MallocBlock<unsigned char>;

// Sizes are ints, so a file holds at most INT_MAX bytes.
constexpr size_t kMaxFileSize = static_cast<size_t>(INT_MAX);
// The first block for a file whose size is not known in advance (a pipe, a file under /proc).
constexpr size_t kUnknownSizeChunk = 4096;

enum class StreamResult { kOk, kNoMemory, kReadError, kTooLarge };

// A block being filled: `capacity` zeroed bytes, of which `used` hold what was read.
struct Filling {
    Block block;
    size_t capacity = 0;
    size_t used = 0;
    int error = 0;  // the errno of a failed read
};

// Makes room in the block for one more byte after the used bytes and the zero byte that follows
// them, without going past `limit` bytes and that zero byte; new bytes are zeroed.
bool grow(Filling& filling, size_t limit) {
    if (filling.used + 1 < filling.capacity) {
        return true;
    }
    const size_t capacity = filling.capacity;
    const size_t wanted = capacity < (limit + 1) / 2 ? capacity * 2 : limit + 1;
    auto* bigger = static_cast<unsigned char*>(std::realloc(filling.block.get(), wanted));
    if (bigger == nullptr) {
        return false;
    }
    (void)filling.block.release();
    filling.block.reset(bigger);
    std::memset(bigger + capacity, 0, wanted - capacity);
    filling.capacity = wanted;
    return true;
}

// The end of a read that gave `got`: the end of the file, or a failed read.
StreamResult endOfRead(ssize_t got, Filling& filling) {
    filling.error = got < 0 ? errno : 0;
    return got < 0 ? StreamResult::kReadError : StreamResult::kOk;
}

// Reads what is left of `fd` into the block. The block grows as needed (a file that grew, or one
// whose size is not known in advance), but never beyond `limit` bytes and the zero byte after
// them: one byte more is kTooLarge.
StreamResult readToEnd(int fd, Filling& filling, size_t limit) {
    filling.used = 0;
    for (;;) {
        if (filling.used + 1 == filling.capacity) {
            // The block is full: find out whether anything follows before making it bigger.
            unsigned char next = 0;
            const ssize_t got = TEMP_FAILURE_RETRY(::read(fd, &next, 1));
            if (got <= 0) {
                return endOfRead(got, filling);
            }
            if (filling.used >= limit) {
                return StreamResult::kTooLarge;
            }
            if (!grow(filling, limit)) {
                return StreamResult::kNoMemory;
            }
            filling.block.get()[filling.used++] = next;
            continue;
        }
        const ssize_t got = TEMP_FAILURE_RETRY(
            ::read(fd, filling.block.get() + filling.used, filling.capacity - 1 - filling.used));
        if (got <= 0) {
            return endOfRead(got, filling);
        }
        filling.used += static_cast<size_t>(got);
    }
}

// What is left of the open file `fd`, whose status is `info`, when its size is known: a
// descriptor handed down may stand past its start.
size_t bytesLeft(int fd, const struct stat& info) {
    off_t left = info.st_size;
    const off_t at = lseek(fd, 0, SEEK_CUR);
    if (at > 0) {
        left = at < info.st_size ? info.st_size - at : 0;
    }
    return static_cast<size_t>(left);
}

// Hands the block over to `result` once its reading ended with `end`, after `expected` bytes
// for a file whose size is known (else 0, with `knownSize` false).
void finishRead(StreamResult end, Filling& filling, size_t expected, WholeFile& result) {
    if (end == StreamResult::kReadError) {
        result.status = ReadStatus::kReadFailed;
        result.readError = filling.error;
    } else if (filling.used < expected) {
        // A regular file that ends before its size said was cut short while it was read.
        result.status = ReadStatus::kReadFailed;
    }
    filling.block.get()[filling.used] = 0;
    if (result.status == ReadStatus::kOk && filling.used < filling.capacity - 1) {
        // Hand back no more than the contents and their zero byte.
        if (auto* fitted =
                static_cast<unsigned char*>(std::realloc(filling.block.get(), filling.used + 1))) {
            (void)filling.block.release();
            filling.block.reset(fitted);
        }
    }
    result.data = std::move(filling.block);
    result.size = filling.used;
}

}  // namespace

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
    const size_t expected = knownSize ? bytesLeft(fd, info) : 0;
    if (knownSize && static_cast<unsigned long long>(expected) > limit) {
        result.status = ReadStatus::kTooLarge;
        return result;
    }
    Filling filling;
    filling.capacity = knownSize ? expected + 1 : std::min(kUnknownSizeChunk, limit + 1);
    filling.block.reset(static_cast<unsigned char*>(std::calloc(filling.capacity, 1)));
    if (!filling.block) {
        result.status = ReadStatus::kNoMemory;
        return result;
    }
    const StreamResult end = readToEnd(fd, filling, limit);
    if (end == StreamResult::kNoMemory || end == StreamResult::kTooLarge) {
        result.status =
            end == StreamResult::kNoMemory ? ReadStatus::kNoMemory : ReadStatus::kTooLarge;
        return result;
    }
    finishRead(end, filling, expected, result);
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

}  // namespace adminkit_internal
