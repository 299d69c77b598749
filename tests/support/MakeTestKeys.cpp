// Makes the RSA key pairs of the test run, once for all the tests (the CTest fixture
// RsaTestKeys): for each size given, rsa-BITS-FORM.pem in DIR for each form that TestKeys.h
// names. Each file is written beside its place and renamed into it, so that a test never reads
// half of one.
// Usage: adminkit_make_test_keys DIR BITS...

#include <sys/stat.h>

#include <openssl/encoder.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>

#include "OpenSslHandles.h"
#include "TestKeys.h"

namespace {

// The PEM text that `write` puts into a memory buffer, or the empty text when it fails.
std::string pemOf(const std::function<int(BIO*)>& write) {
    const adminkit_internal::BioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio || write(bio.get()) != 1) {
        return {};
    }
    char* text = nullptr;
    const long length = BIO_get_mem_data(bio.get(), &text);
    return length > 0 ? std::string(text, static_cast<size_t>(length)) : std::string();
}

bool writeFile(const std::string& path, const std::string& text) {
    const std::string staged = path + ".new";
    {
        std::ofstream out(staged, std::ios::binary | std::ios::trunc);
        if (!(out << text) || !out.flush()) {
            return false;
        }
    }
    return std::rename(staged.c_str(), path.c_str()) == 0;
}

bool makeKeys(const std::string& dir, int bits) {
    const adminkit_internal::EvpKeyPtr key(
        EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(bits)));
    if (!key) {
        return false;
    }
    const struct {
        const char* form;
        std::string text;
    } forms[] = {
        {kTestKeyPublic, pemOf([&](BIO* bio) { return PEM_write_bio_PUBKEY(bio, key.get()); })},
        {kTestKeyPrivate, pemOf([&](BIO* bio) {
             return PEM_write_bio_PrivateKey(bio, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
         })},
        {kTestKeyRsaPrivate, pemOf([&](BIO* bio) {
             return PEM_write_bio_PrivateKey_traditional(bio, key.get(), nullptr, nullptr, 0,
                                                         nullptr, nullptr);
         })},
        {kTestKeyRsaPublic, pemOf([&](BIO* bio) {
             const adminkit_internal::EncoderCtxPtr encoder(OSSL_ENCODER_CTX_new_for_pkey(
                 key.get(), EVP_PKEY_PUBLIC_KEY, "PEM", "type-specific", nullptr));
             return encoder ? OSSL_ENCODER_to_bio(encoder.get(), bio) : 0;
         })},
    };
    for (const auto& form : forms) {
        if (form.text.empty() || !writeFile(testKeyPath(dir, bits, form.form), form.text)) {
            return false;
        }
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s DIR BITS...\n", argv[0]);
        return 2;
    }
    const std::string dir = argv[1];
    if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
        std::perror(dir.c_str());
        return 1;
    }
    for (int i = 2; i < argc; ++i) {
        const int bits = std::atoi(argv[i]);
        if (bits <= 0 || !makeKeys(dir, bits)) {
            std::fprintf(stderr, "%s: cannot make the %s-bit test keys in %s\n", argv[0], argv[i],
                         dir.c_str());
            return 1;
        }
        std::printf("%d-bit test keys in %s\n", bits, dir.c_str());
    }
    return 0;
}
