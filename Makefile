# Front door: every target installs what it needs first, and no more
# (scripts/setup NEED: static, build, test, fuzz or recipes).
BUILD   ?= build
JOBS    ?= $(shell nproc)
CMAKE   ?= cmake

.PHONY: all setup setup-static setup-build setup-test setup-fuzz setup-recipes build static package package-check \
	container container-check workflow-check recipes-check test demo bench fuzz fuzz-smoke check-sanitize check-asan check-tsan clean

# The static variant: sign linked against the lean OpenSSL and libcurl of
# scripts/static-openssl and scripts/static-curl (built from Debian's source
# packages of today's release once, then cached) and Debian's static nghttp2
# and zlib; no shared library at all. Line tables only (-g1), compressed, and
# built lean (SIGN_LEAN in CMakeLists.txt): fault reports keep file and line
# at a fraction of the full debug information.
STATIC_BUILD ?= build-static
STATIC_SIGN   = $(abspath $(STATIC_BUILD))/sign

all: build

setup: setup-test

setup-static setup-build setup-test setup-fuzz setup-recipes:
	@bash scripts/setup $(@:setup-%=%)

# cpp-httplib's whole header, which the stand-in service compiles in:
# fetched here, in a target's setup, so that configuring never touches apt
# (scripts/httplib-source caches it by version).
HTTPLIB = -DSIGN_HTTPLIB_SOURCE="$$(bash scripts/httplib-source)"

$(BUILD)/build.ninja: CMakeLists.txt | setup-build
	$(CMAKE) -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSIGN_STATIC_BINARY=$(STATIC_SIGN) $(HTTPLIB)

build: setup-build $(BUILD)/build.ninja
	$(CMAKE) --build $(BUILD) -j $(JOBS)

static: setup-static
	@openssl=$$(JOBS=$(JOBS) bash scripts/static-openssl) && \
	  prefix=$$(JOBS=$(JOBS) SIGN_OPENSSL_PREFIX="$$openssl" bash scripts/static-curl) && \
	  $(CMAKE) -S . -B $(STATIC_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	    -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" -DSIGN_TESTS=OFF -DSIGN_BENCH=OFF -DSIGN_LEAN=ON \
	    -DSIGN_CURL_PREFIX="$$prefix" -DSIGN_OPENSSL_PREFIX="$$openssl" >/dev/null
	$(CMAKE) --build $(STATIC_BUILD) -j $(JOBS) --target sign

# build/sign-function.zip: the static sign, the CA bundle it falls back to, an
# entry script and a README (scripts/package).
package: static
	@BUILD=$(BUILD) STATIC_BUILD=$(STATIC_BUILD) bash scripts/package

# The package, unpacked in a scratch directory, run with an empty environment
# plus what a platform gives (scripts/package-check).
package-check: setup-test package $(BUILD)/build.ninja
	$(CMAKE) --build $(BUILD) -j $(JOBS) --target sign-standin $$(test -f tools/sign-invoke.cpp && echo sign-invoke)
	@BUILD=$(BUILD) bash scripts/package-check

# An image FROM scratch with the static sign and the CA bundle (Containerfile);
# podman is not installed by setup (apt-get install podman).
PODMAN ?= podman
container: package
	$(PODMAN) build -f Containerfile -t sign:latest $(BUILD)/package

# The image, run once against the stand-in (scripts/container-check).
container-check: setup-test container $(BUILD)/build.ninja
	$(CMAKE) --build $(BUILD) -j $(JOBS) --target sign-standin
	@BUILD=$(BUILD) PODMAN="$(PODMAN)" bash scripts/container-check

# The GitHub Actions workflow's jobs, run as GitHub's runner runs them, in a
# bare Debian 12 root (scripts/workflow-check; as root).
workflow-check: setup-recipes $(BUILD)/build.ninja
	$(CMAKE) --build $(BUILD) -j $(JOBS) --target sign-standin
	@tests/deploy/npm-ci
	@JOBS=$(JOBS) BUILD=$(BUILD) bash scripts/workflow-check

# The host recipes run for real: the systemd units under a booted systemd in
# a container, the container unit and the crontab lines with the image under
# podman there, the env file examples through each reader
# (scripts/recipes-check; as root).
recipes-check: setup-recipes container $(BUILD)/build.ninja
	$(CMAKE) --build $(BUILD) -j $(JOBS) --target sign-standin
	@BUILD=$(BUILD) STATIC_BUILD=$(STATIC_BUILD) bash scripts/recipes-check

# Every suite, the end-to-end ones against the static variant as well.
test: setup-test build static
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)
	@if command -v clang++ >/dev/null; then $(MAKE) fuzz-smoke; fi

