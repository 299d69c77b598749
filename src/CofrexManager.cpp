#include "CofrexManager.h"

#include <syslog.h>

#include <cstdlib>
#include <exception>
#include <memory>
#include <string>

#include "Base64.h"
#include "JsonManager.h"
#include "OwnedHandles.h"
#include "ToolRunner.h"
#include "cofrex.h"

#ifndef COFREX_ADMIN_PATH
#error "COFREX_ADMIN_PATH must name the vault's administration tool"
#endif

namespace {

template <typename T>
using Block = adminkit_internal::MallocBlock<T>;

}  // namespace

CofrexManager::CofrexManager(JsonManager* jsonManager) : jsonManager_(jsonManager) {}

void CofrexManager::retrieveCofrex(const char* app, const char* property, char** value,
                                   int* length) {
    // With either pointer null, the other output is left unset and nothing is logged.
    if (value == nullptr || length == nullptr) {
        return;
    }
    char* block = nullptr;
    int size = 0;
    const unsigned int status = cofrex_getProperty_blocking_s(app, property, &block, &size);
    if (status != 0) {
        const char* text = cofrex_get_ErrorMessage(status);
        // The vault's codes are logged as signed ints, as the vault itself shows them.
        syslog(LOG_ERR, "Cofrex Error Code: %s(%d)\n", text != nullptr ? text : "",
               static_cast<int>(status));
        *value = nullptr;
        *length = 0;
        return;
    }
    *value = block;
    *length = size;
}

void CofrexManager::retrieveCofrexValue(const char* app, const char* property, int& value,
                                        int& length) {
    value = 0;
    length = 0;
    char* stored = nullptr;
    int storedLength = 0;
    retrieveCofrex(app, property, &stored, &storedLength);
    // Taking ownership before the check below also frees a block that came with length 0.
    const Block<char> storedBlock(stored);
    if (stored == nullptr || storedLength <= 0) {
        return;
    }
    try {
        // The decoder reads its text up to a zero byte; a copy that ends in one keeps it within
        // the bytes the vault handed out, whatever follows them.
        const std::string encoded(stored, static_cast<size_t>(storedLength));
        unsigned char* decoded = nullptr;
        // The result is not needed: a failed decode leaves `decoded` null, which skips the parser
        // and gives value 0.
        base64Decode(encoded.c_str(), encoded.size(), &decoded);
        const Block<unsigned char> decodedBlock(decoded);
        int found = 0;
        if (decoded != nullptr && jsonManager_ != nullptr) {
            jsonManager_->parseJsonDataValue(reinterpret_cast<const char*>(decoded),
                                             kValueMemberName, found);
        }
        value = found;
        // This counts encoded characters: {"value":7} is 11 bytes, stored as 16 characters, so
        // value is 7 and length 16.
        length = storedLength;
    } catch (const std::exception&) {
        value = 0;
        length = 0;
    }
}

int CofrexManager::setProperty(const char* app, const char* property, const char* value) {
    if (app == nullptr || property == nullptr || value == nullptr) {
        return -1;
    }
    return adminkit_internal::runSetProperty(COFREX_ADMIN_PATH, app, property, value);
}
