// writeFile and readFile under real faults: full and inode-less file systems, descriptor, size and
// memory limits, racing writers, kills at random moments, attributes that must survive, and
// kernels that refuse unnamed files or renames.

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/fs.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "FileReplacement.h"
#include "TestSupport.h"
#include "UtilManager.h"

namespace {

void writeFile(const std::string& content, const std::string& path) {
    UtilManager().writeFile(content.c_str(), path.c_str());
}

// What readFile handed back, copied out so that the block can be released at once.
struct ReadOutcome {
    int size = 0;
    bool null = true;
    std::string data;  // the block up to the zero byte after what was read
    std::string err;
};

ReadOutcome readWith(const std::string& path) {
    ReadOutcome out;
    std::string copy = path;
    unsigned char* buffer = nullptr;
    out.err = stderrOf([&] { out.size = UtilManager().readFile(copy.data(), &buffer); });
    out.null = buffer == nullptr;
    if (buffer != nullptr) {
        out.data = reinterpret_cast<const char*>(buffer);
    }
    std::free(buffer);
    return out;
}

// A text that shows at once whether it was torn: `letter` repeated, with its size up front.
std::string text(char letter, size_t size) {
    return std::string(size, letter);
}

// A system call that the kernel is made to refuse with `error`: every call of it, or with
// `argument` >= 0 only a call whose argument of that number has one of the bits of `bits` set.
struct RefusedCall {
    long number;  // __NR_...
    int error;
    int argument = -1;
    unsigned bits = 0;
};

// Makes each call in `refused` fail with its errno, for the rest of the process, as a file system
// or kernel that answers so would.
void refuseCalls(const std::vector<RefusedCall>& refused) {
    std::vector<sock_filter> program = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    for (const RefusedCall& call : refused) {
        const bool onBits = call.argument >= 0;
        program.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)));
        program.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<unsigned>(call.number), 0,
                                   static_cast<unsigned char>(onBits ? 3 : 1)));
        if (onBits) {
            // The low half of the argument, where the flags of open() and openat() are.
            const auto offset =
                static_cast<unsigned>(offsetof(seccomp_data, args) +
                                      sizeof(uint64_t) * static_cast<unsigned>(call.argument));
            program.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offset));
            program.push_back(BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, call.bits, 0, 1));
        }
        program.push_back(
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | static_cast<unsigned>(call.error)));
    }
    program.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    sock_fprog filter = {static_cast<unsigned short>(program.size()), program.data()};
    ASSERT_EQ(prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0), 0);
    ASSERT_EQ(prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter), 0) << std::strerror(errno);
}

// Makes the kernel answer this process as a file system without unnamed temporary files does:
// every open with O_TMPFILE fails with EOPNOTSUPP. With `refuseRenames`, every rename and link
// fails with EPERM too, as in a directory whose rules refuse them. For the rest of the process.
void refuseUnnamedFiles(bool refuseRenames) {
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

// The events that inotify reported for the names in a directory while `action` ran.
struct NameEvent {
    uint32_t mask;
    std::string name;
};
std::vector<NameEvent> eventsDuring(const std::string& directory,
                                    const std::function<void()>& action) {
    std::vector<NameEvent> events;
    const int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    EXPECT_GE(fd, 0);
    EXPECT_GE(inotify_add_watch(fd, directory.c_str(), IN_ALL_EVENTS), 0);
    action();
    alignas(inotify_event) char buffer[65536];
    ssize_t got;
    while ((got = read(fd, buffer, sizeof buffer)) > 0) {
        for (ssize_t at = 0; at < got;) {
            const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
            events.push_back({event->mask, event->len > 0 ? event->name : ""});
            at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        }
    }
    close(fd);
    return events;
}

size_t countEvents(const std::vector<NameEvent>& events, uint32_t mask) {
    return static_cast<size_t>(std::count_if(
        events.begin(), events.end(), [&](const NameEvent& e) { return (e.mask & mask) != 0; }));
}

bool isRoot() {
    return geteuid() == 0;
}

using FileReplacementTest = TempDirTest;

}  // namespace

// ---------------------------------------------------------------------------------------------
// A lack of resources leaves the old file as it was

TEST_F(FileReplacementTest, FullFileSystemKeepsTheOldFile) {
    const std::string oldText = text('o', 100 << 10);
    const std::string newText = text('n', 300 << 10);
    for (const bool outOfInodes : {true, false}) {
        SCOPED_TRACE(outOfInodes ? "no inodes left" : "no blocks left");
        TempDir scratchDir;
        ScratchMount scratch(scratchDir.file("mnt"),
                             outOfInodes ? "size=4m,nr_inodes=64" : "size=512k,nr_inodes=64");
        SKIP_UNLESS_MOUNTED(scratch);
        const std::string path = scratch.file("f");
        spit(path, oldText);
        const ino_t inode = statOf(path).st_ino;
        scratch.useUp(outOfInodes ? ScratchMount::kInodes : ScratchMount::kBlocks);
        const std::vector<std::string> before = listing(scratch.file(""));

        writeFile(newText, path);
        writeFile(newText, scratch.file("new"));

        EXPECT_TRUE(slurp(path) == oldText) << "the old contents were lost";
        EXPECT_EQ(statOf(path).st_ino, inode);
        EXPECT_EQ(listing(scratch.file("")), before);
    }
}

TEST_F(FileReplacementTest, NoDescriptorsLeftNeverWritesInPlace) {
    const std::string path = dir.file("f");
    const std::string newText = text('n', 300 << 10);
    // With one, two, ... descriptors to spare the write runs out at each of its opens in turn;
    // it may succeed once it has enough, but it never writes through the old inode.
    for (int spare = 0; spare <= 4; ++spare) {
        SCOPED_TRACE("descriptors to spare: " + std::to_string(spare));
        spit(path, "old contents");
        const ino_t inode = statOf(path).st_ino;
        EXPECT_TRUE(runInChild([&] {
            const int lowestFree = open("/dev/null", O_RDONLY);
            ASSERT_GE(lowestFree, 0);
            close(lowestFree);
            const rlim_t limit = static_cast<rlim_t>(lowestFree + spare);
            const struct rlimit rl = {limit, limit};
            ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &rl), 0);
            writeFile(newText, path);
        }));
        const std::string now = slurp(path);
        if (now == newText) {
            EXPECT_NE(statOf(path).st_ino, inode) << "written in place";
        } else {
            EXPECT_EQ(now, "old contents");
            EXPECT_EQ(statOf(path).st_ino, inode);
        }
        EXPECT_EQ(listing(dir.path()), std::vector<std::string>{"f"});
    }
}

