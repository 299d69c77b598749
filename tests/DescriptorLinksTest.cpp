// Descriptors' links (/dev/stdout, /dev/fd/N, /proc/PID/fd/N): the file behind the descriptor is
// written where it is, after its end where the descriptor appends.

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

using DescriptorLinksTest = TempDirTest;

}  // namespace

TEST_F(DescriptorLinksTest, DescriptorPathsAreWrittenThroughTheirFile) {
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
