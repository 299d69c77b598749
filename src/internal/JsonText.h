#pragma once

// Reading JSON text the way the member lookup does, shared by JsonManager and the front end. Not
// installed: it is no part of the library's interface.

#include <json/reader.h>
#include <json/value.h>

#include <exception>
#include <memory>
#include <string>

namespace adminkit_internal {

// Parses `text` into `root` with the JSON library's default reader settings. Returns false, with
// the reader's reasons in `errors`, when the text is not JSON.
inline bool parseJsonText(const std::string& text, Json::Value& root, std::string& errors) {
    try {
        const Json::CharReaderBuilder builder;
        const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
        return reader->parse(text.data(), text.data() + text.size(), &root, &errors);
    } catch (const std::exception& error) {
        // The reader throws instead of failing when the nesting passes its stack limit.
        errors = error.what();
        return false;
    }
}

}  // namespace adminkit_internal
