// Writing a file in a directory that another user may write, while that user swaps the name
// between a symbolic link to a file elsewhere and a file of their own: through the library's
// writeFile and through the front end's commands that write a file, with the kernel's rule for
// links in sticky world-writable directories on and off.

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "FrontEndRunner.h"
#include "TestSupport.h"
#include "UtilManager.h"

namespace {

constexpr const char* kProtectedSymlinks = "/proc/sys/fs/protected_symlinks";

// Makes the process see fs.protected_symlinks as `setting` ("0" or "1"), in a mount namespace of
// its own that the programs it starts share, unless the kernel has it so already. Links that a
// program follows itself are followed by that rule, which the kernel applies to the links it
// follows; the kernel's own setting is left as it is. Returns why that cannot be done, or the
// empty text.
std::string seeProtectedSymlinks(const TempDir& dir, const std::string& setting) {
    if (const int error = enterOwnMountNamespace()) {
        return std::string("no mount namespace of the test's own: ") + std::strerror(error);
    }
    // What an earlier test of this process showed goes first.
    while (umount2(kProtectedSymlinks, MNT_DETACH) == 0) {
    }
    std::ifstream current(kProtectedSymlinks);
    std::string now;
    if (current >> now && (now == "0") == (setting == "0")) {
        return {};
    }
    const std::string shown = dir.file("protected_symlinks");
    spit(shown, setting + "\n");
    if (mount(shown.c_str(), kProtectedSymlinks, nullptr, MS_BIND, nullptr) != 0) {
        return "cannot show fs.protected_symlinks as " + setting + ": " + std::strerror(errno);
    }
    return {};
}

// The other user: swaps `name` as fast as it can between a link to `victim` and a regular file
// of its own, mode 0666, each put in place by a rename, and writes a byte to `ready` once the
// name is its own (another user's file in a sticky directory could not be renamed over). Never
// returns.
[[noreturn]] void flipName(const std::string& name, const std::string& victim, int ready) {
    const std::string link = name + ".link";
    const std::string own = name + ".own";
    umask(0);
    for (bool first = true;; first = false) {
        // A link left by a rename that failed is put in place with the next one.
        symlink(victim.c_str(), link.c_str());
        rename(link.c_str(), name.c_str());
        const int fd = open(own.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        if (fd >= 0) {
            close(fd);
            if (rename(own.c_str(), name.c_str()) == 0 && first) {
                writeAll(ready, "!");
            }
        }
    }
}

// What is to be seen of a file that another user must never reach.
struct Snapshot {
    struct stat info;
    std::string contents;
    std::vector<std::string> beside;  // the names in its directory

    // What differs in `now`, or the empty text. Where the writer may follow the link to the
    // file, the file may have been replaced by `written`, with its owner and mode kept.
    std::string changesIn(const Snapshot& now, const std::string* written) const {
        std::ostringstream said;
        if (written == nullptr && now.info.st_ino != info.st_ino) {
            said << " replaced by another file;";
        }
        if (now.info.st_uid != info.st_uid || now.info.st_gid != info.st_gid) {
            said << " owner " << now.info.st_uid << ":" << now.info.st_gid;
        }
        if (now.info.st_mode != info.st_mode) {
            said << " mode 0" << std::oct << (now.info.st_mode & 07777) << std::dec;
        }
        if (now.contents != contents && (written == nullptr || now.contents != *written)) {
            said << " contents \"" << now.contents << "\"";
        }
        if (now.beside != beside) {
            said << " names beside it:";
            for (const std::string& name : now.beside) {
                said << " " << name;
            }
        }
        return said.str();
    }
};

Snapshot snapshotOf(const std::string& directory, const std::string& name) {
    const std::string path = directory + "/" + name;
    return {statOf(path), slurp(path), listing(directory)};
}

// A writer of the file at the contested name, run over and over.
struct Writer {
    const char* what;
    int attempts;
    std::chrono::seconds time;
    std::function<void()> write;
};

// With fs.protected_symlinks as the parameter says: "1" (as Debian has it), where the writer
// must not follow the other user's link, and "0", where it may, but where what it writes must
// still never take the other user's owner or mode.
class FileAttackTest : public ::testing::TestWithParam<std::string> {};

TEST_P(FileAttackTest, ANameSwappedByAnotherUserNeverLeadsTheWriteToAFileElsewhere) {
    if (!canDropToNobody()) {
        GTEST_SKIP() << "needs root, to write as root where another user swaps the name";
    }
    TempDir dir;
    ASSERT_EQ(chmod(dir.path().c_str(), 0711), 0);
    const std::string reason = seeProtectedSymlinks(dir, GetParam());
    if (!reason.empty()) {
        GTEST_SKIP() << reason;
    }
    const std::string written = "written\n";
    const std::string* mayBeWritten = GetParam() == "0" ? &written : nullptr;
    // The victim: root's own file in a directory only root may enter.
    const std::string secret = dir.file("secret");
    ASSERT_EQ(mkdir(secret.c_str(), 0700), 0);
    const std::string victim = secret + "/victim";
    spit(victim, "root's own text\n");
    ASSERT_EQ(chmod(victim.c_str(), 0644), 0);
    // The contested name, in a directory every user may write, as /tmp is.
    const std::string shared = dir.file("shared");
    ASSERT_EQ(mkdir(shared.c_str(), 0755), 0);
    ASSERT_EQ(chmod(shared.c_str(), 01777), 0);
    const std::string out = shared + "/out";
    spit(dir.file("in.b64"), "d3JpdHRlbgo=\n");

    const Writer writers[] = {
        {"writeFile", 2000, std::chrono::seconds(1),
         [&] { UtilManager().writeFile(written.c_str(), out.c_str()); }},
        {"adminkit file write", 1000, std::chrono::seconds(2),
         [&] {
             runAdminkit(dir, {"file", "write", out, written});
         }},
        {"adminkit base64 decode -o", 1000, std::chrono::seconds(2),
         [&] {
             runAdminkit(dir, {"base64", "decode", dir.file("in.b64"), "-o", out});
         }},
    };
    const Snapshot before = snapshotOf(secret, "victim");
    for (const Writer& writer : writers) {
        SCOPED_TRACE(writer.what);
        int ready[2];
        ASSERT_EQ(pipe2(ready, O_CLOEXEC), 0);
        std::fflush(nullptr);
        const pid_t other = fork();
        ASSERT_GE(other, 0);
        if (other == 0) {
            if (setgroups(0, nullptr) != 0 || setgid(kUnprivilegedId) != 0 ||
                setuid(kUnprivilegedId) != 0) {
                _exit(1);
            }
            flipName(out, victim, ready[1]);
        }
        close(ready[1]);
        struct pollfd started = {ready[0], POLLIN, 0};
        char byte = 0;
        const bool flipping = poll(&started, 1, 10000) == 1 && read(ready[0], &byte, 1) == 1;
        close(ready[0]);
        if (!flipping) {
            kill(other, SIGKILL);
            waitpid(other, nullptr, 0);
            FAIL() << "the other user could not take the name";
        }
        std::string lost;
        int attempt = 0;
        const auto deadline = std::chrono::steady_clock::now() + writer.time;
        while (attempt < writer.attempts && std::chrono::steady_clock::now() < deadline) {
            ++attempt;
            writer.write();
            // The writer may have taken the name itself (where it met a link at one look and
            // the other user's file at the next, or nothing), which the other user could not
            // rename over: give it back.
            struct stat taken;
            if (lstat(out.c_str(), &taken) == 0 && taken.st_uid == 0) {
                unlink(out.c_str());
            }
            lost = before.changesIn(snapshotOf(secret, "victim"), mayBeWritten);
            if (!lost.empty()) {
                break;
            }
        }
        kill(other, SIGKILL);
        ASSERT_EQ(waitpid(other, nullptr, 0), other);
        EXPECT_EQ(lost, "") << "the file elsewhere changed at attempt " << attempt;
        if (!lost.empty()) {
            return;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(ProtectedSymlinks, FileAttackTest, ::testing::Values("1", "0"),
                         [](const ::testing::TestParamInfo<std::string>& info) {
                             return info.param == "0" ? "off" : "on";
                         });

}  // namespace
