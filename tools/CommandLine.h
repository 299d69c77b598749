#pragma once

#include <CLI/CLI.hpp>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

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

// What a check of the front end throws for a value that its option does not take (see
// valueCheck): the parser passes it on, and the usage error names the option.
class RefusedValue : public CLI::ParseError {
  public:
    RefusedValue(std::string value, std::string reason);
    const std::string& value() const { return value_; }
    // What the option takes instead, as "it takes a whole number from 1 to 12, in decimal digits".
    const std::string& reason() const { return reason_; }

  private:
    std::string value_;
    std::string reason_;
};

// What the callback of a command throws when the command line lacks an argument that the command
// needs and the parser cannot require by itself; `what` names it, as "VALUE or --value-file".
class MissingArgument : public CLI::ParseError {
  public:
    explicit MissingArgument(const std::string& what);
    const std::string& missing() const { return what_; }

  private:
    std::string what_;
};

// A check of an option's values in the front end's words. `accept` takes a value, and may rewrite
// it into what the parser is to read, or refuses it with RefusedValue and `refused` ("it takes a
// whole number from 1 to 12, in decimal digits"). `takes` says what the option takes where its
// value is missing ("it takes a whole number"); `description` is added to the option's type in
// its help.
CLI::Validator valueCheck(std::function<bool(std::string&)> accept, const std::string& takes,
                          const std::string& refused, const std::string& description = "");

// A check of an option that takes one of `choices`, shown in its help as "{a,b,c}".
CLI::Validator oneOf(const std::vector<std::string>& choices);

// Follows the parser of `app` through a command line, and words what is wrong with one in the
// front end's terms. Make it once all groups are added, before the command line is parsed; it
// must outlive the parse.
class CommandLineReader {
  public:
    explicit CommandLineReader(CLI::App& app);
    CommandLineReader(const CommandLineReader&) = delete;
    CommandLineReader& operator=(const CommandLineReader&) = delete;

    // The error of the command line `argc` and `argv` that the parser has read, having thrown
    // `error` (null when it took the line): a misplaced "--"; words before the command that name
    // no group, no command of the group they name, or an option that is not taken there (the
    // misplaced option of a command among them); a flag given a value ("--quiet=yes", which the
    // parser would take as the flag's setting); then, unless the line asks for help or the
    // version, a group without its command, an unknown option (with the commands that take it,
    // else the nearest of the command's or a global one), an argument that no command takes, a
    // missing argument, an option without its value or given too often, or a value that is not
    // one the option takes. The nearest known words are suggested: a prefix, a word other tools
    // use for the command, or a near spelling. Nothing when the line is right.
    std::optional<UsageError> mistake(int argc, const char* const* argv,
                                      const CLI::ParseError* error) const;

  private:
    // Where the parser began to read a command: how many words of the command line were left
    // after its name, and how many words the parser had left over by then.
    struct Start {
        size_t wordsLeft;
        size_t leftOver;
    };
    void follow(CLI::App& command);

    CLI::App& app_;
    std::map<const CLI::App*, Start> starts_;
};
