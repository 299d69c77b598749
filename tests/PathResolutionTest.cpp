// Where a path leads: links followed as far as the kernel follows them, the caller's descriptors
// left alone, and directories renamed away during a write.

#include <fcntl.h>
#include <linux/fs.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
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
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "FileEngineTests.h"
#include "FileReplacement.h"
#include "TestSupport.h"

namespace {

using PathResolutionTest = TempDirTest;

}  // namespace

// Each chain is first tried with access(), so the write is measured against what the running
// kernel does. writeFile() returns no result here; the target's contents tell whether it followed
// the chain.
TEST_F(PathResolutionTest, LinkChainsAreFollowedAsFarAsTheKernelFollowsThem) {
    // link0 -> link1 -> ... -> linkN-1 -> target: N links, the kernel's limit being 40.
    for (const int links : {40, 41}) {
        SCOPED_TRACE(std::to_string(links) + " links");
        TempDir chain;
        spit(chain.file("target"), "old");
        for (int i = 0; i < links; ++i) {
            // The last link points to the target: with 40 links, link39 is the one that does.
            const std::string next = i + 1 < links ? "link" + std::to_string(i + 1) : "target";
            ASSERT_EQ(symlink(next.c_str(), chain.file("link" + std::to_string(i)).c_str()), 0);
        }
        const bool kernelFollows = access(chain.file("link0").c_str(), F_OK) == 0;
        EXPECT_EQ(kernelFollows, links <= 40);

        writeFile("new", chain.file("link0"));

        EXPECT_EQ(slurp(chain.file("target")), kernelFollows ? "new" : "old");
        for (int i = 0; i < links; ++i) {
            // Every link must still be a link, since a rename over any of them would have put a
            // regular file in its place.
            EXPECT_TRUE(S_ISLNK(statOf(chain.file("link" + std::to_string(i))).st_mode)) << i;
        }
        // The links and the target, 41 or 42 names, are all that may be there; one more would be a
        // staged file left behind.
        EXPECT_EQ(listing(chain.path()).size(), static_cast<size_t>(links) + 1);
    }
}

