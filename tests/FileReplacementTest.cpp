// The file engine as a whole under real faults: full and inode-less file systems, descriptor
// limits, racing writers, kills at random moments, and contents given piece by piece.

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
