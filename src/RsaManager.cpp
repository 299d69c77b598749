#include "RsaManager.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>

#include <cstdio>
#include <memory>
#include <string>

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
