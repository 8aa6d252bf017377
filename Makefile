# Thin entry points; the work is done by scripts/ and CMake presets.
JOBS ?= $(shell nproc)

.PHONY: deps build test ui-test asan-test tsan-test bench ui run clean

deps:
	@scripts/install-deps

# The application embeds the web interface, so the interface is built first.
build: deps ui
	cmake --preset default
	cmake --build --preset default -j $(JOBS)

test: build
	ctest --preset default -j $(JOBS)
	$(MAKE) --no-print-directory ui-test

# The web interface's tests: vitest (components against a mocked command
# client), then the browser tests (Chromium against the test host).
ui-test:
	cd app/ui && npx vitest run
	cd app/ui && npm run e2e

asan-test: deps
	cmake --preset asan
	cmake --build --preset asan -j $(JOBS)
	ctest --preset asan -j $(JOBS)

# Under ThreadSanitizer a sweep split into shards (a kill, power cut or damaged
# byte at every step, "…/ShardKofN") runs its first shard only: each shard runs
# the same threads over other steps, the default and AddressSanitizer runs take
# every shard, and the rest would double this run's time on a CI machine of two
# cores.
tsan-test: deps
	cmake --preset tsan
	cmake --build --preset tsan -j $(JOBS)
	ctest --preset tsan -j $(JOBS)

bench: deps ui
	cmake --preset release
	cmake --build --preset release -j $(JOBS)
	build/release/halden_db_bench $(BENCH_ARGS)
	build/release/app/halden_app_bench $(BENCH_ARGS)
	build/release/app/halden_marrow_bench $(BENCH_ARGS)
	cd app/ui && HALDEN_UI_BENCH=1 HALDEN_TEST_HOST=$(CURDIR)/build/release/app/halden_test_host \
	  HALDEN_FAKE_SERVER=$(CURDIR)/build/release/app/halden_fake_server \
	  npx vitest run --config vitest.e2e.config.ts e2e/bench.e2e.ts e2e/sql.bench.e2e.ts e2e/views.bench.e2e.ts

# The web interface's build output (app/ui/dist), which the application embeds;
# without app/ui the application embeds its placeholder page.
ui: deps
	@if [ -f app/ui/package.json ]; then \
	  cd app/ui && { [ -d node_modules ] || npm ci; } && npm run build; \
	fi

# Builds the interface and the application and starts Halden: on the desktop
# session when there is one, else under a virtual X server.
run: ui
	cmake --preset default
	cmake --build --preset default -j $(JOBS) --target halden
	@if [ -n "$$DISPLAY" ] || [ -n "$$WAYLAND_DISPLAY" ]; then \
	  build/default/app/halden; \
	else \
	  echo "No display: starting Halden under xvfb-run"; \
	  xvfb-run -a -s "-screen 0 1600x1000x24" build/default/app/halden; \
	fi

clean:
	rm -rf build app/ui/dist app/ui/test-results
