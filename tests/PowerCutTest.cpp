// writeFile through power cuts on real file systems: after each, the file holds its old contents
// or the new ones, and the new ones wherever the write had returned.

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include "PowerCut.h"
#include "TestSupport.h"
#include "UtilManager.h"

namespace {

// How many times each write is cut at a random moment, besides once right after it.
constexpr int kRandomCuts = 12;

// The whole of the file at `path`, or nothing when it cannot be opened or read (as on a file
// system that has been shut down).
std::optional<std::string> contentsOf(const std::string& path) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return std::nullopt;
    }
    std::string contents;
    char chunk[65536];
    ssize_t got = 0;
    while ((got = read(fd, chunk, sizeof chunk)) > 0) {
        contents.append(chunk, static_cast<size_t>(got));
    }
    close(fd);
    if (got < 0) {
        return std::nullopt;
    }
    return contents;
}

struct PowerCutCase {
    const char* what;
    // Whether the directory of the file is there before the write, with which mode.
    bool directoryThere;
    mode_t directoryMode;
    // Whether the file is there before the write.
    bool fileThere;
    // Whether the write runs as the unprivileged user, who owns the directory and the file (root
    // may read any directory whatever its mode).
    bool unprivileged;
};

class PowerCutTest : public ::testing::TestWithParam<std::string> {};

TEST_P(PowerCutTest, WriteFileLeavesTheOldContentsOrTheNewAndTheNewOnceItReturned) {
    TempDir dir;
    ASSERT_EQ(chmod(dir.path().c_str(), 0711), 0);
    LoopFileSystem fs(dir, GetParam());
    SKIP_UNLESS_LOOP_MOUNTED(fs);

    const PowerCutCase cases[] = {
        {"a file replaced by a rename", true, 0755, true, false},
        {"a new file", true, 0755, false, false},
        {"a file in a directory that may be written and searched but not read", true, 0300, true,
         true},
        {"a new file in the directory that writeFile makes for it", false, 0, false, false},
    };
    const std::string directory = fs.file("dir");
    const std::string path = directory + "/file";
    const std::string oldText(10000, 'o');
    const std::string newText(150000, 'n');
    for (const PowerCutCase& row : cases) {
        SCOPED_TRACE(row.what);
        const uid_t owner = row.unprivileged ? kUnprivilegedId : 0;
        PowerCutScenario scenario;
        scenario.prepare = [&] {
            std::error_code ignored;
            std::filesystem::remove_all(directory, ignored);
            if (!row.directoryThere) {
                return;
            }
            ASSERT_EQ(mkdir(directory.c_str(), 0700), 0);
            if (row.fileThere) {
                spit(path, oldText);
                ASSERT_EQ(chown(path.c_str(), owner, owner), 0);
            }
            ASSERT_EQ(chown(directory.c_str(), owner, owner), 0);
            ASSERT_EQ(chmod(directory.c_str(), row.directoryMode), 0);
        };
        scenario.write = [&] {
            if (row.unprivileged && (setgroups(0, nullptr) != 0 || setgid(kUnprivilegedId) != 0 ||
                                     setuid(kUnprivilegedId) != 0)) {
                return 2;
            }
            UtilManager().writeFile(newText.c_str(), path.c_str());
            // writeFile says nothing: the new contents in their place tell that it succeeded.
            return contentsOf(path) == newText ? 0 : 1;
        };
        scenario.check = [&](bool succeeded) {
            const std::optional<std::string> now = contentsOf(path);
            const bool asBefore = row.fileThere ? now == oldText : !now;
            EXPECT_TRUE(now == newText || (!succeeded && asBefore))
                << (succeeded ? "after the write succeeded, " : "")
                << (now ? "a file of " + std::to_string(now->size()) + " bytes" : "no file");
        };
        cutPowerAround(fs, scenario, kRandomCuts);
        if (HasFailure()) {
            return;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(FileSystems, PowerCutTest, ::testing::ValuesIn(powerCutFileSystems()),
                         [](const ::testing::TestParamInfo<std::string>& info) {
                             return info.param;
                         });

}  // namespace
