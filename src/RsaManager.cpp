#include "RsaManager.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "OpenSslHandles.h"

int padding = 1;

namespace {

using adminkit_internal::BioPtr;
using adminkit_internal::decodeRsaPrivateKeyDer;
using adminkit_internal::isPlainTwoPrimeRsaKey;
using adminkit_internal::kRsaPrivateDecrypt;
using adminkit_internal::kRsaPrivateEncrypt;
using adminkit_internal::kRsaPublicDecrypt;
using adminkit_internal::kRsaPublicEncrypt;
using adminkit_internal::Pkcs8InfoPtr;
using adminkit_internal::readRsaPrivateKey;
using adminkit_internal::readRsaPublicKey;
using adminkit_internal::RsaKeyPtr;
using adminkit_internal::RsaPrimitive;
using adminkit_internal::SecureBlock;
using adminkit_internal::SecureFree;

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

bool isWhiteSpace(char byte) {
    return byte == ' ' || byte == '\t' || byte == '\r' || byte == '\n';
}

bool isBlank(char byte) {
    return byte == ' ' || byte == '\t' || byte == '\r';
}

// Where `text` starts with "-----BEGIN " at the start of a line, after lines of blanks only; null
// when anything else comes first. OpenSSL's PEM reader passes over every line that does not start
// with the marker, but a line that holds more than blanks is left to the generic reader, and a
// marker with anything before it on its line is no marker to either.
const char* plainBeginLine(const char* text) {
    for (const char* line = text;;) {
        if (std::strncmp(line, "-----BEGIN ", 11) == 0) {
            return line;
        }
        const char* end = line;
        while (isBlank(*end)) {
            ++end;
        }
        if (*end != '\n') {
            return nullptr;
        }
        line = end + 1;
    }
}

// The RSA key inside an unencrypted PKCS #8 PrivateKeyInfo of exactly `length` bytes, when its
// algorithm is plain rsaEncryption and it carries no attributes; otherwise null.
RSA* decodePrivateKeyInfo(const unsigned char* der, long length) {
    const unsigned char* cursor = der;
    const Pkcs8InfoPtr info(d2i_PKCS8_PRIV_KEY_INFO(nullptr, &cursor, length));
    if (!info || cursor != der + length) {
        return nullptr;
    }
    const ASN1_OBJECT* algorithm = nullptr;
    const unsigned char* key = nullptr;
    int keyLength = 0;
    const X509_ALGOR* identifier = nullptr;
    if (PKCS8_pkey_get0(&algorithm, &key, &keyLength, &identifier, info.get()) != 1 ||
        OBJ_obj2nid(algorithm) != NID_rsaEncryption) {
        return nullptr;
    }
    int parameterType = V_ASN1_UNDEF;
    const void* parameter = nullptr;
    X509_ALGOR_get0(nullptr, &parameterType, &parameter, identifier);
    const STACK_OF(X509_ATTRIBUTE)* attributes = PKCS8_pkey_get0_attrs(info.get());
    if ((parameterType != V_ASN1_NULL && parameterType != V_ASN1_UNDEF) ||
        (attributes != nullptr && sk_X509_ATTRIBUTE_num(attributes) > 0)) {
        return nullptr;
    }
    return decodeRsaPrivateKeyDer(key, keyLength);
}

// The private key of `text` read the quick way: the bytes of its PEM block decoded from DER
// directly. That gives the key that PEM_read_bio_RSAPrivateKey gives, without the set-up of
// OpenSSL's generic decoders, which is most of that call's time (`make bench` row "createRSA
// private 2048 generic read"). Only the plain forms are taken:
// one block labelled "RSA PRIVATE KEY" (PKCS #1) or "PRIVATE KEY" (PKCS #8 of rsaEncryption)
// without headers, so without encryption, nothing but lines of blanks before it and white space
// after it, and an ordinary two-prime key.
// Anything else gives null and is left to the generic reader with its own messages and
// pass-phrase handling; nothing here asks for a pass phrase.
RSA* decodePlainPrivateKey(const char* text) {
    text = plainBeginLine(text);
    if (text == nullptr) {
        return nullptr;
    }
    const BioPtr bio(BIO_new_mem_buf(text, -1));
    if (!bio) {
        return nullptr;
    }
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* der = nullptr;
    long length = 0;
    if (PEM_read_bio_ex(bio.get(), &name, &header, &der, &length,
                        PEM_FLAG_SECURE | PEM_FLAG_EAY_COMPATIBLE) != 1) {
        return nullptr;
    }
    const SecureBlock<char> ownedName(name);
    const SecureBlock<char> ownedHeader(header);
    const SecureBlock<unsigned char> ownedDer(der, SecureFree{static_cast<size_t>(length)});

    char* rest = nullptr;
    const long restLength = BIO_get_mem_data(bio.get(), &rest);
    for (long i = 0; i < restLength; ++i) {
        if (!isWhiteSpace(rest[i])) {
            return nullptr;
        }
    }
    if (header == nullptr || header[0] != '\0') {
        return nullptr;
    }

    RSA* rsa = nullptr;
    if (std::strcmp(name, PEM_STRING_RSA) == 0) {
        rsa = decodeRsaPrivateKeyDer(der, length);
    } else if (std::strcmp(name, PEM_STRING_PKCS8INF) == 0) {
        rsa = decodePrivateKeyInfo(der, length);
    }
    if (rsa != nullptr && !isPlainTwoPrimeRsaKey(rsa)) {
        adminkit_internal::freeRsaKey(rsa);
        return nullptr;
    }
    return rsa;
}

// decodePlainPrivateKey() leaving the thread's error queue exactly as it found it, whatever it
// queued on the way.
RSA* readPlainPrivateKey(const unsigned char* key) {
    if (key == nullptr) {
        return nullptr;
    }
    ERR_set_mark();
    RSA* rsa = decodePlainPrivateKey(reinterpret_cast<const char*>(key));
    ERR_pop_to_mark();
    return rsa;
}

// The identity of one queued error, as far as OpenSSL shows it: enough to tell whether the
// queue's last error is still the one it was.
struct QueuedError {
    unsigned long code = 0;
    const char* file = nullptr;
    int line = 0;
    const char* function = nullptr;
    const char* data = nullptr;
    int flags = 0;

