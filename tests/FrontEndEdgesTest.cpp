// Edges of what the adminkit front end does that hold however its parsing and support code are
// arranged: an output that is its own input's end, another process's descriptor as -o, inputs
// cut short or of a few characters for the base64 questions, characters that the messages keep
// or escape, the JSON and RSA commands' reasons, and what the strict decoder refuses.

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "Base64.h"
#include "FrontEndRunner.h"
#include "TestKeys.h"
#include "TestSupport.h"

namespace {

using FrontEndEdgesTest = TempDirTest;

// Encoding a file onto its own end encodes what the file held: the front end never reads what it
// has written, which would grow the file without end (the run is bounded to 8 MiB of file).
TEST_F(FrontEndEdgesTest, EncodingAFileOntoItsOwnEndEncodesWhatItHeld) {
    std::string bytes(300 << 10, '\0');
    std::mt19937 random(29);
    for (char& byte : bytes) {
        byte = static_cast<char>(random());
    }
    const std::string path = dir.file("big");
    spit(path, bytes);
    const char* encoded =
        base64Encode(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    ASSERT_NE(encoded, nullptr);
    const std::string expected = bytes + encoded + "\n";
    std::free(const_cast<char*>(encoded));

    Invocation run;
    run.args = {"/bin/sh", "-c", R"(exec "$0" base64 encode "$1" >> "$1")", ADMINKIT_CLI, path};
    run.fileSize = rlim_t{8} << 20;
    run.timeLimit = 60;
    const Outcome outcome = runProgram(dir, run);
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    const std::string now = slurp(path);
    EXPECT_TRUE(now == expected) << now.size() << " bytes, not " << expected.size();
}

// -o naming another process's standard output writes into that process's file, as any other name
// of the file would, and nothing into the front end's own standard output.
TEST_F(FrontEndEdgesTest, AnotherProcesssDescriptorNamesThatProcesssFile) {
    spit(dir.file("in"), "hi\n");
    const std::string theirs = dir.file("theirs.log");
    // The other process is a sleep whose standard output is `theirs`, once it has been redirected.
    const char* script =
        R"sh(sleep 60 > "$2" & other=$!
until [ "$(readlink /proc/$other/fd/1)" = "$2" ]; do sleep 0.01; done
"$0" base64 encode "$1" -o /proc/$other/fd/1; status=$?
kill $other; exit $status)sh";
    Invocation run;
    run.args = {"/bin/sh", "-c", script, ADMINKIT_CLI, dir.file("in"), theirs};
    run.timeLimit = 60;
    const Outcome outcome = runProgram(dir, run);
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_EQ(outcome.out, "");
    EXPECT_EQ(slurp(theirs), "aGkK\n");
}

// base64 size and multiline read their input to its end (multiline to its first zero byte), so
// an input cut short while they read it fails as it does for every other command, rather than
// giving the answer for the part that was read.
TEST_F(FrontEndEdgesTest, Base64QuestionsOfAnInputCutShortFail) {
    const std::string input = dir.file("shrinking");
    for (const char* question : {"size", "multiline"}) {
        SCOPED_TRACE(question);
        const int fd = open(input.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        if (std::string(question) == "size") {
            // Any bytes do for size: a gibibyte that takes no room on disk.
            ASSERT_EQ(ftruncate(fd, off_t{1} << 30), 0);
        } else {
            // multiline stops at the first zero byte.
            const std::string text(64 << 20, 'A');
            ASSERT_TRUE(writeAll(fd, text));
        }
        close(fd);
        const int watch = inotify_init1(IN_CLOEXEC);
        ASSERT_GE(watch, 0);
        ASSERT_GE(inotify_add_watch(watch, input.c_str(), IN_ACCESS), 0);
        Invocation run;
        run.args = {"base64", question, input};
        const Outcome outcome = runAdminkitWhile(dir, run, [&] {
            struct pollfd ready = {watch, POLLIN, 0};
            EXPECT_EQ(poll(&ready, 1, 20000), 1) << "the input was never read";
            EXPECT_EQ(truncate(input.c_str(), 0), 0);
        });
        close(watch);
        // multiline, a yes-or-no question, exits 2 where it has no answer.
        EXPECT_EQ(outcome.status, std::string(question) == "size" ? 1 : 2);
        EXPECT_EQ(outcome.out, "");
        EXPECT_EQ(outcome.err,
                  "adminkit: cannot read " + input + ": it was cut short while it was read\n");
    }
}

// The answers for inputs too short to hold a group of four: calcDecodeLength's for their length.
TEST_F(FrontEndEdgesTest, Base64SizeOfTheShortestInputs) {
    expectRuns(dir, {
                        adminkit({"base64", "size", "-"}).exits(0).prints("0\n"),
                        adminkit({"base64", "size", "-"}).input("T").exits(0).prints("0\n"),
                        adminkit({"base64", "size", "-"}).input("TW").exits(0).prints("1\n"),
                        adminkit({"base64", "size", "-"}).input("TWF").exits(0).prints("2\n"),
                    });
}

// Messages show every character that shows as itself, the three-byte ones of UTF-8 from U+0800
// on included; the copy of a log message shows DEL as \177, and a message of 2048 characters or
// more whole.
TEST_F(FrontEndEdgesTest, MessagesKeepWhatShowsAndEscapeWhatDoesNot) {
    const std::string json = R"([{"a": 1, "b": "x)";
    const auto copied = [](const std::string& text) {
        return "adminkit: Request JSON: {\"a\":1,\"b\":\"" + text + "\"}\n";
    };
    // 2020 characters make the message of "Request JSON: " and the object 2048 characters long,
    // before its line feed.
    const std::string long2048(2020, 'x');
    const std::string long3000(3000, 'x');
    std::vector<RunCase> cases = {
        adminkit({"--log-stderr", "json", "value", "a"})
            .input(json + "\x7fy\"}]")
            .exits(0)
            .prints("1\n")
            .says(copied("x\\177y")),
        adminkit({"--log-stderr", "json", "value", "a"})
            .input(R"([{"a": 1, "b": ")" + long2048 + "\"}]")
            .exits(0)
            .prints("1\n")
            .says(copied(long2048)),
        adminkit({"--log-stderr", "json", "value", "a"})
            .input(R"([{"a": 1, "b": ")" + long3000 + "\"}]")
            .exits(0)
            .prints("1\n")
            .says(copied(long3000)),
    };
    for (const char* name : {"\u0800", "\u0915", "\u0FFF"}) {
        const std::string path = std::string("/missing/") + name;
        cases.push_back(
            adminkit({"file", "read", path})
                .exits(1)
                .says("adminkit: cannot read " + path + ": No such file or directory\n"));
    }
    expectRuns(dir, cases);
}

