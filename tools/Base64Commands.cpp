// Subcommands for the base64 codec.

#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>

#include "Base64.h"
#include "CommandSupport.h"
#include "OwnedHandles.h"

namespace {

struct Paths {
    std::string input = "-";
    std::string output = "-";
};

CLI::App* addCodecCommand(CLI::App& group, const std::string& name, const std::string& what,
                          const std::shared_ptr<Paths>& paths) {
    CLI::App* command = group.add_subcommand(name, what);
    command->add_option("input", paths->input, "The file to read, or - for standard input")
        ->capture_default_str();
    command->add_option("-o,--output", paths->output, "The file to write, or - for standard output")
        ->capture_default_str();
    return command;
}

int encodeFile(const Paths& paths) {
    const auto data = readInput(paths.input);
    if (!data) {
        return kExitFailure;
    }
    const adminkit_internal::MallocBlock<const char> text(
        base64Encode(reinterpret_cast<const unsigned char*>(data->data()), data->size()));
    if (!text) {
        return fail(paths.input + " is too large to encode");
    }
    std::string line(text.get());
    line += '\n';
    return writeOutput(paths.output, line) ? kExitOk : kExitFailure;
}

int decodeFile(const Paths& paths) {
    const auto text = readInput(paths.input);
    if (!text) {
        return kExitFailure;
    }
    unsigned char* bytes = nullptr;
    const int count = base64Decode(text->c_str(), text->size(), &bytes);
    const adminkit_internal::MallocBlock<unsigned char> block(bytes);
    if (count < 0) {
        return fail(paths.input + " is too large to decode");
    }
    const std::string data(reinterpret_cast<const char*>(bytes), static_cast<size_t>(count));
    return writeOutput(paths.output, data) ? kExitOk : kExitFailure;
}

// The decoding buffer size of INPUT's text, and whether it is decoded line by line.
void addTextQuestions(CLI::App& group, Action& action) {
    auto input = std::make_shared<std::string>("-");
    CLI::App* size = group.add_subcommand(
        "size", "Print the size of the block that decoding INPUT needs, less its zero byte");
    size->add_option("input", *input, "The file to read, or - for standard input")
        ->capture_default_str();
    size->callback([&action, input] {
        action = [input]() -> int {
            const auto text = readInput(*input);
            if (!text) {
                return kExitFailure;
            }
            const int bytes = calcDecodeLength(text->c_str(), text->size());
            if (bytes < 0) {
                return fail(*input + " is too large to decode");
            }
            std::cout << bytes << '\n';
            return kExitOk;
        };
    });

    auto lined = std::make_shared<std::string>("-");
    CLI::App* multiline = group.add_subcommand(
        "multiline",
        "Print yes and exit 0 when the text of INPUT holds a line feed (it is then "
        "decoded line by line), else no and exit 1");
    multiline->add_option("input", *lined, "The file to read, or - for standard input")
        ->capture_default_str();
    multiline->footer("Exit status: 0 for yes, 1 for no, 2 on bad usage.");
    multiline->callback([&action, lined] {
        action = [lined]() -> int {
            const auto text = readInput(*lined);
            if (!text) {
                return kExitFailure;
            }
            const bool yes = isStringContainNewLine(text->c_str());
            std::cout << (yes ? "yes" : "no") << '\n';
            return yes ? kExitOk : kExitFailure;
        };
    });
}

}  // namespace

void addBase64Commands(CLI::App& app, Action& action) {
    CLI::App* group = app.add_subcommand("base64", "Encode and decode base64 (RFC 4648)");
    group->require_subcommand(1);

    auto encodePaths = std::make_shared<Paths>();
    addCodecCommand(*group, "encode", "Write the data of INPUT as one line of base64", encodePaths)
        ->callback([&action, encodePaths] {
            action = [encodePaths] { return encodeFile(*encodePaths); };
        });

    auto decodePaths = std::make_shared<Paths>();
    addCodecCommand(*group, "decode",
                    "Write the bytes that the base64 text of INPUT decodes to; text that is not "
                    "base64 gives fewer bytes or none",
                    decodePaths)
        ->callback([&action, decodePaths] {
            action = [decodePaths] { return decodeFile(*decodePaths); };
        });

    addTextQuestions(*group, action);
}
