// base64Encode and base64Decode against OpenSSL's block codec on the same bytes, the encoder's
// huge-page advice against a block without it, the decoder's shortcuts against OpenSSL's base64
// filter that they stand in for, and the peak memory of one large encode.

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "Base64.h"
#include "BenchSupport.h"
#include "OpenSslHandles.h"

namespace {

constexpr size_t kKiB = 1024;
constexpr size_t kMiB = 1024 * kKiB;

std::vector<unsigned char> randomBytes(size_t size) {
    std::vector<unsigned char> bytes(size);
    std::mt19937_64 generator(size);
    for (auto& byte : bytes) {
        byte = static_cast<unsigned char>(generator());
    }
    return bytes;
}

// The block codec's text for `bytes`, which is also what base64Encode() must give.
std::string blockEncoded(const std::vector<unsigned char>& bytes) {
    std::string text((bytes.size() + 2) / 3 * 4 + 1, '\0');
    const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()), bytes.data(),
                                        static_cast<int>(bytes.size()));
    text.resize(static_cast<size_t>(written));
    return text;
}

std::string sizeName(size_t size) {
    return size >= kMiB ? std::to_string(size / kMiB) + " MiB"
                        : std::to_string(size / kKiB) + " KiB";
}

// Random bytes and the block codec's text for them.
struct Coded {
    std::vector<unsigned char> bytes;
    std::string text;
};
using CodedFixture = std::shared_ptr<Fixture<Coded>>;
using Code = std::function<void(const Coded&, unsigned char* out)>;

// The time of one call of `code`, which allocates its result and releases it.
BenchFunction timed(const CodedFixture& fixture, std::function<void(const Coded&)> code) {
    return [fixture, code](benchmark::State& state) {
        const Coded& coded = fixture->get();
        for (auto _ : state) {
            code(coded);
        }
        state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * coded.bytes.size()));
    };
}

// The block codec alone, writing into a block that it reuses and that is already resident.
BenchFunction codecAlone(const CodedFixture& fixture, size_t (*outputSize)(const Coded&),
                         Code code) {
    return [fixture, outputSize, code](benchmark::State& state) {
        const Coded& coded = fixture->get();
        std::vector<unsigned char> output(outputSize(coded));
        for (auto _ : state) {
            code(coded, output.data());
            benchmark::ClobberMemory();
        }
        state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * coded.bytes.size()));
    };
}

size_t encodedSize(const Coded& coded) {
    return coded.text.size() + 1;
}

size_t decodedSize(const Coded& coded) {
    return coded.text.size() / 4 * 3 + 1;
}

// The reference is the block codec alone, writing into a block that it reuses and that is already
// resident, while base64Encode() and base64Decode() hand out a new block on every call: at 64 MiB
// that block's fresh pages are much of the difference.
void addSize(size_t size) {
    const auto fixture = makeFixture<Coded>([size] {
        Coded coded{randomBytes(size), {}};
        coded.text = blockEncoded(coded.bytes);
        return coded;
    });
    const bool large = size >= kMiB;
    const double limit = large ? 1.25 : 0;
    const std::string note = large ? "<= 1.25 (>= 0.8 of its throughput)" : "(none)";

    const BenchFunction encode = timed(fixture, [](const Coded& coded) {
        std::free(const_cast<char*>(base64Encode(coded.bytes.data(), coded.bytes.size())));
    });
    const BenchFunction decode = timed(fixture, [](const Coded& coded) {
        unsigned char* decoded = nullptr;
        benchmark::DoNotOptimize(base64Decode(coded.text.c_str(), coded.text.size(), &decoded));
        std::free(decoded);
    });
    const Code encodeCodec = [](const Coded& coded, unsigned char* out) {
        benchmark::DoNotOptimize(
            EVP_EncodeBlock(out, coded.bytes.data(), static_cast<int>(coded.bytes.size())));
    };
    const Code decodeCodec = [](const Coded& coded, unsigned char* out) {
        benchmark::DoNotOptimize(
            EVP_DecodeBlock(out, reinterpret_cast<const unsigned char*>(coded.text.data()),
                            static_cast<int>(coded.text.size())));
    };

    std::vector<benchmark::internal::Benchmark*> all;
    const auto add = [&](const Figure& figure, BenchFunction ours, BenchFunction reference) {
        const auto pair = addFigure(figure, std::move(ours), std::move(reference));
        all.push_back(pair.first);
        all.push_back(pair.second);
    };
    const std::string name = sizeName(size);
    add({"base64Encode " + name, "EVP_EncodeBlock into a resident block", limit, note}, encode,
        codecAlone(fixture, encodedSize, encodeCodec));
    add({"base64Decode " + name, "EVP_DecodeBlock into a resident block", limit, note}, decode,
        codecAlone(fixture, decodedSize, decodeCodec));
    if (size > kMiB) {
        // base64Encode's huge-page advice against the same call without it: a new block from
        // calloc, encoded into and released.
        add({"base64Encode " + name + " vs unadvised block",
             "calloc + EVP_EncodeBlock + free, without huge-page advice", 0, "(reported)"},
            encode, timed(fixture, [](const Coded& coded) {
                void* block = std::calloc(encodedSize(coded), 1);
                EVP_EncodeBlock(static_cast<unsigned char*>(block), coded.bytes.data(),
                                static_cast<int>(coded.bytes.size()));
                benchmark::DoNotOptimize(block);
                std::free(block);
            }));
    }
    for (auto* benchmark : all) {
        benchmark->Unit(large ? benchmark::kMillisecond : benchmark::kMicrosecond);
        if (size > kMiB) {
            // Whether the kernel has huge pages for a new block varies from call to call.
            benchmark->Repetitions(10);
        }
    }
}