# One daily run against the stand-in service (scripts/demo); only the two
# programs it needs are built.
demo: setup-build $(BUILD)/build.ninja
	$(CMAKE) --build $(BUILD) -j $(JOBS) --target sign sign-standin
	@BUILD=$(BUILD) bash scripts/demo

bench: build
	$(BUILD)/bench/sign-bench

# The decoder, the serverless adapter's input and what a connection sends HTTP
# trigger mode under libFuzzer with ASan and UBSan (clang only), one job each.
# The corpora grow in $(FUZZ_BUILD); the committed seeds and the JSON test
# suite's parsing cases are read only.
# Findings land in $(FUZZ_BUILD)/artifacts.
FUZZ_BUILD   ?= build-fuzz
FUZZ_SECONDS ?= 600
RUNTIME_FUZZ_SECONDS ?= $(FUZZ_SECONDS)
TRIGGER_FUZZ_SECONDS ?= $(FUZZ_SECONDS)
JSON_TEST_SUITE ?= tests/data/JSONTestSuite/test_parsing
FUZZ_CORPORA  = $(FUZZ_BUILD)/corpus fuzz/seeds $(JSON_TEST_SUITE)

$(FUZZ_BUILD)/build.ninja: CMakeLists.txt | setup-fuzz
	CXX=clang++ $(CMAKE) -S . -B $(FUZZ_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DSIGN_FUZZ=ON -DSIGN_TESTS=OFF -DSIGN_BENCH=OFF

fuzz-smoke: FUZZ_SECONDS = 30
fuzz-smoke: RUNTIME_FUZZ_SECONDS = 5
fuzz-smoke: TRIGGER_FUZZ_SECONDS = 5
fuzz-smoke fuzz: setup-fuzz $(FUZZ_BUILD)/build.ninja
	$(CMAKE) --build $(FUZZ_BUILD) -j $(JOBS) --target decode_fuzz runtime_fuzz trigger_fuzz
	@mkdir -p $(FUZZ_BUILD)/corpus $(FUZZ_BUILD)/runtime-corpus $(FUZZ_BUILD)/trigger-corpus $(FUZZ_BUILD)/artifacts
	$(FUZZ_BUILD)/fuzz/decode_fuzz -max_total_time=$(FUZZ_SECONDS) -max_len=65536 -timeout=10 \
	  -dict=fuzz/decode.dict -artifact_prefix=$(FUZZ_BUILD)/artifacts/ -print_final_stats=1 \
	  $(FUZZ_CORPORA)
	$(FUZZ_BUILD)/fuzz/runtime_fuzz -max_total_time=$(RUNTIME_FUZZ_SECONDS) -max_len=65536 -timeout=10 \
	  -dict=fuzz/runtime.dict -artifact_prefix=$(FUZZ_BUILD)/artifacts/ -print_final_stats=1 \
	  $(FUZZ_BUILD)/runtime-corpus fuzz/runtime_seeds
	$(FUZZ_BUILD)/fuzz/trigger_fuzz -max_total_time=$(TRIGGER_FUZZ_SECONDS) -max_len=65536 -timeout=10 \
	  -dict=fuzz/trigger.dict -artifact_prefix=$(FUZZ_BUILD)/artifacts/ -print_final_stats=1 \
	  $(FUZZ_BUILD)/trigger-corpus fuzz/trigger_seeds

# The whole test suite under AddressSanitizer with UndefinedBehaviorSanitizer
# (build-asan), then under ThreadSanitizer (build-tsan). Any finding fails
# the test that made it. The static variant, the benchmarks and the fuzz
# smoke run stay with `make test`. CI runs check-asan after make test.
SANITIZERS_asan = address,undefined
SANITIZERS_tsan = thread
export UBSAN_OPTIONS ?= print_stacktrace=1
export TSAN_OPTIONS ?= halt_on_error=1 second_deadlock_stack=1

check-sanitize: check-asan check-tsan

check-asan check-tsan: check-%: setup-test
	$(CMAKE) -S . -B build-$* -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSIGN_BENCH=OFF \
	  -DSIGN_SANITIZE=$(SANITIZERS_$*) $(HTTPLIB)
	$(CMAKE) --build build-$* -j $(JOBS)
	ctest --test-dir build-$* --output-on-failure -j $(JOBS)

clean:
	rm -rf $(BUILD) $(STATIC_BUILD) build-fuzz build-asan build-tsan