// ---------------------------------------------------------------------------------------------
// Writers racing on one path, and writers killed at random moments

TEST_F(FileReplacementTest, RacingWritersLeaveOneWholeTextAndReadersNeverSeeAMix) {
    TempDir scratchDir;
    ScratchMount scratch(scratchDir.file("mnt"), "size=64m");
    // On the disk every write waits for its flush, so fewer of them fit in the time.
    const std::string place = scratch.mounted() ? scratch.file("") : dir.path();
    const std::string path = place + "/f";
    const std::string texts[] = {text('a', 64 << 10), text('b', 64 << 10)};
    spit(path, texts[0]);

    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(700);
    std::vector<pid_t> writers;
    for (const std::string& mine : texts) {
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            while (std::chrono::steady_clock::now() < until) {
                writeFile(mine, path);
            }
            _exit(0);
        }
        writers.push_back(child);
    }
    int reads = 0;
    int mixed = 0;
    while (std::chrono::steady_clock::now() < until) {
        const ReadOutcome got = readWith(path);
        ++reads;
        if (got.size < 0 || (got.data != texts[0] && got.data != texts[1])) {
            ++mixed;
        }
    }
    for (const pid_t writer : writers) {
        int status = 0;
        ASSERT_EQ(waitpid(writer, &status, 0), writer);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    EXPECT_EQ(mixed, 0) << "of " << reads << " reads";
    EXPECT_GT(reads, 50);
    const std::string last = slurp(path);
    EXPECT_TRUE(last == texts[0] || last == texts[1]) << "torn, " << last.size() << " bytes";
    EXPECT_EQ(listing(place), std::vector<std::string>{"f"});
}

namespace {

// Runs each of `writers` over and over in a child process of its own, and after `pause` ends
// them all with `signal`.
void killAfter(const std::vector<std::function<void()>>& writers, int signal,
               std::chrono::microseconds pause) {
    std::vector<pid_t> children;
    for (const auto& writer : writers) {
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            for (;;) {
                writer();
            }
        }
        children.push_back(child);
    }
    std::this_thread::sleep_for(pause);
    for (const pid_t child : children) {
        kill(child, signal);
    }
    for (const pid_t child : children) {
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal) << status;
    }
}

}  // namespace

TEST_F(FileReplacementTest, KilledWritersLeaveAWholeFile) {
    TempDir scratchDir;
    ScratchMount scratch(scratchDir.file("mnt"), "size=64m");
    const std::string place = scratch.mounted() ? scratch.file("") : dir.path();
    // Each trial forks twice, which the sanitizers make slow; the time is bounded either way.
    const int trials = scratch.mounted() && !kSanitizerAllocator ? 300 : 60;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    const std::string path = place + "/f";
    const std::string oldText = text('o', 16 << 10);
    const std::string texts[] = {text('a', 16 << 10), text('b', 32 << 10)};
    std::mt19937 random(12345);
    std::uniform_int_distribution<int> pause(0, 3000);

    int leftBySigkill = 0;
    for (int trial = 0; trial < trials && std::chrono::steady_clock::now() < deadline; ++trial) {
        // A signal that can be caught, which the write holds off where a name would be left,
        // and one that cannot.
        const int signal = trial % 2 == 0 ? SIGTERM : SIGKILL;
        spit(path, oldText);
        ASSERT_NO_FATAL_FAILURE(
            killAfter({[&] { writeFile(texts[0], path); }, [&] { writeFile(texts[1], path); }},
                      signal, std::chrono::microseconds(pause(random))));

        const std::string now = slurp(path);
        ASSERT_TRUE(now == oldText || now == texts[0] || now == texts[1])
            << "trial " << trial << ": " << now.size() << " bytes";
        for (const std::string& name : listing(place)) {
            if (name == "f") {
                continue;
            }
            // Only a kill that cannot be caught, between the link and the rename, leaves a
            // staged file, and that one holds a whole text.
            ASSERT_EQ(signal, SIGKILL) << "trial " << trial << " left " << name;
            const std::string left = slurp(place + "/" + name);
            ASSERT_TRUE(left == texts[0] || left == texts[1]) << name;
            ASSERT_EQ(name.rfind(".f.", 0), 0u) << name;
            ++leftBySigkill;
            std::filesystem::remove(place + "/" + name);
        }
    }
    RecordProperty("staged_files_left_by_sigkill", leftBySigkill);
}

// ---------------------------------------------------------------------------------------------
// Attributes, ownership and set-id bits

namespace {

// An access ACL as the kernel stores it: the owner rw-, user 4321 r--, the group r--, mask r--,
// others ---.
std::string accessAcl() {
    struct Entry {
        uint16_t tag;
        uint16_t perm;
        uint32_t id;
    };
    const Entry entries[] = {
        {0x01, 6, 0xffffffff}, {0x02, 4, 4321},       {0x04, 4, 0xffffffff},
        {0x10, 4, 0xffffffff}, {0x20, 0, 0xffffffff},
    };
    std::string acl(4, '\0');
    acl[0] = 2;  // version
    acl.append(reinterpret_cast<const char*>(entries), sizeof entries);
    return acl;
}

}  // namespace

TEST_F(FileReplacementTest, ExtendedAttributesAndAclsAreKept) {
    const std::string path = dir.file("f");
    spit(path, "old");
    if (setxattr(path.c_str(), "user.origin", "kept", 4, 0) != 0) {
        GTEST_SKIP() << "the temporary directory keeps no user attributes: "
                     << std::strerror(errno);
    }
    std::vector<std::pair<const char*, std::string>> expected = {{"user.origin", "kept"}};
    // The ACL, and the namespaces that only privileged processes may write (labels live in
    // security.), where this file system and this process have them.
    const std::pair<const char*, std::string> optional[] = {
        {"system.posix_acl_access", accessAcl()},
        {"trusted.origin", "root"},
        {"security.label", "label"},
    };
    for (const auto& [name, value] : optional) {
        if (setxattr(path.c_str(), name, value.data(), value.size(), 0) == 0) {
            expected.emplace_back(name, value);
        } else {
            std::cerr << "not checked: " << name << ": " << std::strerror(errno) << "\n";
        }
    }
    const ino_t inode = statOf(path).st_ino;

    writeFile("new", path);

    EXPECT_EQ(slurp(path), "new");
    EXPECT_NE(statOf(path).st_ino, inode) << "not replaced";
    for (const auto& [name, value] : expected) {
        EXPECT_EQ(attribute(path, name), value) << name;
    }
    if (expected.size() > 1 && std::strcmp(expected[1].first, "system.posix_acl_access") == 0) {
        EXPECT_EQ(statOf(path).st_mode & 0777, 0640u);  // what the ACL gives
    }
    EXPECT_EQ(listing(dir.path()), std::vector<std::string>{"f"});
}

