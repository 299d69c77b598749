#pragma once

#include "AdminkitExport.h"

/// \file
/// The client of the appliance's password vault.

class JsonManager;

/// Client of the appliance's password vault, Cofrex: reads application properties through the
/// vault's client library and sets them through its administration tool. Failures are logged to
/// the system log.
class ADMINKIT_API CofrexManager {
  public:
    /// The member that retrieveCofrexValue() looks up in a property's JSON document.
    static constexpr const char* kValueMemberName = "value";

    /// `jsonManager` is not owned; the caller keeps it alive as long as this object.
    explicit CofrexManager(JsonManager* jsonManager);

    /// Reads property `property` of application `app`. On success `*value` is a block from malloc
    /// of `*length` bytes followed by a zero byte, which the caller releases with free(); on
    /// failure they are null and 0 and "Cofrex Error Code: %s(%d)\n" is logged at error level.
    void retrieveCofrex(const char* app, const char* property, char** value, int* length);

    /// Reads a property holding a base64-encoded JSON document and sets `value` to the largest
    /// integer of its "value" members (never below 0) and `length` to the length of the stored,
    /// encoded text. Both are 0 when the property cannot be read or is empty. Reads no further
    /// than the length the vault gives, releases every block, and logs what retrieveCofrex() and
    /// JsonManager::parseJsonDataValue() log.
    void retrieveCofrexValue(const char* app, const char* property, int& value, int& length);

    /// Stores `value` as property `property` of application `app` with the vault's administration
    /// tool, run without a shell and with standard input, output and error on /dev/null, and
    /// returns the tool's exit status (0 to 255). Returns -1 when the tool cannot be started, ends
    /// on a signal or cannot be waited for (the caller ignores SIGCHLD), or an argument is null.
    /// Logs nothing.
    int setProperty(const char* app, const char* property, const char* value);

  private:
    JsonManager* jsonManager_;
};
