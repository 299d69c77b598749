#include "TestKeys.h"

#include <gtest/gtest.h>
#include <openssl/encoder.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <functional>
#include <memory>

#include "OpenSslHandles.h"

namespace {

std::string pemOf(const std::function<int(BIO*)>& write) {
    const adminkit_internal::BioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio || write(bio.get()) != 1) {
        ADD_FAILURE() << "cannot write a PEM text";
        return {};
    }
    char* text = nullptr;
    const long length = BIO_get_mem_data(bio.get(), &text);
    return std::string(text, static_cast<size_t>(length));
}

}  // namespace

KeyPair generateKeyPair(int bits) {
    const adminkit_internal::EvpKeyPtr key(
        EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(bits)));
    if (!key) {
        ADD_FAILURE() << "cannot generate a " << bits << "-bit RSA key";
        return {};
    }
    KeyPair pair;
    pair.publicKey = pemOf([&](BIO* bio) { return PEM_write_bio_PUBKEY(bio, key.get()); });
    pair.privateKey = pemOf([&](BIO* bio) {
        return PEM_write_bio_PrivateKey(bio, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
    });
    pair.rsaPrivateKey = pemOf([&](BIO* bio) {
        return PEM_write_bio_PrivateKey_traditional(bio, key.get(), nullptr, nullptr, 0, nullptr,
                                                    nullptr);
    });
    pair.rsaPublicKey = pemOf([&](BIO* bio) {
        const adminkit_internal::EncoderCtxPtr encoder(OSSL_ENCODER_CTX_new_for_pkey(
            key.get(), EVP_PKEY_PUBLIC_KEY, "PEM", "type-specific", nullptr));
        return encoder ? OSSL_ENCODER_to_bio(encoder.get(), bio) : 0;
    });
    return pair;
}
