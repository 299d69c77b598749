// The module of the vault commands: CofrexManager behind the entry point of VaultModule.h, and
// the administration tool that CofrexManager runs, built in here as it is in the library.

#include "VaultModule.h"

#include "CofrexManager.h"
#include "JsonManager.h"
#include "ToolRunner.h"

namespace {

void retrieveCofrex(const char* app, const char* property, char** value, int* length) {
    // Each call builds its own JsonManager, which must outlive the temporary CofrexManager that
    // holds its address.
    JsonManager json;
    CofrexManager(&json).retrieveCofrex(app, property, value, length);
}

void retrieveCofrexValue(const char* app, const char* property, int* value, int* length) {
    JsonManager json;
    // Both pointers are dereferenced here, so neither may be null.
    CofrexManager(&json).retrieveCofrexValue(app, property, *value, *length);
}

int setProperty(const char* app, const char* property, const char* value) {
    JsonManager json;
    return CofrexManager(&json).setProperty(app, property, value);
}

int setPropertyShowingErrors(const char* app, const char* property, const char* value, int errors) {
    return adminkit_internal::runSetProperty(COFREX_ADMIN_PATH, app, property, value, errors);
}

const AdminkitVaultModule kModule = {kVaultModuleVersion, retrieveCofrex, retrieveCofrexValue,
                                     setProperty, setPropertyShowingErrors};

}  // namespace

// C linkage keeps the name unmangled, matching kVaultModuleEntryPoint; default visibility exports
// it even under -fvisibility=hidden.
extern "C" __attribute__((visibility("default"))) const AdminkitVaultModule*
adminkit_vault_module() {
    return &kModule;
}
