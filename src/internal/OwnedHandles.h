#pragma once

// Owners of the C library's and OpenSSL's resources that the components hold, so that every early
// return releases them. Not installed: it is no part of the library's interface.

#include <openssl/bio.h>

#include <cstdlib>
#include <memory>

namespace adminkit_internal {

struct FreeDeleter {
    void operator()(void* block) const { std::free(block); }
};

// A block from malloc, released with free().
template <typename T>
using MallocBlock = std::unique_ptr<T, FreeDeleter>;

struct BioDeleter {
    void operator()(BIO* bio) const { BIO_free_all(bio); }
};

// An OpenSSL BIO, or a chain of them, released whole.
using BioPtr = std::unique_ptr<BIO, BioDeleter>;

}  // namespace adminkit_internal
