// runTool against small shell scripts that each test writes into its own directory and runs by
// absolute path: a tool that exits with a status, kills itself, or records what it was given.

#include "ToolRunner.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <set>
#include <sstream>
#include <string>

#include "OwnedHandles.h"
#include "TestSupport.h"

namespace {

using adminkit_internal::runTool;

class ToolRunnerTest : public TempDirTest {
  protected:
    // Writes a shell script of `body` named `name` and gives its absolute path.
    std::string tool(const std::string& body, const std::string& name = "tool",
                     mode_t mode = 0755) {
        const std::string path = dir.file(name);
        spit(path, "#!/bin/sh\n" + body + "\n");
        EXPECT_EQ(chmod(path.c_str(), mode), 0);
        return path;
    }
};

TEST_F(ToolRunnerTest, HandsBackTheExitStatus) {
    for (const int status : {0, 1, 2, 42, 255}) {
        EXPECT_EQ(runTool(tool("exit " + std::to_string(status)).c_str()), status);
    }
}

TEST_F(ToolRunnerTest, GivesMinusOneWhenTheToolDoesNotRunToItsEnd) {
    struct Case {
        const char* what;
        std::string path;
    };
    const Case cases[] = {
        {"killed", tool("kill -KILL $$", "killed")},
        {"terminated", tool("kill -TERM $$; sleep 5", "terminated")},
        // Even root cannot run a file without execute permission.
        {"not executable", tool("exit 0", "plain", 0644)},
        {"a directory", dir.path()},
        {"missing", dir.file("missing")},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(runTool(c.path.c_str()), -1) << c.what;
    }
}

TEST_F(ToolRunnerTest, RunsTheToolDirectlyWithNothingOfTheCaller) {
    // Records the arguments one a line, and the shell's own descriptors as a child of it sees
    // them: the shell itself would hold one more while it read them, and it would hold the
    // redirected standard output and a copy of the old one while the child ran.
    const std::string path = tool(
        "printf '%s\\n' \"$@\" > \"$(dirname \"$0\")/args\"\n"
        "find /proc/$$/fd -mindepth 1 -fprintf \"$(dirname \"$0\")/descriptors\" '%f %l\\n'\n"
        "echo on standard output; echo on standard error >&2");
    // Descriptors of the caller's, left inheritable: the lowest free ones, one far above and
    // the highest that the limit allows.
    const adminkit_internal::UniqueFd low(open("/dev/zero", O_RDONLY));
    ASSERT_TRUE(low.valid());
    const adminkit_internal::UniqueFd high(fcntl(low.get(), F_DUPFD, 100));
    ASSERT_GE(high.get(), 100);
    rlimit limit{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
    const int highest = static_cast<int>(std::min<rlim_t>(limit.rlim_cur, INT_MAX) - 1);
    ASSERT_EQ(fcntl(highest, F_GETFD), -1) << highest << " is taken already";
    const adminkit_internal::UniqueFd atTheLimit(dup2(low.get(), highest));
    ASSERT_EQ(atTheLimit.get(), highest);
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    const adminkit_internal::UniqueFd readEnd(ends[0]);
    const adminkit_internal::UniqueFd writeEnd(ends[1]);

    EXPECT_EQ(runTool(path.c_str(), "web app", "-x", "a \"b\" $c", "$(touch injected); `id`"), 0);
    EXPECT_EQ(slurp(dir.file("args")), "web app\n-x\na \"b\" $c\n$(touch injected); `id`\n");
    EXPECT_NE(access(dir.file("injected").c_str(), F_OK), 0);

    // Besides the script, which its interpreter holds open, only the standard three.
    char* script = realpath(path.c_str(), nullptr);
    ASSERT_NE(script, nullptr);
    const adminkit_internal::MallocBlock<char> ownedScript(script);
    std::istringstream lines(slurp(dir.file("descriptors")));
    std::set<std::string> seen;
    for (std::string line; std::getline(lines, line);) {
        if (line.substr(line.find(' ') + 1) != script) {
            seen.insert(line);
        }
    }
    EXPECT_EQ(seen, (std::set<std::string>{"0 /dev/null", "1 /dev/null", "2 /dev/null"}));
}

// The vault's setproperty command line, with the tool's standard error going to a descriptor of
// the caller's where one is given; the tool's output still goes to the null device.
TEST_F(ToolRunnerTest, SetPropertyShowsTheToolsErrorsWhereAsked) {
    const std::string path = tool(
        "printf '%s\\n' \"$@\" > \"$(dirname \"$0\")/args\"\n"
        "echo on standard output; echo on standard error >&2; exit 3");
    const std::string errors = dir.file("errors");
    const adminkit_internal::UniqueFd errorFile(
        open(errors.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_TRUE(errorFile.valid());
    EXPECT_EQ(adminkit_internal::runSetProperty(path.c_str(), "web", "token", "-v a"), 3);
    EXPECT_EQ(slurp(errors), "");
    EXPECT_EQ(
        adminkit_internal::runSetProperty(path.c_str(), "web", "token", "-v a", errorFile.get()),
        3);
    EXPECT_EQ(slurp(errors), "on standard error\n");
    EXPECT_EQ(slurp(dir.file("args")), "setproperty\n-app\nweb\n-property\ntoken\n-value\n-v a\n");
}

void onSignal(int) {}

// Whether signal `signo` is in a signal set written in hexadecimal, as /proc shows them.
bool inSignalSet(const std::string& hex, int signo) {
    return ((std::stoull(hex, nullptr, 16) >> (signo - 1)) & 1U) != 0;
}

TEST_F(ToolRunnerTest, ToolKeepsIgnoredSignalsAndTheMaskButNotHandlers) {
    // Read with the shell's builtins alone, while the shell itself masks nothing for a child.
    const std::string path = tool(
        "while read -r name set; do\n"
        "  case $name in SigBlk:|SigIgn:) echo \"$set\";; esac\n"
        "done < /proc/$$/status > \"$(dirname \"$0\")/signals\"");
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

    const int status = runTool(path.c_str());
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

TEST_F(ToolRunnerTest, GivesMinusOneWhenTheCallerIgnoresSigchld) {
    const std::string path = tool("exit 0");
    struct sigaction ignore {};
    struct sigaction previous {};
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(sigaction(SIGCHLD, &ignore, &previous), 0);
    const int status = runTool(path.c_str());
    sigaction(SIGCHLD, &previous, nullptr);
    EXPECT_EQ(status, -1);
}

void onAlarm(int) {}

TEST_F(ToolRunnerTest, KeepsWaitingThroughSignals) {
    const std::string path = tool("sleep 0.3; exit 7");
    struct sigaction interrupt {};
    struct sigaction previous {};
    interrupt.sa_handler = onAlarm;  // without SA_RESTART, so that waitpid() sees EINTR
    ASSERT_EQ(sigaction(SIGALRM, &interrupt, &previous), 0);
    const itimerval every10ms{{0, 10000}, {0, 10000}};
    const itimerval off{};
    setitimer(ITIMER_REAL, &every10ms, nullptr);
    const int status = runTool(path.c_str());
    setitimer(ITIMER_REAL, &off, nullptr);
    sigaction(SIGALRM, &previous, nullptr);
    EXPECT_EQ(status, 7);
}

}  // namespace
