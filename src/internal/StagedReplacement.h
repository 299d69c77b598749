#pragma once

// The staged road: the new contents go into a new file beside the old one (unnamed where the file
// system has such files), take the old file's owner, group, mode and extended attributes, are
// flushed, and are renamed over the old file, whose directory is then flushed. Not installed.

#include <sys/stat.h>
#include <sys/types.h>

#include <string>

#include "EngineSteps.h"
#include "PathResolution.h"

namespace adminkit_internal {

// The file that a staged replacement takes the place of: open for writing, and its status.
struct OldFile {
    int fd = -1;
    struct stat info = {};
};

// Whether a file renamed over the name of `place` is refused whatever the resources, so that
// staging one would only leave something to undo: the name is a mount point (a file mounted
// over, as containers mount /etc/hosts), or the directory is append-only or immutable. `file`
// is the status of the file there.
bool renameRefused(const ResolvedPath& place, const struct stat& file);

// Replaces the file `old` at `place` with the contents that `write` produces. kDone once they
// and the directory are on disk; kInPlace where the directory's rules or an attribute refuse the
// replacement; kFailed with the old contents kept; kNotOnDisk once renamed, when the directory's
// flush failed.
Step replaceByStaging(const ResolvedPath& place, const OldFile& old, const ContentWriter& write);

// Creates the missing file at `place` with `mode` (less the umask), the same way; kInPlace where
// no file can be staged or linked there.
Step createByStaging(const ResolvedPath& place, mode_t mode, const ContentWriter& write);

}  // namespace adminkit_internal
