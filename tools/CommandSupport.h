#pragma once

#include <sys/stat.h>
#include <sys/types.h>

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
#include "OwnedHandles.h"
#include "Quoting.h"

// Exit statuses of the front end.
enum ExitStatus : int {
    kExitOk = 0,
    kExitFailure = 1,
    kExitUsage = 2,
    // A yes-or-no question that could not be answered, as grep -q and test(1) exit on an error;
    // the reason is on standard error.
    kExitNoAnswer = 2,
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

// The status of `value`, the largest int that parseJsonDataValue took from member `member` of
// the document `json`, which came from `source`: kExitOk when an object of the document gave an
// int, else kExitFailure after one line that says why none did (not JSON, no member, not an
// integer, out of range, no object). Shared by json value and vault value, which print `value`
// first.
int reportLargest(const std::string& json, const std::string& member, int value,
                  const std::string& source);

// The kind of value that the help names for an argument or option that is a path, by which the
// shell's completion knows to offer file names there.
inline constexpr const char* kFileType = "FILE";

// Exit statuses of a command that answers a question: its help says so in this footer.
inline constexpr const char* kYesNoStatus =
    "Exit status: 0 for yes, 1 for no, 2 on an error (the reason is on standard error) or bad "
    "usage.";

// Prints "adminkit: <message>" on standard error and returns kExitFailure.
int fail(const std::string& message);

// Prints "adminkit: note: <message>" on standard error: what the library read where its reading
// differs from the text, which changes neither the answer nor the exit status.
void note(const std::string& message);

// Copies the messages that the components send to the system log to standard error as well, as
// "adminkit: <message>" lines: the reasons of failures (warning level and more severe) unless
// `everything`, which copies info messages too. The system log keeps every message either way.
void copySystemLog(bool everything);

// From this call on, the texts that the JSON lookup's messages and the front end's own lines take
// from a document are shown on standard error as their size alone (withheldText()): the vault
// commands call it before they read, since a vault document holds secrets. The system log keeps
// the components' messages as they are.
void withholdDocumentTexts();
bool documentTextsWithheld();

// "14 bytes withheld", for a text of `bytes` bytes.
std::string withheldText(size_t bytes);

// While it lives, takes what the components write to standard error themselves, which is their
// own lines without the program's name, and the copies of their log messages among them, in
// order; when it ends (or the process exits), writes each line again as "adminkit: <line>" with
// nothing invisible in it. Only one takes the lines at a time: a LibraryLines made while another
// lives leaves them to that one. Where no file can be had for them, the lines go out as written.
class LibraryLines {
  public:
    LibraryLines();
    ~LibraryLines();
    LibraryLines(const LibraryLines&) = delete;
    LibraryLines& operator=(const LibraryLines&) = delete;

    // Writes the lines taken so far now, and takes no more. Whether it wrote any; true too when
    // it cannot tell, having taken none itself.
    bool giveBack();

  private:
    bool owner_ = false;
};

// Calls `call`, a call of the components, with their lines on standard error taken and written
// again after it as the front end's (LibraryLines), and returns what it returns.
template <typename Call>
decltype(auto) libraryCall(Call&& call) {
    const LibraryLines lines;
    return call();
}

// Makes the process one that no other process of its user may inspect or trace and that leaves
// no core dump: the commands that hold a decrypted or decoded secret or a private key call it
// before they read one.
void guardSecrets();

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
// yes, 1 for no; kExitNoAnswer when the answer cannot be printed.
int answer(bool yes, bool quiet);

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

// Who may read a file that an output creates.
enum class NewFile {
    kShared,   // 0666 less the umask, as any new file
    kPrivate,  // 0600: the output holds a secret
};

// Writes what `produce` gives, piece by piece, to standard output when `path` is "-", else to
// the file at `path` through adminkit_internal::replaceContents(), whose header tells when a file
// is replaced or written in place and what each can leave behind. A file that does not exist yet
// is created as `newFile` says. `produce` may run more than once for one file and must give the
// same result each time, unless `contents` says that it may change (see replaceContents()). What
// became of the write (standard output is written in place).
adminkit_internal::WriteResult writeOutput(
    const std::string& path, const adminkit_internal::ContentWriter& produce,
    NewFile newFile = NewFile::kShared,
    adminkit_internal::Contents contents = adminkit_internal::Contents::kSameEachRun);

// Makes the output of a command that reads `input` in slices: `transform` reads the input from
// where it stands and writes its result into the sink, or stores the line that says why it cannot
// in `failure` (and stops). The result goes to `path` as writeOutput() writes it, made afresh
// from the start of the input each time the engine asks for it; a file that the engine writes in
// place is written from a whole copy of it, so that an input changed or cut short meanwhile
// never reaches the old contents. Where the input cannot be read a second time (a pipe) and the
// output is a file, or where the output is standard output and that is the input file itself,
// the result is made whole in an unnamed temporary file first, so that nothing is written before
// the input has been read to its end and a failure leaves the old contents. True on success;
// otherwise false after one line on standard error.
using StreamTransform =
    std::function<void(InputStream&, adminkit_internal::ContentSink&, std::string& failure)>;
bool streamOutput(InputStream& input, const std::string& path, NewFile newFile,
                  const StreamTransform& transform);

// Writes `pieces`, one after the other, to `path` as writeOutput() does.
adminkit_internal::WriteResult writeToFile(const std::string& path,
                                           std::initializer_list<std::string_view> pieces,
                                           NewFile newFile = NewFile::kShared);

// True when `error` is 0; otherwise false after one line "adminkit: write error: <reason>" on
// standard error, the reason naming `path` (quote()) unless it is "-".
bool reportWriteError(const std::string& path, int error);

// The line for a write whose new contents are in place at `path` but whose flush failed with
// `error`: "<path>: the new contents are in place but not known to be on disk: <reason>".
std::string notKnownOnDisk(const std::string& path, int error);

// True when `result` is a success; otherwise false after one line on standard error: the write
// error's line, or "adminkit: " and notKnownOnDisk()'s line.
bool reportWriteResult(const std::string& path, const adminkit_internal::WriteResult& result);

// Writes `pieces`, one after the other, to `path` as writeToFile() does; false after the write
// error's line when the result cannot be written whole.
bool writeResult(const std::string& path, std::initializer_list<std::string_view> pieces,
                 NewFile newFile = NewFile::kShared);

// Writes `line` and a line feed to standard output; false after the write error's line.
bool printLine(std::string_view line);

// The status of a command that printed `line`, or failed to.
inline int printed(std::string_view line) {
    return printLine(line) ? kExitOk : kExitFailure;
}
