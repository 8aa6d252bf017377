# Thin entry points; the work is done by scripts/ and CMake presets.
JOBS ?= $(shell nproc)

.PHONY: deps build test asan-test tsan-test bench run clean

deps:
	@scripts/install-deps

build: deps
	cmake --preset default
	cmake --build --preset default -j $(JOBS)

test: build
	ctest --preset default -j $(JOBS)

asan-test: deps
	cmake --preset asan
	cmake --build --preset asan -j $(JOBS)
	ctest --preset asan -j $(JOBS)

tsan-test: deps
	cmake --preset tsan
	cmake --build --preset tsan -j $(JOBS)
	ctest --preset tsan -j $(JOBS)

bench: deps
	cmake --preset release
	cmake --build --preset release -j $(JOBS)
	build/release/halden_db_bench $(BENCH_ARGS)

run: deps
	@echo "The desktop application is not built yet: 'make run' has nothing to start."
	@echo "Today Halden is its engine library; 'make test' builds and tests it."

clean:
	rm -rf build
