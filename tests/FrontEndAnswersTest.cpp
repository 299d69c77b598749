// What the adminkit front end answers in a script: numbers read as the decimal numbers they
// show, no failure that exits 0, the components' reasons on standard error, "-" for standard
// input, --quiet answers, and key files named by the form they hold.

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "FrontEndRunner.h"
#include "OpenSslHandles.h"
#include "TestKeys.h"
#include "TestSupport.h"

namespace {

using adminkit_internal::ReleasedBy;
using BigNumber = std::unique_ptr<BIGNUM, ReleasedBy<BN_free>>;

BigNumber number(BN_ULONG value) {
    BigNumber made(BN_new());
    EXPECT_TRUE(made && BN_set_word(made.get(), value) == 1);
    return made;
}

// The PEM text of the RSA key made of `numbers` (OpenSSL's parameter names, such as "n" and "e"),
// public or private as `selection` says; the empty text when OpenSSL cannot make it.
std::string rsaKeyPem(const std::vector<std::pair<const char*, const BIGNUM*>>& numbers,
                      int selection) {
    const std::unique_ptr<OSSL_PARAM_BLD, ReleasedBy<OSSL_PARAM_BLD_free>> builder(
        OSSL_PARAM_BLD_new());
    for (const auto& [name, value] : numbers) {
        if (!builder || OSSL_PARAM_BLD_push_BN(builder.get(), name, value) != 1) {
            return {};
        }
    }
    const std::unique_ptr<OSSL_PARAM, ReleasedBy<OSSL_PARAM_free>> params(
        OSSL_PARAM_BLD_to_param(builder.get()));
    const std::unique_ptr<EVP_PKEY_CTX, ReleasedBy<EVP_PKEY_CTX_free>> context(
        EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
    EVP_PKEY* made = nullptr;
    if (!params || !context || EVP_PKEY_fromdata_init(context.get()) != 1 ||
        EVP_PKEY_fromdata(context.get(), &made, selection, params.get()) != 1) {
        return {};
    }
    const adminkit_internal::EvpKeyPtr key(made);
    const adminkit_internal::BioPtr bio(BIO_new(BIO_s_mem()));
    const int written =
        !bio ? 0
        : selection == EVP_PKEY_PUBLIC_KEY
            ? PEM_write_bio_PUBKEY(bio.get(), key.get())
            : PEM_write_bio_PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr);
    char* text = nullptr;
    const long length = written == 1 ? BIO_get_mem_data(bio.get(), &text) : 0;
    return length > 0 ? std::string(text, static_cast<size_t>(length)) : std::string();
}

// The public key of `publicPem`'s modulus with the exponent `exponent` instead of its own.
std::string withExponent(const std::string& publicPem, BN_ULONG exponent) {
    const adminkit_internal::BioPtr bio(
        BIO_new_mem_buf(publicPem.data(), static_cast<int>(publicPem.size())));
    const adminkit_internal::EvpKeyPtr key(
        bio ? PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr) : nullptr);
    BIGNUM* modulus = nullptr;
    if (!key || EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_RSA_N, &modulus) != 1) {
        return {};
    }
    const BigNumber owned(modulus);
    const BigNumber e = number(exponent);
    return rsaKeyPem({{OSSL_PKEY_PARAM_RSA_N, modulus}, {OSSL_PKEY_PARAM_RSA_E, e.get()}},
                     EVP_PKEY_PUBLIC_KEY);
}

