#pragma once

// Unnamed temporary files over a list of directories: the one place that opens them, for the file
// engine's held copy of contents that may change and for the front end's results made whole
// before they are written. Not installed.

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <vector>

#include "OwnedHandles.h"

namespace adminkit_internal {

// Where temporary files go: $TMPDIR when it is an absolute path, then /tmp. May throw
// std::bad_alloc.
std::vector<std::string> temporaryDirectories();

struct TemporaryFile {
    UniqueFd fd;       // open for reading and writing, mode 0600; invalid on failure
    size_t place = 0;  // the index of the directory that holds it
    int error = 0;     // with no file, the errno of the first directory that refused one
};

// An unnamed temporary file in the first of `directories`, from the one at `first` on, that can
// hold one. Where none can (a file system without unnamed files), a named file in the last of
// them, removed again at once. Never throws.
TemporaryFile openTemporaryFile(const std::vector<std::string>& directories, size_t first = 0);

}  // namespace adminkit_internal
