// How the adminkit front end words what it is given: bad usage in its own voice with the usage of
// the command, suggestions for unknown words, arguments quoted as coreutils quotes names, and its
// version.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "FrontEndRunner.h"
#include "TestSupport.h"

namespace {

// A command line that is bad usage: the message that names what is wrong, and the command
// whose usage follows it ("" for the front end itself).
struct UsageCase {
    std::vector<std::string> args;
    std::string command;
    std::string message;
};

class FrontEndUsageTest : public TempDirTest {
  protected:
    // Expects each command line to be refused as bad usage with its message and usage.
    template <size_t N>
    void expectRefused(const UsageCase (&cases)[N]) {
        std::vector<RunCase> runs;
        for (const UsageCase& row : cases) {
            runs.push_back(adminkit(row.args).exits(2).says(usageError(row.message, row.command)));
        }
        expectRuns(dir, runs);
    }

    // The usage line that `adminkit COMMAND --help` starts with.
    std::string usageLineOf(const std::string& command) {
        std::vector<std::string> args;
        for (size_t start = 0; start < command.size();) {
            const size_t space = std::min(command.find(' ', start), command.size());
            args.push_back(command.substr(start, space - start));
            start = space + 1;
        }
        args.push_back("--help");
        const std::string help = runAdminkit(dir, args).out;
        const size_t start = help.find("Usage: ");
        EXPECT_NE(start, std::string::npos) << command;
        return help.substr(start, help.find('\n', start) - start);
    }

    // What bad usage of `command` writes: the message, the command's usage line, where its help is.
    std::string usageError(const std::string& message, const std::string& command) {
        const std::string help =
            command.empty() ? "adminkit --help" : "adminkit " + command + " --help";
        return "adminkit: " + message + "\n" + usageLineOf(command) + "\nTry '" + help +
               "' for more information.\n";
    }
};

TEST_F(FrontEndUsageTest, UsageErrorsEndWithTheCommandsUsageAndWhereItsHelpIs) {
    const Outcome run = runAdminkit(dir, {"date", "last-day"});
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err,
              "adminkit: 'date last-day' needs QUARTER\n"
              "Usage: adminkit date last-day [OPTIONS] QUARTER\n"
              "Try 'adminkit date last-day --help' for more information.\n");
}

// Every refusal names what is wrong in the front end's words, never in the parser's.
TEST_F(FrontEndUsageTest, BadUsageIsToldInTheToolsOwnWords) {
    const UsageCase cases[] = {
        {{}, "", "a group and a command are needed: date, file, text, json, base64, rsa, vault"},
        {{"date"}, "date", "'date' needs a command: quarter, valid, today, last-day, days"},
        {{"base64"}, "base64", "'base64' needs a command: encode, decode, size, multiline"},
        {{"json"}, "json", "'json' needs a command: value, member, int"},
        {{"date", "quarter"}, "date quarter", "'date quarter' needs DATE"},
        {{"date", "quarter", "20220315", "extra"}, "date quarter", "unexpected argument 'extra'"},
        {{"date", "last-day", "3", "--form"},
         "date last-day",
         "option '--form' needs a value: it takes digits, slash or named"},
        {{"date", "last-day", "3", "--form", "roman"},
         "date last-day",
         "invalid value 'roman' for '--form': it takes digits, slash or named"},
        {{"date", "last-day", "3", "--form=roman"},
         "date last-day",
         "invalid value 'roman' for '--form': it takes digits, slash or named"},
        {{"date", "last-day", "3", "--form", "digits", "--form", "named"},
         "date last-day",
         "option '--form' is given more than once"},
        {{"date", "days", "two", "2024"},
         "date days",
         "invalid value 'two' for MONTH: it takes a whole number from 1 to 12, in decimal "
         "digits"},
        {{"--log-stderr=x", "date", "today"}, "date today", "option '--log-stderr' takes no value"},
        {{"date", "today", "--log-stderr=x"}, "date today", "option '--log-stderr' takes no value"},
        // A flag's value would set it, "--quiet=no" even off.
        {{"--log-stderr=1", "date", "today"}, "date today", "option '--log-stderr' takes no value"},
        {{"date", "valid", "--quiet=no", "20220315"},
         "date valid",
         "option '--quiet' takes no value"},
        {{"base64", "decode", "--lenient=0"}, "base64 decode", "option '--lenient' takes no value"},
        // "--" ends the options; it is no option of its own.
        {{"date", "last-day", "--"}, "date last-day", "'date last-day' needs QUARTER"},
        {{"text", "upper", "--", "-a", "-b"}, "text upper", "unexpected argument '-b'"},
        {{"--", "date", "today"},
         "",
         "misplaced '--': it goes after the command, before the arguments it ends the options of"},
        {{"vault", "set", "web", "token"}, "vault set", "'vault set' needs VALUE or --value-file"},
        {{"vault", "set", "web", "token", "v", "--value-file", "f"},
         "vault set",
         "VALUE and '--value-file' cannot both be given"},
        {{"date", "--", "quarter", "20220315"},
         "date",
         "misplaced '--': it goes after the command, before the arguments it ends the options of"},
        // Help and the version wait for the words up to the command to be right.
        {{"bogus", "--help"}, "", "unknown command 'bogus'"},
        {{"date", "tdoay", "-V"},
         "date",
         "unknown command 'date tdoay'; did you mean 'date today'?"},
        {{"date", "valid", "--quiet=no", "--help"},
         "date valid",
         "option '--quiet' takes no value"},
    };
    expectRefused(cases);
}