// A real RSA private key of 19630 bits, made at once: its primes are the Mersenne primes
// 2^9941 - 1 and 2^9689 - 1, where generating primes that large would take minutes.
std::string largePrivateKey() {
    const std::unique_ptr<BN_CTX, ReleasedBy<BN_CTX_free>> context(BN_CTX_new());
    BigNumber p(BN_new()), q(BN_new()), n(BN_new()), phi(BN_new()), p1(BN_new()), q1(BN_new()),
        d(BN_new()), dp(BN_new()), dq(BN_new()), qInverse(BN_new());
    const BigNumber e = number(65537);
    const bool made = context && BN_set_bit(p.get(), 9941) == 1 && BN_sub_word(p.get(), 1) == 1 &&
                      BN_set_bit(q.get(), 9689) == 1 && BN_sub_word(q.get(), 1) == 1 &&
                      BN_mul(n.get(), p.get(), q.get(), context.get()) == 1 &&
                      BN_copy(p1.get(), p.get()) && BN_sub_word(p1.get(), 1) == 1 &&
                      BN_copy(q1.get(), q.get()) && BN_sub_word(q1.get(), 1) == 1 &&
                      BN_mul(phi.get(), p1.get(), q1.get(), context.get()) == 1 &&
                      BN_mod_inverse(d.get(), e.get(), phi.get(), context.get()) != nullptr &&
                      BN_mod(dp.get(), d.get(), p1.get(), context.get()) == 1 &&
                      BN_mod(dq.get(), d.get(), q1.get(), context.get()) == 1 &&
                      BN_mod_inverse(qInverse.get(), q.get(), p.get(), context.get()) != nullptr;
    if (!made) {
        return {};
    }
    return rsaKeyPem({{OSSL_PKEY_PARAM_RSA_N, n.get()},
                      {OSSL_PKEY_PARAM_RSA_E, e.get()},
                      {OSSL_PKEY_PARAM_RSA_D, d.get()},
                      {OSSL_PKEY_PARAM_RSA_FACTOR1, p.get()},
                      {OSSL_PKEY_PARAM_RSA_FACTOR2, q.get()},
                      {OSSL_PKEY_PARAM_RSA_EXPONENT1, dp.get()},
                      {OSSL_PKEY_PARAM_RSA_EXPONENT2, dq.get()},
                      {OSSL_PKEY_PARAM_RSA_COEFFICIENT1, qInverse.get()}},
                     EVP_PKEY_KEYPAIR);
}

using FrontEndAnswersTest = TempDirTest;

// Numbers are decimal, with an optional sign and nothing else, and within what the command takes;
// anything else is bad usage, never another number.
TEST_F(FrontEndAnswersTest, NumbersAreDecimalAndInRange) {
    const std::string days =
        "Usage: adminkit date days [OPTIONS] MONTH YEAR\n"
        "Try 'adminkit date days --help' for more information.\n";
    const std::string lastDay =
        "Usage: adminkit date last-day [OPTIONS] QUARTER\n"
        "Try 'adminkit date last-day --help' for more information.\n";
    const std::string month = "MONTH: it takes a whole number from 1 to 12, in decimal digits\n";
    const std::string anyInt =
        ": it takes a whole number from -2147483648 to 2147483647, in decimal digits\n";
    expectRuns(
        dir,
        {
            adminkit({"date", "days", "09", "2024"}).exits(0).prints("30\n"),
            adminkit({"date", "days", "+2", "0144"}).exits(0).prints("29\n"),
            adminkit({"date", "last-day", "013", "--form", "digits"}).exits(0).prints("20220331\n"),
            // The command shows what the library makes of a quarter that names none.
            adminkit({"date", "last-day", "-3", "--form", "slash"}).exits(0).prints("N/A\n"),
            adminkit({"date", "days", "2024", "2"})
                .exits(2)
                .says("adminkit: invalid value '2024' for " + month + days),
            adminkit({"date", "days", "0", "2024"})
                .exits(2)
                .says("adminkit: invalid value '0' for " + month + days),
            adminkit({"date", "days", "", ""})
                .exits(2)
                .says("adminkit: invalid value '' for " + month + days),
            adminkit({"date", "days", "2", "0x7e8"})
                .exits(2)
                .says("adminkit: invalid value '0x7e8' for YEAR" + anyInt + days),
            adminkit({"date", "days", "2", "2e3"})
                .exits(2)
                .says("adminkit: invalid value '2e3' for YEAR" + anyInt + days),
            adminkit({"date", "last-day", ""})
                .exits(2)
                .says("adminkit: invalid value '' for QUARTER" + anyInt + lastDay),
            adminkit({"date", "last-day", "13\r"})
                .exits(2)
                .says("adminkit: invalid value '13'$'\\r' for QUARTER" + anyInt + lastDay),
            adminkit({"base64", "encode", "--wrap", "010"})
                .input("hello world\n")
                .exits(0)
                .prints("aGVsbG8gd2\n9ybGQK\n"),
            adminkit({"base64", "encode", "--wrap", "-1"})
                .exits(2)
                .says(
                    "adminkit: invalid value '-1' for '--wrap': it takes a whole number from 0 to "
                    "2147483647, "
                    "in decimal digits\nUsage: adminkit base64 encode [OPTIONS] [INPUT]\nTry "
                    "'adminkit "
                    "base64 encode --help' for more information.\n"),
            adminkit({"date", "last-day", "2147483648"})
                .exits(2)
                .says("adminkit: invalid value '2147483648' for QUARTER" + anyInt + lastDay),
        });
}

