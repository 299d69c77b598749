#include "Base64Oracle.h"

#include <dlfcn.h>
#include <openssl/bio.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <vector>

#include "Base64Filter.h"
#include "OpenSslHandles.h"

namespace {

constexpr size_t kStep = adminkit_internal::kBase64FilterStep;

// A call of EVP_DecodeUpdate that the filter made while it was watched.
struct DecodeCall {
    std::string input;
    int result;
    int decoded;
};

// What one watched run of the filter did.
struct Watch {
    std::vector<DecodeCall> calls;
    // Whether the filter asked its source for nothing before the end of the text, which ends its
    // reading, and where.
    bool stopped = false;
    size_t stoppedAt = 0;
};

thread_local Watch* watching = nullptr;

using DecodeUpdate = int (*)(EVP_ENCODE_CTX*, unsigned char*, int*, const unsigned char*, int);

// The filter's test of a line while it looks for its first base64 line: the line decodes without
// a fault, or gives bytes before one.
bool passesLineTest(int result, int decoded) {
    return result > 0 || decoded != 0;
}

// A read-only source over a text, like a memory source, that tells the watch when the filter
// asks it for nothing.
struct Source {
    std::string_view text;
    size_t offset = 0;
    Watch* watch = nullptr;
};

int readSource(BIO* bio, char* out, int size) {
    auto* source = static_cast<Source*>(BIO_get_data(bio));
    BIO_clear_retry_flags(bio);
    const size_t left = source->text.size() - source->offset;
    if (size <= 0) {
        if (left > 0 && !source->watch->stopped) {
            source->watch->stopped = true;
            source->watch->stoppedAt = source->offset;
        }
        return 0;
    }
    const size_t take = std::min(left, static_cast<size_t>(size));
    std::memcpy(out, source->text.data() + source->offset, take);
    source->offset += take;
    return static_cast<int>(take);
}

long controlSource(BIO*, int command, long, void*) {
    return command == BIO_CTRL_FLUSH ? 1 : 0;
}

int createSource(BIO* bio) {
    BIO_set_init(bio, 1);
    return 1;
}

const BIO_METHOD* sourceMethod() {
    static const std::unique_ptr<BIO_METHOD, adminkit_internal::ReleasedBy<BIO_meth_free>> method(
        [] {
            BIO_METHOD* made =
                BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "watched text");
            if (made != nullptr) {
                BIO_meth_set_read(made, readSource);
                BIO_meth_set_ctrl(made, controlSource);
                BIO_meth_set_create(made, createSource);
            }
            return made;
        }());
    if (!method) {
        throw std::runtime_error("cannot make a BIO method");
    }
    return method.get();
}

// Runs the filter in its line mode over `text` until it gives its first byte, recording how it
// reads.
Watch watchFilter(std::string_view text) {
    Watch watch;
    Source source{text, 0, &watch};
    const adminkit_internal::BioPtr chain(BIO_new(BIO_f_base64()));
    BIO* sourceBio = BIO_new(sourceMethod());
    if (!chain || sourceBio == nullptr) {
        BIO_free(sourceBio);
        throw std::runtime_error("cannot make a BIO");
    }
    BIO_set_data(sourceBio, &source);
    BIO_push(chain.get(), sourceBio);
    char first = 0;
    watching = &watch;
    BIO_read(chain.get(), &first, 1);
    watching = nullptr;
    return watch;
}

// Whether the characters that the filter held of a line it passed over decode to bytes, so that
// the filter, with room for the line, would have started there and given them.
bool heldCharactersGiveBytes(std::string_view held) {
    const adminkit_internal::Base64CtxPtr ctx(EVP_ENCODE_CTX_new());
    if (!ctx) {
        throw std::runtime_error("cannot make a codec context");
    }
    EVP_DecodeInit(ctx.get());
    unsigned char decoded[kStep / 4 * 3 + 80];
    int size = 0;
    EVP_DecodeUpdate(ctx.get(), decoded, &size, reinterpret_cast<const unsigned char*>(held.data()),
                     static_cast<int>(held.size()));
    return size != 0;
}

}  // namespace

// Watches the calls that the filter makes of the block codec's stream decoder, for the runs of
// watchFilter(); every call goes on to libcrypto's own.
extern "C" int EVP_DecodeUpdate(EVP_ENCODE_CTX* ctx, unsigned char* out, int* outl,
                                const unsigned char* in, int inl) {
    static const auto next = reinterpret_cast<DecodeUpdate>(dlsym(RTLD_NEXT, "EVP_DecodeUpdate"));
    const int result = next(ctx, out, outl, in, inl);
    if (watching != nullptr && !watching->stopped) {
        watching->calls.push_back(
            {std::string(reinterpret_cast<const char*>(in), inl > 0 ? static_cast<size_t>(inl) : 0),
             result, *outl});
    }
    return result;
}

std::string base64FilterDecode(const char* text, int capacity) {
    if (capacity <= 0) {
        return {};
    }
    std::string bytes(static_cast<size_t>(capacity), '\0');
    const adminkit_internal::BioPtr chain(BIO_new(BIO_f_base64()));
    BIO_push(chain.get(), BIO_new_mem_buf(text, -1));
    if (std::strchr(text, '\n') == nullptr) {
        BIO_set_flags(chain.get(), BIO_FLAGS_BASE64_NO_NL);
    }
    const int read = BIO_read(chain.get(), bytes.data(), capacity);
    bytes.resize(read > 0 ? static_cast<size_t>(read) : 0);
    return bytes;
}

std::optional<size_t> base64FilterLostLine(std::string_view text) {
    text = text.substr(0, text.find('\0'));
    if (text.find('\n') == std::string_view::npos) {
        return std::nullopt;
    }
    const Watch watch = watchFilter(text);
    // The filter tests the lines that fit its buffer one after another, in the text's order, and
    // passes over the others; the first line that passes the test is its first base64 line.
    size_t next = 0;
    for (size_t start = 0;;) {
        const size_t feed = text.find('\n', start);
        if (feed == std::string_view::npos || (watch.stopped && start >= watch.stoppedAt)) {
            // The last line, without a line feed, is never tested.
            return std::nullopt;
        }
        const std::string_view line = text.substr(start, feed + 1 - start);
        if (line.size() > kStep) {
            if (heldCharactersGiveBytes(text.substr(start, kStep))) {
                return start;
            }
        } else {
            if (next == watch.calls.size()) {
                throw std::logic_error("the filter did not test a line that fits its buffer");
            }
            const DecodeCall& call = watch.calls[next++];
            if (call.input != line) {
                throw std::logic_error("the filter tested another line than the next one");
            }
            if (passesLineTest(call.result, call.decoded)) {
                // The filter's first base64 line: from here it decodes.
                return std::nullopt;
            }
        }
        start = feed + 1;
    }
}

bool base64FilterIsReference(std::string_view text) {
    return !base64FilterLostLine(text).has_value();
}

std::string base64FilterDecodeFrom(const char* text, size_t start, int capacity) {
    if (capacity <= 0) {
        return {};
    }
    const std::string joined = "AAAA" + std::string(kStep - 5, ' ') + "\n" + (text + start);
    const std::string bytes = base64FilterDecode(joined.c_str(), capacity + 3);
    if (bytes.compare(0, 3, std::string(3, '\0')) != 0) {
        throw std::logic_error("the filter did not start at its own first line");
    }
    return bytes.substr(3);
}
