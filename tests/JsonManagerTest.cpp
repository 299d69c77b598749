/*
 * Runs JsonManager over JSON texts and compares three things: the integer or text it hands back,
 * the entries it leaves in syslog, and whether it throws. One table of lookups serves two tests,
 * first with the log mask as it stands and then under two narrower masks. The log is state shared
 * between calls, so a case clears it first, calls, and then reads the entries back in order.
 * Further tests take keyLookup() and convertStrToVal() on their own, repeat lookups under other
 * locales through runInChild(), and feed a directory of JSON files through the parser.
 */
#include "JsonManager.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <json/reader.h>
#include <locale.h>
#include <syslog.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "OwnedHandles.h"
#include "TestSupport.h"
#include "UtilManager.h"

namespace {

LogEntry info(const std::string& text) {
    return {LOG_INFO, text};
}
LogEntry error(const std::string& text) {
    return {LOG_ERR, text};
}

// The text is the document as JsonCpp writes it back: no blanks or comments, and members in byte
// order of their names. So {"n":2,"N":5} is expected as {"N":5,"n":2}. The closing newline belongs
// to the message.
LogEntry request(const std::string& compact) {
    return info("Request JSON: " + compact + "\n");
}
// The reason is the reader's own text, and the caller supplies any newline: the syntax errors end
// with one, the stack limit message does not.
LogEntry parseError(const std::string& reason) {
    return error("Could not parse json string! Error: " + reason);
}
// The text is empty for a missing member as well as for one that holds null, an object or an
// array, so these cases cannot be told apart in the log.
LogEntry notAnInt(const std::string& text) {
    return error("Not Validate Int Argument String: " + text);
}
// For text that starts with a number an int cannot hold, such as 2147483648, one above INT_MAX.
LogEntry outOfRange(const std::string& text) {
    return error("Out of Range String: " + text);
}
// Logged for a root that is neither object nor array, and once per array element that is no
// object. A thousand nested arrays give it once, since the outermost array has a single element.
const LogEntry kInvalidFormat = error("Invalid json format!!");

// The entries whose level the log mask `mask` lets through.
std::vector<LogEntry> letThroughBy(int mask, std::vector<LogEntry> entries) {
    // remove_if keeps the order of the entries that stay, which matters because the logs are
    // compared as sequences.
    entries.erase(std::remove_if(entries.begin(), entries.end(),
                                 [mask](const LogEntry& entry) {
                                     // LOG_MASK gives the bit of one level. LOG_UPTO(LOG_ERR) is
                                     // 15, which contains the error bit 8 but not the info bit 64,
                                     // so errors stay and info entries go.
                                     return (mask & LOG_MASK(entry.level)) == 0;
                                 }),
                  entries.end());
    return entries;
}

// Restores the process's log mask when the test ends, whatever it set.
class LogMaskGuard {
  public:
    // setlogmask() returns the mask it replaces, so one call both sets the new mask and yields the
    // one to restore. A mask of 0 would change nothing, as the call then only queries.
    explicit LogMaskGuard(int mask) : saved_(setlogmask(mask)) {}
    ~LogMaskGuard() { setlogmask(saved_); }
    // A copy would set the saved mask a second time, possibly after another guard had set its own.
    LogMaskGuard(const LogMaskGuard&) = delete;
    LogMaskGuard& operator=(const LogMaskGuard&) = delete;

