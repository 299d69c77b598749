#include "Base64.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <sys/mman.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "Base64Filter.h"
#include "Base64Text.h"
#include "OpenSslHandles.h"

// Decoding gives what OpenSSL's base64 filter gives over a memory source, except where the
// filter loses a line too long for its buffer that it should have started at. Two ways of
// decoding decide the results; two more are shortcuts for the commonest texts, giving what the
// other two would give, only faster. In the order they are tried:
// - decodeOneLineShortcut (speed, `make bench` row "base64Decode 64 MiB one line vs filter"):
//   text without a line feed, which the filter decodes in its no-newline mode, is decoded the way
//   the filter does it, with the block codec in steps of kFilterStep characters, but straight into
//   the caller's block and in one pass that also finds the text's end and rules out line feeds.
// - decodePlainLinesShortcut (speed, row "base64Decode 64 MiB in lines vs filter"): text in lines
//   of nothing but base64 characters, line ends and final padding has one correct result, which
//   the filter also gives whenever its lines fit its buffer; the whole groups of 4 within a line
//   go to the block codec straight from the text, and the groups that straddle a line end are
//   gathered without it.
// - decodeThroughFilter (the reference): any other text in lines goes through the filter itself
//   in its line mode, unless filterLosesALine() finds that the filter would pass over a line of
//   kFilterStep characters or more that looks like base64 to it, and would give bytes, while it
//   is still looking for its first base64 line. Long lines met later, or lines that give nothing,
//   the filter handles as it would handle short ones.
// - decodeFromLostLine (the fix): there, the text is decoded as the filter decodes it from that
//   line on had it taken the line as its first base64 line.
// `make bench` times both shortcuts against the filter on the same text, into a new block as
// here; a shortcut whose row shows no gain has no reason to stay (docs/benchmarks.md).

namespace {

// The filter reads its source in steps of this many characters, and needs a line to fit one step
// before it has found its first base64 line.
constexpr size_t kFilterStep = adminkit_internal::kBase64FilterStep;
// Blocks from this size on get huge-page advice.
constexpr size_t kHugePage = size_t{2} << 20;
constexpr size_t kHugeBlock = size_t{4} << 20;
// Plain line text is gathered in batches of this many characters before decoding.
constexpr size_t kBatch = 16 * kFilterStep;

[[noreturn]] void allocationFailed() {
    std::fputs("Failed to allocate memory\n", stderr);
    std::exit(1);
}

unsigned char* allocateZeroed(size_t size) {
    void* block = std::calloc(size, 1);
    if (block == nullptr) {
        allocationFailed();
    }
    // A large block is a fresh mapping whose first touch of each page costs a fault; asking for
    // huge pages cuts those faults, which otherwise take longer than the coding itself (`make
    // bench` row "base64Encode 64 MiB vs unadvised block"). The advice is only a hint and may be
    // refused.
    if (size >= kHugeBlock) {
        auto* bytes = static_cast<unsigned char*>(block);
        const auto address = reinterpret_cast<uintptr_t>(bytes);
        const size_t toFirstPage = (kHugePage - address % kHugePage) % kHugePage;
        const size_t pages = (size - toFirstPage) / kHugePage;
        if (pages > 0) {
            madvise(bytes + toFirstPage, pages * kHugePage, MADV_HUGEPAGE);
        }
    }
    return static_cast<unsigned char*>(block);
}

using Block = adminkit_internal::MallocBlock<unsigned char>;
using adminkit_internal::Base64CtxPtr;
using adminkit_internal::BioPtr;

// A decoder's state, ready for the first piece of text.
Base64CtxPtr newDecodeCtx() {
    Base64CtxPtr ctx(EVP_ENCODE_CTX_new());
    if (!ctx) {
        allocationFailed();
    }
    EVP_DecodeInit(ctx.get());
    return ctx;
}

// The decoded bytes as they go into the caller's block, which has room for `capacity` bytes and
// the zero byte after them. Bytes past the capacity are dropped, as the filter drops what does
// not fit the read.
class Output {
  public:
    Output(unsigned char* block, size_t capacity) : block_(block), capacity_(capacity) {}

    size_t count() const { return count_; }
    bool full() const { return count_ == capacity_; }

