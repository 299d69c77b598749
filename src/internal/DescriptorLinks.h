#pragma once

// The kernel's links to open files (/proc/PID/fd/N, and the paths that lead there: /dev/stdout,
// /dev/fd/N): opening one reaches the file behind the descriptor, whatever its name now, so the
// file engine writes that file where it is and never replaces it. Not installed.

#include <string>

#include "PathResolution.h"

namespace adminkit_internal {

// Whether the symbolic link `link` (an O_PATH descriptor), which reads `target`, is one of the
// kernel's links to an open file: one on /proc that names no path of /proc's own. Opening such a
// link reaches the file behind it even where its text names no file, or another one
// ("PATH (deleted)", a file since replaced).
bool isDescriptorLink(int link, const std::string& target);

// Whether the descriptor behind the link `number` in the directory of descriptors
// `fdDirectory` (.../fd) was opened for appending, as the fdinfo entry beside it tells.
bool descriptorAppends(int fdDirectory, const std::string& number);

// Opens the file behind the descriptor's link that `resolved` names, for writing (after its end
// where the descriptor appends): -1 with errno set when it cannot be opened.
int openBehindDescriptor(const ResolvedPath& resolved);

}  // namespace adminkit_internal
