# Pellor: build, package and test. Every target does its own idempotent
# set-up on a fresh Debian 12 machine (packages, Wine, Xvfb).
#
#   make demo    build the stub, make a sample package, run it under Wine
#   make check   build everything and run every test
#   make tools   dist/pellor-x86.exe, dist/pellor-x64.exe, dist/pellor-pack, dist/pellor-extract
#                alone, without the tests or Wine (make dist: the same)
#   make install PREFIX=/usr/local DESTDIR=   pellor-pack, pellor-extract and their man pages
#   make bench   the library as the stub ships it against its -O2 build (x86-64,
#                and i686 under 32-bit Wine), then decoder throughput against
#                libmspack, zlib, libdeflate and wimlib
#   make bench-shipped   only the first part
#   make bench-pack  LZX compression against wimlib, zlib and xz on the same corpus,
#                    then LZX:21 against wimlib on other collections of programs
#   make bench-process   pellor-extract against cabextract (and wimapply on a WIM of
#                the same files), whole processes
#   make sanitize    the unit tests under ASan and UBSan
#   make tsan        the threaded packer's tests under ThreadSanitizer
#   make fuzz        libFuzzer on the reader, each method, both compressors, the name rule and the PE reader
#   make fuzz-campaign MINUTES=N [TARGETS="cab lzx"] [ROUNDS=R]   rounds of libFuzzer, N CPU-minutes
#                per target, one process at a time under nice, whose corpus (tests/fuzz/corpus/)
#                and running total (docs/fuzzing.md) carry over from run to run; ROUNDS=0 until stopped

JOBS ?= 2
BUILD := build
# The host build embeds the stubs of the cross builds into pellor-pack and
# runs them in the end-to-end tests, so it comes after them.
CROSS_BUILDS := -DPELLOR_X64_BUILD=$(CURDIR)/$(BUILD)/x64 -DPELLOR_X86_BUILD=$(CURDIR)/$(BUILD)/x86
CMAKE_HOST := cmake -S . -B $(BUILD)/host -DCMAKE_BUILD_TYPE=Release $(CROSS_BUILDS)
CMAKE_X86 := cmake -S . -B $(BUILD)/x86 -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-i686.cmake -DCMAKE_BUILD_TYPE=MinSizeRel
CMAKE_X64 := cmake -S . -B $(BUILD)/x64 -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-x86_64.cmake -DCMAKE_BUILD_TYPE=MinSizeRel
PREFIX ?= /usr/local
DESTDIR ?=

.PHONY: all setup host x86 x64 tools dist install uninstall check unit e2e demo bench bench-shipped bench-pack bench-process sanitize tsan fuzz fuzz-check fuzz-campaign clean

all: dist

setup:
	@bash scripts/setup-machine.sh

host: setup x86 x64
	@$(CMAKE_HOST) -DPELLOR_BUILD_TESTS=ON >/dev/null
	@cmake --build $(BUILD)/host -j$(JOBS)

x86: setup
	@$(CMAKE_X86) -DPELLOR_BUILD_TESTS=ON >/dev/null
	@cmake --build $(BUILD)/x86 -j$(JOBS)

x64: setup
	@$(CMAKE_X64) -DPELLOR_BUILD_TESTS=ON >/dev/null
	@cmake --build $(BUILD)/x64 -j$(JOBS)

# ---- The shipped files alone, and installing them.
# The set-up installs only what building them needs (cross compilers,
# cmake, zlib: no Wine, no test libraries). A new build directory is
# configured without the tests; one the tests configured keeps them, and
# either way only the shipped targets are built.
NO_TESTS = $(if $(wildcard $(BUILD)/$(1)/CMakeCache.txt),,-DPELLOR_BUILD_TESTS=OFF)

tools:
	@bash scripts/setup-machine.sh tools
	@$(CMAKE_X86) $(call NO_TESTS,x86) >/dev/null
	@cmake --build $(BUILD)/x86 -j$(JOBS) --target pellor-stub
	@$(CMAKE_X64) $(call NO_TESTS,x64) >/dev/null
	@cmake --build $(BUILD)/x64 -j$(JOBS) --target pellor-stub
	@$(CMAKE_HOST) $(call NO_TESTS,host) >/dev/null
	@cmake --build $(BUILD)/host -j$(JOBS) --target pellor-pack pellor-extract
	@mkdir -p dist
	@cp $(BUILD)/x86/pellor-x86.exe $(BUILD)/x64/pellor-x64.exe dist/
	@cp $(BUILD)/host/pellor-pack $(BUILD)/host/pellor-extract dist/
	@echo "dist: pellor-x86.exe $$(stat -c %s dist/pellor-x86.exe) bytes, pellor-x64.exe $$(stat -c %s dist/pellor-x64.exe) bytes"

dist: tools

