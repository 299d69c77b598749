// Subcommands for the vault properties of CofrexManager, whose work is in the vault module.

#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>

#include "CommandSupport.h"
#include "OwnedHandles.h"
#include "VaultModule.h"

namespace {

struct Property {
    std::string app;
    std::string property;
    std::string value;
};

// Adds a subcommand taking APP and PROPERTY (and VALUE when `takesValue`) whose work is `run`.
void addPropertyCommand(CLI::App& app, Action& action, const std::string& name,
                        const std::string& description, bool takesValue,
                        int (*run)(const Property&)) {
    auto property = std::make_shared<Property>();
    CLI::App* command = app.add_subcommand(name, description);
    command->add_option("app", property->app, "The application")->required();
    command->add_option("property", property->property, "The property")->required();
    if (takesValue) {
        command->add_option("value", property->value, "The value (after -- when it starts with -)")
            ->required();
    }
    command->callback(
        [&action, property, run] { action = [property, run] { return run(*property); }; });
}

std::string cannotRead(const Property& property) {
    return "cannot read property " + property.property + " of application " + property.app +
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
    std::cout.write(value, static_cast<std::streamsize>(length)).put('\n').flush();
    return kExitOk;
}

int setProperty(const Property& property) {
    const AdminkitVaultModule* vault = loadVaultModule();
    if (vault == nullptr) {
        return kExitFailure;
    }
    const int status =
        vault->setProperty(property.app.c_str(), property.property.c_str(), property.value.c_str());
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
    std::cout << value << '\n';
    return kExitOk;
}

}  // namespace

void addCofrexCommands(CLI::App& app, Action& action) {
    addPropertyCommand(app, action, "cofrex-get", "Print the value of a vault property", false,
                       getProperty);
    addPropertyCommand(app, action, "cofrex-set",
                       "Set a vault property with the vault's administration tool", true,
                       setProperty);
    addPropertyCommand(app, action, "cofrex-value",
                       "Print the largest integer of the \"value\" members of the base64-encoded "
                       "JSON document in a vault property, 0 when none holds one; why a document "
                       "or member was passed over goes to the system log (see --log-stderr)",
                       false, readValue);
}
