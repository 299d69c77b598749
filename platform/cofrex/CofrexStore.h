#pragma once

#include <string>

// The vault's store, shared by the client library and the administration tool: one SQLite
// database with a row per application and property, at $COFREX_STORE or, when that is unset or
// empty, at $HOME/.local/share/cofrex/store.db.
namespace cofrex {

// The path of the store, or the empty text when neither COFREX_STORE nor HOME is set.
std::string storePath();

// Stores `value` as property `property` of application `app`, replacing any earlier value, and
// returns a status code of cofrex.h; with COFREX_OK the value is on disk. On a store failure
// `detail` receives the store's own reason.
unsigned int writeProperty(const char* app, const char* property, const char* value,
                           std::string& detail);

}  // namespace cofrex
