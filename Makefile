# Thin wrappers over scripts/setup-deps.sh, CMake and CTest.
BUILD_DIR ?= build
JOBS ?= $(shell nproc)
# Tests mostly wait (for peers, processes, timers): on 2 cores the suite used 179 s of processor
# time in 410 s with 2 at a time. Twice as many run at once as there are build jobs.
CTEST_JOBS ?= $(shell echo $$(( $(JOBS) * 2 )))
STAMP := $(BUILD_DIR)/.deps-installed

.PHONY: deps build test run bench clean

$(STAMP): scripts/setup-deps.sh core/js/package-lock.json ui/icons/package-lock.json
	bash scripts/setup-deps.sh
	mkdir -p $(BUILD_DIR) && touch $(STAMP)

deps:
	bash scripts/setup-deps.sh
	mkdir -p $(BUILD_DIR) && touch $(STAMP)

$(BUILD_DIR)/build.ninja: $(STAMP) CMakeLists.txt
	cmake -S . -B $(BUILD_DIR) -G Ninja $(CMAKE_ARGS)

build: $(BUILD_DIR)/build.ninja
	cmake --build $(BUILD_DIR) -j $(JOBS)

# CTest's summary says only "(Skipped)": the skipped tests are listed again with their reasons.
# The run's result is CTest's.
test: build
	cd $(BUILD_DIR) && status=0 && { ctest --output-on-failure -j $(CTEST_JOBS) $(CTEST_ARGS) || status=$$?; } && \
	  bash $(CURDIR)/scripts/skipped-tests.sh . ; exit $$status

run: build
	$(BUILD_DIR)/bin/zembrit $(ARGS)

bench: build
	cmake --build $(BUILD_DIR) --target benchmarks -j $(JOBS)
	bash bench/run.sh $(BUILD_DIR)

clean:
	rm -rf $(BUILD_DIR)