// An option before the command it belongs to is named as such, not taken for a command word.
TEST_F(FrontEndUsageTest, MisplacedOptionsAreNamed) {
    const UsageCase cases[] = {
        {{"-o", "out", "base64", "encode", "m"},
         "base64 encode",
         "misplaced option '-o': put it after 'base64 encode'"},
        {{"base64", "-o", "out", "decode", "m"},
         "base64 decode",
         "misplaced option '-o': put it after 'base64 decode'"},
        {{"rsa", "--output=sig", "private-encrypt", "key.pem"},
         "rsa private-encrypt",
         "misplaced option '--output': put it after 'rsa private-encrypt'"},
        {{"--form", "named", "date", "last-day", "3"},
         "date last-day",
         "misplaced option '--form': put it after 'date last-day'"},
        {{"-o", "out", "base64", "encode", "--help"},
         "base64 encode",
         "misplaced option '-o': put it after 'base64 encode'"},
        {{"-o", "out"},
         "",
         "misplaced option '-o': it goes after a command that takes it, such as 'base64 encode'"},
        // Given to a command that does not take it, it is unknown there; the commands that take
        // it are named, those of the same group first, the first of many.
        {{"date", "--form", "named", "quarter", "20220315"},
         "date quarter",
         "unknown option '--form' for 'date quarter'; 'date last-day' takes it"},
        {{"date", "quarter", "--form", "digits", "20220315"},
         "date quarter",
         "unknown option '--form' for 'date quarter'; 'date last-day' takes it"},
        {{"text", "upper", "-q", "x"},
         "text upper",
         "unknown option '-q' for 'text upper'; 'date valid', 'file exists' and 'base64 "
         "multiline' take it"},
        {{"base64", "size", "-o", "out"},
         "base64 size",
         "unknown option '-o' for 'base64 size'; 'base64 encode' and 'base64 decode' take it"},
        {{"date", "quarter", "--output=out", "20220315"},
         "date quarter",
         "unknown option '--output' for 'date quarter'; 'base64 encode' and 7 other commands "
         "take it"},
        // Options of other tools suggest the command that does their job.
        {{"base64", "-d", "x"}, "base64", "unknown option '-d'; did you mean 'base64 decode'?"},
        {{"base64", "encode", "--decode"},
         "base64 encode",
         "unknown option '--decode'; did you mean 'base64 decode'?"},
        {{"rsa", "-sign", "key.pem"},
         "rsa",
         "unknown option '-sign'; did you mean 'rsa private-encrypt'?"},
        {{"--frobnicate", "date", "today"}, "", "unknown option '--frobnicate'"},
    };
    expectRefused(cases);
    EXPECT_EQ(listing(dir.path()), (std::vector<std::string>{"stderr", "stdin", "stdout"}))
        << "a misplaced -o made a file";
}

