// Calls one operation of each adminkit component through the installed headers and libraries,
// and exits with 0 only when every result is the expected one. Built with CONSUMER_WITH_VAULT
// against both components, otherwise against the component core alone.

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <string>

#include <adminkit/Base64.h>
#include <adminkit/JsonManager.h>
#include <adminkit/RsaManager.h>
#include <adminkit/UtilManager.h>
#ifdef CONSUMER_WITH_VAULT
#include <adminkit/CofrexManager.h>
#endif

namespace {

// Each check function drives one component with fixed input and passes a single verdict to
// check(), which prints it and counts a failure here. A failed check does not end the run, so
// main() goes through the remaining components before it turns the count into the exit status. The
// checks share no other state and could run in another order. checkRsa() first makes its own key
// pair with OpenSSL, so it needs no key files.
int failures = 0;

void check(bool ok, const std::string& what) {
    std::cout << (ok ? "ok   " : "FAIL ") << what << '\n';
    if (!ok) {
        ++failures;
    }
}

// The blocks that base64Encode() returns are released with std::free(), so a unique_ptr with its
// default delete would not match them.
struct FreeDeleter {
    void operator()(void* block) const { std::free(block); }
};
using Block = std::unique_ptr<char, FreeDeleter>;

struct BioDeleter {
    void operator()(BIO* bio) const { BIO_free_all(bio); }
};
struct KeyDeleter {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};

std::string bioText(BIO* bio) {
    char* data = nullptr;
    // The pointer received here leads into the BIO's own buffer, so the text is copied out while
    // the BIO still exists.
    const long size = BIO_get_mem_data(bio, &data);
    return size > 0 ? std::string(data, static_cast<size_t>(size)) : std::string();
}

// A fresh key pair as PEM texts: the public key as SubjectPublicKeyInfo, the private key in the
// traditional RSA form.
bool makeKeyPair(std::string& publicPem, std::string& privatePem) {
    std::unique_ptr<EVP_PKEY, KeyDeleter> key(EVP_RSA_gen(2048));
    std::unique_ptr<BIO, BioDeleter> pub(BIO_new(BIO_s_mem()));
    std::unique_ptr<BIO, BioDeleter> priv(BIO_new(BIO_s_mem()));
    // The null cipher and passphrase leave the private key unencrypted. Both output strings stay
    // untouched unless every step succeeds.
    if (!key || !pub || !priv || PEM_write_bio_PUBKEY(pub.get(), key.get()) != 1 ||
        PEM_write_bio_PrivateKey_traditional(priv.get(), key.get(), nullptr, nullptr, 0, nullptr,
                                             nullptr) != 1) {
        return false;
    }
    publicPem = bioText(pub.get());
    privatePem = bioText(priv.get());
    return true;
}

#ifdef CONSUMER_WITH_VAULT
// Stores a base64-encoded JSON document in the vault with the administration tool and reads it
// back down to one integer.
void checkCofrex() {
    // A missing variable counts as a failure rather than a skipped check.
    if (std::getenv("COFREX_STORE") == nullptr) {
        check(false, "CofrexManager (COFREX_STORE names no vault store)");
        return;
    }
    const std::string document = R"([{"value": 7}, {"VALUE": 42}])";
    Block encoded(const_cast<char*>(
        base64Encode(reinterpret_cast<const unsigned char*>(document.data()), document.size())));
    JsonManager json;
    CofrexManager vault(&json);
    const int status = vault.setProperty("consumer", "limits", encoded.get());
    int value = -1;
    int length = -1;
    vault.retrieveCofrexValue("consumer", "limits", value, length);
    // The expected length is that of the stored base64 text, not of the 29-character JSON inside
    // it. The value must come from the second entry, whose key differs in case from the first.
    check(status == 0 && value == 42 && length == static_cast<int>(std::strlen(encoded.get())),
          "CofrexManager::setProperty and retrieveCofrexValue");
}
#endif

void checkUtil() {
    UtilManager util;
    check(util.convertDateToQuarter("20220315") == 13, "UtilManager::convertDateToQuarter");
}

void checkJson() {
    JsonManager json;
    int value = -1;
    json.parseJsonDataValue(R"([{"n": 5}, {"N": "9"}, {"n": -4}])", "n", value);
    // The 9 stands in the middle entry, under an upper-case key and as a string, so taking simply
    // the first or last entry would fail.
    check(value == 9, "JsonManager::parseJsonDataValue");
}

void checkBase64() {
    const unsigned char data[] = {'M', 'a', 'n'};
    Block text(const_cast<char*>(base64Encode(data, sizeof data)));
    // The 24 bits of "Man" split into 19, 22, 5 and 46, which are T, W, F and u, without padding.
    // A null result fails before strcmp() could read it.
    check(text && std::strcmp(text.get(), "TWFu") == 0, "base64Encode");
}

void checkRsa() {
    std::string publicPem;
    std::string privatePem;
    if (!makeKeyPair(publicPem, privatePem)) {
        check(false, "RsaManager (no key pair could be made)");
        return;
    }
    RsaManager rsa;
    // sizeof counts the terminating zero, so 9 bytes are encrypted and compared.
    unsigned char message[] = "adminkit";
    // A 2048-bit key gives a ciphertext of 2048 / 8 = 256 bytes, so a larger key in makeKeyPair()
    // needs larger buffers and another expected length.
    unsigned char sealed[256];
    unsigned char opened[256];
    const int sealedLength =
        rsa.public_encrypt(message, static_cast<int>(sizeof message),
                           reinterpret_cast<unsigned char*>(publicPem.data()), sealed);
    const int openedLength = rsa.private_decrypt(
        sealed, sealedLength, reinterpret_cast<unsigned char*>(privatePem.data()), opened);
    check(sealedLength == 256 && openedLength == static_cast<int>(sizeof message) &&
              std::memcmp(opened, message, sizeof message) == 0,
          "RsaManager::public_encrypt and private_decrypt");
}

}  // namespace

int main() {
    checkUtil();
    checkJson();
    checkBase64();
    checkRsa();
#ifdef CONSUMER_WITH_VAULT
    checkCofrex();
#endif
    return failures == 0 ? EXIT_SUCCESS : EXIT_FAILURE;
}
