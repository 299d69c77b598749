/*
 * Exercises RSA key reading and the four encrypt and decrypt operations on key pairs made for the
 * tests, comparing results, output bytes, standard error text and OpenSSL's error queue. The
 * operation tests go through a fixture that copies key and data, calls the operation and captures
 * what it prints. The later tests treat OpenSSL's generic PEM reader as the reference: a text is
 * read both ways, and the resulting key, as DER, and the message must agree. The texts come from
 * hand-built DER, a list of odd forms and a seeded generator. The error queue belongs to the
 * thread and outlives a single call, so the tests that look at it empty it before the next case.
 */
#include "RsaManager.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/asn1.h>
#include <openssl/decoder.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "OpenSslHandles.h"
#include "TestKeys.h"
#include "TestSupport.h"

// Counts the set-ups of OpenSSL's generic decoders, which every PEM key read through
// PEM_read_bio_RSAPrivateKey begins with, so that a test can tell which reader createRSA used. A
// definition in the executable comes before libcrypto's own; this one hands the call on to it.
namespace {
// Grows with every decoder set-up in the process, whichever test causes it, so a test has to zero
// it just before the read that it wants to judge.
int decoderSetUps = 0;
}  // namespace

extern "C" OSSL_DECODER_CTX* OSSL_DECODER_CTX_new_for_pkey(EVP_PKEY** key, const char* inputType,
                                                           const char* inputStructure,
                                                           const char* keyType, int selection,
                                                           OSSL_LIB_CTX* context,
                                                           const char* properties) {
    using SetUp = OSSL_DECODER_CTX* (*)(EVP_PKEY**, const char*, const char*, const char*, int,
                                        OSSL_LIB_CTX*, const char*);
    // RTLD_NEXT finds the next definition after the executable's in the search order, which is
    // libcrypto's. Calling the function by its plain name here would come back to this definition
    // and recurse without end. The lookup is done once, on the first call.
    static const auto next =
        reinterpret_cast<SetUp>(dlsym(RTLD_NEXT, "OSSL_DECODER_CTX_new_for_pkey"));
    ++decoderSetUps;
    return next(key, inputType, inputStructure, keyType, selection, context, properties);
}

namespace {

using Bytes = std::vector<unsigned char>;

using Operation = int (RsaManager::*)(unsigned char*, int, unsigned char*, unsigned char*);

// When `result` is 0 or -1, `out` stays empty, so a test that cares about the difference must look
// at `result` as well.
struct Outcome {
    int result;
    Bytes out;  // the `result` bytes written, when it is not -1
    std::string stderrText;
};

// A pseudo-random block that is the same on every run.
Bytes noise(size_t size, unsigned seed) {
    // The generator's sequence for a given seed is fixed by the C++ standard, and the cast below
    // keeps the low eight bits of each number.
    std::mt19937 generator(seed);
    Bytes bytes(size);
    for (unsigned char& byte : bytes) {
        byte = static_cast<unsigned char>(generator());
    }
    return bytes;
}

// These texts are compared whole, including OpenSSL's own wording, its error code and the closing
// line feed, so a change in any of them fails the tests that use them.
const std::string kNoStartLine =
    "Failed to create RSA With Error: error:0480006C:PEM routines::no start line\n";
const std::string kDecoderUnsupported =
    "Failed to create RSA With Error: error:1E08010C:DECODER routines::unsupported\n";

class RsaManagerTest : public ::testing::Test {
  protected:
    // Hands out a reference, which the tests and PemVariants hold on to instead of copying the
    // pair, so the pair must live at least as long as they do.
    static const KeyPair& keys(int bits) { return testKeyPair(bits); }

    // Runs `operation` with a copy of `key` and an output block of exactly `outSize` bytes, so
    // that a write past the modulus size would be caught by the address sanitizer.
    Outcome run(Operation operation, Bytes data, std::string key, size_t outSize = 512) {
        // `data` and `key` are taken by value because the operations want pointers to non-const
        // bytes. The key goes in without a length, so its end is the terminating zero that
        // std::string keeps after its text.
        Bytes out(outSize);
        Outcome outcome{};
        outcome.stderrText = stderrOf([&] {
            outcome.result =
                (rsa.*operation)(data.data(), static_cast<int>(data.size()),
                                 reinterpret_cast<unsigned char*>(key.data()), out.data());
        });
        // A result of 0 leaves `out` empty, which is what a decrypted message of no bytes must
        // equal. A positive result trims the block: with the default 512 bytes and a 2048-bit key,
        // an encryption returns 256 and the last 256 bytes are dropped.
        if (outcome.result > 0) {
            out.resize(static_cast<size_t>(outcome.result));
            outcome.out = out;
        }
        return outcome;
    }

    RsaManager rsa;
};

// A public key whose PEM armour is right and whose body is not a key: its parse raises several
// errors.
const std::string kCorruptPublicKey =
    "-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n";

// PKCS #1 v1.5 padding takes at least 11 bytes of the block, so the longest message is 245 bytes
// for 2048 bits (256 - 11) and 501 for 4096 (512 - 11). The lengths cover that limit, the empty
// message and two in between, with the private key in both of its PEM forms.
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
                // Index 1 exists only from two bytes on; the messages of length 0 and 1 stay as
                // generated.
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

                // Joining the four texts checks in one comparison that none of the four calls
                // wrote anything.
                EXPECT_EQ(sealed.stderrText + opened.stderrText + signedBlock.stderrText +
                              recovered.stderrText,
                          "");
            }
        }
    }
    // The queue is looked at once, after all the rounds: an error left behind by any of the calls
    // would still be there.
    EXPECT_EQ(ERR_peek_error(), 0UL);
}

TEST_F(RsaManagerTest, EncryptorsRejectDataBeyondModulusLessElevenSilently) {
    const KeyPair& pair = keys(2048);
    // 246 bytes, one more than the 245 that fit into a 256-byte block beside the padding.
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
        // ERR_peek_error gives the earliest error, so without this the second case would be judged
        // by the error of the first.
        ERR_clear_error();
    }
}

