#pragma once

// What base64 text is made of (RFC 4648, standard alphabet, "=" padding), for the decoder, its
// checks and the front end alike: one table that sorts every byte, and a decoder that takes only
// text that is base64 and nothing else, piece by piece.

#include <cstddef>

namespace adminkit_internal {

enum class Base64Class : unsigned char {
    kOther,    // no part of base64 text
    kData,     // one of the 64 letters of the alphabet
    kPad,      // "="
    kLineEnd,  // LF, or the CR of a CR LF
};

namespace base64_detail {

struct Table {
    Base64Class classOf[256] = {};
    // The six bits that each letter of the alphabet stands for, and kNotData for other bytes.
    unsigned char valueOf[256] = {};
    static constexpr unsigned char kNotData = 0x80;
    constexpr Table() {
        for (unsigned char& value : valueOf) {
            value = kNotData;
        }
        const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        for (size_t i = 0; i + 1 < sizeof alphabet; ++i) {
            const auto letter = static_cast<unsigned char>(alphabet[i]);
            classOf[letter] = Base64Class::kData;
            valueOf[letter] = static_cast<unsigned char>(i);
        }
        classOf[static_cast<unsigned char>('=')] = Base64Class::kPad;
        classOf[static_cast<unsigned char>('\n')] = Base64Class::kLineEnd;
        classOf[static_cast<unsigned char>('\r')] = Base64Class::kLineEnd;
    }
};
inline constexpr Table kTable;

}  // namespace base64_detail

// What `c` is in base64 text.
constexpr Base64Class base64ClassOf(unsigned char c) {
    return base64_detail::kTable.classOf[c];
}

// Decodes text that is base64 and nothing else, given in pieces of any size: letters of the
// alphabet, LF or CR LF line ends anywhere, and "=" only to complete the last group of four. The
// text must end with a whole group, so its decoded length follows from its letters alone.
class StrictBase64Decoder {
  public:
    // The most bytes that decode() gives for `length` characters.
    static constexpr size_t maxDecoded(size_t length) { return length / 4 * 3 + 3; }

    // Decodes the next `length` characters of the text into `out`, which has room for
    // maxDecoded(length) bytes, and stores how many it gave in `produced`. False, for this piece
    // and every later one, as soon as the text is found not to be base64; the bytes given so far
    // are then those of the groups before the fault.
    bool decode(const char* text, size_t length, unsigned char* out, size_t& produced) {
        produced = 0;
        if (failed_) {
            return false;
        }
        const auto* in = reinterpret_cast<const unsigned char*>(text);
        const auto& table = base64_detail::kTable;
        size_t i = 0;
        while (i < length) {
            // Whole groups of four letters straight from the text, the common case, which is
            // what makes the front end's decode faster than coreutils' (`make bench` row
            // "adminkit base64 decode 64 MiB file").
            if (held_ == 0 && padding_ == 0 && !afterCr_) {
                unsigned char* to = out + produced;
                for (; i + 4 <= length; i += 4) {
                    const unsigned a = table.valueOf[in[i]];
                    const unsigned b = table.valueOf[in[i + 1]];
                    const unsigned c = table.valueOf[in[i + 2]];
                    const unsigned d = table.valueOf[in[i + 3]];
                    if (((a | b | c | d) & base64_detail::Table::kNotData) != 0) {
                        break;
                    }
                    const unsigned bits = a << 18 | b << 12 | c << 6 | d;
                    to[0] = static_cast<unsigned char>(bits >> 16);
                    to[1] = static_cast<unsigned char>(bits >> 8);
                    to[2] = static_cast<unsigned char>(bits);
                    to += 3;
                }
                produced = static_cast<size_t>(to - out);
                if (i == length) {
                    break;
                }
            }
            const unsigned char c = in[i++];
            if (afterCr_) {
                afterCr_ = false;
                if (c != '\n') {
                    return fault();
                }
                continue;
            }
            switch (table.classOf[c]) {
                case Base64Class::kData:
                    if (padding_ != 0) {
                        return fault();
                    }
                    group_[held_++] = table.valueOf[c];
                    if (held_ == 4) {
                        emit(out, produced, 3);
                    }
                    break;
                case Base64Class::kPad:
                    // One "=" after three letters, two after two, and nothing after them.
                    if (closed_ || held_ < 2) {
                        return fault();
                    }
                    if (held_ + ++padding_ == 4) {
                        emit(out, produced, held_ - 1);
                        closed_ = true;
                    }
                    break;
                case Base64Class::kLineEnd:
                    afterCr_ = c == '\r';
                    break;
                case Base64Class::kOther:
                    return fault();
            }
        }
        return true;
    }

    // Whether the text given so far ends where base64 text may end.
    bool complete() const {
        return !failed_ && !afterCr_ && held_ == 0 && (padding_ == 0 || closed_);
    }

  private:
    bool fault() {
        failed_ = true;
        return false;
    }

    void emit(unsigned char* out, size_t& produced, size_t bytes) {
        while (held_ < 4) {
            group_[held_++] = 0;
        }
        const unsigned bits = static_cast<unsigned>(group_[0]) << 18 |
                              static_cast<unsigned>(group_[1]) << 12 |
                              static_cast<unsigned>(group_[2]) << 6 | group_[3];
        const unsigned char decoded[3] = {static_cast<unsigned char>(bits >> 16),
                                          static_cast<unsigned char>(bits >> 8),
                                          static_cast<unsigned char>(bits)};
        for (size_t k = 0; k < bytes; ++k) {
            out[produced++] = decoded[k];
        }
        held_ = 0;
    }

    unsigned char group_[4] = {};
    size_t held_ = 0;       // letters of the group under way
    size_t padding_ = 0;    // "=" seen
    bool closed_ = false;   // the padding has completed the last group
    bool afterCr_ = false;  // a CR that must be followed by LF
    bool failed_ = false;
};

}  // namespace adminkit_internal
