// adminkit: the command-line front end of the library, for use by hand and from scripts:
// `adminkit GROUP COMMAND [OPTIONS] [ARGUMENTS]`.
//
// Results go to standard output, errors to standard error. Exit status: 0 on success, 1 when the
// operation fails, 2 on bad usage.

#include <fcntl.h>
#include <sys/auxv.h>
#include <syslog.h>
#include <unistd.h>

#include <CLI/CLI.hpp>

#include <cerrno>
#include <csignal>
#include <exception>
#include <iostream>
#include <new>
#include <sstream>

#include "CommandLine.h"
#include "Commands.h"
#include "Inputs.h"
#include "Messages.h"
#include "Outputs.h"

namespace {

// Gives each of standard input, output and error that is closed the null device, opened so that
// it still behaves as closed: standard input for writing only, so that reading it fails rather
// than giving an empty text, and standard output and error for reading only, so that a result
// written there is still a write error. Otherwise the first descriptor the process opens would
// take the place of the closed one: the system log's socket, which would then receive the
// results or be read as the input. False when the null device cannot be opened.
bool occupyClosedStandardDescriptors() {
    for (const int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) {
            continue;
        }
        // The lowest free descriptor, which is `fd`, since those below it are open.
        const int opened = open("/dev/null", fd == STDIN_FILENO ? O_WRONLY : O_RDONLY);
        if (opened != fd) {
            if (opened >= 0) {
                close(opened);
            }
            return false;
        }
    }
    return true;
}

// Prints the help or version text that the parser made, as a result: a failed write is an error.
int printParserText(const std::string& text) {
    return writeResult("-", {text}) ? kExitOk : kExitFailure;
}

int usage(const UsageError& error) {
    std::cerr << describeUsage(error);
    return kExitUsage;
}

int run(int argc, char** argv) {
    CLI::App app{"adminkit: calendar quarters, files, JSON, base64, RSA and vault properties",
                 "adminkit"};
    // As coreutils print it: the program's name and its version.
    app.set_version_flag("-V,--version", std::string("adminkit ") + ADMINKIT_VERSION);
    app.require_subcommand(1);
    // Options of the front end itself are taken anywhere on the line.
    app.fallthrough();
    bool logToStderr = false;
    app.add_flag("--log-stderr", logToStderr,
                 "Log the info messages too (such as each JSON object examined), which are "
                 "otherwise neither logged nor shown, and copy every message sent to the system "
                 "log to standard error; the reasons of failures are logged and copied without "
                 "it");

    Action action;
    addDateCommands(app, action);
    addFileCommands(app, action);
    addTextCommands(app, action);
    addJsonCommands(app, action);
    addBase64Commands(app, action);
    addRsaCommands(app, action);
    addCofrexCommands(app, action);
    describeExitStatuses(app);
    nameCommandsInUsage(app);
    // Set last: commands take over their parent's footer when they are added.
    app.footer(
        "Results go to standard output, errors to standard error. `adminkit GROUP --help` lists "
        "a group's commands, and `adminkit GROUP COMMAND --help` names a command's inputs, "
        "outputs and exit statuses.\nExit status: 0 on success, 1 when the operation fails (or, "
        "for a yes-or-no question, for no), 2 on bad usage (or, for a yes-or-no question, on an "
        "error).");

    recordCommandLine(argc, argv);
    const CommandLineReader reader(app);
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& error) {
        if (const auto mistake = reader.mistake(argc, argv, &error)) {
            return usage(*mistake);
        }
        // --help or --version.
        std::ostringstream out;
        std::ostringstream err;
        app.exit(error, out, err);
        return printParserText(out.str());
    }
    if (const auto mistake = reader.mistake(argc, argv, nullptr)) {
        return usage(*mistake);
    }

    // The components log through the process's system-log connection, which is the tool's to
    // open and close; the reasons they log reach standard error through the front end's copy.
    copySystemLog(logToStderr);
    // Without LOG_CONS: where no logger listens, the C library would write each message to the
    // console instead, and wait for it, vault documents among them.
    openlog("adminkit", LOG_PID | LOG_NDELAY, LOG_LOCAL1);
    // The info messages show documents, those kept in the vault among them: only asked for.
    setlogmask(LOG_UPTO(logToStderr ? LOG_DEBUG : LOG_NOTICE));
    const int status = action ? action() : kExitUsage;
    closelog();
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    // Set-user-ID, set-group-ID or with file capabilities, the front end would read the caller's
    // files, environment (COFREX_STORE, TMPDIR) and -o paths with privileges the caller lacks.
    if (getauxval(AT_SECURE) != 0) {
        fail(
            "refusing to run with privileges that the caller lacks (set-user-ID, set-group-ID or "
            "file capabilities): install adminkit without them and run it as the user whose "
            "privileges it needs");
        // Nothing more runs with the privileges, exit handlers included (a sanitizer's leak
        // check among them, which cannot inspect a process whose group is not its caller's).
        _exit(kExitFailure);
    }
    if (!occupyClosedStandardDescriptors()) {
        return fail("cannot open /dev/null in place of a closed standard input, output or error");
    }
    // A file-size limit makes a write fail with EFBIG, which is reported like any other write
    // error, rather than ending the program before it can say why.
    (void)std::signal(SIGXFSZ, SIG_IGN);
    // Nothing may end the program other than with one of its exit statuses and a line that says
    // why.
    try {
        return run(argc, argv);
    } catch (const std::bad_alloc&) {
        return fail("out of memory");
    } catch (const std::exception& error) {
        return fail(error.what());
    } catch (...) {
        return fail("unexpected failure");
    }
}
