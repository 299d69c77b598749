#pragma once

#include <benchmark/benchmark.h>

#include <cstddef>
#include <functional>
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

// The resident set size of this process, in bytes, from /proc/self/status.
size_t residentBytes();

// Registration functions, one per component; each is called once from main().
void addBase64Benchmarks();
void addJsonBenchmarks();
void addRsaBenchmarks();

// Extra lines for the table that are not ratios of two timings (peak memory, for one).
void addTableLine(const std::string& line);
