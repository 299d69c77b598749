#pragma once

#include <openssl/rsa.h>

// The RSA padding that all four operations pass to OpenSSL; initially 1 (PKCS #1 v1.5).
extern int padding;

// The four RSA primitives on keys given as NUL-terminated PEM text. Each call parses its key
// afresh and releases it before returning. `out` must hold at least the key's modulus size in
// bytes (256 for a 2048-bit key); it is not terminated. The class holds no state.
class RsaManager {
public:
    // Parses `key` as a PEM public key (SubjectPublicKeyInfo) when `isPublic` is non-zero, or as
    // a PEM RSA private key otherwise. Returns the key, which the caller releases with RSA_free(),
    // or null after writing "Failed to create key BIO" or
    // "Failed to create RSA With Error: <OpenSSL's reason>\n" to standard error.
    RSA* createRSA(unsigned char* key, int isPublic);

    // Each returns the number of bytes written to `out`, or -1. Only a key that cannot be parsed
    // writes a message (see createRSA); a failing RSA operation returns -1 silently.
    int public_encrypt(unsigned char* data, int dataLength, unsigned char* key, unsigned char* out);
    int private_decrypt(unsigned char* data, int dataLength, unsigned char* key, unsigned char* out);
    int private_encrypt(unsigned char* data, int dataLength, unsigned char* key, unsigned char* out);
    int public_decrypt(unsigned char* data, int dataLength, unsigned char* key, unsigned char* out);
};
