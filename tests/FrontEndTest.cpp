// The adminkit front end as its users run it: the built program, its exit status, and what it
// writes to standard output and standard error.

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "TestSupport.h"

extern char** environ;

namespace {

struct Outcome {
    int status;
    std::string out;
    std::string err;
};

// Runs the front end with `args`, `input` on its standard input and, for the vault subcommands,
// a store of its own in `dir`.
Outcome runAdminkit(const TempDir& dir, const std::vector<std::string>& args,
                    const std::string& input = "") {
    spit(dir.file("stdin"), input);
    std::vector<std::string> words = {ADMINKIT_CLI};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& word : words) {
        argv.push_back(word.data());
    }
    argv.push_back(nullptr);

    std::vector<std::string> settings = {"COFREX_STORE=" + dir.file("store.db")};
    for (char** entry = environ; *entry != nullptr; ++entry) {
        if (std::string(*entry).rfind("COFREX_STORE=", 0) != 0) {
            settings.emplace_back(*entry);
        }
    }
    std::vector<char*> envp;
    for (std::string& setting : settings) {
        envp.push_back(setting.data());
    }
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, dir.file("stdin").c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, dir.file("stdout").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, dir.file("stderr").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t child = 0;
    const int spawned = posix_spawn(&child, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    int wait = 0;
    if (spawned != 0 || waitpid(child, &wait, 0) != child || !WIFEXITED(wait)) {
        ADD_FAILURE() << "adminkit did not run to its end";
        return {-1, "", ""};
    }
    return {WEXITSTATUS(wait), slurp(dir.file("stdout")), slurp(dir.file("stderr"))};
}

std::string lastLine(const std::string& text) {
    const std::string trimmed = text.substr(0, text.find_last_not_of('\n') + 1);
    return trimmed.substr(trimmed.rfind('\n') + 1);
}

class FrontEndTest : public TempDirTest {};

// Every subcommand that runs an operation tells in its help what its exit statuses mean.
TEST_F(FrontEndTest, EveryHelpEndsWithTheExitStatuses) {
    const std::string failure =
        "Exit status: 0 on success, 1 when the operation fails (the reason is on standard "
        "error), 2 on bad usage.";
    const std::string question = "Exit status: 0 for yes, 1 for no, 2 on bad usage.";
    const struct {
        std::vector<std::string> command;
        const std::string& status;
    } cases[] = {
        {{"quarter"}, failure},
        {{"valid"}, question},
        {{"today"}, failure},
        {{"last-day"}, failure},
        {{"days"}, failure},
        {{"upper"}, failure},
        {{"exists"}, question},
        {{"read"}, failure},
        {{"write"}, failure},
        {{"json-value"}, failure},
        {{"json-member"}, failure},
        {{"json-int"}, failure},
        {{"rsa", "public-encrypt"}, failure},
        {{"rsa", "private-decrypt"}, failure},
        {{"rsa", "private-encrypt"}, failure},
        {{"rsa", "public-decrypt"}, failure},
        {{"base64", "encode"}, failure},
        {{"base64", "decode"}, failure},
        {{"base64", "size"}, failure},
        {{"base64", "multiline"}, question},
        {{"cofrex-get"}, failure},
        {{"cofrex-set"}, failure},
        {{"cofrex-value"}, failure},
    };
    for (const auto& row : cases) {
        std::vector<std::string> args = row.command;
        args.push_back("--help");
        const Outcome run = runAdminkit(dir, args);
        EXPECT_EQ(run.status, 0) << args[0];
        EXPECT_EQ(lastLine(run.out), row.status) << args[0] << ' ' << args.back();
    }
    EXPECT_NE(runAdminkit(dir, {"--help"}).out.find("`adminkit SUBCOMMAND --help` names"),
              std::string::npos);
}

// The subcommands of the lookup helpers and the codec's text questions.
TEST_F(FrontEndTest, HelperSubcommandsPrintTheLibrarysAnswers) {
    const struct {
        std::vector<std::string> args;
        std::string input;
        int status;
        std::string out;
    } cases[] = {
        {{"json-member", "a"}, R"({"A": "12", "b": 3})", 0, "12\n"},
        {{"json-member", "B", "-"}, R"({"A": "12", "b": 3})", 0, "3\n"},
        {{"json-member", "c"}, R"({"A": "12"})", 0, "\n"},
        {{"json-int", " 42abc"}, "", 0, "42\n"},
        {{"json-int", "abc"}, "", 0, "-1\n"},
        {{"json-int", "99999999999"}, "", 0, "-1\n"},
        {{"base64", "size"}, "TWE=", 0, "2\n"},
        {{"base64", "size"}, "TWFu", 0, "3\n"},
        {{"base64", "multiline"}, "TWFu\n", 0, "yes\n"},
        {{"base64", "multiline"}, "TWFu", 1, "no\n"},
    };
    for (const auto& row : cases) {
        const Outcome run = runAdminkit(dir, row.args, row.input);
        EXPECT_EQ(run.status, row.status) << row.args[0] << ' ' << row.args[1];
        EXPECT_EQ(run.out, row.out) << row.args[0] << ' ' << row.args[1];
        EXPECT_EQ(run.err, "") << row.args[0] << ' ' << row.args[1];
    }
}

// Failures exit 1 with one line on standard error that says what to change.
TEST_F(FrontEndTest, FailuresSayWhatToDo) {
    const struct {
        std::vector<std::string> args;
        std::string input;
        std::string err;
    } cases[] = {
        {{"quarter", "2022-03-15"},
         "",
         "adminkit: not a date: 2022-03-15 (give it as 20220315 or 15-Mar-2022)\n"},
        {{"json-member", "a"},
         "[{\"a\": 1}]",
         "adminkit: standard input holds no JSON object: json-member looks in one object "
         "(json-value also takes an array of objects)\n"},
        {{"write", dir.file("two/levels/file"), "text"},
         "",
         "adminkit: could not write " + dir.file("two/levels/file") +
             ": its directory must exist, or be one missing level below one, and be writable\n"},
        {{"read", dir.file("missing")},
         "",
         "Failed to open file: No such file or directory\nadminkit: cannot read " +
             dir.file("missing") + ": give a readable file that is smaller than 2 GiB\n"},
        {{"cofrex-get", "web", "token"},
         "",
         "adminkit: cannot read property token of application web: the vault's reason is in the "
         "system log (--log-stderr copies it to standard error)\n"},
    };
    for (const auto& row : cases) {
        const Outcome run = runAdminkit(dir, row.args, row.input);
        EXPECT_EQ(run.status, 1) << row.args[0];
        EXPECT_EQ(run.out, "") << row.args[0];
        EXPECT_EQ(run.err, row.err) << row.args[0];
    }
}

TEST_F(FrontEndTest, NotJsonNamesTheReadersReason) {
    const Outcome run = runAdminkit(dir, {"json-member", "a"}, "nope");
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err,
              "adminkit: standard input is not JSON: * Line 1, Column 1\n"
              "  Syntax error: value, object or array expected.\n");
}

}  // namespace
