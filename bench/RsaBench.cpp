// The four RSA operations, which parse their PEM key on every call, against the same OpenSSL
// primitive on a key parsed once, with a 2048-bit key made for the run. Two more figures show
// where the difference goes: each operation against the parse, the primitive and the release
// done directly with OpenSSL, and createRSA() against OpenSSL's parse alone. For a private key
// that parse is the PEM block's bytes and their DER decode, which skips the generic decoder
// set-up of PEM_read_bio_RSAPrivateKey; a third figure keeps that call beside it.

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "BenchSupport.h"
#include "OpenSslHandles.h"
#include "RsaManager.h"

namespace {

using adminkit_internal::freeRsaKey;
using adminkit_internal::kRsaPrivateDecrypt;
using adminkit_internal::kRsaPrivateEncrypt;
using adminkit_internal::kRsaPublicDecrypt;
using adminkit_internal::kRsaPublicEncrypt;
using adminkit_internal::RsaPrimitive;

struct Keys {
    std::string publicPem;
    std::string privatePem;
    RSA* publicKey = nullptr;
    RSA* privateKey = nullptr;
    std::vector<unsigned char> message = std::vector<unsigned char>(32, 'm');
    std::vector<unsigned char> sealed;   // `message` encrypted with the public key
    std::vector<unsigned char> signed_;  // `message` encrypted with the private key
};

std::string pemOf(EVP_PKEY* key, bool isPublic) {
    const adminkit_internal::BioPtr out(BIO_new(BIO_s_mem()));
    if (isPublic) {
        PEM_write_bio_PUBKEY(out.get(), key);
    } else {
        PEM_write_bio_PrivateKey(out.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
    }
    char* text = nullptr;
    const long length = BIO_get_mem_data(out.get(), &text);
    return std::string(text, static_cast<size_t>(length));
}

RSA* parse(std::string& pem, bool isPublic) {
    const adminkit_internal::BioPtr in(BIO_new_mem_buf(pem.data(), -1));
    return isPublic ? adminkit_internal::readRsaPublicKey(in.get())
                    : adminkit_internal::readRsaPrivateKey(in.get());
}

// A PKCS #8 private key read as its PEM block's bytes and decoded from DER.
RSA* parseDer(std::string& pem) {
    const adminkit_internal::BioPtr in(BIO_new_mem_buf(pem.data(), -1));
    unsigned char* der = nullptr;
    long length = 0;
    char* name = nullptr;
    if (PEM_bytes_read_bio(&der, &length, &name, PEM_STRING_PKCS8INF, in.get(), nullptr, nullptr) !=
        1) {
        return nullptr;
    }
    const adminkit_internal::OpenSslBlock<unsigned char> ownedDer(der);
    const adminkit_internal::OpenSslBlock<char> ownedName(name);
    const unsigned char* cursor = der;
    const adminkit_internal::Pkcs8InfoPtr info(d2i_PKCS8_PRIV_KEY_INFO(nullptr, &cursor, length));
    const unsigned char* key = nullptr;
    int keyLength = 0;
    if (!info || PKCS8_pkey_get0(nullptr, &key, &keyLength, nullptr, info.get()) != 1) {
        return nullptr;
    }
    return adminkit_internal::decodeRsaPrivateKeyDer(key, keyLength);
}

// The private key the fast way, as createRSA() reads it; the public one as PEM_read_bio does.
RSA* parseFast(std::string& pem, bool isPublic) {
    return isPublic ? parse(pem, true) : parseDer(pem);
}

std::shared_ptr<Keys> makeKeys() {
    auto keys = std::make_shared<Keys>();
    const adminkit_internal::EvpKeyPtr key(EVP_RSA_gen(2048));
    keys->publicPem = pemOf(key.get(), true);
    keys->privatePem = pemOf(key.get(), false);
    keys->publicKey = parse(keys->publicPem, true);
    keys->privateKey = parse(keys->privatePem, false);
    keys->sealed.resize(256);
    keys->signed_.resize(256);
    kRsaPublicEncrypt(static_cast<int>(keys->message.size()), keys->message.data(),
                      keys->sealed.data(), keys->publicKey, padding);
    kRsaPrivateEncrypt(static_cast<int>(keys->message.size()), keys->message.data(),
                       keys->signed_.data(), keys->privateKey, padding);
    return keys;  // the two parsed keys live as long as the process
}

using Operation = int (RsaManager::*)(unsigned char*, int, unsigned char*, unsigned char*);

void addOperation(const std::shared_ptr<Keys>& keys, const char* name, Operation operation,
                  RsaPrimitive primitive, std::vector<unsigned char> Keys::*input, bool isPublic,
                  const char* reference) {
    const BenchFunction ours = [keys, operation, input, isPublic](benchmark::State& state) {
        RsaManager rsa;
        std::vector<unsigned char> data = (*keys).*input;
        std::string& pem = isPublic ? keys->publicPem : keys->privatePem;
        unsigned char out[256];
        for (auto _ : state) {
            benchmark::DoNotOptimize((rsa.*operation)(data.data(), static_cast<int>(data.size()),
                                                      reinterpret_cast<unsigned char*>(pem.data()),
                                                      out));
        }
    };
    // The private operations have a target: a fresh key's parse and the blinding set up on its
    // first private use (which guards against timing attacks and stays) within 0.7 of the
    // primitive's time. The public ones parse in a few microseconds.
    auto once =
        addFigure({std::string(name) + " 2048", std::string(reference) + " on a key parsed once",
                   isPublic ? 0 : 1.7, isPublic ? "(none)" : "<= 1.7"},
                  ours, [keys, primitive, input, isPublic](benchmark::State& state) {
                      const std::vector<unsigned char>& data = (*keys).*input;
                      RSA* key = isPublic ? keys->publicKey : keys->privateKey;
                      unsigned char out[256];
                      for (auto _ : state) {
                          benchmark::DoNotOptimize(primitive(static_cast<int>(data.size()),
                                                             data.data(), out, key, padding));
                      }
                  });
    auto fresh =
        addFigure({std::string(name) + " 2048 fresh key",
                   std::string(isPublic ? "PEM read" : "PEM bytes + DER decode") + " + " +
                       reference + " + RSA_free on every call",
                   0, "(none: 1.0 when nothing but the parse is added)"},
                  ours, [keys, primitive, input, isPublic](benchmark::State& state) {
                      const std::vector<unsigned char>& data = (*keys).*input;
                      std::string& pem = isPublic ? keys->publicPem : keys->privatePem;
                      unsigned char out[256];
                      for (auto _ : state) {
                          RSA* key = parseFast(pem, isPublic);
                          benchmark::DoNotOptimize(primitive(static_cast<int>(data.size()),
                                                             data.data(), out, key, padding));
                          freeRsaKey(key);
                      }
                  });
    for (auto* benchmark : {once.first, once.second, fresh.first, fresh.second}) {
        benchmark->Unit(benchmark::kMicrosecond);
    }
}

BenchFunction parseWithCreateRSA(const std::shared_ptr<Keys>& keys, bool isPublic) {
    return [keys, isPublic](benchmark::State& state) {
        RsaManager rsa;
        std::string& pem = isPublic ? keys->publicPem : keys->privatePem;
        for (auto _ : state) {
            RSA* key =
                rsa.createRSA(reinterpret_cast<unsigned char*>(pem.data()), isPublic ? 1 : 0);
            benchmark::DoNotOptimize(key);
            freeRsaKey(key);
        }
    };
}

BenchFunction parseWith(const std::shared_ptr<Keys>& keys, bool isPublic,
                        RSA* (*read)(std::string&, bool)) {
    return [keys, isPublic, read](benchmark::State& state) {
        std::string& pem = isPublic ? keys->publicPem : keys->privatePem;
        for (auto _ : state) {
            RSA* key = read(pem, isPublic);
            benchmark::DoNotOptimize(key);
            freeRsaKey(key);
        }
    };
}

void addParses(const std::shared_ptr<Keys>& keys) {
    const std::pair<benchmark::internal::Benchmark*, benchmark::internal::Benchmark*> pairs[] = {
        addFigure({"createRSA public 2048", "PEM_read_bio_RSA_PUBKEY + RSA_free", 0, "(none)"},
                  parseWithCreateRSA(keys, true), parseWith(keys, true, parse)),
        addFigure(
            {"createRSA private 2048", "PEM_bytes_read_bio + DER decode + RSA_free", 1.5, "<= 1.5"},
            parseWithCreateRSA(keys, false), parseWith(keys, false, parseFast)),
        addFigure({"createRSA private 2048 generic read", "PEM_read_bio_RSAPrivateKey + RSA_free",
                   0, "(none)"},
                  parseWithCreateRSA(keys, false), parseWith(keys, false, parse)),
    };
    for (const auto& pair : pairs) {
        pair.first->Unit(benchmark::kMicrosecond);
        pair.second->Unit(benchmark::kMicrosecond);
    }
}

}  // namespace

void addRsaBenchmarks() {
    const auto keys = makeKeys();
    addOperation(keys, "public_encrypt", &RsaManager::public_encrypt, kRsaPublicEncrypt,
                 &Keys::message, true, "RSA_public_encrypt");
    addOperation(keys, "private_decrypt", &RsaManager::private_decrypt, kRsaPrivateDecrypt,
                 &Keys::sealed, false, "RSA_private_decrypt");
    addOperation(keys, "private_encrypt", &RsaManager::private_encrypt, kRsaPrivateEncrypt,
                 &Keys::message, false, "RSA_private_encrypt");
    addOperation(keys, "public_decrypt", &RsaManager::public_decrypt, kRsaPublicDecrypt,
                 &Keys::signed_, true, "RSA_public_decrypt");
    addParses(keys);
}
