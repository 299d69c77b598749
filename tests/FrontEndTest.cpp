// The adminkit front end as its users run it: the built program doing each command's job, its
// exit status, and what it writes to standard output and standard error.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "Base64.h"
#include "FrontEndRunner.h"
#include "OwnedHandles.h"
#include "TestKeys.h"
#include "TestSupport.h"

namespace {

std::string lastLine(const std::string& text) {
    const std::string trimmed = text.substr(0, text.find_last_not_of('\n') + 1);
    return trimmed.substr(trimmed.rfind('\n') + 1);
}

std::string randomBytes(size_t size, unsigned seed) {
    std::mt19937 generator(seed);
    std::string bytes(size, '\0');
    for (char& byte : bytes) {
        byte = static_cast<char>(generator());
    }
    return bytes;
}

// A feed for Invocation::feed that writes `text` into the pipe, as far as the program reads.
std::function<void(int fd)> feeding(const std::string& text) {
    return [text](int fd) { writeAll(fd, text); };
}

class FrontEndTest : public TempDirTest {
  protected:
    // Runs another program, such as /usr/bin/openssl, and expects it to succeed.
    std::string runTool(const std::vector<std::string>& args, const std::string& input = "") {
        Invocation run;
        run.args = args;
        run.input = input;
        const Outcome outcome = runProgram(dir, run);
        EXPECT_EQ(outcome.status, 0) << args[0] << ' ' << args[1] << ": " << outcome.err;
        return outcome.out;
    }
};

const std::string kFailureStatus =
    "Exit status: 0 on success, 1 when the operation fails (the reason is on standard error), 2 "
    "on bad usage.";
const std::string kQuestionStatus =
    "Exit status: 0 for yes, 1 for no, 2 on an error (the reason is on standard error) or bad "
    "usage.";

// Every command tells in its help what its exit statuses mean, and every group lists its
// commands and their statuses.
TEST_F(FrontEndTest, EveryHelpEndsWithTheExitStatuses) {
    const struct {
        std::vector<std::string> command;
        std::string status;
    } cases[] = {
        {{"date", "quarter"}, kFailureStatus},
        {{"date", "valid"}, kQuestionStatus},
        {{"date", "today"}, kFailureStatus},
        {{"date", "last-day"}, kFailureStatus},
        {{"date", "days"}, kFailureStatus},
        {{"file", "read"}, kFailureStatus},
        {{"file", "write"}, kFailureStatus},
        {{"file", "exists"}, kQuestionStatus},
        {{"text", "upper"}, kFailureStatus},
        {{"json", "value"}, kFailureStatus},
        {{"json", "member"}, kFailureStatus},
        {{"json", "int"}, kFailureStatus},
        {{"base64", "encode"}, kFailureStatus},
        {{"base64", "decode"}, kFailureStatus},
        {{"base64", "size"}, kFailureStatus},
        {{"base64", "multiline"}, kQuestionStatus},
        {{"rsa", "public-encrypt"}, kFailureStatus},
        {{"rsa", "private-decrypt"}, kFailureStatus},
        {{"rsa", "private-encrypt"}, kFailureStatus},
        {{"rsa", "public-decrypt"}, kFailureStatus},
        {{"vault", "get"}, kFailureStatus},
        {{"vault", "set"}, kFailureStatus},
        {{"vault", "value"}, kFailureStatus},
        {{"date"}, kFailureStatus + " valid answers with 0 for yes, 1 for no and 2 on an error."},
        {{"file"}, kFailureStatus + " exists answers with 0 for yes, 1 for no and 2 on an error."},
        {{"text"}, kFailureStatus},
        {{"json"}, kFailureStatus},
        {{"base64"},
         kFailureStatus + " multiline answers with 0 for yes, 1 for no and 2 on an error."},
        {{"rsa"}, kFailureStatus},
        {{"vault"}, kFailureStatus},
    };
    for (const auto& row : cases) {
        std::vector<std::string> args = row.command;
        const std::string name = args.size() == 1 ? args[0] : args[0] + ' ' + args[1];
        args.push_back("--help");
        const Outcome run = runAdminkit(dir, args);
        EXPECT_EQ(run.status, 0) << name;
        EXPECT_EQ(lastLine(run.out), row.status) << name;
    }
    const Outcome group = runAdminkit(dir, {"base64", "--help"});
    for (const char* command : {"encode", "decode", "size", "multiline"}) {
        EXPECT_NE(group.out.find(std::string("\n  ") + command + " "), std::string::npos)
            << command;
    }
    const Outcome top = runAdminkit(dir, {"--help"});
    EXPECT_NE(top.out.find("Usage: adminkit [OPTIONS] GROUP COMMAND"), std::string::npos)
        << top.out;
    for (const char* group : {"date", "file", "text", "json", "base64", "rsa", "vault"}) {
        EXPECT_NE(top.out.find(std::string("\n  ") + group + " "), std::string::npos) << group;
    }
    EXPECT_EQ(lastLine(top.out),
              "Exit status: 0 on success, 1 when the operation fails (or, for a yes-or-no "
              "question, for no), 2 on bad usage (or, for a yes-or-no question, on an error).");
}

// The answers of the calendar, text, JSON and codec commands, against values worked out by hand.
TEST_F(FrontEndTest, CommandsPrintTheLibrarysAnswers) {
    const std::vector<RunCase> cases = {
        adminkit({"date", "quarter", "20220315"}).exits(0).prints("13\n"),
        adminkit({"date", "quarter", "15-Mar-2022"}).exits(0).prints("13\n"),
        adminkit({"date", "quarter", "20190101"}).exits(0).prints("1\n"),
        adminkit({"date", "quarter", "20181231"}).exits(0).prints("0\n"),
        adminkit({"date", "valid", "20220315"}).exits(0).prints("yes\n"),
        adminkit({"date", "valid", "2022-03-15"}).exits(1).prints("no\n"),
        adminkit({"date", "last-day", "13"}).exits(0).prints("20220331\n2022/3/31\n31-MAR-2022\n"),
        adminkit({"date", "last-day", "1", "--form", "named"}).exits(0).prints("31-MAR-2019\n"),
        adminkit({"date", "last-day", "--form", "slash", "4"}).exits(0).prints("2019/12/31\n"),
        adminkit({"date", "last-day", "0", "--form", "digits"}).exits(0).prints("N/A\n"),
        adminkit({"date", "days", "2", "2024"}).exits(0).prints("29\n"),
        adminkit({"date", "days", "2", "1900"}).exits(0).prints("28\n"),
        adminkit({"date", "days", "4", "2022"}).exits(0).prints("30\n"),
        adminkit({"text", "upper", "15-mar-2022 äb"}).exits(0).prints("15-MAR-2022 äB\n"),
        adminkit({"file", "exists", "/"}).exits(0).prints("yes\n"),
        adminkit({"file", "exists", "/no/such/path"}).exits(1).prints("no\n"),
        adminkit({"json", "value", "n"})
            .input(R"([{"n":5},{"N":"9"},{"n":-4}])")
            .exits(0)
            .prints("9\n"),
        adminkit({"json", "value", "n", "-"}).input(R"({"m": 1, "N": 0})").exits(0).prints("0\n"),
        adminkit({"json", "member", "a"}).input(R"({"A": "12", "b": 3})").exits(0).prints("12\n"),
        adminkit({"json", "member", "B", "-"})
            .input(R"({"A": "12", "b": 3})")
            .exits(0)
            .prints("3\n"),
        adminkit({"json", "int", " 42abc"}).exits(0).prints("42\n"),
        adminkit({"base64", "size"}).input("TWE=").exits(0).prints("2\n"),
        adminkit({"base64", "size"}).input("TWFu").exits(0).prints("3\n"),
        adminkit({"base64", "multiline"}).input("TWFu\n").exits(0).prints("yes\n"),
        adminkit({"base64", "multiline"}).input("TWFu").exits(1).prints("no\n"),
        adminkit({"base64", "encode"}).input("Man").exits(0).prints("TWFu\n"),
        adminkit({"base64", "encode"}).exits(0),
        adminkit({"base64", "encode", "--wrap", "3"}).exits(0),
        adminkit({"base64", "decode"}).input("TWE=").exits(0).prints("Ma"),
        // With --lenient, armour lines are passed over, and text that is not base64 gives what
        // the library gives.
        adminkit({"base64", "decode", "--lenient"})
            .input("-----BEGIN X-----\nTWFu\nTWE=\n-----END X-----\n")
            .exits(0)
            .prints("ManMa"),
        adminkit({"base64", "decode", "--lenient"}).input("not base64!!\n").exits(0),
    };
    expectRuns(dir, cases);
}

TEST_F(FrontEndTest, TodayIsTheQuarterOfTheLocalDate) {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    const int quarter = (local.tm_year + 1900 - 2019) * 4 + local.tm_mon / 3 + 1;
    const Outcome run = runAdminkit(dir, {"date", "today"});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, std::to_string(quarter) + "\n");
}

