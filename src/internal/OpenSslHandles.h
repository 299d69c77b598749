#pragma once

// Owners of OpenSSL's objects, and the one place that names the calls on OpenSSL's RSA type.
// OpenSSL 3 deprecates those in favour of EVP_PKEY, but the library's interface hands out RSA*,
// so they are used on purpose: only the small functions below are exempt from the warning, and
// everything else reaches the RSA type through them. Not installed: it is no part of the
// library's interface.

#include <openssl/bio.h>
#include <openssl/encoder.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <memory>

#include "OwnedHandles.h"

namespace adminkit_internal {

// One of the four RSA primitives: length, data, output block, key, padding.
using RsaPrimitive = int (*)(int, const unsigned char*, unsigned char*, RSA*, int);

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
inline RSA* readRsaPublicKey(BIO* bio) {
    return PEM_read_bio_RSA_PUBKEY(bio, nullptr, nullptr, nullptr);
}
inline RSA* readRsaPrivateKey(BIO* bio) {
    return PEM_read_bio_RSAPrivateKey(bio, nullptr, nullptr, nullptr);
}
inline void freeRsaKey(RSA* rsa) {
    RSA_free(rsa);
}
// The size of the key's modulus, which is the size of every block its primitives write.
inline int rsaKeyBytes(const RSA* rsa) {
    return RSA_size(rsa);
}
// A PKCS #1 RSAPrivateKey decoded from exactly the `length` bytes of DER at `der`, or null; bytes
// left over after the key fail it too.
inline RSA* decodeRsaPrivateKeyDer(const unsigned char* der, long length) {
    const unsigned char* cursor = der;
    RSA* rsa = d2i_RSAPrivateKey(nullptr, &cursor, length);
    if (rsa != nullptr && cursor != der + length) {
        RSA_free(rsa);
        return nullptr;
    }
    return rsa;
}
// The key as PKCS #1 DER in a new block of OpenSSL's (null on failure), and that block's length.
inline int encodeRsaPrivateKeyDer(const RSA* rsa, unsigned char** der) {
    *der = nullptr;
    return i2d_RSAPrivateKey(rsa, der);
}
// Whether the key is an ordinary two-prime one: version 0, and each of its eight numbers present
// and above zero.
inline bool isPlainTwoPrimeRsaKey(const RSA* rsa) {
    if (RSA_get_version(const_cast<RSA*>(rsa)) != RSA_ASN1_VERSION_DEFAULT ||
        RSA_get_multi_prime_extra_count(rsa) != 0) {
        return false;
    }
    const BIGNUM* numbers[8] = {};
    RSA_get0_key(rsa, &numbers[0], &numbers[1], &numbers[2]);
    RSA_get0_factors(rsa, &numbers[3], &numbers[4]);
    RSA_get0_crt_params(rsa, &numbers[5], &numbers[6], &numbers[7]);
    for (const BIGNUM* number : numbers) {
        if (number == nullptr || BN_is_zero(number) || BN_is_negative(number)) {
            return false;
        }
    }
    return true;
}
inline constexpr RsaPrimitive kRsaPublicEncrypt = RSA_public_encrypt;
inline constexpr RsaPrimitive kRsaPrivateDecrypt = RSA_private_decrypt;
inline constexpr RsaPrimitive kRsaPrivateEncrypt = RSA_private_encrypt;
inline constexpr RsaPrimitive kRsaPublicDecrypt = RSA_public_decrypt;
#pragma GCC diagnostic pop

// An RSA key, such as one that RsaManager::createRSA hands out.
using RsaKeyPtr = std::unique_ptr<RSA, ReleasedBy<freeRsaKey>>;
using EvpKeyPtr = std::unique_ptr<EVP_PKEY, ReleasedBy<EVP_PKEY_free>>;
// An OpenSSL BIO, or a chain of them, released whole.
using BioPtr = std::unique_ptr<BIO, ReleasedBy<BIO_free_all>>;
using Pkcs8InfoPtr = std::unique_ptr<PKCS8_PRIV_KEY_INFO, ReleasedBy<PKCS8_PRIV_KEY_INFO_free>>;
// The state of OpenSSL's base64 encoder or decoder, which share one type.
using Base64CtxPtr = std::unique_ptr<EVP_ENCODE_CTX, ReleasedBy<EVP_ENCODE_CTX_free>>;
using EncoderCtxPtr = std::unique_ptr<OSSL_ENCODER_CTX, ReleasedBy<OSSL_ENCODER_CTX_free>>;

struct OpenSslFreeDeleter {
    void operator()(void* block) const { OPENSSL_free(block); }
};

// A block that OpenSSL allocated for its caller, such as the bytes and the name of a PEM block.
template <typename T>
using OpenSslBlock = std::unique_ptr<T, OpenSslFreeDeleter>;

// Releases a block from OpenSSL's secure heap, as PEM_read_bio_ex hands them out with
// PEM_FLAG_SECURE, wiping its first `wipedLength` bytes first (a key's DER bytes).
struct SecureFree {
    size_t wipedLength = 0;
    void operator()(void* block) const {
        if (wipedLength != 0) {
            OPENSSL_secure_clear_free(block, wipedLength);
        } else {
            OPENSSL_secure_free(block);
        }
    }
};

template <typename T>
using SecureBlock = std::unique_ptr<T, SecureFree>;

}  // namespace adminkit_internal
