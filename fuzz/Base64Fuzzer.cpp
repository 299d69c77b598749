// Decodes the input as base64 text and encodes it as bytes. The decoder must stay inside the
// block that calcDecodeLength() sizes, terminate what it wrote and give what OpenSSL's base64
// filter gives; the encoder must give exactly what OpenSSL's block codec gives, and decoding that
// must give the input back.

#include <openssl/bio.h>
#include <openssl/evp.h>

#include <cstring>
#include <memory>
#include <string>

#include "Base64.h"
#include "FuzzSupport.h"
#include "OpenSslHandles.h"

namespace {

// The bytes that OpenSSL's base64 filter reads from `text` into a block of `capacity` bytes.
std::string filterDecoded(const std::string& text, int capacity) {
    std::string bytes(static_cast<size_t>(capacity), '\0');
    const adminkit_internal::BioPtr chain(BIO_new(BIO_f_base64()));
    BIO_push(chain.get(), BIO_new_mem_buf(text.c_str(), -1));
    if (text.find('\n') == std::string::npos) {
        BIO_set_flags(chain.get(), BIO_FLAGS_BASE64_NO_NL);
    }
    const int read = capacity > 0 ? BIO_read(chain.get(), bytes.data(), capacity) : 0;
    bytes.resize(read > 0 ? static_cast<size_t>(read) : 0);
    return bytes;
}

// Whether the filter is the reference for `text` (up to its first zero byte): it is unless its
// line buffer overflows on a long line before it has found the first line of base64.
bool filterIsReference(const std::string& text) {
    if (text.find('\n') == std::string::npos) {
        return true;
    }
    size_t start = 0;
    bool longLine = false;
    for (size_t feed; (feed = text.find('\n', start)) != std::string::npos; start = feed + 1) {
        longLine = longLine || feed - start >= 1000;
    }
    longLine = longLine || text.size() - start >= 1000;
    if (!longLine) {
        return true;
    }
    const size_t feed = text.find('\n');
    const size_t end = feed != 0 && text[feed - 1] == '\r' ? feed - 1 : feed;
    return feed < 1000 && end > 0 &&
           text.find_first_not_of(
               "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/") == end;
}

// Decodes `text` with `length` given as its length; the source still runs to its first zero byte,
// so a shorter `length` only narrows the block.
void decodeText(const std::string& text, size_t length) {
    const int capacity = calcDecodeLength(text.c_str(), length);
    FUZZ_CHECK(capacity >= 0);
    FUZZ_CHECK(static_cast<size_t>(capacity) <= length / 4 * 3 + 2);

    unsigned char* bytes = nullptr;
    const int decoded = base64Decode(text.c_str(), length, &bytes);
    const adminkit_internal::MallocBlock<unsigned char> owned(bytes);
    FUZZ_CHECK(bytes != nullptr);
    FUZZ_CHECK(decoded <= capacity);
    const size_t count = decoded > 0 ? static_cast<size_t>(decoded) : 0;
    FUZZ_CHECK(bytes[count] == 0);

    const std::string source = text.c_str();
    if (filterIsReference(source)) {
        const std::string expected = filterDecoded(source, capacity);
        FUZZ_CHECK(count == expected.size());
        FUZZ_CHECK(std::memcmp(bytes, expected.data(), count) == 0);
    }
}

void encodeBytes(const uint8_t* data, size_t size) {
    const adminkit_internal::MallocBlock<const char> text(base64Encode(data, size));
    FUZZ_CHECK(text != nullptr);
    const size_t length = std::strlen(text.get());
    FUZZ_CHECK(length == (size + 2) / 3 * 4);

    std::string expected(length + 1, '\0');
    const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(expected.data()), data,
                                        static_cast<int>(size));
    FUZZ_CHECK(written >= 0 && static_cast<size_t>(written) == length);
    FUZZ_CHECK(std::memcmp(text.get(), expected.data(), length) == 0);

    unsigned char* bytes = nullptr;
    const int decoded = base64Decode(text.get(), length, &bytes);
    const adminkit_internal::MallocBlock<unsigned char> owned(bytes);
    FUZZ_CHECK(bytes != nullptr);
    FUZZ_CHECK(decoded >= 0 && static_cast<size_t>(decoded) == size);
    FUZZ_CHECK(size == 0 || std::memcmp(bytes, data, size) == 0);
    FUZZ_CHECK(bytes[size] == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text = asText(data, size);
    decodeText(text, size);
    decodeText(text, size / 2);
    encodeBytes(data, size);
    return 0;
}
