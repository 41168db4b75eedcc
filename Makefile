# The two set-up commands: `make run` and `make test`. Everything they need is installed
# by scripts/install-deps, which only installs what is missing.
BUILD      ?= build
ASAN_BUILD ?= build-asan
FUZZ_BUILD ?= build-fuzz
# How long `make fuzz` runs each fuzz target; `make test` runs them for 20 s each.
FUZZ_SECONDS ?= 60
JOBS       ?= $(shell nproc)
ARGS       ?=

.PHONY: all deps build build-asan build-fuzz run test test-cpp test-asan test-fuzz test-web test-browser fuzz bench clean

all: build

deps:
	@scripts/install-deps

$(BUILD)/build.ninja:
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release

# The default target is the program alone; the tests and the benchmarks have targets of their own.
build: deps $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS)

$(ASAN_BUILD)/build.ninja:
	cmake -S . -B $(ASAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTAVRIN_SANITIZE=ON \
	  -DTAVRIN_BUILD_WEB=OFF -DTAVRIN_WEB_DIST=$(CURDIR)/web/dist

# The sanitizer build embeds the web client that the release build made; it is there for
# the tests, so it builds them with the program.
build-asan: build $(ASAN_BUILD)/build.ninja
	cmake --build $(ASAN_BUILD) -j $(JOBS) --target tavrin_tests

run: build
	./$(BUILD)/tavrin $(ARGS)

# The program and the test programs in one build, side by side.
test-cpp: deps $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS) --target tavrin_tests
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

test-asan: build-asan
	ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --test-dir $(ASAN_BUILD) --output-on-failure -j $(JOBS)

# The fuzz targets: their own build with clang's libFuzzer (tests/fuzz/README.md).
$(FUZZ_BUILD)/build.ninja:
	cmake -S tests/fuzz -B $(FUZZ_BUILD) -G Ninja -DCMAKE_CXX_COMPILER=clang++

build-fuzz: deps $(FUZZ_BUILD)/build.ninja
	cmake --build $(FUZZ_BUILD) -j $(JOBS)

fuzz: build-fuzz
	tests/fuzz/run $(FUZZ_BUILD) $(FUZZ_SECONDS)

test-fuzz: build-fuzz
	tests/fuzz/run $(FUZZ_BUILD) 20

test-web: deps
	@if [ -f web/package.json ] && grep -q '"test"' web/package.json; then cd web && npm test --silent; fi

test-browser: build
	@if [ -f web/package.json ] && grep -q '"test:e2e"' web/package.json; then \
	  cd web && TAVRIN_BINARY=$(CURDIR)/$(BUILD)/tavrin npm run --silent test:e2e; fi

test: test-cpp test-asan test-fuzz test-web test-browser

bench: deps $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS) --target tavrin_benches
	@bench/run

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(FUZZ_BUILD) web/dist
