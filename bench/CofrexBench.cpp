// setProperty's latency, which starts the vault's administration tool, from a caller of about
// 20 MiB resident and from one of about 2 GiB: starting a program must not cost in proportion to
// the caller's memory, as copying its page tables for a fork() would.

#include <malloc.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>

#include "BenchSupport.h"
#include "CofrexManager.h"
#include "JsonManager.h"

namespace {

constexpr size_t kMiB = 1024 * 1024;
constexpr int kCalls = 200;

// Memory that this process touches, so that it is resident, until the object goes.
class Resident {
  public:
    explicit Resident(size_t bytes) : block_(bytes > 0 ? new char[bytes] : nullptr) {
        if (block_) {
            std::memset(block_.get(), 1, bytes);
        }
    }

  private:
    std::unique_ptr<char[]> block_;
};

// The largest resident set seen while each caller ran, in MiB.
double residentMiB[2];

// Runs setProperty with the process grown to about `resident` bytes.
void setPropertyAt(benchmark::State& state, size_t resident, double* seen) {
    dropFixtures();
    malloc_trim(0);
    const size_t now = residentBytes();
    const Resident extra(resident > now ? resident - now : 0);
    *seen = std::max(*seen, static_cast<double>(residentBytes()) / kMiB);
    state.counters["resident_MiB"] = *seen;

    JsonManager json;
    CofrexManager cofrex(&json);
    for (auto _ : state) {
        const int status = cofrex.setProperty("adminkit-bench", "latency", "value; with $(blanks)");
        if (status != 0) {
            state.SkipWithError("the administration tool failed; is COFREX_STORE writable?");
            break;
        }
    }
}

// The stand-in vault's store for this run, in a directory of its own that goes at exit; a
// store that the caller names in COFREX_STORE is used instead.
class BenchStore {
  public:
    BenchStore() {
        if (std::getenv("COFREX_STORE") != nullptr) {
            return;
        }
        char directory[] = "/tmp/adminkit-bench-XXXXXX";
        if (mkdtemp(directory) != nullptr) {
            directory_ = directory;
            setenv("COFREX_STORE", (directory_ + "/store.db").c_str(), 1);
        }
    }
    ~BenchStore() {
        if (!directory_.empty()) {
            std::error_code ignored;
            std::filesystem::remove_all(directory_, ignored);
        }
    }
    BenchStore(const BenchStore&) = delete;
    BenchStore& operator=(const BenchStore&) = delete;

  private:
    std::string directory_;
};

}  // namespace

void addCofrexBenchmarks() {
    static BenchStore store;
    auto pair = addFigure(
        {"setProperty 2 GiB vs 20 MiB caller", "setProperty from a caller of about 20 MiB", 1.2,
         "<= 1.2"},
        [](benchmark::State& state) { setPropertyAt(state, 2048 * kMiB, &residentMiB[1]); },
        [](benchmark::State& state) { setPropertyAt(state, 20 * kMiB, &residentMiB[0]); });
    addTableLine([] {
        if (residentMiB[0] == 0 || residentMiB[1] == 0) {
            return std::string();  // filtered out
        }
        char line[120];
        std::snprintf(line, sizeof line, "%-34s %.0f MiB and %.0f MiB resident",
                      "setProperty callers", residentMiB[0], residentMiB[1]);
        return std::string(line);
    });
    for (auto* benchmark : {pair.first, pair.second}) {
        benchmark->Unit(benchmark::kMicrosecond)->Iterations(kCalls);
    }
}
