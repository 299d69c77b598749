// Parses arbitrary key text and runs each RSA primitive with it on arbitrary data.
// Input: one byte that picks the padding (its two low bits) and whether the data's length is
// passed negated (bit 2), the key text up to the first zero byte, then the data.

#include <openssl/rsa.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "OpenSslHandles.h"
#include "RsaManager.h"

namespace {

// The size of the output block that every primitive needs with `key`, or 0 when it does not parse.
size_t outputSize(RsaManager& rsa, std::string& key, int isPublic) {
    const adminkit_internal::RsaKeyPtr parsed(
        rsa.createRSA(reinterpret_cast<unsigned char*>(key.data()), isPublic));
    if (!parsed) {
        return 0;
    }
    const int size = adminkit_internal::rsaKeyBytes(parsed.get());
    FUZZ_CHECK(size > 0);
    return static_cast<size_t>(size);
}

using Primitive = int (RsaManager::*)(unsigned char*, int, unsigned char*, unsigned char*);

void run(RsaManager& rsa, Primitive primitive, std::string& key, std::vector<unsigned char> data,
         bool negated, size_t outSize) {
    // Exactly the documented minimum, so that AddressSanitizer sees any write past it.
    std::vector<unsigned char> out(outSize);
    const int length = static_cast<int>(data.size());
    const int written = (rsa.*primitive)(data.data(), negated ? -1 - length : length,
                                         reinterpret_cast<unsigned char*>(key.data()), out.data());
    FUZZ_CHECK(written >= -1 && written <= static_cast<int>(outSize));
    FUZZ_CHECK(!negated || written == -1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) {
        return 0;
    }
    static const int paddings[] = {RSA_PKCS1_PADDING, RSA_NO_PADDING, RSA_PKCS1_OAEP_PADDING,
                                   RSA_PKCS1_PADDING};
    padding = paddings[data[0] % 4];
    const bool negated = (data[0] & 4) != 0;

    const char* rest = reinterpret_cast<const char*>(data + 1);
    const size_t restSize = size - 1;
    const void* zero = std::memchr(rest, '\0', restSize);
    const size_t keySize =
        zero == nullptr ? restSize : static_cast<size_t>(static_cast<const char*>(zero) - rest);
    std::string key(rest, keySize);
    const std::vector<unsigned char> bytes(data + 1 + (zero == nullptr ? keySize : keySize + 1),
                                           data + size);

    RsaManager rsa;
    if (const size_t outSize = outputSize(rsa, key, 1); outSize > 0) {
        run(rsa, &RsaManager::public_encrypt, key, bytes, negated, outSize);
        run(rsa, &RsaManager::public_decrypt, key, bytes, negated, outSize);
    }
    if (const size_t outSize = outputSize(rsa, key, 0); outSize > 0) {
        run(rsa, &RsaManager::private_encrypt, key, bytes, negated, outSize);
        run(rsa, &RsaManager::private_decrypt, key, bytes, negated, outSize);
    }
    padding = RSA_PKCS1_PADDING;
    return 0;
}