TEST_F(FileReplacementTest, NoAclIsInheritedThatTheOldFileDidNotHave) {
    // A directory whose default ACL grants user 4321 access to new files.
    const std::string sub = dir.file("shared");
    ASSERT_EQ(mkdir(sub.c_str(), 0755), 0);
    const std::string acl = accessAcl();
    if (setxattr(sub.c_str(), "system.posix_acl_default", acl.data(), acl.size(), 0) != 0) {
        GTEST_SKIP() << "the temporary directory keeps no ACLs: " << std::strerror(errno);
    }
    const std::string path = sub + "/f";
    spit(path, "old");
    ASSERT_EQ(removexattr(path.c_str(), "system.posix_acl_access"), 0);
    ASSERT_EQ(chmod(path.c_str(), 0600), 0);

    writeFile("new", path);

    EXPECT_EQ(slurp(path), "new");
    EXPECT_EQ(attribute(path, "system.posix_acl_access"), "<No data available>");
    EXPECT_EQ(statOf(path).st_mode & 07777, 0600u);
}

TEST_F(FileReplacementTest, AnAttributeThatCannotBeCopiedIsKeptByWritingInPlace) {
    if (!isRoot()) {
        GTEST_SKIP() << "needs root to leave the file to another user";
    }
    // The writer may write the file but not read it, so it cannot read its user attribute.
    ASSERT_EQ(chmod(dir.path().c_str(), 0777), 0);
    const std::string path = dir.file("f");
    spit(path, "old");
    if (setxattr(path.c_str(), "user.origin", "kept", 4, 0) != 0) {
        GTEST_SKIP() << "the temporary directory keeps no user attributes: "
                     << std::strerror(errno);
    }
    ASSERT_EQ(chmod(path.c_str(), 0662), 0);
    const ino_t inode = statOf(path).st_ino;

    EXPECT_TRUE(runAsUnprivileged([&] { writeFile("new", path); }));

    EXPECT_EQ(slurp(path), "new");
    EXPECT_EQ(statOf(path).st_ino, inode);
    EXPECT_EQ(attribute(path, "user.origin"), "kept");
    EXPECT_EQ(listing(dir.path()), std::vector<std::string>{"f"});
}

TEST_F(FileReplacementTest, SetIdBitsFollowTheOwnerAndGroupThatAreKept) {
    if (!isRoot()) {
        GTEST_SKIP() << "needs root to give files to other users";
    }
    ASSERT_EQ(chmod(dir.path().c_str(), 0777), 0);
    constexpr unsigned kOther = 4321;
    constexpr unsigned kNobody = kUnprivilegedId;
    const struct {
        const char* what;
        bool unprivileged;
        uid_t uid;
        gid_t gid;
        mode_t mode;
        // after the write
        uid_t newUid;
        gid_t newGid;
        mode_t newMode;
    } cases[] = {
        {"root keeps owner, group and both bits", false, kOther, kOther + 1, 06755, kOther,
         kOther + 1, 06755},
        {"neither owner nor group can be kept", true, kOther, kOther + 1, 06777, kNobody, kNobody,
         0777},
        // The group is kept, but a write by anyone unprivileged clears set-group-id on a file
        // that its group may run, as it does on any file written in place.
        {"neither kept, not runnable by the group", true, kOther, kOther + 1, 06767, kNobody,
         kNobody, 0767},
        {"the group is kept, runnable by it", true, kOther, kNobody, 06777, kNobody, kNobody, 0777},
        {"the group is kept, not runnable by it", true, kOther, kNobody, 06767, kNobody, kNobody,
         02767},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = dir.file("f");
        spit(path, "old");
        ASSERT_EQ(chown(path.c_str(), c.uid, c.gid), 0);
        ASSERT_EQ(chmod(path.c_str(), c.mode), 0);
        if (c.unprivileged) {
            EXPECT_TRUE(runAsUnprivileged([&] { writeFile("new", path); }));
        } else {
            writeFile("new", path);
        }
        const struct stat info = statOf(path);
        EXPECT_EQ(slurp(path), "new");
        EXPECT_EQ(info.st_uid, c.newUid);
        EXPECT_EQ(info.st_gid, c.newGid);
        EXPECT_EQ(info.st_mode & 07777, c.newMode) << std::oct << (info.st_mode & 07777);
        ASSERT_EQ(unlink(path.c_str()), 0);
    }
}

// ---------------------------------------------------------------------------------------------
// One decision per failure, and nothing after the rename

TEST_F(FileReplacementTest, RefusedRenameWritesInPlaceWithoutStagingAgain) {
    if (!isRoot()) {
        GTEST_SKIP() << "needs root to give the file to another user";
    }
    // In a sticky directory only a file's owner may rename over it, but anyone may write it.
    const std::string sticky = dir.file("sticky");
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
    ASSERT_EQ(mkdir(sticky.c_str(), 0), 0);
    ASSERT_EQ(chmod(sticky.c_str(), 01777), 0);
    const std::string path = sticky + "/shared";
    spit(path, "old");
    ASSERT_EQ(chown(path.c_str(), 4321, 4321), 0);
    ASSERT_EQ(chmod(path.c_str(), 0666), 0);
    const ino_t inode = statOf(path).st_ino;

    const auto events = eventsDuring(sticky, [&] {
        EXPECT_TRUE(runAsUnprivileged([&] { writeFile("written by another user", path); }));
    });

    EXPECT_EQ(slurp(path), "written by another user");
    EXPECT_EQ(statOf(path).st_ino, inode);
    // One staged file, named for the rename that was refused; no second one.
    EXPECT_EQ(countEvents(events, IN_CREATE), 1u);
    EXPECT_EQ(listing(sticky), std::vector<std::string>{"shared"});
}

