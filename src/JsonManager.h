#pragma once

#include <json/value.h>

#include <string>

#include "AdminkitExport.h"

/// \file
/// The JSON member lookup.

/// Finds the largest integer held by a named member in a small JSON document that is one object or
/// an array of objects; member names are compared without regard to case. Every message goes to
/// the system log; nothing is written to standard output or standard error, and no exception
/// leaves the class. The class holds no state.
///
/// Every operation works as in the C locale whatever locale the process or the calling thread
/// has set with setlocale() or uselocale(): names are compared with the case fold of
/// UtilManager::toUpperCase (a to z only), number texts have a decimal point, and white space is
/// the C locale's. The caller's locale is left as it is; the calling thread alone runs in the C
/// locale, and only for the time of the call. The C++ global locale (std::locale::global()) is
/// another matter: jsoncpp reads numbers with a decimal point through it, so where that locale
/// is not the classic one such a number may not read (under de_DE, {"n":5,"x":1.5} does not
/// parse), and only a change of that locale for the whole process would mend it.
class ADMINKIT_API JsonManager {
  public:
    /// Sets `value` to the largest integer that the member `memberName` holds in the objects of
    /// `json`, and never below 0; an empty `json` leaves 0 and logs nothing. The document is read
    /// with jsoncpp's default settings (comments, trailing commas and text after the value
    /// accepted, at most 1000 levels of nesting). Logs each object examined at info level
    /// ("Request JSON: %s", the object's compact one-line form ending in a line feed; not built
    /// when info messages are masked out with setlogmask), and at error level a parse failure
    /// ("Could not parse json string! Error: %s" with the reader's error text) or a root or array
    /// element that is not an object ("Invalid json format!!"), besides the messages of
    /// `convertStrToVal`.
    void parseJsonDataValue(const std::string& json, std::string memberName, int& value);

    /// The text of the value of the last member of `object`, in ascending byte order of the names,
    /// whose name equals `memberName` once UtilManager::toUpperCase has upper-cased both (only the
    /// letters a to z, in any locale), whatever that value holds; the empty text when none does.
    /// The text is jsoncpp's: strings as they are, numbers in decimal with a decimal point, "true"
    /// or "false", and the empty text for null, an object or an array. A non-object has no
    /// members.
    std::string keyLookup(Json::Value object, std::string memberName);

    /// The base-10 integer at the start of `text` after white space, as std::stoi reads it, or -1,
    /// logged at error level as "Not Validate Int Argument String: %s" (no digits) or
    /// "Out of Range String: %s" (outside the range of int).
    int convertStrToVal(std::string text);
};