  private:
    int saved_;
};

// One lookup: the document, the member asked for, the integer expected back and the log entries
// expected, in the order they are written.
struct LookupCase {
    std::string json;
    std::string member;
    // 0 is the floor of the result as well as the answer when nothing is readable: an array whose
    // only integer is -7 is expected to give 0, not -7.
    int value;
    std::vector<LogEntry> log;
};

// Names the case in failure messages. The document is cut to 80 characters because some rows hold
// thousands of brackets.
std::ostream& operator<<(std::ostream& out, const LookupCase& c) {
    return out << "document " << c.json.substr(0, 80) << " member " << c.member;
}

const std::string kSyntaxError = "Syntax error: value, object or array expected.\n";
// Already compact and in byte order ("A" before "b"), so the expected request entry is this same
// text.
const std::string kMixed = R"({"A":"12","b":3})";
// Mixes a number, a numeric string, an element that is no object and a negative number. The
// largest of 5, 9 and -4 is 9, and the 7 yields an invalid format entry instead of a candidate.
const std::string kFour = R"([{"n":5},{"n":"9"},7,{"n":-4}])";

// The rows copy kInvalidFormat, kSyntaxError, kMixed and kFour while the program starts. Globals
// of one source file are initialized from top to bottom, so those constants must stay above this
// table.
const std::vector<LookupCase> kLookupCases = {
    // Nothing to look at.
    {"", "a", 0, {}},
    {"[]", "a", 0, {}},
    {"[ ]", "a", 0, {}},
    // Not JSON, or JSON beyond what the default reader accepts.
    {"not json", "a", 0, {parseError("* Line 1, Column 1\n  " + kSyntaxError)}},
    {"   ", "a", 0, {parseError("* Line 1, Column 4\n  " + kSyntaxError)}},
    {"{'n':1}", "n", 0, {parseError("* Line 1, Column 2\n  Missing '}' or object member name\n")}},
    {R"({"n":NaN})", "n", 0, {parseError("* Line 1, Column 6\n  " + kSyntaxError)}},
    {std::string(1000, '[') + std::string(1000, ']'), "n", 0, {kInvalidFormat}},
    {std::string(1001, '[') + std::string(1001, ']'),
     "n",
     0,
     {parseError("Exceeded stackLimit in readValue().")}},
    {std::string(5000, '['), "n", 0, {parseError("Exceeded stackLimit in readValue().")}},
    // Leniencies of the default reader: comments, trailing commas and text after the value.
    {R"({"n":3 /* three */} // done)", "n", 3, {request(R"({"n":3})")}},
    {R"([{"n":1},])", "n", 1, {request(R"({"n":1})")}},
    {R"({"n":4} and then some)", "n", 4, {request(R"({"n":4})")}},
    // Member names compared without regard to case.
    {kMixed, "a", 12, {request(kMixed)}},
    {kMixed, "B", 3, {request(kMixed)}},
    {kMixed, "c", 0, {request(kMixed), notAnInt("")}},
    // The largest over the objects of an array; other elements are reported and passed over.
    {kFour,
     "N",
     9,
     {request(R"({"n":5})"), request(R"({"n":"9"})"), kInvalidFormat, request(R"({"n":-4})")}},
    {R"([{"n":3},[{"n":8}],"x"])", "n", 3, {request(R"({"n":3})"), kInvalidFormat, kInvalidFormat}},
    {R"([{"n":-7},{"m":1}])",
     "n",
     0,
     {request(R"({"n":-7})"), request(R"({"m":1})"), notAnInt("")}},
    // A root that is no object.
    {"7", "n", 0, {kInvalidFormat}},
    {R"("text")", "n", 0, {kInvalidFormat}},
    {"null", "n", 0, {kInvalidFormat}},
    {"true", "n", 0, {kInvalidFormat}},
    // The integer at the start of the member's text.
    {R"({"n":" 42abc"})", "n", 42, {request(R"({"n":" 42abc"})")}},
    {R"({"n":"\t\n+8"})", "n", 8, {request(R"({"n":"\t\n+8"})")}},
    {R"({"n":"0x1F"})", "n", 0, {request(R"({"n":"0x1F"})")}},
    {R"({"n":"2147483647"})", "n", INT_MAX, {request(R"({"n":"2147483647"})")}},
    {R"({"n":7.9})", "n", 7, {request(R"({"n":7.9000000000000004})")}},
    {R"({"n":"abc"})", "n", 0, {request(R"({"n":"abc"})"), notAnInt("abc")}},
    {R"({"n":"- 5"})", "n", 0, {request(R"({"n":"- 5"})"), notAnInt("- 5")}},
    {R"({"n":"99999999999"})",
     "n",
     0,
     {request(R"({"n":"99999999999"})"), outOfRange("99999999999")}},
    {R"({"n":"2147483648"})", "n", 0, {request(R"({"n":"2147483648"})"), outOfRange("2147483648")}},
    {R"({"n":true})", "n", 0, {request(R"({"n":true})"), notAnInt("true")}},
    {R"({"n":null})", "n", 0, {request(R"({"n":null})"), notAnInt("")}},
    // The last match in ascending byte order of the names wins, whatever it holds.
    {R"({"n":2,"N":5})", "n", 2, {request(R"({"N":5,"n":2})")}},
    {R"({"n":2,"N":5})", "N", 2, {request(R"({"N":5,"n":2})")}},
    {R"({"n":"x","N":50})", "n", 0, {request(R"({"N":50,"n":"x"})"), notAnInt("x")}},
    {R"({"n":1,"n":7})", "n", 7, {request(R"({"n":7})")}},
    // Members holding objects or arrays: passed over, or an unreadable value when they match.
    {R"({"a":{"x":1},"n":5,"z":[1]})", "n", 5, {request(R"({"a":{"x":1},"n":5,"z":[1]})")}},
    {R"({"n":[1,2]})", "n", 0, {request(R"({"n":[1,2]})"), notAnInt("")}},
    {R"({"n":{"n":9}})", "N", 0, {request(R"({"n":{"n":9}})"), notAnInt("")}},
    {R"([{"n":{}},{"n":8}])",
     "n",
     8,
     {request(R"({"n":{}})"), notAnInt(""), request(R"({"n":8})")}},
    // Names compare as toUpperCase() makes them in the C locale: only a-z change. Bytes above
    // 127 and the neighbours of the letters ('@' and '`', '[' and '{') match only themselves.
    {R"({"VaLuE":"7"})", "vAlUe", 7, {request(R"({"VaLuE":"7"})")}},
    {R"({"\u00e9":"1"})", "\xc3\xa9", 1, {request(R"({"\u00e9":"1"})")}},
    {R"({"\u00e9":"1"})", "\xc3\x89", 0, {request(R"({"\u00e9":"1"})"), notAnInt("")}},
    {R"({"\u00e3":"4"})", "\xc3\x83", 0, {request(R"({"\u00e3":"4"})"), notAnInt("")}},
    {R"({"a\u00e9":"3"})", "A\xc3\xa9", 3, {request(R"({"a\u00e9":"3"})")}},
    {R"({"\u00e9n":"1","\u00e9N":"2"})",
     "\xc3\xa9N",
     1,
     {request(R"({"\u00e9N":"2","\u00e9n":"1"})")}},
    {R"({"@":"5"})", "`", 0, {request(R"({"@":"5"})"), notAnInt("")}},
    {R"({"[":"6"})", "{", 0, {request(R"({"[":"6"})"), notAnInt("")}},
    {R"({"n\u0000x":"8"})", "N", 0, {request(R"({"n\u0000x":"8"})"), notAnInt("")}},
    {R"({"n\u0000x":"8"})", std::string("N\0X", 3), 8, {request(R"({"n\u0000x":"8"})")}},
    // Outside text is logged as it stands, never read as a format.
    {R"({"n":"%s%n%x"})", "n", 0, {request(R"({"n":"%s%n%x"})"), notAnInt("%s%n%x")}},
    {R"({"%s%n":"%d"})", "%S%N", 0, {request(R"({"%s%n":"%d"})"), notAnInt("%d")}},
};

TEST(JsonManagerParse, LooksUpTheLargestIntegerAndLogsWhatItExamines) {
    for (const LookupCase& c : kLookupCases) {
        clearSyslog();
        // No row expects -99, so a call that leaves the output untouched fails even where the
        // expected result is 0.
        int value = -99;
        // Standard error is captured around the call because a rejected document must be reported
        // through syslog alone.
        const std::string err = stderrOf([&] {
            EXPECT_NO_THROW(JsonManager().parseJsonDataValue(c.json, c.member, value)) << c;
        });
        EXPECT_EQ(value, c.value) << c;
        EXPECT_EQ(syslogEntries(), c.log) << c;
        EXPECT_EQ(err, "") << c;
    }
}

// The same results whatever the log mask lets through, and each message goes by its own level's
// place in the mask: info masked out with errors let through, and the other way round.
TEST(JsonManagerParse, SameResultsAndMessagesOfTheLevelsTheMaskLetsThrough) {
    // The first mask passes errors and graver levels, the second info alone, so the two message
    // levels in use are tested apart.
    for (const int letThrough : {LOG_UPTO(LOG_ERR), LOG_MASK(LOG_INFO)}) {
        // Declared inside the loop so that the earlier mask is back before the next one is set.
        const LogMaskGuard mask(letThrough);
        for (const LookupCase& c : kLookupCases) {
            clearSyslog();
            int value = -99;
            JsonManager().parseJsonDataValue(c.json, c.member, value);
            EXPECT_EQ(value, c.value) << c;
            EXPECT_EQ(syslogEntries(), letThroughBy(letThrough, c.log)) << c;
        }
    }
}

TEST(JsonManagerParse, NestingWithinTheLimitIsLookedThrough) {
    // With the enclosing object this nests 501 levels, well below the 1000 at which the table's
    // deepest accepted document stands.
    const std::string deep = std::string(500, '[') + std::string(500, ']');
    const std::string json = R"({"d":)" + deep + R"(,"n":"17"})";
    clearSyslog();
    int value = 0;
    JsonManager().parseJsonDataValue(json, "N", value);
    EXPECT_EQ(value, 17);
    EXPECT_EQ(syslogEntries(), std::vector<LogEntry>{request(json)});
}

TEST(JsonManagerParse, LargeArrayOfObjects) {
    constexpr int kCount = 5000;
    std::string json = "[";
    for (int i = 0; i < kCount; ++i) {
        // The largest number sits at index 2500 while the others reach at most 4999, so taking the
        // first or the last element instead of the maximum would fail.
        const int n = i == kCount / 2 ? 123456 : i;
        json += (i == 0 ? "" : ",");
        json += R"({"id":")" + std::to_string(i) + R"(","N":)" + std::to_string(n) + "}";
    }
    json += "]";
    clearSyslog();
    int value = 0;
    JsonManager().parseJsonDataValue(json, "n", value);
    EXPECT_EQ(value, 123456);
    const std::vector<LogEntry> log = syslogEntries();
    // Stops the test on a wrong count, since front(), back() and the index below need the entries
    // to exist.
    ASSERT_EQ(log.size(), static_cast<size_t>(kCount));
    // "N" comes before "id" although the document has them the other way round, because upper case
    // letters sort first in byte order.
    EXPECT_EQ(log.front(), request(R"({"N":0,"id":"0"})"));
    EXPECT_EQ(log[kCount / 2], request(R"({"N":123456,"id":"2500"})"));
    EXPECT_EQ(log.back(), request(R"({"N":4999,"id":"4999"})"));
}

// Reads with JsonCpp's default settings, independently of JsonManager. A document that does not
// parse fails the calling test but does not stop it.
Json::Value parsed(const std::string& json) {
    Json::Value root;
    const Json::CharReaderBuilder builder;
    // newCharReader() hands over ownership, so the reader has to be held by something that deletes
    // it.
    const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    EXPECT_TRUE(reader->parse(json.data(), json.data() + json.size(), &root, nullptr)) << json;
    return root;
}

TEST(JsonManagerKeyLookup, GivesTheLibrarysTextOfTheMatchingValue) {
    const Json::Value object = parsed(
        R"({"s":"text","i":-3,"u":18446744073709551615,"r":1.5,"t":true,"f":false,"z":null,
            "o":{"s":"inner"},"a":["s"],"e":"","\u00e9":"acute"})");
    const struct {
        const char* member;
        const char* text;
    } cases[] = {
        {"S", "text"},
        {"i", "-3"},
        {"u", "18446744073709551615"},
        {"R", "1.5"},
        {"t", "true"},
        {"f", "false"},
        {"z", ""},
        {"o", ""},
        {"A", ""},
        {"e", ""},
        {"missing", ""},
        {"", ""},
        {"\xc3\xa9", "acute"},
        {"\xc3\x89", ""},
    };
    for (const auto& c : cases) {
        // Many rows expect an empty text, so the starting value must differ from it to show that a
        // result was really assigned.
        std::string text = "unset";
        EXPECT_NO_THROW(text = JsonManager().keyLookup(object, c.member)) << c.member;
        EXPECT_EQ(text, c.text) << c.member;
    }
}

// Every one-byte name against every other: a name matches exactly when toUpperCase() makes the
// two equal, and of several matches the last in byte order wins.
void expectLookupMatchesAsToUpperCase() {
    UtilManager util;
    Json::Value object(Json::objectValue);
    for (int byte = 0; byte < 256; ++byte) {
        // The name is built with an explicit length of one, so byte 0 is a name of its own and not
        // an empty string. The value is the byte's number in decimal.
        object[std::string(1, static_cast<char>(byte))] = std::to_string(byte);
    }
    for (int wanted = 0; wanted < 256; ++wanted) {
        const std::string name(1, static_cast<char>(wanted));
        std::string expected;
        for (int byte = 0; byte < 256; ++byte) {
            if (util.toUpperCase(std::string(1, static_cast<char>(byte))) ==
                util.toUpperCase(name)) {
                // Overwriting keeps the last match: for a wanted 'A' both 65 and 97 match, so "97"
                // is expected.
                expected = std::to_string(byte);
            }
        }
        EXPECT_EQ(JsonManager().keyLookup(object, name), expected) << "byte " << wanted;
    }
}

TEST(JsonManagerKeyLookup, MatchesAsToUpperCaseOfBothForEveryByte) {
    expectLookupMatchesAsToUpperCase();
}

// Locales whose upper case or decimal point differ from the C locale's: in de_DE.ISO-8859-1
// \xe9 upper-cases to \xc9 and 1.5 is written 1,5; in tr_TR.UTF-8 i has no one-byte upper case,
// and in tr_TR.ISO-8859-9 it is \xdd; ps_AF.UTF-8 writes the decimal point as two bytes.
TEST(JsonManagerLocale, LookupIsTheCLocalesInAnyLocale) {
    const std::vector<std::string> names = {"de_DE.ISO-8859-1", "tr_TR.UTF-8", "tr_TR.ISO-8859-9",
                                            "ps_AF.UTF-8"};
    const TestLocales locales(names);
    SKIP_UNLESS_LOCALES(locales);
    // The 1.5 would show a locale's decimal point in the logged text, and the name "i" a locale's
    // own upper case.
    const std::string json = R"({"R":1.5,"i":" 42"})";
    for (const std::string& name : names) {
        // setlocale() changes the whole process and uselocale() the calling thread alone, and a
        // thread's locale takes precedence, so both ways are tried.
        for (const bool perThread : {false, true}) {
            SCOPED_TRACE(name + (perThread ? " with uselocale" : " with setlocale"));
            const auto check = [&] {
                locales.use(name, perThread);
                // Given 0, uselocale() reports the current locale without changing it. It is read
                // after the locale is switched and before the first lookup, so the comparison at
                // the end covers the calls between.
                const locale_t before = uselocale(static_cast<locale_t>(0));
                expectLookupMatchesAsToUpperCase();
                const Json::Value object = parsed(json);
                EXPECT_EQ(JsonManager().keyLookup(object, "r"), "1.5");
                EXPECT_EQ(JsonManager().keyLookup(object, "I"), " 42");
                clearSyslog();
                int value = -1;
                JsonManager().parseJsonDataValue(json, "I", value);
                EXPECT_EQ(value, 42);
                EXPECT_EQ(syslogEntries(),
                          std::vector<LogEntry>{request(R"({"R":1.5,"i":" 42"})")});
                // The caller's locale is as it was.
                EXPECT_EQ(uselocale(static_cast<locale_t>(0)), before);
                // Only setlocale() changes the global locale that this query reports. With
                // uselocale() the global name need not be the one under test.
                if (!perThread) {
                    EXPECT_EQ(setlocale(LC_ALL, nullptr), name);
                }
            };
            EXPECT_TRUE(runInChild(check));
        }
    }
}

// An array, a number, a string and null give the same empty text as a missing member.
TEST(JsonManagerKeyLookup, NonObjectsHaveNoMembers) {
    for (const char* json : {R"(["x","y"])", "12", R"("s")", "null"}) {
        EXPECT_EQ(JsonManager().keyLookup(parsed(json), ""), "") << json;
    }
}

// -1 is a failure mark and also a valid result: "-1" and "x1" both return it, and only the log
// tells them apart. parseJsonDataValue() gives 0 for unreadable text instead.
TEST(JsonManagerConvert, ReturnsMinusOneAndLogsWhatItCannotRead) {
    const struct {
        const char* text;
        int value;
        std::vector<LogEntry> log;
    } cases[] = {
        {"-2147483648", INT_MIN, {}},
        {"2147483647xyz", INT_MAX, {}},
        {"  -0", 0, {}},
        {"-1", -1, {}},
        {"", -1, {notAnInt("")}},
        {"+", -1, {notAnInt("+")}},
        {"x1", -1, {notAnInt("x1")}},
        {"-2147483649", -1, {outOfRange("-2147483649")}},
        {"99999999999999999999999", -1, {outOfRange("99999999999999999999999")}},
    };
    for (const auto& c : cases) {
        clearSyslog();
        EXPECT_EQ(JsonManager().convertStrToVal(c.text), c.value) << c.text;
        EXPECT_EQ(syslogEntries(), c.log) << c.text;
    }
}

bool startsWith(const std::string& text, const std::string& prefix) {
    // compare() clips the range to the end of the text, so a text shorter than the prefix simply
    // compares unequal.
    return text.compare(0, prefix.size(), prefix) == 0;
}

// Every message is one of the component's own.
bool isOwnMessage(const LogEntry& entry) {
    if (entry.level == LOG_INFO) {
        // The prefix test comes first, so back() is not reached for an empty text.
        return startsWith(entry.text, "Request JSON: ") && entry.text.back() == '\n';
    }
    return entry.level == LOG_ERR &&
           (entry == kInvalidFormat ||
            startsWith(entry.text, "Not Validate Int Argument String: ") ||
            startsWith(entry.text, "Out of Range String: ") ||
            startsWith(entry.text, "Could not parse json string! Error: "));
}

TEST(JsonManagerParse, PublicParsingCorpus) {
    const std::string dirPath = ADMINKIT_TESTDATA_DIR "/JSONTestSuite/test_parsing";
    const adminkit_internal::DirPtr dir(opendir(dirPath.c_str()));
    ASSERT_TRUE(dir) << dirPath << ": " << std::strerror(errno);
    int files = 0;
    int rejected = 0;
    while (const dirent* entry = readdir(dir.get())) {
        const std::string name = entry->d_name;
        // Keeps names such as y_, n_ and i_ files have. "." is too short and ".." has a dot in
        // second place, so both directory entries are skipped.
        if (name.size() < 2 || name[1] != '_') {
            continue;
        }
        ++files;
        const std::string json = slurp(dirPath + "/" + name);
        clearSyslog();
        int value = -99;
        EXPECT_NO_THROW(JsonManager().parseJsonDataValue(json, "a", value)) << name;
        // Holds for rejected and accepted documents alike, and also catches an output left at -99.
        EXPECT_GE(value, 0) << name;

        const std::vector<LogEntry> log = syslogEntries();
        // An empty log is possible, as for the document [], so it is checked before front().
        const bool parseFailed = !log.empty() && startsWith(log.front().text, "Could not parse");
        for (const LogEntry& logged : log) {
            EXPECT_TRUE(isOwnMessage(logged)) << name << ": " << logged.text;
        }
        if (parseFailed) {
            ++rejected;
            // A failed parse ends the work: the error is the sole entry, with no request entry
            // after it, and the result is 0.
            EXPECT_EQ(log.size(), 1u) << name;
            EXPECT_EQ(value, 0) << name;
        }
        // Valid documents always parse; invalid ones are rejected unless the default reader's
        // leniency (comments, trailing commas, text after the value) accepts them.
        if (name[0] == 'y') {
            EXPECT_FALSE(parseFailed) << name;
        }
        // These deeply nested documents must end in the reader's limit error and not exhaust the
        // call stack.
        if (startsWith(name, "n_structure_100000_opening_arrays") ||
            startsWith(name, "n_structure_open_array_object")) {
            EXPECT_EQ(log, std::vector<LogEntry>{parseError("Exceeded stackLimit in readValue().")})
                << name;
        }
    }
    // The committed corpus: 95 y_, 188 n_ and 35 i_ files.
    EXPECT_EQ(files, 318);
    // The exact number depends on what the JsonCpp reader tolerates. Zero would mean that the
    // checks on rejected documents above had not run at all.
    EXPECT_GT(rejected, 0);
}

}  // namespace
