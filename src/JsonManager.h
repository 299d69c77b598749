#pragma once

#include <json/value.h>

#include <string>

// Finds the largest integer held by a named member in a small JSON document that is one object or
// an array of objects; member names are compared without regard to case. Every message goes to
// the system log; nothing is written to standard output or standard error. The class holds no
// state.
class JsonManager {
public:
    // Sets `value` to the largest integer that the member `memberName` holds in the objects of
    // `json`, and never below 0. Logs each object examined at info level ("Request JSON: %s"),
    // and at error level a parse failure ("Could not parse json string! Error: %s") or a root or
    // array element that is not an object ("Invalid json format!!").
    void parseJsonDataValue(const std::string& json, std::string memberName, int& value);

    // The text of the value of the last member of `object` (in iteration order) whose name equals
    // `memberName` without regard to case, or the empty text when none does.
    std::string keyLookup(Json::Value object, std::string memberName);

    // The base-10 integer at the start of `text`, or -1, logged at error level as
    // "Not Validate Int Argument String: %s" (no digits) or "Out of Range String: %s".
    int convertStrToVal(std::string text);
};
