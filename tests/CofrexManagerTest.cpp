// CofrexManager end to end against the stand-in vault: the administration tool it runs is its
// built-in one, which in a development build is the stand-in's tool of this build tree, and each
// test has a store of its own. How the tool is started is tested apart, in ToolRunnerTest.

#include "CofrexManager.h"

#include <dlfcn.h>
#include <spawn.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "JsonManager.h"
#include "TestSupport.h"

// The set-up calls of posix_spawn() as this test binary has them: the C library's, except the
// one named in `failingSpawnSetUp`, which fails as it does when memory runs out.
namespace {
// Cleared, it equals no call's name, so the wrappers below pass their calls on. It has no lock: a
// test may change it only while no other thread is starting a tool.
std::string failingSpawnSetUp;

// The C library's `name`, or ENOMEM when that is the one that fails.
template <typename Function, typename... Arguments>
int spawnSetUp(const char* name, Arguments... arguments) {
    // The posix_spawn family returns its error number instead of setting errno, so the simulated
    // failure is a plain return value too.
    if (failingSpawnSetUp == name) {
        return ENOMEM;
    }
    // RTLD_NEXT looks past this binary to the next definition of the name. Calling the function by
    // name here would reach the wrapper again and recurse without end.
    const auto real = reinterpret_cast<Function*>(dlsym(RTLD_NEXT, name));
    return real != nullptr ? real(arguments...) : ENOSYS;
}
}  // namespace

// The dynamic linker searches the executable first, so this definition takes the place of the C
// library's. It has to stay outside the unnamed namespace, which would give it internal linkage
// and hide it from other callers.
extern "C" int posix_spawn_file_actions_init(posix_spawn_file_actions_t* actions) noexcept {
    return spawnSetUp<int(posix_spawn_file_actions_t*)>("posix_spawn_file_actions_init", actions);
}
extern "C" int posix_spawn_file_actions_addopen(posix_spawn_file_actions_t* actions, int fd,
                                                const char* path, int flags, mode_t mode) noexcept {
    return spawnSetUp<int(posix_spawn_file_actions_t*, int, const char*, int, mode_t)>(
        "posix_spawn_file_actions_addopen", actions, fd, path, flags, mode);
}
extern "C" int posix_spawn_file_actions_adddup2(posix_spawn_file_actions_t* actions, int fd,
                                                int newFd) noexcept {
    return spawnSetUp<int(posix_spawn_file_actions_t*, int, int)>(
        "posix_spawn_file_actions_adddup2", actions, fd, newFd);
}
extern "C" int posix_spawn_file_actions_addclosefrom_np(posix_spawn_file_actions_t* actions,
                                                        int from) noexcept {
    // The function type is spelled out because dlsym() returns an untyped pointer; the argument
    // types are deduced. Where the C library lacks this non-standard call, the result is ENOSYS.
    return spawnSetUp<int(posix_spawn_file_actions_t*, int)>(
        "posix_spawn_file_actions_addclosefrom_np", actions, from);
}

namespace {

class CofrexManagerTest : public SyslogTest {
  protected:
    void SetUp() override {
        SyslogTest::SetUp();
        if (!sameFile(ADMINKIT_COFREX_ADMIN_PATH, ADMINKIT_TEST_COFREXADMIN)) {
            GTEST_SKIP() << "this build's vault client runs " << ADMINKIT_COFREX_ADMIN_PATH
                         << ", not the stand-in's tool " << ADMINKIT_TEST_COFREXADMIN;
        }
        setenv("COFREX_STORE", dir.file("store.db").c_str(), 1);
    }

    // The variable belongs to the whole process, and left set it would carry this test's path into
    // the next one. Unsetting it is harmless after a skip, when it was never set.
    void TearDown() override { unsetenv("COFREX_STORE"); }

    // Compares device and inode, so two spellings of a path or a symbolic link to the tool count
    // as the same file. A path that cannot be examined gives false.
    static bool sameFile(const char* one, const char* other) {
        struct stat first {};
        struct stat second {};
        return stat(one, &first) == 0 && stat(other, &second) == 0 &&
               first.st_dev == second.st_dev && first.st_ino == second.st_ino;
    }

