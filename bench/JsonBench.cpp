// parseJsonDataValue against jsoncpp's bare parse of the same text, with info messages masked
// out of the system log as a production caller runs it: on later calls in one process, and on
// the first call of a fresh process, whose heap nothing has used yet.

#include <json/reader.h>
#include <json/value.h>
#include <spawn.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "BenchSupport.h"
#include "JsonManager.h"

extern char** environ;

namespace {

constexpr size_t kLarge = 10 * 1024 * 1024;
constexpr char kFirstCallFlag[] = "--json-first-call";

// An array of objects of about `size` bytes, each with a few plain members and "value". Built
// in one block, so that making it leaves the heap as a file read would.
std::string arrayOfObjects(size_t size) {
    std::string text;
    text.reserve(size + 128);
    text += '[';
    for (int i = 0; text.size() < size; ++i) {
        if (i > 0) {
            text += ',';
        }
        const std::string number = std::to_string(i);
        text += R"({"id":)";
        text += number;
        text += R"(,"name":"item )";
        text += number;
        text += R"(","enabled":true,"value":")";
        text += std::to_string(i % 1000);
        text += R"("})";
    }
    text += ']';
    return text;
}

void lookUp(const std::string& text) {
    JsonManager json;
    int value = 0;
    json.parseJsonDataValue(text, "value", value);
    benchmark::DoNotOptimize(value);
}

void parseAlone(const std::string& text) {
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value root;
    std::string errors;
    benchmark::DoNotOptimize(reader->parse(text.data(), text.data() + text.size(), &root, &errors));
}

BenchFunction laterCalls(const std::shared_ptr<Fixture<std::string>>& fixture,
                         void (*call)(const std::string&)) {
    return [fixture, call](benchmark::State& state) {
        const std::string* text = &fixture->get();
        const int mask = setlogmask(LOG_UPTO(LOG_NOTICE));
        call(*text);  // so that every timed call is a later one
        for (auto _ : state) {
            call(*text);
        }
        setlogmask(mask);
        state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text->size()));
    };
}

void addLaterCalls(size_t size, const std::string& name) {
    const auto fixture = makeFixture<std::string>([size] { return arrayOfObjects(size); });
    const bool large = size > 64 * 1024;
    auto pair = addFigure({"parseJsonDataValue " + name + (large ? " later calls" : ""),
                           "CharReaderBuilder reader's parse alone", 1.3, "<= 1.3"},
                          laterCalls(fixture, lookUp), laterCalls(fixture, parseAlone));
    for (auto* benchmark : {pair.first, pair.second}) {
        benchmark->Unit(large ? benchmark::kMillisecond : benchmark::kMicrosecond);
        if (large) {
            // One call takes long enough that each repetition is a single call, so take more.
            benchmark->Repetitions(10);
        }
    }
}

// Runs this program again as `--json-first-call SIDE` and gives the seconds that the child's one
// call took, or a negative number when it could not be run.
double firstCallSeconds(const char* side) {
    int output[2];
    if (pipe(output) != 0) {
        return -1;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, output[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, output[0]);
    posix_spawn_file_actions_addclose(&actions, output[1]);
    char program[] = "/proc/self/exe";
    std::string flag = kFirstCallFlag;
    std::string sideName = side;
    char* arguments[] = {program, flag.data(), sideName.data(), nullptr};
    pid_t child = -1;
    const int failed = posix_spawn(&child, program, &actions, nullptr, arguments, environ);
    posix_spawn_file_actions_destroy(&actions);
    close(output[1]);
    char text[64] = {};
    size_t length = 0;
    ssize_t got = 0;
    while (length < sizeof text - 1 &&
           (got = read(output[0], text + length, sizeof text - 1 - length)) > 0) {
        length += static_cast<size_t>(got);
    }
    close(output[0]);
    int status = 0;
    if (failed != 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status) ||
        WEXITSTATUS(status) != 0) {
        return -1;
    }
    return std::strtod(text, nullptr);
}

BenchFunction firstCall(const char* side) {
    return [side](benchmark::State& state) {
        for (auto _ : state) {
            const double seconds = firstCallSeconds(side);
            if (seconds < 0) {
                state.SkipWithError("the child process failed");
                break;
            }
            state.SetIterationTime(seconds);
        }
    };
}

void addFirstCall() {
    auto pair =
        addFigure({"parseJsonDataValue 10 MiB first call",
                   "the reader's parse alone, first in a fresh process too", 1.15, "<= 1.15"},
                  firstCall("adminkit"), firstCall("reference"));
    for (auto* benchmark : {pair.first, pair.second}) {
        benchmark->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1)->Repetitions(10);
    }
}

}  // namespace

int runJsonFirstCall(int argc, char** argv) {
    if (argc != 3 || std::strcmp(argv[1], kFirstCallFlag) != 0) {
        return -1;
    }
    const bool ours = std::strcmp(argv[2], "adminkit") == 0;
    const std::string text = arrayOfObjects(kLarge);
    setlogmask(LOG_UPTO(LOG_NOTICE));
    const auto start = std::chrono::steady_clock::now();
    if (ours) {
        lookUp(text);
    } else {
        parseAlone(text);
    }
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    std::printf("%.9f\n", took.count());
    return 0;
}

void addJsonBenchmarks() {
    addLaterCalls(1024, "1 KiB");
    addLaterCalls(kLarge, "10 MiB");
    addFirstCall();
}
