// The vault group: the vault properties of CofrexManager, whose work is in the vault module.

#include <syslog.h>
#include <unistd.h>

#include <memory>
#include <optional>
#include <string>

#include "Answers.h"
#include "Base64.h"
#include "CofrexManager.h"
#include "CommandLine.h"
#include "Commands.h"
#include "Inputs.h"
#include "Messages.h"
#include "Outputs.h"
#include "OwnedHandles.h"
#include "Quoting.h"
#include "VaultModule.h"

namespace {

// The vault's administration tool receives the value as one argument, which Linux keeps to 32
// pages less its zero byte.
constexpr size_t kMaxValue = 32 * 4096 - 1;

struct Property {
    std::string app;
    std::string property;
    std::string value;
    // Whether the value comes from `valueFile` instead: a file, or - for standard input. An
    // empty name is a file that cannot be read, not the want of one.
    bool fromFile = false;
    std::string valueFile;
    // Where get and value write what they read: a file, or - for standard output.
    std::string output = "-";
};

using PropertyWork = int (*)(const Property&);

// Refuses an empty application or property name, which names nothing in the vault.
CLI::Validator named() {
    return valueCheck([](const std::string& name) { return !name.empty(); },
                      "it takes a name as the vault knows it",
                      "it takes a name as the vault knows it, never an empty one");
}

// Adds a command taking APP and PROPERTY whose work is `run`.
CLI::App* addPropertyCommand(CLI::App& group, Action& action, const std::string& name,
                             const std::string& description, PropertyWork run,
                             const std::shared_ptr<Property>& property) {
    CLI::App* command = group.add_subcommand(name, description);
    command->add_option("APP", property->app, "The application")->required()->check(named());
    command->add_option("PROPERTY", property->property, "The property")->required()->check(named());
    command->callback(
        [&action, property, run] { action = [property, run] { return run(*property); }; });
    return command;
}

std::string propertyName(const Property& property) {
    return "property " + quote(property.property, Quotes::kAlways) + " of application " +
           quote(property.app, Quotes::kAlways);
}

// The line for a property that the vault library could not read, after its own line with the
// vault's reason.
int cannotRead(const Property& property) {
    return fail("cannot read " + propertyName(property) +
                ": the vault's reason is on the line above (and in the system log)");
}

int getProperty(const Property& property) {
    guardSecrets();
    const AdminkitVaultModule* vault = loadVaultModule();
    if (vault == nullptr) {
        return kExitFailure;
    }
    char* value = nullptr;
    int length = 0;
    libraryCall([&] {
        vault->retrieveCofrex(property.app.c_str(), property.property.c_str(), &value, &length);
    });
    const adminkit_internal::MallocBlock<char> owned(value);
    if (value == nullptr) {
        return cannotRead(property);
    }
    return writeResult(property.output, {{value, static_cast<size_t>(length)}, "\n"},
                       NewFile::kPrivate)
               ? kExitOk
               : kExitFailure;
}

// The value to set: the VALUE argument, or what the value file holds less one final line ending
// (CR LF or LF).
std::optional<std::string> valueToSet(const Property& property) {
    if (!property.fromFile) {
        return property.value;
    }
    const std::optional<Input> input =
        readInput(property.valueFile, kMaxValue, "vault set", FinalLineEnd::kDropped);
    if (!input) {
        return std::nullopt;
    }
    const std::string value(input->view());
    if (value.find('\0') != std::string::npos) {
        fail(input->name() + " holds a zero byte, which a vault value cannot");
        return std::nullopt;
    }
    return value;
}

int setProperty(const Property& property) {
    guardSecrets();
    const std::optional<std::string> value = valueToSet(property);
    if (!value) {
        return kExitFailure;
    }
    const AdminkitVaultModule* vault = loadVaultModule();
    if (vault == nullptr) {
        return kExitFailure;
    }
    // The tool's own lines, which the library sends to the null device, say why it failed.
    LibraryLines toolLines;
    const int status = vault->setPropertyShowingErrors(
        property.app.c_str(), property.property.c_str(), value->c_str(), STDERR_FILENO);
    const bool toolSaidWhy = toolLines.giveBack();
    if (status == -1) {
        return fail(
            "the vault's administration tool did not run to its end: check that it is installed "
            "and executable, and that the process may wait for its children");
    }
    if (status != 0) {
        return fail("cannot set " + propertyName(property) +
                    ": the vault's administration tool failed with exit status " +
                    std::to_string(status) +
                    (toolSaidWhy ? " (its reason is on the line above)" : " and said nothing"));
    }
    return kExitOk;
}

int readValue(const Property& property) {
    guardSecrets();
    withholdDocumentTexts();
    const AdminkitVaultModule* vault = loadVaultModule();
    if (vault == nullptr) {
        return kExitFailure;
    }
    int value = 0;
    int length = 0;
    libraryCall([&] {
        vault->retrieveCofrexValue(property.app.c_str(), property.property.c_str(), &value,
                                   &length);
    });
    const auto print = [&] {
        return writeResult(property.output, {std::to_string(value), "\n"}, NewFile::kPrivate);
    };
    if (value > 0) {
        return print() ? kExitOk : kExitFailure;
    }
    // Why the library gave 0 shows in the property itself, read again without logging a second
    // time what the first read logged.
    const int mask = setlogmask(LOG_MASK(LOG_EMERG));
    char* stored = nullptr;
    int storedLength = 0;
    libraryCall([&] {
        vault->retrieveCofrex(property.app.c_str(), property.property.c_str(), &stored,
                              &storedLength);
    });
    setlogmask(mask);
    const adminkit_internal::MallocBlock<char> owned(stored);
    if (length == 0 && stored == nullptr) {
        return cannotRead(property);
    }
    if (storedLength <= 0) {
        return fail(propertyName(property) +
                    " is empty: vault value reads a base64-encoded JSON document from it");
    }
    // The document as the library reads it: the decoded text up to its first zero byte.
    const std::string encoded(stored, static_cast<size_t>(storedLength));
    unsigned char* decoded = nullptr;
    libraryCall([&] { return base64Decode(encoded.c_str(), encoded.size(), &decoded); });
    const adminkit_internal::MallocBlock<unsigned char> document(decoded);
    if (!print()) {
        return kExitFailure;
    }
    return reportLargest(decoded != nullptr ? reinterpret_cast<const char*>(decoded) : "",
                         CofrexManager::kValueMemberName, value,
                         propertyName(property) + ", decoded from base64,");
}

// The -o option of the commands that print what they read from the vault.
void addOutputOption(CLI::App& command, Property& property) {
    command
        .add_option("-o,--output", property.output,
                    "The file to write, or - for standard output; a new file is made readable by "
                    "its owner only")
        ->type_name(kFileType)
        ->capture_default_str();
}

}  // namespace

