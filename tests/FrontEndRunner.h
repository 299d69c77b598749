#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "RefusedCalls.h"
#include "TestSupport.h"

// What a program run in a test left behind: its exit status (-1 when it did not exit on its
// own) and what it wrote to standard output and standard error.
struct Outcome {
    int status;
    std::string out;
    std::string err;
    // The program's peak resident set size, in KiB.
    long peakResidentKiB = 0;
};

// How to run a program for a test.
struct Invocation {
    std::vector<std::string> args;
    // Standard input: this text, or the file at `inputPath` when that is set, or a pipe that
    // `feed` writes into (on a thread of its own, the pipe closed after it) when that is set.
    std::string input;
    std::string inputPath;
    std::function<void(int fd)> feed;
    // Standard output goes to this file instead of being captured (such as /dev/full).
    std::string outputPath;
    // Run as the unprivileged user nobody (uid and gid 65534) when the tests run as root, from a
    // copy of the front end in a place that user may reach (reachableCopy()).
    bool unprivileged = false;
    // Limits for the program: its address space and the size of the files it writes (with
    // SIGXFSZ as a plain exec leaves it, so that it is the program's to ignore or not).
    std::optional<rlim_t> addressSpace;
    std::optional<rlim_t> fileSize;
    // The program's whole environment, when set, instead of the test's own with a store of its
    // own (as cron gives a job no HOME).
    std::optional<std::vector<std::string>> environment;
    // Standard descriptors (0, 1, 2) that the program starts with closed.
    std::vector<int> closed;
    // Calls that the kernel refuses the program (refuseCalls()), from its start on.
    std::vector<RefusedCall> refused;
    // Seconds after which the program is ended by SIGALRM, as one that hangs.
    unsigned timeLimit = 0;
    // A socket that the program finds as the system log's /dev/log, on a /dev of its own in a
    // mount namespace of its own (enterOwnMountNamespace(); where that or the mounts cannot be
    // made, the run exits with kNoPrivateDev, the reason on its standard error). Nothing else of
    // /dev is there but `console`.
    std::string systemLog;
    // A file or FIFO that the program finds as /dev/console, on such a /dev of its own; with
    // `systemLog` unset, that /dev has no /dev/log, as where no logger runs.
    std::string console;
    // Called with the program's process id once it has started, while it runs (beside `feed`).
    std::function<void(pid_t pid)> whileRunning;
};

// The exit status of a run whose private /dev (Invocation::systemLog, Invocation::console) could
// not be made.
constexpr int kNoPrivateDev = 125;

// Runs the built front end with `run.args`, and a vault store of its own in `dir`.
Outcome runAdminkit(const TempDir& dir, const Invocation& run);
Outcome runAdminkit(const TempDir& dir, const std::vector<std::string>& args,
                    const std::string& input = "");

// Runs the built front end as runAdminkit() does, and `meanwhile` while it runs.
Outcome runAdminkitWhile(const TempDir& dir, const Invocation& run,
                         const std::function<void()>& meanwhile);

// Runs the program at the absolute path `run.args[0]`, such as /usr/bin/openssl.
Outcome runProgram(const TempDir& dir, const Invocation& run);

// A row of a table of front-end runs: the command line and standard input, and what the run must
// give: its exit status and what it writes to standard output and standard error. An output left
// unset (std::nullopt) is not looked at. Tables write their rows with adminkit() below.
struct RunCase {
    std::vector<std::string> args;
    std::string input;
    int status = 0;
    std::optional<std::string> out = std::string();
    std::optional<std::string> err = std::string();
};

// A RunCase told field by field, so that a row says which text is which:
//
//     adminkit({"base64", "decode"}).input("TWE=").exits(0).prints("Ma")
//
// runs `adminkit base64 decode` with "TWE=" on standard input and expects exit status 0, "Ma" on
// standard output and nothing on standard error. What a row leaves out is the default: empty
// standard input, exit status 0, nothing on standard output, nothing on standard error.
class RunCaseBuilder {
  public:
    explicit RunCaseBuilder(std::vector<std::string> args) { row_.args = std::move(args); }

    // Standard input.
    RunCaseBuilder& input(std::string text) {
        row_.input = std::move(text);
        return *this;
    }
    // The exit status.
    RunCaseBuilder& exits(int status) {
        row_.status = status;
        return *this;
    }
    // All that the run must write to standard output.
    RunCaseBuilder& prints(std::string text) {
        row_.out = std::move(text);
        return *this;
    }
    // All that the run must write to standard error.
    RunCaseBuilder& says(std::string text) {
        row_.err = std::move(text);
        return *this;
    }
    // Standard output is not looked at.
    RunCaseBuilder& anyOutput() {
        row_.out.reset();
        return *this;
    }
    // Standard error is not looked at.
    RunCaseBuilder& anyMessages() {
        row_.err.reset();
        return *this;
    }

    // A row goes into a table of RunCase as it is written.
    operator RunCase() const { return row_; }

  private:
    RunCase row_;
};

// A row that runs the front end with the command line `args`.
inline RunCaseBuilder adminkit(std::vector<std::string> args) {
    return RunCaseBuilder(std::move(args));
}

// The command line `args` as one text, words apart, which names a row in a failure message.
std::string commandLineOf(const std::vector<std::string>& args);

// Runs each row of `cases` with the built front end, as runAdminkit() runs it, and expects what
// the row says, naming the row on a failure. `prepare` sets up each run beyond its command line
// and standard input (limits, closed descriptors, another user); `alsoExpect` checks what else a
// row leaves behind, such as the files it must have kept.
void expectRuns(const TempDir& dir, const std::vector<RunCase>& cases,
                const std::function<void(const RunCase&, Invocation&)>& prepare = {},
                const std::function<void(const RunCase&, const Outcome&)>& alsoExpect = {});

// Expects of `outcome` what `row` says: its exit status, and its standard output and standard
// error where the row looks at them.
void expectOutcome(const Outcome& outcome, const RunCase& row);

// Whether this process may run a child as nobody: it runs as root.
bool canDropToNobody();
