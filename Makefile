# Front door: every target installs what it needs first (scripts/setup).
BUILD   ?= build
JOBS    ?= $(shell nproc)
CMAKE   ?= cmake

.PHONY: all setup build test demo bench fuzz fuzz-long clean

all: build

setup:
	@bash scripts/setup

$(BUILD)/build.ninja: CMakeLists.txt | setup
	$(CMAKE) -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo

build: setup $(BUILD)/build.ninja
	$(CMAKE) --build $(BUILD) -j $(JOBS)

test: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

# One daily run against the stand-in service (scripts/demo); only the two
# programs it needs are built.
demo: setup $(BUILD)/build.ninja
	$(CMAKE) --build $(BUILD) -j $(JOBS) --target sign sign-standin
	@BUILD=$(BUILD) bash scripts/demo

bench: build
	$(BUILD)/bench/sign-bench --benchmark_counters_tabular=true

clean:
	rm -rf $(BUILD) build-fuzz
