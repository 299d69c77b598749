// The json group: the JSON member lookup of JsonManager.

#include <memory>
#include <optional>
#include <string>

#include "CommandSupport.h"
#include "JsonManager.h"
#include "JsonText.h"

namespace {

// The JSON object in `text`, read with the same reader settings as the lookup, or nothing and a
// message on standard error.
std::optional<Json::Value> readObject(const std::string& text, const std::string& name) {
    Json::Value root;
    std::string errors;
    if (!parseJsonText(text, root, errors)) {
        errors.erase(errors.find_last_not_of(" \n") + 1);
        fail(name + " is not JSON: " + errors);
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

int printLargest(const std::string& member, const std::string& json, const std::string&) {
    int value = 0;
    JsonManager().parseJsonDataValue(json, member, value);
    return printed(std::to_string(value));
}

int printMember(const std::string& member, const std::string& json, const std::string& source) {
    const std::optional<Json::Value> object = readObject(json, source);
    if (!object) {
        return kExitFailure;
    }
    return printed(JsonManager().keyLookup(*object, member));
}

void addInteger(CLI::App& group, Action& action) {
    auto text = std::make_shared<std::string>();
    CLI::App* command = group.add_subcommand(
        "int",
        "Print the integer at the start of TEXT as the JSON lookup reads a member; -1 when there "
        "is none or it is out of int range (the reason goes to the system log: see "
        "--log-stderr)");
    command->add_option("TEXT", *text, "The text to read")->required();
    command->callback([&action, text] {
        action = [text] { return printed(std::to_string(JsonManager().convertStrToVal(*text))); };
    });
}

}  // namespace

void addJsonCommands(CLI::App& app, Action& action) {
    CLI::App* group = app.add_subcommand("json", "Look up members of JSON documents");
    group->require_subcommand(1);
    addDocumentCommand(*group, action, "value",
                       "Print the largest integer that MEMBER (any case) holds in a JSON document, "
                       "0 when none does; why a document or member was passed over goes to the "
                       "system log (see --log-stderr)",
                       "The JSON document, or - for standard input", printLargest);
    addDocumentCommand(*group, action, "member",
                       "Print the text of the last member MEMBER (any case) of a JSON object, or "
                       "an empty line when it has none",
                       "The JSON object, or - for standard input", printMember);
    addInteger(*group, action);
}
