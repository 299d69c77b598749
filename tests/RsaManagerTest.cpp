#include "RsaManager.h"

#include <gtest/gtest.h>
#include <openssl/err.h>

#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "OpenSslHandles.h"
#include "TestKeys.h"
#include "TestSupport.h"

namespace {

using Bytes = std::vector<unsigned char>;

using Operation = int (RsaManager::*)(unsigned char*, int, unsigned char*, unsigned char*);

struct Outcome {
    int result;
    Bytes out;  // the `result` bytes written, when it is not -1
    std::string stderrText;
};

// A pseudo-random block that is the same on every run.
Bytes noise(size_t size, unsigned seed) {
    std::mt19937 generator(seed);
    Bytes bytes(size);
    for (unsigned char& byte : bytes) {
        byte = static_cast<unsigned char>(generator());
    }
    return bytes;
}

const std::string kNoStartLine =
    "Failed to create RSA With Error: error:0480006C:PEM routines::no start line\n";
const std::string kDecoderUnsupported =
    "Failed to create RSA With Error: error:1E08010C:DECODER routines::unsupported\n";

class RsaManagerTest : public ::testing::Test {
  protected:
    // Key generation is slow, so each size is generated on first use and kept for the suite.
    static const KeyPair& keys(int bits) {
        auto found = cache().find(bits);
        if (found == cache().end()) {
            found = cache().emplace(bits, generateKeyPair(bits)).first;
        }
        return found->second;
    }
    static void TearDownTestSuite() { cache().clear(); }

    // Runs `operation` with a copy of `key` and an output block of exactly `outSize` bytes, so
    // that a write past the modulus size would be caught by the address sanitizer.
    Outcome run(Operation operation, Bytes data, std::string key, size_t outSize = 512) {
        Bytes out(outSize);
        Outcome outcome{};
        outcome.stderrText = stderrOf([&] {
            outcome.result =
                (rsa.*operation)(data.data(), static_cast<int>(data.size()),
                                 reinterpret_cast<unsigned char*>(key.data()), out.data());
        });
        if (outcome.result > 0) {
            out.resize(static_cast<size_t>(outcome.result));
            outcome.out = out;
        }
        return outcome;
    }

    RsaManager rsa;

