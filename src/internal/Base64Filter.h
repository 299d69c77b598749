#pragma once

// What the decoder and its checks know of OpenSSL's base64 filter, whose results the decoder
// keeps. The filter reads its source into a buffer of kBase64FilterStep characters at a time. In
// its no-newline mode it decodes each step as one block. In its line mode it must find the first
// line that looks like base64 whole inside that buffer; once it has, it decodes the rest as one
// stream and line lengths no longer matter. A line that cannot fit the buffer, one of
// kBase64FilterStep characters or more, met before then makes it lose that line and what follows:
// there the decoder reads the lines whole instead, and the filter is no reference. (What it loses
// on shorter lines that end at the buffer's edge, the decoder loses too.)

#include <openssl/bio.h>
#include <openssl/evp.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "Base64Text.h"
#include "OpenSslHandles.h"

namespace adminkit_internal {

inline constexpr size_t kBase64FilterStep = 1024;

// Whether OpenSSL's filter decodes `text` (up to its first zero byte) as the decoder must: the
// text has no line feed, or none of its lines is kBase64FilterStep characters or longer, or its
// first line is a shorter one of base64 characters only (a CR before the line feed allowed),
// which the filter takes at once as its first base64 line.
inline bool base64FilterIsReference(std::string_view text) {
    text = text.substr(0, text.find('\0'));
    const size_t firstFeed = text.find('\n');
    if (firstFeed == std::string_view::npos) {
        return true;
    }
    bool longLine = false;
    size_t start = 0;
    for (size_t feed = firstFeed; feed != std::string_view::npos; feed = text.find('\n', start)) {
        longLine = longLine || feed - start >= kBase64FilterStep;
        start = feed + 1;
    }
    longLine = longLine || text.size() - start >= kBase64FilterStep;
    if (!longLine) {
        return true;
    }
    const size_t end = firstFeed != 0 && text[firstFeed - 1] == '\r' ? firstFeed - 1 : firstFeed;
    if (firstFeed >= kBase64FilterStep || end == 0) {
        return false;
    }
    for (size_t i = 0; i < end; ++i) {
        if (base64ClassOf(static_cast<unsigned char>(text[i])) != Base64Class::kData) {
            return false;
        }
    }
    return true;
}

// What OpenSSL's filter reads from the NUL-terminated `text` over a memory source into a block of
// `capacity` bytes: in its no-newline mode when the text has no line feed, in its line mode
// otherwise. A failed read gives nothing.
inline std::string base64FilterDecode(const char* text, int capacity) {
    if (capacity <= 0) {
        return {};
    }
    std::string bytes(static_cast<size_t>(capacity), '\0');
    const BioPtr chain(BIO_new(BIO_f_base64()));
    BIO_push(chain.get(), BIO_new_mem_buf(text, -1));
    if (std::string_view(text).find('\n') == std::string_view::npos) {
        BIO_set_flags(chain.get(), BIO_FLAGS_BASE64_NO_NL);
    }
    const int read = BIO_read(chain.get(), bytes.data(), capacity);
    bytes.resize(read > 0 ? static_cast<size_t>(read) : 0);
    return bytes;
}

}  // namespace adminkit_internal
