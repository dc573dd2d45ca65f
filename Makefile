# Thin driver over CMake: `make test` and `make demo` each set up, build and run.
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
PREFIX ?= /usr/local

.PHONY: deps build build-asan test demo bench fuzz install clean

deps:
	@scripts/install-deps

build: deps
	cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build build -j$(JOBS)

build-asan: deps
	cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DQUORLAN_SANITIZE=ON
	cmake --build build-asan -j$(JOBS)

test: build build-asan
	cd build && ctest --output-on-failure -j$(JOBS)
	cd build-asan && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 ctest --output-on-failure -j$(JOBS)

demo: build
	@scripts/demo build/quorlan-host

install: build
	cmake --install build --prefix $(PREFIX)

# BENCH_QUICK=1: fewer pairs, no largest devices; BENCH_FILTER=REGEX: those cases only.
bench: build
	build/bench/quorlan-bench $(if $(BENCH_FILTER),--benchmark_filter='$(BENCH_FILTER)')
	/usr/bin/python3 bench/plot.py build/bench/results.json build/bench/bench.png

# libFuzzer targets in build-fuzz/ (clang), each run for FUZZ_SECONDS (default 60).
fuzz: deps
	JOBS=$(JOBS) scripts/fuzz

clean:
	rm -rf build build-asan build-fuzz
