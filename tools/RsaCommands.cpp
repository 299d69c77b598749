// The rsa group: the RSA primitives of RsaManager, `adminkit rsa OPERATION KEY [INPUT]`.

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <climits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Commands.h"
#include "Inputs.h"
#include "Messages.h"
#include "OpenSslHandles.h"
#include "Outputs.h"
#include "RsaManager.h"

namespace {

using Method = int (RsaManager::*)(unsigned char*, int, unsigned char*, unsigned char*);
using Operation = int (*)(RsaManager&, unsigned char*, int, unsigned char*, unsigned char*);

// The operation `method` as a plain function: g++ -O3 takes a call through a member pointer held
// in data for a possible virtual call, and warns of reading past the empty RsaManager.
template <Method method>
int callRsa(RsaManager& rsa, unsigned char* data, int length, unsigned char* key,
            unsigned char* out) {
    return (rsa.*method)(data, length, key, out);
}

struct RsaCommand {
    const char* name;
    const char* description;
    Operation operation;
    bool publicKey;
    // Encryptors pad INPUT into one block; decryptors take one block.
    bool encrypts;
    // Whether the result is a secret.
    bool secretOutput;
    // What a block that this operation cannot decrypt was probably not made by.
    const char* producer;
};

const RsaCommand kCommands[] = {
    {"public-encrypt", "Encrypt INPUT with the public key in KEY",
     &callRsa<&RsaManager::public_encrypt>, true, true, false, nullptr},
    {"private-decrypt", "Decrypt INPUT, made by public-encrypt, with the private key in KEY",
     &callRsa<&RsaManager::private_decrypt>, false, false, true,
     "public-encrypt with the matching public key"},
    {"private-encrypt",
     "Sign INPUT with the private key in KEY, giving a raw PKCS #1 v1.5 signature block",
     &callRsa<&RsaManager::private_encrypt>, false, true, false, nullptr},
    {"public-decrypt",
     "Recover the data of INPUT, made by private-encrypt, with the public key in KEY",
     &callRsa<&RsaManager::public_decrypt>, true, false, false,
     "private-encrypt with the matching private key"},
};

// PKCS #1 v1.5 padding takes 11 bytes of each block.
constexpr int kPaddingBytes = 11;

// PEM keys run to a few KiB (about 13 KiB for a 16384-bit private key); a key file larger than
// this is no key.
constexpr size_t kMaxKeyFile = size_t{4} << 20;

// Whether `pem` holds an encrypted private key, in PKCS #8 form or in the traditional form with
// its encryption headers. OpenSSL would ask for its pass phrase on the terminal.
bool holdsEncryptedKey(std::string_view pem) {
    return pem.find("-----BEGIN ENCRYPTED PRIVATE KEY-----") != std::string_view::npos ||
           pem.find("Proc-Type: 4,ENCRYPTED") != std::string_view::npos;
}

struct Options {
    std::string key;
    std::string input = "-";
    std::string output = "-";
};

// The label of the first PEM block in `text` ("PUBLIC KEY" for "-----BEGIN PUBLIC KEY-----"), or
// the empty text when it holds none.
std::string pemLabel(std::string_view text) {
    constexpr std::string_view kBegin = "-----BEGIN ";
    const size_t begin = text.find(kBegin);
    if (begin == std::string_view::npos) {
        return "";
    }
    const size_t start = begin + kBegin.size();
    const size_t end = text.find("-----", start);
    const size_t line = text.find('\n', start);
    if (end == std::string_view::npos || (line != std::string_view::npos && line < end)) {
        return "";
    }
    return std::string(text.substr(start, end - start));
}

// The forms of key file that the messages tell apart.
enum class KeyForm {
    kOther,
    kPublicPem,
    kRsaPublicPem,
    kPrivatePem,
    kCertificatePem,
    kPublicDer,
    kPrivateDer
};

// What `text` holds, as far as the messages need to know: a PEM block by its label, or a key
// in DER form (binary ASN.1, as OpenSSL reads it), public or private.
KeyForm keyForm(std::string_view text) {
    const std::string label = pemLabel(text);
    if (label == "PUBLIC KEY") {
        return KeyForm::kPublicPem;
    }
    if (label == "RSA PUBLIC KEY") {
        return KeyForm::kRsaPublicPem;
    }
    if (label == "CERTIFICATE" || label == "TRUSTED CERTIFICATE") {
        return KeyForm::kCertificatePem;
    }
    if (label.size() >= 11 && label.compare(label.size() - 11, 11, "PRIVATE KEY") == 0) {
        return KeyForm::kPrivatePem;
    }
    // DER starts with an ASN.1 sequence.
    if (!label.empty() || text.empty() || text[0] != 0x30 ||
        text.size() > static_cast<size_t>(LONG_MAX)) {
        return KeyForm::kOther;
    }
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    const long length = static_cast<long>(text.size());
    const unsigned char* at = bytes;
    const adminkit_internal::EvpKeyPtr publicKey(d2i_PUBKEY(nullptr, &at, length));
    at = bytes;
    const adminkit_internal::EvpKeyPtr privateKey(
        publicKey ? nullptr : d2i_AutoPrivateKey(nullptr, &at, length));
    // These tries are no failure of the command's.
    ERR_clear_error();
    return publicKey ? KeyForm::kPublicDer : privateKey ? KeyForm::kPrivateDer : KeyForm::kOther;
}

// Why the key in `key` does not do for `command`, naming the form found and the conversion that
// fits it.
std::string keyAdvice(const RsaCommand& command, const Input& key) {
    const std::string& path = key.name();
    const std::string name = command.name;
    const KeyForm form = keyForm(key.view());
    if (command.publicKey) {
        switch (form) {
            case KeyForm::kPrivatePem:
                return path + " holds a private key, and " + name +
                       " needs the public key: `openssl pkey -in PRIVATE.pem -pubout -out "
                       "PUBLIC.pem` derives it";
            case KeyForm::kPrivateDer:
                return path + " holds a private key in DER form, and " + name +
                       " needs the public key as PEM: `openssl pkey -inform DER -in "
                       "PRIVATE.der -pubout -out PUBLIC.pem` derives it";
            case KeyForm::kRsaPublicPem:
                return path +
                       " holds an RSA public key in PKCS #1 form (\"-----BEGIN RSA PUBLIC "
                       "KEY-----\"), and " +
                       name +
                       " needs the SubjectPublicKeyInfo form (\"-----BEGIN PUBLIC KEY-----\"): "
                       "`openssl rsa -RSAPublicKey_in -in KEY.pem -pubout -out PUBLIC.pem` "
                       "converts it";
            case KeyForm::kPublicDer:
                return path + " holds a public key in DER form, and " + name +
                       " needs it as PEM: `openssl pkey -pubin -inform DER -in PUBLIC.der -out "
                       "PUBLIC.pem` converts it";
            case KeyForm::kCertificatePem:
                return path + " holds a certificate, and " + name +
                       " needs a public key: `openssl x509 -in CERT.pem -pubkey -noout > "
                       "PUBLIC.pem` takes it out";
            case KeyForm::kPublicPem:
                return path + " holds a public key that is no RSA key, or is damaged: " + name +
                       " needs an RSA public key";
            case KeyForm::kOther:
                break;
        }
        return path + " holds no usable public key: " + name +
               " needs a PEM public key (\"-----BEGIN PUBLIC KEY-----\")";
    }
    switch (form) {
        case KeyForm::kPublicPem:
        case KeyForm::kRsaPublicPem:
        case KeyForm::kPublicDer:
        case KeyForm::kCertificatePem:
            return path + " holds " +
                   (form == KeyForm::kCertificatePem ? std::string("a certificate")
                    : form == KeyForm::kPublicDer
                        ? std::string("a public key in DER form")
                        : "a public key (\"-----BEGIN " + pemLabel(key.view()) + "-----\")") +
                   ", and " + name +
                   " needs the private key: give the file of the private key that it belongs to";
        case KeyForm::kPrivateDer:
            return path + " holds a private key in DER form, and " + name +
                   " needs it as PEM: `openssl pkey -inform DER -in PRIVATE.der -out PRIVATE.pem` "
                   "converts it (keep PRIVATE.pem where only you can read it)";
        case KeyForm::kPrivatePem:
            return path + " holds a private key (\"-----BEGIN " + pemLabel(key.view()) +
                   "-----\") that is no RSA key, or is damaged: " + name +
                   " needs an RSA private key";
        case KeyForm::kOther:
            break;
    }
    return path + " holds no usable private key: " + name +
           " needs an unencrypted PEM RSA private key (\"-----BEGIN PRIVATE KEY-----\" or "
           "\"-----BEGIN RSA PRIVATE KEY-----\")";
}

// OpenSSL refuses public keys past this many bits; one operation with a private key past it takes
// minutes, and a key file may hold one of far more.
constexpr int kMostKeyBits = 16384;

using BigNumberPtr = std::unique_ptr<BIGNUM, adminkit_internal::ReleasedBy<BN_free>>;

// Why the key in `key`, which the library has read with a modulus of `blockBytes` bytes, is no
// key for `command` to use, or nothing when it is one: a private key past kMostKeyBits, or a
// public key whose exponent is 1 (which leaves every block as it is) or even (which no private
// key can undo).
std::optional<std::string> unusableKey(const RsaCommand& command, const Input& key,
                                       int blockBytes) {
    if (!command.publicKey) {
        if (blockBytes <= kMostKeyBits / 8) {
            return std::nullopt;
        }
        return key.name() + " holds a private key of more than " + std::to_string(kMostKeyBits) +
               " bits (its modulus is " + std::to_string(blockBytes) +
               " bytes), and adminkit takes private keys of at most " +
               std::to_string(kMostKeyBits) +
               " bits, as OpenSSL takes public ones: one operation with a larger key can take "
               "minutes";
    }
    // The library read the key with OpenSSL's reader of the same PEM block; its exponent is
    // reached through the generic key.
    const adminkit_internal::BioPtr bio(BIO_new_mem_buf(key.bytes(), static_cast<int>(key.size())));
    const adminkit_internal::EvpKeyPtr generic(
        bio ? PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr) : nullptr);
    BIGNUM* exponent = nullptr;
    const bool read =
        generic && EVP_PKEY_get_bn_param(generic.get(), OSSL_PKEY_PARAM_RSA_E, &exponent) == 1;
    const BigNumberPtr owned(exponent);
    ERR_clear_error();
    if (!read) {
        return keyAdvice(command, key);
    }
    if (BN_is_one(exponent)) {
        return key.name() +
               " holds an RSA public key whose exponent is 1, which leaves every block as it is "
               "(what it encrypts stays in the clear): it is no key to use";
    }
    if (!BN_is_odd(exponent)) {
        return key.name() +
               " holds an RSA public key whose exponent is even, which no private key can undo "
               "(nothing it encrypts can be decrypted): it is no key to use";
    }
    return std::nullopt;
}

