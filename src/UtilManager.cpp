#include "UtilManager.h"

#include <cctype>

std::string UtilManager::toUpperCase(std::string text) {
    for (char& byte : text) {
        byte = static_cast<char>(std::toupper(static_cast<unsigned char>(byte)));
    }
    return text;
}
