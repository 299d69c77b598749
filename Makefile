# The front door: `make run` shows what the library does, `make test` runs the test suite,
# `make lint` runs clang-tidy over the library, the stand-in vault and the front end,
# `make fuzz` fuzzes every target (FUZZ_SECONDS each), `make bench` runs the benchmarks,
# `make consumer-test` builds a program against a fresh install, `make package` builds the
# Debian packages and checks them with lintian and the package test, `make reproducible` builds
# them again elsewhere and compares, and `make autopkgtest` runs their autopkgtests in a
# throw-away overlay of the system or in a clean root (AUTOPKGTEST_RUNNER=chroot).
# `make api-reference` makes the API reference (build/api-reference/html) and fails on any
# Doxygen warning, and `make abi-check` compares the shared libraries' exported symbols and the
# layout of their interface with the symbols files and ABI descriptions of debian/
# (`scripts/abi-check --update` writes the descriptions afresh). All of them install any missing
# Debian packages first (as root; otherwise they say what to install).

PRESET ?= dev
BUILD_DIR := build/$(PRESET)
FUZZ_SECONDS ?= 600
# How many compilations, tests, clang-tidy runs or fuzz targets run at once.
JOBS ?= $(shell nproc)

.PHONY: all deps build run test lint fuzz bench consumer-test package autopkgtest \
	reproducible api-reference abi-check format format-check clean

all: build

deps:
	@scripts/install-deps

build: deps
	@cmake --preset $(PRESET) >/dev/null
	@cmake --build --preset $(PRESET) -j $(JOBS)

run: build
	@scripts/walkthrough $(BUILD_DIR)

test: build
	@ctest --preset $(PRESET) -j $(JOBS)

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

# The packages that `make package` built, in build/package: in an overlay of this system, or with
# AUTOPKGTEST_RUNNER=chroot in a clean root that debootstrap makes in build/package (as root), or
# with AUTOPKGTEST_RUNNER=auto in such a root where one can be made.
AUTOPKGTEST_RUNNER ?= overlay
autopkgtest: deps
	@tests/package/autopkgtest --runner $(AUTOPKGTEST_RUNNER) build/package

# Builds those packages again elsewhere and fails unless each is the same to the byte.
reproducible: deps
	@scripts/reproducible build/package

api-reference: deps
	@scripts/api-reference build/api-reference

abi-check: deps
	@scripts/abi-check build/abi

# The C++ sources follow .clang-format; `make format` rewrites them, `make format-check` fails on
# any file that differs.
format: deps
	@git ls-files '*.cpp' '*.h' | xargs clang-format -i

format-check: deps
	@git ls-files '*.cpp' '*.h' | xargs clang-format --dry-run --Werror

clean:
	rm -rf build