// The JSON commands print the library's answer and exit 1, saying why, whenever it was not read
// from the text: not JSON, no member, not an integer, out of range.
TEST_F(FrontEndAnswersTest, JsonAnswersThatWereNotReadFail) {
    const std::string notJson =
        "adminkit: Could not parse json string! Error: * Line 1, Column 1 Syntax error: value, "
        "object or array expected.\n"
        "adminkit: standard input is not JSON (the reader's reason is on the line above)\n";
    const std::string noValue = "adminkit: standard input holds no integer in member 'count': ";
    expectRuns(
        dir,
        {
            adminkit({"json", "value", "count"})
                .input("<html>502</html>")
                .exits(1)
                .prints("0\n")
                .says(notJson),
            adminkit({"json", "value", "count"})
                .exits(1)
                .prints("0\n")
                .says("adminkit: standard input is empty: the lookup needs a JSON document\n"),
            adminkit({"json", "value", "count"})
                .input(R"({"total": 3})")
                .exits(1)
                .prints("0\n")
                .says("adminkit: Not Validate Int Argument String: \n" + noValue + "no member\n"),
            adminkit({"json", "value", "count"})
                .input(R"({"count": "many"})")
                .exits(1)
                .prints("0\n")
                .says("adminkit: Not Validate Int Argument String: many\n" + noValue +
                      "not an integer ('many')\n"),
            adminkit({"json", "value", "count"})
                .input(R"({"count": 12345678901})")
                .exits(1)
                .prints("0\n")
                .says("adminkit: Out of Range String: 12345678901\n" + noValue +
                      "out of range ('12345678901')\n"),
            adminkit({"json", "value", "count"})
                .input(R"([{"x": 1}, 3, {"count": "z"}])")
                .exits(1)
                .prints("0\n")
                .says("adminkit: Not Validate Int Argument String: \n"
                      "adminkit: Invalid json format!!\n"
                      "adminkit: Not Validate Int Argument String: z\n" +
                      noValue +
                      "of its 3 elements, 1 no member, 1 not an integer, 1 not an object\n"),
            adminkit({"json", "value", "count"})
                .input("[]")
                .exits(1)
                .prints("0\n")
                .says("adminkit: standard input is an empty array, which holds no object to look "
                      "in\n"),
            adminkit({"json", "value", "count"})
                .input("7")
                .exits(1)
                .prints("0\n")
                .says("adminkit: Invalid json format!!\nadminkit: standard input holds no JSON "
                      "object: the "
                      "lookup takes one object or an array of them\n"),
            // One object that gives an integer is an answer, though others are passed over, and so
            // is one below 0, which the lookup never gives.
            adminkit({"json", "value", "count"})
                .input(R"([{"count": 4}, {"x": 1}])")
                .exits(0)
                .prints("4\n")
                .says("adminkit: Not Validate Int Argument String: \n"),
            adminkit({"json", "value", "count"}).input(R"({"count": -4})").exits(0).prints("0\n"),
            adminkit({"json", "member", "a"})
                .input(R"({"b": 1})")
                .exits(1)
                .prints("\n")
                .says("adminkit: standard input has no member 'a'\n"),
            adminkit({"json", "member", "a"})
                .input(R"({"a": [1]})")
                .exits(1)
                .prints("\n")
                .says("adminkit: member 'a' of standard input holds an array, which has no text: "
                      "json member reads plain values\n"),
            adminkit({"json", "member", "a"}).input(R"({"a": null})").exits(0).prints("\n"),
            adminkit({"json", "int", "abc"})
                .exits(1)
                .prints("-1\n")
                .says("adminkit: Not Validate Int Argument String: abc\n"
                      "adminkit: 'abc': not an integer at its start\n"),
            adminkit({"json", "int", "99999999999"})
                .exits(1)
                .prints("-1\n")
                .says("adminkit: Out of Range String: 99999999999\n"
                      "adminkit: '99999999999': out of range of an int\n"),
            adminkit({"json", "int", "-1"}).exits(0).prints("-1\n"),
        });
}

