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

// Makes the output of a command that reads `input` in slices: `transform` reads the input from
// where it stands and writes its result into the sink, or stores the line that says why it cannot
// in `failure` (and stops). The result goes to `path` as writeResult() writes it, made afresh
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

// The line for a write whose new contents are in place at `path` but whose flush failed with
// `error`: "<path>: the new contents are in place but not known to be on disk: <reason>".
std::string notKnownOnDisk(const std::string& path, int error);

// Writes `pieces`, one after the other, to standard output when `path` is "-" or another name of
// it (/dev/stdout, /proc/self/fd/1 and the like), else to the file at `path` through
// adminkit_internal::replaceContents(), whose header tells when a file is replaced or written in
// place and what each can leave behind. A file that does not exist yet is created as `newFile`
// says. True on success; otherwise false after one line on standard error: "adminkit: write
// error: <reason>", the reason naming `path` (quote()) unless it is "-", or "adminkit: " and
// notKnownOnDisk()'s line.
bool writeResult(const std::string& path, std::initializer_list<std::string_view> pieces,
                 NewFile newFile = NewFile::kShared);

// Writes `line` and a line feed to standard output, as writeResult() writes "-"; false after the
// write error's line.
bool printLine(std::string_view line);

// The status of a command that printed `line`, or failed to.
inline int printed(std::string_view line) {
    return printLine(line) ? kExitOk : kExitFailure;
}
