#pragma once

#include <benchmark/benchmark.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <utility>

// A figure is two benchmarks run one after the other: adminkit's operation and its reference.
// Their ratio is the time of adminkit's run over the reference's, so a noisy machine slows both
// alike; `limit` is the largest ratio that meets the target, or 0 when there is none.
struct Figure {
    std::string name;       // "base64Encode 1 MiB"
    std::string reference;  // what the reference run does
    double limit;
    std::string note;  // how the target reads, for the table
};

using BenchFunction = std::function<void(benchmark::State&)>;

// Registers `ours` as "<name>/adminkit" and `reference` as "<name>/reference" and returns the
// two benchmarks so that the caller can set units, iterations or ranges on both.
std::pair<benchmark::internal::Benchmark*, benchmark::internal::Benchmark*> addFigure(
    const Figure& figure, BenchFunction ours, BenchFunction reference);

// Data for benchmarks, made when a benchmark first needs it rather than at registration.
class FixtureBase {
  public:
    virtual ~FixtureBase() = default;
    virtual void drop() = 0;
};

template <typename T>
class Fixture : public FixtureBase {
  public:
    explicit Fixture(std::function<T()> make) : make_(std::move(make)) {}
    const T& get() {
        if (!value_) {
            value_ = std::make_unique<T>(make_());
        }
        return *value_;
    }
    void drop() override { value_.reset(); }

  private:
    std::function<T()> make_;
    std::unique_ptr<T> value_;
};

void enrollFixture(std::shared_ptr<FixtureBase> fixture);

template <typename T>
std::shared_ptr<Fixture<T>> makeFixture(std::function<T()> make) {
    auto fixture = std::make_shared<Fixture<T>>(std::move(make));
    enrollFixture(fixture);
    return fixture;
}

// Releases the data of every fixture, so that a benchmark can measure a small process; the next
// benchmark that needs a fixture makes it again.
void dropFixtures();

// The resident set size of this process, in bytes, from /proc/self/status.
size_t residentBytes();

// Registration functions, one per component; each is called once from main().
void addBase64Benchmarks();
void addJsonBenchmarks();
void addRsaBenchmarks();
void addCofrexBenchmarks();

// The JSON benchmarks' child process, which times one call in a fresh process: returns its exit
// status when the arguments ask for it, or -1 when they do not.
int runJsonFirstCall(int argc, char** argv);

// Extra lines for the table that are not ratios of two timings (peak memory, for one), made when
// the table is printed; an empty line is left out.
void addTableLine(std::function<std::string()> line);
