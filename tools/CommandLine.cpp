#include "CommandLine.h"

#include <algorithm>
#include <memory>
#include <vector>

#include "Quoting.h"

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

// Words that other tools use for a command (coreutils' base64 options, the operations of
// openssl's pkeyutl), which suggest that command.
constexpr struct {
    const char* word;
    const char* command;
} kSynonyms[] = {
    {"-e", "base64 encode"},
    {"--encode", "base64 encode"},
    {"-d", "base64 decode"},
    {"--decode", "base64 decode"},
    {"encrypt", "rsa public-encrypt"},
    {"-encrypt", "rsa public-encrypt"},
    {"decrypt", "rsa private-decrypt"},
    {"-decrypt", "rsa private-decrypt"},
    {"sign", "rsa private-encrypt"},
    {"-sign", "rsa private-encrypt"},
    {"verify", "rsa public-decrypt"},
    {"-verify", "rsa public-decrypt"},
    {"verifyrecover", "rsa public-decrypt"},
    {"-verifyrecover", "rsa public-decrypt"},
};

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

// `word` without the dashes of an option.
std::string withoutDashes(const std::string& word) {
    return word.substr(std::min(word.find_first_not_of('-'), word.size()));
}

// "a", "a or b", "a, b or c" with `last` " or ", and so on.
std::string listed(const std::vector<std::string>& words, const char* last) {
    std::string text;
    for (size_t i = 0; i < words.size(); ++i) {
        text += (i == 0 ? "" : i + 1 == words.size() ? last : ", ") + words[i];
    }
    return text;
}

// Keeps the candidates offered that are nearest to the word, if any is near enough to be what was
// meant: the same word (as a synonym is), then the start of a candidate, then a spelling where a
// third of the letters are wrong (at least one, from three letters on; a single letter, such as
// that of a short option, suggests nothing). Of two as near, one from where the word was typed
// (the group it was given to) comes first.
class Nearest {
  public:
    explicit Nearest(std::string word) : word_(std::move(word)) {}

    // How a candidate may match.
    enum Match { kExactly, kNearly };
    // Where a candidate is: where the word was typed, or aside.
    enum Place { kHere, kAside };

    // Offers `suggestion`, which is `spelled` as the word would spell it.
    void offer(const std::string& spelled, const std::string& suggestion, Match match = kNearly,
               Place place = kHere) {
        const std::string letters = withoutDashes(word_);
        size_t rank = 0;
        if (spelled == word_) {
            rank = 0;
        } else if (match == kExactly) {
            return;
        } else if (letters.size() >= 2 && spelled.size() > word_.size() &&
                   spelled.compare(0, word_.size(), word_) == 0) {
            rank = 1;
        } else {
            const size_t allowed = letters.size() < 3 ? 0 : std::max<size_t>(1, letters.size() / 3);
            const size_t distance = editDistance(word_, spelled);
            if (distance > allowed) {
                return;
            }
            rank = 1 + distance;
        }
        rank = rank * 2 + (place == kAside ? 1 : 0);
        if (rank < best_) {
            best_ = rank;
            suggestions_.clear();
        }
        if (rank == best_ &&
            std::find(suggestions_.begin(), suggestions_.end(), suggestion) == suggestions_.end()) {
            suggestions_.push_back(suggestion);
        }
    }

    // "; did you mean 'X'?" (or 'X' or 'Y'), or nothing when nothing was near.
    std::string advice() const {
        std::vector<std::string> names;
        names.reserve(suggestions_.size());
        for (const std::string& suggestion : suggestions_) {
            names.push_back(quote(suggestion, Quotes::kAlways));
        }
        return names.empty() ? "" : "; did you mean " + listed(names, " or ") + "?";
    }

