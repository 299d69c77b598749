#pragma once

#include <CLI/CLI.hpp>
#include <climits>
#include <cstddef>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "FileReplacement.h"
#include "Quoting.h"

// Exit statuses of the front end.
enum ExitStatus : int {
    kExitOk = 0,
    kExitFailure = 1,
    kExitUsage = 2,
};

// The work of the command that was chosen on the command line. Commands set it while the command
// line is parsed; main() runs it once the system log is open.
using Action = std::function<int()>;

// Each group of commands adds itself to `app`; the chosen command stores its work in `action`.
void addDateCommands(CLI::App& app, Action& action);
void addFileCommands(CLI::App& app, Action& action);
void addTextCommands(CLI::App& app, Action& action);
void addJsonCommands(CLI::App& app, Action& action);
void addBase64Commands(CLI::App& app, Action& action);
void addRsaCommands(CLI::App& app, Action& action);
void addCofrexCommands(CLI::App& app, Action& action);

// Prints `value`, the largest int that parseJsonDataValue took from member `member` of the
// document `json`, which came from `source`, and returns the status: kExitOk when an object of
// the document gave an int, else kExitFailure after one line that says why none did (not JSON,
// no member, not an integer, out of range, no object). Shared by json value and vault value.
int reportLargest(const std::string& json, const std::string& member, int value,
                  const std::string& source);

// Exit statuses of a command that answers a question: its help says so in this footer.
inline constexpr const char* kYesNoStatus = "Exit status: 0 for yes, 1 for no, 2 on bad usage.";

// Prints "adminkit: <message>" on standard error and returns kExitFailure.
int fail(const std::string& message);

// Copies the messages that the components send to the system log to standard error as well, as
// "adminkit: <message>" lines: the reasons of failures (warning level and more severe) unless
// `everything`, which copies info messages too. The system log keeps every message either way.
void copySystemLog(bool everything);

// The int that `text` writes in decimal, an optional sign and then digits and nothing else (09
// is 9; 013 is 13, not octal; 0x1f, 1e3, " 5" and "" are no numbers), or nothing when it is not
// such a number or lies outside `low` to `high`.
std::optional<int> decimalNumber(std::string_view text, int low, int high);

// A transform for an option or argument that takes a decimal number from `low` to `high` (see
// decimalNumber). It hands the parser the number in plain digits, so that the parser's own
// reading, which takes octal and hexadecimal, never sees anything else; other text is bad usage,
// refused with what the argument takes ("it takes a whole number from 1 to 12, ...").
CLI::Validator decimalIn(int low, int high);

// Adds -q/--quiet to a command that answers yes or no.
void addQuietFlag(CLI::App& command, bool& quiet);

// Prints "yes" or "no" unless `quiet`, and returns the answer as test(1) and grep -q do: 0 for
// yes, 1 for no; 1 too when the answer cannot be printed.
int answer(bool yes, bool quiet);

// Notes the command line as given, so that commands can tell an argument "-" that stood after
// "--" (a literal text) from "-" for standard input; the parser keeps no trace of "--".
void recordCommandLine(int argc, const char* const* argv);

// Whether an argument "-" stood after "--" on the command line.
bool dashAfterEndOfOptions();

// The library's lengths are ints: no single block may hold more bytes than this.
constexpr size_t kMaxBlock = static_cast<size_t>(INT_MAX);

// A whole input in one block, followed by one zero byte, so that text can be read as a C string:
// a block from malloc, or a private mapping of a large file.
class Input {
  public:
    // Releases the block: unmaps `mappedLength` bytes, or frees a block from malloc when 0.
    struct Release {
        size_t mappedLength = 0;
        void operator()(unsigned char* block) const;
    };

    Input(std::string name, unsigned char* block, size_t size, size_t mappedLength = 0)
        : name_(std::move(name)), block_(block, Release{mappedLength}), size_(size) {}

    // The path, or "standard input".
    const std::string& name() const { return name_; }
    unsigned char* bytes() const { return block_.get(); }
    char* text() const { return reinterpret_cast<char*>(block_.get()); }
    size_t size() const { return size_; }
    std::string_view view() const { return {text(), size_}; }

  private:
    std::string name_;
    std::unique_ptr<unsigned char, Release> block_;
    size_t size_;
};

// Reads the whole file at `path`, or standard input when `path` is "-", for `taker` (a command,
// or what the input is), which takes at most `limit` bytes. A regular file is read in one go into a
// block of its size; larger files are refused before anything is read, and a pipe or device stops
// being read once it goes past `limit`. Nothing, and one line on standard error naming the input
// and the reason, when the input cannot be read or is too large.
std::optional<Input> readInput(const std::string& path, size_t limit, const std::string& taker);

// The name of the input at `path` in messages: the path, quote(), or "standard input" for "-".
std::string inputName(const std::string& path);

// Writes what `produce` gives, piece by piece, to standard output when `path` is "-", else to
// the file at `path`, which the library's file engine replaces as writeFile replaces a file: the
// result goes to a new file beside it that takes the old one's permissions, owner and extended
// attributes, is flushed to disk and renamed over it once it is whole, so that a failure leaves
// the old contents (or no file) in place and nothing beside them. `produce` may run more than
// once for one file and must give the same result each time. 0, or the errno of what failed.
int writeOutput(const std::string& path, const adminkit_internal::ContentWriter& produce);

// Writes `pieces`, one after the other, to `path` as writeOutput() does.
int writeToFile(const std::string& path, std::initializer_list<std::string_view> pieces);

// True when `error` is 0; otherwise false after one line "adminkit: write error: <reason>" on
// standard error, the reason naming `path` (quote()) unless it is "-".
bool reportWriteError(const std::string& path, int error);

// Writes `pieces`, one after the other, to `path` as writeToFile() does; false after the write
// error's line when the result cannot be written whole.
bool writeResult(const std::string& path, std::initializer_list<std::string_view> pieces);

// Writes `line` and a line feed to standard output; false after the write error's line.
bool printLine(std::string_view line);

// The status of a command that printed `line`, or failed to.
inline int printed(std::string_view line) {
    return printLine(line) ? kExitOk : kExitFailure;
}
