# The two commands of the README. `make run` installs the Debian packages of
# the release build first (no network once they are there); `make test` adds
# the tests' packages and the MCP client test's library.
BUILD_DIR ?= build/release
# The release configuration compiled with warnings as errors (CI).
RELEASE_CHECK_DIR ?= build/release-check
TEST_DIR ?= build/test
TSAN_DIR ?= build/tsan
JOBS ?= $(shell nproc)
# Extra CMake options of the test builds (CI adds -DSTROVIA_WERROR=ON).
TEST_CMAKE_ARGS ?=
# The packages whose code runs threads of its own, or drives code that does,
# declare THREADS in their strovia_package(): make tsan builds and runs only
# their tests, under ThreadSanitizer (TSAN_PACKAGES="a;b" names others).
TSAN_PACKAGES ?= $(shell ./scripts/check-packages --threads | paste -sd ';')
# make fuzz: the libFuzzer build (clang), and how long each target runs
# (0: build only).
FUZZ_DIR ?= build/fuzz
FUZZ_SECONDS ?= 0

.PHONY: run release-check test tsan fuzz deps test-deps bench clean

deps:
	./scripts/install-deps

test-deps:
	./scripts/install-deps test

run: deps
	cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release -DSTROVIA_TESTS=OFF >/dev/null
	cmake --build $(BUILD_DIR) -j $(JOBS) --target strovia
	./scripts/run-main $(BUILD_DIR)/cli/strovia

# The optimizer's warnings (-Wmaybe-uninitialized and the like) show only in
# the release configuration: CI compiles it once with warnings as errors.
# Nothing is run; the tests run in the sanitizer builds.
release-check: deps
	cmake -S . -B $(RELEASE_CHECK_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release -DSTROVIA_TESTS=OFF \
	  -DSTROVIA_WERROR=ON >/dev/null
	cmake --build $(RELEASE_CHECK_DIR) -j $(JOBS)

test: test-deps
	cmake -S . -B $(TEST_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DSTROVIA_SANITIZE=ON $(TEST_CMAKE_ARGS) >/dev/null
	cmake --build $(TEST_DIR) -j $(JOBS)
	cd $(TEST_DIR) && ctest --output-on-failure -j $(JOBS)

tsan: test-deps
	cmake -S . -B $(TSAN_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DSTROVIA_SANITIZE=thread \
	  "-DSTROVIA_TEST_PACKAGES=$(TSAN_PACKAGES)" $(TEST_CMAKE_ARGS) >/dev/null
	cmake --build $(TSAN_DIR) -j $(JOBS) --target all_tests
	cd $(TSAN_DIR) && TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 $${TSAN_OPTIONS:-}" \
	  ctest --output-on-failure -j $(JOBS)

# Every package's sources go through the compiler together (unity build):
# clang with the sanitizers and coverage hooks is slow per file, and the fuzz
# build is only ever built whole.
fuzz:
	./scripts/install-deps fuzz
	CXX=clang++-19 cmake -S . -B $(FUZZ_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DSTROVIA_FUZZ=ON \
	  -DSTROVIA_TESTS=OFF -DCMAKE_UNITY_BUILD=ON -DCMAKE_UNITY_BUILD_BATCH_SIZE=16 >/dev/null
	cmake --build $(FUZZ_DIR) -j $(JOBS) --target fuzzers
	if [ "$(FUZZ_SECONDS)" != 0 ]; then ./scripts/run-fuzzers $(FUZZ_DIR) $(FUZZ_SECONDS); fi

bench:
	./scripts/install-deps bench
	cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DSTROVIA_TESTS=OFF -DSTROVIA_BENCH=ON >/dev/null
	cmake --build build/bench -j $(JOBS)

clean:
	rm -rf build
