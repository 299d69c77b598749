#include "RsaManager.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>

#include <cstdio>
#include <memory>

#include "OpenSslHandles.h"

int padding = 1;

namespace {

using adminkit_internal::kRsaPrivateDecrypt;
using adminkit_internal::kRsaPrivateEncrypt;
using adminkit_internal::kRsaPublicDecrypt;
using adminkit_internal::kRsaPublicEncrypt;
using adminkit_internal::readRsaPrivateKey;
using adminkit_internal::readRsaPublicKey;
using adminkit_internal::RsaKeyPtr;
using adminkit_internal::RsaPrimitive;

// Parses the key, then runs `primitive` with the process-wide padding. Arguments that OpenSSL
// would turn into an out-of-bounds access (a negative length makes the PKCS #1 type 1 padding
// write far past `out`) fail like any other rejected input: -1 and no message.
int runWithKey(RsaManager& manager, int isPublic, RsaPrimitive primitive, const unsigned char* data,
               int dataLength, unsigned char* key, unsigned char* out) {
    const RsaKeyPtr rsa(manager.createRSA(key, isPublic));
    if (!rsa) {
        return -1;
    }
    if (dataLength < 0 || (data == nullptr && dataLength != 0) || out == nullptr) {
        return -1;
    }
    return primitive(dataLength, data, out, rsa.get(), padding);
}

}  // namespace

RSA* RsaManager::createRSA(unsigned char* key, int isPublic) {
    // Start from an empty error queue, so that the reason reported below is this key's and not
    // one left over from an earlier failure on this thread.
    ERR_clear_error();

    // A length of -1 makes the source end at the terminating zero byte, without a copy; a null
    // key fails here.
    const adminkit_internal::BioPtr bio(BIO_new_mem_buf(key, -1));
    if (!bio) {
        std::fputs("Failed to create key BIO", stderr);
        ERR_clear_error();
        return nullptr;
    }

    RSA* rsa = isPublic != 0 ? readRsaPublicKey(bio.get()) : readRsaPrivateKey(bio.get());
    if (rsa == nullptr) {
        // The earliest error names the cause; the ones after it only trace how it came up.
        char reason[256];
        ERR_error_string_n(ERR_get_error(), reason, sizeof reason);
        std::fprintf(stderr, "Failed to create RSA With Error: %s\n", reason);
        // Nothing of this failure stays queued to be mistaken later for the reason of another.
        ERR_clear_error();
    }
    return rsa;
}

int RsaManager::public_encrypt(unsigned char* data, int dataLength, unsigned char* key,
                               unsigned char* out) {
    return runWithKey(*this, 1, kRsaPublicEncrypt, data, dataLength, key, out);
}

int RsaManager::private_decrypt(unsigned char* data, int dataLength, unsigned char* key,
                                unsigned char* out) {
    return runWithKey(*this, 0, kRsaPrivateDecrypt, data, dataLength, key, out);
}

int RsaManager::private_encrypt(unsigned char* data, int dataLength, unsigned char* key,
                                unsigned char* out) {
    return runWithKey(*this, 0, kRsaPrivateEncrypt, data, dataLength, key, out);
}

int RsaManager::public_decrypt(unsigned char* data, int dataLength, unsigned char* key,
                               unsigned char* out) {
    return runWithKey(*this, 1, kRsaPublicDecrypt, data, dataLength, key, out);
}
