#pragma once

// What the tests of the file engine share: writing and reading through the library and the
// engine, texts that show whether they were torn, the events of a directory, writers killed at
// random moments, and inode flags set for one test.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "FileReplacement.h"
#include "RefusedCalls.h"
#include "TestSupport.h"

// UtilManager::writeFile of `content` to `path`.
void writeFile(const std::string& content, const std::string& path);

// What readFile handed back, copied out so that the block can be released at once.
struct ReadOutcome {
    int size = 0;
    bool null = true;
    std::string data;  // the block up to the zero byte after what was read
    std::string err;
};
ReadOutcome readWith(const std::string& path);

// A text that shows at once whether it was torn: `letter` repeated `size` times.
std::string text(char letter, size_t size);

// The result of giving `path` the contents `content` through the engine.
adminkit_internal::WriteResult writeWith(const std::string& path, const std::string& content);

void expectResult(const adminkit_internal::WriteResult& result,
                  adminkit_internal::WriteStatus status, int error);

// The events that inotify reported for the names in a directory while `action` ran.
struct NameEvent {
    uint32_t mask;
    std::string name;
};
std::vector<NameEvent> eventsDuring(const std::string& directory,
                                    const std::function<void()>& action);
size_t countEvents(const std::vector<NameEvent>& events, uint32_t mask);

bool isRoot();

// Runs each of `writers` over and over in a child process of its own, and after `pause` ends
// them all with `signal`.
void killAfter(const std::vector<std::function<void()>>& writers, int signal,
               std::chrono::microseconds pause);

// Sets (or clears) the inode flags `flags` (FS_APPEND_FL, FS_IMMUTABLE_FL) of the directory or
// file at `path`: 0, or the errno of the refusal.
int setInodeFlags(const std::string& path, int flags, bool on);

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

using FileReplacementTest = TempDirTest;