TEST_F(FileReplacementTest, NothingIsWrittenToTheFileAfterItsRename) {
    const std::string path = dir.file("f");
    spit(path, "old");
    const int reader = open(path.c_str(), O_RDONLY);
    ASSERT_GE(reader, 0);
    const ino_t inode = statOf(path).st_ino;

    const auto events = eventsDuring(dir.path(), [&] { writeFile("new", path); });

    EXPECT_EQ(slurp(path), "new");
    EXPECT_NE(statOf(path).st_ino, inode);
    char held[16] = {};
    EXPECT_EQ(pread(reader, held, sizeof held, 0), 3);
    EXPECT_STREQ(held, "old");
    close(reader);
    const auto renamed = std::find_if(events.begin(), events.end(), [](const NameEvent& e) {
        return (e.mask & IN_MOVED_TO) != 0 && e.name == "f";
    });
    ASSERT_NE(renamed, events.end());
    for (auto it = renamed + 1; it != events.end(); ++it) {
        EXPECT_FALSE(it->name == "f" && (it->mask & (IN_OPEN | IN_MODIFY)) != 0)
            << "event " << std::hex << it->mask << " on f after the rename";
    }
}

// ---------------------------------------------------------------------------------------------
// File systems without unnamed files, and directories that refuse renames

TEST_F(FileReplacementTest, StagesInANamedFileWithoutUnnamedFiles) {
    const std::string path = dir.file("f");
    spit(path, "old contents");
    ASSERT_EQ(chmod(path.c_str(), 0604), 0);
    const ino_t inode = statOf(path).st_ino;
    const std::string big = text('n', 65536);
    EXPECT_TRUE(runInChild([&] {
        refuseUnnamedFiles(false);
        // A write that fails half way, with SIGXFSZ ignored so that it fails with EFBIG.
        const struct rlimit limit = {4096, 4096};
        ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
        signal(SIGXFSZ, SIG_IGN);
        writeFile(big, path);
        writeFile(big, dir.file("new"));
        EXPECT_EQ(slurp(path), "old contents");
        EXPECT_EQ(listing(dir.path()), std::vector<std::string>{"f"});

        writeFile("replaced", path);
        writeFile("created", dir.file("new"));
    }));
    EXPECT_EQ(slurp(path), "replaced");
    EXPECT_NE(statOf(path).st_ino, inode);
    EXPECT_EQ(statOf(path).st_mode & 07777, 0604u);
    EXPECT_EQ(slurp(dir.file("new")), "created");
    EXPECT_EQ(listing(dir.path()), (std::vector<std::string>{"f", "new"}));
}

TEST_F(FileReplacementTest, NewFileIsCreatedInPlaceWhereNothingCanBeStaged) {
    const std::string path = dir.file("f");
    EXPECT_TRUE(runInChild([&] {
        refuseUnnamedFiles(true);
        umask(027);
        writeFile("created in place", path);
    }));
    EXPECT_EQ(slurp(path), "created in place");
    EXPECT_EQ(statOf(path).st_mode & 07777, 0640u);
    EXPECT_EQ(listing(dir.path()), std::vector<std::string>{"f"});
}

// ---------------------------------------------------------------------------------------------
// Contents given piece by piece

TEST_F(FileReplacementTest, ProducedContentsAreWrittenWholeOrNotAtAll) {
    using adminkit_internal::ContentSink;
    using adminkit_internal::WriteResult;
    using adminkit_internal::WriteStatus;
    const std::string path = dir.file("f");
    spit(path, "old contents");
    const ino_t inode = statOf(path).st_ino;

    // A producer that gives up half way: its errno is the reason, and the file keeps its text.
    const WriteResult failed =
        adminkit_internal::replaceContents(path.c_str(), [](ContentSink& sink) {
            sink.write("half of ");
            sink.fail(ECANCELED);
            sink.write("it");
        });
    EXPECT_EQ(failed.status, WriteStatus::kFailed);
    EXPECT_EQ(failed.error, ECANCELED);
    EXPECT_EQ(slurp(path), "old contents");
    EXPECT_EQ(statOf(path).st_ino, inode);
    EXPECT_EQ(listing(dir.path()), std::vector<std::string>{"f"});

    // Staged and then refused its rename, the contents go in place, whole and once.
    EXPECT_TRUE(runInChild([&] {
        refuseUnnamedFiles(true);
        const WriteResult result =
            adminkit_internal::replaceContents(path.c_str(), [](ContentSink& sink) {
                sink.write("new ");
                sink.write(std::string(70000, 'n'));
            });
        EXPECT_EQ(result.status, WriteStatus::kWrittenInPlace);
        EXPECT_EQ(result.error, 0);
    }));
    EXPECT_TRUE(slurp(path) == "new " + std::string(70000, 'n'));
    EXPECT_EQ(statOf(path).st_ino, inode);
    EXPECT_EQ(listing(dir.path()), std::vector<std::string>{"f"});
}

// ---------------------------------------------------------------------------------------------
// Links and descriptors

TEST_F(FileReplacementTest, LinkChainsAreFollowedAsFarAsTheKernelFollowsThem) {
    // link0 -> link1 -> ... -> linkN-1 -> target: N links, the kernel's limit being 40.
    for (const int links : {40, 41}) {
        SCOPED_TRACE(std::to_string(links) + " links");
        TempDir chain;
        spit(chain.file("target"), "old");
        for (int i = 0; i < links; ++i) {
            const std::string next = i + 1 < links ? "link" + std::to_string(i + 1) : "target";
            ASSERT_EQ(symlink(next.c_str(), chain.file("link" + std::to_string(i)).c_str()), 0);
        }
        const bool kernelFollows = access(chain.file("link0").c_str(), F_OK) == 0;
        EXPECT_EQ(kernelFollows, links <= 40);

        writeFile("new", chain.file("link0"));

        EXPECT_EQ(slurp(chain.file("target")), kernelFollows ? "new" : "old");
        for (int i = 0; i < links; ++i) {
            EXPECT_TRUE(S_ISLNK(statOf(chain.file("link" + std::to_string(i))).st_mode)) << i;
        }
        EXPECT_EQ(listing(chain.path()).size(), static_cast<size_t>(links) + 1);
    }
}

