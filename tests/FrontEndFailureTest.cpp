// How the adminkit front end fails: bad usage, inputs it cannot read or will not take, results it
// cannot write. Each failure is one line on standard error and exit status 1 (2 for bad usage).

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "FrontEndRunner.h"
#include "TestKeys.h"
#include "TestSupport.h"

namespace {

class FrontEndFailureTest : public TempDirTest {
  protected:
    // The names in the test's directory, less the runner's own files.
    std::set<std::string> namesIn(const std::string& path) {
        std::set<std::string> names;
        for (const std::string& name : listing(path)) {
            if (name != "stdin" && name != "stdout" && name != "stderr") {
                names.insert(name);
            }
        }
        return names;
    }

    // Makes `path` a file of `size` bytes that takes no room on disk.
    void makeSparse(const std::string& path, off_t size) {
        const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(ftruncate(fd, size), 0);
        close(fd);
    }
};

// Operations that fail say why in one line and what to change.
TEST_F(FrontEndFailureTest, FailuresSayWhatToDo) {
    mkdir(dir.file("folder").c_str(), 0755);
    spit(dir.file("key.pem"), "not a key");
    spit(dir.file("data"), "data");
    const std::string folder = dir.file("folder");
    const std::string missing = dir.file("missing");
    const std::vector<RunCase> cases = {
        adminkit({"date", "quarter", "2022-03-15"})
            .exits(1)
            .says("adminkit: not a date: 2022-03-15 (give it as 20220315 or 15-Mar-2022)\n"),
        adminkit({"json", "member", "a"})
            .input("[{\"a\": 1}]")
            .exits(1)
            .says("adminkit: standard input holds no JSON object: json member looks in one object "
                  "(json "
                  "value also takes an array of objects)\n"),
        adminkit({"json", "member", "a"})
            .input("nope")
            .exits(1)
            .says("adminkit: standard input is not JSON: * Line 1, Column 1 Syntax error: value, "
                  "object or array expected.\n"),
        adminkit({"base64", "decode", "--strict"})
            .input("not base64!!\n")
            .exits(1)
            .says("adminkit: invalid base64 input\n"),
        adminkit({"rsa", "public-encrypt", dir.file("key.pem"), dir.file("data")})
            .exits(1)
            .says(
                "adminkit: Failed to create RSA With Error: error:0480006C:PEM routines::no start "
                "line\n"
                "adminkit: " +
                dir.file("key.pem") +
                " holds no usable public key: public-encrypt needs a PEM public key (\"-----BEGIN "
                "PUBLIC KEY-----\")\n"),
        adminkit({"rsa", "private-decrypt", "-", "-"})
            .exits(1)
            .says(
                "adminkit: KEY and INPUT cannot both be standard input: give the key as a file\n"),
        adminkit({"file", "write", dir.file("two/levels/file"), "text"})
            .exits(1)
            .says("adminkit: cannot write " + dir.file("two/levels/file") +
                  ": No such file or directory\n"),
        adminkit({"file", "write", folder, "text"})
            .exits(1)
            .says("adminkit: cannot write " + folder + ": Is a directory\n"),
        adminkit({"file", "write", "/dev/full", "text"})
            .exits(1)
            .says("adminkit: cannot write /dev/full: No space left on device\n"),
        adminkit({"file", "write", dir.file("zero")})
            .input(std::string("a\0b", 3))
            .exits(1)
            .says("adminkit: the contents hold a zero byte, which a file text cannot\n"),
        adminkit({"vault", "get", "web", "token"})
            .exits(1)
            .says(
                "adminkit: Cofrex Error Code: cannot open the store(8)\nadminkit: cannot read "
                "property "
                "'token' of application 'web': the vault's reason is on the line above (and in the "
                "system log)\n"),
    };
    expectRuns(dir, cases);
}

// The lines that the components write to standard error themselves are the front end's too,
// with its name, in their order among its own.
TEST_F(FrontEndFailureTest, EveryLineOnStandardErrorIsTheFrontEnds) {
    const KeyPair& keys = testKeyPair(1024);
    spit(dir.file("public.pem"), keys.publicKey);
    spit(dir.file("private.pem"), keys.privateKey);
    spit(dir.file("data"), "data");
    const std::string noKey =
        "adminkit: Failed to create RSA With Error: error:1E08010C:DECODER routines::unsupported\n";
    const std::vector<RunCase> cases = {
        adminkit({"rsa", "private-encrypt", dir.file("public.pem"), dir.file("data")})
            .exits(1)
            .says(noKey + "adminkit: " + dir.file("public.pem") +
                  " holds a public key (\"-----BEGIN PUBLIC KEY-----\"), and private-encrypt needs "
                  "the "
                  "private key: give the file of the private key that it belongs to\n"),
        adminkit({"rsa", "public-decrypt", dir.file("private.pem"), dir.file("data")})
            .exits(1)
            .anyMessages(),
    };
    expectRuns(dir, cases, {}, [](const RunCase&, const Outcome& outcome) {
        std::istringstream lines(outcome.err);
        size_t count = 0;
        for (std::string line; std::getline(lines, line); ++count) {
            EXPECT_EQ(line.rfind("adminkit: ", 0), 0u) << line;
        }
        EXPECT_EQ(count, 2u) << outcome.err;
    });
}

// An input that is a directory, missing, or past what the command takes is named with the reason;
// a large regular file is refused before it is read, and a stream once it goes past the bound.
TEST_F(FrontEndFailureTest, InputsThatCannotBeTakenAreNamed) {
    const std::string folder = dir.file("folder");
    mkdir(folder.c_str(), 0755);
    const std::string missing = dir.file("missing");
    spit(dir.file("data"), "data");
    const KeyPair& keys = testKeyPair(1024);
    spit(dir.file("public.pem"), keys.publicKey);
    spit(dir.file("private.pem"), keys.privateKey);
    // Sparse files: refusing them must not mean reading them.
    const std::string huge = dir.file("huge");
    makeSparse(huge, off_t{2} << 30);
    const std::string bigKey = dir.file("big.pem");
    makeSparse(bigKey, (off_t{4} << 20) + 1);
    const std::string directory = "adminkit: cannot read " + folder + ": Is a directory\n";
    const std::string absent = "adminkit: cannot read " + missing + ": No such file or directory\n";
    const std::vector<RunCase> cases = {
        adminkit({"base64", "encode", folder}).exits(1).says(directory),
        adminkit({"base64", "decode", folder}).exits(1).says(directory),
        adminkit({"base64", "size", folder}).exits(1).says(directory),
        // A question that cannot be answered exits 2, as grep -q does.
        adminkit({"base64", "multiline", folder}).exits(2).says(directory),
        adminkit({"json", "value", "n", folder}).exits(1).says(directory),
        adminkit({"json", "member", "n", folder}).exits(1).says(directory),
        adminkit({"rsa", "public-encrypt", folder, dir.file("data")}).exits(1).says(directory),
        adminkit({"rsa", "public-encrypt", dir.file("public.pem"), folder})
            .exits(1)
            .says(directory),
        adminkit({"file", "read", folder}).exits(1).says(directory),
        adminkit({"vault", "set", "web", "token", "--value-file", folder}).exits(1).says(directory),
        adminkit({"base64", "encode", missing}).exits(1).says(absent),
        adminkit({"rsa", "private-decrypt", missing, dir.file("data")}).exits(1).says(absent),
        adminkit({"file", "read", missing}).exits(1).says(absent),
        adminkit({"base64", "decode", "--lenient", huge})
            .exits(1)
            .says("adminkit: " + huge +
                  " is too large: base64 decode takes at most 2147483647 bytes\n"),
        adminkit({"json", "value", "n", huge})
            .exits(1)
            .says("adminkit: " + huge +
                  " is too large: json value takes at most 2147483647 bytes\n"),
        adminkit({"file", "read", huge})
            .exits(1)
            .says("adminkit: " + huge +
                  " is too large: file read takes at most 2147483647 bytes\n"),
        adminkit({"rsa", "public-encrypt", bigKey, dir.file("data")})
            .exits(1)
            .says("adminkit: " + bigKey +
                  " is too large: a key file takes at most 4194304 bytes\n"),
        // Endless streams stop at the bound: for the data of an RSA operation, just past the
        // most that the key takes.
        adminkit({"rsa", "public-decrypt", "/dev/zero", dir.file("data")})
            .exits(1)
            .says("adminkit: /dev/zero is too large: a key file takes at most 4194304 bytes\n"),
        adminkit({"rsa", "public-encrypt", dir.file("public.pem"), "/dev/zero"})
            .exits(1)
            .says("adminkit: /dev/zero is more than 117 bytes, but public-encrypt with this "
                  "1024-bit key "
                  "takes at most 117 bytes: encrypt a short secret (such as a symmetric key) "
                  "instead of "
                  "the data itself\n"),
        adminkit({"rsa", "private-encrypt", dir.file("private.pem"), "/dev/zero"})
            .exits(1)
            .says("adminkit: /dev/zero is more than 117 bytes, but private-encrypt with this "
                  "1024-bit key "
                  "takes at most 117 bytes: sign a digest of the data (such as its SHA-256) "
                  "instead of "
                  "the data itself\n"),
        adminkit({"rsa", "public-decrypt", dir.file("public.pem"), "/dev/zero"})
            .exits(1)
            .says("adminkit: /dev/zero is more than 128 bytes, but public-decrypt with this "
                  "1024-bit key "
                  "takes one block of at most 128 bytes: was it made by private-encrypt with the "
                  "matching "
                  "private key?\n"),
        adminkit({"rsa", "public-decrypt", dir.file("public.pem"), huge})
            .exits(1)
            .says("adminkit: " + huge +
                  " is 2147483648 bytes, but public-decrypt with this 1024-bit key takes one block "
                  "of "
                  "at most 128 bytes: was it made by private-encrypt with the matching private "
                  "key?\n"),
        adminkit({"vault", "set", "web", "token", "--value-file", "/dev/zero"})
            .exits(1)
            .says("adminkit: /dev/zero is too large: vault set takes at most 131071 bytes\n"),
    };
    expectRuns(dir, cases, [](const RunCase&, Invocation& run) {
        // Far less than any of the large inputs would need if they were read.
        if (!kSanitizerAllocator) {
            run.addressSpace = rlim_t{512} << 20;
        }
    });
}

// The bytes that this process and the children it has waited for have read (rchar): the kernel
// adds a child's count to its parent's when the child is waited for.
unsigned long long bytesReadSoFar() {
    const std::string io = slurp("/proc/self/io");
    const size_t at = io.find("rchar: ");
    return at == std::string::npos ? 0 : std::stoull(io.substr(at + 7));
}

// base64 size reads its input to the end, so a regular file past the bound is refused from its
// size: nothing of it is read, named or as standard input.
TEST_F(FrontEndFailureTest, Base64SizeRefusesALargeFileUnread) {
    const std::string huge = dir.file("huge");
    makeSparse(huge, off_t{2} << 30);
    const std::string limit = " is too large: base64 size takes at most 2147483647 bytes\n";
    unsigned long long before = 0;
    expectRuns(
        dir,
        {
            adminkit({"base64", "size", huge}).exits(1).says("adminkit: " + huge + limit),
            adminkit({"base64", "size", "-"}).exits(1).says("adminkit: standard input" + limit),
        },
        [&](const RunCase& row, Invocation& run) {
            if (row.args.back() == "-") {
                run.inputPath = huge;
            }
            before = bytesReadSoFar();
        },
        [&](const RunCase&, const Outcome&) {
            // The program's own start and the outcome's files take a few KiB.
            EXPECT_LT(bytesReadSoFar() - before, 1u << 20);
        });
}

// Running out of memory is one line and exit status 1, wherever it happens.
TEST_F(FrontEndFailureTest, OutOfMemoryIsAFailure) {
    if (kSanitizerAllocator) {
        GTEST_SKIP() << "the sanitizer reserves more address space than the limit allows";
    }
    const std::string input = dir.file("large");
    makeSparse(input, off_t{160} << 20);
    const std::string larger = dir.file("larger");
    makeSparse(larger, off_t{300} << 20);
    const std::vector<RunCase> cases = {
        // The document is mapped, but its copy for the JSON reader does not fit.
        adminkit({"json", "value", "n", input})
            .exits(1)
            .anyOutput()
            .says("adminkit: out of memory\n"),
        // The input fits, but the decoder's block does not: the library says so and exits.
        adminkit({"base64", "decode", "--lenient"})
            .input(input)
            .exits(1)
            .anyOutput()
            .says("adminkit: Failed to allocate memory\n"),
        // readFile gives up on an endless stream, here for want of memory.
        adminkit({"file", "read", "/dev/zero"})
            .exits(1)
            .anyOutput()
            .says("adminkit: Failed to allocate memory\nadminkit: cannot read /dev/zero: the "
                  "reason is on "
                  "the line above (file read takes at most 2147483647 bytes)\n"),
        // The input itself does not fit.
        adminkit({"json", "member", "n", larger})
            .exits(1)
            .anyOutput()
            .says("adminkit: cannot read " + larger + ": Cannot allocate memory\n"),
    };
    expectRuns(dir, cases, [](const RunCase& row, Invocation& run) {
        run.input.clear();
        run.inputPath = row.input;  // the name of the file to read
        run.addressSpace = rlim_t{256} << 20;
    });
}

// An input cut short while it is read ends the run with a line, not with a result that looks
// whole.
TEST_F(FrontEndFailureTest, InputCutShortWhileReadIsAFailure) {
    const std::string input = dir.file("shrinking");
    makeSparse(input, off_t{1} << 30);
    Invocation run;
    run.args = {"base64", "encode", input};
    run.outputPath = dir.file("text");
    const Outcome outcome = runAdminkitWhile(dir, run, [&] {
        // Once text comes out, the input is being read.
        struct stat info {};
        for (int wait = 0; wait < 30000; ++wait) {
            if (stat(run.outputPath.c_str(), &info) == 0 && info.st_size > 0) {
                break;
            }
            usleep(1000);
        }
        EXPECT_GT(info.st_size, 0);
        EXPECT_EQ(truncate(input.c_str(), 0), 0);
    });
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(outcome.err,
              "adminkit: cannot read " + input + ": it was cut short while it was read\n");
}

// Every command reports a result it cannot write, to standard output or to -o FILE.
TEST_F(FrontEndFailureTest, WriteErrorsAreFailures) {
    spit(dir.file("data"), "data");
    spit(dir.file("text"), "ZGF0YQ==");
    spit(dir.file("document"), R"({"n": 1})");
    const KeyPair keys = testKeyPair(1024);
    spit(dir.file("public.pem"), keys.publicKey);
    spit(dir.file("private.pem"), keys.privateKey);
    const std::vector<std::vector<std::string>> commands = {
        {"date", "quarter", "20220315"},
        {"date", "valid", "20220315"},
        {"date", "today"},
        {"date", "last-day", "13"},
        {"date", "days", "2", "2024"},
        {"file", "read", dir.file("data")},
        {"file", "exists", "/"},
        {"text", "upper", "abc"},
        {"json", "value", "n", dir.file("document")},
        {"json", "member", "n", dir.file("text")},
        {"json", "int", "5"},
        {"base64", "encode", dir.file("data")},
        {"base64", "decode", dir.file("text")},
        {"base64", "size", dir.file("text")},
        {"base64", "multiline", dir.file("text")},
        {"rsa", "public-encrypt", dir.file("public.pem"), dir.file("data")},
        {"rsa", "private-encrypt", dir.file("private.pem"), dir.file("data")},
        {"--help"},
        {"date", "--help"},
        {"--version"},
    };
    for (const auto& args : commands) {
        Invocation run;
        run.args = args;
        run.outputPath = "/dev/full";
        const Outcome outcome = runAdminkit(dir, run);
        // json member fails before it writes: "ZGF0YQ==" is no JSON object.
        if (args[0] == "json" && args[1] == "member") {
            EXPECT_EQ(outcome.status, 1);
            continue;
        }
        // A yes-or-no answer that cannot be printed is no answer.
        const bool question = args.size() > 1 &&
                              (args[1] == "valid" || args[1] == "exists" || args[1] == "multiline");
        EXPECT_EQ(outcome.status, question ? 2 : 1) << args[0];
        EXPECT_EQ(outcome.err, "adminkit: write error: No space left on device\n") << args[0];
    }
    const std::vector<RunCase> files = {
        adminkit({"base64", "encode", dir.file("data"), "-o", "/dev/full"})
            .exits(1)
            .anyOutput()
            .says("adminkit: write error: /dev/full: No space left on device\n"),
        adminkit({"base64", "decode", dir.file("text"), "-o", dir.file("none/out")})
            .exits(1)
            .anyOutput()
            .says("adminkit: write error: " + dir.file("none/out") +
                  ": No such file or directory\n"),
        adminkit(
            {"rsa", "public-encrypt", dir.file("public.pem"), dir.file("data"), "-o", dir.path()})
            .exits(1)
            .anyOutput()
            .says("adminkit: write error: " + dir.path() + ": Is a directory\n"),
    };
    expectRuns(dir, files);
}

// A result whose flush to disk fails is in place but not known to be on disk: a failure that says
// so, and never one that says the old contents were kept.
TEST_F(FrontEndFailureTest, AResultNotKnownToBeOnDiskIsAFailureThatSaysSo) {
    spit(dir.file("data"), "data");
    const std::string notOnDisk =
        ": the new contents are in place but not known to be on disk: Input/output error\n";
    // A hard-linked output is written in place, and its last flush fails.
    const std::string linked = dir.file("linked");
    spit(linked, "old");
    ASSERT_EQ(link(linked.c_str(), dir.file("other-name").c_str()), 0);
    const std::vector<RunCase> inPlace = {
        adminkit({"file", "write", linked, "new text"})
            .exits(1)
            .says("adminkit: " + linked + notOnDisk),
        adminkit({"base64", "encode", dir.file("data"), "-o", linked})
            .exits(1)
            .says("adminkit: " + linked + notOnDisk),
    };
    expectRuns(dir, inPlace, [](const RunCase&, Invocation& run) {
        run.refused = {{__NR_fdatasync, EIO}};
    });
    EXPECT_EQ(slurp(linked), "ZGF0YQ==\n");
    if (!canDropToNobody()) {
        return;
    }
    // A directory that its owner may write but not read, where only the whole file system can
    // be flushed, and that flush fails.
    const std::string box = makeDropBox(dir);
    const std::vector<RunCase> unreadable = {
        adminkit({"file", "write", box + "/f", "new text"})
            .exits(1)
            .says("adminkit: " + box + "/f" + notOnDisk),
        adminkit({"base64", "encode", dir.file("data"), "-o", box + "/g"})
            .exits(1)
            .says("adminkit: " + box + "/g" + notOnDisk),
    };
    expectRuns(dir, unreadable, [](const RunCase&, Invocation& run) {
        run.unprivileged = true;
        run.refused = {{__NR_syncfs, EIO}};
    });
    EXPECT_EQ(slurp(box + "/f"), "new text");
    EXPECT_EQ(slurp(box + "/g"), "ZGF0YQ==\n");
}

// A result that cannot be written whole leaves the old file at an -o path, and nothing beside it.
TEST_F(FrontEndFailureTest, OutputFilesAreReplacedWhole) {
    spit(dir.file("data"), std::string(30000, 'x'));
    spit(dir.file("out"), "old contents");
    chmod(dir.file("out").c_str(), 0640);
    const std::set<std::string> before = namesIn(dir.path());

    Invocation run;
    run.args = {"base64", "encode", dir.file("data"), "-o", dir.file("out")};
    run.fileSize = 10000;
    Outcome outcome = runAdminkit(dir, run);
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(outcome.err, "adminkit: write error: " + dir.file("out") + ": File too large\n");
    EXPECT_EQ(slurp(dir.file("out")), "old contents");
    EXPECT_EQ(namesIn(dir.path()), before);

    // Once it fits, the file holds the whole result and keeps its permissions.
    outcome = runAdminkit(dir, {"base64", "encode", dir.file("data"), "-o", dir.file("out")});
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_EQ(slurp(dir.file("out")).size(), 40001u);
    struct stat info;
    ASSERT_EQ(stat(dir.file("out").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0640u);
    EXPECT_EQ(namesIn(dir.path()), before);
}

// A file-size limit makes a result written past it a write error, rather than ending the program
// without a word; a file written with -o or file write keeps its old contents, through every link
// it has.
TEST_F(FrontEndFailureTest, AFileSizeLimitIsAWriteError) {
    const std::string data = dir.file("data");
    spit(data, std::string(30000, 'x'));
    const std::string out = dir.file("out");
    const std::string linked = dir.file("linked");
    spit(linked, "old contents");
    ASSERT_EQ(link(linked.c_str(), dir.file("other link").c_str()), 0);
    const std::vector<RunCase> cases = {
        adminkit({"base64", "encode", data})
            .exits(1)
            .anyOutput()
            .says("adminkit: write error: File too large\n"),
        adminkit({"file", "read", data})
            .exits(1)
            .anyOutput()
            .says("adminkit: write error: File too large\n"),
        adminkit({"base64", "encode", data, "-o", out})
            .exits(1)
            .anyOutput()
            .says("adminkit: write error: " + out + ": File too large\n"),
        // Written in place, with other links to it.
        adminkit({"base64", "encode", data, "-o", linked})
            .exits(1)
            .anyOutput()
            .says("adminkit: write error: " + linked + ": File too large\n"),
        adminkit({"file", "write", out})
            .exits(1)
            .anyOutput()
            .says("adminkit: cannot write " + out + ": File too large\n"),
        adminkit({"file", "write", linked})
            .exits(1)
            .anyOutput()
            .says("adminkit: cannot write " + linked + ": File too large\n"),
    };
    expectRuns(
        dir, cases,
        [&](const RunCase&, Invocation& run) {
            spit(out, "old contents");
            run.inputPath = data;
            run.outputPath = dir.file("printed");
            run.fileSize = 10000;
        },
        [&](const RunCase&, const Outcome&) {
            EXPECT_EQ(slurp(out), "old contents");
            EXPECT_EQ(slurp(linked), "old contents");
            EXPECT_EQ(slurp(dir.file("other link")), "old contents");
        });
}

// Under a file-size limit, which would hold a file that takes the components' lines as well, their
// lines and the vault tool's still reach a standard error that no such limit holds (a pipe): as
// they write them, rather than lost in a file that cannot grow.
TEST_F(FrontEndFailureTest, AFileSizeLimitLosesNoLibraryLines) {
    const std::string key = dir.file("private.pem");
    spit(key, testKeyPair(1024).privateKey);
    spit(dir.file("data"), "data");
    const struct {
        std::vector<std::string> args;
        std::string out;
    } cases[] = {
        {{"rsa", "public-encrypt", key, dir.file("data")},
         "Failed to create RSA With Error: error:0480006C:PEM routines::no start line\nadminkit: " +
             key +
             " holds a private key, and public-encrypt needs the public key: `openssl pkey -in "
             "PRIVATE.pem -pubout -out PUBLIC.pem` derives it\nexit 1\n"},
#ifdef ADMINKIT_TEST_STANDIN_VAULT
        // As cron runs a job: no HOME, no COFREX_STORE.
        {{"vault", "set", "web", "token", "s3cret"},
         "cofrexadmin: no store configured: COFREX_STORE names the store, or else HOME the "
         "directory that holds the default one, and neither is set\nadminkit: cannot set "
         "property 'token' of application 'web': the vault's administration tool failed with "
         "exit status 1 (its reason is on the line above)\nexit 1\n"},
#endif
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(commandLineOf(row.args));
        Invocation run;
        // The limit holds the front end alone; what it writes goes through a pipe to cat.
        run.args = {"/bin/sh", "-c",
                    "{ ulimit -f 0 && env -u HOME -u COFREX_STORE \"$@\"; echo \"exit $?\"; } "
                    "2>&1 | cat",
                    "sh", ADMINKIT_CLI};
        run.args.insert(run.args.end(), row.args.begin(), row.args.end());
        const Outcome outcome = runProgram(dir, run);
        EXPECT_EQ(outcome.status, 0) << outcome.err;
        EXPECT_EQ(outcome.out, row.out);
        EXPECT_EQ(outcome.err, "");
    }
}

// A sanitizer's report of a fault during a call of the components, whose lines are being taken,
// is not lost with them: it comes out among them, as the front end's lines, before the process
// ends. A SIGSEGV sent while file read waits in readFile for its input stands in for the fault.
TEST_F(FrontEndFailureTest, ASanitizerReportDuringALibraryCallIsShown) {
    if (!kAddressSanitizer) {
        GTEST_SKIP() << "needs the sanitizers' build (the asan preset), which reports the fault";
    }
    // Standard input stays open, with nothing in it, until the fault has been sent.
    int held[2];
    ASSERT_EQ(pipe2(held, O_CLOEXEC), 0);
    bool taken = false;
    Invocation run;
    run.args = {"file", "read", "-"};
    run.timeLimit = 30;
    run.feed = [&held](int) {
        char byte;
        (void)!read(held[0], &byte, 1);
    };
    run.whileRunning = [&](pid_t pid) {
        // Its standard error is the file that takes the library's lines once it is in readFile.
        const std::string errors = "/proc/" + std::to_string(pid) + "/fd/2";
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!taken && std::chrono::steady_clock::now() < deadline) {
            char target[256] = {};
            taken = readlink(errors.c_str(), target, sizeof target - 1) > 0 &&
                    std::string(target).rfind("/memfd:adminkit-library-lines", 0) == 0;
            if (!taken) {
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        }
        kill(pid, SIGSEGV);
        close(held[1]);
    };
    const Outcome outcome = runAdminkit(dir, run);
    close(held[0]);
    ASSERT_TRUE(taken) << "file read never took the library's lines";
    EXPECT_NE(outcome.status, 0);
    EXPECT_NE(outcome.err.find("AddressSanitizer: SEGV"), std::string::npos) << outcome.err;
    std::istringstream lines(outcome.err);
    for (std::string line; std::getline(lines, line);) {
        EXPECT_EQ(line.rfind("adminkit: ", 0), 0u) << line;
    }
}

// An -o file is replaced as writeFile replaces a file: its extended attributes stay with it.
TEST_F(FrontEndFailureTest, OutputFilesKeepTheirExtendedAttributes) {
    spit(dir.file("data"), "data");
    spit(dir.file("out"), "old contents");
    if (setxattr(dir.file("out").c_str(), "user.x", "kept", 4, 0) != 0) {
        GTEST_SKIP() << "the temporary directory keeps no user attributes: "
                     << std::strerror(errno);
    }
    const ino_t inode = statOf(dir.file("out")).st_ino;

    const Outcome outcome =
        runAdminkit(dir, {"base64", "encode", dir.file("data"), "-o", dir.file("out")});

    EXPECT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_EQ(slurp(dir.file("out")), "ZGF0YQ==\n");
    EXPECT_NE(statOf(dir.file("out")).st_ino, inode) << "written in place";
    EXPECT_EQ(attribute(dir.file("out"), "user.x"), "kept");
}

// A file system without room or inodes for the result leaves the old -o file whole, and nothing
// beside it.
TEST_F(FrontEndFailureTest, AFullFileSystemLeavesTheOldOutputFile) {
    spit(dir.file("data"), std::string(300 << 10, 'x'));
    const std::string oldText(100 << 10, 'o');
    for (const auto resource : {ScratchMount::kInodes, ScratchMount::kBlocks}) {
        SCOPED_TRACE(resource == ScratchMount::kInodes ? "no inodes left" : "no blocks left");
        TempDir scratchDir;
        ScratchMount scratch(scratchDir.file("mnt"), resource == ScratchMount::kInodes
                                                         ? "size=4m,nr_inodes=64"
                                                         : "size=512k,nr_inodes=64");
        SKIP_UNLESS_MOUNTED(scratch);
        const std::string out = scratch.file("out");
        spit(out, oldText);
        scratch.useUp(resource);
        const std::vector<std::string> before = listing(scratch.file(""));

        const Outcome outcome = runAdminkit(dir, {"base64", "encode", dir.file("data"), "-o", out});

        EXPECT_EQ(outcome.status, 1);
        EXPECT_EQ(outcome.err, "adminkit: write error: " + out + ": No space left on device\n");
        EXPECT_TRUE(slurp(out) == oldText) << "the old contents were lost";
        EXPECT_EQ(listing(scratch.file("")), before);
    }
}

// A file with a second link is written in place: on a full file system it keeps its old
// contents, and the command names the reason the write failed.
TEST_F(FrontEndFailureTest, AFullFileSystemLeavesAHardLinkedOutputFileWhole) {
    spit(dir.file("data"), std::string(300 << 10, 'x'));
    const std::string oldText(300 << 10, 'o');
    TempDir scratchDir;
    ScratchMount scratch(scratchDir.file("mnt"), "size=1m,nr_inodes=64");
    SKIP_UNLESS_MOUNTED(scratch);
    const std::string out = scratch.file("out");
    spit(out, oldText);
    ASSERT_EQ(link(out.c_str(), scratch.file("link").c_str()), 0);
    scratch.useUp(ScratchMount::kBlocks);
    const std::vector<RunCase> cases = {
        adminkit({"base64", "encode", dir.file("data"), "-o", out})
            .exits(1)
            .anyOutput()
            .says("adminkit: write error: " + out + ": No space left on device\n"),
        adminkit({"file", "write", out})
            .input(std::string(400 << 10, 't'))
            .exits(1)
            .anyOutput()
            .says("adminkit: cannot write " + out + ": No space left on device\n"),
    };
    expectRuns(dir, cases, {}, [&](const RunCase&, const Outcome&) {
        EXPECT_TRUE(slurp(out) == oldText) << "the old contents were lost";
        EXPECT_TRUE(slurp(scratch.file("link")) == oldText);
    });
}

// An output file written in place (bind-mounted, or with another link) keeps its old contents
// when the input is cut short while it is read, and never gets a result made from an input cut
// short after it was read: the result is whole before the first byte of the file changes.
TEST_F(FrontEndFailureTest, AnInputCutShortNeverReachesAnOutputWrittenInPlace) {
    const std::string input = dir.file("data");
    constexpr off_t kSize = off_t{24} << 20;
    const std::string encoded = std::string(kSize / 3 * 4, 'A') + "\n";
    const std::string oldText(1 << 20, 'o');
    TempDir scratchDir;
    ScratchMount scratch(scratchDir.file("mnt"), "size=128m");
    SKIP_UNLESS_MOUNTED(scratch);
    for (const bool bindMounted : {true, false}) {
        const std::string out = bindMounted ? dir.file("out") : scratch.file("out");
        for (const std::string& trigger : {input, out}) {
            SCOPED_TRACE(std::string(bindMounted ? "bind-mounted" : "hard-linked") +
                         (trigger == input ? ", cut short as it is first read"
                                           : ", cut short as the output changes"));
            makeSparse(input, kSize);
            const std::string real = scratch.file("real");
            spit(real, oldText);
            if (bindMounted) {
                spit(out, "");
                ASSERT_EQ(mount(real.c_str(), out.c_str(), nullptr, MS_BIND, nullptr), 0)
                    << std::strerror(errno);
            } else {
                ASSERT_EQ(link(real.c_str(), out.c_str()), 0);
            }
            const int watch = inotify_init1(IN_CLOEXEC);
            ASSERT_GE(watch, 0);
            ASSERT_GE(
                inotify_add_watch(watch, trigger.c_str(), trigger == input ? IN_ACCESS : IN_MODIFY),
                0);
            Invocation run;
            run.args = {"base64", "encode", input, "-o", out};
            const Outcome outcome = runAdminkitWhile(dir, run, [&] {
                struct pollfd ready = {watch, POLLIN, 0};
                EXPECT_EQ(poll(&ready, 1, 20000), 1) << "the file never changed";
                EXPECT_EQ(truncate(input.c_str(), 0), 0);
            });
            close(watch);

            // Cut short while it was read (as it nearly always is when the cut comes at the
            // first read), the run fails and leaves the old text; else it had the whole input.
            const std::string now = slurp(real);
            if (outcome.status == 0) {
                EXPECT_TRUE(now == encoded) << "neither old nor new: " << now.size() << " bytes";
            } else {
                EXPECT_EQ(outcome.err, "adminkit: cannot read " + input +
                                           ": it was cut short while it was read\n");
                EXPECT_TRUE(now == oldText) << "the old contents were lost: " << now.size();
            }
            if (trigger == out) {
                EXPECT_EQ(outcome.status, 0) << "the output changed before the input was read";
            }
            EXPECT_TRUE(slurp(out) == now);
            if (bindMounted) {
                EXPECT_EQ(umount2(out.c_str(), MNT_DETACH), 0);
            }
            ASSERT_EQ(unlink(out.c_str()), 0);
        }
    }
}

// The copy that an output written in place is written from goes to $TMPDIR, and past it when it
// is full: the result is still whole, and nothing is left in the full directory.
TEST_F(FrontEndFailureTest, AFullTemporaryDirectoryIsPassedOverForTheCopy) {
    const std::string input = dir.file("data");
    const std::string data(size_t{3} << 20, 'x');
    spit(input, data);
    const std::string encoded = runAdminkit(dir, {"base64", "encode", input}).out;
    ASSERT_FALSE(encoded.empty());
    TempDir scratchDir;
    ScratchMount output(scratchDir.file("out"), "size=32m");
    ScratchMount temporary(scratchDir.file("tmp"), "size=1m");
    SKIP_UNLESS_MOUNTED(output);
    SKIP_UNLESS_MOUNTED(temporary);
    temporary.useUp(ScratchMount::kBlocks);
    const std::string real = output.file("real");
    spit(real, "old text\n");
    ASSERT_EQ(link(real.c_str(), output.file("other").c_str()), 0);

    Invocation run;
    run.args = {"base64", "encode", input, "-o", real};
    run.environment = std::vector<std::string>{"TMPDIR=" + scratchDir.file("tmp")};
    const Outcome outcome = runAdminkit(dir, run);
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_TRUE(slurp(output.file("other")) == encoded);
    EXPECT_EQ(listing(scratchDir.file("tmp")), std::vector<std::string>{"filler"});
}

// A command whose output file is its input file, under another link or the same name, reads the
// input to its end before it writes: the result is whole through every link.
TEST_F(FrontEndFailureTest, AnInputFileCanBeItsOwnOutput) {
    const std::string data = std::string(size_t{9} << 20, 'x') + "and the end";
    const std::string big = dir.file("big");
    spit(big, data);
    ASSERT_EQ(link(big.c_str(), dir.file("other").c_str()), 0);
    const std::string encoded = runAdminkit(dir, {"base64", "encode", big}).out;
    ASSERT_FALSE(encoded.empty());

    Outcome run = runAdminkit(dir, {"base64", "encode", big, "-o", big});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(slurp(big) == encoded);
    EXPECT_TRUE(slurp(dir.file("other")) == encoded);

    run = runAdminkit(dir, {"base64", "decode", dir.file("other"), "-o", big});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(slurp(big) == data);
    EXPECT_TRUE(slurp(dir.file("other")) == data);

    // A single link, and the input file given as standard input.
    ASSERT_EQ(unlink(dir.file("other").c_str()), 0);
    run = runAdminkit(dir, {"base64", "encode", big, "-o", big});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(slurp(big) == encoded);
    spit(big, data);
    Invocation fromInput;
    fromInput.args = {"base64", "encode", "-o", big};
    fromInput.inputPath = big;
    run = runAdminkit(dir, fromInput);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(slurp(big) == encoded);
}

// What an unprivileged user may not read or write is named with the reason.
TEST_F(FrontEndFailureTest, PermissionDeniedIsNamed) {
    if (!canDropToNobody()) {
        GTEST_SKIP() << "needs root to run the front end as nobody";
    }
    // nobody may pass through the test's directory, but write and read nothing in it.
    chmod(dir.path().c_str(), 0755);
    spit(dir.file("secret"), "secret");
    chmod(dir.file("secret").c_str(), 0600);
    spit(dir.file("owned"), "owned by root");
    chmod(dir.file("owned").c_str(), 0644);
    const std::vector<RunCase> cases = {
        adminkit({"base64", "encode", dir.file("secret")})
            .exits(1)
            .anyOutput()
            .says("adminkit: cannot read " + dir.file("secret") + ": Permission denied\n"),
        adminkit({"file", "read", dir.file("secret")})
            .exits(1)
            .anyOutput()
            .says("adminkit: cannot read " + dir.file("secret") + ": Permission denied\n"),
        adminkit({"file", "write", dir.file("owned"), "text"})
            .exits(1)
            .anyOutput()
            .says("adminkit: cannot write " + dir.file("owned") + ": Permission denied\n"),
        adminkit({"file", "write", dir.file("new"), "text"})
            .exits(1)
            .anyOutput()
            .says("adminkit: cannot write " + dir.file("new") + ": Permission denied\n"),
        adminkit({"file", "write", dir.file("level/new"), "text"})
            .exits(1)
            .anyOutput()
            .says("adminkit: cannot write " + dir.file("level/new") + ": Permission denied\n"),
        adminkit({"base64", "encode", "-o", dir.file("new")})
            .exits(1)
            .anyOutput()
            .says("adminkit: write error: " + dir.file("new") + ": Permission denied\n"),
    };
    expectRuns(dir, cases, [](const RunCase&, Invocation& run) { run.unprivileged = true; });
    EXPECT_EQ(slurp(dir.file("owned")), "owned by root");
}

// A system logger of the test's own: a socket listening at /dev/log, which in a mount namespace of
// the calling process's own is a tmpfs holding only it, the null device and the links to the
// descriptors. Make it in a child
// process (runInChild), so that the rest of the tests keep the machine's /dev.
class LogListener {
  public:
    explicit LogListener(const TempDir& dir) {
        const std::string socketPath = dir.file("log");
        const std::string null = dir.file("null");
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        socketPath.copy(address.sun_path, sizeof address.sun_path - 1);
        socket_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        spit(null, "");
        if (socket_ < 0 ||
            bind(socket_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
            error_ = std::string("cannot listen at ") + socketPath + ": " + std::strerror(errno);
            return;
        }
        const auto bindOnto = [](const std::string& from, const char* to) {
            const int fd = open(to, O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
            if (fd >= 0) {
                close(fd);
            }
            return fd >= 0 && mount(from.c_str(), to, nullptr, MS_BIND, nullptr) == 0;
        };
        // The null device is carried over before the tmpfs hides it.
        if (enterOwnMountNamespace() != 0 ||
            mount("/dev/null", null.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
            mount("tmpfs", "/dev", "tmpfs", MS_NOSUID, "size=64k,mode=755") != 0 ||
            !bindOnto(null, "/dev/null") || !bindOnto(socketPath, "/dev/log") ||
            symlink("/proc/self/fd", "/dev/fd") != 0 ||
            symlink("/proc/self/fd/1", "/dev/stdout") != 0) {
            error_ = std::string("cannot make /dev/log in a mount namespace of the test's own: ") +
                     std::strerror(errno);
            return;
        }
        listening_ = true;
    }
    ~LogListener() {
        if (socket_ >= 0) {
            close(socket_);
        }
    }
    LogListener(const LogListener&) = delete;
    LogListener& operator=(const LogListener&) = delete;

    bool listening() const { return listening_; }
    const std::string& error() const { return error_; }

    // The messages that arrived since the last call.
    std::vector<std::string> received() const {
        std::vector<std::string> messages;
        char message[8192];
        ssize_t got = 0;
        while ((got = recv(socket_, message, sizeof message, 0)) >= 0) {
            messages.emplace_back(message, static_cast<size_t>(got));
        }
        return messages;
    }

  private:
    int socket_ = -1;
    bool listening_ = false;
    std::string error_;
};

// Run with standard input, output or error closed while a system logger listens, the front end
// neither sends its results or errors to the logger nor reads its input from it: a closed output
// is a write error, a closed input cannot be read, and a closed error output says nothing.
TEST_F(FrontEndFailureTest, ClosedStandardDescriptorsStayClosed) {
    const std::string secret = "s3cret-of-the-test";
    spit(dir.file("secret"), secret);
    const std::string target = dir.file("target");
    spit(target, "old contents");
    const std::string missing = dir.file("missing");
    const std::string badOutput = "adminkit: write error: Bad file descriptor\n";
    const std::string badInput = "adminkit: cannot read standard input: Bad file descriptor\n";
    const struct {
        int closed;
        std::vector<std::string> args;
        std::string err;
    } cases[] = {
        {1, {"file", "read", dir.file("secret")}, badOutput},
        {1, {"base64", "decode", "-"}, badOutput},
        {1, {"json", "int", "12345"}, badOutput},
        {1,
         {"base64", "encode", dir.file("secret"), "-o", "/dev/stdout"},
         "adminkit: write error: /dev/stdout: Bad file descriptor\n"},
        {0, {"base64", "encode"}, badInput},
        {0, {"file", "write", target}, badInput},
        {2, {"file", "read", missing}, ""},
#ifdef ADMINKIT_TEST_STANDIN_VAULT
        {1, {"vault", "get", "web", "token"}, badOutput},
        {0, {"vault", "set", "web", "token", "--value-file", "-"}, badInput},
#endif
    };
#ifdef ADMINKIT_TEST_STANDIN_VAULT
    ASSERT_EQ(runAdminkit(dir, {"vault", "set", "web", "token", secret}).status, 0);
#endif
    // What standard input would hold: the base64 of the secret.
    spit(dir.file("encoded"), runAdminkit(dir, {"base64", "encode", dir.file("secret")}).out);

    EXPECT_TRUE(runInChild(
        [&] {
            const LogListener log(dir);
            if (!log.listening()) {
                spit(dir.file("not-tried"), log.error());
                return;
            }
            // The logger hears the front end: the reason why a text is no integer is logged.
            const Outcome logged = runAdminkit(dir, {"json", "int", "none"});
            EXPECT_EQ(logged.out, "-1\n");
            const std::vector<std::string> heard = log.received();
            ASSERT_EQ(heard.size(), 1u);
            EXPECT_NE(heard[0].find("adminkit["), std::string::npos) << heard[0];
            EXPECT_NE(heard[0].find("Not Validate Int Argument String: none"), std::string::npos)
                << heard[0];

            for (const auto& row : cases) {
                const std::string name =
                    std::to_string(row.closed) + " closed: " + row.args[0] + " " + row.args[1];
                Invocation run;
                run.args = row.args;
                run.inputPath = dir.file("encoded");
                run.closed = {row.closed};
                // Far more than the run needs, unless it waits for input from the logger.
                run.timeLimit = 5;
                const Outcome outcome = runAdminkit(dir, run);
                EXPECT_EQ(outcome.status, 1) << name;
                EXPECT_EQ(outcome.err, row.err) << name;
                EXPECT_EQ(log.received(), std::vector<std::string>()) << name;
            }
        },
        90));
    if (access(dir.file("not-tried").c_str(), F_OK) == 0) {
        GTEST_SKIP() << slurp(dir.file("not-tried"));
    }
    EXPECT_EQ(slurp(target), "old contents");
#ifdef ADMINKIT_TEST_STANDIN_VAULT
    EXPECT_EQ(runAdminkit(dir, {"vault", "get", "web", "token"}).out, secret + "\n");
#endif
}

}  // namespace