// Where the library reads a text otherwise than it stands, the answer and the status stay the
// library's, and a note says what was read, once for each kind.
TEST_F(FrontEndAnswersTest, ReadingsThatDifferFromTheTextAreNoted) {
    const std::string note = "adminkit: note: ";
    const std::string input = note + "standard input ";
    const std::string extra = input +
                              "goes on after its first JSON document, and the rest is "
                              "ignored\n";
    const std::string comment = input + "holds a comment, which is skipped\n";
    const std::string member = note + "member 'quota' of standard input holds ";
    expectRuns(
        dir,
        {
            adminkit({"json", "value", "quota"})
                .input(R"({"quota":5}{"quota":9})")
                .exits(0)
                .prints("5\n")
                .says(extra),
            adminkit({"json", "value", "quota"})
                .input(R"(/* c */ {"quota":5})")
                .exits(0)
                .prints("5\n")
                .says(comment),
            adminkit({"json", "value", "quota"})
                .input("{\"quota\":5} // c\n")
                .exits(0)
                .prints("5\n")
                .says(comment),
            adminkit({"json", "value", "quota"})
                .input(R"({"quota":5.9})")
                .exits(0)
                .prints("5\n")
                .says(member + "the real number 5.9, which is read as the integer 5\n"),
            adminkit({"json", "value", "quota"})
                .input(R"({"quota":"12abc"})")
                .exits(0)
                .prints("12\n")
                .says(member +
                      "'12abc', which is read as 12: what follows the digits is ignored\n"),
            adminkit({"json", "value", "quota"})
                .input(R"([{"quota":5.9},{"quota":6.5}] garbage)")
                .exits(0)
                .prints("6\n")
                .says(extra + member + "the real number 5.9, which is read as the integer 5\n"),
            adminkit({"json", "member", "quota"})
                .input(R"({"quota":1} garbage)")
                .exits(0)
                .prints("1\n")
                .says(extra),
            adminkit({"date", "valid", "202203150"})
                .exits(0)
                .prints("yes\n")
                .says(note +
                      "'202203150' is read as 2022-03-15: the characters after the date, '0', are "
                      "ignored\n"),
            adminkit({"date", "valid", "20230229"})
                .exits(0)
                .prints("yes\n")
                .says(note +
                      "'20230229' is read as 2023-02-29: the day is past the end of the month, and "
                      "is accepted\n"),
            adminkit({"date", "valid", "2022031"})
                .exits(0)
                .prints("yes\n")
                .says(note +
                      "'2022031' is read as 2022-03-01: its digits are not the eight of a date as "
                      "20220315\n"),
            adminkit({"date", "quarter", "15-mar-22"})
                .exits(0)
                .prints("0\n")
                .says(note +
                      "'15-mar-22' is read as 0022-03-15: a year of fewer than four digits is read "
                      "as that year\n"),
        });
    // -q silences them.
    expectRuns(dir, {adminkit({"date", "valid", "-q", "20220230x"}).exits(0)});
}

// The components' reasons reach standard error without --log-stderr, which adds the info
// messages; the documents a lookup examines stay off standard error by default.
TEST_F(FrontEndAnswersTest, ReasonsReachStandardErrorByDefault) {
    // The space after the colon matters: the message expected below has none, which shows that it
    // is the parsed document written out again and not the input text.
    const std::string document = R"({"n": 5})";
    // A lookup that succeeds must leave standard error empty, or a script that treats output there
    // as trouble would trip over a good answer.
    const Outcome quiet = runAdminkit(dir, {"json", "value", "n"}, document);
    EXPECT_EQ(quiet.status, 0);
    EXPECT_EQ(quiet.err, "");
    // The option belongs to adminkit itself, so it stands before the command. It adds the info
    // message and leaves the exit status as it was.
    const Outcome told = runAdminkit(dir, {"--log-stderr", "json", "value", "n"}, document);
    EXPECT_EQ(told.status, 0);
    EXPECT_EQ(told.err, "adminkit: Request JSON: {\"n\":5}\n");
    // The string holds a raw escape byte, 0x1b, which is 033 in octal; "[2J" after it would clear
    // a terminal. It comes back in two spellings: the library's line shows it as \033, and the
    // front end's quotes it in the shell's $'...' form.
    const Outcome reason = runAdminkit(dir, {"json", "value", "n"}, "{\"n\": \"\x1b[2J\"}");
    EXPECT_EQ(reason.err,
              "adminkit: Not Validate Int Argument String: \\033[2J\n"
              "adminkit: standard input holds no integer in member 'n': not an integer "
              "(''$'\\033''[2J')\n")
        << "control characters reach the terminal";
}

