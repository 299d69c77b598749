#pragma once

// Where the installed front end finds what it loads. They are compiled into InstalledPaths.cpp
// alone, so that a build for another place recompiles that file and not the front end.

// The vault commands' module, relative to the front end's directory.
extern const char* const kVaultModulePath;

// The directory where the module expects the vault's libcofrex.so.
extern const char* const kCofrexLibraryDir;
