#pragma once

#include <openssl/rsa.h>

#include "AdminkitExport.h"

/// \file
/// The RSA primitives on PEM keys, and the padding they use.

/// The RSA padding that all four operations pass to OpenSSL; initially 1 (PKCS #1 v1.5).
extern ADMINKIT_API int padding;

/// The four RSA primitives on keys given as NUL-terminated PEM text. Each call parses its key
/// afresh and releases it before returning. `out` must hold at least the key's modulus size in
/// bytes (256 for a 2048-bit key); it is not terminated. The class holds no state.
class ADMINKIT_API RsaManager {
  public:
    /// Parses `key` as a PEM public key (SubjectPublicKeyInfo, "BEGIN PUBLIC KEY") when `isPublic`
    /// is non-zero, or as an unencrypted PEM RSA private key ("BEGIN PRIVATE KEY" or
    /// "BEGIN RSA PRIVATE KEY") otherwise. Returns the key, which the caller releases with
    /// RSA_free(), or null after writing "Failed to create key BIO" (no line feed; a null `key`)
    /// or "Failed to create RSA With Error: <OpenSSL's error text>\n" to standard error.
    /// A private key text gives what PEM_read_bio_RSAPrivateKey gives for it, the same key or
    /// none with the same text, though the plain forms are read without OpenSSL's generic
    /// decoders: one such block with nothing before its "-----BEGIN" line but lines of blanks,
    /// and nothing after it but white space.
    /// Errors that the caller has already queued on the thread's OpenSSL error queue stay as they
    /// were. The text is that of the first error this key raised (of its last one when the caller
    /// had errors queued, which hide the first), never that of an older error, and the key's own
    /// errors are taken off the queue again.
    RSA* createRSA(unsigned char* key, int isPublic);

    /// \name The four primitives
    ///@{

    /// With a public key: public_encrypt, public_decrypt; with a private key: private_decrypt,
    /// private_encrypt (a raw PKCS #1 signature block). Each returns the number of bytes written
    /// to `out`, or -1. With PKCS #1 v1.5 padding the encryptors take at most the modulus size
    /// less 11 bytes and always write the modulus size. Only a key that cannot be parsed writes a
    /// message (see createRSA); a failing RSA operation returns -1 silently and leaves OpenSSL's
    /// reasons on the error queue. A negative `dataLength`, a null `out`, or a null `data` with a
    /// non-zero length also fail silently, before OpenSSL sees them.
    int public_encrypt(unsigned char* data, int dataLength, unsigned char* key, unsigned char* out);
    int private_decrypt(unsigned char* data, int dataLength, unsigned char* key,
                        unsigned char* out);
    int private_encrypt(unsigned char* data, int dataLength, unsigned char* key,
                        unsigned char* out);
    int public_decrypt(unsigned char* data, int dataLength, unsigned char* key, unsigned char* out);
    ///@}
};
