#pragma once

// The front end's outputs: results written to standard output or to a file through the file
// engine, and the lines that report a write that failed.

#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>

#include "Commands.h"
#include "FileReplacement.h"
#include "Inputs.h"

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
