// Subcommands for the JSON member lookup of JsonManager.

#include <iostream>
#include <memory>
#include <optional>
#include <string>

#include "CommandSupport.h"
#include "JsonManager.h"

void addJsonCommands(CLI::App& app, Action& action) {
    struct Options {
        std::string member;
        std::string input = "-";
    };
    auto options = std::make_shared<Options>();
    CLI::App* lookup = app.add_subcommand(
        "json-value", "Print the largest integer that MEMBER (any case) holds in a JSON document");
    lookup->add_option("member", options->member, "The member name, compared without case")
        ->required();
    lookup->add_option("file", options->input, "The JSON document, or - for standard input")
        ->capture_default_str();
    lookup->callback([&action, options] {
        action = [options]() -> int {
            const std::optional<std::string> json = readInput(options->input);
            if (!json) {
                return kExitFailure;
            }
            int value = 0;
            JsonManager().parseJsonDataValue(*json, options->member, value);
            std::cout << value << '\n';
            return kExitOk;
        };
    });
}
