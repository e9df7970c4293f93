# Front door: every target installs what it needs first (scripts/setup).
BUILD   ?= build
JOBS    ?= $(shell nproc)
CMAKE   ?= cmake

.PHONY: all setup build test demo bench fuzz fuzz-smoke clean

all: build

setup:
	@bash scripts/setup

$(BUILD)/build.ninja: CMakeLists.txt | setup
	$(CMAKE) -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo

build: setup $(BUILD)/build.ninja
	$(CMAKE) --build $(BUILD) -j $(JOBS)

test: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)
	@if command -v clang++ >/dev/null; then $(MAKE) fuzz-smoke; fi

# One daily run against the stand-in service (scripts/demo); only the two
# programs it needs are built.
demo: setup $(BUILD)/build.ninja
	$(CMAKE) --build $(BUILD) -j $(JOBS) --target sign sign-standin
	@BUILD=$(BUILD) bash scripts/demo

bench: build
	$(BUILD)/bench/sign-bench --benchmark_counters_tabular=true

# The decoder under libFuzzer with ASan and UBSan (clang only), one job. The
# corpus grows in $(FUZZ_BUILD)/corpus; the committed seeds and the JSON test
# suite's parsing cases are read only. Findings land in $(FUZZ_BUILD)/artifacts.
FUZZ_BUILD   ?= build-fuzz
FUZZ_SECONDS ?= 600
JSON_TEST_SUITE ?= tests/data/JSONTestSuite/test_parsing
FUZZ_CORPORA  = $(FUZZ_BUILD)/corpus fuzz/seeds $(JSON_TEST_SUITE)

$(FUZZ_BUILD)/build.ninja: CMakeLists.txt | setup
	CXX=clang++ $(CMAKE) -S . -B $(FUZZ_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DSIGN_FUZZ=ON -DSIGN_TESTS=OFF -DSIGN_BENCH=OFF

fuzz-smoke: FUZZ_SECONDS = 30
fuzz-smoke fuzz: setup $(FUZZ_BUILD)/build.ninja
	$(CMAKE) --build $(FUZZ_BUILD) -j $(JOBS) --target decode_fuzz
	@mkdir -p $(FUZZ_BUILD)/corpus $(FUZZ_BUILD)/artifacts
	$(FUZZ_BUILD)/fuzz/decode_fuzz -max_total_time=$(FUZZ_SECONDS) -max_len=65536 -timeout=10 \
	  -dict=fuzz/decode.dict -artifact_prefix=$(FUZZ_BUILD)/artifacts/ -print_final_stats=1 \
	  $(FUZZ_CORPORA)

clean:
	rm -rf $(BUILD) build-fuzz