    // Decodes `length` characters, a multiple of 4 and at most kBatch, with the block codec,
    // straight into the block when the whole result fits and into `*out` otherwise. Returns the
    // codec's result; the caller then keeps what it wants of `*out` with keep().
    int decodeBlock(const unsigned char* in, size_t length, unsigned char** out) {
        const size_t most = length / 4 * 3;
        *out = most <= capacity_ - count_ ? block_ + count_ : scratch_;
        if (*out != scratch_) {
            written_ = std::max(written_, count_ + most);
        }
        return EVP_DecodeBlock(*out, in, static_cast<int>(length));
    }

    // Keeps the first `size` bytes of `data`, as far as the block has room.
    void keep(const unsigned char* data, size_t size) {
        const size_t take = std::min(size, capacity_ - count_);
        if (data != block_ + count_) {
            std::memcpy(block_ + count_, data, take);
        }
        count_ += take;
        written_ = std::max(written_, count_);
    }

    // Keeps no more than the first `size` bytes.
    void truncate(size_t size) { count_ = std::min(count_, size); }

    // Zeroes whatever was written past the kept bytes, including the terminating byte.
    size_t finish() {
        std::memset(block_ + count_, 0, written_ + 1 - count_);
        return count_;
    }

    // Starts again from an all-zero block.
    void reset() {
        std::memset(block_, 0, written_ + 1);
        count_ = 0;
        written_ = 0;
    }

