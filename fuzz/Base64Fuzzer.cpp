// Decodes the input as base64 text and encodes it as bytes. The decoder must stay inside the
// block that calcDecodeLength() sizes, terminate what it wrote and give what OpenSSL's base64
// filter gives, or, where the filter passes over a line too long for its buffer that it should
// have started at, what the filter gives from that line on; the encoder must give exactly what
// OpenSSL's block codec gives, and decoding that must give the input back. What the strict
// decoder takes, whole or in pieces, the library's decoder must decode to the same bytes.

#include <openssl/evp.h>

#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "Base64.h"
#include "Base64Oracle.h"
#include "FuzzSupport.h"
#include "OpenSslHandles.h"
#include "StrictBase64.h"

namespace {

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

    const std::optional<size_t> lost = base64FilterLostLine(text);
    const std::string expected = lost ? base64FilterDecodeFrom(text.c_str(), *lost, capacity)
                                      : base64FilterDecode(text.c_str(), capacity);
    FUZZ_CHECK(count == expected.size());
    FUZZ_CHECK(std::memcmp(bytes, expected.data(), count) == 0);
}

// What the strict decoder takes has one meaning, which the library's decoder gives too, however
// the text is cut into pieces.
void decodeTextStrictly(const std::string& text) {
    const std::optional<std::string> whole = strictlyDecoded(text, text.size());
    const std::optional<std::string> split = strictlyDecoded(text, text.size() / 3);
    FUZZ_CHECK(whole.has_value() == split.has_value());
    if (!whole) {
        return;
    }
    FUZZ_CHECK(*whole == *split);
    unsigned char* bytes = nullptr;
    const int decoded = base64Decode(text.c_str(), text.size(), &bytes);
    const adminkit_internal::MallocBlock<unsigned char> owned(bytes);
    FUZZ_CHECK(decoded >= 0 && static_cast<size_t>(decoded) == whole->size());
    FUZZ_CHECK(std::memcmp(bytes, whole->data(), whole->size()) == 0);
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

    const std::optional<std::string> strict =
        strictlyDecoded(std::string_view(text.get(), length), length / 2);
    FUZZ_CHECK(strict.has_value() && strict->size() == size);
    FUZZ_CHECK(size == 0 || std::memcmp(strict->data(), data, size) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text = asText(data, size);
    decodeText(text, size);
    decodeText(text, size / 2);
    decodeTextStrictly(text);
    encodeBytes(data, size);
    return 0;
}
