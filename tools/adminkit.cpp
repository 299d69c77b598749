// adminkit: the command-line front end of the library, for use by hand and from scripts.
//
// Results go to standard output, errors to standard error. Exit status: 0 on success, 1 when the
// operation fails, 2 on bad usage.

#include <syslog.h>

#include <CLI/CLI.hpp>

#include "CommandSupport.h"

int main(int argc, char** argv) {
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
