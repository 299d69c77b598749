#pragma once

#include <CLI/CLI.hpp>

#include <optional>
#include <string>

// Ends the help of every command with what its exit statuses mean, and the help of every group
// with those of its commands, unless a command describes them in a footer of its own. Call it
// once all groups are added.
void describeExitStatuses(CLI::App& app);

// The message for a command line whose first words name no group, or no command of the group
// they name, with the nearest known command where one is near; nothing when the words are known
// commands (or missing, which the parser reports).
std::optional<std::string> checkCommandWords(CLI::App& app, int argc, const char* const* argv);

// The message for a command line that the parser refused: a group without its command, an
// unknown option (with the nearest option of the command, or a global one, where one is near),
// an argument that no command takes, or the parser's own reason, with where to find help.
std::string describeParseError(CLI::App& app, const CLI::ParseError& error);
