# The two entry points: `make run` and `make test`. Both install what is
# missing first (scripts/setup), then build with CMake and Ninja.
BUILD ?= build/main
JOBS ?= $(shell nproc)

.PHONY: setup configure build run test bench tsan clean

setup:
	@bash scripts/setup

configure: setup
	@cmake -S . -B $(BUILD) -G Ninja -DHALVEX_WERROR=ON >/dev/null

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

run: build
	@bash scripts/run "$(BUILD)"

test: build
	@bash scripts/test "$(BUILD)"

bench: build
	@bash scripts/bench "$(BUILD)"

# The concurrency tests built with ThreadSanitizer in their own folder.
TSAN_BUILD ?= build/tsan
TSAN_TESTS ?= core_tests video_jobs_tests video_smart_crop_tests
tsan: setup
	@cmake -S . -B $(TSAN_BUILD) -G Ninja -DHALVEX_WERROR=ON -DHALVEX_SANITIZE=thread -DHALVEX_BUILD_BENCH=OFF >/dev/null
	@cmake --build $(TSAN_BUILD) -j $(JOBS) --target $(TSAN_TESTS)
	@bash scripts/tsan "$(TSAN_BUILD)" $(TSAN_TESTS)

clean:
	rm -rf build
