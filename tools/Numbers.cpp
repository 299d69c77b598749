#include "Numbers.h"

#include <string>

#include "CommandLine.h"

namespace {

// Where the digits of `text` begin, or npos when it is not an optional sign and digits alone.
size_t decimalDigits(std::string_view text) {
    const size_t start = !text.empty() && (text[0] == '-' || text[0] == '+') ? 1 : 0;
    if (start == text.size() || text.find_first_not_of("0123456789", start) != std::string::npos) {
        return std::string_view::npos;
    }
    return start;
}

}  // namespace

std::optional<int> decimalNumber(std::string_view text, int low, int high) {
    const size_t start = decimalDigits(text);
    if (start == std::string_view::npos) {
        return std::nullopt;
    }
    long long value = 0;
    for (size_t i = start; i < text.size(); ++i) {
        value = value * 10 + (text[i] - '0');
        // Past every int already, whatever the sign and the digits still to come.
        if (value > (1LL << 32)) {
            return std::nullopt;
        }
    }
    if (text[0] == '-') {
        value = -value;
    }
    if (value < low || value > high) {
        return std::nullopt;
    }
    return static_cast<int>(value);
}

CLI::Validator decimalIn(int low, int high) {
    return valueCheck(
        [low, high](std::string& text) {
            const std::optional<int> number = decimalNumber(text, low, high);
            if (number) {
                text = std::to_string(*number);
            }
            return number.has_value();
        },
        "it takes a whole number",
        "it takes a whole number from " + std::to_string(low) + " to " + std::to_string(high) +
            ", in decimal digits");
}