  private:
    unsigned char* block_;
    size_t capacity_;
    size_t count_ = 0;
    size_t written_ = 0;
    unsigned char scratch_[kBatch / 4 * 3];
};

// One-line text, as the filter decodes it in its no-newline mode: each step of kFilterStep
// characters (the last one cut to a multiple of 4) goes through the block codec; a step that fails
// or gives nothing ends the decoding and keeps none of its bytes; the padding at a step's end is
// dropped. The text is searched for its end and for line feeds step by step, while each step is in
// the cache; returns false as soon as a line feed turns up, and otherwise stores the text's length.
bool decodeOneLineShortcut(const char* text, Output& out, size_t* length) {
    size_t offset = 0;
    bool decoding = true;
    for (;;) {
        const char* in = text + offset;
        const size_t got = strnlen(in, kFilterStep);
        if (std::memchr(in, '\n', got) != nullptr) {
            return false;
        }
        offset += got;
        const size_t step = got & ~size_t{3};
        if (step == 0 || out.full()) {
            decoding = false;
        }
        if (decoding) {
            const auto* chars = reinterpret_cast<const unsigned char*>(in);
            unsigned char* decoded = nullptr;
            int size = out.decodeBlock(chars, step, &decoded);
            if (chars[step - 1] == '=') {
                --size;
                if (chars[step - 2] == '=') {
                    --size;
                }
            }
            if (size <= 0) {
                decoding = false;
            } else {
                out.keep(decoded, static_cast<size_t>(size));
            }
        }
        if (got < kFilterStep) {
            break;
        }
        if (!decoding) {
            const char* feed = strchrnul(text + offset, '\n');
            if (*feed == '\n') {
                return false;
            }
            offset = static_cast<size_t>(feed - text);
            break;
        }
    }
    *length = offset;
    return true;
}

// Text in lines made only of base64 characters and line ends, whose characters make whole groups
// of 4 with padding at most at the very end: decodes it, whatever its line lengths, and returns
// true. Returns false, with the block in any state, for any other text.
bool decodePlainLinesShortcut(const unsigned char* text, size_t length, Output& out) {
    unsigned char batch[kBatch];
    size_t gathered = 0;
    size_t characters = 0;
    size_t padding = 0;
    // Where the current line ends, once a piece of it has failed to decode whole.
    size_t gatherUntil = 0;
    const auto flush = [&] {
        if (!out.full()) {
            unsigned char* decoded = nullptr;
            const int size = out.decodeBlock(batch, gathered, &decoded);
            out.keep(decoded, static_cast<size_t>(size));
        }
        gathered = 0;
    };
    for (size_t i = 0; i < length; ++i) {
        if (gathered == 0 && padding == 0 && i >= gatherUntil) {
            // The whole groups of 4 of a line decode from the text itself. The block codec gives
            // a piece's full count of bytes only when each of its characters is in the alphabet
            // or is '=', which it takes for 'A'; a piece with anything else or with padding, and
            // the rest of its line, are gathered character by character below, which sorts out
            // what they hold.
            const void* feed = std::memchr(text + i, '\n', length - i);
            const size_t lineEnd =
                feed != nullptr
                    ? static_cast<size_t>(static_cast<const unsigned char*>(feed) - text)
                    : length;
            for (size_t whole = (lineEnd - i) & ~size_t{3}; whole != 0;) {
                const size_t piece = std::min(whole, kBatch);
                unsigned char* decoded = nullptr;
                const int size = out.decodeBlock(text + i, piece, &decoded);
                if (size != static_cast<int>(piece / 4 * 3) ||
                    std::memchr(text + i, '=', piece) != nullptr) {
                    gatherUntil = lineEnd;
                    break;
                }
                out.keep(decoded, static_cast<size_t>(size));
                i += piece;
                characters += piece;
                whole -= piece;
            }
            if (i == length) {
                break;
            }
        }
        switch (adminkit_internal::base64ClassOf(text[i])) {
            case adminkit_internal::Base64Class::kData:
                if (padding != 0) {
                    return false;
                }
                break;
            case adminkit_internal::Base64Class::kPad:
                if (++padding > 2) {
                    return false;
                }
                break;
            case adminkit_internal::Base64Class::kLineEnd:
                continue;
            case adminkit_internal::Base64Class::kOther:
                return false;
        }
        batch[gathered++] = text[i];
        ++characters;
        if (gathered == kBatch) {
            flush();
        }
    }
    if (gathered % 4 != 0) {
        return false;
    }
    flush();
    // The padding decodes as zero bits, which are not data.
    out.truncate(characters / 4 * 3 - padding);
    return true;
}

// How the filter judges a line while it looks for its first base64 line.
enum class LineTest { kRefused, kPassed, kPassedWithBytes };

// The filter's test: a line passes when it decodes without a fault or gives bytes before one.
LineTest testLine(EVP_ENCODE_CTX* ctx, const unsigned char* line, size_t length) {
    unsigned char decoded[kFilterStep / 4 * 3 + 80];
    int size = 0;
    EVP_DecodeInit(ctx);
    const int status = EVP_DecodeUpdate(ctx, decoded, &size, line, static_cast<int>(length));
    if (size != 0) {
        return LineTest::kPassedWithBytes;
    }
    return status > 0 ? LineTest::kPassed : LineTest::kRefused;
}

// Follows the filter's line mode over text in lines until it has found its first base64 line, to
// see whether it loses one first. The filter holds kFilterStep characters at a time and tests each
// whole line in them; the part of a line that runs past them starts the next buffer. A buffer that
// is all one line makes it pass over that line, to its line feed, untested. Where the characters
// it held of such a line pass the test and decode to bytes (so that, with room for the line, it
// would have started there and lost them), stores where the line starts and returns true. A line
// that passes without bytes, such as one of blanks, it may pass over: nothing of it is lost.
// Returns false where the filter finds its first base64 line, reaches the end, or stops reading:
// a full buffer that ends with a line feed, none of its lines base64, makes it ask for no more
// (and lose the rest, as the decoder does too).
bool filterLosesALine(const unsigned char* text, size_t length, size_t* start) {
    Base64CtxPtr ctx = newDecodeCtx();
    bool passingOver = false;
    for (size_t buffer = 0;;) {
        const size_t end = std::min(buffer + kFilterStep, length);
        size_t line = buffer;
        for (;;) {
            const void* feed = std::memchr(text + line, '\n', end - line);
            if (feed == nullptr) {
                break;
            }
            const size_t next =
                static_cast<size_t>(static_cast<const unsigned char*>(feed) - text) + 1;
            if (!passingOver &&
                testLine(ctx.get(), text + line, next - line) != LineTest::kRefused) {
                return false;
            }
            passingOver = false;
            line = next;
        }
        if (end - buffer < kFilterStep || line == end) {
            return false;
        }
        if (line == buffer) {
            if (!passingOver) {
                // A last line without a line feed is never tested, however long.
                if (std::memchr(text + end, '\n', length - end) == nullptr) {
                    return false;
                }
                if (testLine(ctx.get(), text + buffer, kFilterStep) == LineTest::kPassedWithBytes) {
                    *start = buffer;
                    return true;
                }
            }
            passingOver = true;
            line = end;
        }
        buffer = line;
    }
}

// Text in lines through OpenSSL's base64 filter in its line-oriented mode.
size_t decodeThroughFilter(const char* text, Output& out, size_t capacity, unsigned char* block) {
    BioPtr chain(BIO_new(BIO_f_base64()));
    BIO* source = BIO_new_mem_buf(text, -1);
    if (!chain || source == nullptr) {
        BIO_free(source);
        allocationFailed();
    }
    BIO_push(chain.get(), source);
    out.reset();
    const int read = BIO_read(chain.get(), block, static_cast<int>(capacity));
    // A failed read is no data at all, never a negative length.
    if (read > 0) {
        out.keep(block, static_cast<size_t>(read));
    }
    return out.finish();
}

// Text in lines decoded as the filter decodes it once it has taken the line at `start` as its
// first base64 line, with its buffer beginning there: everything from there on as one stream, in
// steps of kFilterStep characters, until a step fails (its bytes are dropped) or ends the stream.
size_t decodeFromLostLine(const unsigned char* text, size_t length, size_t start, Output& out) {
    out.reset();
    Base64CtxPtr ctx = newDecodeCtx();
    unsigned char decoded[kFilterStep / 4 * 3 + 80];
    for (size_t offset = start; offset < length && !out.full(); offset += kFilterStep) {
        const size_t step = std::min(kFilterStep, length - offset);
        int size = 0;
        const int status =
            EVP_DecodeUpdate(ctx.get(), decoded, &size, text + offset, static_cast<int>(step));
        if (status < 0) {
            break;
        }
        out.keep(decoded, static_cast<size_t>(size));
        if (status == 0) {
            break;
        }
    }
    return out.finish();
}

}  // namespace

