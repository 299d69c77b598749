#pragma once

// Decimal numbers taken from the command line.

#include <CLI/CLI.hpp>
#include <optional>
#include <string_view>

// The int that `text` writes in decimal, an optional sign and then digits and nothing else (09
// is 9; 013 is 13, not octal; 0x1f, 1e3, " 5" and "" are no numbers), or nothing when it is not
// such a number or lies outside `low` to `high`.
std::optional<int> decimalNumber(std::string_view text, int low, int high);

// A transform for an option or argument that takes a decimal number from `low` to `high` (see
// decimalNumber). It hands the parser the number in plain digits, so that the parser's own
// reading, which takes octal and hexadecimal, never sees anything else; other text is bad usage,
// refused with what the argument takes ("it takes a whole number from 1 to 12, ...").
CLI::Validator decimalIn(int low, int high);
