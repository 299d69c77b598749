#pragma once

// Owners of the C library's resources (malloc blocks, streams, directory streams, file
// descriptors), so that every early return releases them. Header-only and free of any other
// library. Not installed: it is no part of the library's interface.

#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

namespace adminkit_internal {

// A deleter that hands the object to the C function `Release`, for the libraries whose objects
// each have a function of their own that frees them.
template <auto Release>
struct ReleasedBy {
    template <typename T>
    void operator()(T* object) const {
        Release(object);
    }
};

struct FreeDeleter {
    void operator()(const void* block) const { std::free(const_cast<void*>(block)); }
};

// A block from malloc, released with free(); a const one too, such as the encoder's text.
template <typename T>
using MallocBlock = std::unique_ptr<T, FreeDeleter>;

struct FileCloser {
    void operator()(FILE* file) const { static_cast<void>(std::fclose(file)); }
};

// A stream from fopen() or fdopen(), closed without a check: where the close of a written
// stream matters, release() it and check fclose() there.
using FilePtr = std::unique_ptr<FILE, FileCloser>;

// A directory stream from opendir().
using DirPtr = std::unique_ptr<DIR, ReleasedBy<closedir>>;

// An owned file descriptor, closed when it goes out of scope.
class UniqueFd {
  public:
    explicit UniqueFd(int fd = -1) : fd_(fd) {}
    ~UniqueFd() { reset(); }
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        reset(other.release());
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    void reset(int fd = -1) {
        if (fd_ >= 0 && fd_ != fd) {
            ::close(fd_);
        }
        fd_ = fd;
    }
    // Gives the descriptor up without closing it.
    int release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }
    // Closes the descriptor and reports whether the close succeeded, which for a written file
    // is the last chance to learn of a failed write.
    bool close() {
        const int fd = release();
        return fd < 0 || ::close(fd) == 0;
    }

  private:
    int fd_;
};

}  // namespace adminkit_internal
