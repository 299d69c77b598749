// What the adminkit front end keeps to itself: nothing reaches the console, and the info messages
// (each JSON object examined, vault documents among them) stay out of the log by default.

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "FrontEndRunner.h"
#include "TestSupport.h"

namespace {

using FrontEndSecretsTest = TempDirTest;

#ifdef ADMINKIT_TEST_STANDIN_VAULT
// {"apiKey":"s3cr3t-token","value":3}
constexpr const char* kDocument = "eyJhcGlLZXkiOiJzM2NyM3QtdG9rZW4iLCJ2YWx1ZSI6M30=";

// Where no logger listens, nothing goes to the console instead: no vault document shows there,
// and a console that takes nothing (a FIFO that no one reads) holds no run up.
TEST_F(FrontEndSecretsTest, NothingReachesTheConsole) {
    ASSERT_EQ(runAdminkit(dir, {"vault", "set", "web", "doc", kDocument}).status, 0);
    spit(dir.file("doc.json"), R"({"apiKey":"s3cr3t-token","value":3})");
    spit(dir.file("bad.json"), R"({"value":"x"})");
    const std::string console = dir.file("console");
    const std::string stuck = dir.file("stuck");
    ASSERT_EQ(mkfifo(stuck.c_str(), 0600), 0);
    const struct {
        std::vector<std::string> args;
        std::string console;
        int status;
        std::string out;
        std::string err;
    } cases[] = {
        {{"vault", "value", "web", "doc"}, console, 0, "3\n", ""},
        {{"json", "value", "value", dir.file("doc.json")}, console, 0, "3\n", ""},
        {{"json", "value", "value", dir.file("bad.json")},
         console,
         1,
         "0\n",
         "adminkit: Not Validate Int Argument String: x\nadminkit: " + dir.file("bad.json") +
             " holds no integer in member 'value': not an integer ('x')\n"},
        {{"vault", "value", "web", "doc"}, stuck, 0, "3\n", ""},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(commandLineOf(row.args) + (row.console == stuck ? ", console stuck" : ""));
        spit(console, "");
        Invocation run;
        run.args = row.args;
        run.console = row.console;
        // A run that waits on the console is ended here.
        run.timeLimit = 10;
        const Outcome outcome = runAdminkit(dir, run);
        if (outcome.status == kNoPrivateDev) {
            GTEST_SKIP() << "cannot make a /dev of the front end's own in a mount namespace of its "
                            "own: "
                         << outcome.err;
        }
        EXPECT_EQ(outcome.status, row.status);
        EXPECT_EQ(outcome.out, row.out);
        EXPECT_EQ(outcome.err, row.err);
        EXPECT_EQ(slurp(console), "");
    }
}
#endif

}  // namespace