// `text` in lines of 76 characters, each ending in a line feed, as coreutils'
// base64 writes it.
std::string inLines(const std::string& text) {
    constexpr size_t kLine = 76;
    std::string lined;
    lined.reserve(text.size() + text.size() / kLine + 1);
    for (size_t start = 0; start < text.size(); start += kLine) {
        lined.append(text, start, kLine);
        lined += '\n';
    }
    return lined;
}

// What OpenSSL's base64 filter reads of `text` over a memory source into `out`, which has room
// for `capacity` bytes: in its no-newline mode for text without a line feed, as base64Decode's
// reference does it.
int throughFilter(const std::string& text, bool oneLine, unsigned char* out, int capacity) {
    const adminkit_internal::BioPtr chain(BIO_new(BIO_f_base64()));
    BIO* source = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
    if (!chain || source == nullptr) {
        BIO_free(source);
        return -1;
    }
    if (oneLine) {
        BIO_set_flags(chain.get(), BIO_FLAGS_BASE64_NO_NL);
    }
    BIO_push(chain.get(), source);
    int total = 0;
    for (int got = 0; total < capacity; total += got) {
        got = BIO_read(chain.get(), out + total, capacity - total);
        if (got <= 0) {
            break;
        }
    }
    return total;
}

// Random bytes, the block codec's text for them, and that text in lines.
struct Texts {
    Coded coded;
    std::string lined;
};
using TextsFixture = std::shared_ptr<Fixture<Texts>>;
using TextOf = const std::string& (*)(const Texts&);

const std::string& oneLineText(const Texts& texts) {
    return texts.coded.text;
}
const std::string& linedText(const Texts& texts) {
    return texts.lined;
}

// A new zeroed block of `size` bytes as base64Decode() takes one: from calloc, with huge-page
// advice on the whole 2 MiB pages inside it.
unsigned char* freshBlock(size_t size) {
    auto* block = static_cast<unsigned char*>(std::calloc(size, 1));
    constexpr size_t kHugePage = size_t{2} << 20;
    const auto address = reinterpret_cast<uintptr_t>(block);
    const size_t toFirstPage = (kHugePage - address % kHugePage) % kHugePage;
    if (block != nullptr && size > toFirstPage + kHugePage) {
        madvise(block + toFirstPage, (size - toFirstPage) / kHugePage * kHugePage, MADV_HUGEPAGE);
    }
    return block;
}

// Runs `decode` once per iteration, as one call that decodes all of the fixture's bytes.
BenchFunction eachDecodingAll(
    const TextsFixture& fixture,
    std::function<void(const Texts&, std::vector<unsigned char>&)> decode) {
    return [fixture, decode](benchmark::State& state) {
        const Texts& texts = fixture->get();
        std::vector<unsigned char> output(decodedSize(texts.coded));
        for (auto _ : state) {
            decode(texts, output);
            benchmark::ClobberMemory();
        }
        state.SetBytesProcessed(
            static_cast<int64_t>(state.iterations() * texts.coded.bytes.size()));
    };
}

// base64Decode of the text that `textOf` picks.
BenchFunction decodingWithAdminkit(const TextsFixture& fixture, TextOf textOf) {
    return eachDecodingAll(fixture, [textOf](const Texts& texts, std::vector<unsigned char>&) {
        const std::string& text = textOf(texts);
        unsigned char* decoded = nullptr;
        benchmark::DoNotOptimize(base64Decode(text.c_str(), text.size(), &decoded));
        std::free(decoded);
    });
}

