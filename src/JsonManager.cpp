#include "JsonManager.h"

#include <json/writer.h>
#include <syslog.h>

#include <exception>
#include <stdexcept>
#include <string>
#include <utility>

#include "CLocale.h"
#include "JsonText.h"

namespace {

// Logged for a root, or an element of a root array, that is not an object.
constexpr char kInvalidFormat[] = "Invalid json format!!";

// The value of a member as text, as the library converts it. Objects and arrays have no such
// text (the library throws on them); they count as an empty, unreadable value.
std::string memberText(const Json::Value& value) {
    if (value.isObject() || value.isArray()) {
        return std::string();
    }
    return value.asString();
}

// Whether info-level messages reach the system log at all; setlogmask(0) only reads the mask.
bool infoLogged() {
    return (setlogmask(0) & LOG_MASK(LOG_INFO)) != 0;
}

// The object in the library's compact one-line form, ending in a line feed. FastWriter is
// deprecated in favour of StreamWriterBuilder, but it is the writer that gives this exact form.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
std::string compactText(const Json::Value& object) {
    Json::FastWriter writer;
    return writer.write(object);
}
#pragma GCC diagnostic pop

// Whether the name [name, nameEnd) equals `wanted` once both are upper-cased as
// UtilManager::toUpperCase does, compared byte by byte without making upper-cased copies.
bool sameNameIgnoringCase(const char* name, const char* nameEnd, const std::string& wanted) {
    const size_t length = static_cast<size_t>(nameEnd - name);
    if (length != wanted.size()) {
        return false;
    }
    for (size_t i = 0; i < length; ++i) {
        if (adminkit_internal::upperCaseInC(static_cast<unsigned char>(name[i])) !=
            adminkit_internal::upperCaseInC(static_cast<unsigned char>(wanted[i]))) {
            return false;
        }
    }
    return true;
}

// keyLookup() on an object in place: the tree is only read, and the one text made is that of
// the member that wins.
std::string lookUp(const Json::Value& object, const std::string& memberName) {
    std::string result;
    if (!object.isObject()) {
        return result;
    }
    for (auto member = object.begin(); member != object.end(); ++member) {
        const char* nameEnd = nullptr;
        const char* name = member.memberName(&nameEnd);
        if (name != nullptr && sameNameIgnoringCase(name, nameEnd, memberName)) {
            result = memberText(*member);
        }
    }
    return result;
}

}  // namespace

void JsonManager::parseJsonDataValue(const std::string& json, std::string memberName, int& value) {
    const adminkit_internal::CLocaleScope cLocale;
    value = 0;
    if (json.empty()) {
        return;
    }

    Json::Value root;
    std::string errors;
    if (!adminkit_internal::parseJsonText(json, root, errors)) {
        syslog(LOG_ERR, "Could not parse json string! Error: %s", errors.c_str());
        return;
    }

    try {
        const bool logRequests = infoLogged();
        // The tree is walked where it lies: moving or copying its elements out costs time and
        // leaves the heap fragmented for whatever the process does next.
        const auto examine = [&](const Json::Value& object) {
            if (logRequests) {
                syslog(LOG_INFO, "Request JSON: %s", compactText(object).c_str());
            }
            const int found = convertStrToVal(lookUp(object, memberName));
            if (found > value) {
                value = found;
            }
        };

        if (root.isArray()) {
            for (const Json::Value& element : std::as_const(root)) {
                if (element.isObject()) {
                    examine(element);
                } else {
                    syslog(LOG_ERR, "%s", kInvalidFormat);
                }
            }
        } else if (root.isObject()) {
            examine(root);
        } else {
            syslog(LOG_ERR, "%s", kInvalidFormat);
        }
    } catch (const std::exception&) {
        // Only an allocation can fail here; `value` keeps the largest integer found so far.
    }
}

// NOLINTNEXTLINE(performance-unnecessary-value-param): the published signature takes copies.
std::string JsonManager::keyLookup(Json::Value object, std::string memberName) {
    const adminkit_internal::CLocaleScope cLocale;
    try {
        return lookUp(object, memberName);
    } catch (const std::exception&) {
        // Only an allocation can fail here; no text is as good as none found.
        return std::string();
    }
}

// NOLINTNEXTLINE(performance-unnecessary-value-param): the published signature takes a copy.
int JsonManager::convertStrToVal(std::string text) {
    const adminkit_internal::CLocaleScope cLocale;
    try {
        return std::stoi(text);
    } catch (const std::invalid_argument&) {
        syslog(LOG_ERR, "Not Validate Int Argument String: %s", text.c_str());
    } catch (const std::out_of_range&) {
        syslog(LOG_ERR, "Out of Range String: %s", text.c_str());
    }
    return -1;
}