  private:
    static std::map<int, KeyPair>& cache() {
        static std::map<int, KeyPair> pairs;
        return pairs;
    }
};

TEST_F(RsaManagerTest, RoundTripsThroughEitherKeyForEveryDataLength) {
    for (const int bits : {2048, 4096}) {
        const KeyPair& pair = keys(bits);
        const size_t modulus = static_cast<size_t>(bits / 8);
        for (const std::string* privateKey : {&pair.privateKey, &pair.rsaPrivateKey}) {
            for (const size_t length : {size_t{0}, size_t{1}, size_t{100}, modulus - 11}) {
                SCOPED_TRACE(testing::Message() << bits << " bits, " << length << " bytes, "
                                                << privateKey->substr(0, 31));
                // Zero bytes inside the data must not cut it short.
                Bytes data = noise(length, static_cast<unsigned>(length));
                if (length > 1) {
                    data[1] = 0;
                }

                const Outcome sealed =
                    run(&RsaManager::public_encrypt, data, pair.publicKey, modulus);
                EXPECT_EQ(sealed.result, static_cast<int>(modulus));
                const Outcome opened =
                    run(&RsaManager::private_decrypt, sealed.out, *privateKey, modulus);
                EXPECT_EQ(opened.result, static_cast<int>(length));
                EXPECT_EQ(opened.out, data);

                const Outcome signedBlock =
                    run(&RsaManager::private_encrypt, data, *privateKey, modulus);
                EXPECT_EQ(signedBlock.result, static_cast<int>(modulus));
                const Outcome recovered =
                    run(&RsaManager::public_decrypt, signedBlock.out, pair.publicKey, modulus);
                EXPECT_EQ(recovered.result, static_cast<int>(length));
                EXPECT_EQ(recovered.out, data);

                EXPECT_EQ(sealed.stderrText + opened.stderrText + signedBlock.stderrText +
                              recovered.stderrText,
                          "");
            }
        }
    }
    EXPECT_EQ(ERR_peek_error(), 0UL);
}

TEST_F(RsaManagerTest, EncryptorsRejectDataBeyondModulusLessElevenSilently) {
    const KeyPair& pair = keys(2048);
    const Bytes tooLong(256 - 10, 'x');
    struct Case {
        const char* name;
        Operation operation;
        const std::string& key;
    } cases[] = {
        {"public_encrypt", &RsaManager::public_encrypt, pair.publicKey},
        {"private_encrypt", &RsaManager::private_encrypt, pair.privateKey},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Outcome outcome = run(c.operation, tooLong, c.key);
        EXPECT_EQ(outcome.result, -1);
        EXPECT_EQ(outcome.stderrText, "");
        // The failure's reason stays on the error queue for the caller to read.
        EXPECT_EQ(ERR_GET_REASON(ERR_peek_error()), RSA_R_DATA_TOO_LARGE_FOR_KEY_SIZE);
        ERR_clear_error();
    }
}

TEST_F(RsaManagerTest, KeyThatCannotBeParsedWritesOpenSslReason) {
    const KeyPair& pair = keys(2048);
    const std::string corruptBody = "-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n";
    struct Case {
        const char* name;
        Operation operation;
        std::string key;
        std::string message;
    } cases[] = {
        {"public_encrypt, private key", &RsaManager::public_encrypt, pair.privateKey, kNoStartLine},
        {"public_decrypt, RSA private key", &RsaManager::public_decrypt, pair.rsaPrivateKey,
         kNoStartLine},
        {"private_decrypt, public key", &RsaManager::private_decrypt, pair.publicKey,
         kDecoderUnsupported},
        {"private_encrypt, public key", &RsaManager::private_encrypt, pair.publicKey,
         kDecoderUnsupported},
        {"public_encrypt, RSA public key", &RsaManager::public_encrypt, pair.rsaPublicKey,
         kNoStartLine},
        {"public_encrypt, not PEM", &RsaManager::public_encrypt, "not a key", kNoStartLine},
        {"private_decrypt, not PEM", &RsaManager::private_decrypt, "not a key",
         kDecoderUnsupported},
        {"public_decrypt, empty", &RsaManager::public_decrypt, "", kNoStartLine},
        {"public_decrypt, corrupt body", &RsaManager::public_decrypt, corruptBody,
         "Failed to create RSA With Error: error:068000A8:asn1 encoding routines::wrong tag\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Outcome outcome = run(c.operation, Bytes(20, 'x'), c.key);
        EXPECT_EQ(outcome.result, -1);
        EXPECT_EQ(outcome.stderrText, c.message);
        EXPECT_EQ(ERR_peek_error(), 0UL) << "the failed parse left errors queued";
    }
}

TEST_F(RsaManagerTest, ReasonIsThatOfTheKeyNotOfEarlierFailures) {
    const KeyPair& pair = keys(2048);

    // A failing primitive leaves its reason queued...
    EXPECT_EQ(run(&RsaManager::public_encrypt, Bytes(300, 'x'), pair.publicKey).result, -1);
    ASSERT_NE(ERR_peek_error(), 0UL);
    // ...and a key that then fails reports its own reason, not the primitive's.
    EXPECT_EQ(run(&RsaManager::private_decrypt, Bytes(256, 'x'), "not a key").stderrText,
              kDecoderUnsupported);

    // A corrupt body raises several errors; none may stand in for the next key's reason.
    const std::string corruptBody = "-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n";
    run(&RsaManager::public_decrypt, Bytes(256, 'x'), corruptBody);
    EXPECT_EQ(run(&RsaManager::public_encrypt, Bytes(20, 'x'), "not a key").stderrText,
              kNoStartLine);
    ERR_clear_error();
}

// The errors on this thread's queue, earliest first, emptying it.
std::vector<std::string> takeQueuedErrors() {
    std::vector<std::string> texts;
    const char* data = nullptr;
    int flags = 0;
    while (const unsigned long error =
               ERR_get_error_all(nullptr, nullptr, nullptr, &data, &flags)) {
        char text[256];
        ERR_error_string_n(error, text, sizeof text);
        texts.push_back(std::string(text) +
                        ((flags & ERR_TXT_STRING) != 0 ? " " + std::string(data) : ""));
    }
    return texts;
}

TEST_F(RsaManagerTest, LeavesTheCallersQueuedErrorsAsTheyWere) {
    const KeyPair& pair = keys(2048);
    const std::string corruptBody = "-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n";
    struct Case {
        const char* name;
        Operation operation;
        std::string key;
        int result;
        std::string message;
    } cases[] = {
        {"key that parses", &RsaManager::public_encrypt, pair.publicKey, 256, ""},
        {"not a key", &RsaManager::public_encrypt, "not a key", -1, kNoStartLine},
        {"public key as private", &RsaManager::private_decrypt, pair.publicKey, -1,
         kDecoderUnsupported},
        // Several errors of the parse's own: one of them is the reason, never the caller's.
        {"corrupt body", &RsaManager::public_decrypt, corruptBody, -1,
         "Failed to create RSA With Error: error:0488000D:PEM routines::ASN1 lib\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ERR_raise_data(ERR_LIB_USER, 1, "first of the caller's");
        ERR_raise_data(ERR_LIB_USER, 2, "second of the caller's");
        const Outcome outcome = run(c.operation, Bytes(20, 'x'), c.key);
        EXPECT_EQ(outcome.result, c.result);
        EXPECT_EQ(outcome.stderrText, c.message);
        EXPECT_EQ(takeQueuedErrors(),
                  (std::vector<std::string>{
                      "error:40000001:lib(128)::reason(1) first of the caller's",
                      "error:40000002:lib(128)::reason(2) second of the caller's"}));
    }

    // A failing primitive still leaves its own reason behind the caller's.
    ERR_raise_data(ERR_LIB_USER, 1, "the caller's");
    EXPECT_EQ(run(&RsaManager::public_encrypt, Bytes(300, 'x'), pair.publicKey).result, -1);
    const std::vector<std::string> queued = takeQueuedErrors();
    ASSERT_EQ(queued.size(), 2u);
    EXPECT_EQ(queued[0], "error:40000001:lib(128)::reason(1) the caller's");
    EXPECT_NE(queued[1].find("data too large for key size"), std::string::npos) << queued[1];

    // A key that cannot even be read from memory leaves the caller's error too.
    ERR_raise_data(ERR_LIB_USER, 3, "the caller's");
    EXPECT_EQ(stderrOf([&] { EXPECT_EQ(rsa.createRSA(nullptr, 0), nullptr); }),
              "Failed to create key BIO");
    EXPECT_EQ(takeQueuedErrors(),
              (std::vector<std::string>{"error:40000003:lib(128)::reason(3) the caller's"}));
}

TEST_F(RsaManagerTest, CreateRsaHandsTheKeyToTheCaller) {
    const KeyPair& pair = keys(2048);
    struct Case {
        const char* name;
        std::string key;
        int isPublic;
    } cases[] = {
        {"public key", pair.publicKey, 1},
        {"public key, any non-zero flag", pair.publicKey, -7},
        {"PKCS #8 private key", pair.privateKey, 0},
        {"PKCS #1 private key", pair.rsaPrivateKey, 0},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        RSA* key = nullptr;
        EXPECT_EQ(stderrOf([&] {
                      key =
                          rsa.createRSA(reinterpret_cast<unsigned char*>(c.key.data()), c.isPublic);
                  }),
                  "");
        ASSERT_NE(key, nullptr);
        EXPECT_EQ(adminkit_internal::rsaKeyBytes(key), 256);
        adminkit_internal::freeRsaKey(key);
    }

    RSA* key = nullptr;
    EXPECT_EQ(stderrOf([&] { key = rsa.createRSA(nullptr, 1); }), "Failed to create key BIO");
    EXPECT_EQ(key, nullptr);
    EXPECT_EQ(ERR_peek_error(), 0UL);
}

TEST_F(RsaManagerTest, DecryptorsRejectForeignDataSilently) {
    const KeyPair& pair = keys(2048);
    const Bytes message(32, 'm');
    const Bytes sealed = run(&RsaManager::public_encrypt, message, pair.publicKey).out;
    const Bytes signedBlock = run(&RsaManager::private_encrypt, message, pair.privateKey).out;
    ASSERT_EQ(sealed.size(), 256U);
    ASSERT_EQ(signedBlock.size(), 256U);

    struct Case {
        const char* name;
        Operation operation;
        const std::string& key;
        Bytes data;
    } cases[] = {
        {"private_decrypt, signature block", &RsaManager::private_decrypt, pair.privateKey,
         signedBlock},
        {"public_decrypt, encrypted block", &RsaManager::public_decrypt, pair.publicKey, sealed},
        {"private_decrypt, noise", &RsaManager::private_decrypt, pair.privateKey, noise(256, 1)},
        {"public_decrypt, noise", &RsaManager::public_decrypt, pair.publicKey, noise(256, 2)},
        {"private_decrypt, short", &RsaManager::private_decrypt, pair.privateKey,
         Bytes(sealed.begin(), sealed.begin() + 10)},
        {"public_decrypt, one byte too long", &RsaManager::public_decrypt, pair.publicKey,
         Bytes(257, 1)},
        {"private_decrypt, above the modulus", &RsaManager::private_decrypt, pair.privateKey,
         Bytes(256, 0xff)},
        {"public_decrypt, empty", &RsaManager::public_decrypt, pair.publicKey, Bytes()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Outcome outcome = run(c.operation, c.data, c.key);
        EXPECT_EQ(outcome.result, -1);
        EXPECT_EQ(outcome.stderrText, "");
    }
}

TEST_F(RsaManagerTest, UnusableBuffersFailSilently) {
    const KeyPair& pair = keys(2048);
    Bytes data(16, 'd');
    Bytes out(256);
    std::string publicKey = pair.publicKey;
    std::string privateKey = pair.privateKey;
    unsigned char* pub = reinterpret_cast<unsigned char*>(publicKey.data());
    unsigned char* priv = reinterpret_cast<unsigned char*>(privateKey.data());
    struct Case {
        const char* name;
        Operation operation;
        unsigned char* key;
    } operations[] = {
        {"public_encrypt", &RsaManager::public_encrypt, pub},
        {"private_decrypt", &RsaManager::private_decrypt, priv},
        {"private_encrypt", &RsaManager::private_encrypt, priv},
        {"public_decrypt", &RsaManager::public_decrypt, pub},
    };
    for (const Case& c : operations) {
        SCOPED_TRACE(c.name);
        const std::string written = stderrOf([&] {
            EXPECT_EQ((rsa.*c.operation)(data.data(), -1, c.key, out.data()), -1);
            EXPECT_EQ((rsa.*c.operation)(data.data(), -100000, c.key, out.data()), -1);
            EXPECT_EQ((rsa.*c.operation)(nullptr, 16, c.key, out.data()), -1);
            EXPECT_EQ((rsa.*c.operation)(data.data(), 16, c.key, nullptr), -1);
        });
        EXPECT_EQ(written, "");
    }
    // No data at all is still a message of length zero.
    EXPECT_EQ(rsa.public_encrypt(nullptr, 0, pub, out.data()), 256);
}

TEST_F(RsaManagerTest, PaddingSettingReachesEveryOperation) {
    EXPECT_EQ(padding, RSA_PKCS1_PADDING);
    struct Restore {
        ~Restore() { padding = RSA_PKCS1_PADDING; }
    } restore;
    padding = RSA_NO_PADDING;

    // Without padding the data must be a whole block below the modulus.
    const KeyPair& pair = keys(2048);
    Bytes block = noise(256, 3);
    block[0] = 0;
    const Outcome sealed = run(&RsaManager::public_encrypt, block, pair.publicKey);
    EXPECT_EQ(run(&RsaManager::private_decrypt, sealed.out, pair.privateKey).out, block);
    const Outcome signedBlock = run(&RsaManager::private_encrypt, block, pair.privateKey);
    EXPECT_EQ(run(&RsaManager::public_decrypt, signedBlock.out, pair.publicKey).out, block);
    EXPECT_EQ(run(&RsaManager::public_encrypt, Bytes(245, 'x'), pair.publicKey).result, -1);
}

}  // namespace
