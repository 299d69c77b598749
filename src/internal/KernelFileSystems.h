#pragma once

// Which files are the kernel's own: those of /proc, /sys and the other file systems whose files
// are interfaces to the kernel rather than stored data. Nothing is ever made beside such a file
// (it is written where it is), and the size that fstat() gives for it says nothing of what it
// holds. The one place that tells them, for the file engine and the front end alike.

#include <sys/stat.h>

namespace adminkit_internal {

// Whether the open file `fd` (an O_PATH descriptor will do) is on /proc.
bool onProcFileSystem(int fd);

// Whether the open file `fd` is on one of the kernel's file systems: /proc, sysfs, debugfs,
// tracefs, securityfs, the security modules' own, cgroup (both versions), pstore, efivarfs,
// binfmt_misc or the BPF file system.
bool onKernelFileSystem(int fd);

// Whether the size that fstat() gives for the open file `fd`, whose status is `info`, is what it
// holds: only for a regular file on a file system of stored data, and not for pipes, devices or
// the kernel's files, which say 0 (/proc) or a page (sysfs) whatever they hold.
bool sizeIsKnown(int fd, const struct stat& info);

}  // namespace adminkit_internal
