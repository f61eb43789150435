#!/bin/bash
# whole-process.sh - pellor-extract against cabextract as whole processes on
# the corpus cabinets (bench/make-corpus.sh): user+system CPU time and peak
# RSS of each extraction into a fresh directory, the two alternating, the
# median of ROUNDS runs each (default 5).
#
# usage: bench/whole-process.sh [BUILD_DIR]   (default: build)
set -euo pipefail
build=${1:-build}
rounds=${ROUNDS:-5}
corpus=$build/corpus
ours=$build/host/pellor-extract
scratch=$(mktemp -d "$build/whole-process.XXXXXX")
trap 'rm -rf "$scratch"' EXIT

# Prints "cpu_seconds peak_rss_kib" of one run of the command.
measure() {
    rm -rf "$scratch/out"
    mkdir -p "$scratch/out"
    /usr/bin/time -f '%U %S %M' -o "$scratch/time" "$@" >/dev/null 2>&1
    awk '{printf "%.3f %d\n", $1 + $2, $3}' "$scratch/time"
}
median() { sort -n | awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)]}'; }

printf '%-16s %10s %10s %8s %12s %12s\n' cabinet ours_cpu_s cabex_cpu_s ratio ours_rss_KiB cabex_rss_KiB
for cab in gcab-mszip pack-mszip pack-lzx15 pack-lzx21 pack-none; do
    : >"$scratch/ours"
    : >"$scratch/cabex"
    for ((r = 0; r < rounds; r++)); do
        measure "$ours" "$corpus/$cab.cab" "$scratch/out" >>"$scratch/ours"
        measure cabextract -q -d "$scratch/out" "$corpus/$cab.cab" >>"$scratch/cabex"
    done
    o=$(cut -d' ' -f1 "$scratch/ours" | median)
    c=$(cut -d' ' -f1 "$scratch/cabex" | median)
    orss=$(cut -d' ' -f2 "$scratch/ours" | median)
    crss=$(cut -d' ' -f2 "$scratch/cabex" | median)
    printf '%-16s %10s %10s %8.2f %12s %12s\n' "$cab" "$o" "$c" "$(echo "$c / $o" | bc -l)" "$orss" "$crss"
done
