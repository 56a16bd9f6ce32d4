# Thin wrapper over the CMake presets.
JOBS ?= $(shell nproc)
# The compiler cache keys on paths relative to the clone, so a second clone hits it.
export CCACHE_BASEDIR ?= $(CURDIR)
export CCACHE_NOHASHDIR ?= true

.PHONY: all build test asan tsan windows run bench clean deps

all: build

deps:
	bash .ci/deps

build:
	cmake --preset default
	cmake --build --preset default -j $(JOBS)

test: build
	ctest --preset default

asan:
	cmake --preset asan
	cmake --build --preset asan -j $(JOBS)
	ASAN_OPTIONS=detect_leaks=1 ctest --preset asan

tsan:
	cmake --preset tsan
	cmake --build --preset tsan -j $(JOBS)
	TSAN_OPTIONS=halt_on_error=1 ctest --preset tsan

# The deliverables as Windows binaries, cross-compiled: build-windows/bin.
windows:
	cmake --preset windows
	cmake --build --preset windows -j $(JOBS)

run: build
	./build/bin/movasim

bench: build
	./build/bin/bench-signal-path --benchmark_format=json
	./build/bin/bench-engine --benchmark_format=json

clean:
	rm -rf build build-asan build-tsan build-windows