  private:
    std::string word_;
    size_t best_ = static_cast<size_t>(-1);
    std::vector<std::string> suggestions_;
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

// Offers the synonyms of the commands under `scope` (all of them for the front end itself).
void offerSynonyms(Nearest& nearest, const CLI::App* scope) {
    const std::string prefix = pathOf(scope);
    for (const auto& synonym : kSynonyms) {
        const std::string command = synonym.command;
        if (prefix.empty() || command.compare(0, prefix.size() + 1, prefix + ' ') == 0) {
            nearest.offer(synonym.word, command, Nearest::kExactly);
        }
    }
}

// Offers the help of `level` for the words that other tools take for help ("help", "?", "-?").
void offerHelp(Nearest& nearest, const CLI::App* level) {
    const std::string path = pathOf(level);
    const std::string help = "adminkit " + (path.empty() ? "" : path + " ") + "--help";
    for (const char* word : {"help", "?", "-?"}) {
        nearest.offer(word, help, Nearest::kExactly);
    }
}

bool isOption(const std::string& word) {
    return word.size() > 1 && word[0] == '-';
}

bool takesValue(const CLI::Option& option) {
    return option.get_items_expected_max() > 0;
}

// The option `name` that `command` or a command above it takes, or null.
const CLI::Option* optionAt(const CLI::App* command, const std::string& name) {
    for (; command != nullptr; command = command->get_parent()) {
        if (const CLI::Option* option = command->get_option_no_throw(name)) {
            return option;
        }
    }
    return nullptr;
}

// The first command under `group` that takes the option `name`, or null.
CLI::App* commandTaking(CLI::App& group, const std::string& name) {
    for (CLI::App* command : commandsOf(group)) {
        if (command->get_option_no_throw(name) != nullptr) {
            return command;
        }
        if (CLI::App* below = commandTaking(*command, name)) {
            return below;
        }
    }
    return nullptr;
}

// The name of the option in `word` as typed where `level` is chosen: "--form" of "--form=named",
// "-o" of "-oFILE" where a command takes -o; a word such as "-sign" of another tool's habits,
// which starts with no option of ours, is named whole.
std::string optionName(CLI::App& level, const std::string& word) {
    if (word.compare(0, 2, "--") == 0) {
        return word.substr(0, word.find('='));
    }
    std::string letter = word.substr(0, 2);
    if (optionAt(&level, letter) != nullptr || commandTaking(level, letter) != nullptr) {
        return letter;
    }
    return word;
}

// Whether `word`, an option named `name`, holds its value too, as "--form=named" and "-oFILE" do.
bool holdsValue(const std::string& word, const std::string& name) {
    return word.size() > name.size();
}

// How messages name an option or argument: '--form' for an option, MONTH for a positional one.
std::string labelOf(const std::string& name, const CLI::Option* option) {
    const bool positional = option != nullptr ? !option->nonpositional() : !isOption(name);
    return positional ? name : quote(name, Quotes::kAlways);
}

// "digits, slash or named" for an option that takes only those values; "" for the others.
std::string choicesOf(const CLI::Option& option) {
    const std::string type = option.get_type_name();
    const size_t open = type.find('{');
    const size_t close = type.find('}', open);
    if (open == std::string::npos || close == std::string::npos) {
        return "";
    }
    std::vector<std::string> choices;
    std::string list = type.substr(open + 1, close - open - 1);
    for (size_t start = 0; start <= list.size();) {
        const size_t comma = std::min(list.find(',', start), list.size());
        choices.push_back(list.substr(start, comma - start));
        start = comma + 1;
    }
    return listed(choices, " or ");
}

bool isChoice(const CLI::Option& option, const std::string& value) {
    const std::string choices = ", " + choicesOf(option) + ",";
    return choices.find(", " + value + ",") != std::string::npos ||
           choices.find(" or " + value + ",") != std::string::npos;
}

// What the values of `option` must be, after a colon: its choices, or the kind of number.
std::string whatItTakes(const CLI::Option* option) {
    if (option == nullptr) {
        return "";
    }
    const std::string choices = choicesOf(*option);
    if (!choices.empty()) {
        return ": it takes " + choices;
    }
    const std::string type = option->get_type_name();
    if (type.compare(0, 3, "INT") == 0 || type.compare(0, 4, "UINT") == 0) {
        return ": it takes a whole number";
    }
    return "";
}

UsageError unknownCommand(CLI::App& app, CLI::App* group, const std::string& word) {
    const std::string unknown = group == nullptr ? word : group->get_name() + " " + word;
    Nearest nearest(word);
    for (CLI::App* known : commandsOf(app)) {
        const std::string groupName = known->get_name();
        if (group == nullptr) {
            nearest.offer(groupName, groupName);
        }
        const Nearest::Place place =
            group == nullptr || group == known ? Nearest::kHere : Nearest::kAside;
        for (CLI::App* command : commandsOf(*known)) {
            const std::string full = groupName + " " + command->get_name();
            // The word may be a command without its group, or both run together.
            nearest.offer(command->get_name(), full, Nearest::kNearly, place);
            if (group == nullptr) {
                nearest.offer(groupName + "-" + command->get_name(), full);
            }
        }
    }
    offerSynonyms(nearest, &app);
    offerHelp(nearest, group == nullptr ? &app : group);
    return {"unknown command " + quote(unknown, Quotes::kAlways) + nearest.advice(),
            group == nullptr ? &app : group};
}

// The commands under `group` that take the option `name`, in the order of the help.
void collectTakers(CLI::App& group, const std::string& name, std::vector<const CLI::App*>& takers) {
    for (CLI::App* command : commandsOf(group)) {
        if (command->get_option_no_throw(name) != nullptr) {
            takers.push_back(command);
        }
        collectTakers(*command, name, takers);
    }
}

// "; 'date last-day' takes it" for an option that other commands than `command` take: those of
// its group when there are any, else the others (the first for many). "" when none takes it.
std::string whoTakes(CLI::App& command, const std::string& name) {
    CLI::App* top = &command;
    while (top->get_parent() != nullptr) {
        top = top->get_parent();
    }
    std::vector<const CLI::App*> takers;
    if (CLI::App* group = command.get_parent()) {
        collectTakers(*group, name, takers);
    }
    if (takers.empty()) {
        collectTakers(*top, name, takers);
    }
    if (takers.empty()) {
        return "";
    }
    if (takers.size() > 3) {
        return "; " + quote(pathOf(takers.front()), Quotes::kAlways) + " and " +
               std::to_string(takers.size() - 1) + " other commands take it";
    }
    std::vector<std::string> names;
    names.reserve(takers.size());
    for (const CLI::App* taker : takers) {
        names.push_back(quote(pathOf(taker), Quotes::kAlways));
    }
    return "; " + listed(names, " and ") + (takers.size() == 1 ? " takes it" : " take it");
}

// An option that neither `command` nor a command above it takes: named with the commands that
// take it, if any, else with the nearest known options.
UsageError unknownOption(CLI::App& command, const std::string& name) {
    const std::string path = pathOf(&command);
    const std::string takers = whoTakes(command, name);
    if (!takers.empty()) {
        return {"unknown option " + quote(name, Quotes::kAlways) +
                    (path.empty() ? "" : " for " + quote(path, Quotes::kAlways)) + takers,
                &command};
    }
    Nearest nearest(name);
    for (const CLI::App* level = &command; level != nullptr; level = level->get_parent()) {
        for (const CLI::Option* known : level->get_options()) {
            for (const std::string& long_name : known->get_lnames()) {
                nearest.offer("--" + long_name, "--" + long_name);
            }
            for (const std::string& short_name : known->get_snames()) {
                nearest.offer("-" + short_name, "-" + short_name);
            }
        }
    }
    // An option of another tool may stand for a command of the group.
    const bool leaf = commandsOf(command).empty() && command.get_parent() != nullptr;
    offerSynonyms(nearest, leaf ? command.get_parent() : &command);
    offerHelp(nearest, &command);
    return {"unknown option " + quote(name, Quotes::kAlways) + nearest.advice(), &command};
}

constexpr const char* kFailureStatus =
    "Exit status: 0 on success, 1 when the operation fails (the reason is on standard error), 2 "
    "on bad usage.";

// The commands that answer yes or no, which say so in a footer of their own.
bool answersYesOrNo(CLI::App& command) {
    return command.get_footer().find("0 for yes") != std::string::npos;
}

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
                  " with 0 for yes, 1 for no and 2 on an error.";
    }
    app.footer(footer);
}

