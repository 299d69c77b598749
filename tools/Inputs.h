#pragma once

// The front end's inputs: a file or standard input, read whole or in slices.

#include <sys/stat.h>
#include <sys/types.h>

#include <climits>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "OwnedHandles.h"

// Notes the command line as given, so that commands can tell an argument "-" that stood after
// "--" (a literal text) from "-" for standard input; the parser keeps no trace of "--".
void recordCommandLine(int argc, const char* const* argv);

// Whether an argument "-" stood after "--" on the command line.
bool dashAfterEndOfOptions();

// The library's lengths are ints: no single block may hold more bytes than this.
constexpr size_t kMaxBlock = static_cast<size_t>(INT_MAX);

// A whole input in one block from malloc, followed by one zero byte, so that text can be read as
// a C string.
class Input {
  public:
    Input(std::string name, adminkit_internal::MallocBlock<unsigned char> block, size_t size)
        : name_(std::move(name)), block_(std::move(block)), size_(size) {}

    // Keeps the first `size` bytes, when it holds more, followed by the zero byte.
    void shorten(size_t size) {
        if (size < size_) {
            size_ = size;
            block_.get()[size_] = 0;
        }
    }

    // The path, or "standard input".
    const std::string& name() const { return name_; }
    unsigned char* bytes() const { return block_.get(); }
    char* text() const { return reinterpret_cast<char*>(block_.get()); }
    size_t size() const { return size_; }
    std::string_view view() const { return {text(), size_}; }

  private:
    std::string name_;
    adminkit_internal::MallocBlock<unsigned char> block_;
    size_t size_;
};

// The line for an input named `name` that goes past what its taker takes: `size` is its size when
// that is known (a regular file), else the input was read until it went past the bound.
using TooLargeMessage =
    std::function<std::string(const std::string& name, std::optional<unsigned long long> size)>;

// What readInput() does with a final line ending (CR LF or LF) of the input.
enum class FinalLineEnd {
    kKept,     // it is part of the input
    kDropped,  // it is taken off, and the limit counts the input without it
};

// Reads the whole file at `path`, or standard input when `path` is "-", for `taker` (a command,
// or what the input is), which takes at most `limit` bytes, with the library's file reader: a
// regular file larger than that is refused before anything is read, and a pipe or device stops
// being read one byte past it. Nothing, and one line on standard error naming the input and the
// reason, when the input cannot be read or is too large.
std::optional<Input> readInput(const std::string& path, size_t limit, const std::string& taker,
                               FinalLineEnd lineEnd = FinalLineEnd::kKept);

// The same, with the line for an input that is too large made by `tooLarge`.
std::optional<Input> readInput(const std::string& path, size_t limit,
                               const TooLargeMessage& tooLarge);

// The name of the input at `path` in messages: the path, quote(), or "standard input" for "-".
std::string inputName(const std::string& path);

// An input read in slices, for commands that need only a little of it at a time.
class InputStream {
  public:
    // Opens the file at `path`, or takes standard input for "-"; nothing, after a line on
    // standard error, when it cannot be read.
    static std::optional<InputStream> open(const std::string& path);

    const std::string& name() const { return name_; }
    // Whether it can be read again from where it started: a regular file of known size.
    bool rereadable() const { return rereadable_; }
    // Whether `info` is the status of the same file.
    bool isFile(const struct stat& info) const;
    // The bytes from where it starts to its end, known for a rereadable input only.
    std::optional<unsigned long long> knownSize() const;

    // Starts again from where it started; only for a rereadable input.
    bool rewind();
    // Fills `into` with the next bytes, up to `length`, reading until it is full or the input
    // ends: the number of bytes, 0 at the end, or -1 after storing the line that says why
    // reading failed in `failure`. The first end of input is the end: a terminal gives one for
    // each Ctrl-D and would go on reading the lines typed after it.
    long read(char* into, size_t length, std::string& failure);

  private:
    InputStream(std::string name, adminkit_internal::UniqueFd fd, int descriptor,
                const struct stat& info, bool rereadable, off_t start);

    std::string name_;
    adminkit_internal::UniqueFd owned_;
    int fd_;
    struct stat info_;
    bool rereadable_;
    off_t start_;
    unsigned long long done_ = 0;
    bool ended_ = false;
};
