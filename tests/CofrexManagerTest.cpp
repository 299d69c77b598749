// CofrexManager end to end against the stand-in vault. Each test runs in a directory of its own
// that holds its store and the administration tool that this build of the client runs,
// "./cofrexadmin": a link to the stand-in's tool, or a small script that stands in for a tool
// which fails, kills itself or records what it was given.

#include "CofrexManager.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <syslog.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "JsonManager.h"
#include "TestSupport.h"

namespace {

class CofrexManagerTest : public SyslogTest {
  protected:
    void SetUp() override {
        SyslogTest::SetUp();
        char* cwd = getcwd(nullptr, 0);
        ASSERT_NE(cwd, nullptr);
        previousDirectory_ = cwd;
        std::free(cwd);
        ASSERT_EQ(chdir(dir.path().c_str()), 0);
        setenv("COFREX_STORE", dir.file("store.db").c_str(), 1);
        ASSERT_EQ(symlink(ADMINKIT_TEST_COFREXADMIN, "cofrexadmin"), 0);
    }

    void TearDown() override {
        unsetenv("COFREX_STORE");
        EXPECT_EQ(chdir(previousDirectory_.c_str()), 0);
    }

    // Replaces the administration tool with a shell script of `body`.
    void useTool(const std::string& body) {
        unlink("cofrexadmin");
        spit(dir.file("cofrexadmin"), "#!/bin/sh\n" + body + "\n");
        ASSERT_EQ(chmod("cofrexadmin", 0755), 0);
    }

    // The stored value of app/property as retrieveCofrex() hands it out, checking the block's
    // terminating zero byte; "<null>" when there is none.
    std::string stored(const char* app, const char* property) {
        char* value = reinterpret_cast<char*>(&value);
        int length = -1;
        manager.retrieveCofrex(app, property, &value, &length);
        if (value == nullptr) {
            EXPECT_EQ(length, 0);
            return "<null>";
        }
        EXPECT_EQ(value[length], '\0');
        std::string text(value, static_cast<size_t>(length));
        std::free(value);
        return text;
    }

    TempDir dir;
    JsonManager json;
    CofrexManager manager{&json};

  private:
    std::string previousDirectory_;
};

TEST_F(CofrexManagerTest, SetsThenGetsAProperty) {
    ASSERT_EQ(manager.setProperty("web", "token", "s3cret"), 0);
    ASSERT_EQ(manager.setProperty("web", "token", "rotated"), 0);
    EXPECT_EQ(stored("web", "token"), "rotated");
    EXPECT_TRUE(syslogEntries().empty());
}

TEST_F(CofrexManagerTest, LogsOneLineForAPropertyItCannotRead) {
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
        int value = -1;
        int length = -1;
        manager.retrieveCofrexValue(c.app, c.property, value, length);
        EXPECT_EQ(value, 0) << c.logged;
        EXPECT_EQ(length, 0) << c.logged;
        EXPECT_EQ(syslogEntries(), (std::vector<LogEntry>{{LOG_ERR, c.logged}}));
    }
}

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
        EXPECT_EQ(length, static_cast<int>(std::string(c.encoded).size())) << c.encoded;
        size_t requests = 0;
        for (const LogEntry& entry : syslogEntries()) {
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
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0].level, LOG_ERR);
    EXPECT_EQ(logged[0].text.rfind("Could not parse json string! Error: ", 0), 0u)
        << logged[0].text;

    // Nothing decodes from text that is not base64, and nothing is logged for it.
    clearSyslog();
    ASSERT_EQ(manager.setProperty("quota", "disk", "!!!!"), 0);
    manager.retrieveCofrexValue("quota", "disk", value, length);
    EXPECT_EQ(value, 0);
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
    for (const char* text : texts) {
        ASSERT_EQ(manager.setProperty("app", "property", text), 0) << text;
        EXPECT_EQ(stored("app", "property"), text);
        ASSERT_EQ(manager.setProperty(text, text, "v"), 0) << text;
        EXPECT_EQ(stored(text, text), "v") << text;
    }
}

TEST_F(CofrexManagerTest, RunsTheToolDirectlyWithNothingOfTheCaller) {
    useTool(
        "printf '%s\\n' \"$@\" > args\n"
        "echo \"$(readlink /proc/$$/fd/0) $(readlink /proc/$$/fd/1) $(readlink /proc/$$/fd/2)"
        " [$(readlink /proc/$$/fd/100)]\" > descriptors\n"
        "echo on standard output; echo on standard error >&2");
    // A descriptor of the caller's, left inheritable.
    const int leaked = fcntl(open("/dev/zero", O_RDONLY | O_CLOEXEC), F_DUPFD, 100);
    ASSERT_EQ(leaked, 100);

    EXPECT_EQ(manager.setProperty("web app", "-x", "a \"b\" $c"), 0);
    close(leaked);
    EXPECT_EQ(slurp(dir.file("args")),
              "setproperty\n-app\nweb app\n-property\n-x\n-value\na \"b\" $c\n");
    EXPECT_EQ(slurp(dir.file("descriptors")), "/dev/null /dev/null /dev/null []\n");
}

void onSignal(int) {}

// Whether signal `signo` is in a signal set written in hexadecimal, as /proc shows them.
bool inSignalSet(const std::string& hex, int signo) {
    return ((std::stoull(hex, nullptr, 16) >> (signo - 1)) & 1U) != 0;
}