// The copy on standard error takes nothing from the system log: each message still reaches it
// whole, with its level, on the front end's facility. The info messages (each JSON object
// examined) are logged only with --log-stderr.
TEST_F(FrontEndAnswersTest, TheSystemLogKeepsEveryMessage) {
    const std::string path = dir.file("log");
    const int logSocket = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    ASSERT_GE(logSocket, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    ASSERT_LT(path.size(), sizeof address.sun_path);
    path.copy(address.sun_path, path.size());
    ASSERT_EQ(bind(logSocket, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    const auto received = [logSocket] {
        std::vector<std::string> messages;
        char datagram[4096];
        for (ssize_t size; (size = recv(logSocket, datagram, sizeof datagram, 0)) > 0;) {
            const std::string message(datagram, static_cast<size_t>(size));
            // "<PRIORITY>TIMESTAMP adminkit[PID]: TEXT": the priority and the text.
            const size_t text = message.find("]: ");
            messages.push_back(message.substr(0, message.find('>') + 1) + " " +
                               (text == std::string::npos ? message : message.substr(text + 3)));
        }
        return messages;
    };

    Invocation run;
    run.args = {"json", "value", "n"};
    run.input = R"([{"n": 5}, {"n": "x"}])";
    run.systemLog = path;
    Outcome outcome = runAdminkit(dir, run);
    if (outcome.status == kNoPrivateDev) {
        close(logSocket);
        GTEST_SKIP() << "cannot make a /dev of the front end's own in a mount namespace of its "
                        "own: "
                     << outcome.err;
    }
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_EQ(outcome.err, "adminkit: Not Validate Int Argument String: x\n");
    // local1 (17) times 8, plus the level: 3 for error.
    EXPECT_EQ(received(), (std::vector<std::string>{"<139> Not Validate Int Argument String: x"}));

    run.args.insert(run.args.begin(), "--log-stderr");
    outcome = runAdminkit(dir, run);
    EXPECT_EQ(outcome.status, 0);
    EXPECT_EQ(outcome.err,
              "adminkit: Request JSON: {\"n\":5}\nadminkit: Request JSON: {\"n\":\"x\"}\n"
              "adminkit: Not Validate Int Argument String: x\n");
    // 6 for info.
    EXPECT_EQ(received(), (std::vector<std::string>{"<142> Request JSON: {\"n\":5}\n",
                                                    "<142> Request JSON: {\"n\":\"x\"}\n",
                                                    "<139> Not Validate Int Argument String: x"}));
    close(logSocket);
}

#ifdef ADMINKIT_TEST_STANDIN_VAULT
// Every vault failure names its cause in the vault's own words, and none advises putting a value
// on a command line.
TEST_F(FrontEndAnswersTest, VaultFailuresNameTheirCause) {
    // As cron runs a job: no HOME, no COFREX_STORE.
    const std::vector<std::string> cron = {"PATH=/usr/bin:/bin", "LANG=C"};
    const std::string noStore =
        "no store configured: COFREX_STORE names the store, or else HOME the directory that "
        "holds the default one, and neither is set";
    const std::string setFailed =
        "adminkit: cannot set property 'token' of application 'web': the vault's administration "
        "tool failed with exit status 1 (its reason is on the line above)\n";
    const std::string readFailed =
        "adminkit: cannot read property 'token' of application 'web': the vault's reason is on "
        "the line above (and in the system log)\n";
    const std::vector<RunCase> underCron = {
        adminkit({"vault", "set", "web", "token", "s3cret"})
            .exits(1)
            .anyOutput()
            .says("adminkit: cofrexadmin: " + noStore + "\n" + setFailed),
        adminkit({"vault", "get", "web", "token"})
            .exits(1)
            .anyOutput()
            .says("adminkit: Cofrex Error Code: " + noStore + "(7)\n" + readFailed),
    };
    expectRuns(dir, underCron,
               [&cron](const RunCase&, Invocation& run) { run.environment = cron; });
    expectRuns(
        dir, {
                 adminkit({"vault", "get", "web", "token"})
                     .exits(1)
                     .anyOutput()
                     .says("adminkit: Cofrex Error Code: cannot open the store(8)\n" + readFailed),
                 adminkit({"vault", "get", "", "token"})
                     .exits(2)
                     .anyOutput()
                     .says("adminkit: invalid value '' for APP: it takes a name as the vault knows "
                           "it, never an empty one\nUsage: adminkit vault get [OPTIONS] APP "
                           "PROPERTY\nTry 'adminkit vault get --help' for more information.\n"),
             });

    // A store that cannot be opened: the tool names it and the reason.
    ASSERT_EQ(mkdir(dir.file("store.db").c_str(), 0700), 0);
    expectRuns(dir, {adminkit({"vault", "set", "web", "token", "s3cret"})
                         .exits(1)
                         .says("adminkit: cofrexadmin: cannot open the store: " +
                               dir.file("store.db") + ": Is a directory\n" + setFailed)});
    ASSERT_EQ(rmdir(dir.file("store.db").c_str()), 0);

    // An empty property and one whose document gives no integer.
    ASSERT_EQ(runAdminkit(dir, {"vault", "set", "web", "empty", ""}).status, 0);
    ASSERT_EQ(runAdminkit(dir, {"vault", "set", "web", "doc", "eyJ2YWx1ZSI6ICJ4In0="}).status, 0);
    expectRuns(
        dir,
        {
            adminkit({"vault", "value", "web", "empty"})
                .exits(1)
                .says(
                    "adminkit: property 'empty' of application 'web' is empty: vault value reads a "
                    "base64-encoded JSON document from it\n"),
            adminkit({"vault", "value", "web", "doc"})
                .exits(1)
                .prints("0\n")
                .says("adminkit: Not Validate Int Argument String: (1 byte withheld)\n"
                      "adminkit: property 'doc' of application 'web', decoded from base64, holds "
                      "no integer "
                      "in member 'value': not an integer (1 byte withheld)\n"),
        });
}

// On a store whose file system is full, vault set shows the reason that SQLite gave the vault's
// tool, which the library alone would send to the null device.
TEST_F(FrontEndAnswersTest, VaultSetShowsTheToolsReason) {
    TempDir scratchDir;
    ScratchMount scratch(scratchDir.file("mnt"), "size=1m,nr_inodes=64");
    SKIP_UNLESS_MOUNTED(scratch);
    const std::vector<std::string> environment = {"PATH=/usr/bin:/bin",
                                                  "COFREX_STORE=" + scratch.file("store.db")};
    const auto inScratch = [&environment](const RunCase&, Invocation& run) {
        run.environment = environment;
    };
    expectRuns(dir, {adminkit({"vault", "set", "web", "token", "before"}).exits(0)}, inScratch);
    scratch.useUp(ScratchMount::kBlocks);
    expectRuns(
        dir,
        {
            adminkit({"vault", "set", "web", "token", std::string(64 << 10, 'v')})
                .exits(1)
                .says("adminkit: cofrexadmin: store unavailable: database or disk is full\n"
                      "adminkit: cannot set property 'token' of application 'web': the vault's "
                      "administration tool failed with exit status 1 (its reason is on the line "
                      "above)\n"),
            adminkit({"vault", "get", "web", "token"}).exits(0).prints("before\n"),
        },
        inScratch);
}
#endif

// "-" is standard input for file read and file write, and after "--" the text "-" itself.
TEST_F(FrontEndAnswersTest, DashIsStandardInput) {
    const std::string path = dir.file("motd");
    Outcome run = runAdminkit(dir, {"file", "write", path, "-"}, "from standard input\n");
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(slurp(path), "from standard input\n");
    run = runAdminkit(dir, {"file", "write", path, "--", "-"}, "not this");
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(slurp(path), "-");
    expectRuns(dir,
               {
                   adminkit({"file", "read", "-"})
                       .input("piped\ncontents")
                       .exits(0)
                       .prints("piped\ncontents"),
                   adminkit({"file", "read", "--size", "-"}).input("piped").exits(0).prints("5\n"),
               });
    // A closed standard input is no empty one.
    Invocation closed;
    closed.args = {"file", "read", "-"};
    closed.closed = {0};
    run = runAdminkit(dir, closed);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "adminkit: cannot read standard input: Bad file descriptor\n");
}

// --quiet answers in the exit status alone, as grep -q does.
TEST_F(FrontEndAnswersTest, QuietQuestionsAnswerInTheExitStatus) {
    expectRuns(dir, {
                        adminkit({"date", "valid", "-q", "20220315"}).exits(0),
                        adminkit({"date", "valid", "--quiet", "2022-03-15"}).exits(1),
                        adminkit({"file", "exists", "-q", "/"}).exits(0),
                        adminkit({"file", "exists", "/no/such/path", "--quiet"}).exits(1),
                        adminkit({"base64", "multiline", "-q"}).input("TWFu\nTWFu\n").exits(0),
                        adminkit({"base64", "multiline", "-q"}).input("TWFu").exits(1),
                    });
}

// A question that cannot be answered exits 2 with the reason, -q or not, as grep -q and test(1)
// do, so that a script never takes an error for no.
TEST_F(FrontEndAnswersTest, QuestionsThatCannotBeAnsweredExitTwo) {
    const std::string loop = dir.file("loop");
    ASSERT_EQ(symlink("loop", loop.c_str()), 0);
    const std::string longName = "/" + std::string(300, 'n');
    const std::string missing = dir.file("missing");
    const std::string looped =
        "adminkit: cannot tell whether " + loop + " exists: Too many levels of symbolic links\n";
    const std::string absent = "adminkit: cannot read " + missing + ": No such file or directory\n";
    expectRuns(dir, {
                        adminkit({"file", "exists", loop}).exits(2).says(looped),
                        adminkit({"file", "exists", "-q", loop}).exits(2).says(looped),
                        adminkit({"file", "exists", "-q", longName})
                            .exits(2)
                            .says("adminkit: cannot tell whether " + longName +
                                  " exists: File name too long\n"),
                        adminkit({"base64", "multiline", missing}).exits(2).says(absent),
                        adminkit({"base64", "multiline", "-q", missing}).exits(2).says(absent),
                        adminkit({"base64", "multiline", "-q", dir.path()})
                            .exits(2)
                            .says("adminkit: cannot read " + dir.path() + ": Is a directory\n"),
                    });
}

// The rsa commands refuse keys that are no keys, naming why, before any operation: a public
// exponent of 1 (the "ciphertext" would be the data) or an even one (nothing could undo it), and a
// private key of more than 16384 bits (one operation would take minutes).
TEST_F(FrontEndAnswersTest, KeysThatAreNoKeysAreRefused) {
    const KeyPair keys = testKeyPair(1024);
    const std::string one = withExponent(keys.publicKey, 1);
    const std::string even = withExponent(keys.publicKey, 65536);
    const std::string large = largePrivateKey();
    ASSERT_FALSE(one.empty() || even.empty() || large.empty());
    spit(dir.file("one.pem"), one);
    spit(dir.file("even.pem"), even);
    spit(dir.file("large.pem"), large);
    spit(dir.file("data"), "data");
    const std::string exponentOne =
        "adminkit: " + dir.file("one.pem") +
        " holds an RSA public key whose exponent is 1, which leaves every block as it is (what "
        "it encrypts stays in the clear): it is no key to use\n";
    const std::string exponentEven =
        "adminkit: " + dir.file("even.pem") +
        " holds an RSA public key whose exponent is even, which no private key can undo "
        "(nothing it encrypts can be decrypted): it is no key to use\n";
    const std::string tooLarge =
        "adminkit: " + dir.file("large.pem") +
        " holds a private key of more than 16384 bits (its modulus is 2454 bytes), and adminkit "
        "takes private keys of at most 16384 bits, as OpenSSL takes public ones: one operation "
        "with a larger key can take minutes\n";
    const struct {
        const char* command;
        const char* key;
        const std::string& message;
    } refusals[] = {
        {"public-encrypt", "one.pem", exponentOne},   {"public-decrypt", "one.pem", exponentOne},
        {"public-encrypt", "even.pem", exponentEven}, {"private-encrypt", "large.pem", tooLarge},
        {"private-decrypt", "large.pem", tooLarge},
    };
    std::vector<RunCase> rows;
    for (const auto& refusal : refusals) {
        rows.push_back(adminkit({"rsa", refusal.command, dir.file(refusal.key), dir.file("data")})
                           .exits(1)
                           .says(refusal.message));
    }
    // A key that is let through ends the run rather than the test's time.
    expectRuns(dir, rows, [](const RunCase&, Invocation& run) { run.timeLimit = 60; });
}

// A key file of the wrong form is named by what it holds, with the conversion that fits it.
TEST_F(FrontEndAnswersTest, KeyMessagesNameTheFormFound) {
    // One pair supplies the three PEM texts written below: the private key and the same public key
    // in two forms, so the messages can differ only because of the form.
    const KeyPair keys = testKeyPair(1024);
    spit(dir.file("private.pem"), keys.privateKey);
    spit(dir.file("public.pem"), keys.publicKey);
    spit(dir.file("rsa-public.pem"), keys.rsaPublicKey);
    // The operand that the rsa commands would work on. In the cases below the key is refused, so
    // its contents do not matter.
    spit(dir.file("data"), "data");
    // The forms that the pair does not supply are made with openssl: both keys as DER, and a
    // self-signed certificate. Giving -subj keeps `openssl req` from prompting for a name.
    const std::vector<std::vector<std::string>> conversions = {
        {"pkey", "-in", dir.file("private.pem"), "-outform", "DER", "-out",
         dir.file("private.der")},
        {"pkey", "-pubin", "-in", dir.file("public.pem"), "-outform", "DER", "-out",
         dir.file("public.der")},
        {"req", "-new", "-x509", "-key", dir.file("private.pem"), "-subj", "/CN=adminkit", "-out",
         dir.file("cert.pem")},
    };
    // Copied by value, because the program's path is inserted in front and the list is const.
    for (std::vector<std::string> args : conversions) {
        args.insert(args.begin(), "/usr/bin/openssl");
        Invocation run;
        run.args = args;
        // Asserted, since a file that was not made would later fail as unreadable instead of for
        // the form it holds. runProgram takes the program as the first argument, unlike
        // runAdminkit.
        ASSERT_EQ(runProgram(dir, run).status, 0) << commandLineOf(args);
    }
    // A row gives the rsa command, the key file's name in the temporary directory, and the message
    // without the path, which is known only at run time.
    const struct {
        const char* command;
        const char* key;
        std::string message;
    } cases[] = {
        {"private-decrypt", "public.pem",
         "holds a public key (\"-----BEGIN PUBLIC KEY-----\"), and private-decrypt needs the "
         "private key: give the file of the private key that it belongs to"},
        {"private-encrypt", "rsa-public.pem",
         "holds a public key (\"-----BEGIN RSA PUBLIC KEY-----\"), and private-encrypt needs the "
         "private key: give the file of the private key that it belongs to"},
        {"private-encrypt", "public.der",
         "holds a public key in DER form, and private-encrypt needs the private key: give the "
         "file of the private key that it belongs to"},
        {"private-decrypt", "private.der",
         "holds a private key in DER form, and private-decrypt needs it as PEM: `openssl pkey "
         "-inform DER -in PRIVATE.der -out PRIVATE.pem` converts it (keep PRIVATE.pem where only "
         "you can read it)"},
        {"public-encrypt", "private.pem",
         "holds a private key, and public-encrypt needs the public key: `openssl pkey -in "
         "PRIVATE.pem -pubout -out PUBLIC.pem` derives it"},
        {"public-decrypt", "rsa-public.pem",
         "holds an RSA public key in PKCS #1 form (\"-----BEGIN RSA PUBLIC KEY-----\"), and "
         "public-decrypt needs the SubjectPublicKeyInfo form (\"-----BEGIN PUBLIC KEY-----\"): "
         "`openssl rsa -RSAPublicKey_in -in KEY.pem -pubout -out PUBLIC.pem` converts it"},
        {"public-encrypt", "public.der",
         "holds a public key in DER form, and public-encrypt needs it as PEM: `openssl pkey "
         "-pubin -inform DER -in PUBLIC.der -out PUBLIC.pem` converts it"},
        {"public-encrypt", "cert.pem",
         "holds a certificate, and public-encrypt needs a public key: `openssl x509 -in CERT.pem "
         "-pubkey -noout > PUBLIC.pem` takes it out"},
    };
    // The command and the key name are attached to the checks, because otherwise a failure in the
    // loop would not tell which row it came from.
    for (const auto& row : cases) {
        const Outcome run =
            runAdminkit(dir, {"rsa", row.command, dir.file(row.key), dir.file("data")});
        // The full line as printed, with the key file's path between the program's name and the
        // message.
        const std::string expected = "adminkit: " + dir.file(row.key) + " " + row.message + "\n";
        EXPECT_EQ(run.status, 1) << row.command << ' ' << row.key;
        // This guards the subtraction below: with a shorter text the unsigned difference would
        // wrap to a huge position, and substr would throw std::out_of_range instead of showing
        // what was printed.
        ASSERT_GE(run.err.size(), expected.size()) << run.err;
        // After the library's own line with OpenSSL's reason.
        EXPECT_EQ(run.err.substr(run.err.size() - expected.size()), expected)
            << row.command << ' ' << row.key;
    }
}

}  // namespace