TEST_F(RsaManagerTest, KeyThatCannotBeParsedWritesOpenSslReason) {
    const KeyPair& pair = keys(2048);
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
        {"public_decrypt, corrupt body", &RsaManager::public_decrypt, kCorruptPublicKey,
         "Failed to create RSA With Error: error:068000A8:asn1 encoding routines::wrong tag\n"},
    };
    // Twenty bytes are well within what a 2048-bit key can encrypt, so for the encryptors the
    // length cannot be the cause of the -1. The exact message then shows that it was the key that
    // was refused.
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
    // Without an error already queued the next check would prove nothing, so the test stops here
    // if the primitive left none.
    ASSERT_NE(ERR_peek_error(), 0UL);
    // ...and a key that then fails reports its own reason, not the primitive's.
    EXPECT_EQ(run(&RsaManager::private_decrypt, Bytes(256, 'x'), "not a key").stderrText,
              kDecoderUnsupported);

    // A corrupt body raises several errors; none may stand in for the next key's reason.
    run(&RsaManager::public_decrypt, Bytes(256, 'x'), kCorruptPublicKey);
    // The error of the 300-byte encryption is still queued at this point, since failed key parses
    // take away only their own. The reason reported must therefore be picked from behind it, and
    // the queue has to be emptied at the end for the tests that follow.
    EXPECT_EQ(run(&RsaManager::public_encrypt, Bytes(20, 'x'), "not a key").stderrText,
              kNoStartLine);
    ERR_clear_error();
}

// The errors on this thread's queue, earliest first, emptying it.
std::vector<std::string> takeQueuedErrors() {
    // ERR_get_error_all removes the earliest error and returns 0 once the queue is empty, which
    // ends the loop. Reading the queue this way also resets it for the next case, so callers need
    // no ERR_clear_error afterwards.
    std::vector<std::string> texts;
    const char* data = nullptr;
    int flags = 0;
    while (const unsigned long error =
               ERR_get_error_all(nullptr, nullptr, nullptr, &data, &flags)) {
        char text[256];
        ERR_error_string_n(error, text, sizeof text);
        // `data` is text only when the ERR_TXT_STRING flag is set. It points into the queue's own
        // storage, so it is copied at once, before a later error can overwrite it.
        texts.push_back(std::string(text) +
                        ((flags & ERR_TXT_STRING) != 0 ? " " + std::string(data) : ""));
    }
    return texts;
}

TEST_F(RsaManagerTest, LeavesTheCallersQueuedErrorsAsTheyWere) {
    const KeyPair& pair = keys(2048);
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
        {"corrupt body", &RsaManager::public_decrypt, kCorruptPublicKey, -1,
         "Failed to create RSA With Error: error:0488000D:PEM routines::ASN1 lib\n"},
    };
    // The corrupt body is expected to give another reason here than in
    // KeyThatCannotBeParsedWritesOpenSslReason: "ASN1 lib" when the caller has errors queued,
    // "wrong tag" when the queue starts empty. Both come from the same parse, and the two
    // expectations have to be kept apart.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // ERR_LIB_USER is 128 and the library number sits above the low 23 bits of the code, so
        // reason 1 becomes 0x40000001, as in the expected text. OpenSSL has no names registered
        // for it and prints lib(128) and reason(1) instead. Two errors are raised so that their
        // order is checked too.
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
    // The indexing below needs both entries, hence an assertion that ends the test rather than an
    // expectation.
    ASSERT_EQ(queued.size(), 2u);
    EXPECT_EQ(queued[0], "error:40000001:lib(128)::reason(1) the caller's");
    EXPECT_NE(queued[1].find("data too large for key size"), std::string::npos) << queued[1];

    // A key that cannot even be read from memory leaves the caller's error too.
    ERR_raise_data(ERR_LIB_USER, 3, "the caller's");
    // This message ends without a line feed, unlike those for a key that cannot be parsed, and the
    // comparison is exact.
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
    // The cases are not const because createRSA takes a pointer to non-const bytes.
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        RSA* key = nullptr;
        EXPECT_EQ(stderrOf([&] {
                      key =
                          rsa.createRSA(reinterpret_cast<unsigned char*>(c.key.data()), c.isPublic);
                  }),
                  "");
        ASSERT_NE(key, nullptr);
        // 2048 bits make 256 bytes. Asking the key for its size also shows that it is usable after
        // createRSA has returned; the caller then has to free it.
        EXPECT_EQ(adminkit_internal::rsaKeyBytes(key), 256);
        adminkit_internal::freeRsaKey(key);
    }

    // The null key is tried here with the public flag; LeavesTheCallersQueuedErrorsAsTheyWere does
    // the same with the private one.
    RSA* key = nullptr;
    EXPECT_EQ(stderrOf([&] { key = rsa.createRSA(nullptr, 1); }), "Failed to create key BIO");
    EXPECT_EQ(key, nullptr);
    EXPECT_EQ(ERR_peek_error(), 0UL);
}

