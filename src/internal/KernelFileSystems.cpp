/*
 * Tells stored files from kernel interfaces by the magic number fstatfs() reports, a lookup that
 * sizeIsKnown() reaches only for non-empty regular files.
 */
#include "KernelFileSystems.h"

#include <linux/magic.h>
#include <sys/vfs.h>

namespace adminkit_internal {
namespace {

// The type of the file system that `fd` is on, or 0 when it cannot be told.
unsigned long fileSystemType(int fd) {
    struct statfs fileSystem;
    // A failed fstatfs() gives 0, which matches none of the magic numbers below, so the file then
    // counts as ordinary storage.
    return fstatfs(fd, &fileSystem) == 0 ? static_cast<unsigned long>(fileSystem.f_type) : 0;
}

}  // namespace

bool onProcFileSystem(int fd) {
    return fileSystemType(fd) == PROC_SUPER_MAGIC;
}

bool onKernelFileSystem(int fd) {
    switch (fileSystemType(fd)) {
        case PROC_SUPER_MAGIC:
        case SYSFS_MAGIC:
        case DEBUGFS_MAGIC:
        case TRACEFS_MAGIC:
        case SECURITYFS_MAGIC:
        case SELINUX_MAGIC:
        case SMACK_MAGIC:
        case CGROUP_SUPER_MAGIC:
        case CGROUP2_SUPER_MAGIC:
        case PSTOREFS_MAGIC:
        case EFIVARFS_MAGIC:
        case BINFMTFS_MAGIC:
        case BPF_FS_MAGIC:
            return true;
        default:
            return false;
    }
}

bool sizeIsKnown(int fd, const struct stat& info) {
    // A regular file of size 0 gives false on a disk too, because /proc files report 0 whatever
    // they hold.
    return S_ISREG(info.st_mode) && info.st_size > 0 && !onKernelFileSystem(fd);
}

}  // namespace adminkit_internal
