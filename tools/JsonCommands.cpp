// The json group: the JSON member lookup of JsonManager.

#include <charconv>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "Answers.h"
#include "Commands.h"
#include "Inputs.h"
#include "JsonManager.h"
#include "JsonText.h"
#include "Messages.h"
#include "Outputs.h"
#include "Quoting.h"
#include "UtilManager.h"

namespace {

// The JSON object in `text`, read with the same reader settings as the lookup, or nothing and a
// message on standard error.
std::optional<Json::Value> readObject(const std::string& text, const std::string& name) {
    Json::Value root;
    std::string errors;
    if (!adminkit_internal::parseJsonText(text, root, errors)) {
        // The reader's reason, which runs over lines, as one line.
        std::string reason;
        for (const char c : errors) {
            if (c != ' ' && c != '\n') {
                reason += c;
            } else if (!reason.empty() && reason.back() != ' ') {
                reason += ' ';
            }
        }
        reason.erase(reason.find_last_not_of(' ') + 1);
        fail(name + " is not JSON: " + reason);
        return std::nullopt;
    }
    if (!root.isObject()) {
        fail(name +
             " holds no JSON object: json member looks in one object (json value also takes an "
             "array of objects)");
        return std::nullopt;
    }
    return root;
}

// The member of `object` whose text keyLookup gives for `member`: the last one, in the library's
// order of the names, whose name is the same once both are upper-cased; null when none is.
const Json::Value* lastMember(const Json::Value& object, const std::string& member) {
    UtilManager util;
    const std::string wanted = util.toUpperCase(member);
    const Json::Value* found = nullptr;
    for (auto entry = object.begin(); entry != object.end(); ++entry) {
        if (util.toUpperCase(entry.name()) == wanted) {
            found = &*entry;
        }
    }
    return found;
}

// Why the lookup's conversion (the standard string-to-int one that convertStrToVal uses) reads no
// int at the start of `text`, or nothing when it reads one.
std::optional<std::string> integerProblem(const std::string& text) {
    try {
        (void)std::stoi(text);
        return std::nullopt;
    } catch (const std::invalid_argument&) {
        return std::string("not an integer");
    } catch (const std::out_of_range&) {
        return std::string("out of range");
    }
}

// Why the lookup takes no int from `object` for `member`: "no member", or the conversion's
// problem with the member's text, which is quoted when `detailed`. Nothing when it takes one.
std::optional<std::string> objectProblem(const Json::Value& object, const std::string& member,
                                         bool detailed) {
    const Json::Value* found = lastMember(object, member);
    if (found == nullptr) {
        return std::string("no member");
    }
    // A member holding an object or an array has no text: the lookup reads it as empty.
    const std::string text = JsonManager().keyLookup(object, member);
    std::optional<std::string> problem = integerProblem(text);
    if (problem && detailed) {
        *problem += found->isObject()         ? " (it holds an object)"
                    : found->isArray()        ? " (it holds an array)"
                    : documentTextsWithheld() ? " (" + withheldText(text.size()) + ")"
                                              : " (" + quote(text, Quotes::kAlways) + ")";
    }
    return problem;
}

// Why parseJsonDataValue takes no int for `member` from any object of the document `root`, as
// the rest of a sentence that begins with where the document came from; nothing when one object
// gives an int (the largest, never below 0, is the lookup's answer then).
std::optional<std::string> documentProblem(const Json::Value& root, const std::string& member) {
    const std::string subject =
        " holds no integer in member " + quote(member, Quotes::kAlways) + ": ";
    if (root.isObject()) {
        const std::optional<std::string> problem = objectProblem(root, member, true);
        return problem ? std::optional<std::string>(subject + *problem) : std::nullopt;
    }
    if (!root.isArray()) {
        return std::string(
            " holds no JSON object: the lookup takes one object or an array of them");
    }
    // How many elements were passed over for each reason, in the order of kReasons.
    static const char* const kReasons[] = {"no member", "not an integer", "out of range"};
    size_t counts[4] = {};
    for (const Json::Value& element : root) {
        if (!element.isObject()) {
            ++counts[3];
            continue;
        }
        const std::optional<std::string> problem = objectProblem(element, member, false);
        if (!problem) {
            return std::nullopt;
        }
        for (size_t reason = 0; reason < 3; ++reason) {
            counts[reason] += *problem == kReasons[reason] ? 1 : 0;
        }
    }
    if (root.empty()) {
        return std::string(" is an empty array, which holds no object to look in");
    }
    std::string parts;
    for (size_t reason = 0; reason < 4; ++reason) {
        if (counts[reason] != 0) {
            parts += (parts.empty() ? "" : ", ") + std::to_string(counts[reason]) + " " +
                     (reason < 3 ? kReasons[reason] : "not an object");
        }
    }
    return subject + "of its " + std::to_string(root.size()) + " elements, " + parts;
}

// Whether `text` is JSON to the lookup's reader with two of its settings changed: whether it
// skips comments, and whether it fails on text after the first document. The document goes to
// `root`.
bool parsesAsJsonWith(const std::string& text, bool allowComments, bool failIfExtra,
                      Json::Value& root) {
    try {
        Json::CharReaderBuilder builder;
        builder["allowComments"] = allowComments;
        builder["failIfExtra"] = failIfExtra;
        const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
        std::string errors;
        return reader->parse(text.data(), text.data() + text.size(), &root, &errors);
    } catch (const std::exception&) {
        return false;
    }
}

bool parsesAsJsonWith(const std::string& text, bool allowComments, bool failIfExtra) {
    Json::Value root;
    return parsesAsJsonWith(text, allowComments, failIfExtra, root);
}

// Notes where the lookup's reader, which skips comments and reads the first document of a text
// alone, read the JSON text `json` from `source` otherwise than a strict reader would, which has
// read it as `strict` says. Only for a text that the lookup's reader takes.
void noteDocumentReading(const std::string& json, const std::string& source, bool strict) {
    if (strict) {
        return;
    }
    const bool oneDocument = parsesAsJsonWith(json, true, true);
    const bool noComment = parsesAsJsonWith(json, false, false);
    if (!oneDocument) {
        note(source + " goes on after its first JSON document, and the rest is ignored");
    }
    // Refused by the strict reader, yet one document once comments are skipped: a comment
    // after the document, where the reader that ignores the rest does not look.
    if (!noComment || oneDocument) {
        note(source + " holds a comment, which is skipped");
    }
}

// Notes where the lookup's reading of member `member` in the objects of `root` (the document from
// `source`) differs from the member's value: a real number cut to an integer, or digits followed
// by other characters that are ignored. Each note once, for the first object it concerns.
void noteMemberReadings(const Json::Value& root, const std::string& member,
                        const std::string& source) {
    bool realNoted = false;
    bool digitsNoted = false;
    const auto examine = [&](const Json::Value& object) {
        const Json::Value* found = lastMember(object, member);
        if (found == nullptr || found->isObject() || found->isArray()) {
            return;
        }
        const std::string text = JsonManager().keyLookup(object, member);
        size_t end = 0;
        int read = 0;
        try {
            read = std::stoi(text, &end);
        } catch (const std::exception&) {
            // No integer at all: the lookup's failure, which reportLargest() tells.
            return;
        }
        const std::string subject = "member " + quote(member, Quotes::kAlways) + " of " + source;
        if (found->type() == Json::realValue && !realNoted &&
            static_cast<double>(read) != found->asDouble()) {
            realNoted = true;
            char shortest[32];
            const std::to_chars_result shown =
                std::to_chars(shortest, shortest + sizeof shortest, found->asDouble());
            note(subject + " holds the real number " + std::string(shortest, shown.ptr) +
                 ", which is read as the integer " + std::to_string(read));
        } else if (found->isString() && !digitsNoted && end != text.size()) {
            digitsNoted = true;
            note(subject + " holds " + quote(text, Quotes::kAlways) + ", which is read as " +
                 std::to_string(read) + ": what follows the digits is ignored");
        }
    };
    if (root.isObject()) {
        examine(root);
    } else if (root.isArray()) {
        for (const Json::Value& element : root) {
            if (element.isObject()) {
                examine(element);
            }
        }
    }
}

// The notes on the lookup's reading of `json`, from `source`, for member `member`.
void noteJsonReadings(const std::string& json, const std::string& member,
                      const std::string& source) {
    // What the strict reader takes, the lookup's reads alike.
    Json::Value root;
    std::string errors;
    const bool strict = parsesAsJsonWith(json, false, true, root);
    if (!strict && !adminkit_internal::parseJsonText(json, root, errors)) {
        return;
    }
    noteDocumentReading(json, source, strict);
    noteMemberReadings(root, member, source);
}

}  // namespace