# Installs what `make tools` built (it builds nothing, so that `sudo make
# install` compiles nothing as root). cmake --install leaves its list of
# installed files in the build directory, owned by whoever ran it; removed,
# so that a later install by the user can write it again.
install:
	@test -x $(BUILD)/host/pellor-pack -a -x $(BUILD)/host/pellor-extract || \
		{ echo "install: nothing to install; build the tools first: make tools"; exit 1; }
	@DESTDIR='$(DESTDIR)' cmake --install $(BUILD)/host --prefix '$(PREFIX)'
	@rm -f $(BUILD)/host/install_manifest.txt

uninstall:
	rm -f '$(DESTDIR)$(PREFIX)/bin/pellor-pack' '$(DESTDIR)$(PREFIX)/bin/pellor-extract' \
		'$(DESTDIR)$(PREFIX)/share/man/man1/pellor-pack.1' '$(DESTDIR)$(PREFIX)/share/man/man1/pellor-extract.1'
# ----

# Unit tests natively, the end-to-end suite under Wine and Xvfb, the unit
# tests (fuzz smoke run included) again under ASan and UBSan, then the
# libFuzzer targets built and run for a few seconds each.
# A failed test's output scrolls far up among the others: it is shown again
# at the end, from a second run of the failed tests alone (which tells a
# flaky failure from a steady one; the check has failed either way).
check: host
	@export PELLOR_STUB_X86=$(CURDIR)/$(BUILD)/x86/pellor-x86.exe PELLOR_STUB_X64=$(CURDIR)/$(BUILD)/x64/pellor-x64.exe; \
		scripts/wine-env.sh run ctest --test-dir $(BUILD)/host --output-on-failure -j$(JOBS) || { \
		echo "=== the failed tests again, alone ==="; \
		scripts/wine-env.sh run ctest --test-dir $(BUILD)/host --output-on-failure --rerun-failed; exit 1; }
	@$(MAKE) --no-print-directory sanitize
	@$(MAKE) --no-print-directory fuzz-check

unit: host
	@ctest --test-dir $(BUILD)/host --output-on-failure -j$(JOBS) -L unit

e2e: host
	@scripts/wine-env.sh run ctest --test-dir $(BUILD)/host --output-on-failure -L e2e

demo: host
	@scripts/wine-env.sh run bash scripts/demo.sh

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
	@bench/make-collections.sh $(BUILD)
	@for c in $(BUILD)/collections/*/; do [ -d "$$c" ] || continue; echo; echo "$$c"; \
		$(BUILD)/host/lzx_compress_bench --only lzx21,lzx21-fast,wimlib100 "$$c" || exit 1; done

# Whole processes on the corpus cabinets: pellor-extract against cabextract
# (and wimapply on a WIM of the same files for LZX:21), CPU time and peak
# RSS, median of alternating runs.
bench-process: host
	@bench/make-corpus.sh $(BUILD)
	@bench/whole-process.sh $(BUILD)

# The unit tests again under AddressSanitizer and UBSan.
sanitize: setup x86 x64
	@cmake -S . -B $(BUILD)/asan -DCMAKE_BUILD_TYPE=Debug -DPELLOR_SANITIZE=ON $(CROSS_BUILDS) >/dev/null
	@cmake --build $(BUILD)/asan -j$(JOBS) --target unit_tests fdi_fuzz_replay
	@ctest --test-dir $(BUILD)/asan --output-on-failure -j$(JOBS) -L unit

# The threaded packer's tests under ThreadSanitizer: the writer on threads,
# the package written and read back on threads, pellor-pack -j.
tsan: setup x86 x64
	@cmake -S . -B $(BUILD)/tsan -DCMAKE_BUILD_TYPE=Debug -DPELLOR_TSAN=ON $(CROSS_BUILDS) >/dev/null
	@cmake --build $(BUILD)/tsan -j$(JOBS) --target unit_tests
	@ctest --test-dir $(BUILD)/tsan --output-on-failure -j$(JOBS) -R 'CabinetWriter|PackWrite|PackTool.Threads|PackInterrupted'

# Coverage-guided fuzzing with libFuzzer (clang): each target for 10 minutes.
fuzz: setup
	@bash tests/fuzz/run.sh 600

# Rounds of libFuzzer that add up: N CPU-minutes per target per round, the
# corpus merged back into tests/fuzz/corpus/, each round and the running
# total recorded in docs/fuzzing.md (tests/fuzz/campaign.sh).
MINUTES ?= 10
TARGETS ?=
ROUNDS ?= 1
fuzz-campaign: setup
	@bash tests/fuzz/campaign.sh --rounds $(ROUNDS) $(MINUTES) $(TARGETS)

# The libFuzzer build and a few seconds of each target on its seeds, so
# that neither rots unseen; skipped, and said so, where clang is missing.
fuzz-check: setup
	@if command -v clang++ >/dev/null; then \
		FUZZ_JOBS=$(JOBS) PELLOR_STUB_X86=$(CURDIR)/$(BUILD)/x86/pellor-x86.exe PELLOR_STUB_X64=$(CURDIR)/$(BUILD)/x64/pellor-x64.exe \
			bash tests/fuzz/run.sh --check; \
	else echo "fuzz-check: no clang++: the libFuzzer targets were not built (scripts/setup-machine.sh installs it)"; fi

clean:
	rm -rf $(BUILD) dist
