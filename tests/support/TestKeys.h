#pragma once

#include <string>

// The PEM texts of one freshly generated key pair.
struct KeyPair {
    std::string publicKey;      // SubjectPublicKeyInfo, "BEGIN PUBLIC KEY"
    std::string privateKey;     // PKCS #8, "BEGIN PRIVATE KEY"
    std::string rsaPrivateKey;  // PKCS #1, "BEGIN RSA PRIVATE KEY"
    std::string rsaPublicKey;   // PKCS #1, "BEGIN RSA PUBLIC KEY": not a form the library reads
};

// A new RSA key pair of `bits` bits in every PEM form; fails the current test when it cannot be
// made. Generation takes a while: keep the pair for as long as it serves.
KeyPair generateKeyPair(int bits);
