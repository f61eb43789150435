# Pellor: build, package and test. Every target does its own idempotent
# set-up on a fresh Debian 12 machine (packages, Wine, Xvfb).
#
#   make demo    build the stub, make a sample package, run it under Wine
#   make check   build everything and run every test
#   make dist    dist/pellor-x86.exe, dist/pellor-x64.exe, dist/pellor-pack, dist/pellor-extract
#   make bench   the library as the stub ships it against its -O2 build (x86-64,
#                and i686 under 32-bit Wine), then decoder throughput against
#                libmspack, zlib, libdeflate and wimlib
#   make bench-shipped   only the first part
#   make bench-pack  LZX compression against wimlib, zlib and xz on the same corpus
#   make bench-process   pellor-extract against cabextract, whole processes
#   make sanitize    the unit tests under ASan and UBSan
#   make fuzz        libFuzzer on the cabinet reader and each method

JOBS ?= 2
BUILD := build
# The host build embeds the stubs of the cross builds into pellor-pack and
# runs them in the end-to-end tests, so it comes after them.
CROSS_BUILDS := -DPELLOR_X64_BUILD=$(CURDIR)/$(BUILD)/x64 -DPELLOR_X86_BUILD=$(CURDIR)/$(BUILD)/x86
CMAKE_HOST := cmake -S . -B $(BUILD)/host -DCMAKE_BUILD_TYPE=Release $(CROSS_BUILDS)

.PHONY: all setup host x86 x64 dist check unit e2e demo bench bench-shipped bench-pack bench-process sanitize fuzz clean

all: dist

setup:
	@bash tools/setup-machine.sh

host: setup x86 x64
	@$(CMAKE_HOST) >/dev/null
	@cmake --build $(BUILD)/host -j$(JOBS)

x86: setup
	@cmake -S . -B $(BUILD)/x86 -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-i686.cmake -DCMAKE_BUILD_TYPE=MinSizeRel >/dev/null
	@cmake --build $(BUILD)/x86 -j$(JOBS)

x64: setup
	@cmake -S . -B $(BUILD)/x64 -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-x86_64.cmake -DCMAKE_BUILD_TYPE=MinSizeRel >/dev/null
	@cmake --build $(BUILD)/x64 -j$(JOBS)

dist: host x86 x64
	@mkdir -p dist
	@cp $(BUILD)/x86/pellor-x86.exe $(BUILD)/x64/pellor-x64.exe dist/
	@cp $(BUILD)/host/pellor-pack $(BUILD)/host/pellor-extract dist/
	@echo "dist: pellor-x86.exe $$(stat -c %s dist/pellor-x86.exe) bytes, pellor-x64.exe $$(stat -c %s dist/pellor-x64.exe) bytes"

# Unit tests natively, the end-to-end suite under Wine and Xvfb, then the
# unit tests (fuzz smoke run included) again under ASan and UBSan.
check: dist
	@PELLOR_STUB_X86=$(CURDIR)/dist/pellor-x86.exe PELLOR_STUB_X64=$(CURDIR)/dist/pellor-x64.exe \
		tools/wine-env.sh run ctest --test-dir $(BUILD)/host --output-on-failure -j$(JOBS)
	@$(MAKE) --no-print-directory sanitize

unit: host
	@ctest --test-dir $(BUILD)/host --output-on-failure -j$(JOBS) -L unit

e2e: dist
	@tools/wine-env.sh run ctest --test-dir $(BUILD)/host --output-on-failure -L e2e

demo: dist
	@tools/wine-env.sh run bash tools/demo.sh

bench: bench-shipped
	@$(BUILD)/host/fdi_bench --benchmark_min_time=0.5

# The stub's decoders as it builds them (cmake/stub-flags.cmake) against the
# -O2 build of the same architecture, with the stub sizes; COUNT=1 counts
# instructions instead (bench/shipped-speed.sh).
bench-shipped: host
	@bench/make-corpus.sh $(BUILD)
	@bench/shipped-speed.sh $(BUILD)

# The compression table of the README, on the benchmark corpus.
bench-pack: host
	@bench/make-corpus.sh $(BUILD)
	@$(BUILD)/host/lzx_compress_bench $(BUILD)/corpus/files

# Whole processes on the corpus cabinets: pellor-extract against cabextract,
# CPU time and peak RSS, median of alternating runs.
bench-process: host
	@bench/make-corpus.sh $(BUILD)
	@bench/whole-process.sh $(BUILD)

# The unit tests again under AddressSanitizer and UBSan.
sanitize: setup x86 x64
	@cmake -S . -B $(BUILD)/asan -DCMAKE_BUILD_TYPE=Debug -DPELLOR_SANITIZE=ON $(CROSS_BUILDS) >/dev/null
	@cmake --build $(BUILD)/asan -j$(JOBS) --target unit_tests fdi_fuzz_replay
	@ctest --test-dir $(BUILD)/asan --output-on-failure -j$(JOBS) -L unit

# Coverage-guided fuzzing with libFuzzer (clang): each target for 10 minutes.
fuzz:
	@bash tools/setup-machine.sh fuzz
	@bash tests/fuzz/run.sh 600

clean:
	rm -rf $(BUILD) dist
