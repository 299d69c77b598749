#pragma once

// The front end's strict base64 decoder run the way it runs there, over text cut into pieces, for
// the tests and the fuzz target that compare it with the library's decoder.

#include <algorithm>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "Base64Text.h"

// What the strict decoder gives for `text` fed to it in pieces of `piece` characters (at least
// one): the bytes, or nothing when it refuses the text.
inline std::optional<std::string> strictlyDecoded(std::string_view text, size_t piece) {
    adminkit_internal::StrictBase64Decoder decoder;
    piece = std::max<size_t>(piece, 1);
    std::string bytes;
    for (size_t at = 0; at < text.size(); at += piece) {
        const std::string_view part = text.substr(at, piece);
        std::string out(adminkit_internal::StrictBase64Decoder::maxDecoded(part.size()), '\0');
        size_t produced = 0;
        if (!decoder.decode(part.data(), part.size(), reinterpret_cast<unsigned char*>(out.data()),
                            produced)) {
            return std::nullopt;
        }
        bytes.append(out, 0, produced);
    }
    if (!decoder.complete()) {
        return std::nullopt;
    }
    return bytes;
}