TEST_F(FileReplacementTest, ReplacingLeavesTheCallersDescriptorsOpen) {
    const std::string path = dir.file("f");
    // With standard input closed, as a daemon's may be, the write's own files get descriptor 0.
    for (const bool stdinClosed : {false, true}) {
        SCOPED_TRACE(stdinClosed ? "standard input closed" : "standard input open");
        spit(path, "old");
        EXPECT_TRUE(runInChild([&] {
            const int mine = open("/dev/null", O_RDONLY);
            ASSERT_GE(mine, 0);
            if (stdinClosed) {
                ASSERT_EQ(close(0), 0);
            }
            auto lowestFree = [] {
                const int probe = open("/dev/null", O_RDONLY);
                close(probe);
                return probe;
            };
            const int freeBefore = lowestFree();
            ASSERT_EQ(freeBefore == 0, stdinClosed);

            writeFile("new", path);

            EXPECT_EQ(slurp(path), "new");
            for (const int fd : {mine, 1, 2}) {
                EXPECT_NE(fcntl(fd, F_GETFD), -1)
                    << "the caller's descriptor " << fd << " was closed";
            }
            if (!stdinClosed) {
                EXPECT_NE(fcntl(0, F_GETFD), -1) << "standard input was closed";
            }
            // Nor was anything left open, descriptor 0 included.
            EXPECT_EQ(lowestFree(), freeBefore);
        }));
    }
}

// ---------------------------------------------------------------------------------------------
// readFile: sizes known in advance, and memory running out

TEST_F(FileReplacementTest, ReadRefusesA2GiBFileBeforeAllocating) {
    const std::string path = dir.file("big");
    spit(path, "");
    ASSERT_EQ(truncate(path.c_str(), 1LL << 31), 0);  // sparse: no disk space
    EXPECT_TRUE(runInChild([&] {
        // A reader that took it for a stream, or allocated first, runs out of memory here.
        if (!kSanitizerAllocator) {
            limitAddressSpace();
        }
        const ReadOutcome got = readWith(path);
        EXPECT_EQ(got.size, -1);
        EXPECT_TRUE(got.null);
        EXPECT_EQ(got.err, "Error reading file\n");
    }));
}

TEST_F(FileReplacementTest, ReadReportsAFileCutShortWhileItIsRead) {
    const std::string path = dir.file("shrinking");
    const size_t size = 64 << 20;
    int cutShort = 0;
    for (int trial = 0; trial < 20 && cutShort == 0; ++trial) {
        spit(path, "");
        ASSERT_EQ(truncate(path.c_str(), static_cast<off_t>(size)), 0);
        const int watch = inotify_init1(IN_CLOEXEC);
        ASSERT_GE(watch, 0);
        ASSERT_GE(inotify_add_watch(watch, path.c_str(), IN_OPEN), 0);
        // Cut the file to half as soon as the reader has opened it.
        std::thread cutter([&] {
            alignas(inotify_event) char event[sizeof(inotify_event) + 256];
            struct pollfd opened = {watch, POLLIN, 0};
            if (poll(&opened, 1, 10000) == 1 && read(watch, event, sizeof event) > 0) {
                (void)truncate(path.c_str(), static_cast<off_t>(size / 2));
            }
        });
        const ReadOutcome got = readWith(path);
        cutter.join();
        close(watch);
        if (got.size == -1) {
            EXPECT_EQ(got.err, "Error reading file\n");
            EXPECT_FALSE(got.null) << "what was read belongs to the caller";
            ++cutShort;
        } else {
            // Cut before the reader learnt the size, or after it had read everything: either
            // way one whole file.
            EXPECT_TRUE(got.size == static_cast<int>(size / 2) ||
                        got.size == static_cast<int>(size))
                << got.size;
            EXPECT_EQ(got.err, "");
        }
    }
    EXPECT_GT(cutShort, 0) << "no read saw the file shrink, or none reported it";
}

