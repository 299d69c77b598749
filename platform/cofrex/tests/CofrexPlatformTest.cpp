// The stand-in vault platform: its client calls and its administration tool, each test with a
// store of its own.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <cstdlib>
#include <future>
#include <random>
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

    // Runs cofrexadmin with `args`, capturing its standard output (or sending it to `output`) and
    // its standard error.
    AdminRun admin(std::vector<std::string> args, const std::string& output = "") const {
        args.insert(args.begin(), tool);
        const std::string out = output.empty() ? dir.file("out") : output;
        const std::string err = dir.file("err");
        const ProgramExit exit = runQuietly(args, out, err);
        if (exit.startError != 0) {
            ADD_FAILURE() << "cannot run " << args[0];
            return {-1, "", ""};
        }
        return {exit.status, output.empty() ? slurp(out) : "", slurp(err)};
    }

    std::string store = dir.file("store.db");
    // The administration tool that admin() runs.
    std::string tool = ADMINKIT_TEST_COFREXADMIN;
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
              COFREX_E_CANNOT_OPEN_STORE);
}

TEST(CofrexPlatform, NamesEveryStatus) {
    struct Case {
        unsigned int status;
        const char* text;
    } cases[] = {
        {0, "success"},
        {1, "no such application"},
        {2, "no such property"},
        {3, "store unavailable"},
        {4, "bad argument"},
        {5, "out of memory"},
        {6,
         "a write to the store was interrupted; a read or write by the store's owner repairs it"},
        {7,
         "no store configured: COFREX_STORE names the store, or else HOME the directory that "
         "holds the default one, and neither is set"},
        {8, "cannot open the store"},
        {9, "unknown error"},
        {UINT_MAX, "unknown error"},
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

// The value of web/key and the status of reading it through the client library.
struct Read {
    unsigned int status;
    std::string value;
};

Read readWebKey() {
    char* value = nullptr;
    int length = 0;
    const unsigned int status = cofrex_getProperty_blocking_s("web", "key", &value, &length);
    Read read{status, status == COFREX_OK ? std::string(value, static_cast<size_t>(length)) : ""};
    std::free(value);
    return read;
}

// The permission bits of `path`, or -1 when it does not exist.
int modeOf(const std::string& path) {
    struct stat info {};
    return stat(path.c_str(), &info) == 0 ? static_cast<int>(info.st_mode & 07777) : -1;
}

// Starts a write into the store at `store` and kills it in the middle of its commit, leaving a
// journal beside the store that holds the pages as they were before the write. The writer's
// cache is too small for its change, so it writes part of the change into the store first.
void killWriterInItsCommit(const std::string& store) {
    const pid_t writer = fork();
    ASSERT_GE(writer, 0);
    if (writer == 0) {
        close(open(store.c_str(), O_RDWR | O_CREAT, 0600));
        sqlite3* db = nullptr;
        sqlite3_open(store.c_str(), &db);
        sqlite3_exec(db,
                     "PRAGMA cache_size = 4; BEGIN IMMEDIATE;"
                     " CREATE TABLE IF NOT EXISTS property (app TEXT NOT NULL,"
                     " name TEXT NOT NULL, value BLOB NOT NULL, PRIMARY KEY (app, name))"
                     " WITHOUT ROWID;"
                     " INSERT OR REPLACE INTO property VALUES ('web', 'key', zeroblob(1000000))",
                     nullptr, nullptr, nullptr);
        // Killed here, in the middle of the transaction; the exit is never reached.
        static_cast<void>(raise(SIGKILL));
        _exit(1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(writer, &status, 0), writer);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
}

TEST_F(CofrexPlatformTest, ReadAfterAWriteKilledInItsCommitGivesTheValueBeforeIt) {
    struct Case {
        const char* name;
        bool earlierValue;  // whether web/key = "old" was stored before the killed write
        Read expected;
    } cases[] = {
        {"over an earlier value", true, {COFREX_OK, "old"}},
        {"the store's first write", false, {COFREX_E_NO_APPLICATION, ""}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        unlink(store.c_str());
        if (c.earlierValue) {
            ASSERT_EQ(
                admin({"setproperty", "-app", "web", "-property", "key", "-value", "old"}).status,
                0);
        }
        killWriterInItsCommit(store);
        ASSERT_EQ(modeOf(store + "-journal"), 0600) << "no journal left behind";

        // Through the administration tool, then the client library.
        const AdminRun shown = admin({"getproperty", "-app", "web", "-property", "key"});
        EXPECT_EQ(shown.status, c.earlierValue ? 0 : 1);
        EXPECT_EQ(shown.out, c.earlierValue ? "old\n" : "");
        const Read read = readWebKey();
        EXPECT_EQ(read.status, c.expected.status);
        EXPECT_EQ(read.value, c.expected.value);
        EXPECT_EQ(modeOf(store + "-journal"), -1);
        EXPECT_EQ(modeOf(store), 0600);
    }
}

// A reader who may not write the store cannot roll back what a killed write left behind, and is
// told so, until a read by the store's owner does it.
TEST_F(CofrexPlatformTest, ReaderWhoCannotRollBackAnInterruptedWriteIsToldWhy) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to read the store as another user than its owner";
    }
    ASSERT_EQ(admin({"setproperty", "-app", "web", "-property", "key", "-value", "old"}).status, 0);
    // Everyone may read the store; only its owner may write it.
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
    ASSERT_EQ(chmod(store.c_str(), 0644), 0);
    killWriterInItsCommit(store);
    ASSERT_EQ(modeOf(store + "-journal"), 0644) << "no journal left behind";
    // A copy of the tool that the reader may run, and where admin() puts the tool's output,
    // writable by the reader.
    tool = reachableCopy(ADMINKIT_TEST_COFREXADMIN);
    for (const char* name : {"out", "err"}) {
        spit(dir.file(name), "");
        ASSERT_EQ(chmod(dir.file(name).c_str(), 0666), 0);
    }

    const std::string reason =
        "a write to the store was interrupted; a read or write by the store's owner repairs it";
    EXPECT_TRUE(runAsUnprivileged([&] {
        const Read read = readWebKey();
        EXPECT_EQ(read.status, static_cast<unsigned>(COFREX_E_INTERRUPTED_WRITE));
        EXPECT_EQ(cofrex_get_ErrorMessage(read.status), reason);
        const AdminRun shown = admin({"getproperty", "-app", "web", "-property", "key"});
        EXPECT_EQ(shown.status, 1);
        EXPECT_EQ(shown.err, "cofrexadmin: " + reason + "\n");
    }));
    EXPECT_EQ(modeOf(store + "-journal"), 0644);

    const Read repaired = readWebKey();
    EXPECT_EQ(repaired.status, COFREX_OK);
    EXPECT_EQ(repaired.value, "old");
    EXPECT_EQ(modeOf(store + "-journal"), -1);
}

TEST_F(CofrexPlatformTest, ReadsWorkRightAfterWritesKilledAtRandomMoments) {
    // Values this large keep a write in its commit long enough for kills to land there; each
    // stays below the length that one argument may have.
    const std::string values[] = {std::string(100000, 'a'), std::string(100000, 'b')};
    ASSERT_EQ(admin({"setproperty", "-app", "web", "-property", "key", "-value", values[0]}).status,
              0);

    // Starts a write of `value` without waiting for it.
    auto startWrite = [](const std::string& value) {
        std::string tool = ADMINKIT_TEST_COFREXADMIN;
        std::string args[] = {"setproperty", "-app", "web", "-property", "key", "-value", value};
        char* argv[] = {tool.data(),    args[0].data(), args[1].data(),
                        args[2].data(), args[3].data(), args[4].data(),
                        args[5].data(), args[6].data(), nullptr};
        pid_t child = -1;
        return posix_spawn(&child, argv[0], nullptr, nullptr, argv, environ) == 0 ? child : -1;
    };

    // How long a whole write takes here, to spread the kills over it.
    const auto before = std::chrono::steady_clock::now();
    for (int i = 0; i < 3; ++i) {
        const pid_t child = startWrite(values[0]);
        ASSERT_GT(child, 0);
        ASSERT_EQ(waitpid(child, nullptr, 0), child);
    }
    const auto writeTime = (std::chrono::steady_clock::now() - before) / 3;

    const unsigned seed = std::random_device()();
    SCOPED_TRACE(testing::Message() << "seed " << seed);
    std::mt19937 random(seed);
    std::uniform_int_distribution<long long> delay(
        0, std::chrono::duration_cast<std::chrono::microseconds>(writeTime).count() * 3 / 2);

    std::string previous = values[0];
    int killedWithAJournal = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (int trial = 0; trial < 300 && std::chrono::steady_clock::now() < deadline; ++trial) {
        const std::string& next = previous == values[0] ? values[1] : values[0];
        const pid_t child = startWrite(next);
        ASSERT_GT(child, 0);
        std::this_thread::sleep_for(std::chrono::microseconds(delay(random)));
        kill(child, SIGKILL);
        ASSERT_EQ(waitpid(child, nullptr, 0), child);

        const int journalMode = modeOf(store + "-journal");
        ASSERT_TRUE(journalMode == -1 || journalMode == 0600) << journalMode;
        ASSERT_EQ(modeOf(store), 0600);
        const Read read = readWebKey();
        ASSERT_EQ(read.status, COFREX_OK) << "trial " << trial;
        if (journalMode != -1) {
            ++killedWithAJournal;
            // The write had not committed: its journal holds what was there before.
            ASSERT_TRUE(read.value == previous) << "trial " << trial;
        } else {
            ASSERT_TRUE(read.value == previous || read.value == next) << "trial " << trial;
        }
        previous = read.value;
    }
    RecordProperty("killedWithAJournal", killedWithAJournal);

    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open_v2(store.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    sqlite3_stmt* check = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &check, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_step(check), SQLITE_ROW);
    EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(check, 0)), "ok");
    sqlite3_finalize(check);
    sqlite3_close(db);
}