// A PKCS #1 v1.5 block for encryption is marked as type 2 and one for signing as type 1, so each
// decryptor is handed a well-formed block of the kind meant for the other. The remaining inputs
// are noise or have a length or value that does not fit the 256-byte modulus.
TEST_F(RsaManagerTest, DecryptorsRejectForeignDataSilently) {
    const KeyPair& pair = keys(2048);
    const Bytes message(32, 'm');
    const Bytes sealed = run(&RsaManager::public_encrypt, message, pair.publicKey).out;
    const Bytes signedBlock = run(&RsaManager::private_encrypt, message, pair.privateKey).out;
    // The table below takes the first ten bytes of `sealed`, which must not be tried on an empty
    // block, so a failed preparation ends the test here.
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
    // The cases hold bare pointers into `publicKey` and `privateKey`, so these two strings must
    // neither change nor go away before the loop is done.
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
            // Four bad calls for each operation: two negative lengths, null data with a length of
            // 16, and a null output. Key and remaining arguments are good each time, so only the
            // one bad argument can cause the -1.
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
    // `padding` is a variable shared by the whole process, and the other tests rely on the value
    // checked here.
    EXPECT_EQ(padding, RSA_PKCS1_PADDING);
    struct Restore {
        // The destructor puts the value back however the test body is left, so an assertion added
        // later that returns early would not change the padding for other tests.
        ~Restore() { padding = RSA_PKCS1_PADDING; }
    } restore;
    padding = RSA_NO_PADDING;

    // Without padding the data must be a whole block below the modulus.
    const KeyPair& pair = keys(2048);
    Bytes block = noise(256, 3);
    // The top byte of a 2048-bit modulus is at least 0x80, so a block whose first byte is 0 is a
    // smaller number. With a random first byte the value could exceed the modulus and be refused.
    block[0] = 0;
    const Outcome sealed = run(&RsaManager::public_encrypt, block, pair.publicKey);
    EXPECT_EQ(run(&RsaManager::private_decrypt, sealed.out, pair.privateKey).out, block);
    const Outcome signedBlock = run(&RsaManager::private_encrypt, block, pair.privateKey);
    EXPECT_EQ(run(&RsaManager::public_decrypt, signedBlock.out, pair.publicKey).out, block);
    // 245 bytes would be accepted with PKCS #1 padding, but without padding only a full 256 bytes
    // will do. The -1 shows that the encryptor really followed the changed setting.
    EXPECT_EQ(run(&RsaManager::public_encrypt, Bytes(245, 'x'), pair.publicKey).result, -1);
}

// What reading a private key gave: the key as PKCS #1 DER (empty when there was none) and what
// was written to standard error meanwhile.
struct ReadKey {
    std::string der;
    std::string stderrText;

    // The DER holds all the numbers of the private key, so two keys that share a modulus but
    // differ in another number count as different.
    bool operator==(const ReadKey& other) const {
        return der == other.der && stderrText == other.stderrText;
    }
};

// Used by the test library to print a mismatch. Only the size of a key is shown, so two different
// keys of the same length look alike in the failure text.
std::ostream& operator<<(std::ostream& out, const ReadKey& read) {
    return out << (read.der.empty() ? "no key"
                                    : "a key of " + std::to_string(read.der.size()) + " DER bytes")
               << ", standard error \"" << read.stderrText << "\"";
}

// An empty result stands for "no key" in ReadKey, and a key that could not be encoded would give
// the same. The buffer comes from OpenSSL and goes back to it; freeing null is allowed there. The
// key itself stays with the caller.
std::string derOf(const RSA* rsa) {
    unsigned char* der = nullptr;
    const int length = adminkit_internal::encodeRsaPrivateKeyDer(rsa, &der);
    std::string text = length > 0 ? std::string(reinterpret_cast<char*>(der), length) : "";
    OPENSSL_free(der);
    return text;
}

// The private key read as createRSA read every one before it had its shortcut: OpenSSL's
// generic PEM reader, and on failure the message with the earliest queued reason.
ReadKey readTheGenericWay(std::string key) {
    // ERR_peek_error below reports the earliest error, so one left over from before would be taken
    // for the reason of this read.
    ERR_clear_error();
    ReadKey read;
    RSA* rsa = nullptr;
    read.stderrText = stderrOf([&] {
        // A length of -1 makes OpenSSL measure the text up to its first zero byte, so a text with
        // a zero in the middle would be read only up to there.
        const adminkit_internal::BioPtr bio(BIO_new_mem_buf(key.data(), -1));
        rsa = adminkit_internal::readRsaPrivateKey(bio.get());
        if (rsa == nullptr) {
            char reason[256];
            ERR_error_string_n(ERR_peek_error(), reason, sizeof reason);
            std::fprintf(stderr, "Failed to create RSA With Error: %s\n", reason);
        }
    });
    if (rsa != nullptr) {
        read.der = derOf(rsa);
        adminkit_internal::freeRsaKey(rsa);
    }
    ERR_clear_error();
    return read;
}

// Unlike readTheGenericWay this does not empty the queue after the read, so a caller can still see
// what createRSA left on it.
ReadKey readWithCreateRsa(std::string key) {
    ERR_clear_error();
    ReadKey read;
    RSA* rsa = nullptr;
    read.stderrText = stderrOf(
        [&] { rsa = RsaManager().createRSA(reinterpret_cast<unsigned char*>(key.data()), 0); });
    if (rsa != nullptr) {
        read.der = derOf(rsa);
        adminkit_internal::freeRsaKey(rsa);
    }
    return read;
}

// A PEM block of `der` under `label`, with `header` lines (ending in a line feed) before it.
std::string pemBlock(const char* label, const std::string& der, const char* header = "") {
    const adminkit_internal::BioPtr bio(BIO_new(BIO_s_mem()));
    PEM_write_bio(bio.get(), label, header, reinterpret_cast<const unsigned char*>(der.data()),
                  static_cast<long>(der.size()));
    char* text = nullptr;
    // The pointer leads into the BIO's own memory, which goes away when `bio` does; the returned
    // string is a copy made before that. For a header that is not empty, PEM_write_bio adds the
    // blank line that ends it.
    const long length = BIO_get_mem_data(bio.get(), &text);
    return std::string(text, static_cast<size_t>(length));
}

// The DER bytes inside the first PEM block of `pem`.
std::string derInside(const std::string& pem) {
    const adminkit_internal::BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long length = 0;
    // PEM_read_bio allocates the label, the header and the data, and all three have to be freed
    // here. Text in front of the first marker line is skipped by the reader.
    EXPECT_EQ(PEM_read_bio(bio.get(), &name, &header, &data, &length), 1);
    std::string der(reinterpret_cast<char*>(data), static_cast<size_t>(length));
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
    return der;
}

