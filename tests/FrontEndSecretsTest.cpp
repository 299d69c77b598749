// What the adminkit front end keeps to itself: nothing reaches the console, the info messages
// (each JSON object examined, vault documents among them) stay out of the log by default, texts of
// vault documents stay off standard error, and secrets are never held by a process that another
// user may inspect or that runs with privileges its caller lacks.

#include <fcntl.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "FrontEndRunner.h"
#include "TestKeys.h"
#include "TestSupport.h"

namespace {

using FrontEndSecretsTest = TempDirTest;

// The text of a file of /proc, or the empty text with errno set when it cannot be read.
std::string procText(const std::string& path) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return {};
    }
    char buffer[512];
    const ssize_t got = read(fd, buffer, sizeof buffer);
    const int error = errno;
    close(fd);
    errno = error;
    return got > 0 ? std::string(buffer, static_cast<size_t>(got)) : std::string();
}

#ifdef ADMINKIT_TEST_STANDIN_VAULT
// {"apiKey":"s3cr3t-token","value":3}
constexpr const char* kDocument = "eyJhcGlLZXkiOiJzM2NyM3QtdG9rZW4iLCJ2YWx1ZSI6M30=";
// {"value":"hunter2-S3CRET"}
constexpr const char* kSecretMember = "eyJ2YWx1ZSI6Imh1bnRlcjItUzNDUkVUIn0=";

// Where no logger listens, nothing goes to the console instead: no vault document shows there,
// and a console that takes nothing (a FIFO that no one reads) holds no run up.
TEST_F(FrontEndSecretsTest, NothingReachesTheConsole) {
    ASSERT_EQ(runAdminkit(dir, {"vault", "set", "web", "doc", kDocument}).status, 0);
    ASSERT_EQ(runAdminkit(dir, {"vault", "set", "web", "secret", kSecretMember}).status, 0);
    spit(dir.file("doc.json"), R"({"apiKey":"s3cr3t-token","value":3})");
    const std::string console = dir.file("console");
    const std::string stuck = dir.file("stuck");
    ASSERT_EQ(mkfifo(stuck.c_str(), 0600), 0);
    const std::string secretLine =
        "adminkit: Not Validate Int Argument String: (14 bytes withheld)\n"
        "adminkit: property 'secret' of application 'web', decoded from base64, holds no integer "
        "in member 'value': not an integer (14 bytes withheld)\n";
    const struct {
        // The file or FIFO that the run finds as /dev/console.
        std::string console;
        RunCase command;
    } cases[] = {
        {console, adminkit({"vault", "value", "web", "doc"}).exits(0).prints("3\n")},
        {console, adminkit({"--log-stderr", "vault", "value", "web", "doc"})
                      .exits(0)
                      .prints("3\n")
                      .says("adminkit: Request JSON: (36 bytes withheld)\n")},
        {console,
         adminkit({"vault", "value", "web", "secret"}).exits(1).prints("0\n").says(secretLine)},
        {console,
         adminkit({"json", "value", "value", dir.file("doc.json")}).exits(0).prints("3\n")},
        {stuck, adminkit({"vault", "value", "web", "doc"}).exits(0).prints("3\n")},
        {stuck,
         adminkit({"vault", "value", "web", "secret"}).exits(1).prints("0\n").says(secretLine)},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(commandLineOf(row.command.args) +
                     (row.console == stuck ? ", console stuck" : ""));
        spit(console, "");
        Invocation run;
        run.args = row.command.args;
        run.input = row.command.input;
        run.console = row.console;
        // A run that waits on the console is ended here.
        run.timeLimit = 10;
        const Outcome outcome = runAdminkit(dir, run);
        if (outcome.status == kNoPrivateDev) {
            GTEST_SKIP() << "cannot make a /dev of the front end's own in a mount namespace of its "
                            "own: "
                         << outcome.err;
        }
        expectOutcome(outcome, row.command);
        EXPECT_EQ(slurp(console), "");
    }
}

