// Loads the module of the vault commands (VaultModule.h), which is installed at a fixed place
// relative to the front end, the first time a vault subcommand runs.

#include <dlfcn.h>
#include <unistd.h>

#include <climits>
#include <filesystem>
#include <string>

#include "InstalledPaths.h"
#include "Messages.h"
#include "Quoting.h"
#include "VaultModule.h"

namespace {

// The directory of the running front end, or the empty text when the kernel does not tell.
std::string ownDirectory() {
    std::string path(PATH_MAX, '\0');
    const ssize_t size = readlink("/proc/self/exe", path.data(), path.size());
    if (size <= 0 || static_cast<size_t>(size) >= path.size()) {
        return "";
    }
    path.resize(static_cast<size_t>(size));
    return path.substr(0, path.rfind('/'));
}

const AdminkitVaultModule* load() {
    const std::string directory = ownDirectory();
    if (directory.empty()) {
        fail(
            "cannot tell where the front end is installed, so its vault module cannot be found: "
            "/proc/self/exe cannot be read");
        return nullptr;
    }
    // The front end's own path has its links resolved, so ".." can be taken away by the text.
    const std::string path =
        (std::filesystem::path(directory) / kVaultModulePath).lexically_normal().string();
    if (access(path.c_str(), F_OK) != 0) {
        fail("the vault commands' module " + quote(path) + " is missing: reinstall adminkit");
        return nullptr;
    }
    // Never closed: the module stays loaded until the process ends.
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        const char* error = dlerror();
        const std::string reason = error != nullptr ? error : "unknown reason";
        // The module needs the vault's library from its fixed place: when nothing is there, that
        // is why the module cannot load, whatever words the dynamic loader chose.
        const std::string cofrexLibrary = std::string(kCofrexLibraryDir) + "/libcofrex.so";
        if (access(cofrexLibrary.c_str(), F_OK) != 0) {
            fail(std::string("the vault commands need the vault's client library libcofrex.so, "
                             "which is missing from ") +
                 kCofrexLibraryDir +
                 " (on a development machine, install the stand-in vault's package "
                 "adminkit-cofrex-standin)");
        } else {
            fail("cannot load the vault commands' module " + quote(path) + ": " + reason);
        }
        return nullptr;
    }
    using EntryPoint = const AdminkitVaultModule* (*)();
    const auto entry = reinterpret_cast<EntryPoint>(dlsym(handle, kVaultModuleEntryPoint));
    const AdminkitVaultModule* module = entry != nullptr ? entry() : nullptr;
    if (module == nullptr || module->version != kVaultModuleVersion) {
        fail("the vault commands' module " + quote(path) +
             " belongs to another version of adminkit: reinstall adminkit");
        return nullptr;
    }
    return module;
}

}  // namespace

const AdminkitVaultModule* loadVaultModule() {
    static const AdminkitVaultModule* const module = load();
    return module;
}