TEST_F(FileReplacementTest, RunningOutOfMemoryWhileReadingAStream) {
    if (kSanitizerAllocator) {
        GTEST_SKIP() << "the sanitizer's allocator does not fail under an address-space limit";
    }
    const std::string fifo = dir.file("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // More than the block may grow to once the address space is nearly used up.
    const pid_t feeder = fork();
    ASSERT_GE(feeder, 0);
    if (feeder == 0) {
        signal(SIGPIPE, SIG_DFL);
        const int fd = open(fifo.c_str(), O_WRONLY);
        const std::string chunk(1 << 16, 'p');
        for (int i = 0; fd >= 0 && i < 1024; ++i) {
            if (write(fd, chunk.data(), chunk.size()) < 0) {
                break;
            }
        }
        _exit(0);
    }
    EXPECT_TRUE(runInChild([&] {
        limitAddressSpace();
        const ReadOutcome got = readWith(fifo);
        EXPECT_EQ(got.size, -1);
        EXPECT_TRUE(got.null);
        EXPECT_EQ(got.err, "Failed to allocate memory\n");
    }));
    kill(feeder, SIGKILL);
    waitpid(feeder, nullptr, 0);
}

// ---------------------------------------------------------------------------------------------
// Ways of writing that only a refusing kernel, a full disk or a long name makes the engine take

TEST_F(FileReplacementTest, FileSystemWithoutAttributesStillReplacesByRename) {
    const std::string path = dir.file("f");
    spit(path, "old");
    ASSERT_EQ(chmod(path.c_str(), 0640), 0);
    const ino_t inode = statOf(path).st_ino;
    EXPECT_TRUE(runInChild([&] {
        refuseCalls({{__NR_flistxattr, ENOTSUP}});
        writeFile("new", path);
    }));
    EXPECT_EQ(slurp(path), "new");
    EXPECT_NE(statOf(path).st_ino, inode) << "written in place";
    EXPECT_EQ(statOf(path).st_mode & 07777, 0640u);
    EXPECT_EQ(listing(dir.path()), std::vector<std::string>{"f"});
}

TEST_F(FileReplacementTest, NoSpaceForAnAttributeKeepsTheOldFileAndItsAttribute) {
    const std::string path = dir.file("f");
    spit(path, "old");
    if (setxattr(path.c_str(), "user.origin", "kept", 4, 0) != 0) {
        GTEST_SKIP() << "the temporary directory keeps no user attributes: "
                     << std::strerror(errno);
    }
    const ino_t inode = statOf(path).st_ino;
    EXPECT_TRUE(runInChild([&] {
        refuseCalls({{__NR_fsetxattr, ENOSPC}});
        const adminkit_internal::WriteResult result = adminkit_internal::replaceContents(
            path.c_str(), [](adminkit_internal::ContentSink& sink) { sink.write("new"); });
        EXPECT_EQ(result.status, adminkit_internal::WriteStatus::kFailed);
        EXPECT_EQ(result.error, ENOSPC);
    }));
    EXPECT_EQ(slurp(path), "old");
    EXPECT_EQ(statOf(path).st_ino, inode);
    EXPECT_EQ(attribute(path, "user.origin"), "kept");
    EXPECT_EQ(listing(dir.path()), std::vector<std::string>{"f"});
}

TEST_F(FileReplacementTest, StagedFileThatCannotBeLinkedIsStagedUnderAName) {
    const std::string path = dir.file("f");
    spit(path, "old");
    const ino_t inode = statOf(path).st_ino;
    EXPECT_TRUE(runInChild([&] {
        // Neither way of giving an unnamed file a name is open.
        refuseCalls({{__NR_linkat, ENOENT}, {__NR_link, ENOENT}});
        const auto events = eventsDuring(dir.path(), [&] {
            writeFile("replaced", path);
            writeFile("created", dir.file("new"));
        });
        // Each write made one named file and renamed it into place.
        EXPECT_EQ(countEvents(events, IN_CREATE), 2u);
        EXPECT_EQ(countEvents(events, IN_MOVED_TO), 2u);
    }));
    EXPECT_EQ(slurp(path), "replaced");
    EXPECT_NE(statOf(path).st_ino, inode) << "written in place";
    EXPECT_EQ(slurp(dir.file("new")), "created");
    EXPECT_EQ(listing(dir.path()), (std::vector<std::string>{"f", "new"}));
}

TEST_F(FileReplacementTest, FilesWithNamesUpToTheLongestAreReplaced) {
    // The temporary name beside the file is shortened to fit; with unnamed files the name is
    // only given at the end, otherwise the file is staged under it.
    for (const bool unnamed : {true, false}) {
        for (const size_t length : {size_t{245}, size_t{246}, size_t{250}, size_t{255}}) {
            SCOPED_TRACE(std::to_string(length) + (unnamed ? " bytes, unnamed" : " bytes, named"));
            const std::string path = dir.file(std::string(length, 'n'));
            spit(path, "old");
            const ino_t inode = statOf(path).st_ino;
            EXPECT_TRUE(runInChild([&] {
                if (!unnamed) {
                    refuseUnnamedFiles(false);
                }
                writeFile("new", path);
            }));
            EXPECT_EQ(slurp(path), "new");
            EXPECT_NE(statOf(path).st_ino, inode) << "not replaced";
            EXPECT_EQ(listing(dir.path()), std::vector<std::string>{std::string(length, 'n')});
            ASSERT_EQ(unlink(path.c_str()), 0);
        }
    }
}

TEST_F(FileReplacementTest, PipesAreReadWholeAtTheBlocksBoundaries) {
    // The block for a stream starts at 4096 bytes, the zero byte included, and doubles.
    const std::string fifo = dir.file("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    for (const size_t size :
         {size_t{1}, size_t{4095}, size_t{4096}, size_t{4097}, size_t{8191}, size_t{8192},
          size_t{8193}, size_t{16384}, size_t{65536}, size_t{1} << 20, (size_t{1} << 20) + 1}) {
        std::string contents(size, '\0');
        for (size_t i = 0; i < size; ++i) {
            contents[i] = static_cast<char>('a' + i % 23);
        }
        std::thread writer = feedFifo(fifo, contents);
        const ReadOutcome got = readWith(fifo);
        writer.join();
        EXPECT_EQ(got.size, static_cast<int>(size));
        EXPECT_TRUE(got.data == contents) << size << " bytes, " << got.data.size() << " read";
        EXPECT_EQ(got.err, "") << size;
    }
}

// ---------------------------------------------------------------------------------------------
// Writing in place: the old contents stay until the new ones are sure to fit

namespace {

// The result of giving `path` the contents `content` through the engine.
adminkit_internal::WriteResult writeWith(const std::string& path, const std::string& content) {
    return adminkit_internal::replaceContents(
        path.c_str(), [&content](adminkit_internal::ContentSink& sink) { sink.write(content); });
}

void expectResult(const adminkit_internal::WriteResult& result,
                  adminkit_internal::WriteStatus status, int error) {
    EXPECT_EQ(static_cast<int>(result.status), static_cast<int>(status));
    EXPECT_EQ(result.error, error) << std::strerror(result.error);
}

// Sets (or clears) the inode flags `flags` (FS_APPEND_FL, FS_IMMUTABLE_FL) of the directory or
// file at `path`: 0, or the errno of the refusal.
int setInodeFlags(const std::string& path, int flags, bool on) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return errno;
    }
    int now = 0;
    int error = 0;
    if (ioctl(fd, FS_IOC_GETFLAGS, &now) != 0) {
        error = errno;
    } else {
        now = on ? now | flags : now & ~flags;
        if (ioctl(fd, FS_IOC_SETFLAGS, &now) != 0) {
            error = errno;
        }
    }
    close(fd);
    return error;
}

// Clears the flags again when the test ends, so that its directory can be removed.
class InodeFlagsSet {
  public:
    InodeFlagsSet(std::string path, int flags)
        : path_(std::move(path)), flags_(flags), error_(setInodeFlags(path_, flags_, true)) {}
    ~InodeFlagsSet() {
        if (error_ == 0) {
            (void)setInodeFlags(path_, flags_, false);
        }
    }
    InodeFlagsSet(const InodeFlagsSet&) = delete;
    InodeFlagsSet& operator=(const InodeFlagsSet&) = delete;
    int error() const { return error_; }

  private:
    std::string path_;
    int flags_;
    int error_;
};

}  // namespace

