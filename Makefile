# The two entry points: `make run` and `make test`. Both install what is
# missing first (scripts/setup), then build with CMake and Ninja.
BUILD ?= build/main
JOBS ?= $(shell nproc)

.PHONY: setup configure build run test bench tsan sanitize clean

setup:
	@bash scripts/setup

configure: setup
	@cmake -S . -B $(BUILD) -G Ninja -DHALVEX_WERROR=ON >/dev/null

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

# The program as users get it: its own folder, built without the tests, so
# none of the test hooks (WebDriver automation, the stand-in recogniser) is in it.
RUN_BUILD ?= build/run
run: setup
	@cmake -S . -B $(RUN_BUILD) -G Ninja -DHALVEX_WERROR=ON -DHALVEX_BUILD_TESTS=OFF -DHALVEX_BUILD_BENCH=OFF >/dev/null
	@cmake --build $(RUN_BUILD) -j $(JOBS)
	@bash scripts/run "$(RUN_BUILD)"

test: build
	@bash scripts/test "$(BUILD)"

bench: build
	@bash scripts/bench "$(BUILD)"

# The concurrency tests built with ThreadSanitizer in their own folder.
TSAN_BUILD ?= build/tsan
TSAN_TESTS ?= core_tests storage_db_tests mcp_http_tests video_jobs_tests video_smart_crop_tests video_smart_crop_decode_tests video_smart_crop_run_tests commands_analysis_tests
tsan: setup
	@cmake -S . -B $(TSAN_BUILD) -G Ninja -DHALVEX_WERROR=ON -DHALVEX_SANITIZE=thread -DHALVEX_BUILD_BENCH=OFF >/dev/null
	@cmake --build $(TSAN_BUILD) -j $(JOBS) --target $(TSAN_TESTS)
	@bash scripts/tsan "$(TSAN_BUILD)" $(TSAN_TESTS)

# Every native test built with AddressSanitizer and UndefinedBehaviorSanitizer
# in its own folder, then the concurrency tests under ThreadSanitizer (not part
# of make test: it doubles the build).
SANITIZE_BUILD ?= build/asan
sanitize: setup
	@cmake -S . -B $(SANITIZE_BUILD) -G Ninja -DHALVEX_WERROR=ON -DHALVEX_SANITIZE=address,undefined -DHALVEX_BUILD_BENCH=OFF >/dev/null
	@cmake --build $(SANITIZE_BUILD) -j $(JOBS)
	@ASAN_OPTIONS="detect_leaks=0:abort_on_error=1" UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1" \
	  ctest --test-dir $(SANITIZE_BUILD) --output-on-failure --timeout 900 -j $(JOBS)
	@$(MAKE) --no-print-directory tsan JOBS=$(JOBS)

clean:
	rm -rf build
