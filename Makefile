# The front door: `make run` shows what the library does, `make test` runs the test suite,
# `make lint` runs clang-tidy over the library, the stand-in vault and the front end,
# `make fuzz` fuzzes every target (FUZZ_SECONDS each), `make bench` runs the benchmarks,
# `make consumer-test` builds a program against a fresh install and `make package` builds the
# Debian packages and checks them with lintian and the package test. All of them install any
# missing Debian packages first (as root; otherwise they say what to install).

PRESET ?= dev
BUILD_DIR := build/$(PRESET)
FUZZ_SECONDS ?= 600

.PHONY: all deps build run test asan lint fuzz bench consumer-test package format format-check clean

all: build

deps:
	@scripts/install-deps

build: deps
	@cmake --preset $(PRESET) >/dev/null
	@cmake --build --preset $(PRESET)

run: build
	@scripts/walkthrough $(BUILD_DIR)

test: build
	@ctest --preset $(PRESET)

asan:
	@$(MAKE) --no-print-directory test PRESET=asan

# clang-tidy with .clang-tidy, over the compile commands of the preset's build (configured only).
lint: deps
	@cmake --preset $(PRESET) >/dev/null
	@scripts/lint $(BUILD_DIR)

fuzz:
	@$(MAKE) --no-print-directory build PRESET=fuzz
	@scripts/fuzz build/fuzz $(FUZZ_SECONDS)

bench:
	@$(MAKE) --no-print-directory build PRESET=bench
	@build/bench/bench/adminkit_bench
	@bench/frontend build/bench

consumer-test: deps
	@tests/consumer/run

package: deps
	@scripts/package

# The C++ sources follow .clang-format; `make format` rewrites them, `make format-check` fails on
# any file that differs.
format: deps
	@git ls-files '*.cpp' '*.h' | xargs clang-format -i

format-check: deps
	@git ls-files '*.cpp' '*.h' | xargs clang-format --dry-run --Werror

clean:
	rm -rf build
