#pragma once

#include <CLI/CLI.hpp>

#include <functional>
#include <optional>
#include <string>

// Exit statuses of the front end.
enum ExitStatus : int {
    kExitOk = 0,
    kExitFailure = 1,
    kExitUsage = 2,
};

// The work of the subcommand that was chosen on the command line. Subcommands set it while the
// command line is parsed; main() runs it once the system log is open.
using Action = std::function<int()>;

// Each group of operations adds its subcommands to `app`; the chosen one stores its work in
// `action`.
void addUtilCommands(CLI::App& app, Action& action);
void addJsonCommands(CLI::App& app, Action& action);
void addBase64Commands(CLI::App& app, Action& action);
void addRsaCommands(CLI::App& app, Action& action);
void addCofrexCommands(CLI::App& app, Action& action);

// Ends the help of every subcommand that runs an operation with what its exit statuses mean,
// unless the subcommand describes them in a footer of its own. Call it once all groups are added.
void describeExitStatuses(CLI::App& app);

// The whole contents of the file at `path`, or of standard input when `path` is "-"; nothing and
// a message on standard error when it cannot be read.
std::optional<std::string> readInput(const std::string& path);

// Writes `data` to the file at `path`, or to standard output when `path` is "-"; false and a
// message on standard error when it cannot be written.
bool writeOutput(const std::string& path, const std::string& data);

// Prints "adminkit: <message>" on standard error and returns kExitFailure.
int fail(const std::string& message);