void nameCommandsInUsage(CLI::App& app) {
    auto top = std::make_shared<CLI::Formatter>();
    top->label("SUBCOMMAND", "GROUP COMMAND");
    app.formatter(top);
    auto groups = std::make_shared<CLI::Formatter>();
    groups->label("SUBCOMMAND", "COMMAND");
    std::vector<CLI::App*> below = commandsOf(app);
    while (!below.empty()) {
        CLI::App* command = below.back();
        below.pop_back();
        command->formatter(groups);
        const std::vector<CLI::App*> inner = commandsOf(*command);
        below.insert(below.end(), inner.begin(), inner.end());
    }
}

std::string describeUsage(const UsageError& error) {
    const CLI::App* command = error.command;
    const std::string path = pathOf(command);
    // The help of a command names it after the words that lead to it.
    const CLI::App* parent = command->get_parent();
    const std::string above = parent == nullptr ? "" : pathOf(parent);
    const std::string help =
        command->help(parent == nullptr ? "" : "adminkit" + (above.empty() ? "" : " " + above));
    std::string usage;
    const size_t start = help.rfind("Usage: ", 0) == 0 ? 0 : help.find("\nUsage: ");
    if (start != std::string::npos) {
        const size_t from = start == 0 ? 0 : start + 1;
        usage = help.substr(from, help.find('\n', from) - from) + "\n";
    }
    const std::string helpCommand = "adminkit " + (path.empty() ? "" : path + " ") + "--help";
    return "adminkit: " + error.message + "\n" + usage + "Try " +
           quote(helpCommand, Quotes::kAlways) + " for more information.\n";
}

