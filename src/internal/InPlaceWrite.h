#pragma once

// The road in place: the new contents go through the old inode, for the files that cannot be
// replaced (FileReplacement.h tells which). A regular file keeps its old contents until the new
// ones are sure to fit. Not installed.

#include "FileReplacement.h"
#include "OwnedHandles.h"
#include "PathResolution.h"

namespace adminkit_internal {

// Writes the contents in place through `fd`, the file at `place`, opened for writing (for
// appending, where `place` is a descriptor's link that appends), and closes it. A device or a
// FIFO takes them as they come, with no signal held off (a write to it may wait for ever); a
// kernel file gets them through an open that truncates it, as its interface expects; a regular
// file keeps its old contents until the new ones are sure to fit (see FileReplacement.h).
WriteResult writeInPlace(const ResolvedPath& place, UniqueFd& fd, const ContentWriter& write,
                         Contents contents);

}  // namespace adminkit_internal