// For the vault commands, what the JSON lookup's messages and the front end's own lines would
// quote from the document is shown as its size alone; a document of the operator's own file is
// quoted as it is.
TEST_F(FrontEndSecretsTest, VaultDocumentTextsAreWithheld) {
    const struct {
        const char* name;
        const char* encoded;
        const char* json;
    } documents[] = {
        {"secret", kSecretMember, R"({"value":"hunter2-S3CRET"})"},
        {"large", "eyJ2YWx1ZSI6OTk5OTk5OTk5OTl9", R"({"value":99999999999})"},
        {"broken", "eyJ2YWx1ZSI6MWU5OTk5OX0=", R"({"value":1e99999})"},
    };
    for (const auto& document : documents) {
        ASSERT_EQ(runAdminkit(dir, {"vault", "set", "web", document.name, document.encoded}).status,
                  0);
        spit(dir.file(document.name), document.json);
    }
    const auto property = [](const std::string& name) {
        return "property '" + name + "' of application 'web', decoded from base64,";
    };
    expectRuns(
        dir,
        {
            adminkit({"vault", "value", "web", "secret"})
                .exits(1)
                .prints("0\n")
                .says(
                    "adminkit: Not Validate Int Argument String: (14 bytes withheld)\nadminkit: " +
                    property("secret") +
                    " holds no integer in member 'value': not an integer (14 bytes withheld)\n"),
            adminkit({"vault", "value", "web", "large"})
                .exits(1)
                .prints("0\n")
                .says("adminkit: Out of Range String: (11 bytes withheld)\nadminkit: " +
                      property("large") +
                      " holds no integer in member 'value': out of range (11 bytes withheld)\n"),
            adminkit({"vault", "value", "web", "broken"})
                .exits(1)
                .prints("0\n")
                .says("adminkit: Could not parse json string! Error: (49 bytes "
                      "withheld)\nadminkit: " +
                      property("broken") +
                      " is not JSON (the reader's reason is on the line above)\n"),
            adminkit({"json", "value", "value", dir.file("secret")})
                .exits(1)
                .prints("0\n")
                .says("adminkit: Not Validate Int Argument String: hunter2-S3CRET\nadminkit: " +
                      dir.file("secret") +
                      " holds no integer in member 'value': not an integer ('hunter2-S3CRET')\n"),
            adminkit({"json", "value", "value", dir.file("broken")})
                .exits(1)
                .prints("0\n")
                .says("adminkit: Could not parse json string! Error: * Line 1, Column 10 '1e99999' "
                      "is not "
                      "a number.\nadminkit: " +
                      dir.file("broken") +
                      " is not JSON (the reader's reason is on the line above)\n"),
        });
}
#endif

// Set-user-ID, set-group-ID or with file capabilities, the front end refuses to start: it would
// otherwise act on its caller's environment and paths with privileges that the caller lacks.
TEST_F(FrontEndSecretsTest, RefusesToRunWithPrivilegesItsCallerLacks) {
    if (!canDropToNobody()) {
        GTEST_SKIP() << "needs root, to give a copy of the front end privileges and run it as "
                        "another user";
    }
    struct statvfs fileSystem {};
    ASSERT_EQ(statvfs(dir.path().c_str(), &fileSystem), 0);
    if ((fileSystem.f_flag & ST_NOSUID) != 0) {
        GTEST_SKIP() << dir.path() << " is on a file system mounted nosuid, where no program "
                     << "gains privileges";
    }
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
    vfs_cap_data capabilities{};
    capabilities.magic_etc = VFS_CAP_REVISION_2 | VFS_CAP_FLAGS_EFFECTIVE;
    capabilities.data[0].permitted = 1u << CAP_DAC_OVERRIDE;
    const std::string refusal =
        "adminkit: refusing to run with privileges that the caller lacks (set-user-ID, "
        "set-group-ID or file capabilities): install adminkit without them and run it as the "
        "user whose privileges it needs\n";
    const struct {
        const char* name;
        mode_t mode;
        bool capable;
        int status;
        std::string err;
    } cases[] = {
        {"set-user-ID", 04755, false, 1, refusal},
        {"set-group-ID", 02755, false, 1, refusal},
        {"with file capabilities", 0755, true, 1, refusal},
        {"without privileges", 0755, false, 0, ""},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        const std::string copy = dir.file(std::string("adminkit ") + row.name);
        std::filesystem::copy_file(ADMINKIT_CLI, copy);
        ASSERT_EQ(chmod(copy.c_str(), row.mode), 0);
        if (row.capable) {
            ASSERT_EQ(setxattr(copy.c_str(), "security.capability", &capabilities,
                               sizeof capabilities, 0),
                      0)
                << std::strerror(errno);
        }
        Invocation run;
        run.args = {copy, "text", "upper", "abc"};
        run.unprivileged = true;
        const Outcome outcome = runProgram(dir, run);
        EXPECT_EQ(outcome.status, row.status);
        EXPECT_EQ(outcome.out, row.status == 0 ? "ABC\n" : "");
        EXPECT_EQ(outcome.err, row.err);
    }
}