std::string derLength(size_t length) {
    if (length < 0x80) {
        return std::string(1, static_cast<char>(length));
    }
    std::string bytes;
    // DER writes a length below 128 as one byte, and a longer one as a count byte with the top bit
    // set, followed by the length, highest byte first. For 1190 (0x04A6) the loop puts A6 in, then
    // 04 before it, and the result is 82 04 A6. For 128 it is 81 80.
    for (; length > 0; length >>= 8) {
        bytes.insert(bytes.begin(), static_cast<char>(length & 0xff));
    }
    return static_cast<char>(0x80 | bytes.size()) + bytes;
}

// Gives the whole element: tag, length and value. OpenSSL adds the leading zero byte that a
// positive number with its top bit set needs, and writes negative numbers in two's complement. The
// number 65537 becomes 02 03 01 00 01, and zero becomes 02 01 00.
std::string derInteger(const BIGNUM* number) {
    ASN1_INTEGER* integer = BN_to_ASN1_INTEGER(number, nullptr);
    unsigned char* der = nullptr;
    const int length = i2d_ASN1_INTEGER(integer, &der);
    std::string text(reinterpret_cast<char*>(der), static_cast<size_t>(length));
    OPENSSL_free(der);
    ASN1_INTEGER_free(integer);
    return text;
}

using BigNumber = std::unique_ptr<BIGNUM, adminkit_internal::ReleasedBy<BN_free>>;