const char* base64Encode(const unsigned char* data, unsigned long length) {
    // The codec works on int lengths: refuse what it cannot encode whole.
    if (length > static_cast<unsigned long>(INT_MAX) || (data == nullptr && length != 0)) {
        return nullptr;
    }
    const unsigned long capacity = (length + 2) / 3 * 4;
    if (capacity > static_cast<unsigned long>(INT_MAX)) {
        return nullptr;
    }
    unsigned char* block = allocateZeroed(static_cast<size_t>(capacity) + 1);
    // One call of the block codec gives exactly what the filter writes in no-newline mode.
    EVP_EncodeBlock(block, data, static_cast<int>(length));
    return reinterpret_cast<const char*>(block);
}

int calcDecodeLength(const char* text, unsigned long length) {
    if (length > static_cast<unsigned long>(INT_MAX) || (text == nullptr && length != 0)) {
        return -1;
    }
    int padding = 0;
    if (length >= 1 && text[length - 1] == '=') {
        padding = length >= 2 && text[length - 2] == '=' ? 2 : 1;
    }
    return static_cast<int>(0.75 * static_cast<int>(length) - padding);
}

int base64Decode(const char* text, unsigned long length, unsigned char** bytes) {
    if (bytes == nullptr) {
        return -1;
    }
    *bytes = nullptr;
    const int capacity = calcDecodeLength(text, length);
    if (capacity < 0 || text == nullptr) {
        return -1;
    }
    Block block(allocateZeroed(static_cast<size_t>(capacity) + 1));
    Output out(block.get(), static_cast<size_t>(capacity));
    // The source runs to the first zero byte, which a caller may have put past `length`.
    size_t textLength = 0;
    size_t decoded = 0;
    if (decodeOneLineShortcut(text, out, &textLength)) {
        decoded = out.finish();
    } else {
        textLength = std::strlen(text);
        if (textLength > static_cast<size_t>(INT_MAX)) {
            return -1;
        }
        const auto* in = reinterpret_cast<const unsigned char*>(text);
        out.reset();
        if (decodePlainLinesShortcut(in, textLength, out)) {
            decoded = out.finish();
        } else if (size_t lost = 0; filterLosesALine(in, textLength, &lost)) {
            decoded = decodeFromLostLine(in, textLength, lost, out);
        } else {
            decoded = decodeThroughFilter(text, out, static_cast<size_t>(capacity), block.get());
        }
    }
    *bytes = block.release();
    return static_cast<int>(decoded);
}

bool isStringContainNewLine(const char* text) {
    return text != nullptr && std::strchr(text, '\n') != nullptr;
}
