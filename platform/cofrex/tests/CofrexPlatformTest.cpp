// The stand-in vault platform: its client calls and its administration tool, each test with a
// store of its own.

#include <fcntl.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "TestSupport.h"
#include "cofrex.h"

extern char** environ;

namespace {

struct AdminRun {
    int status;  // exit status, or -1 when the tool did not exit normally
    std::string out;
    std::string err;
};

class CofrexPlatformTest : public TempDirTest {
  protected:
    void SetUp() override { setenv("COFREX_STORE", store.c_str(), 1); }
    void TearDown() override { unsetenv("COFREX_STORE"); }

    // Runs cofrexadmin with `args`, capturing its standard output and error.
    AdminRun admin(std::vector<std::string> args) const {
        args.insert(args.begin(), ADMINKIT_TEST_COFREXADMIN);
        std::vector<char*> argv;
        for (std::string& arg : args) {
            argv.push_back(arg.data());
        }
        argv.push_back(nullptr);
        const std::string out = dir.file("out");
        const std::string err = dir.file("err");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0600);
        posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0600);
        pid_t child = 0;
        int status = 0;
        const int spawned = posix_spawn(&child, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        if (spawned != 0 || waitpid(child, &status, 0) != child) {
            ADD_FAILURE() << "cannot run " << argv[0];
            return {-1, "", ""};
        }
        return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, slurp(out), slurp(err)};
    }

    std::string store = dir.file("store.db");
};

