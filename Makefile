# The front door: `make run` shows what the library does, `make test` runs the test suite,
# `make consumer-test` builds a program against a fresh install and `make package` makes the
# Debian package. All install any missing Debian packages first (as root; otherwise they say
# what to install).

PRESET ?= dev
BUILD_DIR := build/$(PRESET)

.PHONY: all deps build run test asan consumer-test package clean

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

consumer-test: deps
	@tests/consumer/run

package: deps
	@scripts/package

clean:
	rm -rf build