// Options of the front end itself are taken before the group, between the words, and last.
TEST_F(FrontEndTest, GlobalOptionsGoAnywhere) {
    const std::vector<std::vector<std::string>> lines = {
        {"--log-stderr", "json", "int", "abc"},
        {"json", "--log-stderr", "int", "abc"},
        {"json", "int", "abc", "--log-stderr"},
    };
    for (const auto& args : lines) {
        const Outcome run = runAdminkit(dir, args);
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.out, "-1\n");
        EXPECT_NE(run.err.find("Not Validate Int Argument String: abc"), std::string::npos)
            << run.err;
    }
}

TEST_F(FrontEndTest, FileWriteAndReadRoundTrip) {
    const std::string path = dir.file("notes/motd");
    EXPECT_EQ(runAdminkit(dir, {"file", "write", path, "Maintenance on Sunday"}).status, 0);
    Outcome run = runAdminkit(dir, {"file", "write", path}, "Welcome\nto the appliance\n");
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(slurp(path), "Welcome\nto the appliance\n");
    run = runAdminkit(dir, {"file", "read", path});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, "Welcome\nto the appliance\n");
    run = runAdminkit(dir, {"file", "read", "--size", path});
    EXPECT_EQ(run.out, "25\n");
    // Binary contents come back byte for byte.
    const std::string binary = randomBytes(70000, 1);
    spit(dir.file("blob"), binary);
    EXPECT_EQ(runAdminkit(dir, {"file", "read", dir.file("blob")}).out, binary);
}

