/*
 * Forks and executes a program for a test and hands back its exit status, output and peak memory.
 * The public entry points differ only in the program and environment they prepare; they all end in
 * runWith(), which redirects the standard descriptors, applies the restrictions asked for,
 * executes, then waits. The table runner goes through the same path row by row. Output is captured
 * through files in the test's directory, read back after the program has ended.
 */
#include "FrontEndRunner.h"

#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <thread>

extern char** environ;

namespace {

constexpr uid_t kNobody = 65534;
constexpr gid_t kNoGroup = 65534;

// The pointers lead into the strings' own buffers, so `words` must outlive the result and stay
// unchanged. The closing null is the end mark execve() needs: two words give three pointers.
std::vector<char*> pointersTo(std::vector<std::string>& words) {
    std::vector<char*> pointers;
    for (std::string& word : words) {
        pointers.push_back(word.data());
    }
    pointers.push_back(nullptr);
    return pointers;
}

Outcome runWith(const TempDir& dir, const Invocation& run, const std::vector<std::string>& settings,
                const std::function<void()>& meanwhile = nullptr) {
    std::string inputPath = run.inputPath;
    int pipeEnds[2] = {-1, -1};
    // Close-on-exec keeps the program from inheriting the write end, which would hold its own
    // standard input open for ever.
    if (run.feed && pipe2(pipeEnds, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "no pipe for " << run.args[0];
        return {-1, "", ""};
    }
    // Text input goes through a file, so its size cannot block anyone as a full pipe would. `feed`
    // takes precedence over `inputPath`, and that over `input`.
    if (inputPath.empty() && !run.feed) {
        inputPath = dir.file("stdin");
        spit(inputPath, run.input);
    }
    const std::string outPath = run.outputPath.empty() ? dir.file("stdout") : run.outputPath;
    const std::string errPath = dir.file("stderr");
    std::vector<std::string> words = run.args;
    std::vector<char*> argv = pointersTo(words);
    std::vector<std::string> environment = settings;
    std::vector<char*> envp = pointersTo(environment);

    std::vector<sock_filter> filter = filterRefusing(run.refused);
    // Everything the child needs is made before the fork: it only opens, limits and executes.
    const pid_t child = fork();
    if (child == 0) {
        const int in = run.feed ? pipeEnds[0] : open(inputPath.c_str(), O_RDONLY | O_CLOEXEC);
        const int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        const int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        // dup2() leaves the copies without close-on-exec, so 0, 1 and 2 survive execve() while the
        // opened originals do not.
        if (in < 0 || out < 0 || err < 0 || dup2(in, 0) < 0 || dup2(out, 1) < 0 ||
            dup2(err, 2) < 0) {
            _exit(126);
        }
        for (const int fd : run.closed) {
            close(fd);
        }
        if (run.addressSpace) {
            const rlimit limit{*run.addressSpace, *run.addressSpace};
            if (setrlimit(RLIMIT_AS, &limit) != 0) {
                _exit(126);
            }
        }
        if (run.fileSize) {
            const rlimit limit{*run.fileSize, *run.fileSize};
            // An ignored signal stays ignored across execve(), so the default is restored first.
            if (signal(SIGXFSZ, SIG_DFL) == SIG_ERR || setrlimit(RLIMIT_FSIZE, &limit) != 0) {
                _exit(126);
            }
        }
        // The user goes last: once root is given up, the groups could no longer be changed.
        if (run.unprivileged && geteuid() == 0 &&
            (setgroups(0, nullptr) != 0 || setgid(kNoGroup) != 0 || setuid(kNobody) != 0)) {
            _exit(126);
        }
        // A bind mount needs an existing target, hence the empty regular file. An unset source
        // counts as success.
        const auto bindInDev = [](const std::string& from, const char* to) {
            return from.empty() || (mknod(to, S_IFREG | 0600, 0) == 0 &&
                                    mount(from.c_str(), to, nullptr, MS_BIND, nullptr) == 0);
        };
        // An output such as /dev/full is already open by now, before the tmpfs hides the real
        // /dev.
        if (!run.systemLog.empty() || !run.console.empty()) {
            if (enterOwnMountNamespace() != 0 ||
                mount("tmpfs", "/dev", "tmpfs", MS_NOSUID | MS_NOEXEC, "size=64k") != 0 ||
                !bindInDev(run.systemLog, "/dev/log") || !bindInDev(run.console, "/dev/console")) {
                // strerrordesc_np(), unlike strerror(), may be called here.
                const char* reason = strerrordesc_np(errno);
                const ssize_t written = write(2, reason, strlen(reason));
                (void)written;
                _exit(kNoPrivateDev);
            }
        }
        // Installed after the other setup, so that refused calls cannot break the steps above.
        if (!run.refused.empty() && installFilter(filter) != 0) {
            _exit(126);
        }
        // The pending alarm survives execve(); 0 sets none.
        alarm(run.timeLimit);
        execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    std::thread feeder;
    if (run.feed) {
        // With no reader left here, writes fail once the program has gone instead of blocking on a
        // full pipe.
        close(pipeEnds[0]);
        if (child > 0) {
            // A program that stops reading early must not end the test with SIGPIPE.
            signal(SIGPIPE, SIG_IGN);
            feeder = std::thread([&run, fd = pipeEnds[1]] {
                run.feed(fd);
                close(fd);
            });
        } else {
            close(pipeEnds[1]);
        }
    }
    // Both callbacks run before wait4() reaps the child, so its process id cannot pass to another
    // process meanwhile.
    if (child > 0 && run.whileRunning) {
        run.whileRunning(child);
    }
    if (child > 0 && meanwhile) {
        meanwhile();
    }
    int wait = 0;
    rusage usage{};
    const bool waited = child > 0 && wait4(child, &wait, 0, &usage) == child;
    // The thread uses `run` by reference and must end before this function returns.
    if (feeder.joinable()) {
        feeder.join();
    }
    if (!waited) {
        ADD_FAILURE() << run.args[0] << " could not be run";
        return {-1, "", ""};
    }
    // A program ended by a signal, such as SIGALRM from the time limit, gives -1.
    const int status = WIFEXITED(wait) ? WEXITSTATUS(wait) : -1;
    return {status, run.outputPath.empty() ? slurp(outPath) : "", slurp(errPath), usage.ru_maxrss};
}

}  // namespace

Outcome runAdminkitWhile(const TempDir& dir, const Invocation& run,
                         const std::function<void()>& meanwhile) {
    std::vector<std::string> settings = {"COFREX_STORE=" + dir.file("store.db")};
    for (char** entry = environ; *entry != nullptr; ++entry) {
        // A prefix test: "COFREX_STORE=/a" is dropped in favour of the entry above,
        // "MY_COFREX_STORE=/a" is kept.
        if (std::string(*entry).rfind("COFREX_STORE=", 0) != 0) {
            settings.emplace_back(*entry);
        }
    }
    // Replaces the whole list, the store setting included.
    if (run.environment) {
        settings = *run.environment;
    }
    Invocation withProgram = run;
    // Another user may not reach the build tree: that user runs a copy.
    withProgram.args.insert(withProgram.args.begin(), run.unprivileged && canDropToNobody()
                                                          ? reachableCopy(ADMINKIT_CLI)
                                                          : std::string(ADMINKIT_CLI));
    return runWith(dir, withProgram, settings, meanwhile);
}

Outcome runAdminkit(const TempDir& dir, const Invocation& run) {
    return runAdminkitWhile(dir, run, nullptr);
}

Outcome runAdminkit(const TempDir& dir, const std::vector<std::string>& args,
                    const std::string& input) {
    Invocation run;
    run.args = args;
    run.input = input;
    return runAdminkit(dir, run);
}

Outcome runProgram(const TempDir& dir, const Invocation& run) {
    std::vector<std::string> settings;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        settings.emplace_back(*entry);
    }
    return runWith(dir, run, settings);
}

bool canDropToNobody() {
    return geteuid() == 0;
}

std::string commandLineOf(const std::vector<std::string>& args) {
    std::string line;
    for (const std::string& arg : args) {
        line += (line.empty() ? "" : " ") + arg;
    }
    return line;
}

// Uses EXPECT throughout, so one run reports each mismatch.
void expectOutcome(const Outcome& outcome, const RunCase& row) {
    EXPECT_EQ(outcome.status, row.status);
    if (row.out) {
        EXPECT_EQ(outcome.out, *row.out);
    }
    if (row.err) {
        EXPECT_EQ(outcome.err, *row.err);
    }
}

// Rows run in order in the same directory, so a later row finds what earlier ones stored.
// `prepare` comes after the row's arguments and input are set and may override them.
void expectRuns(const TempDir& dir, const std::vector<RunCase>& cases,
                const std::function<void(const RunCase&, Invocation&)>& prepare,
                const std::function<void(const RunCase&, const Outcome&)>& alsoExpect) {
    for (size_t i = 0; i < cases.size(); ++i) {
        const RunCase& row = cases[i];
        SCOPED_TRACE("row " + std::to_string(i) + ": adminkit " + commandLineOf(row.args));
        Invocation run;
        run.args = row.args;
        run.input = row.input;
        if (prepare) {
            prepare(row, run);
        }
        const Outcome outcome = runAdminkit(dir, run);
        expectOutcome(outcome, row);
        if (alsoExpect) {
            alsoExpect(row, outcome);
        }
    }
}
