#pragma once

// The vault commands' access to CofrexManager. Their work is in a module of its own, the only
// part of the front end that links the vault's libcofrex.so, so that the front end starts and
// runs every other command where that library is missing. The front end loads the module
// when a vault subcommand runs.

extern "C" {

// The operations of CofrexManager that the module offers, as CofrexManager performs them.
struct AdminkitVaultModule {
    // kVaultModuleVersion of the module's build; a front end loads only a module of its own.
    unsigned version;
    void (*retrieveCofrex)(const char* app, const char* property, char** value, int* length);
    void (*retrieveCofrexValue)(const char* app, const char* property, int* value, int* length);
    int (*setProperty)(const char* app, const char* property, const char* value);
    // setProperty with the same tool and arguments, the tool's standard error going to the
    // descriptor `errors` instead of the null device (its standard output still goes there).
    int (*setPropertyShowingErrors)(const char* app, const char* property, const char* value,
                                    int errors);
};

// The module's one entry point.
const AdminkitVaultModule* adminkit_vault_module();
}

// Raised whenever the layout of AdminkitVaultModule changes.
constexpr unsigned kVaultModuleVersion = 2;
constexpr const char* kVaultModuleEntryPoint = "adminkit_vault_module";

// The module of this front end, loaded on first use; null, after one line on standard error
// that says what is missing and where, when it cannot be loaded.
const AdminkitVaultModule* loadVaultModule();