int reportLargest(const std::string& json, const std::string& member, int value,
                  const std::string& source) {
    if (value > 0) {
        return kExitOk;
    }
    if (json.empty()) {
        return fail(source + " is empty: the lookup needs a JSON document");
    }
    Json::Value root;
    std::string errors;
    if (!adminkit_internal::parseJsonText(json, root, errors)) {
        return fail(source + " is not JSON (the reader's reason is on the line above)");
    }
    const std::optional<std::string> problem = documentProblem(root, member);
    return problem ? fail(source + *problem) : kExitOk;
}

namespace {

// What a MEMBER [FILE] command does with the member name, the document's text and the name of
// where the text came from.
using DocumentWork = int (*)(const std::string& member, const std::string& json,
                             const std::string& source);

void addDocumentCommand(CLI::App& group, Action& action, const char* name, const char* about,
                        const char* fileAbout, DocumentWork work) {
    struct Options {
        std::string member;
        std::string input = "-";
    };
    auto options = std::make_shared<Options>();
    CLI::App* command = group.add_subcommand(name, about);
    command->add_option("MEMBER", options->member, "The member name, compared without case")
        ->required();
    command->add_option("FILE", options->input, fileAbout)
        ->type_name(kFileType)
        ->capture_default_str();
    const std::string commandName = std::string("json ") + name;
    command->callback([&action, options, work, commandName] {
        action = [options, work, commandName]() -> int {
            const std::optional<Input> json = readInput(options->input, kMaxBlock, commandName);
            if (!json) {
                return kExitFailure;
            }
            return work(options->member, std::string(json->view()), json->name());
        };
    });
}

int printLargest(const std::string& member, const std::string& json, const std::string& source) {
    int value = 0;
    JsonManager().parseJsonDataValue(json, member, value);
    if (!printLine(std::to_string(value))) {
        return kExitFailure;
    }
    noteJsonReadings(json, member, source);
    return reportLargest(json, member, value, source);
}

int printMember(const std::string& member, const std::string& json, const std::string& source) {
    const std::optional<Json::Value> object = readObject(json, source);
    if (!object) {
        return kExitFailure;
    }
    if (!printLine(JsonManager().keyLookup(*object, member))) {
        return kExitFailure;
    }
    noteDocumentReading(json, source, parsesAsJsonWith(json, false, true));
    const Json::Value* found = lastMember(*object, member);
    if (found == nullptr) {
        return fail(source + " has no member " + quote(member, Quotes::kAlways));
    }
    if (found->isObject() || found->isArray()) {
        return fail("member " + quote(member, Quotes::kAlways) + " of " + source + " holds " +
                    (found->isObject() ? "an object" : "an array") +
                    ", which has no text: json member reads plain values");
    }
    return kExitOk;
}

void addInteger(CLI::App& group, Action& action) {
    auto text = std::make_shared<std::string>();
    CLI::App* command = group.add_subcommand(
        "int",
        "Print the integer at the start of TEXT as the JSON lookup reads a member; when there "
        "is none or it is out of int range, print the lookup's -1 and exit 1, with the reason on "
        "standard error (and in the system log)");
    command->add_option("TEXT", *text, "The text to read")->required();
    command->callback([&action, text] {
        action = [text]() -> int {
            if (!printLine(std::to_string(JsonManager().convertStrToVal(*text)))) {
                return kExitFailure;
            }
            const std::optional<std::string> problem = integerProblem(*text);
            if (problem) {
                return fail(quote(*text, Quotes::kAlways) + ": " + *problem +
                            (*problem == "out of range" ? " of an int" : " at its start"));
            }
            return kExitOk;
        };
    });
}

}  // namespace

void addJsonCommands(CLI::App& app, Action& action) {
    CLI::App* group = app.add_subcommand("json", "Look up members of JSON documents");
    group->require_subcommand(1);
    addDocumentCommand(*group, action, "value",
                       "Print the largest integer that MEMBER (any case) holds in a JSON document "
                       "(one object or an array of objects), never below 0, as the library gives "
                       "it; exit 1 when no object gives an integer (the 0 printed is then the "
                       "library's answer for none), saying why: not JSON, no member, not an "
                       "integer or out of range",
                       "The JSON document, or - for standard input", printLargest);
    addDocumentCommand(
        *group, action, "member",
        "Print the text of the last member MEMBER (any case) of a JSON object, last in the "
        "library's order of the names, which is byte order, not the order of the text: "
        "{\"quota\":1,\"QUOTA\":9} gives 1, as QUOTA sorts before quota; exit 1 when the text is "
        "not a JSON object, or when the object has no such member or it holds an object or array "
        "(the empty line printed is then the library's answer)",
        "The JSON object, or - for standard input", printMember);
    addInteger(*group, action);
}