// The first reason OpenSSL queued for the failure, which the library leaves for its caller.
std::string openSslReason() {
    char reason[256];
    ERR_error_string_n(ERR_peek_error(), reason, sizeof reason);
    ERR_clear_error();
    return reason;
}

int runRsaCommand(const RsaCommand& command, const Options& options) {
    // Every one of them may hold a private key: a public-key command reads one given in its
    // place before it can refuse it. And public-encrypt's data is the secret to be encrypted.
    guardSecrets();
    if (options.key == "-" && options.input == "-") {
        return fail("KEY and INPUT cannot both be standard input: give the key as a file");
    }
    const std::optional<Input> key = readInput(options.key, kMaxKeyFile, "a key file");
    if (!key) {
        return kExitFailure;
    }
    if (!command.publicKey && holdsEncryptedKey(key->view())) {
        return fail(key->name() +
                    " holds an encrypted private key, and adminkit takes unencrypted keys only: "
                    "decrypt it with `openssl pkey -in ENCRYPTED.pem -out PLAIN.pem`, which asks "
                    "for its pass phrase, and keep PLAIN.pem where only you can read it");
    }

    // Parse the key once here to learn its size; the operation parses it again, as every call
    // of the library does. A key that fails has already been reported by createRSA.
    RsaManager rsa;
    const adminkit_internal::RsaKeyPtr parsed(
        libraryCall([&] { return rsa.createRSA(key->bytes(), command.publicKey ? 1 : 0); }));
    if (!parsed) {
        return fail(keyAdvice(command, *key));
    }
    const int blockBytes = adminkit_internal::rsaKeyBytes(parsed.get());
    if (const std::optional<std::string> unusable = unusableKey(command, *key, blockBytes)) {
        return fail(*unusable);
    }
    // The most data the operation takes with this key; reading stops one byte past it, so that an
    // endless input is never read further.
    const int most =
        command.encrypts && padding == RSA_PKCS1_PADDING ? blockBytes - kPaddingBytes : blockBytes;
    const auto tooLong = [&command, blockBytes, most](const std::string& name,
                                                      std::optional<unsigned long long> size) {
        const std::string length = size ? "is " + std::to_string(*size) + " bytes"
                                        : "is more than " + std::to_string(most) + " bytes";
        const std::string sizes = name + " " + length + ", but " + command.name + " with this " +
                                  std::to_string(blockBytes * 8) + "-bit key takes ";
        if (command.encrypts) {
            return sizes + "at most " + std::to_string(most) + " bytes: " +
                   (command.publicKey
                        ? "encrypt a short secret (such as a symmetric key) instead of the data "
                          "itself"
                        : "sign a digest of the data (such as its SHA-256) instead of the data "
                          "itself");
        }
        return sizes + "one block of at most " + std::to_string(most) + " bytes: was it made by " +
               command.producer + "?";
    };
    const std::optional<Input> data =
        readInput(options.input, static_cast<size_t>(std::max(most, 0)), tooLong);
    if (!data) {
        return kExitFailure;
    }
    const int dataLength = static_cast<int>(data->size());

    std::vector<unsigned char> out(static_cast<size_t>(blockBytes));
    const int written = libraryCall([&] {
        return command.operation(rsa, data->bytes(), dataLength, key->bytes(), out.data());
    });
    if (written < 0) {
        std::string message = std::string(command.name) + " failed (" + openSslReason() + ")";
        if (command.producer != nullptr) {
            message += ": was " + data->name() + " made by " + command.producer + "?";
        }
        return fail(message);
    }
    // What a private key decrypts is a secret: a new file for it is its owner's alone.
    return writeResult(options.output,
                       {{reinterpret_cast<const char*>(out.data()), static_cast<size_t>(written)}},
                       command.secretOutput ? NewFile::kPrivate : NewFile::kShared)
               ? kExitOk
               : kExitFailure;
}

}  // namespace

void addRsaCommands(CLI::App& app, Action& action) {
    CLI::App* group =
        app.add_subcommand("rsa", "RSA operations with PKCS #1 v1.5 padding on PEM key files");
    group->require_subcommand(1);
    for (const RsaCommand& command : kCommands) {
        auto options = std::make_shared<Options>();
        CLI::App* sub = group->add_subcommand(command.name, command.description);
        sub->add_option("KEY", options->key, "The PEM key file")->type_name(kFileType)->required();
        sub->add_option("INPUT", options->input, "The data file, or - for standard input")
            ->type_name(kFileType)
            ->capture_default_str();
        sub->add_option("-o,--output", options->output,
                        "Where to write the result, or - for standard output")
            ->type_name(kFileType)
            ->capture_default_str();
        sub->callback([&action, &command, options] {
            action = [&command, options] { return runRsaCommand(command, *options); };
        });
    }
}
