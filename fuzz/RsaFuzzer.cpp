// Parses arbitrary key text, checks that a private key reads as OpenSSL's generic PEM reader
// reads it, and runs each RSA primitive with it on arbitrary data. Input: one byte that picks
// the padding (its two low bits) and whether the data's length is passed negated (bit 2), the key
// text up to the first zero byte, then the data.

#include <openssl/err.h>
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

std::string derOf(const RSA* key) {
    unsigned char* der = nullptr;
    const int length = adminkit_internal::encodeRsaPrivateKeyDer(key, &der);
    FUZZ_CHECK(length > 0);
    std::string text(reinterpret_cast<char*>(der), static_cast<size_t>(length));
    OPENSSL_free(der);
    return text;
}

// createRSA reads a private key as OpenSSL's generic PEM reader does, though it takes a shortcut
// for the plain forms: the same key, or none for both.
void checkPrivateKeyRead(RsaManager& rsa, std::string& key) {
    const adminkit_internal::RsaKeyPtr parsed(
        rsa.createRSA(reinterpret_cast<unsigned char*>(key.data()), 0));
    const adminkit_internal::BioPtr bio(BIO_new_mem_buf(key.data(), -1));
    FUZZ_CHECK(bio != nullptr);
    const adminkit_internal::RsaKeyPtr generic(adminkit_internal::readRsaPrivateKey(bio.get()));
    ERR_clear_error();
    FUZZ_CHECK((parsed == nullptr) == (generic == nullptr));
    if (parsed) {
        FUZZ_CHECK(derOf(parsed.get()) == derOf(generic.get()));
    }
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
    checkPrivateKeyRead(rsa, key);
    if (const size_t outSize = outputSize(rsa, key, 0); outSize > 0) {
        run(rsa, &RsaManager::private_encrypt, key, bytes, negated, outSize);
        run(rsa, &RsaManager::private_decrypt, key, bytes, negated, outSize);
    }
    padding = RSA_PKCS1_PADDING;
    return 0;
}