// Sets or unsets an environment variable for the time of one test and puts it back after.
class EnvironmentSetting {
  public:
    explicit EnvironmentSetting(const char* name) : name_(name) {
        const char* previous = std::getenv(name);
        hadValue_ = previous != nullptr;
        previous_ = hadValue_ ? previous : "";
    }
    ~EnvironmentSetting() {
        if (hadValue_) {
            setenv(name_, previous_.c_str(), 1);
        } else {
            unsetenv(name_);
        }
    }
    EnvironmentSetting(const EnvironmentSetting&) = delete;
    EnvironmentSetting& operator=(const EnvironmentSetting&) = delete;

    // Sets the variable to `value`, or unsets it for null.
    void set(const char* value) const {
        if (value != nullptr) {
            setenv(name_, value, 1);
        } else {
            unsetenv(name_);
        }
    }

  private:
    const char* name_;
    bool hadValue_ = false;
    std::string previous_;
};

TEST_F(CofrexPlatformTest, DefaultStoreIsMadePrivateUnderHome) {
    const EnvironmentSetting home("HOME");
    const EnvironmentSetting configured("COFREX_STORE");
    for (const char* storeSetting : {static_cast<const char*>(nullptr), ""}) {
        SCOPED_TRACE(storeSetting == nullptr ? "COFREX_STORE unset" : "COFREX_STORE empty");
        const std::string homeDir = dir.file(storeSetting == nullptr ? "home-unset" : "home-empty");
        ASSERT_EQ(mkdir(homeDir.c_str(), 0755), 0);
        home.set(homeDir.c_str());
        configured.set(storeSetting);

        const AdminRun set =
            admin({"setproperty", "-app", "web", "-property", "key", "-value", "v1"});
        EXPECT_EQ(set.status, 0) << set.err;
        for (const char* below : {"/.local", "/.local/share", "/.local/share/cofrex"}) {
            EXPECT_EQ(modeOf(homeDir + below), 0700) << below;
        }
        EXPECT_EQ(modeOf(homeDir + "/.local/share/cofrex/store.db"), 0600);
        EXPECT_EQ(admin({"getproperty", "-app", "web", "-property", "key"}).out, "v1\n");
        EXPECT_EQ(readWebKey().value, "v1");
    }
}