TEST_F(FileReplacementTest, FullFileSystemKeepsAHardLinkedOrBindMountedFileWhole) {
    using adminkit_internal::WriteStatus;
    const std::string oldText = text('o', 300 << 10);
    const std::string newText = text('n', 400 << 10);
    const std::string shorter = text('s', 100 << 10);
    for (const bool bindMounted : {false, true}) {
        SCOPED_TRACE(bindMounted ? "bind-mounted from a full file system" : "hard-linked");
        TempDir scratchDir;
        ScratchMount full(scratchDir.file("full"), "size=1m,nr_inodes=64");
        SKIP_UNLESS_MOUNTED(full);
        ScratchMount other(scratchDir.file("other"), "size=4m");
        SKIP_UNLESS_MOUNTED(other);
        const std::string original = full.file("f");
        spit(original, oldText);
        std::string target = full.file("link");
        if (bindMounted) {
            target = other.file("f");
            spit(target, "");
            ASSERT_EQ(mount(original.c_str(), target.c_str(), nullptr, MS_BIND, nullptr), 0)
                << std::strerror(errno);
        } else {
            ASSERT_EQ(link(original.c_str(), target.c_str()), 0);
        }
        const ino_t inode = statOf(original).st_ino;
        full.useUp(ScratchMount::kBlocks);
        const std::string place = std::filesystem::path(target).parent_path().string();
        const std::vector<std::string> before = listing(place);

        adminkit_internal::WriteResult result;
        const auto events = eventsDuring(place, [&] { result = writeWith(target, newText); });

        expectResult(result, WriteStatus::kFailed, ENOSPC);
        EXPECT_TRUE(slurp(original) == oldText) << "the old contents were lost";
        EXPECT_TRUE(slurp(target) == oldText) << "the old contents were lost";
        EXPECT_EQ(listing(place), before);
        // Where no rename can ever succeed, nothing is staged beside the file to find that out.
        EXPECT_EQ(countEvents(events, IN_CREATE), 0u);

        // What fits is written in place, through every name of the file.
        expectResult(writeWith(target, shorter), WriteStatus::kWrittenInPlace, 0);
        EXPECT_TRUE(slurp(original) == shorter);
        EXPECT_TRUE(slurp(target) == shorter);
        EXPECT_EQ(statOf(original).st_ino, inode);
        if (bindMounted) {
            EXPECT_EQ(umount2(target.c_str(), MNT_DETACH), 0);
        }
    }
}

TEST_F(FileReplacementTest, FileSizeLimitIsRefusedBeforeAnythingIsWritten) {
    using adminkit_internal::WriteStatus;
    const std::string path = dir.file("f");
    const std::string oldText = text('o', 300 << 10);
    for (const bool hardLinked : {false, true}) {
        SCOPED_TRACE(hardLinked ? "hard-linked: written in place" : "replaced");
        spit(path, oldText);
        if (hardLinked) {
            ASSERT_EQ(link(path.c_str(), dir.file("link").c_str()), 0);
        }
        const std::vector<std::string> before = listing(dir.path());
        // SIGXFSZ keeps its default action: a write past the limit would end the process.
        EXPECT_TRUE(runInChild([&] {
            const struct rlimit limit = {100 << 10, 100 << 10};
            ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
            expectResult(writeWith(path, text('n', 400 << 10)), WriteStatus::kFailed, EFBIG);
        }));
        EXPECT_TRUE(slurp(path) == oldText) << "the old contents were lost";
        EXPECT_EQ(listing(dir.path()), before);
    }
}

TEST_F(FileReplacementTest, KilledInPlaceWritersLeaveTheOldTextOrTheNew) {
    TempDir scratchDir;
    ScratchMount scratch(scratchDir.file("mnt"), "size=64m");
    const std::string place = scratch.mounted() ? scratch.file("") : dir.path();
    const std::string path = place + "/f";
    const std::string oldText = text('o', 4 << 20);
    const std::string texts[] = {text('a', 6 << 20), text('b', 2 << 20)};
    std::mt19937 random(54321);
    std::uniform_int_distribution<int> pause(0, 20000);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(8);
    int trials = 0;
    for (; trials < 40 && std::chrono::steady_clock::now() < deadline; ++trials) {
        spit(path, oldText);
        ASSERT_EQ(link(path.c_str(), (place + "/link").c_str()), 0);
        // One writer: two writing one inode in place at once would mix their texts.
        int next = 0;
        ASSERT_NO_FATAL_FAILURE(killAfter({[&] { writeFile(texts[next++ % 2], path); }}, SIGTERM,
                                          std::chrono::microseconds(pause(random))));

        const std::string now = slurp(path);
        ASSERT_TRUE(now == oldText || now == texts[0] || now == texts[1])
            << "trial " << trials << ": " << now.size() << " bytes, neither old nor new";
        ASSERT_EQ(listing(place), (std::vector<std::string>{"f", "link"}));
        ASSERT_EQ(unlink((place + "/link").c_str()), 0);
    }
    EXPECT_GE(trials, 10);
}

TEST_F(FileReplacementTest, AppendOnlyOrImmutableDirectoryIsWrittenInPlaceWithoutStaging) {
    using adminkit_internal::WriteStatus;
    TempDir scratchDir;
    ScratchMount scratch(scratchDir.file("mnt"), "size=4m");
    SKIP_UNLESS_MOUNTED(scratch);
    const struct {
        const char* what;
        int flag;
    } cases[] = {{"append-only", FS_APPEND_FL}, {"immutable", FS_IMMUTABLE_FL}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string sub = scratch.file(c.what);
        ASSERT_EQ(mkdir(sub.c_str(), 0755), 0);
        const std::string path = sub + "/f";
        spit(path, "old contents");
        const ino_t inode = statOf(path).st_ino;
        const InodeFlagsSet flagged(sub, c.flag);
        if (flagged.error() != 0) {
            GTEST_SKIP() << "the kernel refuses the " << c.what
                         << " flag on a tmpfs directory: " << std::strerror(flagged.error());
        }

        adminkit_internal::WriteResult result;
        const auto events = eventsDuring(sub, [&] { result = writeWith(path, "new"); });

        expectResult(result, WriteStatus::kWrittenInPlace, 0);
        EXPECT_EQ(slurp(path), "new");
        EXPECT_EQ(statOf(path).st_ino, inode);
        EXPECT_EQ(listing(sub), std::vector<std::string>{"f"});
        EXPECT_EQ(countEvents(events, IN_CREATE), 0u);
    }
}

TEST_F(FileReplacementTest, AStagedFileThatCannotBeRemovedIsAFailure) {
    using adminkit_internal::ContentSink;
    using adminkit_internal::WriteStatus;
    TempDir scratchDir;
    ScratchMount scratch(scratchDir.file("mnt"), "size=4m");
    SKIP_UNLESS_MOUNTED(scratch);
    const std::string sub = scratch.file("d");
    ASSERT_EQ(mkdir(sub.c_str(), 0755), 0);
    const std::string path = sub + "/f";
    spit(path, "old contents");
    // The directory turns append-only while the new contents are staged: the staged file may
    // then be given a name but neither renamed over the file nor removed.
    std::unique_ptr<InodeFlagsSet> flagged;
    const auto result = adminkit_internal::replaceContents(path.c_str(), [&](ContentSink& sink) {
        if (!flagged) {
            flagged = std::make_unique<InodeFlagsSet>(sub, FS_APPEND_FL);
        }
        sink.write("secret new contents");
    });
    if (flagged->error() != 0) {
        GTEST_SKIP() << "the kernel refuses the append-only flag on a tmpfs directory: "
                     << std::strerror(flagged->error());
    }
    expectResult(result, WriteStatus::kFailed, EPERM);
    EXPECT_EQ(slurp(path), "old contents");
    const std::vector<std::string> names = listing(sub);
    ASSERT_EQ(names.size(), 2u);
    EXPECT_EQ(names[0].rfind(".f.", 0), 0u) << names[0];
    EXPECT_EQ(slurp(sub + "/" + names[0]), "") << "the new contents were left beside the file";
}

