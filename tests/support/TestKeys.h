#pragma once

#include <string>

// The PEM texts of one key pair.
struct KeyPair {
    std::string publicKey;      // SubjectPublicKeyInfo, "BEGIN PUBLIC KEY"
    std::string privateKey;     // PKCS #8, "BEGIN PRIVATE KEY"
    std::string rsaPrivateKey;  // PKCS #1, "BEGIN RSA PRIVATE KEY"
    std::string rsaPublicKey;   // PKCS #1, "BEGIN RSA PUBLIC KEY": not a form the library reads
};

// The test run's RSA key pair of `bits` bits (1024, 2048 or 4096). Generating keys is slow, so
// the CTest fixture RsaTestKeys (adminkit_make_test_keys) makes each size once per run, in the
// build tree, and the tests read them; fails the current test when they are not there (run the
// test through ctest, which runs the fixture first).
const KeyPair& testKeyPair(int bits);

// Where the fixture writes the key of `bits` bits in the form `form`, one of these.
constexpr const char* kTestKeyPublic = "public";
constexpr const char* kTestKeyPrivate = "private";
constexpr const char* kTestKeyRsaPrivate = "rsa-private";
constexpr const char* kTestKeyRsaPublic = "rsa-public";
inline std::string testKeyPath(const std::string& dir, int bits, const char* form) {
    return dir + "/rsa-" + std::to_string(bits) + "-" + form + ".pem";
}
