#include "Quoting.h"

#include <cstddef>
#include <cstring>

namespace {

// The length of the UTF-8 character at the start of `text`, with its code point in `code`; 0
// when the bytes there are not well-formed UTF-8.
size_t decodeUtf8(std::string_view text, char32_t& code) {
    const auto byte = [text](size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(0);
    size_t length = 0;
    char32_t least = 0;
    if (lead < 0x80) {
        code = lead;
        return 1;
    }
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        code = lead & 0x1Fu;
        least = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        code = lead & 0x0Fu;
        least = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        code = lead & 0x07u;
        least = 0x10000;
    } else {
        return 0;
    }
    if (text.size() < length) {
        return 0;
    }
    for (size_t i = 1; i < length; ++i) {
        if ((byte(i) & 0xC0u) != 0x80u) {
            return 0;
        }
        code = code << 6 | (byte(i) & 0x3Fu);
    }
    if (code < least || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
        return 0;
    }
    return length;
}

// Whether the character `code` shows as what it is: it is no control character and none of the
// characters that print as nothing or as a blank other than the space.
bool shows(char32_t code) {
    if (code < 0x20 || (code >= 0x7F && code <= 0xA0)) {
        return false;
    }
    static constexpr struct {
        char32_t first;
        char32_t last;
    } kInvisible[] = {
        {0x00AD, 0x00AD},   {0x034F, 0x034F}, {0x061C, 0x061C}, {0x115F, 0x1160},
        {0x17B4, 0x17B5},   {0x180B, 0x180F}, {0x2000, 0x200F}, {0x2028, 0x202F},
        {0x205F, 0x206F},   {0x3000, 0x3000}, {0x3164, 0x3164}, {0xFE00, 0xFE0F},
        {0xFEFF, 0xFEFF},   {0xFFA0, 0xFFA0}, {0xFFF0, 0xFFFF}, {0x1D173, 0x1D17A},
        {0xE0000, 0xE0FFF},
    };
    for (const auto& range : kInvisible) {
        if (code >= range.first && code <= range.last) {
            return false;
        }
    }
    return true;
}

// Calls `each(character, visible)` for every character of `text`: a UTF-8 character, or a single
// byte where the text is not UTF-8.
template <typename Each>
void forEachCharacter(std::string_view text, Each each) {
    for (size_t at = 0; at < text.size();) {
        char32_t code = 0;
        const size_t length = decodeUtf8(text.substr(at), code);
        const size_t taken = length == 0 ? 1 : length;
        each(text.substr(at, taken), length != 0 && shows(code));
        at += taken;
    }
}

// The escape of one byte inside $'...'.
void appendEscape(std::string& out, unsigned char byte) {
    static constexpr char kLetters[] = "abtnvfr";
    if (byte >= '\a' && byte <= '\r') {
        out += '\\';
        out += kLetters[byte - '\a'];
        return;
    }
    out += '\\';
    out += static_cast<char>('0' + (byte >> 6));
    out += static_cast<char>('0' + ((byte >> 3) & 7));
    out += static_cast<char>('0' + (byte & 7));
}

}  // namespace

std::string quote(std::string_view text, Quotes quotes) {
    bool special = text.empty() || text == "{" || text == "}";
    bool hidden = false;
    bool singleQuote = false;
    // What double quotes would not keep as it is.
    bool unsafeInDouble = false;
    bool first = true;
    forEachCharacter(text, [&](std::string_view character, bool visible) {
        const char c = character[0];
        if (!visible) {
            hidden = true;
        } else if (character.size() == 1) {
            if (c == '\'') {
                singleQuote = true;
            } else if (std::strchr(" !\"$&()*;:<=>?[\\^`|", c) != nullptr ||
                       (first && (c == '#' || c == '~'))) {
                special = true;
                unsafeInDouble = unsafeInDouble || std::strchr("!\"$\\`", c) != nullptr;
            }
        }
        first = false;
    });
    if (!special && !hidden && !singleQuote && quotes == Quotes::kWhenNeeded) {
        return std::string(text);
    }
    if (singleQuote && !hidden && !unsafeInDouble) {
        return '"' + std::string(text) + '"';
    }
    // The text goes out in runs, each between quotes of its own: '...' for what shows, $'...' for
    // the escapes of what does not.
    std::string out = "'";
    bool escaping = false;
    const auto runOf = [&out, &escaping](bool escapes) {
        if (escapes != escaping) {
            out += escapes ? "'$'" : "''";
            escaping = escapes;
        }
    };
    forEachCharacter(text, [&](std::string_view character, bool visible) {
        runOf(!visible);
        if (!visible) {
            for (const char byte : character) {
                appendEscape(out, static_cast<unsigned char>(byte));
            }
        } else if (character == "'") {
            out += "'\\''";
        } else {
            out += character;
        }
    });
    out += '\'';
    return out;
}
