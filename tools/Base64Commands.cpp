// The base64 group: the base64 codec.

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Answers.h"
#include "Base64.h"
#include "Base64Text.h"
#include "Commands.h"
#include "Inputs.h"
#include "Messages.h"
#include "Numbers.h"
#include "Outputs.h"
#include "OwnedHandles.h"

namespace {

using adminkit_internal::ContentSink;

// The bytes encoded at a time: a multiple of three, whose 256 KiB of text fit in the cache.
constexpr size_t kEncodeSlice = size_t{3} << 16;
// The characters decoded at a time.
constexpr size_t kDecodeSlice = size_t{256} << 10;

struct CodecOptions {
    std::string input = "-";
    std::string output = "-";
    // encode: characters per line, 0 for one line.
    size_t wrap = 0;
    // decode: the library's own reading instead of base64 and nothing else.
    bool lenient = false;
};

CLI::App* addCodecCommand(CLI::App& group, const std::string& name, const std::string& what,
                          const std::shared_ptr<CodecOptions>& options) {
    CLI::App* command = group.add_subcommand(name, what);
    command->add_option("INPUT", options->input, "The file to read, or - for standard input")
        ->type_name(kFileType)
        ->capture_default_str();
    command
        ->add_option("-o,--output", options->output, "The file to write, or - for standard output")
        ->type_name(kFileType)
        ->capture_default_str();
    return command;
}

// Writes `text` into `out` in lines of `wrap` characters, the first one going on from `column`.
void writeWrapped(const char* text, size_t length, size_t wrap, size_t& column,
                  std::vector<char>& lines, ContentSink& out) {
    lines.clear();
    while (length > 0) {
        const size_t take = std::min(length, wrap - column);
        lines.insert(lines.end(), text, text + take);
        text += take;
        length -= take;
        column += take;
        if (column == wrap) {
            lines.push_back('\n');
            column = 0;
        }
    }
    out.write(lines.data(), lines.size());
}

// Base64 of bytes taken three at a time is the base64 of each part run together, so the input
// goes through the library's encoder one slice at a time, whatever its size.
void encodeStream(InputStream& input, ContentSink& out, size_t wrap, std::string& failure) {
    std::vector<char> slice(kEncodeSlice);
    std::vector<char> lines;
    size_t column = 0;
    bool any = false;
    while (out.error() == 0) {
        const long got = input.read(slice.data(), slice.size(), failure);
        if (got <= 0) {
            break;
        }
        const auto size = static_cast<size_t>(got);
        const adminkit_internal::MallocBlock<const char> text(libraryCall([&] {
            return base64Encode(reinterpret_cast<const unsigned char*>(slice.data()), size);
        }));
        if (!text) {
            failure = input.name() + " cannot be encoded: out of memory";
            return;
        }
        const size_t length = (size + 2) / 3 * 4;
        if (wrap == 0) {
            out.write(text.get(), length);
        } else {
            writeWrapped(text.get(), length, wrap, column, lines, out);
        }
        any = true;
    }
    // Text ends with a line feed; no text, no line.
    if (failure.empty() && any && (wrap == 0 || column != 0)) {
        out.write("\n");
    }
}

int encodeFile(const CodecOptions& options) {
    std::optional<InputStream> input = InputStream::open(options.input);
    if (!input) {
        return kExitFailure;
    }
    return streamOutput(*input, options.output, NewFile::kShared,
                        [&options](InputStream& in, ContentSink& out, std::string& failure) {
                            encodeStream(in, out, options.wrap, failure);
                        })
               ? kExitOk
               : kExitFailure;
}

constexpr const char* kInvalidBase64 = "invalid base64 input";

// Decodes base64 and nothing else, a slice at a time. The bytes of a slice go out only once the
// next one has decoded, or the text has ended whole, so that text found not to be base64 in its
// first slice, or where it ends, gives no bytes at all.
void decodeStream(InputStream& input, ContentSink& out, std::string& failure) {
    std::vector<char> slice(kDecodeSlice);
    const size_t most = adminkit_internal::StrictBase64Decoder::maxDecoded(kDecodeSlice);
    std::vector<unsigned char> decoded(most);
    std::vector<unsigned char> pending(most);
    size_t pendingSize = 0;
    adminkit_internal::StrictBase64Decoder decoder;
    while (out.error() == 0) {
        const long got = input.read(slice.data(), slice.size(), failure);
        if (got < 0) {
            return;
        }
        if (got == 0) {
            if (!decoder.complete()) {
                failure = kInvalidBase64;
                return;
            }
            break;
        }
        size_t produced = 0;
        if (!decoder.decode(slice.data(), static_cast<size_t>(got), decoded.data(), produced)) {
            failure = kInvalidBase64;
            return;
        }
        out.write(reinterpret_cast<const char*>(pending.data()), pendingSize);
        pending.swap(decoded);
        pendingSize = produced;
    }
    out.write(reinterpret_cast<const char*>(pending.data()), pendingSize);
}

// The library's own reading: the whole text through base64Decode.
int decodeLeniently(const CodecOptions& options) {
    const std::optional<Input> text = readInput(options.input, kMaxBlock, "base64 decode");
    if (!text) {
        return kExitFailure;
    }
    unsigned char* decoded = nullptr;
    const int count =
        libraryCall([&] { return base64Decode(text->text(), text->size(), &decoded); });
    const adminkit_internal::MallocBlock<unsigned char> bytes(decoded);
    if (count < 0) {
        return fail(text->name() + " is too large to decode");
    }
    return writeResult(options.output,
                       {{reinterpret_cast<const char*>(bytes.get()), static_cast<size_t>(count)}},
                       NewFile::kPrivate)
               ? kExitOk
               : kExitFailure;
}

int decodeFile(const CodecOptions& options) {
    guardSecrets();
    if (options.lenient) {
        return decodeLeniently(options);
    }
    std::optional<InputStream> input = InputStream::open(options.input);
    if (!input) {
        return kExitFailure;
    }
    return streamOutput(*input, options.output, NewFile::kPrivate, decodeStream) ? kExitOk
                                                                                 : kExitFailure;
}

// What readSlices() is to read of its input.
enum class SliceReading {
    kToTheEnd,  // all of it, whatever `take` returns
    kAsAsked,   // as far as `take` asks
};

// Hands the input at `path` to `take` a slice at a time, each followed by a zero byte, until
// the input ends or `take` returns false; `seen` counts the bytes read. False after the line that
// says why when the input cannot be read, or when it goes on past what the library's lengths can
// hold (`taker` names the command in that line) while `take` still asks for more. An input that
// is read to the end and is a regular file past that bound is refused from its size, before any
// of it is read.
bool readSlices(const std::string& path, const std::string& taker, SliceReading reading,
                unsigned long long& seen,
                const std::function<bool(const char* slice, size_t size)>& take) {
    std::optional<InputStream> input = InputStream::open(path);
    if (!input) {
        return false;
    }
    const auto refuseTooLarge = [&input, &taker] {
        fail(input->name() + " is too large: " + taker + " takes at most " +
             std::to_string(kMaxBlock) + " bytes");
        return false;
    };
    const std::optional<unsigned long long> size = input->knownSize();
    if (reading == SliceReading::kToTheEnd && size && *size > kMaxBlock) {
        return refuseTooLarge();
    }
    std::vector<char> slice(kDecodeSlice + 1);
    std::string failure;
    seen = 0;
    for (;;) {
        const long got = input->read(slice.data(), kDecodeSlice, failure);
        if (got < 0) {
            fail(failure);
            return false;
        }
        if (got == 0) {
            return true;
        }
        seen += static_cast<unsigned long long>(got);
        if (seen > kMaxBlock) {
            return refuseTooLarge();
        }
        slice[static_cast<size_t>(got)] = 0;
        if (!take(slice.data(), static_cast<size_t>(got))) {
            return true;
        }
    }
}

// calcDecodeLength of the whole text of `path`, read a slice at a time: the library's answer
// depends on the length and on the last two characters alone. For a text of more than 8
// characters, its last 4 to 7 (as many as make the rest a whole number of groups of four) are
// given to the library, and the rest adds three bytes for each group.
constexpr size_t kTail = 8;

int printDecodeSize(const std::string& path) {
    char tail[kTail] = {};
    unsigned long long length = 0;
    const bool read = readSlices(path, "base64 size", SliceReading::kToTheEnd, length,
                                 [&tail](const char* slice, size_t size) {
                                     const size_t keep = std::min(size, kTail);
                                     std::memmove(tail, tail + keep, kTail - keep);
                                     std::memcpy(tail + kTail - keep, slice + size - keep, keep);
                                     return true;
                                 });
    if (!read) {
        return kExitFailure;
    }
    if (length <= kTail) {
        return printed(std::to_string(calcDecodeLength(tail + kTail - length, length)));
    }
    const unsigned long long last = 4 + length % 4;
    const unsigned long long groups = (length - last) / 4;
    const int rest = calcDecodeLength(tail + kTail - last, last);
    return printed(std::to_string(groups * 3 + static_cast<unsigned long long>(rest)));
}

// isStringContainNewLine reads the text as a C string, so its answer is whether a line feed
// comes before the first zero byte: the text is read a slice at a time only as far as that.
int answerMultiline(const std::string& path, bool quiet) {
    bool newLine = false;
    unsigned long long length = 0;
    const bool read = readSlices(path, "base64 multiline", SliceReading::kAsAsked, length,
                                 [&newLine](const char* slice, size_t size) {
                                     newLine = isStringContainNewLine(slice);
                                     return !newLine && std::strlen(slice) == size;
                                 });
    return read ? answer(newLine, quiet) : kExitNoAnswer;
}

// base64 size: the size of the block that decoding INPUT's text needs.
void addSizeCommand(CLI::App& group, Action& action) {
    auto input = std::make_shared<std::string>("-");
    CLI::App* size = group.add_subcommand(
        "size", "Print the size of the block that decoding INPUT needs, less its zero byte");
    size->add_option("INPUT", *input, "The file to read, or - for standard input")
        ->type_name(kFileType)
        ->capture_default_str();
    size->callback([&action, input] { action = [input] { return printDecodeSize(*input); }; });
}

// base64 multiline: whether INPUT's text is decoded line by line.
void addMultilineCommand(CLI::App& group, Action& action) {
    struct Question {
        std::string input = "-";
        bool quiet = false;
    };
    auto lined = std::make_shared<Question>();
    CLI::App* multiline = group.add_subcommand(
        "multiline",
        "Print yes and exit 0 when the text of INPUT holds a line feed (it is then decoded line "
        "by line), else no and exit 1; exit 2 when INPUT cannot be read");
    multiline->add_option("INPUT", lined->input, "The file to read, or - for standard input")
        ->type_name(kFileType)
        ->capture_default_str();
    addQuietFlag(*multiline, lined->quiet);
    multiline->footer(kYesNoStatus);
    multiline->callback([&action, lined] {
        action = [lined] { return answerMultiline(lined->input, lined->quiet); };
    });
}

}  // namespace

