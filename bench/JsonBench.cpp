// parseJsonDataValue against jsoncpp's bare parse of the same text, with info messages masked
// out of the system log as a production caller runs it.

#include <json/reader.h>
#include <json/value.h>
#include <syslog.h>

#include <memory>
#include <string>

#include "BenchSupport.h"
#include "JsonManager.h"

namespace {

// An array of objects of about `size` bytes, each with a few plain members and "value".
std::string arrayOfObjects(size_t size) {
    std::string text = "[";
    for (int i = 0; text.size() < size; ++i) {
        if (i > 0) {
            text += ",";
        }
        text += R"({"id":)" + std::to_string(i) + R"(,"name":"item )" + std::to_string(i) +
                R"(","enabled":true,"value":")" + std::to_string(i % 1000) + R"("})";
    }
    return text + "]";
}

void addSize(size_t size, const std::string& name) {
    const auto fixture = makeFixture<std::string>([size] { return arrayOfObjects(size); });
    auto pair = addFigure(
        {"parseJsonDataValue " + name, "CharReaderBuilder reader's parse alone", 1.3, "<= 1.3"},
        [fixture](benchmark::State& state) {
            const std::string* text = &fixture->get();
            JsonManager json;
            const int mask = setlogmask(LOG_UPTO(LOG_NOTICE));
            for (auto _ : state) {
                int value = 0;
                json.parseJsonDataValue(*text, "value", value);
                benchmark::DoNotOptimize(value);
            }
            setlogmask(mask);
            state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text->size()));
        },
        [fixture](benchmark::State& state) {
            const std::string* text = &fixture->get();
            for (auto _ : state) {
                Json::CharReaderBuilder builder;
                std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
                Json::Value root;
                std::string errors;
                benchmark::DoNotOptimize(
                    reader->parse(text->data(), text->data() + text->size(), &root, &errors));
            }
            state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text->size()));
        });
    const auto unit = size > 64 * 1024 ? benchmark::kMillisecond : benchmark::kMicrosecond;
    for (auto* benchmark : {pair.first, pair.second}) {
        benchmark->Unit(unit);
        if (size > 64 * 1024) {
            // One call takes long enough that each repetition is a single call, so take more.
            benchmark->Repetitions(10);
        }
    }
}

}  // namespace

void addJsonBenchmarks() {
    addSize(1024, "1 KiB");
    addSize(10 * 1024 * 1024, "10 MiB");
}
