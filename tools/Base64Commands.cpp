// The base64 group: the base64 codec.

#include <algorithm>
#include <cerrno>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "Base64.h"
#include "CommandSupport.h"
#include "OwnedHandles.h"

namespace {

// The encoder's text may be at most INT_MAX characters: four for every three bytes or part.
constexpr size_t kMaxEncodeInput = kMaxBlock / 4 * 3;
// The bytes encoded at a time: a multiple of three, whose 256 KiB of text fit in the cache.
constexpr size_t kEncodeSlice = size_t{3} << 16;

struct Paths {
    std::string input = "-";
    std::string output = "-";
    bool strict = false;
};

CLI::App* addCodecCommand(CLI::App& group, const std::string& name, const std::string& what,
                          const std::shared_ptr<Paths>& paths) {
    CLI::App* command = group.add_subcommand(name, what);
    command->add_option("INPUT", paths->input, "The file to read, or - for standard input")
        ->capture_default_str();
    command->add_option("-o,--output", paths->output, "The file to write, or - for standard output")
        ->capture_default_str();
    return command;
}

int encodeFile(const Paths& paths) {
    const std::optional<Input> data = readInput(paths.input, kMaxEncodeInput, "base64 encode");
    if (!data) {
        return kExitFailure;
    }
    // Base64 of bytes taken three at a time is the base64 of each part run together, so the data
    // goes through the encoder in slices whose text stays in the cache on its way out, instead of
    // one text as large as the file that must be made, written and read again.
    bool noMemory = false;
    const int error = writeOutput(paths.output, [&](adminkit_internal::ContentSink& out) {
        size_t done = 0;
        do {
            const size_t slice = std::min(kEncodeSlice, data->size() - done);
            const adminkit_internal::MallocBlock<const char> text(
                base64Encode(data->bytes() + done, slice));
            if (!text) {
                noMemory = true;
                out.fail(ENOMEM);
                return;
            }
            out.write(text.get(), (slice + 2) / 3 * 4);
            done += slice;
        } while (done < data->size() && out.error() == 0);
        out.write("\n");
    });
    if (noMemory) {
        return fail(data->name() + " is too large to encode");
    }
    return reportWriteError(paths.output, error) ? kExitOk : kExitFailure;
}

// Whether `text` is base64 and nothing else: the alphabet, "=" padding only to complete the last
// group of four, and line ends (LF or CR LF) anywhere; `bytes` is then the number of bytes that
// it stands for.
bool isPlainBase64(std::string_view text, size_t& bytes) {
    size_t symbols = 0;
    size_t padding = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        const bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                            (c >= '0' && c <= '9') || c == '+' || c == '/';
        if (letter) {
            if (padding != 0) {
                return false;
            }
            ++symbols;
        } else if (c == '=') {
            ++padding;
        } else if (c == '\r') {
            if (i + 1 == text.size() || text[i + 1] != '\n') {
                return false;
            }
        } else if (c != '\n') {
            return false;
        }
    }
    // Padding completes the last group; a group of one symbol holds no byte.
    if (padding > 2 || (padding != 0 && (symbols + padding) % 4 != 0) || symbols % 4 == 1) {
        return false;
    }
    bytes = symbols / 4 * 3 + (symbols % 4 == 0 ? 0 : symbols % 4 - 1);
    return true;
}

int decodeFile(const Paths& paths) {
    const std::optional<Input> text = readInput(paths.input, kMaxBlock, "base64 decode");
    if (!text) {
        return kExitFailure;
    }
    unsigned char* decoded = nullptr;
    const int count = base64Decode(text->text(), text->size(), &decoded);
    const adminkit_internal::MallocBlock<unsigned char> bytes(decoded);
    if (count < 0) {
        return fail(text->name() + " is too large to decode");
    }
    if (paths.strict) {
        size_t expected = 0;
        if (!isPlainBase64(text->view(), expected) || static_cast<size_t>(count) != expected) {
            return fail("invalid base64 input");
        }
    }
    return writeResult(paths.output,
                       {{reinterpret_cast<const char*>(bytes.get()), static_cast<size_t>(count)}})
               ? kExitOk
               : kExitFailure;
}

// The decoding buffer size of INPUT's text, and whether it is decoded line by line.
void addTextQuestions(CLI::App& group, Action& action) {
    auto input = std::make_shared<std::string>("-");
    CLI::App* size = group.add_subcommand(
        "size", "Print the size of the block that decoding INPUT needs, less its zero byte");
    size->add_option("INPUT", *input, "The file to read, or - for standard input")
        ->capture_default_str();
    size->callback([&action, input] {
        action = [input]() -> int {
            const std::optional<Input> text = readInput(*input, kMaxBlock, "base64 size");
            if (!text) {
                return kExitFailure;
            }
            const int bytes = calcDecodeLength(text->text(), text->size());
            if (bytes < 0) {
                return fail(text->name() + " is too large to decode");
            }
            return printed(std::to_string(bytes));
        };
    });

    struct Question {
        std::string input = "-";
        bool quiet = false;
    };
    auto lined = std::make_shared<Question>();
    CLI::App* multiline = group.add_subcommand(
        "multiline",
        "Print yes and exit 0 when the text of INPUT holds a line feed (it is then decoded line "
        "by line), else no and exit 1");
    multiline->add_option("INPUT", lined->input, "The file to read, or - for standard input")
        ->capture_default_str();
    addQuietFlag(*multiline, lined->quiet);
    multiline->footer(kYesNoStatus);
    multiline->callback([&action, lined] {
        action = [lined]() -> int {
            const std::optional<Input> text =
                readInput(lined->input, kMaxBlock, "base64 multiline");
            if (!text) {
                return kExitFailure;
            }
            return answer(isStringContainNewLine(text->text()), lined->quiet);
        };
    });
}

}  // namespace

void addBase64Commands(CLI::App& app, Action& action) {
    CLI::App* group = app.add_subcommand("base64", "Encode and decode base64 (RFC 4648)");
    group->require_subcommand(1);

    auto encodePaths = std::make_shared<Paths>();
    addCodecCommand(*group, "encode", "Write the data of INPUT as one line of base64", encodePaths)
        ->callback([&action, encodePaths] {
            action = [encodePaths] { return encodeFile(*encodePaths); };
        });

    auto decodePaths = std::make_shared<Paths>();
    CLI::App* decode =
        addCodecCommand(*group, "decode",
                        "Write the bytes that the base64 text of INPUT decodes to; without "
                        "--strict, text that is not base64 gives fewer bytes or none",
                        decodePaths);
    decode->add_flag("--strict", decodePaths->strict,
                     "Fail unless INPUT holds only the base64 alphabet, \"=\" padding at the end "
                     "and line ends, and decodes whole");
    decode->callback(
        [&action, decodePaths] { action = [decodePaths] { return decodeFile(*decodePaths); }; });

    addTextQuestions(*group, action);
}
