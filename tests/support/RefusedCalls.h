#pragma once

// Kernels that refuse chosen calls: seccomp filters that make a system call fail with a chosen
// errno, for the rest of the process (and the programs it executes), as a file system or a kernel
// that answers so would; and a watcher that refuses, or only records, the flushes of directories.

#include <linux/filter.h>
#include <sys/types.h>

#include <memory>
#include <mutex>
#include <utility>
#include <vector>

// A system call that the kernel is made to refuse with `error`: every call of it, or with
// `argument` >= 0 only a call whose argument of that number has one of the bits of `bits` set.
struct RefusedCall {
    long number;  // __NR_...
    int error;
    int argument = -1;
    unsigned bits = 0;
};

// The filter program that refuses `refused`, made before a fork so that the child need only
// install it (installFilter()).
std::vector<sock_filter> filterRefusing(const std::vector<RefusedCall>& refused);

// Installs `program` for the calling thread and what it starts or executes: 0, or the errno of
// the refusal. It calls only what a child may call between fork() and exec().
int installFilter(std::vector<sock_filter>& program);

// Makes each call in `refused` fail with its errno, for the rest of the process; fails the
// current test when the filter cannot be installed.
void refuseCalls(const std::vector<RefusedCall>& refused);

// Makes the kernel answer this process as a file system without unnamed temporary files does:
// every open with O_TMPFILE fails with EOPNOTSUPP. With `refuseRenames`, every rename and link
// fails with EPERM too, as in a directory whose rules refuse them. For the rest of the process.
void refuseUnnamedFiles(bool refuseRenames);

// Watches every fsync() of the calling thread (and of what it starts) from a thread of its own,
// through a seccomp filter that hands each call to it: a flush of a directory is recorded and
// made to fail with `error`, or goes ahead when `error` is 0; a flush of anything else goes
// ahead. For the rest of the process, which must not end the watching thread: use it in a child
// (runInChild()).
class DirectoryFlushes {
  public:
    explicit DirectoryFlushes(int error);
    DirectoryFlushes(const DirectoryFlushes&) = delete;
    DirectoryFlushes& operator=(const DirectoryFlushes&) = delete;

    // Whether the watch could be set up; where not, `error()` says why.
    bool watching() const { return listener_ >= 0; }
    int error() const { return setupError_; }
    // Whether the directory with this device and inode was flushed (or the flush was refused).
    bool flushed(dev_t device, ino_t inode) const;
    // How many flushes of directories there were.
    size_t count() const;

  private:
    // What the watching thread shares with the watcher, which may go before it.
    struct Record {
        int refusal;
        std::mutex mutex;
        std::vector<std::pair<dev_t, ino_t>> flushed;
    };
    static void serve(int listener, const std::shared_ptr<Record>& record);

    std::shared_ptr<Record> record_;
    int listener_ = -1;
    int setupError_ = 0;
};
