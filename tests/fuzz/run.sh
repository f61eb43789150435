#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (ASan + UBSan) and runs each one.
#
#   tests/fuzz/run.sh [SECONDS] [TARGET...]
#   tests/fuzz/run.sh --check
#   tests/fuzz/run.sh --build-only [TARGET...]
#   tests/fuzz/run.sh --list
#   tests/fuzz/run.sh --options TARGET
#
# SECONDS per target (default 60); TARGETs among those of all_targets below
# (default all). Needs clang and libclang-rt-14-dev (scripts/setup-machine.sh
# installs them). Everything goes under build/fuzz-lf/: the growing corpus in
# corpus/<target>/, fresh seeds in seeds/<target>/, crashing inputs in
# artifacts/, one log per target in logs/. The corpus kept in the repository,
# tests/fuzz/corpus/<target>/ (the campaign's, campaign.sh), is read too but
# never written. A crash stops that target; the script goes on to the next
# and exits 1 at the end.
#
# --check (make check): builds every target and runs each for a few seconds
# on its seeds alone, so that neither the build nor a target can rot unseen;
# the growing corpus is left alone.
#
# For campaign.sh: --build-only builds the targets and writes the seeds
# without running anything; --list prints the targets; --options prints a
# target's libFuzzer options (its -max_len and dictionary). A new target is
# added by appending it to all_targets (its entry point being fuzz_<target>
# of fuzz_targets.h), with a line in target_options if it needs one.
#
# Reproduce a crash with
#   build/fuzz-lf/fuzz_<target> build/fuzz-lf/artifacts/<file>
# or, without clang, the CTest driver: fdi_fuzz_replay <target> <file>.
# FUZZ_JOBS compilers run at once (default 2); CMAKE_CXX_COMPILER_LAUNCHER
# (ccache) is used when set. The decoders run the loops made for this
# processor (fdi/cpu.h), as pellor-extract does; FUZZ_BASELINE=1 builds
# the baseline loops the stub carries instead, in build/fuzz-lf-baseline/.
set -uo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
out=$root/build/fuzz-lf
defines=
if [ "${FUZZ_BASELINE:-0}" = 1 ]; then
    out=$root/build/fuzz-lf-baseline
    defines=-DFDI_NO_CPU_VARIANTS
fi
all_targets=(cab stored mszip lzx quantum lzx_compress mszip_compress names pe extract)

# A target's largest input and dictionary, as libFuzzer options, one a line.
target_options() {
    local max_len= dict=
    case $1 in
    cab | extract) max_len=24000 dict=fdi.dict ;;
    stored | mszip | lzx | quantum) max_len=40000 dict=fdi.dict ;;
    lzx_compress | mszip_compress) max_len=70000 ;;
    names) max_len=2048 dict=names.dict ;;
    pe) max_len=65536 dict=pe.dict ;;
    esac
    [ -z "$max_len" ] || echo "-max_len=$max_len"
    [ -z "$dict" ] || echo "-dict=$root/tests/fuzz/$dict"
}

check=0 build_only=0
case ${1:-} in
--list)
    echo "${all_targets[@]}"
    exit 0 ;;
--options)
    [ $# = 2 ] || { echo "usage: run.sh --options TARGET" >&2; exit 2; }
    target_options "$2"
    exit 0 ;;
--check)
    check=1
    shift
    seconds=${FUZZ_CHECK_SECONDS:-4} ;;
--build-only)
    build_only=1
    shift ;;
*)
    seconds=${1:-60}
    shift || true ;;
esac
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=("${all_targets[@]}")
for t in "${targets[@]}"; do
    case " ${all_targets[*]} " in
    *" $t "*) ;;
    *) echo "run.sh: unknown target $t (targets: ${all_targets[*]})" >&2; exit 2 ;;
    esac
done
cabs=${PELLOR_SAMPLES:-$root/../shared/cabs}
cxx=${CXX_FUZZ:-clang++}
launcher=${CMAKE_CXX_COMPILER_LAUNCHER:-}
jobs=${FUZZ_JOBS:-2}

mkdir -p "$out/obj" "$out/corpus" "$out/artifacts" "$out/logs"

if ! command -v "$cxx" >/dev/null; then
    echo "run.sh: $cxx not found; run scripts/setup-machine.sh" >&2
    exit 2
fi
printf 'extern "C" int LLVMFuzzerTestOneInput(const unsigned char *, unsigned long) { return 0; }\n' >"$out/probe.cpp"
if ! "$cxx" -fsanitize=fuzzer "$out/probe.cpp" -o "$out/probe" 2>/dev/null; then
    echo "run.sh: $cxx cannot link libFuzzer; run scripts/setup-machine.sh" >&2
    exit 2
fi

san="-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer"
common="-std=c++17 -O1 -g $san $defines -I$root/fdi -I$root/compress -I$root/pack -I$root/cabinet -I$root/programs -I$root/tests/support -I$root/tests/fuzz"

