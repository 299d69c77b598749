// adminkit: the command-line front end of the library, for use by hand and from scripts.
//
// Results go to standard output, errors to standard error. Exit status: 0 on success, 1 when the
// operation fails, 2 on bad usage.

#include <syslog.h>

#include <CLI/CLI.hpp>
#include <cstdio>
#include <exception>

#include "CommandSupport.h"

namespace {

int run(int argc, char** argv) {
    CLI::App app{"adminkit: calendar quarters, files, JSON, base64, RSA and vault properties"};
    app.set_version_flag("--version", ADMINKIT_VERSION);
    app.require_subcommand(1);
    bool logToStderr = false;
    app.add_flag("--log-stderr", logToStderr,
                 "Copy the messages sent to the system log to standard error as well");

    Action action;
    addUtilCommands(app, action);
    addJsonCommands(app, action);
    addRsaCommands(app, action);
    addBase64Commands(app, action);
    addCofrexCommands(app, action);
    describeExitStatuses(app);
    // Set last: subcommands take over their parent's footer when they are added.
    app.footer(
        "Results go to standard output, errors to standard error. `adminkit SUBCOMMAND --help` "
        "names a subcommand's inputs, outputs and exit statuses.");

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& error) {
        const int status = app.exit(error);
        return status == 0 ? kExitOk : kExitUsage;
    }

    // The components log through the process's system-log connection, which is the tool's to
    // open and close.
    openlog("adminkit", LOG_PID | LOG_CONS | LOG_NDELAY | (logToStderr ? LOG_PERROR : 0),
            LOG_LOCAL1);
    const int status = action ? action() : kExitUsage;
    closelog();
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    // What no subcommand handles (in practice a failed allocation) fails the run with its reason
    // instead of aborting it.
    try {
        return run(argc, argv);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "adminkit: %s\n", error.what());
        return kExitFailure;
    }
}
