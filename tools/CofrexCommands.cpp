// The vault group: the vault properties of CofrexManager, whose work is in the vault module.

#include <memory>
#include <optional>
#include <string>

#include "CommandSupport.h"
#include "OwnedHandles.h"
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

// Adds a command taking APP and PROPERTY whose work is `run`.
CLI::App* addPropertyCommand(CLI::App& group, Action& action, const std::string& name,
                             const std::string& description, PropertyWork run,
                             const std::shared_ptr<Property>& property) {
    CLI::App* command = group.add_subcommand(name, description);
    command->add_option("APP", property->app, "The application")->required();
    command->add_option("PROPERTY", property->property, "The property")->required();
    command->callback(
        [&action, property, run] { action = [property, run] { return run(*property); }; });
    return command;
}

std::string cannotRead(const Property& property) {
    return "cannot read property " + quote(property.property) + " of application " +
           quote(property.app) +
           ": the vault's reason is in the system log (--log-stderr copies it to standard error)";
}

int getProperty(const Property& property) {
    const AdminkitVaultModule* vault = loadVaultModule();
    if (vault == nullptr) {
        return kExitFailure;
    }
    char* value = nullptr;
    int length = 0;
    vault->retrieveCofrex(property.app.c_str(), property.property.c_str(), &value, &length);
    const adminkit_internal::MallocBlock<char> owned(value);
    if (value == nullptr) {
        return fail(cannotRead(property));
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
    const std::optional<std::string> value = valueToSet(property);
    if (!value) {
        return kExitFailure;
    }
    const AdminkitVaultModule* vault = loadVaultModule();
    if (vault == nullptr) {
        return kExitFailure;
    }
    const int status =
        vault->setProperty(property.app.c_str(), property.property.c_str(), value->c_str());
    if (status == -1) {
        return fail(
            "the vault's administration tool did not run to its end: check that it is installed "
            "and executable, and that the process may wait for its children");
    }
    if (status != 0) {
        return fail("the vault's administration tool failed with exit status " +
                    std::to_string(status) +
                    "; its messages are discarded, so run it by hand (cofrexadmin setproperty "
                    "-app APP -property PROPERTY -value VALUE) to see why");
    }
    return kExitOk;
}

int readValue(const Property& property) {
    const AdminkitVaultModule* vault = loadVaultModule();
    if (vault == nullptr) {
        return kExitFailure;
    }
    int value = 0;
    int length = 0;
    vault->retrieveCofrexValue(property.app.c_str(), property.property.c_str(), &value, &length);
    if (length == 0) {
        return fail(cannotRead(property));
    }
    return writeResult(property.output, {std::to_string(value), "\n"}, NewFile::kPrivate)
               ? kExitOk
               : kExitFailure;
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
        "machine may see it while it runs",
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
            throw CLI::RequiredError("VALUE or --value-file");
        }
        toSet->fromFile = valueFile->count() != 0;
        action = [toSet] { return setProperty(*toSet); };
    });

    auto toValue = std::make_shared<Property>();
    addOutputOption(
        *addPropertyCommand(*group, action, "value",
                            "Print the largest integer of the \"value\" members of the "
                            "base64-encoded JSON document in a vault property, 0 when none holds "
                            "one; why a document or member was passed over goes to the system log "
                            "(see --log-stderr)",
                            readValue, toValue),
        *toValue);
}
