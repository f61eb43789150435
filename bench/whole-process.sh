#!/bin/bash
# whole-process.sh - pellor-extract against cabextract as whole processes on
# the corpus cabinets (bench/make-corpus.sh), and on the LZX:21 package also
# against wimapply (wimlib) extracting the same files from a WIM of LZX in
# 2 MiB chunks (made once, build/corpus/lzx-2m.wim): user+system CPU time and
# peak RSS of each extraction into a fresh directory, the tools taking turns
# in every round, ROUNDS rounds (default 5). Prints the medians, and the
# median of each round's ratio (their time over ours) with the lowest and
# highest, and the machine's load before and after.
#
# usage: bench/whole-process.sh [BUILD_DIR]   (default: build)
#   ROUNDS (default 5), CABS (default: all five)
set -euo pipefail
build=${1:-build}
rounds=${ROUNDS:-5}
corpus=$build/corpus
ours=$build/host/pellor-extract
scratch=$(mktemp -d "$build/whole-process.XXXXXX")
trap 'rm -rf "$scratch"' EXIT

wim=$corpus/lzx-2m.wim
if [ ! -f "$wim" ] && command -v wimlib-imagex >/dev/null; then
    wimlib-imagex capture "$corpus/files" "$wim.tmp" --compress=LZX --chunk-size=2M >/dev/null
    mv "$wim.tmp" "$wim"
fi

# Prints "cpu_seconds peak_rss_kib" of one run of the command.
measure() {
    rm -rf "$scratch/out"
    mkdir -p "$scratch/out"
    /usr/bin/time -f '%U %S %M' -o "$scratch/time" "$@" >/dev/null 2>&1
    awk '{printf "%.3f %d\n", $1 + $2, $3}' "$scratch/time"
}
median() { sort -g | awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)]}'; }
# "median low-high" of the numbers on standard input.
spread() { sort -g | awk '{v[NR] = $1} END {printf "%.2f %.2f-%.2f\n", v[int((NR + 1) / 2)], v[1], v[NR]}'; }

echo "load before: $(uptime)"
printf '%-11s %-10s %8s %8s %6s %-10s %9s %9s\n' cabinet peer ours_s peer_s ratio low-high ours_KiB peer_KiB
for cab in ${CABS:-gcab-mszip pack-mszip pack-lzx15 pack-lzx21 pack-none}; do
    peers=(cabextract)
    [ $cab = pack-lzx21 ] && [ -f "$wim" ] && peers+=(wimapply)
    : >"$scratch/ours"
    for p in "${peers[@]}"; do : >"$scratch/$p"; done
    for ((r = 0; r < rounds; r++)); do
        measure "$ours" "$corpus/$cab.cab" "$scratch/out" >>"$scratch/ours"
        measure cabextract -q -d "$scratch/out" "$corpus/$cab.cab" >>"$scratch/cabextract"
        if [ ${#peers[@]} -gt 1 ]; then measure wimapply "$wim" 1 "$scratch/out" >>"$scratch/wimapply"; fi
    done
    o=$(cut -d' ' -f1 "$scratch/ours" | median)
    orss=$(cut -d' ' -f2 "$scratch/ours" | median)
    for p in "${peers[@]}"; do
        c=$(cut -d' ' -f1 "$scratch/$p" | median)
        crss=$(cut -d' ' -f2 "$scratch/$p" | median)
        read -r ratio lohi < <(paste -d' ' <(cut -d' ' -f1 "$scratch/$p") <(cut -d' ' -f1 "$scratch/ours") |
            awk '{print $1 / ($2 > 0 ? $2 : 0.001)}' | spread)
        printf '%-11s %-10s %8s %8s %6s %-10s %9s %9s\n' "$cab" "$p" "$o" "$c" "$ratio" "$lohi" "$orss" "$crss"
    done
done
echo "load after: $(uptime)"