    // The stored value of app/property as retrieveCofrex() hands it out, checking the block's
    // terminating zero byte; "<null>" when there is none.
    std::string stored(const char* app, const char* property) {
        // Starts as a non-null address, so that "<null>" can only come from retrieveCofrex()
        // having written a null pointer itself.
        char* value = reinterpret_cast<char*>(&value);
        int length = -1;
        manager.retrieveCofrex(app, property, &value, &length);
        if (value == nullptr) {
            // An EXPECT, because a fatal ASSERT cannot be used in a function that returns a value.
            EXPECT_EQ(length, 0);
            return "<null>";
        }
        EXPECT_EQ(value[length], '\0');
        // Built from the length and not from the terminating zero, so a wrong length or a zero
        // byte inside the value shows up in the comparison.
        std::string text(value, static_cast<size_t>(length));
        std::free(value);
        return text;
    }

    TempDir dir;
    // Declared before the manager, which is given its address, and therefore destroyed after it.
    JsonManager json;
    CofrexManager manager{&json};
};

TEST_F(CofrexManagerTest, SetsThenGetsAProperty) {
    ASSERT_EQ(manager.setProperty("web", "token", "s3cret"), 0);
    ASSERT_EQ(manager.setProperty("web", "token", "rotated"), 0);
    EXPECT_EQ(stored("web", "token"), "rotated");
    EXPECT_TRUE(syslogEntries().empty());
}

TEST_F(CofrexManagerTest, LogsOneLineForAPropertyItCannotRead) {
    // Makes the application "web" exist, so that asking it for "port" fails on the property and
    // not on the application.
    ASSERT_EQ(manager.setProperty("web", "token", "s3cret"), 0);
    struct Case {
        const char* app;
        const char* property;
        const char* logged;
    } cases[] = {
        {"mail", "token", "Cofrex Error Code: no such application(1)\n"},
        {"web", "port", "Cofrex Error Code: no such property(2)\n"},
        {"web", "", "Cofrex Error Code: bad argument(4)\n"},
    };
    for (const Case& c : cases) {
        clearSyslog();
        EXPECT_EQ(stored(c.app, c.property), "<null>") << c.logged;
        EXPECT_EQ(syslogEntries(), (std::vector<LogEntry>{{LOG_ERR, c.logged}}));

        clearSyslog();
        // Neither result starts at the expected 0, so the checks below hold only if the failing
        // call wrote both.
        int value = -1;
        int length = -1;
        manager.retrieveCofrexValue(c.app, c.property, value, length);
        EXPECT_EQ(value, 0) << c.logged;
        EXPECT_EQ(length, 0) << c.logged;
        EXPECT_EQ(syslogEntries(), (std::vector<LogEntry>{{LOG_ERR, c.logged}}));
    }
}

// The result is a maximum that starts at 0: 3, "17" and -5 give 17, while -3 and -9 leave 0.
// Numbers in strings count by their leading digits, so "42abc" gives 42, and the key is found as
// "value" and as "Value".
TEST_F(CofrexManagerTest, ReadsAPropertyDownToItsLargestValue) {
    struct Case {
        const char* encoded;
        int value;
        size_t objects;  // "Request JSON" lines logged
    } cases[] = {
        // [{"value":3},{"value":"17"},{"value":-5}]
        {"W3sidmFsdWUiOjN9LHsidmFsdWUiOiIxNyJ9LHsidmFsdWUiOi01fV0=", 17, 3},
        // [{"value":-3},{"value":-9}]: never below 0
        {"W3sidmFsdWUiOi0zfSx7InZhbHVlIjotOX1d", 0, 2},
        // {"Value":"42abc"}
        {"eyJWYWx1ZSI6IjQyYWJjIn0=", 42, 1},
    };
    for (const Case& c : cases) {
        clearSyslog();
        ASSERT_EQ(manager.setProperty("quota", "disk", c.encoded), 0);
        int value = -1;
        int length = -1;
        manager.retrieveCofrexValue("quota", "disk", value, length);
        EXPECT_EQ(value, c.value) << c.encoded;
        // The length is that of the stored base64 text, not of the JSON in it: the last case has
        // 17 bytes of JSON but a length of 24.
        EXPECT_EQ(length, static_cast<int>(std::string(c.encoded).size())) << c.encoded;
        size_t requests = 0;
        for (const LogEntry& entry : syslogEntries()) {
            // Adds 1 for an entry that begins with the prefix and 0 for one that does not; rfind()
            // from position 0 is a prefix test.
            requests += entry.level == LOG_INFO && entry.text.rfind("Request JSON: {", 0) == 0;
        }
        EXPECT_EQ(requests, c.objects) << c.encoded;
    }
    // The last case's one object, as logged.
    ASSERT_FALSE(syslogEntries().empty());
    EXPECT_EQ(syslogEntries().front(),
              (LogEntry{LOG_INFO, "Request JSON: {\"Value\":\"42abc\"}\n"}));
}

TEST_F(CofrexManagerTest, GivesZeroButTheLengthForAValueThatIsNotJson) {
    // "not json"
    ASSERT_EQ(manager.setProperty("quota", "disk", "bm90IGpzb24="), 0);
    int value = -1;
    int length = -1;
    manager.retrieveCofrexValue("quota", "disk", value, length);
    EXPECT_EQ(value, 0);
    EXPECT_EQ(length, 12);
    const std::vector<LogEntry> logged = syslogEntries();
    // Fatal, because the next lines index the first entry.
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0].level, LOG_ERR);
    EXPECT_EQ(logged[0].text.rfind("Could not parse json string! Error: ", 0), 0u)
        << logged[0].text;

    // Nothing decodes from text that is not base64, and nothing is logged for it.
    clearSyslog();
    ASSERT_EQ(manager.setProperty("quota", "disk", "!!!!"), 0);
    manager.retrieveCofrexValue("quota", "disk", value, length);
    EXPECT_EQ(value, 0);
    // The length goes from 12 to 4 to 0 over the three reads, so each call has to write it anew.
    EXPECT_EQ(length, 4);
    EXPECT_TRUE(syslogEntries().empty());

    // An empty value has nothing to read.
    ASSERT_EQ(manager.setProperty("quota", "disk", ""), 0);
    manager.retrieveCofrexValue("quota", "disk", value, length);
    EXPECT_EQ(value, 0);
    EXPECT_EQ(length, 0);
}

