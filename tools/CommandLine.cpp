#include "CommandLine.h"

#include <algorithm>
#include <iterator>
#include <memory>
#include <vector>

#include "Quoting.h"

namespace {

const auto kAll = [](CLI::App*) { return true; };

std::vector<CLI::App*> commandsOf(CLI::App& group) {
    return group.get_subcommands(kAll);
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
CLI::Option* optionAt(CLI::App* command, const std::string& name) {
    for (; command != nullptr; command = command->get_parent()) {
        if (CLI::Option* option = command->get_option_no_throw(name)) {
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
std::string labelOf(const CLI::Option& option) {
    return option.nonpositional() ? quote(option.get_name(), Quotes::kAlways) : option.get_name();
}

// How the front end's checks of values say what their option takes, which they keep as their name.
constexpr const char* kTakes = "it takes ";

// What the values of `option` must be, after a colon, as the front end's check of them says; ""
// for an option that takes any value.
std::string whatItTakes(CLI::Option& option) {
    const CLI::Validator* check = nullptr;
    try {
        check = option.get_validator();
    } catch (const CLI::OptionNotFound&) {
        return "";
    }
    const std::string takes = check->get_name();
    return takes.rfind(kTakes, 0) == 0 ? ": " + takes : "";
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
    const std::string name =
        parent == nullptr ? command->get_name()
                          : "adminkit " + (above.empty() ? "" : above + " ") + command->get_name();
    // From the command's own formatter: help() would show that of a command chosen below it.
    const std::string help =
        command->get_formatter()->make_help(command, name, CLI::AppFormatMode::Normal);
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

RefusedValue::RefusedValue(std::string value, std::string reason)
    : CLI::ParseError("RefusedValue", reason, CLI::ExitCodes::ValidationError),
      value_(std::move(value)),
      reason_(std::move(reason)) {}

MissingArgument::MissingArgument(const std::string& what)
    : CLI::ParseError("MissingArgument", what + " is missing", CLI::ExitCodes::RequiredError),
      what_(what) {}

CLI::Validator valueCheck(std::function<bool(std::string&)> accept, const std::string& takes,
                          const std::string& refused, const std::string& description) {
    // The parser turns a text that a check returns into a message of its own, so a refusal is
    // thrown instead; the check's name keeps what the option takes (see whatItTakes).
    return CLI::Validator(
        [accept = std::move(accept), refused](std::string& value) -> std::string {
            if (!accept(value)) {
                throw RefusedValue(value, refused);
            }
            return {};
        },
        description, takes);
}

CLI::Validator oneOf(const std::vector<std::string>& choices) {
    std::string shown;
    for (const std::string& choice : choices) {
        shown += (shown.empty() ? "" : ",") + choice;
    }
    const std::string takes = kTakes + listed(choices, " or ");
    return valueCheck(
        [choices](const std::string& value) {
            return std::find(choices.begin(), choices.end(), value) != choices.end();
        },
        takes, takes, "{" + shown + "}");
}

namespace {

// The commands that the parser chose, from the front end itself to the deepest.
std::vector<CLI::App*> chosenCommands(CLI::App& app) {
    std::vector<CLI::App*> path{&app};
    for (bool deeper = true; deeper;) {
        deeper = false;
        for (CLI::App* command : commandsOf(*path.back())) {
            if (command->parsed()) {
                path.push_back(command);
                deeper = true;
                break;
            }
        }
    }
    return path;
}

bool isGroup(CLI::App& command) {
    return !commandsOf(command).empty();
}

// What the parser does not tell of the words as they were typed: where the first "--" is (`argc`
// when there is none), and the words before it that were given as options. The parser drops a
// "--" that a group meets, reads the words after one as options again once its command has all
// its arguments, and keeps to itself which of the words it left over it took for options; and a
// flag given as "--quiet=true" or "--quiet=" leaves no trace of its value.
struct TypedWords {
    int endOfOptions = 0;
    std::vector<std::string> options;
};

TypedWords typedWords(int argc, const char* const* argv) {
    TypedWords typed;
    for (typed.endOfOptions = 1;
         typed.endOfOptions < argc && std::string(argv[typed.endOfOptions]) != "--";
         ++typed.endOfOptions) {
        if (isOption(argv[typed.endOfOptions])) {
            typed.options.emplace_back(argv[typed.endOfOptions]);
        }
    }
    return typed;
}

// The options of the chosen commands in the order that the parser checks their values.
std::vector<CLI::Option*> optionsOf(const std::vector<CLI::App*>& path) {
    std::vector<CLI::Option*> options;
    for (CLI::App* command : path) {
        const std::vector<CLI::Option*> own = command->get_options();
        options.insert(options.end(), own.begin(), own.end());
    }
    return options;
}

// The option whose values the parser was checking when a check refused one: the first given
// whose check did not finish.
CLI::Option* refusedOption(const std::vector<CLI::App*>& path) {
    for (CLI::Option* option : optionsOf(path)) {
        if (option->count() > 0 && !option->get_callback_run()) {
            return option;
        }
    }
    return nullptr;
}

// The option whose values the parser could not convert: the last whose values it checked.
CLI::Option* unconvertedOption(const std::vector<CLI::App*>& path) {
    CLI::Option* last = nullptr;
    for (CLI::Option* option : optionsOf(path)) {
        if (option->count() > 0 && option->get_callback_run()) {
            last = option;
        }
    }
    return last;
}

// A command line as the parser read it: the commands it chose, the words it left over with the
// command at which it left each, and what it does not tell of the words as typed.
struct ReadLine {
    CLI::App& app;
    std::vector<CLI::App*> path;
    CLI::App& chosen;
    // Whether the deepest command chosen is a group (or the front end itself), short of a command.
    bool grouped;
    std::vector<std::string> extras;
    std::vector<CLI::App*> levels;
    TypedWords typed;
    // Whether a "--" comes before the command, and the command after whose name it does.
    bool misplacedEnd;
    CLI::App* endLevel;
    int argc;
    const char* const* argv;
};

constexpr const char* kMisplacedEnd =
    "misplaced '--': it goes after the command, before the arguments it ends the options of";

UsageError takesNoValue(const std::string& name, const CLI::App* command) {
    return {"option " + quote(name, Quotes::kAlways) + " takes no value", command};
}

// The error of the words before the command, in the order given: a misplaced "--", a word that
// names no group or no command of its group, an option that is not taken there; then a misplaced
// option, named after the command that takes it.
std::optional<UsageError> commandWordsError(const ReadLine& line) {
    std::string misplaced;
    const CLI::App* example = nullptr;
    for (size_t i = 0; i < line.extras.size(); ++i) {
        CLI::App* level = line.levels[i];
        const std::string& word = line.extras[i];
        // The parser keeps a "--" that the front end itself meets in its place among the words
        // left over, but drops one that a group meets, whose own words before it cannot then be
        // told from those after it.
        if (line.misplacedEnd &&
            (word == "--" ? level == &line.app : level == line.endLevel && level != &line.app)) {
            return UsageError{kMisplacedEnd, line.endLevel};
        }
        if ((level == &line.chosen && !line.grouped) || word == "--") {
            continue;
        }
        if (!isOption(word)) {
            return unknownCommand(line.app, level == &line.app ? nullptr : level, word);
        }
        const std::string name = optionName(*level, word);
        if (optionAt(level, name) != nullptr) {
            continue;
        }
        CLI::App* taker = commandTaking(*level, name);
        if (taker == nullptr) {
            return unknownOption(*level, name);
        }
        if (misplaced.empty()) {
            misplaced = name;
            example = taker;
        }
        // Its value was left over too, unless the parser took it for a command.
        if (takesValue(*taker->get_option_no_throw(name)) && !holdsValue(word, name) &&
            i + 1 < line.extras.size() && line.levels[i + 1] == level) {
            ++i;
        }
    }
    if (line.misplacedEnd) {
        return UsageError{kMisplacedEnd, line.endLevel};
    }
    if (misplaced.empty()) {
        return std::nullopt;
    }
    const std::string option = quote(misplaced, Quotes::kAlways);
    if (line.grouped) {
        return UsageError{"misplaced option " + option +
                              ": it goes after a command that takes it, such as " +
                              quote(pathOf(example), Quotes::kAlways),
                          &line.chosen};
    }
    if (line.chosen.get_option_no_throw(misplaced) == nullptr) {
        return unknownOption(line.chosen, misplaced);
    }
    return UsageError{"misplaced option " + option + ": put it after " +
                          quote(pathOf(&line.chosen), Quotes::kAlways),
                      &line.chosen};
}

// The error of a flag given a value, as "--quiet=yes" or "--log-stderr=1", which the parser would
// take as the flag's setting ("--quiet=no" would even turn it off).
std::optional<UsageError> flagGivenValue(const ReadLine& line) {
    for (const std::string& word : line.typed.options) {
        const size_t equals = word.find('=');
        if (word.compare(0, 2, "--") != 0 || equals == std::string::npos) {
            continue;
        }
        const std::string name = word.substr(0, equals);
        const CLI::Option* option = optionAt(&line.chosen, name);
        if (option != nullptr && !takesValue(*option)) {
            return takesNoValue(name, &line.chosen);
        }
    }
    return std::nullopt;
}

// The error of the words that the parser left over after the command, or of a group without its
// command: an option that the command does not take, or an argument.
std::optional<UsageError> wordsLeftError(const ReadLine& line) {
    std::vector<std::string> left;
    std::copy_if(line.extras.begin(), line.extras.end(), std::back_inserter(left),
                 [](const std::string& word) { return word != "--"; });
    const std::vector<std::string>& options = line.typed.options;
    for (const std::string& word : left) {
        if (std::find(options.begin(), options.end(), word) == options.end()) {
            continue;
        }
        const std::string name = optionName(line.chosen, word);
        const CLI::Option* known = optionAt(&line.chosen, name);
        if (known != nullptr && !takesValue(*known)) {
            return takesNoValue(name, &line.chosen);
        }
        return unknownOption(line.chosen, name);
    }
    if (line.grouped) {
        std::string names;
        for (const CLI::App* command : commandsOf(line.chosen)) {
            names += (names.empty() ? "" : ", ") + command->get_name();
        }
        return UsageError{
            (&line.chosen == &line.app
                 ? std::string("a group and a command are needed")
                 : quote(pathOf(&line.chosen), Quotes::kAlways) + " needs a command") +
                ": " + names,
            &line.chosen};
    }
    if (!left.empty()) {
        return UsageError{"unexpected argument " + quote(left.front(), Quotes::kAlways),
                          &line.chosen};
    }
    return std::nullopt;
}

// The option that lacks its value or has too many: one that the command line ends with, which
// takes a value, else one given more often than it takes values.
CLI::Option* mismatchedOption(const ReadLine& line) {
    if (line.argc - 1 < line.typed.endOfOptions && isOption(line.argv[line.argc - 1])) {
        CLI::Option* last =
            optionAt(&line.chosen, optionName(line.chosen, line.argv[line.argc - 1]));
        if (last != nullptr && takesValue(*last)) {
            return last;
        }
    }
    for (CLI::Option* option : optionsOf(line.path)) {
        const size_t most = static_cast<size_t>(std::max(1, option->get_items_expected_max()));
        if (option->results().size() > most) {
            return option;
        }
    }
    return nullptr;
}

// The error that the parser (or a check of the front end's that it ran) found, told by what it
// threw and the options it was reading.
UsageError parserError(const ReadLine& line, const CLI::ParseError& error) {
    CLI::App* chosen = &line.chosen;
    const std::string command = quote(pathOf(chosen), Quotes::kAlways);
    if (const auto* refused = dynamic_cast<const RefusedValue*>(&error)) {
        if (const CLI::Option* option = refusedOption(line.path)) {
            return {"invalid value " + quote(refused->value(), Quotes::kAlways) + " for " +
                        labelOf(*option) + ": " + refused->reason(),
                    chosen};
        }
    }
    if (const auto* missing = dynamic_cast<const MissingArgument*>(&error)) {
        return {command + " needs " + missing->missing(), chosen};
    }
    if (dynamic_cast<const CLI::RequiredError*>(&error) != nullptr) {
        for (const CLI::Option* option : optionsOf(line.path)) {
            if (option->get_required() && option->count() == 0) {
                return {command + " needs " + labelOf(*option), chosen};
            }
        }
    }
    if (dynamic_cast<const CLI::ExcludesError*>(&error) != nullptr) {
        for (const CLI::Option* option : optionsOf(line.path)) {
            for (const CLI::Option* excluded : option->get_excludes()) {
                if (option->count() > 0 && excluded->count() > 0) {
                    return {
                        labelOf(*option) + " and " + labelOf(*excluded) + " cannot both be given",
                        chosen};
                }
            }
        }
    }
    if (dynamic_cast<const CLI::ArgumentMismatch*>(&error) != nullptr) {
        if (CLI::Option* option = mismatchedOption(line)) {
            if (option->results().empty()) {
                return {"option " + labelOf(*option) + " needs a value" + whatItTakes(*option),
                        chosen};
            }
            return {"option " + labelOf(*option) + " is given more than once", chosen};
        }
    }
    // A value that the parser cannot convert, or that one of its own checks refuses.
    CLI::Option* invalid = nullptr;
    if (dynamic_cast<const CLI::ConversionError*>(&error) != nullptr) {
        invalid = unconvertedOption(line.path);
    } else if (dynamic_cast<const CLI::ValidationError*>(&error) != nullptr) {
        invalid = refusedOption(line.path);
    }
    if (invalid != nullptr && !takesValue(*invalid)) {
        return takesNoValue(invalid->get_name(), chosen);
    }
    if (invalid != nullptr && !invalid->results().empty()) {
        return {"invalid value " + quote(invalid->results().back(), Quotes::kAlways) + " for " +
                    labelOf(*invalid) + whatItTakes(*invalid),
                chosen};
    }
    return {error.what(), chosen};
}

}  // namespace

CommandLineReader::CommandLineReader(CLI::App& app) : app_(app) {
    follow(app);
}

void CommandLineReader::follow(CLI::App& command) {
    command.preparse_callback([this, &command](size_t wordsLeft) {
        starts_[&command] = {wordsLeft, app_.remaining().size()};
    });
    for (CLI::App* inner : commandsOf(command)) {
        follow(*inner);
    }
}

std::optional<UsageError> CommandLineReader::mistake(int argc, const char* const* argv,
                                                     const CLI::ParseError* error) const {
    std::vector<CLI::App*> path = chosenCommands(app_);
    CLI::App& chosen = *path.back();
    ReadLine line{app_, std::move(path),        chosen, isGroup(chosen), app_.remaining(),
                  {},   typedWords(argc, argv), false,  &app_,           argc,
                  argv};
    // Where the name of each chosen command is on the command line, and the command at which the
    // parser left each word over: all of them reach the front end itself, in their order.
    for (CLI::App* command : line.path) {
        const auto start = starts_.find(command);
        const int nameAt =
            start == starts_.end() ? 0 : argc - 1 - static_cast<int>(start->second.wordsLeft);
        if (nameAt < line.typed.endOfOptions) {
            line.endLevel = command;
        }
        if (command == &chosen) {
            line.misplacedEnd = line.typed.endOfOptions + 1 < argc &&
                                (line.grouped || line.typed.endOfOptions < nameAt);
        }
    }
    for (size_t i = 0; i < line.extras.size(); ++i) {
        CLI::App* level = &app_;
        for (CLI::App* command : line.path) {
            const auto start = starts_.find(command);
            if (start != starts_.end() && start->second.leftOver <= i) {
                level = command;
            }
        }
        line.levels.push_back(level);
    }

    if (auto wrong = commandWordsError(line)) {
        return wrong;
    }
    if (auto wrong = flagGivenValue(line)) {
        return wrong;
    }
    // Help and the version are given for any command line whose command is right.
    if (error == nullptr || error->get_exit_code() == 0) {
        return std::nullopt;
    }
    if (auto wrong = wordsLeftError(line)) {
        return wrong;
    }
    return parserError(line, *error);
}
