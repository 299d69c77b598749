// The road in place: the old contents stay until the new ones are sure to fit, on full file
// systems, under file-size limits, where no room can be reserved, and when the writer is killed.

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

using InPlaceWriteTest = TempDirTest;

}  // namespace

TEST_F(InPlaceWriteTest, FullFileSystemKeepsAHardLinkedOrBindMountedFileWhole) {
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

TEST_F(InPlaceWriteTest, FileSizeLimitIsRefusedBeforeAnythingIsWritten) {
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

TEST_F(InPlaceWriteTest, KilledInPlaceWritersLeaveTheOldTextOrTheNew) {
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

TEST_F(InPlaceWriteTest, WhereNoRoomCanBeReservedThePartPastTheOldEndIsWrittenFirst) {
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

TEST_F(InPlaceWriteTest, AFailedFinalFlushIsNotKnownToBeOnDisk) {
    using adminkit_internal::WriteStatus;
    TempDir scratchDir;
    ScratchMount scratch(scratchDir.file("mnt"), "size=4m");
    SKIP_UNLESS_MOUNTED(scratch);
    const std::string path = scratch.file("f");
    spit(path, "old contents");
    ASSERT_EQ(link(path.c_str(), scratch.file("link").c_str()), 0);
    const ino_t inode = statOf(path).st_ino;
    EXPECT_TRUE(runInChild([&] {
        refuseCalls({{__NR_fdatasync, EIO}});
        // Every byte is written before the flush: the old contents are not what is left.
        expectResult(writeWith(path, "new contents, a little longer"), WriteStatus::kNotKnownOnDisk,
                     EIO);
    }));
    EXPECT_EQ(slurp(path), "new contents, a little longer");
    EXPECT_EQ(statOf(path).st_ino, inode);
    EXPECT_EQ(listing(scratch.file("")), (std::vector<std::string>{"f", "link"}));
}