namespace {

// The error of a flag given a value, as "--quiet=yes" or "--log-stderr=1", which the parser would
// take as the flag's setting ("--quiet=no" would even turn it off); it is reported at the command
// that the words choose. Nothing when no flag holds a value.
std::optional<UsageError> flagGivenValue(CLI::App& app, int argc, const char* const* argv) {
    CLI::App* level = &app;
    std::string flag;
    for (int i = 1; i < argc; ++i) {
        const std::string word = argv[i];
        if (word == "--") {
            break;
        }
        if (!isOption(word)) {
            if (CLI::App* command = commandNamed(*level, word)) {
                level = command;
            }
            continue;
        }
        if (word.compare(0, 2, "--") != 0 || word.find('=') == std::string::npos) {
            continue;
        }
        const std::string name = optionName(*level, word);
        const CLI::Option* option = optionAt(level, name);
        if (flag.empty() && option != nullptr && !takesValue(*option)) {
            flag = name;
        }
    }
    if (flag.empty()) {
        return std::nullopt;
    }
    return UsageError{"option " + quote(flag, Quotes::kAlways) + " takes no value", level};
}

}  // namespace

std::optional<UsageError> checkCommandWords(CLI::App& app, int argc, const char* const* argv) {
    CLI::App* level = &app;
    // The first option that a command further on takes, and such a command.
    std::string misplaced;
    const CLI::App* example = nullptr;
    for (int i = 1; i < argc && !commandsOf(*level).empty(); ++i) {
        const std::string word = argv[i];
        if (word == "--") {
            if (i + 1 < argc) {
                return UsageError{
                    "misplaced '--': it goes after the command, before the arguments it ends the "
                    "options of",
                    level};
            }
            break;
        }
        if (!isOption(word)) {
            CLI::App* command = commandNamed(*level, word);
            if (command == nullptr) {
                return unknownCommand(app, level == &app ? nullptr : level, word);
            }
            level = command;
            continue;
        }
        const std::string name = optionName(*level, word);
        const CLI::Option* option = optionAt(level, name);
        if (option == nullptr) {
            CLI::App* taker = commandTaking(*level, name);
            if (taker == nullptr) {
                return unknownOption(*level, name);
            }
            option = taker->get_option_no_throw(name);
            if (misplaced.empty()) {
                misplaced = name;
                example = taker;
            }
        }
        if (takesValue(*option) && !holdsValue(word, name)) {
            ++i;
        }
    }
    if (misplaced.empty()) {
        return flagGivenValue(app, argc, argv);
    }
    const std::string option = quote(misplaced, Quotes::kAlways);
    if (!commandsOf(*level).empty()) {
        return UsageError{"misplaced option " + option +
                              ": it goes after a command that takes it, such as " +
                              quote(pathOf(example), Quotes::kAlways),
                          level};
    }
    if (level->get_option_no_throw(misplaced) == nullptr) {
        return unknownOption(*level, misplaced);
    }
    return UsageError{
        "misplaced option " + option + ": put it after " + quote(pathOf(level), Quotes::kAlways),
        level};
}

