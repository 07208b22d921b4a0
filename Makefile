# Entry points for people and CI. `make demo` and `make test` work on a fresh
# Debian machine: both install what is missing first.
BUILD ?= build
FUZZ_BUILD ?= build-fuzz
JOBS ?= $(shell nproc)
# The builds `make` drives compile in batches (see QORV_UNITY): a cold
# build on two cores then takes minutes instead of most of an hour.
CMAKE_FLAGS ?= -DQORV_UNITY=ON
FUZZ_SECONDS ?= 60

.PHONY: deps configure build test demo bench fuzz fuzz-smoke screenshots asan tsan clean

deps:
	./scripts/install-deps.sh

configure: deps
	@if [ ! -f $(BUILD)/build.ninja ]; then \
	  cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS); \
	fi

build: configure
	cmake --build $(BUILD) -j $(JOBS)

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 600
	./scripts/viewer-screenshot.sh $(BUILD)
	$(MAKE) fuzz-smoke FUZZ_SECONDS=10

# Encodes a small multi-chunk container and saves viewer screenshots under
# Xvfb (skipped where Xvfb is not installed).
screenshots: build
	./scripts/viewer-screenshot.sh $(BUILD)

DEMO_OUT ?= /tmp/qorv_demo/auto/cbers4_awfi_24.qorv
# The demo builds only the two programs it runs, not the tests, viewer or
# benchmarks.
DEMO_TARGETS = qorv_cli qorv_demo

demo: configure
	cmake --build $(BUILD) -j $(JOBS) --target $(DEMO_TARGETS)
	./$(BUILD)/qorv auto-encode data/demo/cbers4_awfi_24 $(DEMO_OUT) --t-tile 12 --mode native_cpu \
	  --residuals --residual-threshold 0.015
	./$(BUILD)/qorv info $(DEMO_OUT)
	./$(BUILD)/qorv_demo --check $(DEMO_OUT)

bench: build
	cmake --build $(BUILD) -j $(JOBS) --target benchmarks
	./scripts/run-bench.sh $(BUILD)

$(FUZZ_BUILD)/build.ninja:
	CC=clang-14 CXX=clang++-14 cmake -S . -B $(FUZZ_BUILD) -G Ninja \
	  -DQORV_FUZZ=ON -DQORV_UNITY=ON -DQORV_WITH_TORCH=OFF -DQORV_BUILD_TESTS=OFF -DQORV_BUILD_BENCH=OFF \
	  -DCMAKE_BUILD_TYPE=None \
	  -DCMAKE_CXX_FLAGS="-O1 -gline-tables-only -fsanitize=fuzzer-no-link,address,undefined"

fuzz-smoke: deps $(FUZZ_BUILD)/build.ninja
	cmake --build $(FUZZ_BUILD) -j $(JOBS)
	./scripts/run-fuzz.sh $(FUZZ_BUILD) $(FUZZ_SECONDS)

fuzz:
	$(MAKE) fuzz-smoke FUZZ_SECONDS=$(FUZZ_SECONDS)

# Sanitizer runs, each in a folder of its own; not part of `make test` (they
# take several times as long). LibTorch's prebuilt library is not built with
# the sanitizers, so its network and tests are left out, and so are the
# viewer's tests. A finding fails the run; the suppression files list
# third-party code only. TSAN_TESTS narrows the TSan run to a ctest regex.
# Both leave the fault signals to the program (the interrupt tests send
# them from outside and check the program's own clean-up); ASan lets the
# server tests preload their stand-in open ahead of its runtime. TSan
# delivers a SIGPIPE sent from outside at once, even inside its own locked
# code, where the program's handler then waits for its watcher thread,
# which needs that lock: the test that sends one to a collection writer is
# left out of the TSan run (it passes in every other build).
TSAN_SKIPPED ?= ^CollectionOutputs.AnInterruptLeavesThemWholeOrAbsent$$
ASAN_BUILD ?= build-asan
TSAN_BUILD ?= build-tsan
TSAN_TESTS ?= .
SANITIZER_FLAGS = -DQORV_WITH_TORCH=OFF -DQORV_BUILD_BENCH=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1 -DNDEBUG"
SANITIZER_SUPP = $(CURDIR)/scripts/sanitizers

$(ASAN_BUILD)/build.ninja:
	cmake -S . -B $(ASAN_BUILD) -G Ninja $(SANITIZER_FLAGS) -DQORV_SANITIZE=address,undefined $(CMAKE_FLAGS)

$(TSAN_BUILD)/build.ninja:
	cmake -S . -B $(TSAN_BUILD) -G Ninja $(SANITIZER_FLAGS) -DQORV_SANITIZE=thread $(CMAKE_FLAGS)

asan: deps $(ASAN_BUILD)/build.ninja
	cmake --build $(ASAN_BUILD) -j $(JOBS)
	cd $(ASAN_BUILD) && \
	  ASAN_OPTIONS=detect_leaks=1:check_initialization_order=1:verify_asan_link_order=0:handle_segv=0:handle_sigbus=0:handle_sigfpe=0:handle_sigill=0 \
	  LSAN_OPTIONS=suppressions=$(SANITIZER_SUPP)/lsan.supp:print_suppressions=0 \
	  UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
	  ctest --output-on-failure -j $(JOBS) --timeout 1800 -LE viewer

tsan: deps $(TSAN_BUILD)/build.ninja
	cmake --build $(TSAN_BUILD) -j $(JOBS)
	cd $(TSAN_BUILD) && \
	  TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:suppressions=$(SANITIZER_SUPP)/tsan.supp:handle_segv=0:handle_sigbus=0:handle_sigfpe=0:handle_sigill=0 \
	  ctest --output-on-failure -j $(JOBS) --timeout 1800 -LE viewer -R '$(TSAN_TESTS)' -E '$(TSAN_SKIPPED)'

clean:
	rm -rf $(BUILD) $(FUZZ_BUILD) $(ASAN_BUILD) $(TSAN_BUILD)