// A device or a FIFO takes the text where it is, and a write that succeeds there is success.
TEST_F(FrontEndTest, FileWriteToADeviceOrAFifoWritesThrough) {
    Outcome run = runAdminkit(dir, {"file", "write", "/dev/null", "discarded"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "");

    const std::string fifo = dir.file("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // A reader that is already there lets the write open the FIFO without waiting.
    const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    run = runAdminkit(dir, {"file", "write", fifo, "down the pipe"});
    char got[64] = {};
    const ssize_t length = read(reader, got, sizeof got);
    close(reader);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(std::string(got, static_cast<size_t>(std::max<ssize_t>(length, 0))), "down the pipe");
}

// Standard input closed, as a daemon may leave it, is no matter to a command that does not read
// it.
TEST_F(FrontEndTest, CommandsThatReadNoInputRunWithStandardInputClosed) {
    const std::string path = dir.file("motd");
    spit(path, "old");
    const std::vector<RunCase> cases = {
        adminkit({"file", "write", path, "written with standard input closed"})
            .exits(0)
            .anyMessages(),
        adminkit({"date", "quarter", "20220315"}).exits(0).prints("13\n").anyMessages(),
    };
    expectRuns(dir, cases, [](const RunCase&, Invocation& run) { run.closed = {0}; });
    EXPECT_EQ(slurp(path), "written with standard input closed");
}

// Sizes around the groups of three, a block larger than a pipe's, and sizes on each side of the
// slices that the encoder (196,608 bytes) and the decoder (262,144 characters) take at a time.
const size_t kCodecSizes[] = {0,      1,      2,      3,      4,      100,    70001,
                              196607, 196608, 196609, 262143, 262144, 589825, 786433};

// The encoder writes what coreutils' `base64 -w0` writes, and a line feed, or what `base64 -w N`
// writes with --wrap N; the decoder takes that back, and the 76-column text of coreutils and the
// 64-column text of openssl. Input from a file and from a pipe, output to standard output and to
// a file.
TEST_F(FrontEndTest, Base64MatchesCoreutilsAndOpenssl) {
    for (const size_t size : kCodecSizes) {
        SCOPED_TRACE(size);
        const std::string data = randomBytes(size, static_cast<unsigned>(size));
        const std::string input = dir.file("data");
        spit(input, data);
        const std::string reference = runTool({"/usr/bin/base64", "-w0", input});
        const std::string line = reference.empty() ? "" : reference + "\n";

        Outcome run = runAdminkit(dir, {"base64", "encode", input});
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_TRUE(run.out == line);
        EXPECT_EQ(runAdminkit(dir, {"base64", "encode", "-o", dir.file("text"), input}).status, 0);
        EXPECT_TRUE(slurp(dir.file("text")) == line);
        Invocation piped;
        piped.args = {"base64", "encode", "-o", dir.file("piped")};
        piped.feed = [&data](int fd) { (void)!write(fd, data.data(), data.size()); };
        EXPECT_EQ(runAdminkit(dir, piped).status, 0);
        EXPECT_TRUE(slurp(dir.file("piped")) == line);

        for (const char* columns : {"1", "4", "76", "77", "1000"}) {
            run = runAdminkit(dir, {"base64", "encode", "--wrap", columns, input});
            EXPECT_EQ(run.status, 0) << run.err;
            EXPECT_TRUE(run.out == runTool({"/usr/bin/base64", "-w", columns, input})) << columns;
        }

        run = runAdminkit(dir, {"base64", "decode", dir.file("text")});
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_TRUE(run.out == data);

        const std::string columns[] = {
            runTool({"/usr/bin/base64", input}),
            runTool({"/usr/bin/openssl", "base64", "-in", input}),
            runTool({"/usr/bin/base64", "-w", "1", input}),
        };
        for (const std::string& text : columns) {
            spit(dir.file("lines"), text);
            run = runAdminkit(dir, {"base64", "decode", "-o", dir.file("back"), dir.file("lines")});
            EXPECT_EQ(run.status, 0) << run.err;
            EXPECT_TRUE(slurp(dir.file("back")) == data);
            piped.args = {"base64", "decode"};
            piped.feed = [&text](int fd) { (void)!write(fd, text.data(), text.size()); };
            run = runAdminkit(dir, piped);
            EXPECT_EQ(run.status, 0) << run.err;
            EXPECT_TRUE(run.out == data);
        }
    }
}

// A line length is a decimal number of 0 or more (as every number on the command line is).
TEST_F(FrontEndTest, WrapTakesOnlyALineLength) {
    for (const char* columns : {"-1", "abc", "7x", "99999999999999999999", "0x4", ""}) {
        const Outcome run = runAdminkit(dir, {"base64", "encode", "--wrap", columns}, "Man");
        EXPECT_EQ(run.status, 2) << columns;
        EXPECT_EQ(run.out, "") << columns;
    }
}

TEST_F(FrontEndTest, Base64RoundTripsThroughStandardInputAndOutput) {
    const std::string data = randomBytes(300000, 7);
    Outcome encoded = runAdminkit(dir, {"base64", "encode", "-"}, data);
    EXPECT_EQ(encoded.status, 0);
    const Outcome decoded = runAdminkit(dir, {"base64", "decode"}, encoded.out);
    EXPECT_EQ(decoded.status, 0);
    EXPECT_TRUE(decoded.out == data);
}

// At a terminal, Ctrl-D at the start of a line ends the input once: the next read would wait for
// more lines. The streaming commands end there, as those that read their input whole do.
TEST_F(FrontEndTest, Base64EndsAtTheFirstEndOfInputOfATerminal) {
    const adminkit_internal::UniqueFd terminal(posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (!terminal.valid() || grantpt(terminal.get()) != 0 || unlockpt(terminal.get()) != 0) {
        GTEST_SKIP() << "no pseudo-terminal";
    }
    const std::string side = ptsname(terminal.get());
    // Held open, so that what is typed before the program opens its side is kept.
    const adminkit_internal::UniqueFd held(open(side.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC));
    ASSERT_TRUE(held.valid());
    const struct {
        const char* command;
        std::string out;
    } kCases[] = {{"encode", "YUdWc2JHOEsK\n"}, {"decode", "hello\n"}};
    for (const auto& c : kCases) {
        Invocation run;
        run.args = {"base64", c.command};
        run.inputPath = side;
        run.timeLimit = 10;
        const Outcome outcome =
            runAdminkitWhile(dir, run, [&terminal] { writeAll(terminal.get(), "aGVsbG8K\n\x04"); });
        EXPECT_EQ(outcome.status, 0) << c.command << ": " << outcome.err;
        EXPECT_EQ(outcome.out, c.out) << c.command;
    }
}
// -o naming standard output, by any of its names, writes there as -o - does: what the shell
// writes around the result stays, whether the file was opened to append or not.
TEST_F(FrontEndTest, OutputNamingStandardOutputWritesThere) {
    spit(dir.file("in"), "hi\n");
    const std::string log = dir.file("app.log");
    // The commands of the shell script below, given the front end and the input as $1 and $2.
    const char* commands[] = {
        R"("$1" base64 encode "$2" -o /dev/stdout)",
        R"("$1" base64 encode "$2" -o /dev/fd/1)",
        R"("$1" base64 encode "$2" -o /proc/self/fd/1)",
        R"("$1" base64 encode "$2" -o /proc/thread-self/fd/1)",
        // The front end's own process id: the shell's, which it takes over.
        R"(sh -c 'exec "$0" base64 encode "$1" -o /proc/$$/fd/1' "$1" "$2")",
    };
    for (const char* command : commands) {
        for (const std::string redirection : {">>", ">"}) {
            SCOPED_TRACE(command + (" " + redirection));
            spit(log, "earlier\n");
            const ino_t inode = statOf(log).st_ino;
            Invocation run;
            run.args = {"/bin/sh",
                        "-c",
                        std::string("(echo header; ") + command + "; echo footer) " + redirection +
                            " \"$3\"",
                        "sh",
                        ADMINKIT_CLI,
                        dir.file("in"),
                        log};
            const Outcome outcome = runProgram(dir, run);
            EXPECT_EQ(outcome.status, 0) << outcome.err;
            EXPECT_EQ(slurp(log), (redirection == ">>" ? "earlier\n" : "") +
                                      std::string("header\naGkK\nfooter\n"));
            EXPECT_EQ(statOf(log).st_ino, inode);
        }
    }
}

// Decoding takes the alphabet, final padding and LF or CR LF line ends, decoded whole, and
// nothing else; text refused in its first slice gives no bytes at all.
TEST_F(FrontEndTest, DecodingRefusesAnythingButBase64) {
    const std::string bom = "\xef\xbb\xbf";
    const std::string wrapped = runTool({"/usr/bin/base64"}, randomBytes(3000, 3));
    std::string commentOnLineTen = wrapped;
    size_t at = 0;
    for (int line = 1; line < 10; ++line) {
        at = commentOnLineTen.find('\n', at) + 1;
    }
    commentOnLineTen.insert(at, "# a comment\n");
    const struct {
        std::string text;
        bool valid;
    } cases[] = {
        {"TWFu", true},
        {"TWFuTWE=\n", true},
        {"TWFu\r\nTQ==\r\n", true},
        {"\n\nTWFu\n\n", true},
        {"TQ=\n=\n", true},
        {"", true},
        {wrapped, true},
        {bom + wrapped, false},
        {bom + "TWFu", false},
        {commentOnLineTen, false},
        {"TWE=TWFu", false},
        {"TQ===", false},
        {"TQ=", false},
        {"TWFuT", false},
        {"TWE", false},
        {"not base64!!\n", false},
        {"TWFu TWFu", false},
        {"TWFu\rTWFu", false},
        {"TWFu\r", false},
        {"-----BEGIN X-----\nTWFu\n-----END X-----\n", false},
        {std::string("TW\0Fu", 5), false},
    };
    for (const auto& row : cases) {
        for (const char* option : {"--strict", ""}) {
            std::vector<std::string> args = {"base64", "decode"};
            if (*option != '\0') {
                args.push_back(option);
            }
            const Outcome run = runAdminkit(dir, args, row.text);
            EXPECT_EQ(run.status, row.valid ? 0 : 1) << row.text;
            EXPECT_EQ(run.err, row.valid ? "" : "adminkit: invalid base64 input\n") << row.text;
            if (!row.valid) {
                EXPECT_EQ(run.out, "") << row.text;
            }
        }
    }
    // Past the first slice, the fault is still found, and an output file keeps its contents.
    spit(dir.file("out"), "old");
    const std::string late = runTool({"/usr/bin/base64"}, randomBytes(600000, 4)) + "!\n";
    for (const bool piped : {false, true}) {
        Invocation run;
        run.args = {"base64", "decode", "-o", dir.file("out")};
        if (piped) {
            run.feed = [&late](int fd) { (void)!write(fd, late.data(), late.size()); };
        } else {
            run.input = late;
        }
        const Outcome outcome = runAdminkit(dir, run);
        EXPECT_EQ(outcome.status, 1) << piped;
        EXPECT_EQ(outcome.err, "adminkit: invalid base64 input\n") << piped;
        EXPECT_EQ(slurp(dir.file("out")), "old") << piped;
    }
}

// --lenient gives, byte for byte, what the library's base64Decode gives for the same text.
TEST_F(FrontEndTest, LenientDecodingIsTheLibrarys) {
    const std::string wrapped = runTool({"/usr/bin/base64"}, randomBytes(3000, 5));
    const std::string texts[] = {
        "\xef\xbb\xbf" + wrapped,
        "\xef\xbb\xbfTWFuTWFu",
        wrapped.substr(0, 700) + "#\n" + wrapped.substr(700),
        "TWFu TWFu",
        "TWE=TWFu",
        "-----BEGIN X-----\nTWFu\nTWE=\n-----END X-----\n",
        std::string(2000, 'Q') + "\n" + wrapped,
        "",
    };
    for (const std::string& text : texts) {
        unsigned char* bytes = nullptr;
        const int count = base64Decode(text.c_str(), text.size(), &bytes);
        const std::string library(reinterpret_cast<const char*>(bytes),
                                  static_cast<size_t>(std::max(count, 0)));
        std::free(bytes);
        const Outcome run = runAdminkit(dir, {"base64", "decode", "--lenient"}, text);
        EXPECT_EQ(run.status, 0) << text;
        EXPECT_TRUE(run.out == library) << text;
    }
}

// Encoding and decoding read and write a slice at a time: 256 MiB from a pipe go through in a
// small, fixed amount of memory.
TEST_F(FrontEndTest, StreamingTakesLittleMemoryWhateverTheSize) {
    if (kSanitizerAllocator) {
        GTEST_SKIP() << "the sanitizer's own memory hides the program's";
    }
    // 342 blocks of 768 KiB, a multiple of three whose text has no padding: 256.5 MiB.
    constexpr int kBlocks = 342;
    const std::string block = randomBytes(size_t{3} << 18, 11);
    Invocation run;
    run.args = {"base64", "encode", "-w", "76"};
    run.outputPath = "/dev/null";
    run.feed = [&block](int fd) {
        for (int i = 0; i < kBlocks; ++i) {
            if (write(fd, block.data(), block.size()) != static_cast<ssize_t>(block.size())) {
                return;
            }
        }
    };
    Outcome outcome = runAdminkit(dir, run);
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_LT(outcome.peakResidentKiB, 64 * 1024);

    const std::string text = runTool({"/usr/bin/base64"}, block);
    run.args = {"base64", "decode"};
    run.feed = [&text](int fd) {
        for (int i = 0; i < kBlocks; ++i) {
            if (write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
                return;
            }
        }
    };
    outcome = runAdminkit(dir, run);
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_LT(outcome.peakResidentKiB, 64 * 1024);
}

// base64 size and base64 multiline read their input a slice at a time: the library's answer is
// the same across slice boundaries, and an endless input is answered, or refused at the bound,
// in little memory.
TEST_F(FrontEndTest, Base64QuestionsReadInSlices) {
    for (const size_t length : {size_t{5}, size_t{9}, size_t{262143}, size_t{262145}}) {
        const std::string text = std::string(length, 'A') + "==";
        spit(dir.file("text"), text);
        const Outcome outcome = runAdminkit(dir, {"base64", "size", dir.file("text")});
        EXPECT_EQ(outcome.out, std::to_string(calcDecodeLength(text.c_str(), text.size())) + "\n")
            << length;
    }
    const struct {
        std::vector<std::string> args;
        std::string err;
    } kEndless[] = {
        {{"base64", "size", "/dev/zero"},
         "adminkit: /dev/zero is too large: base64 size takes at most 2147483647 bytes\n"},
        {{"base64", "multiline", "-q", "/dev/zero"}, ""},
    };
    for (const auto& row : kEndless) {
        Invocation run;
        run.args = row.args;
        if (!kAddressSanitizer) {
            run.addressSpace = rlim_t{256} << 20;
        }
        const Outcome outcome = runAdminkit(dir, run);
        EXPECT_EQ(outcome.status, 1) << row.args[1];
        EXPECT_EQ(outcome.err, row.err) << row.args[1];
    }
    const Outcome zeroFirst =
        runAdminkit(dir, {"base64", "multiline"}, std::string("TWFu\0\nTWFu"));
    EXPECT_EQ(zeroFirst.out, "no\n");
}

class FrontEndRsaTest : public FrontEndTest {
  protected:
    static void SetUpTestSuite() { keys = new KeyPair(testKeyPair(2048)); }
    static void TearDownTestSuite() {
        delete keys;
        keys = nullptr;
    }

    void SetUp() override {
        spit(dir.file("public.pem"), keys->publicKey);
        spit(dir.file("private.pem"), keys->privateKey);
        spit(dir.file("rsa-private.pem"), keys->rsaPrivateKey);
        spit(dir.file("message"), "the vault master secret\n");
    }

    std::string openssl(std::vector<std::string> args, const std::string& input) {
        args.insert(args.begin(), "/usr/bin/openssl");
        return runTool(args, input);
    }

    static KeyPair* keys;
};

KeyPair* FrontEndRsaTest::keys = nullptr;

// What adminkit encrypts or signs, openssl decrypts or recovers, and the other way round.
TEST_F(FrontEndRsaTest, ResultsAgreeWithOpenssl) {
    const std::string message = slurp(dir.file("message"));
    for (const char* privateKey : {"private.pem", "rsa-private.pem"}) {
        const std::string key = dir.file(privateKey);
        Outcome run = runAdminkit(
            dir, {"rsa", "public-encrypt", dir.file("public.pem"), "-o", dir.file("enc")}, message);
        ASSERT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(slurp(dir.file("enc")).size(), 256u);
        EXPECT_EQ(
            openssl({"pkeyutl", "-decrypt", "-inkey", key, "-pkeyopt", "rsa_padding_mode:pkcs1"},
                    slurp(dir.file("enc"))),
            message);

        spit(dir.file("enc"),
             openssl({"pkeyutl", "-encrypt", "-pubin", "-inkey", dir.file("public.pem"), "-pkeyopt",
                      "rsa_padding_mode:pkcs1"},
                     message));
        run = runAdminkit(dir, {"rsa", "private-decrypt", key, dir.file("enc")});
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.out, message);

        // A PKCS #1 v1.5 signature block is deterministic: both make the same one.
        run = runAdminkit(dir, {"rsa", "private-encrypt", key, dir.file("message")});
        EXPECT_EQ(run.status, 0) << run.err;
        const std::string signature = openssl(
            {"pkeyutl", "-sign", "-inkey", key, "-pkeyopt", "rsa_padding_mode:pkcs1"}, message);
        EXPECT_TRUE(run.out == signature);
        EXPECT_EQ(openssl({"pkeyutl", "-verifyrecover", "-pubin", "-inkey", dir.file("public.pem"),
                           "-pkeyopt", "rsa_padding_mode:pkcs1"},
                          run.out),
                  message);

        spit(dir.file("sig"), signature);
        run = runAdminkit(dir, {"rsa", "public-decrypt", dir.file("public.pem"), "-"}, signature);
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.out, message);
    }
}

// A key file of exactly the largest size taken, from a file and from a pipe: the key and then
// blank lines.
TEST_F(FrontEndRsaTest, AKeyFileAtItsBoundIsTaken) {
    std::string padded = keys->publicKey;
    padded.resize(size_t{4} << 20, '\n');
    spit(dir.file("padded.pem"), padded);
    for (const bool piped : {false, true}) {
        SCOPED_TRACE(piped ? "from a pipe" : "from a file");
        Invocation run;
        run.args = {
            "rsa", "public-encrypt", piped ? "-" : dir.file("padded.pem"), dir.file("message"),
            "-o",  dir.file("enc")};
        if (piped) {
            run.feed = feeding(padded);
        }
        const Outcome outcome = runAdminkit(dir, run);
        ASSERT_EQ(outcome.status, 0) << outcome.err;
        EXPECT_EQ(slurp(dir.file("enc")).size(), 256u);
        const Outcome back =
            runAdminkit(dir, {"rsa", "private-decrypt", dir.file("private.pem"), dir.file("enc")});
        EXPECT_EQ(back.out, slurp(dir.file("message")));
    }
}

// An encrypted private key is refused before OpenSSL could ask for its pass phrase.
TEST_F(FrontEndRsaTest, EncryptedKeysAreRefused) {
    const std::vector<std::vector<std::string>> encryptions = {
        {"pkey", "-aes256"},
        {"pkey", "-traditional", "-aes256"},
    };
    for (std::vector<std::string> args : encryptions) {
        args.insert(args.end(), {"-in", dir.file("private.pem"), "-out", dir.file("locked.pem"),
                                 "-passout", "pass:secret"});
        openssl(args, "");
        for (const char* command : {"private-decrypt", "private-encrypt"}) {
            const Outcome run =
                runAdminkit(dir, {"rsa", command, dir.file("locked.pem"), dir.file("message")});
            EXPECT_EQ(run.status, 1) << command;
            EXPECT_EQ(run.out, "");
            EXPECT_EQ(run.err, "adminkit: " + dir.file("locked.pem") +
                                   " holds an encrypted private key, and adminkit takes "
                                   "unencrypted keys only: decrypt it with `openssl pkey -in "
                                   "ENCRYPTED.pem -out PLAIN.pem`, which asks for its pass "
                                   "phrase, and keep PLAIN.pem where only you can read it\n")
                << command;
        }
    }
}

// Under the usual umask 022, a new file that holds a secret (decoded bytes, decrypted data, a
// vault value) is made 0600, other new files 0644; a file that exists keeps its mode.
TEST_F(FrontEndRsaTest, NewFilesForSecretsAreTheOwnersAlone) {
    const mode_t saved = umask(022);
    spit(dir.file("text"), "c2VjcmV0\n");
    ASSERT_EQ(runAdminkit(dir, {"rsa", "public-encrypt", dir.file("public.pem"),
                                dir.file("message"), "-o", dir.file("enc")})
                  .status,
              0);
    struct Row {
        std::vector<std::string> args;
        mode_t mode;
    };
    std::vector<Row> cases = {
        {{"base64", "decode", dir.file("text"), "-o", dir.file("decoded")}, 0600},
        {{"base64", "decode", "--lenient", dir.file("text"), "-o", dir.file("lenient")}, 0600},
        {{"rsa", "private-decrypt", dir.file("private.pem"), dir.file("enc"), "-o",
          dir.file("plain")},
         0600},
        {{"base64", "encode", dir.file("message"), "-o", dir.file("encoded")}, 0644},
        {{"rsa", "public-encrypt", dir.file("public.pem"), dir.file("message"), "-o",
          dir.file("enc2")},
         0644},
    };
#ifdef ADMINKIT_TEST_STANDIN_VAULT
    ASSERT_EQ(runAdminkit(dir, {"vault", "set", "web", "token", "s3cret"}).status, 0);
    ASSERT_EQ(runAdminkit(dir, {"vault", "set", "web", "quota", "W3sidmFsdWUiOjd9XQ=="}).status, 0);
    cases.push_back({{"vault", "get", "web", "token", "-o", dir.file("token")}, 0600});
    cases.push_back({{"vault", "value", "web", "quota", "-o", dir.file("quota")}, 0600});
#endif
    for (const Row& row : cases) {
        const std::string& output = row.args.back();
        Outcome run = runAdminkit(dir, row.args);
        EXPECT_EQ(run.status, 0) << output << ": " << run.err;
        EXPECT_EQ(statOf(output).st_mode & 07777, row.mode) << output;
        // Written again, the file keeps the mode it was given meanwhile.
        ASSERT_EQ(chmod(output.c_str(), 0640), 0);
        run = runAdminkit(dir, row.args);
        EXPECT_EQ(run.status, 0) << output << ": " << run.err;
        EXPECT_EQ(statOf(output).st_mode & 07777, 0640u) << output;
    }
    EXPECT_EQ(slurp(dir.file("decoded")), "secret");
    EXPECT_EQ(slurp(dir.file("plain")), slurp(dir.file("message")));
#ifdef ADMINKIT_TEST_STANDIN_VAULT
    EXPECT_EQ(slurp(dir.file("token")), "s3cret\n");
    EXPECT_EQ(slurp(dir.file("quota")), "7\n");
#endif
    umask(saved);
}

#ifdef ADMINKIT_TEST_STANDIN_VAULT
// The vault commands on a store of the test's own, with the value on the command line, in a file
// and on standard input.
TEST_F(FrontEndTest, VaultCommandsSetAndReadProperties) {
    EXPECT_EQ(runAdminkit(dir, {"vault", "set", "web", "user", "operator"}).status, 0);
    spit(dir.file("secret"), "s3cret-from-a-file\n");
    Outcome run =
        runAdminkit(dir, {"vault", "set", "web", "token", "--value-file", dir.file("secret")});
    EXPECT_EQ(run.status, 0) << run.err;
    run = runAdminkit(dir, {"vault", "set", "db", "token", "--value-file", "-"}, "-from-stdin");
    EXPECT_EQ(run.status, 0) << run.err;
    // The document behind `vault value`, base64-encoded as the vault keeps it.
    const Outcome encoded =
        runAdminkit(dir, {"base64", "encode"}, R"([{"value":3},{"value":"17"},{"value":-5}])");
    spit(dir.file("quota"), encoded.out);
    EXPECT_EQ(runAdminkit(dir, {"vault", "set", "web", "quota", "--value-file", dir.file("quota")})
                  .status,
              0);

    const std::vector<RunCase> reads = {
        adminkit({"vault", "get", "web", "user"}).exits(0).prints("operator\n").anyMessages(),
        adminkit({"vault", "get", "web", "token"})
            .exits(0)
            .prints("s3cret-from-a-file\n")
            .anyMessages(),
        adminkit({"vault", "get", "db", "token"}).exits(0).prints("-from-stdin\n").anyMessages(),
        adminkit({"vault", "value", "web", "quota"}).exits(0).prints("17\n").anyMessages(),
    };
    expectRuns(dir, reads);
}

// The longest value that the administration tool can take as an argument, 131,071 bytes, read
// from a pipe, whose length is not known until its end.
TEST_F(FrontEndTest, AVaultValueAtItsBoundIsTakenFromAPipe) {
    std::string value(131071, 'v');
    value.front() = '<';
    value.back() = '>';
    Invocation set;
    set.args = {"vault", "set", "web", "long", "--value-file", "-"};
    set.feed = feeding(value);
    const Outcome run = runAdminkit(dir, set);
    EXPECT_EQ(run.status, 0) << run.err;
    const Outcome got = runAdminkit(dir, {"vault", "get", "web", "long"});
    EXPECT_EQ(got.status, 0) << got.err;
    EXPECT_TRUE(got.out == value + "\n") << got.out.size() << " bytes";
}

// A value file loses one final line ending, LF or CR LF, before its length is checked; a value
// file that cannot be read, an empty name included, leaves the stored value as it was.
TEST_F(FrontEndTest, VaultValueFilesLoseOneFinalLineEnd) {
    const std::string longest(131071, 'v');
    const std::string tooLong =
        "adminkit: " + dir.file("value") + " is too large: vault set takes at most 131071 bytes\n";
    const struct {
        const char* name;
        std::string contents;
        std::string stored;  // the value afterwards, or the empty text for a failure
        std::string err;
    } cases[] = {
        {"line feed", "s3cret\n", "s3cret", ""},
        {"carriage return and line feed", "s3cret\r\n", "s3cret", ""},
        {"one of two line feeds", "s3cret\n\n", "s3cret\n", ""},
        {"carriage return alone", "s3cret\r", "s3cret\r", ""},
        {"longest value and line feed", longest + "\n", longest, ""},
        {"longest value, carriage return and line feed", longest + "\r\n", longest, ""},
        {"too long with its line feed", longest + "v\n", "", tooLong},
        {"too long before its line end", longest + "\r\r\n", "", tooLong},
        {"empty name", "", "", "adminkit: cannot read '': No such file or directory\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(runAdminkit(dir, {"vault", "set", "web", "token", "before"}).status, 0);
        const bool emptyName = c.err.find("cannot read '': ") != std::string::npos;
        spit(dir.file("value"), c.contents);
        const Outcome set = runAdminkit(dir, {"vault", "set", "web", "token", "--value-file",
                                              emptyName ? "" : dir.file("value")});
        EXPECT_EQ(set.status, c.err.empty() ? 0 : 1);
        EXPECT_EQ(set.err, c.err);
        const Outcome get = runAdminkit(dir, {"vault", "get", "web", "token"});
        EXPECT_TRUE(get.out == (c.err.empty() ? c.stored : "before") + "\n")
            << get.out.substr(0, 40);
    }
}
#endif

}  // namespace