TEST_F(CofrexManagerTest, ValuesAndNamesReachTheStoreUnchanged) {
    const char* texts[] = {
        "two  blanks and a\ttab",
        "'single' and \"double\" quotes",
        "a; rm -rf ~; b",
        "$HOME ${PATH} $(id) $$",
        "`id` and `",
        "-value",
        "--app=evil -property x",
        "* ? [a-z] | & > < \\",
        "line\nfeed",
    };
    // Each text serves once as a value and once as both names. A shell between the manager and the
    // tool would split or expand many of them, and a tool that took a leading dash for an option
    // would misread others.
    for (const char* text : texts) {
        ASSERT_EQ(manager.setProperty("app", "property", text), 0) << text;
        EXPECT_EQ(stored("app", "property"), text);
        ASSERT_EQ(manager.setProperty(text, text, "v"), 0) << text;
        EXPECT_EQ(stored(text, text), "v") << text;
    }
}

TEST_F(CofrexManagerTest, HandsBackTheToolsExitStatus) {
    // The stand-in's own failures: bad usage, and a store it cannot write.
    EXPECT_EQ(manager.setProperty("", "token", "v"), 2);
    // The directory "missing" is never made, so the store cannot be created there.
    setenv("COFREX_STORE", dir.file("missing/store.db").c_str(), 1);
    EXPECT_EQ(manager.setProperty("web", "token", "v"), 1);
}