// The eight numbers of a private key, in the order of PKCS #1's RSAPrivateKey.
std::vector<BigNumber> numbersOf(const std::string& pem) {
    const adminkit_internal::BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    const adminkit_internal::EvpKeyPtr key(
        PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
    std::vector<BigNumber> numbers;
    for (const char* name : {"n", "e", "d", "rsa-factor1", "rsa-factor2", "rsa-exponent1",
                             "rsa-exponent2", "rsa-coefficient1"}) {
        BIGNUM* number = nullptr;
        EXPECT_EQ(EVP_PKEY_get_bn_param(key.get(), name, &number), 1) << name;
        // EVP_PKEY_get_bn_param allocates the number since it was passed null, and the vector
        // takes it over. The positions matter to later callers: 0 is the modulus, 1 the public
        // exponent, 2 the private one and 3 the first prime.
        numbers.emplace_back(number);
    }
    return numbers;
}

// An RSAPrivateKey of `version` and `numbers`, each number first passed through `change`.
std::string rsaPrivateKeyDer(long version, const std::vector<BigNumber>& numbers,
                             const std::function<void(size_t, BIGNUM*)>& change = {}) {
    const BigNumber versionNumber(BN_new());
    BN_set_word(versionNumber.get(), static_cast<BN_ULONG>(version));
    std::string content = derInteger(versionNumber.get());
    for (size_t i = 0; i < numbers.size(); ++i) {
        // `change` works on a copy, because the same `numbers` serve many cases and a change to
        // one must not show up in the next. The index it receives does not count the version,
        // which is written before the loop.
        const BigNumber number(BN_dup(numbers[i].get()));
        if (change) {
            change(i, number.get());
        }
        content += derInteger(number.get());
    }
    // 0x30 is the DER tag of a SEQUENCE. The content has to be complete first, since its length
    // goes in front of it.
    return "\x30" + derLength(content.size()) + content;
}

// A PKCS #8 PrivateKeyInfo holding `key` under the algorithm `nid`, with NULL parameters or
// none, and with an attribute or none.
std::string privateKeyInfoDer(const std::string& key, int nid, bool nullParameters,
                              bool attribute = false) {
    const std::unique_ptr<PKCS8_PRIV_KEY_INFO,
                          adminkit_internal::ReleasedBy<PKCS8_PRIV_KEY_INFO_free>>
        info(PKCS8_PRIV_KEY_INFO_new());
    // On success PKCS8_pkey_set0 takes the bytes over and they are freed together with `info`, so
    // they must be a copy from OpenSSL's allocator and not the string's own memory.
    auto* bytes = static_cast<unsigned char*>(OPENSSL_memdup(key.data(), key.size()));
    EXPECT_EQ(PKCS8_pkey_set0(info.get(), OBJ_nid2obj(nid), 0,
                              nullParameters ? V_ASN1_NULL : V_ASN1_UNDEF, nullptr, bytes,
                              static_cast<int>(key.size())),
              1);
    // V_ASN1_UNDEF above leaves the parameters out altogether, whereas V_ASN1_NULL writes an
    // explicit NULL. The attribute is an optional field that follows the key; its value is
    // measured up to the zero byte because of the length -1.
    if (attribute) {
        EXPECT_EQ(PKCS8_pkey_add1_attr_by_NID(info.get(), NID_friendlyName, MBSTRING_ASC,
                                              reinterpret_cast<const unsigned char*>("name"), -1),
                  1);
    }
    unsigned char* der = nullptr;
    const int length = i2d_PKCS8_PRIV_KEY_INFO(info.get(), &der);
    std::string text(reinterpret_cast<char*>(der), static_cast<size_t>(length));
    OPENSSL_free(der);
    return text;
}

// Puts a carriage return before each line feed without looking at what is there, so it expects
// text with bare line feeds: a CR LF in the input would come out as CR CR LF.
std::string withCrLf(const std::string& text) {
    std::string crlf;
    for (const char byte : text) {
        if (byte == '\n') {
            crlf += '\r';
        }
        crlf += byte;
    }
    return crlf;
}

// Every key form that the tests use reads as exactly the key that OpenSSL's generic reader
// gives, and the operations on it give the same bytes as on that key.
TEST_F(RsaManagerTest, PrivateKeysReadAsTheGenericReaderReadsThem) {
    for (const int bits : {2048, 4096}) {
        const KeyPair& pair = keys(bits);
        for (const std::string* pem : {&pair.privateKey, &pair.rsaPrivateKey}) {
            SCOPED_TRACE(testing::Message() << bits << " bits, " << pem->substr(0, 31));
            const ReadKey expected = readTheGenericWay(*pem);
            // If the generic reader failed as well, two empty results would match and the
            // comparison would say nothing about keys.
            ASSERT_FALSE(expected.der.empty());
            EXPECT_EQ(readWithCreateRsa(*pem), expected);

            std::string genericPem = *pem;
            const adminkit_internal::BioPtr bio(BIO_new_mem_buf(genericPem.data(), -1));
            const adminkit_internal::RsaKeyPtr generic(
                adminkit_internal::readRsaPrivateKey(bio.get()));
            ASSERT_TRUE(generic);
            const size_t modulus = static_cast<size_t>(bits / 8);
            const Bytes message = noise(40, 7);
            Bytes signedBlock(modulus);
            // PKCS #1 padding for a private-key operation is fixed filler, so the same message and
            // key give the same block and the bytes can be compared directly.
            ASSERT_EQ(adminkit_internal::kRsaPrivateEncrypt(static_cast<int>(message.size()),
                                                            message.data(), signedBlock.data(),
                                                            generic.get(), padding),
                      static_cast<int>(modulus));
            EXPECT_EQ(run(&RsaManager::private_encrypt, message, *pem, modulus).out, signedBlock);

            // Padding for a public-key operation is random, so two encryptions of one message
            // differ. One sealed block is therefore decrypted both ways and the plain texts are
            // compared.
            const Outcome sealed = run(&RsaManager::public_encrypt, message, pair.publicKey);
            Bytes opened(modulus);
            const int openedLength = adminkit_internal::kRsaPrivateDecrypt(
                static_cast<int>(sealed.out.size()), sealed.out.data(), opened.data(),
                generic.get(), padding);
            ASSERT_EQ(openedLength, static_cast<int>(message.size()));
            opened.resize(static_cast<size_t>(openedLength));
            EXPECT_EQ(run(&RsaManager::private_decrypt, sealed.out, *pem, modulus).out, opened);
        }
    }
    EXPECT_EQ(ERR_peek_error(), 0UL);
}

// Texts off the plain forms, and keys whose numbers OpenSSL's generic reader may judge otherwise,
// give exactly what that reader gives: the same key, or the same message.
TEST_F(RsaManagerTest, OtherPrivateKeyTextsReadAsTheGenericReaderReadsThem) {
    const KeyPair& pair = keys(2048);
    const std::string pkcs8 = derInside(pair.privateKey);
    const std::string pkcs1 = derInside(pair.rsaPrivateKey);
    std::string corrupt = pair.privateKey;
    // The replacement is another base64 letter, so the body can still be decoded and only the DER
    // inside it is altered. The '*' set below is outside the alphabet and spoils the decoding
    // itself.
    corrupt[corrupt.size() / 2] = corrupt[corrupt.size() / 2] == 'A' ? 'B' : 'A';
    std::string badBase64 = pair.rsaPrivateKey;
    badBase64[100] = '*';
    const std::vector<BigNumber> numbers = numbersOf(pair.privateKey);
    // Builds a PKCS #1 key of version 0 in which just the number at position `which` is altered,
    // the other seven being copied as they are.
    const auto changed = [&](size_t which, const std::function<void(BIGNUM*)>& change) {
        return rsaPrivateKeyDer(0, numbers, [&](size_t i, BIGNUM* number) {
            if (i == which) {
                change(number);
            }
        });
    };
    const auto negate = [](BIGNUM* number) { BN_set_negative(number, 1); };
    const auto zero = [](BIGNUM* number) { BN_zero(number); };
    const std::string rebuilt = rsaPrivateKeyDer(0, numbers);
    // Proves the encoder built by hand: with nothing changed it gives the very bytes that the key
    // pair's PEM text holds. In the altered keys below, only the intended number can then be the
    // cause of a difference.
    ASSERT_EQ(rebuilt, pkcs1);

    const struct {
        const char* name;
        std::string key;
    } cases[] = {
        {"not PEM", "not a key"},
        {"empty", ""},
        {"PKCS #8 truncated", pair.privateKey.substr(0, pair.privateKey.size() / 2)},
        {"PKCS #1 truncated", pair.rsaPrivateKey.substr(0, pair.rsaPrivateKey.size() / 2)},
        {"PKCS #8 without its end line",
         pair.privateKey.substr(0, pair.privateKey.find("-----END"))},
        {"corrupt body", corrupt},
        {"body not base64", badBase64},
        {"public key", pair.publicKey},
        {"PKCS #1 public key", pair.rsaPublicKey},
        {"PKCS #8 DER labelled as PKCS #1", pemBlock("RSA PRIVATE KEY", pkcs8)},
        {"PKCS #1 DER labelled as PKCS #8", pemBlock("PRIVATE KEY", pkcs1)},
        {"unknown label", pemBlock("RSA KEY", pkcs1)},
        {"label one letter off", pemBlock("RSA PRIVATE KEZ", pkcs1)},
        {"header", pemBlock("RSA PRIVATE KEY", pkcs1, "Comment: kept\n")},
        {"trailing text", pair.privateKey + "trailing text\n"},
        {"trailing white space", pair.privateKey + " \t\r\n\n"},
        {"leading text", "comment\n" + pair.rsaPrivateKey},
        {"leading white space", "\n  \n" + pair.rsaPrivateKey},
        {"two keys", pair.privateKey + pair.rsaPrivateKey},
        {"public key first", pair.publicKey + pair.privateKey},
        {"CR LF line ends", withCrLf(pair.privateKey)},
        {"DER followed by a byte", pemBlock("RSA PRIVATE KEY", pkcs1 + std::string(1, '\0'))},
        {"PKCS #8 followed by a byte", pemBlock("PRIVATE KEY", pkcs8 + std::string(1, '\0'))},
        {"version 1", pemBlock("RSA PRIVATE KEY", rsaPrivateKeyDer(1, numbers))},
        {"version 2", pemBlock("RSA PRIVATE KEY", rsaPrivateKeyDer(2, numbers))},
        {"negative d", pemBlock("RSA PRIVATE KEY", changed(2, negate))},
        {"negative modulus", pemBlock("RSA PRIVATE KEY", changed(0, negate))},
        {"zero exponent", pemBlock("RSA PRIVATE KEY", changed(1, zero))},
        {"zero prime", pemBlock("RSA PRIVATE KEY", changed(3, zero))},
        {"d one larger",
         pemBlock("RSA PRIVATE KEY", changed(2, [](BIGNUM* d) { BN_add_word(d, 1); }))},
        {"PKCS #8 without parameters",
         pemBlock("PRIVATE KEY", privateKeyInfoDer(pkcs1, NID_rsaEncryption, false))},
        {"PKCS #8 with an attribute",
         pemBlock("PRIVATE KEY", privateKeyInfoDer(pkcs1, NID_rsaEncryption, true, true))},
        {"PKCS #8 of RSA-PSS",
         pemBlock("PRIVATE KEY", privateKeyInfoDer(pkcs1, NID_rsassaPss, false))},
        {"PKCS #8 of DSA", pemBlock("PRIVATE KEY", privateKeyInfoDer(pkcs1, NID_dsa, false))},
        {"PKCS #8 of a negative d",
         pemBlock("PRIVATE KEY", privateKeyInfoDer(changed(2, negate), NID_rsaEncryption, true))},
    };
    // No case says whether its text ought to be readable. The generic reader's answer is the
    // expectation, so a text that it refuses must be refused with the same message.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(readWithCreateRsa(c.key), readTheGenericWay(c.key));
        EXPECT_EQ(ERR_peek_error(), 0UL);
    }
}