// Unknown words name themselves and the nearest commands or options: the same word in other
// tools' terms, the start of a name, or a near spelling (swapped neighbours included).
TEST_F(FrontEndUsageTest, UnknownWordsSuggestTheNearest) {
    const UsageCase cases[] = {
        {{"quater", "2022"}, "", "unknown command 'quater'; did you mean 'date quarter'?"},
        {{"quarter", "20220315"}, "", "unknown command 'quarter'; did you mean 'date quarter'?"},
        {{"json-value", "n"}, "", "unknown command 'json-value'; did you mean 'json value'?"},
        {{"bas64", "encode"}, "", "unknown command 'bas64'; did you mean 'base64'?"},
        {{"--log-stderr", "date", "quater"},
         "date",
         "unknown command 'date quater'; did you mean 'date quarter'?"},
        {{"date", "tdoay"}, "date", "unknown command 'date tdoay'; did you mean 'date today'?"},
        {{"rsa", "public-encrpyt", "k"},
         "rsa",
         "unknown command 'rsa public-encrpyt'; did you mean 'rsa public-encrypt'?"},
        {{"base64", "dec"},
         "base64",
         "unknown command 'base64 dec'; did you mean 'base64 decode'?"},
        {{"dec"}, "", "unknown command 'dec'; did you mean 'base64 decode'?"},
        {{"rsa", "pub"},
         "rsa",
         "unknown command 'rsa pub'; did you mean 'rsa public-encrypt' or 'rsa public-decrypt'?"},
        {{"rsa", "encrypt"},
         "rsa",
         "unknown command 'rsa encrypt'; did you mean 'rsa public-encrypt'?"},
        {{"rsa", "decrypt"},
         "rsa",
         "unknown command 'rsa decrypt'; did you mean 'rsa private-decrypt'?"},
        {{"rsa", "sign"}, "rsa", "unknown command 'rsa sign'; did you mean 'rsa private-encrypt'?"},
        {{"rsa", "verify"},
         "rsa",
         "unknown command 'rsa verify'; did you mean 'rsa public-decrypt'?"},
        {{"sign"}, "", "unknown command 'sign'; did you mean 'rsa private-encrypt'?"},
        {{"bogus"}, "", "unknown command 'bogus'"},
        // Other tools' words for help point to the help of where they were given.
        {{"help"}, "", "unknown command 'help'; did you mean 'adminkit --help'?"},
        {{"date", "help"},
         "date",
         "unknown command 'date help'; did you mean 'adminkit date --help'?"},
        {{"rsa", "?"}, "rsa", "unknown command 'rsa ?'; did you mean 'adminkit rsa --help'?"},
        {{"date", "quarter", "-?"},
         "date quarter",
         "unknown option '-?'; did you mean 'adminkit date quarter --help'?"},
        {{"vault", "list"}, "vault", "unknown command 'vault list'"},
        {{"date", "last-day", "3", "--fomr", "named"},
         "date last-day",
         "unknown option '--fomr'; did you mean '--form'?"},
        {{"json", "int", "1", "--log-stdeer"},
         "json int",
         "unknown option '--log-stdeer'; did you mean '--log-stderr'?"},
        {{"date", "quarter", "20220315", "--frobnicate"},
         "date quarter",
         "unknown option '--frobnicate'"},
        // One letter is too little to guess from.
        {{"date", "today", "-W"}, "date today", "unknown option '-W'"},
    };
    expectRefused(cases);
}

// Each number is taken at both ends of its range, as the library answers there.
TEST_F(FrontEndUsageTest, NumbersAreTakenAtBothEndsOfTheirRange) {
    expectRuns(dir,
               {
                   adminkit({"date", "days", "1", "2024"}).exits(0).prints("31\n"),
                   adminkit({"date", "days", "12", "2024"}).exits(0).prints("31\n"),
                   adminkit({"date", "days", "2", "-2147483648"}).exits(0).prints("29\n"),
                   adminkit({"date", "days", "2", "2147483647"}).exits(0).prints("28\n"),
                   adminkit({"date", "last-day", "-2147483648"}).exits(0).prints("N/A\nN/A\nN/A\n"),
                   adminkit({"date", "last-day", "2147483647"})
                       .exits(0)
                       .prints("5368729300930\n536872930/9/30\n30-SEP-536872930\n"),
                   adminkit({"base64", "encode", "--wrap", "0"})
                       .input("hello")
                       .exits(0)
                       .prints("aGVsbG8=\n"),
                   adminkit({"base64", "encode", "--wrap", "2147483647"})
                       .input("hello")
                       .exits(0)
                       .prints("aGVsbG8=\n"),
               });
}