void addCofrexCommands(CLI::App& app, Action& action) {
    CLI::App* group =
        app.add_subcommand("vault", "Read and set the properties of applications in the vault");
    group->require_subcommand(1);

    auto toGet = std::make_shared<Property>();
    addOutputOption(*addPropertyCommand(*group, action, "get",
                                        "Print the value of a vault property and a line feed",
                                        getProperty, toGet),
                    *toGet);

    auto toSet = std::make_shared<Property>();
    CLI::App* set = addPropertyCommand(
        *group, action, "set",
        "Set a vault property with the vault's administration tool. Give the value as VALUE, or "
        "with --value-file to keep it off adminkit's command line; either way the "
        "administration tool receives it on its own command line, where other users of the "
        "machine may see it while it runs. When the tool fails, its own lines say why",
        setProperty, toSet);
    CLI::Option* value =
        set->add_option("VALUE", toSet->value, "The value (after -- when it starts with -)");
    CLI::Option* valueFile = set->add_option(
        "--value-file", toSet->valueFile,
        "Read the value from this file, or from standard input for -, less one final line "
        "feed (or carriage return and line feed)");
    valueFile->type_name(kFileType);
    value->excludes(valueFile);
    set->callback([&action, toSet, value, valueFile] {
        if (value->count() == 0 && valueFile->count() == 0) {
            throw MissingArgument("VALUE or --value-file");
        }
        toSet->fromFile = valueFile->count() != 0;
        action = [toSet] { return setProperty(*toSet); };
    });

    auto toValue = std::make_shared<Property>();
    addOutputOption(
        *addPropertyCommand(*group, action, "value",
                            "Print the largest integer of the \"value\" members of the "
                            "base64-encoded JSON document in a vault property, never below 0; exit "
                            "1 when no object gives one (the 0 printed is then the library's "
                            "answer for none), saying why, or when the property is empty or cannot "
                            "be read",
                            readValue, toValue),
        *toValue);
}
