#pragma once

// What every group of commands shares: the exit statuses, the work of the chosen command, the
// groups' registration with the command line, and the type name that marks a path in the help.

#include <CLI/CLI.hpp>
#include <functional>

// Exit statuses of the front end.
enum ExitStatus : int {
    kExitOk = 0,
    kExitFailure = 1,
    kExitUsage = 2,
    // A yes-or-no question that could not be answered, as grep -q and test(1) exit on an error;
    // the reason is on standard error.
    kExitNoAnswer = 2,
};

// The work of the command that was chosen on the command line. Commands set it while the command
// line is parsed; main() runs it once the system log is open.
using Action = std::function<int()>;

// Each group of commands adds itself to `app`; the chosen command stores its work in `action`.
void addDateCommands(CLI::App& app, Action& action);
void addFileCommands(CLI::App& app, Action& action);
void addTextCommands(CLI::App& app, Action& action);
void addJsonCommands(CLI::App& app, Action& action);
void addBase64Commands(CLI::App& app, Action& action);
void addRsaCommands(CLI::App& app, Action& action);
void addCofrexCommands(CLI::App& app, Action& action);

// The kind of value that the help names for an argument or option that is a path, by which the
// shell's completion knows to offer file names there.
inline constexpr const char* kFileType = "FILE";