// A private key text made from one of the key's two plain forms by a random choice of the
// changes that a PEM reader may judge either way: line ends, text and blanks before, on and after
// the marker lines, a header, a second block, another label, and DER cut short or followed by
// more bytes.
class PemVariants {
  public:
    // Both DER forms are decoded once and then reused for each variant. The pair is kept by
    // reference and must outlive this object. The seed fixes the random sequence, and since all
    // choices draw from it in turn, adding or removing one changes the variants that follow.
    PemVariants(const KeyPair& pair, unsigned seed)
        : pair_(pair),
          pkcs8_(derInside(pair.privateKey)),
          pkcs1_(derInside(pair.rsaPrivateKey)),
          random_(seed) {}

    std::string next() {
        const bool pkcs1 = pick(2) == 0;
        std::string der = pkcs1 ? pkcs1_ : pkcs8_;
        // In one case of ten the DER loses 1 to 16 bytes at its end, and in one of ten it gains 1
        // to 3 bytes, either zeros or one repeated random value. The lengths inside the DER are
        // left alone, so they no longer match the data.
        switch (pick(10)) {
            case 0:
                der.resize(der.size() - 1 - pick(16));
                break;
            case 1:
                der += std::string(1 + pick(3), pick(2) == 0 ? '\0' : static_cast<char>(random_()));
                break;
            default:
                break;
        }
        const char* labels[] = {"RSA PRIVATE KEY",  "PRIVATE KEY",     "RSA PRIVATE KEZ",
                                "ANY PRIVATE KEY",  "RSA PUBLIC KEY",  "ENCRYPTED PRIVATE KEY",
                                "RSA PRIVATE KEY ", "RSA  PRIVATE KEY"};
        // Five times in six the label fits the DER. Otherwise one of the eight is drawn, which may
        // happen to be the fitting one; the number in pick(8) has to follow the size of the list.
        const std::string label = pick(6) != 0 ? (pkcs1 ? labels[0] : labels[1]) : labels[pick(8)];

        std::vector<std::string> lines;
        lines.push_back(around("-----BEGIN " + label + "-----"));
        // The empty line belongs to the header: it separates the header from the base64 body.
        if (pick(10) == 0) {
            lines.push_back("Comment: a header");
            lines.push_back("");
        }
        const std::string body = base64Of(der);
        // 64 is listed twice to come up twice as often as the others, and body.size() puts the
        // whole body on one line. No width may be zero, or the loop below would never advance;
        // that is why 1 is added to the random one.
        const size_t widths[] = {64, 64, 76, 16, 1 + pick(120), body.size()};
        const size_t width = widths[pick(std::size(widths))];
        for (size_t i = 0; i < body.size(); i += width) {
            lines.push_back(body.substr(i, width));
        }
        if (pick(12) == 0) {
            // The end marker is not in the list yet, so positions 1 to size - 1 lie after the
            // begin marker and before the last line so far. At least one body line is there
            // already, which keeps pick from being asked for 0.
            lines.insert(lines.begin() + static_cast<long>(1 + pick(lines.size() - 1)),
                         pick(2) == 0 ? "" : " ");
        }
        lines.push_back(around("-----END " + label + "-----"));

        // One line end for the whole text, and now and then another one on a single line.
        const std::string usual = pick(3) == 0 ? "\r\n" : "\n";
        // An index equal to lines.size() matches no line, which is how the text keeps a single
        // kind of line end throughout.
        const size_t odd = pick(2) == 0 ? pick(lines.size()) : lines.size();
        std::string text = pick(3) == 0 ? before() : "";
        for (size_t i = 0; i < lines.size(); ++i) {
            text += lines[i] + (i == odd ? lineEnd() : usual);
        }
        // Takes off one character, not a whole line end: after CR LF the CR remains. As this
        // happens before after() is added, the text that follows may end up on the end marker's
        // own line.
        if (pick(4) == 0 && !text.empty()) {
            text.pop_back();
        }
        if (pick(3) == 0) {
            text += after();
        }
        return text;
    }

