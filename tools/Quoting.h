#pragma once

#include <string>
#include <string_view>

// Whether quote() leaves a text that needs no quotes as it is.
enum class Quotes {
    // As coreutils shows a file name: bare when the shell would take it as it stands.
    kWhenNeeded,
    // Always between quotes, for a word that the message sets apart ("unknown command 'x'").
    kAlways,
};

// `text` as coreutils' shell-escape quoting shows it in a message, so that it can be pasted back
// into a shell: between single quotes when it holds a character that the shell or a message would
// read otherwise (between double quotes when that is only a single quote), a single quote inside
// single quotes as '\'', and every character that would not show as what it is as $'\NNN', its
// bytes in octal ($'\r' and the other C escapes for those that have one). Such characters are the
// control characters, bytes that are not UTF-8 and the Unicode characters that print as nothing
// or as a blank (a byte-order mark, zero-width and other spaces, direction marks); the other
// UTF-8 characters are kept as they are.
std::string quote(std::string_view text, Quotes quotes = Quotes::kWhenNeeded);
