#include "Base64.h"

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/buffer.h>
#include <openssl/evp.h>
#include <sys/mman.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "Base64Filter.h"
#include "Base64Oracle.h"
#include "OpenSslHandles.h"
#include "StrictBase64.h"
#include "TestSupport.h"

namespace {

std::string encode(const std::string& data) {
    const char* text =
        base64Encode(reinterpret_cast<const unsigned char*>(data.data()), data.size());
    if (text == nullptr) {
        ADD_FAILURE() << "base64Encode returned null";
        return {};
    }
    std::string result(text);
    std::free(const_cast<char*>(text));
    return result;
}

// What base64Decode returns, with the check that the bytes are followed by a zero byte.
std::string decode(const std::string& text, unsigned long length) {
    unsigned char* bytes = nullptr;
    const int count = base64Decode(text.c_str(), length, &bytes);
    if (count < 0 || bytes == nullptr) {
        ADD_FAILURE() << "base64Decode returned " << count;
        std::free(bytes);
        return {};
    }
    EXPECT_LE(count, calcDecodeLength(text.c_str(), length));
    EXPECT_EQ(bytes[count], 0);
    std::string result(reinterpret_cast<const char*>(bytes), static_cast<size_t>(count));
    std::free(bytes);
    return result;
}
std::string decode(const std::string& text) {
    return decode(text, text.size());
}

// The reference: OpenSSL's base64 filter over memory, whose results the codec keeps.
std::string filterEncode(const std::string& data) {
    const adminkit_internal::BioPtr chain(BIO_new(BIO_f_base64()));
    BIO_push(chain.get(), BIO_new(BIO_s_mem()));
    BIO_set_flags(chain.get(), BIO_FLAGS_BASE64_NO_NL);
    BIO_write(chain.get(), data.data(), static_cast<int>(data.size()));
    (void)BIO_flush(chain.get());
    BUF_MEM* memory = nullptr;
    BIO_get_mem_ptr(chain.get(), &memory);
    return std::string(memory->data, memory->length);
}

std::string filterDecode(const std::string& text, unsigned long length) {
    return base64FilterDecode(text.c_str(), calcDecodeLength(text.c_str(), length));
}

std::string randomBytes(std::mt19937& random, size_t size) {
    std::string data(size, '\0');
    for (char& byte : data) {
        byte = static_cast<char>(random() & 0xff);
    }
    return data;
}

// `text` broken into lines of `width` characters, each ended by `lineEnd`.
std::string wrap(const std::string& text, size_t width, const std::string& lineEnd = "\n") {
    std::string lines;
    for (size_t i = 0; i < text.size(); i += width) {
        lines += text.substr(i, width) + lineEnd;
    }
    return lines;
}

// Bytes and the base64 text that stands for them.
struct Coded {
    std::string data;
    std::string text;
};

TEST(Base64Encode, GivesOneLineOfPaddedText) {
    const Coded cases[] = {
        {"Man", "TWFu"},
        {"Ma", "TWE="},
        {"M", "TQ=="},
        {"", ""},
        {std::string("\0\xff\xfe", 3), "AP/+"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(encode(c.data), c.text) << c.text;
    }
    const std::string hundred = encode(std::string(100, 'x'));
    EXPECT_EQ(hundred.size(), 136u);
    EXPECT_EQ(hundred.find('\n'), std::string::npos);
}

TEST(Base64Encode, MatchesTheFilterAndRoundTrips) {
    std::mt19937 random(7);
    for (size_t size = 0; size < 3000; size += 1 + random() % 37) {
        const std::string data = randomBytes(random, size);
        const std::string text = encode(data);
        ASSERT_EQ(text, filterEncode(data)) << size;
        ASSERT_EQ(decode(text), data) << size;
    }
}

TEST(Base64Encode, SizesTheTextOfLargeInputsExactly) {
    // 200,000,000 bytes are 66,666,666 groups of three and two bytes more: 266,666,668
    // characters, the last group padded with one "=".
    std::vector<unsigned char> data(200000000);
    for (size_t i = 0; i < data.size(); i += 4096) {
        data[i] = static_cast<unsigned char>(i >> 12);
    }
    data[data.size() - 2] = 'M';
    data[data.size() - 1] = 'a';
    const char* text = base64Encode(data.data(), data.size());
    ASSERT_NE(text, nullptr);
    const adminkit_internal::MallocBlock<const char> owned(text);
    ASSERT_EQ(std::strlen(text), 266666668u);
    EXPECT_EQ(std::string(text + 266666664), "TWE=");
    EXPECT_EQ(std::string(text, 8), "AAAAAAAA");
    // The group that holds byte 4096 * 1000.
    EXPECT_EQ(std::string(text + 4096000 / 3 * 4, 4),
              encode(std::string(reinterpret_cast<const char*>(&data[4096000 / 3 * 3]), 3)));
}

TEST(Base64Encode, RefusesLengthsPastTheIntLimit) {
    const unsigned char data[4] = {};
    // Refused on the length alone: the data is never read.
    EXPECT_EQ(base64Encode(data, 1UL << 31), nullptr);
    EXPECT_EQ(base64Encode(data, ULONG_MAX), nullptr);
    // 1610612734 bytes would need 2147483648 characters.
    EXPECT_EQ(base64Encode(data, 1610612734UL), nullptr);
    EXPECT_EQ(base64Encode(nullptr, 3), nullptr);
}

TEST(CalcDecodeLength, CountsThreeQuartersLessVisiblePadding) {
    const struct {
        const char* text;
        unsigned long length;
        int expected;
    } cases[] = {
        {"TWFu", 4, 3},
        {"TWE=", 4, 2},
        {"TQ==", 4, 1},
        {"TQ==\n", 5, 3},
        {"", 0, 0},
        {"=", 1, 0},
        {"==", 2, 0},
        {"TWFuTWFu", 8, 6},
        // Only the first `length` characters count.
        {"TWFuTWE=", 6, 4},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(calcDecodeLength(c.text, c.length), c.expected) << c.text << " " << c.length;
    }
}

TEST(CalcDecodeLength, RefusesLengthsPastTheIntLimit) {
    // Taken as an int, 2^32 + 4 would pass for 4.
    EXPECT_EQ(calcDecodeLength("TWFu", (1UL << 32) + 4), -1);
    EXPECT_EQ(calcDecodeLength("TWFu", 1UL << 31), -1);
    EXPECT_EQ(calcDecodeLength(nullptr, 4), -1);
    EXPECT_EQ(calcDecodeLength(nullptr, 0), 0);
}

TEST(IsStringContainNewLine, LooksForALineFeed) {
    EXPECT_TRUE(isStringContainNewLine("TWFu\n"));
    EXPECT_TRUE(isStringContainNewLine("\nTWFu"));
    EXPECT_FALSE(isStringContainNewLine("TWFu\r"));
    EXPECT_FALSE(isStringContainNewLine(""));
    EXPECT_FALSE(isStringContainNewLine(nullptr));
}

TEST(Base64Decode, DecodesOneLineOrLines) {
    const Coded cases[] = {
        {"Man", "TWFu"},
        {"Man", "TWFu\n"},
        {"Ma", "TWE="},
        {"M", "TQ==\n"},
        {"ManMa", "TWFu\nTWE=\n"},
        {"ManMan", "TWFu\r\nTWFu\r\n"},
        {"", ""},
        // Lines that are not base64 are passed over, as armour lines are.
        {"Man", "-----BEGIN X-----\nTWFu\n-----END X-----\n"},
        // Invalid text yields what decodes before the fault, here nothing.
        {"", "TW*u"},
        {"", "TWF"},
        // One line is decoded in steps of 1024 characters, and a first step of blanks alone
        // gives nothing, which ends the decoding.
        {"", std::string(1024, ' ') + "TWFuTWFu"},
        {"ManMan", std::string(1020, ' ') + "TWFuTWFu"},
        // A byte past ASCII is no base64 character: the line holding it is passed over while
        // no base64 line has been seen, and ends the decoding after one.
        {"", "TWFu\n\xff\nTWFu\n"},
        {"ManMan", "\xff\nTWFu\nTWFu\n"},
        {"Man", "\xffTWFu\nTWFu\n"},
        {"Man", "TWFu\xff\nTWFu\n"},
        {"", std::string("TWFu\nTW\xff") + "Fu\n"},
        {"", "TWFu\nTWFu\xff\n"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(decode(c.text), c.data) << c.text;
        // Each of these is what the filter itself gives.
        EXPECT_EQ(filterDecode(c.text, c.text.size()), c.data) << c.text;
    }
}

TEST(Base64Decode, DecodesLongLinesWhole) {
    std::mt19937 random(11);
    for (const size_t size : {768u, 1000u, 3000u, 100000u}) {
        const std::string data = randomBytes(random, size);
        const std::string line = encode(data);
        const struct {
            const char* what;
            std::string text;
        } cases[] = {
            {"one line", line},
            {"one line and a line feed", line + "\n"},
            {"one line and CR LF", line + "\r\n"},
            {"64 per line", wrap(line, 64)},
            {"76 per line, CR LF", wrap(line, 76, "\r\n")},
            {"5000 per line", wrap(line, 5000)},
            {"armoured, 5000 per line",
             "-----BEGIN X-----\n" + wrap(line, 5000) + "-----END X-----\n"},
            {"after a line holding 0xFF, 5000 per line", "\xff\n" + wrap(line, 5000)},
            {"after a line holding 0xFF, 64 per line", "TW\xff\n" + wrap(line, 64)},
        };
        for (const auto& c : cases) {
            EXPECT_EQ(decode(c.text), data) << c.what << ", " << size << " bytes";
        }
    }
}

TEST(Base64Decode, RefusesLengthsPastTheIntLimit) {
    unsigned char placeholder = 0;
    for (const unsigned long length : {1UL << 31, (1UL << 32) + 4, ULONG_MAX}) {
        unsigned char* bytes = &placeholder;
        EXPECT_EQ(base64Decode("TWFu", length, &bytes), -1) << length;
        EXPECT_EQ(bytes, nullptr) << length;
    }
    unsigned char* bytes = &placeholder;
    EXPECT_EQ(base64Decode(nullptr, 4, &bytes), -1);
    EXPECT_EQ(bytes, nullptr);
    EXPECT_EQ(base64Decode("TWFu", 4, nullptr), -1);
}

// A text for the decoder and, unless it is noise, the bytes that it was made from, which a text
// with faults put in stands for only up to the first of them.
struct Generated {
    std::string text;
    std::string data;
    // Whether the text holds nothing that decodes to bytes but the data, faults aside.
    bool onlyData = true;
};

// Texts that exercise every way the decoder decodes: valid encodings in lines of all widths, with
// armour, with lines around the filter's buffer size before, at and after the first base64 line,
// with faults put in, and noise from a small alphabet.
Generated generateText(std::mt19937& random) {
    static const char noise[] = "AQwz09+/=\n\r -*\t";
    const auto pick = [&](size_t n) { return static_cast<size_t>(random() % n); };
    Generated made;
    std::string& text = made.text;
    if (pick(5) == 0) {
        for (size_t i = pick(200); i > 0; --i) {
            text += noise[pick(sizeof noise - 1)];
        }
        return made;
    }
    made.data = randomBytes(random, pick(3) == 0 ? 1000 + pick(3000) : pick(200));
    const std::string line = encode(made.data);
    const size_t step = adminkit_internal::kBase64FilterStep;
    const size_t widths[] = {4, 5, 63, 64, 76, 1 + pick(100), step - 1, step, 1 + pick(5000)};
    const std::string lineEnd = pick(3) == 0 ? "\r\n" : "\n";
    switch (pick(5)) {
        case 0:
            text = line;
            break;
        case 1:
            text = wrap(line, widths[pick(std::size(widths))], lineEnd);
            break;
        case 2:
            text = "-----BEGIN X-----\n" + wrap(line, 64) + "-----END X-----\n";
            break;
        default: {
            // Lines of 64 and then one around the buffer's size, after a few lines that are no
            // base64 or none at all.
            for (size_t i = pick(3); i > 0; --i) {
                const size_t lengths[] = {17, step - 2 - pick(40), step - 1, step, step + pick(60)};
                const char filler = "-* Q"[pick(4)];
                text += std::string(lengths[pick(std::size(lengths))], filler) + lineEnd;
                made.onlyData = made.onlyData && filler != 'Q';
            }
            const size_t shortLines = pick(3) == 0 ? 0 : pick(20);
            const size_t longLine = step - 8 + pick(3000);
            const size_t split = std::min(line.size(), shortLines * 64);
            text += wrap(line.substr(0, split), 64, lineEnd);
            text += wrap(line.substr(split, longLine), longLine, lineEnd);
            if (split + longLine < line.size()) {
                text += wrap(line.substr(split + longLine), 64, lineEnd);
            }
            break;
        }
    }
    for (size_t faults = pick(4) == 0 ? 0 : pick(4); faults > 0 && !text.empty(); --faults) {
        // Padding goes in anywhere, but most often near the end, where it is looked for.
        const size_t at =
            pick(3) == 0 ? text.size() - pick(std::min<size_t>(text.size(), 6)) : pick(text.size());
        switch (pick(3)) {
            case 0:
                text.insert(at, 1 + pick(3), '=');
                break;
            case 1:
                text.insert(at, 1, noise[pick(sizeof noise - 1)]);
                break;
            default:
                text[std::min(at, text.size() - 1)] = noise[pick(sizeof noise - 1)];
                break;
        }
    }
    return made;
}

// How many of the first bytes of `decoded` are those of `data`.
size_t rightBytes(const std::string& decoded, const std::string& data) {
    const size_t most = std::min(decoded.size(), data.size());
    return static_cast<size_t>(
        std::mismatch(decoded.begin(), decoded.begin() + static_cast<long>(most), data.begin())
            .first -
        decoded.begin());
}

TEST(Base64Decode, LeavesTheFilterExactlyWhereALineOverrunsItsBuffer) {
    // A first line of base64 one group short of the filter's step, and one of a whole step, each
    // followed by a short line. The filter keeps the first and loses the second, while the
    // decoder keeps both; the shared reference predicate must draw the line at the same place.
    std::mt19937 random(5);
    const size_t step = adminkit_internal::kBase64FilterStep;
    for (const size_t lineLength : {step - 4, step}) {
        const std::string data = randomBytes(random, lineLength / 4 * 3) + "Man";
        const std::string firstLine = encode(data.substr(0, data.size() - 3));
        ASSERT_EQ(firstLine.size(), lineLength);
        const std::string text = firstLine + "\nTWFu\n";
        EXPECT_EQ(decode(text), data) << lineLength;
        const bool fits = lineLength < step;
        EXPECT_EQ(base64FilterIsReference(text), fits) << lineLength;
        EXPECT_EQ(filterDecode(text, text.size()) == data, fits) << lineLength;
    }
}

// Wherever the filter reads a text without losing a line it should have started at, the decoder
// gives exactly what the filter gives; where it loses one, the decoder gives what the filter gives
// when it starts at that line, which keeps at least as many of the bytes the text was made from as
// the filter keeps.
TEST(Base64Decode, GivesWhatTheFilterGives) {
    std::mt19937 random(2026);
    int compared = 0;
    int repaired = 0;
    int repairedShorter = 0;
    for (int round = 0; round < 20000; ++round) {
        const Generated made = generateText(random);
        const std::string& text = made.text;
        // Now and then a length short of the text, which only bounds the result.
        const unsigned long length =
            random() % 8 == 0 && !text.empty() ? random() % text.size() : text.size();
        const std::string decoded = decode(text, length);
        const std::string filtered = filterDecode(text, length);
        const std::optional<size_t> lost = base64FilterLostLine(text);
        if (!lost) {
            ASSERT_EQ(decoded, filtered) << "text: " << text.substr(0, 200);
            ++compared;
            continue;
        }
        ASSERT_EQ(decoded, base64FilterDecodeFrom(text.c_str(), *lost,
                                                  calcDecodeLength(text.c_str(), length)))
            << "text: " << text.substr(0, 200);
        if (made.onlyData) {
            ASSERT_GE(rightBytes(decoded, made.data), rightBytes(filtered, made.data))
                << "text: " << text.substr(0, 200);
        }
        ++repaired;
        repairedShorter += decoded.size() < filtered.size() ? 1 : 0;
    }
    EXPECT_GT(compared, 10000);
    EXPECT_GT(repaired, 1000);
    EXPECT_GT(repairedShorter, 50);
}

// The filter decides where the decoder may depart from it: only at a line too long for its buffer
// that it passes over before it has found its first base64 line, and only where that line looks
// like base64 to it.
TEST(Base64Decode, DepartsFromTheFilterOnlyAtALostLine) {
    const std::string q64 = std::string(64, 'Q') + "\n";
    std::string lines;
    for (int i = 0; i < 15; ++i) {
        lines += q64;
    }
    const std::string faulty = std::string(36, 'Q') + "*" + std::string(27, 'Q') + "\n";
    const std::string longQ = std::string(1100, 'Q') + "\n";
    const std::string bytes720 = decode(std::string(960, 'Q'));
    std::mt19937 random(3);
    const std::string data = randomBytes(random, 4500);
    const std::string line = encode(data);
    const struct {
        const char* what;
        std::string text;
        std::string expected;
        bool filterIsReference;
    } cases[] = {
        // The filter has found its first base64 line before the long one: its result stands.
        {"a fault, then a long line", "-----BEGIN X-----\n" + lines + faulty + longQ, bytes720,
         true},
        {"a fault", "-----BEGIN X-----\n" + lines + faulty, bytes720, true},
        {"armour, then all in one long line", "-----BEGIN X-----\n" + line + "\n-----END X-----\n",
         data, false},
        {"all in one long line", line + "\n", data, false},
        {"a long line that is no base64 first", std::string(2000, '-') + "\n" + wrap(line, 64),
         data, true},
        {"a long line of blanks first", std::string(1500, ' ') + "\n" + wrap(line, 64), data, true},
        // A long line that looks like base64 but holds a fault gives nothing, as the same line
        // that fits the buffer gives nothing through the filter.
        {"a long faulty line first",
         std::string(100, 'Q') + "*" + std::string(1000, 'Q') + "\n" + wrap(line, 64), "", false},
        {"a faulty line first",
         std::string(100, 'Q') + "*" + std::string(10, 'Q') + "\n" + wrap(line, 64), "", true},
        // The filter stops at a buffer that ends with a line feed before any base64 line, and
        // loses the rest, long line or not.
        {"a line that fills the buffer first",
         std::string(1023, '-') + "\n" + std::string(2000, 'Q') + "\n", "", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(decode(c.text), c.expected) << c.what;
        EXPECT_EQ(base64FilterIsReference(c.text), c.filterIsReference) << c.what;
        if (c.filterIsReference) {
            EXPECT_EQ(filterDecode(c.text, c.text.size()), c.expected) << c.what;
        }
    }
}

// Text that is base64 and nothing else gives the library's bytes, however it is cut into pieces;
// anything else is refused wherever the pieces end, a CR LF or the padding split between two.
TEST(StrictBase64Decoder, TakesBase64AndNothingElseInAnyPieces) {
    const struct {
        std::string text;
        bool valid;
    } cases[] = {
        {"TWFuTWE=", true},
        {"TWFu\r\nTQ==\r\n", true},
        {"TQ=\n=", true},
        {"\n\nTWFu\n", true},
        {"", true},
        {"TWFuTWE=TWFu", false},
        {"TWFu\rTQ==", false},
        {"TQ===", false},
        {"TQ=", false},
        {"TWFuT", false},
        {"T===", false},
        {"=TWFu", false},
        {"\xef\xbb\xbfTWFu", false},
        {"TWFu TWFu", false},
        {"TWFu\r", false},
    };
    for (const auto& row : cases) {
        const std::optional<std::string> whole = strictlyDecoded(row.text, row.text.size());
        EXPECT_EQ(whole.has_value(), row.valid) << row.text;
        if (row.valid) {
            unsigned char* bytes = nullptr;
            const int count = base64Decode(row.text.c_str(), row.text.size(), &bytes);
            EXPECT_EQ(*whole, std::string(reinterpret_cast<const char*>(bytes),
                                          static_cast<size_t>(std::max(count, 0))))
                << row.text;
            std::free(bytes);
        }
        for (size_t piece = 1; piece < row.text.size(); ++piece) {
            EXPECT_EQ(strictlyDecoded(row.text, piece), whole)
                << row.text << " in pieces of " << piece;
        }
    }
}

TEST(Base64DeathTest, EndsTheProcessWhenMemoryRunsOut) {
    // Each child starts afresh; under AddressSanitizer it is told to return null from a failed
    // allocation, as the C library does, instead of reporting it.
    if (kThreadSanitizer) {
        GTEST_SKIP() << "ThreadSanitizer's shadow memory does not fit under an address-space limit";
    }
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const char* asanOptions = std::getenv("ASAN_OPTIONS");
    const std::string saved = asanOptions != nullptr ? asanOptions : "";
    if (kAddressSanitizer) {
        setenv("ASAN_OPTIONS", (saved + ":allocator_may_return_null=1").c_str(), 1);
    }
    const std::string data(48 << 20, 'x');
    EXPECT_EXIT(
        {
            limitAddressSpace();
            base64Encode(reinterpret_cast<const unsigned char*>(data.data()), data.size());
        },
        ::testing::ExitedWithCode(1), ::testing::Eq(std::string("Failed to allocate memory\n")));
    const std::string text(64 << 20, 'A');
    EXPECT_EXIT(
        {
            limitAddressSpace();
            unsigned char* bytes = nullptr;
            base64Decode(text.c_str(), text.size(), &bytes);
        },
        ::testing::ExitedWithCode(1), ::testing::Eq(std::string("Failed to allocate memory\n")));
    if (kAddressSanitizer) {
        setenv("ASAN_OPTIONS", saved.c_str(), 1);
    }
}

// The largest length taken, 2^31 - 1 characters, gives three quarters of it less the padding:
// only 2 GiB and more is refused. The text is a mapping of which only the last page is touched.
TEST(CalcDecodeLength, TakesTheLargestIntLength) {
    const size_t length = INT_MAX;
    void* mapped = mmap(nullptr, length, PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    ASSERT_NE(mapped, MAP_FAILED) << std::strerror(errno);
    char* text = static_cast<char*>(mapped);
    text[length - 2] = 'A';
    text[length - 1] = 'A';
    EXPECT_EQ(calcDecodeLength(text, length), 1610612735);
    text[length - 2] = '=';
    text[length - 1] = '=';
    EXPECT_EQ(calcDecodeLength(text, length), 1610612733);
    munmap(mapped, length);
}

}  // namespace
