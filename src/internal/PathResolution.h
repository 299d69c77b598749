#pragma once

// Where a path leads, worked out through descriptors: every decision of the file engine rests on
// the directory that the kernel itself reached, held open, and on names looked up in it, never
// on a second lookup of the whole path that another user could turn elsewhere meanwhile. Not
// installed.

#include <string>

#include "OwnedHandles.h"

namespace adminkit_internal {

// The place a path leads to: a name in a directory held open.
struct ResolvedPath {
    // The directory that holds the final name: opened O_PATH by the walk, and for reading once
    // openForReading() has succeeded (`readable`).
    UniqueFd directory;
    bool readable = false;
    // The path of that directory as the links were followed ("." for the working directory),
    // for the checks that it is still there and for messages.
    std::string directoryPath;
    // The final name, in `directory`: the file to write, or the missing one to create.
    std::string name;
    // The name is a descriptor's link (/proc/PID/fd/N and the like): the file behind it is
    // written, whatever its name now, and is never replaced.
    bool throughDescriptor = false;
    // That descriptor was opened for appending, and the new contents go after the old.
    bool append = false;

    // `directoryPath` and `name` joined.
    std::string path() const;
    // Opens the same directory anew for reading, so that it can be flushed and its flags read;
    // where it may not be read (EACCES: mode 0300) it stays O_PATH. 0, or the errno of another
    // failure.
    int openForReading();
};

// Follows `path` a component at a time, each looked up with O_PATH | O_NOFOLLOW in the
// directory reached so far, and its symbolic links as the kernel follows them: at most 40 in
// all, and in a sticky directory that every user may write only a link that the follower or the
// directory's owner owns, where /proc/sys/fs/protected_symlinks asks for it (as it does when it
// cannot be read). A dangling link leads to the missing file it points at. 0, or the errno of
// what stopped the walk (ENOENT, ENOTDIR, EACCES, ELOOP, EISDIR for a final "/" on a file that
// is missing, ...). May throw std::bad_alloc.
int resolvePath(const std::string& path, ResolvedPath& resolved);

// Follows `path` in the same way to a directory, which becomes `resolved.directory`, with the
// name ".". 0, or the errno of what stopped the walk (ENOTDIR where it ends in a file).
int resolveDirectory(const std::string& path, ResolvedPath& resolved);

// Whether the name in `resolved` is still where the walk found it: its directory is still the
// one at its path, and the name leads to the file `fd` (the link's file, for a descriptor's
// link). A directory renamed away would put the file under another path than the caller named.
bool stillLeadsTo(const ResolvedPath& resolved, int fd);

// Flushes the entry that a write made or changed in the directory of `resolved` to disk: through
// the directory opened for reading, or, where it may not be read, by flushing the whole file
// system through `file`, a descriptor on it that is not O_PATH. 0, or the errno of the flush
// that failed.
int flushEntry(const ResolvedPath& resolved, int file);

}  // namespace adminkit_internal
