#pragma once

#include <CLI/CLI.hpp>

#include <optional>
#include <string>

// Ends the help of every command with what its exit statuses mean, and the help of every group
// with those of its commands, unless a command describes them in a footer of its own. Call it
// once all groups are added.
void describeExitStatuses(CLI::App& app);

// Names what follows a group in its usage line as the front end calls it: "GROUP COMMAND" after
// the front end's name, "COMMAND" after a group's. Call it once all groups are added.
void nameCommandsInUsage(CLI::App& app);

// A command line that cannot run: what is wrong with it, and the command (or group, or the front
// end itself) whose usage goes with the message.
struct UsageError {
    std::string message;
    const CLI::App* command;
};

// What a usage error writes to standard error: "adminkit: MESSAGE", the command's usage line, and
// where its help is.
std::string describeUsage(const UsageError& error);

// The error of a command line whose words before its command name no group, no command of the
// group they name, or an option that is not taken there (the misplaced option of a command
// among them). The nearest known words are suggested: a prefix, a word other tools use for the
// command, or a near spelling. Nothing when the words up to the command are right (or missing,
// which the parser reports), and no flag holds a value ("--quiet=yes").
std::optional<UsageError> checkCommandWords(CLI::App& app, int argc, const char* const* argv);

// The error of a command line that the parser refused, in the front end's own words: a group
// without its command, an unknown option (with the commands that take it, else the nearest of the
// command's or a global one), an argument that no command takes, a missing argument, an option
// without its value or given too often, a value that is not one the option takes. `argc` and `argv`
// are the command line, on which a word after "--" is an argument, never an option.
UsageError describeParseError(CLI::App& app, const CLI::ParseError& error, int argc,
                              const char* const* argv);
