#pragma once

// What the file engine's roads (FileReplacement.h tells which is taken when) share: the result of
// one step, the signals held off around the calls that must not be split, the file-size limit,
// and the flushes that make a write durable. Not installed.

#include <signal.h>

#include <cstdint>

#include "FileReplacement.h"

namespace adminkit_internal {

// What comes after a step of a replacement.
enum class Next {
    kDone,       // the new contents are in place and on disk
    kInPlace,    // no new file can be made or renamed here: write through the old inode
    kFailed,     // give up: the file keeps its old contents
    kTryNamed,   // the file system cannot give the unnamed file a name: stage a named one
    kNotOnDisk,  // the new contents are in place, but the flush that puts them on disk failed
};

// A step's outcome: what comes next, and the errno that decided it (0 when nothing failed).
struct Step {
    Next next = Next::kDone;
    int error = 0;

    static Step done() { return {Next::kDone, 0}; }
    static Step inPlace() { return {Next::kInPlace, 0}; }
    static Step tryNamed() { return {Next::kTryNamed, 0}; }
    static Step failed(int error) { return {Next::kFailed, error}; }
    bool isDone() const { return next == Next::kDone; }
};

// Errors that say no new file may ever be made in the directory, whatever the resources.
bool refusesNewFiles(int error);

// What follows a failure to make a file: a write in place where none may ever be made, else the
// end with that errno.
Step afterCreationError(int error);

// Holds off every signal that can be held off, on this thread, while it lives: a handled or
// terminating signal then lands before or after the calls it guards, never between them.
class SignalsHeld {
  public:
    SignalsHeld();
    ~SignalsHeld();
    SignalsHeld(const SignalsHeld&) = delete;
    SignalsHeld& operator=(const SignalsHeld&) = delete;

  private:
    sigset_t saved_;
    bool held_;
};

// The most that a file of this process may grow to (RLIMIT_FSIZE), or ContentSink::kNoLimit. A
// write past it would raise SIGXFSZ, which ends the process unless it is handled.
uint64_t fileSizeLimit();

// Runs `write` into the open file `fd`, of which no more than `limit` bytes may be written: 0,
// or the errno of what failed.
int produceInto(int fd, const ContentWriter& write, uint64_t limit);

// The result of a write whose new contents are in place, once `flushError` (0 or the errno of the
// flush that failed) is known: `success` when it is 0, else kNotKnownOnDisk with the errno.
WriteResult writtenUnlessUnflushed(WriteStatus success, int flushError);

}  // namespace adminkit_internal
