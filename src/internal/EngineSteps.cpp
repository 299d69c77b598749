#include "EngineSteps.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "OwnedHandles.h"

namespace adminkit_internal {
namespace {

// The slices in which a temporary file is copied.
constexpr size_t kCopySlice = size_t{256} << 10;

}  // namespace

bool refusesNewFiles(int error) {
    return error == EACCES || error == EPERM || error == EROFS;
}

Step afterCreationError(int error) {
    return refusesNewFiles(error) ? Step::inPlace() : Step::failed(error);
}

SignalsHeld::SignalsHeld() {
    sigset_t all;
    sigfillset(&all);
    // A fault cannot wait: held off, it ends the process at once (and a handler of the caller's
    // own, such as one for a mapped input cut short, would never run).
    for (const int fault : {SIGBUS, SIGSEGV, SIGFPE, SIGILL, SIGTRAP, SIGSYS}) {
        sigdelset(&all, fault);
    }
    held_ = pthread_sigmask(SIG_BLOCK, &all, &saved_) == 0;
}

SignalsHeld::~SignalsHeld() {
    if (held_) {
        pthread_sigmask(SIG_SETMASK, &saved_, nullptr);
    }
}

uint64_t fileSizeLimit() {
    struct rlimit limit;
    if (getrlimit(RLIMIT_FSIZE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
        return ContentSink::kNoLimit;
    }
    return static_cast<uint64_t>(limit.rlim_cur);
}

int produceInto(int fd, const ContentWriter& write, uint64_t limit) {
    ContentSink sink(fd, limit);
    write(sink);
    return sink.error();
}

WriteResult writtenUnlessUnflushed(WriteStatus success, int flushError) {
    if (flushError != 0) {
        return {WriteStatus::kNotKnownOnDisk, flushError};
    }
    return {success, 0};
}

void ContentSink::write(const char* data, size_t length) {
    if (error_ != 0) {
        return;
    }
    if (length > limit_ - length_) {
        fail(EFBIG);
        return;
    }
    length_ += length;
    const size_t skipped = static_cast<size_t>(std::min<uint64_t>(skip_, length));
    skip_ -= skipped;
    data += skipped;
    length -= skipped;
    while (fd_ >= 0 && error_ == 0 && length > 0) {
        const ssize_t written = ::write(fd_, data, length);
        if (written < 0) {
            if (errno != EINTR) {
                error_ = errno;
            }
            continue;
        }
        data += written;
        length -= static_cast<size_t>(written);
    }
}

void copyFileInto(int fd, ContentSink& sink) {
    const MallocBlock<char> slice(static_cast<char*>(std::malloc(kCopySlice)));
    if (!slice) {
        sink.fail(ENOMEM);
        return;
    }
    for (off_t at = 0; sink.error() == 0;) {
        const ssize_t got = TEMP_FAILURE_RETRY(pread(fd, slice.get(), kCopySlice, at));
        if (got < 0) {
            sink.fail(errno);
            return;
        }
        if (got == 0) {
            return;
        }
        sink.write(slice.get(), static_cast<size_t>(got));
        at += got;
    }
}

}  // namespace adminkit_internal