TEST_F(CofrexPlatformTest, NoStoreWithoutCofrexStoreOrHome) {
    const EnvironmentSetting home("HOME");
    const EnvironmentSetting configured("COFREX_STORE");
    configured.set(nullptr);
    for (const char* homeSetting : {static_cast<const char*>(nullptr), ""}) {
        SCOPED_TRACE(homeSetting == nullptr ? "HOME unset" : "HOME empty");
        home.set(homeSetting);
        const AdminRun set =
            admin({"setproperty", "-app", "web", "-property", "key", "-value", "v"});
        EXPECT_EQ(set.status, 1);
        const std::string noStore =
            "cofrexadmin: no store configured: COFREX_STORE names the store, or else HOME the "
            "directory that holds the default one, and neither is set\n";
        EXPECT_EQ(set.err, noStore);
        const AdminRun get = admin({"getproperty", "-app", "web", "-property", "key"});
        EXPECT_EQ(get.status, 1);
        EXPECT_EQ(get.err, noStore);
        EXPECT_EQ(readWebKey().status, COFREX_E_NO_STORE);
    }
}

TEST_F(CofrexPlatformTest, AdminToolRefusesBadUsage) {
    const std::string usage =
        "usage: cofrexadmin setproperty -app APP -property PROPERTY -value VALUE\n"
        "       cofrexadmin getproperty -app APP -property PROPERTY\n"
        "       cofrexadmin --help\n";
    struct Case {
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        {{}, "no subcommand"},
        {{"delproperty", "-app", "a"}, "unknown subcommand: delproperty"},
        {{"setproperty", "-app", "a", "-property", "p"}, "-app, -property and -value are required"},
        {{"getproperty", "-app", "a"}, "-app and -property are required"},
        {{"getproperty"}, "-app and -property are required"},
        {{"setproperty"}, "-app, -property and -value are required"},
        {{"getproperty", "-app", "a", "-property", "p", "-value", "v"}, "unknown option: -value"},
        {{"setproperty", "-app", "a", "-app", "b"}, "option given twice: -app"},
        {{"setproperty", "-app", "a", "-property"}, "missing argument of -property"},
        {{"--help", "setproperty"}, "--help takes nothing after it"},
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

// --help prints the usage and what the tool does on standard output, as a result.
TEST_F(CofrexPlatformTest, AdminToolHelpIsItsUsage) {
    for (const char* option : {"--help", "-h"}) {
        const AdminRun run = admin({option});
        EXPECT_EQ(run.status, 0) << option;
        EXPECT_EQ(run.err, "") << option;
        EXPECT_EQ(
            run.out.rfind("usage: cofrexadmin setproperty -app APP -property PROPERTY -value "
                          "VALUE\n       cofrexadmin getproperty -app APP -property PROPERTY\n",
                          0),
            0u)
            << run.out;
        EXPECT_NE(run.out.find("COFREX_STORE"), std::string::npos) << run.out;
        EXPECT_NE(run.out.find("\nExit status: 0 on success"), std::string::npos) << run.out;
    }
}

TEST_F(CofrexPlatformTest, AdminToolReportsAStoreItCannotUse) {
    const std::string missing = dir.file("missing/store.db");
    setenv("COFREX_STORE", missing.c_str(), 1);
    const AdminRun set = admin({"setproperty", "-app", "a", "-property", "p", "-value", "v"});
    EXPECT_EQ(set.status, 1);
    EXPECT_EQ(set.err,
              "cofrexadmin: cannot open the store: " + missing + ": No such file or directory\n");

    setenv("COFREX_STORE", store.c_str(), 1);
    const AdminRun get = admin({"getproperty", "-app", "a", "-property", "p"});
    EXPECT_EQ(get.status, 1);
    EXPECT_EQ(get.err, "cofrexadmin: cannot open the store\n");
}

// A value that cannot be written out is a failure that says so, not a value shown.
TEST_F(CofrexPlatformTest, AValueThatCannotBeWrittenIsAFailure) {
    ASSERT_EQ(admin({"setproperty", "-app", "web", "-property", "key", "-value", "v"}).status, 0);
    const AdminRun shown = admin({"getproperty", "-app", "web", "-property", "key"}, "/dev/full");
    EXPECT_EQ(shown.status, 1);
    EXPECT_EQ(shown.err, "cofrexadmin: cannot write the value\n");
}

}  // namespace

// The allocator of this test binary, which stands in front of the C library's for everything in
// the process, the stand-in's client library and SQLite included: once `allocationsLeft` has
// come down to 0, every allocation fails as it does when memory has run out. -1: none fails.
// AddressSanitizer brings an allocator of its own, and there the C library's is left alone.
namespace {

long allocationsLeft = -1;
bool allocationFailed = false;

[[maybe_unused]] bool allocationFails() {
    if (allocationsLeft < 0) {
        return false;
    }
    if (allocationsLeft == 0) {
        allocationFailed = true;
        errno = ENOMEM;
        return true;
    }
    --allocationsLeft;
    return false;
}

}  // namespace

#ifndef ADMINKIT_TEST_SANITIZER_ALLOCATOR
// glibc's allocator under the names it exports for allocators that stand in front of it.
// NOLINTBEGIN(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp)
extern "C" void* __libc_malloc(size_t size);
extern "C" void* __libc_calloc(size_t count, size_t size);
extern "C" void* __libc_realloc(void* block, size_t size);
// NOLINTEND(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp)

extern "C" void* malloc(size_t size) noexcept {
    return allocationFails() ? nullptr : __libc_malloc(size);
}
extern "C" void* calloc(size_t count, size_t size) noexcept {
    return allocationFails() ? nullptr : __libc_calloc(count, size);
}
extern "C" void* realloc(void* block, size_t size) noexcept {
    return allocationFails() ? nullptr : __libc_realloc(block, size);
}
#endif

// Memory running out at each allocation of a read in turn, SQLite's own among them: the read
// hands out the whole value or fails with a status and no value, and where the client's own
// allocations fail, the status is out of memory.
TEST_F(CofrexPlatformTest, RunningOutOfMemoryAnywhereInAReadIsAFailure) {
    if (kSanitizerAllocator) {
        GTEST_SKIP() << "the sanitizer's allocator stands in front of the one the test fails";
    }
    const std::string value(100000, 'v');  // more than one page of the store
    ASSERT_EQ(admin({"setproperty", "-app", "web", "-property", "key", "-value", value}).status, 0);
    // What each child saw, where the parent can read it.
    struct Seen {
        unsigned int status;
        bool failed;
    };
    void* page =
        mmap(nullptr, sizeof(Seen), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(page, MAP_FAILED);
    auto* seen = static_cast<Seen*>(page);
    int outOfMemory = 0;
    bool completed = false;
    for (long succeeding = 0; succeeding < 100000 && !completed; ++succeeding) {
        *seen = {~0u, false};
        EXPECT_TRUE(runInChild([&] {
            char* got = reinterpret_cast<char*>(&got);
            int length = -1;
            allocationsLeft = succeeding;
            const unsigned int status = cofrex_getProperty_blocking_s("web", "key", &got, &length);
            allocationsLeft = -1;
            *seen = {status, allocationFailed};
            if (status == COFREX_OK) {
                ASSERT_NE(got, nullptr);
                EXPECT_TRUE(std::string(got, static_cast<size_t>(length)) == value);
                std::free(got);
            } else {
                EXPECT_TRUE(status == COFREX_E_NO_MEMORY || status == COFREX_E_STORE_UNAVAILABLE)
                    << status;
                EXPECT_EQ(got, nullptr);
                EXPECT_EQ(length, 0);
            }
        })) << "after "
            << succeeding << " allocations";
        ASSERT_NE(seen->status, ~0u) << "the child did not get as far as the read";
        outOfMemory += seen->status == COFREX_E_NO_MEMORY;
        completed = !seen->failed;
    }
    munmap(page, sizeof(Seen));
    EXPECT_TRUE(completed) << "every read ran out of memory";
    EXPECT_GT(outOfMemory, 0);
}