TEST_F(CofrexManagerTest, ToolKeepsIgnoredSignalsAndTheMaskButNotHandlers) {
    // Read with the shell's builtins alone, while the shell itself masks nothing for a child.
    useTool(
        "while read -r name set; do\n"
        "  case $name in SigBlk:|SigIgn:) echo \"$set\";; esac\n"
        "done < /proc/$$/status > signals");
    struct sigaction ignore {};
    struct sigaction handle {};
    struct sigaction previousInt {};
    struct sigaction previousTerm {};
    ignore.sa_handler = SIG_IGN;
    handle.sa_handler = onSignal;
    ASSERT_EQ(sigaction(SIGINT, &ignore, &previousInt), 0);
    ASSERT_EQ(sigaction(SIGTERM, &handle, &previousTerm), 0);
    sigset_t blocked;
    sigset_t previousMask;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGUSR2);
    ASSERT_EQ(pthread_sigmask(SIG_SETMASK, &blocked, &previousMask), 0);

    const int status = manager.setProperty("web", "token", "v");
    pthread_sigmask(SIG_SETMASK, &previousMask, nullptr);
    sigaction(SIGTERM, &previousTerm, nullptr);
    sigaction(SIGINT, &previousInt, nullptr);

    ASSERT_EQ(status, 0);
    std::istringstream lines(slurp(dir.file("signals")));
    std::string blockedInTool;
    std::string ignoredInTool;
    ASSERT_TRUE(std::getline(lines, blockedInTool) && std::getline(lines, ignoredInTool));
    EXPECT_TRUE(inSignalSet(ignoredInTool, SIGINT)) << ignoredInTool;
    EXPECT_FALSE(inSignalSet(ignoredInTool, SIGTERM)) << ignoredInTool;
    EXPECT_TRUE(inSignalSet(blockedInTool, SIGUSR2)) << blockedInTool;
    EXPECT_FALSE(inSignalSet(blockedInTool, SIGUSR1)) << blockedInTool;
}

TEST_F(CofrexManagerTest, HandsBackTheToolsExitStatus) {
    for (const int status : {0, 1, 2, 42, 255}) {
        useTool("exit " + std::to_string(status));
        EXPECT_EQ(manager.setProperty("web", "token", "v"), status);
    }

    // The stand-in's own failures: bad usage, and a store it cannot write.
    unlink("cofrexadmin");
    ASSERT_EQ(symlink(ADMINKIT_TEST_COFREXADMIN, "cofrexadmin"), 0);
    EXPECT_EQ(manager.setProperty("", "token", "v"), 2);
    setenv("COFREX_STORE", dir.file("missing/store.db").c_str(), 1);
    EXPECT_EQ(manager.setProperty("web", "token", "v"), 1);
}

TEST_F(CofrexManagerTest, GivesMinusOneWhenTheToolDoesNotRunToItsEnd) {
    useTool("kill -KILL $$");
    EXPECT_EQ(manager.setProperty("web", "token", "v"), -1);

    // Even root cannot run a file without execute permission.
    ASSERT_EQ(chmod("cofrexadmin", 0644), 0);
    EXPECT_EQ(manager.setProperty("web", "token", "v"), -1);

    unlink("cofrexadmin");
    EXPECT_EQ(manager.setProperty("web", "token", "v"), -1);

    EXPECT_EQ(manager.setProperty(nullptr, "token", "v"), -1);
    EXPECT_EQ(manager.setProperty("web", "token", nullptr), -1);
}

TEST_F(CofrexManagerTest, GivesMinusOneWhenTheCallerIgnoresSigchld) {
    useTool("exit 0");
    struct sigaction ignore {};
    struct sigaction previous {};
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(sigaction(SIGCHLD, &ignore, &previous), 0);
    const int status = manager.setProperty("web", "token", "v");
    sigaction(SIGCHLD, &previous, nullptr);
    EXPECT_EQ(status, -1);
}

void onAlarm(int) {}

TEST_F(CofrexManagerTest, KeepsWaitingThroughSignals) {
    useTool("sleep 0.3; exit 7");
    struct sigaction interrupt {};
    struct sigaction previous {};
    interrupt.sa_handler = onAlarm;  // without SA_RESTART, so that waitpid() sees EINTR
    ASSERT_EQ(sigaction(SIGALRM, &interrupt, &previous), 0);
    const itimerval every10ms{{0, 10000}, {0, 10000}};
    const itimerval off{};
    setitimer(ITIMER_REAL, &every10ms, nullptr);
    const int status = manager.setProperty("web", "token", "v");
    setitimer(ITIMER_REAL, &off, nullptr);
    sigaction(SIGALRM, &previous, nullptr);
    EXPECT_EQ(status, 7);
}

TEST_F(CofrexManagerTest, ConcurrentWritersLoseNothing) {
    constexpr int kWriters = 12;
    std::vector<int> statuses(kWriters, -2);
    std::vector<std::thread> writers;
    for (int i = 0; i < kWriters; ++i) {
        writers.emplace_back([this, i, &statuses] {
            const std::string n = std::to_string(i);
            statuses[static_cast<size_t>(i)] =
                manager.setProperty("web", ("p" + n).c_str(), ("value " + n).c_str());
        });
    }
    for (std::thread& writer : writers) {
        writer.join();
    }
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
    manager.retrieveCofrex("web", "token", &value, nullptr);
    EXPECT_EQ(value, nullptr);
    EXPECT_TRUE(syslogEntries().empty());
}

}  // namespace