// The reasons of the JSON and RSA commands: how many elements of an array were passed over, and
// why; OpenSSL's reason for a failed operation, and what the input was probably not made by.
TEST_F(FrontEndEdgesTest, FailuresGiveTheirReasons) {
    const KeyPair keys = testKeyPair(1024);
    spit(dir.file("public.pem"), keys.publicKey);
    const std::string zeros = dir.file("zeros");
    spit(zeros, std::string(128, '\0'));
    expectRuns(dir,
               {
                   adminkit({"json", "value", "a"})
                       .input(R"([{"a": 99999999999}])")
                       .exits(1)
                       .prints("0\n")
                       .says("adminkit: Out of Range String: 99999999999\n"
                             "adminkit: standard input holds no integer in member 'a': of its 1 "
                             "elements, 1 out of range\n"),
                   adminkit({"rsa", "public-decrypt", dir.file("public.pem"), zeros})
                       .exits(1)
                       .says("adminkit: public-decrypt failed (error:0200006A:rsa routines::block "
                             "type is not 01): was " +
                             zeros + " made by private-encrypt with the matching private key?\n"),
               });
}

// The strict decoder refuses any byte outside base64, 0xFF too, wherever it stands (alone, in a
// group of four, or where a group would be whole with it); a text of about 300 KiB that turns out
// not to be base64 at its very end leaves standard output empty.
TEST_F(FrontEndEdgesTest, StrictDecodingRefusesEveryOtherByte) {
    const std::string invalid = "adminkit: invalid base64 input\n";
    std::vector<RunCase> cases;
    for (const std::string text : {"TWFu\xff",
                                   "TW\xff"
                                   "Fu",
                                   "TW\xff"
                                   "F",
                                   "TWFu\xff\xff\xff\xff"}) {
        cases.push_back(adminkit({"base64", "decode"}).input(text).exits(1).says(invalid));
    }
    cases.push_back(adminkit({"base64", "decode"})
                        .input(std::string(300 << 10, 'A') + "!")
                        .exits(1)
                        .says(invalid));
    expectRuns(dir, cases);
}

}  // namespace