    static QueuedError last() {
        QueuedError error;
        error.code = ERR_peek_last_error_all(&error.file, &error.line, &error.function, &error.data,
                                             &error.flags);
        return error;
    }
    bool operator==(const QueuedError& other) const {
        return code == other.code && file == other.file && line == other.line &&
               function == other.function && data == other.data && flags == other.flags;
    }
};

// OpenSSL's text for why a key failed to parse, taken from the errors the parse queued after
// `callerLast`, the last error queued before it (code 0 when there was none).
std::string reasonOfFailure(const QueuedError& callerLast) {
    unsigned long error = 0;
    if (callerLast.code == 0) {
        // The earliest error names the cause; the ones after it only trace how it came up.
        error = ERR_peek_error();
    } else if (!(QueuedError::last() == callerLast)) {
        // Behind the caller's errors the earliest of the parse's own cannot be reached without
        // taking the caller's off the queue, so the latest, still the parse's own, stands in.
        error = ERR_peek_last_error();
    }
    char reason[256];
    ERR_error_string_n(error, reason, sizeof reason);
    return reason;
}

}  // namespace

RSA* RsaManager::createRSA(unsigned char* key, int isPublic) {
    // Plain private keys take the shortcut; anything it does not take goes to the generic
    // reader below, whose messages, reasons and pass-phrase prompt stay as they were.
    if (isPublic == 0) {
        if (RSA* rsa = readPlainPrivateKey(key)) {
            return rsa;
        }
    }

    // Whatever the caller has queued on this thread's error queue stays there: the mark sits on
    // the caller's last error, and popping back to it removes only what this call added. With
    // nothing queued there is nothing to mark, and the pop empties the queue of this call's
    // errors alone.
    const QueuedError callerLast = QueuedError::last();
    ERR_set_mark();

    // A length of -1 makes the source end at the terminating zero byte, without a copy; a null
    // key fails here.
    const adminkit_internal::BioPtr bio(BIO_new_mem_buf(key, -1));
    if (!bio) {
        std::fputs("Failed to create key BIO", stderr);
        ERR_pop_to_mark();
        return nullptr;
    }

    RSA* rsa = isPublic != 0 ? readRsaPublicKey(bio.get()) : readRsaPrivateKey(bio.get());
    if (rsa == nullptr) {
        std::fprintf(stderr, "Failed to create RSA With Error: %s\n",
                     reasonOfFailure(callerLast).c_str());
    }
    // Nothing of this call stays queued, to be mistaken later for the reason of another.
    ERR_pop_to_mark();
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
