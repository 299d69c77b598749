#include "CommandLine.h"

#include <algorithm>
#include <vector>

namespace {

const auto kAll = [](CLI::App*) { return true; };

std::vector<CLI::App*> commandsOf(CLI::App& group) {
    return group.get_subcommands(kAll);
}

CLI::App* commandNamed(CLI::App& group, const std::string& name) {
    for (CLI::App* command : commandsOf(group)) {
        if (command->check_name(name)) {
            return command;
        }
    }
    return nullptr;
}

// The number of one-character insertions, deletions, substitutions and swaps of neighbours that
// turn `a` into `b`.
size_t editDistance(const std::string& a, const std::string& b) {
    std::vector<std::vector<size_t>> d(a.size() + 1, std::vector<size_t>(b.size() + 1));
    for (size_t i = 0; i <= a.size(); ++i) {
        d[i][0] = i;
    }
    for (size_t j = 0; j <= b.size(); ++j) {
        d[0][j] = j;
    }
    for (size_t i = 1; i <= a.size(); ++i) {
        for (size_t j = 1; j <= b.size(); ++j) {
            const size_t change = a[i - 1] == b[j - 1] ? 0 : 1;
            d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + change});
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
                d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
            }
        }
    }
    return d[a.size()][b.size()];
}

// Keeps the nearest of the candidates offered, if it is near enough to be what was meant: a
// third of the word's letters may be wrong, and at least one.
class Nearest {
  public:
    explicit Nearest(std::string word) : word_(std::move(word)) {}

    // Offers `suggestion`, which is `spelled` as the word would spell it.
    void offer(const std::string& spelled, const std::string& suggestion) {
        const size_t distance = editDistance(word_, spelled);
        if (distance <= std::max<size_t>(1, word_.size() / 3) && distance < best_) {
            best_ = distance;
            suggestion_ = suggestion;
        }
    }

    // "; did you mean 'X'?", or `otherwise` when nothing was near.
    std::string advice(const std::string& otherwise) const {
        return suggestion_.empty() ? otherwise : "; did you mean '" + suggestion_ + "'?";
    }

  private:
    std::string word_;
    size_t best_ = static_cast<size_t>(-1);
    std::string suggestion_;
};

// "date quarter" for that command, "" for the front end itself.
std::string pathOf(const CLI::App* command) {
    std::string path;
    for (; command->get_parent() != nullptr; command = command->get_parent()) {
        std::string outer = command->get_name();
        if (!path.empty()) {
            outer += ' ';
            outer += path;
        }
        path = std::move(outer);
    }
    return path;
}

// "`adminkit date quarter --help`" for that command.
std::string helpOf(const CLI::App* command) {
    const std::string path = pathOf(command);
    return "`adminkit " + (path.empty() ? "" : path + " ") + "--help`";
}

bool isOption(const std::string& word) {
    return word.size() > 1 && word[0] == '-';
}

// The commands that answer yes or no, which say so in a footer of their own.
bool answersYesOrNo(CLI::App& command) {
    return command.get_footer().find("0 for yes") != std::string::npos;
}

constexpr const char* kFailureStatus =
    "Exit status: 0 on success, 1 when the operation fails (the reason is on standard error), 2 "
    "on bad usage.";

}  // namespace

void describeExitStatuses(CLI::App& app) {
    std::vector<std::string> questions;
    for (CLI::App* command : commandsOf(app)) {
        if (!commandsOf(*command).empty()) {
            describeExitStatuses(*command);
        } else if (command->get_footer().empty()) {
            command->footer(kFailureStatus);
        } else if (answersYesOrNo(*command)) {
            questions.push_back(command->get_name());
        }
    }
    if (app.get_parent() == nullptr) {
        return;
    }
    std::string footer = kFailureStatus;
    if (!questions.empty()) {
        std::string names;
        for (const std::string& name : questions) {
            names += (names.empty() ? "" : " and ") + name;
        }
        footer += " " + names + " answer" + (questions.size() == 1 ? "s" : "") +
                  " with 0 for yes and 1 for no.";
    }
    app.footer(footer);
}

std::optional<std::string> checkCommandWords(CLI::App& app, int argc, const char* const* argv) {
    std::vector<std::string> words;
    for (int i = 1; i < argc && words.size() < 2; ++i) {
        const std::string word = argv[i];
        if (word == "--") {
            break;
        }
        if (!isOption(word)) {
            words.push_back(word);
        }
    }
    if (words.empty()) {
        return std::nullopt;
    }
    CLI::App* group = commandNamed(app, words[0]);
    if (group != nullptr && (words.size() < 2 || commandsOf(*group).empty() ||
                             commandNamed(*group, words[1]) != nullptr)) {
        return std::nullopt;
    }
    // An unknown group, or an unknown command of a known group.
    const std::string unknown = group == nullptr ? words[0] : words[0] + " " + words[1];
    Nearest nearest(group == nullptr ? words[0] : words[1]);
    for (CLI::App* known : commandsOf(app)) {
        const std::string groupName = known->get_name();
        if (group == nullptr) {
            nearest.offer(groupName, groupName);
        }
        for (CLI::App* command : commandsOf(*known)) {
            const std::string full = groupName + " " + command->get_name();
            // The word may be a command without its group, or both run together.
            nearest.offer(command->get_name(), full);
            if (group == nullptr) {
                nearest.offer(groupName + "-" + command->get_name(), full);
            }
        }
    }
    return "unknown command '" + unknown + "'" +
           nearest.advice("; " + helpOf(group == nullptr ? &app : group) + " lists the commands");
}

std::string describeParseError(CLI::App& app, const CLI::ParseError& error) {
    // The deepest command that was chosen.
    CLI::App* chosen = &app;
    for (bool deeper = true; deeper;) {
        deeper = false;
        for (CLI::App* command : commandsOf(*chosen)) {
            if (command->parsed()) {
                chosen = command;
                deeper = true;
                break;
            }
        }
    }
    std::vector<std::string> extras;
    for (CLI::App* level = chosen; level != nullptr; level = level->get_parent()) {
        const std::vector<std::string> left = level->remaining();
        extras.insert(extras.end(), left.begin(), left.end());
    }
    const auto option = std::find_if(extras.begin(), extras.end(), isOption);
    if (option != extras.end()) {
        const std::string unknown = option->substr(0, option->find('='));
        Nearest nearest(unknown);
        for (CLI::App* level = chosen; level != nullptr; level = level->get_parent()) {
            for (const CLI::Option* known : level->get_options()) {
                for (const std::string& name : known->get_lnames()) {
                    nearest.offer("--" + name, "--" + name);
                }
                for (const std::string& name : known->get_snames()) {
                    nearest.offer("-" + name, "-" + name);
                }
            }
        }
        return "unknown option '" + unknown + "'" +
               nearest.advice("; " + helpOf(chosen) + " lists the options");
    }
    const std::vector<CLI::App*> commands = commandsOf(*chosen);
    if (!commands.empty()) {
        // A group without one of its commands.
        std::string names;
        for (const CLI::App* command : commands) {
            names += (names.empty() ? "" : ", ") + command->get_name();
        }
        return (chosen == &app ? std::string("a group")
                               : "'" + pathOf(chosen) + "' needs a command") +
               (chosen == &app ? " and a command are needed" : "") + ": " + names;
    }
    if (!extras.empty()) {
        return "unexpected argument '" + extras.front() + "'; " + helpOf(chosen) +
               " names what it takes";
    }
    return std::string(error.what()) + "; " + helpOf(chosen) + " names what it takes";
}