TEST_F(FrontEndUsageTest, VersionNamesTheProgram) {
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"--version"}, {"-V"}, {"date", "quarter", "-V"}, {"--log-stderr", "--version"}}) {
        const Outcome run = runAdminkit(dir, args);
        EXPECT_EQ(run.status, 0) << args[0];
        EXPECT_EQ(run.out, std::string("adminkit ") + ADMINKIT_VERSION + "\n") << args[0];
        EXPECT_EQ(run.err, "") << args[0];
    }
    const Outcome help = runAdminkit(dir, {"--help"});
    EXPECT_NE(help.out.find("\n  -V,--version "), std::string::npos) << help.out;
}

// Names in messages read as coreutils shows them, whatever characters they hold: the same text
// as cat's for a file it cannot open, in the C locale, where the two must agree.
TEST_F(FrontEndUsageTest, PathsAreQuotedAsCoreutilsQuotesThem) {
    const std::string names[] = {
        "plain-name.txt", "a b",       "it's",      "it's $HOME", "a\rb",
        "\ttab",          "13\r",      "a:b",       "#hash",      "hash#",
        "~tilde",         "del\x7f",   "bad\xff",   "semi;colon", "back\\slash",
        "q\"uote",        "x\x1b[31m", "new\nline", "{",          "a{b}",
    };
    for (const std::string& name : names) {
        const std::string path = dir.file(name);
        Invocation cat;
        cat.args = {"/usr/bin/env", "LC_ALL=C", "/usr/bin/cat", "--", path};
        const Outcome reference = runProgram(dir, cat);
        ASSERT_EQ(reference.err.rfind("/usr/bin/cat: ", 0), 0u) << reference.err;
        const Outcome run = runAdminkit(dir, {"file", "read", path});
        EXPECT_EQ(run.status, 1) << name;
        EXPECT_EQ(run.err, "adminkit: cannot read " + reference.err.substr(14)) << name;
    }
}

// Invisible characters in arguments are shown escaped; visible UTF-8 is kept as it is.
TEST_F(FrontEndUsageTest, InvisibleCharactersInArgumentsAreEscaped) {
    const std::vector<RunCase> cases = {
        adminkit({"date", "quarter",
                  "\xef\xbb\xbf"
                  "20220315"})
            .exits(1)
            .anyOutput()
            .says("adminkit: not a date: ''$'\\357\\273\\277''20220315' (give it as 20220315 or "
                  "15-Mar-2022)\n"),
        adminkit({"date", "quarter", "13\r"})
            .exits(1)
            .anyOutput()
            .says("adminkit: not a date: '13'$'\\r' (give it as 20220315 or 15-Mar-2022)\n"),
        adminkit({"date", "quarter", "15-M\xc3\xa4r-2022"})
            .exits(1)
            .anyOutput()
            .says(
                "adminkit: not a date: 15-M\xc3\xa4r-2022 (give it as 20220315 or 15-Mar-2022)\n"),
        adminkit({"date", "quarter",
                  "2022\xe2\x80\x8b"
                  "0315"})
            .exits(1)
            .anyOutput()
            .says("adminkit: not a date: '2022'$'\\342\\200\\213''0315' (give it as 20220315 or "
                  "15-Mar-2022)\n"),
        adminkit({"date", "quarter",
                  "2022\xc2\xa0"
                  "0315"})
            .exits(1)
            .anyOutput()
            .says("adminkit: not a date: '2022'$'\\302\\240''0315' (give it as 20220315 or "
                  "15-Mar-2022)\n"),
        adminkit({"date", "quarter", "2022\xc3"})
            .exits(1)
            .anyOutput()
            .says("adminkit: not a date: '2022'$'\\303' (give it as 20220315 or 15-Mar-2022)\n"),
        adminkit({"date", "tod\r"})
            .exits(2)
            .anyOutput()
            .says("adminkit: unknown command 'date tod'$'\\r'\n"
                  "Usage: adminkit date [OPTIONS] COMMAND\n"
                  "Try 'adminkit date --help' for more information.\n"),
    };
    expectRuns(dir, cases);
}

}  // namespace
