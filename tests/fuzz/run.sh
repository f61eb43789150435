#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (ASan + UBSan) and runs each one.
#
#   tests/fuzz/run.sh [SECONDS] [TARGET...]
#
# SECONDS per target (default 60); TARGETs among cab stored mszip lzx
# quantum (default all). Needs clang and libclang-rt-14-dev: run
# `tools/setup-machine.sh fuzz` once. Everything goes under build/fuzz-lf/:
# the growing corpus in corpus/<target>/, fresh seeds in seeds/<target>/,
# crashing inputs in artifacts/, one log per target in logs/. A crash stops
# that target; the script goes on to the next and exits 1 at the end.
# Reproduce a crash with
#   build/fuzz-lf/fuzz_<target> build/fuzz-lf/artifacts/<file>
# or, without clang, the CTest driver: fdi_fuzz_replay <target> <file>.
set -uo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
out=$root/build/fuzz-lf
seconds=${1:-60}
shift || true
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(cab stored mszip lzx quantum)
cabs=${PELLOR_SAMPLES:-$root/../shared/cabs}
cxx=${CXX_FUZZ:-clang++}

mkdir -p "$out/obj" "$out/corpus" "$out/artifacts" "$out/logs"

if ! command -v "$cxx" >/dev/null; then
    echo "run.sh: $cxx not found; run tools/setup-machine.sh fuzz" >&2
    exit 2
fi
printf 'extern "C" int LLVMFuzzerTestOneInput(const unsigned char *, unsigned long) { return 0; }\n' >"$out/probe.cpp"
if ! "$cxx" -fsanitize=fuzzer "$out/probe.cpp" -o "$out/probe" 2>/dev/null; then
    echo "run.sh: $cxx cannot link libFuzzer; run tools/setup-machine.sh fuzz" >&2
    exit 2
fi

san="-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer"
common="-std=c++17 -O1 -g $san -I$root/fdi -I$root/compress -I$root/tests/support -I$root/tests/fuzz"

# Compiles $1 to $2 with the remaining flags, when the source or any header
# it may include changed.
compile() {
    local src=$1 obj=$2
    shift 2
    if [ -f "$obj" ] && [ -z "$(find "$src" "$root/fdi" "$root/tests/support" "$root/tests/fuzz" \
            -name '*.h' -newer "$obj" -print -quit)" ] && [ "$obj" -nt "$src" ] \
            && [ "$obj" -nt "$0" ]; then
        return 0
    fi
    "$cxx" $common "$@" -c "$src" -o "$obj" || exit 1
}

echo "run.sh: building in $out"
lib_objs=()
for src in "$root"/fdi/*.cpp; do
    obj=$out/obj/fdi_$(basename "$src" .cpp).o
    compile "$src" "$obj" -fsanitize=fuzzer-no-link -fno-exceptions -fno-rtti
    lib_objs+=("$obj")
done
compile "$root/tests/fuzz/decoder_fuzz.cpp" "$out/obj/decoder_fuzz.o" -fsanitize=fuzzer-no-link
compile "$root/tests/fuzz/mspack_oracle.cpp" "$out/obj/mspack_oracle.o"
target_objs=("$out/obj/decoder_fuzz.o" "$out/obj/mspack_oracle.o" "${lib_objs[@]}")

# The seed writer: the test writers, uninstrumented for coverage.
seed_objs=()
for src in "$root"/tests/support/*.cpp "$root/compress/huffman.cpp" "$root/tests/fuzz/seeds.cpp" \
        "$root/tests/fuzz/replay_main.cpp"; do
    obj=$out/obj/seed_$(basename "$src" .cpp).o
    compile "$src" "$obj"
    seed_objs+=("$obj")
done
# What the libmspack oracle builds its cabinets and reads them with; the
# replay driver has these among seed_objs already.
oracle_objs=("$out/obj/seed_cabwriter.o" "$out/obj/seed_mspack_memory.o")
compile "$root/tests/fuzz/fdi_fuzz.cpp" "$out/obj/fdi_fuzz_noentry.o" -fsanitize=fuzzer-no-link -DFDI_FUZZ_NO_ENTRY
"$cxx" $san "${seed_objs[@]}" "$out/obj/fdi_fuzz_noentry.o" "${target_objs[@]}" \
    -fsanitize=fuzzer-no-link -lmspack -lz -o "$out/fdi_fuzz_replay" || exit 1

for t in "${targets[@]}"; do
    case $t in
    cab) fn=fuzz_cabinet ;;
    stored | mszip | lzx | quantum) fn=fuzz_$t ;;
    *) echo "run.sh: unknown target $t" >&2; exit 2 ;;
    esac
    compile "$root/tests/fuzz/fdi_fuzz.cpp" "$out/obj/entry_$t.o" -fsanitize=fuzzer -DFDI_FUZZ_TARGET=$fn
    "$cxx" $san -fsanitize=fuzzer "$out/obj/entry_$t.o" "${target_objs[@]}" "${oracle_objs[@]}" -lmspack -lz \
        -o "$out/fuzz_$t" || exit 1
done

rm -rf "$out/seeds"
"$out/fdi_fuzz_replay" --write-seeds "$out/seeds" --cabs "$cabs" >/dev/null || exit 1

status=0
for t in "${targets[@]}"; do
    mkdir -p "$out/corpus/$t"
    max_len=24000
    [ "$t" = cab ] || max_len=40000
    echo "run.sh: fuzzing $t for ${seconds}s"
    ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
        "$out/fuzz_$t" -max_total_time="$seconds" -timeout=25 -rss_limit_mb=4096 -max_len=$max_len \
        -dict="$root/tests/fuzz/fdi.dict" -print_final_stats=1 \
        -artifact_prefix="$out/artifacts/$t-" "$out/corpus/$t" "$out/seeds/$t" >"$out/logs/$t.log" 2>&1
    rc=$?
    last=$(grep -E '^#[0-9]+' "$out/logs/$t.log" | tail -1)
    execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$out/logs/$t.log")
    rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$out/logs/$t.log")
    echo "  $last"
    echo "  executions ${execs:-?}, ${rate:-?}/s, corpus $(ls "$out/corpus/$t" | wc -l) files"
    if [ $rc -ne 0 ]; then
        status=1
        echo "  FAILED (exit $rc): see $out/logs/$t.log"
        grep -E 'ERROR: |SUMMARY: |check failed|Test unit written' "$out/logs/$t.log" | head -5 | sed 's/^/  /'
    fi
done
exit $status
