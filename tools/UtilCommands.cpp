// Subcommands for the file, text and calendar helpers of UtilManager.

#include <iostream>
#include <memory>
#include <string>

#include "CommandSupport.h"
#include "UtilManager.h"

void addUtilCommands(CLI::App& app, Action& action) {
    auto text = std::make_shared<std::string>();
    CLI::App* upper = app.add_subcommand("upper", "Print TEXT upper-cased (ASCII letters only)");
    upper->add_option("text", *text, "The text to upper-case")->required();
    upper->callback([&action, text] {
        action = [text] {
            std::cout << UtilManager().toUpperCase(*text) << '\n';
            return kExitOk;
        };
    });
}
