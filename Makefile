# The two commands of the README. Both install the build's Debian packages first.
BUILD_DIR ?= build/release
TEST_DIR ?= build/test
JOBS ?= $(shell nproc)

.PHONY: run test deps bench clean

deps:
	./scripts/install-deps

run: deps
	cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release -DSTROVIA_TESTS=OFF >/dev/null
	cmake --build $(BUILD_DIR) -j $(JOBS) --target strovia
	./scripts/run-main $(BUILD_DIR)/cli/strovia

test: deps
	cmake -S . -B $(TEST_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DSTROVIA_SANITIZE=ON >/dev/null
	cmake --build $(TEST_DIR) -j $(JOBS)
	cd $(TEST_DIR) && ctest --output-on-failure -j $(JOBS)

bench: deps
	cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DSTROVIA_TESTS=OFF -DSTROVIA_BENCH=ON >/dev/null
	cmake --build build/bench -j $(JOBS)

clean:
	rm -rf build