TEST_F(CofrexManagerTest, GivesZeroWithoutAJsonManager) {
    // {"value":7}
    const char* encoded = "eyJ2YWx1ZSI6N30=";
    ASSERT_EQ(manager.setProperty("quota", "disk", encoded), 0);
    CofrexManager unequipped(nullptr);
    int value = -1;
    int length = -1;
    unequipped.retrieveCofrexValue("quota", "disk", value, length);
    EXPECT_EQ(value, 0);
    // The length, here 16, does not depend on parsing; only the number needs the JsonManager. Its
    // absence is not logged, unlike text that fails to parse.
    EXPECT_EQ(length, static_cast<int>(std::strlen(encoded)));
    EXPECT_TRUE(syslogEntries().empty());
}

TEST_F(CofrexManagerTest, GivesMinusOneWhenTheToolCannotBeSetUp) {
    // The old value is the witness: reading it back after each failure shows that "new" never
    // reached the store.
    ASSERT_EQ(manager.setProperty("web", "token", "old"), 0);
    for (const char* call :
         {"posix_spawn_file_actions_init", "posix_spawn_file_actions_addopen",
          "posix_spawn_file_actions_adddup2", "posix_spawn_file_actions_addclosefrom_np"}) {
        failingSpawnSetUp = call;
        const int status = manager.setProperty("web", "token", "new");
        // Cleared before any check, so that the failure covers this one setProperty() call and
        // neither stored() nor a later test.
        failingSpawnSetUp.clear();
        EXPECT_EQ(status, -1) << call;
        EXPECT_EQ(stored("web", "token"), "old") << call;
    }
    EXPECT_TRUE(syslogEntries().empty());
}

// A null argument differs from an empty one, which does reach the tool and comes back as its exit
// status 2.
TEST_F(CofrexManagerTest, GivesMinusOneForAMissingArgument) {
    EXPECT_EQ(manager.setProperty(nullptr, "token", "v"), -1);
    EXPECT_EQ(manager.setProperty("web", nullptr, "v"), -1);
    EXPECT_EQ(manager.setProperty("web", "token", nullptr), -1);
    EXPECT_TRUE(syslogEntries().empty());
}

TEST_F(CofrexManagerTest, ConcurrentWritersLoseNothing) {
    constexpr int kWriters = 12;
    // Sized in advance, so each thread writes an element of its own without a lock and nothing is
    // reallocated. The initial -2 is neither success nor the manager's -1, so an unwritten element
    // stands out.
    std::vector<int> statuses(kWriters, -2);
    std::vector<std::thread> writers;
    for (int i = 0; i < kWriters; ++i) {
        // The index is captured by value because the loop goes on changing it. The statuses can be
        // captured by reference because the threads are joined before the vector goes away.
        writers.emplace_back([this, i, &statuses] {
            const std::string n = std::to_string(i);
            statuses[static_cast<size_t>(i)] =
                manager.setProperty("web", ("p" + n).c_str(), ("value " + n).c_str());
        });
    }
    for (std::thread& writer : writers) {
        writer.join();
    }
    // All writers changed different properties of one application in one store, so an update that
    // overwrote another's would show here as a missing value, even with every status 0.
    for (int i = 0; i < kWriters; ++i) {
        const std::string n = std::to_string(i);
        EXPECT_EQ(statuses[static_cast<size_t>(i)], 0) << i;
        EXPECT_EQ(stored("web", ("p" + n).c_str()), "value " + n);
    }
}

TEST_F(CofrexManagerTest, IgnoresMissingOutParameters) {
    ASSERT_EQ(manager.setProperty("web", "token", "v"), 0);
    int length = -1;
    char* value = nullptr;
    manager.retrieveCofrex("web", "token", nullptr, &length);
    // With nowhere to put the length, no block is handed out, so the pointer stays null and there
    // is nothing to free.
    manager.retrieveCofrex("web", "token", &value, nullptr);
    EXPECT_EQ(value, nullptr);
    EXPECT_TRUE(syslogEntries().empty());
}

}  // namespace