# Compiles $1 to $2 with the remaining flags, in the background (at most
# $jobs at once), when the source or anything it may include changed.
pids=()
failed=0
wait_jobs() {
    local max=$1
    while [ ${#pids[@]} -gt "$max" ]; do
        wait "${pids[0]}" || failed=1
        pids=("${pids[@]:1}")
    done
}
compile() {
    local src=$1 obj=$2
    shift 2
    if [ -f "$obj" ] && [ "$obj" -nt "$src" ] && [ "$obj" -nt "$0" ] && [ -z "$(find "$root/fdi" "$root/compress" \
            "$root/pack" "$root/cabinet" "$root/programs" "$root/tests/support" "$root/tests/fuzz" \
            -name '*.h' -newer "$obj" -print -quit)" ]; then
        return 0
    fi
    wait_jobs $((jobs - 1))
    $launcher "$cxx" $common "$@" -c "$src" -o "$obj" &
    pids+=($!)
}

echo "run.sh: building in $out"
# Instrumented for coverage: the library, the compressors, the tools' code
# the targets reach, the targets.
lib_objs=()
for src in "$root"/fdi/*.cpp; do
    obj=$out/obj/fdi_$(basename "$src" .cpp).o
    compile "$src" "$obj" -fsanitize=fuzzer-no-link -fno-exceptions -fno-rtti
    lib_objs+=("$obj")
done
for src in "$root"/compress/*.cpp "$root"/pack/names.cpp "$root"/pack/cabnames.cpp "$root"/pack/posix_io.cpp \
        "$root"/programs/extractor.cpp \
        "$root"/tests/fuzz/{fdi_fuzz,decoder_fuzz,compress_fuzz,name_fuzz,pe_fuzz,pack_names,extract_fuzz}.cpp; do
    obj=$out/obj/t_$(basename "$src" .cpp).o
    compile "$src" "$obj" -fsanitize=fuzzer-no-link -DFDI_FUZZ_NO_ENTRY
    lib_objs+=("$obj")
done
# Not instrumented: the test writers, libmspack's oracle, the seed writer.
seed_objs=()
for src in "$root"/tests/support/*.cpp "$root/tests/fuzz/mspack_oracle.cpp" "$root/tests/fuzz/seeds.cpp"; do
    obj=$out/obj/s_$(basename "$src" .cpp).o
    compile "$src" "$obj"
    seed_objs+=("$obj")
done
compile "$root/tests/fuzz/replay_main.cpp" "$out/obj/s_replay_main.o"
for t in "${targets[@]}"; do
    src=$out/obj/entry_$t.cpp
    printf '#include "fuzz_targets.h"\nextern "C" int LLVMFuzzerTestOneInput(const uint8_t *d, size_t n) { return fuzz_%s(d, n); }\n' \
        "${t/#cab/cabinet}" >"$src.new"
    cmp -s "$src.new" "$src" || mv "$src.new" "$src"
    rm -f "$src.new"
    compile "$src" "$out/obj/entry_$t.o" -fsanitize=fuzzer-no-link
done
wait_jobs 0
[ $failed = 0 ] || { echo "run.sh: build failed" >&2; exit 1; }

libs="-lmspack -lz"
"$cxx" $san "$out/obj/s_replay_main.o" "${seed_objs[@]}" "${lib_objs[@]}" $libs -o "$out/fdi_fuzz_replay" || exit 1
for t in "${targets[@]}"; do
    "$cxx" $san -fsanitize=fuzzer "$out/obj/entry_$t.o" "${lib_objs[@]}" "${seed_objs[@]}" $libs \
        -o "$out/fuzz_$t" &
    pids+=($!)
    wait_jobs $((jobs - 1))
done
wait_jobs 0
[ $failed = 0 ] || { echo "run.sh: link failed" >&2; exit 1; }

rm -rf "$out/seeds"
"$out/fdi_fuzz_replay" --write-seeds "$out/seeds" --cabs "$cabs" >/dev/null || exit 1
[ $build_only = 0 ] || exit 0

status=0
for t in "${targets[@]}"; do
    corpus=$out/corpus/$t
    kept=$root/tests/fuzz/corpus/$t
    if [ $check = 1 ]; then
        corpus=$out/check-corpus/$t
        rm -rf "$corpus"
        kept=
    fi
    [ -z "$kept" ] || [ -d "$kept" ] || kept=
    mkdir -p "$corpus"
    mapfile -t options < <(target_options "$t")
    echo "run.sh: fuzzing $t for ${seconds}s"
    ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
        "$out/fuzz_$t" -max_total_time="$seconds" -timeout=25 -rss_limit_mb=4096 "${options[@]}" \
        -print_final_stats=1 -artifact_prefix="$out/artifacts/$t-" \
        "$corpus" ${kept:+"$kept"} "$out/seeds/$t" >"$out/logs/$t.log" 2>&1
    rc=$?
    last=$(grep -E '^#[0-9]+' "$out/logs/$t.log" | tail -1)
    execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$out/logs/$t.log")
    rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$out/logs/$t.log")
    echo "  $last"
    echo "  executions ${execs:-?}, ${rate:-?}/s, corpus $(ls "$corpus" | wc -l) files"
    if [ $rc -ne 0 ]; then
        status=1
        echo "  FAILED (exit $rc): see $out/logs/$t.log"
        grep -E 'ERROR: |SUMMARY: |check failed|Test unit written' "$out/logs/$t.log" | head -5 | sed 's/^/  /'
    fi
done
[ $check = 0 ] || rm -rf "$out/check-corpus"
exit $status