UsageError describeParseError(CLI::App& app, const CLI::ParseError& error, int argc,
                              const char* const* argv) {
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
    // "--" ends the options; it is no word of its own.
    extras.erase(std::remove(extras.begin(), extras.end(), "--"), extras.end());
    // The words given as options: those before "--".
    std::vector<std::string> options;
    for (int i = 1; i < argc && std::string(argv[i]) != "--"; ++i) {
        if (isOption(argv[i])) {
            options.emplace_back(argv[i]);
        }
    }
    const auto option = std::find_if(extras.begin(), extras.end(), [&options](const auto& word) {
        return std::find(options.begin(), options.end(), word) != options.end();
    });
    if (option != extras.end()) {
        const std::string name = optionName(*chosen, *option);
        const CLI::Option* known = optionAt(chosen, name);
        if (known != nullptr && !takesValue(*known)) {
            return {"option " + quote(name, Quotes::kAlways) + " takes no value", chosen};
        }
        return unknownOption(*chosen, name);
    }
    const std::vector<CLI::App*> commands = commandsOf(*chosen);
    if (!commands.empty()) {
        // A group without one of its commands.
        std::string names;
        for (const CLI::App* command : commands) {
            names += (names.empty() ? "" : ", ") + command->get_name();
        }
        return {(chosen == &app ? std::string("a group and a command are needed")
                                : quote(pathOf(chosen), Quotes::kAlways) + " needs a command") +
                    ": " + names,
                chosen};
    }
    if (!extras.empty()) {
        return {"unexpected argument " + quote(extras.front(), Quotes::kAlways), chosen};
    }

    // The parser's reasons, which name the option or argument first.
    const std::string what = error.what();
    const std::string kind = error.get_name();
    const std::string name = what.substr(0, what.find(": "));
    const CLI::Option* named = optionAt(chosen, name);
    const std::string label = labelOf(name, named);
    const std::string command = quote(pathOf(chosen), Quotes::kAlways);
    const std::string required = " is required";
    if (kind == "RequiredError" && what.size() > required.size() &&
        what.compare(what.size() - required.size(), required.size(), required) == 0) {
        const std::string missing = what.substr(0, what.size() - required.size());
        return {command + " needs " + labelOf(missing, optionAt(chosen, missing)), chosen};
    }
    if ((kind == "ConversionError" || kind == "ValidationError") && named != nullptr &&
        !takesValue(*named)) {
        return {"option " + label + " takes no value", chosen};
    }
    if (kind == "ArgumentMismatch" && named != nullptr) {
        if (named->results().empty()) {
            return {"option " + label + " needs a value" + whatItTakes(named), chosen};
        }
        return {"option " + label + " is given more than once", chosen};
    }
    if (kind == "ValidationError" && named != nullptr && !named->results().empty()) {
        std::string value = named->results().back();
        for (const std::string& given : named->results()) {
            if (!choicesOf(*named).empty() && !isChoice(*named, given)) {
                value = given;
                break;
            }
        }
        // A check of the front end's own says what the argument takes.
        const std::string reason = what.substr(std::min(what.size(), name.size() + 2));
        const bool told = choicesOf(*named).empty() && reason.compare(0, 9, "it takes ") == 0;
        return {"invalid value " + quote(value, Quotes::kAlways) + " for " + label +
                    (told ? ": " + reason : whatItTakes(named)),
                chosen};
    }
    const std::string unconverted = "Could not convert: ";
    if (kind == "ConversionError" && what.compare(0, unconverted.size(), unconverted) == 0) {
        const size_t equals = what.find(" = ");
        const std::string argument = what.substr(unconverted.size(), equals - unconverted.size());
        const CLI::Option* converted = optionAt(chosen, argument);
        const std::string value = equals == std::string::npos ? "" : what.substr(equals + 3);
        if (converted != nullptr && !takesValue(*converted)) {
            return {"option " + labelOf(argument, converted) + " takes no value", chosen};
        }
        return {"invalid value " + quote(value, Quotes::kAlways) + " for " +
                    labelOf(argument, converted) + whatItTakes(converted),
                chosen};
    }
    const size_t excludes = what.find(" excludes ");
    if (kind == "ExcludesError" && excludes != std::string::npos) {
        const std::string first = what.substr(0, excludes);
        const std::string second = what.substr(excludes + 10);
        return {labelOf(first, optionAt(chosen, first)) + " and " +
                    labelOf(second, optionAt(chosen, second)) + " cannot both be given",
                chosen};
    }
    return {what, chosen};
}