  private:
    // Gives a number from 0 to n - 1; n must not be 0, as the remainder would be undefined.
    // pick(10) == 0 is thus true about once in ten calls.
    size_t pick(size_t n) { return static_cast<size_t>(random_() % n); }

    static std::string base64Of(const std::string& der) {
        // Base64 makes 4 characters of each 3 bytes begun, and EVP_EncodeBlock adds a zero byte
        // that its return value does not count. For 1190 bytes the buffer is 4 * 397 + 1 = 1589
        // characters long and is cut back to 1588.
        std::string text(4 * ((der.size() + 2) / 3) + 1, '\0');
        const int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()),
                                           reinterpret_cast<const unsigned char*>(der.data()),
                                           static_cast<int>(der.size()));
        text.resize(static_cast<size_t>(length));
        return text;
    }

    std::string blanks() {
        const char* choices[] = {" ", "  ", "\t", "\r", " \t", "\r\r"};
        return choices[pick(std::size(choices))];
    }

    // A marker line, now and then with blanks or text before or after it on the same line.
    std::string around(const std::string& marker) {
        // Twelve of the sixteen values leave the marker alone, so that most variants are not
        // spoiled by this one change.
        switch (pick(16)) {
            case 0:
                return blanks() + marker;
            case 1:
                return marker + blanks();
            case 2:
                return "x" + marker;
            case 3:
                return marker + "x";
            default:
                return marker;
        }
    }

    std::string lineEnd() {
        const char* choices[] = {"\r\n", "\r", "\n\n", " \n", "\t\n", "\r\r\n"};
        return choices[pick(std::size(choices))];
    }

    // Text before the key: blank lines, text lines, or text on the marker's own line.
    std::string before() {
        // The first four choices end in a line feed and leave the marker at the start of a line;
        // the last two do not, so their text stands on the marker's line.
        switch (pick(6)) {
            case 0:
                return "\n";
            case 1:
                return blanks() + "\n";
            case 2:
                return "\r\n\n" + blanks() + "\r\n";
            case 3:
                return "a comment\n";
            case 4:
                return blanks();
            default:
                return "x";
        }
    }

    // Text after the key: blanks, text, or a second block.
    std::string after() {
        switch (pick(7)) {
            case 0:
                return "\n";
            case 1:
                return blanks();
            case 2:
                return blanks() + "\n" + blanks();
            case 3:
                return "trailing text\n";
            case 4:
                return pair_.privateKey;
            case 5:
                return pair_.rsaPrivateKey;
            default:
                return pair_.publicKey;
        }
    }

    const KeyPair& pair_;
    std::string pkcs8_;
    std::string pkcs1_;
    std::mt19937 random_;
};

// createRSA gives for every private key text what OpenSSL's generic reader gives: the same key, or
// no key and the same message. Generated variants of both plain forms, for a few seconds at most.
TEST_F(RsaManagerTest, PrivateKeyVariantsReadAsTheGenericReaderReadsThem) {
    PemVariants variants(keys(2048), 22);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    int compared = 0;
    int keysRead = 0;
    int differences = 0;
    // At least 300 variants are compared however long that takes, and at most 3000; between the
    // two the deadline decides. A slow machine therefore checks fewer variants, but still enough
    // for the shares tested at the end.
    for (; compared < 3000 && (compared < 300 || std::chrono::steady_clock::now() < deadline);
         ++compared) {
        const std::string text = variants.next();
        const ReadKey expected = readTheGenericWay(text);
        const ReadKey read = readWithCreateRsa(text);
        // The count goes up with each mismatch, because the increment is part of the condition,
        // but only the first three are printed in full.
        if (!(read == expected) && ++differences <= 3) {
            ADD_FAILURE() << "createRSA gave " << read << ", the generic reader " << expected
                          << ", for:\n"
                          << text;
        }
        keysRead += expected.der.empty() ? 0 : 1;
    }
    EXPECT_EQ(differences, 0) << "of " << compared;
    // Both outcomes are well represented.
    EXPECT_GT(keysRead, compared / 5);
    // The share of readable texts must lie between a fifth and four fifths: with 3000 compared,
    // more than 600 and fewer than 2400. If the generator came to produce almost only good or only
    // bad texts, the comparison would lose half its worth, and this would show it.
    EXPECT_LT(keysRead, compared * 4 / 5);
}