// The commands that hold a decrypted or decoded secret or a private key make themselves
// non-dumpable before they read one: while such a command waits for its input, the files of its
// /proc entry (its descriptors among them) are root's, out of reach of other processes of its
// user, where another command's stay its user's. A public-key command reads a private key given
// in place of the public one before it can refuse it, and public-encrypt's data is the secret
// that it is to encrypt.
TEST_F(FrontEndSecretsTest, SecretCommandsCannotBeInspected) {
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
    const KeyPair& keys = testKeyPair(1024);
    const std::string key = dir.file("private.pem");
    spit(key, keys.privateKey);
    ASSERT_EQ(chmod(key.c_str(), 0644), 0);
    const std::string publicKey = dir.file("public.pem");
    spit(publicKey, keys.publicKey);
    ASSERT_EQ(chmod(publicKey.c_str(), 0644), 0);
    const uid_t user = canDropToNobody() ? kUnprivilegedId : getuid();
    const struct {
        std::vector<std::string> args;
        uid_t owner;
    } cases[] = {
        {{"base64", "decode", "-"}, 0},
        {{"base64", "decode", "--lenient", "-"}, 0},
        {{"rsa", "private-decrypt", key, "-"}, 0},
        {{"rsa", "private-encrypt", key, "-"}, 0},
        {{"rsa", "public-encrypt", publicKey, "-"}, 0},
        {{"rsa", "public-encrypt", "-", publicKey}, 0},
        {{"rsa", "public-decrypt", "-", publicKey}, 0},
        {{"vault", "set", "web", "token", "--value-file", "-"}, 0},
        {{"base64", "encode", "-"}, user},
        {{"json", "value", "n", "-"}, user},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(commandLineOf(row.args));
        std::promise<void> looked;
        std::future<void> lookedAt = looked.get_future();
        Invocation run;
        run.args = row.args;
        run.unprivileged = true;
        // The input comes once the process has been looked at, waiting for it.
        run.feed = [&lookedAt](int fd) {
            (void)lookedAt.wait_for(std::chrono::seconds(15));
            (void)!write(fd, "TWFu\n", 5);
        };
        run.whileRunning = [&](pid_t pid) {
            const std::string proc = "/proc/" + std::to_string(pid);
            // Until it reads standard input (read, descriptor 0) or, to a user who is not root,
            // its system call can no longer be seen.
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            bool waiting = false;
            while (!waiting && std::chrono::steady_clock::now() < deadline) {
                errno = 0;
                const std::string call = procText(proc + "/syscall");
                waiting = call.rfind("0 0x0 ", 0) == 0 || (call.empty() && errno == EACCES);
                if (!waiting) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
                }
            }
            struct stat info {};
            EXPECT_TRUE(waiting) << "it never waited for its input";
            EXPECT_EQ(stat((proc + "/fd").c_str(), &info), 0);
            EXPECT_EQ(info.st_uid, row.owner);
            looked.set_value();
        };
        (void)runAdminkit(dir, run);
    }
}

}  // namespace
