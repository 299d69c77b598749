/*
 * Makes chosen system calls fail, or hands them to a watcher, by means of seccomp filters. For
 * plain refusals, a list of calls is turned into a BPF program that answers them with an errno.
 * DirectoryFlushes instead holds up each fsync() until its watching thread has looked at the
 * descriptor, recorded a directory and replied. An installed filter cannot be taken off again, so
 * what must stay outside it has to be started first. Both programs let calls of architectures
 * other than x86-64 through, because the numbers they compare would mean other calls there.
 */
#include "RefusedCalls.h"

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/seccomp.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <future>
#include <string>
#include <thread>

// Each refusal becomes a block that falls through to the next when it does not match, so the first
// matching entry decides. A block has three instructions, or five when it tests an argument: two
// of the long kind and one short make 3 + 10 + 3 + 1 = 17 in all.
std::vector<sock_filter> filterRefusing(const std::vector<RefusedCall>& refused) {
    std::vector<sock_filter> program = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    for (const RefusedCall& call : refused) {
        const bool onBits = call.argument >= 0;
        // Loaded anew for each block, since a block that tests an argument leaves that argument in
        // the accumulator.
        program.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)));
        // The false branch skips the rest of the block: only the return, or the load, the bit test
        // and the return.
        program.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<unsigned>(call.number), 0,
                                   static_cast<unsigned char>(onBits ? 3 : 1)));
        if (onBits) {
            // The low half of the argument, where the flags of open() and openat() are.
            const auto offset =
                static_cast<unsigned>(offsetof(seccomp_data, args) +
                                      sizeof(uint64_t) * static_cast<unsigned>(call.argument));
            // The arguments start at byte 16 and take 8 bytes each, so argument 2 is read at 32;
            // on little-endian x86-64 the low half comes first.
            program.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offset));
            program.push_back(BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, call.bits, 0, 1));
        }
        program.push_back(
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | static_cast<unsigned>(call.error)));
    }
    program.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    return program;
}

int installFilter(std::vector<sock_filter>& program) {
    sock_fprog filter = {static_cast<unsigned short>(program.size()), program.data()};
    // Without no_new_privs, the kernel accepts a filter only from a process with CAP_SYS_ADMIN.
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
        prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter) != 0) {
        return errno;
    }
    return 0;
}

void refuseCalls(const std::vector<RefusedCall>& refused) {
    std::vector<sock_filter> program = filterRefusing(refused);
    const int error = installFilter(program);
    ASSERT_EQ(error, 0) << std::strerror(error);
}

void refuseUnnamedFiles(bool refuseRenames) {
    // O_TMPFILE includes the O_DIRECTORY bit, and the filter matches on any one bit. Left in, it
    // would refuse ordinary opens of directories too.
    const unsigned tmpfileBit = O_TMPFILE & ~O_DIRECTORY;
    std::vector<RefusedCall> refused = {
        {__NR_openat, EOPNOTSUPP, 2, tmpfileBit},
        {__NR_open, EOPNOTSUPP, 1, tmpfileBit},
        {__NR_openat2, ENOSYS},
    };
    if (refuseRenames) {
        for (const long call :
             {__NR_rename, __NR_renameat, __NR_renameat2, __NR_linkat, __NR_link}) {
            refused.push_back({call, EPERM});
        }
    }
    refuseCalls(refused);
    // The filter holds: the kernel now refuses what a file system without them refuses.
    ASSERT_LT(open(".", O_TMPFILE | O_WRONLY, 0600), 0);
    ASSERT_EQ(errno, EOPNOTSUPP);
}

DirectoryFlushes::DirectoryFlushes(int error) : record_(std::make_shared<Record>()) {
    record_->refusal = error;
    // The watching thread starts before the filter, which therefore does not reach it.
    std::promise<int> listener;
    // The thread holds its own reference to the record and waits for the listener; a negative
    // descriptor lets it end without serving.
    std::thread([record = record_, ready = listener.get_future()]() mutable {
        const int fd = ready.get();
        if (fd >= 0) {
            serve(fd, record);
        }
    }).detach();
    std::vector<sock_filter> program = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_fsync, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_USER_NOTIF),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog filter = {static_cast<unsigned short>(program.size()), program.data()};
    int fd = -1;
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0) {
        // Called through syscall() because prctl() has no way to pass the flag that makes the
        // kernel return a listener descriptor.
        fd = static_cast<int>(syscall(__NR_seccomp, SECCOMP_SET_MODE_FILTER,
                                      SECCOMP_FILTER_FLAG_NEW_LISTENER, &filter));
    }
    setupError_ = fd < 0 ? errno : 0;
    listener_ = fd;
    listener.set_value(fd);
}

void DirectoryFlushes::serve(int listener, const std::shared_ptr<Record>& record) {
    for (;;) {
        seccomp_notif request;
        // The kernel rejects a request structure that is not zeroed.
        std::memset(&request, 0, sizeof request);
        if (ioctl(listener, SECCOMP_IOCTL_NOTIF_RECV, &request) != 0) {
            // ENOENT means that the caller was gone or interrupted before its request was read, so
            // the next one is awaited. Other errors end the thread.
            if (errno == EINTR || errno == ENOENT) {
                continue;
            }
            return;
        }
        // The descriptor number belongs to the caller's table, possibly that of a child process,
        // so it is looked up through /proc. If stat() fails, the call goes ahead and the kernel
        // gives its own answer.
        const std::string fd = "/proc/" + std::to_string(request.pid) + "/fd/" +
                               std::to_string(static_cast<int>(request.data.args[0]));
        struct stat info;
        const bool directory = stat(fd.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
        seccomp_notif_resp response;
        std::memset(&response, 0, sizeof response);
        response.id = request.id;
        // Recorded before the reply, so once fsync() has returned to the caller, flushed() and
        // count() already see it.
        if (directory) {
            const std::lock_guard<std::mutex> lock(record->mutex);
            record->flushed.emplace_back(info.st_dev, info.st_ino);
        }
        if (directory && record->refusal != 0) {
            // The reply takes a negated errno: a refusal of EIO (5) is sent as -5, and fsync()
            // returns -1 with errno EIO.
            response.error = -record->refusal;
        } else {
            // The kernel accepts this flag only with error and value at zero, as the memset left
            // them.
            response.flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
        }
        (void)ioctl(listener, SECCOMP_IOCTL_NOTIF_SEND, &response);
    }
}

// Both numbers are compared, as an inode number is unique only within its device.
bool DirectoryFlushes::flushed(dev_t device, ino_t inode) const {
    const std::lock_guard<std::mutex> lock(record_->mutex);
    for (const auto& [dev, ino] : record_->flushed) {
        if (dev == device && ino == inode) {
            return true;
        }
    }
    return false;
}

// Repeated flushes of one directory count each time.
size_t DirectoryFlushes::count() const {
    const std::lock_guard<std::mutex> lock(record_->mutex);
    return record_->flushed.size();
}