// Finds both kinds of descriptor mistake: one closed that belongs to the caller, and one of the
// write's own left open.
TEST_F(PathResolutionTest, ReplacingLeavesTheCallersDescriptorsOpen) {
    const std::string path = dir.file("f");
    // With standard input closed, as a daemon's may be, the write's own files get descriptor 0.
    for (const bool stdinClosed : {false, true}) {
        SCOPED_TRACE(stdinClosed ? "standard input closed" : "standard input open");
        spit(path, "old");
        EXPECT_TRUE(runInChild([&] {
            // This descriptor is opened before standard input is closed. The other way round,
            // open() would return 0 and descriptor 0 would not be free for the write.
            const int mine = open("/dev/null", O_RDONLY);
            ASSERT_GE(mine, 0);
            if (stdinClosed) {
                ASSERT_EQ(close(0), 0);
            }
            // open() returns the lowest free number, so opening and closing at once tells which it
            // is without using it up. If the write leaked that descriptor, the second probe would
            // give a higher number.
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

// The swap happens inside the callback, after the path was resolved and before the write is
// finished. The write must then fail with ESTALE and change neither the directory that moved nor
// the one that took its name.
TEST_F(PathResolutionTest, DirectoryRenamedDuringTheWriteIsAFailure) {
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
            // The second name lies outside the directory that moves, so the rename leaves it where
            // it is.
            ASSERT_EQ(link(path.c_str(), dir.file("link").c_str()), 0);
        }
        // While the contents are produced, the directory moves away and another takes its name.
        bool renamed = false;
        const auto result =
            adminkit_internal::replaceContents(path.c_str(), [&](ContentSink& sink) {
                // The callback may run more than once, but the swap can be made only once: a
                // second rename would meet the non-empty directory already moved there.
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
        // The link exists only in the second pass; removing a missing name is no error here.
        std::filesystem::remove(dir.file("link"));
    }
}

// Makes sure that descriptor 0 really is used, which the test of the caller's descriptors takes
// for granted. It looks from inside the callback, while the write has its files open, and again
// after the result.
TEST_F(PathResolutionTest, WithStandardInputClosedTheEnginesFilesTakeDescriptorZero) {
    const std::string path = dir.file("f");
    spit(path, "old");
    EXPECT_TRUE(runInChild([&] {
        ASSERT_EQ(close(0), 0);
        bool zeroUsed = false;
        const auto result = adminkit_internal::replaceContents(
            path.c_str(), [&](adminkit_internal::ContentSink& sink) {
                zeroUsed = fcntl(0, F_GETFD) != -1;
                sink.write("new");
            });
        expectResult(result, adminkit_internal::WriteStatus::kReplaced, 0);
        EXPECT_TRUE(zeroUsed) << "no file of the engine's was on descriptor 0";
        EXPECT_EQ(fcntl(0, F_GETFD), -1) << "descriptor 0 was left open";
    }));
    EXPECT_EQ(slurp(path), "new");
}

// The kernel's rule for sticky directories that anyone may write to: a link is followed if it
// belongs to the follower or to the directory's owner. Root writes here and owns the directory, so
// a link of user 4321 is refused while the protection is on.
TEST_F(PathResolutionTest, ALinkInASharedStickyDirectoryIsFollowedOnlyAsTheKernelWould) {
    using adminkit_internal::WriteStatus;
    if (!isRoot()) {
        GTEST_SKIP() << "needs root to give a link to another user";
    }
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
    const std::string shared = dir.file("shared");
    ASSERT_EQ(mkdir(shared.c_str(), 0755), 0);
    // mkdir() applies the umask to its mode, so chmod() sets the sticky bit and the write
    // permission for everyone exactly.
    ASSERT_EQ(chmod(shared.c_str(), 01777), 0);
    // The file lies outside the shared directory, so a replacement made beside it adds no name
    // there.
    const std::string victim = dir.file("victim");
    const std::string link = shared + "/out";
    const struct {
        const char* what;
        const char* setting;  // fs.protected_symlinks, as the engine reads it
        uid_t linkOwner;
        bool followed;
    } cases[] = {
        {"another user's link, protected", "1\n", 4321, false},
        {"another user's link, unprotected", "0\n", 4321, true},
        {"the directory owner's link, protected", "1\n", 0, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        spit(victim, "victim");
        ASSERT_EQ(symlink(victim.c_str(), link.c_str()), 0);
        // lchown() changes the owner of the link itself; chown() would follow it and give away the
        // file it points to.
        ASSERT_EQ(lchown(link.c_str(), c.linkOwner, c.linkOwner), 0);
        const std::string setting = dir.file("protected_symlinks");
        spit(setting, c.setting);
        EXPECT_TRUE(runInChild([&] {
            // The setting the engine reads, in a mount namespace of the child's own: the kernel
            // keeps following links as the machine's setting says.
            const char* sysctl = "/proc/sys/fs/protected_symlinks";
            // In a mount namespace of its own, the child can cover the setting without the rest of
            // the machine seeing it.
            ASSERT_EQ(enterOwnMountNamespace(), 0);
            ASSERT_EQ(mount(setting.c_str(), sysctl, nullptr, MS_BIND, nullptr), 0)
                << std::strerror(errno);
            // Reading the setting back makes sure that the mount took effect, since otherwise the
            // machine's own value would decide the case.
            ASSERT_EQ(slurp(sysctl), c.setting);
            if (c.followed) {
                expectResult(writeWith(link, "new"), WriteStatus::kReplaced, 0);
            } else {
                expectResult(writeWith(link, "new"), WriteStatus::kFailed, EACCES);
            }
        }));
        EXPECT_EQ(slurp(victim), c.followed ? "new" : "victim");
        EXPECT_TRUE(S_ISLNK(statOf(link).st_mode));
        EXPECT_EQ(listing(shared), std::vector<std::string>{"out"});
        EXPECT_EQ(statOf(victim).st_uid, 0u);
        // The next case makes the link anew with its own owner, and symlink() fails on an existing
        // name.
        ASSERT_EQ(unlink(link.c_str()), 0);
    }
}