TEST_F(CofrexPlatformTest, StoresAndHandsOutValuesWithAZeroByteAfterThem) {
    ASSERT_EQ(admin({"setproperty", "-app", "web", "-property", "key", "-value", "first"}).status,
              0);
    ASSERT_EQ(admin({"setproperty", "-app", "web", "-property", "key", "-value", "second"}).status,
              0);
    ASSERT_EQ(admin({"setproperty", "-app", "web", "-property", "empty", "-value", ""}).status, 0);

    struct stat info {};
    ASSERT_EQ(stat(store.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600u);

    for (const std::string expected : {"second", ""}) {
        char* value = nullptr;
        int length = -1;
        const char* property = expected.empty() ? "empty" : "key";
        ASSERT_EQ(cofrex_getProperty_blocking_s("web", property, &value, &length), 0u) << property;
        ASSERT_NE(value, nullptr);
        EXPECT_EQ(std::string(value, static_cast<size_t>(length)), expected);
        EXPECT_EQ(value[length], '\0');
        std::free(value);
    }

    const AdminRun shown = admin({"getproperty", "-app", "web", "-property", "key"});
    EXPECT_EQ(shown.status, 0);
    EXPECT_EQ(shown.out, "second\n");
    EXPECT_EQ(shown.err, "");
}

TEST_F(CofrexPlatformTest, ReportsEachFailureWithItsStatus) {
    ASSERT_EQ(admin({"setproperty", "-app", "web", "-property", "key", "-value", "v"}).status, 0);
    struct Case {
        const char* app;
        const char* property;
        unsigned int status;
    } cases[] = {
        {"mail", "key", COFREX_E_NO_APPLICATION}, {"web", "port", COFREX_E_NO_PROPERTY},
        {"WEB", "key", COFREX_E_NO_APPLICATION},  {nullptr, "key", COFREX_E_BAD_ARGUMENT},
        {"web", "", COFREX_E_BAD_ARGUMENT},
    };
    for (const Case& c : cases) {
        char* value = reinterpret_cast<char*>(&value);
        int length = -1;
        EXPECT_EQ(cofrex_getProperty_blocking_s(c.app, c.property, &value, &length), c.status)
            << (c.app ? c.app : "null") << "/" << c.property;
        EXPECT_EQ(value, nullptr);
        EXPECT_EQ(length, 0);
    }
    int length = 0;
    EXPECT_EQ(cofrex_getProperty_blocking_s("web", "key", nullptr, &length), COFREX_E_BAD_ARGUMENT);

    setenv("COFREX_STORE", dir.file("missing/store.db").c_str(), 1);
    char* value = nullptr;
    EXPECT_EQ(cofrex_getProperty_blocking_s("web", "key", &value, &length),
              COFREX_E_STORE_UNAVAILABLE);
}

TEST(CofrexPlatform, NamesEveryStatus) {
    struct Case {
        unsigned int status;
        const char* text;
    } cases[] = {
        {0, "success"},           {1, "no such application"},  {2, "no such property"},
        {3, "store unavailable"}, {4, "bad argument"},         {5, "out of memory"},
        {6, "unknown error"},     {UINT_MAX, "unknown error"},
    };
    for (const Case& c : cases) {
        EXPECT_STREQ(cofrex_get_ErrorMessage(c.status), c.text) << c.status;
    }
}

TEST_F(CofrexPlatformTest, ReadWaitsForAWriteInProgress) {
    ASSERT_EQ(admin({"setproperty", "-app", "web", "-property", "key", "-value", "old"}).status, 0);
    sqlite3* writer = nullptr;
    ASSERT_EQ(sqlite3_open(store.c_str(), &writer), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(writer, "BEGIN EXCLUSIVE; UPDATE property SET value = 'new'", nullptr,
                           nullptr, nullptr),
              SQLITE_OK);

    const auto started = std::chrono::steady_clock::now();
    auto reader = std::async(std::launch::async, [] {
        char* value = nullptr;
        int length = 0;
        const unsigned int status = cofrex_getProperty_blocking_s("web", "key", &value, &length);
        std::string text =
            status == COFREX_OK ? std::string(value) : cofrex_get_ErrorMessage(status);
        std::free(value);
        return text;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(sqlite3_exec(writer, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(writer);

    EXPECT_EQ(reader.get(), "new");
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(300));
}

TEST_F(CofrexPlatformTest, AdminToolRefusesBadUsage) {
    const std::string usage =
        "usage: cofrexadmin setproperty -app APP -property PROPERTY -value VALUE\n"
        "       cofrexadmin getproperty -app APP -property PROPERTY\n";
    struct Case {
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        {{}, "no subcommand"},
        {{"delproperty", "-app", "a"}, "unknown subcommand: delproperty"},
        {{"setproperty", "-app", "a", "-property", "p"}, "-app, -property and -value are required"},
        {{"getproperty", "-app", "a"}, "-app and -property are required"},
        {{"getproperty", "-app", "a", "-property", "p", "-value", "v"}, "unknown option: -value"},
        {{"setproperty", "-app", "a", "-app", "b"}, "option given twice: -app"},
        {{"setproperty", "-app", "a", "-property"}, "missing argument of -property"},
    };
    for (const Case& c : cases) {
        const AdminRun run = admin(c.args);
        EXPECT_EQ(run.status, 2) << c.message;
        EXPECT_EQ(run.err, "cofrexadmin: " + c.message + "\n" + usage);
        EXPECT_EQ(run.out, "");
    }

    const AdminRun empty = admin({"setproperty", "-app", "", "-property", "p", "-value", "v"});
    EXPECT_EQ(empty.status, 2);
    EXPECT_EQ(empty.err, "cofrexadmin: bad argument\n");
}

TEST_F(CofrexPlatformTest, AdminToolReportsAStoreItCannotUse) {
    const std::string missing = dir.file("missing/store.db");
    setenv("COFREX_STORE", missing.c_str(), 1);
    const AdminRun set = admin({"setproperty", "-app", "a", "-property", "p", "-value", "v"});
    EXPECT_EQ(set.status, 1);
    EXPECT_EQ(set.err,
              "cofrexadmin: store unavailable: " + missing + ": No such file or directory\n");

    setenv("COFREX_STORE", store.c_str(), 1);
    const AdminRun get = admin({"getproperty", "-app", "a", "-property", "p"});
    EXPECT_EQ(get.status, 1);
    EXPECT_EQ(get.err, "cofrexadmin: store unavailable\n");
}

}  // namespace
