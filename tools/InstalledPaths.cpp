/*
 * Turns two required build macros into linkable string constants.
 */
#include "InstalledPaths.h"

#if !defined(ADMINKIT_VAULT_MODULE) || !defined(ADMINKIT_COFREX_LIBDIR)
#error "ADMINKIT_VAULT_MODULE and ADMINKIT_COFREX_LIBDIR must be defined"
#endif

// Without the header's extern, these consts would be file-local.
const char* const kVaultModulePath = ADMINKIT_VAULT_MODULE;
const char* const kCofrexLibraryDir = ADMINKIT_COFREX_LIBDIR;
