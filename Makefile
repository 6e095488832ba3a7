# The two entry points: `make run` and `make test`. Both install what is
# missing first (scripts/setup), then build with CMake and Ninja.
BUILD ?= build/main
JOBS ?= $(shell nproc)

.PHONY: setup configure build run test bench clean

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

clean:
	rm -rf build