void addBase64Commands(CLI::App& app, Action& action) {
    CLI::App* group = app.add_subcommand("base64", "Encode and decode base64 (RFC 4648)");
    group->require_subcommand(1);

    auto toEncode = std::make_shared<CodecOptions>();
    CLI::App* encode = addCodecCommand(
        *group, "encode",
        "Write the data of INPUT as base64: one line and a line feed, or lines of --wrap "
        "characters; nothing for no data. Any size, read and written a slice at a time",
        toEncode);
    encode
        ->add_option("-w,--wrap", toEncode->wrap,
                     "Break the text into lines of COLS characters; 0, the default, for one line")
        ->option_text("COLS")
        ->transform(decimalIn(0, INT_MAX));
    encode->callback(
        [&action, toEncode] { action = [toEncode] { return encodeFile(*toEncode); }; });

    auto toDecode = std::make_shared<CodecOptions>();
    CLI::App* decode = addCodecCommand(
        *group, "decode",
        "Write the bytes that the base64 text of INPUT decodes to. The text must be base64 and "
        "nothing else: the alphabet, LF or CR LF line ends, and \"=\" padding only to complete "
        "the last group of four; otherwise adminkit fails with \"invalid base64 input\" (on "
        "standard output, the bytes of a large text may have gone out up to shortly before the "
        "fault; an output file keeps its old contents). Any size, read a slice at a time. A new "
        "output file is made readable by its owner only",
        toDecode);
    CLI::Option* lenient = decode->add_flag(
        "--lenient", toDecode->lenient,
        "Decode as the library's base64Decode does, which is what it returns: lines before the "
        "first that looks like base64 are passed over and text that is not base64 gives fewer "
        "bytes or none, without failing. Reads the whole input first");
    decode
        ->add_flag("--strict",
                   "The default: base64 and nothing else (kept for scripts that give it)")
        ->excludes(lenient);
    decode->callback(
        [&action, toDecode] { action = [toDecode] { return decodeFile(*toDecode); }; });

    addSizeCommand(*group, action);
    addMultilineCommand(*group, action);
}
