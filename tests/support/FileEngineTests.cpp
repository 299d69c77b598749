#include "FileEngineTests.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "UtilManager.h"

void writeFile(const std::string& content, const std::string& path) {
    UtilManager().writeFile(content.c_str(), path.c_str());
}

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

adminkit_internal::WriteResult writeWith(const std::string& path, const std::string& content) {
    return adminkit_internal::replaceContents(
        path.c_str(), [&content](adminkit_internal::ContentSink& sink) { sink.write(content); });
}

void expectResult(const adminkit_internal::WriteResult& result,
                  adminkit_internal::WriteStatus status, int error) {
    EXPECT_EQ(static_cast<int>(result.status), static_cast<int>(status));
    EXPECT_EQ(result.error, error) << std::strerror(result.error);
}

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