// The plain forms take the shortcut, without the generic decoders; other texts, such as a key
// with a comment line before it or a label one letter off, go to the generic reader, which reads or
// refuses them as before.
TEST_F(RsaManagerTest, PlainPrivateKeysTakeTheShortcut) {
    // `quick` says whether the decoders must stay unused and `read` whether a key must result.
    // They are separate because the generic reader accepts the text with a comment line but
    // refuses the other two that reach it.
    const KeyPair& pair = keys(2048);
    const std::string kez = pemBlock("RSA PRIVATE KEZ", derInside(pair.rsaPrivateKey));
    const struct {
        const char* name;
        std::string key;
        bool quick;
        bool read;
    } cases[] = {
        {"PKCS #8", pair.privateKey, true, true},
        {"PKCS #1", pair.rsaPrivateKey, true, true},
        {"PKCS #1, CR LF and blank lines around", "\r\n \n" + withCrLf(pair.rsaPrivateKey) + " \n",
         true, true},
        {"a comment line first", "comment\n" + pair.privateKey, false, true},
        {"blanks before the marker on its line", " " + pair.privateKey, false, false},
        {"label RSA PRIVATE KEZ", kez, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Earlier cases and tests have counted as well, so the counter starts afresh right before
        // the one read that is judged.
        decoderSetUps = 0;
        const ReadKey read = readWithCreateRsa(c.key);
        EXPECT_EQ(decoderSetUps == 0, c.quick) << decoderSetUps << " set-ups";
        EXPECT_EQ(!read.der.empty(), c.read);
        EXPECT_EQ(read.stderrText.empty(), c.read) << read.stderrText;
    }
    EXPECT_EQ(readWithCreateRsa(kez).stderrText, kDecoderUnsupported);
}

// Keys under a pass phrase: the generic reader asks for one where it can, and createRSA leaves
// them to it, so the prompt, its answer and the message stay as they were. The comparison runs
// in a child without a terminal whose standard input is empty, so that no prompt can wait.
TEST_F(RsaManagerTest, EncryptedPrivateKeysReadAsTheGenericReaderReadsThem) {
    const KeyPair& pair = keys(2048);
    const adminkit_internal::BioPtr in(
        BIO_new_mem_buf(pair.privateKey.data(), static_cast<int>(pair.privateKey.size())));
    const adminkit_internal::EvpKeyPtr key(
        PEM_read_bio_PrivateKey(in.get(), nullptr, nullptr, nullptr));
    ASSERT_TRUE(key);
    // Writes the same key in one of two encrypted forms: PKCS #8 with a label of its own, or the
    // traditional one, which keeps the ordinary label and names the cipher in a header line. 11 is
    // the length of the phrase without its terminating zero.
    const auto encrypted = [&](bool traditional) {
        const adminkit_internal::BioPtr out(BIO_new(BIO_s_mem()));
        unsigned char phrase[] = "pass phrase";
        const int written =
            traditional ? PEM_write_bio_PrivateKey_traditional(
                              out.get(), key.get(), EVP_aes_128_cbc(), phrase, 11, nullptr, nullptr)
                        : PEM_write_bio_PrivateKey(out.get(), key.get(), EVP_aes_128_cbc(), phrase,
                                                   11, nullptr, nullptr);
        EXPECT_EQ(written, 1);
        char* text = nullptr;
        const long length = BIO_get_mem_data(out.get(), &text);
        return std::string(text, static_cast<size_t>(length));
    };
    const std::string keys[] = {encrypted(false), encrypted(true)};
    // Makes sure that the two forms really differ in the expected way, so that both paths are
    // compared below.
    ASSERT_NE(keys[0].find("ENCRYPTED PRIVATE KEY"), std::string::npos);
    ASSERT_NE(keys[1].find("DEK-Info:"), std::string::npos);

    // Failures recorded by the test library inside the child would be lost with its memory, so the
    // child sends its findings as text through this pipe and the parent does the checking.
    int report[2];
    ASSERT_EQ(pipe(report), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(report[0]);
        // If a prompt should wait after all, the alarm ends the child by signal. The parent then
        // sees the pipe close and WIFEXITED turn false, instead of hanging.
        alarm(60);
        // A new session has no controlling terminal, so OpenSSL cannot open one to ask for the
        // phrase and is left with standard input, which is at its end from the start.
        setsid();
        const int empty = open("/dev/null", O_RDONLY);
        dup2(empty, STDIN_FILENO);
        std::string differences;
        for (const std::string& text : keys) {
            const ReadKey now = readWithCreateRsa(text);
            const ReadKey before = readTheGenericWay(text);
            // Agreement alone is not enough: no phrase can be given here, so a key coming out of
            // the generic reader is reported too.
            if (!(now == before) || !before.der.empty()) {
                std::ostringstream difference;
                difference << text.substr(0, 37) << ": createRSA gave " << now
                           << ", the generic reader " << before << "\n";
                differences += difference.str();
            }
        }
        const ssize_t written = write(report[1], differences.data(), differences.size());
        // _exit skips the exit handlers and the flushing of stdio buffers copied from the parent,
        // which would otherwise run or be written twice. An empty report counts as written, since
        // a write of 0 bytes returns 0.
        _exit(written == static_cast<ssize_t>(differences.size()) ? 0 : 1);
    }
    // The read loop ends only when no write end is open any more. If the parent kept its own, it
    // would wait forever after the child is gone.
    close(report[1]);
    std::string differences;
    char buffer[4096];
    ssize_t got = 0;
    // The pipe is emptied before the child is waited for: a report larger than the pipe's capacity
    // would block the child in write, and a parent already in waitpid would never read it.
    while ((got = read(report[0], buffer, sizeof buffer)) > 0) {
        differences.append(buffer, static_cast<size_t>(got));
    }
    close(report[0]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    EXPECT_EQ(differences, "");
}

// Private keys leave the caller's queued errors where they were, whether the shortcut takes
// them, or gives them to the generic reader, which takes them or fails.
TEST_F(RsaManagerTest, PrivateKeyReadLeavesTheCallersQueuedErrors) {
    const KeyPair& pair = keys(2048);
    const struct {
        const char* name;
        std::string key;
        std::string message;
    } cases[] = {
        {"PKCS #8", pair.privateKey, ""},
        {"PKCS #1", pair.rsaPrivateKey, ""},
        {"PKCS #8 and trailing text", pair.privateKey + "trailing text\n", ""},
        {"PKCS #8 DER labelled as PKCS #1", pemBlock("RSA PRIVATE KEY", derInside(pair.privateKey)),
         ""},
        {"public key", pair.publicKey,
         "Failed to create RSA With Error: error:1E08010C:DECODER routines::unsupported\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ERR_raise_data(ERR_LIB_USER, 1, "the caller's");
        std::string text = c.key;
        RSA* parsed = nullptr;
        EXPECT_EQ(stderrOf([&] {
                      parsed = rsa.createRSA(reinterpret_cast<unsigned char*>(text.data()), 0);
                  }),
                  c.message);
        // An expected message stands for a refused key, so a key must result exactly when the
        // message is empty. In the refused case freeRsaKey below is called with null.
        EXPECT_EQ(parsed != nullptr, c.message.empty());
        adminkit_internal::freeRsaKey(parsed);
        // Taking the errors also empties the queue, so the next case starts with just the one that
        // it raises itself.
        EXPECT_EQ(takeQueuedErrors(),
                  (std::vector<std::string>{"error:40000001:lib(128)::reason(1) the caller's"}));
    }
}

}  // namespace
