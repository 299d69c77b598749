// The stand-in's store through power cuts on real file systems: after each, getproperty gives
// the old value or the new one, and the new one wherever setproperty had succeeded.

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "PowerCut.h"
#include "TestSupport.h"

namespace {

// How many times each write is cut at a random moment, besides once right after it.
constexpr int kRandomCuts = 8;

std::vector<std::string> setProperty(const std::string& value) {
    return {ADMINKIT_TEST_COFREXADMIN,
            "setproperty",
            "-app",
            "web",
            "-property",
            "key",
            "-value",
            value};
}

struct StoreCase {
    const char* what;
    // Where the store is: COFREX_STORE, or the default store under HOME when empty.
    const char* store;
    // Whether the store holds the old value before the write.
    bool valueThere;
    // Whether the write runs as the unprivileged user, in whose directory of mode 0300 (written
    // and searched, not read) the store lies (root may read any directory whatever its mode).
    bool unprivileged;
};

class CofrexPowerCutTest : public ::testing::TestWithParam<std::string> {
  protected:
    void TearDown() override {
        unsetenv("COFREX_STORE");
        if (home_) {
            setenv("HOME", home_->c_str(), 1);
        }
    }

  private:
    std::optional<std::string> home_ = std::getenv("HOME") != nullptr
                                           ? std::optional<std::string>(std::getenv("HOME"))
                                           : std::nullopt;
};

TEST_P(CofrexPowerCutTest, GetPropertyGivesTheOldValueOrTheNewAndTheNewOnceSetPropertySucceeded) {
    TempDir dir;
    ASSERT_EQ(chmod(dir.path().c_str(), 0711), 0);
    LoopFileSystem fs(dir, GetParam());
    SKIP_UNLESS_LOOP_MOUNTED(fs);

    const StoreCase cases[] = {
        {"a value replaced", "store.db", true, false},
        {"a store that the write makes", "store.db", false, false},
        {"the default store, made with its directories", "", false, false},
        {"a store made in a directory that its user may not read", "private/store.db", false, true},
    };
    // The unprivileged user runs a copy that it may reach.
    const std::string tool = reachableCopy(ADMINKIT_TEST_COFREXADMIN);
    const std::string home = fs.file("home");
    const std::string out = dir.file("out");
    for (const StoreCase& row : cases) {
        SCOPED_TRACE(row.what);
        const std::string store = *row.store != '\0' ? fs.file(row.store) : "";
        if (store.empty()) {
            unsetenv("COFREX_STORE");
            setenv("HOME", home.c_str(), 1);
        } else {
            setenv("COFREX_STORE", store.c_str(), 1);
        }
        PowerCutScenario scenario;
        scenario.prepare = [&] {
            std::error_code ignored;
            for (const char* name : {"store.db", "store.db-journal", "home", "private"}) {
                std::filesystem::remove_all(fs.file(name), ignored);
            }
            ASSERT_EQ(mkdir(home.c_str(), 0700), 0);
            if (row.unprivileged) {
                const std::string own = fs.file("private");
                ASSERT_EQ(mkdir(own.c_str(), 0300), 0);
                ASSERT_EQ(chown(own.c_str(), kUnprivilegedId, kUnprivilegedId), 0);
            }
            if (row.valueThere) {
                ASSERT_EQ(runQuietly(setProperty("old"), out, "/dev/null").status, 0);
            }
        };
        scenario.write = [&] {
            if (row.unprivileged && (setgroups(0, nullptr) != 0 || setgid(kUnprivilegedId) != 0 ||
                                     setuid(kUnprivilegedId) != 0)) {
                return 126;
            }
            std::vector<std::string> args = setProperty("new");
            args[0] = tool;
            return runQuietly(args, "/dev/null", "/dev/null").status;
        };
        scenario.check = [&](bool succeeded) {
            const int status = runQuietly({ADMINKIT_TEST_COFREXADMIN, "getproperty", "-app", "web",
                                           "-property", "key"},
                                          out, "/dev/null")
                                   .status;
            const std::string value = slurp(out);
            const bool asBefore = row.valueThere ? status == 0 && value == "old\n" : status == 1;
            EXPECT_TRUE((status == 0 && value == "new\n") || (!succeeded && asBefore))
                << (succeeded ? "after setproperty succeeded, " : "") << "getproperty exited with "
                << status << " and gave \"" << value << "\"";
        };
        cutPowerAround(fs, scenario, kRandomCuts);
        if (HasFailure()) {
            return;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(FileSystems, CofrexPowerCutTest,
                         ::testing::ValuesIn(powerCutFileSystems()),
                         [](const ::testing::TestParamInfo<std::string>& info) {
                             return info.param;
                         });

}  // namespace
