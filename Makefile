# Entry points. Every target installs what is missing first, then configures
# and builds with CMake.
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?= -DCMAKE_BUILD_TYPE=RelWithDebInfo
# CI's trees (CI=true) fail on any compiler warning; users' builds only show
# them. Set on every configure, so a tree follows the current setting.
WARNING_FLAGS = -DVANTOR_WARNINGS_AS_ERRORS=$(if $(filter true,$(CI)),ON,OFF)

.PHONY: deps configure build test demo-build demo demo-mqtt bench bench-deps bench-build clean deps-i386 test-i386 package deps-sanitizers test-asan test-tsan fuzz

deps:
	@scripts/install-deps.sh

configure: deps
	cmake -S . -B $(BUILD) $(CMAKE_FLAGS) $(WARNING_FLAGS)

build: configure
	cmake --build $(BUILD) -j $(JOBS)

test: build
	ctest --test-dir $(BUILD) -j $(JOBS) --output-on-failure

# The demos build only what they run, the library and the two tools, so that
# a first look does not wait for the test suite.
DEMO_TARGETS = vantorcore9 vantor-poll vantor-sim

demo-build: configure
	cmake --build $(BUILD) -j $(JOBS) --target $(DEMO_TARGETS)

# The simulated PLC polled by the reference host, live, for a bounded run.
demo: demo-build
	scripts/demo.sh $(BUILD) $(DEMO_ARGS)

# The same as an MQTT gateway: a local mosquitto of its own, the simulator and
# vantor-poll publishing to it, shown with mosquitto_sub.
demo-mqtt: demo-build
	scripts/demo-mqtt.sh $(BUILD)

# Benchmarks are measurements, not tests: a Release tree of their own. They
# print one table of figures and write bench/results.json; UPDATE_README=1
# also puts the table into docs/benchmarks.md, its headline rows into
# README.md and the growth plot into bench/.
BENCH_PACKAGES = gnuplot-nox python3

bench-deps:
	@scripts/install-deps.sh $(BENCH_PACKAGES)

bench-build: bench-deps
	cmake -S . -B $(BUILD)-bench -DCMAKE_BUILD_TYPE=Release -DVANTOR_BUILD_TESTS=OFF -DVANTOR_BUILD_BENCH=ON $(WARNING_FLAGS)
	cmake --build $(BUILD)-bench -j $(JOBS)

bench: bench-build
	scripts/run-benchmarks.sh $(BUILD)-bench $(if $(UPDATE_README),--update-readme)

# The Debian packages of everything `cmake --install` puts in place: the
# runtime library, its development files and the tools (the test suite checks
# their contents and lintian's verdict too). Fails unless lintian passes them.
package: build
	rm -f $(BUILD)/*.deb
	cd $(BUILD) && cpack -G DEB
	for deb in $(BUILD)/*.deb; do dpkg-deb --info $$deb && dpkg-deb --contents $$deb; done
	scripts/lintian-verdict.sh $(BUILD)/*.deb

# The same suite built as 32-bit x86 code, for hosts that are 32-bit programs.
# Only the library and its tests: the tools stay in the native build.
BUILD_I386 ?= $(BUILD)-i386

deps-i386: deps
	@scripts/install-deps-i386.sh

test-i386: deps-i386
	cmake -S . -B $(BUILD_I386) $(CMAKE_FLAGS) $(WARNING_FLAGS) \
	    -DCMAKE_TOOLCHAIN_FILE=$(CURDIR)/cmake/toolchain-i386.cmake -DVANTOR_BUILD_TOOLS=OFF
	cmake --build $(BUILD_I386) -j $(JOBS)
	ctest --test-dir $(BUILD_I386) -j $(JOBS) --output-on-failure

# Sanitizer trees: the whole suite again under ASan+UBSan and under TSan. The
# flags come from the initial caches in cmake/; any finding fails its test.
# Allocation failures return null, as they do outside the sanitizers, so that
# the driver's handling of a request too large to allocate is what is tested.
# Left out: the two checks of the delivered library (its export list and a
# host built against the installed package), which hold for the ordinary tree:
# an instrumented library has instrumentation symbols and needs an
# instrumented host.
SANITIZER_ENV = ASAN_OPTIONS=allocator_may_return_null=1:detect_stack_use_after_return=1:strict_string_checks=1:check_initialization_order=1:strict_init_order=1 \
	UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	TSAN_OPTIONS=allocator_may_return_null=1:halt_on_error=1:second_deadlock_stack=1
SANITIZER_SKIP = ^(exported_symbols_are_exactly_the_interface|installed_package_builds_a_consumer)$$

# clang and its sanitizer runtimes (llvm-14 brings the symbolizer for reports).
deps-sanitizers:
	@scripts/install-deps.sh clang libclang-rt-14-dev llvm-14

test-asan: deps-sanitizers
	cmake -S . -B $(BUILD)-asan -C cmake/sanitize-address.cmake $(WARNING_FLAGS)
	cmake --build $(BUILD)-asan -j $(JOBS)
	$(SANITIZER_ENV) ctest --test-dir $(BUILD)-asan -j $(JOBS) --output-on-failure -E '$(SANITIZER_SKIP)'

test-tsan: deps-sanitizers
	cmake -S . -B $(BUILD)-tsan -C cmake/sanitize-thread.cmake $(WARNING_FLAGS)
	cmake --build $(BUILD)-tsan -j $(JOBS)
	$(SANITIZER_ENV) ctest --test-dir $(BUILD)-tsan -j $(JOBS) --output-on-failure -E '$(SANITIZER_SKIP)'

# libFuzzer targets, each run for FUZZ_SECONDS from its seed corpus in
# fuzz/corpus/; findings land in $(BUILD)-fuzz/artifacts/.
FUZZ_SECONDS ?= 30
fuzz: deps-sanitizers
	cmake -S . -B $(BUILD)-fuzz -C cmake/fuzz.cmake $(WARNING_FLAGS)
	cmake --build $(BUILD)-fuzz -j $(JOBS) --target vantor_fuzzers
	scripts/run-fuzzers.sh $(BUILD)-fuzz $(FUZZ_SECONDS)

clean:
	rm -rf $(BUILD) $(BUILD)-*