TEST_F(FileReplacementTest, DescriptorPathsAreWrittenThroughTheirFile) {
    using adminkit_internal::WriteStatus;
    const std::string log = dir.file("app.log");
    const std::string body = text('b', 100 << 10);
    const struct {
        const char* what;
        bool append;
        const char* path;  // with %d for the descriptor
    } cases[] = {
        {"/dev/stdout, appending", true, "/dev/stdout"},
        {"/dev/fd/N, appending", true, "/dev/fd/%d"},
        {"/proc/self/fd/N, appending", true, "/proc/self/fd/%d"},
        {"/proc/PID/fd/N, appending", true, "/proc/%p/fd/%d"},
        {"/dev/fd/N, truncated", false, "/dev/fd/%d"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_TRUE(runInChild([&] {
            const int fd =
                open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | (c.append ? O_APPEND : 0), 0644);
            ASSERT_GE(fd, 0);
            ASSERT_EQ(dup2(fd, STDOUT_FILENO), STDOUT_FILENO);
            std::string path = c.path;
            const size_t pid = path.find("%p");
            if (pid != std::string::npos) {
                path.replace(pid, 2, std::to_string(getpid()));
            }
            const size_t number = path.find("%d");
            if (number != std::string::npos) {
                path.replace(number, 2, std::to_string(fd));
            }
            const ino_t inode = statOf(log).st_ino;
            ASSERT_EQ(write(fd, "header\n", 7), 7);

            writeFile(body, path);
            // A descriptor that does not append writes at its own offset, over the new text.
            if (c.append) {
                ASSERT_EQ(write(fd, "footer\n", 7), 7);
            }

            const std::string expected = c.append ? "header\n" + body + "footer\n" : body;
            const std::string now = slurp(log);
            EXPECT_TRUE(now == expected) << now.size() << " bytes";
            EXPECT_EQ(statOf(log).st_ino, inode) << "replaced";
            EXPECT_EQ(listing(dir.path()), std::vector<std::string>{"app.log"});
        }));
        ASSERT_EQ(unlink(log.c_str()), 0);
    }

    // A descriptor on a file that has been removed names it "PATH (deleted)": no file of that
    // name is made, the write goes to the file behind the descriptor.
    EXPECT_TRUE(runInChild([&] {
        const std::string gone = dir.file("gone.txt");
        const int fd = open(gone.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(write(fd, "old contents", 12), 12);
        ASSERT_EQ(unlink(gone.c_str()), 0);

        expectResult(writeWith("/dev/fd/" + std::to_string(fd), "new"),
                     WriteStatus::kWrittenInPlace, 0);

        EXPECT_EQ(listing(dir.path()), std::vector<std::string>{});
        char held[16] = {};
        EXPECT_EQ(pread(fd, held, sizeof held, 0), 3);
        EXPECT_STREQ(held, "new");
    }));
}

TEST_F(FileReplacementTest, DirectoryRenamedDuringTheWriteIsAFailure) {
    using adminkit_internal::ContentSink;
    using adminkit_internal::WriteStatus;
    const std::string sub = dir.file("d");
    const std::string moved = dir.file("moved");
    for (const bool hardLinked : {false, true}) {
        SCOPED_TRACE(hardLinked ? "hard-linked: written in place" : "replaced");
        ASSERT_EQ(mkdir(sub.c_str(), 0755), 0);
        const std::string path = sub + "/f";
        spit(path, "old contents");
        if (hardLinked) {
            ASSERT_EQ(link(path.c_str(), dir.file("link").c_str()), 0);
        }
        // While the contents are produced, the directory moves away and another takes its name.
        bool renamed = false;
        const auto result =
            adminkit_internal::replaceContents(path.c_str(), [&](ContentSink& sink) {
                if (!renamed) {
                    renamed = true;
                    EXPECT_EQ(rename(sub.c_str(), moved.c_str()), 0);
                    EXPECT_EQ(mkdir(sub.c_str(), 0755), 0);
                    spit(path, "another file");
                }
                sink.write("new contents");
            });

        expectResult(result, WriteStatus::kFailed, ESTALE);
        EXPECT_EQ(slurp(path), "another file");
        EXPECT_EQ(slurp(moved + "/f"), "old contents");
        EXPECT_EQ(listing(moved), std::vector<std::string>{"f"});
        std::filesystem::remove_all(sub);
        std::filesystem::remove_all(moved);
        std::filesystem::remove(dir.file("link"));
    }
}

TEST_F(FileReplacementTest, WhereNoRoomCanBeReservedThePartPastTheOldEndIsWrittenFirst) {
    using adminkit_internal::WriteStatus;
    TempDir scratchDir;
    ScratchMount full(scratchDir.file("mnt"), "size=1m,nr_inodes=64");
    SKIP_UNLESS_MOUNTED(full);
    const std::string path = full.file("f");
    const std::string oldText = text('o', 300 << 10);
    spit(path, oldText);
    ASSERT_EQ(link(path.c_str(), full.file("link").c_str()), 0);
    full.useUp(ScratchMount::kBlocks);
    const std::vector<std::string> before = listing(full.file(""));
    EXPECT_TRUE(runInChild([&] {
        // As on a file system that cannot reserve room for a file.
        refuseCalls({{__NR_fallocate, EOPNOTSUPP}});
        const int probe = open(path.c_str(), O_WRONLY | O_CLOEXEC);
        EXPECT_NE(fallocate(probe, FALLOC_FL_KEEP_SIZE, 0, 1), 0);
        close(probe);

        expectResult(writeWith(path, text('n', 400 << 10)), WriteStatus::kFailed, ENOSPC);
        EXPECT_TRUE(slurp(path) == oldText) << "the old contents were lost";
        EXPECT_EQ(statOf(path).st_size, 300 << 10);

        const std::string shorter = text('s', 100 << 10);
        expectResult(writeWith(path, shorter), WriteStatus::kWrittenInPlace, 0);
        EXPECT_TRUE(slurp(full.file("link")) == shorter);
    }));
    EXPECT_EQ(listing(full.file("")), before);
}
