// readFile: sizes known in advance, files cut short, pipes, and memory running out.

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
#include <functional>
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

using WholeFileReadingTest = TempDirTest;

// Runs `read` on a sparse file of `size` bytes at `path`, cut to half as soon as the reader has
// opened it.
void readWhileCut(const std::string& path, size_t size, const std::function<void()>& read) {
    spit(path, "");
    ASSERT_EQ(truncate(path.c_str(), static_cast<off_t>(size)), 0);
    const int watch = inotify_init1(IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(inotify_add_watch(watch, path.c_str(), IN_OPEN), 0);
    std::thread cutter([&] {
        alignas(inotify_event) char event[sizeof(inotify_event) + 256];
        struct pollfd opened = {watch, POLLIN, 0};
        if (poll(&opened, 1, 10000) == 1 && ::read(watch, event, sizeof event) > 0) {
            (void)truncate(path.c_str(), static_cast<off_t>(size / 2));
        }
    });
    read();
    cutter.join();
    close(watch);
}

}  // namespace

TEST_F(WholeFileReadingTest, ReadRefusesA2GiBFileBeforeAllocating) {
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

TEST_F(WholeFileReadingTest, ReadReportsAFileCutShortWhileItIsRead) {
    const std::string path = dir.file("shrinking");
    const size_t size = 64 << 20;
    int cutShort = 0;
    for (int trial = 0; trial < 20 && cutShort == 0; ++trial) {
        ReadOutcome got;
        ASSERT_NO_FATAL_FAILURE(readWhileCut(path, size, [&] { got = readWith(path); }));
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

TEST_F(WholeFileReadingTest, RunningOutOfMemoryWhileReadingAStream) {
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

TEST_F(WholeFileReadingTest, PipesAreReadWholeAtTheBlocksBoundaries) {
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

TEST_F(WholeFileReadingTest, AFileCutShortIsNoErrorOfTheSystem) {
    const std::string path = dir.file("shrinking");
    const size_t size = 64 << 20;
    int cutShort = 0;
    for (int trial = 0; trial < 20 && cutShort == 0; ++trial) {
        adminkit_internal::WholeFile got;
        ASSERT_NO_FATAL_FAILURE(
            readWhileCut(path, size, [&] { got = adminkit_internal::readWhole(path.c_str()); }));
        if (got.status == adminkit_internal::ReadStatus::kReadFailed) {
            // The front end then says "cut short" rather than the text of an errno.
            EXPECT_EQ(got.readError, 0) << std::strerror(got.readError);
            EXPECT_LT(got.size, size);
            ++cutShort;
        }
    }
    EXPECT_GT(cutShort, 0) << "no read saw the file shrink";
}
