/*
 * Reads the PEM files of one RSA key size from the directory fixed at build time and keeps them
 * until the process ends. One mutex covers the lookup, the reading and the insertion, so threads
 * asking for the same size don't read it twice. A missing or empty file fails the running test and
 * nothing is kept, so the next call tries again.
 */
#include "TestKeys.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <utility>

#ifndef ADMINKIT_TEST_KEYS_DIR
#error "ADMINKIT_TEST_KEYS_DIR must be defined"
#endif

namespace {

std::string readKey(int bits, const char* form) {
    const std::string path = testKeyPath(ADMINKIT_TEST_KEYS_DIR, bits, form);
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    if (!in || text.str().empty()) {
        ADD_FAILURE() << "no test key at " << path
                      << ": run the test through ctest, whose fixture RsaTestKeys makes the keys";
        return {};
    }
    return text.str();
}

}  // namespace

const KeyPair& testKeyPair(int bits) {
    static std::mutex lock;
    static std::map<int, KeyPair> read;
    static const KeyPair none;
    const std::lock_guard<std::mutex> held(lock);
    const auto found = read.find(bits);
    if (found != read.end()) {
        return found->second;
    }
    KeyPair pair{readKey(bits, kTestKeyPublic), readKey(bits, kTestKeyPrivate),
                 readKey(bits, kTestKeyRsaPrivate), readKey(bits, kTestKeyRsaPublic)};
    if (pair.publicKey.empty() || pair.privateKey.empty() || pair.rsaPrivateKey.empty() ||
        pair.rsaPublicKey.empty()) {
        return none;
    }
    // Map nodes don't move, so a reference handed out earlier stays valid when another size is
    // added.
    return read.emplace(bits, std::move(pair)).first->second;
}
