// Runs every benchmark and then prints each figure's ratio to its reference beside its target.

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "BenchSupport.h"

namespace {

// Holds the lists that the benchmark components fill at registration and the runner that turns
// them into a table. main() first answers the JSON child-process mode, then calls the registration
// functions, which add figures, fixtures and table lines here, and then runs the benchmarks.
// RatioReporter stores times under benchmark names while they run, and printTable() joins them to
// the figures through the suffixes "/adminkit" and "/reference", so addFigure() and printTable()
// must agree on these.
std::vector<Figure>& figures() {
    static std::vector<Figure> all;
    return all;
}

std::vector<std::shared_ptr<FixtureBase>>& fixtures() {
    static std::vector<std::shared_ptr<FixtureBase>> all;
    return all;
}

std::vector<std::function<std::string()>>& tableLines() {
    static std::vector<std::function<std::string()>> lines;
    return lines;
}

// Keeps the best real time per iteration of each benchmark over its repetitions while printing
// as usual: on a shared machine the other load only ever adds time.
class RatioReporter : public benchmark::ConsoleReporter {
  public:
    explicit RatioReporter(OutputOptions options) : ConsoleReporter(options) {}

    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            // With repetitions the library also reports aggregates such as the mean and the
            // standard deviation; a small deviation taken for a time would win as the best one.
            // The iteration check keeps the division below from dividing by zero.
            if (run.run_type == Run::RT_Iteration && !run.error_occurred && run.iterations > 0) {
                const double seconds =
                    run.real_accumulated_time / static_cast<double>(run.iterations);
                // The name as registered, without additions such as "/iterations:200" or
                // "/repeats:10" that the full run name carries and that would break the lookup in
                // printTable().
                const std::string& name = run.run_name.function_name;
                const auto known = seconds_.find(name);
                if (known == seconds_.end() || seconds < known->second) {
                    seconds_[name] = seconds;
                }
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }

    void printTable() const {
        std::printf("\n%-38s %12s %12s %8s  %s\n", "figure", "adminkit", "reference", "ratio",
                    "target");
        for (const Figure& figure : figures()) {
            const auto ours = seconds_.find(figure.name + "/adminkit");
            const auto reference = seconds_.find(figure.name + "/reference");
            if (ours == seconds_.end() || reference == seconds_.end()) {
                continue;  // filtered out, or it failed
            }
            const double ratio = ours->second / reference->second;
            std::string verdict = figure.note;
            // A limit of 0 gives no verdict. With a limit of 1.25, 12 ms against 10 ms is a ratio
            // of 1.20 and is met.
            if (figure.limit > 0) {
                verdict += ratio <= figure.limit ? "  met" : "  MISSED";
            }
            std::printf("%-38s %12s %12s %8.2f  %s\n", figure.name.c_str(),
                        duration(ours->second).c_str(), duration(reference->second).c_str(), ratio,
                        verdict.c_str());
        }
        for (const auto& line : tableLines()) {
            // Called after the runs, so a line can use what they recorded, as the one on
            // setProperty's callers does.
            const std::string text = line();
            if (!text.empty()) {
                std::printf("%s\n", text.c_str());
            }
        }
        std::printf(
            "\nratio = adminkit's time / the reference's time, the best of the repetitions of "
            "each,\nall run in one process with the repetitions interleaved\n");
        for (const Figure& figure : figures()) {
            if (seconds_.count(figure.name + "/adminkit") != 0) {
                std::printf("  %s: reference is %s\n", figure.name.c_str(),
                            figure.reference.c_str());
            }
        }
    }

  private:
    static std::string duration(double seconds) {
        char text[32];
        // 0.0025 s reads "2.50 ms" and 0.0005 s reads "500.00 us".
        if (seconds >= 1e-3) {
            std::snprintf(text, sizeof text, "%.2f ms", seconds * 1e3);
        } else {
            std::snprintf(text, sizeof text, "%.2f us", seconds * 1e6);
        }
        return text;
    }

    // Best seconds per iteration by registered name; a benchmark that was filtered out or failed
    // has no entry.
    std::map<std::string, double> seconds_;
};

}  // namespace

std::pair<benchmark::internal::Benchmark*, benchmark::internal::Benchmark*> addFigure(
    const Figure& figure, BenchFunction ours, BenchFunction reference) {
    // Registration order is the table's order, whatever order the runs take. Names must be unique,
    // or two figures would share one entry in the reporter's map.
    figures().push_back(figure);
    auto* first = benchmark::RegisterBenchmark((figure.name + "/adminkit").c_str(),
                                               [ours](benchmark::State& state) { ours(state); });
    auto* second =
        benchmark::RegisterBenchmark((figure.name + "/reference").c_str(),
                                     [reference](benchmark::State& state) { reference(state); });
    return {first, second};
}

void enrollFixture(std::shared_ptr<FixtureBase> fixture) {
    fixtures().push_back(std::move(fixture));
}

void dropFixtures() {
    // The fixtures stay enrolled, but references from an earlier get() dangle after this, so a
    // benchmark must drop before it fetches its own data.
    for (const auto& fixture : fixtures()) {
        fixture->drop();
    }
}

void addTableLine(std::function<std::string()> line) {
    tableLines().push_back(std::move(line));
}

size_t residentBytes() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) {
            // The kernel gives kB: for "VmRSS: 20480 kB" stoul skips the blanks, stops at the unit
            // and yields 20480, hence 20971520 bytes.
            return std::stoul(line.substr(6)) * 1024;
        }
    }
    return 0;
}

int main(int argc, char** argv) {
    // Must come before Initialize(), since the child's flag is not one the library knows and would
    // be rejected below.
    if (const int status = runJsonFirstCall(argc, argv); status >= 0) {
        return status;
    }
    // Repetitions interleaved at random, so that a figure and its reference see the same load;
    // flags given on the command line come later and win.
    std::vector<char*> arguments{argv[0]};
    std::string defaults[] = {"--benchmark_repetitions=5",
                              "--benchmark_enable_random_interleaving=true",
                              "--benchmark_min_time=0.1"};
    // By reference, because `arguments` keeps pointers into these strings, which must outlive it.
    for (std::string& flag : defaults) {
        arguments.push_back(flag.data());
    }
    arguments.insert(arguments.end(), argv + 1, argv + argc);
    int count = static_cast<int>(arguments.size());
    // Ends the array as argv ends; `count` was taken before, so it leaves the null out.
    arguments.push_back(nullptr);
    // Removes the flags it recognizes and lowers `count`, so what remains past the program name is
    // unrecognized.
    benchmark::Initialize(&count, arguments.data());
    if (benchmark::ReportUnrecognizedArguments(count, arguments.data())) {
        return 1;
    }
    // Registration already does some work: this call measures peak memory in a forked child, and
    // addRsaBenchmarks() makes its keys.
    addBase64Benchmarks();
    addJsonBenchmarks();
    addRsaBenchmarks();
    addCofrexBenchmarks();

    // Colour codes only for a terminal, not for a file or a pipe that keeps the output.
    RatioReporter reporter(isatty(STDOUT_FILENO) != 0 ? benchmark::ConsoleReporter::OO_ColorTabular
                                                      : benchmark::ConsoleReporter::OO_Tabular);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.printTable();
    benchmark::Shutdown();
    return 0;
}