// Text in lines, decoded line by line, against the block codec on the same bytes without their
// line ends (into a block that it reuses and that is already resident), so that the ratio shows
// what the lines cost; and the decoder's two shortcuts, for text in one line and for plain lines,
// against OpenSSL's base64 filter that they stand in for, reading into a new block as
// base64Decode() does, so that the ratio shows what the shortcut alone gains.
void addDecodeInLines(size_t size) {
    const auto fixture = makeFixture<Texts>([size] {
        Texts texts{{randomBytes(size), {}}, {}};
        texts.coded.text = blockEncoded(texts.coded.bytes);
        texts.lined = inLines(texts.coded.text);
        return texts;
    });
    const std::string name = "base64Decode " + sizeName(size);
    std::vector<benchmark::internal::Benchmark*> all;
    const auto add = [&](const Figure& figure, BenchFunction ours, BenchFunction reference) {
        const auto pair = addFigure(figure, std::move(ours), std::move(reference));
        all.push_back(pair.first);
        all.push_back(pair.second);
    };
    add({name + " in lines",
         "EVP_DecodeBlock on the same text without its line ends, into a resident block", 0,
         "(reported)"},
        decodingWithAdminkit(fixture, linedText),
        eachDecodingAll(fixture, [](const Texts& texts, std::vector<unsigned char>& output) {
            benchmark::DoNotOptimize(EVP_DecodeBlock(
                output.data(), reinterpret_cast<const unsigned char*>(texts.coded.text.data()),
                static_cast<int>(texts.coded.text.size())));
        }));
    for (const bool single : {true, false}) {
        const TextOf textOf = single ? oneLineText : linedText;
        add({name + (single ? " one line vs filter" : " in lines vs filter"),
             "OpenSSL's base64 filter on the same text, into a new block", 0, "(reported)"},
            decodingWithAdminkit(fixture, textOf),
            eachDecodingAll(
                fixture, [textOf, single](const Texts& texts, std::vector<unsigned char>& output) {
                    unsigned char* block = freshBlock(output.size());
                    benchmark::DoNotOptimize(throughFilter(textOf(texts), single, block,
                                                           static_cast<int>(output.size())));
                    std::free(block);
                }));
    }
    for (auto* benchmark : all) {
        benchmark->Unit(benchmark::kMillisecond)->Repetitions(10);
    }
}

size_t statusField(const char* field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    const size_t length = std::strlen(field);
    while (std::getline(status, line)) {
        if (line.compare(0, length, field) == 0) {
            return std::stoul(line.substr(length + 1)) * 1024;
        }
    }
    return 0;
}

// How far one encode of `size` bytes raises the process's peak resident set above what it held
// with the input in place. Measured in a child, whose peak can be reset without disturbing this
// process; returns 0 when it cannot be measured.
size_t encodePeakAboveInput(size_t size) {
    int report[2];
    if (pipe(report) != 0) {
        return 0;
    }
    const pid_t child = fork();
    if (child == 0) {
        close(report[0]);
        const std::vector<unsigned char> bytes = randomBytes(size);
        size_t above = 0;
        std::ofstream reset("/proc/self/clear_refs");
        reset << "5";  // resets VmHWM to the present VmRSS
        reset.close();
        if (reset) {
            const size_t before = statusField("VmRSS:");
            const char* encoded = base64Encode(bytes.data(), bytes.size());
            const size_t peak = statusField("VmHWM:");
            std::free(const_cast<char*>(encoded));
            above = peak > before ? peak - before : 0;
        }
        const ssize_t written = write(report[1], &above, sizeof above);
        _exit(written == static_cast<ssize_t>(sizeof above) ? 0 : 1);
    }
    close(report[1]);
    size_t above = 0;
    if (child < 0 || read(report[0], &above, sizeof above) != static_cast<ssize_t>(sizeof above)) {
        above = 0;
    }
    close(report[0]);
    if (child > 0) {
        waitpid(child, nullptr, 0);
    }
    return above;
}

}  // namespace

void addBase64Benchmarks() {
    for (const size_t size : {kKiB, kMiB, 64 * kMiB}) {
        addSize(size);
    }
    addDecodeInLines(64 * kMiB);

    const size_t size = 64 * kMiB;
    const size_t output = (size + 2) / 3 * 4 + 1;
    const size_t above = encodePeakAboveInput(size);
    char line[200];
    if (above == 0) {
        std::snprintf(line, sizeof line, "%-38s %s", "base64Encode 64 MiB peak memory",
                      "not measured (no /proc/self/clear_refs)");
    } else {
        const double limit = static_cast<double>(output + kMiB);
        std::snprintf(line, sizeof line,
                      "%-38s %9.1f MiB above the input; target <= output + 1 MiB = %.1f MiB  %s",
                      "base64Encode 64 MiB peak memory", static_cast<double>(above) / kMiB,
                      limit / kMiB, static_cast<double>(above) <= limit ? "met" : "MISSED");
    }
    addTableLine([text = std::string(line)] { return text; });
}
